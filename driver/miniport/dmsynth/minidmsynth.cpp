// The DirectMusic synthesizer miniport: a DirectMusic render pin into the
// card's wavetable engine and its bridge, one synthesizer node with the
// DirectMusic synthesizer property sets; the device is registered with the
// bank manager, whose per-device interface takes the DLS downloads.
#include "dmsynthobj.h"

#include "midipins.h"
#include "portbase.h"
#include "tvfeatures.h"

namespace {

TV_DEFINE_GUID(KSCATEGORY_WDMAUD_USE_PIN_NAME, 0x47A4FA20, 0xA251, 0x11D1, 0xA0, 0x50, 0x00, 0x00, 0xF8, 0x00, 0x47,
               0x88);

// Each miniport's synthesizer GUID differs: the first word of the class id
// plus the number of miniports that came before.
volatile LONG gInstances = 0;

// The flags serve twice: Common tests the verb against them and also returns them as the basic
// support answer. An item with G | S | B answers 0x203, one with G | B answers 0x201.
const ULONG G = KSPROPERTY_TYPE_GET, S = KSPROPERTY_TYPE_SET, B = KSPROPERTY_TYPE_BASICSUPPORT;
using H = CDmSynthPropertyHandlers;
// clang-format off
const PCPROPERTY_ITEM kProperties[] = {
    {&GUID_DMUS_PROP_GM_Hardware, 0, G | B, H::PropertyHandler_Support},
    {&GUID_DMUS_PROP_GS_Hardware, 0, G | B, H::PropertyHandler_Support},
    {&GUID_DMUS_PROP_XG_Hardware, 0, G | B, H::PropertyHandler_Support},
    {&GUID_DMUS_PROP_DLS1, 0, G | B, H::PropertyHandler_Support},
    {&GUID_DMUS_PROP_DLS2, 0, G | B, H::PropertyHandler_Support},
    {&GUID_DMUS_PROP_INSTRUMENT2, 0, G | B, H::PropertyHandler_Support},
    {&GUID_DMUS_PROP_XG_Capable, 0, G | B, H::PropertyHandler_Support},
    {&GUID_DMUS_PROP_GS_Capable, 0, G | B, H::PropertyHandler_Support},
    {&GUID_DMUS_PROP_Effects, 0, G | S | B, H::PropertyHandler_Effects},
    {&KSPROPSETID_Synth, 0, G | S | B, H::PropertyHandler_Synth},  // volume
    {&KSPROPSETID_Synth, 1, G | S | B, H::PropertyHandler_Synth},  // volume boost
    {&KSPROPSETID_Synth, 4, G | S | B, H::PropertyHandler_Synth},  // channel groups
    {&KSPROPSETID_Synth, 5, G | S | B, H::PropertyHandler_Synth},  // voice priority
    {&KSPROPSETID_Synth, 2, G | B, H::PropertyHandler_Synth},      // caps
    {&KSPROPSETID_Synth, 3, G | B, H::PropertyHandler_Synth},      // port parameters
    {&KSPROPSETID_Synth, 6, G | B, H::PropertyHandler_Synth},      // latency clock
    {&KSPROPSETID_Synth, 7, G | B, H::PropertyHandler_Synth},      // running statistics
    {&KSPROPSETID_Synth_Dls, 0, G | B, H::PropertyHandler_Synth_Dls},  // download
    {&KSPROPSETID_Synth_Dls, 3, G | B, H::PropertyHandler_Synth_Dls},  // append
    {&KSPROPSETID_Synth_Dls, 4, G | B, H::PropertyHandler_Synth_Dls},  // wave format
    {&KSPROPSETID_Synth_Dls, 1, S | B, H::PropertyHandler_Synth_Dls},  // unload
    {&KSPROPSETID_Synth_Dls, 2, S | B, H::PropertyHandler_Synth_Dls},  // compact
};
// clang-format on
const PCAUTOMATION_TABLE kAutomation = {sizeof(PCPROPERTY_ITEM),
                                        sizeof(kProperties) / sizeof(PCPROPERTY_ITEM),
                                        kProperties,
                                        0,
                                        0,
                                        nullptr,
                                        0,
                                        0,
                                        nullptr,
                                        0};
// The filter's single node, carrying the property table; requests addressed to the filter itself
// are refused by Common.
const PCNODE_DESCRIPTOR kNodes[] = {{0, &kAutomation, &KSNODETYPE_SYNTHESIZER, &KSAUDFNAME_MIDI_NODE}};
// Filter pin 0 feeds pin 1 of node 0, and pin 0 of that node feeds filter pin 1. The pin numbers
// are the indexes of m_pins, so the order there must stay stream first, bridge second.
const PCCONNECTION_DESCRIPTOR kConnections[] = {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}};
const GUID kCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSNODETYPE_SYNTHESIZER};
const GUID* const kDirectMusic[] = {&KSDATAFORMAT_SUBTYPE_DIRECTMUSIC};

