// Records of the wavetable bank manager that cross into the synthesizer
// side: MIDI locations, object property records, preset zones and sample
// objects, and the sample manager's interface. Layouts are fixed (32-bit
// words, little-endian); every size is asserted.
#pragma once

#include "tvchar.h"
#include "tvguid.h"
#include "tvunknown.h"

// A MIDI location. Bank: bit 31 percussion, bits 7-13 bank select MSB, bits
// 0-6 bank select LSB.
struct ASMIDIINDEX {
    ULONG bank;
    ULONG program;
};
static_assert(sizeof(ASMIDIINDEX) == 8, "ASMIDIINDEX is 8 bytes");

#define ASMIDI_PERCUSSION 0x80000000UL

enum ASSPOBJECTTYPES : ULONG {
    ASSP_BANK = 0,
    ASSP_PRESET = 1,
    ASSP_INSTRUMENT = 2,
    ASSP_SAMPLE = 3,
};

// Source kinds of a property record.
#define ASSP_SOURCE_FILE 0UL       // wide path, owned copy
#define ASSP_SOURCE_MEMORY 1UL     // memory address, not owned
#define ASSP_SOURCE_COMMITTED 2UL  // file path not owned (committed), or query output buffer

// Identifies a loadable object; in queries carries the request. The
// Windows 9x build's packed sample record holds one at an odd offset, so
// there the record admits any alignment (its layout is the same).
#if defined(TV_TEXT_ANSI)
#pragma pack(push, 1)
#endif
struct ASSPOBJECTPROPERTIES {
    GUID objectId;
    ULONG objectType;       // ASSPOBJECTTYPES
    ULONG sourceKind;       // ASSP_SOURCE_*
    char* name;             // owned 8-bit copy or null
    void* source;           // TVCHAR* path or memory address
    ASMIDIINDEX* location;  // owned copy or null
    ULONG_PTR locator;      // presets: ASMIDIINDEX* owned by the preset; samples: reader's value
};
#if defined(TV_TEXT_ANSI)
#pragma pack(pop)
static_assert(alignof(ASSPOBJECTPROPERTIES) == 1, "ASSPOBJECTPROPERTIES sits unaligned in ASSAMPLEOBJECT");
#endif
TV_I386_ASSERT(sizeof(ASSPOBJECTPROPERTIES) == 40, "ASSPOBJECTPROPERTIES is 40 bytes");

// A sample: its format, its place in its source and in host pages. The
// Windows 9x build packs the record (105 bytes).
#if defined(TV_TEXT_ANSI)
#pragma pack(push, 1)
#endif
struct ASSAMPLEOBJECT {
    ULONG reserved0;
    ULONG reserved1;
    ULONG sampleRate;
    ULONG format;  // ASSAMPLE_FORMAT_*
    UCHAR channel;
#if !defined(TV_TEXT_ANSI)
    UCHAR pad[3];
#endif
    ULONG reserved2[3];
    ULONG committedSize;  // bytes placed in host memory
    ULONG pageOffset;     // start inside the first run (shared page)
    void* firstRun;       // OS-services page run
    void* secondRun;
    ULONG reserved3;
    ASSPOBJECTPROPERTIES properties;
    ULONG dataOffset;  // byte offset of the data in its source
    ULONG dataSize;
    ULONG refCount;
    ULONG lockCount;
};
#if defined(TV_TEXT_ANSI)
#pragma pack(pop)
static_assert(sizeof(ASSAMPLEOBJECT) == 105, "ASSAMPLEOBJECT is 105 bytes packed");
static_assert(offsetof(ASSAMPLEOBJECT, properties) == 49, "ASSAMPLEOBJECT layout");
#else
TV_I386_ASSERT(sizeof(ASSAMPLEOBJECT) == 108, "ASSAMPLEOBJECT is 108 bytes");
TV_I386_ASSERT(offsetof(ASSAMPLEOBJECT, properties) == 52, "ASSAMPLEOBJECT layout");
TV_I386_ASSERT(offsetof(ASSAMPLEOBJECT, lockCount) == 104, "ASSAMPLEOBJECT layout");
#endif

#define ASSAMPLE_FORMAT_16BIT 0x20UL
#define ASSAMPLE_FORMAT_8BIT 0x04UL

// What the synthesizer receives for each zone.
struct ASPRESETZONE {
    ULONG zoneParams;  // translator's parameter handle
    ASSAMPLEOBJECT* sample;
};
TV_I386_ASSERT(sizeof(ASPRESETZONE) == 8, "ASPRESETZONE is 8 bytes");

// Name of the memory samples that DirectMusic downloads create.
#define DMUSIC_SAMPLE_NAME "DMUSIC SAMPLE NAME"

