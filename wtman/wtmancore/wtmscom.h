// What every counted object of the bank manager shares: the reference count
// kept through the OS services' interlocked operations, the OS-services
// reference, the answer to QueryInterface for the system's IID_IUnknown and
// the object's own ids, and its deletion when the count reaches 0.
#pragma once

#include <initializer_list>

#include "iasossrv.h"

template <class Derived, class Face>
class WtmsComObject : public Face {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return m_os->InterlockedIncrement(&m_refs); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG n = m_os->InterlockedDecrement(&m_refs);
        if (n == 0) Delete(static_cast<Derived*>(this), TV_DELETE_MEMORY);
        return n;
    }
    // A reference taken only while the object is still alive (its count
    // above 0): false once its last release has begun.
    bool TryAddRef()
    {
        ULONG n = __atomic_load_n(&m_refs, __ATOMIC_SEQ_CST);
        while (n != 0 && !__atomic_compare_exchange_n(&m_refs, &n, n + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {}
        return n != 0;
    }

protected:
    WtmsComObject(IasOSSrv* os, ULONG refs) : m_os(os), m_refs(refs) { m_os->AddRef(); }
    ~WtmsComObject() { m_os->Release(); }

    // The face, referenced, for IID_IUnknown or one of ids; else null and
    // E_NOINTERFACE.
    HRESULT Answer(REFIID iid, std::initializer_list<const GUID*> ids, void** out)
    {
        if (out == nullptr) return E_POINTER;
        bool known = iid == IID_IUnknown;
        for (const GUID* id : ids) known = known || iid == *id;
        *out = known ? static_cast<Face*>(this) : nullptr;
        if (!known) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // Runs the destructor; frees the memory when flags has TV_DELETE_MEMORY.
    static void Delete(Derived* self, UINT flags)
    {
        self->~Derived();
        if (flags & TV_DELETE_MEMORY) ::operator delete(self);
    }

    IasOSSrv* m_os;
    ULONG m_refs;
};
