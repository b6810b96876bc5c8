// A rig for the software AC-3 device and its clients: the real OS services
// (root object and NT platform layer over the kernel stand-in, a registry
// text and a scratch disk), an audio device double whose hardware manager
// answers a timer manager of this rig (a sample counter the test moves, and
// timeouts the test fires), and the fake wave-out device of
// fake_waveout.h, whose stream keeps the output buffers until the test
// plays them. Every output buffer's PCM is collected as it is added.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ac3client.h"
#include "ac3device.h"
#include "fake_waveout.h"
#include "idrivercore.h"
#include "stubtvdevice.h"

namespace ac3rig {

// A timeout of the rig's timer manager: the test fires it.
class Timeout final : public IhaTimeout {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE Start() override
    {
        running = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        running = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPeriod(ULONG f, ULONG r, ULONG t) override
    {
        frames = f;
        rate = r;
        third = t;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetCallback(PVOID r, ULONG f, PVOID c) override
    {
        routine = r;
        flag = f;
        context = c;
        return S_OK;
    }
    // Runs the routine at DISPATCH_LEVEL, as the card's timer does.
    void Fire();

    long refs = 1;
    bool running = false;
    ULONG frames = 0, rate = 0, third = 0, flag = 0;
    PVOID routine = nullptr;
    PVOID context = nullptr;
};

class TimerMgr : public IhaTimerMgr {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    volatile ULONGLONG* STDMETHODCALLTYPE GetSampleCounter() override { return &counter; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateTimeout(IhaTimeout** out) override;

    long refs = 1;
    volatile ULONGLONG counter = 0;
    std::vector<Timeout*> timeouts;  // owned
    ~TimerMgr();
};

// The hardware manager: only its timer face is reached.
class HwMgr : public IhaAudioHwMgr {
public:
    explicit HwMgr(TimerMgr* timer) : m_timer(timer) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE GetMemoryRequirement(HAMEMREQUIREMENT*, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetMemory(HAMEMREQUIREMENT*, PVOID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHwDependentRenderers(const HAHWDEPRENDERER**) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE IsInterruptPending() override { return 0; }
    HRESULT STDMETHODCALLTYPE ServiceInterrupt() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ProcessDeferred() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved11() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateComponent(REFGUID, const WCHAR*, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved13() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved14() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved15() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved16() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Enable(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInsertSource(IhaInsertSource** source) override
    {
        *source = nullptr;
        return E_NOTIMPL;
    }
    long refs = 1;

private:
    TimerMgr* m_timer;
};

// The audio device: its key, its hardware manager and the components a
// renderer reference can name (by component id).
class AudioDevice : public StubTvDeviceT<ITvAudioDevice> {
public:
    explicit AudioDevice(HwMgr* hw) : m_hw(hw) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE GetDeviceKey(WCHAR** key) override
    {
        *key = deviceKey.data();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryObject(REFGUID renderer, const WCHAR* name, REFGUID component, void** out) override;
    HRESULT STDMETHODCALLTYPE FindComponent(REFGUID, const WCHAR*, REFGUID, void**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE GetAudioHwMgr(IhaAudioHwMgr** out) override;
    HRESULT STDMETHODCALLTYPE RegisterDrvDevice(REFGUID, ITvUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumRenderers(ULONG, GUID*, WCHAR*, void**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE EnumComponents(void*, ULONG, GUID*, ITvUnknown**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE RegisterStandbyCallback(TVSTANDBYROUTINE, void*, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterStandbyCallback(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE StandbyModeChange(ULONG) override { return E_NOTIMPL; }

    long refs = 1;
    std::u16string deviceKey = u"PCI&VEN_7A1E&DEV_0B72";
    // Components by id; QueryObject answers S_OK with a reference.
    std::map<std::string, ITvUnknown*> components;
    bool queryObjectAnswersSFalse = false;

private:
    HwMgr* m_hw;
};

// The renderer reference the rig's device answers for a component.
TvRendererReference ReferenceTo(REFGUID component);

// The rig: boots the OS services at SetUp, takes everything back at
// TearDown and checks that nothing is left.
class Rig : public ::testing::Test {
protected:
    // The registry of the OS services: the maker's control key and the
    // extra text (values below it, such as the speaker configuration).
    void Boot(const std::string& extraRegistry = "");
    void SetUp() override { Boot(); }
    void TearDown() override;

    // The software AC-3 device on the rig's audio device with its wave-out
    // feature committed (or not).
    CasSoftAC3Device* NewDevice(bool withWaveOut = true);
    // A client of the device in each mode (one reference).
    CasSoftAC3Client* NewApiClient();
    CasSoftAC3Client* NewStreamClient();
    // A cyclic-buffer client over `cyclic` (its bytes are the test's).
    CasSoftAC3Client* NewBufferClient(std::vector<BYTE>* cyclic);

    tvtest::FakeWaveOutStream& Out() { return *waveOut.streams.back(); }
    // Plays output buffers one at a time until none is queued or `limit`
    // were played; each play moves the card's sample counter on by the
    // buffer's frames and runs the completion at DISPATCH_LEVEL.
    ULONG PlayAll(ULONG limit = 100000);
    // The collected PCM as 16-bit samples.
    const std::vector<SHORT>& Pcm() const { return pcm; }

    // An OS-services page run holding bytes, and a descriptor of the
    // stream face for a piece of it.
    void* NewRun(const std::vector<BYTE>& bytes);
    HAWAVEOUTSTREAMBUFFER* Describe(CasSoftAC3Client* client, void* run, ULONG offset, ULONG length);

    // The data's sample frames decoded by the command line's decoder
    // (tvsim decode-ac3) from an AC-3 file, with its channel count.
    static std::vector<SHORT> Reference(const std::string& ac3File, unsigned* channels);
    static std::vector<BYTE> Fixture(const std::string& name);

    std::string disk;
    IasOSSrv* root = nullptr;
    TimerMgr timerMgr;
    HwMgr hwMgr{&timerMgr};
    AudioDevice device{&hwMgr};
    tvtest::FakeWaveOutDevice waveOut;
    std::vector<SHORT> pcm;
    std::vector<void*> runs;
    std::vector<CasSoftAC3Device*> devices;
    ULONG blocksAtBoot = 0;
    // Callbacks the clients made to their owner (the rig).
    // The rig releases what comes back at once and keeps copies.
    struct Handed {
        HAWODMESSAGETYPE message;
        std::vector<HAWAVEOUTSTREAMBUFFER> chain;
    };
    static std::vector<Handed> handed;
    static void STDMETHODCALLTYPE OwnerRoutine(IhaWaveOutStream* stream, HAWODMESSAGETYPE message,
                                               HAWAVEOUTSTREAMBUFFER* chain);
    struct Event {
        NOTIFY_MSG message;
        ULONG event;
    };
    static std::vector<Event> events;
    static void STDMETHODCALLTYPE EventRoutine(NOTIFY_MSG message, void* context, ULONG event);
    static ULONG bufferTicks;
    static void STDMETHODCALLTYPE BufferRoutine(IhaWaveOutBuffer* buffer, HAWODMESSAGETYPE message);
};

}  // namespace ac3rig
