// Shared state of the dispatcher: the one lock that guards every dispatcher
// object, the timer and DPC queues, the clock, the blocked waits and the
// threads the clock knows; the condition variable the dispatcher thread
// sleeps on.
#pragma once

#include "hostmem.h"
#include "ketimer.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// One per thread that calls into the kernel.
struct _KTHREAD {
    ULONG Id;  // order of the thread's first call into the kernel
};

namespace tvke {

// A DPC routine being run, on the stack of the thread that runs it.
struct RunningDpc {
    PRKDPC Dpc;
    PVOID Context;
    PKTHREAD Thread;
    RunningDpc* Next;
};

struct ThreadRecord;

// A wait blocked in the dispatcher, on the waiting thread's stack. Whoever
// satisfies it (the thread that signals an object, the clock that passes
// its deadline) sets Result and counts the thread as running again before
// it wakes, so that the clock never sees it idle in between.
struct WaitBlock {
    LIST_ENTRY Link;  // in Dispatcher::Waits, oldest first
    ULONG Count = 0;
    DISPATCHER_HEADER* const* Objects = nullptr;
    WAIT_TYPE Type = WaitAny;
    PKTHREAD Thread = nullptr;
    ThreadRecord* Record = nullptr;  // null for a thread the clock does not know
    bool Timed = false;
    LONGLONG Deadline = 0;  // interrupt time at which a timed wait gives up
    NTSTATUS Result = STATUS_PENDING;
    std::condition_variable Woken;
};

// A thread the discrete-event clock waits for: it counts as running unless
// it is blocked in a stand-in wait.
struct ThreadRecord {
    LIST_ENTRY Link;  // in Dispatcher::Threads
    const char* Name = nullptr;
    ULONG Id = 0;         // the thread's KTHREAD number
    bool System = false;  // started by the kernel
    bool Idle = false;
    WaitBlock* Waiting = nullptr;  // while idle
};

struct Dispatcher {
    std::mutex Lock;
    std::condition_variable Wake;  // work for the dispatcher thread
    LIST_ENTRY Timers;             // armed timers, in order of arming
    LIST_ENTRY Dpcs;               // queued DPCs, in order of running
    LIST_ENTRY Waits;              // blocked waits (WaitBlock)
    LIST_ENTRY Threads;            // threads the clock knows (ThreadRecord)
    ULONG TimerCount = 0;
    ULONG DpcCount = 0;
    RunningDpc* RunningDpcs = nullptr;    // routines being run, any thread
    std::condition_variable DpcReturned;  // a routine of RunningDpcs returned
    ULONG DpcWaiters = 0;                 // threads in TvKeWaitForDpc
    ULONG Running = 0;                    // known threads not blocked in a wait
    TV_CLOCK_MODE Mode = TvClockThreaded;
    LONGLONG VirtualTime = 0;  // interrupt time of the manual and discrete-event clocks
    LONGLONG RealOffset = 0;   // added to the steady clock's time since boot
    std::chrono::steady_clock::time_point Boot;
    LONGLONG BootSystemTime = 0;
    bool ThreadStarted = false;
    bool Stopping = false;
    std::thread Thread;
    // Moves whenever the machine does something (a DPC, a wait ends or
    // starts, the clock moves); the watchdog reads it without the lock.
    std::atomic<ULONGLONG> Progress{0};
    ULONG WatchdogSeconds = 30;
    bool WatchdogStarted = false;
};

Dispatcher& D();

// Interrupt time (100 ns since boot) of the active clock; lock held.
LONGLONG InterruptTimeLocked(Dispatcher& d);

// Interrupt time of a due time or time-out: negative is relative to now,
// positive an absolute system time. Lock held.
LONGLONG DueTimeLocked(Dispatcher& d, LONGLONG time);

// Bug check when a timer or queued DPC lies in [Base, Base+Size), which is
// about to be freed, or when another thread runs a DPC routine whose DPC or
// context lies there.
void CheckFreedRange(const void* base, SIZE_T size);

// Waits (kesync.cpp). After a dispatcher object became signalled: the
// blocked waits it satisfies end, oldest first, as NT hands a signal to its
// waiters. Lock held.
void SatisfyWaitsLocked(Dispatcher& d);
// Ends the oldest timed wait whose deadline is at or before `now`; false
// when there is none. Lock held.
bool TimeOutOneWaitLocked(Dispatcher& d, LONGLONG now);
// The earliest deadline of a blocked wait; false when none has one.
bool EarliestDeadlineLocked(Dispatcher& d, LONGLONG* deadline);
// Every blocked wait looks at the clock again (its mode changed). Lock held.
void RecheckWaitsLocked(Dispatcher& d);
// Blocks the calling thread until the time-out passes (a wait on nothing).
void WaitForTime(PLARGE_INTEGER timeout);

// A host thread of the machine started; a thread the host would not start
// ends the process with one line (TvKeNoThread): no fault of the system's,
// which a bug check would name.
template <class Body>
std::thread HostThread(Body&& body)
{
    try {
        return std::thread(std::forward<Body>(body));
    } catch (const std::system_error& e) {
        TvKeNoThread("a thread", e.code().value());
    }
}

// An object the kernel keeps for a driver (an adapter, an interrupt),
// which NT takes from nonpaged pool: counted and refused as pool is; null
// when refused.
template <class T>
T* NewPoolObject()
{
    const bool granted = TvHostMemoryGranted() != 0;
    T* object = granted ? new (std::nothrow) T{} : nullptr;
    if (object == nullptr) TvHostMemoryRefused(TvHostPool, sizeof(T), nullptr, !granted);
    return object;
}

// Thread accounting (kethread.cpp). The calling thread's record; null when
// the clock does not know it.
ThreadRecord* CurrentRecord();
// Makes the calling thread known, running, unless it is already known or
// is the dispatcher thread; its record. Lock held.
ThreadRecord* AttachLocked(Dispatcher& d, const char* name);
// On the discrete-event clock, the calling thread becomes known (see
// ketimer.h, TvKeAttachThread): called where a thread enters the stand-ins.
void AttachIfDiscrete();
// A known thread blocks in a wait or runs again. Lock held.
void ThreadIdleLocked(Dispatcher& d, ThreadRecord* r, WaitBlock* w);
void ThreadRunsLocked(Dispatcher& d, ThreadRecord* r);
// Marks the calling thread as the dispatcher thread, which the clock never
// counts: it is the clock.
void MarkDispatcherThread();
// Starts a kernel thread that is known, and running, from before this
// returns to when `body` has returned.
std::thread StartSystemThread(const char* name, std::function<void()> body);
// The watchdog of the discrete-event clock; started once. Lock held.
void StartWatchdogLocked(Dispatcher& d);

// The checks of the verifier (kverifier.cpp).
// Spin locks held by the calling thread, in order of acquisition: the order
// of two locks taken at DISPATCH_LEVEL or below is remembered, and a new
// order that closes a cycle of known orders (A before B before ... before
// A) stops the machine.
void NoteSpinLockAcquired(PKSPIN_LOCK lock);
void NoteSpinLockReleased(PKSPIN_LOCK lock);
// The spin locks the calling thread holds; *Last (when given) the one
// taken last, null when none.
ULONG HeldSpinLocks(PKSPIN_LOCK* last);
// Lowering below DISPATCH_LEVEL with a spin lock held stops the machine.
void CheckLowerIrql(KIRQL newIrql);
// The Zw routines that run at PASSIVE_LEVEL only (registry, ZwClose): any
// higher IRQL stops the machine; Caller is the routine's return address.
void CheckZwPassive(const void* caller);
// A dispatch routine returns as it was called: the same IRQL, no spin lock
// more than its caller held.
void CheckDispatchReturn(const void* device, UCHAR major, KIRQL called, ULONG locksHeld);
// A lock initialized again, or memory freed, starts with no known order.
void ForgetLocks(const void* base, SIZE_T size);
// Paged pool blocks, live or freed, for the residency check.
void NotePagedBlock(const void* block, SIZE_T size, bool live);
bool IsPagedAddress(const void* address, SIZE_T size);
// Pages of paged pool an MDL holds locked are resident: they may be touched
// at DISPATCH_LEVEL until the MDL is unlocked. IsPagedOut tells whether any
// paged pool of the range lies on a page no MDL holds.
void NotePagedPagesLocked(const void* mdl, const void* address, SIZE_T size);
void NotePagedPagesUnlocked(const void* mdl);
bool IsPagedOut(const void* address, SIZE_T size);
// An IRP completion routine running on the calling thread with its
// context; the frame lives on the caller's stack.
struct RunningCompletion {
    const void* Context;
    PKTHREAD Thread;
    RunningCompletion* Next;
};
void EnterCompletionRoutine(RunningCompletion* frame, const void* context);
void LeaveCompletionRoutine(RunningCompletion* frame);
// Stops the machine when another thread runs a completion routine whose
// context lies in the block about to be freed.
void CheckFreedCompletions(const void* base, SIZE_T size);

// Nonpaged pool that neither the fault hook nor the low-resources
// simulation refuses: what the I/O manager must deliver whatever memory
// stands (a file's cleanup and close requests). A host that has no memory
// for it ends the process as TvKeNoRoom does.
PVOID AllocateUnrefused(SIZE_T bytes, ULONG tag);

// Pool still allocated by code in [Base, Base+Size) (an image), per tag.
struct PoolUse {
    ULONG Tag = 0;
    ULONG Blocks = 0;
    SIZE_T Bytes = 0;
};
std::vector<PoolUse> PoolAllocatedFrom(const void* base, SIZE_T size);

}  // namespace tvke
