// CPortWavePciStream: one wave stream of a scatter/gather miniport. User
// buffers are locked, split at page boundaries and mapped for the bus; the
// miniport fetches the pieces with GetMapping and gives them back with
// ReleaseMapping, and the last piece of a buffer completes it.
//
// Rule: a header belongs to whoever took it out of a list under ListLock,
// so a mapping that the miniport releases while a stop revokes it is freed
// once.
#include "notifyclient.h"
#include "pcvolume.h"
#include "portbase.h"

namespace {

// One page-sized piece of a user buffer. The buffer's own fields are set in
// its last piece only.
struct tBUFFERHDR {
    PMDL Mdl;
    PHYSICAL_ADDRESS PhysicalAddress;
    PVOID VirtualAddress;
    ULONG ByteCount;
    PVOID MapRegisterBase;
    ULONG NumberOfMapRegisters;
    PVOID Context;
    CNotifyClient* Client;
    NOTIFY_EVENT_ENTRY* Event;  // the client's buffer-done record, made with the buffer
    ULONG BufferLength;
    PVOID Tag;
    tBUFFERHDR* Next;
    BOOLEAN Last;
};

// A singly linked queue of headers.
struct HeaderList {
    tBUFFERHDR* Head = nullptr;
    tBUFFERHDR* Tail = nullptr;

    void Append(tBUFFERHDR* h)
    {
        h->Next = nullptr;
        if (Tail != nullptr)
            Tail->Next = h;
        else
            Head = h;
        Tail = h;
    }
    tBUFFERHDR* Pop()
    {
        tBUFFERHDR* h = Head;
        if (h == nullptr) return nullptr;
        Head = h->Next;
        if (Head == nullptr) Tail = nullptr;
        h->Next = nullptr;
        return h;
    }
    // Puts a whole list in front of this one, keeping its order.
    void Prepend(HeaderList& front)
    {
        if (front.Head == nullptr) return;
        front.Tail->Next = Head;
        if (Tail == nullptr) Tail = front.Tail;
        Head = front.Head;
        front.Head = front.Tail = nullptr;
    }
    // Takes the run from first to last out of the list into out, when it
    // lies there whole; false, and nothing changes, when it does not.
    bool TakeRun(tBUFFERHDR* first, tBUFFERHDR* last, HeaderList* out)
    {
        tBUFFERHDR* previous = nullptr;
        tBUFFERHDR* h = Head;
        for (; h != nullptr && h != first; h = h->Next) previous = h;
        while (h != nullptr && h != last) h = h->Next;
        if (h == nullptr) return false;
        if (previous != nullptr)
            previous->Next = last->Next;
        else
            Head = last->Next;
        if (Tail == last) Tail = previous;
        last->Next = nullptr;
        out->Head = first;
        out->Tail = last;
        return true;
    }
    // Takes the first header with the tag out of the list.
    tBUFFERHDR* Remove(PVOID tag)
    {
        tBUFFERHDR* previous = nullptr;
        for (tBUFFERHDR* h = Head; h != nullptr; previous = h, h = h->Next) {
            if (h->Tag != tag) continue;
            if (previous != nullptr)
                previous->Next = h->Next;
            else
                Head = h->Next;
            if (Tail == h) Tail = previous;
            h->Next = nullptr;
            return h;
        }
        return nullptr;
    }
};

// The map-register request of one buffer. It lives in pool so that a grant
// that comes after the request gave up can still find it and give its
// registers back.
struct MapRequest {
    LONG volatile State;  // kWaiting, kGranted or kAbandoned
    PVOID MapRegisterBase;
};
constexpr LONG kWaiting = 0;
constexpr LONG kGranted = 1;
constexpr LONG kAbandoned = 2;

IO_ALLOCATION_ACTION NTAPI GrantMapRegisters(PDEVICE_OBJECT, PIRP, PVOID mapRegisterBase, PVOID context)
{
    auto* request = static_cast<MapRequest*>(context);
    request->MapRegisterBase = mapRegisterBase;
    if (InterlockedCompareExchange(&request->State, kGranted, kWaiting) == kWaiting)
        return DeallocateObjectKeepRegisters;
    ExFreePool(request);
    return DeallocateObject;  // nobody waits for them any more
}

constexpr ULONG kVolumeChannelRight = 1;

class CPortWavePciStream : public IPortWavePciStream,
                           public IPortWavePciStreamExt,
                           public IServiceSink,
                           public CUnknown {
public:
    explicit CPortWavePciStream(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()
    PC_POOL_DELETING_DESTRUCTOR(CPortWavePciStream)

    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        if (IsEqualGUID(iid, IID_IPortWavePciStreamExt))
            return PcAnswerQuery(static_cast<IPortWavePciStreamExt*>(this), true, out);
        return PcAnswerQuery(
            static_cast<IPortWavePciStream*>(this),
            IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort) || IsEqualGUID(iid, IID_IPortWavePciStream),
            out);
    }

