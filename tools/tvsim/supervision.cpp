// The supervisor, the remover, the worker's signal watcher, and the locks
// and records that keep the run's changes whole.
// Inode numbers of 64 bits: what is made is known by its identity on any
// filesystem.
#define _FILE_OFFSET_BITS 64

#include "supervision.h"

#include "filechecks.h"
#include "gates.h"
#include "ketimer.h"
#include "machine.h"
#include "runrecord.h"
#include "shown.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace tvsim {

Leftovers& Shared()
{
    static Leftovers* s = new Leftovers;  // the watcher may outlive main's objects
    return *s;
}

std::atomic<bool> g_signalled{false};
mode_t g_umask = 022;

namespace {

// A path registered to be removed once the worker has ended: under the lock
// file `lock` when not empty; `named` while it is only a name the worker
// is about to make, else what was made there (its device and inode).
struct Entry {
    std::string path, lock;
    bool named = false;
    unsigned long long dev = 0, ino = 0;
};

// What the worker told of the run (TellLocked's records): the paths still
// registered, a commit begun and not ended (each work file and the name it
// takes, and the folders kept once it is done), the renames of a commit
// (what each replaces, kept aside) and whether the worker was putting it
// back, the folders that go only when empty, the OUTs put in place, the
// other changes made whole (each as the line that reports a signal names
// it), and the signal that ended the run (0 for none).
struct Records {
    std::vector<Entry> left;
    std::vector<std::pair<std::string, std::string>> renames;
    std::vector<std::string> kept;
    std::vector<CommitStep> steps;
    bool back = false;
    std::vector<std::string> emptyOnly;
    std::vector<std::string> written;
    std::vector<std::string> changes;
    int signal = 0;
};

// "LENGTH:" then a text of that length and the rest: the two texts; false
// when the record is not of that form.
bool SplitCounted(const std::string& text, std::string* first, std::string* rest)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    const size_t length = std::strtoul(text.c_str(), nullptr, 10);
    if (length > text.size() - colon - 1) return false;
    *first = text.substr(colon + 1, length);
    *rest = text.substr(colon + 1 + length);
    return true;
}

// "DEVICE:INODE:" and the rest: the identity of a file and the text that
// follows; false when the record is not of that form.
bool SplitIdentity(const std::string& text, unsigned long long* dev, unsigned long long* ino, std::string* rest)
{
    char* end = nullptr;
    *dev = std::strtoull(text.c_str(), &end, 10);
    if (*end != ':') return false;
    *ino = std::strtoull(end + 1, &end, 10);
    if (*end != ':') return false;
    *rest = end + 1;
    return true;
}

void Apply(Records& records, char op, const std::string& text)
{
    auto same = [&text](const Entry& entry) { return entry.path == text; };
    if (op == '?') {
        records.left.push_back({text, "", true});
    } else if (op == '+') {
        // "DEVICE:INODE:" and the path: what was made there, told before as
        // a name.
        Entry made;
        if (!SplitIdentity(text, &made.dev, &made.ino, &made.path)) return;
        const auto at = std::find_if(records.left.begin(), records.left.end(),
                                     [&made](const Entry& entry) { return entry.named && entry.path == made.path; });
        if (at != records.left.end())
            *at = made;
        else
            records.left.push_back(made);
    } else if (op == 'L') {
        // "LENGTH:" and the lock file's name, then the path.
        Entry entry;
        if (SplitCounted(text, &entry.lock, &entry.path)) records.left.push_back(entry);
    } else if (op == 'C') {
        // "LENGTH:" and a work file's path, then the name it takes.
        std::string work, target;
        if (SplitCounted(text, &work, &target)) records.renames.emplace_back(work, target);
    } else if (op == 'K') {
        records.kept.push_back(text);
    } else if (op == 'c') {
        records.renames.clear();
        records.kept.clear();
    } else if (op == '!') {
        records.signal = std::atoi(text.c_str());
    } else if (op == '=') {
        records.written.push_back(text);
    } else if (op == '~') {
        records.changes.push_back(text);
    } else if (op == '-') {
        records.left.erase(std::remove_if(records.left.begin(), records.left.end(), same), records.left.end());
    } else if (op == 'A') {
        // "DEVICE:INODE:" of the file the rename puts in place, "LENGTH:"
        // and the name it takes, then the file it replaces kept aside.
        CommitStep step;
        std::string rest;
        if (SplitIdentity(text, &step.dev, &step.ino, &rest) && SplitCounted(rest, &step.target, &step.aside))
            records.steps.push_back(step);
    } else if (op == 'R') {
        records.back = true;
        records.written.erase(std::remove(records.written.begin(), records.written.end(), text), records.written.end());
    } else if (op == 'E') {
        records.emptyOnly.push_back(text);
    }
}

