// CasMIDISwSynthDevice: the software synthesizer as the card's MIDI-out
// device (component DEVICE_MIDISwSynth of the driver core's factory).
#include "swsynthdevice.h"

#include <cstring>

#include "drivercore.h"
#include "tvnew.h"

namespace {

// The reader of the shared set is bound to the OS services of the device
// that made it; both go when the last committed device does.
KtsOsServices* gKtsServices = nullptr;

// The module lock for a scope.
class ModuleLock {
public:
    ModuleLock() { SwModuleLock(); }
    ~ModuleLock() { SwModuleUnlock(); }
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;
};

// The FPU state saved for a scope, in an area on the stack.
class FpuScope {
public:
    FpuScope(IasMath* math, ULONG size) : m_math(math)
    {
        m_saved = m_math != nullptr && size <= sizeof m_area && SUCCEEDED(m_math->SaveFPU(m_area));
    }
    ~FpuScope()
    {
        if (m_saved) m_math->RestoreFPU(m_area);
    }
    FpuScope(const FpuScope&) = delete;
    FpuScope& operator=(const FpuScope&) = delete;

private:
    IasMath* m_math;
    bool m_saved;
    alignas(16) BYTE m_area[SWSYNTH_FPU_AREA];
};

}  // namespace

// ---- Object ------------------------------------------------------------------------------------

void* CasMIDISwSynthDevice::operator new(size_t size) noexcept { return TvDriverNew(size); }
void CasMIDISwSynthDevice::operator delete(void* block) { TvDriverDelete(block); }

CasMIDISwSynthDevice::CasMIDISwSynthDevice(ITvDevice* device, IasOSSrv* os) : m_device(device), m_os(os)
{
    m_device->AddRef();
    m_os->AddRef();
}

CasMIDISwSynthDevice::~CasMIDISwSynthDevice()
{
    {
        ModuleLock lock;
        // A client holds the device: only a start whose client never came
        // can be left here.
        Stop();
        if (m_pages != nullptr) {
            if (m_mapping.SystemAddress != nullptr) m_os->UnlockPages(m_pages);
            m_os->FreePages(m_pages);
        }
        if (m_holdsSet && --g_GlobalMemRefCount == 0) {
            delete gpKTS;
            gpKTS = nullptr;
            delete gKtsServices;
            gKtsServices = nullptr;
        }
    }
    delete m_synth;
    if (m_waveOut != nullptr) m_waveOut->Release();
    if (m_lock != nullptr) m_os->DestroySpinLock(m_lock);
    if (m_math != nullptr) m_math->Release();
    m_device->Release();
    m_os->Release();
}

void STDMETHODCALLTYPE CasMIDISwSynthDevice::VectorDeletingDestructor(UINT flags)
{
    this->~CasMIDISwSynthDevice();
    if (flags & TV_DELETE_MEMORY) operator delete(this);
}

HRESULT STDMETHODCALLTYPE CasMIDISwSynthDevice::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (iid == IID_ITvUnknown || iid == IID_IhaMidiOutDevice)
        *out = static_cast<IhaMidiOutDevice*>(this);
    else if (iid == IID_ITvFeatureSet)
        *out = static_cast<ITvFeatureSet*>(this);
    else if (iid == IID_IasPowerNotify)
        *out = static_cast<IasPowerNotify*>(this);
    else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE CasMIDISwSynthDevice::AddRef() { return m_os->InterlockedIncrement(&m_refCount); }

ULONG STDMETHODCALLTYPE CasMIDISwSynthDevice::Release()
{
    const ULONG left = m_os->InterlockedDecrement(&m_refCount);
    if (left == 0) VectorDeletingDestructor(TV_DELETE_MEMORY);
    return left;
}

HRESULT STDMETHODCALLTYPE CasMIDISwSynthDevice::Init()
{
    if (FAILED(m_os->QueryInterface(IID_IasMath, reinterpret_cast<void**>(&m_math))) || m_math == nullptr) {
        m_math = nullptr;
        return E_FAIL;
    }
    // The save area lives on the stack of every block: one larger than
    // the device keeps cannot be had.
    if (FAILED(m_math->GetFPUBufSize(&m_fpuSize)) || m_fpuSize > SWSYNTH_FPU_AREA) return E_FAIL;
    return S_OK;
}

