// Time-outs and events on the manual clock; one test on the threaded clock.
#include "vmmtime.h"

#include "testgate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Fired {
    std::string Name;
    DWORD Time;
    DWORD Tardiness;
    BOOL Interrupts;
};
std::vector<Fired> g_log;

VOID Record(VMHANDLE vm, DWORD tardiness, PVOID ref)
{
    EXPECT_EQ(vm, Get_Sys_VM_Handle());
    g_log.push_back({static_cast<const char*>(ref), Get_System_Time(), tardiness, Tv9xInterruptsEnabled()});
}

VOID RecordEvent(VMHANDLE, PVOID ref)
{
    g_log.push_back({static_cast<const char*>(ref), Get_System_Time(), 0, Tv9xInterruptsEnabled()});
}

// A time-out that queues an event and reschedules itself once.
VOID Chain(VMHANDLE vm, DWORD tardiness, PVOID ref)
{
    Record(vm, tardiness, ref);
    Schedule_Global_Event(RecordEvent, const_cast<char*>("event"));
    if (g_log.size() < 3) Set_Global_Time_Out(Chain, 10, const_cast<char*>("again"));
}

class ManualClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        Tv9xSetManualClock(TRUE);
        g_log.clear();
        start = Get_System_Time();
    }
    DWORD start = 0;
};

PVOID Name(const char* s) { return const_cast<char*>(s); }

TEST_F(ManualClock, FiresInDueOrderAtTheDueTime)
{
    Set_Global_Time_Out(Record, 30, Name("c"));
    Set_Global_Time_Out(Record, 10, Name("a"));
    Set_Global_Time_Out(Record, 10, Name("b"));
    const HTIMEOUT cancelled = Set_Global_Time_Out(Record, 20, Name("x"));
    Set_Async_Time_Out(Record, 25, Name("async"));
    Cancel_Time_Out(cancelled);
    Cancel_Time_Out(cancelled);
    Cancel_Time_Out(0);
    EXPECT_EQ(Set_Global_Time_Out(nullptr, 5, nullptr), 0u);

    Tv9xAdvanceClock(9);
    EXPECT_TRUE(g_log.empty());
    Tv9xAdvanceClock(100);
    ASSERT_EQ(g_log.size(), 4u);
    const char* names[] = {"a", "b", "async", "c"};
    const DWORD due[] = {10, 10, 25, 30};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g_log[i].Name, names[i]);
        EXPECT_EQ(g_log[i].Time - start, due[i]) << names[i];
        EXPECT_EQ(g_log[i].Tardiness, 0u);
        EXPECT_EQ(g_log[i].Interrupts, g_log[i].Name != "async") << names[i];
    }
    EXPECT_EQ(Get_System_Time() - start, 109u);
    EXPECT_TRUE(Tv9xInterruptsEnabled());
}

TEST_F(ManualClock, EventsQueuedByATimeOutRunBeforeTheNextTimeOut)
{
    Set_Global_Time_Out(Chain, 5, Name("first"));
    Tv9xAdvanceClock(50);
    ASSERT_EQ(g_log.size(), 4u);
    EXPECT_EQ(g_log[0].Name, "first");
    EXPECT_EQ(g_log[1].Name, "event");
    EXPECT_EQ(g_log[2].Name, "again");
    EXPECT_EQ(g_log[2].Time - start, 15u);
    EXPECT_EQ(g_log[3].Name, "event");
}

TEST_F(ManualClock, EventsWaitAndCanBeCancelled)
{
    const HEVENT keep = Call_Priority_VM_Event(0x400000, Get_Sys_VM_Handle(), 0, Name("vm"), RecordEvent, 0);
    const HEVENT drop = Schedule_Global_Event(RecordEvent, Name("dropped"));
    ASSERT_NE(keep, 0u);
    ASSERT_NE(drop, 0u);
    EXPECT_EQ(Call_Priority_VM_Event(0, reinterpret_cast<VMHANDLE>(&g_log), 0, nullptr, RecordEvent, 0), 0u)
        << "not a VM";
    EXPECT_TRUE(g_log.empty()) << "nothing runs on its own";
    Cancel_Global_Event(drop);
    Tv9xRunEvents();
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].Name, "vm");
    Cancel_Priority_VM_Event(keep);  // already run: nothing happens
}

