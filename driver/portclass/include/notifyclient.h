// Notify clients: the event queue of one user-mode handle. Ports post
// 16-byte event records on a client; the user-mode client collects them by
// keeping event requests pending, and each record completes one request,
// first in first out. A client manager broadcasts one event to several
// clients.
//
// Lock order: a manager's list lock, then a client's request lock, then its
// event lock.
#pragma once

#include "clinklist.h"
#include "mmexlatevent.h"
#include "ntkern.h"
#include "pcobject.h"

// A queued event: its record and its links; a non-paged block tagged 'Ddk '.
struct NOTIFY_EVENT_ENTRY {
    LIST_ENTRY Links;
    MMEXLAT_EVENT Event;
};
TV_I386_ASSERT(sizeof(NOTIFY_EVENT_ENTRY) == 24, "links and the 16-byte record");

// Made with PcNewObject (non-paged pool) and no outer object; answers only
// IID_IUnknown. Init after construction.
class CNotifyClient : public CUnknown {
public:
    explicit CNotifyClient(IUnknown* outer);
    PC_POOL_DELETING_DESTRUCTOR(CNotifyClient)

    ULONG AddRef() { return m_pUnknownOuter->AddRef(); }
    ULONG Release() { return m_pUnknownOuter->Release(); }

    NTSTATUS Init();
    // Pends an event request (a buffered device-control request whose
    // output takes one record) with Cancel as its cancel routine:
    // STATUS_PENDING. A request already cancelled is completed at once with
    // STATUS_CANCELLED; one whose output buffer cannot take a record with
    // STATUS_BUFFER_TOO_SMALL; that status is returned.
    NTSTATUS QueueIrp(PIRP Irp, PDRIVER_CANCEL Cancel);
    // For the cancel routine, called with the cancel spin lock held: unlinks
    // the request, releases the cancel spin lock and completes the request
    // with STATUS_CANCELLED.
    NTSTATUS DequeueIrp(PIRP Irp);
    // Queues a record (dropped when no memory is left) and hands it out if
    // a request waits. Callable at DISPATCH_LEVEL or below.
    NTSTATUS OnEvent(ULONG Message, PVOID Param1, ULONG Param2, ULONG Param3);
    // A record's block made ahead, where the request it is for can still
    // fail for want of memory (null then), so that its event is never
    // dropped: PostEvent queues it as OnEvent does (the client owns it
    // from there); FreeEvent gives back one never posted (null: none).
    static NOTIFY_EVENT_ENTRY* NewEvent();
    static void FreeEvent(NOTIFY_EVENT_ENTRY* entry);
    NTSTATUS PostEvent(NOTIFY_EVENT_ENTRY* entry, ULONG Message, PVOID Param1, ULONG Param2, ULONG Param3);
    // Completes the oldest waiting request with the oldest record:
    // STATUS_SUCCESS, or STATUS_UNSUCCESSFUL when no pair was there.
    NTSTATUS ProcessEvent();

private:
    ~CNotifyClient();

    LIST_ENTRY m_EventList;
    KSPIN_LOCK m_EventLock;
    LIST_ENTRY m_IrpList;  // linked through Irp->Tail.Overlay.ListEntry
    KSPIN_LOCK m_IrpLock;
};

// Lives inside its owner (the topology port). Holds one reference on each
// client listed.
class CNotifyClientMgr {
public:
    CNotifyClientMgr();
    ~CNotifyClientMgr();
    CNotifyClientMgr(const CNotifyClientMgr&) = delete;
    CNotifyClientMgr& operator=(const CNotifyClientMgr&) = delete;

    // STATUS_INSUFFICIENT_RESOURCES when the list has no room left.
    NTSTATUS AddClient(CNotifyClient* Client);
    // STATUS_UNSUCCESSFUL when the client is not listed.
    NTSTATUS RemoveClient(CNotifyClient* Client);
    // Posts the event on every client, in the order they were added.
    NTSTATUS OnEvent(ULONG Message, PVOID Param1, ULONG Param2, ULONG Param3);

private:
    CLinkList m_Clients;
    KSPIN_LOCK m_ListLock;
};
