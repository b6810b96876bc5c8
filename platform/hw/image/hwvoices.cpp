// The hardware manager's test face on its playback voices (ITvHwSimVoices,
// tvhwsim.h): what sits on a card stream slot, read from outside the
// driver while it plays.
#include "hwsim.h"

HRESULT CHwMgr::GetVoice(ULONG slot, ITvHwSimVoice** voice)
{
    if (voice == nullptr) return E_POINTER;
    *voice = nullptr;
    if (slot >= TVC_STREAMS) return E_INVALIDARG;
    // A stream leaves its slot as it dies: one on its way out is not taken.
    KIRQL old;
    KeAcquireSpinLock(&m_slotLock, &old);
    CWaveStream* stream = m_slots[slot];
    const bool held = stream != nullptr && stream->TryAddRef();
    KeReleaseSpinLock(&m_slotLock, old);
    if (!held) return S_FALSE;
    // A capture stream has no voice face.
    const HRESULT hr = stream->QueryInterface(IID_ITvHwSimVoice, reinterpret_cast<void**>(voice));
    static_cast<IhaWaveOutStream*>(stream)->Release();
    if (FAILED(hr)) *voice = nullptr;
    return SUCCEEDED(hr) ? S_OK : S_FALSE;
}
