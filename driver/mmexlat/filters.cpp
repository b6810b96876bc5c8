// The filter objects of the translator, one per open handle, and the MME
// capability records they answer.
#include <new>

#include "pcobject.h"
#include "xlat.h"

namespace {

constexpr ULONG kFriendlyNameBytes = MMEXLAT_PNAME_CHARS * sizeof(WCHAR);

// The common head of every capability record.
struct CapsHead {
    USHORT wMid;
    USHORT wPid;
    ULONG vDriverVersion;
    WCHAR szPname[MMEXLAT_PNAME_CHARS];
};
// Two USHORTs and a ULONG take 8 bytes and the name of 32 characters takes 64, which makes 72.
// AnswerCaps writes every kind of record through this layout, so a changed size has to stop the
// build.
static_assert(sizeof(CapsHead) == 72, "head of the capability records");

// Fills a record of type Caps in the request's system buffer when the
// caller's output holds all of it. The record starts from zeros, so that a
// name that cannot be read leaves the field empty rather than the pool's
// old bytes. Fill sets the kind's fields and says whether to read the name.
template <typename Caps, typename Fill>
NTSTATUS AnswerCaps(PIRP irp, IPort* port, USHORT product, PULONG written, Fill fill)
{
    // Tested before any work, so a short buffer gets no partial record and the count of written
    // bytes stays as the caller set it.
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength < sizeof(Caps))
        return STATUS_BUFFER_TOO_SMALL;
    Caps caps;
    RtlZeroMemory(&caps, sizeof caps);
    // Holds only for record types that begin with exactly these fields.
    auto* head = reinterpret_cast<CapsHead*>(&caps);
    head->wMid = TV_MM_MANUFACTURER_ID;
    head->wPid = product;
    head->vDriverVersion = TV_MM_DRIVER_VERSION;
    if (fill(caps)) {
        // The name is optional: a failed read leaves the field empty.
        ULONG length = kFriendlyNameBytes;
        PcReadDeviceParameters(port, u"FriendlyName", head->szPname, &length);
    }
    // The record is built on the stack and copied in one go, so the request's buffer is not
    // touched until the answer is complete.
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &caps, sizeof caps);
    *written = sizeof caps;
    return STATUS_SUCCESS;
}
template <typename I>
void ReleaseAndClear(I*& p)
{
    // Clearing the pointer makes a second call do nothing, so Close may run more than once.
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}

// ---- Topology --------------------------------------------------------------------

// A filter that also holds the port's extension face of its kind; a port
// without it cannot be opened.
template <typename IExt>
class CPortFilterWithExt : public CPortFilter {
public:
    // ExtIid is kept as a reference, so the GUID must outlive the filter; the derived classes pass
    // global interface identifiers.
    explicit CPortFilterWithExt(const GUID& extIid) : ExtIid(extIid) {}
    NTSTATUS Init(IPort* port) override
    {
        // The base comes first, as it takes the reference on the port.
        NTSTATUS status = CPortFilter::Init(port);
        if (!NT_SUCCESS(status)) return status;
        status = port->QueryInterface(ExtIid, reinterpret_cast<void**>(&PortExt));
        if (!NT_SUCCESS(status)) {
            PortExt = nullptr;
            // Calls the base version by name, because only the port reference has to be undone. A
            // failed Init thus leaves nothing held, which DispatchCreate relies on.
            CPortFilter::Close();
        }
        return status;
    }
    void Close() override
    {
        // The extension face goes before the port it was obtained from, the reverse of Init.
        ReleaseAndClear(PortExt);
        CPortFilter::Close();
    }

protected:
    const GUID& ExtIid;
    IExt* PortExt = nullptr;
};

