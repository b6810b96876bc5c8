// AsioDevice: the audio device's ASIO component (IasAsioDevice, which is
// ITvFeatureSet plus two operations), and the class server of CLSID_TvAsio
// that makes it. The feature manager gives it the names of the driver and
// of its channels (string ids) and connects it to the card's wave devices,
// which it binds once, at its first commit; it makes the clients.
//
// Its ITvFeatureSet face is a face of its own: a caller that destroys a
// feature set through that table's slot 9 reaches the destructor, not
// CreateClient.
#include <string.h>

#include "asio.h"
#include "componentfactory.h"
#include "coreobject.h"
#include "drivercore.h"
#include "iastvstring.h"
#include "idrivercore.h"

namespace {

const ULONG kChannelIds = 16;
const ULONG kFeatureCount = 4 + 2 * kChannelIds;
const ULONG kNameBytes = 64;

// The feature of row `index` of the table.
GUID FeatureOf(ULONG index)
{
    switch (index) {
    case 0:
        return FEATUREUID_AsioDriverName;
    case 1:
        return FEATUREUID_AsioInputChannelName;
    case 2:
        return FEATUREUID_AsioOutputChannelName;
    case 3:
        return FEATUREUID_AsioHighDPCLevel;
    default:
        break;
    }
    // Inputs n = 1..16: 0xC8A9B840 + n; outputs: 0xC8A9B830 + n.
    GUID id = FEATUREUID_AsioInputChannel1;
    id.Data1 = index < 4 + kChannelIds ? 0xC8A9B840UL + (index - 3) : 0xC8A9B830UL + (index - 3 - kChannelIds);
    return id;
}

class AsioDevice : public IasAsioDevice, public ITvFeatureSet {
public:
    static void* operator new(size_t size) noexcept { return TvDriverNew(size); }
    static void operator delete(void* block) { TvDriverDelete(block); }

    AsioDevice(IasOSSrv* os, ITvAudioDevice* device) : m_os(os), m_device(device)
    {
        memset(m_rendererName, 0, sizeof m_rendererName);
        memset(m_driverName, 0, sizeof m_driverName);
        for (ULONG i = 0; i < kChannelIds; ++i) m_inputIds[i] = m_outputIds[i] = GUID{};
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IasAsioDevice)
            *out = static_cast<IasAsioDevice*>(this);
        else if (iid == IID_ITvFeatureSet)
            *out = static_cast<ITvFeatureSet*>(this);
        else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_os->InterlockedIncrement(&m_refs); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG n = m_os->InterlockedDecrement(&m_refs);
        if (n == 0) DeletingDestructor(TV_DELETE_MEMORY);
        return n;
    }

