// The object model shared by every driver: ITvUnknown, the class factory,
// the seven-operation aggregatable head and the port-class style
// IUnknown / INonDelegatingUnknown pair.
#pragma once

#include "tvguid.h"
#include "tvstatus.h"

// The system's own IID_IUnknown differs from the standard value, which the
// system calls IID_IRealUnknown.
TV_DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x46);
TV_DEFINE_GUID(IID_IRealUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
TV_DEFINE_GUID(IID_ITvUnknown, 0x114CF3E0, 0xE05A, 0x11D2, 0xB0, 0xCA, 0x00, 0x00, 0xE8, 0x4E, 0x5B, 0x10);
TV_DEFINE_GUID(IID_ITvClassFactory, 0x05C13481, 0xE381, 0x11D2, 0x9C, 0xB4, 0x00, 0x60, 0x97, 0xD1, 0xFC, 0x31);
TV_DEFINE_GUID(IID_ITvExplicit, 0x3D81B0C0, 0x5449, 0x11D3, 0x86, 0x8A, 0x00, 0x00, 0xE8, 0x4E, 0x5B, 0x10);

class ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

class ITvClassFactory : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(ITvUnknown* outer, REFIID iid, void** out) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};

// The head of the OS services' own aggregatable objects: slots 0 to 6.
// The outer object is the object itself until Init names another.
class ITvAggregatable {
public:
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE NondelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NondelegatingRelease() = 0;
    virtual HRESULT STDMETHODCALLTYPE Init(ITvUnknown* outer) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

// Port-class style interfaces (results are NTSTATUS).
class IUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* PUNKNOWN;

// Flag of a deleting destructor slot: free the object's memory.
#define TV_DELETE_MEMORY 1u

class INonDelegatingUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
    // Slot 3: runs the destructor; frees the memory when flags has TV_DELETE_MEMORY.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;
};
