/*
 * Pairs event records with requests that wait for them, first in and first out on both sides. A
 * client keeps one list of waiting requests and one of undelivered records; QueueIrp and PostEvent
 * each add to one side and then call ProcessEvent, which completes at most one request with one
 * record. Where both locks are held, the request lock is taken before the event lock. Taking a
 * request's cancel routine away decides who completes it: whoever gets a non-null routine back
 * owns the request, otherwise the cancel routine does, through DequeueIrp. The manager holds a
 * reference on each listed client and passes an event to all of them.
 */
#include "notifyclient.h"

namespace {

PIRP IrpOfEntry(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry); }

// A request taken off the list points its entry at itself, so that a cancel
// routine running later sees that it has nothing to unlink.
void MarkUnlinked(PIRP irp) { InitializeListHead(&irp->Tail.Overlay.ListEntry); }

bool IsLinked(PIRP irp) { return irp->Tail.Overlay.ListEntry.Flink != &irp->Tail.Overlay.ListEntry; }

void CompleteWithoutData(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace

CNotifyClient::CNotifyClient(IUnknown* outer) : CUnknown(outer)
{
    InitializeListHead(&m_EventList);
    KeInitializeSpinLock(&m_EventLock);
    InitializeListHead(&m_IrpList);
    KeInitializeSpinLock(&m_IrpLock);
}

CNotifyClient::~CNotifyClient()
{
    // Requests to be cancelled are gathered here under the locks and completed once both are
    // released, because completion can run other drivers' code.
    LIST_ENTRY cancelled;
    InitializeListHead(&cancelled);
    KIRQL irql;
    KeAcquireSpinLock(&m_IrpLock, &irql);
    KeAcquireSpinLockAtDpcLevel(&m_EventLock);
    while (!IsListEmpty(&m_EventList))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&m_EventList), NOTIFY_EVENT_ENTRY, Links), TV_TAG_DDK);
    while (!IsListEmpty(&m_IrpList)) {
        PIRP irp = IrpOfEntry(RemoveHeadList(&m_IrpList));
        MarkUnlinked(irp);
        // A request whose cancel routine already runs is completed there.
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) InsertTailList(&cancelled, &irp->Tail.Overlay.ListEntry);
    }
    KeReleaseSpinLockFromDpcLevel(&m_EventLock);
    KeReleaseSpinLock(&m_IrpLock, irql);
    while (!IsListEmpty(&cancelled)) CompleteWithoutData(IrpOfEntry(RemoveHeadList(&cancelled)), STATUS_CANCELLED);
}

NTSTATUS CNotifyClient::Init() { return STATUS_SUCCESS; }

NTSTATUS CNotifyClient::QueueIrp(PIRP Irp, PDRIVER_CANCEL Cancel)
{
    // The record is copied into the system buffer: refuse a request whose
    // output cannot hold it rather than write past the buffer.
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    // Such a request is completed at once and never reaches the list, so ProcessEvent can copy a
    // whole record without checking the length again.
    if (Irp->AssociatedIrp.SystemBuffer == nullptr ||
        sp->Parameters.DeviceIoControl.OutputBufferLength < sizeof(MMEXLAT_EVENT)) {
        CompleteWithoutData(Irp, STATUS_BUFFER_TOO_SMALL);
        return STATUS_BUFFER_TOO_SMALL;
    }

    NTSTATUS status;
    KIRQL irql;
    KeAcquireSpinLock(&m_IrpLock, &irql);
    MarkUnlinked(Irp);
    // The routine is set before the Cancel flag is tested. IoCancelIrp sets the flag first and
    // then takes the routine, so a cancel at any moment is noticed by one side or the other.
    IoSetCancelRoutine(Irp, Cancel);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr) {
        status = STATUS_CANCELLED;
    } else {
        // Also when the cancel routine was taken meanwhile: it unlinks the
        // request under the request lock once this one is released.
        IoMarkIrpPending(Irp);
        Irp->IoStatus.Status = STATUS_PENDING;
        InsertTailList(&m_IrpList, &Irp->Tail.Overlay.ListEntry);
        status = STATUS_PENDING;
    }
    KeReleaseSpinLock(&m_IrpLock, irql);

    // Completed only after the lock is released, and on the local status: from here on the request
    // may already be gone.
    if (status == STATUS_CANCELLED) CompleteWithoutData(Irp, STATUS_CANCELLED);
    // A record that was waiting is delivered to a waiting request right away. That may complete
    // Irp, so the caller must not touch it after this method returns, whatever the status.
    ProcessEvent();
    return status;
}

// Must be entered from a cancel routine with the system cancel spin lock held, since it releases
// that lock. The request may be unlinked already, if ProcessEvent or the destructor removed it and
// found its cancel routine taken; it is then only completed.
NTSTATUS CNotifyClient::DequeueIrp(PIRP Irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_IrpLock, &irql);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    if (IsLinked(Irp)) {
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
        MarkUnlinked(Irp);
    }
    KeReleaseSpinLock(&m_IrpLock, irql);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_CANCELLED;
}

NTSTATUS CNotifyClient::OnEvent(ULONG Message, PVOID Param1, ULONG Param2, ULONG Param3)
{
    NOTIFY_EVENT_ENTRY* entry = NewEvent();
    // Without memory this event is lost, but records queued earlier still get their chance to be
    // delivered.
    if (entry == nullptr) return ProcessEvent();
    return PostEvent(entry, Message, Param1, Param2, Param3);
}

