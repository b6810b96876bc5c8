// The OS-services driver shell: the device "\Device\OSSRV" and its four
// internal requests (version, connect, disconnect, get interface).
#pragma once

#include "drvlinks.h"
#include "iasossrv.h"
#include "ntkern.h"

// The device extension of "\Device\OSSRV".
struct _DEVICE_EXTENSION {
    LONG ReferenceCount;  // connected clients
    IasOSSrv* OsSrv;      // the root object while a client is connected
};
TV_I386_ASSERT(sizeof(_DEVICE_EXTENSION) == 8, "_DEVICE_EXTENSION is 8 bytes");

// The version this driver answers.
#define OSSRV_MAJOR_VERSION 4
#define OSSRV_MINOR_VERSION 0
#define OSSRV_BUILD_NUMBER 0

TV_IMAGE_EXPORT NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
VOID NTAPI DriverUnload(PDRIVER_OBJECT driver);
NTSTATUS NTAPI irp_mj_default(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI irp_mj_device_control(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI irp_mj_internal_device_control(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS OSSrvLoad(PDEVICE_OBJECT device, ULONG* out);
NTSTATUS OSSrvUnload(PDEVICE_OBJECT device, ULONG* out);
