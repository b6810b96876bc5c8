// CALDevice: the audio device's OpenAL component. As a feature set it is
// handed the renderers it plays through, which it binds at the final commit
// to initialize its own room-effects engine; as IDrvALDevice it is the ALC
// half of OpenAL, whose device handle is its engine. The class server of
// CLSID_TvOpenAL makes it.
#include <string.h>

#include "componentfactory.h"
#include "drivercore.h"
#include "idrivercore.h"
#include "openal.h"
#include "tvfeatures.h"

namespace {

// The name length without its terminator: local name arrays add one character for it, while the
// name inside a renderer reference may fill its whole array.
const ULONG kRendererChars = TV_RENDERER_NAME_CHARS;
// This size is what QuerySupport reports and what SetFeature and GetFeature pass on as the field's
// length, so a change in the struct's layout must not go unnoticed.
static_assert(sizeof(TvRendererReference) == 96, "a renderer reference is 96 bytes");

const char kDeviceName[] = "ToneHarbor Vantor";

// The text of an ALC value, or null.
const char* AlcText(ULONG param)
{
    // Error codes and string names share this one switch, so a caller can pass the code from
    // alcGetError straight to alcGetString. The texts are literals and are not to be freed.
    switch (param) {
    case ALC_NO_ERROR:
        return "No error.";
    case ALC_DEFAULT_DEVICE_SPECIFIER:
    case ALC_DEVICE_SPECIFIER:
        return kDeviceName;
    case ALC_EXTENSIONS:
        return "None";
    case ALC_INVALID_DEVICE:
        return "Invalid device passed as an argument to an ALC call.";
    case ALC_INVALID_CONTEXT:
        return "Invalid context passed as an argument to an ALC call.";
    case ALC_INVALID_ENUM:
        return "Invalid enum parameter passed as an argument to an ALC call.";
    case ALC_INVALID_VALUE:
        return "Invalid parameter value passed as an argument to an ALC call.";
    default:
        return nullptr;
    }
}

class CALDevice final : public ITvFeatureSet, public IDrvALDevice {
public:
    // Being noexcept, a null from TvDriverNew makes the new expression yield null without running
    // the constructor; MakeALDevice relies on that for its null test.
    static void* operator new(size_t size) noexcept { return TvDriverNew(size); }
    static void operator delete(void* block) { TvDriverDelete(block); }

    explicit CALDevice(ITvDevice* device);

    // ITvUnknown (both views).
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    // Both interface views share this one count. Without OS services there is no interlocked
    // operation to call, so the count is then stepped plainly.
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        return m_os != nullptr ? m_os->InterlockedIncrement(&m_refs) : ++m_refs;
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG n = m_os != nullptr ? m_os->InterlockedDecrement(&m_refs) : --m_refs;
        if (n == 0) DeletingDestructor(TV_DELETE_MEMORY);
        return n;
    }

    // ITvFeatureSet.
    HRESULT STDMETHODCALLTYPE QuerySupport(ULONG index, GUID& feature, ULONG& size) override;
    HRESULT STDMETHODCALLTYPE SetFeature(GUID feature, Property_Value_Format* value) override;
    HRESULT STDMETHODCALLTYPE GetFeature(GUID feature, Property_Value_Format* value) override;
    HRESULT STDMETHODCALLTYPE SetConnection(GUID* list, ULONG count) override;
    HRESULT STDMETHODCALLTYPE CommitFeature(enFMgrInitialState state) override;
    HRESULT STDMETHODCALLTYPE SetRenderer(GUID renderer, WCHAR* name) override;
    // Runs the destructor in place and gives the memory back only when the flag asks for it,
    // through the counterpart of the allocator in operator new.
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override
    {
        this->~CALDevice();
        if (flags & TV_DELETE_MEMORY) TvDriverDelete(this);
    }

