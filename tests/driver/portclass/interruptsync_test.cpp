// The interrupt sync object on a line of the HAL stand-in: the service
// routine list in each mode, synchronised calls, connection and lifetime.
#include "interruptsync.h"
#include "resources_fixture.h"

#include <dlfcn.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the last connection asked the kernel for.
struct Connection {
    ULONG vector;
    KIRQL irql, synchronizeIrql;
    KINTERRUPT_MODE mode;
    BOOLEAN shared;
    KAFFINITY affinity;
    BOOLEAN floatingSave;
    bool spinLock;
} gConnection{};

}  // namespace

// The kernel's routine as this program sees it: noted, then the stand-in's own.
extern "C" NTSTATUS NTAPI IoConnectInterrupt(PKINTERRUPT* interrupt, PKSERVICE_ROUTINE routine, PVOID context,
                                             PKSPIN_LOCK spinLock, ULONG vector, KIRQL irql, KIRQL synchronizeIrql,
                                             KINTERRUPT_MODE mode, BOOLEAN shared, KAFFINITY affinity,
                                             BOOLEAN floatingSave)
{
    gConnection = {vector, irql, synchronizeIrql, mode, shared, affinity, floatingSave, spinLock != nullptr};
    using Routine = NTSTATUS(NTAPI*)(PKINTERRUPT*, PKSERVICE_ROUTINE, PVOID, PKSPIN_LOCK, ULONG, KIRQL, KIRQL,
                                     KINTERRUPT_MODE, BOOLEAN, KAFFINITY, BOOLEAN);
    static const auto kernel = reinterpret_cast<Routine>(dlsym(RTLD_NEXT, "IoConnectInterrupt"));
    return kernel(interrupt, routine, context, spinLock, vector, irql, synchronizeIrql, mode, shared, affinity,
                  floatingSave);
}

namespace {

using pctest::NewList;
using pctest::RefCount;
using pctest::ResourceBuilder;

constexpr ULONG kIrq = 10;
constexpr ULONG kSource = 3;

// A service routine with a script of results, one per call of a delivery;
// past the end it fails (an empty script: it must not be called). It logs its
// letter, the IRQL and the object it was called with.
struct Routine {
    char tag;
    std::vector<bool> results;
    size_t calls = 0;
};

struct Line {
    std::vector<Routine*> routines;
    std::string log;
    std::vector<KIRQL> irqls;
    IInterruptSync* seenSync = nullptr;
    bool asserted = false;