    NTSTATUS Init(IMiniportWavePci* miniport, PDEVICE_OBJECT deviceObject)
    {
        Miniport = miniport;
        Miniport->AddRef();
        DeviceObject = deviceObject;
        State = MMEXLAT_STATE_STOP;
        Resetting = FALSE;
        KeInitializeSpinLock(&ListLock);
        FindVolumeHandler();
        return STATUS_SUCCESS;
    }

    // IPortWavePciStream: the miniport's side, at DISPATCH_LEVEL or below.
    NTSTATUS STDMETHODCALLTYPE GetMapping(PVOID tag, PPHYSICAL_ADDRESS physicalAddress, PVOID* virtualAddress,
                                          PULONG byteCount, PULONG flags) override;
    NTSTATUS STDMETHODCALLTYPE ReleaseMapping(PVOID tag) override;
    NTSTATUS STDMETHODCALLTYPE TerminatePacket() override { return STATUS_SUCCESS; }

    // IPortWavePciStreamExt: the translator's side, at PASSIVE_LEVEL.
    NTSTATUS STDMETHODCALLTYPE AcquireStream(const WAVEFORMATEX* waveFormat, BOOL capture) override;
    NTSTATUS STDMETHODCALLTYPE ReleaseStream() override;
    NTSTATUS STDMETHODCALLTYPE SetState(ULONG state) override;
    NTSTATUS STDMETHODCALLTYPE AddBuffer(PVOID userAddress, ULONG length, PVOID context,
                                         CNotifyClient* client) override;
    NTSTATUS STDMETHODCALLTYPE SetProperty(ULONG id, PVOID value, ULONG size) override;
    NTSTATUS STDMETHODCALLTYPE GetProperty(ULONG id, PVOID value, ULONG size) override;

    // IServiceSink: the service group's DPC.
    void STDMETHODCALLTYPE RequestService() override
    {
        if (MiniportStream != nullptr) MiniportStream->Service();
    }

private:
    ~CPortWavePciStream()
    {
        // Buffers still queued when the stream goes are given back unplayed.
        DrainAll();
        PcReleaseAndClear(DmaChannel);
        PcReleaseAndClear(ServiceGroup);
        PcReleaseAndClear(MiniportStream);
        PcReleaseAndClear(Miniport);
    }

    void FindVolumeHandler();
    const WAVEFORMATEX* Format() const { return reinterpret_cast<const WAVEFORMATEX*>(DataFormat.WaveFormat); }
    PADAPTER_OBJECT Adapter() const { return DmaChannel != nullptr ? DmaChannel->GetAdapterObject() : nullptr; }
    NTSTATUS AllocateMapRegisters(ULONG count, PVOID* mapRegisterBase);
    // Gives back the buffer of a last header: its transfers, map registers,
    // pages and client reference.
    void ReleaseBuffer(tBUFFERHDR* h);
    void FreeHeader(tBUFFERHDR* h)
    {
        if (h->Last) ReleaseBuffer(h);
        ExFreePool(h);
    }
    void Revoke(tBUFFERHDR* h)
    {
        ULONG revoked = 0;
        if (MiniportStream != nullptr) MiniportStream->RevokeMappings(h->Tag, h->Tag, &revoked);
        h->Tag = nullptr;
    }
    tBUFFERHDR* TakeMapped(PVOID tag, bool* resetting);
    static HeaderList TakeAll(HeaderList& list);  // caller holds the list lock
    void DrainAll();
    void ReturnCurrentBuffer();
    NTSTATUS DriveMiniport(const KSSTATE* steps, ULONG count);
    NTSTATUS CallVolumeHandler(ULONG verb, ULONG channel, LONG* level);

