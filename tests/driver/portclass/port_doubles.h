// Test doubles for the ports' tests: miniports that record what their port
// asks of them (wave scatter/gather, MIDI, topology), and a tap that
// collects the event records posted on a notify client.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "notifyclient.h"
#include "pcdriver.h"

namespace pctest {

// ---- Reference counting shared by the doubles -----------------------------------

// Answers the ids it is given with itself; counts references, deletes at 0.
template <typename Primary>
class Double : public Primary {
public:
    // An id listed in Known() gets this object as a Primary pointer, so a double may list just the
    // ids of interfaces that Primary is or derives from. The answer carries a reference the caller
    // must release; an id not listed sets *out to null and leaves the count alone.
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        for (const GUID* known : Known())
            if (IsEqualGUID(iid, *known)) {
                *out = static_cast<Primary*>(this);
                AddRef();
                return STATUS_SUCCESS;
            }
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The new count is copied first: refs is part of the object, so it can't be read for the
        // return value once the object is deleted.
        const LONG left = --refs;
        if (left == 0) delete this;
        return ULONG(left);
    }
    LONG Refs() const { return refs; }

protected:
    // Protected, so a test can't put a double on the stack or delete it directly; it goes when its
    // last reference does. Virtual, so that the delete in Release also runs the destructor of the
    // derived double, which may hold references of its own.
    virtual ~Double() = default;
    virtual std::vector<const GUID*> Known() const = 0;

private:
    // Starts at 1: whoever makes a double with new owns that reference and must release it,
    // besides those a port takes.
    LONG refs = 1;
};

