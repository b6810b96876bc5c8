// DPCs, timers and the clock. Most tests run on the manual clock, where
// nothing happens until the test moves time; one checks the threaded clock.
// On the discrete-event clock time moves only when every thread the clock
// knows waits in the kernel and no DPC or work item is pending, and then
// straight to the next timer or wait deadline: times are exact, the clock
// never passes an event. Its watchdog stops a machine that cannot move.
#include "ntkern.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <string>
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

// Its DPC notes each run and then sets Event, when there is one.
struct Recorder {
    std::vector<Run> Runs;
    KDPC Dpc;
    PKEVENT Event = nullptr;

    Recorder() { KeInitializeDpc(&Dpc, Routine, this); }

    static VOID NTAPI Routine(PKDPC, PVOID context, PVOID arg1, PVOID arg2)
    {
        auto* r = static_cast<Recorder*>(context);
        r->Runs.push_back(
            {context, arg1, arg2, KeGetCurrentIrql(), KeQueryInterruptTime(), std::this_thread::get_id()});
        if (r->Event != nullptr) KeSetEvent(r->Event, IO_NO_INCREMENT, FALSE);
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

NTSTATUS Wait(PVOID object, LONGLONG timeout)
{
    LARGE_INTEGER t = Relative(timeout);
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, timeout < 0 ? nullptr : &t);
}

void Delay(LONGLONG units)
{
    LARGE_INTEGER t = Relative(units);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

class DiscreteClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        was_ = TvKeSetClockMode(TvClockDiscrete);
        start_ = KeQueryInterruptTime();
    }
    void TearDown() override
    {
        EXPECT_EQ(0u, TvKeArmedTimers());
        EXPECT_EQ(0u, TvKeQueuedDpcs());
        TvKeSetClockMode(was_);
    }
    LONGLONG Now() const { return LONGLONG(KeQueryInterruptTime() - start_); }

    TV_CLOCK_MODE was_ = TvClockThreaded;
    ULONGLONG start_ = 0;
};

// A periodic timer, a wait that times out and a delay: each ends exactly at
// its time, and the timer fires at every period between.
TEST_F(DiscreteClock, JumpsFromEventToEventWithoutPassingOne)
{
    KTIMER timer;
    KeInitializeTimer(&timer);
    Recorder ticks;
    KeSetTimerEx(&timer, Relative(3 * kMs), 10, &ticks.Dpc);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);

    EXPECT_EQ(STATUS_TIMEOUT, Wait(&never, 25 * kMs));
    EXPECT_EQ(25 * kMs, Now());
    Delay(40 * kMs);
    EXPECT_EQ(65 * kMs, Now());
    KeCancelTimer(&timer);
    ASSERT_EQ(7u, ticks.Runs.size());
    for (size_t i = 0; i < ticks.Runs.size(); ++i)
        EXPECT_EQ(LONGLONG(3 + 10 * i) * kMs, LONGLONG(ticks.Runs[i].Time - start_)) << i;
}