// Finds the table row by the set's GUID value and the id, not by the address of the GUID. Null
// means that the pair is not in kProperties.
const PCPROPERTY_ITEM* ItemOf(PPCPROPERTY_REQUEST r)
{
    for (const PCPROPERTY_ITEM& item : kProperties)
        if (*item.Set == *r->PropertyItem->Set && item.Id == r->PropertyItem->Id) return &item;
    return nullptr;
}

// The rules every handler keeps: requests to the filter rather than the
// node are refused; basic support answers the item's access flags; a verb
// an item does not list is refused. True when the request is answered.
bool Common(PPCPROPERTY_REQUEST r, NTSTATUS* status)
{
    // PropertyItem is tested before ItemOf, which reads through it without a check of its own.
    if (r == nullptr || r->PropertyItem == nullptr || r->Node == PCFILTER_NODE) {
        *status = STATUS_INVALID_PARAMETER;
        return true;
    }
    const PCPROPERTY_ITEM* item = ItemOf(r);
    // Basic support is tested as a bit and comes first, so it is answered even when other bits are
    // set. The access flags are the only value returned, and a short buffer learns the size
    // needed.
    if (r->Verb & B) {
        if (item == nullptr) {
            *status = STATUS_INVALID_DEVICE_REQUEST;
        } else if (r->ValueSize < sizeof(ULONG) || r->Value == nullptr) {
            r->ValueSize = sizeof(ULONG);
            *status = STATUS_BUFFER_TOO_SMALL;
        } else {
            *static_cast<ULONG*>(r->Value) = item->Flags;
            r->ValueSize = sizeof(ULONG);
            *status = STATUS_SUCCESS;
        }
        return true;
    }
    // The verb must equal get or set exactly; a request with further bits is refused. A set of the
    // latency clock, for instance, fails on the last test, as its row has only G | B.
    if (item == nullptr || (r->Verb != G && r->Verb != S) || (item->Flags & r->Verb) == 0) {
        *status = STATUS_INVALID_DEVICE_REQUEST;
        return true;
    }
    // The handler goes on from here knowing that the item exists and that the verb is one its row
    // allows; status has not been written.
    return false;
}

// The cast passes through IMiniportDMus, the interface NonDelegatingQueryInterface answers for
// IUnknown. The class has several bases, so a direct cast from another interface pointer could
// yield a wrong address.
CMiniportDmSynthQ7X* MiniportOf(PPCPROPERTY_REQUEST r)
{
    return r->MajorTarget != nullptr ? static_cast<CMiniportDmSynthQ7X*>(static_cast<IMiniportDMus*>(r->MajorTarget))
                                     : nullptr;
}

// As with MiniportOf, the cast goes by way of the interface that was handed out, here the IMXF
// from NewStream. Null means that the request names no stream, and the handlers refuse it.
CMiniportDmSynthStreamQ7X* StreamOf(PPCPROPERTY_REQUEST r)
{
    return r->MinorTarget != nullptr ? static_cast<CMiniportDmSynthStreamQ7X*>(static_cast<IMXF*>(r->MinorTarget))
                                     : nullptr;
}

}  // namespace

// ---- Property handlers -------------------------------------------------------------------------

