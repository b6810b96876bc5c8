/* An effects plug-in library for the plug-in manager's tests. It lists six
   classes, {F2F2F2F2-0002-4000-8000-0000000000B1} to ...B6:
     B1, B6  plain plug-ins
     B2      answers S_FALSE to IsLoadable
     B3      a container (answers IID_IPluginContainer)
     B4      refuses to restore
     B5      listed, but DllGetClassObject refuses it
   An object keeps a state word (Start adds one), references the engine it
   is loaded on until Unload, saves {class, state} as a big-endian RIFX form
   "PLUG" with one chunk "pinf", and restores the state from such an image,
   writing one instance-map entry for itself. Once the last object goes it
   calls the callback given to DllAdviseIfCanUnload. */
#include "../modules/plugin_abi.h"


/* Objects come from a fixed array of eight slots: DllGetClassObject claims one, the host then
   drives it through kTable, and the last Release frees it. A non-null table pointer marks a slot
   as taken, and g_live counts the taken ones for DllCanUnloadNow and the unload callback. Save and
   Restore share one 40-byte layout, so their offsets must change together. The counts and globals
   are plain variables, so calls must not overlap on several threads. */
#define RESTORE_REFUSED ((HRESULT)0x8004D00DL)
/* 8 bytes of RIFX tag and size, 4 of form type, 8 of chunk header and 20 of payload (a 16-byte
   class and a 4-byte state) make 40. */
#define SAVED_SIZE 40UL
#define SAVE_FOURTH 0x5AUL

static const GUID IID_IPluginContainer = {0xF59C86A0, 0x1CB5, 0x11D2,
                                          {0x88, 0xDD, 0x00, 0xA0, 0x24, 0xD1, 0x3C, 0xE1}};

/* Only the last byte varies: CLASS(3) ends in 0xB3. */
#define CLASS(n) {0xF2F2F2F2, 0x0002, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB0 + (n)}}
/* Class n sits at index n - 1, which GetInfo, GetClassID and Save rely on when they look up kind -
   1. */
static const GUID kClasses[6] = {CLASS(1), CLASS(2), CLASS(3), CLASS(4), CLASS(5), CLASS(6)};

typedef void(__stdcall* Unloadable)(void* module, void* context);

/* Slots 0 to 2 of any interface. */
typedef struct {
    HRESULT(__stdcall* QueryInterface)(void*, const GUID*, void**);
    ULONG(__stdcall* AddRef)(void*);
    ULONG(__stdcall* Release)(void*);
} UnknownTable;
typedef struct { const UnknownTable* table; } Unknown;

/* The table pointer must stay the first field, because callers treat the object's address as an
   interface pointer. It is null while the slot is free. */
typedef struct {
    void* const* table;
    ULONG refs;
    int kind; /* 1 to 6: the class */
    ULONG state;
    /* Holds one reference from Load until Unload or the last Release; null when no engine is
       loaded. */
    Unknown* engine;
} Plugin;

typedef struct {
    ULONG Value;
    Plugin* Plugin;
} InstanceMap;

static void* g_module;
static Unloadable g_callback;
static void* g_context;
static long g_live;
/* Static storage starts zeroed, so every slot is free when the library loads. */
static Plugin g_objects[8];
/* What the last Initialize got. */
static void* g_services;
static void* g_manager;

static int Same(const GUID* a, const GUID* b)
{
    const BYTE* x = (const BYTE*)a;
    const BYTE* y = (const BYTE*)b;
    for (int i = 0; i < 16; ++i)
        if (x[i] != y[i]) return 0;
    return 1;
}

/* Writes the high byte first whatever the machine's byte order: 32 becomes 00 00 00 20. */
static void PutBig(BYTE* at, ULONG v)
{
    at[0] = (BYTE)(v >> 24);
    at[1] = (BYTE)(v >> 16);
    at[2] = (BYTE)(v >> 8);
    at[3] = (BYTE)v;
}
/* Bytes are widened to ULONG before shifting, so a high byte of 0x80 or more does not land in the
   sign bit of an int. */
static ULONG GetBig(const BYTE* at) { return ((ULONG)at[0] << 24) | ((ULONG)at[1] << 16) | ((ULONG)at[2] << 8) | at[3]; }

