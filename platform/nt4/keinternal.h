// Shared state of the dispatcher: the one lock that guards every dispatcher
// object, the timer and DPC queues and the clock, the condition variables
// that waiting threads and the dispatcher thread sleep on.
#pragma once

#include "ketimer.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tvke {

// A DPC routine being run, on the stack of the thread that runs it.
struct RunningDpc {
    PRKDPC Dpc;
    PVOID Context;
    PKTHREAD Thread;
    RunningDpc* Next;
};

struct Dispatcher {
    std::mutex Lock;
    std::condition_variable Signalled;  // a dispatcher object changed state
    std::condition_variable Wake;       // work for the dispatcher thread
    LIST_ENTRY Timers;                  // armed timers, in order of arming
    LIST_ENTRY Dpcs;                    // queued DPCs, in order of running
    ULONG TimerCount = 0;
    ULONG DpcCount = 0;
    RunningDpc* Running = nullptr;        // routines being run, any thread
    std::condition_variable DpcReturned;  // a routine of Running returned
    ULONG DpcWaiters = 0;                 // threads in TvKeWaitForDpc
    bool Manual = false;
    LONGLONG ManualTime = 0;  // interrupt time of the manual clock
    LONGLONG RealOffset = 0;  // added to the steady clock's time since boot
    std::chrono::steady_clock::time_point Boot;
    LONGLONG BootSystemTime = 0;
    bool ThreadStarted = false;
    bool Stopping = false;
    std::thread Thread;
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

// The checks of the verifier (kverifier.cpp).
// Spin locks held by the calling thread, in order of acquisition: the order
// of two locks taken at DISPATCH_LEVEL or below is remembered, and the
// inverse order later stops the machine.
void NoteSpinLockAcquired(PKSPIN_LOCK lock);
void NoteSpinLockReleased(PKSPIN_LOCK lock);
// Lowering below DISPATCH_LEVEL with a spin lock held stops the machine.
void CheckLowerIrql(KIRQL newIrql);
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

}  // namespace tvke
