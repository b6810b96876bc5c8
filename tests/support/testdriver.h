// The start of a small driver a test makes on the NT kernel stand-in: its
// create, cleanup, close and device-control requests to one routine, one
// device and the DOS-device link to it.
#pragma once

#include "ntkern.h"

namespace tvtest {

inline NTSTATUS StartTestDriver(PDRIVER_OBJECT driver, PDRIVER_DISPATCH dispatch, PCWSTR deviceName,
                                PCWSTR linkName)
{
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL})
        driver->MajorFunction[major] = dispatch;
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, deviceName);
    RtlInitUnicodeString(&link, linkName);
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return IoCreateSymbolicLink(&link, &name);
}

}  // namespace tvtest