static HRESULT __stdcall QueryInterface(Plugin* self, const GUID* iid, void** out)
{
    if (out == 0) return E_POINTER;
    *out = 0;
    /* The container id is answered for kind 3 alone, with the same pointer and table as IPlugin. */
    if (!Same(iid, &IID_IPlugin) && !Same(iid, &IID_ITvUnknown) &&
        !(self->kind == 3 && Same(iid, &IID_IPluginContainer)))
        return E_NOINTERFACE;
    ++self->refs;
    *out = self;
    return S_OK;
}
static ULONG __stdcall AddRef(Plugin* self) { return ++self->refs; }
static ULONG __stdcall Release(Plugin* self)
{
    if (--self->refs != 0) return self->refs;
    /* The order matters: the engine goes first, then clearing the table frees the slot, and the
       callback comes last, when nothing here needs the object. With two live objects, the first to
       go leaves g_live at 1 and no callback runs. */
    if (self->engine != 0) self->engine->table->Release(self->engine);
    self->engine = 0;
    self->table = 0;
    if (--g_live == 0 && g_callback != 0) g_callback(g_module, g_context);
    return 0;
}
static HRESULT __stdcall Initialize(Plugin* self, void* services, void* manager)
{
    (void)self;
    /* Both pointers are kept without a reference and overwritten by the next Initialize on any
       object, so they serve for comparison only. */
    g_services = services;
    g_manager = manager;
    return S_OK;
}
/* The info record starts with the class id. */
static HRESULT __stdcall GetInfo(Plugin* self, BYTE* info)
{
    if (info == 0) return E_POINTER;
    const BYTE* clsid = (const BYTE*)&kClasses[self->kind - 1];
    /* Only the first 16 bytes of the caller's record are written. */
    for (int i = 0; i < 16; ++i) info[i] = clsid[i];
    return S_OK;
}
static HRESULT __stdcall GetStatus(Plugin* self, ULONG* status)
{
    if (status == 0) return E_POINTER;
    *status = self->state;
    return S_OK;
}
static HRESULT __stdcall IsLoadable(Plugin* self, Unknown* engine)
{
    (void)engine;
    /* S_FALSE is a success code, so a caller must compare with S_OK to notice this refusal. */
    return self->kind == 2 ? S_FALSE : S_OK;
}
static HRESULT __stdcall Load(Plugin* self, Unknown* engine)
{
    /* A second Load without an Unload fails and keeps the first engine. A null engine is accepted
       and leaves the object unloaded. */
    if (self->engine != 0) return E_FAIL;
    if (engine != 0) engine->table->AddRef(engine);
    self->engine = engine;
    return S_OK;
}
static HRESULT __stdcall Unload(Plugin* self)
{
    if (self->engine != 0) self->engine->table->Release(self->engine);
    /* Clearing the pointer makes a repeated Unload harmless and stops the last Release from
       dropping the reference twice. */
    self->engine = 0;
    return S_OK;
}
static HRESULT __stdcall Start(Plugin* self)
{
    ++self->state;
    return S_OK;
}
static HRESULT __stdcall GetClassID(Plugin* self, GUID* clsid)
{
    if (clsid == 0) return E_POINTER;
    *clsid = kClasses[self->kind - 1];
    return S_OK;
}
/* "RIFX" size "PLUG" "pinf" 20 {class, first three fields big-endian} state */
static HRESULT __stdcall Save(Plugin* self, BYTE** buffer, ULONG* size, ULONG* third, ULONG* fourth)
{
    if (buffer == 0 || *buffer == 0 || size == 0 || third == 0 || fourth == 0) return E_POINTER;
    /* Checked before anything is written, so a short buffer leaves all outputs as they were. On
       success the cursor moves on and the size shrinks by 40, so several objects can save one
       after another: 100 bytes left become 60. */
    if (*size < SAVED_SIZE) return E_OUTOFMEMORY;
    BYTE* at = *buffer;
    const GUID* c = &kClasses[self->kind - 1];
    PutBig(at, 0x52494658);  /* RIFX */
    /* A RIFF size leaves out its own tag and size field, hence 40 - 8 = 32. */
    PutBig(at + 4, SAVED_SIZE - 8);
    PutBig(at + 8, 0x504C5547);  /* PLUG */
    PutBig(at + 12, 0x70696E66); /* pinf */
    PutBig(at + 16, 20);
    PutBig(at + 20, c->Data1);
    at[24] = (BYTE)(c->Data2 >> 8);
    at[25] = (BYTE)c->Data2;
    at[26] = (BYTE)(c->Data3 >> 8);
    at[27] = (BYTE)c->Data3;
    /* Data4 is a byte array, so it is copied in order with no swapping. */
    for (int i = 0; i < 8; ++i) at[28 + i] = c->Data4[i];
    PutBig(at + 36, self->state);
    *buffer += SAVED_SIZE;
    *size -= SAVED_SIZE;
    *third = SAVED_SIZE;
    *fourth = SAVE_FOURTH;
    return S_OK;
}
static HRESULT __stdcall Restore(Plugin* self, const BYTE* data, ULONG* count, InstanceMap** map)
{
    /* Kind 4 refuses before looking at any argument, so it answers the same even for null
       pointers. */
    if (self->kind == 4) return RESTORE_REFUSED;
    if (data == 0 || count == 0 || map == 0) return E_POINTER;
    /* Offsets follow Save: form tag at 0, chunk tag at 12, chunk length at 16, class at 20 and
       state at 36. */
    if (GetBig(data) != 0x52494658 || GetBig(data + 12) != 0x70696E66 || GetBig(data + 16) != 20) return E_FAIL;
    self->state = GetBig(data + 36);
    /* With no room or no map the state is still restored and the call succeeds, just without an
       entry. */
    if (*count > 0 && *map != 0) {
        (*map)->Value = self->state;
        (*map)->Plugin = self;
        /* The map entry owns a reference, which whoever reads the map has to release. */
        ++self->refs;
        /* Moving the cursor and lowering the count lets the next object write behind this one: a
           count of 3 becomes 2. */
        ++*map;
        --*count;
    }
    return S_OK;
}
static HRESULT __stdcall GetExtraInfo(Plugin* self, GUID id, ULONG size, BYTE* buffer)
{
    (void)self; (void)id; (void)size; (void)buffer;
    return E_NOTIMPL;
}

