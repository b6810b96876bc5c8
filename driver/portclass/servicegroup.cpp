#include "servicegroup.h"

#include "portcls.h"

CServiceGroup::CServiceGroup(IUnknown* outer) : CUnknown(outer), m_Member(nullptr), m_PendingCount(0)
{
    KeInitializeDpc(&m_Dpc, ServiceGroupDPC, this);
}

CServiceGroup::~CServiceGroup()
{
    KeRemoveQueueDpc(&m_Dpc);
    if (m_Member != nullptr) m_Member->Release();
}

NTSTATUS STDMETHODCALLTYPE CServiceGroup::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    if (IsEqualGUID(iid, IID_IServiceGroup)) {
        *out = static_cast<IServiceGroup*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(iid, out);
}

void STDMETHODCALLTYPE CServiceGroup::RequestService()
{
    // Take one request at a time; a CancelDelayedService meanwhile (at a
    // higher level or on another processor) stops the loop at 0 instead
    // of driving the count below it.
    for (;;) {
        LONG pending = m_PendingCount;
        if (pending <= 0) return;
        if (InterlockedCompareExchange(&m_PendingCount, pending - 1, pending) != pending) continue;
        IServiceSink* member = m_Member;
        if (member != nullptr) member->RequestService();
    }
}

NTSTATUS STDMETHODCALLTYPE CServiceGroup::AddMember(IServiceSink* sink)
{
    if (m_Member != nullptr) return STATUS_UNSUCCESSFUL;
    m_Member = sink;
    sink->AddRef();
    return STATUS_SUCCESS;
}

void STDMETHODCALLTYPE CServiceGroup::RemoveMember(IServiceSink* sink)
{
    if (sink == nullptr || sink != m_Member) return;
    m_Member = nullptr;
    sink->Release();
}

void STDMETHODCALLTYPE CServiceGroup::SupportDelayedService() {}

void STDMETHODCALLTYPE CServiceGroup::RequestDelayedService(ULONGLONG)
{
    InterlockedIncrement(&m_PendingCount);
    KeInsertQueueDpc(&m_Dpc, nullptr, nullptr);
}

void STDMETHODCALLTYPE CServiceGroup::CancelDelayedService()
{
    InterlockedExchange(&m_PendingCount, 0);
    KeRemoveQueueDpc(&m_Dpc);
}

VOID NTAPI CServiceGroup::ServiceGroupDPC(PKDPC, PVOID context, PVOID, PVOID)
{
    static_cast<CServiceGroup*>(context)->RequestService();
}

NTSTATUS PcNewServiceGroup(IServiceGroup** OutServiceGroup, IUnknown* OuterUnknown)
{
    auto* group = PcNewObject<CServiceGroup>(NonPagedPool, OuterUnknown);
    if (group == nullptr) {
        *OutServiceGroup = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    // The creator's reference is the object's own, also when aggregated.
    group->NonDelegatingAddRef();
    *OutServiceGroup = group;
    return STATUS_SUCCESS;
}
