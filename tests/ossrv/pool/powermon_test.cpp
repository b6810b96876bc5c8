/*
 * Tests a monitor that keeps a list of callbacks and calls them in order at dispatch level. The
 * fixture makes one monitor for each test and points g_seen at its own record, which Record fills
 * while NotifyCallbacks runs. Register turns a string of letters into registrations and Notify
 * returns the letters in call order, so an expected list order can be written as a string. Pool
 * block counts taken before the monitor is made must match again after its release, so a leaked
 * record fails the test that leaked it.
 */
#include "powermon.h"

#include "ipoolallocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each callback appends its context's name and what it was told.
struct Seen {
    std::string order;
    std::vector<KIRQL> levels;
    PVOID arg1 = nullptr;
    PVOID arg2 = nullptr;
};
// Record has a fixed signature with no room for the fixture, so it reaches the results through
// this pointer. It is valid only from SetUp to TearDown, and Record uses it unchecked.
Seen* g_seen = nullptr;

// Only the first character behind context is read, so context must not be null. The order and
// levels grow with each call, while the arguments keep just the last call's values.
VOID NTAPI Record(PVOID context, PVOID argument1, PVOID argument2)
{
    g_seen->order += *static_cast<const char*>(context);
    g_seen->levels.push_back(KeGetCurrentIrql());
    g_seen->arg1 = argument1;
    g_seen->arg2 = argument2;
}

class PowerMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ddk_ = TvPoolOutstandingBlocks(TV_TAG_DDK);
        created_ = TvPoolOutstandingBlocks(TV_TAG_CREATE);
        IUnknown* unknown = nullptr;
        ASSERT_EQ(NewPowerMonitor(&unknown, IID_IPowerMonitor, nullptr, NonPagedPool), STATUS_SUCCESS);
        monitor_ = static_cast<IPowerMonitor*>(unknown);
        ASSERT_EQ(monitor_->Init(), STATUS_SUCCESS);
        g_seen = &seen_;
    }
    void TearDown() override
    {
        // Release frees every record still registered.
        EXPECT_EQ(monitor_->Release(), 0u);
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_DDK), ddk_);
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_CREATE), created_);
        g_seen = nullptr;
    }
    // Registers one callback per letter; an upper-case letter goes to the head.
    std::vector<PVOID> Register(const char* letters)
    {
        std::vector<PVOID> cookies;
        for (const char* p = letters; *p; ++p) {
            // Setting bit 0x20 lowers the case: 'B' (0x42) becomes 'b' (0x62), index 1, and the
            // pointer to kNames[1] serves as the name "b". Other characters than letters would
            // index outside the table.
            const char* name = &kNames[(*p | 0x20) - 'a'];
            cookies.push_back(monitor_->RegisterCallback(Record, const_cast<char*>(name), *p < 'a'));
        }
        return cookies;
    }
    std::string Notify()
    {
        // Clearing first makes the result cover this notification alone.
        seen_ = Seen{};
        monitor_->NotifyCallbacks(reinterpret_cast<PVOID>(4), nullptr);
        return seen_.order;
    }

    static constexpr char kNames[] = "abcdefghijklmnopqrstuvwxyz";
    IPowerMonitor* monitor_ = nullptr;
    Seen seen_;
    ULONG ddk_ = 0, created_ = 0;
};

