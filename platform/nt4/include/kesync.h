// Threads and dispatcher objects: events, mutexes, semaphores, fast
// mutexes, and waiting on them.
//
// A wait blocks the calling thread until its objects are signalled or the
// time-out passes. Time-outs are in 100 ns units: negative relative to now,
// positive an absolute system time, zero a poll, null no limit. Waits at
// DISPATCH_LEVEL must poll (zero time-out); any other wait above APC_LEVEL
// is the bug check IRQL_NOT_LESS_OR_EQUAL. With the manual clock (ketimer.h)
// time moves only when a test advances it, so a wait with a finite non-zero
// time-out on an object that is not signalled returns STATUS_TIMEOUT at
// once, without sleeping and without moving the clock; a wait without
// time-out blocks until another thread signals.
// Alertable waits are accepted; no APCs are ever delivered to them.
#pragma once

#include "keirql.h"
#include "ntlist.h"

typedef LONG KPRIORITY;

// Thread objects are opaque: one per thread that calls into the kernel.
typedef struct _KTHREAD KTHREAD, *PKTHREAD, *PRKTHREAD;
typedef struct _KTHREAD ETHREAD, *PETHREAD;

NTKERNELAPI PKTHREAD NTAPI KeGetCurrentThread(void);
NTKERNELAPI PETHREAD NTAPI PsGetCurrentThread(void);

typedef enum _KOBJECTS {
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    ProcessObject = 3,
    QueueObject = 4,
    SemaphoreObject = 5,
    ThreadObject = 6,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
    DpcObject = 19,
} KOBJECTS;

typedef struct _DISPATCHER_HEADER {
    UCHAR Type;      // KOBJECTS
    UCHAR Absolute;  // timers: due time was absolute
    UCHAR Size;      // object size in 32-bit words
    UCHAR Inserted;  // timers: in the timer queue
    LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;
TV_I386_ASSERT(sizeof(DISPATCHER_HEADER) == 16, "DISPATCHER_HEADER");

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;
TV_I386_ASSERT(sizeof(KEVENT) == 16, "KEVENT");

// SignalState 1 is free; 1 - SignalState is the owner's recursion count.
typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    LIST_ENTRY MutantListEntry;
    PKTHREAD OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;
TV_I386_ASSERT(sizeof(KMUTEX) == 32, "KMUTEX");

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;
TV_I386_ASSERT(sizeof(KSEMAPHORE) == 20, "KSEMAPHORE");

// A wait block; accepted by KeWaitForMultipleObjects for the NT signature,
// not used by this kernel.
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    PKTHREAD Thread;
    PVOID Object;
    struct _KWAIT_BLOCK* NextWaitBlock;
    USHORT WaitKey;
    USHORT WaitType;
} KWAIT_BLOCK, *PKWAIT_BLOCK;
TV_I386_ASSERT(sizeof(KWAIT_BLOCK) == 24, "KWAIT_BLOCK");

typedef enum _WAIT_TYPE { WaitAll = 0, WaitAny = 1 } WAIT_TYPE;

typedef enum _KWAIT_REASON {
    Executive = 0,
    FreePage = 1,
    PageIn = 2,
    PoolAllocation = 3,
    DelayExecution = 4,
    Suspended = 5,
    UserRequest = 6,
    WrExecutive = 7,
} KWAIT_REASON;

#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

// Events.
NTKERNELAPI VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Signals the event and returns its previous state. A notification event
// releases every waiter and stays signalled; a synchronization event
// releases one waiter and is reset by that wait.
NTKERNELAPI LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeResetEvent(PRKEVENT Event);
NTKERNELAPI VOID NTAPI KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG NTAPI KeReadStateEvent(PRKEVENT Event);

// Mutexes: owned by a thread, which may acquire it again (each acquisition
// needs its own release). Releasing a mutex the caller does not own raises
// STATUS_MUTANT_NOT_OWNED (a bug check, see ExRaiseStatus).
NTKERNELAPI VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
// Returns the previous signal state.
NTKERNELAPI LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex);

// Semaphores: a count between 0 and Limit. Releasing beyond the limit
// raises STATUS_SEMAPHORE_LIMIT_EXCEEDED (a bug check, see ExRaiseStatus)
// and leaves the count alone; callers that must survive it compare
// KeReadStateSemaphore with Limit first.
NTKERNELAPI VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// Adds Adjustment to the count and returns the previous count.
NTKERNELAPI LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// Waits on an event, mutex, semaphore or timer. STATUS_SUCCESS when it was
// signalled (and acquired), STATUS_TIMEOUT when the time-out passed first.
NTKERNELAPI NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                 BOOLEAN Alertable, PLARGE_INTEGER Timeout);
// WaitAny: STATUS_WAIT_0 + the index of the first signalled object.
// WaitAll: STATUS_SUCCESS when all were signalled at once (and acquired).
// More than THREAD_WAIT_OBJECTS objects need WaitBlockArray; more than
// MAXIMUM_WAIT_OBJECTS is the bug check MAXIMUM_WAIT_OBJECTS_EXCEEDED.
NTKERNELAPI NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                                    KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                    BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                                    PKWAIT_BLOCK WaitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject

// Suspends the thread for Interval (relative negative or absolute), at
// APC_LEVEL or below. With the manual clock the delay moves the clock on by
// the interval instead of sleeping, firing the timers that fall due and
// running DPCs in the calling thread (as TvKeAdvanceClock).
NTKERNELAPI NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

// Fast mutexes: not recursive; acquiring raises to APC_LEVEL.
typedef struct _FAST_MUTEX {
    LONG Count;
    PKTHREAD Owner;
    ULONG Contention;
    KEVENT Event;
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;
TV_I386_ASSERT(sizeof(FAST_MUTEX) == 32, "FAST_MUTEX");

NTKERNELAPI VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID FASTCALL ExAcquireFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID FASTCALL ExReleaseFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI BOOLEAN FASTCALL ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex);
