// Sizes and offsets of 64 bits: a file past 2 GB is named with its size.
#define _FILE_OFFSET_BITS 64

#include "harness.h"

#include "buildpaths.h"
#include "ketimer.h"
#include "machine.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace tvsim {

namespace {

// The outputs already put in place, the files the verb reads, the folders
// of the machine, the outputs open and their work files, the remover's
// pipe, and the lock that keeps a commit, a registration and the watcher
// apart.
struct Leftovers {
    std::mutex mutex;
    std::vector<std::string> committed;
    std::vector<std::string> inputs;
    std::vector<std::string> machineFolders;
    std::vector<std::pair<std::string, std::string>> opened;  // OUT as named, and the file it writes
    std::vector<std::pair<int, std::string>> works;           // a work file: its folder held open, its name
    int remover = -1;                                         // the pipe's write end
};
Leftovers& Shared()
{
    static Leftovers* s = new Leftovers;  // the watcher may outlive main's objects
    return *s;
}

// The signals that end a run: each whose default action ends a process and
// that comes from outside it (not a fault of its own such as SIGSEGV, which
// ends the worker as it would end any process; SIGPIPE and SIGXFSZ are
// taken as the errors of the writes that meet them), left at its default
// when the command starts: one ignored then (nohup's hang-up, a background
// job's Ctrl-C) stays ignored, one a library handles is its own. Chosen
// while the process has one thread.
sigset_t g_ending;

void ChooseEndingSignals()
{
    sigemptyset(&g_ending);
    std::vector<int> ending = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,   SIGUSR2, SIGALRM,
                               SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT, SIGXCPU};
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) ending.push_back(signal);
    for (int signal : ending) {
        struct sigaction now = {};
        if (::sigaction(signal, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL)
            sigaddset(&g_ending, signal);
    }
}

// The signals the worker's watcher takes: the ending ones, and termination
// always, the signal its supervisor's death sends it.
sigset_t WorkerSignals()
{
    sigset_t set = g_ending;
    sigaddset(&set, SIGTERM);
    return set;
}

bool g_progressShown = false;
std::atomic<bool> g_signalled{false};
mode_t g_umask = 022;

// Tells the remover of a path to remove once the worker has ended ('+'),
// taken back ('-'), or of the signal that ends the run ('!' and its
// number): one record ended by a NUL. Lock held.
void TellLocked(char op, const std::string& text)
{
    const int fd = Shared().remover;
    if (fd < 0) return;
    const std::string record = op + text + '\0';
    for (size_t done = 0; done < record.size();) {
        const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the remover is gone: nothing to tell
        done += size_t(n);
    }
}

// The remover: out of the terminal's process group and session (a Ctrl-C,
// a hang-up or a kill of the command's group does not reach it), it reads
// the worker's records until every thread of the worker is gone (the
// pipe's last writer closed: it ended, or was killed), removes what is
// still registered and exits with the number of the signal that ended the
// run (0 for none), for the supervisor, when it is still there.
[[noreturn]] void Remove(int records)
{
    ::setsid();
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<std::string> left;
    int signal = 0;
    std::string record;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(records, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\0') {
                record += buffer[i];
                continue;
            }
            const std::string text = record.substr(1);
            if (record[0] == '+') {
                left.push_back(text);
            } else if (record[0] == '!') {
                signal = std::atoi(text.c_str());
            } else {
                const auto at = std::find(left.begin(), left.end(), text);
                if (at != left.end()) left.erase(at);
            }
            record.clear();
        }
    }
    std::error_code ec;
    for (const std::string& path : left) fs::remove_all(path, ec);
    std::_Exit(signal);
}

// The supervisor's worker, for its handler: the signals that end a run go
// on to it.
pid_t g_worker = 0;

void Forward(int signal) { ::kill(g_worker, signal); }

// Ends the process by `signal` as its default action does: a shell that
// runs it sees a command killed by that signal (and stops a loop on a
// Ctrl-C), with $? 128 + the signal.
[[noreturn]] void DieBy(int signal)
{
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);
}