TEST_F(PowerMonitorTest, CallsInListOrderAtDispatchLevel)
{
    // Registrations (upper case: at the head) -> order of the calls.
    const struct {
        const char* registrations;
        // For "aBcDe" the list grows a, ba, bac, dbac, dbace; names are recorded in lower case.
        const char* calls;
    } cases[] = {{"", ""}, {"a", "a"}, {"aBc", "bac"}, {"ABC", "cba"}, {"abc", "abc"}, {"aBcDe", "dbace"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.registrations);
        std::vector<PVOID> cookies = Register(c.registrations);
        EXPECT_EQ(Notify(), c.calls);
        for (KIRQL level : seen_.levels) EXPECT_EQ(level, DISPATCH_LEVEL);
        // With no callbacks Record never runs, so arg1 would still be null.
        if (*c.calls) {
            EXPECT_EQ(seen_.arg1, reinterpret_cast<PVOID>(4));
            EXPECT_EQ(seen_.arg2, nullptr);
        }
        // The cases share one monitor, so each must leave the list empty for the next.
        for (PVOID cookie : cookies) monitor_->UnregisterCallback(cookie);
        EXPECT_EQ(Notify(), "");
    }
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(PowerMonitorTest, UnregisteringKeepsTheListWellFormed)
{
    // Registrations, which one to remove, then the calls; a later head and
    // tail registration ("Yz") proves both ends are still linked right.
    const struct {
        const char* registrations;
        int remove;
        // Removing index 1 of "abc" leaves ac; Y then goes to the head and z to the tail, giving
        // yacz.
        const char* calls;
    } cases[] = {{"abc", 0, "ybcz"}, {"abc", 2, "yabz"}, {"abc", 1, "yacz"}, {"a", 0, "yz"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.registrations) + " remove " + std::to_string(c.remove));
        std::vector<PVOID> cookies = Register(c.registrations);
        monitor_->UnregisterCallback(cookies[c.remove]);
        cookies.erase(cookies.begin() + c.remove);
        std::vector<PVOID> more = Register("Yz");
        EXPECT_EQ(Notify(), c.calls);
        for (PVOID cookie : cookies) monitor_->UnregisterCallback(cookie);
        for (PVOID cookie : more) monitor_->UnregisterCallback(cookie);
        EXPECT_EQ(Notify(), "");
        // The count is back while the monitor still lives, so unregistering itself must free the
        // record.
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_DDK), ddk_);
    }
}

TEST_F(PowerMonitorTest, UnknownCookiesAndEmptyRecordsChangeNothing)
{
    std::vector<PVOID> cookies = Register("ab");
    _CALLBACKDATA stranger{};
    monitor_->UnregisterCallback(nullptr);
    monitor_->UnregisterCallback(&stranger);
    // A record without a function is kept but skipped.
    PVOID empty = monitor_->RegisterCallback(nullptr, nullptr, TRUE);
    // This record sits at the head, so a walk that stopped at it instead of skipping it would lose
    // both a and b.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(Notify(), "ab");
    monitor_->UnregisterCallback(empty);
    monitor_->UnregisterCallback(cookies[0]);
    monitor_->UnregisterCallback(cookies[0]);  // already gone
    EXPECT_EQ(Notify(), "b");
    // cookies[1] stays registered: the release frees it.
}

TEST_F(PowerMonitorTest, QueryInterface)
{
    const struct {
        const GUID* iid;
        NTSTATUS status;
    } cases[] = {
        {&IID_IUnknown, STATUS_SUCCESS},
        {&IID_IPowerMonitor, STATUS_SUCCESS},
        {&IID_IPoolAllocator, STATUS_INVALID_PARAMETER},
        {&IID_IRealUnknown, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        // Starting from a non-null value proves that a failed query clears the pointer.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(monitor_->QueryInterface(*c.iid, &out), c.status);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(out, static_cast<void*>(monitor_));
            // A successful query adds a reference; dropping it here leaves the fixture's own.
            EXPECT_EQ(monitor_->Release(), 1u);
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
}

TEST_F(PowerMonitorTest, ShortMemory)
{
    TvPoolFailNextAllocations(1);
    EXPECT_EQ(monitor_->RegisterCallback(Record, nullptr, FALSE), nullptr);
    EXPECT_EQ(Notify(), "");

    TvPoolFailNextAllocations(1);
    IUnknown* unknown = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(NewPowerMonitor(&unknown, IID_IPowerMonitor, nullptr, NonPagedPool), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(unknown, nullptr);
}

IPowerMonitor* g_monitor = nullptr;
VOID NTAPI UnregisterSelf(PVOID context, PVOID, PVOID) { g_monitor->UnregisterCallback(context); }

TEST_F(PowerMonitorTest, UnregisteringFromACallbackStopsTheMachine)
{
    // Callbacks run under the monitor's lock; changing the list from one
    // would take the lock again, which the kernel stops as a deadlock.
    g_monitor = monitor_;
    // The statement runs in a child process, so its registration never reaches this process's
    // monitor and TearDown's counts still hold. The cookie is known only after registering, hence
    // the context is filled in afterwards.
    EXPECT_DEATH(
        {
            // The callback's context is its own cookie.
            PVOID self = monitor_->RegisterCallback(UnregisterSelf, nullptr, FALSE);
            static_cast<_CALLBACKDATA*>(self)->Context = self;
            monitor_->NotifyCallbacks(nullptr, nullptr);
        },
        "STOP: 0x0000000F");
}

}  // namespace
