// CAc3Api: the AC-3 control object. Requests are checked for length before
// a word is read; frame data is described, probed and locked as the user
// caller's before the handler sees it through a copy of the request that
// carries the system address (the caller's record is never rewritten); an
// event wait is queued until the client's event completes it or the
// request is cancelled, and exactly one of the two finishes each IRP.
#include "ac3api.h"

#include "adapter.h"
#include "tvnew.h"

namespace {

// Priority boost for the thread whose wait ProcessEvent completes; a cancelled wait gets
// IO_NO_INCREMENT.
#define IO_SOUND_INCREMENT 8

// AddRef and Release go through m_outer, which is the object itself when it has no outer. A wait
// IRP enters by QueueEvent and leaves by ProcessEvent or by CancelQueuedEvent and DequeueEvent;
// the side that takes the cancel routine out of the IRP finishes it. Locks nest in one order: the
// system's cancel lock, m_queueLock, m_listLock.
class CAc3Api final : public IAc3Api, public IEventControl {
public:
    // The count starts at 0; the creator takes the first reference. With no outer, the primary
    // face is used as an ITvUnknown, which needs the non-delegating methods in its table's first
    // three slots, or AddRef would call itself without end.
    explicit CAc3Api(ITvUnknown* outer)
        : m_refs(0),
          m_os(nullptr),
          m_manager(nullptr),
          m_outer(outer != nullptr ? outer : reinterpret_cast<ITvUnknown*>(static_cast<IAc3Api*>(this)))
    {
        InitializeListHead(&m_queue);
        KeInitializeSpinLock(&m_listLock);
        KeInitializeSpinLock(&m_queueLock);
        m_callback = {EventHandler, this};
    }
    static void* operator new(size_t, void* place) noexcept { return place; }

