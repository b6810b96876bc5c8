// Threads, dispatcher objects and waits. Every dispatcher object's state is
// guarded by the dispatcher lock. A wait that cannot be satisfied at once
// blocks on a wait block; a state change that may satisfy waits hands the
// signal to the blocked waits, oldest first, taking for each what its wait
// takes (as NT does), and only then wakes the thread.
#include "keinternal.h"
#include "kelocks.h"
#include "verifier.h"

#include <chrono>

namespace {

std::atomic<ULONG> nextThreadId{1};
thread_local KTHREAD currentThread{nextThreadId.fetch_add(1)};

bool IsSignalled(const DISPATCHER_HEADER& h, PKTHREAD me)
{
    // A mutex counts as signalled for its owner even at 0 or below, which lets the owner take it
    // again without blocking.
    if (h.Type == MutantObject) return h.SignalState > 0 || reinterpret_cast<const KMUTANT&>(h).OwnerThread == me;
    return h.SignalState > 0;
}

// Takes what a satisfied wait takes from the object.
void Acquire(DISPATCHER_HEADER& h, PKTHREAD me)
{
    switch (h.Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        h.SignalState = 0;
        break;
    case SemaphoreObject:
        --h.SignalState;
        break;
    case MutantObject: {
        auto& m = reinterpret_cast<KMUTANT&>(h);
        // The state falls by one per acquire: 1 is free, 0 is owned once, -1 owned twice. The
        // lowest LONG is refused because the decrement would overflow.
        if (h.SignalState == static_cast<LONG>(0x80000000)) ExRaiseStatus(STATUS_MUTANT_LIMIT_EXCEEDED);
        --h.SignalState;
        m.OwnerThread = me;
        break;
    }
    // Notification events and timers land here: a wait leaves them signalled, so one signal can
    // satisfy many waits.
    default:
        break;
    }
}

void CheckObject(const DISPATCHER_HEADER& h)
{
    switch (h.Type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case SemaphoreObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        return;
    default:
        KeBugCheckEx(INVALID_DATA_ACCESS_TRAP, reinterpret_cast<ULONG_PTR>(&h), h.Type, 0, 0);
    }
}

void CheckWaitIrql(PLARGE_INTEGER timeout)
{
    const KIRQL irql = KeGetCurrentIrql();
    // Only a zero time-out is a poll; a null one waits without limit. A poll never blocks, so it
    // is the one kind of wait allowed at DISPATCH_LEVEL.
    const bool poll = timeout != nullptr && timeout->QuadPart == 0;
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && !poll))
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, irql, poll ? 0 : 1, 0, 0);
}

// Satisfies a wait of `thread` now if its objects allow, taking what it
// takes; *Result is set when it does.
bool TrySatisfy(ULONG count, DISPATCHER_HEADER* const* objects, WAIT_TYPE type, PKTHREAD thread, NTSTATUS* result)
{
    if (type == WaitAny) {
        for (ULONG i = 0; i < count; ++i) {
            if (IsSignalled(*objects[i], thread)) {
                // The lowest index wins: with objects 1 and 2 signalled, only object 1 is taken
                // and the result is STATUS_WAIT_0 + 1.
                Acquire(*objects[i], thread);
                *result = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                return true;
            }
        }
        return false;
    }
    for (ULONG i = 0; i < count; ++i) {
        // Every object is checked before one is taken, so a wait that must go on blocking has
        // consumed nothing: a set event stays set while a mutex beside it is still owned.
        if (!IsSignalled(*objects[i], thread)) return false;
    }
    for (ULONG i = 0; i < count; ++i) Acquire(*objects[i], thread);
    *result = STATUS_SUCCESS;
    return true;
}

// Uses the thread recorded in the block, not the caller: the signalling thread runs this, and a
// mutex must go to the waiter.
bool TrySatisfy(tvke::WaitBlock& w) { return TrySatisfy(w.Count, w.Objects, w.Type, w.Thread, &w.Result); }

// The wait ends with its result set: its thread runs again from now on.
void EndWaitLocked(tvke::Dispatcher& d, tvke::WaitBlock& w)
{
    RemoveEntryList(&w.Link);
    // The signaller counts the thread as running before it wakes; otherwise the running count
    // could be zero in between and let the discrete-event clock move.
    tvke::ThreadRunsLocked(d, w.Record);
    // Notified with the dispatcher lock held, because the block lives on the waiter's stack and
    // may be gone once the lock is free.
    w.Woken.notify_one();
}