std::atomic<int> g_threaded{0};

VOID CountThreaded(VMHANDLE, DWORD, PVOID) { g_threaded.fetch_add(1); }

TEST(ThreadedClock, FiresOnItsOwn)
{
    Tv9xSetManualClock(FALSE);
    const DWORD t0 = Get_System_Time();
    Set_Global_Time_Out(CountThreaded, 20, nullptr);
    for (int i = 0; i < 500 && g_threaded.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_threaded.load(), 1);
    EXPECT_GE(Get_System_Time() - t0, 20u);
}

// A callback held inside its handler on the dispatcher thread while another
// thread cancels the one queued after it, for time-outs and for both kinds
// of event. The cancel finds the handler in flight (the VMM's hook opens
// the gate as it starts to wait) and returns only after it; once it has
// returned the cancelled callback is not running and never runs, whichever
// thread took the clock first.
struct CancelRace {
    tvtest::Gate held, last;
    std::atomic<int> laterRuns{0};
    std::atomic<bool> laterRunning{false}, heldDone{false}, cancelWaited{false};
};
CancelRace* g_race = nullptr;

void Held()
{
    g_race->held.Pass();
    g_race->heldDone = true;
}
void Later()
{
    g_race->laterRunning = true;
    g_race->laterRuns.fetch_add(1);
    g_race->laterRunning = false;
}
void Last() { g_race->last.Pass(); }
VOID CancelWaits()
{
    g_race->cancelWaited = true;
    g_race->held.Open();
}

// Each kind's handlers run the step their reference data names.
using Step = void (*)();
VOID StepTimeOut(VMHANDLE, DWORD, PVOID ref) { (*static_cast<const Step*>(ref))(); }
VOID StepEvent(VMHANDLE, PVOID ref) { (*static_cast<const Step*>(ref))(); }
PVOID Ref(const Step& step) { return const_cast<Step*>(&step); }

struct CancelKind {
    const char* what;
    DWORD (*queue)(const Step& step);
    VOID (*cancel)(DWORD handle);
};
// clang-format off
const CancelKind kCancelKinds[] = {
    {"time-out", [](const Step& s) { return Set_Global_Time_Out(StepTimeOut, 0, Ref(s)); }, Cancel_Time_Out},
    {"global event", [](const Step& s) { return Schedule_Global_Event(StepEvent, Ref(s)); }, Cancel_Global_Event},
    {"VM event",
     [](const Step& s) { return Call_Priority_VM_Event(0, Get_Sys_VM_Handle(), 0, Ref(s), StepEvent, 0); },
     Cancel_Priority_VM_Event},
};
// clang-format on

TEST(ThreadedClock, CancelWaitsForTheCallbackInFlightAndIsFinal)
{
    static const Step held = Held, later = Later, last = Last;
    Tv9xSetManualClock(FALSE);
    for (const CancelKind& kind : kCancelKinds) {
        SCOPED_TRACE(kind.what);
        CancelRace race;
        g_race = &race;
        race.last.Open();
        Tv9xSetCancelWaitHook(CancelWaits);
        ASSERT_NE(kind.queue(held), 0u);
        const DWORD cancelled = kind.queue(later);
        ASSERT_NE(cancelled, 0u);
        race.held.WaitReached();
        int runsAtCancel = -1;
        bool runningAtCancel = true, heldDoneAtCancel = false;
        std::thread([&] {
            kind.cancel(cancelled);
            heldDoneAtCancel = race.heldDone;
            runningAtCancel = race.laterRunning;
            runsAtCancel = race.laterRuns;
        }).join();
        race.held.Open();  // a cancel that did not wait left it shut
        Tv9xSetCancelWaitHook(nullptr);
        // One queued now, after the cancelled one, marks the point by which
        // the dispatcher would have run it.
        kind.queue(last);
        race.last.WaitReached();
        EXPECT_TRUE(race.cancelWaited.load()) << "the cancel found the handler in flight";
        EXPECT_TRUE(heldDoneAtCancel) << "the cancel returned after the handler in flight";
        EXPECT_FALSE(runningAtCancel);
        EXPECT_LE(runsAtCancel, 1);
        EXPECT_EQ(race.laterRuns.load(), runsAtCancel) << "nothing ran after the cancel";
        g_race = nullptr;
    }
}

}  // namespace
