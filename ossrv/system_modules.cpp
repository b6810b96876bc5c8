// The layer's module slots: loaded PE modules through the root object.
#include "peloader.h"
#include "system.h"

HRESULT CNTSys::LoadModule(TVCHAR* path, void** module)
{
    // Clearing the optional result first leaves the caller with null, not a stale value, when the
    // root object can't be had.
    if (module != nullptr) *module = nullptr;
    void* os = nullptr;
    if (QueryInterface(IID_IasOSSrv, &os) < 0 || os == nullptr) return E_FAIL;
    tCPEMODULEDATABASE* loaded = nullptr;
    int result = CPELDR_LoadModule(static_cast<IasOSSrv*>(os), &loaded, path);
    // Drops the reference from QueryInterface, whether or not the load succeeded.
    static_cast<IasOSSrv*>(os)->Release();
    if (module != nullptr) *module = loaded;
    return result != CPELDR_OK ? E_FAIL : S_OK;
}

HRESULT CNTSys::UnloadModule(void* module)
{
    void* os = nullptr;
    if (QueryInterface(IID_IasOSSrv, &os) < 0 || os == nullptr) return E_FAIL;
    // The cast from void* checks nothing, so module must be a handle that LoadModule gave out.
    int result = CPELDR_FreeModule(static_cast<IasOSSrv*>(os), static_cast<tCPEMODULEDATABASE*>(module));
    static_cast<IasOSSrv*>(os)->Release();
    return result != CPELDR_OK ? E_FAIL : S_OK;
}

HRESULT CNTSys::GetProcAddress(void* module, char* name, void** function)
{
    if (function == nullptr) return E_POINTER;
    *function = CPELDR_GetAddress(static_cast<tCPEMODULEDATABASE*>(module), name);
    // A failed lookup leaves null in *function besides returning E_FAIL.
    return *function == nullptr ? E_FAIL : S_OK;
}
