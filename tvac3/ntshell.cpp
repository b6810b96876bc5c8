// The NT4 shell of the software AC-3 decoder, tvac3nt: the device
// "\Device\TVAC3NT", the load handshake the OS services send when they load
// the driver by class id (device type 0x408D), user-mode opens, and device
// control, which has no requests of its own.
//
// The first load connects to the OS services, publishes the decoder
// (Ac3Core_InitDriver) and links "\DosDevices\TVAC3NT"; further loads only
// count; the last unload withdraws everything. The image stays loaded.
#include "ac3core.h"
#include "drvlinks.h"
#include "iassystem.h"
#include "idrivercore.h"
#include "ipoolallocator.h"
#include "ntkern.h"
#include "tvnew.h"

// The class-object entry that the load handshake's interface request hands out.
HRESULT STDMETHODCALLTYPE TVAC3GetClassObject(REFCLSID clsid, REFIID iid, void** out);

namespace {

const ULONG kDeviceType = 0x408D;
const _INTERNAL_VERSION_INFO kVersion = {4, 0, 0};

struct Ac3Extension {
    LONG LoadCount;
    IAdapterMgr* AdapterMgr;  // held while loaded
};

// Every request completes with no bytes: device control has no answers,
// and the internal requests write theirs straight into the caller's
// buffer, which a byte count would have the I/O manager copy back over.
NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

Ac3Extension* ExtensionOf(PDEVICE_OBJECT device) { return static_cast<Ac3Extension*>(device->DeviceExtension); }

void DosLink(bool create)
{
    UNICODE_STRING link, name;
    RtlInitUnicodeString(&link, u"\\DosDevices\\TVAC3NT");
    RtlInitUnicodeString(&name, u"\\Device\\TVAC3NT");
    if (create)
        IoCreateSymbolicLink(&link, &name);
    else
        IoDeleteSymbolicLink(&link);
}

void DropPoolAllocator()
{
    if (PoolAllocator != nullptr) PoolAllocator->Release();
    PoolAllocator = nullptr;
}

// A name "IDriver" after its first character ("\IDriver").
bool IsDriverName(const UNICODE_STRING& name)
{
    static const WCHAR kName[] = u"IDriver";
    const ULONG chars = name.Length / sizeof(WCHAR);
    if (chars != 1 + 7) return false;
    for (ULONG i = 0; i < 7; ++i)
        if (name.Buffer[1 + i] != kName[i]) return false;
    return true;
}

NTSTATUS Ac3CoreLoad(Ac3Extension* extension, ULONG* count)
{
    if (extension->LoadCount != 0) {
        InterlockedIncrement(&extension->LoadCount);
    } else {
        IasOSSrv* os = nullptr;
        NTSTATUS status = OsSrv_SYS_Connect(&os, kVersion);
        if (!NT_SUCCESS(status)) return status;
        IAdapterMgr* manager = nullptr;
        if (FAILED(os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager)))) manager = nullptr;
        IasSystem* system = nullptr;
        if (SUCCEEDED(os->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&system))) && system != nullptr) {
            if (FAILED(system->QueryInterface(IID_INonPagedPoolAllocator, reinterpret_cast<void**>(&PoolAllocator))))
                PoolAllocator = nullptr;
            system->Release();
        }
        const bool published = Ac3Core_InitDriver(os) != 0;
        if (published) {
            if (manager != nullptr) manager->AddRef();
            extension->AdapterMgr = manager;
            DosLink(true);
            InterlockedIncrement(&extension->LoadCount);
        }
        os->Release();
        if (manager != nullptr) manager->Release();
        if (!published) {
            Ac3Core_ExitDriver();
            DropPoolAllocator();
            OsSrv_SYS_Disconnect();
            // The core is made and published in memory: only its want
            // refuses it.
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (count != nullptr) *count = ULONG(extension->LoadCount);
    return STATUS_SUCCESS;
}

NTSTATUS Ac3CoreUnload(Ac3Extension* extension, ULONG* count)
{
    if (extension->LoadCount > 0 && InterlockedDecrement(&extension->LoadCount) == 0) {
        Ac3Core_ExitDriver();
        if (extension->AdapterMgr != nullptr) extension->AdapterMgr->Release();
        extension->AdapterMgr = nullptr;
        DropPoolAllocator();
        OsSrv_SYS_Disconnect();
        DosLink(false);
    }
    if (count != nullptr) *count = ULONG(extension->LoadCount);
    return STATUS_SUCCESS;
}

