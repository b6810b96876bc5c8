// The MIDI automation output device and its client: every message a client
// is given goes to the engine's output endpoint.
#include <string.h>

#include "midiauto.h"

namespace {

// A client of the output device: the miniport's MIDI out, parsed into
// whole channel messages for the endpoint.
class CasMidiAutomationOutput final : public CasMidiAutomationClient<IhaMidiOutClient> {
public:
    CasMidiAutomationOutput(IasOSSrv* os, IhaMidiEndpoint* endpoint)
        : CasMidiAutomationClient(os, endpoint, IID_IhaMidiOutClient)
    {
        // A failed advise does not fail the constructor: sending needs the endpoint reference, not
        // the cookie, so such a client can still send but is not told when the endpoint goes.
        if (HasLock()) Advise(false, this, this);
    }

    HRESULT STDMETHODCALLTYPE Reserved3() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SendMsg(ULONG message, ULONG) override
    {
        IhaMidiEndpoint* const endpoint = HoldEndpoint();
        if (endpoint == nullptr) return E_FAIL;
        // The packed message is passed on unchanged; it is parsed for the channel argument.
        // SendBuffer uses the same parser, so the two calls share its state.
        m_parser.Parse(message);
        endpoint->SendMessage(ULONG(m_parser.m_Channel), message);
        endpoint->Release();
        return S_OK;
    }
    // Returns the bytes taken: all of them, or none without an endpoint.
    ULONG STDMETHODCALLTYPE SendBuffer(const BYTE* bytes, ULONG count) override
    {
        if (bytes == nullptr) return 0;
        IhaMidiEndpoint* const endpoint = HoldEndpoint();
        if (endpoint == nullptr) return 0;
        for (ULONG i = 0; i < count; ++i) {
            UCHAR status = m_parser.Parse(bytes[i]);
            // Zero means that the byte completed no message. System-exclusive messages are not
            // forwarded, yet their bytes count in the returned total.
            if (status == 0 || status == 0xF0) continue;
            ULONG data = MidiAutoDataBytes(status);
            // The status comes back without its channel, which is put in again here. Bytes 0x93
            // 0x3C 0x64 give status 0x90, channel 3 and two data bytes, packed lowest first as
            // 0x643C93.
            ULONG packed = ULONG(status | UCHAR(m_parser.m_Channel)) | ULONG(m_parser.m_Data[0]) << 8;
            if (data == 2) packed |= ULONG(m_parser.m_Data[1]) << 16;
            endpoint->SendMessage(ULONG(m_parser.m_Channel), packed);
        }
        endpoint->Release();
        return count;
    }
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    ULONG STDMETHODCALLTYPE IsEmpty() override { return 1; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return S_OK; }
    void STDMETHODCALLTYPE SetMasterVolume(ULONG) override {}
    ULONG STDMETHODCALLTYPE GetMasterVolume() override { return 0x7FFF; }
    void STDMETHODCALLTYPE SetMasterBalance(LONG) override {}
    LONG STDMETHODCALLTYPE GetMasterBalance() override { return 0; }
    // The endpoint's sink: the context is not needed, the sink is the client.
    HRESULT STDMETHODCALLTYPE OnEngineEvent(ULONG event, ULONG, PVOID) override
    {
        if (event == MIDIAUTO_ENDPOINT_GONE) Drop();
        return S_OK;
    }

private:
    MIDIParser m_parser;
};

}  // namespace

CasMidiAutomationEndpointUse::CasMidiAutomationEndpointUse(IasOSSrv* os, IhaMidiEndpoint* endpoint)
    : m_os(os),
      m_endpoint(endpoint)
{
    m_os->AddRef();
    if (m_endpoint != nullptr) m_endpoint->AddRef();
    // A failure is kept as a null lock and not reported from here; CreateClient finds it through
    // HasLock and discards the client.
    if (FAILED(m_os->CreateSpinLock(&m_lock, nullptr))) m_lock = nullptr;
}

CasMidiAutomationEndpointUse::~CasMidiAutomationEndpointUse()
{
    // Drop takes the lock, and the lock is destroyed through m_os, so the order must stay:
    // endpoint, lock, then the OS reference.
    Drop();
    if (m_lock != nullptr) m_os->DestroySpinLock(m_lock);
    m_os->Release();
}

