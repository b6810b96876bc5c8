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
        if (m_endpoint != nullptr)
            m_endpoint->AdviseOutput(static_cast<IhaPluginEngineNotifySink*>(this), this, &m_cookie);
    }

    HRESULT STDMETHODCALLTYPE Reserved3() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SendMsg(ULONG message, ULONG) override
    {
        if (m_endpoint == nullptr) return E_FAIL;
        m_parser.Parse(message);
        m_endpoint->SendMessage(ULONG(m_parser.m_Channel), message);
        return S_OK;
    }
    // Returns the bytes taken: all of them, or none without an endpoint.
    ULONG STDMETHODCALLTYPE SendBuffer(const BYTE* bytes, ULONG count) override
    {
        if (m_endpoint == nullptr || bytes == nullptr) return 0;
        for (ULONG i = 0; i < count && m_endpoint != nullptr; ++i) {
            UCHAR status = m_parser.Parse(bytes[i]);
            if (status == 0 || status == 0xF0) continue;
            ULONG data = MidiAutoDataBytes(status);
            ULONG packed = ULONG(status | UCHAR(m_parser.m_Channel)) | ULONG(m_parser.m_Data[0]) << 8;
            if (data == 2) packed |= ULONG(m_parser.m_Data[1]) << 16;
            m_endpoint->SendMessage(ULONG(m_parser.m_Channel), packed);
        }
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
}

CasMidiAutomationEndpointUse::~CasMidiAutomationEndpointUse()
{
    Drop();
    m_os->Release();
}

void CasMidiAutomationEndpointUse::Unadvise()
{
    if (m_cookie == 0 || m_endpoint == nullptr) return;
    ULONG cookie = m_cookie;
    m_cookie = 0;
    m_endpoint->Unadvise(cookie);
}

void CasMidiAutomationEndpointUse::Drop()
{
    Unadvise();
    IhaMidiEndpoint* endpoint = m_endpoint;
    m_endpoint = nullptr;
    if (endpoint != nullptr) endpoint->Release();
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
    auto* made = new CasMidiAutomationOutput(m_os, m_endpoint);
    if (made == nullptr) return E_OUTOFMEMORY;
    made->AddRef();
    *client = made;
    return S_OK;
}
