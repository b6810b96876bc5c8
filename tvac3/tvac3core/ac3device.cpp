// CasSoftAC3Device: the software AC-3 device. The audio device creates it
// through CLSID_TvSoftAc3, gives it its wave-out renderer and its plug-in
// engine through the feature set, and then asks it for clients: a stream
// or a cyclic buffer of IEC 61937 data, or an AC-3 API client of raw
// frames. The device keeps no list of its clients.
#include "ac3device.h"

#include "ac3client.h"
#include "ac3core.h"
#include "tvfeatures.h"

namespace {

struct FeatureRow {
    const GUID* feature;
    const GUID* iid;
};
// Row order matters: the index serves as the feature number in QuerySupport, picks the slot in
// m_records, and in CommitFeature row 0 goes to m_waveOut and the other row to m_engine.
const FeatureRow kFeatures[CasSoftAC3Device::kFeatureCount] = {
    {&FEATUREUID_SWAC3WaveOutRndr, &IID_IhaWaveOutDevice},
    {&FEATUREUID_PluginEngineRndr, &IID_IPluginEngine},
};

}  // namespace

// Starts with a count of zero, so the first AddRef, normally through QueryInterface, makes the
// owner. The lock is made apart, in Init, because a constructor cannot return its failure.
CasSoftAC3Device::CasSoftAC3Device(ITvDevice* device, IasOSSrv* os)
    : m_device(device),
      m_os(os),
      m_playingLock(nullptr),
      m_playing(nullptr),
      m_waveOut(nullptr),
      m_engine(nullptr),
      m_renderer{},
      m_rendererName{},
      m_records{},
      m_refs(0)
{
    m_device->AddRef();
    m_os->AddRef();
}

CasSoftAC3Device::~CasSoftAC3Device()
{
    // Must come first: stopping the kept outputs needs the lock and the OS services, and the
    // wave-out device they play on is released only afterwards.
    ReapPlayedOut(true);
    if (m_playingLock != nullptr) m_os->DestroySpinLock(m_playingLock);
    if (m_waveOut != nullptr) m_waveOut->Release();
    if (m_engine != nullptr) m_engine->Release();
    m_device->Release();
    m_os->Release();
}

// Stores the lock only on success. After a failure m_playingLock stays null, which the destructor
// and ReapPlayedOut both test, so a half-made device can still be deleted.
HRESULT CasSoftAC3Device::Init()
{
    void* lock = nullptr;
    if (FAILED(m_os->CreateSpinLock(&lock, nullptr)) || lock == nullptr) return E_FAIL;
    m_playingLock = lock;
    return S_OK;
}

// Takes ownership of the output and links it through its own nextKept, so nothing is allocated
// here. Reaping runs before the lock is taken because ReapPlayedOut acquires the same spin lock
// itself.
void CasSoftAC3Device::KeepPlaying(MultiChannelPlayStream* output)
{
    ReapPlayedOut(false);
    m_os->AcquireSpinLock(m_playingLock);
    output->nextKept = m_playing;
    m_playing = output;
    m_os->ReleaseSpinLock(m_playingLock);
}

// Clears finished outputs first, so that the first attempt already finds their streams free. When
// both attempts fail, the caller gets the second attempt's error.
HRESULT CasSoftAC3Device::NewClient(AC3_MODE mode, CasSoftAC3Client** client)
{
    ReapPlayedOut(false);
    HRESULT hr = CasSoftAC3Client::Create(m_device, m_os, m_waveOut, m_engine, mode, client, this);
    if (FAILED(hr)) {
        // The card's streams may all be taken, one by the end of a closed
        // client's stream still playing: that end gives way to the new client.
        m_os->AcquireSpinLock(m_playingLock);
        // Only the test for an empty list is made under the lock; it must be released again before
        // ReapPlayedOut takes it. With nothing playing there is nothing to give up, and the first
        // error stands.
        const bool playing = m_playing != nullptr;
        m_os->ReleaseSpinLock(m_playingLock);
        if (playing) {
            ReapPlayedOut(true);
            hr = CasSoftAC3Client::Create(m_device, m_os, m_waveOut, m_engine, mode, client, this);
        }
    }
    return hr;
}