    // Primary face.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        if (IsEqualGUID(iid, IID_ITvUnknown) || IsEqualGUID(iid, IID_IasDispatch)) {
            *out = static_cast<IAc3Api*>(this);
        } else if (IsEqualGUID(iid, IID_IEventControl)) {
            *out = static_cast<IEventControl*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        if (m_outer == reinterpret_cast<ITvUnknown*>(static_cast<IAc3Api*>(this)))
            NondelegatingAddRef();
        else
            m_outer->AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE NondelegatingAddRef() override { return ULONG(InterlockedIncrement(&m_refs)); }
    ULONG STDMETHODCALLTYPE NondelegatingRelease() override
    {
        LONG left = InterlockedDecrement(&m_refs);
        if (left != 0) return ULONG(left);
        // Keeps the count above zero during destruction: an AddRef and Release pair made meanwhile
        // goes 1, 2, 1 and starts no second destruction.
        m_refs = 1;
        DeletingDestructor(TV_DELETE_MEMORY);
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

    HRESULT STDMETHODCALLTYPE Dispatch(void* request, void* reply, ULONG requestLength, ULONG replyLength,
                                       ULONG* returned) override;
    HRESULT STDMETHODCALLTYPE Init(IasOSSrv* os, IAdapterMgr* manager) override
    {
        m_os = os;
        if (m_os != nullptr) m_os->AddRef();
        m_manager = manager;
        if (m_manager != nullptr) m_manager->AddRef();
        return S_OK;
    }
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override
    {
        this->~CAc3Api();
        // The block came from ExAllocatePoolWithTag and the object was built in it by placement
        // new, so destroying and freeing are separate steps.
        if (flags & TV_DELETE_MEMORY) ExFreePool(this);
    }

    NTSTATUS STDMETHODCALLTYPE QueueEvent(PIRP irp) override;
    NTSTATUS STDMETHODCALLTYPE DequeueEvent(PIRP irp) override;

    static void STDMETHODCALLTYPE EventHandler(ULONG message, void* context, ULONG)
    {
        // The context is the object pointer stored in m_callback. Messages other than 0 are
        // dropped.
        if (message == 0) static_cast<CAc3Api*>(context)->ProcessEvent();
    }
    HRESULT ProcessEvent();

private:
    ~CAc3Api()
    {
        if (m_os != nullptr) m_os->Release();
        if (m_manager != nullptr) m_manager->Release();
    }
    HRESULT DispatchFrameData(const UCHAR* request, void* reply);

    LONG m_refs;
    IasOSSrv* m_os;
    IAdapterMgr* m_manager;
    ITvUnknown* m_outer;
    // Waiting IRPs, oldest first, linked through Tail.Overlay.ListEntry.
    LIST_ENTRY m_queue;
    KSPIN_LOCK m_listLock;
    // Held while the queue and an IRP's cancel routine change together, so that a cancellation
    // does not meet an IRP half queued.
    KSPIN_LOCK m_queueLock;
    // The open's event callback, kept with the object so that it outlives
    // the request that handed it over.
    Ac3EventCallback m_callback;
};

// Slot 4 of the primary face: the IEventControl face has its own table.
HRESULT STDMETHODCALLTYPE CAc3Api::Dispatch(void* request, void* reply, ULONG requestLength, ULONG replyLength,
                                            ULONG* returned)
{
    ULONG command = 0;
    if (request == nullptr || requestLength < sizeof command) return E_INVALIDARG;
    RtlCopyMemory(&command, request, sizeof command);
    // A bare command word is a whole ping: it needs no reply buffer and leaves *returned as it
    // was.
    if (command == AC3API_CMD_PING && requestLength == sizeof command) return S_OK;

    HRESULT hr;
    if (command == AC3API_CMD_EVENTWAIT) {
        // Nothing is queued here, as this method has no IRP; QueueEvent takes it.
        hr = AC3API_E_PENDING;
    } else if (requestLength < AC3API_REQUEST_BYTES || reply == nullptr) {
        hr = E_INVALIDARG;
    } else {
        UCHAR copy[AC3API_REQUEST_BYTES];
        RtlCopyMemory(copy, request, sizeof copy);
        if (command == AC3API_CMD_OPEN) {
            // Bytes 16 to 19 of the copy get the address of the object's own callback record in
            // place of what the caller sent. The field is 32 bits wide, so the pointer must fit in
            // it.
            const ULONG word = ULONG(ULONG_PTR(&m_callback));
            RtlCopyMemory(copy + 16, &word, sizeof word);
            hr = CAc3ApiDispatch::Dispatch(m_os, copy, reply);
        } else if (command == AC3API_CMD_FRAMEDATA) {
            hr = DispatchFrameData(copy, reply);
        } else {
            hr = CAc3ApiDispatch::Dispatch(m_os, copy, reply);
        }
    }
    // The full reply length is reported on failure too; only the two early returns leave it unset.
    if (returned != nullptr) *returned = replyLength;
    return hr;
}

HRESULT CAc3Api::DispatchFrameData(const UCHAR* request, void* reply)
{
    ULONG address = 0, length = 0;
    RtlCopyMemory(&address, request + 4, sizeof address);
    RtlCopyMemory(&length, request + 8, sizeof length);
    PMDL mdl = IoAllocateMdl(reinterpret_cast<PVOID>(ULONG_PTR(address)), length, FALSE, FALSE, nullptr);
    if (mdl == nullptr) return E_FAIL;
    HRESULT hr = E_FAIL;
    // The data is the user caller's: only addresses of its own space pass.
    if (!NT_SUCCESS(TvMmProbeAndLockPages(mdl, UserMode, IoReadAccess))) {
        DbgPrint("[CAc3Api::Dispatch] - lock failed\n");
    } else {
        // If the mapping fails, hr stays E_FAIL and the pages are still unlocked below.
        PVOID system = MmGetSystemAddressForMdl(mdl);
        if (system != nullptr) {
            UCHAR copy[AC3API_REQUEST_BYTES];
            RtlCopyMemory(copy, request, sizeof copy);
            const ULONG word = ULONG(ULONG_PTR(system));
            RtlCopyMemory(copy + 4, &word, sizeof word);
            hr = CAc3ApiDispatch::Dispatch(m_os, copy, reply);
        }
        // The system address ends with the lock, so the handler must be done with the data when it
        // returns.
        MmUnlockPages(mdl);
    }
    IoFreeMdl(mdl);
    return hr;
}

NTSTATUS STDMETHODCALLTYPE CAc3Api::QueueEvent(PIRP irp)
{
    KIRQL old;
    KeAcquireSpinLock(&m_queueLock, &old);
    NTSTATUS status;
    // The object itself, for a cancellation whose file object names none.
    irp->Tail.Overlay.DriverContext[0] = static_cast<IEventControl*>(this);
    // The routine goes in before Cancel is read. IoCancelIrp sets Cancel first and then takes the
    // routine, so a cancellation either shows in the test below or finds the routine. In the other
    // order one could slip between, and the IRP would stay queued.
    IoSetCancelRoutine(irp, CancelQueuedEvent);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // The routine came back, so it will not run. The IRP is neither linked nor completed here;
        // completing it is left to the caller.
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        status = STATUS_CANCELLED;
    } else {
        // Also reached when Cancel is set but the routine is already taken: DequeueEvent then
        // waits for m_queueLock, and unlinks and completes the IRP once it is released.
        irp->IoStatus.Status = STATUS_PENDING;
        IoMarkIrpPending(irp);
        ExInterlockedInsertTailList(&m_queue, &irp->Tail.Overlay.ListEntry, &m_listLock);
        status = STATUS_PENDING;
    }
    KeReleaseSpinLock(&m_queueLock, old);
    return status;
}

// One event finishes at most one wait, the oldest. An event that finds the queue empty is not
// remembered.
HRESULT CAc3Api::ProcessEvent()
{
    PIRP done = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&m_queueLock, &old);
    PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&m_queue, &m_listLock);
    if (entry != nullptr) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        // A non-null result means the cancel routine can no longer run, so this call owns the IRP.
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            done = irp;
        } else {
            // The cancellation is running: it finds the IRP unlinked.
            InitializeListHead(&irp->Tail.Overlay.ListEntry);
        }
    }
    KeReleaseSpinLock(&m_queueLock, old);
    // Completed outside the lock, since a completion routine may run within IoCompleteRequest and
    // could lead back to QueueEvent, which takes the same lock.
    if (done != nullptr) {
        done->IoStatus.Status = STATUS_SUCCESS;
        done->IoStatus.Information = 0;
        IoCompleteRequest(done, IO_SOUND_INCREMENT);
    }
    return S_OK;
}

