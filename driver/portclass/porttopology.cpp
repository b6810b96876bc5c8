// CPortTopology: the port of the topology miniport. It turns the filter's
// pins, nodes and connections into the MME mixer's lines and controls, which
// the request translator reads and writes for the user-mode mixer driver,
// and broadcasts every control change to the mixer handles that listen.
//
// Rule: ModelLock guards the controls' stored values, which the miniport's
// event path (up to DISPATCH_LEVEL) and the mixer calls both change; the
// miniport's handlers are never called with it held. The miniport is used
// under a count taken with MiniportLock: a stop that lets it go
// (ReleaseChildren) waits until no handler call is in flight.
#include "mmeproductids.h"
#include "notifyclient.h"
#include "pcvolume.h"
#include "portbase.h"

namespace {

constexpr ULONG kNoControl = 0xFFFFFFFFUL;
constexpr ULONG kDestinationSource = 0xFFFF;  // the source part of a destination's line id
constexpr ULONG kDestinationControl = 0xFF;   // the source part of a destination control's id

// Line and control kinds of the MME mixer.
constexpr ULONG kComponentSpeakers = 4;
constexpr ULONG kComponentWaveIn = 7;
constexpr ULONG kComponentDigital = 0x1001;
constexpr ULONG kComponentLine = 0x1002;
constexpr ULONG kComponentMicrophone = 0x1003;
constexpr ULONG kComponentSynthesizer = 0x1004;
constexpr ULONG kComponentCompactDisc = 0x1005;
constexpr ULONG kComponentTelephone = 0x1006;
constexpr ULONG kComponentWaveOut = 0x1008;
constexpr ULONG kComponentAnalog = 0x100A;

constexpr ULONG kControlCustom = 0;
constexpr ULONG kControlVolume = 0x50030001;
constexpr ULONG kControlOnOff = 0x20010001;
constexpr ULONG kControlMux = 0x70010001;
constexpr ULONG kControlPeakMeter = 0x10020001;

constexpr ULONG kControlUniform = 1;
constexpr ULONG kControlMultiple = 2;

constexpr ULONG kTargetWaveOut = 1;
constexpr ULONG kTargetWaveIn = 2;
constexpr ULONG kTargetMidiOut = 3;

// The low four bits of a call's flags choose the lookup: GetLineInfo tests them against the
// kGetLine values, GetLineControls against the kGetControls values, and the two detail calls
// against the kDetails values.
constexpr ULONG kGetLineDestination = 0;
constexpr ULONG kGetLineSource = 1;
constexpr ULONG kGetLineById = 2;
constexpr ULONG kGetLineByComponent = 3;
constexpr ULONG kGetLineByTarget = 4;
constexpr ULONG kGetControlsAll = 0;
constexpr ULONG kGetControlsOneById = 1;
constexpr ULONG kGetControlsOneByType = 2;
constexpr ULONG kDetailsValue = 0;
constexpr ULONG kDetailsListText = 1;

const WCHAR kMixerName[] = u"THVivo 2k Mixer Driver";
const WCHAR kMediaCategories[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\";
const WCHAR kMakerKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech";
const WCHAR kMixerNames[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\MixerName\\";
const WCHAR kBMixKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\OrvoQ7x\\BMix";

// Says which mixer component a pin becomes. Category and data flow must both match, since
// KSCATEGORY_AUDIO stands in the table twice: flowing out it is the recording destination (wave
// in), flowing in it is the playback source (wave out).
struct PinKind {
    const GUID* Category;
    KSPIN_DATAFLOW DataFlow;
    ULONG ComponentType;
};
const PinKind kPinKinds[] = {
    {&KSNODETYPE_SPEAKER, KSPIN_DATAFLOW_OUT, kComponentSpeakers},
    {&KSCATEGORY_AUDIO, KSPIN_DATAFLOW_OUT, kComponentWaveIn},
    {&KSCATEGORY_AUDIO, KSPIN_DATAFLOW_IN, kComponentWaveOut},
    {&KSNODETYPE_SYNTHESIZER, KSPIN_DATAFLOW_IN, kComponentSynthesizer},
    {&KSNODETYPE_DIGITAL_AUDIO_INTERFACE, KSPIN_DATAFLOW_IN, kComponentDigital},
    {&KSNODETYPE_SPDIF_INTERFACE, KSPIN_DATAFLOW_IN, kComponentDigital},
    {&KSNODETYPE_CD_PLAYER, KSPIN_DATAFLOW_IN, kComponentCompactDisc},
    {&KSNODETYPE_MICROPHONE, KSPIN_DATAFLOW_IN, kComponentMicrophone},
    {&KSNODETYPE_LINE_CONNECTOR, KSPIN_DATAFLOW_IN, kComponentLine},
    {&KSNODETYPE_PHONE_LINE, KSPIN_DATAFLOW_IN, kComponentTelephone},
    {&KSNODETYPE_ANALOG_CONNECTOR, KSPIN_DATAFLOW_IN, kComponentAnalog},
};

// Tells how a node's property appears as a mixer control. Volume, bass and treble span 0 to 65535
// and the switches 0 to 1. The mux row's maximum of 15 is only a start: for a destination's mux
// junction AddDestination replaces bounds and steps with the real source count.
struct NodeKind {
    ULONG PropertyId;
    ULONG ControlType;
    ULONG Maximum;
    ULONG Steps;
};
const NodeKind kNodeKinds[] = {
    {KSPROPERTY_AUDIO_VOLUMELEVEL, kControlVolume, 65535, 63},
    {KSPROPERTY_AUDIO_MUTE, 0x20010002, 1, 1},
    {KSPROPERTY_AUDIO_AGC, kControlOnOff, 1, 1},
    {KSPROPERTY_AUDIO_BASS, 0x50030002, 65535, 63},
    {KSPROPERTY_AUDIO_TREBLE, 0x50030003, 65535, 63},
    {KSPROPERTY_AUDIO_MUX_SOURCE, kControlMux, 15, 0},
};

// One control of a line. Mx is the record that callers receive as it stands. Values holds the last
// known value of each channel on the mixer's scale; for a mux, entry 0 is the chosen source
// counted from 1, so 0 means none is known.
struct MixerControl {
    MIXERCONTROLW Mx;
    ULONG NodeId;
    ULONG Channels;
    ULONG Values[2];
    // The partner that SetControlDetails writes along with this control, or null. It is a plain
    // link without ownership: each control is freed through its own line's list.
    MixerControl* Twin;
    MixerControl* Next;
};

// A destination or a source. A destination owns its list of sources, while a source leaves that
// list empty. PinId is the filter pin the line stands for; a source whose walk reaches no pin
// keeps the destination's.
struct MixerLine {
    MIXERLINEW Mx;
    ULONG PinId;
    ULONG ControlCount;
    MixerControl* Controls;
    ULONG SourceCount;
    MixerLine* Sources;
    MixerLine* Next;
};

// Records lie in nonpaged pool because the event path reaches them at up to DISPATCH_LEVEL, where
// a page fault cannot be served. The zero fill matters too: list heads, Next and Twin must begin
// as null and names as empty text.
template <typename T>
T* NewRecord()
{
    auto* p = static_cast<T*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(T), TV_TAG_DDK));
    if (p != nullptr) RtlZeroMemory(p, sizeof(T));
    return p;
}

// Positions count from 0. An index past the end gives null, which is how an id that names no
// record turns into a lookup error.
template <typename T>
T* NthOf(T* list, ULONG index)
{
    for (; list != nullptr && index != 0; --index) list = list->Next;
    return list;
}

// Adding at the end keeps positions stable. Line and control ids encode a record's place in its
// list, so inserting at the head or removing a record would make ids already handed out name
// something else.
template <typename T>
void AppendTo(T** list, T* item)
{
    while (*list != nullptr) list = &(*list)->Next;
    *list = item;
}

// The capacity counts the terminator and must be at least 1, because the terminator is written in
// all cases. A capacity of 4 turns "Custom" into "Cus".
void CopyText(WCHAR* to, ULONG capacity, const WCHAR* from)
{
    ULONG n = 0;
    while (n + 1 < capacity && from[n] != 0) {
        to[n] = from[n];
        ++n;
    }
    to[n] = 0;
}

SIZE_T TextLength(const WCHAR* s)
{
    SIZE_T n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// Opens or creates the key of a full path, level by level where the parent
// is missing.
NTSTATUS CreateKeyPath(const WCHAR* path, HANDLE* key)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    // ZwCreateKey makes only the last component of a path, so this succeeds at once when the
    // parent exists; otherwise the walk below makes the missing levels.
    NTSTATUS status = ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr);
    if (NT_SUCCESS(status)) return status;
    // "\Registry\Machine" always exists: start after its second component.
    const SIZE_T length = TextLength(path);
    SIZE_T separators = 0;
    for (SIZE_T i = 1; i <= length; ++i) {
        if (i != length && path[i] != u'\\') continue;
        if (++separators < 3) continue;
        // The attributes refer to name by address, so shortening its length is enough to make the
        // next call name a shorter path. For \Registry\Machine\System\X the walk makes
        // \Registry\Machine\System first and then the full path.
        name.Length = name.MaximumLength = static_cast<USHORT>(i * sizeof(WCHAR));
        HANDLE level = nullptr;
        status = ZwCreateKey(&level, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr);
        if (!NT_SUCCESS(status)) return status;
        if (i == length) {
            *key = level;
            return status;
        }
        // The handles of the levels in between have done their work once the key exists. Only the
        // handle of the full path goes to the caller, who must close it.
        ZwClose(level);
    }
    return status;
}