    // IDrvALDevice.
    HRESULT STDMETHODCALLTYPE alcOpenDevice(const char* name, void** device) override;
    HRESULT STDMETHODCALLTYPE alcCloseDevice(void* device) override;
    HRESULT STDMETHODCALLTYPE alcCreateContext(void* device, const LONG* attributes, IDrvALContext** context) override;
    HRESULT STDMETHODCALLTYPE alcMakeContextCurrent(IDrvALContext* context) override { return NeedContext(context); }
    HRESULT STDMETHODCALLTYPE alcGetCurrentContext(IDrvALContext** context) override;
    HRESULT STDMETHODCALLTYPE alcGetContextsDevice(IDrvALContext* context, void** device) override;
    HRESULT STDMETHODCALLTYPE alcDestroyContext(IDrvALContext* context) override { return NeedContext(context); }
    HRESULT STDMETHODCALLTYPE alcProcessContext(IDrvALContext* context) override { return NeedContext(context); }
    HRESULT STDMETHODCALLTYPE alcSuspendContext(IDrvALContext* context) override { return NeedContext(context); }
    HRESULT STDMETHODCALLTYPE alcUpdateContext(IDrvALContext* context) override { return NeedContext(context); }
    HRESULT STDMETHODCALLTYPE alcGetError(void* device, ULONG* code) override;
    HRESULT STDMETHODCALLTYPE alcGetString(void* device, ULONG param, char* text) override;
    HRESULT STDMETHODCALLTYPE alcGetIntegerv(void* device, ULONG param, ULONG size, LONG* values) override;

    // The engine stays owned by this object; the pointer is good only while the device lives.
    CasEnvAudioDevice* Engine() const { return m_engine; }
    // True once the parts made by the constructor exist. It does not mean the engine is bound to
    // its renderers: alcCreateContext tests that separately through Math().
    bool Ready() const { return m_engine != nullptr && m_os != nullptr; }

private:
    ~CALDevice();

    // Keeps only the latest error: a second failure before alcGetError replaces the first.
    HRESULT Fail(ULONG error)
    {
        m_error = error;
        return E_FAIL;
    }
    // The context calls that use this do nothing beyond the null test, so any non-null pointer
    // succeeds and no current context is recorded.
    HRESULT NeedContext(IDrvALContext* context) { return context == nullptr ? Fail(ALC_INVALID_CONTEXT) : S_OK; }
    // The feature's field and size, or null.
    void* Field(const GUID& feature, ULONG* bytes);
    // The interface `iid` of the component a renderer reference names.
    HRESULT Resolve(const GUID& renderer, const WCHAR* name, const GUID& component, REFIID iid, void** out);

    ULONG m_refs = 0;
    ULONG m_error = ALC_NO_ERROR;
    IasOSSrv* m_os = nullptr;
    CasEnvAudioDevice* m_engine = nullptr;
    ITvDevice* m_device;
    // The device's own wave-out renderer. SetRenderer fills the id and name, SetConnection the
    // component, and both must have run before the final commit resolves them.
    struct {
        GUID renderer;
        GUID component;
        WCHAR name[kRendererChars + 1];  // always terminated
    } m_own = {};
    // These references and the mixer line are written as whole blocks through Field and stay
    // zeroed until set; only CommitFeature reads meaning into them.
    TvRendererReference m_ac3 = {};
    TvRendererReference m_pluginEngine = {};
    TvRendererReference m_mixer = {};
    GUID m_mixerLine = {};
};

CALDevice::CALDevice(ITvDevice* device) : m_device(device)
{
    m_device->AddRef();
    // A failed query is forced back to null because the count, the destructor and Ready all take a
    // non-null m_os as a held reference.
    if (FAILED(device->QueryInterface(IID_IasOSSrv, reinterpret_cast<void**>(&m_os)))) m_os = nullptr;
    m_engine = new CasEnvAudioDevice;
    ITvAudioDevice* audio = nullptr;
    // Only a component that can serve is shown to user mode.
    if (Ready() && SUCCEEDED(device->QueryInterface(IID_ITvAudioDevice, reinterpret_cast<void**>(&audio))) &&
        audio != nullptr) {
        // Registration hands out the IDrvALDevice view, the same one ALDeviceEngine later casts
        // back from.
        audio->RegisterDrvDevice(IID_IDrvALDevice, static_cast<IDrvALDevice*>(this));
        audio->Release();
    }
    m_error = ALC_NO_ERROR;
}

CALDevice::~CALDevice()
{
    // The engine was given m_device at the commit, so it is destroyed while this object still
    // holds its device reference, which is dropped last.
    delete m_engine;
    if (m_os != nullptr) m_os->Release();
    m_device->Release();
}

