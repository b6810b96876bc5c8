// The DirectMusic port-class interfaces a DirectMusic miniport meets: its
// own (IMiniportDMus, IMXF), the port's (IPortDMus), the port's event
// allocator and master clock, and the records they pass, declared once for
// the external MIDI and the synthesizer miniports. No DirectMusic port is
// made in this system; these are the interfaces one would use.
#pragma once

#include <stddef.h>

#include "iport.h"

// Fixes the binary contract between a DirectMusic miniport and its port: interface and property
// ids, the records passed between them, and abstract classes whose slot order callers depend on.
// Events travel as chains of DMUS_KERNEL_EVENT, obtained from IAllocatorMXF::GetMessage, linked
// through pNextEvt and passed on with IMXF::PutMessage. The allocator is an IMXF too, so spent
// events return to it by that same call. NewStream gives a stream its allocator and the master
// clock for its time stamps. Record sizes are asserted at compile time, so a changed field breaks
// the build instead of shifting data.
TV_DEFINE_GUID(IID_IMiniportDMus, 0xC096DF9D, 0xFB09, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);
TV_DEFINE_GUID(IID_IPortDMus, 0xC096DF9C, 0xFB09, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);
TV_DEFINE_GUID(IID_IMXF, 0xC096DF9E, 0xFB09, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);
TV_DEFINE_GUID(IID_IAllocatorMXF, 0xA5F0D62C, 0xB30F, 0x11D2, 0xB7, 0xA3, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);
TV_DEFINE_GUID(IID_IMasterClock, 0xC096DF99, 0xFB09, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);
TV_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_DIRECTMUSIC, 0x1A82F8BC, 0x3F8B, 0x11D2, 0xB7, 0x74, 0x00, 0x60, 0x08, 0x33, 0x16,
               0xC1);
TV_DEFINE_GUID(KSPROPSETID_Synth, 0xFEDFAE25, 0xE46E, 0x11D1, 0xAA, 0xCE, 0x00, 0x00, 0xF8, 0x75, 0xAC, 0x12);
// Not in the mingw-w64 headers the layout test reads: unchecked there.
TV_DEFINE_GUID(KSPROPSETID_Synth_Dls, 0xD523FA2C, 0xDEE3, 0x11D1, 0xA7, 0x89, 0x00, 0x00, 0xF8, 0x75, 0xAC, 0x12);

// The name of a DirectMusic filter's synthesizer node (and of the DirectMusic
// synthesizer's pins).
TV_DEFINE_GUID(KSAUDFNAME_MIDI_NODE, 0x94824F88, 0x6183, 0x11D2, 0x8F, 0x7A, 0x00, 0xC0, 0x4F, 0xBF, 0x8F, 0xEF);

// DirectMusic's property identifiers of what a synthesizer supports (each a
// property set of its own, item 0) and of its effects.
TV_DEFINE_GUID(GUID_DMUS_PROP_GM_Hardware, 0x178F2F24, 0xC364, 0x11D1, 0xA7, 0x60, 0x00, 0x00, 0xF8, 0x75, 0xAC, 0x12);
TV_DEFINE_GUID(GUID_DMUS_PROP_GS_Hardware, 0x178F2F25, 0xC364, 0x11D1, 0xA7, 0x60, 0x00, 0x00, 0xF8, 0x75, 0xAC, 0x12);
TV_DEFINE_GUID(GUID_DMUS_PROP_XG_Hardware, 0x178F2F26, 0xC364, 0x11D1, 0xA7, 0x60, 0x00, 0x00, 0xF8, 0x75, 0xAC, 0x12);
TV_DEFINE_GUID(GUID_DMUS_PROP_DLS1, 0x178F2F27, 0xC364, 0x11D1, 0xA7, 0x60, 0x00, 0x00, 0xF8, 0x75, 0xAC, 0x12);
TV_DEFINE_GUID(GUID_DMUS_PROP_DLS2, 0xF14599E5, 0x4689, 0x11D2, 0xAF, 0xA6, 0x00, 0xAA, 0x00, 0x24, 0xD8, 0xB6);
TV_DEFINE_GUID(GUID_DMUS_PROP_INSTRUMENT2, 0x865FD372, 0x9F67, 0x11D2, 0x87, 0x2A, 0x00, 0x60, 0x08, 0x93, 0xB1, 0xBD);
TV_DEFINE_GUID(GUID_DMUS_PROP_XG_Capable, 0x6496ABA1, 0x61B0, 0x11D2, 0xAF, 0xA6, 0x00, 0xAA, 0x00, 0x24, 0xD8, 0xB6);
TV_DEFINE_GUID(GUID_DMUS_PROP_GS_Capable, 0x6496ABA2, 0x61B0, 0x11D2, 0xAF, 0xA6, 0x00, 0xAA, 0x00, 0x24, 0xD8, 0xB6);
TV_DEFINE_GUID(GUID_DMUS_PROP_Effects, 0xCDA8D611, 0x684A, 0x11D2, 0x87, 0x1E, 0x00, 0x60, 0x08, 0x93, 0xB1, 0xBD);

