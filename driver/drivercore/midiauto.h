// MIDI automation: MIDI that steers the card's effects plug-in engine. The
// output device is a MIDI-out device whose clients send every message to a
// MIDI endpoint of the engine; the input device's clients bring the MIDI of
// an engine input endpoint back, as raw bytes or as whole time-stamped
// messages. Both are feature-set components of the audio device, made by
// the class server of CLSID_TvMIDIAutomation and bound to the engine on
// their commit.
#pragma once

#include "iasossrv.h"
#include "iha.h"
#include "itvdevice.h"
#include "midiparser.h"
#include "tvfeatures.h"
#include "tvnew.h"

// The error status a component keeps: where it failed, good (0) or bad
// (2), and the HRESULT.
struct OmegaErrorCode {
    ULONG location;
    ULONG state;
    HRESULT hr;
};

class CasOmega {
public:
    HRESULT GetError() const { return m_status.hr; }
    BOOL IsBad() const { return m_status.state > 1; }
    BOOL IsOK() const { return m_status.state < 2; }
    void GetErrorStatus(OmegaErrorCode* out) const
    {
        if (out != nullptr) *out = m_status;
    }
    void PropogateError(const CasOmega* other)
    {
        if (other != nullptr) other->GetErrorStatus(&m_status);
    }

protected:
    void SetError(HRESULT hr) { m_status = {m_location, hr < 0 ? 2UL : 0UL, hr}; }
    void SetGood() { m_status = {m_location, 0, S_OK}; }

private:
    OmegaErrorCode m_status = {0, 0, S_OK};
    ULONG m_location = 0;
};

// Feature rows of both devices: the index is the row, the value kept at
// index x 16 bytes of the store (rows 3 and 4 in fields of their own).
enum : ULONG {
    MIDIAUTO_FEATURE_CHANNELNAME = 1,
    MIDIAUTO_FEATURE_GENRENAME = 2,
    MIDIAUTO_FEATURE_CROSSRENDERER = 3,
    MIDIAUTO_FEATURE_TAGNAME = 4,
    MIDIAUTO_FEATURE_PORTNAME = 5,
    MIDIAUTO_FEATURE_COUNT = 21,
};
#define MIDIAUTO_FEATURE_BYTES 16UL
#define MIDIAUTO_TAGNAME_BYTES 32UL
// The engine's engine-gone and endpoint-gone messages and the one that
// carries MIDI to an input endpoint's sinks.
#define MIDIAUTO_ENGINE_SHUTDOWN 0x200UL
#define MIDIAUTO_ENDPOINT_MIDI 2UL
#define MIDIAUTO_ENDPOINT_GONE 3UL
// Endpoint and port records handed to the engine.
#define MIDIAUTO_ENDPOINT_RECORD_BYTES 104
#define MIDIAUTO_PORT_RECORD_BYTES 72

// What both devices share: the feature store and set, the binding to the
// engine (commit, shutdown, the engine's sink) and the error status.
// `Primary` is the device's MIDI face; `Input` picks the endpoint kind.
template <class Primary, bool Input>
class CasMidiAutomationDevice : public Primary,
                                public ITvFeatureSet,
                                public IhaPluginEngineNotifySink,
                                public ITvExplicit,
                                public CasOmega {
public:
    static void* operator new(size_t size) noexcept { return TvDriverNew(size); }
    static void operator delete(void* block) { TvDriverDelete(block); }

    explicit CasMidiAutomationDevice(ITvDevice* device);
    virtual ~CasMidiAutomationDevice();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // ITvFeatureSet
    HRESULT STDMETHODCALLTYPE QuerySupport(ULONG index, GUID& feature, ULONG& size) override;
    HRESULT STDMETHODCALLTYPE SetFeature(GUID feature, Property_Value_Format* value) override;
    HRESULT STDMETHODCALLTYPE GetFeature(GUID feature, Property_Value_Format* value) override;
    HRESULT STDMETHODCALLTYPE SetConnection(GUID* list, ULONG count) override;
    HRESULT STDMETHODCALLTYPE CommitFeature(enFMgrInitialState state) override;
    HRESULT STDMETHODCALLTYPE SetRenderer(GUID renderer, WCHAR* name) override;
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override;

    // The engine's sink.
    HRESULT STDMETHODCALLTYPE OnEngineEvent(ULONG event, ULONG parameter, PVOID context) override;
    // ITvExplicit
    HRESULT STDMETHODCALLTYPE Shutdown() override;

    // Whatever the construction could not make leaves the device unusable.
    bool Ready() const { return m_os == nullptr || m_lock != nullptr; }

protected:
    // The capabilities: the stored error, E_POINTER, E_FAIL without an
    // engine; else the instances and technology words are zeroed, and the
    // output's voices and notes too (nothing else of the record).
    HRESULT PrepareCaps(HAMIDIDEVCAPS* caps);
    // The endpoint with a reference for a client being made, which the
    // caller releases; null while unbound and after the engine's shutdown,
    // which drops it on the engine's thread while the miniport makes
    // clients (the endpoint, engine and cookie change under m_lock).
    IhaMidiEndpoint* HoldEndpoint();

    IasOSSrv* m_os = nullptr;
    ITvDevice* m_device = nullptr;
    ULONG m_refCount = 0;
    BYTE* m_store = nullptr;
    GUID m_connection = {};
    IhaPluginEngine* m_engine = nullptr;
    IhaMidiEndpoint* m_endpoint = nullptr;
    ULONG m_cookie = 0;
    GUID m_renderer = {};
    GUID m_crossRenderer = {};
    WCHAR m_rendererName[TV_RENDERER_NAME_CHARS] = {};
    WCHAR m_tagName[MIDIAUTO_TAGNAME_BYTES] = {};  // 64 bytes, terminated
    void* m_lock = nullptr;
    // Shutdowns so far: a binding stores nothing once one came meanwhile.
    ULONG m_shutdowns = 0;

private:
    HRESULT Bind();
    // The row of a feature id, or -1.
    static LONG RowOf(const GUID& feature);
};