    PDEVICE_OBJECT DeviceObject = nullptr;
    IMiniportWavePci* Miniport = nullptr;
    IMiniportWavePciStream* MiniportStream = nullptr;
    ULONG State = 0;
    BOOL Resetting = FALSE;
    BOOL Capture = FALSE;
    IDmaChannel* DmaChannel = nullptr;
    IServiceGroup* ServiceGroup = nullptr;
    KSDATAFORMAT_WAVEFORMATEX_ROOM DataFormat = {};
    HeaderList QueuedList;
    HeaderList MappedList;
    BOOL Starved = FALSE;
    BOOL TakingBack = FALSE;  // a stop is revoking and queueing mappings again
    ULONG BufferBytes = 0;
    ULONG TotalBytes = 0;
    KSPIN_LOCK ListLock = 0;
    ULONG VolumeNode = 0;
    PCPFNPROPERTY_HANDLER VolumeHandler = nullptr;
};

void CPortWavePciStream::FindVolumeHandler()
{
    const PCFILTER_DESCRIPTOR* descriptor = nullptr;
    if (!NT_SUCCESS(Miniport->GetDescription(&descriptor)) || descriptor == nullptr) return;
    const auto* node = reinterpret_cast<const UCHAR*>(descriptor->Nodes);
    const ULONG nodeSize = descriptor->NodeSize != 0 ? descriptor->NodeSize : sizeof(PCNODE_DESCRIPTOR);
    for (ULONG i = 0; i < descriptor->NodeCount; ++i, node += nodeSize) {
        const auto* n = reinterpret_cast<const PCNODE_DESCRIPTOR*>(node);
        if (n->Type != &KSNODETYPE_VOLUME || n->AutomationTable == nullptr) continue;
        const PCAUTOMATION_TABLE* table = n->AutomationTable;
        const ULONG itemSize = table->PropertyItemSize != 0 ? table->PropertyItemSize : sizeof(PCPROPERTY_ITEM);
        const auto* item = reinterpret_cast<const UCHAR*>(table->Properties);
        for (ULONG j = 0; j < table->PropertyCount; ++j, item += itemSize) {
            const auto* p = reinterpret_cast<const PCPROPERTY_ITEM*>(item);
            if (p->Id == KSPROPERTY_AUDIO_VOLUMELEVEL) {
                VolumeNode = i;
                VolumeHandler = p->Handler;
                return;
            }
        }
    }
}

