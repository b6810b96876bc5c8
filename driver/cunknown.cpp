#include "cunknown.h"

#include "ntkern.h"

CUnknown::CUnknown(IUnknown* outer) : m_lRefCount(0)
{
    // Not aggregated: the object is its own outer object. The non-delegating
    // table agrees with IUnknown's on slots 0 to 2, so calls through the
    // outer pointer reach NonDelegatingQueryInterface, -AddRef and -Release.
    m_pUnknownOuter = outer != nullptr ? outer : reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this));
}

NTSTATUS STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    if (IsEqualGUID(iid, IID_IUnknown)) {
        *out = static_cast<INonDelegatingUnknown*>(this);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef() { return ULONG(InterlockedIncrement(&m_lRefCount)); }

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease()
{
    LONG count = InterlockedDecrement(&m_lRefCount);
    if (count != 0) return ULONG(count);
    // Code that runs in the destructor must not reach 0 a second time.
    m_lRefCount = 1;
    DeletingDestructor(TV_DELETE_MEMORY);
    return 0;
}

void STDMETHODCALLTYPE CUnknown::DeletingDestructor(UINT flags)
{
    this->~CUnknown();
    if (flags & TV_DELETE_MEMORY) ExFreePool(this);
}
