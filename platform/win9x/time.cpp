// System time, time-outs and events on the manual or the threaded clock.
#include "vmmtime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// Runs time-outs and queued events either in real time on a background thread or on a manual clock
// that moves when told to. Scheduling stores an entry under the data lock and wakes the
// dispatcher; firing removes the entry first and then calls the handler with that lock released. A
// second, recursive lock is held around each handler, so handlers run one at a time and a cancel
// can wait for one in flight. Where both locks are needed, Exec is taken before Lock.
struct Timeout {
    HTIMEOUT Id;
    TIMEOUT_HANDLER Handler;
    PVOID Ref;
    bool Async;
};

struct Event {
    HEVENT Id;
    EVENT_HANDLER Handler;
    VMHANDLE Vm;
    PVOID Ref;
};

using Key = std::pair<ULONGLONG, ULONGLONG>;  // due time, sequence

struct Clock {
    // Recursive so that a handler can cancel time-outs or events, or run further ones, from its
    // own thread.
    std::recursive_mutex Exec;  // held while a callback runs, and by cancels
    std::mutex Lock;            // guards everything below
    std::condition_variable Wake;
    bool Manual = false;
    ULONGLONG ManualNow = 0;
    std::chrono::steady_clock::time_point Boot = std::chrono::steady_clock::now();
    std::map<Key, Timeout> Timeouts;
    // Finds the queue entry for an id. Both maps must change together, or a cancel would miss its
    // time-out.
    std::map<HTIMEOUT, Key> TimeoutKeys;
    std::deque<Event> Events;
    ULONGLONG Seq = 0;
    DWORD NextId = 1;
    // True while a dispatcher thread exists, so that a second one is not started.
    bool Dispatcher = false;
};

// Atomic because it is read without the data lock.
std::atomic<VOID (*)(void)> g_cancelWaitHook{nullptr};

// Never destroyed: the dispatcher thread may outlive static destruction.
Clock& C()
{
    static Clock* c = new Clock;
    return *c;
}

ULONGLONG RealNow(const Clock& c)
{
    return static_cast<ULONGLONG>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - c.Boot).count());
}

ULONGLONG Now(const Clock& c) { return c.Manual ? c.ManualNow : RealNow(c); }

// Call with Lock held. Time-outs and events draw on the same counter, and zero is skipped because
// it reports failure.
DWORD NewId(Clock& c)
{
    DWORD id = c.NextId++;
    if (c.NextId == 0) c.NextId = 1;
    return id;
}

void DispatcherLoop();

void StartDispatcher(Clock& c)
{
    // Call with Lock held, as the flag is tested and set here. The new thread blocks on that lock
    // until the caller lets go.
    if (!c.Dispatcher && !c.Manual) {
        c.Dispatcher = true;
        std::thread(DispatcherLoop).detach();
    }
}

// Runs one time-out due at or before `limit`; false when none is.
bool FireOne(Clock& c, ULONGLONG limit)
{
    std::lock_guard<std::recursive_mutex> exec(c.Exec);
    Timeout t;
    ULONGLONG tardiness;
    {
        std::lock_guard<std::mutex> g(c.Lock);
        if (c.Timeouts.empty() || c.Timeouts.begin()->first.first > limit) return false;
        auto it = c.Timeouts.begin();
        const ULONGLONG due = it->first.first;
        // The manual clock steps to the due time before the handler runs, so a handler that reads
        // the time or schedules again sees that moment and not the end of the advance.
        if (c.Manual && c.ManualNow < due) c.ManualNow = due;
        // Milliseconds by which the call is late: due at 110 and run at 125 gives 15.
        tardiness = Now(c) > due ? Now(c) - due : 0;
        t = it->second;
        // The entry is gone before the handler starts, so a handler that cancels its own id finds
        // nothing and returns.
        c.TimeoutKeys.erase(t.Id);
        c.Timeouts.erase(it);
    }
    BOOL saved = TRUE;
    // An async handler runs with interrupts disabled, and the earlier state is put back
    // afterwards.
    if (t.Async) saved = Tv9xDisableInterrupts();
    t.Handler(Get_Sys_VM_Handle(), static_cast<DWORD>(tardiness), t.Ref);
    if (t.Async) Tv9xRestoreInterrupts(saved);
    return true;
}

