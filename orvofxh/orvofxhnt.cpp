#include "orvofxhnt.h"

#include "ipoolallocator.h"
#include "tvids.h"
#include "tvnew.h"

namespace {

const _INTERNAL_VERSION_INFO kOsSrvVersion = {4, 0, 0};
const _INTERNAL_VERSION_INFO kOwnVersion = {4, 0, 0};

_FXH_DEVICE_EXTENSION* Extension(PDEVICE_OBJECT device)
{
    return static_cast<_FXH_DEVICE_EXTENSION*>(device->DeviceExtension);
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

// Whether an internal request came with an output at all (a load or
// unload may come without one and then answers nothing).
bool HasOutput(PIRP irp)
{
    return irp->UserBuffer != nullptr &&
           IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength != 0;
}

// The one record the host writes in the caller's memory: only when all of
// it is the caller's writable memory.
BOOL CopyToUser(void* to, const void* from, ULONG length)
{
    if (!NT_SUCCESS(TvProbeForWrite(to, length, 1))) return FALSE;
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

// The name of a named open, from its second character on (the first is the
// separating backslash), must be "IDriver" exactly.
bool irp_mj_check_name(const UNICODE_STRING& name)
{
    static const WCHAR kName[] = u"IDriver";
    const ULONG chars = name.Length / sizeof(WCHAR);
    if (chars != sizeof(kName) / sizeof(WCHAR) || name.Buffer == nullptr) return false;
    for (ULONG i = 0; i + 1 < chars; ++i)
        if (name.Buffer[i + 1] != kName[i]) return false;
    return true;
}

}  // namespace

TV_IMAGE_EXPORT NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = irp_mj_create;
    driver->MajorFunction[IRP_MJ_CLOSE] = irp_mj_close;
    driver->MajorFunction[IRP_MJ_READ] = irp_mj_default;
    driver->MajorFunction[IRP_MJ_WRITE] = irp_mj_default;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = irp_mj_device_control;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = irp_mj_internal_device_control;
    driver->DriverUnload = DriverUnload;
    FXH_SetCopyToUser(&CopyToUser);

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, FXH_NT_DEVICE_NAME);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(_FXH_DEVICE_EXTENSION), &name, FXH_NT_DEVICE_TYPE, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        if (device != nullptr) IoDeleteDevice(device);
        return status;
    }
    device->Flags |= DO_DIRECT_IO;
    RtlZeroMemory(device->DeviceExtension, sizeof(_FXH_DEVICE_EXTENSION));
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