// The supervisor: passes the ending signals on to the worker until it has
// ended (waited for unreaped, so that its process id is not given to
// another meanwhile), waits for the remover and ends as the worker did: by
// the signal that ended it (its own death by a signal, or the run's end
// on one that its watcher reported), else with its exit code.
[[noreturn]] void Supervise(pid_t worker, pid_t remover)
{
    g_worker = worker;
    struct sigaction forward = {};
    forward.sa_handler = Forward;
    forward.sa_flags = SA_RESTART;
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&g_ending, signal) == 1) ::sigaction(signal, &forward, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &g_ending, nullptr);
    siginfo_t ended;
    while (::waitid(P_PID, id_t(worker), &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
    pthread_sigmask(SIG_BLOCK, &g_ending, nullptr);
    int status = 0, removed = 0;
    while (::waitpid(worker, &status, 0) < 0 && errno == EINTR) {}
    while (::waitpid(remover, &removed, 0) < 0 && errno == EINTR) {}
    const int reported = WIFEXITED(removed) ? WEXITSTATUS(removed) : 0;
    if (WIFSIGNALED(status)) DieBy(WTERMSIG(status));  // a crash, a kill: the same end
    if (WIFEXITED(status) && reported != 0 && WEXITSTATUS(status) == 128 + reported) DieBy(reported);
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The tests' gate (TVSIM_HOLD_AT_PROGRESS): "end" holds where the run's
// scratch folder is given up, once its outputs are in place; "shutdown"
// as the machine saves at its shutdown; any other value at the first
// progress line. `place` is "end" or "shutdown", or null for progress.
bool HoldsAt(const char* place)
{
    const char* at = std::getenv("TVSIM_HOLD_AT_PROGRESS");
    if (at == nullptr) return false;
    const bool named = std::strcmp(at, "end") == 0 || std::strcmp(at, "shutdown") == 0;
    return place == nullptr ? !named : std::strcmp(at, place) == 0;
}

// Held at a gate that is inside a change made whole (the watcher's lock
// held): says so, then waits for the signal, which ends the run once the
// change is done.
void HoldWhole(const char* place)
{
    std::fprintf(stderr, "tvsim: held at the %s\n", place);
    while (!g_signalled) std::this_thread::yield();
}

// The gate "late": held at the first progress line, a thread of the gate
// stands for a machine thread still at work when the signal comes: once
// the watcher has taken the signal it makes a folder and a file in the
// scratch folder, and the watcher waits for it before the run ends.
struct LateWriter {
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false, signalled = false, done = false;
};
LateWriter& Late()
{
    static LateWriter* w = new LateWriter;
    return *w;
}

void StartLateWriter()
{
    const char* scratch = std::getenv("TVSIM_OUTPUT");
    if (scratch == nullptr) return;
    LateWriter& w = Late();
    {
        std::lock_guard<std::mutex> lock(w.lock);
        w.armed = true;
    }
    std::thread([folder = fs::path(scratch)] {
        LateWriter& w = Late();
        std::unique_lock<std::mutex> lock(w.lock);
        w.changed.wait(lock, [&w] { return w.signalled; });
        std::error_code ec;
        fs::create_directories(folder / "late", ec);
        std::FILE* f = std::fopen((folder / "late" / "made-after-the-signal").c_str(), "wb");
        if (f != nullptr) std::fclose(f);
        w.done = true;
        w.changed.notify_all();
    }).detach();
}

void WaitForLateWriter()
{
    LateWriter& w = Late();
    std::unique_lock<std::mutex> lock(w.lock);
    if (!w.armed) return;
    w.signalled = true;
    w.changed.notify_all();
    w.changed.wait(lock, [&w] { return w.done; });
}

void Watch()
{
    sigset_t set = WorkerSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {}
    g_signalled = true;
    Leftovers& s = Shared();
    s.mutex.lock();  // held to the end: no commit runs after this
    WaitForLateWriter();
    std::string written;
    for (const std::string& out : s.committed) written += (written.empty() ? "" : ", ") + out;
    // A progress line on a terminal is ended first. What the run made is
    // removed by the remover once this process has ended; the work files
    // beside OUTs go now too, through their folders, which may have been
    // moved meanwhile.
    std::fprintf(stderr, "%stvsim: interrupted%s%s%s\n", g_progressShown && ::isatty(STDERR_FILENO) ? "\n" : "",
                 written.empty() ? "" : " (", written.c_str(), written.empty() ? "" : " was written whole before)");
    for (const auto& work : s.works) ::unlinkat(work.first, work.second.c_str(), 0);
    TellLocked('!', std::to_string(signal));
    std::_Exit(128 + signal);
}

// A file of the folder `dir` (open as `dirFd`) named prefix + six random
// characters, made (only for the caller) and registered for the remover's
// removal, and as a work file for the watcher's, under one hold of the
// lock, so that no end of the run leaves it unregistered; its name, or ""
// with errno set.
std::string MakeRegisteredFile(int dirFd, const fs::path& dir, const std::string& prefix, mode_t mode)
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    std::lock_guard<std::mutex> lock(Shared().mutex);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string leaf = prefix;
        for (int i = 0; i < 6; ++i) leaf += kChars[random() % (sizeof kChars - 1)];
        const int fd = ::openat(dirFd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return "";
        ::fchmod(fd, mode);
        ::close(fd);
        TellLocked('+', (dir / leaf).string());
        Shared().works.emplace_back(dirFd, leaf);
        return leaf;
    }
    errno = EEXIST;
    return "";
}

// Takes a work file back from the remover and the watcher. Lock held.
void ForgetWorkLocked(int dirFd, const std::string& leaf, const std::string& path)
{
    TellLocked('-', path);
    auto& works = Shared().works;
    works.erase(std::remove(works.begin(), works.end(), std::make_pair(dirFd, leaf)), works.end());
}

// The first bytes of a file's name, cut before a character of its UTF-8
// form: a work file's name stays short whatever the name it stands for.
std::string Shortened(const std::string& name, size_t most)
{
    if (name.size() <= most) return name;
    size_t cut = most;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

// Copies the open file `in` (closed here; -1: it could not be opened, with
// errno set) into the open file `to`; false with the reason.
bool CopyInto(int in, int to, std::string* why)
{
    if (in < 0) {
        *why = std::strerror(errno);
        return false;
    }
    char buffer[65536];
    ssize_t n;
    bool ok = true;
    while (ok && (n = ::read(in, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(to, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            done += ok ? w : 0;
        }
    }
    if (!ok) *why = std::strerror(errno);
    ::close(in);
    return ok;
}

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// `text` with each control character as its C escape: nothing in it ends
// or rewrites the line.
std::string Escaped(const std::string& text, bool quotes)
{
    std::string shown;
    for (char c : text) {
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (IsControl(c)) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned char>(c));
            shown += code;
        } else {
            if (quotes && (c == '"' || c == '\\')) shown += '\\';
            shown += c;
        }
    }
    return shown;
}

// A file's name as a one-line message shows it: as it is, or, empty or
// holding a control character (a newline would split the line), in double
// quotes with C escapes.
std::string Shown(const std::string& name)
{
    if (!name.empty() && std::none_of(name.begin(), name.end(), IsControl)) return name;
    return '"' + Escaped(name, true) + '"';
}

// A file or folder of the machines, with what it is to them; a folder
// stands for everything below it.
struct Place {
    std::string path, what;
};

// The machines' descriptions, the images and plug-ins they load, the state
// of each machine of the build and its lock, and the folders declared
// since.
std::vector<Place> MachinePlaces()
{
    std::vector<Place> places = {{kMachinesDir, "the machines' descriptions"},
                                 {kImagesDir, "the driver images the machines load"},
                                 {kPluginsDir, "the plug-ins the machines load"}};
    const fs::path root = StateRoot();
    for (const std::string& name : BuiltMachines(kMachinesDir)) {
        places.push_back({(root / name).string(), "machine " + name + "'s state"});
        places.push_back({(root / name).string() + ".lock", "the lock of machine " + name + "'s state"});
    }
    std::lock_guard<std::mutex> lock(Shared().mutex);
    for (const std::string& folder : Shared().machineFolders) places.push_back({folder, "the machine's state"});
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
    std::map<std::pair<dev_t, ino_t>, std::pair<std::string, const Place*>> own;
    const auto add = [&own](const fs::path& path, const Place& place) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) own.emplace(std::make_pair(st.st_dev, st.st_ino), std::make_pair(path, &place));
    };
    for (const Place& place : places) {
        add(place.path, place);
        std::error_code ec;
        for (fs::recursive_directory_iterator it(place.path, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec))
            add(it->path(), place);
    }
    // "is P, WHAT" for a place itself, "is P, a file of WHAT" for one below.
    const auto named = [&own](const struct stat& st, const char* is, const char* kind) -> std::string {
        const auto found = own.find(std::make_pair(st.st_dev, st.st_ino));
        if (found == own.end()) return "";
        const std::string& path = found->second.first;
        const Place& place = *found->second.second;
        return is + Shown(path) + ", " + (path == place.path ? "" : kind) + place.what +
               ", which the machine uses; give another name for the output";
    };
    struct stat st;
    std::string why;
    if (::stat(target.c_str(), &st) == 0 && !(why = named(st, "is ", "a file of ")).empty()) return why;
    for (fs::path up = fs::path(target).parent_path(); !up.empty(); up = up.parent_path()) {
        if (::stat(up.c_str(), &st) == 0 && !(why = named(st, "is in ", "a folder of ")).empty()) return why;
        if (up == up.root_path()) break;
    }
    return "";
}

}  // namespace

