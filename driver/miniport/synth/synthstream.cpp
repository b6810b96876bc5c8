// A render stream of the synthesizer filter: its bytes go to the device's
// client at once under the client lock, or, for a deferred stream, through
// a queue that one work item drains at PASSIVE_LEVEL.
#include "synthobj.h"

// ---- Event lists ---------------------------------------------------------------------------

void CMidiKernelEventListItem::FreeBuffer()
{
    // Length tells which union member is live, so it must still hold the item's size here: a
    // 3-byte item has its data in Inline and nothing to free, a 10-byte item owns Buffer.
    if (Length > sizeof(Data.Inline) && Data.Buffer != nullptr) ExFreePoolWithTag(Data.Buffer, TV_TAG_DDK);
    Data.Buffer = nullptr;
    Length = 0;
    Sent = 0;
}

ULONG CMidiKernelEventList::Put(CMidiKernelEventListItem* item)
{
    item->Previous = nullptr;
    item->Next = m_first;
    // In an empty list the new item is also the tail, the end that Last() hands to consumers.
    if (m_first != nullptr)
        m_first->Previous = item;
    else
        m_last = item;
    m_first = item;
    return ++m_count;
}

ULONG CMidiKernelEventList::Remove(CMidiKernelEventListItem* item)
{
    // The walk finds the item before any link changes, so an item that is not in this list leaves
    // the links and the count as they were.
    for (CMidiKernelEventListItem* at = m_first; at != nullptr; at = at->Next) {
        if (at != item) continue;
        if (at->Previous != nullptr)
            at->Previous->Next = at->Next;
        else
            m_first = at->Next;
        if (at->Next != nullptr)
            at->Next->Previous = at->Previous;
        else
            m_last = at->Previous;
        at->Next = at->Previous = nullptr;
        --m_count;
        break;
    }
    return m_count;
}

void CMidiKernelEventList::FreeAll()
{
    // The item leaves the list before its memory is freed, so m_last never points at a freed item.
    while (CMidiKernelEventListItem* item = m_last) {
        Remove(item);
        item->FreeBuffer();
        ExFreePoolWithTag(item, TV_TAG_OBJECT);
    }
}

namespace {

// Moves every item of from onto to, oldest first, so to keeps the order.
void MoveAll(CMidiKernelEventList& from, CMidiKernelEventList& to)
{
    // With A the oldest of A, B and C, A moves first and so lies nearest the tail in the target
    // too. Items already in the target stay ahead of the moved ones.
    while (CMidiKernelEventListItem* item = from.Last()) {
        from.Remove(item);
        to.Put(item);
    }
}

}  // namespace

// ---- Stream ----------------------------------------------------------------------------------

NTSTATUS STDMETHODCALLTYPE CMiniportMidiSynthStreamQ7X::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    return PcAnswerQuery(static_cast<IMiniportMidiStream*>(this),
                         IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportMidiStream), out);
}

