// CInterruptSync: owns a device's interrupt, runs the registered service
// routines when it fires and runs callers' routines synchronised with it.
#pragma once

#include "iinterruptsync.h"
#include "iresourcelist.h"
#include "pcobject.h"

class CInterruptSync : public IInterruptSync, public CUnknown {
public:
    explicit CInterruptSync(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    PC_POOL_DELETING_DESTRUCTOR(CInterruptSync)

    // Takes the first interrupt descriptor of the translated list.
    NTSTATUS Init(IResourceList* resourceList, ULONG resourceIndex, INTERRUPTSYNCMODE mode);

    NTSTATUS STDMETHODCALLTYPE CallSynchronizedRoutine(PINTERRUPTSYNCROUTINE routine, void* context) override;
    PKINTERRUPT STDMETHODCALLTYPE GetKInterrupt() override;
    NTSTATUS STDMETHODCALLTYPE Connect() override;
    void STDMETHODCALLTYPE Disconnect() override;
    NTSTATUS STDMETHODCALLTYPE RegisterServiceRoutine(PINTERRUPTSYNCROUTINE routine, void* context,
                                                      BOOLEAN first) override;

    // The synchronised call a failing routine left stored; null after one
    // that succeeded.
    PINTERRUPTSYNCROUTINE PendingRoutine() const { return SyncRoutine; }
    void* PendingContext() const { return SyncContext; }

private:
    struct ServiceNode {
        ServiceNode* Next;
        PINTERRUPTSYNCROUTINE Routine;
        void* Context;
    };
    TV_I386_ASSERT(sizeof(ServiceNode) == 12, "service routine node");

    ~CInterruptSync();
    static BOOLEAN NTAPI ServiceRoutine(PKINTERRUPT interrupt, PVOID context);
    static BOOLEAN NTAPI SynchronizedCall(PVOID context);
    bool RunServiceRoutines();

    PKINTERRUPT Interrupt = nullptr;
    ULONG Vector = 0;
    KIRQL Irql = 0;
    KIRQL SynchronizeIrql = 0;
    KAFFINITY Affinity = 0;
    KSPIN_LOCK InterruptSpinLock;
    INTERRUPTSYNCMODE Mode = InterruptSyncModeNormal;
    ServiceNode* ServiceRoutines = nullptr;
    KSPIN_LOCK ListLock;
    PINTERRUPTSYNCROUTINE SyncRoutine = nullptr;
    void* SyncContext = nullptr;
};
