// Rules the stand-in checks in the manner of Driver Verifier. A broken
// rule stops the machine with DRIVER_VERIFIER_DETECTED_VIOLATION, the
// rule's number as the first parameter and its name in the stop message:
//
// - TV_VERIFIER_LOCK_ORDER (the deadlock stop, 0x1001): spin locks taken
//   at DISPATCH_LEVEL or below in orders that form a cycle, on any
//   threads: A then B and later B then A, or A then B, B then C and later
//   C then A, of any length. P2 is the lock taken, P3 the one held. A lock
//   that is initialized again, or whose memory is freed, starts afresh.
// - TV_VERIFIER_LOWER_WITH_SPIN_LOCK: KeLowerIrql below DISPATCH_LEVEL
//   while the thread holds a spin lock (P2).
// - TV_VERIFIER_RELEASE_BELOW_DISPATCH: KeReleaseSpinLockFromDpcLevel
//   below DISPATCH_LEVEL (P2 the lock, P3 the IRQL).
// - TV_VERIFIER_ZW_PASSIVE (the IrqlZwPassive rule, 0x2001F): a Zw
//   registry routine or ZwClose of any handle above PASSIVE_LEVEL, APC_LEVEL
//   included (P2 the IRQL, P3 the caller).
// - TV_VERIFIER_PROBE_IRQL: MmProbeAndLockPages of pageable memory (user
//   mode or paged pool) above APC_LEVEL, or of any memory above
//   DISPATCH_LEVEL.
// - TV_VERIFIER_PAGED_AT_DISPATCH: paged pool touched at DISPATCH_LEVEL or
//   above (P2 the address): by the kernel's own routines (spin locks,
//   DPCs, timers, events, interlocked lists), by RtlCopyMemory and its
//   kin, and by TvVerifyResident.
// - TV_VERIFIER_PAGED_CODE: PAGED_CODE() above APC_LEVEL.
// - TV_VERIFIER_FREE_RUNNING_DPC: pool freed while another thread runs a
//   DPC routine whose DPC or context lies in it (P2 the DPC).
// - TV_VERIFIER_FREE_RUNNING_COMPLETION: pool freed while another thread
//   runs an IRP completion routine whose context lies in it.
// - TV_VERIFIER_DISPATCH_HOLDS_SPIN_LOCK: a dispatch routine returned to
//   IoCallDriver holding a spin lock its caller did not hold (P2 the lock,
//   P3 the device, P4 the major function).
// - TV_VERIFIER_POOL_LEFT_AT_UNLOAD (0x62): ZwUnloadDriver ran the driver's
//   unload routine and pool that the driver's image allocated is still
//   allocated (P2 the driver object, P3 the bytes, P4 the blocks); the stop
//   message lists each tag with its blocks and bytes.
//
// Stops of their own codes:
// - DRIVER_VERIFIER_IOMANAGER_VIOLATION with TV_IOVERIFIER_IRQL_CHANGED
//   (0x05): a dispatch routine returned at another IRQL than it was called
//   at (P2 the device, P3 the IRQL before, P4 after).
// - DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS: a driver is
//   unloaded or deleted while an IRP still pends in one of its devices or
//   waits for its completion routine (P1 the IRP, P2 the device, P3 the
//   driver, P4 the major function).
// - TIMER_OR_DPC_INVALID: KeInitializeTimer(Ex) of a timer still armed (P1
//   0, P2 the timer) or KeInitializeDpc of a DPC still queued (P1 1, P2 the
//   DPC); P3 and P4 the range of the object.
#pragma once

#include "ntbase.h"

#define TV_VERIFIER_LOCK_ORDER 0x1001UL
#define TV_VERIFIER_LOWER_WITH_SPIN_LOCK 0x1002UL
#define TV_VERIFIER_RELEASE_BELOW_DISPATCH 0x1003UL
#define TV_VERIFIER_PROBE_IRQL 0x1005UL
#define TV_VERIFIER_PAGED_AT_DISPATCH 0x1006UL
#define TV_VERIFIER_PAGED_CODE 0x1007UL
#define TV_VERIFIER_FREE_RUNNING_DPC 0x1008UL
#define TV_VERIFIER_FREE_RUNNING_COMPLETION 0x1009UL
#define TV_VERIFIER_DISPATCH_HOLDS_SPIN_LOCK 0x100AUL
#define TV_VERIFIER_POOL_LEFT_AT_UNLOAD 0x62UL
#define TV_VERIFIER_ZW_PASSIVE 0x2001FUL

#define TV_IOVERIFIER_IRQL_CHANGED 0x05UL

// Stops the machine when [Address, Address+Length) touches paged pool and
// the thread runs at DISPATCH_LEVEL or above. The address is taken as a
// number: the memory need not hold anything yet.
NTKERNELAPI VOID NTAPI TvVerifyResident(ULONG_PTR Address, SIZE_T Length);
// Stops the machine above APC_LEVEL.
NTKERNELAPI VOID NTAPI TvVerifyPagedCode(void);

// The contract of a routine that may touch paged memory or wait.
#define PAGED_CODE() TvVerifyPagedCode()
