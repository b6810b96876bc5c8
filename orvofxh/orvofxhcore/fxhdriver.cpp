// Bring-up and tear-down of the host's process-wide objects, shared by the
// NT4 shell and the Windows 9x VxD: the OS services, the librarian, the
// manager published under CLSID_FXH, the call guard and the table of ids
// handed to user mode. Tear-down undoes what bring-up made, and no more.
#include <new>

#include "fxhcore.h"
#include "fxhshared.h"
#include "fxhwrap.h"
#include "librarian.h"
#include "pluginmgr.h"

FxhIdTable* g_fxhIds = nullptr;

namespace {

IasOSSrv* g_os = nullptr;
DPluginLibrarian* g_librarian = nullptr;
PluginManager* g_manager = nullptr;  // the singleton's reference
bool g_published = false;
bool g_guarded = false;

}  // namespace

BOOL FXH_InitDriver(IasOSSrv* os, ITvUnknown* owner, ITvDevice* device)
{
    if (os == nullptr || g_os != nullptr) return FALSE;
    os->AddRef();
    g_os = os;
    FxhResetClients();
    g_librarian = new (std::nothrow) DPluginLibrarian(os);
    if (g_librarian == nullptr) return FALSE;
    if (FAILED(NewPluginManager(owner, os, g_librarian, device, &g_manager)) || g_manager == nullptr) return FALSE;
    ITvUnknown* face = nullptr;
    if (FAILED(g_manager->QueryInterface(IID_ITvUnknown, reinterpret_cast<void**>(&face))) || face == nullptr)
        return FALSE;
    g_published = SUCCEEDED(os->RegisterExternalInterface(CLSID_FXH, face));
    face->Release();
    if (!g_published) return FALSE;
    g_guarded = SUCCEEDED(WrapperInitialize(os));
    if (!g_guarded) return FALSE;
    g_fxhIds = new (std::nothrow) FxhIdTable;
    return g_fxhIds != nullptr && g_fxhIds->Init(os) ? TRUE : FALSE;
}

HRESULT FXH_GetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (clsid != CLSID_FXH || g_manager == nullptr) return E_FAIL;
    return g_manager->QueryInterface(iid, out);
}

ULONG FXH_ShutdownDriver()
{
    if (g_fxhIds != nullptr) {
        g_fxhIds->Close(0, true);
        delete g_fxhIds;
        g_fxhIds = nullptr;
    }
    if (g_manager != nullptr) {
        if (g_published) g_os->UnregisterExternalInterface(CLSID_FXH);
        g_published = false;
        PluginManager* manager = g_manager;
        g_manager = nullptr;
        // Whoever still holds it finds it empty; its last release frees it.
        manager->Withdraw();
        manager->Release();
    }
    if (g_guarded) WrapperExit();
    g_guarded = false;
    delete g_librarian;
    g_librarian = nullptr;
    if (g_os == nullptr) return 0;
    IasOSSrv* os = g_os;
    g_os = nullptr;
    return os->Release();
}

void FXH_SyncWithLibrarian()
{
    if (g_manager != nullptr) g_manager->SyncWithLibrarian();
}

PluginManager* FxhManager()
{
    if (g_manager != nullptr) g_manager->AddRef();
    return g_manager;
}

void FxhCloseAllIds()
{
    if (g_fxhIds != nullptr) g_fxhIds->Close(0, true);
}

void FXH_CloseOwner(ULONG owner)
{
    if (g_fxhIds != nullptr) g_fxhIds->Close(owner);
}