/* An entry's position is its slot number. Under __stdcall the callee pops its arguments, so each
   entry must also take exactly as many argument words as its slot's caller pushes. */
static void* const kTable[20] = {
    (void*)QueryInterface, (void*)AddRef, (void*)Release,
    (void*)Initialize,    /* 3 */
    (void*)GetInfo,       /* 4 */
    (void*)GetExtraInfo,  /* 5 */
    (void*)GetStatus,     /* 6 */
    (void*)None1,         /* 7 GetEngine */
    (void*)IsLoadable,    /* 8 */
    (void*)Load,          /* 9 */
    (void*)Unload,        /* 10 */
    (void*)Start,         /* 11 */
    (void*)None0,         /* 12 Stop */
    (void*)None2,         /* 13 GetInport */
    (void*)None2,         /* 14 GetOutport */
    (void*)GetClassID,    /* 15 */
    (void*)Save,          /* 16 */
    (void*)Restore,       /* 17 */
    (void*)None3,         /* 18 Advise */
    (void*)None1,         /* 19 Unadvise */
};

__declspec(dllexport) HRESULT __stdcall DllGetClassObject(const GUID* clsid, const GUID* iid, void** out)
{
    if (out == 0) return E_POINTER;
    *out = 0;
    /* The object itself is returned here rather than a class factory, so IPlugin is the only
       interface id accepted. */
    if (!Same(iid, &IID_IPlugin)) return E_NOINTERFACE;
    int kind = 0;
    for (int i = 0; i < 6; ++i)
        if (Same(clsid, &kClasses[i])) kind = i + 1;
    if (kind == 0 || kind == 5) return CLASS_E_CLASSNOTAVAILABLE;
    for (int i = 0; i < 8; ++i) {
        Plugin* p = &g_objects[i];
        if (p->table != 0) continue;
        /* Setting the table claims the slot. The other fields are all reset because a reused slot
           still holds old values. */
        p->table = kTable;
        p->refs = 1;
        p->kind = kind;
        p->state = 0;
        p->engine = 0;
        ++g_live;
        *out = p;
        return S_OK;
    }
    /* Reached when all eight slots are taken, so a ninth live object is refused. */
    return E_OUTOFMEMORY;
}

__declspec(dllexport) HRESULT __stdcall DllCanUnloadNow(void) { return g_live == 0 ? S_OK : S_FALSE; }

__declspec(dllexport) HRESULT __stdcall DllAdviseIfCanUnload(Unloadable callback, void* context)
{
    /* Replaces any earlier callback, and null turns it off. It is not called here even if no
       object is live; it waits for the next drop to zero. */
    g_callback = callback;
    g_context = context;
    return S_OK;
}

__declspec(dllexport) HRESULT __stdcall DllEnumCLSIDs(ULONG index, GUID* clsid)
{
    /* Valid indexes are 0 to 5, and the failure at 6 ends an enumeration. Class 5 is listed
       although it cannot be created. */
    if (index >= 6 || clsid == 0) return E_FAIL;
    *clsid = kClasses[index];
    return S_OK;
}

/* For the tests. */
__declspec(dllexport) long __stdcall LiveObjects(void) { return g_live; }
__declspec(dllexport) void* __stdcall LastServices(void) { return g_services; }
__declspec(dllexport) void* __stdcall LastManager(void) { return g_manager; }

int __stdcall DllMain(void* module, unsigned long reason, void* reserved)
{
    (void)reserved;
    /* Reason 1 is process attach. The handle is kept because the unload callback gets it as its
       first argument. */
    if (reason == 1) g_module = module;
    return 1;
}
