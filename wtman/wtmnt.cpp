#include "wtmnt.h"

#include "ipoolallocator.h"
#include "tvids.h"
#include "tvnew.h"
#include "wtmsapi.h"

namespace {

const _INTERNAL_VERSION_INFO kOsSrvVersion = {4, 0, 0};
const _INTERNAL_VERSION_INFO kOwnVersion = {4, 0, 0};

_WTMS_DEVICE_EXTENSION* Extension(PDEVICE_OBJECT device)
{
    return static_cast<_WTMS_DEVICE_EXTENSION*>(device->DeviceExtension);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The caller's output buffer of an internal request when it holds size
// bytes, else null.
void* OutputBuffer(PIRP irp, ULONG size)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (irp->UserBuffer == nullptr || stack->Parameters.DeviceIoControl.OutputBufferLength < size) return nullptr;
    return irp->UserBuffer;
}

// A bank image in user memory, copied after its range is probed.
BOOL CopyFromUser(void* to, const void* from, ULONG length)
{
    if (!NT_SUCCESS(TvProbeForRead(from, length, 1))) return FALSE;
    RtlCopyMemory(to, from, length);
    return TRUE;
}

void DropPoolAllocator()
{
    if (PoolAllocator == nullptr) return;
    IPoolAllocator* allocator = PoolAllocator;
    PoolAllocator = nullptr;
    allocator->Release();
}

// The name of a named open from its second character on must be "IDriver"
// exactly.
bool IsDriverName(const UNICODE_STRING& name)
{
    static const WCHAR kName[] = u"IDriver";
    const ULONG chars = name.Length / sizeof(WCHAR);
    if (chars != 1 + (sizeof(kName) / sizeof(WCHAR) - 1) || name.Buffer == nullptr) return false;
    for (ULONG i = 0; i + 1 < chars; ++i)
        if (name.Buffer[i + 1] != kName[i]) return false;
    return true;
}

// The media directory, set at the first load through the core's global
// path request.
void SetMediaDirectory()
{
    static const WCHAR kMedia[] = u"\\SystemRoot\\MEDIA";
    const ULONG bytes = 260 * sizeof(WCHAR);
    auto* buffer = static_cast<WCHAR*>(TvDriverNew(bytes));
    if (buffer == nullptr) return;
    RtlCopyMemory(buffer, kMedia, sizeof(kMedia));
    ULONG returned = 260;
    WTMSREQUEST request = {WTMS_HLX_GLOBALPATHINFO, buffer, nullptr, bytes, 0, &returned};
    WtmsCore_Dispatch(&request);
    TvDriverDelete(buffer);
}

// Requests in flight against the last unload: a request that found the
// core loaded keeps it until it ends; the last unload refuses new ones and
// waits for those under way before the core goes.
KSPIN_LOCK g_gateLock;
LONG g_inFlight = 0;
bool g_closing = false;
KEVENT g_drained;

bool EnterLoaded(_WTMS_DEVICE_EXTENSION* extension)
{
    KIRQL old;
    KeAcquireSpinLock(&g_gateLock, &old);
    const bool loaded = extension->LoadCount > 0 && !g_closing;
    if (loaded) ++g_inFlight;
    KeReleaseSpinLock(&g_gateLock, old);
    return loaded;
}

void LeaveLoaded()
{
    KIRQL old;
    KeAcquireSpinLock(&g_gateLock, &old);
    if (--g_inFlight == 0 && g_closing) KeSetEvent(&g_drained, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&g_gateLock, old);
}

// One more load when loaded already; false when this is the first.
bool AddLoad(_WTMS_DEVICE_EXTENSION* extension, LONG* count)
{
    KIRQL old;
    KeAcquireSpinLock(&g_gateLock, &old);
    const bool more = extension->LoadCount != 0;
    if (more) *count = ++extension->LoadCount;
    KeReleaseSpinLock(&g_gateLock, old);
    return more;
}

// Loads and unloads in turn: a load that arrives while the last unload
// tears the core down waits for it to finish, then starts a core of its own.
KMUTEX g_loadLock;

void LockLoads()
{
    LARGE_INTEGER now = {};
    if (KeWaitForSingleObject(&g_loadLock, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS) return;
    if (g_wtmsLoadWaitHook != nullptr) g_wtmsLoadWaitHook();
    KeWaitForSingleObject(&g_loadLock, Executive, KernelMode, FALSE, nullptr);
}

void UnlockLoads() { KeReleaseMutex(&g_loadLock, FALSE); }

}  // namespace

void (*g_wtmsRequestHook)() = nullptr;
void (*g_wtmsDrainHook)() = nullptr;
void (*g_wtmsLoadWaitHook)() = nullptr;

TV_IMAGE_EXPORT NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = irp_mj_create;
    driver->MajorFunction[IRP_MJ_CLOSE] = irp_mj_close;
    driver->MajorFunction[IRP_MJ_READ] = irp_mj_default;
    driver->MajorFunction[IRP_MJ_WRITE] = irp_mj_default;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = irp_mj_device_control;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = irp_mj_internal_device_control;
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = irp_mj_shutdown;
    driver->DriverUnload = DriverUnload;
    WtmsCore_SetUserCopy(&CopyFromUser);
    KeInitializeSpinLock(&g_gateLock);
    KeInitializeMutex(&g_loadLock, 0);
    KeInitializeEvent(&g_drained, NotificationEvent, FALSE);
    g_inFlight = 0;
    g_closing = false;

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, WTMS_NT_DEVICE_NAME);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(_WTMS_DEVICE_EXTENSION), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        if (device != nullptr) IoDeleteDevice(device);
        return status;
    }
    device->Flags |= DO_DIRECT_IO;
    RtlZeroMemory(device->DeviceExtension, sizeof(_WTMS_DEVICE_EXTENSION));
    // The audio driver never unloads on NT4, so no MIDI space is destroyed
    // before the system goes down: the spaces' banks are saved then.
    IoRegisterShutdownNotification(device);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

