// Time, timers and deferred procedure calls (DPCs), on one of two clocks.
//
// Threaded clock (the default): time is real time. A dispatcher thread of
// the kernel fires timers when they fall due and runs queued DPCs at
// DISPATCH_LEVEL, as another processor would.
//
// Manual clock (TvKeSetManualClock(TRUE)), for deterministic tests: time
// stands still until a test moves it with TvKeAdvanceClock, which fires the
// timers that fall due in order of due time and runs the DPCs in the calling
// thread at DISPATCH_LEVEL. Nothing runs on its own: DPCs queued meanwhile
// wait for TvKeAdvanceClock or TvKeRunDpcs. A timer due now or in the past
// fires at the next TvKeAdvanceClock, even of 0. KeStallExecutionProcessor
// moves the clock on without firing anything.
//
// Both clocks count from boot; the system time is the real time at which
// the kernel started plus the time since boot.
#pragma once

#include "kesync.h"

struct _KDPC;
typedef VOID(NTAPI* PKDEFERRED_ROUTINE)(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                        PVOID SystemArgument2);

typedef enum _KDPC_IMPORTANCE { LowImportance = 0, MediumImportance = 1, HighImportance = 2 } KDPC_IMPORTANCE;

typedef struct _KDPC {
    SHORT Type;  // DpcObject
    UCHAR Number;
    UCHAR Importance;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    ULONG_PTR* Lock;  // non-null while queued
} KDPC, *PKDPC, *PRKDPC;
TV_I386_ASSERT(sizeof(KDPC) == 32, "KDPC");

NTKERNELAPI VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// Queues the DPC with the two arguments; FALSE (and nothing changes) when
// it is already queued, so it runs once. HighImportance DPCs go to the front.
NTKERNELAPI BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// Takes a queued DPC off the queue; FALSE when it was not queued.
NTKERNELAPI BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc);
NTKERNELAPI VOID NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);

typedef enum _TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;  // interrupt time at which it fires
    LIST_ENTRY TimerListEntry;
    struct _KDPC* Dpc;
    LONG Period;  // milliseconds, 0 for one expiry
} KTIMER, *PKTIMER, *PRKTIMER;
TV_I386_ASSERT(sizeof(KTIMER) == 40, "KTIMER");

// A notification timer stays signalled once it fires; a synchronization
// timer releases one waiter. KeInitializeTimer makes a notification timer.
NTKERNELAPI VOID NTAPI KeInitializeTimer(PKTIMER Timer);
NTKERNELAPI VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// Arms the timer (clearing its signal) to fire at DueTime: negative is
// relative in 100 ns units, positive an absolute system time. When it
// fires it is signalled and its DPC, if any, is queued with the low and
// high words of the system time as arguments; a Period (ms) re-arms it.
// Returns TRUE when the timer was armed already (that expiry is replaced).
NTKERNELAPI BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
NTKERNELAPI BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// Disarms the timer; TRUE when it was armed. A DPC it queued already stays
// queued.
NTKERNELAPI BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer);
NTKERNELAPI BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer);

// The performance counter runs at TV_PERFORMANCE_FREQUENCY; the tick count
// advances every KeQueryTimeIncrement() 100 ns units.
#define TV_PERFORMANCE_FREQUENCY 1193182
#define TV_TIME_INCREMENT 100144

NTKERNELAPI LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
NTKERNELAPI VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount);
NTKERNELAPI ULONG NTAPI KeQueryTimeIncrement(void);
// 100 ns units since 1 January 1601.
NTKERNELAPI VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// 100 ns units since boot.
NTKERNELAPI ULONGLONG NTAPI KeQueryInterruptTime(void);
// Busy-waits (threaded clock) for the given microseconds.
NTKERNELAPI VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds);

// Stand-in clock control. Switching keeps time continuous. Returns the
// previous mode.
NTKERNELAPI BOOLEAN TvKeSetManualClock(BOOLEAN Manual);
NTKERNELAPI BOOLEAN TvKeIsManualClock(void);
// Manual clock only (a no-op with the threaded clock): moves time on by
// Delta (100 ns units), firing due timers and running DPCs in the calling
// thread at DISPATCH_LEVEL. Callable at DISPATCH_LEVEL or below.
NTKERNELAPI VOID TvKeAdvanceClock(ULONGLONG Delta);
// Runs every queued DPC in the calling thread at DISPATCH_LEVEL; returns how
// many ran. Callable at DISPATCH_LEVEL or below.
NTKERNELAPI ULONG TvKeRunDpcs(void);
// Number of timers armed and DPCs queued.
NTKERNELAPI ULONG TvKeArmedTimers(void);
NTKERNELAPI ULONG TvKeQueuedDpcs(void);
// Returns once no other thread runs the DPC's routine: the stand-in's
// counterpart of flushing the queued DPCs, for an owner that is about to
// free what the routine uses (take the DPC off the queue first). From the
// routine itself, or when it does not run, it returns at once. Callable at
// DISPATCH_LEVEL or below.
NTKERNELAPI VOID TvKeWaitForDpc(PKDPC Dpc);
// Threads waiting in TvKeWaitForDpc: a test's routine holds on until it
// sees its owner waiting.
NTKERNELAPI ULONG TvKeDpcWaiters(void);
