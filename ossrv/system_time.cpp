// CNTSys: one-shot timeouts run in a DPC, deferred calls queued on demand,
// interrupt service routines registered through an interrupt-sync object,
// masking of all interrupts and the millisecond clock.
#include "iinterruptsync.h"
#include "system.h"
#include "system_handles.h"

namespace {

// A timeout handle: a notification timer whose DPC runs the routine.
struct _TIMERDPC_OBJECT {
    // The kernel keeps pointers to the embedded timer and DPC while they are queued, so the handle
    // must stay allocated until both are idle.
    KTIMER NotificationTimer;
    KDPC NotificationDpc;
    LONGLONG NotificationDueTime;  // last relative due time, 100 ns units
    ULONG NotificationInterval;    // last interval, ms
    // Read when the DPC runs, not when the timer is set; a null routine makes the expiry do
    // nothing.
    TVDEFERREDROUTINE CallbackRoutine;
    void* Context;
};
TV_I386_ASSERT(sizeof(KTIMER) == 40, "KTIMER is 40 bytes");

// A deferred-call handle.
struct _CUSTOMDPC_OBJECT {
    KDPC Dpc;
    TVDEFERREDROUTINE CallbackRoutine;
    void* Context;
};

// An interrupt handle: the routine run from the interrupt-sync object.
struct _INTERRUPT_HANDLER_DATA {
    IInterruptSync* InterruptSync;  // one reference held
    TVINTERRUPTROUTINE ServiceRoutine;
    void* Context;
};
TV_I386_ASSERT(sizeof(_INTERRUPT_HANDLER_DATA) == 12, "_INTERRUPT_HANDLER_DATA is 12 bytes");

// Runs at DISPATCH_LEVEL, so the routine must not block or touch paged memory. The handle is the
// context bound once in CreateTimeout.
VOID NTAPI TimeoutDpcRoutine(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* handle = static_cast<_TIMERDPC_OBJECT*>(context);
    if (handle->CallbackRoutine != nullptr) handle->CallbackRoutine(handle->Context);
}

// The handle arrives as the first system argument, supplied by ScheduleDpc at each queueing,
// because CreateDpc binds a null context.
VOID NTAPI CustomDpcRoutine(PKDPC, PVOID, PVOID handleArgument, PVOID)
{
    auto* handle = static_cast<_CUSTOMDPC_OBJECT*>(handleArgument);
    if (handle->CallbackRoutine != nullptr) handle->CallbackRoutine(handle->Context);
}

// Runs at the device's interrupt level from the interrupt-sync object's list.
NTSTATUS STDMETHODCALLTYPE InterruptServiceRoutine(IInterruptSync*, void* context)
{
    auto* handle = static_cast<_INTERRUPT_HANDLER_DATA*>(context);
    // A handle can be in the list before RegisterInterrupt has filled in its routine; the zeroed
    // field then reports the interrupt as not handled.
    if (handle == nullptr || handle->ServiceRoutine == nullptr) return STATUS_UNSUCCESSFUL;
    return handle->ServiceRoutine(handle->Context) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace

// Scales performance counter ticks to milliseconds: at 10,000,000 ticks per second, a count of
// 25,000,000 gives 2500. The result keeps the low 32 bits and wraps after about 49.7 days, so
// compare times by unsigned subtraction.
HRESULT CNTSys::GetSystemTime(ULONG* ms)
{
    if (ms == nullptr) return E_POINTER;
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    *ms = ULONG(ULONGLONG(counter.QuadPart) * 1000u / ULONGLONG(frequency.QuadPart));
    return S_OK;
}

// ---------------------------------------------------------------------------
// Timeouts

HRESULT CNTSys::CreateTimeout(void** timer)
{
    if (timer == nullptr) return E_POINTER;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    auto* handle = AllocateZeroedHandle<_TIMERDPC_OBJECT>();
    if (handle == nullptr) return E_OUTOFMEMORY;
    KeInitializeTimer(&handle->NotificationTimer);
    KeInitializeDpc(&handle->NotificationDpc, TimeoutDpcRoutine, handle);
    *timer = handle;
    return S_OK;
}

HRESULT CNTSys::DestroyTimeout(void* timer)
{
    if (timer == nullptr) return E_HANDLE;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    auto* handle = static_cast<_TIMERDPC_OBJECT*>(timer);
    // The timer is cancelled before its DPC is removed; in the other order an expiry in between
    // could queue the DPC again.
    KeCancelTimer(&handle->NotificationTimer);
    // A DPC the timer already queued must not run on the freed handle, and
    // one the dispatcher already took must have returned: the caller frees
    // what the routine uses next.
    KeRemoveQueueDpc(&handle->NotificationDpc);
    TvKeWaitForDpc(&handle->NotificationDpc);
    ExFreePool(handle);
    return S_OK;
}

// One handle carries one pending timeout: scheduling again before expiry replaces the routine,
// context and due time of the earlier one.
HRESULT CNTSys::ScheduleTimeout(void* timer, TVDEFERREDROUTINE routine, void* context, ULONG ms)
{
    if (timer == nullptr) return E_HANDLE;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    auto* handle = static_cast<_TIMERDPC_OBJECT*>(timer);
    handle->CallbackRoutine = routine;
    handle->Context = context;
    // A negative due time is relative to now, and one millisecond is 10000 units, so 5 ms becomes
    // -50000. Widening before the multiplication keeps large intervals from overflowing 32 bits.
    // An interval of 0 expires at once.
    handle->NotificationDueTime = -LONGLONG(ms) * 10000;
    handle->NotificationInterval = ms;
    LARGE_INTEGER due;
    due.QuadPart = handle->NotificationDueTime;
    // Arming comes last because the DPC may run as soon as the timer is set, and it reads the
    // routine and context stored above. KeSetTimer takes a timer that is still pending out of the
    // queue first.
    KeSetTimer(&handle->NotificationTimer, due, &handle->NotificationDpc);
    return S_OK;
}

// Interrupt timeouts are ordinary timeouts: the routine runs from a DPC, not at the device's
// interrupt level.
HRESULT CNTSys::CreateInterruptTimeout(void** timer) { return CreateTimeout(timer); }
HRESULT CNTSys::DestroyInterruptTimeout(void* timer) { return DestroyTimeout(timer); }
HRESULT CNTSys::ScheduleInterruptTimeout(void* timer, TVDEFERREDROUTINE routine, void* context, ULONG ms)
{
    return ScheduleTimeout(timer, routine, context, ms);
}

// ---------------------------------------------------------------------------
// Deferred calls

HRESULT CNTSys::CreateDpc(void** dpc)
{
    if (dpc == nullptr) return E_POINTER;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    auto* handle = AllocateZeroedHandle<_CUSTOMDPC_OBJECT>();
    if (handle == nullptr) return E_OUTOFMEMORY;
    KeInitializeDpc(&handle->Dpc, CustomDpcRoutine, nullptr);
    *dpc = handle;
    return S_OK;
}

HRESULT CNTSys::DestroyDpc(void* dpc)
{
    if (dpc == nullptr) return E_HANDLE;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    auto* handle = static_cast<_CUSTOMDPC_OBJECT*>(dpc);
    // Takes back a call that is queued but not started; its routine then never runs.
    KeRemoveQueueDpc(&handle->Dpc);
    TvKeWaitForDpc(&handle->Dpc);  // a routine already taken runs to its end first
    ExFreePool(handle);
    return S_OK;
}

HRESULT CNTSys::ScheduleDpc(void* dpc, TVDEFERREDROUTINE routine, void* context)
{
    // Here the level is a minimum, not a maximum: interrupt and DPC code may queue a call, while a
    // caller at PASSIVE_LEVEL is refused.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    if (dpc == nullptr) return E_HANDLE;
    auto* handle = static_cast<_CUSTOMDPC_OBJECT*>(dpc);
    handle->CallbackRoutine = routine;
    handle->Context = context;
    // A DPC is queued at most once. Scheduling again before it starts gives a single run, with the
    // latest routine and context, and still returns S_OK.
    KeInsertQueueDpc(&handle->Dpc, handle, nullptr);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Interrupts

HRESULT CNTSys::RegisterInterrupt(void** out, IInterruptSync* sync, TVINTERRUPTROUTINE routine, void* context)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    if (out == nullptr) return E_POINTER;
    if (sync == nullptr) return E_HANDLE;
    if (routine == nullptr) return E_INVALIDARG;
    auto* handle = AllocateZeroedHandle<_INTERRUPT_HANDLER_DATA>();
    if (handle == nullptr) return E_OUTOFMEMORY;
    handle->InterruptSync = sync;
    // The handle's own reference keeps the sync object alive until UnregisterInterrupt, whatever
    // the caller does with its pointer.
    sync->AddRef();
    // FALSE places the routine at the end of the sync object's list, behind those already
    // registered. On failure the reference and the handle are given back.
    if (!NT_SUCCESS(sync->RegisterServiceRoutine(InterruptServiceRoutine, handle, FALSE))) {
        sync->Release();
        ExFreePool(handle);
        *out = nullptr;
        return E_FAIL;
    }
    handle->ServiceRoutine = routine;
    handle->Context = context;
    *out = handle;
    return S_OK;
}

HRESULT CNTSys::UnregisterInterrupt(void* interrupt)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    auto* handle = static_cast<_INTERRUPT_HANDLER_DATA*>(interrupt);
    if (handle == nullptr || handle->InterruptSync == nullptr) return E_HANDLE;
    handle->InterruptSync->Release();
    ExFreePool(handle);
    return S_OK;
}

// Registration alone does not connect the interrupt; this call does, and any failure of Connect
// becomes E_FAIL.
HRESULT CNTSys::StartInterrupt(void* interrupt)
{
    if (interrupt == nullptr) return E_HANDLE;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    auto* handle = static_cast<_INTERRUPT_HANDLER_DATA*>(interrupt);
    return NT_SUCCESS(handle->InterruptSync->Connect()) ? S_OK : E_FAIL;
}

HRESULT CNTSys::StopInterrupt(void* interrupt)
{
    if (interrupt == nullptr) return E_HANDLE;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    static_cast<_INTERRUPT_HANDLER_DATA*>(interrupt)->InterruptSync->Disconnect();
    return S_OK;
}

// Touches no hardware and has no level check, so it can be called from the service routine.
HRESULT CNTSys::AckInterrupt(void* interrupt) { return interrupt == nullptr ? E_HANDLE : S_OK; }

// ---------------------------------------------------------------------------
// Masking all interrupts: the previous level is the token.

void* CNTSys::DisableAllInterrupts()
{
    // A nested call is already at the clock level and stays there.
    KIRQL old = KeGetCurrentIrql();
    // When already at CLOCK2_LEVEL, old keeps that level, so the matching enable of a nested call
    // leaves the interrupts masked.
    if (old < CLOCK2_LEVEL) KeRaiseIrql(CLOCK2_LEVEL, &old);
    ::InterlockedIncrement(&m_InterruptsDisableCount);
    // A caller that was at PASSIVE_LEVEL gets a null token, which is valid and not a failure.
    return reinterpret_cast<void*>(ULONG_PTR(old));
}

// Tokens go back in reverse order, since KeLowerIrql may not raise the level: the inner token
// keeps CLOCK2_LEVEL and the outer one restores the original. The count drops before the level
// does, because AcquireSpinLock reads a nonzero count as being inside a masked section.
void CNTSys::EnableAllInterrupts(void* token)
{
    ::InterlockedDecrement(&m_InterruptsDisableCount);
    KeLowerIrql(KIRQL(reinterpret_cast<ULONG_PTR>(token)));
}
