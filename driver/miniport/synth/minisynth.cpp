// The MIDI synthesizer miniport: one render pin into the card's synthesizer
// and its bridge pin; a wavetable device is registered with the bank
// manager so the card can fetch instruments at note time.
#include "synthobj.h"

#include "midipins.h"
#include "portbase.h"

#include "tvfeatures.h"

namespace {

const GUID kSynthCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSNODETYPE_SYNTHESIZER};
const PCNODE_DESCRIPTOR kSynthNodes[] = {{0, nullptr, &KSNODETYPE_SYNTHESIZER, nullptr}};
// Filter pin 0 feeds the node's input, pin 1, and the node's output, pin 0, feeds the bridge,
// filter pin 1. These are the ids InitializePin goes by.
const PCCONNECTION_DESCRIPTOR kSynthConnections[] = {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}};

}  // namespace

// ---- Filter descriptor -------------------------------------------------------------------

CSynthFilterDescriptor::~CSynthFilterDescriptor()
{
    // Only pin 0 can own allocated ranges; pin 1 is the bridge and points at the shared static
    // one.
    MidiFreeDataRanges(&m_pins[0]);
    PcReleaseAndClear(m_device);
}

NTSTATUS CSynthFilterDescriptor::Initialize(IhaMidiOutDevice* device)
{
    // Whatever an earlier call left is let go first, because InitializePin clears the descriptor
    // and would lose the old ranges. The descriptor then holds a device reference of its own,
    // apart from the miniport's.
    PcReleaseAndClear(m_device);
    MidiFreeDataRanges(&m_pins[0]);
    m_device = device;
    if (m_device != nullptr) m_device->AddRef();
    for (ULONG id = 0; id < 2; ++id) {
        NTSTATUS status = InitializePin(&m_pins[id], id);
        if (!NT_SUCCESS(status)) return status;
    }
    // The filter is put together only once both pins are good. The counts, 2 pins, 1 node, 2
    // connections and 3 categories, are literals and must follow the arrays.
    m_filter = {0,           nullptr, sizeof(PCPIN_DESCRIPTOR), 2, m_pins,          sizeof(PCNODE_DESCRIPTOR), 1,
                kSynthNodes, 2,       kSynthConnections,        3, kSynthCategories};
    return STATUS_SUCCESS;
}

NTSTATUS CSynthFilterDescriptor::InitializePin(PCPIN_DESCRIPTOR* pin, ULONG id)
{
    *pin = {};
    if (id == 1) {
        MidiBridgePin(pin, KSPIN_DATAFLOW_OUT);
        return STATUS_SUCCESS;
    }
    HAMIDIDEVCAPS caps = {};
    // The stream pin cannot be described without a device, so a null device passed to Initialize
    // fails here and not earlier.
    if (id != 0 || m_device == nullptr || FAILED(m_device->GetDeviceCaps(&caps))) return STATUS_UNSUCCESSFUL;
    pin->KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_IN;
    pin->KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    pin->KsPinDescriptor.Category = &KSNODETYPE_SYNTHESIZER;
    // The minimum of 1 marks the pin as one the filter needs an instance of, unlike the pins of
    // the DirectMusic miniport, which pass 0.
    MidiStreamPinFromCaps(pin, caps, 1);
    return STATUS_SUCCESS;
}

// ---- Miniport --------------------------------------------------------------------------------

NTSTATUS STDMETHODCALLTYPE CMiniportMidiSynthQ7X::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    // The three ids share the IMiniportMidi base, so the object shows one IUnknown identity;
    // IPowerNotify is a separate base and needs its own cast.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportMidi))
        return PcAnswerQuery(static_cast<IMiniportMidi*>(this), true, out);
    if (IsEqualGUID(iid, IID_IPowerNotify)) return PcAnswerQuery(static_cast<IPowerNotify*>(this), true, out);
    return PcAnswerQuery(nullptr, false, out);
}

CMiniportMidiSynthQ7X::~CMiniportMidiSynthQ7X() { ReleaseAll(); }