// A wait ends at whichever comes first, the signal (here a timer's, or its
// DPC's) or the time-out.
TEST_F(DiscreteClock, WaitEndsAtTheSignalOrTheTimeOut)
{
    struct Case {
        const char* name;
        LONGLONG due;      // of the timer
        LONGLONG timeout;  // negative: none
        bool onTimer;      // waits on the timer itself, else on its DPC's event
        NTSTATUS result;
        LONGLONG endsAt;
    };
    const Case cases[] = {
        {"the DPC's signal first", 7 * kMs, 20 * kMs, false, STATUS_SUCCESS, 7 * kMs},
        {"the time-out first", 30 * kMs, 20 * kMs, false, STATUS_TIMEOUT, 20 * kMs},
        {"no time-out", 15 * kMs, -1, false, STATUS_SUCCESS, 15 * kMs},
        {"the timer due at the time-out", 20 * kMs, 20 * kMs, true, STATUS_SUCCESS, 20 * kMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ULONGLONG begin = KeQueryInterruptTime();
        KTIMER timer;
        KeInitializeTimer(&timer);
        KEVENT event;
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        Recorder r;
        r.Event = &event;
        KeSetTimer(&timer, Relative(c.due), &r.Dpc);
        EXPECT_EQ(c.result, Wait(c.onTimer ? static_cast<PVOID>(&timer) : &event, c.timeout));
        EXPECT_EQ(c.endsAt, LONGLONG(KeQueryInterruptTime() - begin));
        // A timer that fired while the test waited on it still runs its DPC.
        if (!KeCancelTimer(&timer) && c.onTimer) Wait(&event, -1);
    }
}

// A DPC that queues a work item: the clock stays while the DPC is queued and
// while the worker has the item, and moves while the item's routine waits.
TEST_F(DiscreteClock, StandsWhileDpcsAndWorkItemsArePending)
{
    struct Work {
        WORK_QUEUE_ITEM Item;
        KEVENT Done;
        LONGLONG Delay = 0;
        ULONGLONG Began = 0, Ended = 0;
        KDPC Dpc;
    } work;
    KeInitializeEvent(&work.Done, NotificationEvent, FALSE);
    ExInitializeWorkItem(
        &work.Item,
        [](PVOID p) NTAPI {
            auto* w = static_cast<Work*>(p);
            w->Began = KeQueryInterruptTime();
            if (w->Delay != 0) Delay(w->Delay);
            w->Ended = KeQueryInterruptTime();
            KeSetEvent(&w->Done, IO_NO_INCREMENT, FALSE);
        },
        &work);
    KeInitializeDpc(
        &work.Dpc,
        [](PKDPC, PVOID p, PVOID, PVOID) NTAPI { ExQueueWorkItem(&static_cast<Work*>(p)->Item, DelayedWorkQueue); },
        &work);
    // Due soon after: it must not fire before the item has run.
    KTIMER soon;
    KeInitializeTimer(&soon);
    KeSetTimer(&soon, Relative(1), nullptr);

    KeInsertQueueDpc(&work.Dpc, nullptr, nullptr);
    EXPECT_EQ(STATUS_SUCCESS, Wait(&work.Done, -1));
    EXPECT_EQ(start_, work.Began);
    EXPECT_EQ(start_, work.Ended);
    EXPECT_FALSE(KeReadStateTimer(&soon)) << "time moved while work was pending";
    EXPECT_TRUE(KeCancelTimer(&soon));

    // The worker waits: time moves on to its deadline.
    KeClearEvent(&work.Done);
    work.Delay = 5 * kMs;
    KeInsertQueueDpc(&work.Dpc, nullptr, nullptr);
    EXPECT_EQ(STATUS_SUCCESS, Wait(&work.Done, -1));
    EXPECT_EQ(work.Began + 5 * kMs, work.Ended);
}

// A thread that attached itself holds the clock until it detaches, even
// while every other thread waits.
TEST_F(DiscreteClock, AnAttachedThreadHoldsTheClock)
{
    std::latch attached(1);
    ULONGLONG seen = 0;
    std::thread other([&] {
        TvKeAttachThread("other");
        attached.count_down();
        while (TvKeRunningThreads() != 1) std::this_thread::yield();  // the test thread waits
        seen = KeQueryInterruptTime();
        TvKeDetachThread();
    });
    attached.wait();
    Delay(10 * kMs);
    other.join();
    EXPECT_EQ(start_, seen) << "time moved while the attached thread ran";
    EXPECT_EQ(10 * kMs, Now());
}

// A program's thread that TvKeStartThread started is known from before it
// runs: held at its start while its joiner waits, with a timer due, it
// keeps the clock; its joiner waits in a stand-in wait while it works.
TEST_F(DiscreteClock, AStartedThreadIsKnownBeforeItRuns)
{
    struct Body {
        std::latch Go{1};
        ULONGLONG Seen = 0;
    } body;
    KTIMER soon;
    KeInitializeTimer(&soon);
    KeSetTimer(&soon, Relative(kMs), nullptr);
    PVOID thread = TvKeStartThread(
        "started",
        [](PVOID p) {
            auto* b = static_cast<Body*>(p);
            b->Go.wait();
            b->Seen = KeQueryInterruptTime();
            Delay(5 * kMs);
        },
        &body);
    EXPECT_EQ(2u, TvKeRunningThreads()) << "the started thread is not counted before it runs";
    // Released once the joiner waits and the body is still held.
    std::thread release([&] {
        while (TvKeRunningThreads() != 1) std::this_thread::yield();
        body.Go.count_down();
    });
    TvKeJoinThread(thread);
    release.join();
    EXPECT_EQ(start_, body.Seen) << "time moved before the started thread ran";
    EXPECT_TRUE(KeReadStateTimer(&soon));
    EXPECT_EQ(5 * kMs, Now());
    EXPECT_EQ(1u, TvKeRunningThreads());
}

// The racing step held at the bad moment: a waiter whose event is set but
// which has not run yet counts as running, so the clock cannot move then.
TEST_F(DiscreteClock, ASignalledWaiterCountsAsRunningBeforeItRuns)
{
    static std::latch* held;
    std::latch counted(1);
    held = &counted;
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::latch attached(1);
    std::thread waiter([&] {
        TvKeAttachThread("waiter");
        attached.count_down();
        EXPECT_EQ(STATUS_SUCCESS, Wait(&event, -1));
        TvKeDetachThread();
    });
    attached.wait();
    Delay(kMs);  // ends only once the waiter is blocked
    TvKeSetWaitEndHook([] { held->wait(); });
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(2u, TvKeRunningThreads()) << "the woken waiter is not counted";
    EXPECT_EQ(0, KeReadStateEvent(&event)) << "the signal went to the waiter";
    counted.count_down();
    waiter.join();
    TvKeSetWaitEndHook(nullptr);
    EXPECT_EQ(1u, TvKeRunningThreads());
}

// What falls due at one instant runs in one order on any host: a timer's
// work (its DPC's work item) first, then the waits whose time-out falls
// then, one at a time, oldest first, each after the one before is done.
TEST_F(DiscreteClock, AtOneInstantTimersWorkThenTimeOutsOneAtATime)
{
    struct Log {
        std::mutex Lock;
        std::vector<std::string> Lines;
        void Add(const std::string& line)
        {
            std::lock_guard<std::mutex> guard(Lock);
            Lines.push_back(line);
        }
    } log;
    struct Work {
        WORK_QUEUE_ITEM Item;
        KDPC Dpc;
        Log* Into;
    } work{{}, {}, &log};
    ExInitializeWorkItem(
        &work.Item, [](PVOID p) NTAPI { static_cast<Work*>(p)->Into->Add("timer work"); }, &work);
    KeInitializeDpc(
        &work.Dpc,
        [](PKDPC, PVOID p, PVOID, PVOID) NTAPI { ExQueueWorkItem(&static_cast<Work*>(p)->Item, DelayedWorkQueue); },
        &work);
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, Relative(10 * kMs), &work.Dpc);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);

    std::latch attached(1);
    std::thread older([&] {
        TvKeAttachThread("older");
        attached.count_down();
        EXPECT_EQ(STATUS_TIMEOUT, Wait(&never, 10 * kMs));
        log.Add("older, running " + std::to_string(TvKeRunningThreads()));
        TvKeDetachThread();
    });
    attached.wait();
    while (TvKeRunningThreads() != 1) std::this_thread::yield();  // the older thread waits
    Delay(10 * kMs);
    log.Add("test, running " + std::to_string(TvKeRunningThreads()));
    older.join();
    EXPECT_EQ(10 * kMs, Now());
    EXPECT_EQ((std::vector<std::string>{"timer work", "older, running 1", "test, running 1"}), log.Lines);
}

