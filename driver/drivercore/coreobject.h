// CoreObject: the aggregatable head that the driver core's three singletons
// share (slots 0-6 of IDriverCore, IAdapterMgr and IasDispatch). A lock flag
// keeps a singleton alive at a count of 0 until the core's stop routine
// unlocks it; counts change only through the OS services' interlocked
// operations. The outer object is the singleton itself until Init names the
// aggregating one.
#pragma once

#include "cunknown.h"
#include "iasossrv.h"
#include "tvnew.h"

// An object of driver memory whose count changes through the OS services'
// interlocked operations; the last release runs the deleting destructor.
template <typename Interface>
class OsCounted : public Interface {
public:
    static void* operator new(size_t size) noexcept { return TvDriverNew(size); }
    static void operator delete(void* block) { TvDriverDelete(block); }

    ULONG STDMETHODCALLTYPE AddRef() override { return m_os->InterlockedIncrement(&m_refCount); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG n = m_os->InterlockedDecrement(&m_refCount);
        if (n == 0) DeletingDestructor(TV_DELETE_MEMORY);
        return n;
    }
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;

protected:
    OsCounted(IasOSSrv* os, ULONG count) : m_os(os), m_refCount(count) {}
    ~OsCounted() = default;

    IasOSSrv* m_os;
    ULONG m_refCount;
};

// Makes a core object and checks that it could start (Ready); null when
// memory is short or it cannot.
template <typename T>
T* NewReadyObject(IasOSSrv* os)
{
    T* object = new T(os);
    if (object != nullptr && !object->Ready()) {
        object->DeletingDestructor(TV_DELETE_MEMORY);
        object = nullptr;
    }
    return object;
}

template <typename Interface>
class CoreObject : public Interface {
public:
    static void* operator new(size_t size) noexcept { return TvDriverNew(size); }
    static void operator delete(void* block) { TvDriverDelete(block); }

    ULONG STDMETHODCALLTYPE NondelegatingAddRef() override { return m_os->InterlockedIncrement(&m_refCount); }
    ULONG STDMETHODCALLTYPE NondelegatingRelease() override
    {
        ULONG n = m_os->InterlockedDecrement(&m_refCount);
        if (n != 0) return n;
        if (m_locked == 0) this->DeletingDestructor(TV_DELETE_MEMORY);
        return 0;
    }
    HRESULT STDMETHODCALLTYPE Init(ITvUnknown* outer) override
    {
        if (outer != nullptr) m_outer = outer;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return m_outer->QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_outer->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_outer->Release(); }

    // Lets the last release delete the object.
    HRESULT Unlock()
    {
        m_locked = 0;
        return S_OK;
    }
    // The object as its own outer: slots 0-2 are the non-delegating ones.
    ITvUnknown* Self() { return reinterpret_cast<ITvUnknown*>(static_cast<ITvAggregatable*>(this)); }

protected:
    explicit CoreObject(IasOSSrv* os) : m_os(os), m_outer(Self()) {}
    ~CoreObject() = default;

    // Stores this object (as `view`) in *out with a reference taken as the
    // head asks: non-delegating while the object is its own outer, else on
    // the outer.
    HRESULT Hand(void* view, void** out)
    {
        *out = view;
        if (m_outer == Self())
            NondelegatingAddRef();
        else
            AddRef();
        return S_OK;
    }

    ULONG m_locked = 1;
    ULONG m_refCount = 0;
    IasOSSrv* m_os;
    ITvUnknown* m_outer;
};