// The card first lets go of the per-device interface, then the bank
// manager forgets the device.
void CMiniportMidiSynthQ7X::ReleaseAll()
{
    // The flag is set only after the card was given the interface, so a start that failed earlier
    // makes no call to take it back. The deferred argument is the same one used when handing it
    // over.
    if (m_managementHandedOver && m_extension != nullptr)
        m_extension->SetPresetSampleMgmt(nullptr, 0, m_deferred != 0 ? 1 : 0);
    m_managementHandedOver = false;
    // Unregistering needs both the registration and the manager that issued it, so it has to come
    // before either is released. The pointers end up null, which lets the destructor repeat this
    // after a failed Init.
    if (m_management != nullptr && m_register != nullptr) m_register->UnRegister(m_management);
    PcReleaseAndClear(m_management);
    PcReleaseAndClear(m_register);
    PcReleaseAndClear(m_device);
    PcReleaseAndClear(m_extension);
    PcReleaseAndClear(m_adapter);
    PcReleaseAndClear(m_port);
}

NTSTATUS STDMETHODCALLTYPE CMiniportMidiSynthQ7X::GetDescription(const PCFILTER_DESCRIPTOR** description)
{
    *description = m_descriptor.Filter();
    return STATUS_SUCCESS;
}

NTSTATUS STDMETHODCALLTYPE CMiniportMidiSynthQ7X::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                                                        PULONG)
{
    // This answer leaves the choice of a format to the port driver's own default handling.
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS STDMETHODCALLTYPE CMiniportMidiSynthQ7X::Init(IUnknown* unknownAdapter, IResourceList* resources,
                                                       IPortMidi* port, IServiceGroup** serviceGroup)
{
    PC_ASSERT_PASSIVE();
    // The miniport only renders, so it has no service group to offer and the output stays null
    // even on success. That is why a null serviceGroup is no error here.
    if (serviceGroup != nullptr) *serviceGroup = nullptr;
    if (unknownAdapter == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;
    // The port is kept before the steps run, so a failure in any of them is undone by the one
    // ReleaseAll below.
    m_port = port;
    m_port->AddRef();
    NTSTATUS status = PcWithDeviceInstaller(
        unknownAdapter, [&](IDeviceInstaller* installer) { return InitSteps(installer, resources); });
    if (!NT_SUCCESS(status)) ReleaseAll();
    return status;
}

NTSTATUS CMiniportMidiSynthQ7X::InitSteps(IDeviceInstaller* installer, IResourceList* resources)
{
    NTSTATUS status = installer->QueryAdapter(IID_IAdapterCommon, reinterpret_cast<void**>(&m_adapter));
    if (!NT_SUCCESS(status)) return status;
    m_deviceObject = m_adapter->GetDeviceObject();
    m_powerState = PowerDeviceD0;

    // Exactly one port range and at least one interrupt.
    if (resources == nullptr || resources->NumberOfEntriesOfType(CmResourceTypePort) != 1 ||
        resources->NumberOfEntriesOfType(CmResourceTypeInterrupt) == 0)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    // Only the low 32 bits of the translated start address are kept, and 0 stands for a range that
    // was not found.
    PCM_PARTIAL_RESOURCE_DESCRIPTOR range = resources->FindTranslatedEntry(CmResourceTypePort, 0);
    m_portBase = range != nullptr ? range->u.Port.Start.LowPart : 0;

    // A description the configuration lacks stays empty; one that could not
    // be had for want of memory fails the start, not named otherwise.
    if (installer->GetFeature(FEATUREUID_DeviceDescription, m_deviceDescription, sizeof m_deviceDescription) ==
        E_OUTOFMEMORY)
        return STATUS_INSUFFICIENT_RESOURCES;
    // These two are optional and their results are not checked. The deferred setting is used later
    // by the bank manager hand-over and by each new stream.
    installer->GetFeature(FEATUREUID_SynthEngineDescription, m_engineDescription, sizeof m_engineDescription);
    installer->GetFeature(FEATUREUID_DeferredMidiOutput, &m_deferred, sizeof m_deferred);
    // Both texts are cut at index 127, since they are later read as zero-terminated strings by
    // wcsncvtcpy.
    m_deviceDescription[127] = m_engineDescription[127] = 0;

    if (!NT_SUCCESS(installer->QueryComponent(0, IID_IhaMidiOutDevice, reinterpret_cast<void**>(&m_device)))) {
        m_device = nullptr;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The descriptor queries the capabilities itself to build the pin, so the device must have
    // been obtained first.
    status = m_descriptor.Initialize(m_device);
    if (!NT_SUCCESS(status)) return status;

    HAMIDIDEVCAPS caps = {};
    if (FAILED(m_device->GetDeviceCaps(&caps))) return STATUS_UNSUCCESSFUL;
    // Any other kind of device is complete at this point: m_extension, m_register and m_management
    // stay unset and ReleaseAll passes over them.
    if (caps.Technology != HAMIDI_TECH_WAVETABLE) return STATUS_SUCCESS;
    return RegisterWithBankManager();
}

NTSTATUS CMiniportMidiSynthQ7X::RegisterWithBankManager()
{
    // Each failed step here sets its pointer back to null, so that ReleaseAll, run by Init on the
    // error, touches only what was really obtained.
    if (FAILED(m_device->QueryInterface(IID_IhaMidiOutDeviceWTExtensions, reinterpret_cast<void**>(&m_extension)))) {
        m_extension = nullptr;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS status =
        m_adapter->QueryInterface(CLSID_WtmsCore, IID_IosWTManDeviceRegister, reinterpret_cast<void**>(&m_register));
    if (!NT_SUCCESS(status)) {
        m_register = nullptr;
        return status;
    }
    // The device fills in the header and the miniport adds the names from the configuration. All
    // three structures are locals, so the pointers in caps hold good only until this routine
    // returns.
    OSENGDEVHEADER header = {};
    m_extension->GetSynthDeviceInfo(&header);
    OSENGDEVPAYLOAD payload = {};
    payload.VersionMajor = 2;
    payload.SecondMajor = 3;
    wcsncvtcpy(payload.DeviceName, m_deviceDescription, sizeof payload.DeviceName);
    wcsncvtcpy(payload.ChipName, m_engineDescription, sizeof payload.ChipName);
    OSENGDEVCAPS caps = {&header, OSSP_INTERFACE_WTMAN, &payload};
    // Success without a management interface is treated as a failure too, because the card would
    // have nothing to fetch instruments through.
    if (FAILED(m_register->Register(&caps, &m_management)) || m_management == nullptr) {
        m_management = nullptr;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The hand-over comes last, once registration has produced the interface. The flag set next is
    // what makes ReleaseAll withdraw it from the card before unregistering.
    m_extension->SetPresetSampleMgmt(m_management, 1, m_deferred != 0 ? 1 : 0);
    m_managementHandedOver = true;
    return STATUS_SUCCESS;
}

NTSTATUS STDMETHODCALLTYPE CMiniportMidiSynthQ7X::NewStream(IMiniportMidiStream** stream, IUnknown* outer,
                                                            POOL_TYPE poolType, ULONG, BOOLEAN capture, KSDATAFORMAT*,
                                                            IServiceGroup** serviceGroup)
{
    *stream = nullptr;
    if (serviceGroup != nullptr) *serviceGroup = nullptr;
    // There is no capture pin, so such a request is refused, but only after the outputs have been
    // cleared.
    if (capture) return STATUS_INVALID_DEVICE_REQUEST;
    auto* object = PcNewObject<CMiniportMidiSynthStreamQ7X>(poolType, outer);
    if (object == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The routine holds its own reference while Init runs. On success the caller's is added before
    // this one is dropped; on failure dropping it destroys the stream.
    object->NonDelegatingAddRef();
    NTSTATUS status = object->Init(this, m_deferred);
    if (NT_SUCCESS(status)) {
        *stream = object;
        object->AddRef();
    }
    object->NonDelegatingRelease();
    return status;
}

// The state is only recorded: nothing is kept across power-downs.
void STDMETHODCALLTYPE CMiniportMidiSynthQ7X::PowerChangeNotify(POWER_STATE state)
{
    PcPortPowerChange(&m_powerState, state, nullptr);
}

// ---- Creation --------------------------------------------------------------------------------

NTSTATUS CreateMiniportMidiSynthQ7X(IUnknown** unknown, REFCLSID, IUnknown* outer, POOL_TYPE poolType)
{
    return PcCreateMiniport<CMiniportMidiSynthQ7X, IMiniportMidi>(unknown, outer, poolType);
}
