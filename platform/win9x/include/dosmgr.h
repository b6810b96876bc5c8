// DOSMGR's application start and end services, which VxDs hook to follow
// the DOS programs of each VM, and the VMM's Hook_Device_Service. A hook
// takes the service's place and chains to the handler it displaced; the
// bottom handler does nothing. The machine calls the services when a
// program starts or ends in a DOS VM.
#pragma once

#include "vmm.h"

#define DOSMGR_DEVICE_ID 0x0015UL
// Service ids: (device id << 16) | service number.
#define DOSMGR_Begin_V86_App_Service ((DOSMGR_DEVICE_ID << 16) | 0x0D)
#define DOSMGR_End_V86_App_Service ((DOSMGR_DEVICE_ID << 16) | 0x0E)

// Start: (VM, the program's segment); end: (VM, 0).
typedef VOID (*DOSMGR_APP_HANDLER)(VMHANDLE vm, DWORD segment);

VXDAPI VOID DOSMGR_Begin_V86_App(VMHANDLE vm, DWORD segment);
VXDAPI VOID DOSMGR_End_V86_App(VMHANDLE vm);

// Puts hook in front of the service and returns the handler it displaced
// in *previous; FALSE for a service that cannot be hooked or a null hook.
VXDAPI BOOL Hook_Device_Service(DWORD service, DOSMGR_APP_HANDLER hook, DOSMGR_APP_HANDLER* previous);
// Takes hook off; only the hook in front can leave (FALSE otherwise).
VXDAPI BOOL Unhook_Device_Service(DWORD service, DOSMGR_APP_HANDLER hook);
// Hooks in front of the bottom handler (tests).
VXDAPI DWORD Tv9xServiceHooks(DWORD service);
