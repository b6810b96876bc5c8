// Machines' state between commands: a folder per machine that holds its
// disk, made from the machine as built and kept until the user resets it.
#include "buildpaths.h"
#include "copyfolder.h"
#include "knownfiles.h"
#include "machine.h"
#include "shown.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

// tvsim's mark on a state folder it made: a file of one line. Only a
// folder that holds it is used as a machine's state or thrown away by a
// reset, so that a folder of the user's that happens to have a machine's
// name is never taken for one.
constexpr char kMark[] = "tvsim-state";
constexpr char kMarkText[] = "a machine's state, made by tvsim; tvsim reset throws this folder away\n";

// What a folder's mark is: whole; missing (no file of its name, or no
// folder); damaged (*why says how); or unread (*why: the system's reason,
// such as too many open files), of which nothing can be told.
enum class MarkIs { Whole, Missing, Damaged, Unread };

MarkIs ReadMark(const fs::path& folder, std::string* why)
{
    const fs::path mark = folder / kMark;
    struct stat st;
    if (::lstat(mark.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return MarkIs::Missing;
        *why = std::strerror(errno);
        return MarkIs::Unread;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return MarkIs::Damaged;
    }
    const int fd = ::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = std::strerror(errno);
        return MarkIs::Unread;
    }
    // A regular file's read gives all it asks for up to the file's end.
    char text[sizeof kMarkText + 1];
    ssize_t got;
    do got = ::read(fd, text, sizeof text);
    while (got < 0 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    if (got < 0) {
        *why = std::strerror(error);
        return MarkIs::Unread;
    }
    if (size_t(got) == sizeof kMarkText - 1 && std::memcmp(text, kMarkText, got) == 0) return MarkIs::Whole;
    *why = got == 0 ? "empty" : "not what tvsim writes there";
    return MarkIs::Damaged;
}

// Marks a folder as a state of tvsim's, whole or not at all (the mark is
// written beside its place and renamed into it).
void Mark(const fs::path& folder, std::error_code& ec)
{
    const fs::path part = folder / (std::string(kMark) + ".tvsim-part");
    errno = 0;
    std::FILE* f = std::fopen(part.c_str(), "wb");
    bool ok = f != nullptr && std::fwrite(kMarkText, 1, sizeof kMarkText - 1, f) == sizeof kMarkText - 1;
    if (f != nullptr && std::fclose(f) != 0) ok = false;
    if (!ok) {
        ec.assign(errno != 0 ? errno : EIO, std::generic_category());
        std::error_code left;
        fs::remove(part, left);
        return;
    }
    fs::rename(part, folder / kMark, ec);
}

// What a mark that is not whole is, in words ("" for a whole one).
std::string MarkWords(MarkIs mark, const std::string& why)
{
    const std::string file = std::string("its ") + kMark + " file";
    switch (mark) {
    case MarkIs::Whole:
        break;
    case MarkIs::Missing:
        return std::string("it holds no ") + kMark + " file";
    case MarkIs::Damaged:
        return file + ", tvsim's mark, is damaged (" + why + ")";
    case MarkIs::Unread:
        return file + " cannot be read: " + why;
    }
    return "";
}

// A state an earlier tvsim made, before it marked its states: a folder of
// nothing but what tvsim put there (its disk, which holds the driver data
// folder WINNT/system32, the disk of a change cut short, the output folder
// of tvsim run), with the lock file the commands took beside it. Taken as
// tvsim's (and marked); a folder with anything else in it is not.
bool MadeBeforeTheMark(const fs::path& folder, const fs::path& lock, std::error_code& ec)
{
    std::error_code none;
    if (!fs::is_regular_file(fs::symlink_status(lock, none)) || !fs::is_directory(fs::symlink_status(folder, none)))
        return false;
    bool disk = false;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!fs::is_directory(it->symlink_status(none)) ||
            (name != "disk" && name != "disk.new" && name != "disk.old" && name != "output"))
            return false;
        disk = disk || (name != "output" && fs::is_directory(it->path() / "WINNT" / "system32", none));
    }
    return !ec && disk;
}

bool MadeBeforeTheMark(const fs::path& folder, const fs::path& lock)
{
    std::error_code ec;
    return MadeBeforeTheMark(folder, lock, ec);
}

// A folder that holds nothing of anyone's: empty, or only the mark being
// written (a state folder whose making was cut short at its start).
bool Vacant(const fs::path& folder)
{
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() != std::string(kMark) + ".tvsim-part") return false;
    return !ec;
}

