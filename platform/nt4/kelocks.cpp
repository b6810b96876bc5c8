// Interlocked operations, spin locks and the interlocked list routines.
#include "kelocks.h"
#include "keinternal.h"
#include "kesync.h"
#include "verifier.h"

#include <sched.h>

namespace {

// A held lock contains its owner's thread address with the low bit set, so it differs from 0, the
// free value, and ownership is a single compare.
ULONG_PTR HolderValue() { return reinterpret_cast<ULONG_PTR>(KeGetCurrentThread()) | 1; }

// Takes the lock for the calling thread without touching the IRQL.
void SpinAcquire(PKSPIN_LOCK lock)
{
    TvVerifyResident(reinterpret_cast<ULONG_PTR>(lock), sizeof *lock);
    const ULONG_PTR me = HolderValue();
    // A relaxed read is enough: only this thread stores its own value, so a match means it already
    // holds the lock and would spin forever.
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == me)
        KeBugCheckEx(SPIN_LOCK_ALREADY_OWNED, reinterpret_cast<ULONG_PTR>(lock), 0, 0, 0);
    for (unsigned spins = 0;; ++spins) {
        // A failed exchange writes the holder's value here, so it must go back to 0 on each pass
        // or the next try would match a held lock.
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            tvke::NoteSpinLockAcquired(lock);
            return;
        }
        // Every thread is a processor here, but the host may have fewer:
        // give the holder a chance to run.
        if (spins % 64 == 63)
            sched_yield();
        else
            __builtin_ia32_pause();
    }
}

void SpinRelease(PKSPIN_LOCK lock)
{
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) != HolderValue())
        KeBugCheckEx(SPIN_LOCK_NOT_OWNED, reinterpret_cast<ULONG_PTR>(lock), *lock, 0, 0);
    // Noted while the lock is still held; after the store another thread may already have taken
    // it.
    tvke::NoteSpinLockReleased(lock);
    // Release order pairs with the acquire in SpinAcquire, so the next holder sees the writes made
    // under the lock.
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

// Holds a spin lock for one list operation.
class ListGuard {
public:
    // The list's head and entry are touched under the lock.
    template <class Head, class Entry = Head>
    ListGuard(PKSPIN_LOCK lock, const Head* head, const Entry* entry = nullptr) : lock_(lock)
    {
        // Head and entry are checked before the lock is taken, so these checks do not run with it
        // held.
        TvVerifyResident(reinterpret_cast<ULONG_PTR>(head), sizeof *head);
        if (entry != nullptr) TvVerifyResident(reinterpret_cast<ULONG_PTR>(entry), sizeof *entry);
        SpinAcquire(lock_);
    }
    ~ListGuard() { SpinRelease(lock_); }
    ListGuard(const ListGuard&) = delete;
    ListGuard& operator=(const ListGuard&) = delete;

private:
    PKSPIN_LOCK lock_;
};

}  // namespace

extern "C" {

LONG FASTCALL InterlockedIncrement(LONG volatile* addend) { return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST); }

LONG FASTCALL InterlockedDecrement(LONG volatile* addend) { return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST); }

LONG FASTCALL InterlockedExchange(LONG volatile* target, LONG value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

LONG FASTCALL InterlockedExchangeAdd(LONG volatile* addend, LONG value)
{
    // Returns the value before the addition, unlike InterlockedIncrement: adding 1 to 5 gives 5
    // here and 6 there.
    return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}

LONG FASTCALL InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand)
{
    // On failure the builtin writes the value it found into comparand; on success comparand
    // already equals the old value. Either way the old value is returned, and a caller detects
    // success by comparing it with the comparand it passed.
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

PVOID FASTCALL InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange, PVOID comparand)
{
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

PVOID FASTCALL InterlockedExchangePointer(PVOID volatile* target, PVOID value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

LARGE_INTEGER NTAPI ExInterlockedAddLargeInteger(PLARGE_INTEGER addend, LARGE_INTEGER increment, PKSPIN_LOCK lock)
{
    // The IRQL stays as the caller has it, because ListGuard goes straight to SpinAcquire.
    ListGuard guard(lock, addend);
    LARGE_INTEGER old = *addend;
    addend->QuadPart += increment.QuadPart;
    return old;
}

ULONG NTAPI ExInterlockedAddUlong(PULONG addend, ULONG increment, PKSPIN_LOCK lock)
{
    ListGuard guard(lock, addend);
    ULONG old = *addend;
    *addend += increment;
    return old;
}

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK spinLock)
{
    // A lock made again (often at the address of one that is gone) has no
    // order yet.
    tvke::ForgetLocks(spinLock, sizeof *spinLock);
    *spinLock = 0;
}

// As on NT, the old level is stored only once the lock is held: callers may
// keep it in the object the lock guards, where a waiter's earlier store
// would overwrite the holder's level.
VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK spinLock, PKIRQL oldIrql)
{
    KIRQL old;
    // The level goes up before the spin, so the lock is never held below DISPATCH_LEVEL on this
    // path; a caller already above that level bugchecks in KeRaiseIrql.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    SpinAcquire(spinLock);
    *oldIrql = old;
}

VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK spinLock, KIRQL newIrql)
{
    // The lock is freed before the level drops; the other order would leave it held below
    // DISPATCH_LEVEL for a moment.
    SpinRelease(spinLock);
    KeLowerIrql(newIrql);
}

VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK spinLock)
{
    if (KeGetCurrentIrql() < DISPATCH_LEVEL)
        KeBugCheckEx(IRQL_NOT_GREATER_OR_EQUAL, KeGetCurrentIrql(), DISPATCH_LEVEL,
                     reinterpret_cast<ULONG_PTR>(spinLock), 0);
    SpinAcquire(spinLock);
}

VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK spinLock)
{
    if (KeGetCurrentIrql() < DISPATCH_LEVEL)
        KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, TV_VERIFIER_RELEASE_BELOW_DISPATCH,
                     reinterpret_cast<ULONG_PTR>(spinLock), KeGetCurrentIrql(), 0);
    SpinRelease(spinLock);
}

PLIST_ENTRY NTAPI ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock)
{
    ListGuard guard(lock, head, entry);
    // Read before the insert, since afterwards head->Flink is the new entry; null tells the caller
    // the list was empty.
    PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
    InsertHeadList(head, entry);
    return first;
}

PLIST_ENTRY NTAPI ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock)
{
    ListGuard guard(lock, head, entry);
    PLIST_ENTRY last = IsListEmpty(head) ? nullptr : head->Blink;
    InsertTailList(head, entry);
    return last;
}

PLIST_ENTRY NTAPI ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock)
{
    ListGuard guard(lock, head);
    // Emptiness is tested first because an empty list's Flink is the head itself, which would come
    // back as if it were an entry.
    return IsListEmpty(head) ? nullptr : RemoveHeadList(head);
}

PSINGLE_LIST_ENTRY NTAPI ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry, PKSPIN_LOCK lock)
{
    ListGuard guard(lock, head, entry);
    PSINGLE_LIST_ENTRY first = head->Next;
    PushEntryList(head, entry);
    return first;
}

PSINGLE_LIST_ENTRY NTAPI ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY head, PKSPIN_LOCK lock)
{
    ListGuard guard(lock, head);
    return PopEntryList(head);
}

PSINGLE_LIST_ENTRY NTAPI ExInterlockedPushEntrySList(PSLIST_HEADER head, PSINGLE_LIST_ENTRY entry, PKSPIN_LOCK lock)
{
    ListGuard guard(lock, head, entry);
    PSINGLE_LIST_ENTRY first = head->Next.Next;
    PushEntryList(&head->Next, entry);
    // Depth follows the number of entries, while Sequence counts changes: a push and a pop leave
    // Depth as it was and Sequence 2 higher.
    ++head->Depth;
    ++head->Sequence;
    return first;
}

PSINGLE_LIST_ENTRY NTAPI ExInterlockedPopEntrySList(PSLIST_HEADER head, PKSPIN_LOCK lock)
{
    ListGuard guard(lock, head);
    PSINGLE_LIST_ENTRY first = PopEntryList(&head->Next);
    // Popping an empty list changes neither counter, which keeps Depth from wrapping below zero.
    if (first != nullptr) {
        --head->Depth;
        ++head->Sequence;
    }
    return first;
}

}  // extern "C"
