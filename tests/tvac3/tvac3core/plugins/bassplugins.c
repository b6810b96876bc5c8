/* Effects plug-ins for the bass-management patch's tests, one library:
     Bass   {F4F4F4F4-0004-4000-8000-0000000000B1}  a bass manager: six
            parameters, its extra information naming the level (2, dB),
            the enable switch (4) and the crossover frequency (5, Hz)
     Nest   ...B2  a container holding a bass manager
     Plain  ...B3  a parameter set without bass-management information
   Every object answers IID_IPluginParameterSet with a second face; a
   parameter write that changes the value tells the advised sinks (event
   0x30000000, the index). */
#include "plugin_abi.h"

#define FXH_PARAM_CHANGED 0x30000000UL

static const GUID IID_IPluginContainer = {0xF59C86A0, 0x1CB5, 0x11D2, {0x88, 0xDD, 0x00, 0xA0, 0x24, 0xD1, 0x3C, 0xE1}};
static const GUID IID_IPluginParameterSet = {0x083474C3, 0x1A5A, 0x11D2,
                                             {0x88, 0xDD, 0x00, 0xA0, 0x24, 0xD1, 0x3C, 0xE1}};
static const GUID kBassInfo = {0x03F23E00, 0x37E6, 0x11D4, {0x93, 0x9D, 0x00, 0xC0, 0xF0, 0x2D, 0xD6, 0xF0}};

enum { BASS = 0, NEST, PLAIN, KINDS };
/* The kind number is both the index into kClasses and the offset of the last GUID byte, so kind 1
   (NEST) gets 0xB2. A new kind goes before KINDS and needs its own OURS entry. */
#define OURS(n) {0xF4F4F4F4, 0x0004, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB1 + (n)}}
static const GUID kClasses[KINDS] = {OURS(0), OURS(1), OURS(2)};

typedef void(__stdcall* Unloadable)(void* module, void* context);

typedef struct {
    HRESULT(__stdcall* QueryInterface)(void*, const GUID*, void**);
    ULONG(__stdcall* AddRef)(void*);
    ULONG(__stdcall* Release)(void*);
    HRESULT(__stdcall* OnEvent)(void*, ULONG, ULONG, void*);
} SinkTable;
typedef struct { const SinkTable* table; } Unknown;

/* Both members share the same storage, which lets SetValue compare a float parameter by its bits
   through l. */
typedef union { float f; long l; } Value;

#define PARAMS 6
#define MAX_SINKS 2
/* One object with two faces: a caller holds either the address of table or the address of
   setTable, and both lead to the same refs. FromSet depends on setTable coming directly after
   table, so nothing may be put before or between them. */
typedef struct Plugin {
    void* const* table;
    void* const* setTable; /* the parameter-set face */
    ULONG refs;
    int kind;
    Unknown* engine;
    Value values[PARAMS];
    /* A null entry is a free slot. Each occupied slot holds one reference on its sink, given back
       by Unadvise or, at the latest, by Drop. */
    Unknown* sinks[MAX_SINKS];
    void* cookies[MAX_SINKS];
    /* The container's own reference on its bass manager; null for the other kinds. */
    struct Plugin* member;
} Plugin;

static void* g_module;
static Unloadable g_callback;
static void* g_context;
static long g_live;
static long g_getValues;
static long g_sinks;
/* Fixed pool instead of a heap. A slot is free while its table pointer is null, so Make sets that
   pointer and Drop clears it. */
static Plugin g_objects[8];

static int Same(const GUID* a, const GUID* b)
{
    const BYTE* x = (const BYTE*)a;
    const BYTE* y = (const BYTE*)b;
    for (int i = 0; i < 16; ++i)
        if (x[i] != y[i]) return 0;
    return 1;
}

/* Steps back one pointer from the setTable field to the start of the object, 4 bytes in a 32-bit
   build. */
static Plugin* FromSet(void* face) { return (Plugin*)((BYTE*)face - sizeof(void*)); }

