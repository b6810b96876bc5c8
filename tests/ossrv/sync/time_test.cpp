// Timeouts, deferred calls, interrupt registration and the millisecond clock
// of the platform layer, on the kernel's manual clock and the HAL's IRQ lines.
#include <atomic>
#include <thread>
#include <vector>

#include "fixture.h"
#include "iinterruptsync.h"

namespace {

using TimeTest = LayerTest;

const ULONGLONG MS = 10000;  // 100 ns units

// What the layer's routines were called with, and at which level.
struct Call {
    // 1 for RoutineA, 2 for RoutineB.
    int routine;
    void* context;
    KIRQL irql;
};
// Shared by both routines and the tests that use them, in order of the calls. It has no lock, and
// each of these tests clears it before arming anything, because entries of an earlier test would
// still be there.
std::vector<Call> g_calls;

void STDMETHODCALLTYPE RoutineA(void* context) { g_calls.push_back({1, context, KeGetCurrentIrql()}); }
void STDMETHODCALLTYPE RoutineB(void* context) { g_calls.push_back({2, context, KeGetCurrentIrql()}); }

// Time moves only when the test advances the manual clock, so each expiry can be checked on both
// sides of its due time.
TEST_F(TimeTest, TimeoutsScheduledCancelledAndRescheduled)
{
    g_calls.clear();
    void* timer = nullptr;
    void* other = nullptr;
    ASSERT_EQ(sys->CreateTimeout(&timer), S_OK);
    ASSERT_EQ(sys->CreateInterruptTimeout(&other), S_OK);

    ASSERT_EQ(sys->ScheduleTimeout(timer, RoutineA, &g_calls, 10), S_OK);
    // One millisecond short of the 10 asked for, so a timeout that rounds down would show here.
    TvKeAdvanceClock(9 * MS);
    EXPECT_TRUE(g_calls.empty());
    TvKeAdvanceClock(1 * MS);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].routine, 1);
    EXPECT_EQ(g_calls[0].context, &g_calls);
    EXPECT_EQ(g_calls[0].irql, DISPATCH_LEVEL);
    // Ten times the interval passes without a second call.
    TvKeAdvanceClock(100 * MS);
    EXPECT_EQ(g_calls.size(), 1u) << "one expiry, no period";

    // Re-armed while pending: the new time and routine replace the old.
    g_calls.clear();
    ASSERT_EQ(sys->ScheduleTimeout(timer, RoutineA, nullptr, 10), S_OK);
    // At 5 ms the timeout is armed again for 10 ms, which moves its end from 10 to 15. The advance
    // by 6 reaches 11, past the old end with no call, and the advance by 4 reaches 15, where only
    // RoutineB runs.
    TvKeAdvanceClock(5 * MS);
    AtLevel(DISPATCH_LEVEL, [&] { ASSERT_EQ(sys->ScheduleTimeout(timer, RoutineB, timer, 10), S_OK); });
    TvKeAdvanceClock(6 * MS);
    EXPECT_TRUE(g_calls.empty());
    TvKeAdvanceClock(4 * MS);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].routine, 2);
    EXPECT_EQ(g_calls[0].context, timer);

    // Zero milliseconds: the next tick. The interrupt timeouts are the same.
    g_calls.clear();
    ASSERT_EQ(sys->ScheduleInterruptTimeout(other, RoutineA, other, 0), S_OK);
    // Advancing by nothing still handles what is already due, so a timeout of zero runs without
    // time passing.
    TvKeAdvanceClock(0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].context, other);

    // Destroying an armed timeout cancels it.
    g_calls.clear();
    ASSERT_EQ(sys->ScheduleTimeout(timer, RoutineA, nullptr, 10), S_OK);
    ASSERT_EQ(sys->ScheduleInterruptTimeout(other, RoutineA, nullptr, 10), S_OK);
    // Both are known to be pending here, so the zero after the two destroys comes from cancelling
    // and not from expiry.
    EXPECT_EQ(TvKeArmedTimers(), 2u);
    EXPECT_EQ(sys->DestroyTimeout(timer), S_OK);
    AtLevel(DISPATCH_LEVEL, [&] { EXPECT_EQ(sys->DestroyInterruptTimeout(other), S_OK); });
    EXPECT_EQ(TvKeArmedTimers(), 0u);
    // Goes well past the 10 ms of both, to show that no routine is left to run.
    TvKeAdvanceClock(20 * MS);
    EXPECT_TRUE(g_calls.empty());
}

