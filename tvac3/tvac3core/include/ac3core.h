// The software AC-3 decoder driver's core as its platform shells see it:
// the four C entry points (the NT driver shell in tvac3/ and the Windows 9x
// VxD call the same four), the core's interface and the decoder device's
// identifiers. The core publishes the device at the OS services under
// CLSID_TvSoftAc3, as a class server and as an external interface.
#pragma once

#include "iasossrv.h"
#include "tvids.h"
#include "tvunknown.h"

// {52390B20-25B7-11D4-9F8E-00A0C92C17A1}
TV_DEFINE_GUID(IID_IAc3Core, 0x52390B20, 0x25B7, 0x11D4, 0x9F, 0x8E, 0x00, 0xA0, 0xC9, 0x2C, 0x17, 0xA1);
// The decoder device's own face (answered as its IhaAC3Device face).
// {15E308C0-48E8-11D4-9F8E-00D0B726B699}
TV_DEFINE_GUID(IID_IasSWAC3Device, 0x15E308C0, 0x48E8, 0x11D4, 0x9F, 0x8E, 0x00, 0xD0, 0xB7, 0x26, 0xB6, 0x99);

// The driver core object.
class IAc3Core : public ITvUnknown {
public:
    // The decoder defines no user requests: E_FAIL.
    virtual HRESULT STDMETHODCALLTYPE Dispatch(ULONG code, void* input, void* output, ULONG inputLength,
                                               ULONG outputLength, ULONG* returned) = 0;  // 3
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;                    // 4
};

// The six-word request record with which a shell hands a user request to
// the core.
struct AC3REQUEST {
    ULONG Code;
    void* Input;
    void* Output;
    ULONG InputLength;
    ULONG OutputLength;
    ULONG* Returned;
};
TV_I386_ASSERT(sizeof(AC3REQUEST) == 24, "AC3REQUEST is six words");

// 1 when the core exists (made now or before), 0 when it cannot be made.
ULONG Ac3Core_InitDriver(IasOSSrv* os);
// Withdraws and releases the core; 1.
ULONG Ac3Core_ExitDriver();
// The core's interfaces for CLSID_TvSoftAc3 (ITvUnknown, IAc3Core); E_FAIL
// for any other class or while there is no core.
HRESULT Ac3Core_GetClassObject(REFCLSID clsid, REFIID iid, void** out);
// Always E_FAIL.
HRESULT Ac3Core_Dispatch(AC3REQUEST* request);

// The class server registered for CLSID_TvSoftAc3: a class factory of the
// decoder device on the outer object (the audio device).
HRESULT STDMETHODCALLTYPE SoftAC3GetClassObject(REFCLSID clsid, ULONG context, ULONG* flags, REFIID iid,
                                                ITvUnknown* outer, void** out);
