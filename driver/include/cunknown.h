// CUnknown: the port-class style aggregatable base. Its table is the
// non-delegating face (query, add reference, release, deleting destructor);
// the delegating IUnknown methods of a derived class go to m_pUnknownOuter,
// which is the object itself when it is not aggregated.
#pragma once

#include "tvnew.h"
#include "tvunknown.h"

class CUnknown : public INonDelegatingUnknown {
public:
    explicit CUnknown(IUnknown* outer);

    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;
    // Objects of this family come from the kernel pool; this one returns the
    // memory there directly. Derived classes bring their own (see
    // TV_DELETING_DESTRUCTOR), matching how they were allocated.
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override;

    IUnknown* GetOuterUnknown() const { return m_pUnknownOuter; }

protected:
    ~CUnknown() = default;

    LONG m_lRefCount;
    IUnknown* m_pUnknownOuter;
};
TV_I386_ASSERT(sizeof(CUnknown) == 12, "table, count, outer");

// A deleting destructor for a class derived from CUnknown whose objects come
// from the driver's operator new.
#define TV_DELETING_DESTRUCTOR(Class)                              \
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override \
    {                                                              \
        this->~Class();                                            \
        if (flags & TV_DELETE_MEMORY) TvDriverDelete(this);        \
    }

// The delegating IUnknown methods of a class derived from CUnknown.
#define TV_DECLARE_STD_UNKNOWN()                                                    \
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override      \
    {                                                                               \
        return m_pUnknownOuter->QueryInterface(iid, out);                           \
    }                                                                               \
    ULONG STDMETHODCALLTYPE AddRef() override { return m_pUnknownOuter->AddRef(); } \
    ULONG STDMETHODCALLTYPE Release() override { return m_pUnknownOuter->Release(); }
