// The external MIDI miniport: a render stream pin and its bridge, a capture
// stream pin and its bridge. The hardware abstraction's clients do the UART
// work; capture input is announced to the port only while the stream runs.
#include "miniuart.h"

#include "iminiport.h"
#include "iport.h"
#include "iservicegroup.h"
#include "midipins.h"
#include "portbase.h"

namespace {

// Presents a four-pin MIDI filter and turns the port's state changes, reads and writes into calls
// on MIDI clients. Init collects the adapter, service group, port range and both devices, then
// builds the filter descriptor from the devices' capabilities; NewStream depends on those devices
// being there. A stream keeps a reference on its miniport and owns one client, input or output by
// its direction. Arriving data goes from the client's callback through the stream to NotifyPort,
// and the port collects the bytes through Read.
const PCCONNECTION_DESCRIPTOR kUartConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1},
                                                    {PCFILTER_NODE, 3, PCFILTER_NODE, 2}};

// Owns the pin array and a reference on both devices. The filter record points into m_pins, so the
// object must stay where it is once Initialize has run.
class CUartFilterDescriptor {
public:
    ~CUartFilterDescriptor()
    {
        // Only the stream pins 0 and 2 went through MidiStreamPinFromCaps; the bridge pins 1 and 3
        // are not passed here. When Initialize never ran, both pins are still zeroed.
        MidiFreeDataRanges(&m_pins[0]);
        MidiFreeDataRanges(&m_pins[2]);
        PcReleaseAndClear(m_out);
        PcReleaseAndClear(m_in);
    }
    // Both devices must be non-null, and one call per object is expected, since the stored
    // pointers are overwritten without a release. After a failure the references stay until the
    // destructor drops them.
    NTSTATUS Initialize(IhaMidiOutDevice* out, IhaMidiInDevice* in)
    {
        m_out = out;
        m_out->AddRef();
        m_in = in;
        m_in->AddRef();
        for (ULONG id = 0; id < 4; ++id) {
            NTSTATUS status = InitializePin(id);
            if (!NT_SUCCESS(status)) return status;
        }
        // Filled only after all four pins succeeded, so a failed Initialize leaves the record
        // zeroed. It lists 4 pins, no nodes and 2 connections, which run straight from pin to pin:
        // 0 to 1 for render, 3 to 2 for capture.
        m_filter = {0,       nullptr, sizeof(PCPIN_DESCRIPTOR), 4, m_pins, sizeof(PCNODE_DESCRIPTOR), 0,
                    nullptr, 2,       kUartConnections,         0, nullptr};
        return STATUS_SUCCESS;
    }
    const PCFILTER_DESCRIPTOR* Filter() const { return &m_filter; }

private:
    NTSTATUS InitializePin(ULONG id)
    {
        PCPIN_DESCRIPTOR* pin = &m_pins[id];
        // The bridge pins need no device capabilities. Seen from the filter, pin 1 sends render
        // data out and pin 3 takes capture data in, the opposite of the stream pin each is
        // connected to.
        if (id == 1 || id == 3) {
            MidiBridgePin(pin, id == 1 ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN);
            return STATUS_SUCCESS;
        }
        *pin = {};
        HAMIDIDEVCAPS caps = {};
        // Pin 0 is described by the output device and pin 2 by the input device; a device that
        // cannot report its capabilities fails the whole descriptor.
        const HRESULT hr = id == 0 ? m_out->GetDeviceCaps(&caps) : m_in->GetDeviceCaps(&caps);
        if (FAILED(hr)) return STATUS_UNSUCCESSFUL;
        pin->KsPinDescriptor.DataFlow = id == 0 ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
        // Sink holds for both directions: the client opens the pin and sends its requests to it,
        // while DataFlow alone tells render from capture.
        pin->KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
        pin->KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
        pin->KsPinDescriptor.Name = &KSAUDFNAME_MIDI;
        MidiStreamPinFromCaps(pin, caps, 0);
        return STATUS_SUCCESS;
    }