// A folder made whole at `path`.new is put in place of `path` by Swap:
// `path` moved to `path`.old, `path`.new moved to `path`, `path`.old removed.
// Recover, at the next open, finishes or undoes what a command that ended
// between those steps left: a `path`.new without `path` beside `path`.old is
// whole and goes in place; otherwise `path`.new is a copy cut short and
// goes, as does a `path`.old. Only what is tvsim's is moved (`ours`) or
// removed (`ours` or `vacant`): beside a state folder, folders it made;
// inside one, everything.
bool Swap(const fs::path& path, std::error_code& ec)
{
    const fs::path made = path.string() + ".new", old = path.string() + ".old";
    fs::remove_all(old, ec);
    if (!ec && fs::exists(path, ec)) fs::rename(path, old, ec);
    if (!ec) fs::rename(made, path, ec);
    if (!ec) fs::remove_all(old, ec);
    return !ec;
}

template <class Ours, class Vacant>
void Recover(const fs::path& path, Ours ours, Vacant vacant)
{
    const fs::path made = path.string() + ".new", old = path.string() + ".old";
    std::error_code ec;
    if (!fs::exists(path, ec) && ours(old)) fs::rename(ours(made) ? made : old, path, ec);
    if (ours(made) || vacant(made)) fs::remove_all(made, ec);
    if (ours(old) || vacant(old)) fs::remove_all(old, ec);
}

// Whether anything is at path (a link not followed).
bool Present(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Opens the lock file `path` (made when missing, with `make`) for reading,
// without following a link or waiting on a FIFO: only a regular file is
// taken. Its descriptor, or -1 with *why (the system's error), or with *kind
// saying what the file is instead (why 0).
int OpenLock(const std::string& path, bool make, int* why, std::string* kind)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *why = 0;
        *kind = KindOf(st.st_mode);
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (make ? O_CREAT : 0), 0644);
    *why = fd < 0 ? errno : 0;
    if (fd < 0 && *why == ELOOP) {
        *why = 0;
        *kind = KindOf(S_IFLNK);  // put there since
    }
    if (fd < 0) return -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    *why = 0;
    *kind = KindOf(st.st_mode);
    ::close(fd);
    return -1;
}

// Takes the lock of a state (the file `path`, made when missing) and gives
// its descriptor, or -1 with *why (or *kind, OpenLock). The lock needs no
// more than a descriptor opened for reading, so a state its user cannot
// write (a read-only mount, another user's) is locked as any other. A
// command that holds it is waited for a while: the worker of a command
// whose process was killed holds it until it has ended, a moment later (a
// SIGKILL of the command the user started reaches its worker as a
// termination). The wait is a blocking lock on a descriptor of its own, in
// a thread that lets the lock go again should it come after the wait was
// given up.
constexpr auto kLockWait = std::chrono::seconds(2);