VOID (*gWaitEndHook)(void) = nullptr;

// Blocks until the objects are signalled (WaitAny: one; WaitAll: all at
// once) or the time-out passes; a wait with no objects ends only by time.
NTSTATUS Wait(ULONG count, DISPATCHER_HEADER* const* objects, WAIT_TYPE type, PLARGE_INTEGER timeout)
{
    CheckWaitIrql(timeout);
    for (ULONG i = 0; i < count; ++i) CheckObject(*objects[i]);
    const bool poll = timeout != nullptr && timeout->QuadPart == 0;
    // Must come before the dispatcher lock is taken, as AttachIfDiscrete locks the same
    // non-recursive mutex.
    if (!poll) tvke::AttachIfDiscrete();
    tvke::Dispatcher& d = tvke::D();
    std::unique_lock<std::mutex> lock(d.Lock);

    // Satisfied at once (a free mutex, a signalled event): no wait block.
    NTSTATUS now;
    // Tried before the poll test, so a zero time-out still takes an object that is signalled.
    if (TrySatisfy(count, objects, type, &currentThread, &now)) return now;
    if (poll) return STATUS_TIMEOUT;
    tvke::WaitBlock w;
    w.Count = count;
    w.Objects = objects;
    w.Type = type;
    w.Thread = &currentThread;
    w.Timed = timeout != nullptr;
    if (w.Timed) {
        w.Deadline = tvke::DueTimeLocked(d, timeout->QuadPart);
        // The manual clock moves only when a test moves it.
        if (d.Mode == TvClockManual || w.Deadline <= tvke::InterruptTimeLocked(d)) return STATUS_TIMEOUT;
    }
    w.Record = tvke::CurrentRecord();
    // The lock has been held since TrySatisfy failed and is given up only inside the waits below,
    // so no signal can slip in before the block is queued.
    InsertTailList(&d.Waits, &w.Link);
    tvke::ThreadIdleLocked(d, w.Record, &w);
    // The discrete-event clock ends the wait at its deadline; a known
    // thread's deadline is due on it, so the clock must look again.
    if (w.Timed && d.Mode == TvClockDiscrete) d.Wake.notify_all();
    // Result, not the wake-up, ends the loop: after a spurious wake-up or RecheckWaitsLocked it is
    // still pending, and the clock mode and time are looked at again.
    while (w.Result == STATUS_PENDING) {
        if (!w.Timed || d.Mode == TvClockDiscrete) {
            w.Woken.wait(lock);
            continue;
        }
        const LONGLONG now = tvke::InterruptTimeLocked(d);
        if (d.Mode == TvClockManual || now >= w.Deadline) {
            w.Result = STATUS_TIMEOUT;
            EndWaitLocked(d, w);
            break;
        }
        // Times are in 100 ns units: a remainder of 10000 becomes 1000000 ns, or 1 ms.
        w.Woken.wait_for(lock, std::chrono::nanoseconds((w.Deadline - now) * 100));
    }
    // Read under the lock but called after it is released, so the hook may take the dispatcher
    // lock itself. Waits that returned without queuing a block do not reach it.
    VOID (*hook)(void) = gWaitEndHook;
    lock.unlock();
    if (hook != nullptr) hook();
    return w.Result;
}

DISPATCHER_HEADER* HeaderOf(PVOID object) { return static_cast<DISPATCHER_HEADER*>(object); }

LONG ReadState(const DISPATCHER_HEADER& h)
{
    tvke::Dispatcher& d = tvke::D();
    std::lock_guard<std::mutex> lock(d.Lock);
    return h.SignalState;
}

void InitHeader(DISPATCHER_HEADER& h, UCHAR type, SIZE_T size, LONG state)
{
    h.Type = type;
    h.Absolute = 0;
    h.Size = static_cast<UCHAR>(size / sizeof(LONG));
    h.Inserted = 0;
    h.SignalState = state;
    InitializeListHead(&h.WaitListHead);
}

}  // namespace