// Works in three steps: detach the whole list under the lock, sort it without the lock, then put
// the survivors back under the lock. With all set, outputs that are still sounding are cut off
// too.
void CasSoftAC3Device::ReapPlayedOut(bool all)
{
    if (m_playingLock == nullptr) return;
    m_os->AcquireSpinLock(m_playingLock);
    // Once detached, the outputs belong to this call alone, so no other caller can stop or delete
    // the same one twice.
    MultiChannelPlayStream* list = m_playing;
    m_playing = nullptr;
    m_os->ReleaseSpinLock(m_playingLock);
    // Stopped without the lock: the stop waits for notifications under way.
    MultiChannelPlayStream* kept = nullptr;
    while (list != nullptr) {
        MultiChannelPlayStream* output = list;
        // The link is read before the output may be deleted or relinked.
        list = output->nextKept;
        if (all || output->PlayedOut()) {
            output->Stop();
            delete output;
        } else {
            output->nextKept = kept;
            kept = output;
        }
    }
    // KeepPlaying may have added outputs meanwhile, so survivors are pushed in front of the
    // current list instead of replacing it. Two reversals restore their order: from A, B, C with B
    // played out, kept becomes C, A and the list ends as A, C.
    m_os->AcquireSpinLock(m_playingLock);
    while (kept != nullptr) {
        MultiChannelPlayStream* output = kept;
        kept = output->nextKept;
        output->nextKept = m_playing;
        m_playing = output;
    }
    m_os->ReleaseSpinLock(m_playingLock);
}

