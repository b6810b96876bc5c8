// OSSrvDevice: the shell of the OS-services VxD TvOSSrv. It creates the OS
// services over the 9x system layer at Sys_Dynamic_Device_Init, hands them
// to client VxDs through its three services, and tears them down once: when
// an exit was announced (System_Exit, Device_Reboot_Notify, dynamic exit)
// and no client is connected.
#pragma once

#include "iasossrv.h"
#include "tvossrvvxd.h"
#include "vxdclass.h"

class OSSrvDevice final : public VDevice {
public:
    BOOL OnSysDynamicDeviceInit() override;
    BOOL OnSysDynamicDeviceExit() override;
    BOOL OnInitComplete(VMHANDLE vm) override;
    BOOL OnSystemExit(VMHANDLE vm) override;
    BOOL OnDeviceRebootNotify() override;
    // The VxD offers no Win32 interface: 0 for every code, nothing written.
    DWORD OnW32DeviceIoControl(DIOCPARAMETERS* p) override;

    static HRESULT CreateServices();
    static ULONG ReleaseServices();
};

// The shell's record (process-wide; VxD images stay mapped, so a load after
// an unload that tore the services down starts it afresh).
struct OSSrvState {
    IasOSSrv* services;       // null until created and again once torn down
    LONG clients;             // connected clients; never below 0
    BOOL tornDown;            // set once the services were released
    BOOL exitRequested;       // exit, reboot or dynamic exit announced
    BOOL dllServicesStarted;  // dllservicesinit ran
};
extern OSSrvState g_OSSrv;

// The three services (device 0x3FF8) and the control procedure of the DDB.
VOID OSSrv_GetVersion(VXD_REGS* regs);
VOID OSSrv_Connect(VXD_REGS* regs);
VOID OSSrv_Disconnect(VXD_REGS* regs);
BOOL OSSrv_Control(DWORD message, VXD_REGS* regs);
extern const VXD_SERVICE kOSSrvServices[3];

// This VxD's memory: from the services' locked heap while they exist, else
// from the VMM heap; zero-filled; null for 0 bytes or when short.
void* OSSrv_Alloc(ULONG size);
void OSSrv_Free(void* block);

// The trace of the VxD's debug messages (an empty print routine).
void OSSrv_Trace(const char* format, ...);