// A port whose set-up methods a test never calls: each refuses.
template <typename Face>
class UnusedPortMethods : public Double<Face> {
public:
    // The three methods leave their out parameters untouched, so a caller has to go by the status.
    // Known() stays pure here, and a derived double still has to list its ids.
    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT, PIRP, IUnknown*, IUnknown*, IResourceList*) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE GetDeviceProperty(ULONG, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE NewRegistryKey(IRegistryKey**, IUnknown*, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG,
                                              PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
};

// ---- Event records of a notify client -----------------------------------------------

class EventTap {
public:
    // Entry creates the device to which Take() sends its requests. The client gets one reference
    // here, which the destructor gives back.
    EventTap()
    {
        EXPECT_EQ(TvIoCreateDriver(u"\\Driver\\PortEventTap", Entry, u"", &driver_), STATUS_SUCCESS);
        client_ = PcNewObject<CNotifyClient>(NonPagedPool, nullptr);
        client_->AddRef();
        client_->Init();
    }
    ~EventTap()
    {
        client_->Release();
        TvIoDeleteDriver(driver_);
    }
    // Lends the pointer without a reference; it is good as long as the tap lives.
    CNotifyClient* Client() const { return client_; }

    // Every record posted so far, oldest first.
    std::vector<MMEXLAT_EVENT> Take()
    {
        std::vector<MMEXLAT_EVENT> records;
        // Dispatch and Cancel find the client through the device extension, so the pointer has to
        // be there before the first request is sent.
        PDEVICE_OBJECT device = driver_->DeviceObject;
        *static_cast<CNotifyClient**>(device->DeviceExtension) = client_;
        // One request per pass, and one record per completed request. The loop ends at the first
        // request that finds no record waiting.
        for (;;) {
            MMEXLAT_EVENT record{};
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            IO_STATUS_BLOCK iosb{};
            // A zeroed status would read as STATUS_SUCCESS, so the block starts with a marker
            // instead. If the marker is still there after the call, the request was queued and not
            // completed.
            iosb.Status = kNotCompleted;
            PIRP irp =
                IoBuildDeviceIoControlRequest(kCode, device, nullptr, 0, &record, sizeof record, FALSE, &done, &iosb);
            if (irp == nullptr) break;
            // Pending is the expected answer even for a request completed on the spot; the status
            // block tells the two cases apart.
            if (IoCallDriver(device, irp) != STATUS_PENDING) break;
            // The client hands out a waiting record as the request arrives.
            if (iosb.Status == kNotCompleted) {
                // The queued request points at record, done and iosb in this stack frame. Left in
                // the queue, it would be completed by a later event into variables that no longer
                // exist.
                IoCancelIrp(irp);
                break;
            }
            records.push_back(record);
        }
        return records;
    }

private:
    // Has to differ from the status a completed request carries, or Take() would drop that record
    // and stop.
    static constexpr NTSTATUS kNotCompleted = 0x0BADF00D;
    // Dispatch doesn't look at the code. METHOD_BUFFERED makes the I/O manager carry the answer in
    // a system buffer and copy it to the record on completion.
    static constexpr ULONG kCode = CTL_CODE(0xA1FE, 0x21, METHOD_BUFFERED, FILE_ANY_ACCESS);
    static VOID NTAPI Cancel(PDEVICE_OBJECT device, PIRP irp)
    {
        (*static_cast<CNotifyClient**>(device->DeviceExtension))->DequeueIrp(irp);
    }
    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp)
    {
        // The client gets the cancel routine along with the request, so that a request still
        // queued can be taken back out through DequeueIrp.
        return (*static_cast<CNotifyClient**>(device->DeviceExtension))->QueueIrp(irp, Cancel);
    }
    static NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
    {
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Dispatch;
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS status = IoCreateDevice(driver, sizeof(CNotifyClient*), nullptr, FILE_DEVICE_SOUND, 0, FALSE, &device);
        if (NT_SUCCESS(status)) device->Flags &= ~DO_DEVICE_INITIALIZING;
        return status;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    CNotifyClient* client_ = nullptr;
};

// ---- Wave (scatter/gather) -----------------------------------------------------------

struct VolumeCall {
    ULONG verb, node, channel;
    // For a set the level written, for a get the level returned.
    LONG level;
    IUnknown* minorTarget;
};

// Levels the double's volume node holds per channel, and the calls it saw.
struct VolumeNodeState {
    // The handler takes the channel modulo 8, so channel 9 shares slot 1; the recorded calls keep
    // the channel as asked.
    LONG levels[8] = {};
    std::vector<VolumeCall> calls;
};
// One object for the whole test program, shared by its source files. Levels and calls outlast a
// test, so a test that counts calls has to start from a known state.
inline VolumeNodeState gVolume;

// The request must carry a ULONG channel as its instance and a LONG as its value. A verb other
// than exactly KSPROPERTY_TYPE_SET reads the level.
inline NTSTATUS VolumeHandler(PPCPROPERTY_REQUEST r)
{
    const ULONG channel = *static_cast<ULONG*>(r->Instance);
    LONG* value = static_cast<LONG*>(r->Value);
    if (r->Verb == KSPROPERTY_TYPE_SET)
        gVolume.levels[channel % 8] = *value;
    else
        *value = gVolume.levels[channel % 8];
    // Recorded after the transfer, so that *value holds the level for a get as well as for a set.
    gVolume.calls.push_back({r->Verb, r->Node, channel, *value, r->MinorTarget});
    return STATUS_SUCCESS;
}

inline const PCPROPERTY_ITEM kVolumeItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, VolumeHandler}};
inline const PCAUTOMATION_TABLE kVolumeTable = {
    sizeof(PCPROPERTY_ITEM), 1, kVolumeItems, 0, 0, nullptr, 0, 0, nullptr, 0};
// Node 0 is a sum without automation, node 1 the stream volume.
inline const PCNODE_DESCRIPTOR kWaveNodes[] = {{0, nullptr, &KSNODETYPE_SUM, nullptr},
                                               {0, &kVolumeTable, &KSNODETYPE_VOLUME, nullptr}};
// A topology pin of a flow and category, without data ranges or name.
#define PCTEST_TOPOLOGY_PIN(flow, category)                                                                   \
    {                                                                                                         \
        0, 0, 0, nullptr,                                                                                     \
        {                                                                                                     \
            0, nullptr, 0, nullptr, 0, nullptr, flow, KSPIN_COMMUNICATION_NONE, category, nullptr, 0, nullptr \
        }                                                                                                     \
    }
