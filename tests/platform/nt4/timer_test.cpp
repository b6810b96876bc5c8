// DPCs, timers and the clock. Most tests run on the manual clock, where
// nothing happens until the test moves time; one checks the threaded clock.
#include "ntkern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr LONGLONG kMs = 10000;  // 100 ns units

LARGE_INTEGER Relative(LONGLONG units)
{
    LARGE_INTEGER t;
    t.QuadPart = -units;
    return t;
}

// What a DPC saw each time it ran.
struct Run {
    PVOID Context;
    PVOID Arg1;
    PVOID Arg2;
    KIRQL Irql;
    ULONGLONG Time;
    std::thread::id Thread;
};

struct Recorder {
    std::vector<Run> Runs;
    KDPC Dpc;

    Recorder() { KeInitializeDpc(&Dpc, Routine, this); }

    static VOID NTAPI Routine(PKDPC, PVOID context, PVOID arg1, PVOID arg2)
    {
        static_cast<Recorder*>(context)->Runs.push_back(
            {context, arg1, arg2, KeGetCurrentIrql(), KeQueryInterruptTime(), std::this_thread::get_id()});
    }
};

class ManualClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        TvKeSetManualClock(TRUE);
        start_ = KeQueryInterruptTime();
    }
    void TearDown() override
    {
        EXPECT_EQ(0u, TvKeArmedTimers());
        EXPECT_EQ(0u, TvKeQueuedDpcs());
        TvKeSetManualClock(FALSE);
    }
    // Time since the test began.
    ULONGLONG Elapsed(ULONGLONG time) const { return time - start_; }

    ULONGLONG start_ = 0;
};

TEST(TimerDeathTest, DpcThatChangesTheIrqlStopsTheMachine)
{
    EXPECT_DEATH(
        {
            KDPC dpc;
            KeInitializeDpc(
                &dpc, [](PKDPC, PVOID, PVOID, PVOID) NTAPI { KeLowerIrql(PASSIVE_LEVEL); }, nullptr);
            TvKeSetManualClock(TRUE);
            KeInsertQueueDpc(&dpc, nullptr, nullptr);
            TvKeRunDpcs();
        },
        "IRQL_UNEXPECTED_VALUE");
}

TEST_F(ManualClock, DpcQueuedTwiceRunsOnceWithTheFirstArguments)
{
    Recorder r;
    int a, b;
    EXPECT_TRUE(KeInsertQueueDpc(&r.Dpc, &a, &b));
    EXPECT_FALSE(KeInsertQueueDpc(&r.Dpc, &b, &a));
    EXPECT_EQ(1u, TvKeQueuedDpcs());
    EXPECT_TRUE(r.Runs.empty());  // nothing runs on its own
    EXPECT_EQ(1u, TvKeRunDpcs());
    ASSERT_EQ(1u, r.Runs.size());
    EXPECT_EQ(&r, r.Runs[0].Context);
    EXPECT_EQ(&a, r.Runs[0].Arg1);
    EXPECT_EQ(&b, r.Runs[0].Arg2);
    EXPECT_EQ(DISPATCH_LEVEL, r.Runs[0].Irql);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());

    // Once it has run it can be queued again; a removed DPC does not run.
    EXPECT_TRUE(KeInsertQueueDpc(&r.Dpc, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&r.Dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&r.Dpc));
    EXPECT_EQ(0u, TvKeRunDpcs());
    EXPECT_EQ(1u, r.Runs.size());
}

TEST_F(ManualClock, HighImportanceDpcRunsFirst)
{
    std::vector<int> order;
    auto routine = [](PKDPC, PVOID context, PVOID arg, PVOID) NTAPI {
        static_cast<std::vector<int>*>(context)->push_back(int(reinterpret_cast<intptr_t>(arg)));
    };
    KDPC low, high;
    KeInitializeDpc(&low, routine, &order);
    KeInitializeDpc(&high, routine, &order);
    KeSetImportanceDpc(&high, HighImportance);
    KeInsertQueueDpc(&low, reinterpret_cast<PVOID>(1), nullptr);
    KeInsertQueueDpc(&high, reinterpret_cast<PVOID>(2), nullptr);
    TvKeRunDpcs();
    EXPECT_EQ((std::vector<int>{2, 1}), order);
}