NTSTATUS DmAnswerValue(PPCPROPERTY_REQUEST r, const void* value, ULONG size)
{
    // A caller may pass no buffer to learn the size and then ask again. On success ValueSize
    // becomes the number of bytes written, even when the buffer was larger.
    if (r->ValueSize < size || r->Value == nullptr) {
        r->ValueSize = size;
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(r->Value, value, size);
    r->ValueSize = size;
    return STATUS_SUCCESS;
}

NTSTATUS CDmSynthPropertyHandlers::PropertyHandler_Support(PPCPROPERTY_REQUEST r)
{
    // Tested ahead of Common, which would answer an unlisted item with
    // STATUS_INVALID_DEVICE_REQUEST. Null or filter requests fall through to Common, which refuses
    // them.
    if (r != nullptr && r->PropertyItem != nullptr && r->Node != PCFILTER_NODE && ItemOf(r) == nullptr)
        return STATUS_INVALID_PARAMETER;  // a set this handler does not answer
    NTSTATUS status;
    if (Common(r, &status)) return status;
    const GUID& set = *r->PropertyItem->Set;
    // The sets named here answer TRUE; the others routed to this handler, the three hardware sets
    // and XG capable, answer FALSE with a success status. A new row for this handler answers FALSE
    // until it is added here.
    const BOOL supported = set == GUID_DMUS_PROP_GS_Capable || set == GUID_DMUS_PROP_DLS1 ||
                           set == GUID_DMUS_PROP_DLS2 || set == GUID_DMUS_PROP_INSTRUMENT2;
    return DmAnswerValue(r, &supported, sizeof supported);
}

NTSTATUS CDmSynthPropertyHandlers::PropertyHandler_Effects(PPCPROPERTY_REQUEST r)
{
    NTSTATUS status;
    if (Common(r, &status)) return status;
    CMiniportDmSynthStreamQ7X* stream = StreamOf(r);
    return stream != nullptr ? stream->EffectsRequest(r) : STATUS_INVALID_PARAMETER;
}

NTSTATUS CDmSynthPropertyHandlers::PropertyHandler_Synth(PPCPROPERTY_REQUEST r)
{
    NTSTATUS status;
    if (Common(r, &status)) return status;
    // The caps belong to the device, so they come from the miniport and need no stream; the
    // remaining ids need one.
    if (r->PropertyItem->Id == 2) {
        CMiniportDmSynthQ7X* miniport = MiniportOf(r);
        if (miniport == nullptr) return STATUS_INVALID_PARAMETER;
        SYNTHCAPS caps = {};
        caps.Guid = miniport->SynthGuid();
        caps.Flags = 0x81;
        caps.MemorySize = 0x7FFFFFFF;
        // These three must match the limits that AdjustPortParams applies in the stream.
        caps.MaxChannelGroups = 64;
        caps.MaxVoices = 64;
        caps.MaxAudioChannels = 64;
        caps.EffectFlags = 2;
        // Copies the whole field rather than stopping at the terminator, so the caps field must
        // not be larger than the miniport's array of 128 characters.
        RtlCopyMemory(caps.Description, miniport->Description(), sizeof caps.Description);
        return DmAnswerValue(r, &caps, sizeof caps);
    }
    CMiniportDmSynthStreamQ7X* stream = StreamOf(r);
    return stream != nullptr ? stream->SynthRequest(r) : STATUS_INVALID_PARAMETER;
}

// Ids 2, 3 and 4 are answered from constants and work without a stream. Download and unload need
// one, because the ids of live downloads belong to the stream that made them.
NTSTATUS CDmSynthPropertyHandlers::PropertyHandler_Synth_Dls(PPCPROPERTY_REQUEST r)
{
    NTSTATUS status;
    if (Common(r, &status)) return status;
    switch (r->PropertyItem->Id) {
    case 2:  // compact
        return STATUS_SUCCESS;
    case 3: {  // append
        const ULONG append = 1;
        return DmAnswerValue(r, &append, sizeof append);
    }
    case 4: {  // wave format
        // PCM, 2 channels of 16 bits at 48000 Hz: a frame takes 2 x 16 / 8 = 4 bytes, and a second
        // 48000 x 4 = 192000. The derived fields must follow when the rate or the sample size
        // changes.
        const WAVEFORMATEX format = {1, 2, 48000, 192000, 4, 16, 0};
        return DmAnswerValue(r, &format, sizeof format);
    }
    default:
        break;
    }
    CMiniportDmSynthStreamQ7X* stream = StreamOf(r);
    if (stream == nullptr) return STATUS_INVALID_PARAMETER;
    // Download is a get because it returns the new id in the value; after the switch and the table
    // check the only other id left is 1, unload.
    return r->PropertyItem->Id == 0 ? stream->HandleDlsDownload(r) : stream->HandleDlsUnload(r);
}

// ---- Filter descriptor -------------------------------------------------------------------------

CDmSynthFilterDescriptor::~CDmSynthFilterDescriptor()
{
    MidiFreeDataRanges(&m_pins[0]);
    PcReleaseAndClear(m_device);
}

// Builds pin 0 from the device's capabilities and pin 1 as its bridge. What an earlier call left
// is released first, so the call can be repeated. On failure the device reference stays until the
// next call or the destructor.
NTSTATUS CDmSynthFilterDescriptor::Initialize(IhaMidiOutDevice* device)
{
    PcReleaseAndClear(m_device);
    MidiFreeDataRanges(&m_pins[0]);
    m_device = device;
    if (m_device != nullptr) m_device->AddRef();
    HAMIDIDEVCAPS caps = {};
    if (m_device == nullptr || FAILED(m_device->GetDeviceCaps(&caps))) return STATUS_UNSUCCESSFUL;
    PCPIN_DESCRIPTOR& stream = m_pins[0];
    stream = {};
    stream.KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_IN;
    stream.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    stream.KsPinDescriptor.Category = &KSCATEGORY_WDMAUD_USE_PIN_NAME;
    stream.KsPinDescriptor.Name = &KSAUDFNAME_MIDI_NODE;
    // The last two arguments are the list of subtypes and its length; an entry added to
    // kDirectMusic needs the count raised.
    MidiStreamPinFromCaps(&stream, caps, 1, kDirectMusic, 1);
    MidiBridgePin(&m_pins[1], KSPIN_DATAFLOW_OUT);
    m_pins[1].KsPinDescriptor.Name = &KSAUDFNAME_MIDI_NODE;
    // The counts 2, 1, 2 and 3 are those of m_pins, kNodes, kConnections and kCategories and must
    // change with them. The filter points into this object's own m_pins, so a descriptor must not
    // be copied or moved once it is in use.
    m_filter = {
        0, nullptr,    sizeof(PCPIN_DESCRIPTOR), 2, m_pins, sizeof(PCNODE_DESCRIPTOR), 1, kNodes, 2, kConnections,
        3, kCategories};
    return STATUS_SUCCESS;
}

// ---- Miniport ----------------------------------------------------------------------------------

NTSTATUS STDMETHODCALLTYPE CMiniportDmSynthQ7X::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportDMus))
        return PcAnswerQuery(static_cast<IMiniportDMus*>(this), true, out);
    if (IsEqualGUID(iid, IID_IPowerNotify)) return PcAnswerQuery(static_cast<IPowerNotify*>(this), true, out);
    return PcAnswerQuery(nullptr, false, out);
}