void RunEvents(Clock& c)
{
    for (;;) {
        // Taken anew for each event, which gives a cancel on another thread the chance to get in
        // between two handlers.
        std::lock_guard<std::recursive_mutex> exec(c.Exec);
        Event e;
        {
            std::lock_guard<std::mutex> g(c.Lock);
            if (c.Events.empty()) return;
            e = c.Events.front();
            c.Events.pop_front();
        }
        e.Handler(e.Vm, e.Ref);
    }
}

void DispatcherLoop()
{
    Clock& c = C();
    for (;;) {
        {
            std::unique_lock<std::mutex> g(c.Lock);
            for (;;) {
                // The thread ends itself on the manual clock. Clearing the flag under the lock
                // lets StartDispatcher make a new thread later.
                if (c.Manual) {
                    c.Dispatcher = false;
                    return;
                }
                if (!c.Events.empty()) break;
                if (!c.Timeouts.empty()) {
                    const ULONGLONG due = c.Timeouts.begin()->first.first;
                    const ULONGLONG now = RealNow(c);
                    if (due <= now) break;
                    // The wait may end early, on a new entry or spuriously, so the loop looks at
                    // the queues and the clock again each time.
                    c.Wake.wait_for(g, std::chrono::milliseconds(due - now));
                } else {
                    c.Wake.wait(g);
                }
            }
        }
        while (FireOne(c, RealNow(c))) RunEvents(c);
        // Needed when the wake-up was for an event and no time-out was due, as the loop above then
        // runs nothing.
        RunEvents(c);
    }
}

HTIMEOUT Schedule(TIMEOUT_HANDLER handler, DWORD ms, PVOID ref, bool async)
{
    if (!handler) return 0;
    Clock& c = C();
    std::lock_guard<std::mutex> g(c.Lock);
    const HTIMEOUT id = NewId(c);
    // The due time is 64 bits wide, so it does not wrap with the 32-bit system time.
    const Key k{Now(c) + ms, c.Seq++};
    c.Timeouts.emplace(k, Timeout{id, handler, ref, async});
    c.TimeoutKeys.emplace(id, k);
    StartDispatcher(c);
    c.Wake.notify_all();
    return id;
}

HEVENT Queue(EVENT_HANDLER handler, VMHANDLE vm, PVOID ref)
{
    // An event for an invalid VM is refused when it is queued; the handle is not tested again
    // before the handler runs.
    if (!handler || !Test_VM_Handle(vm)) return 0;
    Clock& c = C();
    std::lock_guard<std::mutex> g(c.Lock);
    const HEVENT id = NewId(c);
    c.Events.push_back(Event{id, handler, vm, ref});
    StartDispatcher(c);
    c.Wake.notify_all();
    return id;
}

// Takes Exec for a cancel: a handler in flight on another thread holds it,
// and the cancel returns only after that handler (the tests' hook is told
// as the wait starts).
std::unique_lock<std::recursive_mutex> ExecForCancel(Clock& c)
{
    // Succeeds at once if the calling thread already holds the lock, so a cancel from inside a
    // handler does not wait for itself. On another thread, the caller must not hold a lock that
    // the running handler needs, or both stop for good.
    std::unique_lock<std::recursive_mutex> exec(c.Exec, std::try_to_lock);
    if (!exec.owns_lock()) {
        if (VOID(*hook)(void) = g_cancelWaitHook.load()) hook();
        exec.lock();
    }
    return exec;
}

void CancelEvent(HEVENT event)
{
    Clock& c = C();
    const std::unique_lock<std::recursive_mutex> exec = ExecForCancel(c);
    std::lock_guard<std::mutex> g(c.Lock);
    for (auto it = c.Events.begin(); it != c.Events.end(); ++it) {
        if (it->Id == event) {
            c.Events.erase(it);
            return;
        }
    }
}

}  // namespace