NTSTATUS CPortWavePciStream::AcquireStream(const WAVEFORMATEX* waveFormat, BOOL capture)
{
    PC_ASSERT_PASSIVE();
    if (Miniport == nullptr || MiniportStream != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // Buffers left from a stream released unreset go back with the channel
    // that mapped them.
    if (DmaChannel != nullptr) {
        DrainAll();
        PcReleaseAndClear(DmaChannel);
    }
    Capture = capture;
    PcFillStreamFormat(&DataFormat, waveFormat);
    NTSTATUS status = Miniport->NewStream(&MiniportStream, nullptr, NonPagedPool, this, capture ? 0 : 2,
                                          capture ? TRUE : FALSE, &DataFormat.DataFormat, &DmaChannel, &ServiceGroup);
    if (!NT_SUCCESS(status)) {
        MiniportStream = nullptr;
        DmaChannel = nullptr;
        ServiceGroup = nullptr;
        return status;
    }
    if (DmaChannel != nullptr) DmaChannel->AddRef();
    if (ServiceGroup != nullptr) ServiceGroup->AddMember(static_cast<IServiceSink*>(this));
    return STATUS_SUCCESS;
}

NTSTATUS CPortWavePciStream::ReleaseStream()
{
    if (ServiceGroup != nullptr) ServiceGroup->RemoveMember(static_cast<IServiceSink*>(this));
    PcReleaseAndClear(ServiceGroup);
    PcReleaseAndClear(MiniportStream);
    // Buffers still queued (the miniport refused the reset before the
    // release) hold map registers of the channel's adapter: the channel
    // stays until the stream gives them back.
    KIRQL irql;
    KeAcquireSpinLock(&ListLock, &irql);
    const bool empty = QueuedList.Head == nullptr && MappedList.Head == nullptr;
    KeReleaseSpinLock(&ListLock, irql);
    if (empty) PcReleaseAndClear(DmaChannel);
    return STATUS_SUCCESS;
}

NTSTATUS CPortWavePciStream::AllocateMapRegisters(ULONG count, PVOID* mapRegisterBase)
{
    auto* request = static_cast<MapRequest*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MapRequest), TV_TAG_DDK));
    if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    request->State = kWaiting;
    request->MapRegisterBase = nullptr;
    PDEVICE_OBJECT pdo = DeviceObject != nullptr ? PcDeviceExtension(DeviceObject)->PhysicalDeviceObject : nullptr;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    NTSTATUS status = IoAllocateAdapterChannel(Adapter(), pdo, count, GrantMapRegisters, request);
    KeLowerIrql(irql);
    if (!NT_SUCCESS(status)) {
        ExFreePool(request);
        return status;
    }
    // Granted at once, or not at all: a later grant frees the request itself.
    if (InterlockedCompareExchange(&request->State, kAbandoned, kWaiting) == kWaiting)
        return STATUS_INSUFFICIENT_RESOURCES;
    *mapRegisterBase = request->MapRegisterBase;
    ExFreePool(request);
    return STATUS_SUCCESS;
}

void CPortWavePciStream::ReleaseBuffer(tBUFFERHDR* h)
{
    PADAPTER_OBJECT adapter = Adapter();
    if (h->Mdl != nullptr) {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        IoFlushAdapterBuffers(adapter, h->Mdl, h->MapRegisterBase, MmGetMdlVirtualAddress(h->Mdl), h->BufferLength,
                              Capture ? FALSE : TRUE);
        IoFreeMapRegisters(adapter, h->MapRegisterBase, h->NumberOfMapRegisters);
        KeLowerIrql(irql);
        MmUnlockPages(h->Mdl);
        IoFreeMdl(h->Mdl);
        h->Mdl = nullptr;
    }
    if (h->Client != nullptr) {
        h->Client->Release();
        h->Client = nullptr;
    }
    CNotifyClient::FreeEvent(h->Event);
    h->Event = nullptr;
    h->Last = FALSE;
}