// A REG_SZ value of an open key, cut to capacity characters with the
// terminator; empty when missing.
void ReadText(HANDLE key, const WCHAR* valueName, WCHAR* text, ULONG capacity)
{
    text[0] = 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 2 * 128];
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    ULONG result = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof buffer, &result);
    // On STATUS_BUFFER_OVERFLOW the buffer still holds the first part of the value, so a long text
    // is cut and not lost. DataLength then gives the full size, which is why the count is limited
    // to what the buffer can hold.
    if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) return;
    if (info->Type != REG_SZ) return;
    const ULONG available = (sizeof buffer - FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data)) / sizeof(WCHAR);
    ULONG chars = info->DataLength / sizeof(WCHAR);
    if (chars > available) chars = available;
    const auto* data = reinterpret_cast<const WCHAR*>(info->Data);
    ULONG n = 0;
    // Registry text may lack its terminator, so the copy also stops at the value's length and at
    // the room left in text.
    while (n < chars && n + 1 < capacity && data[n] != 0) {
        text[n] = data[n];
        ++n;
    }
    text[n] = 0;
}

// Locks a caller's array of count records of recordSize bytes; null when it
// is too large or cannot be locked.
PVOID LockCallerArray(ULONG address, ULONG count, ULONG recordSize, PMDL* mdl)
{
    *mdl = nullptr;
    // Multiplied in 64 bits, so that a large count cannot wrap to a small size: 0x40000001 records
    // of 4 bytes give 0x100000004 and are refused, where 32 bits would give 4.
    const ULONGLONG bytes = static_cast<ULONGLONG>(count) * recordSize;
    if (bytes == 0 || bytes > 0xFFFFFFFFULL || address == 0) return nullptr;
    // On success the caller holds the mapping and must end it with PcUnmapAddress on the returned
    // mdl.
    return PcMapAddress(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(address)), static_cast<ULONG>(bytes), UserMode,
                        mdl);
}

// Init builds the lines and controls once, and the lists and ids then stay as they are until the
// destructor. Lookups therefore walk them without a lock, and only the values need ModelLock.
// Names are the exception: RefreshNames may fill in empty ones during a later query.
class CPortTopology : public CPortWithExt<IPortTopology, IPortTopologyExt, IMiniportTopology>, public IPortEvents {
public:
    explicit CPortTopology(IUnknown* outer) : CPortWithExt(outer)
    {
        KeInitializeSpinLock(&ModelLock);
        KeInitializeSpinLock(&MiniportLock);
    }

