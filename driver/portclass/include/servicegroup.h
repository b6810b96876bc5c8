// CServiceGroup: the service group of one stream. RequestDelayedService
// counts the request and queues the group's DPC; the DPC calls the member
// sink's RequestService once for every request counted, so requests that
// fold into one DPC are not lost.
//
// The member changes while service runs on another processor: m_Lock
// guards m_Member, and RemoveMember returns only once no service call is
// inside the member any more, so its owner may free what the member's
// service uses (a stream closing frees its miniport stream). The last
// release likewise waits for a DPC still running on the group, or taken
// off the queue and about to run.
#pragma once

#include "iservicegroup.h"
#include "ntkern.h"
#include "pcobject.h"

class CServiceGroup : public IServiceGroup, public CUnknown {
public:
    explicit CServiceGroup(IUnknown* outer);

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    PC_POOL_DELETING_DESTRUCTOR(CServiceGroup)

    // IServiceSink: runs the member once per counted request; at
    // DISPATCH_LEVEL or below.
    void STDMETHODCALLTYPE RequestService() override;
    // IServiceGroup. A group serves exactly one sink; member changes at
    // DISPATCH_LEVEL or below, never from the member's own service call
    // (RemoveMember waits for that call to return).
    NTSTATUS STDMETHODCALLTYPE AddMember(IServiceSink* sink) override;
    void STDMETHODCALLTYPE RemoveMember(IServiceSink* sink) override;
    void STDMETHODCALLTYPE SupportDelayedService() override;
    // The delay is ignored: service runs at the next DPC.
    void STDMETHODCALLTYPE RequestDelayedService(ULONGLONG delay) override;
    void STDMETHODCALLTYPE CancelDelayedService() override;

private:
    ~CServiceGroup();

    static VOID NTAPI ServiceGroupDPC(PKDPC dpc, PVOID context, PVOID, PVOID);

    // The member with one reference of its own, or null; under m_Lock.
    IServiceSink* m_Member;
    KSPIN_LOCK m_Lock;
    KDPC m_Dpc;
    LONG volatile m_PendingCount;
    // Service calls now inside a member, and inside RequestService at all.
    LONG volatile m_InMember;
    LONG volatile m_Active;
};
