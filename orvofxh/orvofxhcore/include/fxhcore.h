// The plug-in host's entries that its driver shells share (the NT4 shell
// orvofxhnt and the Windows 9x VxD): bring-up and tear-down of the
// process-wide objects, the class-object entry, the event forwarding to
// user mode and the dispatch of user requests.
//
// User requests name kernel objects by 32-bit ids that earlier replies
// handed out to the same owner (an open handle); the first comes from
// code 192 method 4 (the manager). Ids are checked with the kind their
// request needs before anything is called, every size and count a request
// carries is checked against both of its lengths, and the objects write
// into kernel buffers of those sizes, copied into the reply.
#pragma once

#include "fxhproxy.h"
#include "iasossrv.h"
#include "itvdevice.h"
#include "tvtypes.h"

// The six-word record a shell hands a user request to the dispatcher in.
// The buffers are the caller's: the input is copied before anything is
// written to the output, which may be the same memory.
#pragma pack(push, 4)
typedef struct _FXHREQUEST {
    ULONG Code;            // the device-control code (not looked at)
    void* Input;           // the request record, or null
    void* Output;          // the reply record, or null
    ULONG InputLength;     // bytes
    ULONG OutputLength;    // bytes
    ULONG* BytesReturned;  // receives the bytes of the reply written
} FXHREQUEST;
#pragma pack(pop)
TV_I386_ASSERT(sizeof(_FXHREQUEST) == 24, "FXHREQUEST is six words");

// Bring-up: keeps the OS services, creates the librarian and the plug-in
// manager (published under CLSID_FXH), the call guard and the table of ids
// handed to user mode. 1 on success; 0 leaves what was made for
// FXH_ShutdownDriver, which undoes only that.
BOOL FXH_InitDriver(IasOSSrv* os, ITvUnknown* owner, ITvDevice* device);
// CLSID_FXH only: the manager's QueryInterface. E_FAIL otherwise.
HRESULT FXH_GetClassObject(REFCLSID clsid, REFIID iid, void** out);
// Tear-down: ids given back, the manager withdrawn (a manager its clients
// still hold is emptied and answers E_FAIL until its last release frees
// it), the guard ended, the librarian destroyed, the OS services released.
// The count their release reported.
ULONG FXH_ShutdownDriver();
// IFXHDriver::SyncWithLibrarian on the manager, when there is one.
void FXH_SyncWithLibrarian();

// Event forwarding: the callback manager and the six kernel clients that
// turn events of plug-ins, containers, parameter sets, ports, the manager
// and the IO back door into messages for user mode.
void InitFXHCallbacks(IasOSSrv* os);
// Gives back the ids user mode holds, unadvises what is still advised,
// removes the six clients and the callback manager; the count the OS
// services' release reported.
ULONG ExitFXHCallbacks();

// Serves one user request of owner; *BytesReturned (when given) is the
// reply bytes written. S_OK when a stub answered: reply word 0 carries the
// method's result, FXH_UNSERVED for an interface code without a stub, or
// E_FAIL alone, with nothing called, for an id the owner does not hold as
// the kind needed; a method the stub does not serve writes nothing.
// E_INVALIDARG when the request was refused (buffers shorter than its
// layout, sizes that do not fit) with nothing called and nothing written;
// E_OUTOFMEMORY when no kernel buffer could be had.
HRESULT FXHDispatchFor(ULONG owner, FXHREQUEST* request);
// FXHDispatchFor with owner 0: reply word 0, or the refusal's error;
// FXH_UNSERVED when nothing was written.
HRESULT FXHDispatch(FXHREQUEST* request);
// Gives back every id the owner holds (its handle closed).
void FXH_CloseOwner(ULONG owner);

// The shell's copy into the calling process's memory, for the one request
// whose record lives there (IPluginEngine::GetInfo): FALSE when the range
// is not writable user memory of the caller. Without one, that request is
// refused.
typedef BOOL (*FXHCOPYTOUSER)(void* to, const void* from, ULONG length);
void FXH_SetCopyToUser(FXHCOPYTOUSER copy);