HRESULT STDMETHODCALLTYPE CALDevice::QueryInterface(REFIID iid, void** out)
{
    // Each identity query must give the same pointer every time, so IUnknown is tied to the ALC
    // view and ITvUnknown to the feature-set view. Both lead to the same object and count.
    if (iid == IID_IUnknown || iid == IID_IDrvALDevice)
        *out = static_cast<IDrvALDevice*>(this);
    else if (iid == IID_ITvUnknown || iid == IID_ITvFeatureSet)
        *out = static_cast<ITvFeatureSet*>(this);
    else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// ---------------------------------------------------------- feature set

void* CALDevice::Field(const GUID& feature, ULONG* bytes)
{
    *bytes = sizeof(TvRendererReference);
    // The size is set to match the kind of field before each group of tests. An unknown feature
    // returns null, which SetFeature and GetFeature pass on to their helpers.
    if (feature == FEATUREUID_DSoundBMixerRndr) return &m_mixer;
    if (feature == FEATUREUID_AC3MgrRndr) return &m_ac3;
    if (feature == FEATUREUID_PluginEngineRndr) return &m_pluginEngine;
    *bytes = sizeof(GUID);
    if (feature == FEATUREUID_DSoundBMixerLine) return &m_mixerLine;
    return nullptr;
}

HRESULT STDMETHODCALLTYPE CALDevice::QuerySupport(ULONG index, GUID& feature, ULONG& size)
{
    // The order matters: index 0 is the one plain GUID and the rest are renderer references. So
    // index 0 reports 16 bytes, 1 to 3 report 96, and 4 ends the enumeration with E_FAIL.
    static const GUID* const kFeatures[] = {&FEATUREUID_DSoundBMixerLine, &FEATUREUID_DSoundBMixerRndr,
                                            &FEATUREUID_AC3MgrRndr, &FEATUREUID_PluginEngineRndr};
    if (index >= sizeof(kFeatures) / sizeof(kFeatures[0])) return E_FAIL;
    feature = *kFeatures[index];
    size = index == 0 ? sizeof(GUID) : sizeof(TvRendererReference);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALDevice::SetFeature(GUID feature, Property_Value_Format* value)
{
    ULONG bytes = 0;
    void* field = Field(feature, &bytes);
    return TvSetFeatureField(field, bytes, value);
}

HRESULT STDMETHODCALLTYPE CALDevice::GetFeature(GUID feature, Property_Value_Format* value)
{
    ULONG bytes = 0;
    void* field = Field(feature, &bytes);
    return TvGetFeatureField(field, bytes, value);
}

HRESULT STDMETHODCALLTYPE CALDevice::SetConnection(GUID* list, ULONG count)
{
    if (count == 0 || list == nullptr) return E_FAIL;
    // Only the first entry of the list is used; further ones are ignored whatever the count.
    m_own.component = list[0];
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALDevice::SetRenderer(GUID renderer, WCHAR* name)
{
    m_own.renderer = renderer;
    ULONG i = 0;
    // Copies at most kRendererChars characters; a null name copies none and so leaves an empty
    // one.
    for (; name != nullptr && i < kRendererChars && name[i] != 0; ++i) m_own.name[i] = name[i];
    // Clears from the end of the copy through the terminator slot, so no tail of an earlier,
    // longer name survives. A three-letter name fills 0 to 2 and zeros everything from 3 to
    // kRendererChars.
    for (; i <= kRendererChars; ++i) m_own.name[i] = 0;
    return S_OK;
}

HRESULT CALDevice::Resolve(const GUID& renderer, const WCHAR* name, const GUID& component, REFIID iid, void** out)
{
    *out = nullptr;
    ITvUnknown* object = nullptr;
    if (FAILED(m_device->QueryObject(renderer, name, component, reinterpret_cast<void**>(&object))) ||
        object == nullptr)
        return E_FAIL;
    // The object's own reference is dropped only after the query, so the object cannot vanish
    // before the wanted interface holds it. On success the caller owns one reference in out.
    HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    // A success that delivers no pointer counts as a failure, so callers may use the interface
    // whenever this returns S_OK.
    if (FAILED(hr) || *out == nullptr) {
        *out = nullptr;
        return E_FAIL;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALDevice::CommitFeature(enFMgrInitialState state)
{
    // Earlier states are accepted without work, since the features and connections may still be
    // arriving.
    if (state != FMGR_STATE_FINAL) return S_OK;
    if (m_engine == nullptr) return E_OUTOFMEMORY;
    // The reference names are copied out terminated.
    WCHAR names[3][kRendererChars + 1];
    // The order fixes the indices used below: names[0] is the mixer, names[1] the AC3 device and
    // names[2] the plug-in engine.
    const TvRendererReference* refs[3] = {&m_mixer, &m_ac3, &m_pluginEngine};
    for (ULONG r = 0; r < 3; ++r) {
        memcpy(names[r], refs[r]->rendererName, sizeof(refs[r]->rendererName));
        names[r][kRendererChars] = 0;
    }
    IhaWaveOutDevice* waveOut = nullptr;
    IhaBMixer* mixer = nullptr;
    IhaAC3Device* ac3 = nullptr;
    IPluginEngine* plugins = nullptr;
    // Every renderer must resolve to its interface, or nothing is bound.
    HRESULT hr =
        Resolve(m_own.renderer, m_own.name, m_own.component, IID_IhaWaveOutDevice, reinterpret_cast<void**>(&waveOut));
    // Each step runs only if the previous one succeeded, so after a failure the remaining pointers
    // stay null and the releases below skip them.
    if (SUCCEEDED(hr))
        hr =
            Resolve(m_mixer.rendererId, names[0], m_mixer.componentId, IID_IhaBMixer, reinterpret_cast<void**>(&mixer));
    if (SUCCEEDED(hr))
        hr = Resolve(m_ac3.rendererId, names[1], m_ac3.componentId, IID_IhaAC3Device, reinterpret_cast<void**>(&ac3));
    if (SUCCEEDED(hr))
        hr = Resolve(m_pluginEngine.rendererId, names[2], m_pluginEngine.componentId, IID_IPluginEngine,
                     reinterpret_cast<void**>(&plugins));
    // Init takes the AC3 device before the mixer, unlike the order of resolving. The mixer line
    // goes by address, from a field of this object.
    if (SUCCEEDED(hr)) m_engine->Init(m_device, waveOut, ac3, mixer, &m_mixerLine, plugins);
    // The references taken by Resolve belong to this call and are dropped on success and failure
    // alike.
    if (plugins != nullptr) plugins->Release();
    if (ac3 != nullptr) ac3->Release();
    if (mixer != nullptr) mixer->Release();
    if (waveOut != nullptr) waveOut->Release();
    return SUCCEEDED(hr) ? S_OK : E_FAIL;
}

// ---------------------------------------------------------- ALC

HRESULT STDMETHODCALLTYPE CALDevice::alcOpenDevice(const char*, void** device)
{
    // The name is ignored, as there is one device. The handle is the engine's address and opening
    // takes no reference, which is why alcCloseDevice has nothing to give back.
    if (device == nullptr) return Fail(ALC_INVALID_VALUE);
    // No engine: no handle to give.
    if (m_engine == nullptr) return Fail(ALC_INVALID_DEVICE);
    *device = m_engine;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALDevice::alcCloseDevice(void* device)
{
    return device == nullptr ? Fail(ALC_INVALID_DEVICE) : S_OK;
}

HRESULT STDMETHODCALLTYPE CALDevice::alcCreateContext(void* device, const LONG*, IDrvALContext** context)
{
    // The attribute list is not read. These early failures leave the caller's context pointer
    // untouched, while a failed allocation below sets it to null.
    if (device == nullptr) return Fail(ALC_INVALID_DEVICE);
    if (context == nullptr) return Fail(ALC_INVALID_VALUE);
    // An engine the commit has not bound has no OS services for a context.
    if (device != m_engine || m_engine->Math() == nullptr) return Fail(ALC_INVALID_DEVICE);
    // The context gets the engine it plays on and this device's ALC view.
    IDrvALContext* made = NewALContext(m_engine, static_cast<IDrvALDevice*>(this));
    if (made == nullptr) {
        *context = nullptr;
        return Fail(ALC_OUT_OF_MEMORY);
    }
    *context = made;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALDevice::alcGetCurrentContext(IDrvALContext** context)
{
    return context == nullptr ? Fail(ALC_INVALID_VALUE) : S_OK;
}

HRESULT STDMETHODCALLTYPE CALDevice::alcGetContextsDevice(IDrvALContext* context, void** device)
{
    // Every context made here belongs to the one engine, so the answer does not depend on which
    // context is passed.
    if (context == nullptr) return Fail(ALC_INVALID_CONTEXT);
    if (device == nullptr) return Fail(ALC_INVALID_VALUE);
    *device = m_engine;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALDevice::alcGetError(void* device, ULONG* code)
{
    // A null device is itself recorded as an error and leaves the older one unread.
    if (device == nullptr) return Fail(ALC_INVALID_DEVICE);
    if (code != nullptr) *code = m_error;
    // Reading clears the error, even when code is null: after one failure, the first call gives
    // its code and the next gives ALC_NO_ERROR.
    m_error = ALC_NO_ERROR;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALDevice::alcGetString(void* device, ULONG param, char* text)
{
    // The default device's name may be asked for before any device is open; every other string
    // needs a handle.
    if (device == nullptr && param != ALC_DEFAULT_DEVICE_SPECIFIER) return Fail(ALC_INVALID_DEVICE);
    const char* found = AlcText(param);
    if (found == nullptr) {
        // The call still succeeds and text stays untouched; the bad enum shows only through
        // alcGetError.
        m_error = ALC_INVALID_ENUM;
        return S_OK;
    }
    // No length is passed in, so text must have room for the whole string and its terminator:
    // "None" takes five bytes.
    if (text != nullptr) memcpy(text, found, strlen(found) + 1);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALDevice::alcGetIntegerv(void* device, ULONG param, ULONG size, LONG* values)
{
    if (device == nullptr) return Fail(ALC_INVALID_DEVICE);
    // Pairs of attribute and value: 48000 Hz, then sync off, then the zero that ends the list. The
    // last two zeros are padding.
    static const LONG kAttributes[7] = {LONG(ALC_FREQUENCY), 48000, LONG(ALC_SYNC), 0, 0, 0, 0};
    switch (param) {
    case ALC_MAJOR_VERSION:
    case ALC_MINOR_VERSION:
    case ALC_ATTRIBUTES_SIZE:
        if (size < 1) return Fail(ALC_INVALID_VALUE);
        // The version reads as 1.0, and 7 is the length of kAttributes. A null values pointer
        // passes, but only after the size test.
        if (values != nullptr) values[0] = param == ALC_MAJOR_VERSION ? 1 : param == ALC_MINOR_VERSION ? 0 : 7;
        return S_OK;
    case ALC_ALL_ATTRIBUTES:
        // The list's five words, zeros after them up to the size asked.
        if (size < 5) return Fail(ALC_INVALID_VALUE);
        // The copy stops at the smaller of size and 7: size 5 gives exactly the list, size 6 adds
        // one zero, and size 10 writes seven words and leaves the last three as they were.
        if (values != nullptr)
            for (ULONG i = 0; i < size && i < 7; ++i) values[i] = kAttributes[i];
        return S_OK;
    default:
        m_error = ALC_INVALID_ENUM;
        return S_OK;
    }
}

HRESULT MakeALDevice(ITvDevice* device, void** out)
{
    CALDevice* made = new CALDevice(device);
    if (made == nullptr) return E_OUTOFMEMORY;
    // Without OS services or an engine the component cannot serve.
    if (!made->Ready()) {
        // The count is still zero here, so Release cannot be used to dispose of the object.
        made->DeletingDestructor(TV_DELETE_MEMORY);
        return E_OUTOFMEMORY;
    }
    // Takes the count from 0 to 1; that reference passes to the caller with the feature-set view.
    made->AddRef();
    *out = static_cast<ITvFeatureSet*>(made);
    return S_OK;
}

}  // namespace

CasEnvAudioDevice* ALDeviceEngine(IDrvALDevice* device)
{
    // The cast holds only for devices made by this component, as CALDevice is the one type it
    // assumes behind the interface. The engine is returned without a reference.
    return device != nullptr ? static_cast<CALDevice*>(device)->Engine() : nullptr;
}

HRESULT STDMETHODCALLTYPE CALGetClassObject(REFCLSID, ULONG, ULONG*, REFIID, ITvUnknown* owner, void** out)
{
    // The factory is given MakeALDevice, so no device is made here. The class and interface ids
    // are not examined: out receives the factory's ITvClassFactory view.
    ComponentClassFactory* factory = ComponentClassFactory::New(owner, DEVICE_OpenAL, MakeALDevice);
    if (factory == nullptr) return E_FAIL;
    *out = static_cast<ITvClassFactory*>(factory);
    return S_OK;
}