    void Raise()
    {
        asserted = true;
        TvHalSetInterruptLine(kIrq, kSource, TRUE);
    }
    void Drop()
    {
        if (!asserted) return;
        asserted = false;
        TvHalSetInterruptLine(kIrq, kSource, FALSE);
    }
};

Line* g_line = nullptr;

// The device drops its line once every routine has played its script, so
// that a level-sensitive line is not served for ever.
NTSTATUS STDMETHODCALLTYPE Service(IInterruptSync* sync, void* context)
{
    auto* routine = static_cast<Routine*>(context);
    g_line->log += routine->tag;
    g_line->irqls.push_back(KeGetCurrentIrql());
    g_line->seenSync = sync;
    bool ok = routine->calls < routine->results.size() && routine->results[routine->calls];
    ++routine->calls;
    bool done = true;
    for (Routine* r : g_line->routines) done = done && r->calls >= r->results.size();
    if (done) g_line->Drop();
    return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

class InterruptSyncTest : public pctest::PoolCheckedTest {
protected:
    void SetUp() override
    {
        PoolCheckedTest::SetUp();
        g_line = &line_;
        vector_ = HalGetInterruptVector(PCIBus, 0, kIrq, kIrq, &irql_, &affinity_);
        raw_.Port(0xE000, 0x40).Interrupt(kIrq, kIrq, 0);
        translated_.Port(0xE000, 0x40).Interrupt(irql_, vector_, affinity_);
        resources_ = NewList(translated_, raw_);
        ASSERT_NE(resources_, nullptr);
    }
    void TearDown() override
    {
        line_.Drop();
        if (resources_ != nullptr) resources_->Release();
        g_line = nullptr;
        PoolCheckedTest::TearDown();
    }

    IInterruptSync* NewSync(INTERRUPTSYNCMODE mode)
    {
        IInterruptSync* sync = nullptr;
        EXPECT_EQ(PcNewInterruptSync(&sync, nullptr, resources_, 0, mode), STATUS_SUCCESS);
        return sync;
    }

    // Fires the line once, each routine starting its script again; returns
    // whether the interrupt was claimed.
    bool Fire()
    {
        for (Routine* r : line_.routines) r->calls = 0;
        ULONG claimed0, unclaimed0, claimed, unclaimed;
        TvHalInterruptCounts(kIrq, &claimed0, &unclaimed0);
        line_.Raise();
        line_.Drop();
        TvHalInterruptCounts(kIrq, &claimed, &unclaimed);
        EXPECT_EQ(claimed - claimed0 + unclaimed - unclaimed0, 1u) << "one delivery";
        return claimed != claimed0;
    }

    ULONG vector_ = 0;
    KIRQL irql_ = 0;
    KAFFINITY affinity_ = 0;
    ResourceBuilder raw_, translated_;
    IResourceList* resources_ = nullptr;
    Line line_;
};

TEST_F(InterruptSyncTest, ModesRunTheListAsTheySay)
{
    const bool F = false, T = true;
    const struct {
        const char* name;
        INTERRUPTSYNCMODE mode;
        std::vector<std::vector<bool>> scripts;  // one per routine A, B, ...
        const char* log;
        bool claimed;
    } cases[] = {
        {"normal: the first success ends the pass", InterruptSyncModeNormal, {{F}, {T}, {}}, "AB", T},
        {"normal: none succeeds", InterruptSyncModeNormal, {{F}, {F}}, "AB", F},
        {"all: every routine once, claimed regardless", InterruptSyncModeAll, {{F}, {F}}, "AB", T},
        {"repeat: passes until one without success", InterruptSyncModeRepeat, {{T, T, F}}, "AAA", T},
        {"repeat: any success makes another pass", InterruptSyncModeRepeat, {{T, F}, {F, T, F}}, "ABABAB", T},
        {"repeat: one pass when nobody succeeds", InterruptSyncModeRepeat, {{F}}, "A", T},
        {"unknown mode: nothing runs", INTERRUPTSYNCMODE(4), {{T}}, "", F},
        {"all: an empty list claims nothing", InterruptSyncModeAll, {}, "", F},
        {"repeat: an empty list claims nothing", InterruptSyncModeRepeat, {}, "", F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Routine> routines;
        for (size_t i = 0; i < c.scripts.size(); ++i) routines.push_back(Routine{char('A' + i), c.scripts[i]});
        line_.routines.clear();
        line_.log.clear();
        line_.irqls.clear();
        IInterruptSync* sync = NewSync(c.mode);
        ASSERT_NE(sync, nullptr);
        for (Routine& r : routines) {
            line_.routines.push_back(&r);
            ASSERT_EQ(sync->RegisterServiceRoutine(Service, &r, FALSE), STATUS_SUCCESS);
        }
        ASSERT_EQ(sync->Connect(), STATUS_SUCCESS);
        EXPECT_EQ(Fire(), c.claimed);
        EXPECT_EQ(line_.log, c.log);
        for (KIRQL irql : line_.irqls) EXPECT_EQ(irql, irql_) << "at the device's level";
        if (!line_.log.empty()) {
            EXPECT_EQ(line_.seenSync, sync);
        }
        EXPECT_EQ(sync->Release(), 0u);
    }
}

TEST_F(InterruptSyncTest, RoutinesRegisteredFirstRunFirst)
{
    Routine a{'A', {false}}, b{'B', {false}}, c{'C', {false}}, d{'D', {false}};
    line_.routines = {&a, &b, &c, &d};
    IInterruptSync* sync = NewSync(InterruptSyncModeAll);
    ASSERT_NE(sync, nullptr);
    ASSERT_EQ(sync->RegisterServiceRoutine(Service, &a, TRUE), STATUS_SUCCESS) << "first into an empty list";
    ASSERT_EQ(sync->RegisterServiceRoutine(Service, &b, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(sync->RegisterServiceRoutine(Service, &c, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(sync->RegisterServiceRoutine(Service, &d, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(sync->Connect(), STATUS_SUCCESS);
    Fire();
    EXPECT_EQ(line_.log, "CABD");
    sync->Release();
}

TEST_F(InterruptSyncTest, ConnectsOnceAndDisconnects)
{
    Routine a{'A', {true}};
    line_.routines = {&a};
    IInterruptSync* sync = NewSync(InterruptSyncModeNormal);
    ASSERT_NE(sync, nullptr);
    ASSERT_EQ(sync->RegisterServiceRoutine(Service, &a, FALSE), STATUS_SUCCESS);

    // An empty list or no connection: nothing claims the line.
    EXPECT_EQ(sync->GetKInterrupt(), nullptr);
    EXPECT_FALSE(Fire());
    EXPECT_EQ(line_.log, "");

    // Connected twice (each user of the object may ask), served once.
    ASSERT_EQ(sync->Connect(), STATUS_SUCCESS);
    PKINTERRUPT interrupt = sync->GetKInterrupt();
    EXPECT_NE(interrupt, nullptr);
    ASSERT_EQ(sync->Connect(), STATUS_SUCCESS);
    EXPECT_EQ(sync->GetKInterrupt(), interrupt);
    EXPECT_TRUE(Fire());
    EXPECT_EQ(line_.log, "A");

    sync->Disconnect();
    EXPECT_EQ(sync->GetKInterrupt(), nullptr);
    sync->Disconnect();
    EXPECT_FALSE(Fire());
    EXPECT_EQ(line_.log, "A");

    // Connected again; the final release disconnects.
    ASSERT_EQ(sync->Connect(), STATUS_SUCCESS);
    EXPECT_TRUE(Fire());
    EXPECT_EQ(line_.log, "AA");
    EXPECT_EQ(sync->Release(), 0u);
    EXPECT_FALSE(Fire());
    EXPECT_EQ(line_.log, "AA");
}

// The line is connected as the translated descriptor gives it: its vector,
// level and affinity, level-sensitive and shared with the card's other
// functions, without a floating-point save.
TEST_F(InterruptSyncTest, ConnectsTheTranslatedInterruptSharedAndLevelSensitive)
{
    constexpr KAFFINITY kAffinity = 0x3;  // not the stand-in's own, so it must come from the list
    ResourceBuilder translated;
    translated.Interrupt(irql_, vector_, kAffinity);
    IResourceList* list = NewList(translated, raw_);
    ASSERT_NE(list, nullptr);
    IInterruptSync* sync = nullptr;
    ASSERT_EQ(PcNewInterruptSync(&sync, nullptr, list, 0, InterruptSyncModeNormal), STATUS_SUCCESS);
    gConnection = {};
    ASSERT_EQ(sync->Connect(), STATUS_SUCCESS);
    EXPECT_EQ(gConnection.vector, vector_);
    EXPECT_EQ(gConnection.irql, irql_);
    EXPECT_EQ(gConnection.synchronizeIrql, irql_);
    EXPECT_EQ(gConnection.mode, LevelSensitive);
    EXPECT_TRUE(gConnection.shared);
    EXPECT_EQ(gConnection.affinity, kAffinity);
    EXPECT_FALSE(gConnection.floatingSave);
    EXPECT_TRUE(gConnection.spinLock);
    // Another function of the card connects to the same line.
    IInterruptSync* other = NewSync(InterruptSyncModeNormal);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->Connect(), STATUS_SUCCESS) << "the line is shared";
    EXPECT_EQ(other->Release(), 0u);
    EXPECT_EQ(sync->Release(), 0u);
    list->Release();
}

struct SyncCall {
    IInterruptSync* sync;
    std::string* log;
    KIRQL irql = 0;
    NTSTATUS result;
    bool raiseLine = false;
};

NTSTATUS STDMETHODCALLTYPE Synchronized(IInterruptSync* sync, void* context)
{
    auto* call = static_cast<SyncCall*>(context);
    EXPECT_EQ(sync, call->sync);
    call->irql = KeGetCurrentIrql();
    *call->log += 'S';
    // An interrupt raised now waits until the routine is done.
    if (call->raiseLine) g_line->Raise();
    *call->log += 's';
    return call->result;
}

TEST_F(InterruptSyncTest, SynchronisedRoutinesExcludeTheServiceRoutines)
{
    Routine a{'A', {true}};
    line_.routines = {&a};
    IInterruptSync* sync = NewSync(InterruptSyncModeNormal);
    ASSERT_NE(sync, nullptr);
    ASSERT_EQ(sync->RegisterServiceRoutine(Service, &a, FALSE), STATUS_SUCCESS);

    // Before Connect there is no interrupt to synchronise with.
    SyncCall call{sync, &line_.log, 0, STATUS_SUCCESS};
    EXPECT_EQ(sync->CallSynchronizedRoutine(Synchronized, &call), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(line_.log, "");

    ASSERT_EQ(sync->Connect(), STATUS_SUCCESS);
    call.raiseLine = true;
    EXPECT_EQ(sync->CallSynchronizedRoutine(Synchronized, &call), STATUS_SUCCESS);
    EXPECT_EQ(line_.log, "SsA");
    EXPECT_EQ(call.irql, irql_);

    const auto* object = static_cast<CInterruptSync*>(sync);
    EXPECT_EQ(object->PendingRoutine(), nullptr) << "a call that succeeded is cleared";
    EXPECT_EQ(object->PendingContext(), nullptr);

    // A failing routine does not change the result; its call stays stored.
    SyncCall failing{sync, &line_.log, 0, STATUS_UNSUCCESSFUL};
    EXPECT_EQ(sync->CallSynchronizedRoutine(Synchronized, &failing), STATUS_SUCCESS);
    EXPECT_EQ(line_.log, "SsASs");
    EXPECT_EQ(object->PendingRoutine(), &Synchronized);
    EXPECT_EQ(object->PendingContext(), &failing);
    sync->Release();
}

// Callers on two threads at once each have their own routine run with
// their own context, every time (the routine and context travel with the
// call; the sanitizer build sees any shared slot written from both).
TEST_F(InterruptSyncTest, SynchronisedCallsFromTwoThreadsEachRunTheirOwn)
{
    IInterruptSync* sync = NewSync(InterruptSyncModeNormal);
    ASSERT_NE(sync, nullptr);
    ASSERT_EQ(sync->Connect(), STATUS_SUCCESS);
    struct Caller {
        IInterruptSync* sync;
        std::atomic<int> own{0};
    };
    auto routine = [](IInterruptSync*, void* context) STDMETHODCALLTYPE -> NTSTATUS {
        auto* caller = static_cast<Caller*>(context);
        ++caller->own;
        return STATUS_SUCCESS;
    };
    constexpr int kCalls = 2000;
    Caller callers[2] = {{sync}, {sync}};
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
        threads[t] = std::thread([&, t] {
            for (int i = 0; i < kCalls; ++i)
                EXPECT_EQ(sync->CallSynchronizedRoutine(routine, &callers[t]), STATUS_SUCCESS);
        });
    for (std::thread& t : threads) t.join();
    for (const Caller& c : callers) EXPECT_EQ(c.own.load(), kCalls);
    sync->Release();
}

TEST_F(InterruptSyncTest, CreationAndConnectionFailures)
{
    // No interrupt in the list, or no list.
    ResourceBuilder portOnly;
    portOnly.Port(0x220, 0x10);
    IResourceList* noInterrupt = NewList(portOnly, portOnly);
    ASSERT_NE(noInterrupt, nullptr);
    IInterruptSync* sync = reinterpret_cast<IInterruptSync*>(1);
    EXPECT_EQ(PcNewInterruptSync(&sync, nullptr, noInterrupt, 0, InterruptSyncModeNormal),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(PcNewInterruptSync(&sync, nullptr, nullptr, 0, InterruptSyncModeNormal), STATUS_INVALID_PARAMETER);
    noInterrupt->Release();

    // No pool for the object or for a routine's node.
    TvPoolFailNextAllocationsWithTag(TV_TAG_OBJECT, 1);
    EXPECT_EQ(PcNewInterruptSync(&sync, nullptr, resources_, 0, InterruptSyncModeNormal), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sync, reinterpret_cast<IInterruptSync*>(1));
    sync = NewSync(InterruptSyncModeNormal);
    ASSERT_NE(sync, nullptr);
    Routine a{'A', {true}};
    TvPoolFailNextAllocations(1);
    EXPECT_EQ(sync->RegisterServiceRoutine(Service, &a, FALSE), STATUS_INSUFFICIENT_RESOURCES);
    sync->Release();

    // A vector that is no IRQ's: the kernel's refusal, and the object stays
    // usable and unconnected.
    ResourceBuilder bogus;
    bogus.Interrupt(irql_, 0x20, affinity_);
    IResourceList* bogusList = NewList(bogus, bogus);
    ASSERT_NE(bogusList, nullptr);
    ASSERT_EQ(PcNewInterruptSync(&sync, nullptr, bogusList, 0, InterruptSyncModeNormal), STATUS_SUCCESS);
    EXPECT_EQ(sync->Connect(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sync->GetKInterrupt(), nullptr);
    EXPECT_EQ(sync->RegisterServiceRoutine(Service, &a, FALSE), STATUS_SUCCESS);
    sync->Release();
    bogusList->Release();
}

TEST_F(InterruptSyncTest, AnswersItsInterfacesOnly)
{
    IInterruptSync* sync = NewSync(InterruptSyncModeNormal);
    ASSERT_NE(sync, nullptr);
    pctest::ExpectQueryRule(sync, {&IID_IUnknown, &IID_IInterruptSync}, IID_IResourceList);
    EXPECT_EQ(sync->Release(), 0u);
}

}  // namespace
