// The host's services for plug-ins. The NT build runs on the real OS
// services and NT layer with the kernel's manual clock: timers fire from
// the real interrupt timeout and deferred calls, math comes from the layer
// and is checked against the C library, RIFF data goes through the real
// facet, heap blocks come from the kernel pool. The 8-bit build checks its
// print bridge against the OS services' real UTF-16 engine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fxhossrv.h"

namespace {

// Drives the plug-in host services through the IFXHOSSrv that NewFXHOSSrv makes, in one of two
// builds chosen by TV_TEXT_ANSI; this helper turns variadic arguments into the va_list both builds
// pass to vsprintf. The 8-bit build has a single formatting test on fake OS services. In the other
// build a fixture owns the services, Tick moves the clock, and callbacks append to g_log what ran
// and when. Tests compare that log with reference counts, live nodes and armed timeouts. The
// threaded tests replace Tick with kernel events and Settle, which waits until deferred calls have
// ended.
int Print(IFXHOSSrv* services, TVCHAR* buffer, const TVCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = services->vsprintf(buffer, format, args);
    va_end(args);
    return n;
}

}  // namespace

#if defined(TV_TEXT_ANSI)

#include <mutex>

#include "fake_ossrv.h"
#include "printf.h"
#include "rifx.h"

namespace {

// OS services that make the services object: a host mutex as spin lock, a
// math facet with a fixed save size, the real RIFF facet, a timeout handle
// that never fires, and the real formatting engine.
class PrintOsSrv : public tvfake::FakeOsSrv {
public:
    // The facet is a member of PrintOsSrv and lives exactly as long as it, so the reference
    // methods answer a constant 1 and nothing is ever freed through them.
    class Math : public IasMath {
    public:
        HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID, void**) override { return E_NOTIMPL; }
        ULONG STDMETHODCALLTYPE NondelegatingAddRef() override { return 1; }
        ULONG STDMETHODCALLTYPE NondelegatingRelease() override { return 1; }
        HRESULT STDMETHODCALLTYPE Init(ITvUnknown*) override { return S_OK; }
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOTIMPL; }
        ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
        ULONG STDMETHODCALLTYPE Release() override { return 1; }
// Each use expands to one override that forwards to the std function of the same name; the
// parameter f serves as both the method name and the function called.
#define FXHTEST_M1(f) \
    double STDMETHODCALLTYPE f(double x) override { return std::f(x); }
        FXHTEST_M1(acos)
        FXHTEST_M1(asin)
        FXHTEST_M1(atan)
        FXHTEST_M1(cos)
        FXHTEST_M1(cosh)
        FXHTEST_M1(exp) FXHTEST_M1(fabs) FXHTEST_M1(log) FXHTEST_M1(log10) FXHTEST_M1(sin) FXHTEST_M1(sinh)
            FXHTEST_M1(tan) FXHTEST_M1(tanh) FXHTEST_M1(sqrt) FXHTEST_M1(ceil) FXHTEST_M1(floor)
#undef FXHTEST_M1
                double STDMETHODCALLTYPE atan2(double y, double x) override
        {
            return std::atan2(y, x);
        }
        double STDMETHODCALLTYPE fmod(double x, double y) override { return std::fmod(x, y); }
        double STDMETHODCALLTYPE pow(double x, double y) override { return std::pow(x, y); }
        double STDMETHODCALLTYPE frexp(double x, int* e) override { return std::frexp(x, e); }
        double STDMETHODCALLTYPE ldexp(double x, int e) override { return std::ldexp(x, e); }
        double STDMETHODCALLTYPE modf(double x, double* w) override { return std::modf(x, w); }
        double STDMETHODCALLTYPE GetHugeNum() override { return HUGE_VAL; }
        int STDMETHODCALLTYPE finite(double x) override { return std::isfinite(x); }
        int STDMETHODCALLTYPE isnan(double x) override { return std::isnan(x); }
        // SaveFPU and RestoreFPU leave the caller's buffer alone, so this size only tells the
        // caller how much to set aside.
        HRESULT STDMETHODCALLTYPE GetFPUBufSize(ULONG* size) override
        {
            *size = 108;
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE SaveFPU(void*) override { return S_OK; }
        HRESULT STDMETHODCALLTYPE RestoreFPU(void*) override { return S_OK; }
        void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}
    };

    // The reference rifx starts with belongs to this object, and the destructor gives it back
    // through the non-delegating release, which acts on the facet itself.
    PrintOsSrv() : rifx(new Rifx(this)) {}
    ~PrintOsSrv() { rifx->NondelegatingRelease(); }

    // The math facet goes out without a count because its count is constant. The RIFF facet is
    // really counted, so it gets a reference before it goes out, and the caller has to release it.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IasMath) {
            *out = &math;
            return S_OK;
        }
        if (iid == IID_IasRifx) {
            rifx->NondelegatingAddRef();
            *out = static_cast<IasRifx*>(rifx);
            return S_OK;
        }
        return FakeOsSrv::QueryInterface(iid, out);
    }
    // Every lock handle is the address of the one mutex, and acquire and release ignore the handle
    // they get. All locks made here are therefore the same lock, and a thread must not take a
    // second one while it holds the first, since std::mutex is not recursive.
    HRESULT STDMETHODCALLTYPE CreateSpinLock(void** lock, ITvDevice*) override
    {
        *lock = &mutex;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DestroySpinLock(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE AcquireSpinLock(void*) override
    {
        mutex.lock();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseSpinLock(void*) override
    {
        mutex.unlock();
        return S_OK;
    }
    // The handle only has to be something non-null; this object's own address serves, and it is
    // never used as a timer.
    HRESULT STDMETHODCALLTYPE CreateInterruptTimeout(void** timer) override
    {
        *timer = this;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DestroyInterruptTimeout(void*) override { return S_OK; }
    int STDMETHODCALLTYPE vsprintf(WCHAR* buffer, const WCHAR* format, va_list args) override
    {
        return va_sprintf(System(), buffer, format, args);
    }

    Math math;
    Rifx* rifx;
    std::mutex mutex;
};

// The less obvious cases: a width of -5 passed through * means left-justified in 5 columns, so
// "xy" gains three spaces; a precision of 1 cuts "xy" to "x"; %2hd keeps the low 16 bits of
// 0x10009, which is 9, padded to two columns; a lone % at the end prints nothing, so "cut %" gives
// four characters. The \xE9 characters have to survive the way to 16-bit text and back.
TEST(FXHOSSrv9x, PrintsEightBitTextThroughTheWideEngine)
{
    PrintOsSrv os;
    IFXHOSSrv* services = nullptr;
    ASSERT_EQ(NewFXHOSSrv(&os, nullptr, &services), S_OK);
    char buffer[256];
    // Each case carries a closure instead of a format string, because the argument lists differ in
    // number and type and cannot be stored in a table.
    struct Case {
        const char* expected;
        std::function<int(char*)> print;
    };
    // Expectations are what the C library prints for the same conversions.
    const Case cases[] = {
        {"abc= 3.14|42  |ff|%",
         [&](char* b) { return Print(services, b, "%s=%5.2f|%-4d|%x|%%", "abc", 3.14159, 42, 255); }},
        {"[  xy][xy   ][x]",
         [&](char* b) { return Print(services, b, "[%*s][%-*s][%.*s]", 4, "xy", -5, "xy", 1, "xy"); }},
        {"caf\xE9|\xE9|-0007", [&](char* b) { return Print(services, b, "%s|%c|%05d", "caf\xE9", '\xE9', -7); }},
        {"1.500000e+00 0x1f  9", [&](char* b) { return Print(services, b, "%e %#x %2hd", 1.5, 31, 0x10009); }},
        {"no conversion", [&](char* b) { return Print(services, b, "no conversion"); }},
        {"cut ", [&](char* b) { return Print(services, b, "cut %"); }},
    };
    for (const Case& c : cases) {
        // The fill holds no zero byte, so the comparison below succeeds only if the print wrote
        // its own terminator.
        std::memset(buffer, 0x55, sizeof(buffer));
        int n = c.print(buffer);
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(n, int(std::strlen(c.expected))) << c.expected;
    }
    // Checked while the services still exist, so the work areas must have been freed by the print
    // calls themselves and not by the release that follows.
    EXPECT_EQ(os.LiveHeapBlocks(), 0) << "work areas given back";
    services->Release();
}

}  // namespace

#else

#include <atomic>
#include <cfloat>
#include <latch>

#include "../../ossrv/sync/fixture.h"  // TestDevice
#include "expool.h"
#include "ossrv_fixture.h"
#include "rifx.h"

namespace {

// 100 ns units of one timer tick.
const ULONGLONG kTick = FXH_TIMER_TICK_MS * 10000ULL;

// Raised before the clock moves, so a callback run by the first tick logs 1. It is reset for each
// test, not for each pass of a loop, unless the test does so itself.
int g_tick;  // ticks the test has advanced
// One entry per Recorder call, in the order the calls ran. It has no lock: the threaded tests use
// Signalled, with its events and atomic counters, instead.
std::vector<std::string> g_log;

// Reads the x87 control word, which holds the rounding and precision modes of the running thread.
// fnstcw stores it without first checking for pending floating-point exceptions.
inline unsigned short ControlWord()
{
    unsigned short cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
inline void SetControlWord(unsigned short cw) { __asm__ volatile("fldcw %0" : : "m"(cw)); }

// A plug-in's timer callback: logs "name@tick:context" and runs its action.
class Recorder : public ITimerCallback {
public:
    explicit Recorder(const char* name) : name(name) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // The entry is logged before the action runs, so an action that deletes or reschedules a
    // handle comes after its own call in the log. The context is a number made by Ctx, printed and
    // never dereferenced.
    HRESULT STDMETHODCALLTYPE OnTimer(void* context) override
    {
        g_log.push_back(name + "@" + std::to_string(g_tick) + ":" + std::to_string(ULONG(context)));
        if (action) action();
        return S_OK;
    }
    std::string name;
    ULONG refs = 1;  // the test's own
    // Empty unless a test sets it. It is set after construction so that the closure can refer to
    // the recorder itself and to handles created later.
    std::function<void()> action;
};

// Packs a number into a pointer-sized context. One test also uses it to make a handle that the
// services never gave out.
void* Ctx(ULONG n) { return reinterpret_cast<void*>(n); }

class FXHOSSrvTest : public RealOsSrvTest {
protected:
    void SetUp() override
    {
        ASSERT_NE(root, nullptr);
        g_tick = 0;
        g_log.clear();
        ASSERT_EQ(NewFXHOSSrv(root, nullptr, &services), S_OK);
    }
    // The fixture holds the only reference, so the release must answer 0, and a test that takes
    // more has to give them back. A test that releases the services itself sets the pointer to
    // null to skip this. The node and timer counts are read after the release, so they show what
    // the services left behind.
    void TearDown() override
    {
        if (services != nullptr) {
            EXPECT_EQ(services->Release(), 0u);
        }
        EXPECT_EQ(FXHTimerLiveNodes(), 0u);
        EXPECT_EQ(TvKeArmedTimers(), 0u) << "no timeout left behind";
        EXPECT_EQ(TvKeQueuedDpcs(), 0u);
    }
    // Advances one tick per round and not n ticks in one jump, so that g_tick is right for each
    // callback that runs on the way and the log shows the exact tick of every call.
    static void Tick(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            ++g_tick;
            TvKeAdvanceClock(kTick);
        }
    }
    // Uses EXPECT because an ASSERT can only return from a void function. After a failed creation
    // the caller therefore carries on with a null handle.
    void* NewHandle()
    {
        void* handle = nullptr;
        EXPECT_EQ(services->osCreateCallback(&handle), S_OK);
        EXPECT_NE(handle, nullptr);
        return handle;
    }
    // What calls off a call on its way: a delete or an unschedule.
    struct CallOff {
        const char* what;
        HRESULT (STDMETHODCALLTYPE IFXHOSSrv::*op)(void*);
    };
    // Both operations take just the handle, so one loop can run the same scenario with each
    // through the member pointer.
    static constexpr CallOff kCallOffs[] = {{"delete", &IFXHOSSrv::osDeleteCallback},
                                            {"unschedule", &IFXHOSSrv::osUnscheduleCallback}};
    // Deletes the handle whose call ran and the one called off, unless the
    // call-off deleted it.
    void DeleteAfterCallOff(const CallOff& c, void* ran, void* calledOff)
    {
        EXPECT_EQ(services->osDeleteCallback(ran), S_OK);
        // Unscheduling leaves the handle alive, so it still has to be deleted. After a delete the
        // handle is gone, and a second one would answer E_HANDLE.
        if (c.op == &IFXHOSSrv::osUnscheduleCallback) {
            EXPECT_EQ(services->osDeleteCallback(calledOff), S_OK);
        }
        EXPECT_EQ(FXHTimerLiveNodes(), 0u);
    }

    IFXHOSSrv* services = nullptr;
};

TEST_F(FXHOSSrvTest, CallbackFiresOnceAfterItsDelayInWholeTicks)
{
    struct Case {
        ULONG ms;
        int tick;  // ms / 20 + 1
    };
    // The values sit on both sides of the tick boundaries. 59 ms gives 59 / 20 + 1 = 3, a call at
    // 60 ms; 60 ms gives 60 / 20 + 1 = 4, a call at 80 ms. The added tick keeps a call from coming
    // before its delay has passed, and a delay of 0 still waits for the next tick.
    const Case cases[] = {{0, 1}, {19, 1}, {20, 2}, {45, 3}, {59, 3}, {60, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        g_tick = 0;
        g_log.clear();
        Recorder cb("cb");
        void* handle = NewHandle();
        EXPECT_EQ(TvKeArmedTimers(), 0u) << "idle while nothing is scheduled";
        ASSERT_EQ(services->osScheduleCallback(handle, c.ms, &cb, Ctx(c.ms)), S_OK);
        EXPECT_EQ(cb.refs, 2u) << "held while scheduled";
        EXPECT_EQ(TvKeArmedTimers(), 1u);
        // Three ticks more than needed, so that a second call of the same callback would show up
        // in the log.
        Tick(c.tick + 3);
        EXPECT_EQ(g_log, std::vector<std::string>{"cb@" + std::to_string(c.tick) + ":" + std::to_string(c.ms)});
        EXPECT_EQ(cb.refs, 1u) << "released after the call";
        EXPECT_EQ(TvKeArmedTimers(), 0u) << "idle once nothing counts down";
        EXPECT_EQ(services->osDeleteCallback(handle), S_OK);
    }
}

// a is scheduled at tick 0 with 70 ms and is due at 70 / 20 + 1 = 4. After one tick, b with 5 ms
// is due one tick on, at 2, and c with 30 ms two ticks on, at 3. The calls follow the due ticks,
// not the order of scheduling.
TEST_F(FXHOSSrvTest, CallbacksFireInTheOrderOfTheirDelays)
{
    Recorder a("a"), b("b"), c("c");
    void* ha = NewHandle();
    void* hb = NewHandle();
    void* hc = NewHandle();
    ASSERT_EQ(services->osScheduleCallback(ha, 70, &a, Ctx(1)), S_OK);
    Tick();
    ASSERT_EQ(services->osScheduleCallback(hb, 5, &b, Ctx(2)), S_OK);
    ASSERT_EQ(services->osScheduleCallback(hc, 30, &c, Ctx(3)), S_OK);
    Tick(5);
    EXPECT_EQ(g_log, (std::vector<std::string>{"b@2:2", "c@3:3", "a@4:1"}));
    // Nothing counts down any more, though the three handles are still live until they are deleted
    // below.
    EXPECT_EQ(FXHTimerScheduledNodes(), 0u);
    for (void* h : {ha, hb, hc}) EXPECT_EQ(services->osDeleteCallback(h), S_OK);
}

// The second call answers S_OK yet leaves callback, delay and context as they were, so success
// does not mean that the new callback was taken. Had the 100 ms been accepted at tick 1, its call
// would have come at 1 + 6 = 7, which is the last tick run here.
TEST_F(FXHOSSrvTest, SchedulingAScheduledHandleChangesNothing)
{
    Recorder first("first"), second("second");
    void* handle = NewHandle();
    ASSERT_EQ(services->osScheduleCallback(handle, 20, &first, Ctx(1)), S_OK);
    Tick();
    EXPECT_EQ(services->osScheduleCallback(handle, 100, &second, Ctx(2)), S_OK);
    EXPECT_EQ(second.refs, 1u) << "the refused callback is not kept";
    Tick(6);
    EXPECT_EQ(g_log, std::vector<std::string>{"first@2:1"});
    EXPECT_EQ(services->osDeleteCallback(handle), S_OK);
}

// 40 ms from tick 0 is due at tick 3. The handle is unscheduled at tick 1 and the clock runs on to
// tick 5, well past that. The new schedule with no delay then fires on the next tick, 6.
TEST_F(FXHOSSrvTest, UnscheduledCallbackDoesNotFireAndCanBeScheduledAgain)
{
    Recorder cb("cb"), later("later");
    void* handle = NewHandle();
    ASSERT_EQ(services->osScheduleCallback(handle, 40, &cb, Ctx(1)), S_OK);
    Tick();
    EXPECT_EQ(services->osUnscheduleCallback(handle), S_OK);
    EXPECT_EQ(services->osUnscheduleCallback(handle), S_OK) << "unscheduling twice is harmless";
    Tick(4);
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(TvKeArmedTimers(), 0u) << "the timeout stops once nothing counts down";
    EXPECT_EQ(cb.refs, 2u) << "kept until the handle is scheduled again or deleted";
    ASSERT_EQ(services->osScheduleCallback(handle, 0, &later, Ctx(2)), S_OK);
    // Scheduling the handle anew is what lets go of the callback it had kept since the unschedule.
    EXPECT_EQ(cb.refs, 1u);
    Tick(2);
    EXPECT_EQ(g_log, std::vector<std::string>{"later@6:2"});
    // After firing, unscheduling and deleting are harmless.
    EXPECT_EQ(services->osUnscheduleCallback(handle), S_OK);
    EXPECT_EQ(services->osDeleteCallback(handle), S_OK);
    EXPECT_EQ(later.refs, 1u);
}

// The call would be due at 60 / 20 + 1 = 4; the delete comes at tick 1 and the clock runs to tick
// 5. Unlike an unschedule, the delete releases the callback at once.
TEST_F(FXHOSSrvTest, DeletedCallbackDoesNotFireAndIsReleased)
{
    Recorder cb("cb");
    void* handle = NewHandle();
    ASSERT_EQ(services->osScheduleCallback(handle, 60, &cb, Ctx(1)), S_OK);
    Tick();
    EXPECT_EQ(services->osDeleteCallback(handle), S_OK);
    EXPECT_EQ(cb.refs, 1u);
    EXPECT_EQ(FXHTimerLiveNodes(), 0u);
    Tick(4);
    EXPECT_TRUE(g_log.empty());
    // The handle is gone: the services refuse it instead of touching it.
    EXPECT_EQ(services->osDeleteCallback(handle), E_HANDLE);
    EXPECT_EQ(services->osScheduleCallback(handle, 0, &cb, nullptr), E_HANDLE);
    EXPECT_EQ(services->osUnscheduleCallback(handle), E_HANDLE);
    // This value was never a handle, so the services have to look it up among their live handles
    // before they read anything through it.
    EXPECT_EQ(services->osScheduleCallback(Ctx(0x1234), 0, &cb, nullptr), E_HANDLE);
    EXPECT_EQ(cb.refs, 1u);
}

TEST_F(FXHOSSrvTest, CallbackMayScheduleOrDeleteItsOwnHandle)
{
    // Periodic: the callback schedules its handle again, three times.
    Recorder cb("cb");
    void* handle = NewHandle();
    int runs = 0;
    // Runs inside the timer call, so the handle must already count as free to be scheduled again.
    // The first call comes at tick 1, and each 20 ms from there adds 20 / 20 + 1 = 2 ticks, giving
    // 3 and 5. The third run schedules nothing, which ends the chain.
    cb.action = [&] {
        if (++runs < 3) {
            EXPECT_EQ(services->osScheduleCallback(handle, 20, &cb, Ctx(runs)), S_OK);
        }
    };
    ASSERT_EQ(services->osScheduleCallback(handle, 0, &cb, Ctx(0)), S_OK);
    Tick(8);
    EXPECT_EQ(g_log, (std::vector<std::string>{"cb@1:0", "cb@3:1", "cb@5:2"}));
    // Each of the three schedulings took a reference and each was given back, including those
    // taken while the previous call was still running.
    EXPECT_EQ(cb.refs, 1u);
    EXPECT_EQ(services->osDeleteCallback(handle), S_OK);

    // The callback deletes its own handle: the node outlives the call.
    g_log.clear();
    Recorder self("self");
    void* own = NewHandle();
    self.action = [&] { EXPECT_EQ(services->osDeleteCallback(own), S_OK); };
    ASSERT_EQ(services->osScheduleCallback(own, 0, &self, Ctx(9)), S_OK);
    Tick(2);
    // The tick count carries on from the eight ticks above, so the call comes at tick 9; the 9
    // after the colon is the context.
    EXPECT_EQ(g_log, std::vector<std::string>{"self@9:9"});
    EXPECT_EQ(self.refs, 1u);
    EXPECT_EQ(FXHTimerLiveNodes(), 0u);
}

TEST_F(FXHOSSrvTest, CallOnItsWayIsCalledOffByDeleteOrUnschedule)
{
    // Both fire on the same tick; the newer one's call runs first and
    // removes the other, whose call is already queued.
    for (const CallOff& c : kCallOffs) {
        SCOPED_TRACE(c.what);
        g_log.clear();
        Recorder victim("victim"), killer("killer");
        void* hv = NewHandle();
        void* hk = NewHandle();
        killer.action = [&] { EXPECT_EQ((services->*c.op)(hv), S_OK); };
        ASSERT_EQ(services->osScheduleCallback(hv, 0, &victim, Ctx(1)), S_OK);
        ASSERT_EQ(services->osScheduleCallback(hk, 0, &killer, Ctx(2)), S_OK);
        Tick(2);
        EXPECT_EQ(g_log.size(), 1u);
        // Only the prefix is compared because g_tick is not reset between the passes: the first
        // killer runs at tick 1 and the second at tick 3.
        EXPECT_EQ(g_log.at(0).substr(0, 7), "killer@");
        // Holds for the unschedule as well. An unschedule of a handle that is still counting down
        // keeps the callback, but here the call was already queued, and the reference goes back
        // with it.
        EXPECT_EQ(victim.refs, 1u);
        DeleteAfterCallOff(c, hk, hv);
    }
}

// The callback changes the x87 control word and does not put it back. The word must be the same
// after the tick, so the services have to restore the state around the call.
TEST_F(FXHOSSrvTest, CallbackRunsWithTheFloatingPointStateSaved)
{
    Recorder cb("cb");
    void* handle = NewHandle();
    const unsigned short before = ControlWord();
    cb.action = [] { SetControlWord(0x0C7F); };  // truncate, 64-bit precision
    ASSERT_EQ(services->osScheduleCallback(handle, 0, &cb, nullptr), S_OK);
    Tick();
    // Makes sure the callback did run; otherwise an unchanged control word would prove nothing.
    EXPECT_EQ(g_log.size(), 1u);
    EXPECT_EQ(ControlWord(), before);
    EXPECT_EQ(services->osDeleteCallback(handle), S_OK);
}

TEST_F(FXHOSSrvTest, TimersRunWhenTheLockRaisesToTheDeviceLevel)
{
    // Timeouts cannot be scheduled above the dispatch level: the tick is
    // armed outside the device-level lock.
    EXPECT_EQ(services->Release(), 0u);
    TestDevice device(DISPATCH_LEVEL + 3);
    ASSERT_EQ(NewFXHOSSrv(root, &device, &services), S_OK);
    Recorder cb("cb");
    void* handle = NewHandle();
    // 30 ms is due at 30 / 20 + 1 = 2, the same as without a device.
    ASSERT_EQ(services->osScheduleCallback(handle, 30, &cb, Ctx(5)), S_OK);
    EXPECT_EQ(TvKeArmedTimers(), 1u);
    Tick(3);
    EXPECT_EQ(g_log, std::vector<std::string>{"cb@2:5"});
    EXPECT_EQ(services->osDeleteCallback(handle), S_OK);
}

// The handle is never deleted here: releasing the services has to free its node, drop the
// callback's reference and stop the timeout. The call would have been due at 100 / 20 + 1 = 6, so
// six more ticks show that it is really gone.
TEST_F(FXHOSSrvTest, ReleaseDestroysScheduledNodesAndTheTimeout)
{
    Recorder cb("cb");
    void* scheduled = NewHandle();
    ASSERT_EQ(services->osScheduleCallback(scheduled, 100, &cb, nullptr), S_OK);
    EXPECT_EQ(cb.refs, 2u);
    EXPECT_EQ(services->Release(), 0u);
    // Keeps the tear-down from releasing the services a second time.
    services = nullptr;
    EXPECT_EQ(cb.refs, 1u);
    EXPECT_EQ(FXHTimerLiveNodes(), 0u);
    EXPECT_EQ(TvKeArmedTimers(), 0u);
    Tick(6);
    EXPECT_TRUE(g_log.empty());
}

TEST_F(FXHOSSrvTest, AnswersItsOwnInterfacesOnlyAndIsTheOnlyOne)
{
    void* out = nullptr;
    ASSERT_EQ(services->QueryInterface(IID_IFXHOSSrv, &out), S_OK);
    EXPECT_EQ(out, services);
    // An answer of 1 shows that the query added a reference and that the fixture's own is the one
    // left.
    EXPECT_EQ(services->Release(), 1u);
    ASSERT_EQ(services->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, services);
    EXPECT_EQ(services->Release(), 1u);
    for (const GUID* iid : {&IID_IRealUnknown, &IID_ITvUnknown, &IID_IasMath}) {
        // Starts non-null, so the null afterwards shows that a refused query clears the caller's
        // pointer.
        out = services;
        EXPECT_EQ(services->QueryInterface(*iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    // Preset to a live object for the same reason: a refused creation has to clear it.
    IFXHOSSrv* second = services;
    EXPECT_EQ(NewFXHOSSrv(root, nullptr, &second), E_FAIL);
    EXPECT_EQ(second, nullptr);
}

TEST_F(FXHOSSrvTest, MathSlotsMatchTheCLibrary)
{
    struct Case {
        const char* name;
        double got;
        double want;
    };
    // The services and the C library get out-parameters of their own, compared after the table:
    // frexp(48) is 0.75 times 2 to the 6th, so both exponents must be 6, and modf(-3.25) must
    // leave -3 in both whole parts.
    int e1 = 0, e2 = 0;
    double w1 = 0, w2 = 0;
    const Case cases[] = {
        {"acos", services->acos(0.25), std::acos(0.25)},
        {"atan2", services->atan2(1.0, -2.0), std::atan2(1.0, -2.0)},
        {"cosh", services->cosh(1.5), std::cosh(1.5)},
        {"fmod", services->fmod(-7.5, 2.0), std::fmod(-7.5, 2.0)},
        {"log10", services->log10(2000.0), std::log10(2000.0)},
        {"pow", services->pow(2.0, 0.5), std::pow(2.0, 0.5)},
        {"tanh", services->tanh(-0.75), std::tanh(-0.75)},
        {"floor", services->floor(-2.5), std::floor(-2.5)},
        {"frexp", services->frexp(48.0, &e1), std::frexp(48.0, &e2)},
        {"ldexp", services->ldexp(0.75, 10), std::ldexp(0.75, 10)},
        {"modf", services->modf(-3.25, &w1), std::modf(-3.25, &w2)},
        {"GetHugeNum", services->GetHugeNum(), HUGE_VAL},
    };
    // EXPECT_DOUBLE_EQ allows a few units in the last place, since the two sides are separate
    // implementations and may round differently.
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(e1, e2);
    EXPECT_EQ(w1, w2);
    EXPECT_EQ(services->finite(1.0), 1);
    EXPECT_EQ(services->finite(HUGE_VAL), 0);
}

TEST_F(FXHOSSrvTest, PrintsWithTheEngine)
{
    WCHAR buffer[64];
    int n = Print(services, buffer, u"%s=%5.2f|%-4d|%x", u"abc", 3.14159, 42, 255);
    EXPECT_EQ(std::u16string(buffer), u"abc= 3.14|42  |ff");
    // 9 characters for "abc= 3.14", 4 for the padded 42, 2 for ff and 2 bars; the terminator is
    // not counted.
    EXPECT_EQ(n, 17);
}

// The pool's block count goes up by one for the block and back down when it is freed. Freeing null
// succeeds and changes nothing, and a pool that is out of memory shows up as a null return.
TEST_F(FXHOSSrvTest, HeapBlocksComeFromThePoolAndGoBack)
{
    const ULONG before = TvPoolTotalBlocks();
    void* block = services->malloc(8192);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xA5, 8192);
    EXPECT_EQ(TvPoolTotalBlocks(), before + 1);
    EXPECT_EQ(services->free(block), S_OK);
    EXPECT_EQ(TvPoolTotalBlocks(), before);
    EXPECT_EQ(services->free(nullptr), S_OK);
    TvPoolFailNextAllocations(1);
    EXPECT_EQ(services->malloc(8192), nullptr);
    // Clears any failure still pending, so that it cannot hit an allocation made by the tear-down
    // or by a later test.
    TvPoolFailNextAllocations(0);
}

// Writing moves a cursor and a count of the room left, and each open hands back the address of its
// size field inside the buffer. That field is passed to every write into the chunk and, as the
// parent's, to the close of each child. The outer size is thus 4 for its type, 28 for pset (8 of
// header and 20 of data) and 22 for the sub list (8 and 14), together 54.
TEST_F(FXHOSSrvTest, RiffHelpersWriteAndWalkABigEndianTree)
{
    const GUID id = {0x01234567, 0x89AB, 0xCDEF, {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}};
    std::vector<BYTE> data(64, 0xEE);
    BYTE* at = data.data();
    ULONG room = ULONG(data.size());
    ULONG *formSize = nullptr, *psetSize = nullptr, *subSize = nullptr, *oddSize = nullptr;
    BYTE *form = at, *pset, *sub, *odd;
    ASSERT_EQ(services->rifxOpenList(at, RIFX_FOURCC('F', 'X', 'H', ' '), &formSize, &at, &room), S_OK);
    pset = at;
    ASSERT_EQ(services->rifxOpenChunk(at, RIFX_FOURCC('p', 's', 'e', 't'), &psetSize, &at, &room), S_OK);
    ASSERT_EQ(services->rifxWriteDWORD(at, 0x0A0B0C0D, psetSize, &at, &room), S_OK);
    ASSERT_EQ(services->rifxWriteCLSID(at, id, psetSize, &at, &room), S_OK);
    ASSERT_EQ(services->rifxCloseChunk(at, psetSize, formSize, &at, &room), S_OK);
    sub = at;
    ASSERT_EQ(services->rifxOpenList(at, RIFX_FOURCC('s', 'u', 'b', ' '), &subSize, &at, &room), S_OK);
    odd = at;
    ASSERT_EQ(services->rifxOpenChunk(at, RIFX_FOURCC('o', 'd', 'd', ' '), &oddSize, &at, &room), S_OK);
    *at++ = 0x77;  // one data byte, counted by hand
    // The byte was stored without the helpers, so the room and the size field have to be brought
    // up to date by hand before the close.
    --room;
    // On a little-endian machine this stores the bytes 0, 0, 0, 1.
    oddSize[0] = 0x01000000;  // big-endian 1
    // The close pads the odd length with a zero byte and counts the padding, so the size field
    // ends at 2 and not 1.
    ASSERT_EQ(services->rifxCloseChunk(at, oddSize, subSize, &at, &room), S_OK);
    ASSERT_EQ(services->rifxCloseList(at, subSize, formSize, &at, &room), S_OK);
    (void)odd;
    (void)sub;
    (void)pset;

    // The bytes as the format defines them, written out by hand.
    const BYTE expected[] = {
        'L',  'I',  'S',  'T',  0,    0,    0,    54,   'F',  'X',  'H',  ' ',  'p',  's',  'e',  't',
        0,    0,    0,    20,   0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
        0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 'L',  'I',  'S',  'T',  0,    0,    0,    14,
        's',  'u',  'b',  ' ',  'o',  'd',  'd',  ' ',  0,    0,    0,    2,    0x77, 0x00,
    };
    // Checked with ASSERT before the bytes are compared. The tree takes 62 bytes, which leaves 2
    // of the 64 as room.
    ASSERT_EQ(ULONG(at - form), sizeof(expected));
    EXPECT_EQ(std::memcmp(form, expected, sizeof(expected)), 0);
    EXPECT_EQ(room, data.size() - sizeof(expected));

    // Read back, from an exact-size copy so a stray read leaves the block.
    std::vector<BYTE> tree(expected, expected + sizeof(expected));
    BYTE* chunk = nullptr;
    ULONG size = 0;
    // The number after the type is an index among the chunks of that type, from 0. The result
    // points at the chunk's data, past its header.
    ASSERT_EQ(services->rifxFindChunk(tree.data(), RIFX_FOURCC('p', 's', 'e', 't'), 0, &chunk, &size), S_OK);
    EXPECT_EQ(size, 20u);
    ULONG value = 0;
    GUID read = {};
    BYTE* next = nullptr;
    // Each read moves the cursor and takes what it read off size: 20 becomes 16 after the DWORD
    // and 0 after the CLSID, and so the next read is refused.
    ASSERT_EQ(services->rifxReadDWORD(chunk, &next, &size, &value), S_OK);
    EXPECT_EQ(value, 0x0A0B0C0Du);
    ASSERT_EQ(services->rifxReadCLSID(next, &next, &size, &read), S_OK);
    EXPECT_EQ(read, id);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(services->rifxReadDWORD(next, &next, &size, &value), E_FAIL) << "nothing left";
    BYTE* list = nullptr;
    ASSERT_EQ(services->rifxFindList(tree.data(), RIFX_FOURCC('s', 'u', 'b', ' '), 0, &list), S_OK);
    // A found list is given by its header, not its data, so that it can be passed on as the
    // container of the next search. It starts at 12 + 8 + 20 = 40.
    EXPECT_EQ(list, tree.data() + 40);
    ASSERT_EQ(services->rifxFindChunk(list, RIFX_FOURCC('o', 'd', 'd', ' '), 0, &chunk, &size), S_OK);
    EXPECT_EQ(size, 2u);
    // Index 1 asks for a second pset, which the tree does not have; the failed search clears the
    // pointer.
    EXPECT_EQ(services->rifxFindChunk(tree.data(), RIFX_FOURCC('p', 's', 'e', 't'), 1, &chunk, &size), E_FAIL);
    EXPECT_EQ(chunk, nullptr);

    // A child whose size reaches past its container is refused, and so is
    // everything behind it.
    struct Damage {
        size_t offset;  // of a big-endian size field
        ULONG size;
    };
    // The pset data starts at byte 20 and the tree ends at 62, so 42 bytes fit and 43 is one too
    // many. 0xFFFFFFF0 would wrap a 32-bit sum: 20 plus it comes to 4, which looks in range. At 56
    // is the size of the odd chunk, whose data starts at 60 with 2 bytes left, so 3 is one too
    // many.
    const Damage damages[] = {{16, 43}, {16, 0xFFFFFFF0}, {56, 3}};
    for (const Damage& d : damages) {
        std::vector<BYTE> bad(expected, expected + sizeof(expected));
        // Stores the size with its highest byte first, as the reader expects it.
        for (int i = 0; i < 4; ++i) bad[d.offset + i] = BYTE(d.size >> (24 - 8 * i));
        BYTE* p = tree.data();
        if (d.offset == 16) {
            EXPECT_EQ(services->rifxFindChunk(bad.data(), RIFX_FOURCC('p', 's', 'e', 't'), 0, &p, &size), E_FAIL);
            // The sub list lies behind pset and is reached only by stepping over it, so the broken
            // size blocks this search as well.
            EXPECT_EQ(services->rifxFindList(bad.data(), RIFX_FOURCC('s', 'u', 'b', ' '), 0, &p), E_FAIL);
        } else {
            // Here the damage is inside the sub list, whose own size is still right, so the list
            // is found and only the search within it fails.
            ASSERT_EQ(services->rifxFindList(bad.data(), RIFX_FOURCC('s', 'u', 'b', ' '), 0, &p), S_OK);
            EXPECT_EQ(services->rifxFindChunk(p, RIFX_FOURCC('o', 'd', 'd', ' '), 0, &chunk, &size), E_FAIL);
        }
    }

    // Writing needs room for a whole header.
    BYTE small[11];
    BYTE* cursor = small;
    room = sizeof(small);
    // A list header takes 12 bytes: LIST, the size and the type. With 11 the open must fail and
    // leave the room as it was.
    EXPECT_EQ(services->rifxOpenList(small, RIFX_FOURCC('F', 'X', 'H', ' '), &formSize, &cursor, &room), E_FAIL);
    EXPECT_EQ(room, 11u);
}

// The timers across threads, on the discrete clock: plug-ins schedule and
// delete from threads of their own while the tick runs on the kernel's
// timer and the calls in its deferred calls (the threaded build looks for
// races here).
class FXHOSSrvThreads : public FXHOSSrvTest {
protected:
    // The clock mode changes before the services are made, so that their timers run on the
    // discrete clock from the start. The tear-down puts the old mode back last, after the base
    // class has made its checks.
    void SetUp() override
    {
        was = TvKeSetClockMode(TvClockDiscrete);
        FXHOSSrvTest::SetUp();
    }
    void TearDown() override
    {
        // Lets deferred calls end first, so that the release and the counts in the base tear-down
        // do not meet a call still under way.
        Settle();
        FXHOSSrvTest::TearDown();
        TvKeSetClockMode(was);
    }
    // Time moves on a tick only once every thread waits and no deferred
    // call is queued or running: what was under way has ended.
    static void Settle()
    {
        LARGE_INTEGER t;
        // A negative due time is relative to now, in 100 ns units, so this sleeps for one tick.
        t.QuadPart = -LONGLONG(kTick);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    }
    // Waits without a timeout: if the callback never comes, the test hangs instead of failing.
    static void Wait(KEVENT* event) { KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr); }
    TV_CLOCK_MODE was = TvClockManual;
};

// A callback that tells when it ran; held, it waits in its call until the
// test lets it go.
class Signalled : public ITimerCallback {
public:
    // Notification events stay set once they are set, so a thread that starts to wait after the
    // call has passed that point still gets through.
    Signalled()
    {
        KeInitializeEvent(&entered, NotificationEvent, FALSE);
        KeInitializeEvent(&fired, NotificationEvent, FALSE);
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // The order matters to the waiting threads. first has finished before entered is set, so
    // whoever wakes on entered sees its effects. A held call then stays between entered and fired
    // until go is counted down.
    HRESULT STDMETHODCALLTYPE OnTimer(void*) override
    {
        ++calls;
        if (first) first();
        KeSetEvent(&entered, 0, FALSE);
        if (held) go.wait();
        KeSetEvent(&fired, 0, FALSE);
        return S_OK;
    }
    // Atomic because the deferred call, the plug-in threads and the test's own thread all touch
    // them.
    std::atomic<ULONG> refs{1}, calls{0};
    bool held = false;
    std::function<void()> first;  // runs as the call starts
    // Can be opened only once, so a held callback is good for a single call. held has to be set
    // before the callback is scheduled, and someone must count this down, or the deferred-call
    // thread stays blocked.
    std::latch go{1};
    KEVENT entered, fired;
};

// Two plug-ins' threads each schedule a callback, wait for it and delete
// their handle: each callback runs once and every reference goes back.
TEST_F(FXHOSSrvThreads, PluginsOnTwoThreadsScheduleAndDelete)
{
    // The thread bodies capture nothing and get a single pointer, so what they need travels in a
    // struct like this one. It lives in the test's frame, which is why the threads are joined
    // before the test ends.
    struct Plugin {
        IFXHOSSrv* services;
        Signalled callback;
    } plugins[2] = {{services, {}}, {services, {}}};
    PVOID threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = TvKeStartThread(
            "plugin",
            [](PVOID p) {
                auto* plugin = static_cast<Plugin*>(p);
                void* handle = nullptr;
                ASSERT_EQ(plugin->services->osCreateCallback(&handle), S_OK);
                EXPECT_EQ(plugin->services->osScheduleCallback(handle, 0, &plugin->callback, nullptr), S_OK);
                // fired is set shortly before the call returns, so the delete that follows may
                // meet a call that is still finishing.
                Wait(&plugin->callback.fired);
                EXPECT_EQ(plugin->services->osDeleteCallback(handle), S_OK);
            },
            &plugins[i]);
    }
    for (PVOID t : threads) TvKeJoinThread(t);
    // The join only shows that the plug-in threads are done. The last references go back when the
    // deferred calls end, so the counts are read after this.
    Settle();
    for (const Plugin& p : plugins) {
        EXPECT_EQ(p.callback.calls, 1u);
        EXPECT_EQ(p.callback.refs, 1u);
    }
}

// A handle deleted on another thread while its call runs: the call ends,
// the callback is released and the node goes after it.
TEST_F(FXHOSSrvThreads, DeletedWhileItsCallRunsGoesAfterTheCall)
{
    struct Deleter {
        IFXHOSSrv* services;
        Signalled* callback;
        void* handle;
    } deleter{services, nullptr, NewHandle()};
    Signalled callback;
    callback.held = true;
    deleter.callback = &callback;
    ASSERT_EQ(services->osScheduleCallback(deleter.handle, 0, &callback, nullptr), S_OK);
    PVOID thread = TvKeStartThread(
        "deleter",
        [](PVOID p) {
            auto* d = static_cast<Deleter*>(p);
            Wait(&d->callback->entered);
            // The call is still held here and is let go only on the next line, so the delete has
            // to return without waiting for it; otherwise both threads would be stuck.
            EXPECT_EQ(d->services->osDeleteCallback(d->handle), S_OK);
            d->callback->go.count_down();
        },
        &deleter);
    TvKeJoinThread(thread);
    Settle();
    EXPECT_EQ(callback.calls, 1u);
    EXPECT_EQ(callback.refs, 1u);
    EXPECT_EQ(FXHTimerLiveNodes(), 0u);
}

// A call held on the deferred-call thread while another thread deletes or
// unschedules a handle whose call the same tick queued behind it: that
// call is called off and its callback released uncalled.
TEST_F(FXHOSSrvThreads, CallQueuedBehindARunningOneIsCalledOffFromAnotherThread)
{
    for (const CallOff& c : kCallOffs) {
        SCOPED_TRACE(c.what);
        struct Killer {
            IFXHOSSrv* services;
            const CallOff* c;
            Signalled* running;
            void* victim;
        };
        // Made anew for each pass, since the events stay set and the latch stays open after use.
        Signalled running, victim;
        running.held = true;
        Killer killer{services, &c, &running, NewHandle()};
        void* runningHandle = NewHandle();
        // The newer handle's call runs first.
        ASSERT_EQ(services->osScheduleCallback(killer.victim, 0, &victim, nullptr), S_OK);
        ASSERT_EQ(services->osScheduleCallback(runningHandle, 0, &running, nullptr), S_OK);
        PVOID thread = TvKeStartThread(
            "killer",
            [](PVOID p) {
                auto* k = static_cast<Killer*>(p);
                // Once the running call has entered, the tick has already queued the victim's call
                // behind it, so the operation below meets a queued call and not one that is
                // counting down.
                Wait(&k->running->entered);
                EXPECT_EQ((k->services->*k->c->op)(k->victim), S_OK);
                k->running->go.count_down();
            },
            &killer);
        TvKeJoinThread(thread);
        Settle();
        EXPECT_EQ(running.calls, 1u);
        EXPECT_EQ(victim.calls, 0u) << "called off";
        EXPECT_EQ(victim.refs, 1u);
        DeleteAfterCallOff(c, runningHandle, killer.victim);
    }
}

// The services released on another thread while a call runs that has
// scheduled its handle again: the node goes with the services, freed by
// its deferred call once the call has ended, and every reference goes back.
TEST_F(FXHOSSrvThreads, ServicesReleasedWhileACallRunsGoBeforeTheNode)
{
    struct Owner {
        IFXHOSSrv* services;
        Signalled* callback;
    } owner{services, nullptr};
    Signalled callback;
    callback.held = true;
    owner.callback = &callback;
    void* handle = NewHandle();
    // Runs before entered is set, so by the time the owner thread releases the services the handle
    // is scheduled again while its first call is still held. The member pointer is read here
    // before it is cleared below.
    callback.first = [&] { EXPECT_EQ(services->osScheduleCallback(handle, 0, &callback, nullptr), S_OK); };
    ASSERT_EQ(services->osScheduleCallback(handle, 0, &callback, nullptr), S_OK);
    PVOID thread = TvKeStartThread(
        "owner",
        [](PVOID p) {
            auto* o = static_cast<Owner*>(p);
            Wait(&o->callback->entered);
            // Gives back the fixture's only reference, so the services are destroyed while the
            // call is still held.
            EXPECT_EQ(o->services->Release(), 0u);
            EXPECT_EQ(FXHTimerLiveNodes(), 0u) << "off the list of live handles";
            o->callback->go.count_down();
        },
        &owner);
    TvKeJoinThread(thread);
    // Set after the join, once the other thread has released the services, so that the tear-down
    // does not release them again.
    services = nullptr;
    Settle();
    // Only the held call counts: the one scheduled from inside it never fires, and the references
    // of both schedulings are given back.
    EXPECT_EQ(callback.calls, 1u);
    EXPECT_EQ(callback.refs, 1u);
}

}  // namespace

#endif
