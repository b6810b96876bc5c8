// Spin locks, mutexes and semaphores of the platform layer, and the level
// rule of every synchronization, timing and page operation.
#include <atomic>
#include <thread>

#include "fixture.h"
#include "iinterruptsync.h"

namespace {

using SyncTest = LayerTest;

// The handles an operation of the level table works on, made at PASSIVE_LEVEL.
struct Handles {
    // The six handles are made afresh for each case, so an operation that wrongly went through
    // could spoil only its own case.
    void* lock = nullptr;
    void* mutex = nullptr;
    void* sem = nullptr;
    void* timeout = nullptr;
    void* dpc = nullptr;
    void* pages = nullptr;
    // Stays null unless a refused create or register call stores a handle here, which the loop
    // checks after the call.
    void* out = nullptr;
};

// Each case builds a full set of handles, calls one operation at the first level that must refuse
// it, and then uses and destroys every handle. The teardown is part of the test: a refused call
// that had freed, taken or released something would make one of the later calls answer
// differently.
TEST_F(SyncTest, OperationsAboveTheirLevelFailAndDoNothing)
{
    struct Case {
        const char* name;
        // 1 is APC_LEVEL, 2 is DISPATCH_LEVEL and 3 is the first level above that. WaitSemaphore
        // with 2 must therefore fail at DISPATCH_LEVEL, while SignalSemaphore with 3 fails only
        // beyond it.
        KIRQL refused;  // the first level the operation refuses
        std::function<HRESULT(CNTSys*, Handles&)> call;
    } const cases[] = {
        {"CreateSpinLock", 3, [](CNTSys* s, Handles& h) { return s->CreateSpinLock(&h.out, nullptr); }},
        {"DestroySpinLock", 3, [](CNTSys* s, Handles& h) { return s->DestroySpinLock(h.lock); }},
        {"CreateMutex", 1, [](CNTSys* s, Handles& h) { return s->CreateMutex(&h.out); }},
        {"AcquireMutex", 3, [](CNTSys* s, Handles& h) { return s->AcquireMutex(h.mutex); }},
        {"ReleaseMutex", 1, [](CNTSys* s, Handles& h) { return s->ReleaseMutex(h.mutex); }},
        {"WaitMutex", 1, [](CNTSys* s, Handles& h) { return s->WaitMutex(h.mutex); }},
        {"DeleteMutex", 3, [](CNTSys* s, Handles& h) { return s->DeleteMutex(h.mutex); }},
        {"CreateSemaphore", 1, [](CNTSys* s, Handles& h) { return s->CreateSemaphore(&h.out, 1); }},
        {"WaitSemaphore", 2, [](CNTSys* s, Handles& h) { return s->WaitSemaphore(h.sem); }},
        {"SignalSemaphore", 3, [](CNTSys* s, Handles& h) { return s->SignalSemaphore(h.sem); }},
        {"DestroySemaphore", 3, [](CNTSys* s, Handles& h) { return s->DestroySemaphore(h.sem); }},
        {"CreateTimeout", 1, [](CNTSys* s, Handles& h) { return s->CreateTimeout(&h.out); }},
        {"CreateInterruptTimeout", 1, [](CNTSys* s, Handles& h) { return s->CreateInterruptTimeout(&h.out); }},
        {"DestroyTimeout", 3, [](CNTSys* s, Handles& h) { return s->DestroyTimeout(h.timeout); }},
        {"ScheduleTimeout", 3,
         [](CNTSys* s, Handles& h) { return s->ScheduleTimeout(h.timeout, nullptr, nullptr, 1); }},
        {"CreateDpc", 1, [](CNTSys* s, Handles& h) { return s->CreateDpc(&h.out); }},
        {"DestroyDpc", 3, [](CNTSys* s, Handles& h) { return s->DestroyDpc(h.dpc); }},
        {"RegisterInterrupt", 1,
         [](CNTSys* s, Handles& h) {
             // The address of h is no synchroniser, just a pointer that is not null, so the level
             // has to be checked before the object is used. It also has to be checked before the
             // null routine, which at PASSIVE_LEVEL gives E_INVALIDARG.
             return s->RegisterInterrupt(&h.out, reinterpret_cast<IInterruptSync*>(&h), nullptr, nullptr);
         }},
        {"UnregisterInterrupt", 1, [](CNTSys* s, Handles& h) { return s->UnregisterInterrupt(&h); }},
        {"StartInterrupt", 1, [](CNTSys* s, Handles& h) { return s->StartInterrupt(&h); }},
        {"StopInterrupt", 1, [](CNTSys* s, Handles& h) { return s->StopInterrupt(&h); }},
        {"LockPages", 2, [](CNTSys* s, Handles& h) { return s->LockPages(h.pages); }},
        {"UnlockPages", 3, [](CNTSys* s, Handles& h) { return s->UnlockPages(h.pages); }},
        {"FreePages", 3, [](CNTSys* s, Handles& h) { return s->FreePages(h.pages); }},
    };
    for (const auto& c : cases) {
        // The cases share the same checks, so the name in the trace is what tells which operation
        // failed.
        SCOPED_TRACE(c.name);
        Handles h;
        ASSERT_EQ(sys->CreateSpinLock(&h.lock, nullptr), S_OK);
        ASSERT_EQ(sys->CreateMutex(&h.mutex), S_OK);
        ASSERT_EQ(sys->CreateSemaphore(&h.sem, 0), S_OK);
        ASSERT_EQ(sys->CreateTimeout(&h.timeout), S_OK);
        ASSERT_EQ(sys->CreateDpc(&h.dpc), S_OK);
        h.pages = sys->AllocPages(100, 0);
        ASSERT_NE(h.pages, nullptr);
        // The run is locked and, on the next line, the mutex is held, so that UnlockPages and
        // ReleaseMutex would have real work to do if their level check were missing.
        ASSERT_EQ(sys->LockPages(h.pages), S_OK);
        ASSERT_EQ(sys->WaitMutex(h.mutex), S_OK);
        // Counted after the setup, so the handles above are already included and any difference
        // comes from the call under test.
        ULONG blocks = TvPoolOutstandingBlocks(TV_TAG_DDK);
        // Starts as S_OK so that a call that never ran cannot pass for a refused one.
        HRESULT result = S_OK;
        AtLevel(c.refused, [&] { result = c.call(sys, h); });
        EXPECT_EQ(result, TV_E_WRONG_IRQL);
        EXPECT_EQ(h.out, nullptr);
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_DDK), blocks) << "nothing allocated or freed";
        // The mutex is still held once, the run still locked once.
        EXPECT_EQ(sys->ReleaseMutex(h.mutex), S_OK);
        // The second release must fail. If a refused AcquireMutex or WaitMutex had taken the mutex
        // again, the count would be two and this release would succeed.
        EXPECT_EQ(sys->ReleaseMutex(h.mutex), E_FAIL);
        // Unlocked before it is freed. The S_OK from both calls shows that the refused operation
        // neither unlocked nor freed the run.
        EXPECT_EQ(sys->UnlockPages(h.pages), S_OK);
        EXPECT_EQ(sys->FreePages(h.pages), S_OK);
        // These handles must still be valid here. A refused destroy that had worked all the same
        // would already have changed the block count above.
        EXPECT_EQ(sys->DestroySpinLock(h.lock), S_OK);
        EXPECT_EQ(sys->DeleteMutex(h.mutex), S_OK);
        EXPECT_EQ(sys->DestroySemaphore(h.sem), S_OK);
        EXPECT_EQ(sys->DestroyTimeout(h.timeout), S_OK);
        EXPECT_EQ(sys->DestroyDpc(h.dpc), S_OK);
    }
    // Deferred calls are the other way round: scheduled only from DISPATCH_LEVEL up.
    void* dpc = nullptr;
    // Kept apart from the table because its rule has a lower bound instead of an upper one. The
    // null routine does no harm, since neither attempt may queue the call.
    ASSERT_EQ(sys->CreateDpc(&dpc), S_OK);
    for (KIRQL level : {PASSIVE_LEVEL, APC_LEVEL})
        AtLevel(level, [&] { EXPECT_EQ(sys->ScheduleDpc(dpc, nullptr, nullptr), TV_E_WRONG_IRQL); });
    // A refused schedule must not leave the call in the queue, where it would later run with a
    // null routine.
    EXPECT_EQ(TvKeQueuedDpcs(), 0u);
    EXPECT_EQ(sys->DestroyDpc(dpc), S_OK);
}