// Entered with the system's cancel spin lock held, and releases it. The IRP must have been through
// QueueEvent, because its links are read.
NTSTATUS STDMETHODCALLTYPE CAc3Api::DequeueEvent(PIRP irp)
{
    KIRQL old;
    KeAcquireSpinLock(&m_queueLock, &old);
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = STATUS_CANCELLED;
    PLIST_ENTRY links = &irp->Tail.Overlay.ListEntry;
    // An entry linked to itself was already removed by ProcessEvent. With A and B queued, an event
    // that pops A during its cancellation leaves A pointing at A, so A is only completed and B
    // stays queued.
    if (links->Flink != links) {
        KIRQL listOld;
        KeAcquireSpinLock(&m_listLock, &listOld);
        RemoveEntryList(links);
        InitializeListHead(links);
        KeReleaseSpinLock(&m_listLock, listOld);
    }
    KeReleaseSpinLock(&m_queueLock, old);
    // CancelIrql is read before completion, after which the IRP may be gone.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_CANCELLED;
}

}  // namespace

VOID NTAPI CancelQueuedEvent(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // FsContext2 is untyped: it must hold the IEventControl face itself, as another face would
    // bring the wrong method table.
    auto* control = stack->FileObject != nullptr ? static_cast<IEventControl*>(stack->FileObject->FsContext2) : nullptr;
    if (control == nullptr) control = static_cast<IEventControl*>(irp->Tail.Overlay.DriverContext[0]);
    if (control != nullptr) {
        // This releases the cancel lock and completes the IRP, so neither may be touched
        // afterwards.
        control->DequeueEvent(irp);
        return;
    }
    // No object to take it back: it is completed here as cancelled.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS NewAc3ApiDispatcher(ITvUnknown** out, REFIID, ITvUnknown* outer, POOL_TYPE pool)
{
    void* block = ExAllocatePoolWithTag(pool, sizeof(CAc3Api), TV_TAG_OBJECT);
    if (block == nullptr) {
        *out = nullptr;
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(block, sizeof(CAc3Api));
    auto* object = new (block) CAc3Api(outer);
    // Without an outer this takes m_refs from 0 to 1, the caller's reference.
    object->AddRef();
    *out = reinterpret_cast<ITvUnknown*>(static_cast<IAc3Api*>(object));
    return STATUS_SUCCESS;
}
