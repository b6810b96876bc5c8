// DOSMGR's application services and their hook chains.
#include "dosmgr.h"

#include <mutex>
#include <vector>

namespace {

VOID Bottom(VMHANDLE, DWORD) {}

// Starts with Bottom and never empties, since unhooking refuses at size 1, so back() is valid
// without a check.
struct Chain {
    std::vector<DOSMGR_APP_HANDLER> hooks{Bottom};  // back() is in front
};

struct DosState {
    std::mutex Lock;
    Chain Begin, End;
};

DosState& Dos()
{
    static DosState d;
    return d;
}

// Returns null for any id but the two services; Run skips that check because its two callers pass
// only those.
Chain* ChainOf(DosState& d, DWORD service)
{
    if (service == DOSMGR_Begin_V86_App_Service) return &d.Begin;
    if (service == DOSMGR_End_V86_App_Service) return &d.End;
    return nullptr;
}

void Run(DWORD service, VMHANDLE vm, DWORD segment)
{
    DosState& d = Dos();
    DOSMGR_APP_HANDLER front;
    {
        // The lock covers just the copy: the mutex is not recursive, so a handler that hooks or
        // unhooks would deadlock if called under it.
        std::lock_guard<std::mutex> g(d.Lock);
        front = ChainOf(d, service)->hooks.back();
    }
    front(vm, segment);
}

}  // namespace

VXDAPI VOID DOSMGR_Begin_V86_App(VMHANDLE vm, DWORD segment) { Run(DOSMGR_Begin_V86_App_Service, vm, segment); }
VXDAPI VOID DOSMGR_End_V86_App(VMHANDLE vm) { Run(DOSMGR_End_V86_App_Service, vm, 0); }

VXDAPI BOOL Hook_Device_Service(DWORD service, DOSMGR_APP_HANDLER hook, DOSMGR_APP_HANDLER* previous)
{
    DosState& d = Dos();
    std::lock_guard<std::mutex> g(d.Lock);
    Chain* c = ChainOf(d, service);
    if (!c || !hook || !previous) return FALSE;
    *previous = c->hooks.back();
    // Pushed after *previous is read, or the hook would receive itself as the handler to chain to.
    c->hooks.push_back(hook);
    return TRUE;
}

VXDAPI BOOL Unhook_Device_Service(DWORD service, DOSMGR_APP_HANDLER hook)
{
    DosState& d = Dos();
    std::lock_guard<std::mutex> g(d.Lock);
    Chain* c = ChainOf(d, service);
    if (!c || c->hooks.size() < 2 || c->hooks.back() != hook) return FALSE;
    c->hooks.pop_back();
    return TRUE;
}

VXDAPI DWORD Tv9xServiceHooks(DWORD service)
{
    DosState& d = Dos();
    std::lock_guard<std::mutex> g(d.Lock);
    Chain* c = ChainOf(d, service);
    // Leaves Bottom out: after two hooks the vector holds 3 and this gives 2.
    return c ? DWORD(c->hooks.size() - 1) : 0;
}
