// CPortWaveCyclic: the port of a cyclic wave miniport. It makes the DMA
// channels the miniport asks for and the streams through which the request
// translator plays user buffers (CPortWaveCyclicStream).
//
// A render stream copies the client's buffers into the miniport's cyclic
// buffer behind the card's play position; a capture stream copies what the
// card recorded into the client's buffers, which complete once full. Each notification of the miniport says
// how far the card got: buffers whose last byte was played complete, and
// the room freed is filled again. Ahead of the data the buffer is kept
// silent, so the card plays silence, not stale data, when the client runs
// short; writing then resumes where the card stands.
#include "idmachannel.h"
#include "notifyclient.h"
#include "portbase.h"

namespace {

// The stream's notification interval, milliseconds.
constexpr ULONG kNotifyMs = 10;

// A client buffer: locked, copied in pieces, completed once played.
struct ClientBuffer {
    ClientBuffer* Next;
    PMDL Mdl;
    PUCHAR System;
    ULONG Length;
    ULONG Copied;
    ULONGLONG DataEnd;  // data offset of its last byte, once copied whole
    PVOID Context;
    CNotifyClient* Client;
    NOTIFY_EVENT_ENTRY* Event;  // the client's buffer-done record, made with the buffer
};

void FreeClientBuffer(ClientBuffer* b, bool done)
{
    PcUnmapAddress(b->Mdl);
    if (b->Client != nullptr) {
        if (done) {
            b->Client->PostEvent(b->Event, MMEXLAT_MSG_WAVE_BUFFER_DONE, b->Context, b->Length, 0);
            b->Event = nullptr;
        }
        b->Client->Release();
    }
    CNotifyClient::FreeEvent(b->Event);
    ExFreePool(b);
}

class CPortWaveCyclic;

class CPortWaveCyclicStream : public IPortWavePciStreamExt, public CUnknown {
public:
    explicit CPortWaveCyclicStream(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()
    PC_POOL_DELETING_DESTRUCTOR(CPortWaveCyclicStream)

    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        return PcAnswerQuery(static_cast<IPortWavePciStreamExt*>(this),
                             IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPortWavePciStreamExt), out);
    }

    NTSTATUS Init(CPortWaveCyclic* port, IMiniportWaveCyclic* miniport);

    // The translator's side, at PASSIVE_LEVEL.
    NTSTATUS STDMETHODCALLTYPE AcquireStream(const WAVEFORMATEX* waveFormat, BOOL capture) override;
    NTSTATUS STDMETHODCALLTYPE ReleaseStream() override;
    NTSTATUS STDMETHODCALLTYPE SetState(ULONG state) override;
    NTSTATUS STDMETHODCALLTYPE AddBuffer(PVOID userAddress, ULONG length, PVOID context,
                                         CNotifyClient* client) override;
    NTSTATUS STDMETHODCALLTYPE SetProperty(ULONG, PVOID, ULONG) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS STDMETHODCALLTYPE GetProperty(ULONG id, PVOID value, ULONG size) override;

    // The miniport's notification, at DISPATCH_LEVEL: the card's progress;
    // the buffers it finished, for the port to complete.
    ClientBuffer* Service();
    bool ServicedBy(IServiceGroup* group) const
    {
        return group == nullptr || ServiceGroup == nullptr || ServiceGroup == group;
    }

    CPortWaveCyclicStream* NextInPort = nullptr;

private:
    ~CPortWaveCyclicStream();
    const WAVEFORMATEX* Format() const { return reinterpret_cast<const WAVEFORMATEX*>(DataFormat.WaveFormat); }
    // Under Lock: the card's progress, then the freed room filled.
    ClientBuffer* AdvanceLocked();
    ClientBuffer* CaptureLocked();
    void FillLocked();
    void SilenceAhead(ULONG bytes);
    void Drop(ClientBuffer* chain, bool done)
    {
        while (chain != nullptr) {
            ClientBuffer* next = chain->Next;
            FreeClientBuffer(chain, done);
            chain = next;
        }
    }
    ClientBuffer* TakeAll();
    void ResetCounters(ULONGLONG dataPlayed)
    {
        Played = Written = 0;
        LastPosition = 0;
        DataPlayed = DataWritten = dataPlayed;
    }