    HRESULT STDMETHODCALLTYPE QuerySupport(ULONG index, GUID& feature, ULONG& size) override
    {
        if (index >= kFeatureCount) return E_FAIL;
        feature = FeatureOf(index);
        size = 16;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFeature(GUID feature, Property_Value_Format* value) override
    {
        ULONG bytes = 0;
        void* field = Field(feature, &bytes);
        return TvSetFeatureField(field, bytes, value);
    }
    HRESULT STDMETHODCALLTYPE GetFeature(GUID feature, Property_Value_Format* value) override
    {
        ULONG bytes = 0;
        void* field = Field(feature, &bytes);
        return TvGetFeatureField(field, bytes, value);
    }
    HRESULT STDMETHODCALLTYPE SetConnection(GUID* list, ULONG count) override
    {
        GUID* copy = nullptr;
        if (count != 0) {
            if (list == nullptr || count > 0x10000) return E_FAIL;
            copy = static_cast<GUID*>(TvDriverNew(count * sizeof(GUID)));
            if (copy == nullptr) return E_FAIL;
            memcpy(copy, list, count * sizeof(GUID));
        }
        TvDriverDelete(m_connections);
        m_connections = copy;
        m_connectionCount = count;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CommitFeature(enFMgrInitialState state) override;
    HRESULT STDMETHODCALLTYPE SetRenderer(GUID renderer, WCHAR* name) override
    {
        m_renderer = renderer;
        memset(m_rendererName, 0, sizeof m_rendererName);
        for (ULONG i = 0; name != nullptr && i < TV_RENDERER_NAME_CHARS && name[i] != 0; ++i)
            m_rendererName[i] = name[i];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateClient(IasAsioClient** out) override;
    HRESULT STDMETHODCALLTYPE GetDeviceInfo(char* name, ULONG* baseAddress) override
    {
        if (name != nullptr) memcpy(name, m_driverName, kNameBytes);
        if (baseAddress != nullptr) *baseAddress = m_device->GetBaseIOAddr();
        return S_OK;
    }
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override
    {
        this->~AsioDevice();
        if (flags & TV_DELETE_MEMORY) operator delete(this);
    }

private:
    ~AsioDevice()
    {
        Unbind();
        TvDriverDelete(m_connections);
        m_device->Release();
        m_os->Release();
    }

    // The field of a feature and its bytes; null when it is not ours.
    void* Field(const GUID& feature, ULONG* bytes)
    {
        *bytes = 16;
        if (feature == FEATUREUID_AsioDriverName) return &m_driverNameId;
        if (feature == FEATUREUID_AsioInputChannelName) return &m_inputNameId;
        if (feature == FEATUREUID_AsioOutputChannelName) return &m_outputNameId;
        if (feature == FEATUREUID_AsioHighDPCLevel) {
            *bytes = sizeof(ULONG);
            return &m_highDpc;
        }
        for (ULONG i = 0; i < kChannelIds; ++i) {
            if (feature == FeatureOf(4 + i)) return &m_inputIds[i];
            if (feature == FeatureOf(4 + kChannelIds + i)) return &m_outputIds[i];
        }
        return nullptr;
    }
    // Binds the wave devices of the connections, in connection order.
    HRESULT Bind();
    void Unbind()
    {
        for (ULONG i = 0; i < m_inputCount; ++i) m_inputs[i]->Release();
        for (ULONG i = 0; i < m_outputCount; ++i) m_outputs[i]->Release();
        TvDriverDelete(m_inputs);
        TvDriverDelete(m_outputs);
        m_inputs = nullptr;
        m_outputs = nullptr;
        m_inputCount = m_outputCount = 0;
    }

    IasOSSrv* m_os;
    ITvAudioDevice* m_device;
    GUID* m_connections = nullptr;
    ULONG m_connectionCount = 0;
    ULONG m_inputCount = 0, m_outputCount = 0;
    ULONG m_refs = 0;
    GUID m_driverNameId{};
    GUID m_inputIds[kChannelIds];
    GUID m_outputIds[kChannelIds];
    GUID m_inputNameId{}, m_outputNameId{};
    char m_driverName[kNameBytes];
    IhaWaveInDevice** m_inputs = nullptr;
    IhaWaveOutDevice** m_outputs = nullptr;
    GUID m_renderer{};
    WCHAR m_rendererName[TV_RENDERER_NAME_CHARS];
    ULONG m_highDpc = 0;
};

HRESULT AsioDevice::CommitFeature(enFMgrInitialState state)
{
    if (state == FMGR_STATE_FINAL) return S_OK;
    // The driver name: the localized display of the card's base address
    // under the driver-name id; "Tavrel ASIO" where there is no text. A
    // string service refused for want of memory fails the commit, and so
    // does a lookup that gave nothing: a number format always has a text
    // unless its unit could not be read.
    memset(m_driverName, 0, sizeof m_driverName);
    IasTvString* strings = nullptr;
    const HRESULT found = m_os->QueryInterface(IID_IasTvString, reinterpret_cast<void**>(&strings));
    if (found == E_OUTOFMEMORY) return E_OUTOFMEMORY;
    if (SUCCEEDED(found) && strings != nullptr) {
        _tvlocdisp record = {};
        memcpy(record.format, "%04X", 5);
        record.id = m_driverNameId;
        record.value = m_device->GetBaseIOAddr();
        const char* text = strings->TvGetLocalizedDisplayValueA(record, kNameBytes, m_driverName);
        m_driverName[kNameBytes - 1] = 0;
        strings->Release();
        if (text == nullptr) return E_OUTOFMEMORY;
    }
    if (m_driverName[0] == 0) memcpy(m_driverName, "Tavrel ASIO", 12);
    for (ULONG i = 0; i < kChannelIds; ++i) {
        if (m_inputIds[i] == GUID_NULL) m_inputIds[i] = m_inputNameId;
        if (m_outputIds[i] == GUID_NULL) m_outputIds[i] = m_outputNameId;
    }
    if (m_inputs != nullptr || m_outputs != nullptr) return S_OK;
    return Bind();
}

HRESULT AsioDevice::Bind()
{
    // First pass: how many of each.
    ULONG inputs = 0, outputs = 0;
    for (ULONG pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            // Arrays for what the first pass found; the second pass fills
            // them, and its counts are the ones kept.
            m_inputs = static_cast<IhaWaveInDevice**>(TvDriverNew((inputs + 1) * sizeof(void*)));
            m_outputs = static_cast<IhaWaveOutDevice**>(TvDriverNew((outputs + 1) * sizeof(void*)));
            if (m_inputs == nullptr || m_outputs == nullptr) {
                // Nothing bound: a later commit tries again.
                Unbind();
                return E_OUTOFMEMORY;
            }
        }
        ULONG in = 0, out = 0;
        for (ULONG c = 0; c < m_connectionCount; ++c) {
            ITvUnknown* object = nullptr;
            if (FAILED(m_device->QueryObject(m_renderer, m_rendererName, m_connections[c],
                                             reinterpret_cast<void**>(&object))) ||
                object == nullptr)
                continue;
            void* face = nullptr;
            if (SUCCEEDED(object->QueryInterface(IID_IhaWaveOutDevice, &face)) && face != nullptr) {
                if (pass == 1 && out < outputs)
                    m_outputs[out++] = static_cast<IhaWaveOutDevice*>(face);
                else {
                    static_cast<ITvUnknown*>(face)->Release();
                    if (pass == 0) ++outputs;
                }
            } else if (SUCCEEDED(object->QueryInterface(IID_IhaWaveInDevice, &face)) && face != nullptr) {
                if (pass == 1 && in < inputs)
                    m_inputs[in++] = static_cast<IhaWaveInDevice*>(face);
                else {
                    static_cast<ITvUnknown*>(face)->Release();
                    if (pass == 0) ++inputs;
                }
            }
            object->Release();
        }
        if (pass == 1) {
            m_inputCount = in;
            m_outputCount = out;
        }
    }
    return S_OK;
}

HRESULT AsioDevice::CreateClient(IasAsioClient** out)
{
    if (out == nullptr) return E_FAIL;
    *out = nullptr;
    IhaAudioHwMgr* hw = nullptr;
    if (FAILED(m_device->GetAudioHwMgr(&hw)) || hw == nullptr) return E_FAIL;
    IhaTimerMgr* timers = nullptr;
    if (FAILED(hw->QueryInterface(IID_IhaTimerMgr, reinterpret_cast<void**>(&timers))) || timers == nullptr) {
        hw->Release();
        return E_FAIL;
    }
    HRESULT hr = NewAsioClient(m_os, timers, hw, m_driverName, m_inputIds, m_outputIds, m_highDpc, m_inputs,
                               m_inputCount, m_outputs, m_outputCount, out);
    timers->Release();
    hw->Release();
    return FAILED(hr) ? E_FAIL : S_OK;
}

// The component on the audio device: it holds the device's audio face and
// OS services, each with a reference of its own.
HRESULT MakeAsioDevice(ITvDevice* owner, void** out)
{
    ITvAudioDevice* device = nullptr;
    IasOSSrv* os = nullptr;
    if (FAILED(owner->QueryInterface(IID_ITvAudioDevice, reinterpret_cast<void**>(&device)))) device = nullptr;
    if (FAILED(owner->QueryInterface(IID_IasOSSrv, reinterpret_cast<void**>(&os)))) os = nullptr;
    AsioDevice* made = nullptr;
    if (device != nullptr && os != nullptr) made = new AsioDevice(os, device);
    if (made == nullptr) {
        if (os != nullptr) os->Release();
        if (device != nullptr) device->Release();
        return device != nullptr && os != nullptr ? E_OUTOFMEMORY : E_FAIL;
    }
    made->AddRef();
    *out = static_cast<IasAsioDevice*>(made);
    return S_OK;
}

}  // namespace

HRESULT STDMETHODCALLTYPE CasAsioGetClassObject(REFCLSID, ULONG, ULONG*, REFIID, ITvUnknown* owner, void** out)
{
    if (out == nullptr) return E_FAIL;
    *out = nullptr;
    ComponentClassFactory* factory = ComponentClassFactory::New(owner, IID_IasAsioDevice, MakeAsioDevice);
    if (factory == nullptr) return E_FAIL;
    *out = static_cast<ITvClassFactory*>(factory);
    return S_OK;
}