int Fail(const std::string& file, const std::string& why)
{
    std::cerr << "tvsim: " << Shown(file) << ": " << Escaped(why, false) << "\n";
    return 1;
}

std::string StatusWords(long status)
{
    // clang-format off
    static const struct { unsigned long code; const char* words; } kWords[] = {
        {0xC0000001, "failed"},
        {0xC0000002, "not implemented"},
        {0xC0000008, "an invalid handle"},
        {0xC000000D, "an invalid parameter"},
        {0xC000000E, "no such device"},
        {0xC0000010, "a request the device does not take"},
        {0xC0000017, "out of memory"},
        {0xC0000022, "access denied"},
        {0xC0000034, "not found"},
        {0xC000003A, "a path that does not exist"},
        {0xC000007B, "not a driver image of this machine"},
        {0xC000009A, "out of resources"},
        {0xC00000BB, "not supported"},
        {0xC000010E, "already loaded"},
        {0xC0000135, "an image it needs is missing"},
        {0xC0000139, "an entry point it needs is missing"},
        {0xC0000182, "the device's configuration is wrong"},
        {0xC0000185, "a device error"},
        {0x00000102, "timed out"},
    };
    // clang-format on
    char code[32];
    std::snprintf(code, sizeof code, "status 0x%08lX", static_cast<unsigned long>(status));
    for (const auto& w : kWords)
        if (w.code == static_cast<unsigned long>(status)) return std::string(w.words) + " (" + code + ")";
    return code;
}