// The worker's own copy of what it told (the watcher names the OUTs put in
// place from it, and ends a commit that has not begun).
Records& Mirror()
{
    static Records* r = new Records;  // the watcher may outlive main's objects
    return *r;
}

}  // namespace

void TellLocked(char op, const std::string& text)
{
    Apply(Mirror(), op, text);
    const std::string record = op + text + '\0';
    for (const int fd : {Shared().remover, Shared().supervisor, Shared().spare}) {
        for (size_t done = 0; fd >= 0 && done < record.size();) {
            const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // that reader is gone: nothing to tell it
            done += size_t(n);
        }
    }
    if (op == '=') HoldAtPlaced(text);
}

namespace {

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

// Reads the worker's records from `fd` into *records until every thread of
// the worker is gone (the pipe's last writer closed: it ended, or was
// killed). A record that is not one the worker tells (empty, or longer
// than any it tells) is passed over: the records before and after it stand.
void ReadRecords(int fd, Records* records)
{
    // Two paths, each an argument at most (128 KB), escaped, with room.
    constexpr size_t kLongest = size_t(1) << 20;
    std::string record;
    bool overlong = false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\0') {
                overlong = overlong || record.size() == kLongest;
                if (!overlong) record += buffer[i];
                continue;
            }
            if (!record.empty() && !overlong) Apply(*records, record[0], record.substr(1));
            record.clear();
            overlong = false;
        }
    }
}

// Whether what is at `entry`'s path is what the worker made there.
bool StillMade(const Entry& entry)
{
    struct stat st;
    return ::lstat(entry.path.c_str(), &st) == 0 && st.st_dev == entry.dev && st.st_ino == entry.ino;
}

// Removes the folders `folders` (the deepest first), each only while it
// is the one the run made (a name told only before it was made: while the
// command has not returned and it is this user's) and only when it is
// empty. Gives those kept for holding files the run did not make, the
// deepest first (one that holds only folders of the run kept before it is
// not one of them).
std::vector<std::string> RemoveIfEmpty(const std::vector<Entry>& folders, const std::function<bool()>& returned)
{
    std::vector<std::string> left, kept;
    for (const Entry& folder : folders) {
        struct stat st;
        const bool ours = folder.named
                              ? !returned() && ::lstat(folder.path.c_str(), &st) == 0 && st.st_uid == ::geteuid()
                              : StillMade(folder);
        if (!ours || ::rmdir(folder.path.c_str()) == 0 || (errno != ENOTEMPTY && errno != EEXIST)) continue;
        left.push_back(folder.path);
        // (A folder that cannot be listed holds what the run cannot tell.)
        std::error_code ec;
        fs::directory_iterator entry(folder.path, ec);
        for (; !ec && entry != fs::directory_iterator(); entry.increment(ec))
            if (std::find(left.begin(), left.end(), entry->path().string()) == left.end()) break;
        if (ec || entry != fs::directory_iterator()) kept.push_back(folder.path);
    }
    return kept;
}