// Pins the error code of each operation for a null argument. The codes are not uniform:
// CreateSpinLock and CreateSemaphore answer E_HANDLE for a null out pointer, while CreateMutex,
// CreateTimeout and CreateDpc answer E_POINTER, so a common check for all creates would break some
// cases.
TEST_F(SyncTest, NullHandles)
{
    struct Case {
        const char* name;
        HRESULT expected;
        std::function<HRESULT(CNTSys*)> call;
    } const cases[] = {
        {"CreateSpinLock", E_HANDLE, [](CNTSys* s) { return s->CreateSpinLock(nullptr, nullptr); }},
        {"DestroySpinLock", E_HANDLE, [](CNTSys* s) { return s->DestroySpinLock(nullptr); }},
        {"AcquireSpinLock", E_HANDLE, [](CNTSys* s) { return s->AcquireSpinLock(nullptr); }},
        {"ReleaseSpinLock", E_HANDLE, [](CNTSys* s) { return s->ReleaseSpinLock(nullptr); }},
        {"CreateMutex", E_POINTER, [](CNTSys* s) { return s->CreateMutex(nullptr); }},
        {"AcquireMutex", E_HANDLE, [](CNTSys* s) { return s->AcquireMutex(nullptr); }},
        {"ReleaseMutex", E_HANDLE, [](CNTSys* s) { return s->ReleaseMutex(nullptr); }},
        {"WaitMutex", E_HANDLE, [](CNTSys* s) { return s->WaitMutex(nullptr); }},
        {"DeleteMutex", E_HANDLE, [](CNTSys* s) { return s->DeleteMutex(nullptr); }},
        {"CreateSemaphore", E_HANDLE, [](CNTSys* s) { return s->CreateSemaphore(nullptr, 0); }},
        {"WaitSemaphore", E_HANDLE, [](CNTSys* s) { return s->WaitSemaphore(nullptr); }},
        {"SignalSemaphore", E_HANDLE, [](CNTSys* s) { return s->SignalSemaphore(nullptr); }},
        {"DestroySemaphore", E_HANDLE, [](CNTSys* s) { return s->DestroySemaphore(nullptr); }},
        {"CreateTimeout", E_POINTER, [](CNTSys* s) { return s->CreateTimeout(nullptr); }},
        {"DestroyTimeout", E_HANDLE, [](CNTSys* s) { return s->DestroyTimeout(nullptr); }},
        {"ScheduleTimeout", E_HANDLE, [](CNTSys* s) { return s->ScheduleTimeout(nullptr, nullptr, nullptr, 0); }},
        {"CreateDpc", E_POINTER, [](CNTSys* s) { return s->CreateDpc(nullptr); }},
        {"DestroyDpc", E_HANDLE, [](CNTSys* s) { return s->DestroyDpc(nullptr); }},
        {"UnregisterInterrupt", E_HANDLE, [](CNTSys* s) { return s->UnregisterInterrupt(nullptr); }},
        {"StartInterrupt", E_HANDLE, [](CNTSys* s) { return s->StartInterrupt(nullptr); }},
        {"StopInterrupt", E_HANDLE, [](CNTSys* s) { return s->StopInterrupt(nullptr); }},
        {"AckInterrupt", E_HANDLE, [](CNTSys* s) { return s->AckInterrupt(nullptr); }},
        {"GetSystemTime", E_POINTER, [](CNTSys* s) { return s->GetSystemTime(nullptr); }},
        {"FreePages", E_HANDLE, [](CNTSys* s) { return s->FreePages(nullptr); }},
        {"LockPages", E_HANDLE, [](CNTSys* s) { return s->LockPages(nullptr); }},
        {"UnlockPages", E_HANDLE, [](CNTSys* s) { return s->UnlockPages(nullptr); }},
    };
    // EXPECT rather than ASSERT, so one wrong code does not hide the cases after it.
    for (const auto& c : cases) EXPECT_EQ(c.call(sys), c.expected) << c.name;
    // ScheduleDpc is refused below DISPATCH_LEVEL, so its null check is tried at a level where the
    // call is otherwise allowed.
    AtLevel(DISPATCH_LEVEL, [&] { EXPECT_EQ(sys->ScheduleDpc(nullptr, nullptr, nullptr), E_HANDLE); });
}

