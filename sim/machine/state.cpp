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
#include <random>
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

// The program's teller of the paths a change makes (TellStatePaths).
StatePathTeller g_teller = nullptr;

// Tells the program of `path`, made for a change of the state whose lock
// file is `lock`.
void Tell(const fs::path& path, const std::string& lock, PathStep step)
{
    if (g_teller != nullptr) g_teller(path.string(), lock, step);
}

// The tests' gate (SetStateGate): true, unset.
StateGate g_gate = nullptr;

bool Gate(const char* place, const fs::path& path) { return g_gate == nullptr || g_gate(place, path.string()); }

// How the folder `path` keeps the names in it, whatever its permissions
// say: "append-only" (chattr +a: a name is added, never removed nor
// renamed), "immutable" (+i), or null for neither.
const char* Pinned(const fs::path& path)
{
    struct statx st;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &st) != 0) return nullptr;
    if ((st.stx_attributes & STATX_ATTR_IMMUTABLE) != 0) return "immutable";
    return (st.stx_attributes & STATX_ATTR_APPEND) != 0 ? "append-only" : nullptr;
}

// Marks a folder as a state of tvsim's, whole or not at all (the mark is
// written beside its place and renamed into it, the file beside it told as
// made for a change of the state whose lock file is `lock`).
void Mark(const fs::path& folder, const std::string& lock, std::error_code& ec)
{
    const fs::path part = folder / (std::string(kMark) + ".tvsim-part");
    Tell(part, lock, PathStep::Making);
    errno = 0;
    std::FILE* f = std::fopen(part.c_str(), "wb");
    bool ok = f != nullptr && std::fwrite(kMarkText, 1, sizeof kMarkText - 1, f) == sizeof kMarkText - 1;
    if (f != nullptr && std::fclose(f) != 0) ok = false;
    if (!ok) {
        ec.assign(errno != 0 ? errno : EIO, std::generic_category());
        std::error_code left;
        fs::remove(part, left);
    } else {
        Tell(part, lock, PathStep::Made);
        fs::rename(part, folder / kMark, ec);
    }
    Tell(part, lock, PathStep::Gone);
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

// Whether anything is at path (a link not followed).
bool Present(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Whether path is a folder (a link not followed).
bool Folder(const fs::path& path)
{
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

// The names a change of a folder P (a state, or a state's disk) uses beside
// it: P.new for the new folder, made whole there, and P.old for P moved
// aside where the filesystem cannot exchange two names in one step; what
// of an old P cannot be removed is left as P.tvsim-left-XXXXXX, six
// characters of its own. Beside a state folder, whose neighbours may be
// the user's (a copy named default.old), P.new and P.old are
// KEY.tvsim-new and KEY.tvsim-old: only names tvsim gives are ever moved or
// removed there.
struct ChangeNames {
    fs::path made, aside;
};
constexpr char kLeft[] = ".tvsim-left-";
constexpr char kTokenChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kTokenLength = 6;

// The folders left beside `path` (path.tvsim-left-XXXXXX).
std::vector<fs::path> LeftBeside(const fs::path& path)
{
    const std::string prefix = path.filename().string() + kLeft;
    std::vector<fs::path> left;
    std::error_code ec;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() == prefix.size() + kTokenLength && name.compare(0, prefix.size(), prefix) == 0 &&
            name.find_first_not_of(kTokenChars, prefix.size()) == std::string::npos)
            left.push_back(it->path());
    }
    return left;
}

// Removes `path` and all it holds (links not followed), as far as it can:
// "" when it is gone, else the first part that stays and the system's
// reason.
std::string RemoveAll(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (!fs::exists(status)) return "";
    std::string first;
    if (fs::is_directory(status)) {
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string why = RemoveAll(it->path());
            if (first.empty()) first = why;
        }
        if (ec) first = Shown(path.string()) + ": " + ec.message();
    }
    if (fs::remove(path, ec)) return "";
    return first.empty() ? Shown(path.string()) + ": " + ec.message() : first;
}

// Why this process cannot remove the folder `path` and all it holds: ""
// when every folder in it may be listed and written, else the first that
// may not and the system's reason ("Permission denied", "Read-only file
// system").
std::string Unremovable(const fs::path& path)
{
    const auto denied = [](const fs::path& folder) {
        return ::access(folder.c_str(), R_OK | W_OK | X_OK) == 0 ? std::string()
                                                                 : Shown(folder.string()) + ": " + std::strerror(errno);
    };
    std::string why = denied(path);
    std::error_code ec, none;
    // Each folder is judged before the walk enters it.
    for (fs::recursive_directory_iterator it(path, ec), end; why.empty() && !ec && it != end; it.increment(ec))
        if (fs::is_directory(it->symlink_status(none))) why = denied(it->path());
    return why.empty() && ec ? Shown(path.string()) + ": " + ec.message() : why;
}

