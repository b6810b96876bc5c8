// Service groups: delayed service requests folded into one DPC still give
// one service call each, cancellation, the single member and its
// reference, the group's lifetime with a DPC still queued or about to run,
// and removal or the last release while a service call is running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ntkern.h"
#include "portcls.h"
#include "tvnew.h"

namespace {

class FakeSink : public IServiceSink {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++Refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--Refs); }
    void STDMETHODCALLTYPE RequestService() override
    {
        EXPECT_EQ(KeGetCurrentIrql(), ExpectedIrql);
        ++Calls;
    }

    std::atomic<LONG> Refs{1};
    std::atomic<int> Calls{0};
    KIRQL ExpectedIrql = DISPATCH_LEVEL;
};

class ServiceGroupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        wasManual_ = TvKeSetManualClock(TRUE);
        objects_ = TvPoolOutstandingBlocks(TV_TAG_OBJECT);
        dpcs_ = TvKeQueuedDpcs();
        ASSERT_EQ(PcNewServiceGroup(&group_, nullptr), STATUS_SUCCESS);
        ASSERT_NE(group_, nullptr);
    }

    void TearDown() override
    {
        if (group_ != nullptr) {
            EXPECT_EQ(group_->Release(), 0u);
        }
        EXPECT_EQ(TvKeQueuedDpcs(), dpcs_);
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_OBJECT), objects_) << "'PcNw' blocks leaked";
        TvKeSetManualClock(wasManual_);
    }

    IServiceGroup* group_ = nullptr;
    FakeSink sink_;
    BOOLEAN wasManual_ = FALSE;
    ULONG objects_ = 0;
    ULONG dpcs_ = 0;
};

// Operations: r RequestDelayedService, c CancelDelayedService, s the group's
// own RequestService called directly, d run the queued DPCs.
struct ServiceCase {
    const char* Name;
    const char* Ops;
    int Calls;
};

TEST_F(ServiceGroupTest, EachDelayedRequestGivesOneServiceCall)
{
    const ServiceCase cases[] = {
        {"three requests fold into one DPC", "rrr", 3}, {"cancel after two requests", "rrc", 0},
        {"a request after a cancel", "rrcr", 1},        {"requests on both sides of a DPC", "rrdr", 3},
        {"a direct call drains the count", "rrs", 2},   {"cancel with nothing pending", "c", 0},
    };
    ASSERT_EQ(group_->AddMember(&sink_), STATUS_SUCCESS);
    for (const ServiceCase& c : cases) {
        SCOPED_TRACE(c.Name);
        sink_.Calls = 0;
        for (const char* op = c.Ops; *op; ++op) {
            KIRQL old;
            switch (*op) {
            case 'r':
                // Miniports ask from their interrupt routines.
                KeRaiseIrql(PROFILE_LEVEL, &old);
                group_->RequestDelayedService(0x00000000FFFFFFFFull);
                KeLowerIrql(old);
                break;
            case 'c':
                KeRaiseIrql(PROFILE_LEVEL, &old);
                group_->CancelDelayedService();
                KeLowerIrql(old);
                break;
            case 's':
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                group_->RequestService();
                KeLowerIrql(old);
                break;
            case 'd':
                TvKeRunDpcs();
                break;
            }
        }
        TvKeRunDpcs();
        EXPECT_EQ(sink_.Calls, c.Calls);
        EXPECT_EQ(TvKeQueuedDpcs(), dpcs_);
    }
}

