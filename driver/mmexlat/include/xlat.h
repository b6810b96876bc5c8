// The request translator: the NT4 user-mode wave, MIDI and mixer driver
// opens one handle per subdevice and sends plain create, close and
// device-control requests; the translator turns them into calls on the
// port objects. A handle's file object holds its filter (FsContext) and,
// once opened, its pin (FsContext2); neither pointer ever leaves the kernel.
//
// Rule: requests on one handle run one at a time under the filter's lock,
// except event requests, which pend alongside on the pin's notify client.
#pragma once

#include "mmexlat.h"  // the request and record layouts (include/)
#include "notifyclient.h"
#include "pcdriver.h"

// ---- Identifiers -------------------------------------------------------------------

TV_DEFINE_GUID(IID_IPortPin, 0xD5C7C7F4, 0x8978, 0x4193, 0xB8, 0xBA, 0x89, 0x17, 0x01, 0x2E, 0x88, 0x56);
TV_DEFINE_GUID(IID_IPortPinTopology, 0x49233841, 0x64E6, 0x4657, 0xAC, 0x33, 0xBA, 0x95, 0x27, 0x1B, 0x0F, 0x52);
TV_DEFINE_GUID(IID_IPortPinWavePci, 0xAE3F84A5, 0x430C, 0x41E2, 0x97, 0xA1, 0x6C, 0x1A, 0xD7, 0xE2, 0x00, 0x85);
TV_DEFINE_GUID(IID_IPortPinWaveCyclic, 0x5E24DE5C, 0x563B, 0x4A01, 0x97, 0x54, 0xED, 0xE8, 0x5D, 0xC8, 0x8E, 0x64);
TV_DEFINE_GUID(IID_IPortPinMidi, 0xEBFA63FB, 0x4A40, 0x4EFA, 0xA3, 0x27, 0x30, 0xD1, 0x6F, 0x08, 0x62, 0x01);
// Asked of the cyclic wave port, which does not answer it.
TV_DEFINE_GUID(IID_IPortWaveCyclicExt, 0x3101BBD8, 0x3DE0, 0x4C6B, 0xB9, 0x08, 0x22, 0x0A, 0xBE, 0xEA, 0x26, 0x02);

// Technologies of a MIDI data range.
TV_DEFINE_GUID(KSMUSIC_TECHNOLOGY_PORT, 0x86C92E60, 0x62E8, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
TV_DEFINE_GUID(KSMUSIC_TECHNOLOGY_WAVETABLE, 0x394EC7C0, 0x62E9, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00,
               0x00);
TV_DEFINE_GUID(KSMUSIC_TECHNOLOGY_SWSYNTH, 0x37407736, 0x3620, 0x11D1, 0x85, 0xD3, 0x00, 0x00, 0xF8, 0x75, 0x43, 0x80);

// The data range of a MIDI pin.
typedef struct {
    KSDATARANGE DataRange;
    GUID Technology;
    ULONG Channels;
    ULONG Notes;
    ULONG ChannelMask;
} KSDATARANGE_MUSIC;
static_assert(sizeof(KSDATARANGE_MUSIC) == 92, "KSDATARANGE_MUSIC");

// ---- Pins ---------------------------------------------------------------------------

// The per-handle stream endpoint. The kinds have the same slots.
class IPortPin : public IUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE Init(IPort* Port) = 0;                                       // 3
    virtual NTSTATUS STDMETHODCALLTYPE Close() = 0;                                                 // 4
    virtual NTSTATUS STDMETHODCALLTYPE DeviceIoControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) = 0;  // 5
};
typedef IPortPin IPortPinTopology;
typedef IPortPin IPortPinWavePci;
typedef IPortPin IPortPinWaveCyclic;
typedef IPortPin IPortPinMidi;

// Each makes its pin with one reference: STATUS_NO_MEMORY without pool.
NTSTATUS CreatePortPinTopology(IPortPin** Out);
NTSTATUS CreatePortPinWavePci(IPortPin** Out);
NTSTATUS CreatePortPinWaveCyclic(IPortPin** Out);
NTSTATUS CreatePortPinMidi(IPortPin** Out);

// The cancel routine of every pending event request.
VOID NTAPI CancelQueuedIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---- Filters ---------------------------------------------------------------------------

// A plain object (non-paged pool, tag 'PcNw'), freed by DeleteFilter.
class CPortFilter {
public:
    CPortFilter();
    virtual ~CPortFilter();
    CPortFilter(const CPortFilter&) = delete;
    CPortFilter& operator=(const CPortFilter&) = delete;

    // Takes a reference on the port (and the kind's extension face).
    virtual NTSTATUS Init(IPort* Port);
    // Gives back what Init took.
    virtual void Close();
    // Completes the request.
    NTSTATUS DeviceIoControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);

    // The per-handle lock of every request but the event requests.
    void Lock();
    void Unlock();

protected:
    // The kind's own codes: STATUS_NOT_SUPPORTED for any it does not know.
    // *Written receives the bytes put into the system buffer.
    virtual NTSTATUS KindIoControl(PIRP Irp, ULONG Code, PULONG Written);
    virtual NTSTATUS CreatePin(IPortPin** Pin) = 0;

    IPort* Port = nullptr;

private:
    KMUTEX m_Lock;
};

NTSTATUS CreatePortFilterTopology(CPortFilter** Out);
NTSTATUS CreatePortFilterWavePci(CPortFilter** Out);
NTSTATUS CreatePortFilterWaveCyclic(CPortFilter** Out);
NTSTATUS CreatePortFilterMidi(CPortFilter** Out);
// Runs the destructor and gives the block back; null does nothing.
void DeleteFilter(CPortFilter* Filter);

// ---- Dispatch ----------------------------------------------------------------------------

// The subdevice named by the create request's file name (after its leading
// backslash, compared case-sensitively over its whole length):
// STATUS_NOT_SUPPORTED when none is.
NTSTATUS LookupSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PPC_SUBDEVICE_ENTRY* Entry);

// Called by PcDispatchIrp; each completes the request and returns its status
// (an event request that pends returns STATUS_PENDING).
NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchIoControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---- Shared by the filters and pins ----------------------------------------------------

// Completes a request with its status and byte count.
NTSTATUS XlatComplete(PIRP Irp, NTSTATUS Status, ULONG Information, CCHAR Boost);
// The MMEXLAT_REQUEST of a request, or null when the input is shorter.
const MMEXLAT_REQUEST* XlatRequestOf(PIRP Irp);
// Calls Use with the caller's bytes at Address mapped into system space,
// locked in the mode of the request's originator:
// STATUS_INVALID_PARAMETER when they cannot be.
template <typename Use>
NTSTATUS XlatWithMapped(PIRP Irp, ULONG Address, ULONG Length, Use use)
{
    PMDL mdl = nullptr;
    PVOID system =
        PcMapAddress(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(Address)), Length, Irp->RequestorMode, &mdl);
    if (system == nullptr) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = use(system);
    PcUnmapAddress(mdl);
    return status;
}