// An open without a name succeeds; a named one must name "IDriver", and
// with an adapter manager it holds the device lock until its close. The
// file remembers the manager it locked through (with a reference), so that
// only that open's close unlocks.
NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file == nullptr || file->FileName.Length == 0) return Complete(irp, STATUS_SUCCESS);
    file->FsContext2 = nullptr;
    IAdapterMgr* manager = ExtensionOf(device)->AdapterMgr;
    if (manager != nullptr && FAILED(manager->LockDevices())) return Complete(irp, STATUS_UNSUCCESSFUL);
    if (!IsDriverName(file->FileName)) {
        if (manager != nullptr) manager->UnlockDevices();
        return Complete(irp, STATUS_NOT_SUPPORTED);
    }
    if (manager != nullptr) {
        manager->AddRef();
        file->FsContext2 = manager;
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file != nullptr && file->FileName.Length != 0 && file->FsContext2 != nullptr) {
        auto* manager = static_cast<IAdapterMgr*>(file->FsContext2);
        file->FsContext2 = nullptr;
        manager->UnlockDevices();
        manager->Release();
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI DispatchReadWrite(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG returned = 0;
    AC3REQUEST request;
    request.Code = stack->Parameters.DeviceIoControl.IoControlCode;
    request.InputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    request.OutputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    request.Input = request.InputLength != 0 ? irp->AssociatedIrp.SystemBuffer : nullptr;
    request.Output = request.OutputLength != 0 ? irp->AssociatedIrp.SystemBuffer : nullptr;
    request.Returned = &returned;
    Ac3Core_Dispatch(&request);
    return Complete(irp, STATUS_SUCCESS);
}

// The caller's buffer when it holds at least size bytes; *given tells
// whether there was one at all.
void* Output(PIRP irp, ULONG size, bool* given)
{
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    *given = irp->UserBuffer != nullptr && length != 0;
    return *given && length >= size ? irp->UserBuffer : nullptr;
}

NTSTATUS NTAPI DispatchInternal(PDEVICE_OBJECT device, PIRP irp)
{
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    Ac3Extension* extension = ExtensionOf(device);
    bool given = false;
    switch (code) {
    case IOCTL_SYSDRV_GET_VERSION(kDeviceType): {
        auto* version = static_cast<_INTERNAL_VERSION_INFO*>(Output(irp, sizeof(_INTERNAL_VERSION_INFO), &given));
        if (given && version == nullptr) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        if (version != nullptr) *version = kVersion;
        return Complete(irp, STATUS_SUCCESS);
    }
    case IOCTL_SYSDRV_LOAD(kDeviceType):
    case IOCTL_SYSDRV_UNLOAD(kDeviceType): {
        auto* count = static_cast<ULONG*>(Output(irp, sizeof(ULONG), &given));
        if (given && count == nullptr) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        const NTSTATUS status =
            code == IOCTL_SYSDRV_LOAD(kDeviceType) ? Ac3CoreLoad(extension, count) : Ac3CoreUnload(extension, count);
        return Complete(irp, status);
    }
    case IOCTL_SYSDRV_GET_INTERFACE(kDeviceType): {
        auto* entry = static_cast<PVOID*>(Output(irp, sizeof(PVOID), &given));
        if (entry == nullptr) return Complete(irp, given ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS);
        *entry = reinterpret_cast<PVOID>(&TVAC3GetClassObject);
        return Complete(irp, STATUS_SUCCESS);
    }
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

VOID NTAPI DriverUnload(PDRIVER_OBJECT driver)
{
    if (driver->DeviceObject != nullptr) IoDeleteDevice(driver->DeviceObject);
}

}  // namespace

HRESULT STDMETHODCALLTYPE TVAC3GetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    return Ac3Core_GetClassObject(clsid, iid, out);
}

TV_IMAGE_EXPORT NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\TVAC3NT");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Ac3Extension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        if (device != nullptr) IoDeleteDevice(device);
        return status;
    }
    device->Flags |= DO_DIRECT_IO;
    RtlZeroMemory(device->DeviceExtension, sizeof(Ac3Extension));
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
    driver->DriverUnload = DriverUnload;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
