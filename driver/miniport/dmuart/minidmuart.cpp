// The DirectMusic external MIDI miniport: its filter (two render stream
// pins, a capture stream pin, their bridges and two synthesizer nodes), its
// synthesizer properties, and the creation of its streams.
#include "dmuartobj.h"

#include "midipins.h"
#include "portbase.h"
#include "tvfeatures.h"

namespace {

// The four ids differ only in the last digits of their first group, so compare them in full before
// changing one. The first two name pins in BuildDescriptor; the kSynthClass pair goes out as the
// Guid of the synthesizer capabilities, picked by node.
TV_DEFINE_GUID(KSAUDFNAME_DMUSIC_MPU_OUT, 0xA4DF0EB5, 0xBAC9, 0x11D2, 0xB7, 0xA8, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);
TV_DEFINE_GUID(KSAUDFNAME_DMUSIC_MPU_IN, 0xB2EC0A7D, 0xBAC9, 0x11D2, 0xB7, 0xA8, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);
TV_DEFINE_GUID(kSynthClassOut, 0xD3F0CE1C, 0xFFFC, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);
TV_DEFINE_GUID(kSynthClassIn, 0xD3F0CE1D, 0xFFFC, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);

const ULONG G = KSPROPERTY_TYPE_GET, S = KSPROPERTY_TYPE_SET, B = KSPROPERTY_TYPE_BASICSUPPORT;
// One table serves two ends: the nodes' automation table routes requests by it, and
// BasicSupportHandler_Synth reads the flags back out as its answer. The flags must therefore agree
// with the verbs the two handlers accept for each id; an id flagged for get only, such as 2, is
// refused on a set.
const PCPROPERTY_ITEM kSynthProperties[] = {
    {&KSPROPSETID_Synth, 0, G | S | B, CDmUartPropertyHandlers::PropertyHandler_Synth},
    {&KSPROPSETID_Synth, 1, G | S | B, CDmUartPropertyHandlers::PropertyHandler_Synth},
    {&KSPROPSETID_Synth, 2, G | B, CDmUartPropertyHandlers::PropertyHandler_Synth},
    {&KSPROPSETID_Synth, 3, G | B, CDmUartPropertyHandlers::PropertyHandler_Synth},
    {&KSPROPSETID_Synth, 4, G | S | B, CDmUartPropertyHandlers::PropertyHandler_Synth},
    {&KSPROPSETID_Synth, 5, G | S | B, CDmUartPropertyHandlers::PropertyHandler_Synth},
    {&KSPROPSETID_Synth, 6, G | B, CDmUartPropertyHandlers::PropertyHandler_Synth},
    {&KSPROPSETID_Synth_Dls, 0, G | B, CDmUartPropertyHandlers::PropertyHandler_Synth_Dls},
    {&KSPROPSETID_Synth_Dls, 1, S | B, CDmUartPropertyHandlers::PropertyHandler_Synth_Dls},
    {&KSPROPSETID_Synth_Dls, 2, S | B, CDmUartPropertyHandlers::PropertyHandler_Synth_Dls},
    {&KSPROPSETID_Synth_Dls, 3, G | B, CDmUartPropertyHandlers::PropertyHandler_Synth_Dls},
};
// The property count is computed from the array, here 11, so a new row needs no change. The zeros
// and nulls that follow declare no methods and no events.
const PCAUTOMATION_TABLE kSynthAutomation = {sizeof(PCPROPERTY_ITEM),
                                             sizeof(kSynthProperties) / sizeof(PCPROPERTY_ITEM),
                                             kSynthProperties,
                                             0,
                                             0,
                                             nullptr,
                                             0,
                                             0,
                                             nullptr,
                                             0};
// The position in this array is the node number that arrives in a request's Node field: 0 lies on
// the output path, 1 on the capture path. Both share one automation table, so the handlers tell
// them apart by that number.
const PCNODE_DESCRIPTOR kNodes[] = {{0, &kSynthAutomation, &KSNODETYPE_SYNTHESIZER, &KSAUDFNAME_MIDI_NODE},
                                    {0, &kSynthAutomation, &KSNODETYPE_SYNTHESIZER, nullptr}};
// Each row reads from node, from pin, to node, to pin, and PCFILTER_NODE means the pin belongs to
// the filter itself. On the nodes, pin 1 is the input and pin 0 the output. Filter pin 0 goes
// straight to bridge pin 2, pin 1 reaches the same bridge through node 0, and bridge pin 4 feeds
// capture pin 3 through node 1. The filter pin numbers are the row numbers of specs in
// BuildDescriptor.
const PCCONNECTION_DESCRIPTOR kConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 2},
                                                {PCFILTER_NODE, 1, 0, 1},
                                                {0, 0, PCFILTER_NODE, 2},
                                                {PCFILTER_NODE, 4, 1, 1},
                                                {1, 0, PCFILTER_NODE, 3}};
