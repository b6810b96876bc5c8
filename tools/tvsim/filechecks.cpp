// Sizes and offsets of 64 bits: a file past 2 GB is named with its size.
#define _FILE_OFFSET_BITS 64

#include "filechecks.h"

#include "buildpaths.h"
#include "gates.h"
#include "knownfiles.h"
#include "launchpaths.h"
#include "machine.h"
#include "messages.h"
#include "runrecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace tvsim {

namespace {

// The folder of `path` opened to reach its last name when the system does
// not take the path whole (longer than PATH_MAX: a relative OUT in a deep
// folder) and does take the folder's; -1 otherwise, errno kept.
int FolderOfLongPath(const fs::path& path)
{
    if (errno != ENAMETOOLONG) return -1;
    const int dir = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) errno = ENAMETOOLONG;
    return dir;
}

// stat (with follow) or lstat of `path`, through its folder when the path
// is too long whole; -1 with errno set.
int StatPath(const fs::path& path, struct stat* st, bool follow)
{
    if ((follow ? ::stat(path.c_str(), st) : ::lstat(path.c_str(), st)) == 0) return 0;
    const int dir = FolderOfLongPath(path);
    if (dir < 0) return -1;
    const int result = ::fstatat(dir, path.filename().c_str(), st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
    const int error = errno;
    ::close(dir);
    errno = error;
    return result;
}

// A file or folder that no output may be, with what it is and who uses
// it; a folder stands for everything below it.
struct Place {
    std::string path, what, use;
};

// The machines' descriptions, the images and plug-ins they load, the state
// of each machine of the build and its lock, and the folders declared
// since; the program and the files that start it.
std::vector<Place> MachinePlaces()
{
    static const char kMachine[] = "which the machine uses", kRuns[] = "which runs every tvsim command";
    std::vector<Place> places = {{kMachinesDir, "the machines' descriptions", kMachine},
                                 {kImagesDir, "the driver images the machines load", kMachine},
                                 {kPluginsDir, "the plug-ins the machines load", kMachine}};
    // No root (no home folder to keep states in): there is no state, and a
    // relative name such as "default.lock" in the working folder is not one.
    const fs::path root = StateRoot();
    for (const std::string& name : root.empty() ? std::vector<std::string>() : BuiltMachines(kMachinesDir)) {
        // Only a folder with tvsim's mark is a state: an unmarked one (a link
        // to / or to the user's folder, a folder of the user's) is neither
        // the machine's nor walked, and a command that would boot on it
        // refuses it as it opens the state.
        const std::string folder = (root / name).string();
        if (MachineState::Marked(folder)) places.push_back({folder, "machine " + name + "'s state", kMachine});
        places.push_back({folder + ".lock", "the lock of machine " + name + "'s state", kMachine});
    }
    // Replaced, every later command would fail to start (or run OUT's data
    // as a program). A launcher of the user's own is the one named by the
    // path it was started by.
    const auto program = [&places](const std::string& path, const char* what) {
        struct stat st;
        if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            places.push_back({path, what, kRuns});
    };
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
    program(n > 0 && size_t(n) < sizeof exe ? std::string(exe, size_t(n)) : "", "the tvsim program");
    program(kLauncher, "tvsim's launcher");
    const char* launcher = std::getenv("TVSIM_LAUNCHER");
    if (launcher != nullptr && std::strchr(launcher, '/') != nullptr)
        program(launcher, "the launcher this command was started by");
    program(kRun32, "the script that runs the build's programs");
    program(kRunPrefix, "the file that tells scripts/run32 how to run the build's programs");
    std::lock_guard<std::mutex> lock(Shared().mutex);
    for (const std::string& folder : Shared().machineFolders)
        places.push_back({folder, "the machine's state", kMachine});
    return places;
}

// Why `out` may not be written as a file of the machines ("" when it may):
// it is, by device and inode, one of their files (under any name: a hard
// link, a bind mount of their folder), or would be made in one of their
// folders.
std::string MachinesOwn(const std::string& out)
{
    std::string target, loops;
    if (!FollowLinks(out, &target, &loops)) return "";  // links that loop are refused as such
    const std::vector<Place> places = MachinePlaces();
    KnownFiles own;
    for (size_t i = 0; i < places.size(); ++i) own.Add(places[i].path, i);
    KnownFiles::Found found;
    const auto identity = [](const fs::path& path, uint64_t* dev, uint64_t* ino) {
        struct stat st;
        if (StatPath(path, &st, true) != 0) return false;
        *dev = st.st_dev;
        *ino = st.st_ino;
        return true;
    };
    if (!own.Find(target, &found, identity)) return "";
    // "is P, WHAT" for a place itself, "is P, a file of WHAT" for one below,
    // "is in P, a folder of WHAT" for a new file in one of their folders.
    const Place& place = places[found.place];
    return (found.itself ? "is " : "is in ") + Shown(found.path) + ", " +
           (found.path == place.path ? ""
            : found.itself           ? "a file of "
                                     : "a folder of ") +
           place.what + ", " + place.use + "; give another name for the output";
}

// Whether the open file `fd` lies on a file system whose files the system
// makes as they are read, whose sizes tell nothing of what they hold (0, or
// a page for each of /sys's): /proc, /sys and those mounted under /sys.
bool MadeAsRead(int fd)
{
    static const uint32_t kMade[] = {PROC_SUPER_MAGIC, SYSFS_MAGIC,   CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
                                     DEBUGFS_MAGIC,    TRACEFS_MAGIC, SECURITYFS_MAGIC,   PSTOREFS_MAGIC,
                                     EFIVARFS_MAGIC,   BPF_FS_MAGIC};
    struct statfs fsys;
    return ::fstatfs(fd, &fsys) == 0 &&
           std::find(std::begin(kMade), std::end(kMade), uint32_t(fsys.f_type)) != std::end(kMade);
}

}  // namespace