typedef LONGLONG REFERENCE_TIME;
typedef BYTE* PBYTE;

// Flags of a kernel event.
#define DMUS_KEF_EVENT_COMPLETE 0x0000
// Set on captured pieces of the raw byte stream, which may begin or end in the middle of a
// message.
#define DMUS_KEF_EVENT_INCOMPLETE 0x0001
// The event carries no bytes of its own: uData.peMsg points to a chain of further events.
#define DMUS_KEF_PACKAGE_EVENT 0x0002

#pragma pack(push, 8)
// One link of an event chain. Whoever receives the chain through PutMessage owns all of it and
// must pass it on or give it back to the allocator.
typedef struct _DMUS_KERNEL_EVENT {
    BYTE bReserved;
    BYTE cbStruct;
    // Besides giving the length, this selects the union member: up to sizeof(abData) bytes are
    // inline in abData, more are behind pbData. The package flag overrides both.
    USHORT cbEvent;
    USHORT usChannelGroup;
    USHORT usFlags;
    // In 100 ns units, the scale of IMasterClock times.
    REFERENCE_TIME ullPresTime100ns;
    ULONGLONG ullBytePosition;
    struct _DMUS_KERNEL_EVENT* pNextEvt;
    union {
        // As large as a pointer, so 4 bytes on i386: a 3-byte note-on fits inline, while a longer
        // system exclusive message needs pbData.
        BYTE abData[sizeof(PBYTE)];
        PBYTE pbData;
        struct _DMUS_KERNEL_EVENT* peMsg;
    } uData;
} DMUS_KERNEL_EVENT, *PDMUS_KERNEL_EVENT;
#pragma pack(pop)
// The fields before the time take 8 bytes, the time and byte position 16, and the link and union 4
// each, which gives 32. Pointers are wider on 64-bit targets, so these numbers hold for i386 only.
TV_I386_ASSERT(sizeof(DMUS_KERNEL_EVENT) == 32, "DMUS_KERNEL_EVENT");
TV_I386_ASSERT(offsetof(DMUS_KERNEL_EVENT, ullPresTime100ns) == 8 && offsetof(DMUS_KERNEL_EVENT, pNextEvt) == 24,
               "DMUS_KERNEL_EVENT layout");

typedef enum { DMUS_STREAM_MIDI_RENDER = 0, DMUS_STREAM_MIDI_CAPTURE = 1 } DMUS_STREAM_TYPE;

// The synthesizer's capabilities (KSPROPERTY_SYNTH_CAPS).
typedef struct _SYNTHCAPS {
    GUID Guid;
    ULONG Flags;
    ULONG MemorySize;
    ULONG MaxChannelGroups;
    ULONG MaxVoices;
    ULONG MaxAudioChannels;
    ULONG EffectFlags;
    WCHAR Description[128];
} SYNTHCAPS;
// 16 bytes of GUID, six ULONGs (24) and 128 two-byte characters (256) make 296.
static_assert(sizeof(SYNTHCAPS) == 296, "SYNTHCAPS");
#define SYNTH_PC_EXTERNAL 0x00000002UL

// The synthesizer's running statistics (KSPROPERTY_SYNTH_RUNNINGSTATS).
typedef struct _SYNTH_STATS {
    // A mask of the SYNTH_STATS_ bits saying which fields below carry a value: 0x6 marks TotalCPU
    // and CPUPerVoice, and a reader should ignore the rest.
    ULONG ValidStats;
    ULONG Voices;
    ULONG TotalCPU;
    ULONG CPUPerVoice;
    ULONG LostNotes;
    ULONG FreeMemory;
    LONG PeakVolume;
} SYNTH_STATS;
static_assert(sizeof(SYNTH_STATS) == 28, "SYNTH_STATS");
#define SYNTH_STATS_TOTAL_CPU 0x00000002UL
#define SYNTH_STATS_CPU_PER_VOICE 0x00000004UL