    PCPIN_DESCRIPTOR m_pins[4] = {};
    PCFILTER_DESCRIPTOR m_filter = {};
    IhaMidiOutDevice* m_out = nullptr;
    IhaMidiInDevice* m_in = nullptr;
};

// Lives as long as the port or any of its streams holds a reference. The devices it queries in
// Init are shared by the streams, which reach them through OutDevice and InDevice.
class CMiniportMidiUartQ7X : public IMiniportMidi, public IPowerNotify, public CUnknown {
public:
    explicit CMiniportMidiUartQ7X(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportMidi))
            return PcAnswerQuery(static_cast<IMiniportMidi*>(this), true, out);
        if (IsEqualGUID(iid, IID_IPowerNotify)) return PcAnswerQuery(static_cast<IPowerNotify*>(this), true, out);
        return PcAnswerQuery(nullptr, false, out);
    }
    PC_POOL_DELETING_DESTRUCTOR(CMiniportMidiUartQ7X)

    NTSTATUS STDMETHODCALLTYPE GetDescription(const PCFILTER_DESCRIPTOR** description) override
    {
        *description = m_descriptor.Filter();
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        // With this status PortCls falls back on its own data range intersection.
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE Init(IUnknown* unknownAdapter, IResourceList* resources, IPortMidi* port,
                                    IServiceGroup** serviceGroup) override;
    // Nothing to do here, because the port itself reads the capture streams when the service group
    // is notified.
    void STDMETHODCALLTYPE Service() override {}
    NTSTATUS STDMETHODCALLTYPE NewStream(IMiniportMidiStream** stream, IUnknown* outer, POOL_TYPE poolType, ULONG pin,
                                         BOOLEAN capture, KSDATAFORMAT* format, IServiceGroup** serviceGroup) override;
    void STDMETHODCALLTYPE PowerChangeNotify(POWER_STATE state) override
    {
        PcPortPowerChange(&m_powerState, state, nullptr);
    }

    IhaMidiOutDevice* OutDevice() const { return m_out; }
    IhaMidiInDevice* InDevice() const { return m_in; }
    // Makes the port read its capture streams.
    void NotifyPort()
    {
        // m_port is null before Init and again after ReleaseAll.
        if (m_port != nullptr) m_port->Notify(m_serviceGroup);
    }

private:
    ~CMiniportMidiUartQ7X() { ReleaseAll(); }
    NTSTATUS InitSteps(IDeviceInstaller* installer, IResourceList* resources);
    // Serves both as the cleanup of a failed Init and as the destructor's body, so a pointer must
    // be cleared with its release or the second pass would release it again. The descriptor holds
    // its own device references, which go when that member is destroyed.
    void ReleaseAll()
    {
        PcReleaseAndClear(m_in);
        PcReleaseAndClear(m_out);
        PcReleaseAndClear(m_adapter);
        PcReleaseAndClear(m_serviceGroup);
        PcReleaseAndClear(m_port);
    }

    IAdapterCommon* m_adapter = nullptr;
    // Filled in along with the adapter; ReleaseAll does not release it.
    PDEVICE_OBJECT m_deviceObject = nullptr;
    IPortMidi* m_port = nullptr;
    ULONG m_portBase = 0;
    IServiceGroup* m_serviceGroup = nullptr;
    // Stays unspecified until InitSteps has the adapter and sets D0.
    DEVICE_POWER_STATE m_powerState = PowerDeviceUnspecified;
    IhaMidiOutDevice* m_out = nullptr;
    IhaMidiInDevice* m_in = nullptr;
    CUartFilterDescriptor m_descriptor;
};