// Answers mixer requests. The capability record goes through the system buffer, while the line and
// control calls work directly on the caller's mapped structure and leave the written count at 0.
class CPortFilterTopology : public CPortFilterWithExt<IPortTopologyExt> {
public:
    CPortFilterTopology() : CPortFilterWithExt(IID_IPortTopologyExt) {}

protected:
    NTSTATUS CreatePin(IPortPin** pin) override { return CreatePortPinTopology(pin); }
    NTSTATUS KindIoControl(PIRP irp, ULONG code, PULONG written) override
    {
        switch (code) {
        case IOCTL_MMEXLAT_MIXER_GETDEVCAPS:
            return AnswerCaps<MIXERCAPSW>(irp, Port, TV_MM_PRODUCT_MIXER, written, [&](MIXERCAPSW& caps) {
                const PCFILTER_DESCRIPTOR* descriptor = nullptr;
                // Without a descriptor that has at least one pin and one node, cDestinations keeps
                // its 0 from the cleared record. The request still succeeds and the name is still
                // read.
                if (NT_SUCCESS(PortExt->GetDescriptor(&descriptor)) && descriptor != nullptr &&
                    descriptor->PinCount >= 1 && descriptor->NodeCount >= 1)
                    caps.cDestinations = 2;
                return true;
            });
        case IOCTL_MMEXLAT_MIXER_GETLINEINFO:
            return MixerCall(irp, sizeof(MIXERLINEW), [&](PVOID s, ULONG flags) {
                return PortExt->GetLineInfo(static_cast<MIXERLINEW*>(s), flags);
            });
        case IOCTL_MMEXLAT_MIXER_GETLINECONTROLS:
            return MixerCall(irp, sizeof(MIXERLINECONTROLSW), [&](PVOID s, ULONG flags) {
                return PortExt->GetLineControls(static_cast<MIXERLINECONTROLSW*>(s), flags);
            });
        case IOCTL_MMEXLAT_MIXER_GETCONTROLDETAILS:
            return MixerCall(irp, sizeof(MIXERCONTROLDETAILS), [&](PVOID s, ULONG flags) {
                return PortExt->GetControlDetails(static_cast<MIXERCONTROLDETAILS*>(s), flags);
            });
        case IOCTL_MMEXLAT_MIXER_SETCONTROLDETAILS:
            return MixerCall(irp, sizeof(MIXERCONTROLDETAILS), [&](PVOID s, ULONG flags) {
                return PortExt->SetControlDetails(static_cast<MIXERCONTROLDETAILS*>(s), flags);
            });
        default:
            return STATUS_NOT_SUPPORTED;
        }
    }

private:
    // The caller's structure at Address, mapped for its fixed size; Extra
    // holds the MME flags.
    template <typename Call>
    static NTSTATUS MixerCall(PIRP irp, ULONG size, Call call)
    {
        const MMEXLAT_REQUEST* request = XlatRequestOf(irp);
        if (request == nullptr) return STATUS_INVALID_PARAMETER;
        // Copied out before the mapped call, so the port's method gets the flags as they stood
        // when the request was read.
        const ULONG flags = request->Extra;
        return XlatWithMapped(irp, request->Address, size, [&](PVOID system) { return call(system, flags); });
    }
};

// ---- Wave ---------------------------------------------------------------------------

struct WaveCapsValues {
    // One port answers for both directions, so each has its product identifier. Support bits exist
    // for output only, as WAVEINCAPSW has no such field.
    USHORT OutProduct, InProduct;
    ULONG Formats;
    USHORT Channels;
    ULONG OutSupport;
};

// Shared by both wave filters, which differ only in the values they pass. The code picks the
// output or the input record; any other code is not supported.
NTSTATUS WaveCaps(PIRP irp, IPort* port, ULONG code, const WaveCapsValues& v, PULONG written)
{
    if (code == IOCTL_MMEXLAT_WAVEOUT_GETDEVCAPS)
        return AnswerCaps<WAVEOUTCAPSW>(irp, port, v.OutProduct, written, [&](WAVEOUTCAPSW& caps) {
            caps.dwFormats = v.Formats;
            caps.wChannels = v.Channels;
            caps.dwSupport = v.OutSupport;
            return true;
        });
    if (code == IOCTL_MMEXLAT_WAVEIN_GETDEVCAPS)
        return AnswerCaps<WAVEINCAPSW>(irp, port, v.InProduct, written, [&](WAVEINCAPSW& caps) {
            caps.dwFormats = v.Formats;
            caps.wChannels = v.Channels;
            return true;
        });
    return STATUS_NOT_SUPPORTED;
}

class CPortFilterWavePci : public CPortFilter {
protected:
    NTSTATUS CreatePin(IPortPin** pin) override { return CreatePortPinWavePci(pin); }
    NTSTATUS KindIoControl(PIRP irp, ULONG code, PULONG written) override
    {
        static const WaveCapsValues kValues = {TV_MM_PRODUCT_WAVEOUT, TV_MM_PRODUCT_WAVEIN, 0xFFF, 2,
                                               WAVECAPS_VOLUME | WAVECAPS_LRVOLUME | WAVECAPS_SAMPLEACCURATE};
        return WaveCaps(irp, Port, code, kValues, written);
    }
};

class CPortFilterWaveCyclic : public CPortFilter {
protected:
    NTSTATUS CreatePin(IPortPin** pin) override { return CreatePortPinWaveCyclic(pin); }
    NTSTATUS KindIoControl(PIRP irp, ULONG code, PULONG written) override
    {
        static const WaveCapsValues kValues = {TV_MM_PRODUCT_WAVEOUT, TV_MM_PRODUCT_WAVEIN_B, 0xFFFF, 0, 0};
        return WaveCaps(irp, Port, code, kValues, written);
    }
};