/* Takes the first free slot and returns it with one reference owned by the caller, or null when
   all eight are in use. A container uses two slots and adds two to g_live, because its member is
   an object of its own. */
static Plugin* Make(int kind)
{
    for (int i = 0; i < 8; ++i) {
        Plugin* p = &g_objects[i];
        if (p->table != 0) continue;
        extern void* const kTable[27];
        extern void* const kSetTable[20];
        BYTE* raw = (BYTE*)p;
        /* A reused slot still holds the engine, sinks and values of its last object, so everything
           is cleared before the defaults go in. */
        for (unsigned j = 0; j < sizeof(*p); ++j) raw[j] = 0;
        p->table = kTable;
        p->setTable = kSetTable;
        p->refs = 1;
        p->kind = kind;
        ++g_live;
        p->values[2].f = -8.0f; /* level, dB */
        p->values[4].l = 1;     /* enabled */
        p->values[5].f = 80.0f; /* crossover, Hz */
        /* The recursive call searches the same pool, so this slot must already be marked as taken
           by its table pointer; otherwise the member would land on top of its container. */
        if (kind == NEST) p->member = Make(BASS);
        return p;
    }
    return 0;
}

/* Gives up one reference and, at zero, everything the object holds: engine, sinks, then the
   member. The slot is freed after these releases, so it can't be handed out again while they run. */
static void Drop(Plugin* self)
{
    if (--self->refs != 0) return;
    if (self->engine != 0) self->engine->table->Release(self->engine);
    for (int i = 0; i < MAX_SINKS; ++i)
        if (self->sinks[i] != 0) {
            self->sinks[i]->table->Release(self->sinks[i]);
            --g_sinks;
        }
    if (self->member != 0) Drop(self->member);
    self->table = 0;
    /* The member was dropped above and has already lowered the count. For a lone container g_live
       goes 2, 1, 0, and the callback runs once, when the last object is gone. */
    if (--g_live == 0 && g_callback != 0) g_callback(g_module, g_context);
}

static HRESULT __stdcall QueryInterface(Plugin* self, const GUID* iid, void** out)
{
    if (out == 0) return E_POINTER;
    *out = 0;
    /* The container methods sit in the table shared by all kinds, so this check on kind is what
       keeps a plain plug-in from presenting itself as a container. */
    if (Same(iid, &IID_IPlugin) || Same(iid, &IID_ITvUnknown) || (self->kind == NEST && Same(iid, &IID_IPluginContainer)))
        *out = self;
    else if (Same(iid, &IID_IPluginParameterSet))
        *out = &self->setTable;
    else
        return E_NOINTERFACE;
    ++self->refs;
    return S_OK;
}
static ULONG __stdcall AddRef(Plugin* self) { return ++self->refs; }
static ULONG __stdcall ReleaseMethod(Plugin* self)
{
    /* Worked out before Drop, since the slot may be free or the unload callback may have run by
       the time Drop returns. */
    ULONG left = self->refs - 1;
    Drop(self);
    return left;
}
static HRESULT __stdcall Initialize(Plugin* self, void* services, void* manager)
{
    (void)self; (void)services; (void)manager;
    return S_OK;
}
static HRESULT __stdcall GetInfo(Plugin* self, BYTE* info)
{
    const BYTE* clsid = (const BYTE*)&kClasses[self->kind];
    /* Fills in just the class identifier, the first 16 bytes; the rest of the caller's structure
       keeps what it held. */
    for (int i = 0; i < 16; ++i) info[i] = clsid[i];
    return S_OK;
}
static HRESULT __stdcall GetStatus(Plugin* self, ULONG* status)
{
    (void)self;
    *status = 0;
    return S_OK;
}
static HRESULT __stdcall GetEngine(Plugin* self, Unknown** engine)
{
    if (engine == 0) return E_POINTER;
    *engine = self->engine;
    if (self->engine == 0) return E_FAIL;
    self->engine->table->AddRef(self->engine);
    return S_OK;
}
static HRESULT __stdcall IsLoadable(Plugin* self, Unknown* engine)
{
    (void)self; (void)engine;
    return S_OK;
}
/* An object belongs to one engine at a time: a second Load fails until Unload has cleared the
   first. A null engine is accepted and leaves the object unattached. */