CMiniportDmSynthQ7X::~CMiniportDmSynthQ7X() { ReleaseAll(); }

// The card first lets go of the per-device interface, then the bank
// manager forgets the device.
void CMiniportDmSynthQ7X::ReleaseAll()
{
    if (m_managementHandedOver && m_extension != nullptr) m_extension->SetPresetSampleMgmt(nullptr, 0, 0);
    m_managementHandedOver = false;
    // Needs both pointers, so it comes before either is released.
    if (m_management != nullptr && m_register != nullptr) m_register->UnRegister(m_management);
    PcReleaseAndClear(m_management);
    PcReleaseAndClear(m_register);
    PcReleaseAndClear(m_device);
    PcReleaseAndClear(m_extension);
    PcReleaseAndClear(m_serviceGroup);
    PcReleaseAndClear(m_adapter);
    PcReleaseAndClear(m_port);
}

// The descriptor lies inside the miniport, so the pointer is valid only while the miniport lives;
// its contents are filled in by Init.
NTSTATUS STDMETHODCALLTYPE CMiniportDmSynthQ7X::GetDescription(const PCFILTER_DESCRIPTOR** description)
{
    *description = m_descriptor.Filter();
    return STATUS_SUCCESS;
}

void STDMETHODCALLTYPE CMiniportDmSynthQ7X::PowerChangeNotify(POWER_STATE state)
{
    PcPortPowerChange(&m_powerState, state, nullptr);
}

