// The port and miniport interfaces of the port-class library, in the slot
// order of their tables: what the ports offer the miniports, the installers
// and the request translator, and what they call on the miniports.
#pragma once

#include "mmemixer.h"
#include "pcdescriptors.h"
#include "pcdevice.h"
#include "portcls.h"

// Used below through pointers alone, so the declaration is enough here.
class CNotifyClient;

// ---- Identifiers ---------------------------------------------------------------

// Port classes of PcNewPort.
TV_DEFINE_GUID(CLSID_PortTopology, 0xB4C90A32, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TV_DEFINE_GUID(CLSID_PortWaveCyclic, 0xB4C90A2A, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TV_DEFINE_GUID(CLSID_PortWavePci, 0xB4C90A54, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TV_DEFINE_GUID(CLSID_PortMidi, 0xB4C90A43, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
// The DirectMusic port class: no such port is made here.
TV_DEFINE_GUID(CLSID_PortDMus, 0xB7902FE9, 0xFB0A, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);

// Interface categories every subdevice is registered under, in this order.
TV_DEFINE_GUID(KSCATEGORY_RENDER, 0x65E8773E, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
TV_DEFINE_GUID(KSCATEGORY_CAPTURE, 0x65E8773D, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
TV_DEFINE_GUID(KSCATEGORY_TOPOLOGY, 0xDDA54A40, 0x1E4C, 0x11D1, 0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00);

// An identifier stands for one fixed table. Changing the order or signature of an interface's
// methods under the same identifier would make existing callers reach the wrong slot.
TV_DEFINE_GUID(IID_IPort, 0xB4C90A25, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TV_DEFINE_GUID(IID_IPortWaveCyclic, 0xB4C90A26, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TV_DEFINE_GUID(IID_IMiniportWaveCyclic, 0xB4C90A27, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TV_DEFINE_GUID(IID_IPortTopology, 0xB4C90A30, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TV_DEFINE_GUID(IID_IMiniportTopology, 0xB4C90A31, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TV_DEFINE_GUID(IID_IPortMidi, 0xB4C90A40, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TV_DEFINE_GUID(IID_IMiniportMidi, 0xB4C90A41, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TV_DEFINE_GUID(IID_IMiniportMidiStream, 0xB4C90A42, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TV_DEFINE_GUID(IID_IPortWavePci, 0xB4C90A50, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TV_DEFINE_GUID(IID_IPortWavePciStream, 0xB4C90A51, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TV_DEFINE_GUID(IID_IMiniportWavePci, 0xB4C90A52, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TV_DEFINE_GUID(IID_IPowerNotify, 0x3DD648B8, 0x969F, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
// Spelled so by the interface's makers.
TV_DEFINE_GUID(IID_IAdapterPowerManagment, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0);
TV_DEFINE_GUID(IID_IPortEvents, 0xA80F29C4, 0x5498, 0x11D2, 0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);

// The library's own extension faces, used by the request translator.
TV_DEFINE_GUID(IID_IPortExt, 0xF011AE5B, 0x5654, 0x4939, 0x8A, 0x8F, 0x5D, 0x7C, 0x45, 0x21, 0xBA, 0x96);
TV_DEFINE_GUID(IID_IPortTopologyExt, 0x341CE7B6, 0xC107, 0x4E6C, 0xA2, 0x28, 0xB5, 0xA8, 0xED, 0xC2, 0x81, 0x3A);
TV_DEFINE_GUID(IID_IPortWavePciExt, 0xFD4024F7, 0x9A41, 0x4B98, 0xA0, 0x70, 0x08, 0x43, 0xCD, 0xEC, 0x38, 0x1E);
TV_DEFINE_GUID(IID_IPortWavePciStreamExt, 0x8B8C8321, 0xA745, 0x11D3, 0xAD, 0x63, 0x00, 0xAA, 0x00, 0x4B, 0x80, 0x21);
TV_DEFINE_GUID(IID_IPortMidiExt, 0x3AA9891E, 0xE2D5, 0x43A2, 0xAE, 0x79, 0x12, 0xE0, 0x35, 0xFA, 0xDC, 0x0B);
TV_DEFINE_GUID(IID_IPortMidiStreamExt, 0x182A6D01, 0xE2E8, 0x11D3, 0xAD, 0x63, 0x00, 0xAA, 0x00, 0x4B, 0x80, 0x21);

// Wave formats of the stream records.
TV_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_PCM, 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
// As the specifier of a data format it says that a WAVEFORMATEX follows the header.
TV_DEFINE_GUID(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0x05589F81, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55,
               0x59, 0x5A);

// ---- Records ---------------------------------------------------------------------

typedef enum { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 } KSSTATE;
// The values rise in the order a stream passes through on its way to running, and fall again on
// the way to stop. The size matters because the state is passed to miniports by value.
static_assert(sizeof(KSSTATE) == 4, "KSSTATE is a 32-bit word");

// States a stream of the request translator asks for.
#define MMEXLAT_STATE_RUN 1UL
// These numbers are not those of KSSTATE: stop is 2 here and 0 there, pause is 4 here and 2 there,
// run is 1 here and 3 there. A state has to be translated between the two, not cast.
#define MMEXLAT_STATE_STOP 2UL
#define MMEXLAT_STATE_RESET 3UL
#define MMEXLAT_STATE_PAUSE 4UL
#define MMEXLAT_STATE_RUN2 5UL

// The values are written out so that shutdown keeps its system value 6, although 2 to 5 have no
// names here. Code that switches on a state should expect those values as well.
typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemShutdown = 6,
} SYSTEM_POWER_STATE;
// Nothing in the union tells which member is meant; caller and receiver must agree. The value 1
// reads as PowerSystemWorking in SystemState, but as full power, D0, in the WDM numbering of
// DeviceState.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE;
static_assert(sizeof(POWER_STATE) == 4, "POWER_STATE");

#pragma pack(push, 1)
// Byte packing gives 2+2+4+4+2+2+2 = 18 bytes; with the default alignment the compiler would round
// the record up to 20.
typedef struct {
    USHORT wFormatTag;
    USHORT nChannels;
    ULONG nSamplesPerSec;
    // For PCM this is nSamplesPerSec times nBlockAlign: 44100 Hz with 4-byte blocks gives 176400.
    ULONG nAvgBytesPerSec;
    // For PCM one sample of every channel together: 2 channels of 16 bits give 2 * 16 / 8 = 4
    // bytes.
    USHORT nBlockAlign;
    USHORT wBitsPerSample;
    // Counts the format bytes that follow this record, not the record itself; plain PCM has none.
    USHORT cbSize;
} WAVEFORMATEX;
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX");

// A stream's data format: the kernel-streaming header, then room for 40
// bytes of wave format (FormatSize counts the header and the bytes filled).
#pragma pack(push, 1)
typedef struct {
    KSDATAFORMAT DataFormat;
    // Room for the 18 bytes of a WAVEFORMATEX and up to 22 bytes after it.
    UCHAR WaveFormat[40];
} KSDATAFORMAT_WAVEFORMATEX_ROOM;
#pragma pack(pop)
// The header takes 64 of the 104 bytes. With a bare WAVEFORMATEX behind it FormatSize is 64 + 18 =
// 82, less than the size of this record.
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEX_ROOM) == 104, "format header and room");

// A position record: type, then value.
typedef struct {
    // Tells the unit of Value, TIME_SAMPLES or TIME_BYTES. With 4-byte blocks, 4096 in bytes is
    // the same position as 1024 in samples.
    ULONG wType;
    ULONG Value;
} MMTIME_POSITION;
#define TIME_SAMPLES 2UL
#define TIME_BYTES 4UL

// Stream property ids of the translator.
#define PCSTREAM_PROPERTY_MIDI_NONE 1UL
// Passed as Id to the SetProperty and GetProperty methods of the stream faces below.
#define PCSTREAM_PROPERTY_POSITION 2UL
#define PCSTREAM_PROPERTY_VOLUME 3UL

// ---- Ports -------------------------------------------------------------------

class IServiceGroup;

// The number after a method is its slot. IUnknown takes 0 to 2, so an interface derived straight
// from it starts at 3, and one derived from IPort at 6.
class IPort : public IUnknown {
public:
    // Miniport and adapter arrive as bare IUnknown pointers, so a port has to query the miniport
    // for the interface of its own kind, such as IID_IMiniportWavePci.
    virtual NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, IUnknown* UnknownMiniport,
                                            IUnknown* UnknownAdapter, IResourceList* ResourceList) = 0;  // 3
    // The arguments of IoGetDeviceProperty without the device object, which the port was given in
    // Init.
    virtual NTSTATUS STDMETHODCALLTYPE GetDeviceProperty(ULONG Property, ULONG BufferLength, PVOID Buffer,
                                                         PULONG ResultLength) = 0;  // 4
    // The key comes back as a new object whose reference belongs to the caller, to be dropped with
    // Release.
    virtual NTSTATUS STDMETHODCALLTYPE NewRegistryKey(IRegistryKey** OutRegistryKey, IUnknown* OuterUnknown,
                                                      ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                                                      POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                                                      PULONG Disposition) = 0;  // 5
};
typedef IPort* PPORT;

class IPortWavePci : public IPort {
public:
    // Meant for the miniport's interrupt routine: it names the group that needs service, and the
    // longer work is done later at a lower interrupt level.
    virtual void STDMETHODCALLTYPE Notify(IServiceGroup* ServiceGroup) = 0;  // 6
    // Takes the same arguments in the same order as PcNewDmaChannel, so a port can pass them
    // straight on.
    virtual NTSTATUS STDMETHODCALLTYPE NewMasterDmaChannel(IDmaChannel** DmaChannel, IUnknown* OuterUnknown,
                                                           POOL_TYPE PoolType, IResourceList* ResourceList,
                                                           BOOLEAN ScatterGather, BOOLEAN Dma32BitAddresses,
                                                           BOOLEAN Dma64BitAddresses, BOOLEAN IgnoreCount,
                                                           DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed, ULONG MaximumLength,
                                                           ULONG DmaPort) = 0;  // 7
};

// Shares slots 3 to 6 with the wave PCI port, but slot 7 is a different method, so the two
// interfaces must not be cast into each other.
class IPortWaveCyclic : public IPort {
public:
    virtual void STDMETHODCALLTYPE Notify(IServiceGroup* ServiceGroup) = 0;  // 6
    // The arguments of PcNewDmaChannelSlave except the device object, which the port has from
    // Init.
    virtual NTSTATUS STDMETHODCALLTYPE NewSlaveDmaChannel(IDmaChannelSlave** DmaChannel, IUnknown* OuterUnknown,
                                                          IResourceList* ResourceList, ULONG DmaIndex,
                                                          ULONG MaximumLength, BOOLEAN DemandMode,
                                                          DMA_SPEED DmaSpeed) = 0;  // 7
    // Not the signature of the wave PCI method of the same name: MaximumLength comes before the
    // address flags, and pool type, scatter-gather, ignore-count and DMA port cannot be chosen.
    virtual NTSTATUS STDMETHODCALLTYPE NewMasterDmaChannel(IDmaChannel** DmaChannel, IUnknown* OuterUnknown,
                                                           IResourceList* ResourceList, ULONG MaximumLength,
                                                           BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses,
                                                           DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed) = 0;  // 8
};

class IPortMidi : public IPort {
public:
    virtual void STDMETHODCALLTYPE Notify(IServiceGroup* ServiceGroup) = 0;                // 6
    // Lets a miniport name its service group while its Init is still running, for interrupts that
    // arrive before Init has handed the group back.
    virtual void STDMETHODCALLTYPE RegisterServiceGroup(IServiceGroup* ServiceGroup) = 0;  // 7
};

// Adds no slots to IPort. The separate type lets IMiniportTopology::Init say which port it
// expects.
class IPortTopology : public IPort {};

// What the translator and the driver routines use of every port.
class IPortExt : public IUnknown {
public:
    // The stream is returned as IUnknown because the stream faces differ between wave and MIDI
    // ports; the caller queries it for the one it needs.
    virtual NTSTATUS STDMETHODCALLTYPE NewIrpTarget(IUnknown** Stream) = 0;                        // 3
    virtual NTSTATUS STDMETHODCALLTYPE ReleaseChildren() = 0;                                      // 4
    // Hands out a pointer to a constant descriptor, not a copy: the caller must neither change nor
    // free it.
    virtual NTSTATUS STDMETHODCALLTYPE GetDescriptor(const PCFILTER_DESCRIPTOR** Descriptor) = 0;  // 5
    virtual NTSTATUS STDMETHODCALLTYPE Service() = 0;                                              // 6
};

class IPowerNotify : public IUnknown {
public:
    // Returns nothing, so a receiver can prepare for the new state but cannot refuse it.
    virtual void STDMETHODCALLTYPE PowerChangeNotify(POWER_STATE PowerState) = 0;  // 3
};

class IAdapterPowerManager : public IUnknown {
public:
    virtual void STDMETHODCALLTYPE PowerChangeState(POWER_STATE NewState) = 0;           // 3
    // The one place to object to a state, by a failing status; PowerChangeState returns nothing
    // and has to be carried out.
    virtual NTSTATUS STDMETHODCALLTYPE QueryPowerChangeState(POWER_STATE NewState) = 0;  // 4
    virtual NTSTATUS STDMETHODCALLTYPE QueryDeviceCapabilities(PVOID Capabilities) = 0;  // 5
};

// How a miniport walks through the client's memory: it takes mappings with GetMapping, gives them
// to its hardware, and returns each with ReleaseMapping when the hardware is done with it.
class IPortWavePciStream : public IUnknown {
public:
    // Tag is the miniport's own mark for the mapping and comes back in ReleaseMapping and
    // RevokeMappings. A mapping is one physically contiguous piece, so ByteCount can be less than
    // the buffer: 6000 bytes that start 2048 bytes into a 4096-byte page may come as 2048 and then
    // 3952.
    virtual NTSTATUS STDMETHODCALLTYPE GetMapping(PVOID Tag, PPHYSICAL_ADDRESS PhysicalAddress, PVOID* VirtualAddress,
                                                  PULONG ByteCount, PULONG Flags) = 0;  // 3
    virtual NTSTATUS STDMETHODCALLTYPE ReleaseMapping(PVOID Tag) = 0;                   // 4
    // For capture: ends the current packet before it is full, so that the next data starts in a
    // new one.
    virtual NTSTATUS STDMETHODCALLTYPE TerminatePacket() = 0;                           // 5
};

class IPortWavePciStreamExt : public IUnknown {
public:
    // The format is given here and nowhere else in this interface, so the stream has to be
    // acquired before buffers are added. Capture is a 32-bit BOOL, unlike the one-byte BOOLEAN of
    // the miniports' NewStream.
    virtual NTSTATUS STDMETHODCALLTYPE AcquireStream(const WAVEFORMATEX* WaveFormat, BOOL Capture) = 0;  // 3
    virtual NTSTATUS STDMETHODCALLTYPE ReleaseStream() = 0;                                              // 4
    // Takes an MMEXLAT_STATE value and not a KSSTATE, hence the plain ULONG.
    virtual NTSTATUS STDMETHODCALLTYPE SetState(ULONG State) = 0;                                        // 5
    // The client to be notified comes with each buffer, together with a Context that identifies
    // the buffer to it.
    virtual NTSTATUS STDMETHODCALLTYPE AddBuffer(PVOID UserAddress, ULONG Length, PVOID Context,
                                                 CNotifyClient* Client) = 0;                // 6
    // Value is untyped: Id decides what it points to, and Size says how many bytes are there.
    virtual NTSTATUS STDMETHODCALLTYPE SetProperty(ULONG Id, PVOID Value, ULONG Size) = 0;  // 7
    virtual NTSTATUS STDMETHODCALLTYPE GetProperty(ULONG Id, PVOID Value, ULONG Size) = 0;  // 8
};

class IPortMidiStreamExt : public IUnknown {
public:
    // The client is named once for the whole stream, so AddBuffer below has no such argument.
    // There is no format to pass either.
    virtual NTSTATUS STDMETHODCALLTYPE AcquireStream(BOOL Capture, CNotifyClient* Client) = 0;         // 3
    virtual NTSTATUS STDMETHODCALLTYPE ReleaseStream() = 0;                                            // 4
    virtual NTSTATUS STDMETHODCALLTYPE SetState(ULONG State) = 0;                                      // 5
    // Carries one message in a single word, without a buffer; longer data goes through AddBuffer.
    virtual NTSTATUS STDMETHODCALLTYPE Data(ULONG Message) = 0;                                        // 6
    virtual NTSTATUS STDMETHODCALLTYPE AddBuffer(PVOID UserAddress, ULONG Length, PVOID Context) = 0;  // 7
    virtual NTSTATUS STDMETHODCALLTYPE SetProperty(ULONG Id, PVOID Value, ULONG Size) = 0;             // 8
    virtual NTSTATUS STDMETHODCALLTYPE GetProperty(ULONG Id, PVOID Value, ULONG Size) = 0;             // 9
};

// Continues the table of IPortExt, which ends at slot 6, so that one pointer serves both for the
// general calls and for the mixer calls.
class IPortTopologyExt : public IPortExt {
public:
    // The records of this and the next three methods are those of the Windows mixer API. They are
    // filled in place, and Flags tells which of their fields the caller has set to name the line
    // or control.
    virtual NTSTATUS STDMETHODCALLTYPE GetLineInfo(MIXERLINEW* Line, ULONG Flags) = 0;                    // 7
    virtual NTSTATUS STDMETHODCALLTYPE GetLineControls(MIXERLINECONTROLSW* Controls, ULONG Flags) = 0;    // 8
    virtual NTSTATUS STDMETHODCALLTYPE GetControlDetails(MIXERCONTROLDETAILS* Details, ULONG Flags) = 0;  // 9
    virtual NTSTATUS STDMETHODCALLTYPE SetControlDetails(MIXERCONTROLDETAILS* Details, ULONG Flags) = 0;  // 10
    // Receives a bare pointer, so the client has to be withdrawn with UnAdvise, under the same
    // pointer, before it goes away.
    virtual NTSTATUS STDMETHODCALLTYPE Advise(CNotifyClient* Client) = 0;                                 // 11
    virtual NTSTATUS STDMETHODCALLTYPE UnAdvise(CNotifyClient* Client) = 0;                               // 12
    // TopologyPin belongs to this port and OtherPin to OtherPort; exchanging them would describe a
    // different connection.
    virtual NTSTATUS STDMETHODCALLTYPE RegisterConnection(IUnknown* OtherPort, ULONG TopologyPin,
                                                          ULONG OtherPin) = 0;  // 13
};

class IPortEvents : public IUnknown {
public:
    virtual void STDMETHODCALLTYPE AddEventToEventList(PKSEVENT_ENTRY EventEntry) = 0;  // 3
    // PinId counts when PinEvent is true and NodeId when NodeEvent is true; otherwise the number
    // beside the flag has no meaning.
    virtual void STDMETHODCALLTYPE GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId,
                                                     BOOL NodeEvent, ULONG NodeId) = 0;  // 4
};

class IServiceSink;

// ---- Miniports ---------------------------------------------------------------

class IMiniport : public IUnknown {
public:
    // As with the ports' GetDescriptor, the caller gets a pointer to the miniport's constant table
    // and does not own it.
    virtual NTSTATUS STDMETHODCALLTYPE GetDescription(const PCFILTER_DESCRIPTOR** Description) = 0;  // 3
    // Narrows two data ranges to one format. An OutputBufferLength of zero asks for the size
    // alone, which is returned in ResultantFormatLength, so the caller can allocate and call
    // again.
    virtual NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                             PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                                             PVOID ResultantFormat,
                                                             PULONG ResultantFormatLength) = 0;  // 4
};

class IMiniportWavePciStream : public IUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE SetFormat(KSDATAFORMAT* DataFormat) = 0;                                    // 3
    // Receives KSSTATE values; a state from the request translator has to be converted before it
    // gets here.
    virtual NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE State) = 0;                                                // 4
    // A 64-bit count of bytes since the stream began, which does not wrap at a buffer end, unlike
    // the position of a cyclic stream.
    virtual NTSTATUS STDMETHODCALLTYPE GetPosition(ULONGLONG* Position) = 0;                                       // 5
    // Converts in place from bytes to units of 100 nanoseconds. At 176400 bytes per second, 88200
    // bytes become 5000000, half a second.
    virtual NTSTATUS STDMETHODCALLTYPE NormalizePhysicalPosition(LONGLONG* PhysicalPosition) = 0;                  // 6
    virtual NTSTATUS STDMETHODCALLTYPE GetAllocatorFraming(PVOID AllocatorFraming) = 0;                            // 7
    // Takes back the mappings from FirstTag to LastTag, both included. The miniport must stop its
    // hardware from using them and report how many it gave up.
    virtual NTSTATUS STDMETHODCALLTYPE RevokeMappings(PVOID FirstTag, PVOID LastTag, PULONG MappingsRevoked) = 0;  // 8
    // Follows a GetMapping that found nothing: the port calls it when there is memory to map
    // again, and the miniport can resume taking mappings.
    virtual void STDMETHODCALLTYPE MappingAvailable() = 0;                                                         // 9
    virtual void STDMETHODCALLTYPE Service() = 0;                                                                  // 10
};

class IMiniportWavePci : public IMiniport {
public:
    // Port gives the miniport its way back to Notify and NewMasterDmaChannel. The service group
    // returned here is the one for the miniport as a whole; NewStream can return another for the
    // stream.
    virtual NTSTATUS STDMETHODCALLTYPE Init(IUnknown* UnknownAdapter, IResourceList* ResourceList, IPortWavePci* Port,
                                            IServiceGroup** ServiceGroup) = 0;  // 5
    // PortStream is where the new stream gets its mappings. Stream, DmaChannel and ServiceGroup
    // are all results, filled in by the miniport.
    virtual NTSTATUS STDMETHODCALLTYPE NewStream(IMiniportWavePciStream** Stream, IUnknown* OuterUnknown,
                                                 POOL_TYPE PoolType, IPortWavePciStream* PortStream, ULONG Pin,
                                                 BOOLEAN Capture, KSDATAFORMAT* DataFormat, IDmaChannel** DmaChannel,
                                                 IServiceGroup** ServiceGroup) = 0;  // 6
    virtual void STDMETHODCALLTYPE Service() = 0;                                    // 7
};

// A cyclic miniport's stream, as its port drives it.
TV_DEFINE_GUID(IID_IMiniportWaveCyclicStream, 0xB4C90A28, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5,
               0x44);
// Has no mapping calls: the data passes through the common buffer of the stream's DMA channel,
// which the hardware goes round again and again.
class IMiniportWaveCyclicStream : public IUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE SetFormat(KSDATAFORMAT* format) = 0;                       // 3
    // Asks for an interval in milliseconds and returns the one really set. framingSize receives
    // the bytes that fall into it: 10 ms at 176400 bytes per second are 1764.
    virtual ULONG STDMETHODCALLTYPE SetNotificationFreq(ULONG interval, PULONG framingSize) = 0;  // 4
    virtual NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE state) = 0;                               // 5
    // An offset within the cyclic buffer, not a running total. After 10000 bytes in a buffer of
    // 4096 it is 10000 - 8192 = 1808, so the caller has to keep count of the rounds itself.
    virtual NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG position) = 0;                          // 6
    virtual NTSTATUS STDMETHODCALLTYPE NormalizePhysicalPosition(LONGLONG* position) = 0;         // 7
    // Left to the miniport because silence depends on the format: 16-bit PCM is silent at 0, 8-bit
    // PCM at 0x80.
    virtual void STDMETHODCALLTYPE Silence(PVOID buffer, ULONG byteCount) = 0;                    // 8
};

// The stream hands back its service group (one reference): the group the
// stream's notifications name, through which the port services it.
class IMiniportWaveCyclic : public IMiniport {
public:
    virtual NTSTATUS STDMETHODCALLTYPE Init(IUnknown* UnknownAdapter, IResourceList* ResourceList,
                                            IPortWaveCyclic* Port) = 0;  // 5
    // Takes no port stream, unlike the wave PCI method; the port reaches the data through the DMA
    // channel returned here.
    virtual NTSTATUS STDMETHODCALLTYPE NewStream(IMiniportWaveCyclicStream** Stream, IUnknown* OuterUnknown,
                                                 POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,
                                                 KSDATAFORMAT* DataFormat, IDmaChannel** DmaChannel,
                                                 IServiceGroup** ServiceGroup) = 0;  // 6
};

class IMiniportMidiStream : public IUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE SetFormat(KSDATAFORMAT* DataFormat) = 0;                     // 3
    virtual NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE State) = 0;                                 // 4
    // BytesRead may be less than Length, down to zero when no input is waiting.
    virtual NTSTATUS STDMETHODCALLTYPE Read(PVOID Buffer, ULONG Length, PULONG BytesRead) = 0;      // 5
    // The device may take less than it is offered. If BytesWritten is 12 for a Length of 30, the
    // port still has 18 bytes to offer again later.
    virtual NTSTATUS STDMETHODCALLTYPE Write(PVOID Buffer, ULONG Length, PULONG BytesWritten) = 0;  // 6
};

class IMiniportMidi : public IMiniport {
public:
    virtual NTSTATUS STDMETHODCALLTYPE Init(IUnknown* UnknownAdapter, IResourceList* ResourceList, IPortMidi* Port,
                                            IServiceGroup** ServiceGroup) = 0;  // 5
    // Slots 6 and 7 are the reverse of IMiniportWavePci, where NewStream comes first and Service
    // second. Putting them in the same order would break the table.
    virtual void STDMETHODCALLTYPE Service() = 0;                               // 6
    // Returns no DMA channel, since the port moves MIDI bytes with the stream's Read and Write.
    virtual NTSTATUS STDMETHODCALLTYPE NewStream(IMiniportMidiStream** Stream, IUnknown* OuterUnknown,
                                                 POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,
                                                 KSDATAFORMAT* DataFormat, IServiceGroup** ServiceGroup) = 0;  // 7
};

class IMiniportTopology : public IMiniport {
public:
    // No service group and no NewStream: a topology miniport describes and controls the signal
    // path but carries no data.
    virtual NTSTATUS STDMETHODCALLTYPE Init(IUnknown* UnknownAdapter, IResourceList* ResourceList,
                                            IPortTopology* Port) = 0;  // 5
};

// ---- Creation routines of the ports and their streams ---------------------------

NTSTATUS CreatePortWavePci(IPort** Out);
// There is one such routine for each port class identifier above, DirectMusic excepted. The result
// is the common IPort; the methods of a particular port need a query for its own interface.
NTSTATUS CreatePortWaveCyclic(IPort** Out);
NTSTATUS CreatePortMidi(IPort** Out);
NTSTATUS CreatePortTopology(IPort** Out);
// Returned as IUnknown because the stream has two sides: the miniport uses it as
// IPortWavePciStream and the request translator as IPortWavePciStreamExt.
NTSTATUS PcNewPortWavePciStream(IUnknown** Out, IMiniportWavePci* Miniport, PDEVICE_OBJECT DeviceObject);
NTSTATUS PcNewPortMidiStream(IUnknown** Out, IMiniportMidi* Miniport);