// A lock runs at the higher of DISPATCH_LEVEL and its device's level: a device at 0 or 2 gives 2,
// one at 5 gives 5 and one at 22 gives 22. Without a device, or with a handleless one, it is
// DISPATCH_LEVEL.
TEST_F(SyncTest, SpinLockRaisesToTheDevicesLevel)
{
    struct Case {
        bool withDevice;
        // Overrides the device's level: with 22 and this flag set the lock is still expected at
        // DISPATCH_LEVEL.
        bool handleless;
        KIRQL deviceIrql;
        KIRQL expected;
    } const cases[] = {
        {false, false, 0, DISPATCH_LEVEL},
        {true, false, 0, DISPATCH_LEVEL},
        {true, false, 2, DISPATCH_LEVEL},
        {true, false, 5, 5},
        {true, false, 22, 22},
        {true, true, 22, DISPATCH_LEVEL},
    };
    for (const auto& c : cases) {
        // KIRQL is a character type, so without the cast the trace would print a control character
        // instead of the number.
        SCOPED_TRACE(int(c.deviceIrql));
        TestDevice device(c.deviceIrql);
        // Set before the lock is created, since creation is the only call that is given the
        // device.
        device.handleless = c.handleless;
        void* lock = nullptr;
        ASSERT_EQ(sys->CreateSpinLock(&lock, c.withDevice ? &device : nullptr), S_OK);
        // Two starting levels show that the release goes back to the level of the acquire and not
        // to a fixed one.
        for (KIRQL from : {PASSIVE_LEVEL, DISPATCH_LEVEL}) {
            AtLevel(from, [&] {
                // A failed ASSERT leaves only this lambda, not the whole test, so the checks after
                // the loop still run.
                ASSERT_EQ(sys->AcquireSpinLock(lock), S_OK);
                EXPECT_EQ(KeGetCurrentIrql(), c.expected);
                EXPECT_EQ(sys->ReleaseSpinLock(lock), S_OK);
                EXPECT_EQ(KeGetCurrentIrql(), from);
            });
        }
        // Above the lock's level: refused, and the lock stays free.
        AtLevel(KIRQL(c.expected + 1), [&] { EXPECT_EQ(sys->AcquireSpinLock(lock), TV_E_WRONG_IRQL); });
        // Taking the lock once more proves that the refused acquire above did not leave it held.
        ASSERT_EQ(sys->AcquireSpinLock(lock), S_OK);
        EXPECT_EQ(sys->ReleaseSpinLock(lock), S_OK);
        EXPECT_EQ(sys->DestroySpinLock(lock), S_OK);
    }
}