static HRESULT __stdcall Load(Plugin* self, Unknown* engine)
{
    if (self->engine != 0) return E_FAIL;
    if (engine != 0) engine->table->AddRef(engine);
    self->engine = engine;
    return S_OK;
}
static HRESULT __stdcall Unload(Plugin* self)
{
    if (self->engine != 0) self->engine->table->Release(self->engine);
    self->engine = 0;
    return S_OK;
}
static HRESULT __stdcall GetClassID(Plugin* self, GUID* clsid)
{
    if (clsid == 0) return E_POINTER;
    *clsid = kClasses[self->kind];
    return S_OK;
}
/* Index 0 is the sole member. The caller receives a reference of its own and must release it;
   other indexes and objects without a member give E_FAIL and a null result. */
static HRESULT __stdcall GetPlugins(Plugin* self, ULONG index, Plugin** out)
{
    if (out == 0) return E_POINTER;
    *out = 0;
    if (index != 0 || self->member == 0) return E_FAIL;
    ++self->member->refs;
    *out = self->member;
    return S_OK;
}

/* Callers reach a method by its position here, so entries can't be moved or left out. Make comes
   earlier in the source and therefore declares both tables extern, with sizes that must match. */
void* const kTable[27] = {
    (void*)QueryInterface, (void*)AddRef, (void*)ReleaseMethod,
    (void*)Initialize, (void*)GetInfo, (void*)None3, (void*)GetStatus, (void*)GetEngine,
    (void*)IsLoadable, (void*)Load, (void*)Unload, (void*)None0, (void*)None0,
    (void*)None2, (void*)None2, (void*)GetClassID, (void*)None3, (void*)None3,
    (void*)None3, (void*)None1,
    /* IPluginContainer, answered only by the container */
    (void*)None1, (void*)None1, (void*)GetPlugins, (void*)None3, (void*)None3, (void*)None1, (void*)None2,
};

/* IPluginParameterSet face. */
static HRESULT __stdcall SetQueryInterface(void* face, const GUID* iid, void** out)
{
    return QueryInterface(FromSet(face), iid, out);
}
static ULONG __stdcall SetAddRef(void* face) { return AddRef(FromSet(face)); }
static ULONG __stdcall SetRelease(void* face) { return ReleaseMethod(FromSet(face)); }

static HRESULT __stdcall GetParameterSetExtraInfo(void* face, GUID id, ULONG size, BYTE* buffer)
{
    Plugin* self = FromSet(face);
    if (buffer == 0) return E_POINTER;
    if (self->kind != BASS || !Same(&id, &kBassInfo) || size != 24) return E_FAIL;
    /* Words 0, 1 and 3 carry nothing the patch reads. */
    static const ULONG words[6] = {0xAAAA, 0xBBBB, 2, 0xCCCC, 4, 5};
    /* Writes each word low byte first, so 0xAAAA becomes AA AA 00 00, and the buffer needs no
       alignment. */
    for (ULONG i = 0; i < 6; ++i)
        for (int b = 0; b < 4; ++b) buffer[4 * i + b] = (BYTE)(words[i] >> (8 * b));
    return S_OK;
}
static HRESULT __stdcall GetValue(void* face, ULONG index, Value* value)
{
    Plugin* self = FromSet(face);
    if (index >= PARAMS || value == 0) return E_FAIL;
    /* Counts successful reads alone, which lets a test prove that a change event did not lead to a
       read. */
    ++g_getValues;
    *value = self->values[index];
    return S_OK;
}
static HRESULT __stdcall SetValue(void* face, ULONG index, Value value)
{
    Plugin* self = FromSet(face);
    if (index >= PARAMS) return E_FAIL;
    /* Writing the same bits again is a success without an event. */
    if (self->values[index].l == value.l) return S_OK;
    self->values[index] = value;
    for (int i = 0; i < MAX_SINKS; ++i) {
        Unknown* sink = self->sinks[i];
        /* The new value is stored before this call, so a sink that reads the parameter back from
           inside its event handler gets the new value. */
        if (sink != 0) sink->table->OnEvent(sink, FXH_PARAM_CHANGED, index, self->cookies[i]);
    }
    return S_OK;
}
static HRESULT __stdcall Advise(void* face, Unknown* sink, void* cookie, void** handle)
{
    Plugin* self = FromSet(face);
    if (sink == 0 || handle == 0) return E_POINTER;
    for (int i = 0; i < MAX_SINKS; ++i) {
        if (self->sinks[i] != 0) continue;
        sink->table->AddRef(sink);
        self->sinks[i] = sink;
        self->cookies[i] = cookie;
        ++g_sinks;
        *handle = (void*)(unsigned long)(i + 1);
        return S_OK;
    }
    return E_OUTOFMEMORY;
}
static HRESULT __stdcall Unadvise(void* face, void* handle)
{
    Plugin* self = FromSet(face);
    /* A null handle wraps round to the largest unsigned long and is turned away by the range check
       below. */
    unsigned long i = (unsigned long)handle - 1;
    if (i >= MAX_SINKS || self->sinks[i] == 0) return E_FAIL;
    self->sinks[i]->table->Release(self->sinks[i]);
    self->sinks[i] = 0;
    --g_sinks;
    return S_OK;
}