// Removes what is still registered, each only while it is what the run
// left there. A commit the worker began and did not end (it was killed in
// the middle) is finished first: each work file still there, as the run
// made it, takes its name, and the folders made for them stay. Should one
// of those renames fail, or the worker have been putting the commit back,
// each file the commit put in place is put back (what it replaced, kept
// aside, takes its name again; a name that was new goes), so that the
// commit is all done or not at all; a file kept aside for a commit that
// never began takes its name again where nothing stands there. A file put
// in place whose copy cannot take its name again (another file took the
// name, or the copy is not the file kept: a mount over it) stays, and a
// line names the copy (NotPutBack): nothing is removed that is neither
// back under its name nor named. A path the
// worker made goes only while it is what the worker made (its device and
// inode): a file or folder made in its place since, the user's once the
// command has returned, stays. A name told before it was made (the worker
// ended between the two) cannot be known to be the run's: what is there
// goes only while the command has not returned (`returned` false) and only
// when it is this user's, so that a name another user took first in a
// temporary folder shared with others is not removed (the worker takes
// such a name back at once; killed before it could, it leaves the record).
// A path registered with a lock file goes only while that lock is taken
// here: a command that holds it by then (the worker's lock went with it)
// owns the path, and it stays. A folder MakeFolderToRemove made goes only
// once it is empty, what the run registered in it gone: one that holds
// anything else is kept, and a line names each such (RemoveIfEmpty).
void RemoveLeft(const Records& records, const std::function<bool()>& returned)
{
    std::vector<Entry> left = records.left;
    const auto registered = [&left](const std::string& path) {
        return std::find_if(left.begin(), left.end(), [&path](const Entry& entry) {
            return entry.path == path && !entry.named && entry.lock.empty();
        });
    };
    const bool begun = !records.renames.empty();
    bool back = records.back;
    for (size_t i = 0; !back && i < records.renames.size(); ++i) {
        const auto& rename = records.renames[i];
        const auto work = registered(rename.first);
        if (work == left.end() || !StillMade(*work)) continue;
        if (::rename(rename.first.c_str(), rename.second.c_str()) != 0) back = true;
        if (!back) left.erase(work);
    }
    if (begun && !back) {
        for (const std::string& kept : records.kept)
            for (auto at = registered(kept); at != left.end(); at = registered(kept)) left.erase(at);
    } else {
        for (CommitStep step : records.steps) {
            // A name that was new: the run's file goes once the commit has
            // begun.
            if (step.aside.empty()) {
                if (begun) PutBack(AT_FDCWD, step);
                continue;
            }
            // A copy the worker took back it put back, or names in its
            // line. One told only before it was made is looked for too
            // (moved aside, it is the only copy), taken as it is.
            const auto aside = std::find_if(left.begin(), left.end(), [&step](const Entry& entry) {
                return entry.path == step.aside && entry.lock.empty();
            });
            if (aside == left.end()) continue;
            if (!aside->named) {
                step.asideDev = aside->dev;
                step.asideIno = aside->ino;
            }
            // A copy that could not take its name again stays (it may be
            // the only one of what the rename replaced), and a line says
            // where.
            const int error = PutBack(AT_FDCWD, step);
            if (error != 0) {
                left.erase(aside);
                std::fprintf(stderr, "tvsim: %s\n", NotPutBack(step.target, step.aside, error).c_str());
            }
        }
    }
    std::error_code ec;
    std::vector<Entry> emptied;
    for (const Entry& entry : left) {
        struct stat st;
        if (std::find(records.emptyOnly.begin(), records.emptyOnly.end(), entry.path) != records.emptyOnly.end()) {
            emptied.insert(emptied.begin(), entry);  // the deepest, made last, first
        } else if (!entry.lock.empty()) {
            // Opened as a command opens it: a FIFO put there would make the
            // open wait for ever, and only a regular file is a lock.
            const int held = ::open(entry.lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (held < 0) continue;
            if (::fstat(held, &st) == 0 && S_ISREG(st.st_mode) && ::flock(held, LOCK_EX | LOCK_NB) == 0)
                fs::remove_all(entry.path, ec);
            ::close(held);  // closing the file lets its lock go
        } else if (entry.named) {
            if (!returned() && ::lstat(entry.path.c_str(), &st) == 0 && st.st_uid == ::geteuid())
                fs::remove_all(entry.path, ec);
        } else if (StillMade(entry)) {
            fs::remove_all(entry.path, ec);
        }
    }
    for (const std::string& kept : RemoveIfEmpty(emptied, returned))
        std::fprintf(stderr, "tvsim: %s\n", Kept(kept).c_str());
}

// Says, on `done`, that what the run left is removed: the spare remover,
// which reads it, has nothing to do.
void SayRemoved(int done)
{
    while (::write(done, "D", 1) < 0 && errno == EINTR) {}
}

// Out of the terminal's process group and session (a Ctrl-C, a hang-up or a
// kill of the command's group does not reach it), every signal blocked.
void Detach()
{
    ::setsid();
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// The remover: started with every signal blocked, it leaves the command's
// session and says so on `done` (the supervisor starts the worker only
// then: RemoverDetached); it reads the worker's records from `records`
// until every thread of the worker is gone, removes what is still
// registered (the command has returned once `supervisor`, its parent, has
// ended) and says so on `done`.
[[noreturn]] void Remove(int records, int done, pid_t supervisor)
{
    HoldAtDetaching();
    Detach();
    while (::write(done, "S", 1) < 0 && errno == EINTR) {}
    Records left;
    ReadRecords(records, &left);
    RemoveLeft(left, [supervisor] { return ::getppid() != supervisor; });
    SayRemoved(done);
    std::_Exit(0);
}

// The spare remover, the worker's child, started with it: it reads the
// worker's records from `records` until every thread of the worker is
// gone, then waits for the remover and the supervisor to end (`others`, a
// pipe they alone write: their work done, or killed; two never remove at
// once). Unless one of them said on it that it had removed what was left
// (both were killed before they were done), it removes what is still
// registered: the command has returned by then. It holds none of the
// worker's files: a lock the worker takes (the state's, OUT's) goes with
// the worker.
[[noreturn]] void Spare(int records, int others)
{
    Detach();
    Records left;
    ReadRecords(records, &left);
    bool removed = false;
    char said[64];
    for (ssize_t n; (n = ::read(others, said, sizeof said)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        removed = removed || std::memchr(said, 'D', size_t(n)) != nullptr;
    }
    if (!removed) {
        // The tests' gates: a spare remover at work says so.
        if (std::getenv("TVSIM_HOLD_AT_PROGRESS") != nullptr)
            std::fprintf(stderr, "tvsim: the spare remover removes what the run left\n");
        RemoveLeft(left, [] { return true; });
    }
    std::_Exit(0);
}

// What the run had changed, as the end of a line that says why it failed:
// " (OUT was written whole, the bank FILE was loaded before)", naming the
// OUTs already put in place and the other changes made whole; "" for none.
std::string ChangedBefore(const Records& records)
{
    std::vector<std::string> done;
    std::string outs;
    for (const std::string& out : records.written) outs += (outs.empty() ? "" : ", ") + Shown(out);
    if (!outs.empty()) done.push_back(outs + " was written whole");
    done.insert(done.end(), records.changes.begin(), records.changes.end());
    std::string said;
    for (size_t i = 0; i < done.size(); ++i) said += (i == 0 ? " (" : ", ") + done[i];
    return said + (done.empty() ? "" : " before)");
}

// "tvsim: interrupted", naming what the run had changed.
std::string Interrupted(const Records& records) { return "tvsim: interrupted" + ChangedBefore(records); }

// Waits for the remover's word, on `said` (the read end of the pipe it
// writes), that it has left the command's session: true once said; false
// should it end first (killed), which `toRemover`, the write end of the
// pipe it alone reads, then tells (no reader: POLLERR). No descriptor of
// its own, and nothing timed.
bool RemoverDetached(int said, int toRemover)
{
    struct pollfd ends[2] = {{said, POLLIN, 0}, {toRemover, 0, 0}};
    for (;;) {
        if (::poll(ends, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        char word = 0;
        if (ends[0].revents & POLLIN) return ::read(said, &word, 1) == 1 && word == 'S';
        if (ends[0].revents != 0 || ends[1].revents != 0) return false;
    }
}

// The supervisor's worker, for its handler: the signals that end a run go
// on to it.
pid_t g_worker = 0;
// The first ending signal the supervisor was sent.
volatile sig_atomic_t g_received = 0;

void Forward(int signal)
{
    if (g_received == 0) g_received = signal;
    ::kill(g_worker, signal);
}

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
// another meanwhile), reading its own copy of the worker's records
// meanwhile, and ends the remover's (`toRemover`, a write end held for
// that) only then; waits for the remover (and removes what is left when the
// remover was killed before it was done, saying so on `done`, which the
// spare remover reads) and ends as the worker did: by
// the signal that ended it (its own death by a signal, or the run's end
// on one that its watcher reported), else with its exit code. An ending
// signal the supervisor was sent ends it too, however late it came: one
// that came once the worker had ended waits, blocked, for this end.
[[noreturn]] void Supervise(pid_t worker, pid_t remover, int copy, int done, int toRemover)
{
    g_worker = worker;
    struct sigaction forward = {};
    forward.sa_handler = Forward;
    forward.sa_flags = SA_RESTART;
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&g_ending, signal) == 1) ::sigaction(signal, &forward, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &g_ending, nullptr);
    Records records;
    ReadRecords(copy, &records);
    ::close(copy);
    siginfo_t ended;
    while (::waitid(P_PID, id_t(worker), &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
    // The remover's records end here, not as the worker's pipes close: a
    // process's descriptors close one by one as it ends, and the state's
    // lock, which the remover takes before it removes a change's paths,
    // may be let go only after them. Once the worker has ended, every one
    // is closed.
    ::close(toRemover);
    pthread_sigmask(SIG_BLOCK, &g_ending, nullptr);
    int status = 0, removed = 0;
    while (::waitpid(worker, &status, 0) < 0 && errno == EINTR) {}
    while (::waitpid(remover, &removed, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(removed)) {
        RemoveLeft(records, [] { return false; });
        SayRemoved(done);
    }
    if (HoldsAt("exit")) HoldForSignal(g_ending);
    const struct timespec none = {0, 0};
    const int late = ::sigtimedwait(&g_ending, nullptr, &none);
    const int received = g_received != 0 ? int(g_received) : late > 0 ? late : 0;
    if (WIFSIGNALED(status)) DieBy(WTERMSIG(status));  // a crash, a kill: the same end
    if (WIFEXITED(status) && records.signal != 0 && WEXITSTATUS(status) == 128 + records.signal) DieBy(records.signal);
    if (received != 0) {
        // The worker ended on its own: its watcher did not report the signal.
        std::fprintf(stderr, "%s\n", Interrupted(records).c_str());
        DieBy(received);
    }
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The worker's supervisor, whose death ends the run as a termination does.
pid_t g_supervisor = 0;

void Watch()
{
    const sigset_t set = WorkerSignals();
    int signal = 0;
    for (;;) {
        while (sigwait(&set, &signal) != 0) {}
        // A termination ignored when the command started ends the run only
        // as the supervisor's death, which sends it.
        if (sigismember(&g_ending, signal) == 1 || ::getppid() != g_supervisor) break;
    }
    g_signalled = true;
    Leftovers& s = Shared();
    s.mutex.lock();  // held to the end: no commit runs after this
    WaitForLateWriter();
    // A progress line on a terminal is ended first. What the run made is
    // removed by the remover once this process has ended (or by the spare,
    // should the remover and the supervisor have been killed); the work
    // files beside OUTs go now too, through their folders, which may have
    // been moved meanwhile, and a commit that has not begun never will.
    std::fprintf(stderr, "%s%s\n", g_progressShown && ::isatty(STDERR_FILENO) ? "\n" : "",
                 Interrupted(Mirror()).c_str());
    for (const auto& work : s.works) ::unlinkat(work.first, work.second.c_str(), 0);
    WorkFilesRemoved();
    if (!Mirror().renames.empty()) TellLocked('c', "");
    TellLocked('!', std::to_string(signal));
    std::_Exit(128 + signal);
}

// std::terminate's handler before the worker's own.
std::terminate_handler g_terminate = nullptr;

// An exception that nothing caught, on any thread of the worker, ends the
// run with one line and exit 1 rather than by SIGABRT when it says the
// process has less than the run needs: an allocation that failed
// (std::bad_alloc, or ENOMEM: a limit on the address space) or a thread
// the host would not start (std::thread's EAGAIN), named as the machine's
// own are (TvKeNoRoom, TvKeNoThread). What the run registered goes as on
// any end of the worker. It is the handler from main's first step on, so
// the supervisor's own allocations end the same way. The C++ runtime
// calls it with no exception at all when it has no memory to throw one in
// (the heap refused, and the reserve the runtime makes before main refused
// too): a heap that then refuses a byte is taken for that. Anything else
// ends it as std::terminate does.
[[noreturn]] void Uncaught()
{
    int error = 0;
    if (std::current_exception() != nullptr) {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            error = ENOMEM;
        } catch (const std::system_error& e) {
            if (e.code() == std::errc::not_enough_memory || e.code() == std::errc::resource_unavailable_try_again)
                error = e.code().value();
        } catch (...) {}
    } else if (void* probe = std::malloc(1)) {
        std::free(probe);
    } else {
        error = ENOMEM;
    }
    if (error != 0 && g_progressShown && ::isatty(STDERR_FILENO)) std::fputs("\n", stderr);
    if (error == EAGAIN) TvKeNoThread("a thread", error);
    if (error != 0) TvKeNoRoom("a block of the program's heap", error);
    g_terminate();
    std::abort();
}

// Each standard descriptor closed as the command started is filled with
// /dev/null, opened so that its use fails as a closed one's does (standard
// input for writing only, standard output and error for reading only:
// EBADF), so that no file or pipe the run opens takes 0, 1 or 2: a report
// that cannot be written fails the run, never goes into one of them. (It
// stays closed for a name such as /dev/fd/1: NoteStartingDescriptors.)
void FillClosedStandard()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // open takes the lowest free number: fd, those below it being open.
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
            ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) < 0) {
            std::fprintf(stderr, "tvsim: cannot start: /dev/null: %s\n", std::strerror(errno));
            std::_Exit(1);
        }
    }
}

}  // namespace

void CatchInterrupts()
{
    // Once, from main, while the process has one thread. Not through
    // std::call_once: an exception thrown inside it (an allocation refused)
    // is unwound through the C library's frame, whose unwinding loads a
    // library, which needs the memory that was just refused, and the C
    // library aborts the process.
    static bool started = false;
    if (started) return;
    started = true;
    // Before the first allocation of the program's own.
    g_terminate = std::set_terminate(Uncaught);
    // Before any pipe is made: a descriptor OUT names one the command
    // was started with, never one of the run's own pipes.
    NoteStartingDescriptors();
    FillClosedStandard();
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
    // The records go from the worker alone to the remover, a copy to
    // the supervisor, which removes what is left should the remover be
    // killed, and one to the spare remover, the worker's child, which
    // does it should both be killed: each pipe ends once every thread
    // of the worker is gone. A fourth pipe, written by the remover and
    // the supervisor alone, ends once both have ended: the spare waits
    // for that. Each pipe is made once the ends not needed of those
    // made before are closed, so that no process of the run has more
    // than eight descriptors open at once (a command under `ulimit -n
    // 8` starts).
    int records[2] = {-1, -1}, alive[2] = {-1, -1}, copy[2] = {-1, -1}, spare[2] = {-1, -1};
    const pid_t supervisor = ::getpid();
    const bool piped = ::pipe2(records, O_CLOEXEC) == 0 && ::pipe2(alive, O_CLOEXEC) == 0;
    // The remover starts with every signal blocked (a Ctrl-C to the
    // group before it has left it stays pending, never taken), and the
    // worker only once the remover has left the command's session: the
    // processes in the command's group are the supervisor and the
    // worker's alone from the worker's first step.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    const pid_t remover = piped ? ::fork() : -1;
    if (remover == 0) {
        for (int fd : {records[1], alive[0]}) ::close(fd);
        Remove(records[0], alive[1], supervisor);
    }
    if (records[0] >= 0) ::close(records[0]);
    const bool detached = remover > 0 && RemoverDetached(alive[0], records[1]);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    const pid_t worker = detached && ::pipe2(copy, O_CLOEXEC) == 0 ? ::fork() : -1;
    if (worker != 0) {
        const int error = errno;
        for (int fd : {worker > 0 ? -1 : records[1], copy[1], alive[0]})
            if (fd >= 0) ::close(fd);
        if (worker > 0) Supervise(worker, remover, copy[0], alive[1], records[1]);
        // A fork refused for the limit on the user's processes (and
        // threads) says so: no memory would help. The system's EAGAIN
        // stands for memory too, and that limit binds no process of
        // root's: it is named only where it can be the cause, by the test
        // the machine's threads are named by (TvKeNoThread).
        const bool removerEnded = remover > 0 && !detached;
        const char* cause = "";
        if (!removerEnded && error == EAGAIN && TvKeProcessLimitBinds())
            cause = ": the user may run no more processes and threads (ulimit -u)";
        else if (!removerEnded && (error == EAGAIN || error == ENOMEM))
            cause = ": the host has no memory for another process of the run";
        std::fprintf(stderr, "tvsim: cannot start: %s%s\n",
                     removerEnded ? "its remover ended as it started" : std::strerror(error), cause);
        if (copy[0] >= 0) ::close(copy[0]);
        if (remover > 0) ::waitpid(remover, nullptr, 0);
        std::_Exit(1);
    }
    for (int fd : {copy[0], alive[1]}) ::close(fd);
    // The spare is started here, while the worker has one thread and
    // holds none of the run's files: whichever way the worker ends (its
    // exit code, a signal, the stall exit, a crash) it is there.
    const pid_t spared = ::pipe2(spare, O_CLOEXEC) == 0 ? ::fork() : -1;
    if (spared == 0) {
        for (int fd : {records[1], copy[1], spare[1]}) ::close(fd);
        Spare(spare[0], alive[0]);
    }
    for (int fd : {alive[0], spare[0]})
        if (fd >= 0) ::close(fd);
    if (spared < 0 && spare[1] >= 0) ::close(spare[1]);
    Shared().remover = records[1];
    Shared().supervisor = copy[1];
    Shared().spare = spared > 0 ? spare[1] : -1;
    NoteRunProcesses({long(supervisor), long(remover), long(spared)});
    // A supervisor that is itself killed ends the worker as a
    // termination would (what it made is removed by the remover, or by
    // the spare). A termination ignored when the command started is
    // taken all the same (blocked, never ignored, so that its parent's
    // death is not lost) and the watcher passes over one from outside.
    g_supervisor = supervisor;
    if (sigismember(&g_ending, SIGTERM) != 1) ::signal(SIGTERM, SIG_DFL);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != supervisor) ::kill(::getpid(), SIGTERM);
    try {
        std::thread(Watch).detach();
    } catch (const std::system_error& e) {
        // Nothing is registered yet: the run ends here, with its reason.
        TvKeNoThread("a thread", e.code().value());
    }
}

