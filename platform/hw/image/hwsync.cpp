// The manager's sync handlers: streams of this card gathered under one
// handler start and stop on the same sample frame through the card's sync
// register, and are flushed together.
#include "hwsim.h"

namespace {

// Private: a client's CWaveStream, answered only by the image's streams.
// {7A1E0B72-0003-4E0A-9F3B-2C5A0D1E4B01}
TV_DEFINE_GUID(IID_TvHwSimStream, 0x7A1E0B72, 0x0003, 0x4E0A, 0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01);

class CSyncHandler : public IhaSyncHandler, public CRefCounted {
public:
    explicit CSyncHandler(CHwMgr* mgr) : m_mgr(mgr) { static_cast<IhaAudioHwMgr*>(mgr)->AddRef(); }
    ~CSyncHandler() override
    {
        for (ULONG i = 0; i < m_count; ++i) static_cast<IhaWaveOutStream*>(m_clients[i])->Release();
        static_cast<IhaAudioHwMgr*>(m_mgr)->Release();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(iid == IID_ITvUnknown ? static_cast<IhaSyncHandler*>(this) : nullptr, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    HRESULT STDMETHODCALLTYPE AddClient(ITvUnknown* client) override
    {
        CWaveStream* s = m_mgr->StreamOf(client);
        if (s == nullptr || m_count == TVC_STREAMS) return E_FAIL;
        for (ULONG i = 0; i < m_count; ++i)
            if (m_clients[i] == s) return S_OK;
        static_cast<IhaWaveOutStream*>(s)->AddRef();
        m_clients[m_count++] = s;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    BOOL STDMETHODCALLTYPE CanAddClient(ITvUnknown* client) override
    {
        return m_mgr->StreamOf(client) != nullptr && m_count < TVC_STREAMS;
    }
    HRESULT STDMETHODCALLTYPE Start() override { return Switch(true); }
    HRESULT STDMETHODCALLTYPE Stop() override { return Switch(false); }
    HRESULT STDMETHODCALLTYPE FlushBuffers() override
    {
        // A looping buffer's memory is read as the card plays it: nothing
        // of it waits to be flushed, and its pieces stay queued.
        for (ULONG i = 0; i < m_count; ++i)
            if (!m_clients[i]->Looping())
                static_cast<IhaWaveOutStream*>(m_clients[i])->RevokeBuffers(nullptr, nullptr, nullptr);
        return S_OK;
    }

private:
    HRESULT Switch(bool start)
    {
        if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
        if (m_count == 0) return E_FAIL;
        ULONG mask = 0;
        for (ULONG i = 0; i < m_count; ++i) {
            m_clients[i]->MarkRunning(start);
            mask |= 1UL << m_clients[i]->Slot();
        }
        m_mgr->WriteReg(TVC_REG_SYNC, start ? mask : mask << 8);
        return S_OK;
    }

    CHwMgr* m_mgr;
    CWaveStream* m_clients[TVC_STREAMS] = {};
    ULONG m_count = 0;
};

}  // namespace

CWaveStream* CHwMgr::StreamOf(ITvUnknown* client)
{
    if (client == nullptr) return nullptr;
    CWaveStream* s = nullptr;
    if (client->QueryInterface(IID_TvHwSimStream, reinterpret_cast<void**>(&s)) < 0 || s == nullptr) return nullptr;
    static_cast<IhaWaveOutStream*>(s)->Release();
    return s->Manager() == this ? s : nullptr;
}

BOOL CHwMgr::CanServeClient(ITvUnknown* client) { return StreamOf(client) != nullptr; }

HRESULT CHwMgr::CreateSyncHandler(IhaSyncHandler** out)
{
    if (out == nullptr) return E_INVALIDARG;
    *out = new CSyncHandler(this);
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

const GUID& TvHwSimStreamIid() { return IID_TvHwSimStream; }