int TakeLock(const std::string& path, int* why, std::string* kind)
{
    const int fd = OpenLock(path, true, why, kind);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    *why = errno;
    ::close(fd);
    if (*why != EWOULDBLOCK) return -1;
    struct Wait {
        std::mutex lock;
        std::condition_variable done;
        bool taken = false, givenUp = false;
        int fd = -1, why = 0;
        std::string kind;
    };
    const auto wait = std::make_shared<Wait>();
    try {
        std::thread([wait, path] {
            int error = 0;
            std::string kind;
            int held = OpenLock(path, false, &error, &kind);
            while (held >= 0 && ::flock(held, LOCK_EX) != 0)
                if (errno != EINTR) {
                    error = errno;
                    ::close(held);
                    held = -1;
                }
            std::lock_guard<std::mutex> hold(wait->lock);
            if (wait->givenUp) {
                if (held >= 0) ::close(held);
                return;
            }
            wait->fd = held;
            wait->why = error;
            wait->kind = kind;
            wait->taken = true;
            wait->done.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        *why = e.code().value();  // no thread to wait in
        return -1;
    }
    std::unique_lock<std::mutex> hold(wait->lock);
    if (!wait->done.wait_for(hold, kLockWait, [&wait] { return wait->taken; })) {
        wait->givenUp = true;
        *why = EWOULDBLOCK;
        return -1;
    }
    *why = wait->why;
    *kind = wait->kind;
    return wait->fd;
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
    std::string folder = home != nullptr ? home : "";
    if (folder.empty()) {
        // Without HOME (env -i, a service): the home folder of the user's
        // account, never a folder every user may write, where another could
        // put a lock file of his own first.
        struct passwd entry, *found = nullptr;
        std::vector<char> text(16384);
        if (::getpwuid_r(::getuid(), &entry, text.data(), text.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr && found->pw_dir[0] == '/')
            folder = found->pw_dir;
    }
    return folder.empty() ? "" : folder + "/.local/state/tvsim";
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
            *error = Shown(given) + ": no such machine folder";
        } else {
            *error = "no machine " + Shown(given) + " in " + Shown(builtDir) + "; there are: ";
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
        *error = Shown(given) + ": not a machine folder (no system.reg; the folders of " + Shown(builtDir) +
                 " are machines)";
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

bool MachineState::Marked(const std::string& folder, std::string* why)
{
    std::string reason;
    const MarkIs mark = ReadMark(folder, &reason);
    if (why != nullptr) *why = MarkWords(mark, reason);
    return mark == MarkIs::Whole;
}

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
    if (root.empty()) {
        *error =
            "no folder for the machines' state: HOME is not set and the user's account has no home folder; set "
            "TVSIM_STATE to a folder for it";
        return false;
    }
    folder_ = (root / machine.StateKey).string();
    const std::string lockPath = folder_ + ".lock";
    // A state folder in a machine description is refused; so is a folder of
    // the state's name that tvsim did not make (a link to /), before
    // anything is made beside it, and again once the lock is held; and one
    // of tvsim's that holds a machine description.
    if (!ApartFromDescriptions(false, error) || !Ours(lockPath, error) || !ApartFromDescriptions(true, error))
        return false;
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) {
        *error = "cannot make the state folder " + Shown(root.string()) + ": " + ec.message();
        return false;
    }
    int why = 0;
    std::string kind;
    lock_ = TakeLock(lockPath, &why, &kind);
    if (!kind.empty()) {
        *error = Shown(lockPath) + " is " + kind + ", not a regular file: machine " + Shown(machine.Name) +
                 "'s state is locked only by a regular file there; remove it";
        return false;
    }
    // A lock file that is missing and cannot be made, beside a state folder
    // that cannot be written either (a read-only mount, another user's
    // state): no command can take the lock nor change the state by this
    // path, and this one reads the state without the lock.
    struct stat st;
    const bool none = lock_ < 0 && (why == EROFS || why == EACCES) && ::lstat(lockPath.c_str(), &st) != 0 &&
                      errno == ENOENT && ::access(folder_.c_str(), W_OK) != 0;
    if (lock_ < 0 && !none) {
        // The lock may be another program's as well as another command's.
        *error = why == EWOULDBLOCK ? "machine " + Shown(machine.Name) + " is in use: another process holds the lock " +
                                          Shown(lockPath) + " on its state; try again when it lets it go"
                                    : Shown(lockPath) + ": " + std::strerror(why);
        return false;
    }
    // What a command that ended during a change left is finished or undone.
    Recover(
        folder_, [&lockPath](const fs::path& path) { return Marked(path) || MadeBeforeTheMark(path, lockPath); },
        Vacant);
    if (!Ours(lockPath, error)) {
        Close();
        return false;
    }
    // A state made by an earlier tvsim is marked; a missing one is made.
    std::string words;
    const MarkIs mark = ReadMark(folder_, &words);
    bool ready = mark == MarkIs::Whole;
    if (mark == MarkIs::Missing && Present(folder_)) {
        Mark(folder_, ec);
        ready = !ec;
        if (ec) *error = "cannot mark the state folder " + Shown(folder_) + " as tvsim's: " + ec.message();
    } else if (mark == MarkIs::Missing) {
        ready = Remake(error);
    } else if (!ready) {
        *error = Shown(folder_) + ": " + MarkWords(mark, words);
    }
    if (!ready) {
        Close();
        return false;
    }
    Recover(Disk(), Present, Present);
    return Fill(folder_, error);
}

bool MachineState::ApartFromDescriptions(bool holding, std::string* error) const
{
    // The built machines' descriptions, and the one of a machine given by
    // path, by identity: a state in one of them (TVSIM_STATE set to
    // machines/default/disk) copied the disk into itself and left its lock
    // there, which went into every state made from it; one holding one
    // would throw it away with a reset.
    const std::string descriptions[] = {Canonical(kMachinesDir), Canonical(machine_.Dir)};
    const std::string what[] = {"the machines' descriptions", "machine " + Shown(machine_.Name) + "'s description"};
    const std::string folder = Canonical(folder_);
    KnownFiles known;
    KnownFiles::Found found;
    std::string where;
    if (!holding) {
        for (size_t i = 0; i < 2; ++i) known.Add(descriptions[i], i);
        if (known.Find(folder, &found))
            where = (found.itself ? "is " : "is in ") + Shown(found.path) + ", " +
                    (found.path == descriptions[found.place] ? "" : "a folder of ") + what[found.place];
    } else {
        known.Add(folder, 0, false);
        for (size_t i = 0; i < 2 && where.empty(); ++i)
            if (known.Find(descriptions[i], &found)) where = "holds " + Shown(descriptions[i]) + ", " + what[i];
    }
    if (where.empty()) return true;
    *error = Shown(folder_) + ": " + where +
             "; a machine's state is kept apart from the descriptions it is made from: set TVSIM_STATE to another "
             "folder";
    return false;
}

bool MachineState::Ours(const std::string& lockPath, std::string* error) const
{
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder_, ec))) return true;
    std::string why;
    const MarkIs mark = ReadMark(folder_, &why);
    if (mark == MarkIs::Whole || (mark == MarkIs::Missing && MadeBeforeTheMark(folder_, lockPath, ec))) return true;
    // A mark or folder that cannot be read (too many open files) is named
    // as such: it is not a folder of the user's for all tvsim can tell.
    *error = Shown(folder_) + ": ";
    if (ec)
        *error += ec.message();
    else if (mark == MarkIs::Unread)
        *error += MarkWords(mark, why);
    else
        *error += (mark == MarkIs::Missing ? "a folder tvsim did not make (" + MarkWords(mark, why) + ")"
                                           : MarkWords(mark, why)) +
                  "; tvsim neither uses nor removes the folder as machine " + Shown(machine_.Name) +
                  "'s state: move it away, or set TVSIM_STATE to another folder";
    return false;
}

