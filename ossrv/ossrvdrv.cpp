/*
 * Answers requests to the OSSRV device and manages the one root services object behind it.
 * DriverEntry prepares the lock and a zeroed device extension; after that, internal device-control
 * requests connect, disconnect or hand out the object. The first OSSrvLoad builds it through
 * StartServices and later ones only raise the count. The OSSrvUnload that brings the count back to
 * 0 takes down the module services, the root object and the pool allocator, in that order. The
 * count and the object pointer change only under g_connectLock.
 */
#include "ossrvdrv.h"

#include "hwreg.h"
#include "ipoolallocator.h"
#include "modservices.h"
#include "ossrv.h"
#include "system.h"
#include "tvnew.h"

namespace {

// Serialises the first connect and the last disconnect, so that two first
// connects cannot create two root objects.
KMUTEX g_connectLock;

_DEVICE_EXTENSION* Extension(PDEVICE_OBJECT device) { return static_cast<_DEVICE_EXTENSION*>(device->DeviceExtension); }

// The caller's output buffer when it holds at least size bytes, else null.
void* OutputBuffer(PIRP irp, ULONG size)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (irp->UserBuffer == nullptr || stack->Parameters.DeviceIoControl.OutputBufferLength < size) return nullptr;
    return irp->UserBuffer;
}

NTSTATUS StatusOf(HRESULT hr)
{
    // Only S_OK itself counts as success; a positive code such as S_FALSE would become
    // STATUS_UNSUCCESSFUL.
    if (hr == S_OK) return STATUS_SUCCESS;
    return hr == E_OUTOFMEMORY ? STATUS_NO_MEMORY : STATUS_UNSUCCESSFUL;
}

// Whether the services for loaded modules were started with the system.
bool g_dllServices = false;

// Starts the OS services for the first client.
HRESULT StartServices(_DEVICE_EXTENSION* extension)
{
    HRESULT hr = OSSrvCreate(&extension->OsSrv);
    // A create call that succeeds but yields no object is treated as out of memory, so the client
    // sees STATUS_NO_MEMORY.
    if (hr >= 0 && extension->OsSrv == nullptr) hr = E_OUTOFMEMORY;
    if (hr >= 0) {
        // Both creation hooks must be in place before OSSrvInit runs.
        OSSrvFactory::pCreateSystem = &CNTSys::CreateSystemObject;
        OSSrvFactory::pCreateHWReg = &hwReg::CreateHwRegObject;
        hr = OSSrvInit(extension->OsSrv);
    }
    if (hr < 0) {
        // The root object is locked from construction: unlock it so that
        // this release frees it instead of leaving it behind.
        if (extension->OsSrv != nullptr) {
            extension->OsSrv->Unlock();
            extension->OsSrv->Release();
        }
        // A null pointer with the count still at 0 lets the next OSSrvLoad start from the
        // beginning.
        extension->OsSrv = nullptr;
        return hr;
    }
    // Counted only once the init has succeeded. What follows is optional: without an IasSystem the
    // connect still succeeds, but the module services stay off.
    InterlockedIncrement(&extension->ReferenceCount);
    IasSystem* system = nullptr;
    if (extension->OsSrv->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&system)) >= 0 && system != nullptr) {
        void* allocator = nullptr;
        // The reference gained here stays with the global PoolAllocator until the last OSSrvUnload
        // releases it.
        if (system->QueryInterface(IID_INonPagedPoolAllocator, &allocator) >= 0)
            PoolAllocator = static_cast<IPoolAllocator*>(allocator);
        // The routines bound to loaded modules' imports work on this system.
        dllservicesinit(system, 0);
        g_dllServices = true;
        system->Release();
    }
    return S_OK;
}

}  // namespace

TV_IMAGE_EXPORT NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = irp_mj_default;
    driver->MajorFunction[IRP_MJ_CLOSE] = irp_mj_default;
    driver->MajorFunction[IRP_MJ_READ] = irp_mj_default;
    driver->MajorFunction[IRP_MJ_WRITE] = irp_mj_default;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = irp_mj_device_control;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = irp_mj_internal_device_control;
    driver->DriverUnload = DriverUnload;
    // The mutex must be ready before the device exists, because requests to the device wait on it.
    KeInitializeMutex(&g_connectLock, 0);

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, OSSRV_DEVICE_NAME);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(_DEVICE_EXTENSION), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        if (device != nullptr) IoDeleteDevice(device);
        return status;
    }
    device->Flags |= DO_BUFFERED_IO;
    // Zeroing gives the state the first OSSrvLoad relies on: count 0 and no root object.
    RtlZeroMemory(device->DeviceExtension, sizeof(_DEVICE_EXTENSION));
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

