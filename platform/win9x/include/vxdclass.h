// The VxD class library's device base: one handler per control message a
// VxD takes, each succeeding by default, and the dispatcher that a VxD's
// control procedure calls with its one device object. A handler returns
// TRUE to accept the message; the dispatcher turns a refusal into the carry
// of the control procedure. W32_DEVICEIOCONTROL's handler answers with a
// Win32 error code (0 success), which the dispatcher puts in EAX.
#pragma once

#include "vxdwin32.h"

#define Sys_Critical_Init 0x00
#define Device_Init 0x01
#define Init_Complete 0x02
#define System_Exit 0x05
#define Sys_Critical_Exit 0x06
#define Device_Reboot_Notify 0x17
#define Crit_Reboot_Notify 0x18
#define PNP_NEW_DEVNODE 0x22
#define System_Exit2 0x25

class VDevice {
public:
    virtual ~VDevice() = default;
    virtual BOOL OnSysCriticalInit(VMHANDLE) { return TRUE; }
    virtual BOOL OnDeviceInit(VMHANDLE) { return TRUE; }
    virtual BOOL OnInitComplete(VMHANDLE) { return TRUE; }
    virtual BOOL OnSystemExit(VMHANDLE) { return TRUE; }
    virtual BOOL OnSysCriticalExit() { return TRUE; }
    virtual BOOL OnDeviceRebootNotify() { return TRUE; }
    virtual BOOL OnCritRebootNotify() { return TRUE; }
    virtual BOOL OnSysDynamicDeviceInit() { return TRUE; }
    virtual BOOL OnSysDynamicDeviceExit() { return TRUE; }
    // EBX: the devnode; EDX: the load type.
    virtual BOOL OnPnpNewDevnode(DWORD /*devnode*/, DWORD /*loadType*/) { return TRUE; }
    virtual DWORD OnW32DeviceIoControl(DIOCPARAMETERS* /*p*/) { return 0; }
};

// Routes a control message; returns the carry (TRUE: refused). Messages
// without a handler succeed.
inline BOOL VxdControlDispatch(VDevice* device, DWORD message, VXD_REGS* regs)
{
    const VMHANDLE vm = reinterpret_cast<VMHANDLE>(static_cast<ULONG_PTR>(regs->EBX));
    BOOL ok = TRUE;
    switch (message) {
    case Sys_Critical_Init:
        ok = device->OnSysCriticalInit(vm);
        break;
    case Device_Init:
        ok = device->OnDeviceInit(vm);
        break;
    case Init_Complete:
        ok = device->OnInitComplete(vm);
        break;
    case System_Exit:
        ok = device->OnSystemExit(vm);
        break;
    case Sys_Critical_Exit:
        ok = device->OnSysCriticalExit();
        break;
    case Device_Reboot_Notify:
        ok = device->OnDeviceRebootNotify();
        break;
    case Crit_Reboot_Notify:
        ok = device->OnCritRebootNotify();
        break;
    case Sys_Dynamic_Device_Init:
        ok = device->OnSysDynamicDeviceInit();
        break;
    case Sys_Dynamic_Device_Exit:
        ok = device->OnSysDynamicDeviceExit();
        break;
    case PNP_NEW_DEVNODE:
        ok = device->OnPnpNewDevnode(regs->EBX, regs->EDX);
        break;
    case W32_DEVICEIOCONTROL:
        regs->EAX = device->OnW32DeviceIoControl(reinterpret_cast<DIOCPARAMETERS*>(static_cast<ULONG_PTR>(regs->ESI)));
        return FALSE;
    default:
        break;
    }
    return ok ? FALSE : TRUE;
}
