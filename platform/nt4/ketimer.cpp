// The clock, timers and DPCs, and the dispatcher thread of the threaded
// and discrete-event clocks.
#include "keinternal.h"
#include "verifier.h"

#include <chrono>
#include <cstdlib>

namespace tvke {

namespace {

// 100 ns units between 1 January 1601 and 1 January 1970.
constexpr LONGLONG kUnixEpoch = 116444736000000000LL;
constexpr LONGLONG kUnitsPerMs = 10000;

// Marks a queued DPC (its Lock field points here).
ULONG_PTR dpcQueueMarker;

LONGLONG SteadySinceBoot(const Dispatcher& d)
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now() - d.Boot).count() / 100;
}

Dispatcher* Create()
{
    auto* d = new Dispatcher;  // lives until exit, past static destructors
    d->Boot = std::chrono::steady_clock::now();
    using namespace std::chrono;
    d->BootSystemTime = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 + kUnixEpoch;
    InitializeListHead(&d->Timers);
    InitializeListHead(&d->Dpcs);
    InitializeListHead(&d->Waits);
    InitializeListHead(&d->Threads);
    return d;
}

PKTIMER EarliestTimerLocked(Dispatcher& d)
{
    PKTIMER best = nullptr;
    for (PLIST_ENTRY e = d.Timers.Flink; e != &d.Timers; e = e->Flink) {
        PKTIMER t = CONTAINING_RECORD(e, KTIMER, TimerListEntry);
        if (best == nullptr || t->DueTime.QuadPart < best->DueTime.QuadPart) best = t;
    }
    return best;
}

bool InsertDpcLocked(Dispatcher& d, PRKDPC dpc, PVOID arg1, PVOID arg2)
{
    if (dpc->Lock != nullptr) return false;
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    dpc->Lock = &dpcQueueMarker;
    if (dpc->Importance == HighImportance)
        InsertHeadList(&d.Dpcs, &dpc->DpcListEntry);
    else
        InsertTailList(&d.Dpcs, &dpc->DpcListEntry);
    ++d.DpcCount;
    return true;
}

void UnlinkTimerLocked(Dispatcher& d, PKTIMER timer)
{
    RemoveEntryList(&timer->TimerListEntry);
    timer->Header.Inserted = 0;
    --d.TimerCount;
}

void LinkTimerLocked(Dispatcher& d, PKTIMER timer, LONGLONG due)
{
    timer->DueTime.QuadPart = static_cast<ULONGLONG>(due < 0 ? 0 : due);
    InsertTailList(&d.Timers, &timer->TimerListEntry);
    timer->Header.Inserted = 1;
    ++d.TimerCount;
}

// The timer fires: it is signalled, its DPC queued, a periodic one re-armed.
void FireTimerLocked(Dispatcher& d, PKTIMER timer)
{
    UnlinkTimerLocked(d, timer);
    timer->Header.SignalState = 1;
    SatisfyWaitsLocked(d);
    if (timer->Period > 0)
        LinkTimerLocked(d, timer, static_cast<LONGLONG>(timer->DueTime.QuadPart) + timer->Period * kUnitsPerMs);
    if (timer->Dpc != nullptr) {
        LARGE_INTEGER system;
        system.QuadPart = d.BootSystemTime + InterruptTimeLocked(d);
        InsertDpcLocked(d, timer->Dpc, reinterpret_cast<PVOID>(system.LowPart),
                        reinterpret_cast<PVOID>(system.HighPart));
    }
}

void FireDueTimersLocked(Dispatcher& d, LONGLONG now)
{
    for (PKTIMER t = EarliestTimerLocked(d); t != nullptr && static_cast<LONGLONG>(t->DueTime.QuadPart) <= now;
         t = EarliestTimerLocked(d))
        FireTimerLocked(d, t);
}

