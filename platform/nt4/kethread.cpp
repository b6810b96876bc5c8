// The threads the discrete-event clock knows, and its watchdog. A known
// thread counts as running unless it is blocked in a stand-in wait; the
// clock moves only when none runs (ketimer.cpp).
#include "keinternal.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace tvke {

namespace {

thread_local ThreadRecord* tRecord = nullptr;
thread_local bool tDispatcher = false;

// Forgets a known thread (it ends or detaches).
void Detach(ThreadRecord* r)
{
    Dispatcher& d = D();
    {
        std::lock_guard<std::mutex> lock(d.Lock);
        RemoveEntryList(&r->Link);
        if (!r->Idle && --d.Running == 0) d.Wake.notify_all();
        ++d.Progress;
    }
    delete r;
}

// Detaches a thread that attached itself when it ends (armed on attaching,
// which constructs it in that thread).
struct Owner {
    bool Armed = false;
    ~Owner()
    {
        if (tRecord != nullptr && !tRecord->System) {
            Detach(tRecord);
            tRecord = nullptr;
        }
    }
};
thread_local Owner tOwner;

ThreadRecord* LinkLocked(Dispatcher& d, const char* name, bool system)
{
    auto* r = new ThreadRecord;
    r->Name = name;
    r->System = system;
    InsertTailList(&d.Threads, &r->Link);
    ++d.Running;
    return r;
}

double Milliseconds(LONGLONG units) { return double(units) / 10000.0; }

std::string Describe(const ThreadRecord& r)
{
    std::string s = "thread " + std::to_string(r.Id);
    if (r.Name != nullptr) s += std::string(" \"") + r.Name + "\"";
    return s;
}

// A field of /proc/PID/status ("Uid:", "Threads:", ...): the text after
// its name; false when the process or the field is not there.
bool StatusField(const char* pid, const char* field, std::string* value)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/status", pid);
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return false;
    char line[256];
    bool found = false;
    const size_t length = std::strlen(field);
    while (!found && std::fgets(line, sizeof line, f) != nullptr) found = std::strncmp(line, field, length) == 0;
    std::fclose(f);
    if (found) *value = line + length;
    return found;
}

// Whether the limit on the user's processes and threads (RLIMIT_NPROC) can
// be what refused a thread: it binds no process of root's nor one with
// CAP_SYS_ADMIN or CAP_SYS_RESOURCE, and refuses only once the user's
// threads, counted over /proc, reach it (near it: some may have ended
// since).
bool ProcessLimitBinds()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || getuid() == 0) return false;
    std::string value;
    constexpr unsigned long long kSysAdmin = 1ULL << 21, kSysResource = 1ULL << 24;
    if (StatusField("self", "CapEff:", &value) &&
        (std::strtoull(value.c_str(), nullptr, 16) & (kSysAdmin | kSysResource)))
        return false;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    unsigned long long threads = 0;
    // The 64-bit form: a 32-bit readdir fails on wide inode numbers.
    while (const dirent64* entry = readdir64(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        if (StatusField(entry->d_name, "Uid:", &value) && std::strtoul(value.c_str(), nullptr, 10) == getuid() &&
            StatusField(entry->d_name, "Threads:", &value))
            threads += std::strtoull(value.c_str(), nullptr, 10);
    }
    closedir(proc);
    constexpr unsigned long long kNear = 8;
    return threads + kNear >= limit.rlim_cur;
}

// What the program runs the machine for (TvKeSetStallNote).
std::mutex g_noteLock;
std::string g_note;