int MachineFailed(const std::string& name, const std::string& error)
{
    std::string text;
    const std::string kStatus = "status 0x";
    size_t from = 0;
    for (size_t at; (at = error.find(kStatus, from)) != std::string::npos;) {
        const size_t digits = at + kStatus.size();
        size_t end = digits;
        while (end < error.size() && end - digits < 8 && std::isxdigit(static_cast<unsigned char>(error[end]))) ++end;
        text += error.substr(from, at - from);
        if (end - digits == 8)
            text += StatusWords(long(std::stoul(error.substr(digits, 8), nullptr, 16)));
        else
            text += error.substr(at, end - at);
        from = end;
    }
    text += error.substr(from);
    std::cerr << "tvsim: machine " << name << ": " << text << "\n";
    return 1;
}

std::string Unreadable(const std::string& path, uintmax_t maxBytes, bool empty, const char* kind)
{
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
    struct statfs fsys;
    // The file systems whose files the system makes as they are read, each
    // of size 0 whatever it holds.
    const auto made = [&fsys](int fd) {
        return ::fstatfs(fd, &fsys) == 0 && (fsys.f_type == 0x9FA0 /* proc */ || fsys.f_type == 0x62656572 /* sysfs */);
    };
    std::string why;
    if (::fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        why = std::string("is a folder, not a ") + kind;
    else if (!S_ISREG(st.st_mode))
        why = "is not a regular file (a device or a pipe); give a file";
    else if (st.st_size == 0 && made(fd))
        why = "is a file the system makes as it is read (/proc, /sys), whose size it does not tell; copy it to a "
              "file and give that";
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

bool FollowLinks(const std::string& given, std::string* resolved, std::string* why)
{
    std::error_code ec;
    const fs::path whole = fs::absolute(given, ec);
    if (ec) {
        *why = ec.message();
        return false;
    }
    // The names still to walk, the next one last.
    std::vector<fs::path> rest;
    const auto walk = [&rest](const fs::path& path) {
        const fs::path relative = path.relative_path();
        const std::vector<fs::path> names(relative.begin(), relative.end());
        rest.insert(rest.end(), names.rbegin(), names.rend());
    };
    walk(whole);
    fs::path done = whole.root_path();
    bool missing = false;  // past a name that does not exist nothing is a link
    int links = 0;
    while (!rest.empty()) {
        const fs::path name = rest.back();
        rest.pop_back();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            done = done.parent_path();
            continue;
        }
        const fs::path next = done / name;
        struct stat st;
        missing = missing || ::lstat(next.c_str(), &st) != 0;
        if (missing || !S_ISLNK(st.st_mode)) {
            done = next;
            continue;
        }
        // As the system counts them: past 40 links, they loop.
        const fs::path target = fs::read_symlink(next, ec);
        if (ec) {
            *why = ec.message();
            return false;
        }
        if (++links > 40) {
            *why = std::strerror(ELOOP);
            return false;
        }
        if (target.is_absolute()) done = target.root_path();
        walk(target);
    }
    *resolved = done.string();
    return true;
}

void CatchInterrupts()
{
    static std::once_flag started;
    std::call_once(started, [] {
        // An empty TMPDIR is taken as unset, by every part of the program.
        const char* tmpdir = std::getenv("TMPDIR");
        if (tmpdir != nullptr && tmpdir[0] == 0) ::unsetenv("TMPDIR");
        ChooseEndingSignals();
        const sigset_t set = WorkerSignals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // A write to a pipe whose reader has gone or past the file-size
        // limit fails with its error (EPIPE, EFBIG), which the run reports.
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGXFSZ, SIG_IGN);
        // Read once while the process has one thread: umask has no reader
        // that leaves it alone.
        g_umask = ::umask(022);
        ::umask(g_umask);
        // The records go from the worker alone to the remover: the pipe
        // ends once every thread of the worker is gone.
        int records[2];
        const pid_t supervisor = ::getpid();
        const pid_t remover = ::pipe2(records, O_CLOEXEC) == 0 ? ::fork() : -1;
        if (remover == 0) {
            ::close(records[1]);
            Remove(records[0]);
        }
        const pid_t worker = remover > 0 ? ::fork() : -1;
        if (worker != 0) {
            const int error = errno;
            ::close(records[0]);
            ::close(records[1]);
            if (worker > 0) Supervise(worker, remover);
            std::fprintf(stderr, "tvsim: cannot start: %s\n", std::strerror(error));
            if (remover > 0) ::waitpid(remover, nullptr, 0);
            std::_Exit(1);
        }
        ::close(records[0]);
        Shared().remover = records[1];
        // A supervisor that is itself killed ends the worker as a
        // termination would (what it made is removed by the remover).
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != supervisor) ::kill(::getpid(), SIGTERM);
        try {
            std::thread(Watch).detach();
        } catch (const std::system_error& e) {
            // Nothing is registered yet: the run ends here, with its reason.
            std::fprintf(stderr,
                         "tvsim: cannot start: no room for a thread's stack (%s); the process needs more memory than "
                         "it may have (ulimit -v)\n",
                         std::strerror(e.code().value()));
            std::_Exit(1);
        }
    });
}

