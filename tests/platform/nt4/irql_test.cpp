// IRQL rules, spin locks and the interlocked list routines.
#include "ntkern.h"
#include "stopcases.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Checks the IRQL rules, the spin locks and the interlocked routines by calling them and comparing
// levels, return values and final counts. The death test pairs each misuse, written as a small
// lambda, with the stop text it must produce, and leaves the running to ExpectStops. In the other
// tests the level belongs to the calling thread, so whoever raises it lowers it again before the
// test or thread ends. The threaded tests share one lock through references and join their threads
// before the shared locals go away.
TEST(IrqlDeathTest, MisuseStopsTheMachine)
{
    static const StopCase cases[] = {
        {"raise to a lower level",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             // The thread is at DISPATCH_LEVEL (2) and asks for APC_LEVEL (1); these are the first
             // two parameters in the expected text.
             KeRaiseIrql(APC_LEVEL, &old);
         },
         "STOP: 0x00000009 \\(0x00000002,0x00000001.*IRQL_NOT_GREATER_OR_EQUAL"},
        {"lower to a higher level", [] { KeLowerIrql(APC_LEVEL); },
         "STOP: 0x0000000A \\(0x00000000,0x00000001.*IRQL_NOT_LESS_OR_EQUAL"},
        {"spin lock above DISPATCH_LEVEL",
         [] {
             KIRQL old;
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             // Level 5 is above DISPATCH_LEVEL (2), so taking the lock would mean lowering the
             // level, which an acquire may not do.
             KeRaiseIrql(5, &old);
             KeAcquireSpinLock(&lock, &old);
         },
         "IRQL_NOT_GREATER_OR_EQUAL"},
        {"spin lock at DPC level from PASSIVE_LEVEL",
         [] {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             // This variant does not raise the level itself; the caller must already be at
             // DISPATCH_LEVEL, and here it is not.
             KeAcquireSpinLockAtDpcLevel(&lock);
         },
         "IRQL_NOT_GREATER_OR_EQUAL"},
        {"spin lock taken twice",
         [] {
             KIRQL old;
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             KeAcquireSpinLock(&lock, &old);
             // The first acquire left the thread at DISPATCH_LEVEL, so the level is right and only
             // the ownership of the lock is wrong.
             KeAcquireSpinLockAtDpcLevel(&lock);
         },
         "SPIN_LOCK_ALREADY_OWNED"},
        {"spin lock released without being held",
         [] {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
         },
         "SPIN_LOCK_NOT_OWNED"},
    };
    ExpectStops(cases);
}

TEST(Irql, RaiseAndLowerPerThread)
{
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    KIRQL first, second;
    KeRaiseIrql(APC_LEVEL, &first);
    KeRaiseIrql(APC_LEVEL, &second);  // to the same level is allowed
    EXPECT_EQ(PASSIVE_LEVEL, first);
    EXPECT_EQ(APC_LEVEL, second);
    EXPECT_EQ(APC_LEVEL, KeRaiseIrqlToDpcLevel());
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());

    // Starts at a level the new thread cannot have, so the check below passes only if that thread
    // stored its own. This thread is at DISPATCH_LEVEL meanwhile.
    KIRQL other = HIGH_LEVEL;
    std::thread([&] { other = KeGetCurrentIrql(); }).join();
    EXPECT_EQ(PASSIVE_LEVEL, other);

    // Undoes the raises in reverse: first to the level KeRaiseIrqlToDpcLevel returned, then to the
    // one saved in first.
    KeLowerIrql(APC_LEVEL);
    KeLowerIrql(PASSIVE_LEVEL);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
}

TEST(SpinLock, RaisesToDispatchAndRestores)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // DISPATCH_LEVEL is the edge case: the acquire has nothing to raise but must still report the
    // old level, and the release must stay there.
    for (KIRQL start : {KIRQL(PASSIVE_LEVEL), KIRQL(APC_LEVEL), KIRQL(DISPATCH_LEVEL)}) {
        KIRQL entry;
        KeRaiseIrql(start, &entry);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        EXPECT_EQ(start, old);
        EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
        // Goes back to start only; the raise to start at the top of the loop is undone separately
        // with entry.
        KeReleaseSpinLock(&lock, old);
        EXPECT_EQ(start, KeGetCurrentIrql());
        KeLowerIrql(entry);
    }
}