// ---- MIDI -----------------------------------------------------------------------------

// The first sink pin of the flow with a music data range.
const KSDATARANGE_MUSIC* FindMusicRange(const PCFILTER_DESCRIPTOR* descriptor, KSPIN_DATAFLOW flow)
{
    const auto* pin = reinterpret_cast<const UCHAR*>(descriptor->Pins);
    // Pins are stepped over in bytes because a miniport may use a descriptor larger than
    // PCPIN_DESCRIPTOR. Indexing the array by type would then land inside the wrong pin; a PinSize
    // of 0 means the plain size.
    const ULONG pinSize = descriptor->PinSize != 0 ? descriptor->PinSize : sizeof(PCPIN_DESCRIPTOR);
    for (ULONG i = 0; i < descriptor->PinCount; ++i, pin += pinSize) {
        const KSPIN_DESCRIPTOR& ks = reinterpret_cast<const PCPIN_DESCRIPTOR*>(pin)->KsPinDescriptor;
        if (ks.Communication != KSPIN_COMMUNICATION_SINK || ks.DataFlow != flow) continue;
        // The first such pin decides; one without a data range has nothing to tell.
        if (ks.DataRangesCount == 0 || ks.DataRanges == nullptr || ks.DataRanges[0] == nullptr) return nullptr;
        // FormatSize tells how large the range really is. A shorter one must not be read as music
        // data, since the fields behind the common head would lie outside it.
        if (ks.DataRanges[0]->FormatSize < sizeof(KSDATARANGE_MUSIC)) return nullptr;
        return reinterpret_cast<const KSDATARANGE_MUSIC*>(ks.DataRanges[0]);
    }
    return nullptr;
}

// Answers capability requests from the first music range of the port's descriptor. Without a
// usable range the request fails, even though the pin may exist.
class CPortFilterMidi : public CPortFilterWithExt<IPortExt> {
public:
    CPortFilterMidi() : CPortFilterWithExt(IID_IPortExt) {}

protected:
    NTSTATUS CreatePin(IPortPin** pin) override { return CreatePortPinMidi(pin); }
    NTSTATUS KindIoControl(PIRP irp, ULONG code, PULONG written) override
    {
        if (code != IOCTL_MMEXLAT_MIDIOUT_GETDEVCAPS && code != IOCTL_MMEXLAT_MIDIIN_GETDEVCAPS)
            return STATUS_NOT_SUPPORTED;
        const PCFILTER_DESCRIPTOR* descriptor = nullptr;
        NTSTATUS status = PortExt->GetDescriptor(&descriptor);
        if (!NT_SUCCESS(status)) return status;
        if (descriptor == nullptr) return STATUS_NOT_SUPPORTED;
        const bool out = code == IOCTL_MMEXLAT_MIDIOUT_GETDEVCAPS;
        // The flow is seen from the filter: notes played by a MIDI output stream into it, and
        // recorded ones come out of it.
        const KSDATARANGE_MUSIC* range = FindMusicRange(descriptor, out ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT);
        if (range == nullptr) return STATUS_NOT_SUPPORTED;
        const bool port = IsEqualGUID(range->Technology, KSMUSIC_TECHNOLOGY_PORT);
        if (!out)
            return AnswerCaps<MIDIINCAPSW>(irp, Port, TV_MM_PRODUCT_MIDIIN, written,
                                           [&](MIDIINCAPSW&) { return port; });
        return AnswerCaps<MIDIOUTCAPSW>(irp, Port, TV_MM_PRODUCT_MIDIOUT, written, [&](MIDIOUTCAPSW& caps) {
            const bool synth = IsEqualGUID(range->Technology, KSMUSIC_TECHNOLOGY_SWSYNTH) ||
                               IsEqualGUID(range->Technology, KSMUSIC_TECHNOLOGY_WAVETABLE);
            // A technology that is neither a synthesizer nor a port gives 0 here, and its name is
            // not read either, as the return below is then false.
            caps.wTechnology = synth ? MOD_SYNTH : port ? MOD_MIDIPORT : 0;
            caps.dwSupport = synth ? MIDICAPS_VOLUME | MIDICAPS_LRVOLUME : 0;
            // These ULONG fields are cut to their low 16 bits: a range that gives 0xFFFFFFFF
            // channels is reported as 65535 voices.
            caps.wVoices = static_cast<USHORT>(range->Channels);
            caps.wNotes = static_cast<USHORT>(range->Notes);
            caps.wChannelMask = static_cast<USHORT>(range->ChannelMask);
            return synth || port;
        });
    }
};