int Finish(int rc)
{
    // Kept to the exit: a signal from here on waits for it. The watcher
    // marks a signal before it takes the lock, so one that came first wins.
    Shared().mutex.lock();
    if (g_signalled) {
        Shared().mutex.unlock();
        for (;;) ::pause();
    }
    // The report kept in standard output's buffer goes now: a reader that
    // has gone (a closed pipe) fails a run that succeeded.
    errno = 0;
    std::cout.flush();
    const bool flushed = std::fflush(stdout) == 0;
    const int error = errno;
    if (rc == 0 && (!flushed || std::ferror(stdout) || std::cout.fail())) {
        std::fprintf(stderr, "tvsim: standard output: %s\n",
                     error != 0 ? std::strerror(error) : "the report could not be written");
        return 1;
    }
    return rc;
}

Uninterrupted::Uninterrupted() { Shared().mutex.lock(); }

Uninterrupted::~Uninterrupted() { Shared().mutex.unlock(); }

void ShutdownWhole(Machine& machine)
{
    Uninterrupted whole;
    if (HoldsAt("shutdown")) HoldWhole("shutdown");
    machine.Shutdown();
}

void RemoveOnInterrupt(const fs::path& path)
{
    std::lock_guard<std::mutex> lock(Shared().mutex);
    TellLocked('+', path);
}

