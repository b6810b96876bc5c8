// Threads, dispatcher objects and waits. Every dispatcher object's state is
// guarded by the dispatcher lock; a state change that may satisfy a wait
// wakes all waiting threads, which re-check their objects.
#include "keinternal.h"
#include "kelocks.h"
#include "verifier.h"

#include <chrono>

struct _KTHREAD {
    ULONG Id;  // order of the thread's first call into the kernel
};

namespace {

std::atomic<ULONG> nextThreadId{1};
thread_local KTHREAD currentThread{nextThreadId.fetch_add(1)};

bool IsSignalled(const DISPATCHER_HEADER& h, PKTHREAD me)
{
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
        if (h.SignalState == static_cast<LONG>(0x80000000)) ExRaiseStatus(STATUS_MUTANT_LIMIT_EXCEEDED);
        --h.SignalState;
        m.OwnerThread = me;
        break;
    }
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
    const bool poll = timeout != nullptr && timeout->QuadPart == 0;
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && !poll))
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, irql, poll ? 0 : 1, 0, 0);
}

void Notify(tvke::Dispatcher& d) { d.Signalled.notify_all(); }

NTSTATUS Wait(ULONG count, DISPATCHER_HEADER* const* objects, WAIT_TYPE type, PLARGE_INTEGER timeout)
{
    CheckWaitIrql(timeout);
    for (ULONG i = 0; i < count; ++i) CheckObject(*objects[i]);
    PKTHREAD me = &currentThread;
    tvke::Dispatcher& d = tvke::D();
    std::unique_lock<std::mutex> lock(d.Lock);

    // Interrupt time at which a finite wait gives up.
    const LONGLONG deadline = timeout != nullptr ? tvke::DueTimeLocked(d, timeout->QuadPart) : 0;
    for (;;) {
        if (type == WaitAny) {
            for (ULONG i = 0; i < count; ++i) {
                if (IsSignalled(*objects[i], me)) {
                    Acquire(*objects[i], me);
                    return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                }
            }
        } else {
            bool all = true;
            for (ULONG i = 0; i < count && all; ++i) all = IsSignalled(*objects[i], me);
            if (all) {
                for (ULONG i = 0; i < count; ++i) Acquire(*objects[i], me);
                return STATUS_SUCCESS;
            }
        }
        if (timeout == nullptr) {
            d.Signalled.wait(lock);
            continue;
        }
        const LONGLONG now = tvke::InterruptTimeLocked(d);
        if (timeout->QuadPart == 0 || d.Manual || now >= deadline) return STATUS_TIMEOUT;
        d.Signalled.wait_for(lock, std::chrono::nanoseconds((deadline - now) * 100));
    }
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

extern "C" {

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
    if (old == 0) Notify(d);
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
    if (mutex->Header.SignalState == 1) {
        mutex->OwnerThread = nullptr;
        Notify(d);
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
    const LONGLONG wanted = static_cast<LONGLONG>(old) + adjustment;
    if (adjustment < 0 || wanted > semaphore->Limit) ExRaiseStatus(STATUS_SEMAPHORE_LIMIT_EXCEEDED);
    semaphore->Header.SignalState = static_cast<LONG>(wanted);
    if (old == 0 && wanted > 0) Notify(d);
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
    if (InterlockedDecrement(&fastMutex->Count) != 0) {
        InterlockedIncrement(reinterpret_cast<LONG volatile*>(&fastMutex->Contention));
        KeWaitForSingleObject(&fastMutex->Event, WrExecutive, KernelMode, FALSE, nullptr);
    }
    fastMutex->Owner = &currentThread;
    fastMutex->OldIrql = old;
}

BOOLEAN FASTCALL ExTryToAcquireFastMutex(PFAST_MUTEX fastMutex)
{
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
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
    const KIRQL old = static_cast<KIRQL>(fastMutex->OldIrql);
    fastMutex->Owner = nullptr;
    if (InterlockedIncrement(&fastMutex->Count) != 1) KeSetEvent(&fastMutex->Event, 0, FALSE);
    KeLowerIrql(old);
}

}  // extern "C"