// A deferred call has one place in the queue. Scheduling it again while queued succeeds and
// replaces the routine and context, but adds no second run.
TEST_F(TimeTest, DeferredCallScheduledTwiceRunsOnce)
{
    g_calls.clear();
    void* dpc = nullptr;
    ASSERT_EQ(sys->CreateDpc(&dpc), S_OK);
    // Both schedules happen before the queue is run. ScheduleDpc also fails below DISPATCH_LEVEL,
    // so the level has to be raised.
    AtLevel(DISPATCH_LEVEL, [&] {
        EXPECT_EQ(sys->ScheduleDpc(dpc, RoutineA, nullptr), S_OK);
        EXPECT_EQ(sys->ScheduleDpc(dpc, RoutineB, dpc), S_OK);
    });
    EXPECT_EQ(TvKeQueuedDpcs(), 1u);
    EXPECT_EQ(TvKeRunDpcs(), 1u);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].routine, 2) << "the routine stored last";
    EXPECT_EQ(g_calls[0].context, dpc);
    EXPECT_EQ(g_calls[0].irql, DISPATCH_LEVEL);

    // Queued again after running; destroying it takes it off the queue.
    AtLevel(DISPATCH_LEVEL, [&] { EXPECT_EQ(sys->ScheduleDpc(dpc, RoutineA, nullptr), S_OK); });
    EXPECT_EQ(sys->DestroyDpc(dpc), S_OK);
    EXPECT_EQ(TvKeQueuedDpcs(), 0u);
    EXPECT_EQ(TvKeRunDpcs(), 0u);
    // Still the one call from the first half: the destroyed deferred call never ran.
    EXPECT_EQ(g_calls.size(), 1u);
}

// A routine that another thread already runs when its handle is destroyed:
// the destroy returns only after the routine did, since the caller frees
// what the routine uses next. The routine holds on until it sees the
// destroy waiting for it, or gives up once the destroy came back without.
struct HeldRoutine {
    // The flags are atomic because the routine runs on the dispatcher thread while the test reads
    // and sets them from its own.
    std::atomic<bool> entered{false}, giveUp{false}, sawWait{false}, left{false};

    static void STDMETHODCALLTYPE Run(void* context)
    {
        auto* self = static_cast<HeldRoutine*>(context);
        // Tells the test that the routine is running, so the destroy can no longer just take it
        // off the queue.
        self->entered = true;
        while (TvKeDpcWaiters() == 0 && !self->giveUp) std::this_thread::yield();
        // True only if the loop ended because a waiter was seen. The test sets giveUp only after
        // the destroy has returned.
        self->sawWait = !self->giveUp;
        // Written last, so a destroy that returns with this still false did not wait for the
        // routine.
        self->left = true;
    }
};

