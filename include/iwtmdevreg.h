// The bank manager's synth-device register, as the synthesizer miniports
// reach it through the adapter (class id CLSID_WtmsCore): a synthesizer that
// plays instruments from host-memory banks registers with a capabilities
// record and receives its per-device preset and sample interface, which it
// hands to the hardware abstraction's wavetable extension.
#pragma once

#include <stddef.h>

#include "tvchar.h"
#include "tvids.h"
#include "tvunknown.h"
#include "wtmsobjects.h"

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
TV_I386_ASSERT(sizeof(OSENGDEVHEADER) == 24, "OSENGDEVHEADER is six words");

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
TV_I386_ASSERT(sizeof(OSENGDEVCAPS) == 12, "OSENGDEVCAPS is three words");
#pragma pack(pop)

// {34255407-F81C-11D2-BA9A-0060970543BF}
TV_DEFINE_GUID(IID_IasWTNavigate, 0x34255407, 0xF81C, 0x11D2, 0xBA, 0x9A, 0x00, 0x60, 0x97, 0x05, 0x43, 0xBF);

// Sample cache modes (ASSPSAMPLECACHETYPES): static keeps the samples of
// file presets locked from commit to unload, dynamic only while a navigator
// is bound.
#define ASSP_CACHE_STATIC 1UL
#define ASSP_CACHE_DYNAMIC 4UL
#define ASSP_CACHE_UNSET 16UL

// Synth modes of a MIDI space (WTMSSYNTHMODETYPE); they steer channel 9.
#define WTMS_SYNTH_STANDARD 0UL
#define WTMS_SYNTH_GM 1UL
#define WTMS_SYNTH_MT32 2UL
#define WTMS_SYNTH_USER_GM_ON 3UL
#define WTMS_SYNTH_USER_GM_OFF 4UL

// Messages to a device's callback (WTPSMMESSAGETYPE). Open client: the data
// points to a MIDI-space handle; the device binds a navigator to that space
// before it returns.
#define WTPSM_MSG_OPENCLIENT 4UL

// Messages to a navigator's callback (WTNAVMESSAGETYPE).
#define WTNAV_MSG_PRESETCHANGE 0UL  // data: WTNAVPRESETCHANGE
#define WTNAV_MSG_OPENCLIENT 1UL    // data: null
#define WTNAV_MSG_CLOSECLIENT 2UL   // data: null
#define WTNAV_MSG_CONTROLDATA 3UL   // data: WTNAVCONTROLDATA

typedef void(STDMETHODCALLTYPE* WTPSMCALLBACK)(PVOID context, ULONG message, PVOID data);
typedef void(STDMETHODCALLTYPE* WTNAVCALLBACK)(PVOID context, ULONG message, PVOID data);

#pragma pack(push, 4)
// A channel's preset changed behind a navigator (a commit or a detach).
typedef struct _WTNAVPRESETCHANGE {
    ULONG* channel;
    ASPRESETOBJECT* oldPreset;
    ASPRESETOBJECT* newPreset;  // null: the location serves no preset now
    ULONG count;                // always 1
} WTNAVPRESETCHANGE;
TV_I386_ASSERT(sizeof(WTNAVPRESETCHANGE) == 16, "WTNAVPRESETCHANGE is four words");

typedef struct _WTNAVCONTROLDATA {
    ULONG value1;
    ULONG value2;
} WTNAVCONTROLDATA;
static_assert(sizeof(WTNAVCONTROLDATA) == 8, "WTNAVCONTROLDATA is two words");
#pragma pack(pop)

// Channels a navigator keeps a preset for (16 MIDI channels and two more).
#define WTNAV_CHANNELS 18UL

// The synthesizer's handle on one MIDI space: forwards the note-time calls
// and remembers the preset each channel was given. PreparePreset,
// GetPresetZones and ReleasePreset may be called at DISPATCH_LEVEL.
class IasWTNavigate : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE SetCallbackFunction(WTNAVCALLBACK callback, PVOID context) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE GetMIDISpaceInstanceHandle(ULONG* handle) = 0;                   // 4
    // channel 0 to 17; a location that serves nothing gives S_OK and null.
    virtual HRESULT STDMETHODCALLTYPE PreparePreset(ASMIDIINDEX* location, ULONG channel,
                                                    ASPRESETOBJECT** preset) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE GetPresetZones(ASPRESETOBJECT* preset, ULONG key, ULONG velocity,
                                                     ASPRESETZONE** zones, ULONG* count) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE ReleasePreset(ASPRESETOBJECT* preset) = 0;               // 7
    virtual HRESULT STDMETHODCALLTYPE ReleaseAllPresets() = 0;                                 // 8
    // Slot 9: runs the destructor; frees the memory when flags has TV_DELETE_MEMORY.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 9
};