VOID NTAPI DriverUnload(PDRIVER_OBJECT driver)
{
    if (driver->DeviceObject != nullptr) {
        IoUnregisterShutdownNotification(driver->DeviceObject);
        IoDeleteDevice(driver->DeviceObject);
    }
}

NTSTATUS NTAPI irp_mj_shutdown(PDEVICE_OBJECT device, PIRP irp)
{
    const HRESULT hr = Extension(device)->LoadCount > 0 ? WtmsCore_SaveSettings() : S_OK;
    return Complete(irp, hr >= 0               ? STATUS_SUCCESS
                         : hr == E_OUTOFMEMORY ? STATUS_INSUFFICIENT_RESOURCES
                                               : STATUS_UNSUCCESSFUL);
}

NTSTATUS NTAPI irp_mj_default(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS NTAPI irp_mj_create(PDEVICE_OBJECT device, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file == nullptr || file->FileName.Length == 0) return Complete(irp, STATUS_SUCCESS);
    // A named open must be "IDriver", loaded or not; once loaded it holds
    // the adapter manager's devices until it closes.
    if (!IsDriverName(file->FileName)) return Complete(irp, STATUS_NOT_SUPPORTED);
    if (!EnterLoaded(Extension(device))) return Complete(irp, STATUS_SUCCESS);
    NTSTATUS status = STATUS_SUCCESS;
    IAdapterMgr* manager = Extension(device)->AdapterMgr;
    if (manager != nullptr) {
        if (FAILED(manager->LockDevices())) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            // The open keeps the manager it locked: its close gives the
            // lock back even once the last unload has let go of it.
            manager->AddRef();
            file->FsContext2 = manager;
        }
    }
    LeaveLoaded();
    return Complete(irp, status);
}

NTSTATUS NTAPI irp_mj_close(PDEVICE_OBJECT device, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file == nullptr) return Complete(irp, STATUS_SUCCESS);
    // What the handle was handed goes back with it; once the last unload
    // has begun, the core gives everything back itself.
    if (EnterLoaded(Extension(device))) {
        WtmsCore_CloseOwner(ULONG(reinterpret_cast<ULONG_PTR>(file)));
        LeaveLoaded();
    }
    // The devices a named open locked go back in every case: the lock is
    // the audio driver's, which no unload of this driver gives back.
    if (auto* manager = static_cast<IAdapterMgr*>(file->FsContext2)) {
        file->FsContext2 = nullptr;
        manager->UnlockDevices();
        manager->Release();
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI irp_mj_device_control(PDEVICE_OBJECT device, PIRP irp)
{
    // Without a load there is no core to answer; with one, the core stays
    // until the request ends.
    if (!EnterLoaded(Extension(device))) return Complete(irp, STATUS_UNSUCCESSFUL);
    if (g_wtmsRequestHook != nullptr) g_wtmsRequestHook();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    ULONG returned = 0;
    WTMSREQUEST request = {stack->Parameters.DeviceIoControl.IoControlCode,
                           inLength != 0 ? buffer : nullptr,
                           outLength != 0 ? buffer : nullptr,
                           inLength,
                           outLength,
                           &returned};
    const ULONG owner = ULONG(reinterpret_cast<ULONG_PTR>(stack->FileObject));
    const HRESULT hr = WtmsCore_DispatchFor(owner, &request);
    LeaveLoaded();
    if (hr >= 0) return Complete(irp, STATUS_SUCCESS, returned <= outLength ? returned : outLength);
    // A failed request ends with an error status and no output.
    return Complete(irp, hr == E_OUTOFMEMORY ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL);
}

NTSTATUS NTAPI irp_mj_internal_device_control(PDEVICE_OBJECT device, PIRP irp)
{
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SYSDRV_GET_VERSION(WTMS_NT_DEVICE_TYPE):
        status = STATUS_BUFFER_TOO_SMALL;
        if (auto* version = static_cast<_INTERNAL_VERSION_INFO*>(OutputBuffer(irp, sizeof(_INTERNAL_VERSION_INFO)))) {
            *version = kOwnVersion;
            status = STATUS_SUCCESS;
        }
        break;
    case IOCTL_SYSDRV_LOAD(WTMS_NT_DEVICE_TYPE):
        status = WTMSLoad(device, static_cast<ULONG*>(OutputBuffer(irp, sizeof(ULONG))));
        break;
    case IOCTL_SYSDRV_UNLOAD(WTMS_NT_DEVICE_TYPE):
        status = WTMSUnload(device, static_cast<ULONG*>(OutputBuffer(irp, sizeof(ULONG))));
        break;
    case IOCTL_SYSDRV_GET_INTERFACE(WTMS_NT_DEVICE_TYPE):
        status = STATUS_BUFFER_TOO_SMALL;
        if (auto* out = static_cast<PVOID*>(OutputBuffer(irp, sizeof(PVOID)))) {
            *out = reinterpret_cast<PVOID>(&WTManGetClassObject);
            status = STATUS_SUCCESS;
        }
        break;
    default:
        break;
    }
    return Complete(irp, status);
}