// Stalling takes no time on this clock: it is work.
TEST_F(DiscreteClock, StallTakesNoTime)
{
    KeStallExecutionProcessor(5000);
    EXPECT_EQ(0, Now());
}

// The watchdog stops a machine that cannot move, naming what the clock
// waits for, and leaves alone a thread that runs long outside the stand-ins
// while nothing in the machine waits (as a test that starts other programs
// does). Run before any other test of the program starts the clock's
// threads, so that each death test's child starts its own.
TEST(WatchdogDeathTest, StopsAMachineThatMakesNoProgress)
{
    struct Case {
        const char* name;
        void (*run)();
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        {"every thread waits and nothing is due",
         [] {
             KEVENT never;
             KeInitializeEvent(&never, NotificationEvent, FALSE);
             Wait(&never, -1);
         },
         1, "no progress for 1 s.*running, the clock waits for them: none; blocked: thread [0-9]+ \\(no time-out\\)"},
        {"a known thread spins waiting for time",
         [] {
             TvKeAttachThread("spinner");
             KTIMER timer;
             KeInitializeTimer(&timer);
             KeSetTimer(&timer, Relative(kMs), nullptr);
             while (!KeReadStateTimer(&timer)) std::this_thread::yield();
         },
         1,
         "the machine stopped: .*run it again on an idle host.*running, the clock waits for them: thread [0-9]+ "
         "\"spinner\".* 1 timers armed"},
        {"the program named its job: the message begins with it and says what to do",
         [] {
             TvKeSetStallNote("tvsim: playing x.wav");
             KEVENT never;
             KeInitializeEvent(&never, NotificationEvent, FALSE);
             Wait(&never, -1);
         },
         1,
         "^tvsim: playing x.wav: the machine stopped: no progress for 1 s of wall time; every thread of it waits "
         "and nothing falls due .*: report this message.*blocked: thread [0-9]+ \\(no time-out\\)"},
        {"a known thread runs long and nothing waits",
         [] {
             std::this_thread::sleep_for(std::chrono::milliseconds(1500));
             std::fprintf(stderr, "ran");
         },
         0, "^ran$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                TvKeSetWatchdog(1);
                TvKeSetClockMode(TvClockDiscrete);
                c.run();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(c.exitCode), c.message);
    }
}

