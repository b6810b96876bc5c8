// Links from a driver to the OS services and the proxy driver: load the
// target by its service key when its device is missing, check its version,
// connect, and later disconnect, through four internal device-control
// requests of the target's device type.
#pragma once

#include "iasossrv.h"
#include "ntkern.h"

struct _INTERNAL_VERSION_INFO {
    ULONG MajorVersion;
    ULONG MinorVersion;
    ULONG BuildNumber;
};
static_assert(sizeof(_INTERNAL_VERSION_INFO) == 12, "_INTERNAL_VERSION_INFO is 12 bytes");

#define IOCTL_SYSDRV_GET_VERSION(type) ((ULONG(type) << 16) + 0x4)
#define IOCTL_SYSDRV_LOAD(type) ((ULONG(type) << 16) + 0x8)
#define IOCTL_SYSDRV_UNLOAD(type) ((ULONG(type) << 16) + 0xC)
#define IOCTL_SYSDRV_GET_INTERFACE(type) ((ULONG(type) << 16) + 0x44)

#define OSSRV_SERVICE_KEY u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVOSSNT"
#define OSSRV_DEVICE_NAME u"\\Device\\OSSRV"
#define OSSRV_DEVICE_TYPE 0x9110

#define PROXY_SERVICE_KEY u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVPRXYNT"
#define PROXY_DEVICE_NAME u"\\Device\\TVPROXY"
#define PROXY_DEVICE_TYPE 0x7777

NTSTATUS DevIoCtlSynchronize(ULONG code, PDEVICE_OBJECT device, PVOID in, ULONG inLength, PVOID out, ULONG outLength,
                             BOOLEAN internal);
NTSTATUS OsLoadSysDriver(PCWSTR serviceKey, PCWSTR deviceName, ULONG deviceType, _INTERNAL_VERSION_INFO required);
NTSTATUS OsUnloadSysDriver(PCWSTR serviceKey, PCWSTR deviceName, ULONG deviceType);
// On success *out holds the OS services' root interface with one reference
// for the caller, who releases it before OsSrv_SYS_Disconnect.
NTSTATUS OsSrv_SYS_Connect(IasOSSrv** out, _INTERNAL_VERSION_INFO required);
NTSTATUS OsSrv_SYS_Disconnect();
// Connects to the proxy driver (no interface is requested).
NTSTATUS Proxy_SYS_Connect(_INTERNAL_VERSION_INFO required);
VOID Proxy_SYS_Disconnect();