std::string Unreadable(const std::string& path, uintmax_t maxBytes, bool empty, const char* kind)
{
    // A descriptor of the command's (/dev/stdin, /dev/fd/N) closed as it
    // started: what is at that number now is the run's own (its pipes,
    // /dev/null in a standard one).
    std::string resolved, loops;
    const int descriptor = FollowLinks(path, &resolved, &loops) ? OwnDescriptor(resolved) : -1;
    const std::string closed = descriptor >= 0 ? ClosedAtStart(descriptor) : "";
    if (!closed.empty()) return closed;
    // Opened without blocking: a FIFO with no writer is refused, not waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A socket does not open: "No such device or address".
        const int error = errno;
        struct stat st;
        if (error == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return "is a socket, not a file to read; give a file";
        return std::strerror(error);
    }
    struct stat st;
    std::string why;
    if (::fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        why = std::string("is a folder, not a ") + kind;
    else if (!S_ISREG(st.st_mode))
        why = "is not a regular file (a device or a pipe); give a file";
    else if (MadeAsRead(fd))
        why =
            "is a file the system makes as it is read (/proc, /sys), whose size tells nothing of what it holds; "
            "copy it to a file and give that";
    else if (!empty && st.st_size == 0)
        why = "is empty";
    else if (maxBytes != 0 && uintmax_t(st.st_size) > maxBytes)
        why = "holds " + std::to_string(uintmax_t(st.st_size)) + " bytes, more than the " + std::to_string(maxBytes) +
              " this verb reads";
    ::close(fd);
    return why;
}

bool ReadInput(const std::string& path, uintmax_t maxBytes, std::vector<unsigned char>* data, std::string* why)
{
    *why = Unreadable(path, maxBytes);
    if (!why->empty()) return false;
    if (HoldsAt("read")) HoldUntilInputEnds("read");
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    data->clear();
    unsigned char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && (maxBytes == 0 || data->size() + n <= maxBytes))
        data->insert(data->end(), buffer, buffer + n);
    const bool bad = std::ferror(f) != 0 || n != 0;
    std::fclose(f);
    if (bad) *why = "cannot be read to its end";
    return !bad;
}

void DeclareInput(const std::string& path)
{
    Leftovers& s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.inputs.push_back(path);
}

bool DeclareMachineFolder(const std::string& folder)
{
    std::vector<std::pair<std::string, std::string>> opened;
    {
        std::lock_guard<std::mutex> lock(Shared().mutex);
        Shared().machineFolders.push_back(folder);
        opened = Shared().opened;
    }
    for (const auto& output : opened) {
        const std::string why = MachinesOwn(output.second);
        if (!why.empty()) return Fail(output.first, why) == 0;
    }
    return true;
}

std::string Unwritable(const std::string& in, const std::string& out)
{
    std::error_code ec;
    if (out.empty()) return "no file name given; give a name for the output";
    if (fs::is_directory(out, ec)) return "is a folder, not a file to write";
    // "new.wav/" names a folder that is not there: the system would make
    // the file new.wav.
    const fs::path leaf = fs::path(out).filename();
    if (leaf.empty() || leaf == "." || leaf == "..")
        return "ends in '" + (leaf.empty() ? std::string("/") : leaf.string()) +
               "', which names a folder, not a file to write; give a file's name";
    if (!in.empty() && fs::equivalent(out, in, ec)) return "is the input file; give another name for the output";
    std::vector<std::string> inputs;
    {
        std::lock_guard<std::mutex> lock(Shared().mutex);
        inputs = Shared().inputs;
    }
    for (const std::string& input : inputs)
        if (fs::equivalent(out, input, ec))
            return "is " + Shown(input) + ", a file this command reads; give another name for the output";
    return MachinesOwn(out);
}