NTSTATUS CPortWavePciStream::AddBuffer(PVOID userAddress, ULONG length, PVOID context, CNotifyClient* client)
{
    PC_ASSERT_PASSIVE();
    if (length == 0) return STATUS_INVALID_PARAMETER;
    if (MiniportStream == nullptr || DmaChannel == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG offset = BYTE_OFFSET(userAddress);
    if (length > 0xFFFFFFFFUL - offset - (PAGE_SIZE - 1)) return STATUS_INVALID_PARAMETER;
    const ULONG pages = (offset + length + PAGE_SIZE - 1) / PAGE_SIZE;

    PMDL mdl = nullptr;
    PUCHAR system = static_cast<PUCHAR>(PcMapAddress(userAddress, length, UserMode, &mdl));
    if (system == nullptr) return STATUS_NO_MEMORY;

    // Every header first, and the record of the buffer's event: a buffer is
    // queued whole or not at all, and its completion is never lost.
    HeaderList headers;
    NTSTATUS status = STATUS_SUCCESS;
    NOTIFY_EVENT_ENTRY* event = nullptr;
    if (client != nullptr && (event = CNotifyClient::NewEvent()) == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG i = 0; NT_SUCCESS(status) && i < pages; ++i) {
        auto* h = static_cast<tBUFFERHDR*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(tBUFFERHDR), TV_TAG_DDK));
        if (h == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        RtlZeroMemory(h, sizeof *h);
        headers.Append(h);
    }
    PVOID mapRegisterBase = nullptr;
    if (NT_SUCCESS(status)) status = AllocateMapRegisters(pages, &mapRegisterBase);

    if (NT_SUCCESS(status)) {
        PUCHAR current = static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl));
        ULONG remaining = length;
        ULONG piece = PAGE_SIZE - offset;
        for (tBUFFERHDR* h = headers.Head; h != nullptr; h = h->Next) {
            if (piece > remaining) piece = remaining;
            ULONG mapped = piece;
            h->PhysicalAddress =
                IoMapTransfer(Adapter(), mdl, mapRegisterBase, current, &mapped, Capture ? FALSE : TRUE);
            if (mapped != piece) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            h->VirtualAddress = system + (current - static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl)));
            h->ByteCount = piece;
            current += piece;
            remaining -= piece;
            piece = PAGE_SIZE;
        }
        tBUFFERHDR* last = headers.Tail;
        last->Last = TRUE;
        last->Mdl = mdl;
        last->MapRegisterBase = mapRegisterBase;
        last->NumberOfMapRegisters = pages;
        last->Context = context;
        last->BufferLength = length;
        if (NT_SUCCESS(status) && client != nullptr) {
            last->Client = client;
            client->AddRef();
            last->Event = event;
            event = nullptr;
        }
        if (!NT_SUCCESS(status)) ReleaseBuffer(last);
    } else {
        PcUnmapAddress(mdl);
    }
    CNotifyClient::FreeEvent(event);
    if (!NT_SUCCESS(status)) {
        while (tBUFFERHDR* h = headers.Pop()) ExFreePool(h);
        return status;
    }

    // The starved mark is the miniport's, set under the lock at DISPATCH_LEVEL:
    // read with the buffer's arrival.
    KIRQL irql;
    tBUFFERHDR* const first = headers.Head;
    tBUFFERHDR* const last = headers.Tail;
    KeAcquireSpinLock(&ListLock, &irql);
    while (tBUFFERHDR* h = headers.Pop()) QueuedList.Append(h);
    const BOOL starved = Starved;
    KeReleaseSpinLock(&ListLock, irql);

    if (State == MMEXLAT_STATE_PAUSE) return STATUS_SUCCESS;
    if (Capture && !starved) return STATUS_SUCCESS;
    if (State != MMEXLAT_STATE_RUN) {
        const NTSTATUS started = SetState(MMEXLAT_STATE_RUN);
        // A stream the card has no memory to start takes the buffer back
        // whole (none of it mapped yet) and refuses it, rather than keep it
        // on a stream that does not run.
        if (started == STATUS_INSUFFICIENT_RESOURCES) {
            HeaderList mine;
            KeAcquireSpinLock(&ListLock, &irql);
            const bool taken = QueuedList.TakeRun(first, last, &mine);
            KeReleaseSpinLock(&ListLock, irql);
            if (taken) {
                ReleaseBuffer(mine.Tail);
                while (tBUFFERHDR* h = mine.Pop()) ExFreePool(h);
                return started;
            }
        }
    }
    if (starved) MiniportStream->MappingAvailable();
    return STATUS_SUCCESS;
}

NTSTATUS CPortWavePciStream::GetMapping(PVOID tag, PPHYSICAL_ADDRESS physicalAddress, PVOID* virtualAddress,
                                        PULONG byteCount, PULONG flags)
{
    KIRQL irql;
    KeAcquireSpinLock(&ListLock, &irql);
    // While the port takes mappings back, none is handed out: one given then
    // would escape the revoke, or play ahead of buffers queued again.
    tBUFFERHDR* h = TakingBack ? nullptr : QueuedList.Pop();
    if (h == nullptr) {
        Starved = TRUE;
        KeReleaseSpinLock(&ListLock, irql);
        return STATUS_UNSUCCESSFUL;
    }
    h->Tag = tag;
    *physicalAddress = h->PhysicalAddress;
    *virtualAddress = h->VirtualAddress;
    *byteCount = h->ByteCount;
    *flags = 1;
    MappedList.Append(h);
    Starved = FALSE;
    KeReleaseSpinLock(&ListLock, irql);
    return STATUS_SUCCESS;
}