// The head of a DLS download buffer: its kind, id, offset-table entry count
// and the size of what follows.
typedef struct _DMUS_DOWNLOADINFO {
    ULONG dwDLType;
    ULONG dwDLId;
    ULONG dwNumOffsetTableEntries;
    // Counts only the bytes after this header, so a whole buffer is 16 bytes longer.
    ULONG cbSize;
} DMUS_DOWNLOADINFO;
static_assert(sizeof(DMUS_DOWNLOADINFO) == 16, "DMUS_DOWNLOADINFO");
// These three are values of dwDLType, not bits to be combined.
#define DMUS_DOWNLOADINFO_INSTRUMENT 1UL
#define DMUS_DOWNLOADINFO_WAVE 2UL
#define DMUS_DOWNLOADINFO_INSTRUMENT2 3UL

typedef struct _SYNTH_PORTPARAMS {
    // A mask of the SYNTH_PORTPARAMS_ bits. A field whose bit is clear is not to be relied on,
    // even if it holds a number.
    ULONG ValidParams;
    ULONG Voices;
    ULONG ChannelGroups;
    ULONG AudioChannels;
    ULONG SampleRate;
    ULONG EffectsFlags;
    ULONG Share;
} SYNTH_PORTPARAMS;
static_assert(sizeof(SYNTH_PORTPARAMS) == 28, "SYNTH_PORTPARAMS");
#define SYNTH_PORTPARAMS_VOICES 0x00000001UL
#define SYNTH_PORTPARAMS_CHANNELGROUPS 0x00000002UL
#define SYNTH_PORTPARAMS_AUDIOCHANNELS 0x00000004UL

// The number after each method is its vtable slot, counted from 0 with IUnknown in 0 to 2.
// Reordering or inserting methods would make binary callers reach the wrong one.
class IMXF : public IUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE State) = 0;               // 3
    virtual NTSTATUS STDMETHODCALLTYPE PutMessage(PDMUS_KERNEL_EVENT Event) = 0;  // 4
    virtual NTSTATUS STDMETHODCALLTYPE ConnectOutput(IMXF* Sink) = 0;             // 5
    virtual NTSTATUS STDMETHODCALLTYPE DisconnectOutput(IMXF* Sink) = 0;          // 6
};

// Deriving from IMXF lets an allocator stand wherever a sink is expected; a capture stream uses it
// so while nothing is connected.
class IAllocatorMXF : public IMXF {
public:
    virtual NTSTATUS STDMETHODCALLTYPE GetMessage(PDMUS_KERNEL_EVENT* Event) = 0;  // 7
    virtual USHORT STDMETHODCALLTYPE GetBufferSize() = 0;                          // 8
    // Supplies storage for event data too long for the union; PutBuffer takes it back.
    virtual NTSTATUS STDMETHODCALLTYPE GetBuffer(PBYTE* Buffer) = 0;               // 9
    virtual void STDMETHODCALLTYPE PutBuffer(PBYTE Buffer) = 0;                    // 10
};

class IMasterClock : public IUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE GetTime(REFERENCE_TIME* Time) = 0;  // 3
};

// Slots start at 6 because IPort adds three methods to those of IUnknown.
class IPortDMus : public IPort {
public:
    virtual void STDMETHODCALLTYPE Notify(IServiceGroup* ServiceGroup) = 0;                // 6
    virtual void STDMETHODCALLTYPE RegisterServiceGroup(IServiceGroup* ServiceGroup) = 0;  // 7
};

// IMiniport fills slots 3 and 4 with GetDescription and DataRangeIntersection, so these begin at
// 5. Init has to succeed before NewStream is called, since streams are built on what it sets up.
class IMiniportDMus : public IMiniport {
public:
    virtual NTSTATUS STDMETHODCALLTYPE Init(IUnknown* UnknownAdapter, IResourceList* ResourceList, IPortDMus* Port,
                                            IServiceGroup** ServiceGroup) = 0;  // 5
    virtual void STDMETHODCALLTYPE Service() = 0;                               // 6
    virtual NTSTATUS STDMETHODCALLTYPE NewStream(IMXF** Stream, IUnknown* OuterUnknown, POOL_TYPE PoolType, ULONG PinId,
                                                 DMUS_STREAM_TYPE StreamType, KSDATAFORMAT* DataFormat,
                                                 IServiceGroup** ServiceGroup, IAllocatorMXF* AllocatorMXF,
                                                 IMasterClock* MasterClock,
                                                 ULONGLONG* SchedulePreFetch) = 0;  // 7
};
