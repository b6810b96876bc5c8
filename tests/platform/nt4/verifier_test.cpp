// The verifier's rules: each misuse stops the machine with the rule named;
// what the rules allow runs on; and the wait for a DPC routine that another
// thread runs.
#include "ntkern.h"
#include "stopcases.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

const ULONG kTag = 0x74736554;  // 'Test'

// A DPC in pool whose routine holds on until Release is set.
struct HeldDpc {
    KDPC Dpc;
    std::atomic<bool> Entered{false};
    std::atomic<bool> Release{false};

    static VOID NTAPI Routine(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<HeldDpc*>(context);
        self->Entered = true;
        while (!self->Release) std::this_thread::yield();
    }
};

HeldDpc* NewHeldDpc()
{
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(HeldDpc), kTag);
    auto* held = new (block) HeldDpc;
    KeInitializeDpc(&held->Dpc, HeldDpc::Routine, held);
    return held;
}

// Frees the held DPC's memory while another thread runs its routine.
void FreeWhileTheDpcRuns()
{
    TvKeSetManualClock(TRUE);
    HeldDpc* held = NewHeldDpc();
    KeInsertQueueDpc(&held->Dpc, nullptr, nullptr);
    std::thread runner([] { TvKeRunDpcs(); });
    while (!held->Entered) std::this_thread::yield();
    ExFreePool(held);
    runner.detach();
}

NTSTATUS NTAPI HoldingCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto* flags = static_cast<std::atomic<int>*>(context);
    flags->store(1);
    while (flags->load() != 2) std::this_thread::yield();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Frees a completion routine's context while another thread runs it.
void FreeWhileTheCompletionRuns()
{
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(std::atomic<int>), kTag);
    auto* flags = new (block) std::atomic<int>(0);
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetCompletionRoutine(irp, HoldingCompletion, flags, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    std::thread completer([irp] { IoCompleteRequest(irp, IO_NO_INCREMENT); });
    while (flags->load() != 1) std::this_thread::yield();
    ExFreePool(block);
    completer.detach();
}

TEST(VerifierDeathTest, EachRuleStopsTheMachineByName)
{
    static const StopCase cases[] = {
        {"inverse lock order",
         [] {
             static KSPIN_LOCK a, b;
             KeInitializeSpinLock(&a);
             KeInitializeSpinLock(&b);
             KIRQL old;
             KeAcquireSpinLock(&a, &old);
             KeAcquireSpinLockAtDpcLevel(&b);
             KeReleaseSpinLockFromDpcLevel(&b);
             KeReleaseSpinLock(&a, old);
             // Another thread, later: B then A.
             std::thread([] {
                 KIRQL irql;
                 KeAcquireSpinLock(&b, &irql);
                 KeAcquireSpinLockAtDpcLevel(&a);
             }).join();
         },
         "STOP: 0x000000C4 \\(0x00001001.*DRIVER_VERIFIER_DETECTED_VIOLATION: spin locks taken in inverse order"},
        {"lowered to PASSIVE_LEVEL with a spin lock held",
         [] {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             KIRQL old;
             KeAcquireSpinLock(&lock, &old);
             KeLowerIrql(PASSIVE_LEVEL);
         },
         "0x00001002.*IRQL lowered below DISPATCH_LEVEL with a spin lock held"},
        {"released from DPC level at PASSIVE_LEVEL",
         [] {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             KeReleaseSpinLockFromDpcLevel(&lock);
         },
         "0x00001003.*KeReleaseSpinLockFromDpcLevel below DISPATCH_LEVEL"},
        {"registry at DISPATCH_LEVEL",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             UNICODE_STRING name;
             RtlInitUnicodeString(&name, u"\\Registry\\Machine");
             OBJECT_ATTRIBUTES attributes;
             InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
             HANDLE key;
             ZwOpenKey(&key, KEY_READ, &attributes);
         },
         "0x00001004.*registry routine at DISPATCH_LEVEL or above"},
        {"user pages probed at DISPATCH_LEVEL",
         [] {
             PVOID user = TvUserAlloc(PAGE_SIZE);
             PMDL mdl = IoAllocateMdl(user, PAGE_SIZE, FALSE, FALSE, nullptr);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
         },
         "0x00001005.*pages probed and locked at too high an IRQL"},
        {"paged pool copied at DISPATCH_LEVEL",
         [] {
             void* paged = ExAllocatePoolWithTag(PagedPool, 64, kTag);
             char local[64] = {};
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             RtlCopyMemory(local, static_cast<char*>(paged) + 60, 4);
         },
         "0x00001006.*paged pool touched at DISPATCH_LEVEL or above"},
        {"paged pool past the pages an MDL locks",
         [] {
             auto* paged = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, 2 * PAGE_SIZE, kTag));
             PMDL mdl = IoAllocateMdl(paged, PAGE_SIZE, FALSE, FALSE, nullptr);
             MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             RtlZeroMemory(paged, PAGE_SIZE);
             RtlZeroMemory(paged + 2 * PAGE_SIZE - 1, 1);
         },
         "0x00001006.*paged pool touched"},
        {"paged pool touched after its MDL is unlocked",
         [] {
             void* paged = ExAllocatePoolWithTag(PagedPool, 64, kTag);
             PMDL mdl = IoAllocateMdl(paged, 64, FALSE, FALSE, nullptr);
             MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
             MmUnlockPages(mdl);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             RtlZeroMemory(paged, 64);
         },
         "0x00001006.*paged pool touched"},
        {"spin lock in paged pool",
         [] {
             auto* lock = static_cast<PKSPIN_LOCK>(ExAllocatePoolWithTag(PagedPool, sizeof(KSPIN_LOCK), kTag));
             KeInitializeSpinLock(lock);
             KIRQL old;
             KeAcquireSpinLock(lock, &old);
         },
         "0x00001006.*paged pool touched"},
        {"paged code at DISPATCH_LEVEL",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             PAGED_CODE();
         },
         "0x00001007.*paged code above APC_LEVEL"},
        {"memory freed while another thread runs its DPC", FreeWhileTheDpcRuns,
         "0x00001008.*memory freed while another thread runs its DPC routine"},
        {"context freed while another thread runs its completion routine", FreeWhileTheCompletionRuns,
         "0x00001009.*memory freed while another thread runs its completion routine"},
    };
    ExpectStops(cases);
}