// The lock remembers the level it was acquired at and returns to it on release. Returning from
// below would mean raising the level, so the release is refused and the lock stays held until the
// caller is back at a sufficient level.
TEST_F(SyncTest, SpinLockReleaseBelowTheSavedLevelIsRefused)
{
    void* lock = nullptr;
    ASSERT_EQ(sys->CreateSpinLock(&lock, nullptr), S_OK);
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    ASSERT_EQ(sys->AcquireSpinLock(lock), S_OK);  // saves APC_LEVEL
    // Lowers the level by hand while the lock is held, which puts the caller at 0 with a saved
    // level of 1.
    KeLowerIrql(PASSIVE_LEVEL);
    EXPECT_EQ(sys->ReleaseSpinLock(lock), TV_E_WRONG_IRQL);
    // Back to the level the lock was running at. The value written to old is not needed, because
    // the test lowers to named levels.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Succeeds only because the refused release kept both the ownership and the saved level. The
    // check below finds APC_LEVEL, the level before the acquire.
    EXPECT_EQ(sys->ReleaseSpinLock(lock), S_OK);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    // The release ended at APC_LEVEL, so the test itself has to return to PASSIVE_LEVEL, where it
    // started.
    KeLowerIrql(PASSIVE_LEVEL);
    EXPECT_EQ(sys->DestroySpinLock(lock), S_OK);
}

