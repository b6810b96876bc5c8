// The software synthesizer as a MIDI-out device of the card: the driver
// core's component DEVICE_MIDISwSynth, which the MIDI synthesizer miniport
// plays on like on the card's own engine.
//
// The device renders 22,050 Hz 16-bit stereo into a 2,048-byte buffer in
// locked pages that the card's wave-out buffer loops over; its notification
// every 256 frames renders the next block into the half not being played.
// The rule that matters: a MIDI message never changes the engine in the
// middle of a block. Messages and blocks both run under the device's spin
// lock; starting, stopping, power changes and the shared wavetable set run
// under the module lock at PASSIVE_LEVEL.
#pragma once

#include "iasmath.h"
#include "iasossrv.h"
#include "iha.h"
#include "itvdevice.h"
#include "kts.h"
#include "midiparser.h"
#include "synth.h"
#include "tvfeatures.h"

class CasMIDISwSynthClient;

constexpr ULONG SWSYNTH_RATE = 22050;
constexpr ULONG SWSYNTH_BUFFER_BYTES = 2048;
constexpr ULONG SWSYNTH_HALF_BYTES = SWSYNTH_BUFFER_BYTES / 2;
constexpr ULONG SWSYNTH_FPU_AREA = 512;  // the largest save area the device keeps on its stack

// The set file's name in the driver data directory.
#define SWSYNTH_SET_FILE "DEFAULT.KTS"

// ---------------------------------------------------------------------------
// The module's shared state: one wavetable set for every device, counted by
// the committed devices that share it. Both change only under the module
// lock (swsynthmodule.cpp), which also serializes the devices' passive-level
// state changes; it is a mutex the owning thread may take again.

void SwModuleLock();
void SwModuleUnlock();
// Adds a reference to a count unless it already reached 0; true when added.
bool SwAddRefIfLive(volatile LONG* count);

extern KTS* gpKTS;
extern ULONG g_GlobalMemRefCount;

// The set reader's file and page calls bound to the OS services.
class KtsOsServices final : public IKtsServices {
public:
    explicit KtsOsServices(IasOSSrv* os);
    ~KtsOsServices();
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block);

    HRESULT OpenFile(const WCHAR* path, ULONG mode, HANDLE* file) override;
    void CloseFile(HANDLE file) override;
    ULONG ReadFile(HANDLE file, PVOID buffer, ULONG itemSize, ULONG count) override;
    HRESULT SeekFile(HANDLE file, LONG offset, ULONG origin) override;
    HRESULT GetFileSize(HANDLE file, ULONG* size) override;
    HANDLE AllocPages(ULONG size, ULONG flags) override;
    HRESULT LockPages(HANDLE run) override;
    void UnlockPages(HANDLE run) override;
    PVOID GetPageVirtAddr(HANDLE run) override;
    void FreePages(HANDLE run) override;

private:
    IasOSSrv* m_os;
};

// ---------------------------------------------------------------------------

class CasMIDISwSynthDevice final : public IhaMidiOutDevice, public ITvFeatureSet, public IasPowerNotify {
public:
    CasMIDISwSynthDevice(ITvDevice* device, IasOSSrv* os);
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block);

    // IhaMidiOutDevice (primary face).
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetDeviceCaps(HAMIDIDEVCAPS* caps) override;
    HRESULT STDMETHODCALLTYPE CreateClient(PVOID callback, IhaMidiOutClient** client) override;
    // The class's own slots, in table order.
    virtual void STDMETHODCALLTYPE VectorDeletingDestructor(UINT flags);
    virtual HRESULT STDMETHODCALLTYPE Init();
    virtual HRESULT STDMETHODCALLTYPE Start();
    virtual HRESULT STDMETHODCALLTYPE Stop();
    virtual HRESULT STDMETHODCALLTYPE Process(ULONG message);
    virtual HRESULT STDMETHODCALLTYPE SynthCallback();

    // ITvFeatureSet.
    HRESULT STDMETHODCALLTYPE QuerySupport(ULONG index, GUID& feature, ULONG& size) override;
    HRESULT STDMETHODCALLTYPE SetFeature(GUID feature, Property_Value_Format* value) override;
    HRESULT STDMETHODCALLTYPE GetFeature(GUID feature, Property_Value_Format* value) override;
    HRESULT STDMETHODCALLTYPE SetConnection(GUID* list, ULONG count) override;
    HRESULT STDMETHODCALLTYPE CommitFeature(enFMgrInitialState state) override;
    HRESULT STDMETHODCALLTYPE SetRenderer(GUID renderer, WCHAR* name) override;
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override { VectorDeletingDestructor(flags); }

    // IasPowerNotify.
    HRESULT STDMETHODCALLTYPE PowerChangeNotify(HAPOWERSTATE state) override;

    // The client's calls: a buffer of MIDI bytes played under the lock
    // through the client's parser, and the client leaving the device.
    ULONG PlayBytes(MIDIParser* parser, const BYTE* bytes, ULONG count);
    void ClientGone(CasMIDISwSynthClient* client);
    IasOSSrv* OsServices() const { return m_os; }
    // The engine, for a look at its voices (benchmarks); null before commit.
    const SYNTH* Engine() const { return m_synth; }

    // The buffer's notification routine (HAWOD_TIMERTICK renders a block).
    static void STDMETHODCALLTYPE SynthCallbackFn(IhaWaveOutBuffer* buffer, HAWODMESSAGETYPE message);