VOID NTAPI DriverUnload(PDRIVER_OBJECT driver)
{
    if (driver->DeviceObject != nullptr) IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS NTAPI irp_mj_default(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI irp_mj_device_control(PDEVICE_OBJECT, PIRP irp)
{
    // The status is read first because the request may no longer be touched once it is completed.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI irp_mj_internal_device_control(PDEVICE_OBJECT device, PIRP irp)
{
    // An unknown control code, or a version or interface request with too small a buffer,
    // completes with the status the request arrived with.
    NTSTATUS status = irp->IoStatus.Status;
    _DEVICE_EXTENSION* extension = Extension(device);
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SYSDRV_GET_VERSION(OSSRV_DEVICE_TYPE):
        if (auto* version = static_cast<_INTERNAL_VERSION_INFO*>(OutputBuffer(irp, sizeof(_INTERNAL_VERSION_INFO)))) {
            *version = {OSSRV_MAJOR_VERSION, OSSRV_MINOR_VERSION, OSSRV_BUILD_NUMBER};
            status = STATUS_SUCCESS;
        }
        break;
    case IOCTL_SYSDRV_LOAD(OSSRV_DEVICE_TYPE):
        // A missing or short buffer gives a null pointer here; the client is still connected, only
        // the count is not reported.
        status = OSSrvLoad(device, static_cast<ULONG*>(OutputBuffer(irp, sizeof(ULONG))));
        break;
    case IOCTL_SYSDRV_UNLOAD(OSSRV_DEVICE_TYPE):
        status = OSSrvUnload(device, static_cast<ULONG*>(OutputBuffer(irp, sizeof(ULONG))));
        break;
    case IOCTL_SYSDRV_GET_INTERFACE(OSSRV_DEVICE_TYPE):
        if (auto* out = static_cast<IasOSSrv**>(OutputBuffer(irp, sizeof(IasOSSrv*)))) {
            // Holding the lock keeps a last disconnect from releasing the object between reading
            // the pointer and AddRef. The caller owns the added reference; with no client
            // connected it receives null and still gets success.
            KeWaitForSingleObject(&g_connectLock, Executive, KernelMode, FALSE, nullptr);
            *out = extension->OsSrv;
            if (*out != nullptr) (*out)->AddRef();
            KeReleaseMutex(&g_connectLock, FALSE);
            status = STATUS_SUCCESS;
        }
        break;
    default:
        break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS OSSrvLoad(PDEVICE_OBJECT device, ULONG* out)
{
    _DEVICE_EXTENSION* extension = Extension(device);
    KeWaitForSingleObject(&g_connectLock, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    // A count of 0 means there is no root object yet, so two loads in a row report 1 and then 2,
    // and only the first one starts the services.
    if (extension->ReferenceCount != 0)
        InterlockedIncrement(&extension->ReferenceCount);
    else
        status = StatusOf(StartServices(extension));
    if (NT_SUCCESS(status) && out != nullptr) *out = ULONG(extension->ReferenceCount);
    KeReleaseMutex(&g_connectLock, FALSE);
    return status;
}

NTSTATUS OSSrvUnload(PDEVICE_OBJECT device, ULONG* out)
{
    _DEVICE_EXTENSION* extension = Extension(device);
    KeWaitForSingleObject(&g_connectLock, Executive, KernelMode, FALSE, nullptr);
    // The first test keeps a surplus disconnect from driving the count below 0; it changes nothing
    // and still reports success. After two loads, the first unload leaves 1 and the second reaches
    // 0 and tears down.
    if (extension->ReferenceCount > 0 && InterlockedDecrement(&extension->ReferenceCount) == 0) {
        // The module services work on the system obtained from the root object, so they stop
        // before that object goes.
        if (g_dllServices) {
            g_dllServices = false;
            dllservicesexit();
        }
        if (extension->OsSrv != nullptr) {
            OSSrvExit(extension->OsSrv);
            extension->OsSrv->Release();
            extension->OsSrv = nullptr;
        }
        if (PoolAllocator != nullptr) {
            IPoolAllocator* allocator = PoolAllocator;
            // The global is cleared before the release, so it never points at an allocator that
            // has been given up.
            PoolAllocator = nullptr;
            allocator->Release();
        }
    }
    if (out != nullptr) *out = ULONG(extension->ReferenceCount);
    KeReleaseMutex(&g_connectLock, FALSE);
    return STATUS_SUCCESS;
}
