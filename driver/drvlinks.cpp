/*
 * Connects this driver to two helper drivers, the OS services and the proxy, through their named
 * devices. A connect opens the device, loading the driver if it cannot be opened, checks its
 * version and sends it a load request; a disconnect sends the matching unload request. Both
 * counters record successful connects, so that a disconnect without a connect sends nothing. All
 * requests go through DevIoCtlSynchronize, which blocks until the driver has answered.
 */
#include "drvlinks.h"

namespace {

// This image's connects to the OS services and to the proxy driver not yet
// disconnected.
LONG g_osSrvConnections = 0;
LONG g_proxyConnections = 0;

// Opens the named device; the caller dereferences *file.
NTSTATUS OpenDevice(PCWSTR deviceName, PFILE_OBJECT* file, PDEVICE_OBJECT* device)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, deviceName);
    return IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, file, device);
}

// A reply at least as new as required: major, then minor, then build.
bool IsRecentEnough(const _INTERNAL_VERSION_INFO& have, const _INTERNAL_VERSION_INFO& need)
{
    // A lower field counts only when those above it are equal: 5.1.10 satisfies a required 5.0.99,
    // because minor 1 beats 0 before the builds are compared.
    if (have.MajorVersion != need.MajorVersion) return have.MajorVersion > need.MajorVersion;
    if (have.MinorVersion != need.MinorVersion) return have.MinorVersion > need.MinorVersion;
    return have.BuildNumber >= need.BuildNumber;
}

}  // namespace

// Must be called at PASSIVE_LEVEL, as building the request and the untimed wait both require it.
NTSTATUS DevIoCtlSynchronize(ULONG code, PDEVICE_OBJECT device, PVOID in, ULONG inLength, PVOID out, ULONG outLength,
                             BOOLEAN internal)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, in, inLength, out, outLength, internal, &event, &ioStatus);
    // The request is built in pool: without it there is no memory.
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        // The event and ioStatus live on this stack frame, so returning before completion would
        // let the I/O manager write to dead memory. The final status of a pending request is found
        // only in ioStatus.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

// On success the driver has accepted one load request, which the caller must balance with
// OsUnloadSysDriver. On failure nothing is owed.
NTSTATUS OsLoadSysDriver(PCWSTR serviceKey, PCWSTR deviceName, ULONG deviceType, _INTERNAL_VERSION_INFO required)
{
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = OpenDevice(deviceName, &file, &device);
    // A device that is there but cannot be opened for want of memory is not
    // one to load: the load's answer (already loaded) would hide the cause.
    if (status == STATUS_INSUFFICIENT_RESOURCES) return status;
    // Any other open failure is taken to mean the driver is not loaded yet, so it is loaded and
    // the open is tried once more.
    if (!NT_SUCCESS(status)) {
        UNICODE_STRING service;
        RtlInitUnicodeString(&service, serviceKey);
        status = ZwLoadDriver(&service);
        if (!NT_SUCCESS(status)) return status;
        status = OpenDevice(deviceName, &file, &device);
        if (!NT_SUCCESS(status)) return status;
    }
    _INTERNAL_VERSION_INFO version = {};
    status =
        DevIoCtlSynchronize(IOCTL_SYSDRV_GET_VERSION(deviceType), device, nullptr, 0, &version, sizeof(version), TRUE);
    if (NT_SUCCESS(status)) {
        // The version is checked before the load request goes out, so a driver that is too old is
        // left with no request to undo.
        if (!IsRecentEnough(version, required)) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            ULONG count = 0;
            status =
                DevIoCtlSynchronize(IOCTL_SYSDRV_LOAD(deviceType), device, nullptr, 0, &count, sizeof(count), TRUE);
        }
    }
    // The file reference is what keeps the device pointer usable, so it is dropped only after the
    // last request.
    ObDereferenceObject(file);
    return status;
}