// Allocates and constructs a filter of one kind. Its memory comes from the pool by placement new,
// so it must be given back through DeleteFilter and not by a delete expression.
template <typename T>
NTSTATUS CreateFilter(CPortFilter** out)
{
    *out = nullptr;
    // The filter contains the mutex that Lock waits on, and a kernel dispatcher object has to stay
    // resident, so paged pool would not do.
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), TV_TAG_OBJECT);
    if (block == nullptr) return STATUS_NO_MEMORY;
    RtlZeroMemory(block, sizeof(T));
    *out = new (block) T;
    return STATUS_SUCCESS;
}

}  // namespace

// The mutex starts out free. It belongs to the thread that takes it, so Lock and Unlock must be
// called on the same thread.
CPortFilter::CPortFilter() { KeInitializeMutex(&m_Lock, 0); }

CPortFilter::~CPortFilter() = default;

// Takes the reference that keeps the port alive while the handle is open; Close gives it back.
NTSTATUS CPortFilter::Init(IPort* port)
{
    Port = port;
    Port->AddRef();
    return STATUS_SUCCESS;
}

void CPortFilter::Close() { ReleaseAndClear(Port); }

// Waits without a timeout and not alertably, so it returns only with the mutex held and its status
// needs no check.
void CPortFilter::Lock() { KeWaitForSingleObject(&m_Lock, Executive, KernelMode, FALSE, nullptr); }

void CPortFilter::Unlock() { KeReleaseMutex(&m_Lock, FALSE); }

// The fallback for a kind without requests of its own; DeviceIoControl still completes the IRP
// with this status.
NTSTATUS CPortFilter::KindIoControl(PIRP, ULONG, PULONG) { return STATUS_NOT_SUPPORTED; }

// Handles opening and closing the pin itself and passes any other code to the derived class. It
// completes the IRP on every path, so KindIoControl must only return a status and never complete
// the request. The caller holds the filter's lock.
NTSTATUS CPortFilter::DeviceIoControl(PDEVICE_OBJECT, PIRP Irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT file = sp->FileObject;
    const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    ULONG written = 0;
    NTSTATUS status;
    switch (code) {
    case IOCTL_MMEXLAT_OPEN_PIN: {
        // One pin per handle: a second would leave the first's stream running.
        if (file->FsContext2 != nullptr) {
            status = STATUS_INVALID_DEVICE_STATE;
            break;
        }
        IPortPin* pin = nullptr;
        status = CreatePin(&pin);
        if (!NT_SUCCESS(status)) break;
        // Init comes before the pointer is published: event requests read it without the lock and
        // would otherwise reach a pin that is not set up yet.
        status = pin->Init(Port);
        if (NT_SUCCESS(status))
            __atomic_store_n(&file->FsContext2, static_cast<PVOID>(pin), __ATOMIC_RELEASE);
        else
            pin->Release();
        break;
    }
    case IOCTL_MMEXLAT_CLOSE_PIN:
        // The pin is closed but keeps its place in FsContext2 until DispatchClose releases it, so
        // requests that already fetched the pointer do not lose the object. It also means that a
        // handle cannot open a second pin after this. Closing with no pin open counts as success.
        if (file->FsContext2 != nullptr) static_cast<IPortPin*>(file->FsContext2)->Close();
        status = STATUS_SUCCESS;
        break;
    default:
        status = KindIoControl(Irp, code, &written);
        break;
    }
    // Any count in written is dropped by XlatComplete when the status is a failure.
    return XlatComplete(Irp, status, written, IO_NO_INCREMENT);
}

// These four are the entries of kFilterKinds in the dispatch code; each yields a filter that still
// needs Init.
NTSTATUS CreatePortFilterTopology(CPortFilter** Out) { return CreateFilter<CPortFilterTopology>(Out); }
NTSTATUS CreatePortFilterWavePci(CPortFilter** Out) { return CreateFilter<CPortFilterWavePci>(Out); }
NTSTATUS CreatePortFilterWaveCyclic(CPortFilter** Out) { return CreateFilter<CPortFilterWaveCyclic>(Out); }
NTSTATUS CreatePortFilterMidi(CPortFilter** Out) { return CreateFilter<CPortFilterMidi>(Out); }

void DeleteFilter(CPortFilter* Filter)
{
    if (Filter == nullptr) return;
    // Undoes the placement new in CreateFilter: destructor first, then the pool block. The port
    // references are not dropped here, so a filter whose Init succeeded must have been closed
    // before.
    Filter->~CPortFilter();
    ExFreePool(Filter);
}
