// CasMIDISwSynthClient: the one client of a software synthesizer device.
// Its bytes reach the engine through its own MIDI parser, so running
// status carries from one buffer to the next.
#include "swsynthdevice.h"
#include "tvnew.h"

void* CasMIDISwSynthClient::operator new(size_t size) noexcept { return TvDriverNew(size); }
void CasMIDISwSynthClient::operator delete(void* block) { TvDriverDelete(block); }

CasMIDISwSynthClient::CasMIDISwSynthClient(CasMIDISwSynthDevice* device, IasOSSrv* os) : m_device(device), m_os(os)
{
    // Omni off and omni on reach the engine, which ends notes on them.
    m_parser.m_ReportChannelModes = 1;
    static_cast<IhaMidiOutDevice*>(m_device)->AddRef();
    m_os->AddRef();
}

CasMIDISwSynthClient::~CasMIDISwSynthClient()
{
    m_device->ClientGone(this);
    m_os->Release();
    static_cast<IhaMidiOutDevice*>(m_device)->Release();
}

void STDMETHODCALLTYPE CasMIDISwSynthClient::VectorDeletingDestructor(UINT flags)
{
    this->~CasMIDISwSynthClient();
    if (flags & TV_DELETE_MEMORY) operator delete(this);
}

HRESULT STDMETHODCALLTYPE CasMIDISwSynthClient::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (iid != IID_ITvUnknown && iid != IID_IhaMidiOutClient) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    *out = static_cast<IhaMidiOutClient*>(this);
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE CasMIDISwSynthClient::AddRef() { return m_os->InterlockedIncrement(&m_refCount); }

ULONG STDMETHODCALLTYPE CasMIDISwSynthClient::Release()
{
    const ULONG left = m_os->InterlockedDecrement(&m_refCount);
    if (left == 0) VectorDeletingDestructor(TV_DELETE_MEMORY);
    return left;
}

HRESULT STDMETHODCALLTYPE CasMIDISwSynthClient::Init() { return m_device->Start(); }

HRESULT STDMETHODCALLTYPE CasMIDISwSynthClient::SendMsg(ULONG message, ULONG)
{
    m_device->Process(message);
    return 0;
}

ULONG STDMETHODCALLTYPE CasMIDISwSynthClient::SendBuffer(const BYTE* bytes, ULONG count)
{
    return m_device->PlayBytes(&m_parser, bytes, count);
}
