// Time, timers and deferred procedure calls (DPCs), on one of three clocks.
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
// Discrete-event clock (TvKeSetClockMode(TvClockDiscrete)), for the
// simulated machine's roads and the tests that boot it: the dispatcher
// thread runs DPCs and the worker thread runs work items as on the threaded
// clock, but time moves only when every thread the clock knows is blocked
// in a stand-in wait and no DPC is queued: it then jumps to the next due
// timer or wait deadline, never past one, and fires what falls due there:
// the timers first, and once their work is done the waits whose time-out
// falls then, one at a time, oldest first.
// Work takes no time, so a play is bound by the host's work and its result
// does not depend on the host's speed or load. The clock knows the kernel's
// own threads, the thread that chose this clock, every thread that waits in
// the stand-ins or enters the user-mode side (usermode.h), and threads that
// attach themselves (TvKeAttachThread). A thread the clock knows counts as
// running whenever it is not blocked in a stand-in wait: a thread that
// waits outside the stand-ins for something that needs time (a host sleep,
// a spin on the clock) stops the machine. KeStallExecutionProcessor takes no
// time on this clock. A watchdog in wall time stops the process with a
// message naming the threads the clock waits for when the machine makes no
// progress for TvKeSetWatchdog's seconds (30 unless set).
//
// All clocks count from boot; the system time is the real time at which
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
// Busy-waits for the given microseconds on the threaded clock (see above
// for the others).
NTKERNELAPI VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds);

// Stand-in clock control. Switching keeps time continuous.
typedef enum _TV_CLOCK_MODE { TvClockThreaded = 0, TvClockManual = 1, TvClockDiscrete = 2 } TV_CLOCK_MODE;
// Chooses the clock; returns the previous one. Choosing the discrete-event
// clock makes the calling thread known to it.
NTKERNELAPI TV_CLOCK_MODE TvKeSetClockMode(TV_CLOCK_MODE Mode);
NTKERNELAPI TV_CLOCK_MODE TvKeGetClockMode(void);
// What the program runs the machine for, in a few words that name its file
// ("tvsim: playing IN.wav"): the discrete-event clock's message when the
// machine makes no progress begins with it. NULL for none; copied.
NTKERNELAPI VOID TvKeSetStallNote(const char* Note);
// TRUE: the manual clock; FALSE: the threaded clock. Returns whether the
// manual clock was the previous one.
NTKERNELAPI BOOLEAN TvKeSetManualClock(BOOLEAN Manual);
NTKERNELAPI BOOLEAN TvKeIsManualClock(void);
// Manual clock only (a no-op with the others): moves time on by Delta
// (100 ns units), firing due timers and running DPCs in the calling thread
// at DISPATCH_LEVEL. Callable at DISPATCH_LEVEL or below.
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

// Discrete-event clock: a thread outside the stand-ins whose work the
// machine must wait for makes itself known (Name, which must outlive the
// thread, appears in the watchdog's message; null names it by number). It
// stays known until it detaches or ends. Detaching a thread the kernel
// started does nothing.
NTKERNELAPI VOID TvKeAttachThread(PCSTR Name);
NTKERNELAPI VOID TvKeDetachThread(void);
// Starts a program's thread running Body(Context) that the clock knows from
// before this returns until Body has returned, so that the clock cannot move
// before the thread first waits (Name as for TvKeAttachThread). The thread
// must be joined with TvKeJoinThread, which waits for its end in a stand-in
// wait (the clock may move meanwhile) and frees the handle.
NTKERNELAPI PVOID TvKeStartThread(PCSTR Name, VOID (*Body)(PVOID), PVOID Context);
NTKERNELAPI VOID TvKeJoinThread(PVOID Thread);
// Stand-in only: the host cannot give the machine what it needs to run at
// all, What (the address space of its user programs, a thread's stack, a
// block of the program's memory) for the system's Error: a process with
// less memory than the machine needs (a limit on its address space, ulimit
// -v), no fault of the system's that a bug check would name. One line on
// standard error, "PROGRAM: the machine's memory could not be reserved
// (WHAT: WHY); the process needs more memory than it may have (ulimit -v)",
// and the process ends with status 1.
NTKERNELAPI __attribute__((noreturn)) VOID TvKeNoRoom(PCSTR What, int Error);
// Stand-in only: the same for a thread, What (such as "a thread"), that the
// host would not start (Error: pthread_create's). pthread_create gives
// EAGAIN both for the user's limit of processes and threads and for no
// room for the thread's stack: where that limit can bind (a user other
// than root, without CAP_SYS_ADMIN or CAP_SYS_RESOURCE, whose threads are
// at or near it), it is named, "PROGRAM: WHAT could not be started (WHY):
// the user may run no more processes and threads (ulimit -u)"; else as
// TvKeNoRoom for WHAT's stack. Both say the low-resources simulation's line
// (platform/hostmem) before the process ends.
NTKERNELAPI __attribute__((noreturn)) VOID TvKeNoThread(PCSTR What, int Error);
// Stand-in only: whether the user's limit of processes and threads (ulimit
// -u) can be what refused a thread or a process with EAGAIN, by the test
// TvKeNoThread makes; when it cannot, the host's EAGAIN came of memory.
NTKERNELAPI BOOLEAN TvKeProcessLimitBinds(void);
// Known threads that are not blocked in a stand-in wait.
NTKERNELAPI ULONG TvKeRunningThreads(void);
// Seconds of wall time without progress after which the watchdog stops the
// process (exit status 1); 0 turns it off.
NTKERNELAPI VOID TvKeSetWatchdog(ULONG Seconds);
// Test hook: called, when set, by a thread whose blocked wait has ended,
// before the wait returns to its caller.
NTKERNELAPI VOID TvKeSetWaitEndHook(VOID (*Hook)(void));