// Sends the unload request but does not itself remove the driver from memory. If the device cannot
// be opened, that status is returned and nothing is sent.
NTSTATUS OsUnloadSysDriver(PCWSTR, PCWSTR deviceName, ULONG deviceType)
{
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = OpenDevice(deviceName, &file, &device);
    if (!NT_SUCCESS(status)) return status;
    ULONG count = 0xFFFFFFFF;
    status = DevIoCtlSynchronize(IOCTL_SYSDRV_UNLOAD(deviceType), device, nullptr, 0, &count, sizeof(count), TRUE);
    ObDereferenceObject(file);
    return status;
}

NTSTATUS OsSrv_SYS_Connect(IasOSSrv** out, _INTERNAL_VERSION_INFO required)
{
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    NTSTATUS status = OsLoadSysDriver(OSSRV_SERVICE_KEY, OSSRV_DEVICE_NAME, OSSRV_DEVICE_TYPE, required);
    if (!NT_SUCCESS(status)) return status;
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    status = OpenDevice(OSSRV_DEVICE_NAME, &file, &device);
    if (NT_SUCCESS(status)) {
        IasOSSrv* root = nullptr;
        status = DevIoCtlSynchronize(IOCTL_SYSDRV_GET_INTERFACE(OSSRV_DEVICE_TYPE), device, nullptr, 0, &root,
                                     sizeof(root), TRUE);
        // A null interface in a successful reply becomes a failure, so success means *out is
        // usable.
        if (NT_SUCCESS(status) && root == nullptr) status = STATUS_UNSUCCESSFUL;
        if (NT_SUCCESS(status)) {
            *out = root;
            InterlockedIncrement(&g_osSrvConnections);
        }
        ObDereferenceObject(file);
    }
    // The load request has already succeeded by this point, so a later failure must take it back.
    if (!NT_SUCCESS(status)) OsUnloadSysDriver(OSSRV_SERVICE_KEY, OSSRV_DEVICE_NAME, OSSRV_DEVICE_TYPE);
    return status;
}

namespace {

// Takes one connection away from *count when there is one.
bool TakeConnection(LONG* count)
{
    LONG value = *count;
    while (value > 0) {
        // The swap succeeds only if the count is still the value read. With a count of 1 and two
        // callers, one swaps it to 0 and gets true; the other sees 0, leaves the loop and gets
        // false.
        LONG seen = InterlockedCompareExchange(count, value - 1, value);
        if (seen == value) return true;
        value = seen;
    }
    return false;
}

}  // namespace

NTSTATUS OsSrv_SYS_Disconnect()
{
    // The count drops before the unload request is sent and is not restored if that request fails.
    if (!TakeConnection(&g_osSrvConnections)) return STATUS_SUCCESS;
    return OsUnloadSysDriver(OSSRV_SERVICE_KEY, OSSRV_DEVICE_NAME, OSSRV_DEVICE_TYPE);
}

NTSTATUS Proxy_SYS_Connect(_INTERNAL_VERSION_INFO required)
{
    NTSTATUS status = OsLoadSysDriver(PROXY_SERVICE_KEY, PROXY_DEVICE_NAME, PROXY_DEVICE_TYPE, required);
    if (!NT_SUCCESS(status)) return status;
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    // No interface is fetched here; the open only confirms that the device can be reached, and its
    // reference is dropped at once. The load request, not the file, stands for the connection.
    status = OpenDevice(PROXY_DEVICE_NAME, &file, &device);
    if (NT_SUCCESS(status)) {
        InterlockedIncrement(&g_proxyConnections);
        ObDereferenceObject(file);
    } else {
        OsUnloadSysDriver(PROXY_SERVICE_KEY, PROXY_DEVICE_NAME, PROXY_DEVICE_TYPE);
    }
    return status;
}

VOID Proxy_SYS_Disconnect()
{
    if (TakeConnection(&g_proxyConnections)) OsUnloadSysDriver(PROXY_SERVICE_KEY, PROXY_DEVICE_NAME, PROXY_DEVICE_TYPE);
}
