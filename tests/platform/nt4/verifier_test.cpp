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
    // The whole structure lives in pool, so that freeing the block frees a DPC. It is non-paged
    // because the routine and the DPC queue use it at DISPATCH_LEVEL.
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(HeldDpc), kTag);
    auto* held = new (block) HeldDpc;
    KeInitializeDpc(&held->Dpc, HeldDpc::Routine, held);
    return held;
}

// Frees the held DPC's memory while another thread runs its routine.
void FreeWhileTheDpcRuns()
{
    // With the manual clock the queued DPC waits for TvKeRunDpcs, so the test decides which thread
    // runs it.
    TvKeSetManualClock(TRUE);
    HeldDpc* held = NewHeldDpc();
    KeInsertQueueDpc(&held->Dpc, nullptr, nullptr);
    std::thread runner([] { TvKeRunDpcs(); });
    while (!held->Entered) std::this_thread::yield();
    // Entered is already true, so the routine is certainly inside its loop when the block goes;
    // this call is where the stop is expected. Nothing sets Release, so joining the runner would
    // never end, and it is detached instead.
    ExFreePool(held);
    runner.detach();
}

// The context counts the steps: 0 is not started, 1 is inside the routine, 2 lets it go. Returning
// STATUS_MORE_PROCESSING_REQUIRED ends completion there, so IoCompleteRequest leaves the IRP to
// its owner.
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
    // IoSetCompletionRoutine writes into the next stack location, so it has to come first. This
    // step then makes that location current, as IoCallDriver would, and IoCompleteRequest finds
    // the routine there.
    IoSetNextIrpStackLocation(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    std::thread completer([irp] { IoCompleteRequest(irp, IO_NO_INCREMENT); });
    while (flags->load() != 1) std::this_thread::yield();
    // The flag is 1, so the other thread is still spinning on this very memory when it is freed.
    ExFreePool(block);
    completer.detach();
}

// Takes `first` then `second` on a thread of its own, and lets both go.
void TakeInOrder(PKSPIN_LOCK first, PKSPIN_LOCK second)
{
    // The thread is joined before the function returns, so two calls never hold locks at the same
    // time and cannot deadlock: only the order is left behind. The first acquire raises to
    // DISPATCH_LEVEL, which the AtDpcLevel calls need.
    std::thread([first, second] {
        KIRQL old;
        KeAcquireSpinLock(first, &old);
        KeAcquireSpinLockAtDpcLevel(second);
        KeReleaseSpinLockFromDpcLevel(second);
        KeReleaseSpinLock(first, old);
    }).join();
}

// Three new locks: 0 before 1, 1 before 2, then `from` before `to`.
void TakeThreeInOrders(KSPIN_LOCK (&locks)[3], int from, int to)
{
    // Initializing a lock drops the orders known for its address, so each call starts afresh. With
    // `from` 2 and `to` 0 the orders run 0, 1, 2 and back to 0, a cycle; with 0 and 2 they agree.
    for (KSPIN_LOCK& lock : locks) KeInitializeSpinLock(&lock);
    TakeInOrder(&locks[0], &locks[1]);
    TakeInOrder(&locks[1], &locks[2]);
    TakeInOrder(&locks[from], &locks[to]);
}

HANDLE OpenMachineKey()
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Registry\\Machine");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    // The status is dropped, so a failed open shows only as a null key. A key that was opened is
    // the caller's to close.
    ZwOpenKey(&key, KEY_READ, &attributes);
    return key;
}

// A driver with one device whose device-control routine is `dispatch`;
// an IRP sent to it, at the IRQL the caller runs at.
PDRIVER_DISPATCH gDispatch;

// An entry routine has no parameter for the dispatch routine, so it is passed through gDispatch,
// which must be set before the driver is created. The device has no name and is reached through
// the driver object.
NTSTATUS NTAPI OneDeviceEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = gDispatch;
    return status;
}

// Builds a one-location IRP with only its major set and sends it at `irql`, the level the dispatch
// routine has to return at. The driver is handed back undeleted, so that a caller can test
// deletion as well.
PDRIVER_OBJECT SendToNewDriver(PDRIVER_DISPATCH dispatch, KIRQL irql)
{
    gDispatch = dispatch;
    PDRIVER_OBJECT driver = nullptr;
    TvIoCreateDriver(u"\\Driver\\Misbehaving", OneDeviceEntry, u"", &driver);
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    KIRQL old;
    KeRaiseIrql(irql, &old);
    IoCallDriver(driver->DeviceObject, irp);
    KeLowerIrql(old);
    return driver;
}

