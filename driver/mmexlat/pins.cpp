// The pins of the translator: the stream endpoint of one handle. A wave or
// MIDI pin owns one stream of its port and the notify client through which
// the stream's events reach the user-mode client; a mixer pin only carries
// the client the topology port posts mixer changes on.
#include "pcobject.h"
#include "xlat.h"

namespace {

// What every pin kind keeps; CancelQueuedIrp finds the client through it.
class CPortPin : public IPortPin, public CUnknown {
public:
    explicit CPortPin(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()
    PC_POOL_DELETING_DESTRUCTOR(CPortPin)

    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        return PcAnswerQuery(
            static_cast<IPortPin*>(this),
            IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPortPin) || IsEqualGUID(iid, KindIid()), out);
    }

    CNotifyClient* NotifyClient() const { return Client; }

protected:
    virtual ~CPortPin()
    {
        if (Client != nullptr) Client->Release();
        if (PortExt != nullptr) PortExt->Release();
        if (Port != nullptr) Port->Release();
    }
    virtual const GUID& KindIid() const = 0;

    // Takes the port and its face of the kind: STATUS_INVALID_PARAMETER (or
    // the query's failure) when the port has none.
    NTSTATUS TakePort(IPort* port, REFIID extIid)
    {
        Port = port;
        Port->AddRef();
        const NTSTATUS status = port->QueryInterface(extIid, reinterpret_cast<void**>(&PortExt));
        if (!NT_SUCCESS(status)) PortExt = nullptr;
        return status;
    }
    NTSTATUS NewClient()
    {
        Client = PcNewObject<CNotifyClient>(NonPagedPool, nullptr);
        if (Client == nullptr) return STATUS_NO_MEMORY;
        Client->AddRef();
        return Client->Init();
    }
    // A pending event request on the client; the client completes it.
    NTSTATUS QueueEvent(PIRP irp, NTSTATUS withoutClient, CCHAR boost)
    {
        if (Client == nullptr) return XlatComplete(irp, withoutClient, 0, boost);
        return Client->QueueIrp(irp, CancelQueuedIrp);
    }

    IPort* Port = nullptr;
    IPortExt* PortExt = nullptr;
    CNotifyClient* Client = nullptr;
};

// A new stream of the port, asked for through its extension face.
template <typename IStream>
NTSTATUS NewStream(IPortExt* ext, REFIID streamIid, IStream** out)
{
    IUnknown* unknown = nullptr;
    NTSTATUS status = ext->NewIrpTarget(&unknown);
    if (!NT_SUCCESS(status)) return status;
    status = unknown->QueryInterface(streamIid, reinterpret_cast<void**>(out));
    if (!NT_SUCCESS(status)) *out = nullptr;
    unknown->Release();
    return status;
}

// The stream's calls shared by wave and MIDI pins. Close runs from
// IOCTL_MMEXLAT_CLOSE_PIN and again at the pin's destruction, so that a
// handle closed without it (or a stream acquired again after it) leaves no
// stream, locked page or map register behind; a second run finds nothing.
template <typename IStream>
class CStreamPin : public CPortPin {
public:
    // The port's extension face and the stream's, the kind's event code and
    // the priority boost its completions carry.
    CStreamPin(IUnknown* outer, const GUID& extIid, const GUID& streamIid, ULONG eventCode, CCHAR boost)
        : CPortPin(outer),
          ExtIid(extIid),
          StreamIid(streamIid),
          EventCode(eventCode),
          Boost(boost)
    {}

    NTSTATUS STDMETHODCALLTYPE Init(IPort* port) override
    {
        NTSTATUS status = TakePort(port, ExtIid);
        if (NT_SUCCESS(status)) status = NewStream(PortExt, StreamIid, &Stream);
        if (NT_SUCCESS(status)) status = NewClient();
        return status;
    }
    NTSTATUS STDMETHODCALLTYPE DeviceIoControl(PDEVICE_OBJECT, PIRP irp) override
    {
        const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
        if (code == EventCode) return QueueEvent(irp, STATUS_INVALID_DEVICE_REQUEST, Boost);
        return XlatComplete(irp, Run(irp, code), 0, Boost);
    }