    CPortWaveCyclic* Port = nullptr;
    IMiniportWaveCyclic* Miniport = nullptr;
    IMiniportWaveCyclicStream* MiniportStream = nullptr;
    IDmaChannel* Dma = nullptr;
    IServiceGroup* ServiceGroup = nullptr;  // the miniport stream's; set before Attach, cleared after Detach
    KSDATAFORMAT_WAVEFORMATEX_ROOM DataFormat = {};
    ULONG State = MMEXLAT_STATE_STOP;
    BOOL Capture = FALSE;
    KSPIN_LOCK Lock = 0;
    ClientBuffer* Head = nullptr;
    ClientBuffer* Tail = nullptr;
    ULONG Size = 0;             // the cyclic buffer's bytes
    ULONG LastPosition = 0;     // where the card stood at the last look
    ULONGLONG Played = 0;       // bytes the card played (recorded) through the buffer
    ULONGLONG Written = 0;      // bytes written for the card (data, and skips over silence)
    ULONGLONG DataPlayed = 0;   // client bytes played (recorded)
    ULONGLONG DataWritten = 0;  // client bytes written
};

class CPortWaveCyclic : public CPortWithExt<IPortWaveCyclic, IPortExt, IMiniportWaveCyclic> {
public:
    explicit CPortWaveCyclic(IUnknown* outer) : CPortWithExt(outer) { KeInitializeSpinLock(&StreamLock); }

    PC_POOL_DELETING_DESTRUCTOR(CPortWaveCyclic)

    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        return AnswerPortQuery(iid, out, IID_IPortWaveCyclic, IID_IPortExt);
    }

    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT deviceObject, PIRP, IUnknown* unknownMiniport,
                                    IUnknown* unknownAdapter, IResourceList* resourceList) override
    {
        NTSTATUS status = BeginInit(deviceObject, unknownMiniport, IID_IMiniportWaveCyclic);
        if (NT_SUCCESS(status)) status = Miniport->Init(unknownAdapter, resourceList, this);
        if (NT_SUCCESS(status)) status = Miniport->GetDescription(&FilterDescriptor);
        if (!NT_SUCCESS(status)) PcReleaseAndClear(Miniport);
        return status;
    }
    // A stream's miniport notifies with its own group: the group is asked
    // for service, and the streams of that group (every stream, for a
    // notice or a stream without one) look how far the card got. The
    // buffers they finished are completed without the port's lock (their
    // clients' requests complete and references go), in the order the
    // notices found them: one notice completes at a time, and the others
    // leave theirs to it.
    void STDMETHODCALLTYPE Notify(IServiceGroup* group) override
    {
        PcPortNotify(group);
        KIRQL irql;
        KeAcquireSpinLock(&StreamLock, &irql);
        for (CPortWaveCyclicStream* s = Streams; s != nullptr; s = s->NextInPort) {
            if (!s->ServicedBy(group)) continue;
            ClientBuffer* done = s->Service();
            if (done == nullptr) continue;
            if (DoneTail != nullptr)
                DoneTail->Next = done;
            else
                DoneHead = done;
            while (done->Next != nullptr) done = done->Next;
            DoneTail = done;
        }
        const bool completer = Completing == nullptr && DoneHead != nullptr;
        if (completer) InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Completing), KeGetCurrentThread());
        KeReleaseSpinLock(&StreamLock, irql);
        if (completer) CompleteDone();
    }
    NTSTATUS STDMETHODCALLTYPE NewSlaveDmaChannel(IDmaChannelSlave** channel, IUnknown* outer,
                                                  IResourceList* resourceList, ULONG dmaIndex, ULONG maximumLength,
                                                  BOOLEAN demandMode, DMA_SPEED speed) override
    {
        return PcNewDmaChannelSlave(channel, outer, resourceList, dmaIndex, maximumLength, demandMode, speed,
                                    DeviceObject);
    }
    // A bus master that does scatter/gather, on non-paged pool.
    NTSTATUS STDMETHODCALLTYPE NewMasterDmaChannel(IDmaChannel** channel, IUnknown* outer, IResourceList* resourceList,
                                                   ULONG maximumLength, BOOLEAN dma32, BOOLEAN dma64, DMA_WIDTH width,
                                                   DMA_SPEED speed) override
    {
        return PcNewDmaChannel(channel, outer, NonPagedPool, resourceList, TRUE, dma32, dma64, FALSE, width, speed,
                               maximumLength, 0);
    }

    NTSTATUS STDMETHODCALLTYPE NewIrpTarget(IUnknown** stream) override
    {
        *stream = nullptr;
        // After a stop the port has no miniport to make streams with.
        if (Miniport == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
        auto* s = PcNewObject<CPortWaveCyclicStream>(NonPagedPool, nullptr);
        if (s == nullptr) return STATUS_NO_MEMORY;
        IPortWavePciStreamExt* face = nullptr;
        const NTSTATUS status = PcInitNewObject(s, &face, this, Miniport);
        if (NT_SUCCESS(status)) *stream = face;
        return status;
    }

    void Attach(CPortWaveCyclicStream* stream)
    {
        KIRQL irql;
        KeAcquireSpinLock(&StreamLock, &irql);
        stream->NextInPort = Streams;
        Streams = stream;
        KeReleaseSpinLock(&StreamLock, irql);
    }
    // Once it returns, no notification reaches the stream and the buffers
    // it finished before are completed.
    void Detach(CPortWaveCyclicStream* stream)
    {
        KIRQL irql;
        KeAcquireSpinLock(&StreamLock, &irql);
        for (CPortWaveCyclicStream** p = &Streams; *p != nullptr; p = &(*p)->NextInPort)
            if (*p == stream) {
                *p = stream->NextInPort;
                break;
            }
        stream->NextInPort = nullptr;
        KeReleaseSpinLock(&StreamLock, irql);
        // Not from a completion of this port's own (the thread completing).
        for (;;) {
            PKTHREAD completing = static_cast<PKTHREAD>(
                InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&Completing), nullptr, nullptr));
            if (completing == nullptr || completing == KeGetCurrentThread()) break;
            KeStallExecutionProcessor(1);
        }
    }