namespace {

std::mutex g_heldLock;
std::vector<std::string> g_held;

}  // namespace

void HoldWarning(const std::string& line)
{
    std::lock_guard<std::mutex> hold(g_heldLock);
    g_held.push_back(line);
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
    if (HoldsAt("finish")) HoldUntilInputEnds("finish");
    // The report kept in standard output's buffer goes now: a reader that
    // has gone (a closed pipe) fails a run that succeeded.
    errno = 0;
    std::cout.flush();
    const bool flushed = std::fflush(stdout) == 0;
    const int error = errno;
    if (rc == 0 && (!flushed || std::ferror(stdout) || std::cout.fail())) {
        // The line names what the run changed all the same, as an
        // interrupted run's does.
        std::fprintf(stderr, "tvsim: standard output: %s%s\n",
                     error != 0 ? std::strerror(error) : "the report could not be written",
                     ChangedBefore(Mirror()).c_str());
        return 1;
    }
    if (rc == 0) {
        std::lock_guard<std::mutex> hold(g_heldLock);
        for (const std::string& line : g_held) std::fprintf(stderr, "%s\n", line.c_str());
    }
    return rc;
}

Uninterrupted::Uninterrupted() { Shared().mutex.lock(); }

Uninterrupted::~Uninterrupted() { Shared().mutex.unlock(); }

