// Semaphores and mutexes, across threads, with checked handles.
#include "vmmsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Tests semaphores and mutexes with a second thread on the other side of each wait. A semaphore
// wait takes one count or blocks until a signal or a destroy ends it. A mutex belongs to the
// thread that entered it and must be left as often as entered before it can be destroyed. Threads
// are joined before their results are read for the last time.
TEST(Semaphore, WaitBlocksUntilSignalled)
{
    const HSEMAPHORE s = Create_Semaphore(1);
    ASSERT_NE(s, 0u);
    EXPECT_EQ(Create_Semaphore(-1), 0u);
    EXPECT_TRUE(Wait_Semaphore(s, 0x11));
    std::atomic<bool> got{false};
    std::thread waiter([&] { got = Wait_Semaphore(s, 0x11) != FALSE; });
    EXPECT_FALSE(got.load());
    EXPECT_TRUE(Signal_Semaphore(s));
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_TRUE(Destroy_Semaphore(s));
    EXPECT_FALSE(Signal_Semaphore(s));
    EXPECT_FALSE(Wait_Semaphore(s, 0));
    EXPECT_FALSE(Destroy_Semaphore(s));
}

TEST(Semaphore, DestroyReleasesAWaiter)
{
    const HSEMAPHORE s = Create_Semaphore(0);
    // Starts at -1 so that a FALSE result can only have come from the wait.
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = Wait_Semaphore(s, 0); });
    // The waiter either blocks and is woken by the destroy, or starts after
    // it and finds the handle gone: FALSE either way.
    EXPECT_TRUE(Destroy_Semaphore(s));
    waiter.join();
    EXPECT_EQ(result.load(), FALSE);
}

TEST(Mutex, RecursiveOwnedAndChecked)
{
    const DWORD before = Tv9xSyncObjects();
    const HMUTEX m = _CreateMutex(0, 0);
    ASSERT_NE(m, 0u);
    EXPECT_TRUE(_EnterMutex(m, 0));
    // The owner enters again without blocking; two leaves are now due, one below and one after the
    // other thread has started.
    EXPECT_TRUE(_EnterMutex(m, 0));
    std::atomic<BOOL> otherLeave{TRUE};
    std::thread([&] { otherLeave = _LeaveMutex(m); }).join();
    EXPECT_FALSE(otherLeave.load()) << "a thread that does not own it";
    EXPECT_FALSE(_DestroyMutex(m)) << "still owned";
    EXPECT_TRUE(_LeaveMutex(m));

    std::atomic<bool> entered{false};
    std::thread other([&] {
        entered = _EnterMutex(m, 0) != FALSE;
        // Leaves the mutex free again, as the destroy below is refused while it is owned.
        _LeaveMutex(m);
    });
    // The last leave lets the other thread in, so it must come before the join or both would wait
    // forever.
    EXPECT_TRUE(_LeaveMutex(m));
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_FALSE(_LeaveMutex(m)) << "not entered";
    EXPECT_FALSE(Signal_Semaphore(m)) << "a mutex handle is not a semaphore";
    EXPECT_TRUE(_DestroyMutex(m));
    EXPECT_FALSE(_EnterMutex(m, 0));
    EXPECT_EQ(Tv9xSyncObjects(), before);
}

}  // namespace