// At namespace scope because the dispatch lambdas capture nothing. Each case that uses it
// initializes it first.
KSPIN_LOCK gKeptLock;

// Googletest runs suites whose names end in DeathTest ahead of the others. Each body is expected
// to stop at its misuse, so it does no cleanup afterwards. The expected text is a regular
// expression, hence the escaped brackets around the stop's parameters.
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
                 // Lock A is free by now, so nothing would really deadlock here. The stop must
                 // come from the recorded order, A before B, and not from a thread that hangs.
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
             // The lock is not acquired first, because KeAcquireSpinLock would raise the IRQL to
             // DISPATCH_LEVEL and the call would then be allowed.
             KeReleaseSpinLockFromDpcLevel(&lock);
         },
         "0x00001003.*KeReleaseSpinLockFromDpcLevel below DISPATCH_LEVEL"},
        {"an order taken again on one thread after the inverse one",
         [] {
             // The thread knew A before B; A made again forgets it, B
             // before A is then a new order, and A before B closes a cycle.
             static KSPIN_LOCK a, b;
             KeInitializeSpinLock(&a);
             KeInitializeSpinLock(&b);
             // Runs on the calling thread, unlike TakeInOrder, which starts a new one each time.
             // One thread thus takes A before B twice, and the second time must be checked afresh
             // although that thread has used the order before.
             auto take = [](PKSPIN_LOCK first, PKSPIN_LOCK second) {
                 KIRQL old;
                 KeAcquireSpinLock(first, &old);
                 KeAcquireSpinLockAtDpcLevel(second);
                 KeReleaseSpinLockFromDpcLevel(second);
                 KeReleaseSpinLock(first, old);
             };
             take(&a, &b);
             KeInitializeSpinLock(&a);
             take(&b, &a);
             take(&a, &b);
         },
         "STOP: 0x000000C4 \\(0x00001001.*spin locks taken in inverse order"},
        {"three locks whose orders form a cycle",
         [] {
             static KSPIN_LOCK locks[3];
             // No pair is taken both ways here, so comparing pairs would find nothing: the stop
             // needs the chain 0, 1, 2 to be followed back to 0.
             TakeThreeInOrders(locks, 2, 0);
         },
         "STOP: 0x000000C4 \\(0x00001001.*spin locks taken in inverse order, closing a cycle"},
        {"registry at DISPATCH_LEVEL",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             OpenMachineKey();
         },
         "STOP: 0x000000C4 \\(0x0002001F,0x00000002.*Zw registry routine or ZwClose above PASSIVE_LEVEL"},
        {"registry at APC_LEVEL, as under a fast mutex",
         [] {
             FAST_MUTEX mutex;
             ExInitializeFastMutex(&mutex);
             // Acquiring a fast mutex raises the IRQL to APC_LEVEL, which is the 1 in the stop's
             // second parameter; the DISPATCH_LEVEL cases show 2.
             ExAcquireFastMutex(&mutex);
             OpenMachineKey();
         },
         "STOP: 0x000000C4 \\(0x0002001F,0x00000001.*Zw registry routine or ZwClose above PASSIVE_LEVEL"},
        {"registry key closed at DISPATCH_LEVEL",
         [] {
             // Opened at PASSIVE_LEVEL, where that is allowed, so the close is the only misuse.
             HANDLE key = OpenMachineKey();
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             ZwClose(key);
         },
         "STOP: 0x000000C4 \\(0x0002001F,0x00000002.*Zw registry routine or ZwClose above PASSIVE_LEVEL"},
        {"DPC initialized again while queued",
         [] {
             // The manual clock keeps the DPC in the queue, so the second initialization is sure
             // to find it there.
             TvKeSetManualClock(TRUE);
             static KDPC dpc;
             KeInitializeDpc(
                 &dpc, [](PKDPC, PVOID, PVOID, PVOID) NTAPI {}, nullptr);
             KeInsertQueueDpc(&dpc, nullptr, nullptr);
             KeInitializeDpc(
                 &dpc, [](PKDPC, PVOID, PVOID, PVOID) NTAPI {}, nullptr);
         },
         "STOP: 0x000000C7 \\(0x00000001.*TIMER_OR_DPC_INVALID"},
        {"timer initialized again while armed",
         [] {
             TvKeSetManualClock(TRUE);
             static KTIMER timer;
             KeInitializeTimer(&timer);
             LARGE_INTEGER due;
             // Negative means relative, in units of 100 ns: 10000 of them are 1 ms. The manual
             // clock keeps the timer from expiring before it is initialized again.
             due.QuadPart = -10000;
             KeSetTimer(&timer, due, nullptr);
             KeInitializeTimer(&timer);
         },
         "STOP: 0x000000C7 \\(0x00000000.*TIMER_OR_DPC_INVALID"},
        {"dispatch routine returns at DISPATCH_LEVEL",
         [] {
             SendToNewDriver(
                 [](PDEVICE_OBJECT, PIRP) NTAPI {
                     KIRQL old;
                     // Called at PASSIVE_LEVEL and left at DISPATCH_LEVEL: these are the 0 and the
                     // 2 that end the expected parameters.
                     KeRaiseIrql(DISPATCH_LEVEL, &old);
                     return STATUS_PENDING;
                 },
                 PASSIVE_LEVEL);
         },
         "STOP: 0x000000C9 \\(0x00000005,0x[0-9A-F]+,0x00000000,0x00000002\\) "
         "DRIVER_VERIFIER_IOMANAGER_VIOLATION: IRQL changed in a dispatch routine"},
        {"dispatch routine returns holding a spin lock, called at DISPATCH_LEVEL",
         [] {
             KeInitializeSpinLock(&gKeptLock);
             SendToNewDriver(
                 [](PDEVICE_OBJECT, PIRP) NTAPI {
                     // The caller is already at DISPATCH_LEVEL, so keeping the lock leaves the
                     // IRQL unchanged and only the lock rule can catch it.
                     KeAcquireSpinLockAtDpcLevel(&gKeptLock);
                     return STATUS_PENDING;
                 },
                 DISPATCH_LEVEL);
         },
         "STOP: 0x000000C4 \\(0x0000100A.*dispatch routine returned holding a spin lock"},
        {"dispatch routine returns holding a spin lock, called at PASSIVE_LEVEL",
         [] {
             KeInitializeSpinLock(&gKeptLock);
             SendToNewDriver(
                 [](PDEVICE_OBJECT, PIRP) NTAPI {
                     KIRQL old;
                     // This acquire also raises the IRQL from 0 to 2, which breaks the IRQL rule
                     // as well. The expected text requires the kept lock to be the one reported.
                     KeAcquireSpinLock(&gKeptLock, &old);
                     return STATUS_PENDING;
                 },
                 PASSIVE_LEVEL);
         },
         "STOP: 0x000000C4 \\(0x0000100A.*dispatch routine returned holding a spin lock"},
        {"driver deleted with an IRP pending in its device",
         [] {
             PDRIVER_OBJECT driver = SendToNewDriver(
                 [](PDEVICE_OBJECT, PIRP irp) NTAPI {
                     IoMarkIrpPending(irp);
                     return STATUS_PENDING;
                 },
                 PASSIVE_LEVEL);
             // The IRP was marked pending and never completed, so it still belongs to the device
             // when the driver goes.
             TvIoDeleteDriver(driver);
         },
         "STOP: 0x000000CE \\(0x[0-9A-F]+,0x[0-9A-F]+,0x[0-9A-F]+,0x0000000E\\) "
         "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS"},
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
             // Reads the last four bytes, 60 to 63 of 64, so the copy stays in bounds and only the
             // IRQL is wrong.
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
             // This page is locked by the MDL, so clearing it is allowed. The next line touches
             // the last byte of the second page, which the MDL does not cover.
             RtlZeroMemory(paged, PAGE_SIZE);
             RtlZeroMemory(paged + 2 * PAGE_SIZE - 1, 1);
         },
         "0x00001006.*paged pool touched"},
        {"paged pool touched after its MDL is unlocked",
         [] {
             void* paged = ExAllocatePoolWithTag(PagedPool, 64, kTag);
             PMDL mdl = IoAllocateMdl(paged, 64, FALSE, FALSE, nullptr);
             MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
             // Memory is resident only while locked: after this call the block is ordinary paged
             // pool again, although the MDL still exists.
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
             // Initializing the lock at PASSIVE_LEVEL is an allowed touch. Acquiring it raises to
             // DISPATCH_LEVEL and uses the lock word there, in memory that may be paged out.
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
    // The second round repeats a known order, which must not count as a new or an inverse one.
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

    // Orders that agree form no cycle: A before B, B before C, A before C.
    KSPIN_LOCK three[3];
    TakeThreeInOrders(three, 0, 2);

    // Registry, ZwClose and a dispatch routine that restores its IRQL and
    // locks, at PASSIVE_LEVEL; a driver deleted once its IRP completed.
    EXPECT_EQ(ZwClose(OpenMachineKey()), STATUS_SUCCESS);
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    PDRIVER_OBJECT driver = SendToNewDriver(
        [](PDEVICE_OBJECT, PIRP irp) NTAPI {
            KIRQL irql;
            KeAcquireSpinLock(&lock, &irql);
            KeReleaseSpinLock(&lock, irql);
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        },
        PASSIVE_LEVEL);
    TvIoDeleteDriver(driver);

    void* paged = ExAllocatePoolWithTag(PagedPool, 64, kTag);
    RtlZeroMemory(paged, 64);
    PAGED_CODE();
    void* resident = ExAllocatePoolWithTag(NonPagedPool, 64, kTag);
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Nine bytes are the eight letters and the terminator.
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
    // The middle page was locked by both MDLs and must stay resident after one lets go, so locks
    // have to be counted and not just flagged.
    MmUnlockPages(part);
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    RtlZeroMemory(locked, kLockedBytes);
    // Starts four bytes before a page boundary, putting four bytes on the first page and five on
    // the second, so a range that crosses pages is checked too.
    RtlCopyMemory(locked + PAGE_SIZE - 4, "resident", 9);
    KeLowerIrql(old);
    // The pages are unlocked before their MDL is freed, and both MDLs are freed before the pool
    // block they describe.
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
    // The return value is the number of DPCs run. The routine has freed its own KDPC by then, so
    // the runner must not touch it after the call.
    EXPECT_EQ(TvKeRunDpcs(), 1u);

    // A DPC that has run and a timer cancelled may be initialized again.
    KDPC ran;
    KeInitializeDpc(
        &ran, [](PKDPC, PVOID, PVOID, PVOID) NTAPI {}, nullptr);
    KeInsertQueueDpc(&ran, nullptr, nullptr);
    EXPECT_EQ(TvKeRunDpcs(), 1u);
    KeInitializeDpc(
        &ran, [](PKDPC, PVOID, PVOID, PVOID) NTAPI {}, nullptr);
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    due.QuadPart = -10000;
    KeSetTimer(&timer, due, nullptr);
    // TRUE means that the timer was still armed. The manual clock makes that certain, since its 1
    // ms cannot run out on its own.
    EXPECT_TRUE(KeCancelTimer(&timer));
    KeInitializeTimer(&timer);
    // The clock mode is shared by the whole process, so it is put back for the tests that follow.
    TvKeSetManualClock(FALSE);
}

// The owner that waits for a DPC routine running on another thread returns
// only once it has returned; the routine holds on until it sees the owner
// waiting. From the routine itself the wait returns at once.
TEST(Verifier, WaitForDpcReturnsOnceTheRoutineHasReturned)
{
    TvKeSetManualClock(TRUE);
    // Static because the DPC routine captures nothing, and reset on the next line because statics
    // keep their values if the test is repeated.
    static std::atomic<bool> entered, sawWaiter, left, giveUp;
    entered = sawWaiter = left = giveUp = false;
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC self, PVOID, PVOID, PVOID) NTAPI {
            // The routine cannot finish while it waits for itself, so this call would hang if the
            // wait did not recognize its own thread.
            TvKeWaitForDpc(self);  // its own: no wait
            entered = true;
            while (TvKeDpcWaiters() == 0 && !giveUp) std::this_thread::yield();
            // The loop ends for one of two reasons: a waiter was seen, or the test gave up. Only
            // the first counts as proof that the owner really waited.
            sawWaiter = !giveUp;
            left = true;
        },
        nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    std::thread runner([] { TvKeRunDpcs(); });
    while (!entered) std::this_thread::yield();
    TvKeWaitForDpc(&dpc);
    // Storing `left` is the routine's last act, so finding it false means that the wait came back
    // too early.
    EXPECT_TRUE(left.load()) << "returned while the routine ran";
    // If the wait did return early, the routine may still be looking for a waiter that will never
    // come. This releases it, so the join ends and the test fails instead of hanging.
    giveUp = true;
    runner.join();
    EXPECT_TRUE(sawWaiter.load());
    EXPECT_EQ(TvKeDpcWaiters(), 0u);
    TvKeWaitForDpc(&dpc);  // not running: at once
    TvKeSetManualClock(FALSE);
}

}  // namespace
