// What the audio driver and the components of later libraries supply:
// until an image links its own, each of these answers E_FAIL. They are
// weak, so the strong definition of whoever builds them wins.
#include "drivercore.h"

#define TV_PENDING __attribute__((weak))

TV_PENDING HRESULT CreateTvAudioDevice(IasOSSrv*, void** out)
{
    *out = nullptr;
    return E_FAIL;
}
TV_PENDING HRESULT CreateTvJoystickDevice(IasOSSrv*, void** out)
{
    *out = nullptr;
    return E_FAIL;
}

TV_PENDING HRESULT CreateDevice_MIDISwSynth(ITvDevice*, IasOSSrv*, ITvUnknown*, void**) { return E_FAIL; }

TV_PENDING HRESULT STDMETHODCALLTYPE CasMidiAutomationGetClassObject(REFCLSID, ULONG, ULONG*, REFIID, ITvUnknown*,
                                                                     void**)
{
    return E_FAIL;
}