void* const kSetTable[20] = {
    (void*)SetQueryInterface, (void*)SetAddRef, (void*)SetRelease,
    (void*)None1,                    /* 3 GetParameterSetInfo */
    (void*)GetParameterSetExtraInfo, /* 4 */
    (void*)None2,                    /* 5 GetInfo */
    (void*)None3,                    /* 6 GetExtraInfo */
    (void*)None2, (void*)None2, (void*)None2, (void*)None2, (void*)None2, (void*)None2, (void*)None2, /* 7-13 */
    (void*)GetValue,                 /* 14 */
    (void*)SetValue,                 /* 15 */
    (void*)None2,                    /* 16 GetDisplay */
    (void*)None3,                    /* 17 GetDisplayFromValue */
    (void*)Advise,                   /* 18 */
    (void*)Unadvise,                 /* 19 */
};

/* Creates the plug-in itself rather than a class factory, which is why IID_IPlugin is the one
   interface accepted. The reference from Make passes to the caller. */
__declspec(dllexport) HRESULT __stdcall DllGetClassObject(const GUID* clsid, const GUID* iid, void** out)
{
    if (out == 0) return E_POINTER;
    *out = 0;
    if (!Same(iid, &IID_IPlugin)) return E_NOINTERFACE;
    for (int k = 0; k < KINDS; ++k) {
        if (!Same(clsid, &kClasses[k])) continue;
        Plugin* p = Make(k);
        if (p == 0) return E_OUTOFMEMORY;
        *out = p;
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

__declspec(dllexport) HRESULT __stdcall DllCanUnloadNow(void) { return g_live == 0 ? S_OK : S_FALSE; }

/* Remembers one callback, replacing any earlier one. It is not called here even if nothing is
   alive; Drop calls it the next time the count falls to zero. */
__declspec(dllexport) HRESULT __stdcall DllAdviseIfCanUnload(Unloadable callback, void* context)
{
    g_callback = callback;
    g_context = context;
    return S_OK;
}

__declspec(dllexport) HRESULT __stdcall DllEnumCLSIDs(ULONG index, GUID* clsid)
{
    if (index >= KINDS || clsid == 0) return E_FAIL;
    *clsid = kClasses[index];
    return S_OK;
}

/* For the tests. */
__declspec(dllexport) long __stdcall LiveObjects(void) { return g_live; }
__declspec(dllexport) long __stdcall GetValueCalls(void) { return g_getValues; }
__declspec(dllexport) long __stdcall AdvisedSinks(void) { return g_sinks; }

int __stdcall DllMain(void* module, unsigned long reason, void* reserved)
{
    (void)reserved;
    if (reason == 1) g_module = module;
    return 1;
}