    NTSTATUS STDMETHODCALLTYPE Close() override
    {
        if (Stream != nullptr) {
            Stream->SetState(MMEXLAT_STREAM_RESET);
            Stream->ReleaseStream();
        }
        return STATUS_SUCCESS;
    }

protected:
    ~CStreamPin() override
    {
        Close();
        if (Stream != nullptr) Stream->Release();
    }
    // The kind's codes other than its event code.
    virtual NTSTATUS Run(PIRP irp, ULONG code) = 0;
    // A property (id Value) of the stream, its data mapped from the caller
    // (Address, Extra bytes).
    NTSTATUS Property(PIRP irp, const MMEXLAT_REQUEST& r, bool set)
    {
        return XlatWithMapped(irp, r.Address, r.Extra, [&](PVOID data) {
            return set ? Stream->SetProperty(r.Value, data, r.Extra) : Stream->GetProperty(r.Value, data, r.Extra);
        });
    }

    IStream* Stream = nullptr;

private:
    const GUID& ExtIid;
    const GUID& StreamIid;
    const ULONG EventCode;
    const CCHAR Boost;
};

// ---- Mixer --------------------------------------------------------------------------------

class CPortPinTopology : public CPortPin {
public:
    explicit CPortPinTopology(IUnknown* outer) : CPortPin(outer) {}

    NTSTATUS STDMETHODCALLTYPE Init(IPort* port) override
    {
        NTSTATUS status = TakePort(port, IID_IPortTopologyExt);
        if (NT_SUCCESS(status)) status = NewClient();
        if (NT_SUCCESS(status)) status = TopologyExt()->Advise(Client);
        if (NT_SUCCESS(status)) Advised = TRUE;
        return status;
    }
    NTSTATUS STDMETHODCALLTYPE Close() override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE DeviceIoControl(PDEVICE_OBJECT, PIRP irp) override
    {
        const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
        if (code == IOCTL_MMEXLAT_MIXER_EVENT) return QueueEvent(irp, STATUS_NOT_SUPPORTED, IO_SOUND_INCREMENT);
        return XlatComplete(irp, STATUS_NOT_SUPPORTED, 0, IO_SOUND_INCREMENT);
    }

protected:
    ~CPortPinTopology() override
    {
        if (Advised) TopologyExt()->UnAdvise(Client);
    }
    const GUID& KindIid() const override { return IID_IPortPinTopology; }

private:
    IPortTopologyExt* TopologyExt() const { return static_cast<IPortTopologyExt*>(PortExt); }
    BOOL Advised = FALSE;
};

// ---- Wave (scatter/gather) --------------------------------------------------------------

class CPortPinWavePci : public CStreamPin<IPortWavePciStreamExt> {
public:
    explicit CPortPinWavePci(IUnknown* outer)
        : CStreamPin(outer, IID_IPortWavePciExt, IID_IPortWavePciStreamExt, IOCTL_MMEXLAT_WAVE_EVENT,
                     IO_SOUND_INCREMENT)
    {}

protected:
    const GUID& KindIid() const override { return IID_IPortPinWavePci; }
    NTSTATUS Run(PIRP irp, ULONG code) override
    {
        if (code == IOCTL_MMEXLAT_WAVE_ACQUIRE_STREAM) return Acquire(irp);
        switch (code) {
        case IOCTL_MMEXLAT_WAVE_SET_STATE:
        case IOCTL_MMEXLAT_WAVE_ADD_BUFFER:
        case IOCTL_MMEXLAT_WAVE_SET_PROPERTY:
        case IOCTL_MMEXLAT_WAVE_GET_PROPERTY:
            break;
        default:
            return STATUS_NOT_SUPPORTED;
        }
        const MMEXLAT_REQUEST* request = XlatRequestOf(irp);
        if (request == nullptr) return STATUS_INVALID_PARAMETER;
        const MMEXLAT_REQUEST r = *request;
        switch (code) {
        case IOCTL_MMEXLAT_WAVE_SET_STATE:
            return Stream->SetState(r.Value);
        case IOCTL_MMEXLAT_WAVE_ADD_BUFFER:
            return Stream->AddBuffer(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(r.Address)), r.Value,
                                     reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(r.Extra)), Client);
        default:
            return Property(irp, r, code == IOCTL_MMEXLAT_WAVE_SET_PROPERTY);
        }
    }
    // The format (18 bytes and its cbSize more) must fit its 40 bytes.
    NTSTATUS Acquire(PIRP irp)
    {
        if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength <
            sizeof(MMEXLAT_ACQUIRE_WAVE))
            return STATUS_INVALID_PARAMETER;
        MMEXLAT_ACQUIRE_WAVE input;
        RtlCopyMemory(&input, irp->AssociatedIrp.SystemBuffer, sizeof input);
        WAVEFORMATEX format;
        RtlCopyMemory(&format, input.WaveFormat, sizeof format);
        if (sizeof(WAVEFORMATEX) + format.cbSize > sizeof input.WaveFormat) return STATUS_INVALID_PARAMETER;
        return Stream->AcquireStream(reinterpret_cast<const WAVEFORMATEX*>(input.WaveFormat), input.Capture != 0);
    }
};