// No pins and no connections, just the two nodes. The MIDI miniport double uses this descriptor by
// default too.
inline const PCFILTER_DESCRIPTOR kWaveFilter = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), 0, nullptr, sizeof(PCNODE_DESCRIPTOR), 2, kWaveNodes, 0, nullptr, 0, nullptr};

class WaveStreamDouble : public Double<IMiniportWavePciStream> {
public:
    std::vector<KSSTATE> states;
    std::vector<PVOID> revoked;
    std::function<void()> onRevoke;        // the miniport's service running during a revoke
    std::function<void(KSSTATE)> onState;  // the miniport's work in each state it takes
    NTSTATUS refuse = STATUS_SUCCESS;      // answer to SetState
    ULONGLONG position = 0;
    int mappingAvailable = 0, services = 0;

    NTSTATUS STDMETHODCALLTYPE SetFormat(KSDATAFORMAT*) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE s) override
    {
        // A refused state leaves no trace: it isn't recorded and onState doesn't run.
        if (!NT_SUCCESS(refuse)) return refuse;
        states.push_back(s);
        // Runs after the state was recorded, so the callback finds the new state at the end of
        // states.
        if (onState) onState(s);
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE GetPosition(ULONGLONG* p) override
    {
        *p = position;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE NormalizePhysicalPosition(LONGLONG*) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE GetAllocatorFraming(PVOID) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE RevokeMappings(PVOID first, PVOID last, PULONG count) override
    {
        // The port is expected to revoke one mapping at a time, which is why the answer below can
        // be a fixed count of 1.
        EXPECT_EQ(first, last);
        revoked.push_back(first);
        if (onRevoke) onRevoke();
        *count = 1;
        return STATUS_SUCCESS;
    }
    void STDMETHODCALLTYPE MappingAvailable() override { ++mappingAvailable; }
    void STDMETHODCALLTYPE Service() override { ++services; }

private:
    // The stream interface itself can't be queried for; the port gets it straight from NewStream.
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown}; }
};

class WaveMiniportDouble : public Double<IMiniportWavePci> {
public:
    const PCFILTER_DESCRIPTOR* descriptor = &kWaveFilter;
    IPortWavePci* port = nullptr;
    // The double holds a reference of its own, so a test can still look at the stream after the
    // port let it go, until the next NewStream or the end of the miniport.
    WaveStreamDouble* stream = nullptr;  // the last one made
    IPortWavePciStream* portStream = nullptr;
    ULONG pin = 0;
    BOOLEAN capture = FALSE;
    KSDATAFORMAT_WAVEFORMATEX_ROOM format = {};
    NTSTATUS initStatus = STATUS_SUCCESS;

    NTSTATUS STDMETHODCALLTYPE GetDescription(const PCFILTER_DESCRIPTOR** d) override
    {
        *d = descriptor;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE Init(IUnknown*, IResourceList*, IPortWavePci* p, IServiceGroup** group) override
    {
        port = p;  // not held: the port holds the miniport
        *group = nullptr;
        // With a failing initStatus the port pointer is still recorded and *group is still null.
        return initStatus;
    }
    NTSTATUS STDMETHODCALLTYPE NewStream(IMiniportWavePciStream** out, IUnknown*, POOL_TYPE, IPortWavePciStream* ps,
                                         ULONG p, BOOLEAN c, KSDATAFORMAT* f, IDmaChannel** dma,
                                         IServiceGroup** group) override
    {
        pin = p;
        capture = c;
        // Copies the full size whatever the format says of its own, so the caller's format must
        // lie in a block at least that large.
        std::memcpy(&format, f, sizeof format);
        portStream = ps;
        // The channel comes with the stream, as a miniport hands out its own.
        if (!NT_SUCCESS(PcNewDmaChannel(dma, nullptr, NonPagedPool, nullptr, TRUE, TRUE, FALSE, FALSE, Width32Bits,
                                        Compatible, 0x40000, 0)))
            return STATUS_INSUFFICIENT_RESOURCES;
        channels.push_back(*dma);  // the miniport keeps its reference; the port takes its own
        // The new group's reference passes to the caller; the double keeps none.
        EXPECT_EQ(PcNewServiceGroup(group, nullptr), STATUS_SUCCESS);
        // Gives up the double's reference to the previous stream. If the port still holds that
        // stream, it lives on, out of the test's reach through this field.
        if (stream != nullptr) stream->Release();
        stream = new WaveStreamDouble;
        *out = stream;
        // Two references now: the one from construction belongs to the double, this one to the
        // caller.
        stream->AddRef();
        return STATUS_SUCCESS;
    }
    void STDMETHODCALLTYPE Service() override {}

    std::vector<IDmaChannel*> channels;

protected:
    // Runs from the last Release. The channels of all streams made are kept until now, so they
    // outlive the streams that used them.
    ~WaveMiniportDouble() override
    {
        if (stream != nullptr) stream->Release();
        for (IDmaChannel* c : channels) c->Release();
    }
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IMiniportWavePci}; }
};

