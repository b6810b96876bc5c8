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

// A folder made whole at `path`.new is put in place of `path` by Swap:
// `path` moved to `path`.old, `path`.new moved to `path`, `path`.old removed.
// Recover, at the next open, finishes or undoes what a command that ended
// between those steps left: a `path`.new without `path` beside `path`.old is
// whole and goes in place; otherwise `path`.new is a copy cut short and
// goes, as does a `path`.old.
bool Swap(const fs::path& path, std::error_code& ec)
{
    const fs::path made = path.string() + ".new", old = path.string() + ".old";
    fs::remove_all(old, ec);
    if (!ec && fs::exists(path, ec)) fs::rename(path, old, ec);
    if (!ec) fs::rename(made, path, ec);
    if (!ec) fs::remove_all(old, ec);
    return !ec;
}

void Recover(const fs::path& path)
{
    const fs::path made = path.string() + ".new", old = path.string() + ".old";
    std::error_code ec;
    if (!fs::exists(path, ec) && fs::exists(old, ec)) fs::rename(fs::exists(made, ec) ? made : old, path, ec);
    fs::remove_all(made, ec);
    fs::remove_all(old, ec);
}

// Copies `from` to `to` whole or not at all: into a file beside `to`, then
// renamed over it (a leftover of a copy cut short is overwritten).
void CopyWhole(const fs::path& from, const fs::path& to, std::error_code& ec)
{
    const fs::path part = to.string() + ".tvsim-part";
    fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(part, to, ec);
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
    // Every machine description, NT or Windows 9x, starts from its registry.
    if (isPath && !fs::is_regular_file(fs::path(dir) / "system.reg", ec)) {
        *error = given + ": not a machine folder (no system.reg; the folders of " + builtDir + " are machines)";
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
    // What a command that ended during a change left is finished or undone.
    Recover(folder_);
    Recover(Disk());
    return Fill(folder_, error);
}

bool MachineState::Fill(const std::string& folder, std::string* error)
{
    // The machine's disk as built: its description's disk folder. Files the
    // build installed after the state was made are copied in. A file on the
    // state's disk is never replaced, whatever it holds: the machine writes
    // its files in place (the bank manager's settings at shutdown), and one
    // a signal cut short is the machine's to read as damaged (it reads the
    // backup then), never a copy of ours cut short (CopyWhole leaves none).
    std::error_code ec;
    const fs::path disk = fs::path(folder) / "disk";
    fs::create_directories(disk / "WINNT" / "system32", ec);
    if (!ec) fs::create_directories(disk / "BANKS", ec);
    const fs::path built = fs::path(machine_.Dir) / "disk";
    std::error_code none;
    if (!ec && fs::is_directory(built, none)) {
        for (fs::recursive_directory_iterator it(built, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path to = disk / fs::relative(it->path(), built, ec);
            if (ec) break;
            if (it->is_directory(none))
                fs::create_directories(to, ec);
            else if (!fs::exists(to, none))
                CopyWhole(it->path(), to, ec);
        }
    }
    if (ec) {
        *error = "cannot make the machine's disk in " + disk.string() + ": " + ec.message();
        return false;
    }
    return true;
}

bool MachineState::Reset(std::string* error)
{
    const std::string made = folder_ + ".new";
    std::error_code ec;
    fs::remove_all(made, ec);
    if (!ec && Fill(made, error) && Swap(folder_, ec)) return true;
    if (ec) *error = "cannot put a new state in place of " + folder_ + ": " + ec.message();
    fs::remove_all(made, ec);
    return false;
}

bool MachineState::StageDisk(std::string* staged, std::string* error)
{
    *staged = Disk() + ".new";
    std::error_code ec;
    fs::remove_all(*staged, ec);
    return CopyDisk(*staged, error);
}

bool MachineState::CommitDisk(std::string* error)
{
    std::error_code ec;
    if (Swap(Disk(), ec)) return true;
    *error = "cannot put the changed disk in place of " + Disk() + ": " + ec.message();
    return false;
}

bool MachineState::CopyDisk(const std::string& to, std::string* error) const
{
    std::error_code ec;
    fs::copy(Disk(), to, fs::copy_options::recursive, ec);
    if (ec) *error = "cannot copy the machine's disk to " + to + ": " + ec.message();
    return !ec;
}

}  // namespace tvsim
