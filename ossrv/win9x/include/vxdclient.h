// The family of client VxDs of the OS services (the bank manager, the
// plug-in host and the AC-3 decoder on Windows 9x): each loads
// "tvossrv.vxd", connects with its service 1, brings its core up, hands
// Win32 device-control requests to the core as the six-word request record,
// answers two services of its own (0: version 0x40C; 1: the core's class
// object) and tears its core down once, at System_Exit2 or
// Device_Reboot_Notify2. A member describes its core in a VxdClientCore and
// its image adds the declaration block and its own operator new.
#pragma once

#include "iasossrv.h"
#include "vxdclass.h"

#define Device_Reboot_Notify2 0x2D
#define VXDCLIENT_VERSION 0x40CUL  // device version 4.12
#define ERROR_INVALID_PARAMETER_W32 87UL

struct VxdClientCore {
    // "TvWTMan": the version and close requests trace
    // "TvWTMan::OnW32DeviceIoControl() - DIOC_GETVERSION"; null: no trace.
    const char* traceName;
    // After the connect: brings the core up; FALSE fails the load.
    BOOL (*bringUp)(IasOSSrv* os);
    // The core's exit: the once-only cleanup, and the undoing of a failed
    // bring-up (whatever part of it was made).
    void (*tearDown)();
    // One user request of owner (the Win32 handle); the core's result, which
    // the shell does not report.
    HRESULT (*dispatch)
    (ULONG owner, ULONG code, void* input, void* output, ULONG inLength, ULONG outLength, ULONG* returned);
    // The owner's handle closed: what it was handed goes back (may be null).
    void (*closeOwner)(ULONG owner);
    HRESULT (*getClassObject)(REFCLSID clsid, REFIID iid, void** out);
};

class VxdClientDevice : public VDevice {
public:
    explicit VxdClientDevice(const VxdClientCore& core) : m_core(core) {}

    // Loads and connects to the OS services and brings the core up; a
    // failure undoes what this load did (core exited, client disconnected),
    // so a retried load is counted once. A load while up changes nothing.
    BOOL OnSysDynamicDeviceInit() override;
    // Codes 0 and 0xFFFFFFFF (open, close) end there; every other code goes
    // to the core once the block's buffers and count word are the caller's
    // (ERROR_INVALID_PARAMETER otherwise, nothing reaches the core). 0
    // whatever the core answered: its reply travels in the caller's buffers.
    DWORD OnW32DeviceIoControl(DIOCPARAMETERS* p) override;
    // The once-only cleanup: the core's exit, then the disconnect.
    virtual BOOL ShutdownCore();

    // The control procedure: System_Exit2 and Device_Reboot_Notify2 reach
    // the cleanup, the rest the class library's dispatcher.
    BOOL Control(DWORD message, VXD_REGS* regs);
    // Service 0: EAX = 0x40C. Service 1: EBX the class id's address, ECX the
    // interface id's, EDX the address of the out pointer; EAX the core's
    // result.
    static VOID GetVersionService(VXD_REGS* regs);
    VOID GetClassObjectService(VXD_REGS* regs);

    // The connection's OS services while the core is up, else null.
    IasOSSrv* Services() const { return m_services; }
    BOOL IsUp() const { return m_up; }

private:
    const VxdClientCore& m_core;
    IasOSSrv* m_services = nullptr;
    BOOL m_up = FALSE;
    BOOL m_cleanedUp = FALSE;
};

// Memory of a client VxD: from the OS services' locked heap when os is set,
// else from the VMM heap; zero-filled when asked. Free hands a block to the
// locked heap when os is set and it takes it, else to the VMM heap.
void* VxdClientAlloc(IasOSSrv* os, ULONG size, BOOL zero);
void VxdClientFree(IasOSSrv* os, void* block);

// The empty print routine of the VxDs' debug messages.
void VxdClientTrace(const char* format, ...);