// The machine made no progress: says what the user can do, names what the
// clock waits for and ends the process.
[[noreturn]] void Stop(Dispatcher& d, ULONG seconds)
{
    std::string note;
    {
        std::lock_guard<std::mutex> lock(g_noteLock);
        note = g_note.empty() ? "*** the machine" : g_note + ": the machine";
    }
    std::string running, waiting, details;
    char text[160];
    std::unique_lock<std::mutex> lock(d.Lock, std::try_to_lock);
    for (int i = 0; i < 100 && !lock.owns_lock(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lock.try_lock();
    }
    if (lock.owns_lock()) {
        for (PLIST_ENTRY e = d.Threads.Flink; e != &d.Threads; e = e->Flink) {
            const ThreadRecord& r = *CONTAINING_RECORD(e, ThreadRecord, Link);
            std::string& list = r.Idle ? waiting : running;
            list += (list.empty() ? "" : ", ") + Describe(r);
            if (r.Idle && r.Waiting != nullptr && r.Waiting->Timed) {
                std::snprintf(text, sizeof text, " (until %.3f ms)", Milliseconds(r.Waiting->Deadline));
                list += text;
            } else if (r.Idle) {
                list += " (no time-out)";
            }
        }
        std::snprintf(text, sizeof text, "*** at %.3f ms of machine time; running, the clock waits for them: ",
                      Milliseconds(d.VirtualTime));
        details = text + (running.empty() ? "none" : running) + "; blocked: " + (waiting.empty() ? "none" : waiting);
        std::snprintf(text, sizeof text, "; %lu timers armed, %lu DPCs queued",
                      static_cast<unsigned long>(d.TimerCount), static_cast<unsigned long>(d.DpcCount));
        details += text;
    } else {
        details = "*** the dispatcher's lock is held";
    }
    // What the user can do: a thread that never waits may only have had no
    // processor; threads that all wait with nothing due never move again.
    const char* advice =
        !lock.owns_lock() || !running.empty()
            ? "a thread of it ran without waiting all that time (a driver in a loop, or a host so busy that the "
              "thread had no processor): run it again on an idle host, and if it stops again report this message"
            : "every thread of it waits and nothing falls due (a driver waits for what never comes): report this "
              "message";
    std::fprintf(stderr, "%s stopped: no progress for %lu s of wall time; %s.\n%s\n", note.c_str(),
                 static_cast<unsigned long>(seconds), advice, details.c_str());
    std::fflush(stderr);
    TvHostMemoryReport();
    std::_Exit(1);
}

// Something in the machine waits to move on: a timer armed, a DPC queued, a
// wait with a deadline, or a program's thread blocked. Without any, a
// known thread that runs long outside the stand-ins (a test starting other
// programs) holds nothing up. Lock held.
bool WaitingLocked(Dispatcher& d)
{
    if (d.TimerCount != 0 || d.DpcCount != 0) return true;
    for (PLIST_ENTRY e = d.Waits.Flink; e != &d.Waits; e = e->Flink) {
        const WaitBlock& w = *CONTAINING_RECORD(e, WaitBlock, Link);
        // The kernel's own threads wait for work between their items.
        if (w.Timed || w.Record == nullptr || !w.Record->System) return true;
    }
    return false;
}

// Watches the progress count in wall time while the discrete-event clock
// runs and something in the machine waits. It is no thread of the machine:
// it never calls the kernel.
void WatchdogThread()
{
    using Clock = std::chrono::steady_clock;
    Dispatcher& d = D();
    ULONGLONG seen = d.Progress.load();
    Clock::time_point since = Clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ULONG limit;
        bool watching;
        {
            std::lock_guard<std::mutex> lock(d.Lock);
            limit = d.WatchdogSeconds;
            watching = d.Mode == TvClockDiscrete && limit != 0 && !d.Stopping && WaitingLocked(d);
        }
        const ULONGLONG now = d.Progress.load();
        if (now != seen || !watching) {
            seen = now;
            since = Clock::now();
        } else if (Clock::now() - since >= std::chrono::seconds(limit)) {
            Stop(d, limit);
        }
    }
}

}  // namespace

ThreadRecord* CurrentRecord() { return tRecord; }

ThreadRecord* AttachLocked(Dispatcher& d, const char* name)
{
    if (tRecord != nullptr || tDispatcher) return tRecord;
    tRecord = LinkLocked(d, name, false);
    tOwner.Armed = true;
    tRecord->Id = KeGetCurrentThread()->Id;
    ++d.Progress;
    return tRecord;
}

void AttachIfDiscrete()
{
    if (tRecord != nullptr || tDispatcher) return;
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lock(d.Lock);
    if (d.Mode == TvClockDiscrete) AttachLocked(d, nullptr);
}

void ThreadIdleLocked(Dispatcher& d, ThreadRecord* r, WaitBlock* w)
{
    ++d.Progress;
    if (r == nullptr) return;
    r->Idle = true;
    r->Waiting = w;
    if (--d.Running == 0 && d.Mode == TvClockDiscrete) d.Wake.notify_all();
}

void ThreadRunsLocked(Dispatcher& d, ThreadRecord* r)
{
    ++d.Progress;
    if (r == nullptr || !r->Idle) return;
    r->Idle = false;
    r->Waiting = nullptr;
    ++d.Running;
}

