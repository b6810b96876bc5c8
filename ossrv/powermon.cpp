/*
 * Keeps a doubly linked list of callback records, guarded by one spin lock. RegisterCallback hands
 * out a record's address as the cookie that UnregisterCallback later looks up, and NotifyCallbacks
 * walks the list from the head. The lock is held for that whole walk, so callbacks run at
 * DISPATCH_LEVEL: they must not block, touch paged memory or call back into this monitor, whose
 * lock is not recursive.
 */
#include "powermon.h"

CPowerMonitor::~CPowerMonitor()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_ListLock, &irql);
    _CALLBACKDATA* record = m_CallbackDataList;
    m_CallbackDataList = nullptr;
    while (record != nullptr) {
        // Read before the record is freed. The records are non-paged, so they may be freed with
        // the lock held.
        _CALLBACKDATA* next = record->Next;
        ExFreePool(record);
        record = next;
    }
    KeReleaseSpinLock(&m_ListLock, irql);
}

NTSTATUS STDMETHODCALLTYPE CPowerMonitor::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPowerMonitor)) {
        *out = static_cast<IPowerMonitor*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS STDMETHODCALLTYPE CPowerMonitor::Init()
{
    KeInitializeSpinLock(&m_ListLock);
    return STATUS_SUCCESS;
}

// With A and B added at the tail, adding C at the head gives the order C, A, B. Registering the
// same function twice makes two records, each with its own cookie and its own call. Returns null
// when memory is short.
PVOID STDMETHODCALLTYPE CPowerMonitor::RegisterCallback(PPOWER_MONITOR_CALLBACK function, PVOID context, BOOLEAN atHead)
{
    auto* record = static_cast<_CALLBACKDATA*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_CALLBACKDATA), TV_TAG_DDK));
    if (record == nullptr) return nullptr;
    record->Prev = record->Next = nullptr;
    record->Function = function;
    record->Context = context;

    KIRQL irql;
    KeAcquireSpinLock(&m_ListLock, &irql);
    if (m_CallbackDataList == nullptr) {
        m_CallbackDataList = record;
    } else if (atHead) {
        record->Next = m_CallbackDataList;
        m_CallbackDataList->Prev = record;
        m_CallbackDataList = record;
    } else {
        _CALLBACKDATA* last = m_CallbackDataList;
        while (last->Next != nullptr) last = last->Next;
        last->Next = record;
        record->Prev = last;
    }
    KeReleaseSpinLock(&m_ListLock, irql);
    return record;
}

VOID STDMETHODCALLTYPE CPowerMonitor::UnregisterCallback(PVOID cookie)
{
    if (cookie == nullptr) return;
    _CALLBACKDATA* found = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&m_ListLock, &irql);
    // Only a record on the list is touched; an unknown cookie is ignored.
    for (_CALLBACKDATA* record = m_CallbackDataList; record != nullptr; record = record->Next) {
        if (record == cookie) {
            found = record;
            break;
        }
    }
    if (found != nullptr) {
        if (found->Prev != nullptr)
            found->Prev->Next = found->Next;
        else
            m_CallbackDataList = found->Next;
        if (found->Next != nullptr) found->Next->Prev = found->Prev;
    }
    KeReleaseSpinLock(&m_ListLock, irql);
    // The record left the list under the lock that NotifyCallbacks holds while calling, so by now
    // its callback is not running from there and will not be called again.
    if (found != nullptr) ExFreePool(found);
}

VOID STDMETHODCALLTYPE CPowerMonitor::NotifyCallbacks(PVOID argument1, PVOID argument2)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_ListLock, &irql);
    // A record with a null function is accepted at registration and skipped here.
    for (_CALLBACKDATA* record = m_CallbackDataList; record != nullptr; record = record->Next)
        if (record->Function != nullptr) record->Function(record->Context, argument1, argument2);
    KeReleaseSpinLock(&m_ListLock, irql);
}

NTSTATUS NewPowerMonitor(IUnknown** out, REFIID, IUnknown* outer, POOL_TYPE pool)
{
    return TvNewPoolObject<CPowerMonitor, IPowerMonitor>(out, outer, pool);
}