VOID NTAPI DriverUnload(PDRIVER_OBJECT driver)
{
    if (driver->DeviceObject != nullptr) IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS NTAPI irp_mj_default(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS NTAPI irp_mj_create(PDEVICE_OBJECT device, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file == nullptr || file->FileName.Length == 0) return Complete(irp, STATUS_SUCCESS);
    // A named open is "IDriver", with or without an adapter manager; while
    // the host is loaded it holds the manager's devices until it closes.
    IAdapterMgr* manager = Extension(device)->AdapterMgr;
    if (manager != nullptr && FAILED(manager->LockDevices())) return Complete(irp, STATUS_UNSUCCESSFUL);
    if (!irp_mj_check_name(file->FileName)) {
        if (manager != nullptr) manager->UnlockDevices();
        return Complete(irp, STATUS_NOT_SUPPORTED);
    }
    if (manager != nullptr) {
        // The open keeps the manager it locked: its close gives the lock
        // back even once the last unload has let go of it.
        manager->AddRef();
        file->FsContext2 = manager;
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI irp_mj_close(PDEVICE_OBJECT, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file != nullptr) {
        // What the handle was handed goes back with it.
        FXH_CloseOwner(ULONG(reinterpret_cast<ULONG_PTR>(file)));
        // The devices a named open locked go back in every case: the lock
        // is the audio driver's, which no unload of this driver gives back.
        if (auto* manager = static_cast<IAdapterMgr*>(file->FsContext2)) {
            file->FsContext2 = nullptr;
            manager->UnlockDevices();
            manager->Release();
        }
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI irp_mj_device_control(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    // Only buffered requests: the records must be the system's copies.
    if ((code & 3) != METHOD_BUFFERED) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    // Without a load there is no core to answer.
    if (Extension(device)->LoadCount <= 0) return Complete(irp, STATUS_UNSUCCESSFUL);
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    ULONG returned = 0;
    FXHREQUEST request = {
        code, inLength != 0 ? buffer : nullptr, outLength != 0 ? buffer : nullptr, inLength, outLength, &returned};
    const ULONG owner = ULONG(reinterpret_cast<ULONG_PTR>(stack->FileObject));
    const HRESULT hr = FXHDispatchFor(owner, &request);
    if (SUCCEEDED(hr)) return Complete(irp, STATUS_SUCCESS, returned <= outLength ? returned : outLength);
    // A refused request ends with an error status and no output.
    return Complete(irp, hr == E_OUTOFMEMORY ? STATUS_INSUFFICIENT_RESOURCES : STATUS_INVALID_PARAMETER);
}

NTSTATUS NTAPI irp_mj_internal_device_control(PDEVICE_OBJECT device, PIRP irp)
{
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    switch (code) {
    case IOCTL_SYSDRV_GET_VERSION(FILE_DEVICE_ORVOFXH):
        status = STATUS_BUFFER_TOO_SMALL;
        if (auto* version = static_cast<_INTERNAL_VERSION_INFO*>(OutputBuffer(irp, sizeof(_INTERNAL_VERSION_INFO)))) {
            *version = kOwnVersion;
            status = STATUS_SUCCESS;
        }
        break;
    case IOCTL_SYSDRV_LOAD(FILE_DEVICE_ORVOFXH):
    case IOCTL_SYSDRV_UNLOAD(FILE_DEVICE_ORVOFXH): {
        // An output too small for the count is refused before any work, so
        // that a refused load leaves nothing loaded.
        auto* count = static_cast<ULONG*>(OutputBuffer(irp, sizeof(ULONG)));
        if (count == nullptr && HasOutput(irp))
            status = STATUS_BUFFER_TOO_SMALL;
        else if (code == IOCTL_SYSDRV_LOAD(FILE_DEVICE_ORVOFXH))
            status = FXHLoad(device, count);
        else
            status = FXHUnload(device, count);
        break;
    }
    case IOCTL_SYSDRV_GET_INTERFACE(FILE_DEVICE_ORVOFXH):
        status = STATUS_BUFFER_TOO_SMALL;
        if (auto* out = static_cast<PVOID*>(OutputBuffer(irp, sizeof(PVOID)))) {
            *out = reinterpret_cast<PVOID>(&OrvoFxhGetClassObject);
            status = STATUS_SUCCESS;
        }
        break;
    default:
        break;
    }
    return Complete(irp, status);
}

NTSTATUS FXHLoad(PDEVICE_OBJECT device, ULONG* out)
{
    _FXH_DEVICE_EXTENSION* extension = Extension(device);
    if (extension->LoadCount != 0) {
        const LONG count = InterlockedIncrement(&extension->LoadCount);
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
        // The first bring-up makes and publishes the core in memory: only
        // its want refuses it.
        status = FXH_InitDriver(os, nullptr, nullptr) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        if (manager != nullptr) {
            extension->AdapterMgr = manager;
            manager->AddRef();
        }
        InitFXHCallbacks(os);
        UNICODE_STRING link, name;
        RtlInitUnicodeString(&link, FXH_NT_LINK_NAME);
        RtlInitUnicodeString(&name, FXH_NT_DEVICE_NAME);
        IoCreateSymbolicLink(&link, &name);
        InterlockedIncrement(&extension->LoadCount);
    }
    if (os != nullptr) os->Release();
    if (manager != nullptr) manager->Release();
    if (!NT_SUCCESS(status)) {
        FXH_ShutdownDriver();
        DropPoolAllocator();
        OsSrv_SYS_Disconnect();
        return status;
    }
    if (out != nullptr) *out = ULONG(extension->LoadCount);
    return STATUS_SUCCESS;
}

NTSTATUS FXHUnload(PDEVICE_OBJECT device, ULONG* out)
{
    _FXH_DEVICE_EXTENSION* extension = Extension(device);
    if (extension->LoadCount > 0 && InterlockedDecrement(&extension->LoadCount) == 0) {
        ExitFXHCallbacks();
        FXH_ShutdownDriver();
        if (extension->AdapterMgr != nullptr) {
            IAdapterMgr* manager = extension->AdapterMgr;
            extension->AdapterMgr = nullptr;
            manager->Release();
        }
        DropPoolAllocator();
        OsSrv_SYS_Disconnect();
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, FXH_NT_LINK_NAME);
        IoDeleteSymbolicLink(&link);
    }
    if (out != nullptr) *out = ULONG(extension->LoadCount);
    return STATUS_SUCCESS;
}

HRESULT STDMETHODCALLTYPE OrvoFxhGetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    return FXH_GetClassObject(clsid, iid, out);
}
