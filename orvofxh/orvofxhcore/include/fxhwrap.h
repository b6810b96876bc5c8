// The plug-in call guard. Every plug-in interface pointer that leaves the
// host is a wrapper that saves the floating-point state around each call
// into the plug-in; host objects handed to plug-ins (manager, engines, IO
// engines) are wrapped too, so pointers crossing in either direction are
// translated consistently. One process-wide table keyed by (interface id,
// inner pointer) maps every inner object to its single wrapper.
//
// The Windows 9x build (FXH_WIN9X) saves the state only in the outermost
// guarded call: a busy flag, tested and set with interrupts masked, lets
// nested guarded calls go straight to the plug-in.
#pragma once

#include "iasmath.h"
#include "iasossrv.h"
#include "ifxengine.h"
#include "iplugin.h"

TV_DEFINE_GUID(IID_IFXHInstance, 0xD3C998E0, 0x5042, 0x11D3, 0x86, 0x8A, 0x00, 0x00, 0xE8, 0x4E, 0x5B, 0x10);

// Answered by the plug-in wrappers: the identity of the plug-in object
// behind a wrapper (the innermost one for nested wrappers).
class IFXHInstance : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetInstanceID(void** id) = 0;  // 3
};

// Entries of the wrapper table.
#define FXH_WRAPPER_TABLE_SIZE 2048UL

// Keeps the OS services (a reference), their IasMath facet and the size of
// one FPU save area, and creates the table's spin lock. Fails (nothing
// kept) when the facet, the save-area size or the lock cannot be had.
HRESULT WrapperInitialize(IasOSSrv* os);
// Destroys the lock and releases the facet and the OS services. Entries
// still in the table are left as they are.
void WrapperExit();

// Wraps a pointer that a plug-in or engine returned to the host; the wrapper
// takes over the reference the callee gave. Null for a null pointer or a
// full table (the reference is then neither wrapped nor released); the
// pointer itself for an identifier that is not wrappable or when it already
// is a wrapper of that identifier.
void* GetWrapperInterface(REFIID iid, void* pointer);
// Wraps a pointer that the host passes into a plug-in for one call; the
// wrapper takes its own reference, which the caller releases after the call.
// E_FAIL for an identifier that is not wrappable, E_OUTOFMEMORY for a full
// table or no memory; S_OK with null for a null pointer.
HRESULT WrapIncomingInterface(REFIID iid, void* pointer, void** out);
// The inner object of a wrapper of that identifier; any other pointer
// unchanged. No reference changes.
void* UnwrapInterface(REFIID iid, void* pointer);
// Called by a wrapper's last Release: frees the wrappers of that inner
// object and identifier whose count is 0, and their table entries.
void RemoveWrapperInterface(void* inner, REFIID iid);

// Entries that may be in use (one above the highest used entry).
ULONG WrapperTableCount();