NOTIFY_EVENT_ENTRY* CNotifyClient::NewEvent()
{
    // Nonpaged, because the record is linked and unlinked under spin locks, where a page fault is
    // not allowed.
    return static_cast<NOTIFY_EVENT_ENTRY*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(NOTIFY_EVENT_ENTRY), TV_TAG_DDK));
}

void CNotifyClient::FreeEvent(NOTIFY_EVENT_ENTRY* entry)
{
    if (entry != nullptr) ExFreePoolWithTag(entry, TV_TAG_DDK);
}

// Takes ownership of entry, which ProcessEvent or the destructor frees. STATUS_UNSUCCESSFUL means
// only that no request was completed by this call; the record stays queued.
NTSTATUS CNotifyClient::PostEvent(NOTIFY_EVENT_ENTRY* entry, ULONG Message, PVOID Param1, ULONG Param2, ULONG Param3)
{
    entry->Event.Message = Message;
    // The record holds 32 bits: on a 64-bit system 0x0000000123456789 is stored as 0x23456789.
    entry->Event.Param1 = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(Param1));
    entry->Event.Param2 = Param2;
    entry->Event.Param3 = Param3;
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    InsertTailList(&m_EventList, &entry->Links);
    KeReleaseSpinLock(&m_EventLock, irql);
    return ProcessEvent();
}

NTSTATUS CNotifyClient::ProcessEvent()
{
    PIRP irp = nullptr;
    NOTIFY_EVENT_ENTRY* entry = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&m_IrpLock, &irql);
    KeAcquireSpinLockAtDpcLevel(&m_EventLock);
    // Each turn removes one request, so the loop ends even if every one of them is being
    // cancelled. A record leaves its list only once a request has been won for it.
    while (irp == nullptr && !IsListEmpty(&m_IrpList) && !IsListEmpty(&m_EventList)) {
        PIRP first = IrpOfEntry(RemoveHeadList(&m_IrpList));
        if (IoSetCancelRoutine(first, nullptr) != nullptr) {
            irp = first;
            entry = CONTAINING_RECORD(RemoveHeadList(&m_EventList), NOTIFY_EVENT_ENTRY, Links);
        } else {
            // Being cancelled: its cancel routine completes it. The record
            // stays queued and goes to the next request waiting.
            MarkUnlinked(first);
        }
    }
    KeReleaseSpinLockFromDpcLevel(&m_EventLock);
    KeReleaseSpinLock(&m_IrpLock, irql);
    if (irp == nullptr) return STATUS_UNSUCCESSFUL;

    // With its cancel routine gone and its entry unlinked, the request belongs to this call alone,
    // so copying and completing need no lock.
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &entry->Event, sizeof(MMEXLAT_EVENT));
    ExFreePoolWithTag(entry, TV_TAG_DDK);
    // Only the record's bytes go back to the caller, never the rest of the
    // system buffer.
    irp->IoStatus.Information = sizeof(MMEXLAT_EVENT);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_SOUND_INCREMENT);
    return STATUS_SUCCESS;
}

CNotifyClientMgr::CNotifyClientMgr() { KeInitializeSpinLock(&m_ListLock); }

CNotifyClientMgr::~CNotifyClientMgr()
{
    // Clients still listed lose the manager's reference.
    m_Clients.Top();
    while (!m_Clients.End()) static_cast<CNotifyClient*>(m_Clients.RemoveCurItem())->Release();
}

NTSTATUS CNotifyClientMgr::AddClient(CNotifyClient* Client)
{
    // The list's reference is taken before the client becomes visible to OnEvent, and given back
    // below if the insertion fails.
    Client->AddRef();
    KIRQL irql;
    KeAcquireSpinLock(&m_ListLock, &irql);
    // Insert's outcome is read from the count: 2 before and 2 after means that the client was not
    // added.
    ULONG before = m_Clients.Count();
    m_Clients.Insert(Client);
    bool added = m_Clients.Count() != before;
    KeReleaseSpinLock(&m_ListLock, irql);
    if (added) return STATUS_SUCCESS;
    Client->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS CNotifyClientMgr::RemoveClient(CNotifyClient* Client)
{
    bool found = false;
    KIRQL irql;
    // The walk position is kept inside m_Clients itself, so even a walk that changes nothing needs
    // the lock to itself.
    KeAcquireSpinLock(&m_ListLock, &irql);
    for (m_Clients.Top(); !m_Clients.End(); m_Clients.Next()) {
        if (m_Clients.GetCurItem() == Client) {
            m_Clients.RemoveCurItem();
            found = true;
            break;
        }
    }
    KeReleaseSpinLock(&m_ListLock, irql);
    if (!found) return STATUS_UNSUCCESSFUL;
    // Released outside the lock: the last reference runs the destructor,
    // which completes requests.
    Client->Release();
    return STATUS_SUCCESS;
}

NTSTATUS CNotifyClientMgr::OnEvent(ULONG Message, PVOID Param1, ULONG Param2, ULONG Param3)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_ListLock, &irql);
    // The clients' own results are dropped: a client with no request waiting reports failure
    // although it has kept the event. The clients' locks are taken inside m_ListLock here, so no
    // code holding a client lock may call the manager.
    for (m_Clients.Top(); !m_Clients.End(); m_Clients.Next())
        static_cast<CNotifyClient*>(m_Clients.GetCurItem())->OnEvent(Message, Param1, Param2, Param3);
    KeReleaseSpinLock(&m_ListLock, irql);
    return STATUS_SUCCESS;
}
