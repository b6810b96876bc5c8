// Mutexes, semaphores, events, fast mutexes and waits with each kind of
// time-out, across threads on the threaded clock.
#include "ntkern.h"
#include "stopcases.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Drives the kernel's dispatcher objects and fast mutexes from real threads and checks wait
// results, object states and who gets through. Most waits go through one helper, so a test varies
// just the object and the time-out: null waits without limit, zero polls, negative is relative and
// positive is an absolute system time. Tests of blocking start their threads, pause so that these
// can block, check that nobody passed, then signal and join. Misuses run as death tests, and the
// one test that needs the manual clock switches it back at its end.
constexpr LONGLONG kMs = 10000;  // 100 ns units

// The minus sign is what marks a time-out as relative: 30 ms becomes -300000 units. A positive
// value would be read as a system time.
LARGE_INTEGER Relative(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * kMs;
    return t;
}

// With this time-out a wait never blocks: it takes a signalled object or returns STATUS_TIMEOUT at
// once.
LARGE_INTEGER Zero()
{
    LARGE_INTEGER t;
    t.QuadPart = 0;
    return t;
}

NTSTATUS Wait(PVOID object, LARGE_INTEGER* timeout)
{
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, timeout);
}

// Milliseconds of real time that f takes.
template <typename F>
double ElapsedMs(F f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Polls until pred holds or ten seconds pass (the machine may be loaded);
// whether it held.
template <typename P>
bool Eventually(P pred)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asks once more, so a condition that came true during the last sleep still counts. The
    // predicate runs repeatedly and must therefore be free of side effects.
    return pred();
}

// Waits on a signalled event at DISPATCH_LEVEL.
void WaitAtDispatchLevel(LARGE_INTEGER* timeout)
{
    KEVENT e;
    // The event is already set, so the wait would not need to block; the stop has to come from the
    // combination of level and time-out.
    KeInitializeEvent(&e, NotificationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Wait(&e, timeout);
    KeLowerIrql(old);
}

TEST(SyncDeathTest, MisuseStopsTheMachine)
{
    // Each misuse is a lambda without captures, as the function pointer in the table requires, and
    // runs in a death test's child process, so no damaged state reaches the next case.
    static const StopCase cases[] = {
        {"release of a free mutex",
         [] {
             KMUTEX m;
             KeInitializeMutex(&m, 0);
             KeReleaseMutex(&m, FALSE);
         },
         "0x0000001E \\(0xC0000046.*STATUS_MUTANT_NOT_OWNED"},
        {"release of a mutex another thread owns",
         [] {
             // Static storage lets the thread's lambda name the mutex without capturing it.
             static KMUTEX m;
             KeInitializeMutex(&m, 0);
             // The thread ends while it still owns the mutex, so the release below comes from a
             // thread that is not the owner.
             std::thread([] { Wait(&m, nullptr); }).join();
             KeReleaseMutex(&m, FALSE);
         },
         "STATUS_MUTANT_NOT_OWNED"},
        {"semaphore released past its limit",
         [] {
             KSEMAPHORE s;
             KeInitializeSemaphore(&s, 1, 2);
             // Count 1 plus 2 would be 3, above the limit of 2.
             KeReleaseSemaphore(&s, 0, 2, FALSE);
         },
         "0x0000001E \\(0xC0000047.*STATUS_SEMAPHORE_LIMIT_EXCEEDED"},
        {"timed wait at DISPATCH_LEVEL",
         [] {
             LARGE_INTEGER t = Relative(1);
             WaitAtDispatchLevel(&t);
         },
         "IRQL_NOT_LESS_OR_EQUAL"},
        {"wait without limit at DISPATCH_LEVEL", [] { WaitAtDispatchLevel(nullptr); }, "IRQL_NOT_LESS_OR_EQUAL"},
        {"too many objects without wait blocks",
         [] {
             // Without a caller's array the thread's own wait blocks serve three objects, so four
             // is the first count refused. All are set, so the wait would otherwise succeed at
             // once.
             KEVENT e[4];
             PVOID objects[4];
             for (int i = 0; i < 4; ++i) {
                 KeInitializeEvent(&e[i], NotificationEvent, TRUE);
                 objects[i] = &e[i];
             }
             KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
         },
         "MAXIMUM_WAIT_OBJECTS_EXCEEDED"},
    };
    ExpectStops(cases);
}

TEST(Mutex, OwnerMayAcquireAgainAndOthersWait)
{
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    EXPECT_EQ(1, KeReadStateMutex(&m));
    EXPECT_EQ(STATUS_SUCCESS, Wait(&m, nullptr));
    EXPECT_EQ(STATUS_SUCCESS, Wait(&m, nullptr));  // recursion
    LARGE_INTEGER zero = Zero();
    EXPECT_EQ(STATUS_SUCCESS, Wait(&m, &zero));
    // The state is 1 when free and drops by one for each acquisition: three of them lead from 1 to
    // -2.
    EXPECT_EQ(-2, KeReadStateMutex(&m));
    EXPECT_EQ(KeGetCurrentThread(), m.OwnerThread);

    NTSTATUS polled = 0;
    // The poll needs a second thread, because the owner's own poll would succeed as recursion.
    std::thread([&] {
        LARGE_INTEGER z = Zero();
        polled = Wait(&m, &z);
    }).join();
    EXPECT_EQ(STATUS_TIMEOUT, polled);

    std::atomic<bool> acquired{false};
    std::thread other([&] {
        EXPECT_EQ(STATUS_SUCCESS, Wait(&m, nullptr));
        acquired = true;
        KeReleaseMutex(&m, FALSE);
    });
    // Release returns the state from before the call, hence -2, -1 and 0. Just the one that
    // returns 0 frees the mutex and lets the other thread in.
    EXPECT_EQ(-2, KeReleaseMutex(&m, FALSE));
    EXPECT_EQ(-1, KeReleaseMutex(&m, FALSE));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired);  // one acquisition is still held
    EXPECT_EQ(0, KeReleaseMutex(&m, FALSE));
    // The other thread releases before it ends, so the free state can be checked only after this
    // join.
    other.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(1, KeReadStateMutex(&m));
    EXPECT_EQ(nullptr, m.OwnerThread);
}