private:
    ~CPortWaveCyclic() = default;

    // Completes the finished buffers, oldest first, until none is left.
    void CompleteDone()
    {
        for (;;) {
            KIRQL irql;
            KeAcquireSpinLock(&StreamLock, &irql);
            ClientBuffer* chain = DoneHead;
            DoneHead = DoneTail = nullptr;
            if (chain == nullptr) InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Completing), nullptr);
            KeReleaseSpinLock(&StreamLock, irql);
            if (chain == nullptr) return;
            while (chain != nullptr) {
                ClientBuffer* next = chain->Next;
                FreeClientBuffer(chain, true);
                chain = next;
            }
        }
    }

    KSPIN_LOCK StreamLock = 0;
    CPortWaveCyclicStream* Streams = nullptr;
    // Finished buffers waiting to be completed, and the thread of the
    // notice completing them (null: none); changed under StreamLock.
    ClientBuffer* DoneHead = nullptr;
    ClientBuffer* DoneTail = nullptr;
    PKTHREAD volatile Completing = nullptr;
};

NTSTATUS CPortWaveCyclicStream::Init(CPortWaveCyclic* port, IMiniportWaveCyclic* miniport)
{
    Port = port;
    static_cast<IPortWaveCyclic*>(Port)->AddRef();
    Miniport = miniport;
    Miniport->AddRef();
    KeInitializeSpinLock(&Lock);
    return STATUS_SUCCESS;
}

CPortWaveCyclicStream::~CPortWaveCyclicStream()
{
    ReleaseStream();
    Drop(TakeAll(), false);
    PcReleaseAndClear(Miniport);
    if (Port != nullptr) static_cast<IPortWaveCyclic*>(Port)->Release();
}