namespace tvke {

void SatisfyWaitsLocked(Dispatcher& d)
{
    PLIST_ENTRY e = d.Waits.Flink;
    while (e != &d.Waits) {
        WaitBlock& w = *CONTAINING_RECORD(e, WaitBlock, Link);
        // Steps on first, because EndWaitLocked unlinks the block. Each satisfied wait takes its
        // share before the next is tried, so with two waits on a synchronization event the first
        // resets it and the second stays blocked.
        e = e->Flink;
        if (TrySatisfy(w)) EndWaitLocked(d, w);
    }
}

bool TimeOutOneWaitLocked(Dispatcher& d, LONGLONG now)
{
    for (PLIST_ENTRY e = d.Waits.Flink; e != &d.Waits; e = e->Flink) {
        WaitBlock& w = *CONTAINING_RECORD(e, WaitBlock, Link);
        // Picks the first expired wait in queue order, not the one with the earliest deadline, and
        // ends just that one; false means none is due.
        if (w.Timed && w.Deadline <= now) {
            w.Result = STATUS_TIMEOUT;
            EndWaitLocked(d, w);
            return true;
        }
    }
    return false;
}

bool EarliestDeadlineLocked(Dispatcher& d, LONGLONG* deadline)
{
    bool found = false;
    for (PLIST_ENTRY e = d.Waits.Flink; e != &d.Waits; e = e->Flink) {
        const WaitBlock& w = *CONTAINING_RECORD(e, WaitBlock, Link);
        // The output is written only when a timed wait exists, so a caller must check the result
        // before reading it.
        if (w.Timed && (!found || w.Deadline < *deadline)) {
            *deadline = w.Deadline;
            found = true;
        }
    }
    return found;
}

void RecheckWaitsLocked(Dispatcher& d)
{
    // Results stay pending; each woken thread goes round the loop in Wait and chooses how to wait
    // under the current clock mode.
    for (PLIST_ENTRY e = d.Waits.Flink; e != &d.Waits; e = e->Flink)
        CONTAINING_RECORD(e, WaitBlock, Link)->Woken.notify_one();
}

// WaitAny over no objects is never satisfied, so only time ends it; WaitAll would succeed at once,
// having nothing to check.
void WaitForTime(PLARGE_INTEGER timeout) { Wait(0, nullptr, WaitAny, timeout); }

}  // namespace tvke

extern "C" {

VOID TvKeSetWaitEndHook(VOID (*hook)(void))
{
    tvke::Dispatcher& d = tvke::D();
    std::lock_guard<std::mutex> lock(d.Lock);
    gWaitEndHook = hook;
}

PKTHREAD NTAPI KeGetCurrentThread(void) { return &currentThread; }

PETHREAD NTAPI PsGetCurrentThread(void) { return &currentThread; }

VOID NTAPI KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state)
{
    InitHeader(event->Header, type == SynchronizationEvent ? EventSynchronizationObject : EventNotificationObject,
               sizeof(KEVENT), state ? 1 : 0);
}

LONG NTAPI KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN)
{
    TvVerifyResident(reinterpret_cast<ULONG_PTR>(event), sizeof *event);
    tvke::Dispatcher& d = tvke::D();
    std::lock_guard<std::mutex> lock(d.Lock);
    const LONG old = event->Header.SignalState;
    event->Header.SignalState = 1;
    // If the event was already set, a wait still blocked on it lacks some other object, so setting
    // it again satisfies nothing new.
    if (old == 0) tvke::SatisfyWaitsLocked(d);
    return old;
}

LONG NTAPI KeResetEvent(PRKEVENT event)
{
    tvke::Dispatcher& d = tvke::D();
    std::lock_guard<std::mutex> lock(d.Lock);
    const LONG old = event->Header.SignalState;
    event->Header.SignalState = 0;
    return old;
}

VOID NTAPI KeClearEvent(PRKEVENT event) { KeResetEvent(event); }

LONG NTAPI KeReadStateEvent(PRKEVENT event) { return ReadState(event->Header); }

VOID NTAPI KeInitializeMutex(PRKMUTEX mutex, ULONG)
{
    InitHeader(mutex->Header, MutantObject, sizeof(KMUTEX), 1);
    InitializeListHead(&mutex->MutantListEntry);
    mutex->OwnerThread = nullptr;
    mutex->Abandoned = FALSE;
    mutex->ApcDisable = 1;
}

LONG NTAPI KeReleaseMutex(PRKMUTEX mutex, BOOLEAN)
{
    tvke::Dispatcher& d = tvke::D();
    std::lock_guard<std::mutex> lock(d.Lock);
    if (mutex->OwnerThread != &currentThread || mutex->Header.SignalState > 0) ExRaiseStatus(STATUS_MUTANT_NOT_OWNED);
    const LONG old = mutex->Header.SignalState++;
    // Only the last release frees the mutex: taken twice it stands at -1, and the first release
    // brings it to 0 with the owner kept.
    if (mutex->Header.SignalState == 1) {
        mutex->OwnerThread = nullptr;
        tvke::SatisfyWaitsLocked(d);
    }
    return old;
}