// The port reference is taken first, as InitSteps registers the service group with it. InitSteps
// leaves what it acquired in the members when it fails, and the single ReleaseAll here undoes it.
NTSTATUS STDMETHODCALLTYPE CMiniportDmSynthQ7X::Init(IUnknown* unknownAdapter, IResourceList* resources,
                                                     IPortDMus* port, IServiceGroup** serviceGroup)
{
    PC_ASSERT_PASSIVE();
    if (serviceGroup != nullptr) *serviceGroup = nullptr;
    if (unknownAdapter == nullptr || port == nullptr || serviceGroup == nullptr) return STATUS_INVALID_PARAMETER;
    m_port = port;
    m_port->AddRef();
    NTSTATUS status = PcWithDeviceInstaller(
        unknownAdapter, [&](IDeviceInstaller* installer) { return InitSteps(installer, resources); });
    if (!NT_SUCCESS(status)) {
        ReleaseAll();
        return status;
    }
    // This reference is the caller's; the miniport keeps its own until ReleaseAll.
    m_serviceGroup->AddRef();
    *serviceGroup = m_serviceGroup;
    // Counted only after the other steps succeeded, so a failed Init uses up no number. The first
    // miniport adds 0 and keeps the class id itself, the second adds 1.
    const LONG instance = InterlockedIncrement(&gInstances) - 1;
    m_synthGuid = CLSID_DirectMusicSynthesizer;
    m_synthGuid.Data1 += ULONG(instance);
    return STATUS_SUCCESS;
}