VXDAPI DWORD Get_System_Time(void)
{
    Clock& c = C();
    std::lock_guard<std::mutex> g(c.Lock);
    // Keeps the low 32 bits, so the result wraps after about 49.7 days.
    return static_cast<DWORD>(Now(c));
}

VXDAPI HTIMEOUT Set_Global_Time_Out(TIMEOUT_HANDLER handler, DWORD milliseconds, PVOID refData)
{
    return Schedule(handler, milliseconds, refData, false);
}

VXDAPI HTIMEOUT Set_Async_Time_Out(TIMEOUT_HANDLER handler, DWORD milliseconds, PVOID refData)
{
    return Schedule(handler, milliseconds, refData, true);
}

VXDAPI VOID Cancel_Time_Out(HTIMEOUT timeout)
{
    Clock& c = C();
    const std::unique_lock<std::recursive_mutex> exec = ExecForCancel(c);
    std::lock_guard<std::mutex> g(c.Lock);
    auto it = c.TimeoutKeys.find(timeout);
    // A time-out that has fired or was cancelled before is no longer listed, and the call does
    // nothing.
    if (it == c.TimeoutKeys.end()) return;
    c.Timeouts.erase(it->second);
    c.TimeoutKeys.erase(it);
}

VXDAPI HEVENT Call_Priority_VM_Event(DWORD /*priorityBoost*/, VMHANDLE vm, DWORD /*flags*/, PVOID refData,
                                     EVENT_HANDLER handler, DWORD /*timeout*/)
{
    return Queue(handler, vm, refData);
}

VXDAPI VOID Cancel_Priority_VM_Event(HEVENT event) { CancelEvent(event); }

VXDAPI HEVENT Schedule_Global_Event(EVENT_HANDLER handler, PVOID refData)
{
    return Queue(handler, Get_Sys_VM_Handle(), refData);
}

VXDAPI VOID Cancel_Global_Event(HEVENT event) { CancelEvent(event); }

VXDAPI VOID Tv9xSetCancelWaitHook(VOID (*hook)(void)) { g_cancelWaitHook = hook; }

VXDAPI VOID Tv9xSetManualClock(BOOL manual)
{
    Clock& c = C();
    // Waits until no handler is running on another thread, so the clock does not change under one.
    std::lock_guard<std::recursive_mutex> exec(c.Exec);
    std::lock_guard<std::mutex> g(c.Lock);
    if (manual && !c.Manual) {
        // The manual clock starts at the current real time, so time does not jump at the switch.
        c.ManualNow = RealNow(c);
        c.Manual = true;
    } else if (!manual && c.Manual) {
        // Real time resumes from where the manual clock stood.
        c.Boot = std::chrono::steady_clock::now() - std::chrono::milliseconds(c.ManualNow);
        // Must be cleared before StartDispatcher, which does nothing while the clock is manual.
        c.Manual = false;
        if (!c.Timeouts.empty() || !c.Events.empty()) StartDispatcher(c);
    }
    c.Wake.notify_all();
}

VXDAPI VOID Tv9xAdvanceClock(DWORD milliseconds)
{
    Clock& c = C();
    ULONGLONG target;
    {
        std::lock_guard<std::mutex> g(c.Lock);
        if (!c.Manual) return;
        // The target is fixed once. From 0, an advance of 35 with a handler that sets itself again
        // every 10 ms runs it at 10, 20 and 30, and the clock ends at 35.
        target = c.ManualNow + milliseconds;
    }
    // Events already waiting run before the first time-out, and those queued by a time-out handler
    // run before the next one.
    RunEvents(c);
    while (FireOne(c, target)) RunEvents(c);
    {
        std::lock_guard<std::mutex> g(c.Lock);
        // The test keeps the clock from going back if a handler advanced it further itself.
        if (c.ManualNow < target) c.ManualNow = target;
    }
    RunEvents(c);
}

VXDAPI VOID Tv9xRunEvents(void) { RunEvents(C()); }