TEST_F(ManualClock, TimerFiresAtItsDueTime)
{
    struct Case {
        const char* name;
        bool absolute;
        LONGLONG due;       // from now, 100 ns units
        ULONGLONG firesAt;  // from now
    };
    const Case cases[] = {
        {"relative", false, 10 * kMs, 10 * kMs},
        {"relative zero", false, 0, 0},
        {"absolute", true, 7 * kMs, 7 * kMs},
        {"absolute in the past", true, -1000 * kMs, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ULONGLONG begin = KeQueryInterruptTime();
        KTIMER timer;
        KeInitializeTimer(&timer);
        Recorder r;
        LARGE_INTEGER due;
        if (c.absolute) {
            KeQuerySystemTime(&due);
            due.QuadPart += c.due;
        } else {
            due = Relative(c.due);
        }
        EXPECT_FALSE(KeSetTimer(&timer, due, &r.Dpc));
        if (c.firesAt > 0) {
            TvKeAdvanceClock(c.firesAt - 1);
            EXPECT_TRUE(r.Runs.empty());
            EXPECT_FALSE(KeReadStateTimer(&timer));
            TvKeAdvanceClock(1);
        } else {
            TvKeAdvanceClock(0);
        }
        ASSERT_EQ(1u, r.Runs.size());
        EXPECT_EQ(c.firesAt, r.Runs[0].Time - begin);
        EXPECT_EQ(DISPATCH_LEVEL, r.Runs[0].Irql);
        EXPECT_TRUE(KeReadStateTimer(&timer));
        // The DPC's arguments carry the system time of the expiry.
        LARGE_INTEGER now, fired;
        KeQuerySystemTime(&now);
        fired.LowPart = ULONG(reinterpret_cast<ULONG_PTR>(r.Runs[0].Arg1));
        fired.HighPart = LONG(reinterpret_cast<LONG_PTR>(r.Runs[0].Arg2));
        EXPECT_EQ(now.QuadPart, fired.QuadPart);
    }
}

TEST_F(ManualClock, RearmReplacesAndCancelDisarms)
{
    KTIMER timer;
    KeInitializeTimer(&timer);
    Recorder r;
    EXPECT_FALSE(KeSetTimer(&timer, Relative(10 * kMs), &r.Dpc));
    EXPECT_TRUE(KeSetTimer(&timer, Relative(20 * kMs), &r.Dpc));  // was armed: moved
    TvKeAdvanceClock(15 * kMs);
    EXPECT_TRUE(r.Runs.empty());
    TvKeAdvanceClock(5 * kMs);
    ASSERT_EQ(1u, r.Runs.size());
    EXPECT_EQ(20 * kMs, LONGLONG(Elapsed(r.Runs[0].Time)));
    EXPECT_FALSE(KeCancelTimer(&timer));  // fired: no longer armed

    // Re-arming clears the signal; cancelling stops the expiry.
    EXPECT_FALSE(KeSetTimer(&timer, Relative(5 * kMs), &r.Dpc));
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    TvKeAdvanceClock(100 * kMs);
    EXPECT_EQ(1u, r.Runs.size());
    EXPECT_FALSE(KeReadStateTimer(&timer));
}

TEST_F(ManualClock, PeriodicTimerFiresEveryPeriodUntilCancelled)
{
    KTIMER timer;
    KeInitializeTimerEx(&timer, NotificationTimer);
    Recorder r;
    KeSetTimerEx(&timer, Relative(5 * kMs), 10, &r.Dpc);
    TvKeAdvanceClock(36 * kMs);  // one call: every expiry still runs its DPC
    ASSERT_EQ(4u, r.Runs.size());
    for (size_t i = 0; i < r.Runs.size(); ++i) EXPECT_EQ(ULONGLONG((5 + 10 * i) * kMs), Elapsed(r.Runs[i].Time)) << i;
    EXPECT_TRUE(KeCancelTimer(&timer));
}

TEST_F(ManualClock, TimersFireInOrderOfDueTime)
{
    // Armed in one order, due in another; one advance past all of them.
    const LONGLONG due[] = {30 * kMs, 10 * kMs, 20 * kMs};
    KTIMER t[3];
    Recorder r[3];
    for (int i = 0; i < 3; ++i) {
        KeInitializeTimer(&t[i]);
        KeSetTimer(&t[i], Relative(due[i]), &r[i].Dpc);
    }
    TvKeAdvanceClock(10 * kMs);
    EXPECT_FALSE(KeReadStateTimer(&t[0]));
    EXPECT_TRUE(KeReadStateTimer(&t[1]));
    EXPECT_FALSE(KeReadStateTimer(&t[2]));
    TvKeAdvanceClock(100 * kMs);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(1u, r[i].Runs.size());
        EXPECT_EQ(ULONGLONG(due[i]), Elapsed(r[i].Runs[0].Time)) << i;
    }
}