// Runs the queued DPCs with the lock released around each routine; the
// caller is at DISPATCH_LEVEL.
ULONG RunDpcsLocked(Dispatcher& d, std::unique_lock<std::mutex>& lock)
{
    ULONG ran = 0;
    while (!IsListEmpty(&d.Dpcs)) {
        PRKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&d.Dpcs), KDPC, DpcListEntry);
        --d.DpcCount;
        dpc->Lock = nullptr;
        const PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext;
        PVOID arg1 = dpc->SystemArgument1;
        PVOID arg2 = dpc->SystemArgument2;
        // Known as running until it returns, so that its owner can wait for
        // it (TvKeWaitForDpc) and its memory is not freed under it. The
        // DPC itself is not touched after the routine: it may free it.
        RunningDpc frame = {dpc, context, KeGetCurrentThread(), d.RunningDpcs};
        d.RunningDpcs = &frame;
        lock.unlock();
        routine(dpc, context, arg1, arg2);
        if (KeGetCurrentIrql() != DISPATCH_LEVEL)
            KeBugCheckEx(IRQL_UNEXPECTED_VALUE, KeGetCurrentIrql(), DISPATCH_LEVEL,
                         reinterpret_cast<ULONG_PTR>(routine), reinterpret_cast<ULONG_PTR>(dpc));
        lock.lock();
        ++d.Progress;
        for (RunningDpc** p = &d.RunningDpcs; *p != nullptr; p = &(*p)->Next)
            if (*p == &frame) {
                *p = frame.Next;
                break;
            }
        if (d.DpcWaiters != 0) d.DpcReturned.notify_all();
        ++ran;
    }
    return ran;
}

// The next time at which something falls due: a timer or the deadline of
// a blocked wait. False when nothing does.
bool NextEventLocked(Dispatcher& d, LONGLONG* next)
{
    PKTIMER timer = EarliestTimerLocked(d);
    const bool waits = EarliestDeadlineLocked(d, next);
    if (timer != nullptr && (!waits || static_cast<LONGLONG>(timer->DueTime.QuadPart) < *next))
        *next = static_cast<LONGLONG>(timer->DueTime.QuadPart);
    return timer != nullptr || waits;
}

// One round of the discrete-event clock: the timers due now fire, queued
// DPCs run. Once no known thread runs and nothing is queued, the waits
// whose time-out falls now end, one at a time, oldest first, each after
// the work of the one before is done: what falls due at one instant runs
// in the same order on any host, timers' work first. Then time jumps to
// the next event. False when the dispatcher thread must wait for a change.
bool DiscreteRoundLocked(Dispatcher& d, std::unique_lock<std::mutex>& lock)
{
    FireDueTimersLocked(d, d.VirtualTime);
    if (RunDpcsLocked(d, lock) != 0) return true;
    if (d.Mode != TvClockDiscrete || d.Running != 0) return false;
    LONGLONG next;
    if (!TimeOutOneWaitLocked(d, d.VirtualTime)) {
        if (!NextEventLocked(d, &next)) return false;
        if (next > d.VirtualTime) d.VirtualTime = next;
    }
    ++d.Progress;
    return true;
}

void DispatcherThread()
{
    MarkDispatcherThread();
    Dispatcher& d = D();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    std::unique_lock<std::mutex> lock(d.Lock);
    while (!d.Stopping) {
        if (d.Mode == TvClockManual) {
            d.Wake.wait(lock);
            continue;
        }
        if (d.Mode == TvClockDiscrete) {
            if (!DiscreteRoundLocked(d, lock)) d.Wake.wait(lock);
            continue;
        }
        FireDueTimersLocked(d, InterruptTimeLocked(d));
        if (RunDpcsLocked(d, lock) != 0) continue;
        PKTIMER next = EarliestTimerLocked(d);
        if (next == nullptr) {
            d.Wake.wait(lock);
        } else {
            const LONGLONG wait = static_cast<LONGLONG>(next->DueTime.QuadPart) - InterruptTimeLocked(d);
            if (wait > 0) d.Wake.wait_for(lock, std::chrono::nanoseconds(wait * 100));
        }
    }
}

void StopDispatcherThread()
{
    Dispatcher& d = D();
    {
        std::lock_guard<std::mutex> lock(d.Lock);
        d.Stopping = true;
    }
    d.Wake.notify_all();
    if (d.Thread.get_id() == std::this_thread::get_id())
        d.Thread.detach();
    else if (d.Thread.joinable())
        d.Thread.join();
}

// Starts the dispatcher thread on the first work of the threaded or
// discrete-event clock.
void WakeDispatcherLocked(Dispatcher& d)
{
    if (d.Mode == TvClockManual || d.Stopping) return;
    if (!d.ThreadStarted) {
        d.ThreadStarted = true;
        d.Thread = HostThread(DispatcherThread);
        std::atexit(StopDispatcherThread);
    }
    d.Wake.notify_all();
}