// Masking interrupts raises to CLOCK2_LEVEL, which lies above the level 22 of this lock. Outside a
// masked section an acquire from there is refused; inside one it is accepted and neither acquire
// nor release may lower the level, as that would let interrupts in again.
TEST_F(SyncTest, MaskedSectionsNestAndSpinLocksKeepTheMask)
{
    TestDevice device(22);
    void* lock = nullptr;
    ASSERT_EQ(sys->CreateSpinLock(&lock, &device), S_OK);
    void* outer = sys->DisableAllInterrupts();
    EXPECT_EQ(KeGetCurrentIrql(), CLOCK2_LEVEL);
    // A nested section starts at CLOCK2_LEVEL already, so ending it must not unmask. The tokens
    // are handed back in reverse order, inner before outer.
    void* inner = sys->DisableAllInterrupts();
    EXPECT_EQ(KeGetCurrentIrql(), CLOCK2_LEVEL);
    ASSERT_EQ(sys->AcquireSpinLock(lock), S_OK);
    EXPECT_EQ(KeGetCurrentIrql(), CLOCK2_LEVEL);
    EXPECT_EQ(sys->ReleaseSpinLock(lock), S_OK);
    EXPECT_EQ(KeGetCurrentIrql(), CLOCK2_LEVEL);
    sys->EnableAllInterrupts(inner);
    EXPECT_EQ(KeGetCurrentIrql(), CLOCK2_LEVEL);
    // Only the end of the outermost section brings back the level from before the masking.
    sys->EnableAllInterrupts(outer);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Unmasked again: above the lock's level is refused once more.
    AtLevel(CLOCK2_LEVEL, [&] { EXPECT_EQ(sys->AcquireSpinLock(lock), TV_E_WRONG_IRQL); });
    // A section entered at DISPATCH_LEVEL must end there and not at PASSIVE_LEVEL.
    AtLevel(DISPATCH_LEVEL, [&] {
        void* token = sys->DisableAllInterrupts();
        sys->EnableAllInterrupts(token);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    });
    EXPECT_EQ(sys->DestroySpinLock(lock), S_OK);
}