    TV_DECLARE_STD_UNKNOWN()
    PC_POOL_DELETING_DESTRUCTOR(CPortTopology)

    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        // IPortEvents is a second base with its own pointer value, hence the explicit cast; the
        // remaining interfaces are answered by AnswerPortQuery.
        if (IsEqualGUID(iid, IID_IPortEvents)) return PcAnswerQuery(static_cast<IPortEvents*>(this), true, out);
        return AnswerPortQuery(iid, out, IID_IPortTopology, IID_IPortTopologyExt);
    }

    // IPort
    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT deviceObject, PIRP, IUnknown* unknownMiniport,
                                    IUnknown* unknownAdapter, IResourceList* resourceList) override;

    // IPortTopologyExt
    NTSTATUS STDMETHODCALLTYPE NewIrpTarget(IUnknown** stream) override
    {
        *stream = nullptr;
        // This port makes no streams: the out pointer is cleared and the call fails.
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS STDMETHODCALLTYPE GetLineInfo(MIXERLINEW* line, ULONG flags) override;
    NTSTATUS STDMETHODCALLTYPE GetLineControls(MIXERLINECONTROLSW* controls, ULONG flags) override;
    NTSTATUS STDMETHODCALLTYPE GetControlDetails(MIXERCONTROLDETAILS* details, ULONG flags) override;
    NTSTATUS STDMETHODCALLTYPE SetControlDetails(MIXERCONTROLDETAILS* details, ULONG flags) override;
    NTSTATUS STDMETHODCALLTYPE Advise(CNotifyClient* client) override { return Clients.AddClient(client); }
    NTSTATUS STDMETHODCALLTYPE UnAdvise(CNotifyClient* client) override { return Clients.RemoveClient(client); }
    NTSTATUS STDMETHODCALLTYPE RegisterConnection(IUnknown* otherPort, ULONG topologyPin, ULONG otherPin) override;
    NTSTATUS STDMETHODCALLTYPE ReleaseChildren() override;

    // IPortEvents
    void STDMETHODCALLTYPE AddEventToEventList(PKSEVENT_ENTRY) override {}
    void STDMETHODCALLTYPE GenerateEventList(GUID*, ULONG, BOOL, ULONG, BOOL nodeEvent, ULONG nodeId) override;

private:
    ~CPortTopology();

    // The model.
    void BuildModel();
    MixerLine* NewLine(ULONG pinId, ULONG destination, ULONG source);
    void AddDestination(ULONG pinId);
    void AddSource(MixerLine* destination, ULONG fromNode, ULONG fromPin);
    void AddControl(MixerLine* line, ULONG destination, ULONG source, ULONG nodeId);
    // The connection that enters node (any pin when pin is kAnyPin), or null.
    const PCCONNECTION_DESCRIPTOR* ConnectionInto(ULONG node, ULONG pin) const;
    static constexpr ULONG kAnyPin = 0xFFFFFFFFUL;
    bool IsJunction(ULONG nodeId) const;
    void LookUpNames(const GUID* name, WCHAR* shortName, WCHAR* longName);
    void RefreshNames(MixerLine* line);
    void RefreshNames(MixerControl* control);
    MixerLine* Destination(ULONG index) const { return NthOf(Destinations, index); }
    MixerLine* LineOf(ULONG lineId) const;
    MixerLine* LineOfControl(ULONG controlId) const;
    MixerControl* Control(ULONG controlId) const;
    MixerLine* FindLine(bool (*match)(const MixerLine*, ULONG), ULONG value) const;

    // Values.
    NTSTATUS ControlValue(const MixerControl* control, ULONG verb, ULONG channel, ULONG* value);
    // Reads channels 0 to count - 1 from the miniport into the stored values.
    void ReadChannels(MixerControl* control, ULONG count);
    void StoreValue(MixerControl* control, ULONG channel, ULONG value);
    ULONG StoredValue(const MixerControl* control, ULONG channel);
    void Broadcast(ULONG controlId) { Clients.OnEvent(MM_MIXM_CONTROL_CHANGE, nullptr, controlId, 0); }

    ULONG DestinationCount = 0;
    MixerLine* Destinations = nullptr;
    CNotifyClientMgr Clients;
    // The control id of each filter node, indexed by node id, with kNoControl where there is none.
    // It takes the event path from a node to its control without a search through all lines.
    ULONG* NodeControlIds = nullptr;
    // Used only while the model is built: the first microphone gain control found waits here until
    // the next one is linked to it as its twin.
    MixerControl* PendingAgcControl = nullptr;
    KSPIN_LOCK ModelLock = 0;
    // Registry path that holds this card's short names. It stays empty when the hardware id cannot
    // be read, and short names are then left blank.
    WCHAR MixerNameKey[256] = {};
    // The miniport with a use counted (null once it is let go), and the
    // use's end.
    IMiniportTopology* UseMiniport();
    // Needs no lock. ReleaseChildren clears Miniport before it waits, and UseMiniport counts only
    // while that pointer is set, so during the wait the count can only fall.
    void DoneWithMiniport() { InterlockedDecrement(&MiniportUsers); }
    KSPIN_LOCK MiniportLock = 0;
    LONG volatile MiniportUsers = 0;
};

// Frees from the inside out: a source's controls, the source, the destination's own controls, then
// the destination. Each record is unlinked before it is freed, because its Next pointer cannot be
// read afterwards.
CPortTopology::~CPortTopology()
{
    while (MixerLine* d = Destinations) {
        Destinations = d->Next;
        while (MixerLine* s = d->Sources) {
            d->Sources = s->Next;
            while (MixerControl* c = s->Controls) {
                s->Controls = c->Next;
                ExFreePool(c);
            }
            ExFreePool(s);
        }
        while (MixerControl* c = d->Controls) {
            d->Controls = c->Next;
            ExFreePool(c);
        }
        ExFreePool(d);
    }
    if (NodeControlIds != nullptr) ExFreePool(NodeControlIds);
}

NTSTATUS CPortTopology::Init(PDEVICE_OBJECT deviceObject, PIRP, IUnknown* unknownMiniport, IUnknown* unknownAdapter,
                             IResourceList* resourceList)
{
    PC_ASSERT_PASSIVE();
    PendingAgcControl = nullptr;
    HANDLE key = nullptr;
    // Only makes sure that the key exists. The handle is not used further, and Init goes on when
    // the key cannot be made.
    if (NT_SUCCESS(CreateKeyPath(kBMixKey, &key))) ZwClose(key);
    NTSTATUS status = BeginInit(deviceObject, unknownMiniport, IID_IMiniportTopology);
    if (NT_SUCCESS(status)) status = Miniport->Init(unknownAdapter, resourceList, this);
    if (NT_SUCCESS(status)) status = Miniport->GetDescription(&FilterDescriptor);
    if (!NT_SUCCESS(status)) {
        // A failed start must leave Miniport null, so that UseMiniport refuses later handler
        // calls.
        PcReleaseAndClear(Miniport);
        return status;
    }
    // Comes last because it needs both results from above: it walks the nodes and pins of the
    // description and calls the miniport's property handlers for the starting values.
    BuildModel();
    return STATUS_SUCCESS;
}

// ---- Building the model ------------------------------------------------------------

const PCCONNECTION_DESCRIPTOR* CPortTopology::ConnectionInto(ULONG node, ULONG pin) const
{
    // Connections are searched by their receiving end, because the model is built against the
    // signal flow, from the output pins back to the inputs. When several match, the first in table
    // order is taken.
    for (ULONG i = 0; i < FilterDescriptor->ConnectionCount; ++i) {
        const PCCONNECTION_DESCRIPTOR& c = FilterDescriptor->Connections[i];
        if (c.ToNode == node && (pin == kAnyPin || c.ToNodePin == pin)) return &c;
    }
    return nullptr;
}

const PCNODE_DESCRIPTOR* NodeAt(const PCFILTER_DESCRIPTOR* d, ULONG index)
{
    // Records are stepped over by the size that the descriptor states, since a miniport may use
    // longer records than the standard one; zero stands for the standard size. With a stated size
    // of 40, index 3 begins at byte 120.
    const ULONG size = d->NodeSize != 0 ? d->NodeSize : sizeof(PCNODE_DESCRIPTOR);
    return reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Nodes) + index * size);
}

const PCPIN_DESCRIPTOR* PinAt(const PCFILTER_DESCRIPTOR* d, ULONG index)
{
    const ULONG size = d->PinSize != 0 ? d->PinSize : sizeof(PCPIN_DESCRIPTOR);
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Pins) + index * size);
}

const PCPROPERTY_ITEM* FirstProperty(const PCNODE_DESCRIPTOR* node)
{
    const PCAUTOMATION_TABLE* table = node->AutomationTable;
    // Only a node's first property counts for the mixer: AddControl picks the control type from
    // its Id and ControlValue calls its Handler. A miniport has to list the property meant for the
    // mixer first.
    if (table == nullptr || table->PropertyCount == 0 || table->Properties == nullptr) return nullptr;
    return table->Properties;
}

bool CPortTopology::IsJunction(ULONG nodeId) const
{
    const GUID* type = NodeAt(FilterDescriptor, nodeId)->Type;
    // At a sum or mux node the destination's own path ends and its sources begin.
    return type != nullptr && (IsEqualGUID(*type, KSNODETYPE_SUM) || IsEqualGUID(*type, KSNODETYPE_MUX));
}

ULONG ComponentTypeOf(const PCPIN_DESCRIPTOR* pin)
{
    // Categories are compared by address, not by GUID content, so a pin matches only when its
    // descriptor points at the same GUID object as the table. A pin that fits no row gets type 0.
    for (const PinKind& kind : kPinKinds)
        if (pin->KsPinDescriptor.Category == kind.Category && pin->KsPinDescriptor.DataFlow == kind.DataFlow)
            return kind.ComponentType;
    return 0;
}