TEST_F(ServiceGroupTest, OneMemberWithOneReference)
{
    FakeSink second;
    EXPECT_EQ(group_->AddMember(&sink_), STATUS_SUCCESS);
    EXPECT_EQ(sink_.Refs, 2);
    EXPECT_EQ(group_->AddMember(&second), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(second.Refs, 1);

    group_->RemoveMember(&second);  // not the member: nothing happens
    EXPECT_EQ(sink_.Refs, 2);
    group_->RequestDelayedService(0);
    TvKeRunDpcs();
    EXPECT_EQ(sink_.Calls, 1);
    EXPECT_EQ(second.Calls, 0);

    group_->RemoveMember(&sink_);
    EXPECT_EQ(sink_.Refs, 1);
    group_->RequestDelayedService(0);
    TvKeRunDpcs();  // no member: the request is used up without a call
    EXPECT_EQ(sink_.Calls, 1);

    EXPECT_EQ(group_->AddMember(&second), STATUS_SUCCESS);
    TvKeRunDpcs();
    EXPECT_EQ(second.Calls, 0);
    // The member lives on this stack: the group lets go of it before the
    // test ends, and its reference comes back.
    group_->RemoveMember(&second);
    EXPECT_EQ(second.Refs, 1);
}

TEST_F(ServiceGroupTest, AnswersItsInterfaces)
{
    void* out = nullptr;
    EXPECT_EQ(group_->QueryInterface(IID_IServiceGroup, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, group_);
    static_cast<IServiceGroup*>(out)->Release();
    EXPECT_EQ(group_->QueryInterface(IID_IUnknown, &out), STATUS_SUCCESS);
    ASSERT_NE(out, nullptr);
    static_cast<IUnknown*>(out)->Release();
    out = &out;
    EXPECT_EQ(group_->QueryInterface(IID_IRealUnknown, &out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(group_->AddRef(), 2u);
    EXPECT_EQ(group_->Release(), 1u);
}

// The last release takes a queued DPC off the queue (freeing a queued DPC
// is a bug check of the kernel) and releases the member.
TEST_F(ServiceGroupTest, DestructionDequeuesTheDpcAndReleasesTheMember)
{
    ASSERT_EQ(group_->AddMember(&sink_), STATUS_SUCCESS);
    group_->RequestDelayedService(0);
    EXPECT_EQ(TvKeQueuedDpcs(), dpcs_ + 1);
    EXPECT_EQ(group_->Release(), 0u);
    group_ = nullptr;
    EXPECT_EQ(TvKeQueuedDpcs(), dpcs_);
    EXPECT_EQ(sink_.Refs, 1);
    EXPECT_EQ(TvKeRunDpcs(), 0u);
    EXPECT_EQ(sink_.Calls, 0);
}

TEST_F(ServiceGroupTest, NoMemoryForTheGroup)
{
    IServiceGroup* group = group_;
    TvPoolFailNextAllocationsWithTag(TV_TAG_OBJECT, 1);
    EXPECT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(group, nullptr);
}

VOID NTAPI SetFlag(PKDPC, PVOID context, PVOID, PVOID) { static_cast<std::atomic<bool>*>(context)->store(true); }

// DPCs run in order on one dispatcher: once a DPC queued now has run, every
// DPC queued before it has finished.
bool DispatcherDrained()
{
    std::atomic<bool> done{false};
    KDPC barrier;
    KeInitializeDpc(&barrier, SetFlag, &done);
    KeInsertQueueDpc(&barrier, nullptr, nullptr);
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done;
}

// Real threads: requests that arrive while the DPC runs are not lost.
TEST_F(ServiceGroupTest, ConcurrentRequestsAreAllServed)
{
    constexpr int kThreads = 2;
    constexpr int kRequests = 2000;
    TvKeSetManualClock(FALSE);
    ASSERT_EQ(group_->AddMember(&sink_), STATUS_SUCCESS);
    std::thread requesters[kThreads];
    for (auto& t : requesters) {
        t = std::thread([this] {
            for (int i = 0; i < kRequests; ++i) {
                KIRQL old;
                KeRaiseIrql(PROFILE_LEVEL, &old);
                group_->RequestDelayedService(0);
                KeLowerIrql(old);
            }
        });
    }
    for (auto& t : requesters) t.join();
    ASSERT_TRUE(DispatcherDrained());
    EXPECT_EQ(sink_.Calls, kThreads * kRequests);
    TvKeSetManualClock(TRUE);
}

// Real threads: the last release right after a request, while the
// dispatcher may already have taken the DPC off its queue but not yet
// entered it, must wait for it; otherwise the DPC runs on a freed group
// (caught by the sanitizer build).
TEST_F(ServiceGroupTest, LastReleaseWaitsForADpcAboutToRun)
{
    constexpr int kRounds = 3000;
    TvKeSetManualClock(FALSE);
    for (int i = 0; i < kRounds; ++i) {
        IServiceGroup* group = nullptr;
        ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(group->AddMember(&sink_), STATUS_SUCCESS);
        group->RequestDelayedService(0);
        if (i % 2 != 0) std::this_thread::yield();
        EXPECT_EQ(group->Release(), 0u);
    }
    ASSERT_TRUE(DispatcherDrained());
    EXPECT_EQ(sink_.Refs, 1);
    EXPECT_LE(sink_.Calls, kRounds);
    TvKeSetManualClock(TRUE);
}

// A sink whose service call holds on until the other thread is seen
// waiting for it (waiting for the DPC, or in a busy wait, the only thing
// that moves the manual clock) or has gone on without waiting.
class HoldingSink : public FakeSink {
public:
    void STDMETHODCALLTYPE RequestService() override
    {
        Entered = true;
        const ULONGLONG start = KeQueryInterruptTime();
        while (KeQueryInterruptTime() == start && TvKeDpcWaiters() == 0 && !Done) std::this_thread::yield();
        DoneDuringCall = Done.load();
        Left = true;
    }
    std::atomic<bool> Entered{false}, Done{false}, DoneDuringCall{false}, Left{false};
};

// Whoever removes the member or drops the last reference may free what the
// member's service uses (a closing stream frees its miniport stream), so
// neither returns while a DPC is still inside the member.
TEST_F(ServiceGroupTest, RemovalAndLastReleaseWaitForARunningServiceCall)
{
    for (bool lastRelease : {false, true}) {
        SCOPED_TRACE(lastRelease ? "last release" : "remove member");
        if (group_ == nullptr) {
            ASSERT_EQ(PcNewServiceGroup(&group_, nullptr), STATUS_SUCCESS);
        }
        HoldingSink sink;
        ASSERT_EQ(group_->AddMember(&sink), STATUS_SUCCESS);
        group_->RequestDelayedService(0);
        std::thread dpc([] { TvKeRunDpcs(); });
        while (!sink.Entered) std::this_thread::yield();
        if (lastRelease) {
            EXPECT_EQ(group_->Release(), 0u);
            group_ = nullptr;
        } else {
            group_->RemoveMember(&sink);
        }
        EXPECT_TRUE(sink.Left) << "returned while the service call ran";
        sink.Done = true;
        dpc.join();
        EXPECT_FALSE(sink.DoneDuringCall);
        EXPECT_EQ(sink.Refs, 1);
    }
}

// A sink on the heap that frees itself at its last release, as a stream
// does: a service call on a member being removed would touch freed memory
// (caught by the sanitizer build) or see a count of zero.
class HeapSink final : public IServiceSink {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs_); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG left = --refs_;
        if (left == 0) delete this;
        return ULONG(left);
    }
    void STDMETHODCALLTYPE RequestService() override
    {
        EXPECT_GT(refs_.load(), 0);
        calls_->fetch_add(1);
    }
    explicit HeapSink(std::atomic<long>* calls) : calls_(calls) {}

private:
    std::atomic<LONG> refs_{1};
    std::atomic<long>* calls_;
};

// Real threads: members come and go and compete for the group while
// service runs; every member ends with only its creator's reference gone,
// exactly one of two competing members gets in, and nothing is freed
// while a service call still uses it.
TEST_F(ServiceGroupTest, MemberChangesDuringServiceAreSafe)
{
    constexpr int kRounds = 3000;
    constexpr int kCompetitions = 150;
    std::atomic<long> calls{0};
    std::atomic<bool> stop{false};
    std::atomic<int> doubleMembers{0};
    auto churn = [&] {
        for (int i = 0; i < kRounds; ++i) {
            HeapSink* sink = new HeapSink(&calls);
            if (group_->AddMember(sink) == STATUS_SUCCESS) {
                group_->RemoveMember(sink);
            }
            sink->Release();
        }
    };
    auto compete = [&] {
        for (int i = 0; i < kCompetitions; ++i) {
            HeapSink* a = new HeapSink(&calls);
            HeapSink* b = new HeapSink(&calls);
            std::atomic<int> in{0};
            std::thread other([&] { in += group_->AddMember(b) == STATUS_SUCCESS; });
            in += group_->AddMember(a) == STATUS_SUCCESS;
            other.join();
            if (in > 1) ++doubleMembers;
            group_->RemoveMember(a);
            group_->RemoveMember(b);
            a->Release();
            b->Release();
        }
    };
    auto serve = [&] {
        while (!stop) {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            group_->RequestDelayedService(0);
            group_->RequestService();
            KeLowerIrql(old);
        }
    };
    std::thread server1(serve), server2(serve), churner(churn), competitor(compete);
    churner.join();
    competitor.join();
    stop = true;
    server1.join();
    server2.join();
    EXPECT_EQ(doubleMembers, 0);
    group_->CancelDelayedService();
    TvKeRunDpcs();
    EXPECT_GT(calls.load(), 0);
}

}  // namespace