// A thread the host would not start: pthread_create's EAGAIN stands both
// for the limit on the user's processes and threads and for a stack that
// could not be mapped, and the limit is named only where it can bind: not
// for root, nor for a user far below it (a stack that still mapped was
// taken for the limit, whatever the user).
TEST(ThreadRefused, TheProcessLimitNamedOnlyWhereItBinds)
{
    if (getuid() != 0) GTEST_SKIP() << "the cases become a user of their own, which only root can";
    const std::string kStack =
        ": the machine's memory could not be reserved \\(a thread's stack: Cannot allocate memory\\); the process "
        "needs more memory than it may have \\(ulimit -v\\)\n$";
    const std::string kLimit =
        ": a thread could not be started \\(Resource temporarily unavailable\\): the user may run no more processes "
        "and threads \\(ulimit -u\\)\n$";
    const uid_t user = 60000 + getpid() % 5000;  // a user no other process runs as
    const struct {
        const char* Name;
        bool Become;   // the user of its own, else root
        rlim_t Limit;  // its limit of processes and threads
        std::string Line;
    } cases[] = {
        {"root, whom the limit never binds", false, 1, kStack},
        {"a user at the limit", true, 1, kLimit},
        {"a user far below it", true, 100000, kStack},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto refused = [&c, user] {
            const rlimit limit = {c.Limit, c.Limit};
            setrlimit(RLIMIT_NPROC, &limit);
            if (c.Become && (setgid(user) != 0 || setuid(user) != 0)) std::_Exit(2);
            TvKeNoThread("a thread", EAGAIN);
        };
        EXPECT_EXIT(refused(), ::testing::ExitedWithCode(1), "^[^ ]+" + c.Line);
    }
}

}  // namespace