void MarkDispatcherThread() { tDispatcher = true; }

std::thread StartSystemThread(const char* name, std::function<void()> body)
{
    Dispatcher& d = D();
    ThreadRecord* r;
    {
        std::lock_guard<std::mutex> lock(d.Lock);
        r = LinkLocked(d, name, true);
    }
    return HostThread([r, body = std::move(body)] {
        {
            Dispatcher& d = D();
            std::lock_guard<std::mutex> lock(d.Lock);
            r->Id = KeGetCurrentThread()->Id;
        }
        tRecord = r;
        body();
        tRecord = nullptr;
        Detach(r);
    });
}

namespace {

// A program's thread that TvKeStartThread started; Done is signalled when
// its body has returned.
struct ProgramThread {
    KEVENT Done;
    std::thread Thread;
};

}  // namespace

void StartWatchdogLocked(Dispatcher& d)
{
    if (d.WatchdogStarted) return;
    d.WatchdogStarted = true;
    HostThread(WatchdogThread).detach();
}

}  // namespace tvke

using tvke::D;
using tvke::Dispatcher;

extern "C" {

VOID TvKeAttachThread(PCSTR name)
{
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lock(d.Lock);
    tvke::ThreadRecord* r = tvke::AttachLocked(d, name);
    if (r != nullptr && name != nullptr) r->Name = name;
}

VOID TvKeDetachThread(void)
{
    if (tvke::tRecord == nullptr || tvke::tRecord->System) return;
    tvke::Detach(tvke::tRecord);
    tvke::tRecord = nullptr;
}

PVOID TvKeStartThread(PCSTR name, VOID (*body)(PVOID), PVOID context)
{
    Dispatcher& d = D();
    tvke::ThreadRecord* r;
    {
        std::lock_guard<std::mutex> lock(d.Lock);
        r = tvke::LinkLocked(d, name, false);
    }
    auto* t = new tvke::ProgramThread;
    KeInitializeEvent(&t->Done, NotificationEvent, FALSE);
    t->Thread = tvke::HostThread([t, r, body, context] {
        {
            Dispatcher& d = D();
            std::lock_guard<std::mutex> lock(d.Lock);
            r->Id = KeGetCurrentThread()->Id;
        }
        tvke::tRecord = r;
        body(context);
        // The joiner runs again before this thread is forgotten, so the
        // clock cannot move in between.
        KeSetEvent(&t->Done, 0, FALSE);
        if (tvke::tRecord == r) {
            tvke::tRecord = nullptr;
            tvke::Detach(r);
        }
    });
    return t;
}

VOID TvKeJoinThread(PVOID thread)
{
    auto* t = static_cast<tvke::ProgramThread*>(thread);
    KeWaitForSingleObject(&t->Done, Executive, KernelMode, FALSE, nullptr);
    t->Thread.join();
    delete t;
}

VOID TvKeNoRoom(PCSTR what, int error)
{
    char words[512];
    TvHostMemoryNoRoom(words, sizeof words, what, error);
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, words);
    std::fflush(stderr);
    TvHostMemoryReport();
    std::_Exit(1);
}

BOOLEAN TvKeProcessLimitBinds(void) { return tvke::ProcessLimitBinds() ? TRUE : FALSE; }

VOID TvKeNoThread(PCSTR what, int error)
{
    if (error == EAGAIN && tvke::ProcessLimitBinds()) {
        std::fprintf(stderr,
                     "%s: %s could not be started (%s): the user may run no more processes and threads (ulimit -u)\n",
                     program_invocation_short_name, what, std::strerror(error));
        std::fflush(stderr);
        TvHostMemoryReport();
        std::_Exit(1);
    }
    // Else the thread's stack had no room: pthread_create says EAGAIN for it.
    char stackOf[128];
    std::snprintf(stackOf, sizeof stackOf, "%s's stack", what);
    TvKeNoRoom(stackOf, error == EAGAIN ? ENOMEM : error);
}

ULONG TvKeRunningThreads(void)
{
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lock(d.Lock);
    return d.Running;
}

VOID TvKeSetWatchdog(ULONG seconds)
{
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lock(d.Lock);
    d.WatchdogSeconds = seconds;
}

VOID TvKeSetStallNote(const char* note)
{
    std::lock_guard<std::mutex> lock(tvke::g_noteLock);
    tvke::g_note = note != nullptr ? note : "";
}

}  // extern "C"