// Runs the same race for a deferred call and a timeout. The dispatcher thread enters the routine,
// the test destroys the handle meanwhile, and the routine leaves only once it sees that wait.
TEST_F(TimeTest, DestroyWaitsForARoutineAlreadyRunning)
{
    struct Case {
        const char* name;
        HRESULT (*arm)(CNTSys*, void**, HeldRoutine*);  // creates the handle and queues the routine
        HRESULT (*destroy)(CNTSys*, void*);
    };
    const Case cases[] = {
        {"deferred call",
         [](CNTSys* s, void** h, HeldRoutine* r) {
             HRESULT hr = s->CreateDpc(h);
             // Scheduling needs DISPATCH_LEVEL. The routine does not run here but stays queued
             // until the dispatcher thread advances the clock.
             if (SUCCEEDED(hr)) AtLevel(DISPATCH_LEVEL, [&] { hr = s->ScheduleDpc(*h, HeldRoutine::Run, r); });
             return hr;
         },
         [](CNTSys* s, void* h) { return s->DestroyDpc(h); }},
        {"timeout",
         [](CNTSys* s, void** h, HeldRoutine* r) {
             HRESULT hr = s->CreateTimeout(h);
             // Zero milliseconds makes it due at once, so the dispatcher's advance by nothing is
             // enough to run it.
             if (SUCCEEDED(hr)) hr = s->ScheduleTimeout(*h, HeldRoutine::Run, r, 0);
             return hr;
         },
         [](CNTSys* s, void* h) { return s->DestroyTimeout(h); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldRoutine routine;
        void* handle = nullptr;
        ASSERT_EQ(c.arm(sys, &handle, &routine), S_OK);
        // A thread of its own is needed, because the routine keeps it busy until the destroy on
        // the test's thread is waiting.
        std::thread dispatcher([] { TvKeAdvanceClock(0); });
        while (!routine.entered) std::this_thread::yield();
        EXPECT_EQ(c.destroy(sys, handle), S_OK);
        // Checked before giveUp is set. In the other order the routine could finish because of
        // giveUp and hide a destroy that did not wait.
        EXPECT_TRUE(routine.left) << "destroyed while the routine ran";
        // Lets the routine end even when the destroy came back early, so a failure is reported
        // instead of the join hanging.
        routine.giveUp = true;
        dispatcher.join();
        EXPECT_TRUE(routine.sawWait);
    }
}

TEST_F(TimeTest, SystemTimeIsThePerformanceCounterInMilliseconds)
{
    // The clock in the middle of a millisecond: the counter's resolution
    // (838 ns) then decides no millisecond on either path.
    TvKeAdvanceClock((MS - KeQueryInterruptTime() % MS + MS / 2) % MS);
    // The steps add up. They are whole milliseconds except the last, whose extra 7 units move the
    // clock from 5000 to 5007 within its millisecond of 10000, still far from either edge.
    for (ULONGLONG step : {0ull, 1 * MS, 999 * MS, 123456 * MS + 7}) {
        TvKeAdvanceClock(step);
        ULONG ms = 0;
        ASSERT_EQ(sys->GetSystemTime(&ms), S_OK);
        LARGE_INTEGER frequency;
        // The manual clock stands still between the reads, so the counter and the time from
        // GetSystemTime belong to the same moment.
        LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
        EXPECT_EQ(frequency.QuadPart, TV_PERFORMANCE_FREQUENCY);
        // Multiplied in 64 bits before dividing, and cut to 32 bits only at the end.
        EXPECT_EQ(ms, ULONG(ULONGLONG(counter.QuadPart) * 1000 / TV_PERFORMANCE_FREQUENCY));
        EXPECT_EQ(ms, ULONG(KeQueryInterruptTime() / MS)) << "the same clock, within a millisecond";
    }
}

// An interrupt synchroniser on ISA IRQ 5 that runs its registered routines
// in list order until one claims the interrupt.
const ULONG IRQ = 5;

class TestInterruptSync final : public IInterruptSync {
public:
    // Starts with the test's own reference. Release only counts and never deletes, since the
    // object lives on the test's stack.
    LONG refs = 1;
    bool refuseRegistration = false;
    std::vector<std::pair<PINTERRUPTSYNCROUTINE, void*>> routines;

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    NTSTATUS STDMETHODCALLTYPE CallSynchronizedRoutine(PINTERRUPTSYNCROUTINE, void*) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    struct _KINTERRUPT* STDMETHODCALLTYPE GetKInterrupt() override { return m_interrupt; }
    NTSTATUS STDMETHODCALLTYPE Connect() override
    {
        KIRQL irql;
        KAFFINITY affinity;
        // The HAL turns the ISA line into the vector, level and affinity that the connect needs.
        ULONG vector = HalGetInterruptVector(Isa, 0, IRQ, IRQ, &irql, &affinity);
        // Passes this as the context, from which Service finds the object again.
        return IoConnectInterrupt(&m_interrupt, Service, this, nullptr, vector, irql, irql, LevelSensitive, TRUE,
                                  affinity, FALSE);
    }
    void STDMETHODCALLTYPE Disconnect() override
    {
        IoDisconnectInterrupt(m_interrupt);
        m_interrupt = nullptr;
    }
    NTSTATUS STDMETHODCALLTYPE RegisterServiceRoutine(PINTERRUPTSYNCROUTINE routine, void* context,
                                                      BOOLEAN first) override
    {
        // Returns before the list is touched, so a refused registration leaves no routine behind.
        if (refuseRegistration) return STATUS_INSUFFICIENT_RESOURCES;
        if (first)
            routines.insert(routines.begin(), {routine, context});
        else
            routines.push_back({routine, context});
        return STATUS_SUCCESS;
    }

private:
    // Static because the kernel calls it as a plain function. It stops at the first routine that
    // returns a success status; if none does, FALSE reports the interrupt as unclaimed.
    static BOOLEAN NTAPI Service(PKINTERRUPT, PVOID context)
    {
        auto* self = static_cast<TestInterruptSync*>(context);
        for (auto& [routine, routineContext] : self->routines)
            if (NT_SUCCESS(routine(self, routineContext))) return TRUE;
        return FALSE;
    }
    PKINTERRUPT m_interrupt = nullptr;
};

// The card's interrupt routine: claims the interrupt and drops the line when
// the card has raised it.
struct Card {
    bool raised = false;
    int serviced = 0;
    KIRQL irql = 0;
};
// Answers with a BOOL, while the synchroniser expects an NTSTATUS, so the layer has to translate:
// TRUE must arrive as success and FALSE as failure.
BOOL STDMETHODCALLTYPE CardService(void* context)
{
    auto* card = static_cast<Card*>(context);
    // Recorded before the early return, so the level is known even for an interrupt the card does
    // not claim.
    card->irql = KeGetCurrentIrql();
    if (!card->raised) return FALSE;
    card->raised = false;
    ++card->serviced;
    // The line is level sensitive and would go on asking for service if it stayed up.
    TvHalSetInterruptLine(IRQ, 0, FALSE);
    return TRUE;
}

TEST_F(TimeTest, InterruptRegisteredStartedAcknowledgedAndStopped)
{
    TestInterruptSync sync;
    Card card;
    void* handle = nullptr;
    ASSERT_EQ(sys->RegisterInterrupt(&handle, &sync, CardService, &card), S_OK);
    ASSERT_NE(handle, nullptr);
    // One reference for the test and one for the registration, which is given back when the
    // interrupt is unregistered.
    EXPECT_EQ(sync.refs, 2);
    ASSERT_EQ(sync.routines.size(), 1u);
    ASSERT_EQ(sys->StartInterrupt(handle), S_OK);

    ULONG claimed0, unclaimed0, claimed, unclaimed;
    // The HAL's counts may already hold earlier interrupts, so only the differences are compared.
    TvHalInterruptCounts(IRQ, &claimed0, &unclaimed0);
    card.raised = true;
    // The routine has run by the time this returns, which is why the next line can check it
    // directly.
    TvHalSetInterruptLine(IRQ, 0, TRUE);
    EXPECT_EQ(card.serviced, 1);
    EXPECT_EQ(card.irql, 27 - IRQ) << "runs at the device's level";
    EXPECT_EQ(sys->AckInterrupt(handle), S_OK);
    // Not the card's: reported as not handled.
    TvHalSetInterruptLine(IRQ, 0, TRUE);
    // Lowered by hand, because the card's routine drops the line only for interrupts it claims.
    TvHalSetInterruptLine(IRQ, 0, FALSE);
    TvHalInterruptCounts(IRQ, &claimed, &unclaimed);
    EXPECT_EQ(claimed - claimed0, 1u);
    EXPECT_EQ(unclaimed - unclaimed0, 1u);

    EXPECT_EQ(sys->StopInterrupt(handle), S_OK);
    // Raised again, so a routine that was still connected would claim it and bring the count to 2.
    card.raised = true;
    TvHalSetInterruptLine(IRQ, 0, TRUE);
    TvHalSetInterruptLine(IRQ, 0, FALSE);
    EXPECT_EQ(card.serviced, 1) << "disconnected";
    EXPECT_EQ(sys->UnregisterInterrupt(handle), S_OK);
    EXPECT_EQ(sync.refs, 1);
}

TEST_F(TimeTest, InterruptRegistrationErrors)
{
    TestInterruptSync sync;
    Card card;
    // A marker that is not null, to tell an untouched handle from a cleared one.
    void* handle = &card;
    // Each call supplies one argument more than the last, which fixes the order of the checks: out
    // pointer, synchroniser, routine.
    EXPECT_EQ(sys->RegisterInterrupt(nullptr, nullptr, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(sys->RegisterInterrupt(&handle, nullptr, nullptr, nullptr), E_HANDLE);
    EXPECT_EQ(sys->RegisterInterrupt(&handle, &sync, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(handle, &card) << "untouched";
    sync.refuseRegistration = true;
    EXPECT_EQ(sys->RegisterInterrupt(&handle, &sync, CardService, &card), E_FAIL);
    // Here the handle is cleared, unlike in the argument errors above, which leave it alone.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(sync.refs, 1) << "reference given back";
    EXPECT_TRUE(sync.routines.empty());
}

}  // namespace