void Forget(const fs::path& path)
{
    std::lock_guard<std::mutex> lock(Shared().mutex);
    TellLocked('-', path);
}

OutputFile::~OutputFile()
{
    std::lock_guard<std::mutex> lock(Shared().mutex);
    auto& opened = Shared().opened;
    opened.erase(std::remove(opened.begin(), opened.end(), std::make_pair(m_out, m_target)), opened.end());
    if (!m_temp.empty()) {
        ::unlinkat(m_dir, m_leaf.c_str(), 0);
        ForgetWorkLocked(m_dir, m_leaf, m_temp);
    }
    if (m_dir >= 0) ::close(m_dir);
    if (m_held >= 0) ::close(m_held);  // closing the file lets its lock go
}

int OutputFile::OpenTemp(int flags) const { return ::openat(m_dir, m_leaf.c_str(), flags | O_CLOEXEC | O_NOFOLLOW); }

bool OutputFile::Open(const std::string& in, const std::string& out, std::string* why)
{
    *why = Unwritable(in, out);
    if (!why->empty()) return false;
    m_out = out;
    m_put = Put::Rename;
    m_mode = 0666 & ~g_umask;
    // A link's target is written and the link kept, a dangling one's target
    // made; links that loop are refused.
    if (!FollowLinks(out, &m_target, why)) {
        *why = "cannot be written: " + *why;
        return false;
    }
    struct stat st;
    const bool exists = ::stat(out.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        *why = std::string("cannot be written: ") + std::strerror(errno);
        return false;
    }
    if (exists) {
        if (S_ISSOCK(st.st_mode)) {
            *why = "is a socket, not a file to write";
            return false;
        }
        if (::access(out.c_str(), W_OK) != 0) {
            *why = std::string("cannot be written: ") + std::strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            m_put = Put::Through;  // a device or a FIFO: written, never replaced
            // OUT is standard output (/dev/stdout, a pipe): the report goes
            // to standard error, out of the data's way.
            struct stat standard;
            if (::fstat(STDOUT_FILENO, &standard) == 0 && standard.st_dev == st.st_dev && standard.st_ino == st.st_ino)
                std::cout.rdbuf(std::cerr.rdbuf());
        } else if ((st.st_mode & 0222) == 0) {
            *why = "is read-only; it is not replaced (make it writable or give another name)";
            return false;
        } else {
            // A file of several names is written in place, so each sees the
            // new data. Its mode is kept, less set-user-ID and set-group-ID,
            // as a copy's.
            m_mode = st.st_mode & 01777;
            if (st.st_nlink > 1) m_put = Put::InPlace;
        }
    }
    if (m_put == Put::InPlace) {
        // Held open and locked to the end: two commands writing one file
        // in place at once would leave a mix of both.
        m_held = ::open(m_target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (m_held < 0 || ::flock(m_held, LOCK_EX | LOCK_NB) != 0) {
            *why = errno == EWOULDBLOCK ? "is being written by another tvsim command (a file of several names is "
                                          "written in place, by one command at a time); try again when it ends"
                                        : std::string("cannot be written: ") + std::strerror(errno);
            return false;
        }
    }
    // The work file: beside the file replaced (a short name whatever OUT's,
    // so that any name that fits the folder fits it too), or for a device
    // or a FIFO in the temporary folder.
    fs::path dir = fs::path(m_target).parent_path();
    std::string leaf = "." + Shortened(fs::path(m_target).filename().string(), 32) + ".tvsim-";
    if (m_put == Put::Through) {
        std::error_code none;
        dir = fs::temp_directory_path(none);
        if (none) {
            *why = "cannot be written: no temporary folder for its work file (" + none.message() + ")";
            return false;
        }
        leaf = ".tvsim-out.";
    }
    // The folder held open: the work file is made, put in place and
    // removed through it, wherever it is moved meanwhile.
    m_dir = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    m_leaf = m_dir < 0 ? "" : MakeRegisteredFile(m_dir, dir, leaf, m_mode);
    if (m_leaf.empty()) {
        *why = std::string("cannot be written: ") +
               (m_put == Put::Through ? "its work file cannot be made in the temporary folder " : "its folder ") +
               Shown(dir.string()) + ": " + std::strerror(errno);
        return false;
    }
    m_temp = (dir / m_leaf).string();
    std::lock_guard<std::mutex> lock(Shared().mutex);
    Shared().opened.emplace_back(m_out, m_target);
    return true;
}

bool OutputFile::Fill(const fs::path& from, std::string* why)
{
    why->clear();
    const int to = OpenTemp(O_WRONLY | O_TRUNC);
    const bool copied = to >= 0 && CopyInto(::open(from.c_str(), O_RDONLY | O_CLOEXEC), to, why);
    if (to < 0) *why = std::strerror(errno);
    if (to >= 0 && ::close(to) != 0 && copied) *why = std::strerror(errno);
    return copied && why->empty();
}

bool OutputFile::Commit(const fs::path& from, std::string* why)
{
    if (!from.empty() && !Fill(from, why)) return false;
    if (!WriteThrough(why)) return false;
    // Under the signal watcher's lock: an interrupted run leaves OUT whole
    // or as it was.
    Uninterrupted whole;
    return CommitHeld(why);
}

bool OutputFile::CommitAll(const std::vector<OutputFile*>& outputs, std::string* failed, std::string* why,
                           const fs::path& made)
{
    for (OutputFile* output : outputs)
        if (!output->WriteThrough(why)) {
            *failed = output->m_out;
            return false;
        }
    Uninterrupted whole;
    for (OutputFile* output : outputs) {
        const std::string out = output->m_out;
        if (!output->CommitHeld(why)) {
            *failed = out;
            return false;
        }
    }
    if (!made.empty()) TellLocked('-', made);
    return true;
}

bool OutputFile::WriteThrough(std::string* why)
{
    if (m_put != Put::Through) return true;
    // A device or a FIFO (whose reader may come late): written outside the
    // lock, so that a signal still ends a run that waits on it.
    const int to = ::open(m_out.c_str(), O_WRONLY | O_CLOEXEC);
    if (to < 0) {
        *why = std::strerror(errno);
        return false;
    }
    const bool written = CopyInto(OpenTemp(O_RDONLY), to, why);
    ::close(to);
    return written;
}

bool OutputFile::WriteInPlace(std::string* why)
{
    // The file opened and locked when it was checked.
    const int to = m_held;
    struct stat was, data;
    if (::fstat(to, &was) != 0 || ::fstatat(m_dir, m_leaf.c_str(), &data, AT_SYMLINK_NOFOLLOW) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    // The room for the new data is reserved before a byte of OUT changes:
    // a disk too full for it leaves OUT as it was (a reservation that
    // failed half way is cut back to OUT's length; its data is untouched).
    const int reserved = ::posix_fallocate(to, 0, data.st_size);
    if (reserved != 0) {
        *why = std::string("cannot be written in place (it has other names): ") + std::strerror(reserved);
        const int cut = ::ftruncate(to, was.st_size);
        static_cast<void>(cut);
        return false;
    }
    bool written = CopyInto(OpenTemp(O_RDONLY), to, why);
    if (written && (::ftruncate(to, data.st_size) != 0 ||
                    ((was.st_mode & (S_ISUID | S_ISGID)) != 0 && ::fchmod(to, m_mode) != 0))) {
        *why = std::strerror(errno);
        written = false;
    }
    // Closed (its lock let go) once written: a write the system reports
    // only at the close fails the run.
    m_held = -1;
    if (::close(to) != 0 && written) {
        *why = std::strerror(errno);
        written = false;
    }
    return written;
}

bool OutputFile::CommitHeld(std::string* why)
{
    if (m_put == Put::InPlace && !WriteInPlace(why)) return false;
    if (m_put == Put::Rename) {
        // The folder the work file was made in is still OUT's: a folder
        // moved or removed meanwhile is named (its work file goes with
        // the OutputFile, through the folder held open).
        const fs::path folder = fs::path(m_target).parent_path();
        struct stat held, named;
        if (::fstat(m_dir, &held) != 0 || ::stat(folder.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
            held.st_ino != named.st_ino) {
            *why = "cannot be put in place: its folder " + Shown(folder.string()) +
                   " was moved or removed while the command ran";
            return false;
        }
        ::fchmodat(m_dir, m_leaf.c_str(), m_mode, 0);
        if (::renameat(m_dir, m_leaf.c_str(), AT_FDCWD, m_target.c_str()) != 0) {
            *why = std::strerror(errno);
            return false;
        }
    } else {
        ::unlinkat(m_dir, m_leaf.c_str(), 0);
    }
    ForgetWorkLocked(m_dir, m_leaf, m_temp);
    Shared().committed.push_back(m_out);
    m_temp.clear();
    return true;
}

Scratch::~Scratch()
{
    if (m_path.empty()) return;
    // Left to the remover, which removes it once this process has ended:
    // no thread of the machine can write there any more by then.
    if (HoldsAt("end")) {
        Uninterrupted one;
        HoldWhole("end");
    }
}

int OpenInOut(const std::string& in, const std::string& out, uintmax_t maxBytes, bool empty, const char* kind,
              OutputFile* output)
{
    std::string why = Unreadable(in, maxBytes, empty, kind);
    if (!why.empty()) return Fail(in, why);
    if (!output->Open(in, out, &why)) return Fail(out, why);
    return 0;
}

bool Scratch::Make(const std::string& tag)
{
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) {
        const char* given = std::getenv("TMPDIR");
        std::cerr << "tvsim: TMPDIR " << Shown(given != nullptr ? given : "") << ": " << ec.message()
                  << "; a scratch folder cannot be made there (give a folder, or unset TMPDIR for /tmp)\n";
        return false;
    }
    // A name of its own, made fresh: a folder, file or link of any name that
    // was there before is never taken for it.
    std::string path = (temp / ("tvsim-" + tag + "-XXXXXX")).string();
    {
        // Made and registered under one hold: no end of the run leaves it
        // unregistered.
        Uninterrupted one;
        if (::mkdtemp(path.data()) == nullptr) {
            std::cerr << "tvsim: cannot make a scratch folder in " << Shown(temp.string()) << ": "
                      << std::strerror(errno) << "\n";
            return false;
        }
        TellLocked('+', path);
    }
    m_path = path;
    ::setenv("TVSIM_OUTPUT", m_path.c_str(), 1);
    return true;
}

Progress::Progress(std::string what, uint64_t total, std::string unit)
    : m_what(std::move(what)),
      m_unit(std::move(unit)),
      m_total(total),
      m_terminal(::isatty(STDERR_FILENO) != 0)
{
    // A machine that stops making progress names the job in its message.
    TvKeSetStallNote(("tvsim: " + m_what).c_str());
    // The tests' way to the stall's exit: the seconds without progress
    // after which the machine stops (30 unless set).
    if (const char* seconds = std::getenv("TVSIM_STALL_SECONDS")) TvKeSetWatchdog(ULONG(std::atoi(seconds)));
}

Progress::~Progress()
{
    if (m_terminal && m_shown) std::cerr << "\n";
}

void Progress::operator()(uint64_t done)
{
    done = std::min(done, m_total);
    const uint64_t tenths = m_total ? done * 10 / m_total : 10;
    if (m_shown && !m_terminal && tenths == m_tenths) return;
    m_tenths = tenths;
    const bool first = !m_shown;
    m_shown = g_progressShown = true;
    std::cerr << (m_terminal ? "\r" : "") << m_what << ": " << done << " of " << m_total << " " << m_unit << " ("
              << (m_total ? done * 100 / m_total : 100) << "%)" << (m_terminal ? "" : "\n") << std::flush;
    // A test's gate: the run holds at its first progress line, its files in
    // place, until a signal ends it.
    if (first && HoldsAt(nullptr)) {
        if (std::strcmp(std::getenv("TVSIM_HOLD_AT_PROGRESS"), "late") == 0) StartLateWriter();
        for (;;) ::pause();
    }
}

}  // namespace tvsim