// AcquireMutex tries once and returns, even at DISPATCH_LEVEL where waiting is not allowed. A
// second thread does the holding, because the owner itself may take the mutex again and would
// never see it as busy.
TEST_F(SyncTest, MutexTriedWithoutWaiting)
{
    void* mutex = nullptr;
    ASSERT_EQ(sys->CreateMutex(&mutex), S_OK);
    // Hands control between the threads: 1 means the holder owns the mutex, 2 tells it to let go.
    std::atomic<int> step{0};
    std::thread holder([&] {
        EXPECT_EQ(sys->WaitMutex(mutex), S_OK);
        step = 1;
        while (step != 2) std::this_thread::yield();
        // Released on the holder's own thread, since a release by any other thread fails.
        EXPECT_EQ(sys->ReleaseMutex(mutex), S_OK);
    });
    while (step != 1) std::this_thread::yield();
    // If this call waited, the test would hang: the holder lets go only at step 2, which is set
    // further down.
    EXPECT_EQ(sys->AcquireMutex(mutex), E_FAIL) << "held by another thread";
    AtLevel(DISPATCH_LEVEL, [&] { EXPECT_EQ(sys->AcquireMutex(mutex), E_FAIL); });
    EXPECT_EQ(sys->ReleaseMutex(mutex), E_FAIL) << "only the owner releases";
    step = 2;
    // Joining first makes sure the release has happened before the mutex is tried again.
    holder.join();
    // Taken at DISPATCH_LEVEL and kept after the level drops. With the next acquire the count is
    // two, so two releases succeed and the third fails.
    AtLevel(DISPATCH_LEVEL, [&] { EXPECT_EQ(sys->AcquireMutex(mutex), S_OK); });
    EXPECT_EQ(sys->AcquireMutex(mutex), S_OK) << "the owner takes it again";
    EXPECT_EQ(sys->ReleaseMutex(mutex), S_OK);
    EXPECT_EQ(sys->ReleaseMutex(mutex), S_OK);
    EXPECT_EQ(sys->ReleaseMutex(mutex), E_FAIL) << "every acquisition released";
    EXPECT_EQ(sys->DeleteMutex(mutex), S_OK);
}

TEST_F(SyncTest, MutexWaitedTwiceNeedsTwoReleases)
{
    void* mutex = nullptr;
    ASSERT_EQ(sys->CreateMutex(&mutex), S_OK);
    EXPECT_EQ(sys->WaitMutex(mutex), S_OK);
    EXPECT_EQ(sys->WaitMutex(mutex), S_OK);
    // Tries the mutex from a new thread, since the owner's own attempt would succeed whatever the
    // count. It gives the mutex back if it got it, so the mutex is free when it is deleted.
    auto triedElsewhere = [&] {
        HRESULT result = S_OK;
        std::thread other([&] {
            result = sys->AcquireMutex(mutex);
            if (result == S_OK) sys->ReleaseMutex(mutex);
        });
        // The join also orders the plain write to result before the read that follows.
        other.join();
        return result;
    };
    EXPECT_EQ(sys->ReleaseMutex(mutex), S_OK);
    // Two waits less one release leave a count of one, so another thread is still shut out.
    EXPECT_EQ(triedElsewhere(), E_FAIL);
    EXPECT_EQ(sys->ReleaseMutex(mutex), S_OK);
    EXPECT_EQ(triedElsewhere(), S_OK);
    EXPECT_EQ(sys->DeleteMutex(mutex), S_OK);
}

// Follows the count through waits and signals: 2 after creation, 0 after two waits, then one
// signal used up by the waiting thread and one left over.
TEST_F(SyncTest, SemaphoreWaitsAndSignals)
{
    void* sem = nullptr;
    ASSERT_EQ(sys->CreateSemaphore(&sem, 2), S_OK);
    EXPECT_EQ(sys->WaitSemaphore(sem), S_OK);
    AtLevel(APC_LEVEL, [&] { EXPECT_EQ(sys->WaitSemaphore(sem), S_OK); });
    // Reads the handle as a KSEMAPHORE, so the layer must keep the kernel object at the very
    // address it hands out.
    EXPECT_EQ(KeReadStateSemaphore(static_cast<PKSEMAPHORE>(sem)), 0);
    std::atomic<bool> woke{false};
    // The thread may reach its wait before or after the signal. Both orders end the same way, so
    // no handshake is needed.
    std::thread waiter([&] {
        EXPECT_EQ(sys->WaitSemaphore(sem), S_OK);
        woke = true;
    });
    AtLevel(DISPATCH_LEVEL, [&] { EXPECT_EQ(sys->SignalSemaphore(sem), S_OK); });
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(sys->SignalSemaphore(sem), S_OK);
    // A count of 1 and not 2 shows that the waiting thread consumed the first signal.
    EXPECT_EQ(KeReadStateSemaphore(static_cast<PKSEMAPHORE>(sem)), 1);
    EXPECT_EQ(sys->DestroySemaphore(sem), S_OK);
}