void CPortTopology::LookUpNames(const GUID* name, WCHAR* shortName, WCHAR* longName)
{
    // Both names start empty and stay so when a step below fails; an empty long name tells
    // RefreshNames to try again. The registry calls need PASSIVE_LEVEL, so the event path must not
    // come here.
    shortName[0] = longName[0] = 0;
    if (name == nullptr) return;
    UNICODE_STRING guidText{};
    if (!NT_SUCCESS(RtlStringFromGUID(*name, &guidText))) return;
    WCHAR path[256];
    UNICODE_STRING pathString{0, sizeof path, path};
    RtlAppendUnicodeToString(&pathString, kMediaCategories);
    RtlAppendUnicodeStringToString(&pathString, &guidText);
    // RtlStringFromGUID allocated this text. It is freed as soon as it is copied, ahead of the
    // returns that follow.
    RtlFreeUnicodeString(&guidText);
    path[pathString.Length / sizeof(WCHAR)] = 0;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &pathString, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return;
    ReadText(key, u"Name", longName, MIXER_LONG_NAME_CHARS);
    ZwClose(key);
    // The long name is itself the value name under which the card's short name is stored, so
    // without it there is nothing to look up.
    if (longName[0] == 0 || MixerNameKey[0] == 0) return;
    if (!NT_SUCCESS(CreateKeyPath(MixerNameKey, &key))) return;
    ReadText(key, longName, shortName, MIXER_SHORT_NAME_CHARS);
    ZwClose(key);
}

MixerLine* CPortTopology::NewLine(ULONG pinId, ULONG destination, ULONG source)
{
    MixerLine* line = NewRecord<MixerLine>();
    if (line == nullptr) return nullptr;
    const PCPIN_DESCRIPTOR* pin = PinAt(FilterDescriptor, pinId);
    MIXERLINEW& mx = line->Mx;
    mx.cbStruct = sizeof(MIXERLINEW);
    mx.dwDestination = destination;
    // Destination 1 gets line id 0x0001FFFF and its source 2 gets 0x00010002; LineOf takes these
    // apart again. A destination's dwSource is all ones, by which RegisterConnection tells the two
    // kinds of line apart.
    mx.dwSource = source == kDestinationSource ? 0xFFFFFFFFUL : source;
    mx.dwLineID = destination << 16 | source;
    mx.fdwLine = 1;
    mx.dwComponentType = ComponentTypeOf(pin);
    mx.Target.wMid = TV_MM_MANUFACTURER_ID;
    mx.Target.wPid = TV_MM_PRODUCT_MIXER;
    mx.Target.vDriverVersion = TV_MM_DRIVER_VERSION;
    CopyText(mx.Target.szPname, MAXPNAMELEN, kMixerName);
    LookUpNames(pin->KsPinDescriptor.Name, mx.szShortName, mx.szName);
    line->PinId = pinId;
    return line;
}

void CPortTopology::AddControl(MixerLine* line, ULONG destination, ULONG source, ULONG nodeId)
{
    const PCNODE_DESCRIPTOR* node = NodeAt(FilterDescriptor, nodeId);
    const PCPROPERTY_ITEM* property = FirstProperty(node);
    const NodeKind* kind = nullptr;
    // A node without an automation table still becomes a control, named "Custom" and without a
    // value behind it. A node that has a table, but whose first property is missing or not in
    // kNodeKinds, gets no control at all.
    if (node->AutomationTable != nullptr) {
        if (property == nullptr) return;
        for (const NodeKind& k : kNodeKinds)
            if (k.PropertyId == property->Id) kind = &k;
        if (kind == nullptr) return;
    }
    MixerControl* control = NewRecord<MixerControl>();
    if (control == nullptr) return;
    MIXERCONTROLW& mx = control->Mx;
    mx.cbStruct = sizeof(MIXERCONTROLW);
    // Eight bits of destination, eight of source and sixteen of position: the third control on
    // source 2 of destination 1 is 0x01020002, and the first on that destination itself is
    // 0x01FF0000. Source positions must stay below 255, which marks the destination.
    mx.dwControlID = destination << 24 | source << 16 | line->ControlCount;
    if (kind != nullptr) {
        mx.dwControlType = kind->ControlType;
        // Volume alone is offered with separate values per channel; the other kinds are flagged
        // uniform.
        mx.fdwControl = kind->ControlType == kControlVolume ? 0 : kControlUniform;
        mx.Bounds.dwMaximum = kind->Maximum;
        mx.Metrics.cSteps = kind->Steps;
        LookUpNames(node->Name, mx.szShortName, mx.szName);
    } else {
        mx.dwControlType = kControlCustom;
        mx.fdwControl = kControlUniform;
        CopyText(mx.szShortName, MIXER_SHORT_NAME_CHARS, u"Custom");
        CopyText(mx.szName, MIXER_LONG_NAME_CHARS, u"Custom");
    }
    control->NodeId = nodeId;
    control->Channels = 2;  // until channel 1 proves unreadable
    ULONG value = 0;
    // ControlValue refuses channels at or above the control's count, so the count has to be 2
    // before channel 1 can be tried. A failed read of channel 0 leaves its stored value at 0.
    if (NT_SUCCESS(ControlValue(control, KSPROPERTY_TYPE_GET, 0, &value))) control->Values[0] = value;
    value = 0;
    if (NT_SUCCESS(ControlValue(control, KSPROPERTY_TYPE_GET, 1, &value)))
        control->Values[1] = value;
    else
        control->Channels = 1;
    // A node met on more than one path gets a control on each of those lines, and this entry then
    // keeps the last one made.
    NodeControlIds[nodeId] = mx.dwControlID;
    AppendTo(&line->Controls, control);
    ++line->ControlCount;
    line->Mx.cControls = line->ControlCount;
}