// Moves the manual clock to target, firing timers in order of due time and
// running the DPCs after each. Caller at DISPATCH_LEVEL.
void AdvanceLocked(Dispatcher& d, std::unique_lock<std::mutex>& lock, LONGLONG target)
{
    for (;;) {
        RunDpcsLocked(d, lock);
        PKTIMER t = EarliestTimerLocked(d);
        if (t == nullptr || static_cast<LONGLONG>(t->DueTime.QuadPart) > target) break;
        if (static_cast<LONGLONG>(t->DueTime.QuadPart) > d.VirtualTime)
            d.VirtualTime = static_cast<LONGLONG>(t->DueTime.QuadPart);
        FireTimerLocked(d, t);
    }
    if (target > d.VirtualTime) d.VirtualTime = target;
    RunDpcsLocked(d, lock);
}

}  // namespace

Dispatcher& D()
{
    static Dispatcher* d = Create();
    return *d;
}

LONGLONG InterruptTimeLocked(Dispatcher& d)
{
    return d.Mode != TvClockThreaded ? d.VirtualTime : SteadySinceBoot(d) + d.RealOffset;
}

LONGLONG DueTimeLocked(Dispatcher& d, LONGLONG time)
{
    return time < 0 ? InterruptTimeLocked(d) - time : time - d.BootSystemTime;
}

namespace {

// Stops the machine when an armed timer (or, with dpcs, a queued DPC) lies
// in [lo, lo+size): memory about to be freed or an object about to be
// initialized again. Lock held.
void CheckNoneQueuedLocked(Dispatcher& d, ULONG_PTR lo, SIZE_T size, bool timers, bool dpcs)
{
    auto inside = [&](const void* p) { return reinterpret_cast<ULONG_PTR>(p) - lo < size; };
    for (PLIST_ENTRY e = d.Timers.Flink; timers && e != &d.Timers; e = e->Flink) {
        if (inside(e)) KeBugCheckEx(TIMER_OR_DPC_INVALID, 0, reinterpret_cast<ULONG_PTR>(e), lo, lo + size);
    }
    for (PLIST_ENTRY e = d.Dpcs.Flink; dpcs && e != &d.Dpcs; e = e->Flink) {
        if (inside(e)) KeBugCheckEx(TIMER_OR_DPC_INVALID, 1, reinterpret_cast<ULONG_PTR>(e), lo, lo + size);
    }
}

}  // namespace

void CheckFreedRange(const void* base, SIZE_T size)
{
    Dispatcher& d = D();
    const auto lo = reinterpret_cast<ULONG_PTR>(base);
    auto inside = [&](const void* p) { return reinterpret_cast<ULONG_PTR>(p) - lo < size; };
    std::lock_guard<std::mutex> lock(d.Lock);
    CheckNoneQueuedLocked(d, lo, size, true, true);
    // A routine that its own thread runs may free its DPC or context; one
    // running on another thread would go on in freed memory.
    PKTHREAD me = KeGetCurrentThread();
    for (const RunningDpc* r = d.RunningDpcs; r != nullptr; r = r->Next) {
        if (r->Thread != me && (inside(r->Dpc) || inside(r->Context)))
            KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, TV_VERIFIER_FREE_RUNNING_DPC,
                         reinterpret_cast<ULONG_PTR>(r->Dpc), lo, size);
    }
}

// Runs the queued DPCs now, in the calling thread, at DISPATCH_LEVEL.
ULONG RunDpcsNow()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Dispatcher& d = D();
    std::unique_lock<std::mutex> lock(d.Lock);
    const ULONG ran = RunDpcsLocked(d, lock);
    lock.unlock();
    KeLowerIrql(old);
    return ran;
}

void AdvanceManualClock(LONGLONG delta)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Dispatcher& d = D();
    std::unique_lock<std::mutex> lock(d.Lock);
    if (d.Mode == TvClockManual) AdvanceLocked(d, lock, d.VirtualTime + delta);
    lock.unlock();
    KeLowerIrql(old);
}

}  // namespace tvke

using tvke::D;
using tvke::Dispatcher;

extern "C" {

VOID NTAPI KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context)
{
    // A DPC still queued would leave the queue linked through a cleared entry.
    {
        Dispatcher& d = D();
        std::lock_guard<std::mutex> lock(d.Lock);
        tvke::CheckNoneQueuedLocked(d, reinterpret_cast<ULONG_PTR>(dpc), sizeof *dpc, false, true);
    }
    dpc->Type = DpcObject;
    dpc->Number = 0;
    dpc->Importance = MediumImportance;
    dpc->DpcListEntry.Flink = dpc->DpcListEntry.Blink = nullptr;
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    dpc->SystemArgument1 = dpc->SystemArgument2 = nullptr;
    dpc->Lock = nullptr;
}

BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC dpc, PVOID arg1, PVOID arg2)
{
    TvVerifyResident(reinterpret_cast<ULONG_PTR>(dpc), sizeof *dpc);
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lock(d.Lock);
    if (!tvke::InsertDpcLocked(d, dpc, arg1, arg2)) return FALSE;
    tvke::WakeDispatcherLocked(d);
    return TRUE;
}

BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC dpc)
{
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lock(d.Lock);
    if (dpc->Lock == nullptr) return FALSE;
    RemoveEntryList(&dpc->DpcListEntry);
    --d.DpcCount;
    dpc->Lock = nullptr;
    return TRUE;
}

VOID NTAPI KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance)
{
    dpc->Importance = static_cast<UCHAR>(importance);
}

VOID NTAPI KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type)
{
    // So would a timer still armed.
    {
        Dispatcher& d = D();
        std::lock_guard<std::mutex> lock(d.Lock);
        tvke::CheckNoneQueuedLocked(d, reinterpret_cast<ULONG_PTR>(timer), sizeof *timer, true, false);
    }
    DISPATCHER_HEADER& h = timer->Header;
    h.Type = type == SynchronizationTimer ? TimerSynchronizationObject : TimerNotificationObject;
    h.Absolute = 0;
    h.Size = sizeof(KTIMER) / sizeof(LONG);
    h.Inserted = 0;
    h.SignalState = 0;
    InitializeListHead(&h.WaitListHead);
    timer->DueTime.QuadPart = 0;
    timer->TimerListEntry.Flink = timer->TimerListEntry.Blink = nullptr;
    timer->Dpc = nullptr;
    timer->Period = 0;
}

VOID NTAPI KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

BOOLEAN NTAPI KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc)
{
    TvVerifyResident(reinterpret_cast<ULONG_PTR>(timer), sizeof *timer);
    if (dpc != nullptr) TvVerifyResident(reinterpret_cast<ULONG_PTR>(dpc), sizeof *dpc);
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lock(d.Lock);
    const BOOLEAN wasArmed = timer->Header.Inserted;
    if (wasArmed) tvke::UnlinkTimerLocked(d, timer);
    timer->Header.SignalState = 0;
    timer->Header.Absolute = dueTime.QuadPart >= 0;
    timer->Dpc = dpc;
    timer->Period = period > 0 ? period : 0;
    tvke::LinkTimerLocked(d, timer, tvke::DueTimeLocked(d, dueTime.QuadPart));
    tvke::WakeDispatcherLocked(d);
    return wasArmed;
}

BOOLEAN NTAPI KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc)
{
    return KeSetTimerEx(timer, dueTime, 0, dpc);
}

BOOLEAN NTAPI KeCancelTimer(PKTIMER timer)
{
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lock(d.Lock);
    if (!timer->Header.Inserted) return FALSE;
    tvke::UnlinkTimerLocked(d, timer);
    return TRUE;
}

BOOLEAN NTAPI KeReadStateTimer(PKTIMER timer)
{
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lock(d.Lock);
    return timer->Header.SignalState != 0;
}

ULONGLONG NTAPI KeQueryInterruptTime(void)
{
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lock(d.Lock);
    return static_cast<ULONGLONG>(tvke::InterruptTimeLocked(d));
}

LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER frequency)
{
    // Scaled in two steps so that the product cannot overflow 64 bits.
    constexpr ULONGLONG kUnitsPerSecond = 10000000;
    const ULONGLONG t = KeQueryInterruptTime();
    LARGE_INTEGER counter;
    counter.QuadPart = static_cast<LONGLONG>((t / kUnitsPerSecond) * TV_PERFORMANCE_FREQUENCY +
                                             (t % kUnitsPerSecond) * TV_PERFORMANCE_FREQUENCY / kUnitsPerSecond);
    if (frequency != nullptr) frequency->QuadPart = TV_PERFORMANCE_FREQUENCY;
    return counter;
}

VOID NTAPI KeQueryTickCount(PLARGE_INTEGER tickCount)
{
    tickCount->QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime() / TV_TIME_INCREMENT);
}

