// Test doubles for the plug-in call guard: OS services with a real spin lock,
// counted references and an IasMath facet whose SaveFPU / RestoreFPU really
// save the x87 state (and log their calls), and counted plug-in objects.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fake_ossrv.h"
#include "fxhwrap.h"

namespace fxhtest {

// What happened, in order: "save", "restore", and the plug-in's own marks.
extern std::vector<std::string> g_log;

// Reading with fnstcw leaves the x87 state as it is, so a test can call this before and after a
// guarded call and compare the two values.
inline unsigned short ControlWord()
{
    unsigned short cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
// The loaded word stays in force on this thread until something replaces it, so a test that
// changes it has to put the earlier value back.
inline void SetControlWord(unsigned short cw) { __asm__ volatile("fldcw %0" : : "m"(cw)); }

#define FXHTEST_MATH1(name) \
    double STDMETHODCALLTYPE name(double) override { return 0; }
#define FXHTEST_MATH2(name) \
    double STDMETHODCALLTYPE name(double, double) override { return 0; }

class LoggingMath : public IasMath {
public:
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID, void**) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE NondelegatingAddRef() override { return ++refs; }
    // Both pairs of count methods share one counter and nothing is deleted at zero: the object is
    // a member of GuardOsSrv, and tests read the count after the guard has let go.
    ULONG STDMETHODCALLTYPE NondelegatingRelease() override { return --refs; }
    HRESULT STDMETHODCALLTYPE Init(ITvUnknown*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    FXHTEST_MATH1(acos)
    FXHTEST_MATH1(asin) FXHTEST_MATH1(atan) FXHTEST_MATH2(atan2) FXHTEST_MATH1(cos) FXHTEST_MATH1(cosh)
        FXHTEST_MATH1(exp) FXHTEST_MATH1(fabs) FXHTEST_MATH2(fmod) FXHTEST_MATH1(log) FXHTEST_MATH1(log10)
            FXHTEST_MATH2(pow) FXHTEST_MATH1(sin) FXHTEST_MATH1(sinh) FXHTEST_MATH1(tan) FXHTEST_MATH1(tanh)
                FXHTEST_MATH1(sqrt) FXHTEST_MATH1(ceil) FXHTEST_MATH1(floor) double STDMETHODCALLTYPE
        frexp(double, int*) override
    {
        return 0;
    }
    double STDMETHODCALLTYPE ldexp(double, int) override { return 0; }
    double STDMETHODCALLTYPE modf(double, double*) override { return 0; }
    double STDMETHODCALLTYPE GetHugeNum() override { return 0; }
    int STDMETHODCALLTYPE finite(double) override { return 1; }
    int STDMETHODCALLTYPE isnan(double) override { return 0; }
    HRESULT STDMETHODCALLTYPE GetFPUBufSize(ULONG* size) override
    {
        *size = bufSize;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SaveFPU(void* area) override
    {
        // Logged before the failure check, so a failed attempt still shows as "save", with no
        // "restore" after it.
        g_log.push_back("save");
        lastArea = area;
        if (failSave) return E_FAIL;
        // FNSAVE stores 108 bytes here, which fit in the 110 reported, and then resets the FPU, so
        // the control word becomes 0x037F until a restore. The "memory" clobber is needed because
        // the write through the pointer is not listed as an output.
        __asm__ volatile("fnsave (%0)" : : "r"(area) : "memory");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RestoreFPU(void* area) override
    {
        g_log.push_back("restore");
        // Reloads the control word along with the registers: a caller's 0x027F comes back even
        // after a plug-in has loaded 0x0C7F. The area must have been filled by a successful
        // SaveFPU.
        __asm__ volatile("frstor (%0)" : : "r"(area) : "memory");
        return S_OK;
    }
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}

    long refs = 0;
    ULONG bufSize = 110;  // rounded up to 112 by the guard
    bool failSave = false;
    void* lastArea = nullptr;
};
#undef FXHTEST_MATH1
#undef FXHTEST_MATH2

class GuardOsSrv : public tvfake::FakeOsSrv {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IasMath) {
            if (!offerMath) return E_NOINTERFACE;
            // The facet has its own count, apart from that of the services object, so the two are
            // checked separately at teardown.
            math.AddRef();
            *out = &math;
            return S_OK;
        }
        return FakeOsSrv::QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE CreateSpinLock(void** lock, ITvDevice*) override
    {
        *lock = &mutex;
        ++locks;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DestroySpinLock(void*) override
    {
        --locks;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AcquireSpinLock(void* lock) override
    {
        static_cast<std::mutex*>(lock)->lock();
        // Set after locking and cleared before unlocking, so the flag is written only by the
        // thread that owns the mutex.
        held = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseSpinLock(void* lock) override
    {
        held = false;
        static_cast<std::mutex*>(lock)->unlock();
        return S_OK;
    }
    void* STDMETHODCALLTYPE DisableAllInterrupts() override
    {
        // No interrupt is really masked. The count only grows, which lets a test see that masking
        // was asked for, and the returned pointer is a token that EnableAllInterrupts ignores.
        ++masked;
        return this;
    }
    void STDMETHODCALLTYPE EnableAllInterrupts(void*) override {}

    LoggingMath math;
    // Clear this before WrapperInitialize to make the query for IasMath, and with it the
    // initialization, fail.
    bool offerMath = true;
    long refs = 0;
    long locks = 0;
    long masked = 0;
    bool held = false;
    std::mutex mutex;
};

}  // namespace fxhtest