void Uninterrupted::Done(const std::string& what) { TellLocked('~', what); }

bool ShutdownWhole(Machine& machine)
{
    Uninterrupted whole;
    if (HoldsAt("shutdown")) HoldWhole("shutdown");
    return machine.Shutdown();
}

void RemoveUnderLock(const fs::path& path, const fs::path& lock)
{
    std::lock_guard<std::mutex> hold(Shared().mutex);
    TellLocked('L', std::to_string(lock.string().size()) + ':' + lock.string() + path.string());
}

void Forget(const fs::path& path)
{
    std::lock_guard<std::mutex> lock(Shared().mutex);
    TellLocked('-', path);
}

int MakeRegisteredLocked(const std::string& path, const std::function<int()>& make)
{
    TellLocked('?', path);
    HoldAtMaking(path);
    const int error = make();
    if (error != 0) {
        TellLocked('-', path);
        return error;
    }
    // What is there now is what the run made (by mkdir, an exclusive open or
    // a rename), known by its device and inode: the removers remove that
    // alone. (Should the path not answer, it stays a name.)
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0)
        TellLocked('+', std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + path);
    HoldAtMade(path);
    return 0;
}

std::string MakeFreshLocked(const fs::path& folder, const std::string& prefix,
                            const std::function<int(const std::string&)>& make)
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 6; ++i) name += kChars[random() % (sizeof kChars - 1)];
        const int error = MakeRegisteredLocked((folder / name).string(), [&make, &name] { return make(name); });
        if (error == 0) return name;
        errno = error;
        if (error != EEXIST) return "";
    }
    return "";
}