// The header of the tag, out of the mapped list; the reset mark and the
// byte counters are the lock's too, so that a mapping released as a reset
// starts is dropped, not completed.
tBUFFERHDR* CPortWavePciStream::TakeMapped(PVOID tag, bool* resetting)
{
    KIRQL irql;
    KeAcquireSpinLock(&ListLock, &irql);
    tBUFFERHDR* h = MappedList.Remove(tag);
    *resetting = Resetting != FALSE;
    if (h != nullptr) {
        if (!*resetting) {
            BufferBytes += h->ByteCount;
            TotalBytes += h->ByteCount;
        }
        if (h->Last) BufferBytes = 0;
    }
    KeReleaseSpinLock(&ListLock, irql);
    return h;
}

NTSTATUS CPortWavePciStream::ReleaseMapping(PVOID tag)
{
    bool resetting = false;
    tBUFFERHDR* h = TakeMapped(tag, &resetting);
    if (h == nullptr) return STATUS_INVALID_PARAMETER;
    if (resetting) {
        FreeHeader(h);
        return STATUS_SUCCESS;
    }
    if (h->Last) {
        CNotifyClient* client = h->Client;
        NOTIFY_EVENT_ENTRY* event = h->Event;
        const PVOID context = h->Context;
        const ULONG length = h->BufferLength;
        h->Client = nullptr;  // kept until the event is posted
        h->Event = nullptr;
        ReleaseBuffer(h);
        if (client != nullptr) {
            client->PostEvent(event, MMEXLAT_MSG_WAVE_BUFFER_DONE, context, length, 0);
            client->Release();
        }
    }
    ExFreePool(h);
    return STATUS_SUCCESS;
}

HeaderList CPortWavePciStream::TakeAll(HeaderList& list)
{
    HeaderList taken = list;
    list.Head = list.Tail = nullptr;
    return taken;
}

// Reset: every buffer goes back without an event; the client takes them
// back itself. Mappings are revoked before their pages are unlocked.
void CPortWavePciStream::DrainAll()
{
    KIRQL irql;
    KeAcquireSpinLock(&ListLock, &irql);
    HeaderList mapped = TakeAll(MappedList);
    HeaderList queued = TakeAll(QueuedList);
    KeReleaseSpinLock(&ListLock, irql);
    while (tBUFFERHDR* h = mapped.Pop()) {
        Revoke(h);
        FreeHeader(h);
    }
    while (tBUFFERHDR* h = queued.Pop()) FreeHeader(h);
    KeAcquireSpinLock(&ListLock, &irql);
    BufferBytes = 0;
    TotalBytes = 0;
    KeReleaseSpinLock(&ListLock, irql);
}

// Stop: only the buffer being played goes back. Mappings of later buffers
// are revoked and queued again, in order, so those buffers play whole.
void CPortWavePciStream::ReturnCurrentBuffer()
{
    KIRQL irql;
    KeAcquireSpinLock(&ListLock, &irql);
    TakingBack = TRUE;
    HeaderList mapped = TakeAll(MappedList);
    KeReleaseSpinLock(&ListLock, irql);
    HeaderList requeue;
    bool done = false;
    while (tBUFFERHDR* h = mapped.Pop()) {
        Revoke(h);
        if (done) {
            requeue.Append(h);
            continue;
        }
        done = h->Last != FALSE;
        FreeHeader(h);
    }
    KeAcquireSpinLock(&ListLock, &irql);
    HeaderList current;
    while (!done) {
        tBUFFERHDR* h = QueuedList.Pop();
        if (h == nullptr) break;
        done = h->Last != FALSE;
        current.Append(h);
    }
    QueuedList.Prepend(requeue);
    TakingBack = FALSE;
    KeReleaseSpinLock(&ListLock, irql);
    while (tBUFFERHDR* h = current.Pop()) FreeHeader(h);
}