NTSTATUS CMiniportMidiSynthStreamQ7X::Init(CMiniportMidiSynthQ7X* miniport, ULONG deferred)
{
    m_miniport = miniport;
    // The reference keeps the miniport alive while the stream uses its device's client; the
    // destructor or the failure path below gives it back.
    static_cast<IMiniportMidi*>(m_miniport)->AddRef();
    m_client = nullptr;
    m_deferred = deferred;
    KeInitializeSpinLock(&m_clientLock);
    m_workScheduled = 0;
    ExInitializeWorkItem(&m_workItem, ProcessDeferredMidiWork, this);
    KeInitializeMutex(&m_workMutex, 0);
    // Signalled from the start, because the destructor waits on this event and a stream that never
    // queued work would otherwise hang there.
    KeInitializeEvent(&m_workIdle, NotificationEvent, TRUE);
    IhaMidiOutDevice* device = m_miniport->Device();
    // A null client counts as a failure even when the call succeeds, since HwWrite and the work
    // routine use m_client unchecked. Clearing m_miniport keeps the destructor from releasing it a
    // second time.
    if (device == nullptr || FAILED(device->CreateClient(nullptr, &m_client)) || m_client == nullptr) {
        m_client = nullptr;
        static_cast<IMiniportMidi*>(m_miniport)->Release();
        m_miniport = nullptr;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return STATUS_SUCCESS;
}

CMiniportMidiSynthStreamQ7X::~CMiniportMidiSynthStreamQ7X()
{
    // No work routine may run on a destroyed stream: wait until the queued
    // or running one has finished, then pass through its last locked region.
    KeWaitForSingleObject(&m_workIdle, Executive, KernelMode, FALSE, nullptr);
    m_pending.Lock();
    m_free.Lock();
    m_free.Unlock();
    m_pending.Unlock();
    m_pending.FreeAll();
    m_free.FreeAll();
    if (m_client != nullptr) m_client->Release();
    if (m_miniport != nullptr) static_cast<IMiniportMidi*>(m_miniport)->Release();
}

NTSTATUS STDMETHODCALLTYPE CMiniportMidiSynthStreamQ7X::Write(PVOID data, ULONG length, PULONG written)
{
    if (written == nullptr || (data == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
    return m_deferred != 0 ? DeferredWrite(static_cast<const BYTE*>(data), length, written)
                           : HwWrite(static_cast<const BYTE*>(data), length, written);
}

NTSTATUS CMiniportMidiSynthStreamQ7X::HwWrite(const BYTE* data, ULONG length, PULONG written)
{
    KIRQL old;
    // The client runs at DISPATCH_LEVEL here, so SendBuffer must not wait. A short count reaches
    // the caller through written, still with STATUS_SUCCESS.
    KeAcquireSpinLock(&m_clientLock, &old);
    *written = m_client->SendBuffer(data, length);
    KeReleaseSpinLock(&m_clientLock, old);
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportMidiSynthStreamQ7X::DeferredWrite(const BYTE* data, ULONG length, PULONG written)
{
    if (length == 0) {
        *written = 0;
        return STATUS_SUCCESS;
    }
    bool queue = false;
    NTSTATUS status = STATUS_SUCCESS;
    m_pending.Lock();
    m_free.Lock();
    CMidiKernelEventListItem* item = m_free.Last();
    if (item != nullptr)
        m_free.Remove(item);
    else
        item = static_cast<CMidiKernelEventListItem*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(CMidiKernelEventListItem), TV_TAG_OBJECT));
    if (item != nullptr) {
        // Clears what a reused item still carries. Length stays 0 until the bytes are copied, so
        // an item returned to the free list for want of a buffer owns nothing.
        RtlZeroMemory(item, sizeof *item);
        BYTE* bytes = item->Data.Inline;
        if (length > sizeof(item->Data.Inline)) {
            bytes = static_cast<BYTE*>(ExAllocatePoolWithTag(NonPagedPool, length, TV_TAG_DDK));
            item->Data.Buffer = bytes;
        }
        if (bytes == nullptr) {
            m_free.Put(item);
            item = nullptr;
        } else {
            RtlCopyMemory(bytes, data, length);
            item->Length = length;
            m_pending.Put(item);
            // A work item that is still queued must not be queued again, so only the first write
            // after a run has emptied the queue does it.
            if (m_workScheduled == 0) {
                m_workScheduled = 1;
                KeClearEvent(&m_workIdle);
                queue = true;
            }
            *written = length;
        }
    }
    if (item == nullptr) status = STATUS_NO_MEMORY;
    m_free.Unlock();
    m_pending.Unlock();
    if (queue) ExQueueWorkItem(&m_workItem, CriticalWorkQueue);
    return status;
}

VOID NTAPI CMiniportMidiSynthStreamQ7X::ProcessDeferredMidiWork(PVOID context)
{
    auto* self = static_cast<CMiniportMidiSynthStreamQ7X*>(context);
    KeWaitForSingleObject(&self->m_workMutex, Executive, KernelMode, FALSE, nullptr);

    CMidiKernelEventList taken;
    self->m_pending.Lock();
    self->m_free.Lock();
    // Cleared in the same locked step that empties the queue, so a write that comes later sees 0
    // and queues another run.
    self->m_workScheduled = 0;
    // Compared again after sending: a stop or reset in between means that the items held here were
    // dropped.
    const ULONG resets = self->m_resets;
    MoveAll(self->m_pending, taken);
    self->m_free.Unlock();
    self->m_pending.Unlock();

    // Oldest first; the first write the client does not take whole stops
    // the run, and it and the rest wait for the next one.
    CMidiKernelEventList passed;
    while (CMidiKernelEventListItem* item = taken.Last()) {
        // A 10-byte item of which 4 were taken earlier has 6 left, sent from offset 4. If the
        // client reports more than it was offered, only the 6 count, so Sent never passes Length.
        const ULONG left = item->Length - item->Sent;
        const ULONG took = self->m_client->SendBuffer(item->Bytes() + item->Sent, left);
        item->Sent += took < left ? took : left;
        if (item->Sent < item->Length) break;
        taken.Remove(item);
        item->FreeBuffer();
        passed.Put(item);
    }
    KeReleaseMutex(&self->m_workMutex, FALSE);

    self->m_pending.Lock();
    self->m_free.Lock();
    MoveAll(passed, self->m_free);
    // What was not taken goes back in front of writes made meanwhile, unless
    // a stop or reset dropped the queue in the meantime.
    if (self->m_resets != resets) {
        while (CMidiKernelEventListItem* item = taken.Last()) {
            taken.Remove(item);
            item->FreeBuffer();
            self->m_free.Put(item);
        }
    }
    const ULONG kept = taken.Count();
    if (kept != 0) {
        CMidiKernelEventList newer;
        // Put adds only behind what is queued, so the newer writes step aside first: leftovers A
        // and B and a newer C end up as A, B, C.
        MoveAll(self->m_pending, newer);
        MoveAll(taken, self->m_pending);
        MoveAll(newer, self->m_pending);
    }
    bool queue = false;
    // Leftovers alone do not queue another run, so a client that takes nothing does not keep the
    // routine running; they wait for a later write.
    if (self->m_workScheduled == 0 && self->m_pending.Count() > kept) {
        self->m_workScheduled = 1;
        queue = true;
    }
    // If a write has set the flag meanwhile, another run is due and the event must stay clear.
    if (self->m_workScheduled == 0) KeSetEvent(&self->m_workIdle, 0, FALSE);
    self->m_free.Unlock();
    self->m_pending.Unlock();
    // With queue false this line does not touch self, which the destructor may already have torn
    // down once the locks were free.
    if (queue) ExQueueWorkItem(&self->m_workItem, CriticalWorkQueue);
}

NTSTATUS STDMETHODCALLTYPE CMiniportMidiSynthStreamQ7X::SetState(KSSTATE state)
{
    if (state == m_state) return STATUS_SUCCESS;
    if (state == KSSTATE_STOP) {
        // Only the change to KSSTATE_STOP drops bytes; a pause leaves the queue alone. A new
        // stream is already stopped, so a first stop request returns above.
        NTSTATUS status = Reset();
        if (!NT_SUCCESS(status)) return status;
    }
    m_state = state;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportMidiSynthStreamQ7X::Reset() { return m_deferred != 0 ? DeferredReset() : HwReset(); }

NTSTATUS CMiniportMidiSynthStreamQ7X::HwReset()
{
    if (m_client != nullptr) m_client->Reset();
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportMidiSynthStreamQ7X::DeferredReset()
{
    HwReset();
    m_pending.Lock();
    m_free.Lock();
    // A run in progress holds its items outside m_pending, where the loop below cannot reach them;
    // the new count makes it drop its leftovers instead of putting them back.
    ++m_resets;
    while (CMidiKernelEventListItem* item = m_pending.Last()) {
        m_pending.Remove(item);
        item->FreeBuffer();
        m_free.Put(item);
    }
    m_free.Unlock();
    m_pending.Unlock();
    return STATUS_SUCCESS;
}
