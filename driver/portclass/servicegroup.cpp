#include "servicegroup.h"

#include "portcls.h"

CServiceGroup::CServiceGroup(IUnknown* outer) : CUnknown(outer), m_Member(nullptr), m_PendingCount(0)
{
    KeInitializeSpinLock(&m_Lock);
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
        KIRQL old;
        KeAcquireSpinLock(&m_Lock, &old);
        IServiceSink* member = m_Member;
        if (member != nullptr) member->AddRef();
        KeReleaseSpinLock(&m_Lock, old);
        if (member != nullptr) {
            member->RequestService();
            member->Release();
        }
    }
}

NTSTATUS STDMETHODCALLTYPE CServiceGroup::AddMember(IServiceSink* sink)
{
    if (sink == nullptr) return STATUS_INVALID_PARAMETER;
    // The group's reference is taken before the sink is published.
    sink->AddRef();
    KIRQL old;
    KeAcquireSpinLock(&m_Lock, &old);
    bool taken = m_Member == nullptr;
    if (taken) m_Member = sink;
    KeReleaseSpinLock(&m_Lock, old);
    if (taken) return STATUS_SUCCESS;
    sink->Release();
    return STATUS_UNSUCCESSFUL;
}

void STDMETHODCALLTYPE CServiceGroup::RemoveMember(IServiceSink* sink)
{
    if (sink == nullptr) return;
    KIRQL old;
    KeAcquireSpinLock(&m_Lock, &old);
    bool removed = m_Member == sink;
    if (removed) m_Member = nullptr;
    KeReleaseSpinLock(&m_Lock, old);
    if (removed) sink->Release();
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
