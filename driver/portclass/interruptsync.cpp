#include "interruptsync.h"

#include "portcls.h"

CInterruptSync::~CInterruptSync()
{
    Disconnect();
    while (ServiceRoutines != nullptr) {
        ServiceNode* next = ServiceRoutines->Next;
        ExFreePoolWithTag(ServiceRoutines, TV_TAG_OBJECT);
        ServiceRoutines = next;
    }
}

NTSTATUS STDMETHODCALLTYPE CInterruptSync::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    return PcAnswerQuery(static_cast<IInterruptSync*>(this),
                         IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IInterruptSync), out);
}

NTSTATUS CInterruptSync::Init(IResourceList* resourceList, ULONG, INTERRUPTSYNCMODE mode)
{
    if (resourceList == nullptr) return STATUS_INVALID_PARAMETER;
    // The device's interrupt is always the first one, whatever the index.
    PCM_PARTIAL_RESOURCE_DESCRIPTOR descriptor = resourceList->FindTranslatedEntry(CmResourceTypeInterrupt, 0);
    if (descriptor == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    Vector = descriptor->u.Interrupt.Vector;
    Irql = SynchronizeIrql = KIRQL(descriptor->u.Interrupt.Level);
    Affinity = descriptor->u.Interrupt.Affinity;
    Mode = mode;
    KeInitializeSpinLock(&InterruptSpinLock);
    KeInitializeSpinLock(&ListLock);
    return STATUS_SUCCESS;
}

NTSTATUS STDMETHODCALLTYPE CInterruptSync::Connect()
{
    // Each registered user may ask; a second connection would run the list
    // twice per interrupt and outlive the object.
    if (Interrupt != nullptr) return STATUS_SUCCESS;
    return IoConnectInterrupt(&Interrupt, ServiceRoutine, this, &InterruptSpinLock, Vector, Irql, SynchronizeIrql,
                              LevelSensitive, TRUE, Affinity, FALSE);
}

void STDMETHODCALLTYPE CInterruptSync::Disconnect()
{
    if (Interrupt == nullptr) return;
    IoDisconnectInterrupt(Interrupt);
    Interrupt = nullptr;
}

PKINTERRUPT STDMETHODCALLTYPE CInterruptSync::GetKInterrupt() { return Interrupt; }

NTSTATUS STDMETHODCALLTYPE CInterruptSync::RegisterServiceRoutine(PINTERRUPTSYNCROUTINE routine, void* context,
                                                                  BOOLEAN first)
{
    auto* node = static_cast<ServiceNode*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ServiceNode), TV_TAG_OBJECT));
    if (node == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    node->Next = nullptr;
    node->Routine = routine;
    node->Context = context;

    KIRQL oldIrql;
    KeAcquireSpinLock(&ListLock, &oldIrql);
    if (first || ServiceRoutines == nullptr) {
        node->Next = ServiceRoutines;
        ServiceRoutines = node;
    } else {
        ServiceNode* last = ServiceRoutines;
        while (last->Next != nullptr) last = last->Next;
        last->Next = node;
    }
    KeReleaseSpinLock(&ListLock, oldIrql);
    return STATUS_SUCCESS;
}

// One pass over the list in the object's mode; true when the interrupt is
// claimed.
bool CInterruptSync::RunServiceRoutines()
{
    IInterruptSync* self = this;
    switch (Mode) {
    case InterruptSyncModeNormal:
        for (ServiceNode* node = ServiceRoutines; node != nullptr; node = node->Next) {
            if (NT_SUCCESS(node->Routine(self, node->Context))) return true;
        }
        return false;
    case InterruptSyncModeAll:
        for (ServiceNode* node = ServiceRoutines; node != nullptr; node = node->Next)
            node->Routine(self, node->Context);
        return true;
    case InterruptSyncModeRepeat: {
        bool served;
        do {
            served = false;
            for (ServiceNode* node = ServiceRoutines; node != nullptr; node = node->Next) {
                if (NT_SUCCESS(node->Routine(self, node->Context))) served = true;
            }
        } while (served);
        return true;
    }
    default:
        return false;
    }
}

BOOLEAN NTAPI CInterruptSync::ServiceRoutine(PKINTERRUPT, PVOID context)
{
    auto* sync = static_cast<CInterruptSync*>(context);
    if (sync == nullptr || sync->ServiceRoutines == nullptr) return FALSE;
    return sync->RunServiceRoutines() ? TRUE : FALSE;
}

BOOLEAN NTAPI CInterruptSync::SynchronizedCall(PVOID context)
{
    auto* sync = static_cast<CInterruptSync*>(context);
    if (sync->SyncRoutine != nullptr && NT_SUCCESS(sync->SyncRoutine(sync, sync->SyncContext))) {
        sync->SyncRoutine = nullptr;
        sync->SyncContext = nullptr;
    }
    return TRUE;
}

NTSTATUS STDMETHODCALLTYPE CInterruptSync::CallSynchronizedRoutine(PINTERRUPTSYNCROUTINE routine, void* context)
{
    // Without a connected interrupt there is nothing to synchronise with.
    if (Interrupt == nullptr) return STATUS_INVALID_DEVICE_STATE;
    SyncRoutine = routine;
    SyncContext = context;
    KeSynchronizeExecution(Interrupt, SynchronizedCall, this);
    return STATUS_SUCCESS;
}

NTSTATUS PcNewInterruptSync(IInterruptSync** OutInterruptSync, IUnknown* OuterUnknown, IResourceList* ResourceList,
                            ULONG ResourceIndex, INTERRUPTSYNCMODE Mode)
{
    return PcInitNewObject(PcNewObject<CInterruptSync>(NonPagedPool, OuterUnknown), OutInterruptSync, ResourceList,
                           ResourceIndex, Mode);
}
