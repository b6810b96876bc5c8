// IInterruptSync: the port-class interrupt synchroniser. It owns a device's
// interrupt, runs its list of registered service routines when the
// interrupt fires and runs a caller's routine synchronised with it.
#pragma once

#include "tvguid.h"
#include "tvunknown.h"

struct _KINTERRUPT;
class IInterruptSync;

// Service routine and synchronised routine: a status of 0 or above counts
// as success (for a service routine: the interrupt was the device's).
typedef NTSTATUS(STDMETHODCALLTYPE* PINTERRUPTSYNCROUTINE)(IInterruptSync* sync, void* context);

// How the service routine list is run when the interrupt fires.
enum INTERRUPTSYNCMODE : LONG {
    InterruptSyncModeNormal = 1,
    InterruptSyncModeAll = 2,
    InterruptSyncModeRepeat = 3,
};
static_assert(sizeof(INTERRUPTSYNCMODE) == 4, "INTERRUPTSYNCMODE is a 32-bit word");

// {22C6AC63-851B-11D0-9A7F-00AA0038ACFE}
TV_DEFINE_GUID(IID_IInterruptSync, 0x22C6AC63, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);

class IInterruptSync : public IUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE CallSynchronizedRoutine(PINTERRUPTSYNCROUTINE routine, void* context) = 0;  // 3
    virtual struct _KINTERRUPT* STDMETHODCALLTYPE GetKInterrupt() = 0;                                             // 4
    virtual NTSTATUS STDMETHODCALLTYPE Connect() = 0;                                                              // 5
    virtual void STDMETHODCALLTYPE Disconnect() = 0;                                                               // 6
    virtual NTSTATUS STDMETHODCALLTYPE RegisterServiceRoutine(PINTERRUPTSYNCROUTINE routine, void* context,
                                                              BOOLEAN first) = 0;  // 7
};
typedef IInterruptSync* PINTERRUPTSYNC;