// Makes a folder of a name of its own beside `path` (path.tvsim-left- and
// six random characters; never one that was there), told first as made
// for the change of the state whose lock file is `lock`: 0, its path in
// *made, or the system's error.
int MakeLeft(const fs::path& path, const std::string& lock, fs::path* made)
{
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = path.string() + kLeft;
        for (size_t i = 0; i < kTokenLength; ++i) name += kTokenChars[random() % (sizeof kTokenChars - 1)];
        Tell(name, lock, PathStep::Making);
        if (::mkdir(name.c_str(), 0700) == 0) {
            *made = name;
            return 0;
        }
        const int error = errno;
        Tell(name, lock, PathStep::Gone);
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

// Removes the folder `gone` beside P (an old P, or a copy cut short): first
// renamed to a name of its own (over an empty folder made for it), so that
// what of it cannot be removed stays there, out of every later change's
// way. Where the folder that holds them keeps its names (append-only), the
// folder made for it could be neither filled nor removed: `gone` is emptied
// in place. "" when all went, else the part that stays and why, and where.
std::string Discard(const fs::path& gone, const fs::path& path, const std::string& lock)
{
    fs::path doomed = gone, left;
    if (Pinned(path.parent_path()) == nullptr && MakeLeft(path, lock, &left) == 0) {
        if (::rename(gone.c_str(), left.c_str()) == 0) {
            Tell(gone, lock, PathStep::Gone);
            doomed = left;
        } else {
            ::rmdir(left.c_str());
            Tell(left, lock, PathStep::Gone);
        }
    }
    const std::string why = RemoveAll(doomed);
    if (why.empty() || doomed == left) Tell(doomed, lock, PathStep::Gone);
    return why.empty() ? "" : why + " (what is left of it stays in " + Shown(doomed.string()) + ")";
}

// Puts the whole folder `names.made` in place of `path` (`path` missing: it
// is renamed there). Where the filesystem exchanges two names in one step,
// it does, and `made` then holds the old: a command that ends at any point
// leaves at `made`, told to be removed under the state's lock, a copy or
// the old, and the state whole. Elsewhere (NFS) by two renames, `path`
// moved aside to `aside` first: ended between the two, the remover takes
// `made` away and the next command's recovery puts `aside` back, or, the
// remover gone too, puts `made` in place. The old is left for Clear. ""
// when `made` is in place, else why nothing changed (what was moved is put
// back).
std::string Exchange(const fs::path& path, const ChangeNames& names, const std::string& lock)
{
    const fs::path& made = names.made;
    if (!Present(path)) return ::rename(made.c_str(), path.c_str()) == 0 ? "" : std::strerror(errno);
    int refused = EINVAL;  // as a filesystem that cannot exchange, where the tests' gate says so
    if (Gate("exchanging", path)) {
        if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
            Tell(made, lock, PathStep::Made);  // the old, now
            return "";
        }
        refused = errno;
    }
    if (refused != EINVAL && refused != ENOSYS) return std::strerror(refused);
    if (::rename(path.c_str(), names.aside.c_str()) != 0) return std::strerror(errno);
    Gate("aside", path);
    if (::rename(made.c_str(), path.c_str()) == 0) return "";
    const int error = errno;
    ::rename(names.aside.c_str(), path.c_str());
    return std::strerror(error);
}

// Removes what a change of `path` leaves beside it (`made` and `aside`: a
// copy cut short, or the old); what of them cannot be removed goes under a
// name of its own (Discard). "" when all went, else what is left and why.
std::string Clear(const fs::path& path, const ChangeNames& names, const std::string& lock)
{
    std::string left;
    for (const fs::path& each : {names.made, names.aside}) {
        std::string stays;
        std::error_code ec;
        if (Folder(each)) {
            stays = Discard(each, path, lock);
        } else {
            // Anything else under a change's name goes itself, never what it
            // names: a link an earlier reset left there, which took a state
            // linked from elsewhere for a folder of its own.
            if (Present(each) && !fs::remove(each, ec)) stays = Shown(each.string()) + ": " + ec.message();
            Tell(each, lock, PathStep::Gone);
        }
        if (left.empty()) left = stays;
    }
    return left;
}