void CPortTopology::AddSource(MixerLine* destination, ULONG fromNode, ULONG fromPin)
{
    const ULONG d = destination->Mx.dwDestination;
    const ULONG s = destination->SourceCount;
    // The line's pin is known only at the walk's end: the record is made
    // with the destination's pin and completed there.
    MixerLine* line = NewLine(destination->PinId, d, s);
    if (line == nullptr) return;
    // NewLine filled in the destination's type and names. They are cleared so that a source whose
    // walk finds no pin does not pass for its destination.
    line->Mx.dwComponentType = 0;
    line->Mx.szShortName[0] = line->Mx.szName[0] = 0;
    line->Mx.cChannels = 2;
    bool reachedPin = false;
    // A path without loops visits each node at most once and then leaves the filter, which takes
    // NodeCount + 1 rounds at most. The bound ends the walk when the connections form a loop.
    for (ULONG steps = 0; steps <= FilterDescriptor->NodeCount; ++steps) {
        // The filter as sender means that the signal comes from outside: fromPin is then a filter
        // pin, the input this source stands for.
        if (fromNode == PCFILTER_NODE) {
            reachedPin = fromPin < FilterDescriptor->PinCount;
            break;
        }
        if (fromNode >= FilterDescriptor->NodeCount) break;
        AddControl(line, d, s, fromNode);
        const PCCONNECTION_DESCRIPTOR* c = ConnectionInto(fromNode, kAnyPin);
        if (c == nullptr) break;
        fromNode = c->FromNode;
        fromPin = c->FromNodePin;
    }
    if (reachedPin) {
        const PCPIN_DESCRIPTOR* pin = PinAt(FilterDescriptor, fromPin);
        line->PinId = fromPin;
        line->Mx.dwComponentType = ComponentTypeOf(pin);
        LookUpNames(pin->KsPinDescriptor.Name, line->Mx.szShortName, line->Mx.szName);
    }
    // The line has as many channels as its first volume control, or stays at 2 without one.
    // GenerateEventList later reads that many channels of the line's controls.
    for (MixerControl* c = line->Controls; c != nullptr; c = c->Next) {
        if (c->Mx.dwControlType == kControlVolume) {
            line->Mx.cChannels = c->Channels;
            break;
        }
    }
    AppendTo(&destination->Sources, line);
    destination->Mx.cConnections = ++destination->SourceCount;

    // The microphone's automatic gain controls of both destinations move together.
    if (line->Mx.dwComponentType != kComponentMicrophone) return;
    for (MixerControl* c = line->Controls; c != nullptr; c = c->Next) {
        if (c->Mx.dwControlType != kControlOnOff) continue;
        // The first gain control is parked, and the next microphone line links the two both ways
        // and empties the place. When the speaker and the recording destination each have a
        // microphone source, setting one control thus moves the other.
        if (PendingAgcControl != nullptr) {
            PendingAgcControl->Twin = c;
            c->Twin = PendingAgcControl;
            PendingAgcControl = nullptr;
        } else {
            PendingAgcControl = c;
        }
        break;
    }
}

void CPortTopology::AddDestination(ULONG pinId)
{
    const ULONG d = DestinationCount;
    MixerLine* line = NewLine(pinId, d, kDestinationSource);
    if (line == nullptr) return;
    const GUID* category = PinAt(FilterDescriptor, pinId)->KsPinDescriptor.Category;
    // The recording destination counts as mono, so an event on one of its own controls refreshes
    // channel 0 only; the speaker destination counts as stereo.
    line->Mx.cChannels = category == &KSCATEGORY_AUDIO ? 1 : 2;
    AppendTo(&Destinations, line);
    ++DestinationCount;

    // The walk goes back from the output pin and turns the nodes it meets into controls of the
    // destination, up to and including the first sum or mux. If it finds no such junction, the
    // destination keeps its controls but has no sources.
    const PCCONNECTION_DESCRIPTOR* c = ConnectionInto(PCFILTER_NODE, pinId);
    ULONG junction = PCFILTER_NODE;
    for (ULONG steps = 0; c != nullptr && steps <= FilterDescriptor->NodeCount; ++steps) {
        const ULONG node = c->FromNode;
        if (node >= FilterDescriptor->NodeCount) break;
        AddControl(line, d, kDestinationControl, node);
        if (IsJunction(node)) {
            junction = node;
            break;
        }
        c = ConnectionInto(node, kAnyPin);
    }
    if (junction == PCFILTER_NODE) return;
    // Junction inputs are numbered from 1 and the first missing number ends the search. Sources
    // therefore stand in input order, with source 0 on input 1, and the mux value counts the same
    // way.
    for (ULONG input = 1;; ++input) {
        const PCCONNECTION_DESCRIPTOR* in = ConnectionInto(junction, input);
        if (in == nullptr) break;
        AddSource(line, in->FromNode, in->FromNodePin);
    }
    // A mux junction's control is the destination's last; it lists the sources.
    if (NodeControlIds[junction] == kNoControl) return;
    MixerControl* mux = Control(NodeControlIds[junction]);
    if (mux == nullptr || mux->Mx.dwControlType != kControlMux) return;
    const ULONG n = line->SourceCount;
    // The range follows the sources found: three sources give three items and bounds of 0 to 2.
    // Without sources the maximum is held at 0, since n - 1 would wrap.
    mux->Mx.cMultipleItems = n;
    mux->Mx.fdwControl |= kControlMultiple;
    mux->Mx.Bounds.dwMinimum = 0;
    mux->Mx.Bounds.dwMaximum = n != 0 ? n - 1 : 0;
    mux->Mx.Metrics.cSteps = n;
}

void CPortTopology::BuildModel()
{
    const PCFILTER_DESCRIPTOR* d = FilterDescriptor;
    if (d == nullptr) return;
    if (d->NodeCount != 0) {
        NodeControlIds =
            static_cast<ULONG*>(ExAllocatePoolWithTag(NonPagedPool, d->NodeCount * sizeof(ULONG), TV_TAG_DDK));
        // Without the table no lines are built, because AddControl writes to it unchecked.
        // GenerateEventList then finds it null and ignores events.
        if (NodeControlIds == nullptr) return;
        for (ULONG i = 0; i < d->NodeCount; ++i) NodeControlIds[i] = kNoControl;
    }

    // Short names are kept per card model: the hardware id without its revision.
    WCHAR hardwareId[128] = {};
    ULONG length = 0;
    if (NT_SUCCESS(
            GetDeviceProperty(DevicePropertyHardwareID, sizeof hardwareId - sizeof(WCHAR), hardwareId, &length))) {
        // The scan runs back to the last ampersand and cuts there: PCI\VEN_1234&DEV_5678&REV_01
        // becomes PCI\VEN_1234&DEV_5678. An id without an ampersand is kept whole. The backslash
        // inside the id adds a registry level, which CreateKeyPath makes when it is missing.
        SIZE_T cut = TextLength(hardwareId);
        while (cut > 0 && hardwareId[cut - 1] != u'&') --cut;
        if (cut > 0) hardwareId[cut - 1] = 0;
        UNICODE_STRING key{0, sizeof MixerNameKey - sizeof(WCHAR), MixerNameKey};
        RtlAppendUnicodeToString(&key, kMixerNames);
        RtlAppendUnicodeToString(&key, hardwareId);
        MixerNameKey[key.Length / sizeof(WCHAR)] = 0;
    }

    // This order sets the ids: with both kinds of pin present, the speaker becomes destination 0
    // and the recording pin destination 1. Only the first output pin of each category is used.
    const GUID* wanted[] = {&KSNODETYPE_SPEAKER, &KSCATEGORY_AUDIO};
    for (const GUID* category : wanted) {
        for (ULONG p = 0; p < d->PinCount; ++p) {
            const KSPIN_DESCRIPTOR& pin = PinAt(d, p)->KsPinDescriptor;
            if (pin.DataFlow == KSPIN_DATAFLOW_OUT && pin.Category == category) {
                AddDestination(p);
                break;
            }
        }
    }
}

// ---- Finding lines and controls ------------------------------------------------------

MixerLine* CPortTopology::LineOf(ULONG lineId) const
{
    MixerLine* destination = Destination(lineId >> 16);
    if (destination == nullptr) return nullptr;
    const ULONG source = lineId & 0xFFFF;
    return source == kDestinationSource ? destination : NthOf(destination->Sources, source);
}

MixerLine* CPortTopology::LineOfControl(ULONG controlId) const
{
    MixerLine* destination = Destination(controlId >> 24);
    if (destination == nullptr) return nullptr;
    // Control ids have 8 bits for the source where line ids have 16, so a destination is marked by
    // 0xFF here and by 0xFFFF in LineOf.
    const ULONG source = (controlId >> 16) & 0xFF;
    return source == kDestinationControl ? destination : NthOf(destination->Sources, source);
}