int MakeFolderToRemove(const fs::path& path)
{
    std::lock_guard<std::mutex> lock(Shared().mutex);
    TellLocked('E', path);
    return MakeRegisteredLocked(path, [&path] { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; });
}

std::string RemoveMadeFolders(const std::vector<fs::path>& made)
{
    std::lock_guard<std::mutex> lock(Shared().mutex);
    std::vector<Entry> folders;
    for (auto path = made.rbegin(); path != made.rend(); ++path)
        for (const Entry& entry : Mirror().left)
            if (entry.path == *path && entry.lock.empty()) folders.push_back(entry);
    std::string said;
    for (const std::string& kept : RemoveIfEmpty(folders, [] { return false; }))
        said += (said.empty() ? "" : "; ") + Kept(kept);
    for (const fs::path& path : made) TellLocked('-', path);
    return said;
}

std::string Kept(const std::string& folder) { return Shown(folder) + " is kept: it holds files this run did not make"; }

void CommitBegunLocked(const std::vector<std::pair<std::string, std::string>>& renames,
                       const std::vector<fs::path>& made)
{
    for (const auto& rename : renames)
        TellLocked('C', std::to_string(rename.first.size()) + ':' + rename.first + rename.second);
    for (const fs::path& folder : made) TellLocked('K', folder);
}