IhaMidiEndpoint* CasMidiAutomationEndpointUse::HoldEndpoint()
{
    if (m_lock == nullptr) return nullptr;
    MidiAutoSpinHold hold(m_os, m_lock);
    // Counted under the lock, so that Drop cannot release the last reference between the read and
    // the AddRef. The caller must release a non-null result.
    if (m_endpoint != nullptr) m_endpoint->AddRef();
    return m_endpoint;
}

HRESULT CasMidiAutomationEndpointUse::Advise(bool input, IhaPluginEngineNotifySink* sink, PVOID context)
{
    IhaMidiEndpoint* const endpoint = HoldEndpoint();
    if (endpoint == nullptr) return E_FAIL;
    bool advised;
    {
        MidiAutoSpinHold hold(m_os, m_lock);
        advised = m_cookie != 0;
    }
    HRESULT hr = S_OK;
    if (!advised) {
        ULONG cookie = 0;
        hr = input ? endpoint->AdviseInput(0, sink, context, &cookie) : endpoint->AdviseOutput(sink, context, &cookie);
        bool kept = true, gone = false;
        if (hr >= 0) {
            // The lock was free during the engine call, so the state is checked again. Say two
            // callers both saw cookie 0 and were given 5 and 6: the first stores 5, the second
            // finds it, un-advises 6 and still returns success.
            MidiAutoSpinHold hold(m_os, m_lock);
            // The endpoint went meanwhile, or another call advised first.
            gone = m_endpoint != endpoint;
            kept = !gone && m_cookie == 0;
            if (kept) m_cookie = cookie;
        }
        if (!kept) endpoint->Unadvise(cookie);
        if (gone) hr = E_FAIL;
    }
    endpoint->Release();
    return hr;
}

// Clears the cookie under the lock, so of two concurrent callers only one gets true; the
// structured input client hands back its partial buffer on that. The endpoint stays, so Advise can
// be called again.
bool CasMidiAutomationEndpointUse::Unadvise()
{
    if (m_lock == nullptr) return false;
    IhaMidiEndpoint* endpoint;
    ULONG cookie;
    {
        MidiAutoSpinHold hold(m_os, m_lock);
        endpoint = m_endpoint;
        cookie = m_cookie;
        if (endpoint == nullptr || cookie == 0) return false;
        m_cookie = 0;
        endpoint->AddRef();
    }
    endpoint->Unadvise(cookie);
    endpoint->Release();
    return true;
}

// Detaches endpoint and cookie under the lock and calls the engine after leaving it. The gone
// event and the destructor both come here; the later one finds null and returns.
void CasMidiAutomationEndpointUse::Drop()
{
    IhaMidiEndpoint* endpoint;
    ULONG cookie;
    if (m_lock != nullptr) {
        MidiAutoSpinHold hold(m_os, m_lock);
        endpoint = m_endpoint;
        cookie = m_cookie;
        m_endpoint = nullptr;
        m_cookie = 0;
    } else {
        // Never advised: nothing else can reach it.
        endpoint = m_endpoint;
        cookie = 0;
        m_endpoint = nullptr;
    }
    if (endpoint == nullptr) return;
    if (cookie != 0) endpoint->Unadvise(cookie);
    endpoint->Release();
}

HRESULT STDMETHODCALLTYPE CasMidiAutomationOutputDevice::GetDeviceCaps(HAMIDIDEVCAPS* caps)
{
    return PrepareCaps(caps);
}

HRESULT STDMETHODCALLTYPE CasMidiAutomationOutputDevice::CreateClient(PVOID, IhaMidiOutClient** client)
{
    if (client == nullptr) return E_POINTER;
    *client = nullptr;
    if (m_os == nullptr) return E_FAIL;
    // A null endpoint does not stop the creation: the client is made, and its sends fail.
    IhaMidiEndpoint* const endpoint = HoldEndpoint();
    auto* made = new CasMidiAutomationOutput(m_os, endpoint);
    if (endpoint != nullptr) endpoint->Release();
    if (made == nullptr) return E_OUTOFMEMORY;
    made->AddRef();
    if (!made->HasLock()) {
        made->Release();
        return E_OUTOFMEMORY;
    }
    *client = made;
    return S_OK;
}
