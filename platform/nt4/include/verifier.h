// Rules the stand-in checks in the manner of Driver Verifier. A broken
// rule stops the machine with DRIVER_VERIFIER_DETECTED_VIOLATION, the
// rule's number as the first parameter and its name in the stop message:
//
// - TV_VERIFIER_LOCK_ORDER: two spin locks taken at DISPATCH_LEVEL or
//   below in one order (A then B) and later in the other (B then A), on
//   any threads. P2 is the lock taken, P3 the one held. A lock that is
//   initialized again, or whose memory is freed, starts afresh.
// - TV_VERIFIER_LOWER_WITH_SPIN_LOCK: KeLowerIrql below DISPATCH_LEVEL
//   while the thread holds a spin lock (P2).
// - TV_VERIFIER_RELEASE_BELOW_DISPATCH: KeReleaseSpinLockFromDpcLevel
//   below DISPATCH_LEVEL (P2 the lock, P3 the IRQL).
// - TV_VERIFIER_REGISTRY_IRQL: a registry routine at DISPATCH_LEVEL or above.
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
#pragma once

#include "ntbase.h"

#define TV_VERIFIER_LOCK_ORDER 0x1001UL
#define TV_VERIFIER_LOWER_WITH_SPIN_LOCK 0x1002UL
#define TV_VERIFIER_RELEASE_BELOW_DISPATCH 0x1003UL
#define TV_VERIFIER_REGISTRY_IRQL 0x1004UL
#define TV_VERIFIER_PROBE_IRQL 0x1005UL
#define TV_VERIFIER_PAGED_AT_DISPATCH 0x1006UL
#define TV_VERIFIER_PAGED_CODE 0x1007UL
#define TV_VERIFIER_FREE_RUNNING_DPC 0x1008UL
#define TV_VERIFIER_FREE_RUNNING_COMPLETION 0x1009UL

// Stops the machine when [Address, Address+Length) touches paged pool and
// the thread runs at DISPATCH_LEVEL or above. The address is taken as a
// number: the memory need not hold anything yet.
NTKERNELAPI VOID NTAPI TvVerifyResident(ULONG_PTR Address, SIZE_T Length);
// Stops the machine above APC_LEVEL.
NTKERNELAPI VOID NTAPI TvVerifyPagedCode(void);

// The contract of a routine that may touch paged memory or wait.
#define PAGED_CODE() TvVerifyPagedCode()