NTSTATUS CPortWavePciStream::DriveMiniport(const KSSTATE* steps, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        const NTSTATUS status = MiniportStream->SetState(steps[i]);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CPortWavePciStream::SetState(ULONG state)
{
    if (MiniportStream == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    PcStatePlan plan;
    NTSTATUS status = PcPlanStreamState(State, state, &plan);
    if (!NT_SUCCESS(status) || plan.Unchanged) return status;

    KIRQL irql;
    KeAcquireSpinLock(&ListLock, &irql);
    Resetting = plan.To == MMEXLAT_STATE_RESET;
    KeReleaseSpinLock(&ListLock, irql);
    status = DriveMiniport(plan.Steps, plan.Count);
    if (!NT_SUCCESS(status)) return status;
    if (plan.Stopping) {
        KeAcquireSpinLock(&ListLock, &irql);
        Starved = FALSE;
        KeReleaseSpinLock(&ListLock, irql);
        State = MMEXLAT_STATE_STOP;
        if (plan.To == MMEXLAT_STATE_RESET)
            DrainAll();
        else
            ReturnCurrentBuffer();
    } else {
        State = plan.To;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CPortWavePciStream::CallVolumeHandler(ULONG verb, ULONG channel, LONG* level)
{
    PCPROPERTY_REQUEST request = {};
    request.MajorTarget = Miniport;
    request.MinorTarget = MiniportStream;
    request.Node = VolumeNode;
    request.Verb = verb;
    request.InstanceSize = sizeof channel;
    request.Instance = &channel;
    request.ValueSize = sizeof *level;
    request.Value = level;
    return VolumeHandler(&request);
}

NTSTATUS CPortWavePciStream::SetProperty(ULONG id, PVOID value, ULONG size)
{
    if (id != PCSTREAM_PROPERTY_VOLUME) return STATUS_NOT_SUPPORTED;
    if (VolumeHandler == nullptr) return STATUS_SUCCESS;
    if (value == nullptr || size < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    ULONG word;
    RtlCopyMemory(&word, value, sizeof word);
    LONG left, right;
    {
        FloatingPointScope fpu;
        if (!NT_SUCCESS(fpu.Status())) return fpu.Status();
        left = PcLevelToDb(word & 0xFFFF);
        right = PcLevelToDb(word >> 16);
    }
    for (ULONG c = 0; c < Format()->nChannels; ++c) {
        LONG level = c % 2 == kVolumeChannelRight ? right : left;
        CallVolumeHandler(KSPROPERTY_TYPE_SET, c, &level);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CPortWavePciStream::GetProperty(ULONG id, PVOID value, ULONG size)
{
    if (id == PCSTREAM_PROPERTY_POSITION) {
        ULONGLONG bytes = 0;
        if (State != MMEXLAT_STATE_STOP && MiniportStream != nullptr) MiniportStream->GetPosition(&bytes);
        return PcAnswerPosition(value, size, bytes, Format());
    }
    if (id != PCSTREAM_PROPERTY_VOLUME) return STATUS_NOT_SUPPORTED;
    if (VolumeHandler == nullptr) return STATUS_SUCCESS;
    if (value == nullptr || size < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    LONG left = 0, right = 0;
    const bool haveRight = Format()->nChannels >= 2 && NT_SUCCESS(CallVolumeHandler(KSPROPERTY_TYPE_GET, 1, &right));
    const bool haveLeft = NT_SUCCESS(CallVolumeHandler(KSPROPERTY_TYPE_GET, 0, &left));
    auto half = [](LONG db) {
        const ULONG level = PcDbToLevel(db);
        return level > 0xFFFF ? 0xFFFFUL : level;
    };
    ULONG word = 0;
    {
        FloatingPointScope fpu;
        if (!NT_SUCCESS(fpu.Status())) return fpu.Status();
        if (haveRight) word |= half(right) << 16;
        if (haveLeft) word |= half(left);
    }
    RtlCopyMemory(value, &word, sizeof word);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS PcNewPortWavePciStream(IUnknown** Out, IMiniportWavePci* Miniport, PDEVICE_OBJECT DeviceObject)
{
    *Out = nullptr;
    if (Miniport == nullptr) return STATUS_INVALID_PARAMETER;
    auto* stream = PcNewObject<CPortWavePciStream>(NonPagedPool, nullptr);
    if (stream == nullptr) return STATUS_NO_MEMORY;
    IPortWavePciStream* face = nullptr;
    const NTSTATUS status = PcInitNewObject(stream, &face, Miniport, DeviceObject);
    if (!NT_SUCCESS(status)) return status;
    *Out = face;
    return STATUS_SUCCESS;
}