MixerControl* CPortTopology::Control(ULONG controlId) const
{
    MixerLine* line = LineOfControl(controlId);
    return line != nullptr ? NthOf(line->Controls, controlId & 0xFFFF) : nullptr;
}

MixerLine* CPortTopology::FindLine(bool (*match)(const MixerLine*, ULONG), ULONG value) const
{
    // Destinations are tried before sources, so a destination wins when both match.
    for (MixerLine* d = Destinations; d != nullptr; d = d->Next)
        if (match(d, value)) return d;
    for (MixerLine* d = Destinations; d != nullptr; d = d->Next)
        for (MixerLine* s = d->Sources; s != nullptr; s = s->Next)
            if (match(s, value)) return s;
    return nullptr;
}

void CPortTopology::RefreshNames(MixerLine* line)
{
    // A long name is kept once it is found. An empty one is looked up again on each query, so a
    // name written to the registry after Init still appears.
    if (line->Mx.szName[0] != 0) return;
    LookUpNames(PinAt(FilterDescriptor, line->PinId)->KsPinDescriptor.Name, line->Mx.szShortName, line->Mx.szName);
}

void CPortTopology::RefreshNames(MixerControl* control)
{
    if (control->Mx.szName[0] != 0 || control->Mx.dwControlType == kControlCustom) return;
    LookUpNames(NodeAt(FilterDescriptor, control->NodeId)->Name, control->Mx.szShortName, control->Mx.szName);
}

// ---- Values ---------------------------------------------------------------------------

IMiniportTopology* CPortTopology::UseMiniport()
{
    KIRQL irql;
    KeAcquireSpinLock(&MiniportLock, &irql);
    IMiniportTopology* miniport = Miniport;
    // Counted inside the lock, so that ReleaseChildren either finds this use in the count or has
    // already cleared the pointer. Each non-null result must be paired with one DoneWithMiniport.
    if (miniport != nullptr) InterlockedIncrement(&MiniportUsers);
    KeReleaseSpinLock(&MiniportLock, irql);
    return miniport;
}

NTSTATUS CPortTopology::ReleaseChildren()
{
    KIRQL irql;
    KeAcquireSpinLock(&MiniportLock, &irql);
    IMiniportTopology* miniport = Miniport;
    // The order matters: clearing the pointer stops new uses, the wait lets running ones finish,
    // and only then is the reference dropped. Releasing earlier could free the miniport under a
    // running handler. A second call finds null and releases nothing.
    Miniport = nullptr;
    KeReleaseSpinLock(&MiniportLock, irql);
    // A handler call of the event path or of a mixer request ends first.
    while (InterlockedCompareExchange(&MiniportUsers, 0, 0) != 0) KeStallExecutionProcessor(1);
    if (miniport != nullptr) miniport->Release();
    return STATUS_SUCCESS;
}

NTSTATUS CPortTopology::ControlValue(const MixerControl* control, ULONG verb, ULONG channel, ULONG* value)
{
    // Channels is 1 or 2, so this check also keeps the channel inside the two entries of Values.
    if (channel >= control->Channels) return STATUS_UNSUCCESSFUL;
    const PCNODE_DESCRIPTOR* node = NodeAt(FilterDescriptor, control->NodeId);
    const PCPROPERTY_ITEM* property = FirstProperty(node);
    if (property == nullptr || property->Handler == nullptr) return STATUS_UNSUCCESSFUL;
    // Volume and tone nodes take and give 1/65536 dB at the miniport, while callers and stored
    // values use 0 to 65535. Values of other nodes pass through unchanged.
    const bool inDb = node->Type != nullptr &&
                      (IsEqualGUID(*node->Type, KSNODETYPE_VOLUME) || IsEqualGUID(*node->Type, KSNODETYPE_TONE));
    ULONG data = *value;
    if (verb == KSPROPERTY_TYPE_SET && inDb) {
        // The scope closes before the handler is called, so the floating-point state is held only
        // for the conversion. It also comes before UseMiniport: when the save fails, there is no
        // use to give back.
        FloatingPointScope fpu;
        if (!NT_SUCCESS(fpu.Status())) return fpu.Status();
        data = static_cast<ULONG>(PcLevelToDb(*value));
    }
    IMiniportTopology* miniport = UseMiniport();
    if (miniport == nullptr) return STATUS_UNSUCCESSFUL;
    PCPROPERTY_REQUEST request = {};
    request.MajorTarget = miniport;
    request.Node = control->NodeId;
    request.PropertyItem = property;
    request.Verb = verb;
    // The channel number travels as the property's instance data. Both it and the value are locals
    // of this call, so the handler must be done with them when it returns.
    request.InstanceSize = sizeof channel;
    request.Instance = &channel;
    request.ValueSize = sizeof data;
    request.Value = &data;
    const NTSTATUS status = property->Handler(&request);
    // Given back right after the handler, ahead of the returns below, so that each use ends
    // exactly once and a stop does not wait for the conversion.
    DoneWithMiniport();
    // After a set or a failure the caller's value is left as it was passed in.
    if (!NT_SUCCESS(status) || verb != KSPROPERTY_TYPE_GET) return status;
    if (!inDb) {
        *value = data;
        return status;
    }
    FloatingPointScope fpu;
    if (!NT_SUCCESS(fpu.Status())) return fpu.Status();
    *value = PcDbToLevel(static_cast<LONG>(data));
    return status;
}

void CPortTopology::StoreValue(MixerControl* control, ULONG channel, ULONG value)
{
    KIRQL irql;
    KeAcquireSpinLock(&ModelLock, &irql);
    control->Values[channel] = value;
    KeReleaseSpinLock(&ModelLock, irql);
}

ULONG CPortTopology::StoredValue(const MixerControl* control, ULONG channel)
{
    KIRQL irql;
    KeAcquireSpinLock(&ModelLock, &irql);
    const ULONG value = control->Values[channel];
    KeReleaseSpinLock(&ModelLock, irql);
    return value;
}

void CPortTopology::ReadChannels(MixerControl* control, ULONG count)
{
    // A channel that cannot be read keeps its stored value. The limit of 2 is the size of Values
    // and is needed because the count may come from the line and not from the control.
    for (ULONG c = 0; c < count && c < 2; ++c) {
        ULONG value = 0;
        if (NT_SUCCESS(ControlValue(control, KSPROPERTY_TYPE_GET, c, &value))) StoreValue(control, c, value);
    }
}

// ---- Mixer calls --------------------------------------------------------------------------

NTSTATUS CPortTopology::GetLineInfo(MIXERLINEW* line, ULONG flags)
{
    MixerLine* found = nullptr;
    switch (flags & 0xF) {
    case kGetLineDestination:
        found = Destination(line->dwDestination);
        break;
    case kGetLineSource:
        if (MixerLine* d = Destination(line->dwDestination)) found = NthOf(d->Sources, line->dwSource);
        break;
    case kGetLineById:
        found = LineOf(line->dwLineID);
        break;
    // The two searches by kind report a miss as STATUS_UNSUCCESSFUL, while a miss by position or
    // id ends in STATUS_MIXER_INVALID_LINE.
    case kGetLineByComponent:
        found = FindLine([](const MixerLine* l, ULONG v) { return l->Mx.dwComponentType == v; }, line->dwComponentType);
        if (found == nullptr) return STATUS_UNSUCCESSFUL;
        break;
    case kGetLineByTarget:
        found = FindLine([](const MixerLine* l, ULONG v) { return l->Mx.Target.dwType == v; }, line->Target.dwType);
        if (found == nullptr) return STATUS_UNSUCCESSFUL;
        break;
    default:
        return STATUS_MIXER_INVALID_LINE;
    }
    if (found == nullptr) return STATUS_MIXER_INVALID_LINE;
    // Names are filled into the model before the copy, so this caller gets them and later queries
    // need no new lookup.
    RefreshNames(found);
    RtlCopyMemory(line, &found->Mx, sizeof(MIXERLINEW));
    return STATUS_SUCCESS;
}