// ---- MIDI -------------------------------------------------------------------------------

class MidiStreamDouble : public Double<IMiniportMidiStream> {
public:
    std::vector<KSSTATE> states;
    std::deque<UCHAR> input;            // what Read hands out
    std::vector<UCHAR> written;         // what Write took
    // With 2 here, a Write of 5 bytes takes the first 2, reports 2 and succeeds; the other 3 are
    // up to the caller.
    ULONG acceptPerWrite = 0xFFFFFFFF;  // bytes one Write takes at most (0: none)
    NTSTATUS writeStatus = STATUS_SUCCESS;
    ULONG writes = 0;
    // Plain function pointers, so a test's hooks can't capture anything and have to work through
    // globals.
    void (*onSetState)() = nullptr;  // runs inside each state change
    void (*onRead)() = nullptr;      // runs inside each read
    ULONG cardBase = 0;              // not 0: Read and Write go through the software card's MIDI register

    // The byte the card received, or -1 when none is waiting.
    int CardRead() const
    {
        // The register is read once, for flag and byte together: 0x190 has the flag 0x100 set and
        // gives the byte 0x90.
        const ULONG v = READ_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR(cardBase + kCardMidi)));
        return (v & kCardMidiReady) != 0 ? int(v & 0xFF) : -1;
    }

    NTSTATUS STDMETHODCALLTYPE SetFormat(KSDATAFORMAT*) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE s) override
    {
        states.push_back(s);
        if (onSetState != nullptr) onSetState();
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE Read(PVOID buffer, ULONG length, PULONG read) override
    {
        // Runs before the buffer is filled, so input the hook adds is handed out by the same read.
        if (onRead != nullptr) onRead();
        *read = 0;
        auto* out = static_cast<UCHAR*>(buffer);
        // The room is checked before the register is read, so that no byte is fetched from the
        // card which the buffer can't take.
        for (int b; cardBase != 0 && *read < length && (b = CardRead()) >= 0;) out[(*read)++] = UCHAR(b);
        // Queued input fills what room the card's bytes left. With nothing to give, the read
        // succeeds with 0 bytes.
        while (*read < length && !input.empty()) {
            out[(*read)++] = input.front();
            input.pop_front();
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE Write(PVOID buffer, ULONG length, PULONG taken) override
    {
        // Counts refused writes too; those take no bytes and record none.
        ++writes;
        *taken = 0;
        if (!NT_SUCCESS(writeStatus)) return writeStatus;
        const ULONG n = length < acceptPerWrite ? length : acceptPerWrite;
        const auto* in = static_cast<const UCHAR*>(buffer);
        written.insert(written.end(), in, in + n);
        // The card gets the accepted bytes and no more, the same ones that were added to written.
        for (ULONG i = 0; cardBase != 0 && i < n; ++i)
            WRITE_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR(cardBase + kCardMidi)), in[i]);
        *taken = n;
        return STATUS_SUCCESS;
    }

private:
    // The card's MIDI register and its received-byte flag.
    static constexpr ULONG kCardMidi = 0x10, kCardMidiReady = 0x100;
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IMiniportMidiStream}; }
};