// Finishes or undoes what a change of `path` that a command ended between
// its steps left: a `made` beside an `aside` with no `path` is whole and
// goes in place (with no `made`, `aside` goes back); any other `made` was
// cut short and goes, as does `aside`, and so do the remains of old ones
// (path.tvsim-left-XXXXXX) where they can. Only a folder that `whole` takes
// is put in place. "" or why `path` cannot be put back: a change that waits
// for a command that can write there.
std::string Recover(const fs::path& path, const ChangeNames& names, const std::string& lock,
                    bool (*whole)(const fs::path&, const std::string&))
{
    if (!Present(path) && Folder(names.aside) && whole(names.aside, lock)) {
        const fs::path& back = Folder(names.made) && whole(names.made, lock) ? names.made : names.aside;
        if (::rename(back.c_str(), path.c_str()) != 0)
            return Shown(path.string()) + " is missing: a change cut short left it as " + Shown(back.string()) +
                   ", and only a command that can write there puts it back: " + std::strerror(errno);
    }
    Clear(path, names, lock);
    for (const fs::path& each : LeftBeside(path)) RemoveAll(each);
    return "";
}

// The names a change of a state folder uses beside it, and those a change
// of its disk uses inside the state (the names an earlier tvsim used too).
ChangeNames StateChange(const std::string& folder) { return {folder + ".tvsim-new", folder + ".tvsim-old"}; }
ChangeNames DiskChange(const std::string& disk) { return {disk + ".new", disk + ".old"}; }

// What may be put in place of a state folder: a folder of tvsim's (marked,
// or made before the mark); of a disk, any folder.
bool StateWhole(const fs::path& folder, const std::string& lock)
{
    return MachineState::Marked(folder) || MadeBeforeTheMark(folder, lock);
}

bool AnyFolder(const fs::path&, const std::string&) { return true; }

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
    Gate("opening", path);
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

void TellStatePaths(StatePathTeller teller) { g_teller = teller; }

void SetStateGate(StateGate gate) { g_gate = gate; }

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
    const std::string lockPath = LockPath();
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
    std::string cut = tvsim::Recover(folder_, StateChange(folder_), lockPath, StateWhole);
    if (!cut.empty() || !Ours(lockPath, error)) {
        if (!cut.empty()) *error = cut;
        Close();
        return false;
    }
    // A state made by an earlier tvsim is marked; a missing one is made.
    std::string words, left;
    const MarkIs mark = ReadMark(folder_, &words);
    bool ready = mark == MarkIs::Whole;
    if (mark == MarkIs::Missing && Present(folder_)) {
        Mark(folder_, lockPath, ec);
        ready = !ec;
        if (ec) *error = "cannot mark the state folder " + Shown(folder_) + " as tvsim's: " + ec.message();
    } else if (mark == MarkIs::Missing) {
        ready = Remake(error, &left);
    } else if (!ready) {
        *error = Shown(folder_) + ": " + MarkWords(mark, words);
    }
    if (ready) cut = tvsim::Recover(Disk(), DiskChange(Disk()), lockPath, AnyFolder);
    if (!cut.empty()) *error = cut;
    if (!ready || !cut.empty()) {
        Close();
        return false;
    }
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

namespace {

// The bank manager's settings file and its backup on a state's disk: when
// either is there, both are the machine's, and one missing is left missing
// (the bank manager reads the other, and its next save writes both). The
// build's, which lists no bank, would be read before the backup, or stand
// as the whole save beside a settings.wtm cut short: the banks dropped.
std::vector<fs::path> SettingsPair(const fs::path& disk)
{
    const fs::path system = disk / "WINNT" / "system32";
    std::vector<fs::path> pair = {system / "settings.wtm", system / "settingsbkup.wtm"};
    std::error_code none;
    if (!fs::exists(fs::symlink_status(pair[0], none)) && !fs::exists(fs::symlink_status(pair[1], none))) pair.clear();
    return pair;
}

}  // namespace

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
    // The files beside their places in the state itself are told (those of a
    // new state lie in a folder told already).
    const std::string lock = folder == folder_ ? LockPath() : "";
    const PathTold told = [&lock](const fs::path& path, PathStep step) {
        if (!lock.empty()) Tell(path, lock, step);
    };
    if (why.empty() && fs::is_directory(built, none))
        why = CopyFolder(built, disk, CopyWhat::Missing, SettingsPair(disk), told);
    if (why.empty()) return true;
    *error = "cannot make the machine's disk in " + Shown(disk.string()) + ": " + why;
    return false;
}