void CommitEndedLocked() { TellLocked('c', ""); }

void AsideLocked(const std::string& target, const std::string& aside, unsigned long long dev, unsigned long long ino)
{
    TellLocked('A', std::to_string(dev) + ':' + std::to_string(ino) + ':' + std::to_string(target.size()) + ':' +
                        target + aside);
}

void PutBackLocked(const std::string& out) { TellLocked('R', out); }

int PutBack(int dir, const CommitStep& step)
{
    // The copy kept aside, while it is the file kept.
    struct stat st, kept;
    const bool copy = !step.aside.empty() && ::fstatat(dir, step.aside.c_str(), &kept, AT_SYMLINK_NOFOLLOW) == 0 &&
                      (step.asideIno == 0 || (kept.st_dev == step.asideDev && kept.st_ino == step.asideIno));
    if (::fstatat(dir, step.target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Not the run's file: what it replaced, never moved, or another
        // file, which is left as it is; the copy stays when it is the only
        // one.
        if (st.st_dev != step.dev || st.st_ino != step.ino) return copy && kept.st_nlink == 1 ? EEXIST : 0;
    } else if (errno != ENOENT) {
        return errno;
    } else if (step.aside.empty()) {
        return 0;
    }
    if (step.aside.empty()) return ::unlinkat(dir, step.target.c_str(), 0) == 0 ? 0 : errno;
    if (!copy) return ESTALE;
    return ::renameat(dir, step.aside.c_str(), dir, step.target.c_str()) == 0 ? 0 : errno;
}

std::string NotPutBack(const std::string& target, const std::string& aside, int error)
{
    return Shown(target) + " was not put back: what it replaced " +
           (error == ESTALE ? "was kept as " + Shown(aside) + ", which has changed since"
                            : "is kept as " + Shown(aside));
}

}  // namespace tvsim