// ---- Features ----------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CasMIDISwSynthDevice::QuerySupport(ULONG index, GUID& feature, ULONG& size)
{
    switch (index) {
    case 0:
        feature = FEATUREUID_DeviceName;
        size = 16;
        return S_OK;
    case 1:
        feature = FEATUREUID_MIDIMaxVoices;
        size = 4;
        return S_OK;
    default:
        return E_FAIL;
    }
}

HRESULT STDMETHODCALLTYPE CasMIDISwSynthDevice::SetFeature(GUID feature, Property_Value_Format* value)
{
    if (feature == FEATUREUID_DeviceName) return S_OK;
    if (feature != FEATUREUID_MIDIMaxVoices) return E_FAIL;
    if (value == nullptr || value->data == nullptr || value->size < sizeof(ULONG)) return E_INVALIDARG;
    ULONG voices;
    std::memcpy(&voices, value->data, sizeof voices);
    // An engine without voices would play nothing and cannot be made.
    if (voices == 0) return E_INVALIDARG;
    m_maxVoices = voices;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CasMIDISwSynthDevice::GetFeature(GUID, Property_Value_Format*) { return E_FAIL; }

HRESULT STDMETHODCALLTYPE CasMIDISwSynthDevice::SetConnection(GUID* list, ULONG)
{
    if (list == nullptr) return E_POINTER;
    m_connection = list[0];
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CasMIDISwSynthDevice::SetRenderer(GUID renderer, WCHAR* name)
{
    m_renderer = renderer;
    ULONG i = 0;
    for (; name != nullptr && i + 1 < TV_RENDERER_NAME_CHARS && name[i] != 0; ++i) m_rendererName[i] = name[i];
    m_rendererName[i] = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CasMIDISwSynthDevice::CommitFeature(enFMgrInitialState state)
{
    if (state == FMGR_STATE_FINAL) return S_OK;
    ModuleLock lock;
    // A device already committed keeps what it made: a second commit makes
    // and counts nothing again.
    if (m_committed) return S_OK;
    return CommitLocked();
}

// Each step keeps what it made, so that a commit that failed part-way and
// is tried again neither leaks nor counts twice.
HRESULT CasMIDISwSynthDevice::CommitLocked()
{
    if (!m_holdsSet) {
        if (g_GlobalMemRefCount == 0) {
            gKtsServices = new KtsOsServices(m_os);
            gpKTS = gKtsServices != nullptr ? new KTS(gKtsServices) : nullptr;
            if (gpKTS == nullptr) {
                delete gKtsServices;
                gKtsServices = nullptr;
                return E_OUTOFMEMORY;
            }
        }
        ++g_GlobalMemRefCount;
        m_holdsSet = true;
    }
    if (m_synth == nullptr) {
        FpuScope fpu(m_math, m_fpuSize);
        m_synth = SYNTH::Create(m_maxVoices);
        if (m_synth == nullptr) return E_OUTOFMEMORY;
    }
    if (m_lock == nullptr) {
        HRESULT hr = m_os->CreateSpinLock(&m_lock, nullptr);
        if (FAILED(hr)) {
            m_lock = nullptr;
            return hr;
        }
    }
    if (m_pages == nullptr) {
        m_pages = m_os->AllocPages(SWSYNTH_BUFFER_BYTES, 2);
        if (m_pages == nullptr) return E_OUTOFMEMORY;
    }
    if (m_mapping.SystemAddress == nullptr) {
        HRESULT hr = m_os->LockPages(m_pages);
        if (FAILED(hr)) return hr;
        void* base = m_os->GetPageVirtAddr(m_pages);
        if (base == nullptr) {
            m_os->UnlockPages(m_pages);
            return E_FAIL;
        }
        std::memset(base, 0, SWSYNTH_BUFFER_BYTES);
        // The card plays memory given as a mapping record: the pages'
        // system address and the bus address of the one page they fill.
        m_pageBus = m_os->GetPageBusAddr(m_pages, 0, m_device);
        m_mapping = {base, 1, 1, SWSYNTH_BUFFER_BYTES, 0, &m_pageBus};
    }
    m_committed = 1;
    return S_OK;
}

// ---- MIDI-out device ---------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CasMIDISwSynthDevice::GetDeviceCaps(HAMIDIDEVCAPS* caps)
{
    if (caps == nullptr) return E_POINTER;
    std::memset(caps, 0, sizeof *caps);
    if (!m_committed) return E_FAIL;
    caps->Instances = 0;
    caps->Technology = HAMIDI_TECH_SOFTSYNTH;
    const USHORT voices = m_maxVoices > 0xFFFF ? USHORT(0xFFFF) : USHORT(m_maxVoices);
    caps->Channels = voices;
    caps->Notes = voices;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CasMIDISwSynthDevice::CreateClient(PVOID, IhaMidiOutClient** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    ModuleLock lock;
    if (!m_committed || gpKTS == nullptr) return E_FAIL;
    if (!gpKTS->IsKTSLoaded()) {
        // A missing or damaged set fails this request; the next one tries again.
        WCHAR path[260] = {};
        ULONG length = sizeof path;
        if (m_os->AddStringToDriverDataPath(path, SWSYNTH_SET_FILE, &length) == nullptr || path[0] == 0) return E_FAIL;
        if (FAILED(gpKTS->LoadKTS(path))) return E_FAIL;
    }
    if (m_waveOut == nullptr) {
        ITvUnknown* component = nullptr;
        if (m_device->QueryObject(m_renderer, m_rendererName, m_connection, reinterpret_cast<void**>(&component)) !=
                S_OK ||
            component == nullptr)
            return E_FAIL;
        HRESULT hr = component->QueryInterface(IID_IhaWaveOutDevice, reinterpret_cast<void**>(&m_waveOut));
        component->Release();
        if (FAILED(hr) || m_waveOut == nullptr) {
            m_waveOut = nullptr;
            return E_FAIL;
        }
    }
    // One client at a time: the one there is, unless it is on its way out.
    if (m_client != nullptr && m_client->AddRefIfLive()) {
        *out = m_client;
        return S_OK;
    }
    if (Started()) return E_FAIL;
    auto* client = new CasMIDISwSynthClient(this, m_os);
    if (client == nullptr) return E_OUTOFMEMORY;
    client->AddRef();
    HRESULT hr = client->Init();
    if (FAILED(hr)) {
        client->Release();
        return hr;
    }
    m_client = client;
    *out = client;
    return S_OK;
}

void CasMIDISwSynthDevice::ClientGone(CasMIDISwSynthClient* client)
{
    ModuleLock lock;
    // The device plays for its one client; a client whose start failed
    // part-way leaves a start no other client owns.
    if (m_client == client || m_client == nullptr) Stop();
    if (m_client == client) m_client = nullptr;
}

HRESULT STDMETHODCALLTYPE CasMIDISwSynthDevice::Start()
{
    if (!m_committed || Started() || gpKTS == nullptr) return E_FAIL;
    HRESULT hr = gpKTS->LockWaveData();
    if (FAILED(hr)) return hr;
    tKTSDATA data;
    hr = gpKTS->GetKTSData(&data);
    if (FAILED(hr)) {
        gpKTS->UnlockWaveData();
        return hr;
    }
    m_os->AcquireSpinLock(m_lock);
    m_synth->Start(&data);
    m_engineReady = true;
    m_os->ReleaseSpinLock(m_lock);

    std::memset(m_mapping.SystemAddress, 0, SWSYNTH_BUFFER_BYTES);
    HAWAVEBUFFERCONFIG config = {};
    config.Owner = this;
    config.Reserved1 = -1;
    config.SampleRate = SWSYNTH_RATE;
    config.SampleFormat = HAWAVE_FORMAT_PCM16;
    config.Channels = 2;
    config.UserData = this;
    config.Mapping = {SWSYNTH_BUFFER_BYTES, 0, &m_mapping, 0};
    HAWAVEBUFFERCONFIG* configs[1] = {&config};
    IhaWaveOutBuffer* buffer = nullptr;
    hr = m_waveOut->CreateBuffers(1, configs, reinterpret_cast<PVOID>(SynthCallbackFn), 0, &buffer);
    if (FAILED(hr) || buffer == nullptr) {
        gpKTS->UnlockWaveData();
        return FAILED(hr) ? hr : E_FAIL;
    }
    m_halfSize = SWSYNTH_HALF_BYTES;
    m_renderBase = static_cast<BYTE*>(m_mapping.SystemAddress);
    buffer->SetUserData(ULONG_PTR(this));
    buffer->SetNotificationFrequency(m_halfSize / 4);
    buffer->SetLoopState(1);
    m_os->AcquireSpinLock(m_lock);
    m_buffer = buffer;
    m_os->ReleaseSpinLock(m_lock);
    // The half after the play position holds the first block.
    SynthCallback();
    return buffer->Play();
}

HRESULT STDMETHODCALLTYPE CasMIDISwSynthDevice::Stop()
{
    if (!m_committed || !Started()) return E_FAIL;
    m_os->AcquireSpinLock(m_lock);
    IhaWaveOutBuffer* buffer = m_buffer;
    m_buffer = nullptr;
    m_os->ReleaseSpinLock(m_lock);
    // Stopping and releasing the buffer waits for a notification running
    // on another thread; one that comes after finds the device stopped.
    buffer->Stop();
    buffer->Release();
    gpKTS->UnlockWaveData();
    m_os->AcquireSpinLock(m_lock);
    m_synth->Stop();
    m_os->ReleaseSpinLock(m_lock);
    return S_OK;
}

void STDMETHODCALLTYPE CasMIDISwSynthDevice::SynthCallbackFn(IhaWaveOutBuffer* buffer, HAWODMESSAGETYPE message)
{
    if (message != HAWOD_TIMERTICK || buffer == nullptr) return;
    auto* device = reinterpret_cast<CasMIDISwSynthDevice*>(ULONG_PTR(buffer->GetUserData()));
    if (device != nullptr) device->SynthCallback();
}

HRESULT STDMETHODCALLTYPE CasMIDISwSynthDevice::SynthCallback()
{
    if (!m_committed) return 0;
    m_os->AcquireSpinLock(m_lock);
    if (Started()) RenderBlockLocked();
    m_os->ReleaseSpinLock(m_lock);
    return 0;
}

void CasMIDISwSynthDevice::RenderBlockLocked()
{
    const ULONG position = m_buffer->GetPlaybackPosition();
    BYTE* target = position < m_halfSize ? m_renderBase + m_halfSize : m_renderBase;
    FpuScope fpu(m_math, m_fpuSize);
    m_synth->update(target);
}

HRESULT STDMETHODCALLTYPE CasMIDISwSynthDevice::Process(ULONG message)
{
    if (!m_committed) return E_FAIL;
    m_os->AcquireSpinLock(m_lock);
    if (m_engineReady) m_synth->process_MIDI(message);
    m_os->ReleaseSpinLock(m_lock);
    return 0;
}

// Every complete short message of the bytes is played, in order, with the
// parser's running status; system-exclusive and real-time bytes are taken
// and not played. A channel-mode message (124 to 127) on the basic channel
// acts as All Notes Off on every channel the receiver answers after it, as
// MIDI 1.0 has it and FluidSynth does: omni off on the basic channel alone,
// omni on on all of them.
ULONG CasMIDISwSynthDevice::PlayBytes(MIDIParser* parser, const BYTE* bytes, ULONG count)
{
    if (!m_committed || bytes == nullptr) return 0;
    m_os->AcquireSpinLock(m_lock);
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR status = parser->Parse(bytes[i]);
        if (status < 0x80 || status >= 0xF0 || !m_engineReady) continue;
        ULONG message = ULONG(status | UCHAR(parser->m_Channel)) | (ULONG(parser->m_Data[0]) << 8);
        if (status != 0xC0 && status != 0xD0) message |= ULONG(parser->m_Data[1]) << 16;
        m_synth->process_MIDI(message);
        if (status == 0xB0 && parser->m_Data[0] >= 124 && parser->m_Channel == parser->m_BasicChannel)
            for (ULONG channel = 0; channel < 16; ++channel)
                if (LONG(channel) != parser->m_BasicChannel && parser->ChannelGetsVoiceMessages(LONG(channel)))
                    m_synth->process_MIDI(0xB0 | channel | 123 << 8);
    }
    m_os->ReleaseSpinLock(m_lock);
    return count;
}

HRESULT STDMETHODCALLTYPE CasMIDISwSynthDevice::PowerChangeNotify(HAPOWERSTATE state)
{
    ModuleLock lock;
    if (state == m_power) return S_OK;
    if (m_committed && m_client != nullptr) {
        if (m_power == HAPOWER_D3)
            Start();
        else if (state == HAPOWER_D3)
            Stop();
    }
    m_power = state;
    return S_OK;
}

// ---- Creation ----------------------------------------------------------------------------------

HRESULT CreateDevice_MIDISwSynth(ITvDevice* device, IasOSSrv* os, ITvUnknown*, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (device == nullptr || os == nullptr) return E_INVALIDARG;
    auto* synth = new CasMIDISwSynthDevice(device, os);
    if (synth == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = synth->Init();
    if (FAILED(hr)) {
        synth->VectorDeletingDestructor(TV_DELETE_MEMORY);
        return hr;
    }
    return synth->QueryInterface(IID_ITvUnknown, out);
}
