// CNTSys: spin locks, kernel mutexes and counting semaphores handed out as
// opaque handles from non-paged pool.
#include "system.h"
#include "system_handles.h"

namespace {

// A spin lock handle: raises to LockIrql and remembers the holder's level.
struct _SPIN_LOCK {
    LONG Lock;        // 0 free, 1 held; changed only by atomic exchange
    KIRQL OwnerIrql;  // the holder's level before acquiring
    KIRQL LockIrql;   // DISPATCH_LEVEL or the device's interrupt level
};
static_assert(sizeof(_SPIN_LOCK) == 8, "_SPIN_LOCK is 8 bytes");

const LONG SEMAPHORE_LIMIT = 0x7FFFFFFF;

// The interrupt level of the device whose handle is the adapter's functional
// device object; PASSIVE_LEVEL without a device or handle.
KIRQL DeviceIrql(ITvDevice* device)
{
    const _COMMON_DEVICE_EXTENSION* extension = DeviceExtensionOf(device);
    return extension == nullptr ? KIRQL(PASSIVE_LEVEL) : extension->DeviceIrql;
}

}  // namespace

// ---------------------------------------------------------------------------
// Spin locks

HRESULT CNTSys::CreateSpinLock(void** lock, ITvDevice* device)
{
    if (lock == nullptr) return E_HANDLE;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    auto* handle = AllocateZeroedHandle<_SPIN_LOCK>();
    if (handle == nullptr) return E_OUTOFMEMORY;
    handle->Lock = 0;
    handle->OwnerIrql = PASSIVE_LEVEL;
    handle->LockIrql = DISPATCH_LEVEL;
    KIRQL deviceIrql = DeviceIrql(device);
    if (deviceIrql > DISPATCH_LEVEL) handle->LockIrql = deviceIrql;
    *lock = handle;
    return S_OK;
}

HRESULT CNTSys::DestroySpinLock(void* lock)
{
    if (lock == nullptr) return E_HANDLE;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    ExFreePool(lock);
    return S_OK;
}

HRESULT CNTSys::AcquireSpinLock(void* lock)
{
    if (lock == nullptr) return E_HANDLE;
    auto* handle = static_cast<_SPIN_LOCK*>(lock);
    KIRQL level = handle->LockIrql;
    KIRQL current = KeGetCurrentIrql();
    // Inside a masked section the lock keeps the mask's level.
    if (m_InterruptsDisableCount != 0 && current > level) level = current;
    if (current > level) return TV_E_WRONG_IRQL;
    KIRQL old;
    KeRaiseIrql(level, &old);
    while (::InterlockedExchange(&handle->Lock, 1) != 0) {}
    handle->OwnerIrql = old;
    return S_OK;
}

HRESULT CNTSys::ReleaseSpinLock(void* lock)
{
    if (lock == nullptr) return E_HANDLE;
    auto* handle = static_cast<_SPIN_LOCK*>(lock);
    KIRQL old = handle->OwnerIrql;
    if (KeGetCurrentIrql() < old) return TV_E_WRONG_IRQL;
    ::InterlockedExchange(&handle->Lock, 0);
    KeLowerIrql(old);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Mutexes: owned by a thread and acquired again by their owner.

HRESULT CNTSys::CreateMutex(void** mutex)
{
    if (mutex == nullptr) return E_POINTER;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    auto* handle = AllocateZeroedHandle<KMUTEX>();
    if (handle == nullptr) return E_OUTOFMEMORY;
    KeInitializeMutex(handle, 0);
    *mutex = handle;
    return S_OK;
}

HRESULT CNTSys::AcquireMutex(void* mutex)
{
    if (mutex == nullptr) return E_HANDLE;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    LARGE_INTEGER poll;
    poll.QuadPart = 0;
    NTSTATUS status = KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, &poll);
    return status == STATUS_SUCCESS ? S_OK : E_FAIL;
}

HRESULT CNTSys::ReleaseMutex(void* mutex)
{
    if (mutex == nullptr) return E_HANDLE;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    // Only the owner may release: the kernel stops the machine otherwise.
    if (static_cast<PKMUTEX>(mutex)->OwnerThread != KeGetCurrentThread()) return E_FAIL;
    KeReleaseMutex(static_cast<PKMUTEX>(mutex), FALSE);
    return S_OK;
}

HRESULT CNTSys::WaitMutex(void* mutex)
{
    if (mutex == nullptr) return E_HANDLE;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr);
    return S_OK;
}

HRESULT CNTSys::DeleteMutex(void* mutex)
{
    if (mutex == nullptr) return E_HANDLE;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    ExFreePool(mutex);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Counting semaphores

HRESULT CNTSys::CreateSemaphore(void** sem, ULONG initialCount)
{
    if (sem == nullptr) return E_HANDLE;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    if (initialCount > ULONG(SEMAPHORE_LIMIT)) return E_INVALIDARG;
    auto* handle = AllocateZeroedHandle<KSEMAPHORE>();
    if (handle == nullptr) return E_OUTOFMEMORY;
    KeInitializeSemaphore(handle, LONG(initialCount), SEMAPHORE_LIMIT);
    *sem = handle;
    return S_OK;
}

HRESULT CNTSys::WaitSemaphore(void* sem)
{
    if (sem == nullptr) return E_HANDLE;
    if (KeGetCurrentIrql() > APC_LEVEL) return TV_E_WRONG_IRQL;
    KeWaitForSingleObject(sem, Executive, KernelMode, FALSE, nullptr);
    return S_OK;
}

HRESULT CNTSys::SignalSemaphore(void* sem)
{
    if (sem == nullptr) return E_HANDLE;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    auto* semaphore = static_cast<PKSEMAPHORE>(sem);
    // Releasing past the limit stops the machine; refuse it here instead.
    if (KeReadStateSemaphore(semaphore) >= semaphore->Limit) return E_FAIL;
    KeReleaseSemaphore(semaphore, 1, 1, FALSE);
    return S_OK;
}

HRESULT CNTSys::DestroySemaphore(void* sem)
{
    if (sem == nullptr) return E_HANDLE;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    ExFreePool(sem);
    return S_OK;
}
