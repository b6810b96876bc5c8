// Interlocked operations and spin locks.
#pragma once

#include "ntlist.h"

// The interlocked routines are the kernel's fastcall exports, as on x86 NT.
// Increment and Decrement return the new value, Exchange and
// ExchangeAdd the old one, CompareExchange the old value of *Destination.
NTKERNELAPI LONG FASTCALL InterlockedIncrement(LONG volatile* Addend);
NTKERNELAPI LONG FASTCALL InterlockedDecrement(LONG volatile* Addend);
NTKERNELAPI LONG FASTCALL InterlockedExchange(LONG volatile* Target, LONG Value);
NTKERNELAPI LONG FASTCALL InterlockedExchangeAdd(LONG volatile* Addend, LONG Value);
NTKERNELAPI LONG FASTCALL InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand);
NTKERNELAPI PVOID FASTCALL InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                                             PVOID Comparand);
NTKERNELAPI PVOID FASTCALL InterlockedExchangePointer(PVOID volatile* Target, PVOID Value);

// Adds Increment to *Addend under Lock; returns the old value.
NTKERNELAPI LARGE_INTEGER NTAPI ExInterlockedAddLargeInteger(PLARGE_INTEGER Addend, LARGE_INTEGER Increment,
                                                             PKSPIN_LOCK Lock);
NTKERNELAPI ULONG NTAPI ExInterlockedAddUlong(PULONG Addend, ULONG Increment, PKSPIN_LOCK Lock);

// Spin locks exclude other threads for real (each thread is a processor).
// A held lock records its holder, so that acquiring a lock one already holds
// (a deadlock on NT) is the bug check SPIN_LOCK_ALREADY_OWNED and releasing
// a lock one does not hold is SPIN_LOCK_NOT_OWNED.
NTKERNELAPI VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL (a bug check above it) and takes the lock.
NTKERNELAPI VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
NTKERNELAPI VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For callers already at DISPATCH_LEVEL or above (a bug check below it).
NTKERNELAPI VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
