// The plug-in call guard's cost beside direct calls into the same native
// gain/echo code. A guarded call: IPluginParameterSet::GetValue through the
// host's wrapper (translation, FPU state saved and restored around the
// call) against the object's own method. A processed block: 480 stereo
// frames of gain/echo inside the guard's FPU bracket against the same call
// alone. The program is built twice, the guard with -mstackrealign (as the
// host is built for plug-ins) and without, to show what the realignment
// adds.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "alternate.h"
#include "fpuwrappers.h"
#include "gainecho.h"
#include "stubs.h"

namespace {

const int kCalls = 100000;
// One pass over the blocks is 1000 * 480 = 480,000 frames, which is 10 s at 48 kHz. The work
// descriptions passed to Compare spell out the call count, block count and duration by hand, so
// they have to change together with these constants.
const unsigned kFrames = 480, kChannels = 2, kRate = 48000, kBlocks = 1000;

// ---------------------------------------------------------------------------
// The OS services the guard asks for: its math face (FNSAVE and FRSTOR
// of a 108-byte image, as the OS services do) and a lock, in memory.

class Math final : public IasMathStub {
public:
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The count is constant because the object is a member of OsServices and lives exactly as long
    // as it does; no Release may delete it.
    ULONG STDMETHODCALLTYPE NondelegatingAddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE NondelegatingRelease() override { return 1; }
    HRESULT STDMETHODCALLTYPE Init(ITvUnknown*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // 108 bytes is the size of the x87 image that FNSAVE writes in 32-bit protected mode. SaveFPU
    // fills that much at the area it is given, so a smaller buffer would be overrun.
    HRESULT STDMETHODCALLTYPE GetFPUBufSize(ULONG* size) override
    {
        *size = 108;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SaveFPU(void* area) override
    {
        // FNSAVE also resets the x87 unit after storing it, leaving an empty register stack and
        // the default control word. The memory clobber tells the compiler that the image behind
        // the pointer changes.
        __asm__ volatile("fnsave (%0)" : : "r"(area) : "memory");
        ++saves;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RestoreFPU(void* area) override
    {
        // Reloads control, status and tag words and all eight registers, so whatever ran since the
        // matching save leaves no trace in the x87 state. The area must hold an image written by
        // SaveFPU.
        __asm__ volatile("frstor (%0)" : : "r"(area) : "memory");
        return S_OK;
    }
    unsigned long saves = 0;
};

class OsServices final : public IasOSSrvStub {
public:
    // Only the math face is handed out; for any other interface the output is nulled before the
    // failure is returned. No reference is added, since Math does not count them.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = iid == IID_IasMath ? static_cast<IasMath*>(&math) : nullptr;
        return *out != nullptr ? S_OK : E_NOINTERFACE;
    }
    // Returns the value after the addition, not before it; the memory order 5 is GCC's
    // sequentially consistent one.
    ULONG STDMETHODCALLTYPE InterlockedIncrement(ULONG* p) override { return __atomic_add_fetch(p, 1, 5); }
    ULONG STDMETHODCALLTYPE InterlockedDecrement(ULONG* p) override { return __atomic_sub_fetch(p, 1, 5); }
    // Each lock created is the same address, a non-null handle with no state behind it.
    HRESULT STDMETHODCALLTYPE CreateSpinLock(void** lock, ITvDevice*) override
    {
        *lock = &m_lock;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DestroySpinLock(void*) override { return S_OK; }
    // Acquire and release exclude nobody, so this object suits a single thread, and locking adds
    // no more than a virtual call to the measured times.
    HRESULT STDMETHODCALLTYPE AcquireSpinLock(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ReleaseSpinLock(void*) override { return S_OK; }
    Math math;

private:
    int m_lock = 0;
};

// ---------------------------------------------------------------------------
// The native gain/echo object: its parameter set (gain, delay, feedback).

class GainEchoParams final : public IPluginParameterSet {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    // Reaching zero deletes nothing: the object is a local of main, which owns it whatever the
    // count says.
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
    HRESULT STDMETHODCALLTYPE GetParameterSetInfo(_PARAMSET_INFO*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetParameterSetExtraInfo(GUID, ULONG, BYTE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInfo(ULONG, _PARAM_INFO*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetExtraInfo(ULONG, GUID, ULONG, BYTE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAutomation(ULONG, _PARAM_AUTOMATION*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAutomation(ULONG, _PARAM_AUTOMATION*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStatus(ULONG, _PARAM_STATUS*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetName(ULONG, GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHelp(ULONG, GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetLimits(ULONG, _PARAM_LIMITS*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDefaultValue(ULONG, _PARAM_VALUE*) override { return E_NOTIMPL; }
    // On a bad index the caller's value is left untouched. On success only the float member is
    // written, e.g. index 1 gives 25.0 with the initial settings.
    HRESULT STDMETHODCALLTYPE GetValue(ULONG index, _PARAM_VALUE* value) override
    {
        if (index >= GAINECHO_PARAMS) return E_INVALIDARG;
        value->f = params[index];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(ULONG index, _PARAM_VALUE value) override
    {
        if (index >= GAINECHO_PARAMS) return E_INVALIDARG;
        params[index] = value.f;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDisplay(ULONG, _tvlocdisp*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDisplayFromValue(ULONG, _PARAM_VALUE, _tvlocdisp*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Advise(IPluginNotifySink*, void*, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unadvise(void*) override { return E_NOTIMPL; }

    // Block::Run reads this array directly, without going through GetValue, so a SetValue takes
    // effect from the next block.
    float params[GAINECHO_PARAMS] = {0.8f, 25.0f, 0.4f};

private:
    ULONG m_refs = 1;
};

// The input of every block: a stereo sine.
const std::vector<float>& Input()
{
    // Built once, on the first call, then shared by both sides. The index runs over interleaved
    // samples, so the channels take alternate points of one sine: frame 0 holds sin(0) and
    // sin(0.01).
    static const std::vector<float> input = [] {
        std::vector<float> v(kFrames * kChannels);
        for (unsigned i = 0; i < v.size(); ++i) v[i] = float(std::sin(0.01 * i));
        return v;
    }();
    return input;
}

// One block of the effect on the object's parameters, into its delay ring.
struct Block {
    std::vector<float> samples = std::vector<float>(kFrames * kChannels);
    // The ring holds 48000 / 10 = 4800 stereo frames, 100 ms, and starts silent.
    std::vector<float> tram = std::vector<float>(kRate / 10 * kChannels);
    unsigned position = 0;
    void Run(const GainEchoParams& p)
    {
        // The effect works in place, so the input is copied in afresh for each block; otherwise a
        // block would process the previous output. Both sides pay for this copy.
        std::copy(Input().begin(), Input().end(), samples.begin());
        GainEchoProcess(samples.data(), kFrames, kChannels, p.params[0], GainEchoDelayFrames(p.params[1], kRate),
                        p.params[2], tram.data(), kRate / 10, position);
        // The ring is ten blocks long, so the position goes from 4320 back to 0 and a block never
        // straddles the end.
        position = (position + kFrames) % (kRate / 10);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = tvbench::Rounds(argc, argv, 21);
    OsServices os;
    if (FAILED(WrapperInitialize(&os))) {
        std::fprintf(stderr, "bench_fxhost: the guard does not start\n");
        return 1;
    }
    GainEchoParams object;
    // Getting the bare object back also counts as failure below: the guarded row would then time
    // direct calls.
    auto* wrapped = static_cast<IPluginParameterSet*>(GetWrapperInterface(IID_IPluginParameterSet, &object));
    if (wrapped == nullptr || wrapped == &object) {
        std::fprintf(stderr, "bench_fxhost: no wrapper\n");
        return 1;
    }
    std::printf("guard built %s (%s)\n", FXH_BENCH_VARIANT,
                std::string(FXH_BENCH_VARIANT) == "realign" ? "-mstackrealign" : "no realignment");

    float sum = 0;
    // Taken after the wrapper exists, so saves made while setting up are not counted.
    const unsigned long savesBefore = os.math.saves;
    std::vector<tvbench::Side> calls = {
        {"guarded GetValue",
         "wrapper, FNSAVE/FRSTOR each call",
         [&] {
             _PARAM_VALUE v;
             for (int i = 0; i < kCalls; ++i) {
                 wrapped->GetValue(ULONG(i % GAINECHO_PARAMS), &v);
                 sum += v.f;
             }
             tvbench::Keep(&sum);
         },
         {}},
        {"direct GetValue",
         "the object's method",
         [&] {
             _PARAM_VALUE v;
             for (int i = 0; i < kCalls; ++i) {
                 IPluginParameterSet* direct = &object;
                 // The compiler can see this object in full; without Keep it could fold the reads
                 // and leave nothing to time.
                 tvbench::Keep(direct);
                 direct->GetValue(ULONG(i % GAINECHO_PARAMS), &v);
                 sum += v.f;
             }
             tvbench::Keep(&sum);
         },
         {}},
    };
    tvbench::Compare("a guarded call", "100000 parameter reads", kCalls, "call", calls, rounds);
    // Read before the block passes start, as those go through the guard too and would blur the
    // count.
    const unsigned long guardedCalls = os.math.saves - savesBefore;

    // Each side has its own ring and position, so neither hears the other's echo and the final
    // comparison is meaningful.
    Block guarded, direct;
    std::vector<tvbench::Side> blocks = {
        {"guarded block",
         "480 stereo frames inside the FPU bracket",
         [&] {
             for (unsigned b = 0; b < kBlocks; ++b) {
                 // The bracket is entered once per block, so its cost is spread over 480 frames.
                 // The lambda returns S_OK to satisfy the guard, and the result is not used.
                 fxh::Guarded([&] {
                     guarded.Run(object);
                     return S_OK;
                 });
             }
             tvbench::Keep(guarded.samples.data());
         },
         {}},
        {"direct block",
         "480 stereo frames",
         [&] {
             for (unsigned b = 0; b < kBlocks; ++b) direct.Run(object);
             tvbench::Keep(direct.samples.data());
         },
         {}},
    };
    tvbench::Compare("a processed block", "1000 blocks of gain/echo (10 s at 48 kHz)", kBlocks, "block", blocks,
                     rounds);
    std::printf("   FPU saves by the guard: %lu over the call passes\n", guardedCalls);
    // Both sides ran the same blocks: their last outputs agree.
    if (guarded.samples != direct.samples) {
        // The comparison is exact, so a single differing sample ends the run with an error, though
        // the timings are already printed.
        std::fprintf(stderr, "bench_fxhost: the guarded and direct blocks differ\n");
        return 1;
    }
    // The wrapper goes first, while the guard and the OS services it was started with still exist.
    wrapped->Release();
    WrapperExit();
    return 0;
}