// The order follows what each step needs: the adapter for the bank manager, the device for the
// descriptor and the extension, and the two descriptions and the extension for the registration. A
// failed query sets its pointer to null so that ReleaseAll does not release it.
NTSTATUS CMiniportDmSynthQ7X::InitSteps(IDeviceInstaller* installer, IResourceList* resources)
{
    NTSTATUS status = installer->QueryAdapter(IID_IAdapterCommon, reinterpret_cast<void**>(&m_adapter));
    if (!NT_SUCCESS(status)) {
        m_adapter = nullptr;
        return status;
    }
    m_deviceObject = m_adapter->GetDeviceObject();
    m_powerState = PowerDeviceD0;
    if (!NT_SUCCESS(PcNewServiceGroup(&m_serviceGroup, nullptr)) || m_serviceGroup == nullptr) {
        m_serviceGroup = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_port->RegisterServiceGroup(m_serviceGroup);

    // Exactly one port range and at most one interrupt.
    if (resources == nullptr || resources->NumberOfEntriesOfType(CmResourceTypePort) != 1 ||
        resources->NumberOfEntriesOfType(CmResourceTypeInterrupt) > 1)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    // Only the low 32 bits of the translated address are kept; a missing entry gives 0.
    PCM_PARTIAL_RESOURCE_DESCRIPTOR range = resources->FindTranslatedEntry(CmResourceTypePort, 0);
    m_portBase = range != nullptr ? range->u.Port.Start.LowPart : 0;

    if (!NT_SUCCESS(installer->QueryComponent(0, IID_IhaMidiOutDevice, reinterpret_cast<void**>(&m_device)))) {
        m_device = nullptr;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    status = m_descriptor.Initialize(m_device);
    if (!NT_SUCCESS(status)) return status;
    installer->GetFeature(FEATUREUID_DeviceDescription, m_deviceDescription, sizeof m_deviceDescription);
    installer->GetFeature(FEATUREUID_SynthEngineDescription, m_engineDescription, sizeof m_engineDescription);
    // The results of GetFeature are not checked. The arrays start zeroed, so a text that was not
    // delivered reads as empty, and the last element is forced to zero in case a text fills its
    // array.
    m_deviceDescription[127] = m_engineDescription[127] = 0;

    HAMIDIDEVCAPS caps = {};
    // Any other technology fails Init here, before the wavetable extension is asked for.
    if (FAILED(m_device->GetDeviceCaps(&caps)) || caps.Technology != HAMIDI_TECH_WAVETABLE)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (FAILED(m_device->QueryInterface(IID_IhaMidiOutDeviceWTExtensions, reinterpret_cast<void**>(&m_extension)))) {
        m_extension = nullptr;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return NT_SUCCESS(RegisterWithBankManager()) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CMiniportDmSynthQ7X::RegisterWithBankManager()
{
    // The bank manager is reached through the adapter. Any failure in this routine fails the
    // miniport's Init, since downloads have no other destination.
    NTSTATUS status =
        m_adapter->QueryInterface(CLSID_WtmsCore, IID_IosWTManDeviceRegister, reinterpret_cast<void**>(&m_register));
    if (!NT_SUCCESS(status) || m_register == nullptr) {
        m_register = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    OSENGDEVHEADER header = {};
    m_extension->GetSynthDeviceInfo(&header);
    OSENGDEVPAYLOAD payload = {};
    payload.DeviceWords[0] = 5;
    payload.VersionMajor = 2;
    payload.SecondMajor = 3;
    // The names are converted from wide characters into the payload's byte fields, with the size
    // of each field as the bound.
    wcsncvtcpy(payload.ChipName, m_engineDescription, sizeof payload.ChipName);
    wcsncvtcpy(payload.DeviceName, m_deviceDescription, sizeof payload.DeviceName);
    // The caps point at the two locals above, which are gone once this routine returns.
    OSENGDEVCAPS caps = {&header, OSSP_INTERFACE_DMUS, &payload};
    if (FAILED(m_register->Register(&caps, &m_management)) || m_management == nullptr) {
        m_management = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    m_extension->SetPresetSampleMgmt(m_management, 1, 0);
    // Set only after the extension has been given the interface; ReleaseAll takes it back only
    // when this is true.
    m_managementHandedOver = true;
    // Each stream copies this value in its own Init and passes it with its downloads and unloads,
    // so it must be known before the first stream is created.
    m_space = m_extension->GetDownloadContext();
    return STATUS_SUCCESS;
}

// The pin, the stream type and the format are not examined. The out pointer is nulled first, so a
// caller sees no stream after a failure.
NTSTATUS STDMETHODCALLTYPE CMiniportDmSynthQ7X::NewStream(IMXF** stream, IUnknown* outer, POOL_TYPE poolType, ULONG,
                                                          DMUS_STREAM_TYPE, KSDATAFORMAT*, IServiceGroup** serviceGroup,
                                                          IAllocatorMXF* allocator, IMasterClock* clock,
                                                          ULONGLONG* preroll)
{
    *stream = nullptr;
    // A stream gets no service group of its own; the miniport's was handed out by Init.
    if (serviceGroup != nullptr) *serviceGroup = nullptr;
    if (preroll != nullptr) *preroll = 0x8000000000000000ULL;
    auto* object = PcNewObject<CMiniportDmSynthStreamQ7X>(poolType, outer);
    if (object == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // This working reference keeps the object alive through Init. On success the caller gets a
    // reference of its own before this one is dropped; on failure dropping it destroys the stream,
    // whose destructor cleans up whatever Init had acquired.
    object->NonDelegatingAddRef();
    NTSTATUS status = object->Init(this, allocator, clock);
    if (NT_SUCCESS(status)) {
        *stream = object;
        object->AddRef();
    }
    object->NonDelegatingRelease();
    return status;
}

// ---- Creation ----------------------------------------------------------------------------------

NTSTATUS CreateMiniportDmSynthQ7X(IUnknown** unknown, REFCLSID, IUnknown* outer, POOL_TYPE poolType)
{
    // The class id is ignored: the template arguments alone choose the class to create and the
    // interface it is handed out by, the one MiniportOf later casts from.
    return PcCreateMiniport<CMiniportDmSynthQ7X, IMiniportDMus>(unknown, outer, poolType);
}