namespace {

// A descriptor's or a process's number (0 to INT_MAX, in decimal digits
// alone, with no leading zero, as the system reads those names), else -1.
long Number(const std::string& text)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
        (text.size() > 1 && text[0] == '0'))
        return -1;
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    return n <= INT_MAX ? long(n) : -1;
}

// Whether `folder` is a process's descriptor folder, /proc/PID/fd or
// /proc/PID/task/TID/fd; *pid set to PID.
bool DescriptorFolder(const fs::path& folder, long* pid)
{
    fs::path process = folder.parent_path();
    if (process.parent_path().filename() == "task") process = process.parent_path().parent_path();
    if (folder.filename() != "fd" || process.parent_path() != "/proc") return false;
    *pid = Number(process.filename().string());
    return *pid >= 0;
}

// A descriptor of its own, closed with it.
class Held {
public:
    explicit Held(int fd) : m_fd(fd) {}
    ~Held() { Reset(-1); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    int Fd() const { return m_fd; }
    void Reset(int fd)
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// A name of a path still to walk, and whether a '/' follows it there (so
// that it must be a folder).
struct Name {
    std::string text;
    bool slash;
};

// The names of `path` put on `rest`, its first name last (the next one
// walked); with `slash` its last name must be a folder too (a link's
// target, where a '/' followed the link).
void PutNames(const std::string& path, bool slash, std::vector<Name>* rest)
{
    std::vector<Name> names;
    for (size_t at = 0; at < path.size();) {
        const size_t end = std::min(path.find('/', at), path.size());
        if (end > at) names.push_back({path.substr(at, end - at), end < path.size()});
        at = end + 1;
    }
    if (!names.empty()) names.back().slash = names.back().slash || slash;
    rest->insert(rest->end(), names.rbegin(), names.rend());
}

}  // namespace

bool FollowLinks(const std::string& given, std::string* resolved, std::string* why, bool folder)
{
    // Each name is asked of the system in the folder it holds open for the
    // names before it, as the system's own walk of a path asks it: a name
    // that is not there or is no folder ends the walk with the system's
    // error when another name follows it, and ".." goes up from the folder
    // held, never from the text. Only the links are read here, so that a
    // dangling one's target is the file made, and a descriptor is kept as
    // its name.
    if (given.empty()) {
        *why = std::strerror(ENOENT);
        return false;
    }
    std::error_code ec;
    fs::path done = given[0] == '/' ? fs::path("/") : fs::current_path(ec);  // the path of `at`
    Held at(::open(given[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (ec || at.Fd() < 0) {
        *why = ec ? ec.message() : std::strerror(errno);
        return false;
    }
    std::vector<Name> rest;
    PutNames(given, false, &rest);
    int links = 0;
    // The path as far as the walk went, and the names still to walk as they
    // are written.
    const auto whole = [&done, &rest](const Name& name) {
        fs::path path = done / name.text;
        for (auto next = rest.rbegin(); next != rest.rend(); ++next) path /= next->text;
        return path;
    };
    const auto refused = [&why, &whole](const Name& name, int error) {
        *why = error == ELOOP || error == EISDIR
                   ? std::strerror(error)
                   : "its folder " + Shown(whole(name).parent_path().string()) + ": " + std::strerror(error);
        return false;
    };
    while (!rest.empty()) {
        const Name name = rest.back();
        rest.pop_back();
        const bool last = rest.empty();
        long pid = 0;
        if (name.text == "." || name.text == "..") {
            // A folder's name, which the system opens as no file to write.
            if (last && !folder) return refused(name, EISDIR);
            if (name.text == ".") continue;
            const int up = ::openat(at.Fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (up < 0) return refused(name, errno);
            at.Reset(up);
            done = done.parent_path();
            continue;
        }
        if (DescriptorFolder(done, &pid)) {
            // The file open at a descriptor, which its link's text may not
            // name (any more): the rest kept as given, for DescriptorFault
            // and the checks of descriptors.
            *resolved = whole(name).string();
            return true;
        }
        // The system makes no file of a name that a '/' follows.
        if (last && name.slash && !folder) return refused(name, EISDIR);
        struct stat st;
        if (::fstatat(at.Fd(), name.text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            const auto plain = [](const Name& each) { return each.text != "." && each.text != ".."; };
            // Made by the run: OUT's last name, or OUTDIR's names from the
            // first that is missing (but never up from one, nor a '.' in
            // it). A descriptor of a process or thread that is not there is
            // named as such where it is opened.
            if (error == ENOENT && (folder ? std::all_of(rest.begin(), rest.end(), plain) : last)) {
                *resolved = whole(name).string();
                return true;
            }
            if (error == ENOENT && ProcDescriptor(whole(name).string(), &pid) >= 0) {
                *resolved = whole(name).string();
                return true;
            }
            return refused(name, error);
        }
        if (S_ISLNK(st.st_mode)) {
            // As the system counts them: past 40 links, they loop.
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(at.Fd(), name.text.c_str(), target, sizeof target);
            if (n < 0 || size_t(n) == sizeof target) return refused(name, n < 0 ? errno : ENAMETOOLONG);
            if (++links > 40) return refused(name, ELOOP);
            if (target[0] == '/') {
                at.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                done = "/";
                if (at.Fd() < 0) return refused(name, errno);
            }
            PutNames(std::string(target, size_t(n)), name.slash, &rest);
            continue;
        }
        if (last) {
            *resolved = (done / name.text).string();
            return true;
        }
        if (!S_ISDIR(st.st_mode)) return refused(name, ENOTDIR);
        const int next = ::openat(at.Fd(), name.text.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return refused(name, errno);
        at.Reset(next);
        done /= name.text;
    }
    // Ended on a folder: "/", or OUTDIR's last "." or "..".
    if (!folder) {
        *why = std::strerror(EISDIR);
        return false;
    }
    *resolved = done.string();
    return true;
}

int ProcDescriptor(const std::string& resolved, long* pid)
{
    const fs::path path(resolved);
    const long n = Number(path.filename().string());
    return n >= 0 && DescriptorFolder(path.parent_path(), pid) ? int(n) : -1;
}

std::string DescriptorFault(const std::string& resolved, bool folder)
{
    long pid = 0;
    if (folder && DescriptorFolder(resolved, &pid))
        return "is a process's folder of descriptors, where no file can be made; give another folder";
    bool up = false;  // a ".." below the descriptor
    for (fs::path path(resolved); path.has_relative_path(); path = path.parent_path()) {
        up = up || path.filename() == "..";
        if (!DescriptorFolder(path.parent_path(), &pid)) continue;
        const std::string name = path.filename().string();
        if (Number(name) < 0) return "there is no descriptor " + name;
        if (up) return "goes up ('..') from a folder given through a descriptor; give the folder by its name";
        if (path != fs::path(resolved)) return "is in a folder given through a descriptor; give the folder by its name";
        if (folder) return "is a folder given through a descriptor; give the folder by its name";
    }
    return "";
}

namespace {

// The run's processes other than this one.
std::vector<long> g_run;
// The descriptors open as the command started, in order; noted once.
std::vector<int> g_starting;
bool g_noted = false;

}  // namespace

void NoteRunProcesses(const std::vector<long>& pids) { g_run = pids; }

int OwnDescriptor(const std::string& resolved)
{
    long pid = 0;
    const int n = ProcDescriptor(resolved, &pid);
    struct stat st;
    // Its folder as the system finds it: a thread of this process that is
    // not there (/proc/self/task/TID/fd) has none.
    if (n < 0 || ::stat(fs::path(resolved).parent_path().c_str(), &st) != 0) return -1;
    // A thread of this process shares its descriptors.
    return pid == long(::getpid()) || std::find(g_run.begin(), g_run.end(), pid) != g_run.end() ||
                   ::stat(("/proc/self/task/" + std::to_string(pid)).c_str(), &st) == 0
               ? n
               : -1;
}

void NoteStartingDescriptors()
{
    g_starting.clear();
    if (DIR* listed = ::opendir("/proc/self/fd")) {
        while (const struct dirent* entry = ::readdir(listed)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == 0 && fd != ::dirfd(listed)) g_starting.push_back(int(fd));
        }
        ::closedir(listed);
    } else {
        // No room for the listing's own descriptor (every one the limit
        // allows is open), or no /proc: each asked in turn.
        struct rlimit limit = {};
        const rlim_t most = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min<rlim_t>(limit.rlim_cur, 65536) : 1024;
        for (int fd = 0; rlim_t(fd) < most; ++fd)
            if (::fcntl(fd, F_GETFD) != -1) g_starting.push_back(fd);
    }
    std::sort(g_starting.begin(), g_starting.end());
    g_noted = true;
}

bool OpenAtStart(int fd) { return !g_noted || std::binary_search(g_starting.begin(), g_starting.end(), fd); }

std::string DescriptorName(int fd)
{
    static const char* const kStandard[] = {"standard input", "standard output", "standard error"};
    return fd >= 0 && fd <= STDERR_FILENO ? kStandard[fd] : "descriptor " + std::to_string(fd);
}

std::string ClosedAtStart(int fd)
{
    struct stat st, program;
    if (OpenAtStart(fd) && ::fcntl(fd, F_GETFD) != -1 && ::fstat(fd, &st) == 0 &&
        !(::stat("/proc/self/exe", &program) == 0 && program.st_dev == st.st_dev && program.st_ino == st.st_ino))
        return "";
    return DescriptorName(fd) + " is closed";
}

}  // namespace tvsim
