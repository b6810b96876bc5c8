// Machines' state between commands: a folder per machine that holds its
// disk, made from the machine as built and kept until the user resets it.
#include "machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tvsim {

namespace fs = std::filesystem;

namespace {

// FNV-1a of a text: names the state of a machine folder given by path.
unsigned long PathHash(const std::string& text)
{
    unsigned long hash = 2166136261UL;
    for (unsigned char c : text) hash = ((hash ^ c) * 16777619UL) & 0xFFFFFFFFUL;
    return hash;
}

std::string Canonical(const std::string& path)
{
    std::error_code ec;
    fs::path made = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? path : made.string();
}

}  // namespace

std::string StateRoot()
{
    const char* own = std::getenv("TVSIM_STATE");
    if (own != nullptr && own[0] != 0) return own;
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/tvsim";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && home[0] != 0 ? home : "/tmp") + "/.local/state/tvsim";
}

std::vector<std::string> BuiltMachines(const std::string& builtDir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(builtDir, ec))
        if (e.is_directory(ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool FindMachine(const std::string& given, const std::string& builtDir, MachineRef* machine, std::string* error)
{
    std::error_code ec;
    const bool isPath = given.find('/') != std::string::npos || given == "." || given == "..";
    const std::string dir = isPath ? given : builtDir + "/" + given;
    if (!fs::is_directory(dir, ec)) {
        if (isPath) {
            *error = given + ": no such machine folder";
        } else {
            *error = "no machine " + given + " in " + builtDir + "; there are: ";
            std::string sep;
            for (const std::string& name : BuiltMachines(builtDir)) {
                *error += sep + name;
                sep = ", ";
            }
        }
        return false;
    }
    machine->Dir = Canonical(dir);
    std::string name = fs::path(machine->Dir).filename().string();
    machine->Name = name;
    if (fs::path(machine->Dir).parent_path() == fs::path(Canonical(builtDir))) {
        machine->StateKey = name;
    } else {
        char tag[16];
        std::snprintf(tag, sizeof(tag), "-%08lx", PathHash(machine->Dir));
        machine->StateKey = name + tag;
    }
    return true;
}

bool OpenMachineState(const std::string& given, const std::string& builtDir, MachineRef* machine, MachineState* state,
                      std::string* error)
{
    return FindMachine(given, builtDir, machine, error) && state->Open(*machine, error);
}

MachineState::~MachineState() { Close(); }

void MachineState::Close()
{
    if (lock_ >= 0) ::close(lock_);  // closing the file lets the lock go
    lock_ = -1;
}

bool MachineState::Open(const MachineRef& machine, std::string* error)
{
    Close();
    machine_ = machine;
    const fs::path root = StateRoot();
    folder_ = (root / machine.StateKey).string();
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) {
        *error = "cannot make the state folder " + root.string() + ": " + ec.message();
        return false;
    }
    const std::string lockPath = folder_ + ".lock";
    lock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_ < 0) {
        *error = lockPath + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        Close();
        *error = why == EWOULDBLOCK ? "machine " + machine.Name + " is in use by another tvsim command (its state " +
                                          folder_ + " is locked); try again when that command ends"
                                    : lockPath + ": " + std::strerror(why);
        return false;
    }
    return Fill(error);
}

bool MachineState::Fill(std::string* error)
{
    // The machine's disk as built: its description's disk folder. Files the
    // build installed after the state was made are copied in; files on the
    // state's disk are kept.
    std::error_code ec;
    const fs::path disk = Disk();
    fs::create_directories(disk / "WINNT" / "system32", ec);
    if (!ec) fs::create_directories(disk / "BANKS", ec);
    const fs::path built = fs::path(machine_.Dir) / "disk";
    std::error_code none;
    if (!ec && fs::is_directory(built, none))
        fs::copy(built, disk, fs::copy_options::recursive | fs::copy_options::skip_existing, ec);
    if (ec) {
        *error = "cannot make the machine's disk in " + disk.string() + ": " + ec.message();
        return false;
    }
    return true;
}

bool MachineState::Reset(std::string* error)
{
    std::error_code ec;
    fs::remove_all(folder_, ec);
    if (ec) {
        *error = "cannot remove " + folder_ + ": " + ec.message();
        return false;
    }
    return Fill(error);
}

bool MachineState::CopyDisk(const std::string& to, std::string* error) const
{
    std::error_code ec;
    fs::copy(Disk(), to, fs::copy_options::recursive, ec);
    if (ec) *error = "cannot copy the machine's disk to " + to + ": " + ec.message();
    return !ec;
}

}  // namespace tvsim