NTSTATUS CPortTopology::GetLineControls(MIXERLINECONTROLSW* controls, ULONG flags)
{
    PC_ASSERT_PASSIVE();
    const MixerControl* first = nullptr;
    ULONG count = 1;
    switch (flags & 0xF) {
    case kGetControlsAll: {
        MixerLine* line = LineOf(controls->dwLineID);
        if (line == nullptr) return STATUS_MIXER_INVALID_LINE;
        // A caller may ask for fewer controls than the line has and gets the first ones; asking
        // for more fails. Zero is answered below with success, as LockCallerArray would refuse an
        // empty array.
        if (line->ControlCount < controls->cControls) return STATUS_MIXER_INVALID_CONTROL;
        first = line->Controls;
        count = controls->cControls;
        if (count == 0) return STATUS_SUCCESS;
        break;
    }
    case kGetControlsOneById:
        first = Control(controls->dwControlID);
        if (first == nullptr) return STATUS_MIXER_INVALID_CONTROL;
        break;
    case kGetControlsOneByType: {
        // An unknown line leaves first null, so here it is reported as an invalid control and not
        // as an invalid line.
        MixerLine* line = LineOf(controls->dwLineID);
        for (first = line != nullptr ? line->Controls : nullptr; first != nullptr; first = first->Next)
            if (first->Mx.dwControlType == controls->dwControlType) break;
        if (first == nullptr) return STATUS_MIXER_INVALID_CONTROL;
        break;
    }
    default:
        return STATUS_MIXER_INVALID_LINE;
    }
    // The caller's array holds records of the MME size, locked before use.
    if (controls->cbmxctrl != sizeof(MIXERCONTROLW)) return STATUS_INVALID_PARAMETER;
    PMDL mdl = nullptr;
    auto* out = static_cast<MIXERCONTROLW*>(LockCallerArray(controls->pamxctrl, count, sizeof(MIXERCONTROLW), &mdl));
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG i = 0;
    // The count is 1 for the two single lookups, which stops the loop after the control found
    // although its list may go on. The cast is needed because RefreshNames may write names into
    // the model.
    for (MixerControl* c = const_cast<MixerControl*>(first); c != nullptr && i < count; c = c->Next, ++i) {
        RefreshNames(c);
        RtlCopyMemory(&out[i], &c->Mx, sizeof(MIXERCONTROLW));
    }
    PcUnmapAddress(mdl);
    // A lookup by control id also tells the caller which line the control is on. The line must
    // exist here, since the same id was found through it above.
    if ((flags & 0xF) == kGetControlsOneById) controls->dwLineID = LineOfControl(controls->dwControlID)->Mx.dwLineID;
    return STATUS_SUCCESS;
}

