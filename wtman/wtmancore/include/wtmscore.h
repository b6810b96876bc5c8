// The bank manager's entry side, as its shells (the NT driver tvwtmnt and
// the Windows 9x VxD) call it: the singletons' creation and tear-down, the
// class-object entry, and the dispatcher of user requests, handed over in
// the six-word request record.
#pragma once

#include "iasossrv.h"

#pragma pack(push, 4)
typedef struct _WTMSREQUEST {
    ULONG code;    // WTMS_IOCTL_PROXY or a legacy code (wtmsapi.h)
    PVOID input;   // null when inLength is 0
    PVOID output;  // null when outLength is 0; may be the input buffer
    ULONG inLength;
    ULONG outLength;
    ULONG* returned;  // preset to 0; bytes written to output
} WTMSREQUEST;
TV_I386_ASSERT(sizeof(WTMSREQUEST) == 24, "WTMSREQUEST is six words");
#pragma pack(pop)

// Creates the singletons on the OS services (TRUE on success; a second
// call creates nothing). On FALSE, WtmsCore_ExitDriver undoes what was made.
BOOL WtmsCore_InitDriver(IasOSSrv* os);
BOOL WtmsCore_ExitDriver();
// CLSID_WtmsCore's objects: the core's answer for iid; E_FAIL (out left
// alone) for any other class id.
HRESULT WtmsCore_GetClassObject(REFCLSID clsid, REFIID iid, void** out);
// A user request of owner (the open handle it came through; 0 for callers
// inside the kernel). Needs the singletons: E_FAIL without them.
HRESULT WtmsCore_DispatchFor(ULONG owner, WTMSREQUEST* request);
HRESULT WtmsCore_Dispatch(WTMSREQUEST* request);
HRESULT WtmsCore_LegacyDispatch(WTMSREQUEST* request);
HRESULT WtmsCore_HLXDispatch(WTMSREQUEST* request);
// The handle closed: everything its owner was handed is given back.
void WtmsCore_CloseOwner(ULONG owner);
// The system goes down: every MIDI space still present writes its state to
// its device's settings files, as destroying it would, so that the banks
// loaded come back at the next start. Needs the passive level. A save that
// fails is said to the kernel debugger ("WTMan: the settings could not be
// saved: ...") and its result returned: E_OUTOFMEMORY when memory was
// refused.
HRESULT WtmsCore_SaveSettings();

// Copies user memory named by a request record (a bank image) into kernel
// memory; the shell's probe of the user range. Without one such requests
// are refused.
typedef BOOL (*WTMSUSERCOPY)(void* to, const void* from, ULONG length);
void WtmsCore_SetUserCopy(WTMSUSERCOPY copy);