// The largest count is 0x7FFFFFFF. Starting at 0x7FFFFFFE one signal fits, starting at the limit
// none does, and 0x80000000 is refused at creation.
TEST_F(SyncTest, SemaphoreAtItsLimit)
{
    struct Case {
        ULONG initial;
        HRESULT create;
        // Not looked at in the last case, where creation fails and the loop moves on.
        HRESULT signal;
    } const cases[] = {
        {0x7FFFFFFE, S_OK, S_OK},
        {0x7FFFFFFF, S_OK, E_FAIL},
        {0x80000000, E_INVALIDARG, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial);
        void* sem = nullptr;
        ASSERT_EQ(sys->CreateSemaphore(&sem, c.initial), c.create);
        if (c.create != S_OK) {
            EXPECT_EQ(sem, nullptr);
            continue;
        }
        EXPECT_EQ(sys->SignalSemaphore(sem), c.signal);
        // Both remaining cases end at the limit, one by a signal that fitted and one by a signal
        // that changed nothing.
        EXPECT_EQ(KeReadStateSemaphore(static_cast<PKSEMAPHORE>(sem)), 0x7FFFFFFF);
        EXPECT_EQ(sys->SignalSemaphore(sem), E_FAIL);
        EXPECT_EQ(sys->DestroySemaphore(sem), S_OK);
    }
}

}  // namespace

namespace {

// Makes the next pool allocation fail in front of each create call and checks that the caller gets
// E_OUTOFMEMORY and no half-made handle.
TEST_F(SyncTest, ShortOfMemory)
{
    struct Case {
        const char* name;
        std::function<HRESULT(CNTSys*, void**)> create;
    } const cases[] = {
        {"CreateSpinLock", [](CNTSys* s, void** out) { return s->CreateSpinLock(out, nullptr); }},
        {"CreateMutex", [](CNTSys* s, void** out) { return s->CreateMutex(out); }},
        {"CreateSemaphore", [](CNTSys* s, void** out) { return s->CreateSemaphore(out, 0); }},
        {"CreateTimeout", [](CNTSys* s, void** out) { return s->CreateTimeout(out); }},
        {"CreateDpc", [](CNTSys* s, void** out) { return s->CreateDpc(out); }},
    };
    for (const auto& c : cases) {
        // Its own address serves as a marker that is not null, so a create that stored null on
        // failure would be noticed.
        void* out = &out;
        TvPoolFailNextAllocations(1);
        EXPECT_EQ(c.create(sys, &out), E_OUTOFMEMORY) << c.name;
        EXPECT_EQ(out, &out) << c.name << ": untouched";
        // The armed failure must have been used up. Otherwise the create never asked the pool, and
        // the failure would hit the next case instead.
        EXPECT_EQ(TvPoolPendingFailures(), 0u);
    }
    TvPoolFailNextAllocations(1);
    // AllocPages returns the run itself, so null is its only way to report the failure.
    EXPECT_EQ(sys->AllocPages(100, 0), nullptr);

    // A lock whose descriptor list cannot be made is out of memory and
    // leaves the run unlocked.
    void* run = sys->AllocPages(100, 0);
    ASSERT_NE(run, nullptr);
    // Armed only after the run exists, so that the failure hits the allocation inside LockPages.
    TvPoolFailNextAllocations(1);
    EXPECT_EQ(sys->LockPages(run), E_OUTOFMEMORY);
    EXPECT_EQ(sys->FreePages(run), S_OK) << "not locked";
}

}  // namespace
