// The aggregatable head shared by the OS services' facets: a reference count
// changed through the OS services, the OS services, and the outer object
// (the facet itself until Init names another). Iface is the facet's
// interface, whose first seven slots are the head; Iid is its interface id.
#pragma once

#include "iasossrv.h"
#include "tvunknown.h"

namespace tvossrv {

template <class Iface, class Derived, const GUID& Iid>
class FacetHead : public Iface {
public:
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override
    {
        Derived* self = static_cast<Derived*>(this);
        if (flags & TV_DELETE_MEMORY) {
            delete self;
        } else {
            self->~Derived();
        }
    }
    // ITvUnknown and the facet's own interface give the facet; the reference
    // goes through the outer object when there is one.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_ITvUnknown || iid == Iid) {
            *out = static_cast<Iface*>(this);
            if (m_outer == Self()) {
                this->NondelegatingAddRef();
            } else {
                this->AddRef();
            }
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE NondelegatingAddRef() override { return m_os->InterlockedIncrement(&m_refs); }
    ULONG STDMETHODCALLTYPE NondelegatingRelease() override
    {
        if (m_refs == 0) return 0;
        ULONG n = m_os->InterlockedDecrement(&m_refs);
        if (n == 0) this->DeletingDestructor(TV_DELETE_MEMORY);
        return n;
    }
    HRESULT STDMETHODCALLTYPE Init(ITvUnknown* outer) override
    {
        if (outer != nullptr) m_outer = outer;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        return m_outer->QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_outer->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_outer->Release(); }

protected:
    explicit FacetHead(IasOSSrv* os) : m_refs(1), m_os(os), m_outer(Self()) {}
    // The facet as its own outer object: slots 0-2 of the head are the
    // nondelegating ones.
    ITvUnknown* Self() { return reinterpret_cast<ITvUnknown*>(static_cast<ITvAggregatable*>(this)); }

    ULONG m_refs;
    IasOSSrv* m_os;
    ITvUnknown* m_outer;
};

}  // namespace tvossrv
