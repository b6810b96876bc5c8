// The bank manager's synth-device register, as the synthesizer miniports
// reach it through the adapter (class id CLSID_WtmsCore): a synthesizer that
// plays instruments from host-memory banks registers with a capabilities
// record and receives its per-device preset and sample interface, which it
// hands to the hardware abstraction's wavetable extension.
#pragma once

#include <stddef.h>

#include "tvids.h"
#include "tvunknown.h"

// {34255408-F81C-11D2-BA9A-0060970543BF}
TV_DEFINE_GUID(IID_IasWTPresetSampleMgmt, 0x34255408, 0xF81C, 0x11D2, 0xBA, 0x9A, 0x00, 0x60, 0x97, 0x05, 0x43, 0xBF);

// Interface types of a registration.
#define OSSP_INTERFACE_WTMAN 0UL
#define OSSP_INTERFACE_DMUS 1UL
#define OSSP_INTERFACE_WTMAN_LIKE 2UL

#pragma pack(push, 4)
// The six-word header the hardware abstraction fills: word 4 is the
// device's translator factory (IhaInitTransSynthParamsFactory), word 5 its
// device handle.
typedef struct _OSENGDEVHEADER {
    ULONG Values[2];
    ULONG Reserved[2];
    PVOID TranslatorFactory;
    PVOID DeviceHandle;
} OSENGDEVHEADER;
static_assert(sizeof(OSENGDEVHEADER) == 24, "OSENGDEVHEADER is six words");

// The 128-byte payload of the bank-manager interface types.
typedef struct _OSENGDEVPAYLOAD {
    USHORT DeviceWords[2];
    USHORT VersionMajor;
    USHORT VersionMinor;
    USHORT SecondMajor;
    USHORT SecondMinor;
    ULONG DeviceValues[2];
    char ChipName[35];
    char DeviceName[35];
    char Further[35];
    BYTE Zero[3];
} OSENGDEVPAYLOAD;
static_assert(sizeof(OSENGDEVPAYLOAD) == 128, "OSENGDEVPAYLOAD is 128 bytes");
static_assert(offsetof(OSENGDEVPAYLOAD, ChipName) == 20 && offsetof(OSENGDEVPAYLOAD, DeviceName) == 55,
              "OSENGDEVPAYLOAD layout");

typedef struct _OSENGDEVCAPS {
    OSENGDEVHEADER* Header;
    ULONG InterfaceType;  // OSSP_INTERFACE_*
    PVOID Payload;
} OSENGDEVCAPS;
static_assert(sizeof(OSENGDEVCAPS) == 12, "OSENGDEVCAPS is three words");
#pragma pack(pop)

// The per-device preset and sample interface; its operations are the bank
// manager's. Here only its identity matters.
class IasWTPresetSampleMgmt : public ITvUnknown {};

class IosWTManDeviceRegister : public ITvUnknown {
public:
    // The caller owns the reference on *out.
    virtual HRESULT STDMETHODCALLTYPE Register(OSENGDEVCAPS* caps, IasWTPresetSampleMgmt** out) = 0;  // 3
    // Does not release the caller's reference.
    virtual HRESULT STDMETHODCALLTYPE UnRegister(IasWTPresetSampleMgmt* management) = 0;  // 4
};