private:
    ~CasMIDISwSynthDevice();
    HRESULT CommitLocked();
    bool Started() const { return m_buffer != nullptr; }
    // Renders one block into the half the play position is not in; the
    // caller holds the lock.
    void RenderBlockLocked();

    ITvDevice* m_device;
    IasOSSrv* m_os;
    IasMath* m_math = nullptr;
    GUID m_connection = {};
    ULONG m_refCount = 0;
    ULONG m_maxVoices = SYNTH_DEFAULT_VOICES;
    SYNTH* m_synth = nullptr;
    IhaWaveOutDevice* m_waveOut = nullptr;
    IhaWaveOutBuffer* m_buffer = nullptr;
    CasMIDISwSynthClient* m_client = nullptr;
    void* m_lock = nullptr;
    void* m_pages = nullptr;
    BYTE* m_renderBase = nullptr;
    ULONG m_halfSize = 0;
    ULONG m_committed = 0;
    GUID m_renderer = {};
    WCHAR m_rendererName[TV_RENDERER_NAME_CHARS] = {};
    HAPOWERSTATE m_power = HAPOWER_D0;
    ULONG m_fpuSize = 0;
    // Whether this device counts in g_GlobalMemRefCount.
    bool m_holdsSet = false;
    // Whether the engine has its tables (SYNTH::Start ran once).
    bool m_engineReady = false;
    // The render pages as the card's buffer takes them: a mapping record of
    // their system address and the bus address of their page.
    HAMAPPINGRECORD m_mapping = {};
    ULONGLONG m_pageBus = 0;
};

class CasMIDISwSynthClient final : public IhaMidiOutClient {
public:
    CasMIDISwSynthClient(CasMIDISwSynthDevice* device, IasOSSrv* os);
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Reserved3() override { return 0; }
    HRESULT STDMETHODCALLTYPE SendMsg(ULONG message, ULONG second) override;
    ULONG STDMETHODCALLTYPE SendBuffer(const BYTE* bytes, ULONG count) override;
    HRESULT STDMETHODCALLTYPE Reset() override { return 0; }
    ULONG STDMETHODCALLTYPE IsEmpty() override { return 1; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return 0; }
    void STDMETHODCALLTYPE SetMasterVolume(ULONG) override {}
    ULONG STDMETHODCALLTYPE GetMasterVolume() override { return 0; }
    void STDMETHODCALLTYPE SetMasterBalance(LONG) override {}
    LONG STDMETHODCALLTYPE GetMasterBalance() override { return 0; }
    void STDMETHODCALLTYPE SetUserData(PVOID data) override { m_userData = data; }
    PVOID STDMETHODCALLTYPE GetUserData() override { return m_userData; }
    // The class's own slots, in table order.
    virtual void STDMETHODCALLTYPE VectorDeletingDestructor(UINT flags);
    virtual HRESULT STDMETHODCALLTYPE Init();

    // A reference for the device handing out its existing client, unless
    // the client is already on its way out.
    bool AddRefIfLive() { return SwAddRefIfLive(reinterpret_cast<volatile LONG*>(&m_refCount)); }

private:
    ~CasMIDISwSynthClient();

    CasMIDISwSynthDevice* m_device;
    IasOSSrv* m_os;
    ULONG m_refCount = 0;
    PVOID m_userData = nullptr;
    // Running status and partial messages of this client's byte stream.
    MIDIParser m_parser;
};
