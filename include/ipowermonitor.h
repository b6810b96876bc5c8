// The power monitor of the OS services: a list of callbacks told of power
// events, handed out as IID_IPowerMonitor (NT builds only).
#pragma once

#include "nttypes.h"
#include "tvunknown.h"

TV_DEFINE_GUID(IID_IPowerMonitor, 0xF066AE08, 0x6DC4, 0x4A6F, 0x8E, 0x61, 0x89, 0xF2, 0xF5, 0x35, 0x9D, 0x93);

// A registered callback. By the platform layer's use, Argument1 is the power
// action (a POWER_ACTION value; 4 is shutdown) and Argument2 is unused.
// Callbacks run at DISPATCH_LEVEL under the monitor's lock: they must not
// wait, touch pageable memory or register/unregister on the same monitor.
typedef VOID(NTAPI* PPOWER_MONITOR_CALLBACK)(PVOID Context, PVOID Argument1, PVOID Argument2);

class IPowerMonitor : public IUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE Init() = 0;  // slot 3
    // Slot 4: returns the registration's cookie, or null when memory is short.
    virtual PVOID STDMETHODCALLTYPE RegisterCallback(PPOWER_MONITOR_CALLBACK function, PVOID context,
                                                     BOOLEAN atHead) = 0;
    virtual VOID STDMETHODCALLTYPE UnregisterCallback(PVOID cookie) = 0;                   // slot 5
    virtual VOID STDMETHODCALLTYPE NotifyCallbacks(PVOID argument1, PVOID argument2) = 0;  // slot 6
};