NTSTATUS CPortWaveCyclicStream::AcquireStream(const WAVEFORMATEX* waveFormat, BOOL capture)
{
    PC_ASSERT_PASSIVE();
    if (Miniport == nullptr || MiniportStream != nullptr || waveFormat == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    Capture = capture;
    PcFillStreamFormat(&DataFormat, waveFormat);
    NTSTATUS status = Miniport->NewStream(&MiniportStream, nullptr, NonPagedPool, capture ? 0 : 2,
                                          capture ? TRUE : FALSE, &DataFormat.DataFormat, &Dma, &ServiceGroup);
    if (!NT_SUCCESS(status)) {
        // A failed stream hands out nothing.
        MiniportStream = nullptr;
        Dma = nullptr;
        ServiceGroup = nullptr;
        return status;
    }
    if (MiniportStream == nullptr || Dma == nullptr || Dma->BufferSize() == 0 || Dma->SystemAddress() == nullptr) {
        PcReleaseAndClear(MiniportStream);
        PcReleaseAndClear(Dma);
        PcReleaseAndClear(ServiceGroup);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Size = Dma->BufferSize();
    ULONG framing = 0;
    MiniportStream->SetNotificationFreq(kNotifyMs, &framing);
    State = MMEXLAT_STATE_STOP;
    ResetCounters(0);
    Port->Attach(this);
    return STATUS_SUCCESS;
}

NTSTATUS CPortWaveCyclicStream::ReleaseStream()
{
    if (MiniportStream == nullptr) return STATUS_SUCCESS;
    Port->Detach(this);
    if (State != MMEXLAT_STATE_STOP) SetState(MMEXLAT_STATE_STOP);
    PcReleaseAndClear(Dma);
    PcReleaseAndClear(MiniportStream);
    PcReleaseAndClear(ServiceGroup);
    return STATUS_SUCCESS;
}

ClientBuffer* CPortWaveCyclicStream::TakeAll()
{
    KIRQL irql;
    KeAcquireSpinLock(&Lock, &irql);
    ClientBuffer* chain = Head;
    Head = Tail = nullptr;
    KeReleaseSpinLock(&Lock, irql);
    return chain;
}

NTSTATUS CPortWaveCyclicStream::SetState(ULONG state)
{
    if (MiniportStream == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    PcStatePlan plan;
    NTSTATUS status = PcPlanStreamState(State, state, &plan);
    if (!NT_SUCCESS(status) || plan.Unchanged) return status;
    for (ULONG i = 0; i < plan.Count; ++i) {
        // The buffer holds the data there is before the card plays it.
        if (plan.Steps[i] == KSSTATE_RUN && !Capture) {
            KIRQL irql;
            KeAcquireSpinLock(&Lock, &irql);
            FillLocked();
            KeReleaseSpinLock(&Lock, irql);
        }
        status = MiniportStream->SetState(plan.Steps[i]);
        if (!NT_SUCCESS(status)) return status;
        // A source may run the buffer over a length of its own once its
        // hardware is open.
        if (plan.Steps[i] == KSSTATE_ACQUIRE && State == MMEXLAT_STATE_STOP) Size = Dma->BufferSize();
    }
    if (!plan.Stopping) {
        State = plan.To;
        return STATUS_SUCCESS;
    }
    State = MMEXLAT_STATE_STOP;
    // What the buffer held is gone with the stop. A reset gives every
    // buffer back; a stop only the one being played, and the later ones
    // play whole after the next run.
    ClientBuffer* chain = TakeAll();
    if (plan.To == MMEXLAT_STATE_STOP && chain != nullptr) {
        ClientBuffer* rest = chain->Next;
        chain->Next = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&Lock, &irql);
        Head = rest;
        for (ClientBuffer* b = rest; b != nullptr; b = b->Next) {
            b->Copied = 0;
            Tail = b;
        }
        ResetCounters(DataPlayed);
        KeReleaseSpinLock(&Lock, irql);
    } else {
        ResetCounters(0);
    }
    Drop(chain, false);
    return STATUS_SUCCESS;
}

NTSTATUS CPortWaveCyclicStream::AddBuffer(PVOID userAddress, ULONG length, PVOID context, CNotifyClient* client)
{
    PC_ASSERT_PASSIVE();
    if (length == 0) return STATUS_INVALID_PARAMETER;
    if (MiniportStream == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    auto* b = static_cast<ClientBuffer*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ClientBuffer), TV_TAG_DDK));
    if (b == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(b, sizeof *b);
    // The record of its completion is made with it, so it is never lost.
    if (client != nullptr && (b->Event = CNotifyClient::NewEvent()) == nullptr) {
        ExFreePool(b);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    b->System = static_cast<PUCHAR>(PcMapAddress(userAddress, length, UserMode, &b->Mdl));
    if (b->System == nullptr) {
        CNotifyClient::FreeEvent(b->Event);
        ExFreePool(b);
        return STATUS_NO_MEMORY;
    }
    b->Length = length;
    b->Context = context;
    b->Client = client;
    if (client != nullptr) client->AddRef();

    KIRQL irql;
    KeAcquireSpinLock(&Lock, &irql);
    if (Tail != nullptr)
        Tail->Next = b;
    else
        Head = b;
    Tail = b;
    if (State == MMEXLAT_STATE_RUN && !Capture) FillLocked();
    KeReleaseSpinLock(&Lock, irql);

    // Playing starts with the first buffer; recording when the client says so.
    if (State == MMEXLAT_STATE_STOP && !Capture) return SetState(MMEXLAT_STATE_RUN);
    return STATUS_SUCCESS;
}

ClientBuffer* CPortWaveCyclicStream::Service()
{
    KIRQL irql;
    KeAcquireSpinLock(&Lock, &irql);
    ClientBuffer* done = State != MMEXLAT_STATE_RUN ? nullptr : Capture ? CaptureLocked() : AdvanceLocked();
    KeReleaseSpinLock(&Lock, irql);
    return done;
}

ClientBuffer* CPortWaveCyclicStream::AdvanceLocked()
{
    ULONG position = 0;
    if (!NT_SUCCESS(MiniportStream->GetPosition(&position)) || position >= Size) return nullptr;
    const ULONGLONG played = Played + (position + Size - LastPosition) % Size;
    LastPosition = position;
    // Of what the card played, the part before the written end was data.
    const ULONGLONG dataUntil = played < Written ? played : Written;
    const ULONGLONG dataFrom = Played < Written ? Played : Written;
    DataPlayed += dataUntil - dataFrom;
    Played = played;
    if (Played > Written) Written = Played;  // ran short: resume where the card stands

    ClientBuffer* done = nullptr;
    ClientBuffer** doneTail = &done;
    while (Head != nullptr && Head->Copied == Head->Length && Head->DataEnd <= DataPlayed) {
        ClientBuffer* b = Head;
        Head = b->Next;
        if (Head == nullptr) Tail = nullptr;
        b->Next = nullptr;
        *doneTail = b;
        doneTail = &b->Next;
    }
    FillLocked();
    return done;
}

ClientBuffer* CPortWaveCyclicStream::CaptureLocked()
{
    ULONG position = 0;
    if (!NT_SUCCESS(MiniportStream->GetPosition(&position)) || position >= Size) return nullptr;
    ULONG recorded = (position + Size - LastPosition) % Size;
    LastPosition = position;
    auto* base = static_cast<PUCHAR>(Dma->SystemAddress());
    ClientBuffer* done = nullptr;
    ClientBuffer** doneTail = &done;
    while (recorded > 0) {
        const ULONG at = ULONG(Played % Size);
        ULONG n = recorded < Size - at ? recorded : Size - at;
        if (Head == nullptr) {
            // No buffer to take it: what the card recorded meanwhile is lost.
            Played += recorded;
            break;
        }
        ClientBuffer* b = Head;
        if (n > b->Length - b->Copied) n = b->Length - b->Copied;
        Dma->CopyFrom(b->System + b->Copied, base + at, n);
        b->Copied += n;
        Played += n;
        DataPlayed += n;
        recorded -= n;
        if (b->Copied == b->Length) {
            Head = b->Next;
            if (Head == nullptr) Tail = nullptr;
            b->Next = nullptr;
            *doneTail = b;
            doneTail = &b->Next;
        }
    }
    return done;
}

void CPortWaveCyclicStream::FillLocked()
{
    auto* base = static_cast<PUCHAR>(Dma->SystemAddress());
    ULONG room = ULONG(Size - (Written - Played));
    ClientBuffer* b = Head;
    while (b != nullptr && b->Copied == b->Length) b = b->Next;
    while (room > 0 && b != nullptr) {
        const ULONG at = ULONG(Written % Size);
        ULONG n = b->Length - b->Copied;
        if (n > room) n = room;
        if (n > Size - at) n = Size - at;
        Dma->CopyTo(base + at, b->System + b->Copied, n);
        b->Copied += n;
        Written += n;
        DataWritten += n;
        room -= n;
        if (b->Copied == b->Length) {
            b->DataEnd = DataWritten;
            b = b->Next;
        }
    }
    SilenceAhead(room);
}

void CPortWaveCyclicStream::SilenceAhead(ULONG bytes)
{
    auto* base = static_cast<PUCHAR>(Dma->SystemAddress());
    const ULONG at = ULONG(Written % Size);
    const ULONG first = bytes < Size - at ? bytes : Size - at;
    if (first != 0) MiniportStream->Silence(base + at, first);
    if (bytes > first) MiniportStream->Silence(base, bytes - first);
}

NTSTATUS CPortWaveCyclicStream::GetProperty(ULONG id, PVOID value, ULONG size)
{
    if (id != PCSTREAM_PROPERTY_POSITION) return STATUS_NOT_SUPPORTED;
    ULONGLONG bytes = 0;
    if (State != MMEXLAT_STATE_STOP && MiniportStream != nullptr) {
        KIRQL irql;
        KeAcquireSpinLock(&Lock, &irql);
        bytes = DataPlayed;
        KeReleaseSpinLock(&Lock, irql);
    }
    return PcAnswerPosition(value, size, bytes, Format());
}

}  // namespace

NTSTATUS CreatePortWaveCyclic(IPort** Out) { return PcCreatePort<CPortWaveCyclic>(Out); }
