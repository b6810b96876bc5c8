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

    // The interrupt walks the list without the lock: a node is complete
    // before one release store links it in, and nodes never leave while
    // the object lives.
    KIRQL oldIrql;
    KeAcquireSpinLock(&ListLock, &oldIrql);
    ServiceNode* head = ServiceRoutines;
    if (first || head == nullptr) {
        node->Next = head;
        __atomic_store_n(&ServiceRoutines, node, __ATOMIC_RELEASE);
    } else {
        ServiceNode* last = head;
        while (last->Next != nullptr) last = last->Next;
        __atomic_store_n(&last->Next, node, __ATOMIC_RELEASE);
    }
    KeReleaseSpinLock(&ListLock, oldIrql);
    return STATUS_SUCCESS;
}

// One pass over the list in the object's mode; true when the interrupt is
// claimed.
namespace {

// The list as the interrupt reads it (see RegisterServiceRoutine).
template <typename Node>
Node* Published(Node* const* link)
{
    return __atomic_load_n(link, __ATOMIC_ACQUIRE);
}

// One synchronised call: its routine and context travel with the call, so
// that calls from several threads each run their own.
struct SyncCall {
    CInterruptSync* Sync;
    PINTERRUPTSYNCROUTINE Routine;
    void* Context;
};

}  // namespace

bool CInterruptSync::RunServiceRoutines()
{
    IInterruptSync* self = this;
    switch (Mode) {
    case InterruptSyncModeNormal:
        for (ServiceNode* node = Published(&ServiceRoutines); node != nullptr; node = Published(&node->Next)) {
            if (NT_SUCCESS(node->Routine(self, node->Context))) return true;
        }
        return false;
    case InterruptSyncModeAll:
        for (ServiceNode* node = Published(&ServiceRoutines); node != nullptr; node = Published(&node->Next))
            node->Routine(self, node->Context);
        return true;
    case InterruptSyncModeRepeat: {
        bool served;
        do {
            served = false;
            for (ServiceNode* node = Published(&ServiceRoutines); node != nullptr; node = Published(&node->Next)) {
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
    if (sync == nullptr || Published(&sync->ServiceRoutines) == nullptr) return FALSE;
    return sync->RunServiceRoutines() ? TRUE : FALSE;
}

// Under the interrupt's spin lock: the call's routine is the stored one
// while it runs, and a routine that fails stays stored.
BOOLEAN NTAPI CInterruptSync::SynchronizedCall(PVOID context)
{
    const auto* call = static_cast<const SyncCall*>(context);
    CInterruptSync* sync = call->Sync;
    sync->SyncRoutine = call->Routine;
    sync->SyncContext = call->Context;
    if (call->Routine != nullptr && NT_SUCCESS(call->Routine(sync, call->Context))) {
        sync->SyncRoutine = nullptr;
        sync->SyncContext = nullptr;
    }
    return TRUE;
}

NTSTATUS STDMETHODCALLTYPE CInterruptSync::CallSynchronizedRoutine(PINTERRUPTSYNCROUTINE routine, void* context)
{
    // Without a connected interrupt there is nothing to synchronise with.
    if (Interrupt == nullptr) return STATUS_INVALID_DEVICE_STATE;
    SyncCall call = {this, routine, context};
    KeSynchronizeExecution(Interrupt, SynchronizedCall, &call);
    return STATUS_SUCCESS;
}

NTSTATUS PcNewInterruptSync(IInterruptSync** OutInterruptSync, IUnknown* OuterUnknown, IResourceList* ResourceList,
                            ULONG ResourceIndex, INTERRUPTSYNCMODE Mode)
{
    return PcInitNewObject(PcNewObject<CInterruptSync>(NonPagedPool, OuterUnknown), OutInterruptSync, ResourceList,
                           ResourceIndex, Mode);
}