NTSTATUS CPortTopology::GetControlDetails(MIXERCONTROLDETAILS* details, ULONG flags)
{
    PC_ASSERT_PASSIVE();
    MixerControl* control = Control(details->dwControlID);
    if (control == nullptr) return STATUS_MIXER_INVALID_CONTROL;
    // A stereo control also accepts a single channel. Reading then gives the larger of the two
    // values, and setting gives both channels the same one.
    if (details->cChannels != 1 && details->cChannels != control->Channels) return STATUS_MIXER_INVALID_VALUE;
    // Not tested for null: Control already found the id by way of this destination.
    MixerLine* destination = Destination(details->dwControlID >> 24);
    const bool mux = control->Mx.dwControlType == kControlMux;
    const ULONG sources = destination->SourceCount;
    PMDL mdl = nullptr;

    switch (flags & 0xF) {
    case kDetailsListText: {
        // Only a mux has list texts, and the caller must name the exact number of sources, as one
        // record is written for each source in list order.
        if (!mux || details->cMultipleItems != sources) return STATUS_MIXER_INVALID_VALUE;
        if (sources == 0) break;
        auto* out = static_cast<MIXERCONTROLDETAILS_LISTTEXTW*>(
            LockCallerArray(details->paDetails, sources, sizeof(MIXERCONTROLDETAILS_LISTTEXTW), &mdl));
        if (out == nullptr) return STATUS_INVALID_PARAMETER;
        ULONG i = 0;
        for (MixerLine* s = destination->Sources; s != nullptr; s = s->Next, ++i) {
            RefreshNames(s);
            RtlZeroMemory(&out[i], sizeof out[i]);
            out[i].dwParam1 = s->Mx.dwLineID;
            out[i].dwParam2 = s->Mx.dwComponentType;
            CopyText(out[i].szName, MIXER_LONG_NAME_CHARS, s->Mx.szName);
        }
        PcUnmapAddress(mdl);
        details->cbDetails = sizeof(MIXERCONTROLDETAILS_LISTTEXTW);
        return STATUS_SUCCESS;
    }
    case kDetailsValue:
        break;
    default:
        return STATUS_MIXER_INVALID_CONTROL;
    }

    if (mux) {
        if (details->cMultipleItems != sources) return STATUS_MIXER_INVALID_VALUE;
        if (sources != 0) {
            auto* out = static_cast<ULONG*>(LockCallerArray(details->paDetails, sources, sizeof(ULONG), &mdl));
            if (out == nullptr) return STATUS_INVALID_PARAMETER;
            const ULONG selected = StoredValue(control, 0);
            // The stored choice counts from 1 and the array from 0: with three sources and a
            // stored 2 the caller gets 0, 1, 0. A stored 0 marks none.
            for (ULONG i = 0; i < sources; ++i) out[i] = i + 1 == selected ? TRUE : FALSE;
            PcUnmapAddress(mdl);
        }
        details->cbDetails = sizeof(ULONG);
        details->cChannels = 1;
        return STATUS_SUCCESS;
    }
    if (details->cMultipleItems != 0) return STATUS_MIXER_INVALID_VALUE;
    // Asks the miniport first, so the answer follows changes made outside the mixer. Where a read
    // fails, the last stored value is returned.
    if (control->Mx.dwControlType != kControlPeakMeter) ReadChannels(control, control->Channels);
    const ULONG count = details->cChannels;
    auto* out = static_cast<ULONG*>(LockCallerArray(details->paDetails, count, sizeof(ULONG), &mdl));
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    if (count == control->Channels) {
        for (ULONG c = 0; c < count; ++c) out[c] = StoredValue(control, c);
    } else {
        // One value has to stand for the channels, so the largest is given: 20000 and 30000 answer
        // 30000.
        ULONG largest = 0;
        for (ULONG c = 0; c < control->Channels; ++c) {
            const ULONG v = StoredValue(control, c);
            if (v > largest) largest = v;
        }
        out[0] = largest;
    }
    PcUnmapAddress(mdl);
    details->cbDetails = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS CPortTopology::SetControlDetails(MIXERCONTROLDETAILS* details, ULONG flags)
{
    PC_ASSERT_PASSIVE();
    if ((flags & 0xF) != kDetailsValue) return STATUS_UNSUCCESSFUL;
    MixerControl* control = Control(details->dwControlID);
    if (control == nullptr) return STATUS_MIXER_INVALID_CONTROL;
    if (details->cChannels != 1 && details->cChannels != control->Channels) return STATUS_MIXER_INVALID_VALUE;
    const bool mux = control->Mx.dwControlType == kControlMux;
    const ULONG sources = Destination(details->dwControlID >> 24)->SourceCount;
    // Starting from the stored values means that a mux array with no entry set writes the present
    // choice again.
    ULONG values[2] = {StoredValue(control, 0), StoredValue(control, 1)};
    PMDL mdl = nullptr;
    if (mux) {
        if (details->cMultipleItems != sources) return STATUS_MIXER_INVALID_VALUE;
        if (sources != 0) {
            auto* in = static_cast<const ULONG*>(LockCallerArray(details->paDetails, sources, sizeof(ULONG), &mdl));
            if (in == nullptr) return STATUS_INVALID_PARAMETER;
            // The first nonzero entry wins: the array 0, 1, 1 stores 2, the second source counted
            // from 1, which is also the number of the junction's input pin.
            for (ULONG i = 0; i < sources; ++i) {
                if (in[i] == 0) continue;
                values[0] = values[1] = i + 1;
                break;
            }
            PcUnmapAddress(mdl);
        }
    } else {
        if (details->cMultipleItems != 0) return STATUS_UNSUCCESSFUL;
        const ULONG count = details->cChannels;
        auto* in = static_cast<const ULONG*>(LockCallerArray(details->paDetails, count, sizeof(ULONG), &mdl));
        if (in == nullptr) return STATUS_INVALID_PARAMETER;
        // A single value is spread over the channels: 40000 given once to a stereo control sets
        // both to 40000.
        for (ULONG c = 0; c < control->Channels; ++c) values[c] = count == control->Channels ? in[c] : in[0];
        // From here on only the local copy is used, so the caller's memory is no longer mapped
        // while the miniport's handlers run.
        PcUnmapAddress(mdl);
    }

    MixerControl* twin = control->Twin;
    for (ULONG c = 0; c < control->Channels; ++c) {
        StoreValue(control, c, values[c]);
        ULONG value = values[c];
        ControlValue(control, KSPROPERTY_TYPE_SET, c, &value);
        // The partner may have fewer channels than this control; its missing ones are passed over.
        if (twin != nullptr && c < twin->Channels) {
            StoreValue(twin, c, values[c]);
            value = values[c];
            ControlValue(twin, KSPROPERTY_TYPE_SET, c, &value);
        }
        // A mux keeps the choice as written. Other controls are read back, since the hardware may
        // round a level to its own steps, and the stored value should be what it holds. Channels
        // above c are left for their own round, as they are not set yet.
        if (mux) continue;
        ReadChannels(control, c + 1);
        if (twin != nullptr) ReadChannels(twin, c + 1);
    }
    // Sent after the last channel is written, so a listener that asks for the value on this
    // message gets the final one. The partner's id is sent too because its value has changed as
    // well.
    Broadcast(control->Mx.dwControlID);
    if (twin != nullptr) Broadcast(twin->Mx.dwControlID);
    return STATUS_SUCCESS;
}

void CPortTopology::GenerateEventList(GUID*, ULONG, BOOL, ULONG, BOOL nodeEvent, ULONG nodeId)
{
    // The miniport gets this port in its Init, before the description and the table exist, so an
    // early event must find them null and be dropped.
    if (!nodeEvent || FilterDescriptor == nullptr || NodeControlIds == nullptr) return;
    if (nodeId >= FilterDescriptor->NodeCount) return;
    const ULONG id = NodeControlIds[nodeId];
    // A node without a control has nothing a mixer client could ask for.
    if (id == kNoControl) return;
    MixerControl* control = Control(id);
    if (control == nullptr) return;
    // A mux has one choice, held in channel 0. Other controls are read for as many channels as
    // their line has.
    if (control->Mx.dwControlType == kControlMux)
        ReadChannels(control, 1);
    else
        ReadChannels(control, LineOfControl(id)->Mx.cChannels);
    // Comes after the reads, so listeners find the new values stored. It goes out even when a read
    // failed and the old value was kept.
    Broadcast(id);
}

NTSTATUS CPortTopology::RegisterConnection(IUnknown* otherPort, ULONG topologyPin, ULONG)
{
    PC_ASSERT_PASSIVE();
    IPort* port = nullptr;
    if (otherPort == nullptr || !NT_SUCCESS(otherPort->QueryInterface(IID_IPort, reinterpret_cast<void**>(&port))))
        return STATUS_INVALID_PARAMETER;
    WCHAR friendlyName[32] = {};
    ULONG length = sizeof friendlyName;
    const NTSTATUS status = PcReadDeviceParameters(port, u"FriendlyName", friendlyName, &length);
    // Gives back the reference from QueryInterface at once, before the status is tested, so that
    // success and failure both release it.
    port->Release();
    if (!NT_SUCCESS(status)) return status;
    // Terminated in any case, because a value that fills the whole buffer may come without its
    // end.
    friendlyName[MAXPNAMELEN - 1] = 0;

    // A pin can lack a line, for instance an output pin after the first of its category. That
    // counts as success, as there is no line to label.
    MixerLine* line = FindLine([](const MixerLine* l, ULONG pin) { return l->PinId == pin; }, topologyPin);
    if (line == nullptr) return STATUS_SUCCESS;
    ULONG type = 0;
    USHORT product = 0;
    const bool destination = line->Mx.dwSource == 0xFFFFFFFFUL;
    // Three kinds of line get a target: the recording destination, and the synthesizer and
    // wave-out sources. Other lines keep the mixer's own target from NewLine, and the call still
    // succeeds.
    if (destination && line->Mx.dwComponentType == kComponentWaveIn) {
        type = kTargetWaveIn;
        product = TV_MM_PRODUCT_WAVEIN;
    } else if (!destination && line->Mx.dwComponentType == kComponentSynthesizer) {
        type = kTargetMidiOut;
        product = TV_MM_PRODUCT_MIDIOUT;
    } else if (!destination && line->Mx.dwComponentType == kComponentWaveOut) {
        type = kTargetWaveOut;
        product = TV_MM_PRODUCT_WAVEOUT;
    } else {
        return STATUS_SUCCESS;
    }
    // Setting the type is what lets GetLineInfo find this line by target. The mixer's own product
    // and name are replaced with those of the connected device.
    line->Mx.Target.dwType = type;
    line->Mx.Target.dwDeviceID = 0;
    line->Mx.Target.wMid = TV_MM_MANUFACTURER_ID;
    line->Mx.Target.wPid = product;
    line->Mx.Target.vDriverVersion = TV_MM_DRIVER_VERSION;
    CopyText(line->Mx.Target.szPname, MAXPNAMELEN, friendlyName);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CreatePortTopology(IPort** Out) { return PcCreatePort<CPortTopology>(Out); }