TEST(Semaphore, CountsUpToItsLimit)
{
    KSEMAPHORE s;
    KeInitializeSemaphore(&s, 0, 3);
    LARGE_INTEGER zero = Zero();
    EXPECT_EQ(STATUS_TIMEOUT, Wait(&s, &zero));
    // Release returns the previous count: 0 here, then 2, which leaves 3.
    EXPECT_EQ(0, KeReleaseSemaphore(&s, 0, 2, FALSE));
    EXPECT_EQ(2, KeReleaseSemaphore(&s, 1, 1, FALSE));  // reaches the limit exactly
    EXPECT_EQ(3, KeReadStateSemaphore(&s));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(STATUS_SUCCESS, Wait(&s, &zero));
    EXPECT_EQ(STATUS_TIMEOUT, Wait(&s, &zero));

    // Each release lets exactly one blocked thread through.
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            Wait(&s, nullptr);
            ++through;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, through);
    KeReleaseSemaphore(&s, 0, 2, FALSE);
    EXPECT_TRUE(Eventually([&] { return through == 2; }));
    // Reaching 2 does not prove that it stays there; the pause gives a wrongly released third
    // waiter time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(2, through);
    // Frees the last waiter, without which the joins below would never return.
    KeReleaseSemaphore(&s, 0, 1, FALSE);
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(3, through);
    EXPECT_EQ(0, KeReadStateSemaphore(&s));
}