TEST_F(ManualClock, WaitOnTimersBySynchronizationType)
{
    KTIMER notification, synchronization;
    KeInitializeTimerEx(&notification, NotificationTimer);
    KeInitializeTimerEx(&synchronization, SynchronizationTimer);
    KeSetTimer(&notification, Relative(kMs), nullptr);
    KeSetTimer(&synchronization, Relative(kMs), nullptr);
    TvKeAdvanceClock(kMs);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero));
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &zero));
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &zero));
}

// One second of the clock moves each time source by its own unit.
TEST_F(ManualClock, TimeSourcesFollowTheClock)
{
    LARGE_INTEGER freq, c0, c1, s0, s1, k0, k1;
    c0 = KeQueryPerformanceCounter(&freq);
    KeQuerySystemTime(&s0);
    KeQueryTickCount(&k0);
    const ULONGLONG i0 = KeQueryInterruptTime();
    EXPECT_EQ(c0.QuadPart, KeQueryPerformanceCounter(nullptr).QuadPart);  // time stands still

    TvKeAdvanceClock(10000000);
    c1 = KeQueryPerformanceCounter(nullptr);
    KeQuerySystemTime(&s1);
    KeQueryTickCount(&k1);
    EXPECT_EQ(1193182, freq.QuadPart);
    EXPECT_NEAR(double(freq.QuadPart), double(c1.QuadPart - c0.QuadPart), 1.0);
    EXPECT_EQ(10000000, s1.QuadPart - s0.QuadPart);
    EXPECT_EQ(10000000u, KeQueryInterruptTime() - i0);
    EXPECT_EQ(LONGLONG(KeQueryInterruptTime() / KeQueryTimeIncrement()), k1.QuadPart);
    EXPECT_NEAR(10000000.0 / KeQueryTimeIncrement(), double(k1.QuadPart - k0.QuadPart), 1.0);

    // The system time is a real date: after 2020-01-01 (in 100 ns since 1601).
    EXPECT_GT(s1.QuadPart, 132223104000000000LL);
}

TEST_F(ManualClock, StallMovesTimeAndDelayFiresTimers)
{
    KTIMER timer;
    KeInitializeTimer(&timer);
    Recorder r;
    KeSetTimer(&timer, Relative(2 * kMs), &r.Dpc);

    const ULONGLONG before = KeQueryInterruptTime();
    KeStallExecutionProcessor(3000);
    EXPECT_EQ(3 * kMs, LONGLONG(KeQueryInterruptTime() - before));
    EXPECT_TRUE(r.Runs.empty());  // due, but nothing runs during a stall
    TvKeAdvanceClock(0);
    EXPECT_EQ(1u, r.Runs.size());

    KeSetTimer(&timer, Relative(5 * kMs), &r.Dpc);
    LARGE_INTEGER interval = Relative(8 * kMs);
    EXPECT_EQ(STATUS_SUCCESS, KeDelayExecutionThread(KernelMode, FALSE, &interval));
    ASSERT_EQ(2u, r.Runs.size());
    EXPECT_EQ(std::this_thread::get_id(), r.Runs[1].Thread);
    EXPECT_EQ(11 * kMs, LONGLONG(KeQueryInterruptTime() - before));
}

// Threaded clock: the dispatcher thread fires the timer and runs the DPC at
// DISPATCH_LEVEL on its own thread.
TEST(ThreadedClock, TimerDpcRunsOnTheDispatcherThread)
{
    ASSERT_FALSE(TvKeIsManualClock());
    struct Seen {
        KEVENT Done;
        KIRQL Irql;
        std::thread::id Thread;
    } seen;
    KeInitializeEvent(&seen.Done, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) NTAPI {
            auto* s = static_cast<Seen*>(context);
            s->Irql = KeGetCurrentIrql();
            s->Thread = std::this_thread::get_id();
            KeSetEvent(&s->Done, 0, FALSE);
        },
        &seen);
    KTIMER timer;
    KeInitializeTimer(&timer);
    const auto start = std::chrono::steady_clock::now();
    KeSetTimer(&timer, Relative(20 * kMs), &dpc);
    LARGE_INTEGER limit = Relative(5000 * kMs);
    ASSERT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&seen.Done, Executive, KernelMode, FALSE, &limit));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
    EXPECT_EQ(DISPATCH_LEVEL, seen.Irql);
    EXPECT_NE(std::this_thread::get_id(), seen.Thread);
    EXPECT_TRUE(KeReadStateTimer(&timer));

    // A DPC queued from PASSIVE_LEVEL runs without help, too.
    KeClearEvent(&seen.Done);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&seen.Done, Executive, KernelMode, FALSE, &limit));
}

}  // namespace