class MidiMiniportDouble : public Double<IMiniportMidi> {
public:
    MidiStreamDouble* stream = nullptr;
    // Borrowed from the test, which must keep it alive; the destructor doesn't release it.
    IServiceGroup* group = nullptr;  // handed to each stream
    IPortMidi* port = nullptr;
    // Copied when a stream is made, so a later change reaches later streams but not the current
    // one.
    ULONG cardBase = 0;  // handed to each stream
    const PCFILTER_DESCRIPTOR* descriptor = &kWaveFilter;

    NTSTATUS STDMETHODCALLTYPE GetDescription(const PCFILTER_DESCRIPTOR** d) override
    {
        *d = descriptor;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE Init(IUnknown*, IResourceList*, IPortMidi* p, IServiceGroup** g) override
    {
        port = p;
        *g = nullptr;
        return STATUS_SUCCESS;
    }
    void STDMETHODCALLTYPE Service() override {}
    NTSTATUS STDMETHODCALLTYPE NewStream(IMiniportMidiStream** out, IUnknown*, POOL_TYPE, ULONG, BOOLEAN, KSDATAFORMAT*,
                                         IServiceGroup** g) override
    {
        // This reference is for the caller. Without a group the stream gets null.
        if (group != nullptr) group->AddRef();
        *g = group;
        if (stream != nullptr) stream->Release();
        stream = new MidiStreamDouble;
        stream->cardBase = cardBase;
        stream->AddRef();
        *out = stream;
        return STATUS_SUCCESS;
    }

private:
    ~MidiMiniportDouble() override
    {
        if (stream != nullptr) stream->Release();
    }
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IMiniportMidi}; }
};

// A stream of the MIDI port as a client opens one, and its closing (the
// records it posted are taken off the tap).
inline void OpenMidiStream(IPort* port, IPortMidiStreamExt** stream)
{
    // The port makes a bare target first, which is then asked for its stream interface; the
    // references to both stepping stones are dropped. A failed ASSERT leaves this helper but not
    // the test, so the caller should check that *stream was set.
    IPortExt* ext = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IPortMidiExt, reinterpret_cast<void**>(&ext)), STATUS_SUCCESS);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(ext->NewIrpTarget(&unknown), STATUS_SUCCESS);
    ext->Release();
    ASSERT_EQ(unknown->QueryInterface(IID_IPortMidiStreamExt, reinterpret_cast<void**>(stream)), STATUS_SUCCESS);
    unknown->Release();
}
inline void CloseMidiStream(IPortMidiStreamExt** stream, EventTap& tap)
{
    // Accepts a stream that was not opened or is closed already.
    if (*stream == nullptr) return;
    (*stream)->ReleaseStream();
    // The caller's reference must be the last one; a higher count means that something still holds
    // the stream.
    EXPECT_EQ((*stream)->Release(), 0u);
    *stream = nullptr;
    tap.Take();
}

// ---- Topology ------------------------------------------------------------------------------

class TopologyMiniportDouble : public Double<IMiniportTopology> {
public:
    // Keeps the pointer and not a copy, so the descriptor must outlive the miniport.
    explicit TopologyMiniportDouble(const PCFILTER_DESCRIPTOR* d) : descriptor(d) {}
    const PCFILTER_DESCRIPTOR* descriptor;
    IPortTopology* port = nullptr;

    NTSTATUS STDMETHODCALLTYPE GetDescription(const PCFILTER_DESCRIPTOR** d) override
    {
        *d = descriptor;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE Init(IUnknown*, IResourceList*, IPortTopology* p) override
    {
        port = p;
        return STATUS_SUCCESS;
    }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IMiniportTopology}; }
};

// A wave format record.
inline WAVEFORMATEX Pcm(USHORT channels, USHORT bits, ULONG rate = 44100)
{
    WAVEFORMATEX f{};
    f.wFormatTag = 1;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    // Bytes per frame: 2 channels of 16 bits give 4, and at 44100 frames a second 176400 bytes a
    // second. cbSize stays 0 from the initialiser.
    f.nBlockAlign = USHORT(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

}  // namespace pctest