bool MachineState::Reset(std::string* error, std::string* left, const WholeStep& whole)
{
    // A state moved elsewhere and linked back is reset only where it lies:
    // through the link, the new state took the link's place, and the link,
    // left under the name of a change's new state, stood in every later
    // reset's way.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(folder_, ec))) {
        // TVSIM_STATE finds the state where it lies only under the name the
        // link has.
        const fs::path lies = Canonical(folder_);
        const std::string how =
            lies.filename() == fs::path(folder_).filename()
                ? "reset it with TVSIM_STATE set to " + Shown(lies.parent_path().string()) + ", or remove the link"
                : "remove the link to reset it";
        *error = Shown(folder_) + " is a symbolic link to " + Shown(fs::read_symlink(folder_, ec).string()) +
                 ": a state is reset only in its own folder, never through a link; it is left as it was: " + how;
        return false;
    }
    return Remake(error, left, whole);
}

bool MachineState::Remake(std::string* error, std::string* left, const WholeStep& whole)
{
    // The new state is made marked in KEY.tvsim-new and put in place whole.
    // What that needs is checked before anything is made: the right to make
    // it beside the old, and to rename and remove the old and all it holds,
    // so that a state is never half thrown away (one its user made
    // read-only; another user's in a folder they share).
    const fs::path root = fs::path(folder_).parent_path();
    const ChangeNames names = StateChange(folder_);
    const std::string lock = LockPath(), machine = "machine " + Shown(machine_.Name);
    // A folder that keeps its names (append-only) takes the new state but
    // neither lets it be renamed into place nor lets it go again.
    std::string denied = ::access(root.c_str(), W_OK | X_OK) != 0 ? std::strerror(errno) : "";
    if (const char* pinned = denied.empty() ? Pinned(root) : nullptr)
        denied = std::string(std::strerror(EPERM)) + " (an " + pinned + " folder)";
    if (!denied.empty()) {
        *error = "cannot make " + machine + "'s new state in " + Shown(root.string()) + ": " + denied;
        return false;
    }
    const std::string kept = Present(folder_) ? Unremovable(folder_) : "";
    if (!kept.empty()) {
        *error = "cannot throw " + machine + "'s state away: " + kept + "; it is left as it was";
        return false;
    }
    Tell(names.made, lock, PathStep::Making);
    if (::mkdir(names.made.c_str(), 0777) != 0) {
        *error = "cannot make " + machine + "'s new state " + Shown(names.made.string()) + ": " + std::strerror(errno);
        Tell(names.made, lock, PathStep::Gone);
        return false;
    }
    Tell(names.made, lock, PathStep::Made);
    std::error_code ec;
    Mark(names.made, "", ec);
    if (ec) *error = "cannot mark " + machine + "'s new state " + Shown(names.made.string()) + ": " + ec.message();
    if (!ec && Fill(names.made.string(), error)) {
        std::string why;
        const std::function<bool()> put = [&] {
            why = Exchange(folder_, names, lock);
            return why.empty();
        };
        if (whole ? whole(put) : put()) {
            *left = Clear(folder_, names, lock);
            return true;
        }
        *error = "cannot put " + machine + "'s new state in place of " + Shown(folder_) + ": " + why;
    }
    RemoveAll(names.made);
    Tell(names.made, lock, PathStep::Gone);
    return false;
}

bool MachineState::StageDisk(std::string* staged, std::string* error)
{
    // Told as made once it is whole (a test's gate holds there).
    *staged = DiskChange(Disk()).made.string();
    Tell(*staged, LockPath(), PathStep::Making);
    RemoveAll(*staged);
    const bool copied = CopyDisk(*staged, error);
    Tell(*staged, LockPath(), copied ? PathStep::Made : PathStep::Gone);
    return copied;
}

bool MachineState::CommitDisk(std::string* error)
{
    const std::string why = Exchange(Disk(), DiskChange(Disk()), LockPath());
    if (why.empty()) return true;
    *error = "cannot put the changed disk in place of " + Shown(Disk()) + ": " + why;
    return false;
}

std::string MachineState::Unstage() { return Clear(Disk(), DiskChange(Disk()), LockPath()); }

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