// What the rules allow: the same order again, an order forgotten with its
// lock, paged pool and probes at PASSIVE_LEVEL, non-paged pool and locked
// paged pool at DISPATCH_LEVEL, and a DPC routine that frees its own DPC.
TEST(Verifier, AllowedUsesRunOn)
{
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KIRQL old;
    for (int i = 0; i < 2; ++i) {
        KeAcquireSpinLock(&a, &old);
        KeAcquireSpinLockAtDpcLevel(&b);
        KeReleaseSpinLockFromDpcLevel(&b);
        KeReleaseSpinLock(&a, old);
    }
    // The same address made into a new lock has no order yet.
    KeInitializeSpinLock(&a);
    KeAcquireSpinLock(&b, &old);
    KeAcquireSpinLockAtDpcLevel(&a);
    KeReleaseSpinLockFromDpcLevel(&a);
    KeReleaseSpinLock(&b, old);

    void* paged = ExAllocatePoolWithTag(PagedPool, 64, kTag);
    RtlZeroMemory(paged, 64);
    PAGED_CODE();
    void* resident = ExAllocatePoolWithTag(NonPagedPool, 64, kTag);
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    RtlCopyMemory(resident, "resident", 9);
    KeLowerIrql(old);
    // Paged pool whose pages an MDL holds locked is resident, here two
    // MDLs over one block, one unlocked before the other.
    const ULONG kLockedBytes = 3 * PAGE_SIZE;
    auto* locked = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, kLockedBytes, kTag));
    PMDL whole = IoAllocateMdl(locked, kLockedBytes, FALSE, FALSE, nullptr);
    PMDL part = IoAllocateMdl(locked + PAGE_SIZE, PAGE_SIZE, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(part, KernelMode, IoReadAccess);
    MmProbeAndLockPages(whole, KernelMode, IoWriteAccess);
    MmUnlockPages(part);
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    RtlZeroMemory(locked, kLockedBytes);
    RtlCopyMemory(locked + PAGE_SIZE - 4, "resident", 9);
    KeLowerIrql(old);
    MmUnlockPages(whole);
    IoFreeMdl(part);
    IoFreeMdl(whole);
    ExFreePool(locked);
    ExFreePool(paged);
    ExFreePool(resident);

    TvKeSetManualClock(TRUE);
    auto* dpc = static_cast<PKDPC>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC), kTag));
    KeInitializeDpc(
        dpc, [](PKDPC self, PVOID, PVOID, PVOID) NTAPI { ExFreePool(self); }, nullptr);
    KeInsertQueueDpc(dpc, nullptr, nullptr);
    EXPECT_EQ(TvKeRunDpcs(), 1u);
    TvKeSetManualClock(FALSE);
}

// The owner that waits for a DPC routine running on another thread returns
// only once it has returned; the routine holds on until it sees the owner
// waiting. From the routine itself the wait returns at once.
TEST(Verifier, WaitForDpcReturnsOnceTheRoutineHasReturned)
{
    TvKeSetManualClock(TRUE);
    static std::atomic<bool> entered, sawWaiter, left, giveUp;
    entered = sawWaiter = left = giveUp = false;
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC self, PVOID, PVOID, PVOID) NTAPI {
            TvKeWaitForDpc(self);  // its own: no wait
            entered = true;
            while (TvKeDpcWaiters() == 0 && !giveUp) std::this_thread::yield();
            sawWaiter = !giveUp;
            left = true;
        },
        nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    std::thread runner([] { TvKeRunDpcs(); });
    while (!entered) std::this_thread::yield();
    TvKeWaitForDpc(&dpc);
    EXPECT_TRUE(left.load()) << "returned while the routine ran";
    giveUp = true;
    runner.join();
    EXPECT_TRUE(sawWaiter.load());
    EXPECT_EQ(TvKeDpcWaiters(), 0u);
    TvKeWaitForDpc(&dpc);  // not running: at once
    TvKeSetManualClock(FALSE);
}

}  // namespace