HRESULT CasSoftAC3Device::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    // ITvUnknown is answered with the IhaAC3Device face, so that callers comparing identities get
    // the same pointer each time.
    if (iid == IID_ITvUnknown || iid == IID_IhaAC3Device || iid == IID_IasSWAC3Device) {
        *out = static_cast<IhaAC3Device*>(this);
    } else if (iid == IID_ITvFeatureSet) {
        *out = static_cast<ITvFeatureSet*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CasSoftAC3Device::AddRef() { return m_os->InterlockedIncrement(&m_refs); }

ULONG CasSoftAC3Device::Release()
{
    ULONG left = m_os->InterlockedDecrement(&m_refs);
    // The count is read from the decrement's result, not from m_refs, so only the caller that
    // reaches zero destroys the device.
    if (left == 0) DeletingDestructor(1);
    return left;
}

// Runs the destructor, and frees the memory only when bit 0 of flags is set; with flags 0 the
// storage stays with the caller.
void CasSoftAC3Device::DeletingDestructor(UINT flags)
{
    this->~CasSoftAC3Device();
    if (flags & 1) operator delete(this);
}

// ---------------------------------------------------------------------------
// ITvFeatureSet.

HRESULT CasSoftAC3Device::QuerySupport(ULONG index, GUID& feature, ULONG& size)
{
    // Indexes 0 and 1 succeed; the failure at 2 lets a caller enumerate until refused.
    if (index >= kFeatureCount) return E_FAIL;
    feature = *kFeatures[index].feature;
    size = sizeof(TvRendererReference);
    return S_OK;
}

// Only records which renderer is meant. No object is looked up until CommitFeature, and setting a
// feature again before then simply overwrites its record.
HRESULT CasSoftAC3Device::SetFeature(GUID feature, Property_Value_Format* value)
{
    for (ULONG i = 0; i < kFeatureCount; ++i) {
        if (feature != *kFeatures[i].feature) continue;
        // The record is copied whole; a value shorter than it is refused.
        if (value == nullptr || value->data == nullptr || value->size < sizeof(TvRendererReference)) return E_FAIL;
        const BYTE* from = static_cast<const BYTE*>(value->data);
        BYTE* to = reinterpret_cast<BYTE*>(&m_records[i]);
        for (ULONG k = 0; k < sizeof(TvRendererReference); ++k) to[k] = from[k];
        return S_OK;
    }
    return E_FAIL;
}

HRESULT CasSoftAC3Device::SetRenderer(GUID renderer, WCHAR* name)
{
    m_renderer = renderer;
    ULONG i = 0;
    for (; name != nullptr && i < TV_RENDERER_NAME_CHARS && name[i] != 0; ++i) m_rendererName[i] = name[i];
    // Zeroes the whole rest of the array, terminator included, so no tail of a longer earlier name
    // remains. A null name gives an empty one; a name that is too long is cut.
    for (; i <= TV_RENDERER_NAME_CHARS; ++i) m_rendererName[i] = 0;
    return S_OK;
}

// Resolves each record to an object and keeps its interface. The features are independent: one
// that cannot be resolved is skipped, keeps its earlier binding, and the commit still returns
// S_OK.
HRESULT CasSoftAC3Device::CommitFeature(enFMgrInitialState state)
{
    if (state == FMGR_STATE_FINAL) return S_OK;
    for (ULONG i = 0; i < kFeatureCount; ++i) {
        const TvRendererReference& r = m_records[i];
        // The name as a terminated text of at most 32 characters.
        WCHAR name[TV_RENDERER_NAME_CHARS + 1];
        for (ULONG k = 0; k < TV_RENDERER_NAME_CHARS; ++k) name[k] = r.rendererName[k];
        name[TV_RENDERER_NAME_CHARS] = 0;
        ITvUnknown* object = nullptr;
        const HRESULT hr = m_device->QueryObject(r.rendererId, name, r.componentId, reinterpret_cast<void**>(&object));
        if (hr != S_OK || object == nullptr) {
            // Only exactly S_OK binds; an object given with another answer
            // still goes back.
            if (SUCCEEDED(hr) && object != nullptr) object->Release();
            continue;
        }
        void* face = nullptr;
        if (SUCCEEDED(object->QueryInterface(*kFeatures[i].iid, &face)) && face != nullptr) {
            if (i == 0) {
                // The new interface is already held here, so a repeated commit can drop the old
                // one, even when both are the same object.
                if (m_waveOut != nullptr) m_waveOut->Release();
                m_waveOut = static_cast<IhaWaveOutDevice*>(face);
            } else {
                if (m_engine != nullptr) m_engine->Release();
                m_engine = static_cast<IPluginEngine*>(face);
            }
        }
        // Gives back the reference from QueryObject; the one taken by QueryInterface is what the
        // member keeps.
        object->Release();
    }
    return S_OK;
}

// ---------------------------------------------------------------------------
// IhaAC3Device.

HRESULT CasSoftAC3Device::CreateStreams(ULONG count, _HAWAVESTREAMCONFIG** configs, HAWAVEOUTSTREAMCALLBACK callback,
                                        ULONG, IhaWaveOutStream** stream)
{
    if (stream == nullptr) return E_POINTER;
    *stream = nullptr;
    // Exactly one configuration, marked as AC-3, is accepted. The out pointer is already null by
    // now, so a refused caller never sees a stale stream.
    if (count != 1 || configs == nullptr || configs[0] == nullptr || configs[0]->Ac3 == 0) return E_FAIL;
    CasSoftAC3Client* client = nullptr;
    HRESULT hr = NewClient(AC3_MODE_WAVESTREAM, &client);
    if (FAILED(hr)) return hr;
    client->RegisterStreamCallback(callback);
    client->SetUserData(ULONG_PTR(configs[0]->UserData));
    hr = client->QueryInterface(IID_IhaWaveOutStream, reinterpret_cast<void**>(stream));
    // Drops the creation reference. After a successful QueryInterface the caller's reference keeps
    // the client alive; after a failed one this lets the client go.
    client->Release();
    return hr;
}

HRESULT CasSoftAC3Device::CreateBuffers(ULONG count, _HAWAVEBUFFERCONFIG** configs, PVOID callback, ULONG,
                                        IhaWaveOutBuffer** buffer)
{
    if (buffer == nullptr) return E_POINTER;
    *buffer = nullptr;
    if (count != 1 || configs == nullptr || configs[0] == nullptr || configs[0]->Ac3 == 0) return E_FAIL;
    CasSoftAC3Client* client = nullptr;
    HRESULT hr = NewClient(AC3_MODE_WAVEBUFFER, &client);
    if (FAILED(hr)) return hr;
    client->RegisterBufferCallback(reinterpret_cast<HAWAVEOUTBUFFERCALLBACK>(callback));
    // The buffer mapping is filled in by the client through the caller's own configuration. If
    // that fails, no interface is handed out and the release below discards the client.
    hr = client->SetBuffer(&configs[0]->Mapping);
    if (SUCCEEDED(hr)) {
        client->SetUserData(ULONG_PTR(configs[0]->UserData));
        hr = client->QueryInterface(IID_IhaWaveOutBuffer, reinterpret_cast<void**>(buffer));
    }
    client->Release();
    return hr;
}

HRESULT CasSoftAC3Device::CreateAC3API(PVOID callback, PVOID context, ITvUnknown** api)
{
    if (api == nullptr) return E_POINTER;
    *api = nullptr;
    CasSoftAC3Client* client = nullptr;
    HRESULT hr = NewClient(AC3_MODE_AC3API, &client);
    if (FAILED(hr)) return hr;
    // The callback and its context are registered before the interface is handed out, so the
    // caller never holds a client without them.
    client->RegisterEventCallback(reinterpret_cast<HAAC3NOTIFYCALLBACK>(callback), context);
    hr = client->QueryInterface(IID_IhaAC3Api, reinterpret_cast<void**>(api));
    client->Release();
    return hr;
}

HRESULT NewSoftAC3Device(ITvDevice* device, IasOSSrv* os, CasSoftAC3Device** out)
{
    *out = nullptr;
    auto* object = new CasSoftAC3Device(device, os);
    if (object == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = object->Init();
    if (FAILED(hr)) {
        // Direct deletion is right here: no reference has been taken yet, so Release could not
        // bring the count to zero.
        delete object;
        return hr;
    }
    *out = object;
    return S_OK;
}
