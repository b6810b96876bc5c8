#include "servicegroup.h"

#include "portcls.h"

CServiceGroup::CServiceGroup(IUnknown* outer)
    : CUnknown(outer),
      m_Member(nullptr),
      m_PendingCount(0),
      m_InMember(0),
      m_Active(0)
{
    KeInitializeSpinLock(&m_Lock);
    KeInitializeDpc(&m_Dpc, ServiceGroupDPC, this);
}

namespace {

// Busy-waits until no call is counted any more: the calls run at
// DISPATCH_LEVEL on other processors and are short.
void WaitUntilZero(LONG volatile* count)
{
    while (InterlockedCompareExchange(count, 0, 0) != 0) KeStallExecutionProcessor(10);
}

}  // namespace

CServiceGroup::~CServiceGroup()
{
    KeRemoveQueueDpc(&m_Dpc);
    // A DPC that the dispatcher has already taken off its queue holds no
    // reference of its own: wait until it has returned, also when it has
    // not entered the group yet; then for a service called directly.
    TvKeWaitForDpc(&m_Dpc);
    WaitUntilZero(&m_Active);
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
    InterlockedIncrement(&m_Active);
    for (;;) {
        const LONG pending = InterlockedCompareExchange(&m_PendingCount, 0, 0);
        if (pending <= 0) break;
        if (InterlockedCompareExchange(&m_PendingCount, pending - 1, pending) != pending) continue;
        // The member is counted under the lock, so a RemoveMember that
        // takes it away afterwards waits for this call.
        KIRQL old;
        KeAcquireSpinLock(&m_Lock, &old);
        IServiceSink* member = m_Member;
        if (member != nullptr) InterlockedIncrement(&m_InMember);
        KeReleaseSpinLock(&m_Lock, old);
        if (member != nullptr) {
            member->RequestService();
            InterlockedDecrement(&m_InMember);
        }
    }
    // The last touch of the group: its destructor waits for this.
    InterlockedDecrement(&m_Active);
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
    if (!removed) return;
    WaitUntilZero(&m_InMember);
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