namespace {

NTSTATUS LoadLocked(PDEVICE_OBJECT device, ULONG* out)
{
    _WTMS_DEVICE_EXTENSION* extension = Extension(device);
    LONG count = 0;
    if (AddLoad(extension, &count)) {
        if (out != nullptr) *out = ULONG(count);
        return STATUS_SUCCESS;
    }
    IasOSSrv* os = nullptr;
    NTSTATUS status = OsSrv_SYS_Connect(&os, kOsSrvVersion);
    if (!NT_SUCCESS(status)) return status;
    IAdapterMgr* manager = nullptr;
    if (os == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager));
        IasSystem* system = nullptr;
        if (os->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&system)) >= 0 && system != nullptr) {
            void* allocator = nullptr;
            if (system->QueryInterface(IID_INonPagedPoolAllocator, &allocator) >= 0)
                PoolAllocator = static_cast<IPoolAllocator*>(allocator);
            system->Release();
        }
        status = WtmsCore_InitDriver(os) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        if (manager != nullptr) {
            extension->AdapterMgr = manager;
            manager->AddRef();
        }
        UNICODE_STRING link, name;
        RtlInitUnicodeString(&link, WTMS_NT_LINK_NAME);
        RtlInitUnicodeString(&name, WTMS_NT_DEVICE_NAME);
        IoCreateSymbolicLink(&link, &name);
        KIRQL old;
        KeAcquireSpinLock(&g_gateLock, &old);
        ++extension->LoadCount;
        KeReleaseSpinLock(&g_gateLock, old);
        SetMediaDirectory();
    }
    if (os != nullptr) os->Release();
    if (manager != nullptr) manager->Release();
    if (!NT_SUCCESS(status)) {
        WtmsCore_ExitDriver();
        DropPoolAllocator();
        OsSrv_SYS_Disconnect();
        return status;
    }
    if (out != nullptr) *out = ULONG(extension->LoadCount);
    return STATUS_SUCCESS;
}

NTSTATUS UnloadLocked(PDEVICE_OBJECT device, ULONG* out)
{
    _WTMS_DEVICE_EXTENSION* extension = Extension(device);
    KIRQL old;
    KeAcquireSpinLock(&g_gateLock, &old);
    const bool last = extension->LoadCount > 0 && --extension->LoadCount == 0;
    const bool wait = last && g_inFlight != 0;
    if (last) {
        g_closing = true;
        KeClearEvent(&g_drained);
    }
    KeReleaseSpinLock(&g_gateLock, old);
    if (wait) {
        if (g_wtmsDrainHook != nullptr) g_wtmsDrainHook();
        KeWaitForSingleObject(&g_drained, Executive, KernelMode, FALSE, nullptr);
    }
    if (last) {
        WtmsCore_ExitDriver();
        if (extension->AdapterMgr != nullptr) {
            IAdapterMgr* manager = extension->AdapterMgr;
            extension->AdapterMgr = nullptr;
            manager->Release();
        }
        DropPoolAllocator();
        OsSrv_SYS_Disconnect();
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, WTMS_NT_LINK_NAME);
        IoDeleteSymbolicLink(&link);
        KeAcquireSpinLock(&g_gateLock, &old);
        g_closing = false;
        KeReleaseSpinLock(&g_gateLock, old);
    }
    if (out != nullptr) *out = ULONG(extension->LoadCount);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WTMSLoad(PDEVICE_OBJECT device, ULONG* out)
{
    LockLoads();
    const NTSTATUS status = LoadLocked(device, out);
    UnlockLoads();
    return status;
}

NTSTATUS WTMSUnload(PDEVICE_OBJECT device, ULONG* out)
{
    LockLoads();
    const NTSTATUS status = UnloadLocked(device, out);
    UnlockLoads();
    return status;
}

HRESULT STDMETHODCALLTYPE WTManGetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    return WtmsCore_GetClassObject(clsid, iid, out);
}
