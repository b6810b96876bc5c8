// The hardware abstraction's mixer: the card's mixer as a list of lines
// (IhaBMixer), each line a source or a destination with a strip type, names
// given as localized-string GUIDs and a mask of the parameters it supports
// (IhaBMixerLine), and the notify sink through which a line reports changes
// (IDrvBMixerNotifySink). The records cross the boundary to the outside
// hardware-abstraction driver and are byte-exact.
#pragma once

#include <stddef.h>

#include "tvguid.h"
#include "tvids.h"
#include "tvstatus.h"
#include "tvtypes.h"
#include "tvunknown.h"

// {5685E222-0D17-11D3-9EEF-00C0F02DD390}
TV_DEFINE_GUID(IID_IhaBMixer, 0x5685E222, 0x0D17, 0x11D3, 0x9E, 0xEF, 0x00, 0xC0, 0xF0, 0x2D, 0xD3, 0x90);

// Parameter bits (_bmixlineparam): a line announces the ones it supports, a
// node carries exactly one.
enum _bmixlineparam : ULONG {
    BMIXPARAM_LEVEL = 0x00000001,
    BMIXPARAM_MUTE = 0x00000004,
    BMIXPARAM_BOOST = 0x00000008,
    BMIXPARAM_TREBLE = 0x00000010,
    BMIXPARAM_BASS = 0x00000020,
    BMIXPARAM_MID = 0x00000040,
    BMIXPARAM_CHANNELLEVELS = 0x00000080,
    BMIXPARAM_PEAKMETER = 0x00000400,
    BMIXPARAM_SELECT = 0x00001000,
    BMIXPARAM_EQ = 0x00002000,
    BMIXPARAM_DIGITALOUT = 0x00004000,
    BMIXPARAM_TOGGLE = 0x00010000,
    BMIXPARAM_RECORDLEVEL = 0x10000000,
    BMIXPARAM_RECORDSELECT = 0x20000000,
    BMIXPARAM_MIX = 0x40000000,
    // In a pin's per-destination mask: no path to that destination.
    BMIXPARAM_NOTCONNECTED = 0x80000000,
};

// Further level kinds of the hardware abstraction that the topology never
// turns into nodes of their own.
#define BMIXPARAM_LEVEL_KINDS 0x00008902UL

// Line modes (_bmixlineinfo::Mode).
#define BMIXLINE_MODE_ORDINARY 0UL
#define BMIXLINE_MODE_PASSIVE 1UL
// One of several lines sharing one hardware path; selected before it sounds.
#define BMIXLINE_MODE_MULTIPLEXED 2UL

// Strip types of the destinations the topology knows by role.
#define BMIXSTRIP_SPEAKERS 17UL
#define BMIXSTRIP_RECORD 20UL
// Destination strip types run from 17 to 27.
#define BMIXSTRIP_FIRST_DEST 17UL
#define BMIXSTRIP_DEST_COUNT 11UL

// Notify-sink events.
#define BMIXEVENT_PARAM_CHANGED 1UL    // value: the parameter bit
#define BMIXEVENT_LINE_STATE 2UL       // value 3: the line goes away
#define BMIXEVENT_SUPPORT_CHANGED 4UL  // value: the parameter bit
#define BMIXLINE_STATE_REMOVED 3UL

#pragma pack(push, 4)
// A parameter's value in the hardware unit: single-valued parameters use
// word 0, channel levels and the peak meter words 0 to 7.
typedef struct _bmixparamvalue {
    LONG Value[12];
} BMIXPARAMVALUE;
static_assert(sizeof(BMIXPARAMVALUE) == 48, "_bmixparamvalue is twelve words");

// Line information, filled by IhaBMixerLine::GetLineInfo.
typedef struct _bmixlineinfo {
    GUID DefaultName;       // 0
    GUID DefaultShortName;  // 16
    ULONG Supported;        // 32: _bmixlineparam bits
    ULONG Mode;             // 36: BMIXLINE_MODE_*
    ULONG IsSource;         // 40: non-zero for a source line
    ULONG StripType;        // 44
    ULONG Channels;         // 48
    ULONG DestStrip;        // 52: for a source, the destination strip it feeds
    GUID Name;              // 56: GUID_NULL: the default name
    GUID ShortName;         // 72: GUID_NULL: the default short name
    BYTE Recordable;        // 88: non-zero when the source can be recorded
    BYTE Reserved1[7];
    ULONG LinkId;  // 96: lines sharing a non-zero id move together
    ULONG Reserved2;
    ULONG FirstChannel;  // 104: channels below it are not read back
    ULONG Reserved3[2];
} BMIXLINEINFO;
static_assert(sizeof(BMIXLINEINFO) == 116, "_bmixlineinfo is 116 bytes");
static_assert(offsetof(BMIXLINEINFO, Name) == 56 && offsetof(BMIXLINEINFO, Recordable) == 88 &&
                  offsetof(BMIXLINEINFO, LinkId) == 96 && offsetof(BMIXLINEINFO, FirstChannel) == 104,
              "_bmixlineinfo offsets");

// One parameter's description, filled by IhaBMixerLine::GetParamDesc. Only
// the names are read; the rest (ranges among it) is the hardware's.
typedef struct _bmixparamdesc {
    GUID LongName;
    GUID ShortName;
    BYTE Rest[724];
} BMIXPARAMDESC;
static_assert(sizeof(BMIXPARAMDESC) == 756, "parameter description is 756 bytes");
#pragma pack(pop)

// The sink a line reports changes to; context is the one given to AdviseSink.
class IDrvBMixerNotifySink : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG value, void* context) = 0;  // 3
};

class IhaBMixerLine : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetLineInfo(BMIXLINEINFO* info) = 0;                 // 3
    virtual HRESULT STDMETHODCALLTYPE GetParam(ULONG param, BMIXPARAMVALUE* value) = 0;    // 4
    virtual HRESULT STDMETHODCALLTYPE SetParam(ULONG param, BMIXPARAMVALUE value) = 0;     // 5
    virtual HRESULT STDMETHODCALLTYPE GetParamDesc(ULONG param, BMIXPARAMDESC* desc) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE AdviseSink(IDrvBMixerNotifySink* sink, ULONG filterMask, void* context,
                                                 ULONG* cookie) = 0;   // 7
    virtual HRESULT STDMETHODCALLTYPE UnadviseSink(ULONG cookie) = 0;  // 8
    virtual HRESULT STDMETHODCALLTYPE SelectLine() = 0;                // 9
};

class IhaBMixer : public ITvUnknown {
public:
    // Never called by the system; the record is the hardware's.
    virtual HRESULT STDMETHODCALLTYPE GetInfo(void* info) = 0;  // 3
    // The line with that index, referenced; fails past the last line.
    virtual HRESULT STDMETHODCALLTYPE GetLine(ULONG index, IhaBMixerLine** line) = 0;  // 4
    // Makes source (null: none) the recording source of destination.
    virtual HRESULT STDMETHODCALLTYPE RecordLine(IhaBMixerLine* source, IhaBMixerLine* destination) = 0;  // 5
    // The line destination records now, referenced, or null.
    virtual HRESULT STDMETHODCALLTYPE GetRecordLine(IhaBMixerLine* destination, IhaBMixerLine** source) = 0;  // 6
    // Never called by the system.
    virtual HRESULT STDMETHODCALLTYPE RecordLineAndSetParam(IhaBMixerLine* source, IhaBMixerLine* destination,
                                                            ULONG param, BMIXPARAMVALUE* value) = 0;  // 7
};