// A notification event releases every waiter and stays set; a
// synchronization event releases one waiter and resets itself.
TEST(Event, NotificationAndSynchronization)
{
    struct Case {
        EVENT_TYPE type;
        int releasedBySet;
        LONG stateAfter;
    };
    const Case cases[] = {{NotificationEvent, 3, 1}, {SynchronizationEvent, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        KEVENT e;
        KeInitializeEvent(&e, c.type, FALSE);
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.emplace_back([&] {
                LARGE_INTEGER t = Relative(10000);
                // Only a wait ended by the signal is counted; a time-out leaves the counter alone.
                if (Wait(&e, &t) == STATUS_SUCCESS) ++released;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The return value is the state before the call, so 0 means the event was not yet set.
        EXPECT_EQ(0, KeSetEvent(&e, 0, FALSE));
        // A waiter that starts late still finds a notification event set or
        // takes the synchronization event's one signal.
        EXPECT_TRUE(Eventually([&] { return released == c.releasedBySet; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(c.releasedBySet, released);
        EXPECT_EQ(c.stateAfter, KeReadStateEvent(&e));
        // Setting an event that is already set adds no second signal, so one call per remaining
        // waiter might not be enough; the loop repeats until all three are counted. For the
        // notification event it is skipped.
        while (released < 3) {  // let the rest go, one signal each
            KeSetEvent(&e, 0, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (std::thread& t : waiters) t.join();
    }

    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, TRUE);
    EXPECT_EQ(1, KeResetEvent(&e));
    EXPECT_EQ(0, KeReadStateEvent(&e));
    KeSetEvent(&e, 0, FALSE);
    KeClearEvent(&e);
    EXPECT_EQ(0, KeReadStateEvent(&e));
}

TEST(Wait, ZeroFiniteAndInfiniteTimeouts)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);

    LARGE_INTEGER zero = Zero();
    EXPECT_EQ(STATUS_TIMEOUT, Wait(&e, &zero));

    // A finite wait gives up after its time-out, not before.
    LARGE_INTEGER relative = Relative(30);
    NTSTATUS status = STATUS_SUCCESS;
    // One millisecond of slack allows for the difference between the kernel's clock and the one
    // measured here.
    EXPECT_GE(ElapsedMs([&] { status = Wait(&e, &relative); }), 29.0);
    EXPECT_EQ(STATUS_TIMEOUT, status);

    // An absolute wait ends at its deadline, not before (measured against
    // the deadline: a loaded machine may run the test late after setting it).
    LARGE_INTEGER absolute;
    KeQuerySystemTime(&absolute);
    // A positive time-out is a system time, so the deadline is now plus 300000 units.
    absolute.QuadPart += 30 * kMs;
    status = Wait(&e, &absolute);
    LARGE_INTEGER ended;
    KeQuerySystemTime(&ended);
    EXPECT_GE(ended.QuadPart, absolute.QuadPart - kMs);
    EXPECT_EQ(STATUS_TIMEOUT, status);

    LARGE_INTEGER past;
    KeQuerySystemTime(&past);
    // A deadline one second gone acts like a poll: the event is not set, so the wait times out.
    past.QuadPart -= 1000 * kMs;
    EXPECT_EQ(STATUS_TIMEOUT, Wait(&e, &past));

    // Signalled from another thread, finite and infinite waits succeed.
    std::thread setter([&] {
        // The pause makes it likely that the main thread is already blocked when the signal comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        KeSetEvent(&e, 0, FALSE);
    });
    LARGE_INTEGER generous = Relative(5000);
    EXPECT_EQ(STATUS_SUCCESS, Wait(&e, &generous));
    // The thread must be joined before a new one is assigned to the variable below, since
    // assigning over a joinable std::thread terminates the program.
    setter.join();
    // A notification event stays set after a wait; uncleared, it would let the next wait return
    // without blocking.
    KeClearEvent(&e);
    setter = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        KeSetEvent(&e, 0, FALSE);
    });
    EXPECT_EQ(STATUS_SUCCESS, Wait(&e, nullptr));
    setter.join();

    // At DISPATCH_LEVEL a poll is allowed.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The event is still set from the second thread's signal, so the poll succeeds.
    EXPECT_EQ(STATUS_SUCCESS, Wait(&e, &zero));
    KeLowerIrql(old);
}

TEST(Wait, ManualClockFiniteWaitTimesOutAtOnce)
{
    // The mode outlasts this test, so it must be switched back at the end for tests that expect
    // the threaded clock.
    TvKeSetManualClock(TRUE);
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    const ULONGLONG before = KeQueryInterruptTime();
    LARGE_INTEGER hour = Relative(3600 * 1000);
    // Returns without time passing (a wait that blocked would never end).
    EXPECT_EQ(STATUS_TIMEOUT, Wait(&e, &hour));
    EXPECT_EQ(before, KeQueryInterruptTime());  // the clock did not move

    KeSetEvent(&e, 0, FALSE);
    // A signalled object is taken before the time-out matters, and this event resets as it is
    // taken.
    EXPECT_EQ(STATUS_SUCCESS, Wait(&e, &hour));
    EXPECT_EQ(0, KeReadStateEvent(&e));
    TvKeSetManualClock(FALSE);
}

TEST(Wait, MultipleObjectsAnyAndAll)
{
    KEVENT e1, e2;
    KSEMAPHORE s;
    KeInitializeEvent(&e1, NotificationEvent, FALSE);
    KeInitializeEvent(&e2, SynchronizationEvent, TRUE);
    KeInitializeSemaphore(&s, 1, 10);
    PVOID objects[] = {&e1, &e2, &s};
    LARGE_INTEGER zero = Zero();

    // The zero time-out makes each call report what is ready now. Three objects still fit the
    // thread's own wait blocks, so none are passed.
    auto waitFor = [&](WAIT_TYPE type) {
        return KeWaitForMultipleObjects(3, objects, type, Executive, KernelMode, FALSE, &zero, nullptr);
    };
    // WaitAll takes nothing unless everything is signalled.
    EXPECT_EQ(STATUS_TIMEOUT, waitFor(WaitAll));
    EXPECT_EQ(1, KeReadStateEvent(&e2));
    EXPECT_EQ(1, KeReadStateSemaphore(&s));
    // WaitAny takes the first signalled object only.
    EXPECT_EQ(STATUS_WAIT_0 + 1, waitFor(WaitAny));
    EXPECT_EQ(0, KeReadStateEvent(&e2));
    EXPECT_EQ(1, KeReadStateSemaphore(&s));
    // Taking the second object reset it and the first was never set, so the semaphore at index 2
    // is next. Its single count is then used up, and the following call times out.
    EXPECT_EQ(STATUS_WAIT_0 + 2, waitFor(WaitAny));
    EXPECT_EQ(STATUS_TIMEOUT, waitFor(WaitAny));

    KeSetEvent(&e1, 0, FALSE);
    KeSetEvent(&e2, 0, FALSE);
    KeReleaseSemaphore(&s, 0, 1, FALSE);
    // With all three signalled, one call takes from each: the synchronization event resets and the
    // semaphore drops to 0, while the notification event stays set.
    EXPECT_EQ(STATUS_SUCCESS, waitFor(WaitAll));
    EXPECT_EQ(1, KeReadStateEvent(&e1));
    EXPECT_EQ(0, KeReadStateEvent(&e2));
    EXPECT_EQ(0, KeReadStateSemaphore(&s));

    // More than three objects with wait blocks.
    KEVENT many[6];
    PVOID manyObjects[6];
    KWAIT_BLOCK blocks[6];
    for (int i = 0; i < 6; ++i) {
        // Only the last event is set, so the result must be index 5. The caller supplies one wait
        // block per object.
        KeInitializeEvent(&many[i], NotificationEvent, i == 5);
        manyObjects[i] = &many[i];
    }
    EXPECT_EQ(STATUS_WAIT_0 + 5,
              KeWaitForMultipleObjects(6, manyObjects, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks));
}

TEST(FastMutex, ExcludesAndRaisesToApcLevel)
{
    FAST_MUTEX m;
    ExInitializeFastMutex(&m);
    ExAcquireFastMutex(&m);
    EXPECT_EQ(APC_LEVEL, KeGetCurrentIrql());
    // Preset to TRUE, so the check fails if the attempt does not store a refusal.
    BOOLEAN tried = TRUE;
    std::thread([&] { tried = ExTryToAcquireFastMutex(&m); }).join();
    EXPECT_FALSE(tried);
    ExReleaseFastMutex(&m);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());

    // A plain variable on purpose: the fast mutex alone protects it.
    ULONG counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                ExAcquireFastMutex(&m);
                ULONG seen = counter;
                // Yielding between the read and the write invites another thread in. Without
                // exclusion two threads would read the same value and lose an increment, and the
                // total would miss 4 times 500.
                std::this_thread::yield();
                counter = seen + 1;
                ExReleaseFastMutex(&m);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(2000u, counter);
    // A count of 1 is the free state, reached again only when each acquisition has been released.
    EXPECT_EQ(1, m.Count);
}

TEST(Thread, EachThreadHasItsOwnObject)
{
    PKTHREAD mine = KeGetCurrentThread();
    EXPECT_EQ(mine, KeGetCurrentThread());
    EXPECT_EQ(static_cast<PETHREAD>(mine), PsGetCurrentThread());
    PKTHREAD other = nullptr;
    // The pointer is only compared after the join, not followed, as its thread has ended by then.
    std::thread([&] { other = KeGetCurrentThread(); }).join();
    EXPECT_NE(nullptr, other);
    EXPECT_NE(mine, other);
}

}  // namespace