const GUID kCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE};
const GUID* const kMidi[] = {&KSDATAFORMAT_SUBTYPE_MIDI};
const GUID* const kDirectMusic[] = {&KSDATAFORMAT_SUBTYPE_DIRECTMUSIC};
const GUID* const kBoth[] = {&KSDATAFORMAT_SUBTYPE_MIDI, &KSDATAFORMAT_SUBTYPE_DIRECTMUSIC};

// A get needs `size` bytes: else the length asked for and BUFFER_TOO_SMALL.
bool GetRoom(PPCPROPERTY_REQUEST r, ULONG size, NTSTATUS* status)
{
    // A null Value counts as no room whatever ValueSize claims, so a caller may ask for the length
    // with no buffer at all.
    if (r->ValueSize >= size && r->Value != nullptr) return true;
    r->ValueSize = size;
    *status = STATUS_BUFFER_TOO_SMALL;
    return false;
}

NTSTATUS Answer(PPCPROPERTY_REQUEST r, const void* value, ULONG size)
{
    NTSTATUS status = STATUS_SUCCESS;
    // A buffer that is too small is not partly filled: either all of the value is copied and
    // ValueSize says how much, or nothing is and ValueSize says how much is needed.
    if (!GetRoom(r, size, &status)) return status;
    RtlCopyMemory(r->Value, value, size);
    r->ValueSize = size;
    return STATUS_SUCCESS;
}

CMiniportDmUartQ7X* MiniportOf(PPCPROPERTY_REQUEST r)
{
    // The cast goes down through IMiniportDMus because that is the base
    // NonDelegatingQueryInterface answers IID_IUnknown with. The class also derives from
    // IPowerNotify, and a cast by way of another base would yield a different address.
    return r->MajorTarget != nullptr ? static_cast<CMiniportDmUartQ7X*>(static_cast<IMiniportDMus*>(r->MajorTarget))
                                     : nullptr;
}

CMiniportDmUartStreamQ7X* StreamOf(PPCPROPERTY_REQUEST r)
{
    // The stream is reached through its IMXF base for the same reason. A request made on the
    // filter and not on a pin has no minor target, so callers must be ready for null.
    return r->MinorTarget != nullptr ? static_cast<CMiniportDmUartStreamQ7X*>(static_cast<IMXF*>(r->MinorTarget))
                                     : nullptr;
}

}  // namespace

// ---- Properties ------------------------------------------------------------------------------

