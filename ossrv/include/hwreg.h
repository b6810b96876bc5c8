// hwReg: the OS services' port-I/O object (IhwReg), created at
// PASSIVE_LEVEL only and installed as OSSrvFactory::pCreateHWReg.
#pragma once

#include "iasossrv.h"
#include "ihwreg.h"

class hwReg final : public IhwReg {
public:
    // Null above PASSIVE_LEVEL or when memory is short.
    static ITvUnknown* CreateHwRegObject(IasOSSrv* os);

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE NondelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NondelegatingRelease() override;
    HRESULT STDMETHODCALLTYPE Init(ITvUnknown* outer) override;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    UCHAR STDMETHODCALLTYPE ReadPortByte(void* port) override;
    USHORT STDMETHODCALLTYPE ReadPortWord(void* port) override;
    ULONG STDMETHODCALLTYPE ReadPortDword(void* port) override;
    void STDMETHODCALLTYPE WritePortByte(void* port, UCHAR value) override;
    void STDMETHODCALLTYPE WritePortWord(void* port, USHORT value) override;
    void STDMETHODCALLTYPE WritePortDword(void* port, ULONG value) override;
    // Runs the destructor in either case and returns the memory to the pool just when flags has
    // TV_DELETE_MEMORY set.
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override;

private:
    hwReg();
    ~hwReg() = default;
    // Views the object's nondelegating methods as a plain ITvUnknown. The cast depends on
    // ITvAggregatable having its first three slots in ITvUnknown's order, so that AddRef on this
    // pointer lands in NondelegatingAddRef and not back in AddRef, which would recurse without
    // end.
    ITvUnknown* Self() { return reinterpret_cast<ITvUnknown*>(static_cast<ITvAggregatable*>(this)); }

    LONG m_lRefCount;
    // Equals Self() while the object stands alone. No reference is taken on an outer object, which
    // would otherwise form a cycle.
    ITvUnknown* m_UnknownOuter;
};