// A list that carries its own lock keeps the holder's old level beside the
// lock: a waiter at DISPATCH_LEVEL must not overwrite it before it holds the
// lock, or the holder is left at DISPATCH_LEVEL when it releases.
TEST(SpinLock, OldLevelKeptInTheGuardedObject)
{
    struct Guarded {
        KSPIN_LOCK Lock;
        KIRQL Saved;
    } g;
    KeInitializeSpinLock(&g.Lock);
    KeAcquireSpinLock(&g.Lock, &g.Saved);
    std::atomic<bool> waiting{false};
    std::thread dpc([&] {
        KIRQL entry;
        KeRaiseIrql(DISPATCH_LEVEL, &entry);
        // Set after the raise, so once the main thread sees it the waiter is already at
        // DISPATCH_LEVEL and about to try for the lock.
        waiting = true;
        // Stores DISPATCH_LEVEL in the same field that holds the main thread's PASSIVE_LEVEL,
        // which is harmless only once that thread has released the lock.
        KeAcquireSpinLock(&g.Lock, &g.Saved);
        KeReleaseSpinLock(&g.Lock, g.Saved);
        EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
        KeLowerIrql(entry);
    });
    while (!waiting) std::this_thread::yield();
    // Time for the waiter to reach the lock and, were it to, store early.
    for (int i = 0; i < 200 && __atomic_load_n(&g.Saved, __ATOMIC_RELAXED) == PASSIVE_LEVEL; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Saved must still be PASSIVE_LEVEL here. Had the waiter stored early, this would leave the
    // thread at DISPATCH_LEVEL and the next check would fail.
    KeReleaseSpinLock(&g.Lock, g.Saved);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    dpc.join();
    // Only matters when the check above failed: it keeps the raised level from leaking into later
    // tests on this thread.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) KeLowerIrql(PASSIVE_LEVEL);
}

TEST(SpinLock, ExcludesOtherThreads)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    ULONG counter = 0;  // plain: only the lock protects it
    constexpr int kThreads = 4, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                KIRQL old = PASSIVE_LEVEL;
                // Even threads let the acquire raise the level, odd ones raise it first and use
                // the DPC-level pair. Both ways must exclude each other on the same lock.
                if (t % 2 == 0) {
                    KeAcquireSpinLock(&lock, &old);
                } else {
                    KeRaiseIrql(DISPATCH_LEVEL, &old);
                    KeAcquireSpinLockAtDpcLevel(&lock);
                }
                // fetch_add returns the count before the addition, so anything but 0 means another
                // thread is inside too.
                if (inside.fetch_add(1) != 0) overlap = true;
                ULONG seen = counter;
                // Yielding between the read and the write widens the window: two threads inside
                // together would likely read the same value and lose an increment.
                std::this_thread::yield();
                counter = seen + 1;
                inside.fetch_sub(1);
                if (t % 2 == 0) {
                    KeReleaseSpinLock(&lock, old);
                } else {
                    // Leaves the level alone, so it is lowered afterwards; lowering first would
                    // hold the lock below DISPATCH_LEVEL.
                    KeReleaseSpinLockFromDpcLevel(&lock);
                    KeLowerIrql(old);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(overlap);
    // 4 threads times 2000 rounds: 8000, with no increment lost.
    EXPECT_EQ(ULONG(kThreads * kRounds), counter);
}

struct Item {
    LIST_ENTRY Link;
    SINGLE_LIST_ENTRY Single;
    int Value;
};

// The interlocked list routines return the entry that was first (or last)
// before the call, null for an empty list.
TEST(InterlockedList, ReturnsThePreviousEnd)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY head;
    InitializeListHead(&head);
    Item a{{}, {}, 1}, b{{}, {}, 2}, c{{}, {}, 3};

    EXPECT_EQ(nullptr, ExInterlockedInsertTailList(&head, &a.Link, &lock));
    EXPECT_EQ(&a.Link, ExInterlockedInsertTailList(&head, &b.Link, &lock));
    // Returns a, the first entry until now. The list becomes c, a, b, so the removals below give
    // 3, 1, 2.
    EXPECT_EQ(&a.Link, ExInterlockedInsertHeadList(&head, &c.Link, &lock));
    int order[3];
    for (int& v : order) v = CONTAINING_RECORD(ExInterlockedRemoveHeadList(&head, &lock), Item, Link)->Value;
    EXPECT_EQ(3, order[0]);
    EXPECT_EQ(1, order[1]);
    EXPECT_EQ(2, order[2]);
    EXPECT_EQ(nullptr, ExInterlockedRemoveHeadList(&head, &lock));
    EXPECT_TRUE(IsListEmpty(&head));

    SINGLE_LIST_ENTRY single{nullptr};
    EXPECT_EQ(nullptr, ExInterlockedPushEntryList(&single, &a.Single, &lock));
    EXPECT_EQ(&a.Single, ExInterlockedPushEntryList(&single, &b.Single, &lock));
    EXPECT_EQ(&b.Single, ExInterlockedPopEntryList(&single, &lock));
    EXPECT_EQ(&a.Single, ExInterlockedPopEntryList(&single, &lock));
    EXPECT_EQ(nullptr, ExInterlockedPopEntryList(&single, &lock));

    SLIST_HEADER slist;
    InitializeSListHead(&slist);
    // a and b were popped above, so their Single fields are free for another list; one field can
    // link an entry into one list at a time.
    ExInterlockedPushEntrySList(&slist, &a.Single, &lock);
    ExInterlockedPushEntrySList(&slist, &b.Single, &lock);
    EXPECT_EQ(2, ExQueryDepthSList(&slist));
    EXPECT_EQ(&b.Single, ExInterlockedPopEntrySList(&slist, &lock));
    EXPECT_EQ(1, ExQueryDepthSList(&slist));
    EXPECT_EQ(0u, lock);  // free again after every call
}

TEST(Interlocked, ReturnValuesAndAtomicity)
{
    LONG value = 5;
    // Increment and decrement return the new value, while the exchange routines below return the
    // old one: adding -4 to 9 returns 9 and leaves 5.
    EXPECT_EQ(6, InterlockedIncrement(&value));
    EXPECT_EQ(5, InterlockedDecrement(&value));
    EXPECT_EQ(5, InterlockedExchange(&value, 9));
    EXPECT_EQ(9, InterlockedExchangeAdd(&value, -4));
    EXPECT_EQ(5, InterlockedCompareExchange(&value, 7, 4));  // no match: unchanged
    EXPECT_EQ(5, value);
    EXPECT_EQ(5, InterlockedCompareExchange(&value, 7, 5));
    EXPECT_EQ(7, value);

    LONG shared = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                InterlockedIncrement(&shared);
                InterlockedExchangeAdd(&shared, 2);
            }
        });
    for (std::thread& t : threads) t.join();
    // Each round adds 1 and then 2, so 4 threads of 5000 rounds reach 60000 only if the two
    // routines are atomic against each other.
    EXPECT_EQ(4 * 5000 * 3, shared);
}

}  // namespace