// One open pin. At most one of m_in and m_out is set, chosen by the capture flag at Init and
// unchanged until destruction.
class CMiniportMidiUartStreamQ7X : public IMiniportMidiStream, public CUnknown {
public:
    explicit CMiniportMidiUartStreamQ7X(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        return PcAnswerQuery(static_cast<IMiniportMidiStream*>(this),
                             IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportMidiStream), out);
    }
    PC_POOL_DELETING_DESTRUCTOR(CMiniportMidiUartStreamQ7X)

    NTSTATUS Init(CMiniportMidiUartQ7X* miniport, ULONG portBase, BOOLEAN capture)
    {
        m_miniport = miniport;
        // Keeps the miniport, and with it the devices the client comes from, until the stream is
        // destroyed.
        static_cast<IMiniportMidi*>(m_miniport)->AddRef();
        m_portBase = portBase;
        m_capture = capture;
        m_state = KSSTATE_STOP;
        // Preset to failure so that a missing device for the wanted direction ends in the error
        // path below.
        HRESULT hr = E_FAIL;
        if (m_capture && m_miniport->InDevice() != nullptr) {
            hr = m_miniport->InDevice()->CreateRawClient(&CaptureCallback, &m_in);
            // CaptureCallback finds the stream through this user data and ignores calls for which
            // it is still null.
            if (SUCCEEDED(hr) && m_in != nullptr) m_in->SetUserData(this);
        } else if (!m_capture && m_miniport->OutDevice() != nullptr) {
            hr = m_miniport->OutDevice()->CreateClient(nullptr, &m_out);
        }
        // A call that reports success but returns no client counts as a failure too.
        if (FAILED(hr) || (m_in == nullptr && m_out == nullptr)) {
            m_in = nullptr;
            m_out = nullptr;
            static_cast<IMiniportMidi*>(m_miniport)->Release();
            // Cleared so that the destructor does not release the miniport a second time.
            m_miniport = nullptr;
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS STDMETHODCALLTYPE SetFormat(KSDATAFORMAT*) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE state) override
    {
        if (state == m_state) return STATUS_SUCCESS;
        // Input starts on the step from stop to acquire, before the stream runs. If the start
        // fails, m_state stays at stop and the step can be tried again. Output needs no start.
        if (state == KSSTATE_ACQUIRE && m_state == KSSTATE_STOP && m_in != nullptr && FAILED(m_in->Start()))
            return STATUS_INVALID_DEVICE_REQUEST;
        // Streams come down one state at a time, so stop is reached from acquire. A failed input
        // stop leaves m_state at acquire, and a repeated request passes through this branch again.
        if (state == KSSTATE_STOP && m_state == KSSTATE_ACQUIRE) {
            if (m_in != nullptr) {
                m_in->Reset();
                if (FAILED(m_in->Stop())) return STATUS_INVALID_DEVICE_REQUEST;
            }
            if (m_out != nullptr) m_out->Reset();
        }
        // Recorded only after the client calls succeeded; from here on the callback acts on the
        // new state.
        m_state = state;
        return STATUS_SUCCESS;
    }
    // A client failure is a failure with nothing read, not success.
    NTSTATUS STDMETHODCALLTYPE Read(PVOID buffer, ULONG length, PULONG read) override
    {
        if (!m_capture) return STATUS_INVALID_DEVICE_REQUEST;
        if (m_in == nullptr) return STATUS_SUCCESS;
        // The client's count goes into a local first so that the caller never sees more than it
        // asked for: a count of 12 for a length of 8 is returned as 8.
        ULONG count = 0;
        if (FAILED(m_in->Read(static_cast<BYTE*>(buffer), length, &count))) {
            *read = 0;
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        *read = count < length ? count : length;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE Write(PVOID buffer, ULONG length, PULONG written) override
    {
        if (m_capture) return STATUS_INVALID_DEVICE_REQUEST;
        // The caller gets SendBuffer's own count, which is not compared with length.
        if (m_out != nullptr) *written = m_out->SendBuffer(static_cast<const BYTE*>(buffer), length);
        return STATUS_SUCCESS;
    }

private:
    ~CMiniportMidiUartStreamQ7X()
    {
        // Clients go before the miniport, whose release may destroy the devices' holder.
        PcReleaseAndClear(m_in);
        PcReleaseAndClear(m_out);
        if (m_miniport != nullptr) static_cast<IMiniportMidi*>(m_miniport)->Release();
    }
    // Input arrived: announced to the port only while the stream runs.
    static void STDMETHODCALLTYPE CaptureCallback(IhaMidiInRawClient* client, PVOID)
    {
        auto* self = static_cast<CMiniportMidiUartStreamQ7X*>(client->GetUserData());
        if (self != nullptr && self->m_state == KSSTATE_RUN) self->m_miniport->NotifyPort();
    }

    CMiniportMidiUartQ7X* m_miniport = nullptr;
    ULONG m_portBase = 0;
    BOOLEAN m_capture = FALSE;
    // Volatile because the capture callback reads it while SetState may be changing it.
    volatile KSSTATE m_state = KSSTATE_STOP;
    IhaMidiOutClient* m_out = nullptr;
    IhaMidiInRawClient* m_in = nullptr;
};

NTSTATUS STDMETHODCALLTYPE CMiniportMidiUartQ7X::Init(IUnknown* unknownAdapter, IResourceList* resources,
                                                      IPortMidi* port, IServiceGroup** serviceGroup)
{
    PC_ASSERT_PASSIVE();
    // MidiInit receives the work and the cleanup as callbacks. InitSteps already uses m_port, so
    // the port has to be stored before it is called.
    return MidiInit(
        unknownAdapter, port, &m_port, &m_serviceGroup, serviceGroup,
        [&](IDeviceInstaller* installer) { return InitSteps(installer, resources); }, [&] { ReleaseAll(); });
}

NTSTATUS CMiniportMidiUartQ7X::InitSteps(IDeviceInstaller* installer, IResourceList* resources)
{
    NTSTATUS status = MidiAdapterAndServiceGroup(installer, m_port, &m_adapter, &m_deviceObject, &m_serviceGroup);
    if (!NT_SUCCESS(status)) return status;
    m_powerState = PowerDeviceD0;

    // One non-empty port range, at most one interrupt, no DMA channel.
    PCM_PARTIAL_RESOURCE_DESCRIPTOR range =
        resources != nullptr ? resources->FindTranslatedEntry(CmResourceTypePort, 0) : nullptr;
    // The null test comes first: range is null whenever resources is, so the later calls never go
    // through a null list.
    if (range == nullptr || resources->NumberOfEntriesOfType(CmResourceTypePort) != 1 || range->u.Port.Length == 0 ||
        resources->NumberOfEntriesOfType(CmResourceTypeInterrupt) > 1 ||
        resources->NumberOfEntriesOfType(CmResourceTypeDma) != 0)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    // Only the low 32 bits of the translated address are kept.
    m_portBase = range->u.Port.Start.LowPart;

    status = MidiQueryDevices(installer, &m_out, &m_in);
    if (!NT_SUCCESS(status)) return status;
    // Comes last because the pins are built from the two devices just obtained.
    return m_descriptor.Initialize(m_out, m_in);
}

NTSTATUS STDMETHODCALLTYPE CMiniportMidiUartQ7X::NewStream(IMiniportMidiStream** stream, IUnknown* outer,
                                                           POOL_TYPE poolType, ULONG, BOOLEAN capture, KSDATAFORMAT*,
                                                           IServiceGroup** serviceGroup)
{
    *stream = nullptr;
    if (serviceGroup != nullptr) *serviceGroup = nullptr;
    auto* object = PcNewObject<CMiniportMidiUartStreamQ7X>(poolType, outer);
    if (object == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Holds the object during Init. The matching release at the end destroys it after a failure,
    // and after success leaves it to the reference taken for the caller.
    object->NonDelegatingAddRef();
    NTSTATUS status = object->Init(this, m_portBase, capture);
    if (NT_SUCCESS(status)) {
        *stream = object;
        object->AddRef();
        // Only capture streams call NotifyPort, so only they get the service group. The caller
        // receives a reference of its own.
        if (capture && serviceGroup != nullptr && m_serviceGroup != nullptr) {
            m_serviceGroup->AddRef();
            *serviceGroup = m_serviceGroup;
        }
    }
    object->NonDelegatingRelease();
    return status;
}

}  // namespace

NTSTATUS CreateMiniportMidiUartQ7X(IUnknown** unknown, REFCLSID, IUnknown* outer, POOL_TYPE poolType)
{
    return PcCreateMiniport<CMiniportMidiUartQ7X, IMiniportMidi>(unknown, outer, poolType);
}