class CasMidiAutomationOutputDevice final : public CasMidiAutomationDevice<IhaMidiOutDevice, false> {
public:
    using CasMidiAutomationDevice::CasMidiAutomationDevice;
    HRESULT STDMETHODCALLTYPE GetDeviceCaps(HAMIDIDEVCAPS* caps) override;
    HRESULT STDMETHODCALLTYPE CreateClient(PVOID callback, IhaMidiOutClient** client) override;
};

class CasMidiAutomationInputDevice final : public CasMidiAutomationDevice<IhaMidiInDevice, true> {
public:
    using CasMidiAutomationDevice::CasMidiAutomationDevice;
    HRESULT STDMETHODCALLTYPE GetDeviceCaps(HAMIDIDEVCAPS* caps) override;
    HRESULT STDMETHODCALLTYPE CreateRawClient(HAMIDIINCALLBACK callback, IhaMidiInRawClient** client) override;
    HRESULT STDMETHODCALLTYPE CreateStructuredClient(HAMIDIINSTRUCTUREDCALLBACK callback,
                                                     IhaMidiInStructuredClient** client) override;
};

// Test hook: run by the MIDI input's structured client, under its lock,
// between reading its buffer queue's link and writing it back.
extern void (*g_midiInQueueHook)();

// Data bytes of a channel message by its status (0x80-0xEF); 0 for the
// system statuses.
inline ULONG MidiAutoDataBytes(UCHAR status)
{
    static const UCHAR kBytes[8] = {2, 2, 2, 2, 1, 1, 2, 0};
    return status < 0x80 ? 0 : kBytes[(status >> 4) & 7];
}

// A client's spin lock held for a scope.
class MidiAutoSpinHold {
public:
    MidiAutoSpinHold(IasOSSrv* os, void* lock) : m_os(os), m_lock(lock) { m_os->AcquireSpinLock(m_lock); }
    ~MidiAutoSpinHold() { m_os->ReleaseSpinLock(m_lock); }
    MidiAutoSpinHold(const MidiAutoSpinHold&) = delete;
    MidiAutoSpinHold& operator=(const MidiAutoSpinHold&) = delete;

private:
    IasOSSrv* m_os;
    void* m_lock;
};

// A client's endpoint and the sink it advised there. The engine's thread
// drops both when the endpoint goes (3) while the miniport's thread sends,
// advises or unadvises through them: they change only under the client's
// spin lock, each call through the endpoint holds a reference of its own
// for its length (the client's may go meanwhile, and with it the last one
// the engine counts), and a cookie is taken from its field under the lock,
// so it is unadvised once. No endpoint routine runs under the lock: the
// engine may call the client's sink while it holds locks of its own.
class CasMidiAutomationEndpointUse {
public:
    bool HasLock() const { return m_lock != nullptr; }

protected:
    CasMidiAutomationEndpointUse(IasOSSrv* os, IhaMidiEndpoint* endpoint);
    ~CasMidiAutomationEndpointUse();
    // The endpoint with a reference for one call, which the caller
    // releases; null once it is gone.
    IhaMidiEndpoint* HoldEndpoint();
    // Advises `sink` with `context` for input or output unless advised
    // already (S_OK); E_FAIL without an endpoint, also when it goes during
    // the advise (the new cookie is unadvised then).
    HRESULT Advise(bool input, IhaPluginEngineNotifySink* sink, PVOID context);
    // Unadvises the sink; false when it was not advised.
    bool Unadvise();
    // The endpoint is gone: unadvise and release it.
    void Drop();

    IasOSSrv* m_os;
    // Guards the endpoint and cookie, and what the derived client shares
    // between the engine's thread and the miniport's.
    void* m_lock = nullptr;
    ULONG m_refCount = 0;

private:
    IhaMidiEndpoint* m_endpoint;
    ULONG m_cookie = 0;
};

// What every client of the two devices shares: its MIDI face (answered
// under iid), the engine sink it advises on its endpoint, the user-data
// word and the count.
template <class Face>
class CasMidiAutomationClient : public Face, public IhaPluginEngineNotifySink, protected CasMidiAutomationEndpointUse {
public:
    static void* operator new(size_t size) noexcept { return TvDriverNew(size); }
    static void operator delete(void* block) { TvDriverDelete(block); }

    CasMidiAutomationClient(IasOSSrv* os, IhaMidiEndpoint* endpoint, const GUID& iid)
        : CasMidiAutomationEndpointUse(os, endpoint),
          m_iid(iid)
    {}
    virtual ~CasMidiAutomationClient() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        if (iid != IID_ITvUnknown && iid != m_iid) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = static_cast<Face*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_os->InterlockedIncrement(&m_refCount); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG n = m_os->InterlockedDecrement(&m_refCount);
        if (n == 0) delete this;
        return n;
    }
    void STDMETHODCALLTYPE SetUserData(PVOID data) override { m_user = data; }
    PVOID STDMETHODCALLTYPE GetUserData() override { return m_user; }
    using CasMidiAutomationEndpointUse::HasLock;

protected:
    PVOID m_user = nullptr;

private:
    GUID m_iid;
};