NTSTATUS CDmUartPropertyHandlers::BasicSupportHandler_Synth(PPCPROPERTY_REQUEST r)
{
    if (r->ValueSize < sizeof(ULONG) || r->Value == nullptr) {
        r->ValueSize = sizeof(ULONG);
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Set and id are compared together because the two sets reuse the same ids: id 0 is get and
    // set in KSPROPSETID_Synth but get only in KSPROPSETID_Synth_Dls. Since the table holds both
    // sets, both handlers can send their basic support requests here.
    for (const PCPROPERTY_ITEM& item : kSynthProperties)
        if (r->PropertyItem != nullptr && *item.Set == *r->PropertyItem->Set && item.Id == r->PropertyItem->Id) {
            *static_cast<ULONG*>(r->Value) = item.Flags;
            r->ValueSize = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS CDmUartPropertyHandlers::PropertyHandler_Synth(PPCPROPERTY_REQUEST r)
{
    // These properties belong to the synthesizer nodes, so a request aimed at the filter as a
    // whole is turned away before the verb is looked at.
    if (r == nullptr || r->PropertyItem == nullptr || r->Node == PCFILTER_NODE) return STATUS_INVALID_PARAMETER;
    if (r->Verb == KSPROPERTY_TYPE_BASICSUPPORT) return BasicSupportHandler_Synth(r);
    const ULONG id = r->PropertyItem->Id;
    if (r->Verb == KSPROPERTY_TYPE_SET) {
        // A set checks only that the buffer is large enough, 8 bytes for id 5 and 4 for the
        // others, and stores nothing. A later get still answers the constants below: 0 for ids 0,
        // 1 and 5, and 1 for id 4.
        const ULONG need = id == 5 ? 8 : 4;
        if (id == 0 || id == 1 || id == 4 || id == 5)
            return r->ValueSize >= need && r->Value != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (r->Verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = STATUS_SUCCESS;
    switch (id) {
    case 0:
    case 1: {
        const ULONG zero = 0;
        return Answer(r, &zero, sizeof zero);
    }
    case 2: {
        // The room is checked before anything is gathered, so a caller asking for the length gets
        // it without the miniport being touched.
        if (!GetRoom(r, sizeof(SYNTHCAPS), &status)) return status;
        CMiniportDmUartQ7X* miniport = MiniportOf(r);
        SYNTHCAPS caps = {};
        // Node 0 is the output synthesizer; the only other node, 1, is the capture one.
        caps.Guid = r->Node == 0 ? kSynthClassOut : kSynthClassIn;
        caps.Flags = SYNTH_PC_EXTERNAL;
        caps.MaxChannelGroups = 1;
        caps.MaxVoices = 0xFFFFFFFF;
        caps.MaxAudioChannels = 0xFFFFFFFF;
        if (miniport != nullptr) {
            // At most 127 characters are copied, and the cleared structure supplies the
            // terminating zero after them. InitSteps ends the source at index 127 as well.
            for (ULONG i = 0; i < 127 && miniport->Description()[i] != 0; ++i)
                caps.Description[i] = miniport->Description()[i];
        }
        return Answer(r, &caps, sizeof caps);
    }
    case 3: {
        if (!GetRoom(r, sizeof(SYNTH_PORTPARAMS), &status)) return status;
        CMiniportDmUartQ7X* miniport = MiniportOf(r);
        CMiniportDmUartStreamQ7X* stream = StreamOf(r);
        // The wanted parameters come as instance data and the granted ones go back as the value,
        // so both buffers have to hold a full SYNTH_PORTPARAMS. The stream decides what is
        // granted, hence the request must have been made on a pin.
        if (miniport == nullptr || stream == nullptr || r->InstanceSize < sizeof(SYNTH_PORTPARAMS) ||
            r->Instance == nullptr)
            return STATUS_INVALID_PARAMETER;
        SYNTH_PORTPARAMS granted;
        stream->GetPortParams(static_cast<const SYNTH_PORTPARAMS*>(r->Instance), &granted);
        return Answer(r, &granted, sizeof granted);
    }
    case 4: {
        const ULONG one = 1;
        return Answer(r, &one, sizeof one);
    }
    case 5: {
        const ULONGLONG zero = 0;
        return Answer(r, &zero, sizeof zero);
    }
    case 6: {
        if (!GetRoom(r, sizeof(REFERENCE_TIME), &status)) return status;
        CMiniportDmUartStreamQ7X* stream = StreamOf(r);
        REFERENCE_TIME now = 0;
        // Without a stream or its clock the caller still finds a time of 0 in the buffer along
        // with the error. The result of Answer can be dropped here because GetRoom has already
        // passed for the same size.
        if (stream == nullptr || stream->Clock() == nullptr) {
            Answer(r, &now, sizeof now);
            return STATUS_INVALID_PARAMETER;
        }
        stream->Clock()->GetTime(&now);
        return Answer(r, &now, sizeof now);
    }
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS CDmUartPropertyHandlers::PropertyHandler_Synth_Dls(PPCPROPERTY_REQUEST r)
{
    if (r == nullptr || r->PropertyItem == nullptr || r->Node == PCFILTER_NODE) return STATUS_INVALID_PARAMETER;
    // The shared handler finds these properties too, as it searches by the set of the request's
    // own item.
    if (r->Verb == KSPROPERTY_TYPE_BASICSUPPORT) return BasicSupportHandler_Synth(r);
    const ULONG id = r->PropertyItem->Id;
    if (r->Verb == KSPROPERTY_TYPE_GET && id == 0) return STATUS_SUCCESS;
    if (r->Verb == KSPROPERTY_TYPE_GET && id == 3) {
        const ULONG zero = 0;
        return Answer(r, &zero, sizeof zero);
    }
    // Both sets are accepted without their data being looked at.
    if (r->Verb == KSPROPERTY_TYPE_SET && (id == 1 || id == 2)) return STATUS_SUCCESS;
    return STATUS_INVALID_DEVICE_REQUEST;
}

// ---- Miniport --------------------------------------------------------------------------------

NTSTATUS STDMETHODCALLTYPE CMiniportDmUartQ7X::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    // IUnknown, IMiniport and IMiniportDMus are all answered with the same base pointer, so
    // repeated queries for IUnknown agree, as COM demands, and MiniportOf can cast back from it.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportDMus))
        return PcAnswerQuery(static_cast<IMiniportDMus*>(this), true, out);
    if (IsEqualGUID(iid, IID_IPowerNotify)) return PcAnswerQuery(static_cast<IPowerNotify*>(this), true, out);
    return PcAnswerQuery(nullptr, false, out);
}

CMiniportDmUartQ7X::~CMiniportDmUartQ7X()
{
    // The ranges of the stream pins are this object's own pool memory and ReleaseAll does not
    // cover them. Bridge pins pass through the loop unharmed, since their range is static.
    for (PCPIN_DESCRIPTOR& pin : m_pins) MidiFreeDataRanges(&pin);
    ReleaseAll();
}

void CMiniportDmUartQ7X::ReleaseAll()
{
    // This runs after a failed Init and again from the destructor, so each pointer has to be left
    // null or the second pass would release it twice. The port goes last, after the service group
    // that was registered with it.
    PcReleaseAndClear(m_in);
    PcReleaseAndClear(m_out);
    PcReleaseAndClear(m_adapter);
    PcReleaseAndClear(m_serviceGroup);
    PcReleaseAndClear(m_port);
}

NTSTATUS STDMETHODCALLTYPE CMiniportDmUartQ7X::GetDescription(const PCFILTER_DESCRIPTOR** description)
{
    *description = &m_filter;
    // The descriptor lives inside the miniport and is filled by BuildDescriptor during Init, so it
    // means something only after Init has succeeded and only as long as the miniport exists.
    return STATUS_SUCCESS;
}

void STDMETHODCALLTYPE CMiniportDmUartQ7X::PowerChangeNotify(POWER_STATE state)
{
    PcPortPowerChange(&m_powerState, state, nullptr);
}

void CMiniportDmUartQ7X::NotifyPort()
{
    // The port pointer is null before Init and after ReleaseAll; a notification at those times is
    // dropped.
    if (m_port != nullptr) m_port->Notify(m_serviceGroup);
}

NTSTATUS STDMETHODCALLTYPE CMiniportDmUartQ7X::Init(IUnknown* unknownAdapter, IResourceList* resources, IPortDMus* port,
                                                    IServiceGroup** serviceGroup)
{
    PC_ASSERT_PASSIVE();
    // The service group is passed by its address because it does not exist yet: MidiInit stores
    // the port, InitSteps then creates the group, and only afterwards does MidiInit read the
    // pointer to hand out a second reference.
    return MidiInit(
        unknownAdapter, port, &m_port, &m_serviceGroup, serviceGroup,
        [&](IDeviceInstaller* installer) { return InitSteps(installer, resources); }, [&] { ReleaseAll(); });
}

NTSTATUS CMiniportDmUartQ7X::InitSteps(IDeviceInstaller* installer, IResourceList* resources)
{
    NTSTATUS status = MidiAdapterAndServiceGroup(installer, m_port, &m_adapter, &m_deviceObject, &m_serviceGroup);
    if (!NT_SUCCESS(status)) return status;
    m_powerState = PowerDeviceD0;
    // Exactly one port range, at most one interrupt and nothing else is accepted. One port and one
    // interrupt make 2 entries and match the sum; a further DMA entry makes 3 against 2 and fails
    // the start.
    if (resources == nullptr || resources->NumberOfEntriesOfType(CmResourceTypePort) != 1 ||
        resources->NumberOfEntriesOfType(CmResourceTypeInterrupt) > 1 ||
        resources->NumberOfEntries() != resources->NumberOfEntriesOfType(CmResourceTypePort) +
                                            resources->NumberOfEntriesOfType(CmResourceTypeInterrupt))
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    status = MidiQueryDevices(installer, &m_out, &m_in);
    if (!NT_SUCCESS(status)) return status;
    // Both devices must be in hand by now, because their capabilities shape the pins.
    status = BuildDescriptor();
    if (!NT_SUCCESS(status)) return status;
    // The description is optional, so the result is not checked. The last element is forced to
    // zero because a text filling the whole buffer might come without an end.
    installer->GetFeature(FEATUREUID_DeviceDescription, m_description, sizeof m_description);
    m_description[127] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportDmUartQ7X::BuildDescriptor()
{
    HAMIDIDEVCAPS outCaps = {}, inCaps = {};
    if (FAILED(m_out->GetDeviceCaps(&outCaps)) || FAILED(m_in->GetDeviceCaps(&inCaps))) return STATUS_UNSUCCESSFUL;
    // One row describes one pin. A row without capabilities is a bridge and uses nothing but its
    // flow.
    struct PinSpec {
        const HAMIDIDEVCAPS* caps;  // null: a bridge
        KSPIN_DATAFLOW flow;
        const GUID* const* subtypes;
        ULONG ranges;
        const GUID* name;
    };
    // The order fixes the pin numbers that kConnections refers to: MIDI render, DirectMusic
    // render, render bridge, capture, capture bridge. Render pins offer one format each, while the
    // single capture pin offers both.
    const PinSpec specs[5] = {{&outCaps, KSPIN_DATAFLOW_IN, kMidi, 1, &KSAUDFNAME_MIDI},
                              {&outCaps, KSPIN_DATAFLOW_IN, kDirectMusic, 1, &KSAUDFNAME_DMUSIC_MPU_OUT},
                              {nullptr, KSPIN_DATAFLOW_OUT, nullptr, 0, nullptr},
                              {&inCaps, KSPIN_DATAFLOW_OUT, kBoth, 2, &KSAUDFNAME_DMUSIC_MPU_IN},
                              {nullptr, KSPIN_DATAFLOW_IN, nullptr, 0, nullptr}};
    for (ULONG i = 0; i < 5; ++i) {
        PCPIN_DESCRIPTOR* pin = &m_pins[i];
        // Old ranges must be freed before the descriptor is cleared or turned into a bridge, since
        // either step overwrites the only pointer to them.
        MidiFreeDataRanges(pin);
        if (specs[i].caps == nullptr) {
            MidiBridgePin(pin, specs[i].flow);
            continue;
        }
        *pin = {};
        pin->KsPinDescriptor.DataFlow = specs[i].flow;
        pin->KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
        pin->KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
        pin->KsPinDescriptor.Name = specs[i].name;
        // This comes after the clearing because it fills in only the instance limits and the
        // ranges, and leaves the other fields as they are. The minimum of 0 lets the filter run
        // with the pin unopened.
        MidiStreamPinFromCaps(pin, *specs[i].caps, 0, specs[i].subtypes, specs[i].ranges);
    }
    // The counts are written out: 5 pins, 2 nodes, 5 connections and 3 categories. They must be
    // changed together with the arrays they describe.
    m_filter = {
        0, nullptr,    sizeof(PCPIN_DESCRIPTOR), 5, m_pins, sizeof(PCNODE_DESCRIPTOR), 2, kNodes, 5, kConnections,
        3, kCategories};
    return STATUS_SUCCESS;
}

NTSTATUS STDMETHODCALLTYPE CMiniportDmUartQ7X::NewStream(IMXF** stream, IUnknown* outer, POOL_TYPE poolType, ULONG,
                                                         DMUS_STREAM_TYPE type, KSDATAFORMAT*,
                                                         IServiceGroup** serviceGroup, IAllocatorMXF* allocator,
                                                         IMasterClock* clock, ULONGLONG* preroll)
{
    *stream = nullptr;
    // The optional outputs are cleared up front so that a failure leaves no stale pointer with the
    // caller.
    if (serviceGroup != nullptr) *serviceGroup = nullptr;
    if (preroll != nullptr) *preroll = 0;
    auto* object = PcNewObject<CMiniportDmUartStreamQ7X>(poolType, outer);
    if (object == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // This reference belongs to the routine itself and keeps the stream alive through Init. The
    // release at the end drops it, which destroys a stream whose Init failed and leaves a good one
    // to the caller's reference.
    object->NonDelegatingAddRef();
    NTSTATUS status = object->Init(this, type, allocator, clock);
    if (NT_SUCCESS(status)) {
        *stream = object;
        object->AddRef();
        // Only capture needs the group, through which NotifyPort tells the port that there is
        // input to service. The port gets its own reference, separate from the one the miniport
        // keeps.
        if (type == DMUS_STREAM_MIDI_CAPTURE && serviceGroup != nullptr && m_serviceGroup != nullptr) {
            m_serviceGroup->AddRef();
            *serviceGroup = m_serviceGroup;
        }
    }
    object->NonDelegatingRelease();
    return status;
}

NTSTATUS CreateMiniportDmUartQ7X(IUnknown** unknown, REFCLSID, IUnknown* outer, POOL_TYPE poolType)
{
    return PcCreateMiniport<CMiniportDmUartQ7X, IMiniportDMus>(unknown, outer, poolType);
}