LONG NTAPI KeReadStateMutex(PRKMUTEX mutex) { return ReadState(mutex->Header); }

VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit)
{
    InitHeader(semaphore->Header, SemaphoreObject, sizeof(KSEMAPHORE), count);
    semaphore->Limit = limit;
}

LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN)
{
    tvke::Dispatcher& d = tvke::D();
    std::lock_guard<std::mutex> lock(d.Lock);
    const LONG old = semaphore->Header.SignalState;
    // Summed in 64 bits so the limit test cannot be fooled by wrapping: 2147483647 + 1 stays
    // 2147483648 and is refused.
    const LONGLONG wanted = static_cast<LONGLONG>(old) + adjustment;
    if (adjustment < 0 || wanted > semaphore->Limit) ExRaiseStatus(STATUS_SEMAPHORE_LIMIT_EXCEEDED);
    semaphore->Header.SignalState = static_cast<LONG>(wanted);
    if (old == 0 && wanted > 0) tvke::SatisfyWaitsLocked(d);
    return old;
}

LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE semaphore) { return ReadState(semaphore->Header); }

NTSTATUS NTAPI KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout)
{
    DISPATCHER_HEADER* header = HeaderOf(object);
    return Wait(1, &header, WaitAny, timeout);
}

NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG count, PVOID object[], WAIT_TYPE type, KWAIT_REASON, KPROCESSOR_MODE,
                                        BOOLEAN, PLARGE_INTEGER timeout, PKWAIT_BLOCK waitBlockArray)
{
    if (count > MAXIMUM_WAIT_OBJECTS || (count > THREAD_WAIT_OBJECTS && waitBlockArray == nullptr))
        KeBugCheckEx(MAXIMUM_WAIT_OBJECTS_EXCEEDED, count, 0, 0, 0);
    // The wait block keeps a pointer to this array, which stays valid because Wait returns only
    // after the block is unlinked.
    DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < count; ++i) headers[i] = HeaderOf(object[i]);
    return Wait(count, headers, type, timeout);
}

VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX fastMutex)
{
    fastMutex->Count = 1;
    fastMutex->Owner = nullptr;
    fastMutex->Contention = 0;
    fastMutex->OldIrql = 0;
    KeInitializeEvent(&fastMutex->Event, SynchronizationEvent, FALSE);
}

VOID FASTCALL ExAcquireFastMutex(PFAST_MUTEX fastMutex)
{
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    // Count is 1 when free. The first taker brings it to 0 and owns the mutex; a second brings it
    // to -1 and waits for the event.
    if (InterlockedDecrement(&fastMutex->Count) != 0) {
        InterlockedIncrement(reinterpret_cast<LONG volatile*>(&fastMutex->Contention));
        KeWaitForSingleObject(&fastMutex->Event, WrExecutive, KernelMode, FALSE, nullptr);
    }
    fastMutex->Owner = &currentThread;
    // Stored only once the mutex is owned, since until then the field holds the current owner's
    // level.
    fastMutex->OldIrql = old;
}

BOOLEAN FASTCALL ExTryToAcquireFastMutex(PFAST_MUTEX fastMutex)
{
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    // Swaps 1 for 0 and leaves any other Count unchanged, so a failed try is not mistaken for a
    // waiter on release.
    if (InterlockedCompareExchange(&fastMutex->Count, 0, 1) != 1) {
        KeLowerIrql(old);
        return FALSE;
    }
    fastMutex->Owner = &currentThread;
    fastMutex->OldIrql = old;
    return TRUE;
}

VOID FASTCALL ExReleaseFastMutex(PFAST_MUTEX fastMutex)
{
    // Read before Count goes up: from then on the next owner may overwrite OldIrql.
    const KIRQL old = static_cast<KIRQL>(fastMutex->OldIrql);
    fastMutex->Owner = nullptr;
    // A result other than 1 means someone is waiting: with one waiter Count goes from -1 to 0, so
    // the mutex stays taken and the event hands it over. The event stays set if the waiter has not
    // yet begun to wait.
    if (InterlockedIncrement(&fastMutex->Count) != 1) KeSetEvent(&fastMutex->Event, 0, FALSE);
    KeLowerIrql(old);
}

}  // extern "C"
