/* An effects plug-in library: serves two plug-in classes and lists a third
   whose objects it refuses to make. Its objects are IPlugin tables of
   __stdcall methods; once the last one is released it calls the callback
   the host gave to DllAdviseIfCanUnload with its module handle. Built with
   FXH_NO_ENUM it lacks the DllEnumCLSIDs export. */
#include "../modules/plugin_abi.h"



/* {F1F1F1F1-0001-4000-8000-0000000000A1}, ...A2, ...A3 (refused) */
static const GUID kClasses[3] = {
    {0xF1F1F1F1, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA1}},
    {0xF1F1F1F1, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA2}},
    {0xF1F1F1F1, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA3}},
};

typedef void(__stdcall* Unloadable)(void* module, void* context);

typedef struct {
    void* const* table;
    ULONG refs;
    GUID clsid;
} Plugin;

static void* g_module;
static Unloadable g_callback;
static void* g_context;
static long g_live;
static long g_canUnloadCalls;
static Plugin g_objects[4];

static int Same(const GUID* a, const GUID* b)
{
    const unsigned char* x = (const unsigned char*)a;
    const unsigned char* y = (const unsigned char*)b;
    for (int i = 0; i < 16; ++i)
        if (x[i] != y[i]) return 0;
    return 1;
}

static HRESULT __stdcall QueryInterface(Plugin* self, const GUID* iid, void** out)
{
    if (out == 0) return E_POINTER;
    *out = 0;
    if (!Same(iid, &IID_IPlugin) && !Same(iid, &IID_ITvUnknown)) return E_NOINTERFACE;
    ++self->refs;
    *out = self;
    return S_OK;
}
static ULONG __stdcall AddRef(Plugin* self) { return ++self->refs; }
static ULONG __stdcall Release(Plugin* self)
{
    if (--self->refs != 0) return self->refs;
    self->table = 0;
    if (--g_live == 0 && g_callback != 0) g_callback(g_module, g_context);
    return 0;
}
static HRESULT __stdcall GetClassID(Plugin* self, GUID* clsid)
{
    if (clsid == 0) return E_POINTER;
    *clsid = self->clsid;
    return S_OK;
}
static HRESULT __stdcall None4(Plugin* self, void* a, void* b, void* c, void* d)
{
    (void)self; (void)a; (void)b; (void)c; (void)d;
    return E_NOTIMPL;
}
static HRESULT __stdcall GetExtraInfo(Plugin* self, GUID id, ULONG size, unsigned char* buffer)
{
    (void)self; (void)id; (void)size; (void)buffer;
    return E_NOTIMPL;
}

static void* const kTable[20] = {
    (void*)QueryInterface, (void*)AddRef, (void*)Release,
    (void*)None2,         /* 3 Initialize */
    (void*)None1,         /* 4 GetInfo */
    (void*)GetExtraInfo,  /* 5 */
    (void*)None1,         /* 6 GetStatus */
    (void*)None1,         /* 7 GetEngine */
    (void*)None1,         /* 8 IsLoadable */
    (void*)None1,         /* 9 Load */
    (void*)None0,         /* 10 Unload */
    (void*)None0,         /* 11 Start */
    (void*)None0,         /* 12 Stop */
    (void*)None2,         /* 13 GetInport */
    (void*)None2,         /* 14 GetOutport */
    (void*)GetClassID,    /* 15 */
    (void*)None4,         /* 16 Save */
    (void*)None3,         /* 17 Restore */
    (void*)None3,         /* 18 Advise */
    (void*)None1,         /* 19 Unadvise */
};

__declspec(dllexport) HRESULT __stdcall DllGetClassObject(const GUID* clsid, const GUID* iid, void** out)
{
    if (out == 0) return E_POINTER;
    *out = 0;
    if (!Same(iid, &IID_IPlugin)) return E_NOINTERFACE;
    if (!Same(clsid, &kClasses[0]) && !Same(clsid, &kClasses[1])) return CLASS_E_CLASSNOTAVAILABLE;
    for (int i = 0; i < 4; ++i) {
        Plugin* p = &g_objects[i];
        if (p->table != 0) continue;
        p->table = kTable;
        p->refs = 1;
        p->clsid = *clsid;
        ++g_live;
        *out = p;
        return S_OK;
    }
    return E_OUTOFMEMORY;
}

__declspec(dllexport) HRESULT __stdcall DllCanUnloadNow(void)
{
    ++g_canUnloadCalls;
    return g_live == 0 ? S_OK : S_FALSE;
}

__declspec(dllexport) HRESULT __stdcall DllAdviseIfCanUnload(Unloadable callback, void* context)
{
    g_callback = callback;
    g_context = context;
    return S_OK;
}

#if !defined(FXH_NO_ENUM)
__declspec(dllexport) HRESULT __stdcall DllEnumCLSIDs(ULONG index, GUID* clsid)
{
    if (index >= 3 || clsid == 0) return E_FAIL;
    *clsid = kClasses[index];
    return S_OK;
}
#endif

/* For the tests: say "may be unloaded" now, whatever is alive; count the
   unload questions; count the live objects. */
__declspec(dllexport) void __stdcall NotifyUnloadable(void)
{
    if (g_callback != 0) g_callback(g_module, g_context);
}
__declspec(dllexport) long __stdcall CanUnloadCalls(void) { return g_canUnloadCalls; }
__declspec(dllexport) long __stdcall LiveObjects(void) { return g_live; }

int __stdcall DllMain(void* module, unsigned long reason, void* reserved)
{
    (void)reserved;
    if (reason == 1) g_module = module;
    return 1;
}
