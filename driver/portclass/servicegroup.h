// CServiceGroup: the service group of one stream. RequestDelayedService
// counts the request and queues the group's DPC; the DPC calls the member
// sink's RequestService once for every request counted, so requests that
// fold into one DPC are not lost.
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

    // IServiceSink: runs the member once per counted request.
    void STDMETHODCALLTYPE RequestService() override;
    // IServiceGroup. A group serves exactly one sink.
    NTSTATUS STDMETHODCALLTYPE AddMember(IServiceSink* sink) override;
    void STDMETHODCALLTYPE RemoveMember(IServiceSink* sink) override;
    void STDMETHODCALLTYPE SupportDelayedService() override;
    // The delay is ignored: service runs at the next DPC.
    void STDMETHODCALLTYPE RequestDelayedService(ULONGLONG delay) override;
    void STDMETHODCALLTYPE CancelDelayedService() override;

private:
    ~CServiceGroup();

    static VOID NTAPI ServiceGroupDPC(PKDPC dpc, PVOID context, PVOID, PVOID);

    IServiceSink* volatile m_Member;
    KDPC m_Dpc;
    LONG volatile m_PendingCount;
};
