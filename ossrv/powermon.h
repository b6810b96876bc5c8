// CPowerMonitor: the callbacks registered for power events, called in list
// order by NotifyCallbacks.
#pragma once

#include "ipowermonitor.h"
#include "poolobject.h"

// One registration (non-paged, tag 'Ddk '); its address is the cookie.
struct _CALLBACKDATA {
    _CALLBACKDATA* Prev;
    _CALLBACKDATA* Next;
    PPOWER_MONITOR_CALLBACK Function;
    PVOID Context;
};
TV_I386_ASSERT(sizeof(_CALLBACKDATA) == 16, "callback record");

class CPowerMonitor : public IPowerMonitor, public CUnknown {
public:
    explicit CPowerMonitor(IUnknown* outer) : CUnknown(outer), m_CallbackDataList(nullptr), m_ListLock(0) {}

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    // The object comes from the kernel pool (NewPowerMonitor).
    TV_POOL_DELETING_DESTRUCTOR(CPowerMonitor)

    NTSTATUS STDMETHODCALLTYPE Init() override;
    PVOID STDMETHODCALLTYPE RegisterCallback(PPOWER_MONITOR_CALLBACK function, PVOID context, BOOLEAN atHead) override;
    VOID STDMETHODCALLTYPE UnregisterCallback(PVOID cookie) override;
    VOID STDMETHODCALLTYPE NotifyCallbacks(PVOID argument1, PVOID argument2) override;

private:
    ~CPowerMonitor();

    _CALLBACKDATA* m_CallbackDataList;
    KSPIN_LOCK m_ListLock;
};
TV_I386_ASSERT(sizeof(CPowerMonitor) == 24, "power monitor object");

// Creates a monitor (from `pool`, tag 'PcCr') with one reference in *out.
// The iid is not used.
NTSTATUS NewPowerMonitor(IUnknown** out, REFIID iid, IUnknown* outer, POOL_TYPE pool);