// {C0ED8FA5-F81D-11D2-BA9A-0060970543BF}
TV_DEFINE_GUID(IID_IasWTSampleManager, 0xC0ED8FA5, 0xF81D, 0x11D2, 0xBA, 0x9A, 0x00, 0x60, 0x97, 0x05, 0x43, 0xBF);

class IasWTSampleManager : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetSampleObject(ASSPOBJECTPROPERTIES* properties, ASSAMPLEOBJECT** sample,
                                                      ULONG flags) = 0;                                // 3
    virtual HRESULT STDMETHODCALLTYPE AddSampleObject(ASSAMPLEOBJECT* sample, ULONG count) = 0;        // 4
    virtual HRESULT STDMETHODCALLTYPE DecrementSampleObject(ASSAMPLEOBJECT* sample, ULONG count) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE LockSampleObject(ASSAMPLEOBJECT* sample) = 0;                    // 6
    virtual HRESULT STDMETHODCALLTYPE UnLockSampleObject(ASSAMPLEOBJECT* sample) = 0;                  // 7
    virtual HRESULT STDMETHODCALLTYPE Commit() = 0;                                                    // 8
};

// The sample record the parameter translator receives for a zone.
typedef struct _HASAMPLEPARAMS {
    ULONG start;  // sample frames
    ULONG end;
    ULONG startLoop;
    ULONG endLoop;
    ULONG sampleRate;
    UCHAR originalPitch;
    UCHAR pad;
    SHORT pitchCorrection;
    USHORT sampleLink;
    USHORT sampleType;  // 1 mono, 2 right, 4 left, 8 linked; bit 15 ROM
    LONG attenuation;
    ULONG extra[2];  // extra[1]: 1 for a two-channel sample
    const char* name;
} HASAMPLEPARAMS;
TV_I386_ASSERT(sizeof(HASAMPLEPARAMS) == 44, "HASAMPLEPARAMS is 44 bytes");

// Translator models of the two bank families.
// {CFEA7B01-E83F-11D2-9591-0000E84ABCEF}
TV_DEFINE_GUID(GUID_Wavetome2TransType, 0xCFEA7B01, 0xE83F, 0x11D2, 0x95, 0x91, 0x00, 0x00, 0xE8, 0x4A, 0xBC, 0xEF);
// {CFEA7B02-E83F-11D2-9591-0000E84ABCEF}
TV_DEFINE_GUID(GUID_DLS2TransType, 0xCFEA7B02, 0xE83F, 0x11D2, 0x95, 0x91, 0x00, 0x00, 0xE8, 0x4A, 0xBC, 0xEF);

class ASPRESETOBJECT;

// {C0ED8FA3-F81D-11D2-BA9A-0060970543BF}
TV_DEFINE_GUID(IID_IasMIDISpaceInstance, 0xC0ED8FA3, 0xF81D, 0x11D2, 0xBA, 0x9A, 0x00, 0x60, 0x97, 0x05, 0x43, 0xBF);

// One client's view of the loaded instruments: bank slots of presets at
// MIDI locations.
class IasMIDISpaceInstance : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE SetCallbackFunction(void* callback, void* context) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE GetMIDISpaceInstanceHandle(ULONG* handle) = 0;           // 4
    virtual HRESULT STDMETHODCALLTYPE PreparePreset(ASMIDIINDEX* location, ULONG channel,
                                                    ASPRESETOBJECT** preset) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE GetPresetZones(ASPRESETOBJECT* preset, ULONG key, ULONG velocity,
                                                     ASPRESETZONE** zones, ULONG* count) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE ReleasePreset(ASPRESETOBJECT* preset) = 0;               // 7
    virtual HRESULT STDMETHODCALLTYPE ReleaseAllPresets() = 0;                                 // 8
    virtual HRESULT STDMETHODCALLTYPE AttachPresets(ASPRESETOBJECT** presets, ASMIDIINDEX** locations, ULONG count,
                                                    ULONG* bankHandle) = 0;      // 9
    virtual HRESULT STDMETHODCALLTYPE CommitPresets(ULONG bankHandle) = 0;       // 10
    virtual HRESULT STDMETHODCALLTYPE DetachPreset(ASPRESETOBJECT* preset) = 0;  // 11
    virtual HRESULT STDMETHODCALLTYPE DetachPreset(ASMIDIINDEX* location) = 0;   // 12
    virtual HRESULT STDMETHODCALLTYPE DetachPresets(ULONG bankHandle) = 0;       // 13
    virtual HRESULT STDMETHODCALLTYPE DetachAllPresets() = 0;                    // 14
};