bool MachineState::Fill(const std::string& folder, std::string* error)
{
    // The machine's disk as built: its description's disk folder. Files the
    // build installed after the state was made are copied in. A file on the
    // state's disk is never replaced, whatever it holds: the machine writes
    // its files in place (the bank manager's settings at shutdown), and one
    // a signal cut short is the machine's to read as damaged (it reads the
    // backup then), never a copy of ours cut short (each is copied beside
    // its place and renamed into it). The first copy that fails ends it.
    std::error_code ec, none;
    const fs::path disk = fs::path(folder) / "disk";
    fs::create_directories(disk / "WINNT" / "system32", ec);
    if (!ec) fs::create_directories(disk / "BANKS", ec);
    std::string why = ec ? ec.message() : "";
    const fs::path built = fs::path(machine_.Dir) / "disk";
    if (why.empty() && fs::is_directory(built, none)) why = CopyFolder(built, disk, CopyWhat::Missing);
    if (why.empty()) return true;
    *error = "cannot make the machine's disk in " + Shown(disk.string()) + ": " + why;
    return false;
}

bool MachineState::Reset(std::string* error) { return Remake(error); }

bool MachineState::Remake(std::string* error)
{
    // The new state is made marked in KEY.new and put in place whole. A
    // KEY.new or KEY.old still there is not tvsim's (Recover took tvsim's
    // away): it is refused, never removed.
    const fs::path made = folder_ + ".new", old = folder_ + ".old";
    std::error_code ec;
    for (const fs::path& path : {made, old})
        if (Present(path)) {
            *error = Shown(path.string()) + ": in the way of machine " + Shown(machine_.Name) +
                     "'s new state and not a folder tvsim made, which it does not remove; move it away";
            return false;
        }
    fs::create_directory(made, ec);
    if (!ec) Mark(made, ec);
    if (!ec && Fill(made.string(), error) && Swap(folder_, ec)) return true;
    if (ec) *error = "cannot put a new state in place of " + Shown(folder_) + ": " + ec.message();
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
    *error = "cannot put the changed disk in place of " + Shown(Disk()) + ": " + ec.message();
    return false;
}

bool MachineState::CopyDisk(const std::string& to, std::string* error) const
{
    // A copy that fails is taken away again, and named by the system's
    // reason (a full disk, a file-size limit).
    const std::string why = CopyFolder(Disk(), to);
    if (why.empty()) return true;
    *error = "cannot copy the machine's disk to " + Shown(to) + ": " + why;
    std::error_code ec;
    fs::remove_all(to, ec);
    return false;
}

}  // namespace tvsim