// The per-device preset and sample interface. Space handles name MIDI
// spaces of the bank manager's registry (an unknown one gives E_FAIL);
// object handles are what a download returned.
class IasWTPresetSampleMgmt : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE SetCallbackFunction(WTPSMCALLBACK callback, PVOID context) = 0;  // 3
    // ASSP_CACHE_STATIC or ASSP_CACHE_DYNAMIC (others count as static);
    // S_FALSE while a navigator is bound or another change runs.
    virtual HRESULT STDMETHODCALLTYPE SetCacheMode(ULONG mode) = 0;                   // 4
    virtual HRESULT STDMETHODCALLTYPE SetMIDISynthMode(ULONG space, ULONG mode) = 0;  // 5
    // Restores the space from the device's settings (or the default bank).
    virtual HRESULT STDMETHODCALLTYPE CreateMIDISpaceInstance(ULONG* space) = 0;  // 6
    // Saves the space first.
    virtual HRESULT STDMETHODCALLTYPE DestroyMIDISpaceInstance(ULONG space) = 0;                          // 7
    virtual HRESULT STDMETHODCALLTYPE SaveMIDISpaceInstance(ULONG space) = 0;                             // 8
    virtual HRESULT STDMETHODCALLTYPE Bind(ULONG space, IasWTNavigate** navigator) = 0;                   // 9
    virtual HRESULT STDMETHODCALLTYPE ReBind(IasWTNavigate* navigator, ULONG space, ULONG newSpace) = 0;  // 10
    virtual HRESULT STDMETHODCALLTYPE UnBind(IasWTNavigate* navigator) = 0;                               // 11
    virtual HRESULT STDMETHODCALLTYPE DownloadWaveform(ASSPOBJECTPROPERTIES* data, ULONG size, ULONG space,
                                                       PVOID parameter, ULONG* object) = 0;  // 12
    virtual HRESULT STDMETHODCALLTYPE DownloadPreset(ASSPOBJECTPROPERTIES* data, ULONG size, ULONG space,
                                                     ULONG* object) = 0;  // 13
    virtual HRESULT STDMETHODCALLTYPE ParseAndDownloadObject(ASSPOBJECTPROPERTIES* properties, ULONG space,
                                                             ULONG* object) = 0;                                  // 14
    virtual HRESULT STDMETHODCALLTYPE UnloadObject(ULONG space, ULONG object) = 0;                                // 15
    virtual HRESULT STDMETHODCALLTYPE UnloadMIDISpaceLocation(ULONG space, ASMIDIINDEX* location) = 0;            // 16
    virtual HRESULT STDMETHODCALLTYPE GetObjectProperties(ASSPOBJECTPROPERTIES* properties, ULONG space) = 0;     // 17
    virtual HRESULT STDMETHODCALLTYPE SendControlData(ULONG value1, ULONG value2, IasWTNavigate* navigator) = 0;  // 18
    // Types 0 and 2 only; the path handle is what DeleteWTPathInfo takes.
    virtual HRESULT STDMETHODCALLTYPE AddWTPathInfo(ULONG space, const TVCHAR* path, PVOID* pathHandle) = 0;  // 19
    // E_ACCESSDENIED for the protected paths a space starts with.
    virtual HRESULT STDMETHODCALLTYPE DeleteWTPathInfo(ULONG space, PVOID pathHandle) = 0;  // 20
    // Slot 21: runs the destructor; frees the memory when flags has TV_DELETE_MEMORY.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 21
};

class IosWTManDeviceRegister : public ITvUnknown {
public:
    // The caller owns the reference on *out.
    virtual HRESULT STDMETHODCALLTYPE Register(OSENGDEVCAPS* caps, IasWTPresetSampleMgmt** out) = 0;  // 3
    // Does not release the caller's reference.
    virtual HRESULT STDMETHODCALLTYPE UnRegister(IasWTPresetSampleMgmt* management) = 0;  // 4
    // Slot 5: runs the destructor; frees the memory when flags has TV_DELETE_MEMORY.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 5
};
