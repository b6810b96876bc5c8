// The descriptor records through which a miniport describes its filter to
// its port (pins, nodes, connections and their automation tables), the
// property and event requests the port hands back to the miniport, and the
// kernel-streaming records and identifiers they carry. Layouts and values are
// those of the Windows 2000 port-class and kernel-streaming interfaces, for
// 32-bit x86.
#pragma once

#include <stddef.h>

#include "portcls.h"
#include "tvguid.h"
#include "tvtypes.h"
#include "tvunknown.h"

// Property sets, event sets and property-type sets.
TV_DEFINE_GUID(KSPROPSETID_Audio, 0x45FFAAA0, 0x6E1B, 0x11D0, 0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);
// Event ids count only within their set: KSEVENT_CONTROL_CHANGE below is id 0 of this one, not of
// KSPROPSETID_Audio.
TV_DEFINE_GUID(KSEVENTSETID_AudioControlChange, 0xE85E9698, 0xFA2F, 0x11D1, 0x95, 0xBD, 0x00, 0xC0, 0x4F, 0xB9, 0x25,
               0xD3);

// Node types.
TV_DEFINE_GUID(KSNODETYPE_VOLUME, 0x3A5ACC00, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
TV_DEFINE_GUID(KSNODETYPE_MUTE, 0x02B223C0, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
TV_DEFINE_GUID(KSNODETYPE_AGC, 0xE88C9BA0, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
TV_DEFINE_GUID(KSNODETYPE_TONE, 0x7607E580, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
TV_DEFINE_GUID(KSNODETYPE_EQUALIZER, 0x9D41B4A0, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
TV_DEFINE_GUID(KSNODETYPE_MUX, 0x2CEAF780, 0xC556, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
TV_DEFINE_GUID(KSNODETYPE_SUM, 0xDA441A60, 0xC556, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
TV_DEFINE_GUID(KSNODETYPE_SUPERMIX, 0xE573ADC0, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
TV_DEFINE_GUID(KSNODETYPE_PEAKMETER, 0xA085651E, 0x5F0D, 0x4B36, 0xA8, 0x69, 0xD1, 0x95, 0xD6, 0xAB, 0x4B, 0x9E);
// A name rather than a type: it belongs in a node descriptor's Name, beside KSNODETYPE_PEAKMETER
// in Type.
TV_DEFINE_GUID(KSAUDFNAME_PEAKMETER, 0x57E24340, 0xFC5B, 0x4612, 0xA5, 0x62, 0x72, 0xB1, 0x1A, 0x29, 0xDF, 0xAE);

// Pin categories (terminal types).
TV_DEFINE_GUID(KSNODETYPE_SPEAKER, 0xDFF21CE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
// The terminal types differ only in the low half of their first field, so a one-digit slip (0x1BE1
// for 0x1CE1) still compiles and turns a speaker into a microphone.
TV_DEFINE_GUID(KSNODETYPE_MICROPHONE, 0xDFF21BE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
TV_DEFINE_GUID(KSNODETYPE_PHONE_LINE, 0xDFF21EE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
TV_DEFINE_GUID(KSNODETYPE_ANALOG_CONNECTOR, 0xDFF21FE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
TV_DEFINE_GUID(KSNODETYPE_LINE_CONNECTOR, 0xDFF21FE3, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
TV_DEFINE_GUID(KSNODETYPE_DIGITAL_AUDIO_INTERFACE, 0xDFF21FE2, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31,
               0x96);
TV_DEFINE_GUID(KSNODETYPE_LEGACY_AUDIO_CONNECTOR, 0xDFF21FE4, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31,
               0x96);
TV_DEFINE_GUID(KSNODETYPE_SPDIF_INTERFACE, 0xDFF21FE5, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
TV_DEFINE_GUID(KSNODETYPE_CD_PLAYER, 0xDFF220E3, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
TV_DEFINE_GUID(KSNODETYPE_SYNTHESIZER, 0xDFF220F3, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);

// Data formats.
TV_DEFINE_GUID(KSDATAFORMAT_TYPE_AUDIO, 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
TV_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_ANALOG, 0x6DBA3190, 0x67BD, 0x11CF, 0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4);
// Nothing follows the 64-byte header of a format with this specifier.
TV_DEFINE_GUID(KSDATAFORMAT_SPECIFIER_NONE, 0x0F6417D6, 0xC318, 0x11D0, 0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);

// KSPROPERTY_AUDIO ids of KSPROPSETID_Audio.
#define KSPROPERTY_AUDIO_VOLUMELEVEL 4UL
#define KSPROPERTY_AUDIO_MIX_LEVEL_TABLE 10UL
#define KSPROPERTY_AUDIO_MIX_LEVEL_CAPS 11UL
#define KSPROPERTY_AUDIO_MUX_SOURCE 12UL
#define KSPROPERTY_AUDIO_MUTE 13UL
#define KSPROPERTY_AUDIO_BASS 14UL
#define KSPROPERTY_AUDIO_MID 15UL
#define KSPROPERTY_AUDIO_TREBLE 16UL
#define KSPROPERTY_AUDIO_EQ_LEVEL 18UL
#define KSPROPERTY_AUDIO_AGC 21UL
#define KSPROPERTY_AUDIO_CPU_RESOURCES 33UL
#define KSPROPERTY_AUDIO_PEAKMETER 37UL
#define KSEVENT_CONTROL_CHANGE 0UL

// Single bits, so an item can offer several verbs in one mask: get, set and basic support together
// are 0x203.
#define KSPROPERTY_TYPE_GET 0x00000001UL
#define KSPROPERTY_TYPE_SET 0x00000002UL
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200UL
// Same bit values as the property verbs with other meanings: 0x1 is a get there and an enable
// here, so a mask can be read only once its kind is known.
#define KSEVENT_TYPE_ENABLE 0x00000001UL
#define KSEVENT_TYPE_ONESHOT 0x00000002UL
#define KSEVENT_TYPE_BASICSUPPORT 0x00000200UL

// Equal to the request verbs by definition, so an item's Flags can be tested against a property
// request's Verb without translation.
#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT
#define PCEVENT_ITEM_FLAG_ENABLE KSEVENT_TYPE_ENABLE
#define PCEVENT_ITEM_FLAG_ONESHOT KSEVENT_TYPE_ONESHOT
#define PCEVENT_ITEM_FLAG_BASICSUPPORT KSEVENT_TYPE_BASICSUPPORT

// The node number that names the filter itself.
#define PCFILTER_NODE 0xFFFFFFFFUL
#define KSFILTER_NODE PCFILTER_NODE

// Direction as the filter sees it: IN carries data into the filter. A zero-filled descriptor names
// neither direction.
typedef enum { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 } KSPIN_DATAFLOW;
// SINK receives stream requests and SOURCE sends them; BOTH is the two bits together (1 | 2).
// BRIDGE marks an end of the topology, such as a jack, that clients cannot open as a stream.
typedef enum {
    KSPIN_COMMUNICATION_NONE = 0,
    KSPIN_COMMUNICATION_SINK = 1,
    KSPIN_COMMUNICATION_SOURCE = 2,
    KSPIN_COMMUNICATION_BOTH = 3,
    KSPIN_COMMUNICATION_BRIDGE = 4
} KSPIN_COMMUNICATION;
// KSPIN_DESCRIPTOR stores both enums in place, at offsets 24 and 28; a compiler option that
// shrinks enums would shift each field after them.
static_assert(sizeof(KSPIN_DATAFLOW) == 4 && sizeof(KSPIN_COMMUNICATION) == 4, "enums are 32-bit");

#pragma pack(push, 4)
// A property, method or event identifier; also a pin's interface and medium.
typedef struct {
    GUID Set;
    ULONG Id;
    ULONG Flags;
} KSIDENTIFIER, KSPROPERTY, KSMETHOD, KSEVENT, KSPIN_INTERFACE, KSPIN_MEDIUM;
static_assert(sizeof(KSIDENTIFIER) == 24, "KSIDENTIFIER");

// Format and range share this header, and longer formats begin with it: 4 * 4 + 3 * 16 = 64 bytes.
typedef struct {
    // Bytes of the whole format, including whatever follows the header; 64 when nothing does.
    ULONG FormatSize;
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
} KSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;
static_assert(sizeof(KSDATARANGE) == 64, "KSDATARANGE");

typedef struct {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    // An array of pointers, unlike Interfaces and Mediums, because ranges vary in length and
    // cannot be indexed as records.
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    ULONG ConstrainedDataRangesCount;
    PKSDATARANGE* ConstrainedDataRanges;
} KSPIN_DESCRIPTOR;
// Twelve 4-byte words. From here on the asserted sizes count pointers as 4 bytes, so a build with
// 64-bit pointers stops at this line.
static_assert(sizeof(KSPIN_DESCRIPTOR) == 48, "KSPIN_DESCRIPTOR");

// One link, from an output to an input. With KSFILTER_NODE as the node, the pin number is one of
// the filter's own pins: {KSFILTER_NODE, 0, 2, 1} joins filter pin 0 to pin 1 of node 2.
typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, PCCONNECTION_DESCRIPTOR;
static_assert(sizeof(KSTOPOLOGY_CONNECTION) == 16, "KSTOPOLOGY_CONNECTION");

struct _KSEVENT_ENTRY;
typedef struct _KSEVENT_ENTRY KSEVENT_ENTRY, *PKSEVENT_ENTRY;

// Declared ahead because the types form a circle: a request points to its item, and the item's
// handler takes a request.
struct _PCPROPERTY_ITEM;
struct _PCEVENT_ITEM;

// What the port hands a property handler.
typedef struct _PCPROPERTY_REQUEST {
    IUnknown* MajorTarget;  // the miniport
    IUnknown* MinorTarget;  // the stream, or null
    ULONG Node;             // node number, or PCFILTER_NODE
    const struct _PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;  // KSPROPERTY_TYPE_*
    // Instance and Value are untyped, so a handler must compare each size with the type it expects
    // before it casts and reads.
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    struct _IRP* Irp;
} PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;
static_assert(sizeof(PCPROPERTY_REQUEST) == 40, "PCPROPERTY_REQUEST");

typedef struct _PCEVENT_REQUEST {
    IUnknown* MajorTarget;
    IUnknown* MinorTarget;
    ULONG Node;
    const struct _PCEVENT_ITEM* EventItem;
    PKSEVENT_ENTRY EventEntry;
    ULONG Verb;  // PCEVENT_VERB_*
    struct _IRP* Irp;
} PCEVENT_REQUEST, *PPCEVENT_REQUEST;
static_assert(sizeof(PCEVENT_REQUEST) == 28, "PCEVENT_REQUEST");

// A separate numbering from KSEVENT_TYPE_*: basic support is 4 here and 0x200 there, and 2 means
// remove here but one-shot there. Compare an event request's Verb with these and an item's Flags
// with those.
#define PCEVENT_VERB_NONE 0UL
#define PCEVENT_VERB_ADD 1UL
#define PCEVENT_VERB_REMOVE 2UL
#define PCEVENT_VERB_SUPPORT 4UL

// No calling convention is spelled out, so handlers and the port calling them must be built with
// the same default.
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(PPCEVENT_REQUEST EventRequest);

typedef struct _PCPROPERTY_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM;
static_assert(sizeof(PCPROPERTY_ITEM) == 16, "PCPROPERTY_ITEM");

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    // Untyped, so the compiler checks no signature here, unlike the property and event handlers.
    PVOID Handler;
} PCMETHOD_ITEM;
static_assert(sizeof(PCMETHOD_ITEM) == 16, "PCMETHOD_ITEM");

typedef struct _PCEVENT_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM;
static_assert(sizeof(PCEVENT_ITEM) == 16, "PCEVENT_ITEM");

// Three groups of item size, count and array. The size is the step between items, which lets a
// longer record begin with the standard one: item n starts at n * PropertyItemSize bytes, 16 apart
// for plain property items.
typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE;
static_assert(sizeof(PCAUTOMATION_TABLE) == 40, "PCAUTOMATION_TABLE");

// Instance limits and automation (16 bytes) ahead of the 48-byte kernel-streaming descriptor, 64
// in all.
typedef struct {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR;
static_assert(sizeof(PCPIN_DESCRIPTOR) == 64, "PCPIN_DESCRIPTOR");

// A node has no number field: its index in the filter's Nodes array is the number that connections
// and requests use, so reordering the array means renumbering the connections.
typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR;
static_assert(sizeof(PCNODE_DESCRIPTOR) == 16, "PCNODE_DESCRIPTOR");

typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    // Step between pin records, as with the automation items; NodeSize does the same for nodes.
    // Connections have no such field and are exactly 16 bytes each.
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    // GUIDs stored by value, while a node's Type and a pin's Category are pointers to one.
    const GUID* Categories;
} PCFILTER_DESCRIPTOR;
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 48, "PCFILTER_DESCRIPTOR");
#pragma pack(pop)