// ---- Wave (cyclic) -------------------------------------------------------------------------

// The cyclic port offers no extension face, so this pin never opens.
class CPortPinWaveCyclic : public CPortPin {
public:
    explicit CPortPinWaveCyclic(IUnknown* outer) : CPortPin(outer) {}

    NTSTATUS STDMETHODCALLTYPE Init(IPort* port) override
    {
        const NTSTATUS status = TakePort(port, IID_IPortWaveCyclicExt);
        return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    NTSTATUS STDMETHODCALLTYPE Close() override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE DeviceIoControl(PDEVICE_OBJECT, PIRP irp) override
    {
        return XlatComplete(irp, STATUS_NOT_SUPPORTED, 0, IO_NO_INCREMENT);
    }

protected:
    const GUID& KindIid() const override { return IID_IPortPinWaveCyclic; }
};

// ---- MIDI ------------------------------------------------------------------------------------

class CPortPinMidi : public CStreamPin<IPortMidiStreamExt> {
public:
    explicit CPortPinMidi(IUnknown* outer)
        : CStreamPin(outer, IID_IPortMidiExt, IID_IPortMidiStreamExt, IOCTL_MMEXLAT_MIDI_EVENT, IO_NO_INCREMENT)
    {}

protected:
    const GUID& KindIid() const override { return IID_IPortPinMidi; }
    NTSTATUS Run(PIRP irp, ULONG code) override
    {
        switch (code) {
        case IOCTL_MMEXLAT_MIDI_ACQUIRE_STREAM:
        case IOCTL_MMEXLAT_MIDI_DATA:
        case IOCTL_MMEXLAT_MIDI_SET_STATE:
        case IOCTL_MMEXLAT_MIDI_ADD_BUFFER:
        case IOCTL_MMEXLAT_MIDI_SET_PROPERTY:
        case IOCTL_MMEXLAT_MIDI_GET_PROPERTY:
            break;
        default:
            return STATUS_NOT_SUPPORTED;
        }
        const MMEXLAT_REQUEST* request = XlatRequestOf(irp);
        if (request == nullptr) return STATUS_INVALID_PARAMETER;
        const MMEXLAT_REQUEST r = *request;
        switch (code) {
        case IOCTL_MMEXLAT_MIDI_ACQUIRE_STREAM:
            return Stream->AcquireStream(r.Value != 0, Client);
        case IOCTL_MMEXLAT_MIDI_DATA:
            return Stream->Data(r.Value);
        case IOCTL_MMEXLAT_MIDI_SET_STATE:
            return Stream->SetState(r.Value);
        case IOCTL_MMEXLAT_MIDI_ADD_BUFFER:
            return Stream->AddBuffer(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(r.Address)), r.Value,
                                     reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(r.Extra)));
        default:
            return Property(irp, r, code == IOCTL_MMEXLAT_MIDI_SET_PROPERTY);
        }
    }
};

template <typename T>
NTSTATUS CreatePin(IPortPin** out)
{
    *out = nullptr;
    T* pin = PcNewObject<T>(NonPagedPool, nullptr);
    if (pin == nullptr) return STATUS_NO_MEMORY;
    pin->NonDelegatingAddRef();
    *out = pin;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CreatePortPinTopology(IPortPin** Out) { return CreatePin<CPortPinTopology>(Out); }
NTSTATUS CreatePortPinWavePci(IPortPin** Out) { return CreatePin<CPortPinWavePci>(Out); }
NTSTATUS CreatePortPinWaveCyclic(IPortPin** Out) { return CreatePin<CPortPinWaveCyclic>(Out); }
NTSTATUS CreatePortPinMidi(IPortPin** Out) { return CreatePin<CPortPinMidi>(Out); }

VOID NTAPI CancelQueuedIrp(PDEVICE_OBJECT, PIRP Irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    auto* pin =
        file != nullptr ? static_cast<IPortPin*>(__atomic_load_n(&file->FsContext2, __ATOMIC_ACQUIRE)) : nullptr;
    CNotifyClient* client = pin != nullptr ? static_cast<CPortPin*>(pin)->NotifyClient() : nullptr;
    if (client != nullptr) {
        client->DequeueIrp(Irp);
        return;
    }
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}