ULONG NTAPI KeQueryTimeIncrement(void) { return TV_TIME_INCREMENT; }

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER currentTime)
{
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lock(d.Lock);
    currentTime->QuadPart = d.BootSystemTime + tvke::InterruptTimeLocked(d);
}

VOID NTAPI KeStallExecutionProcessor(ULONG microSeconds)
{
    Dispatcher& d = D();
    std::unique_lock<std::mutex> lock(d.Lock);
    if (d.Mode == TvClockManual) {
        d.VirtualTime += static_cast<LONGLONG>(microSeconds) * 10;
        return;
    }
    if (d.Mode == TvClockDiscrete) {
        // Work takes no time on this clock: the processor only gives way to
        // the thread the caller waits for.
        lock.unlock();
        std::this_thread::yield();
        return;
    }
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microSeconds);
    while (std::chrono::steady_clock::now() < until) __builtin_ia32_pause();
}

NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval)
{
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > APC_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, irql, APC_LEVEL, 0, 0);
    Dispatcher& d = D();
    std::unique_lock<std::mutex> lock(d.Lock);
    const LONGLONG now = tvke::InterruptTimeLocked(d);
    const LONGLONG until = tvke::DueTimeLocked(d, interval->QuadPart);
    const bool manual = d.Mode == TvClockManual;
    lock.unlock();
    if (until <= now) return STATUS_SUCCESS;
    if (manual) {
        tvke::AdvanceManualClock(until - now);
        return STATUS_SUCCESS;
    }
    LARGE_INTEGER deadline;
    deadline.QuadPart = d.BootSystemTime + until;
    tvke::WaitForTime(&deadline);
    return STATUS_SUCCESS;
}

TV_CLOCK_MODE TvKeSetClockMode(TV_CLOCK_MODE mode)
{
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lock(d.Lock);
    const TV_CLOCK_MODE was = d.Mode;
    if (mode == TvClockDiscrete) {
        tvke::AttachLocked(d, nullptr);
        tvke::StartWatchdogLocked(d);
    }
    if (was == mode) return was;
    const LONGLONG now = tvke::InterruptTimeLocked(d);
    d.Mode = mode;
    if (mode == TvClockThreaded)
        d.RealOffset = now - tvke::SteadySinceBoot(d);
    else
        d.VirtualTime = now;
    tvke::RecheckWaitsLocked(d);  // waits with a time-out look at the new clock
    // The discrete-event clock's dispatcher thread also ends waits at their
    // deadlines; the threaded clock's starts with the first timer or DPC.
    if (mode == TvClockDiscrete || (mode == TvClockThreaded && (d.TimerCount != 0 || d.DpcCount != 0)))
        tvke::WakeDispatcherLocked(d);
    else
        d.Wake.notify_all();
    return was;
}

TV_CLOCK_MODE TvKeGetClockMode(void)
{
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lock(d.Lock);
    return d.Mode;
}

BOOLEAN TvKeSetManualClock(BOOLEAN manual)
{
    return TvKeSetClockMode(manual ? TvClockManual : TvClockThreaded) == TvClockManual;
}

BOOLEAN TvKeIsManualClock(void) { return TvKeGetClockMode() == TvClockManual; }

VOID TvKeAdvanceClock(ULONGLONG delta) { tvke::AdvanceManualClock(static_cast<LONGLONG>(delta)); }

ULONG TvKeRunDpcs(void) { return tvke::RunDpcsNow(); }

ULONG TvKeArmedTimers(void)
{
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lock(d.Lock);
    return d.TimerCount;
}

ULONG TvKeQueuedDpcs(void)
{
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lock(d.Lock);
    return d.DpcCount;
}

VOID TvKeWaitForDpc(PKDPC dpc)
{
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, irql, DISPATCH_LEVEL, 0, 0);
    Dispatcher& d = D();
    PKTHREAD me = KeGetCurrentThread();
    auto elsewhere = [&] {
        for (const tvke::RunningDpc* r = d.RunningDpcs; r != nullptr; r = r->Next)
            if (r->Dpc == dpc && r->Thread != me) return true;
        return false;
    };
    std::unique_lock<std::mutex> lock(d.Lock);
    if (!elsewhere()) return;
    ++d.DpcWaiters;
    d.DpcReturned.wait(lock, [&] { return !elsewhere(); });
    --d.DpcWaiters;
}

ULONG TvKeDpcWaiters(void)
{
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lock(d.Lock);
    return d.DpcWaiters;
}

}  // extern "C"
