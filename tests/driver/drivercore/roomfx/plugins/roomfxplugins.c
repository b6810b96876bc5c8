/* Effects plug-ins for the room-effects engine's tests, one library:
     Rvb3   {39147FE0-DE49-11D3-82E4-005004B1C330}  a 30-parameter reverb
     Rvb2   {7E0EA900-0950-11D3-9B1E-00A024D13CE1}  a 21-parameter reverb
     A1     a mixer: mixer extras (disable-wave-reverb parameter 1) and the
            return-level entry (entry 1 of two, parameter 0)
     A2     a mixer whose return-level record claims an entry past the size
            it gives (header says 48 bytes, entry 1 ends at byte 76)
     A3     a speaker spatializer: angles of mask 0x33 in parameters 0 to 3
     A4     a container holding a 30-parameter reverb
     A5     a mixer whose extras name a disable-wave-reverb parameter
            (5) it does not have, its return level as A1's
   (A1-A5 are {F3F3F3F3-0003-4000-8000-0000000000Ax}.) Every object answers
   IID_IPluginParameterSet with a second face; a parameter write that
   changes the value tells the advised sinks (event 0x30000000, the index).
   Sinks are called with the stack at 4 mod 16, as Win32 code may call them.
   Reverb parameters are integers where the engine keeps flags (indexes
   13-18, 25, 26), else floats starting at 1 + index. */
#include "misaligned.h"
#include "plugin_abi.h"

#define FXH_PARAM_CHANGED 0x30000000UL

static const GUID IID_IPluginContainer = {0xF59C86A0, 0x1CB5, 0x11D2, {0x88, 0xDD, 0x00, 0xA0, 0x24, 0xD1, 0x3C, 0xE1}};
static const GUID IID_IPluginParameterSet = {0x083474C3, 0x1A5A, 0x11D2,
                                             {0x88, 0xDD, 0x00, 0xA0, 0x24, 0xD1, 0x3C, 0xE1}};
static const GUID kMixerExtras = {0x9FB5AC20, 0xC926, 0x11D3, {0x93, 0x9D, 0x00, 0xC0, 0xF0, 0x2D, 0xD6, 0xF0}};
static const GUID kMixerInfo = {0xDC0F70E0, 0x33AB, 0x11D3, {0x93, 0x9C, 0x00, 0xC0, 0xF0, 0x2D, 0xD6, 0xF0}};
static const GUID kSpeakerAngles = {0xC51F8135, 0x8D16, 0x4876, {0xA8, 0xD5, 0x09, 0x81, 0x38, 0x20, 0x66, 0x95}};

/* The values index kClasses, so both lists must keep the same order; KINDS stays last because it
   sizes that array and bounds the loops over it. */
enum { RVB3 = 0, RVB2, MIXER, LYING, SPEAKERS, NEST, BARE, KINDS };
/* The argument lands in the last byte of the id: OURS(3) ends in 0xA3. */
#define OURS(n) {0xF3F3F3F3, 0x0003, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA0 + (n)}}
static const GUID kClasses[KINDS] = {
    {0x39147FE0, 0xDE49, 0x11D3, {0x82, 0xE4, 0x00, 0x50, 0x04, 0xB1, 0xC3, 0x30}},
    {0x7E0EA900, 0x0950, 0x11D3, {0x9B, 0x1E, 0x00, 0xA0, 0x24, 0xD1, 0x3C, 0xE1}},
    OURS(1), OURS(2), OURS(3), OURS(4), OURS(5),
};

typedef void(__stdcall* Unloadable)(void* module, void* context);

/* The first three entries are the usual reference-counting head of an interface table, so the
   engine pointer can be handled through this layout too; OnEvent is called on advised sinks alone. */
typedef struct {
    HRESULT(__stdcall* QueryInterface)(void*, const GUID*, void**);
    ULONG(__stdcall* AddRef)(void*);
    ULONG(__stdcall* Release)(void*);
    HRESULT(__stdcall* OnEvent)(void*, ULONG, ULONG, void*);
} SinkTable;
typedef struct { const SinkTable* table; } Unknown;

/* One 32-bit cell for both parameter kinds. SetValue compares cells through l, whatever kind they
   hold. */
typedef union { float f; long l; } Value;

/* Arguments travel as 32-bit words with the object pointer first, so these casts need a target
   where a pointer fits in a ULONG. */
static void SinkAddRef(Unknown* sink)
{
    const ULONG words[1] = {(ULONG)sink};
    CallMisaligned((const void*)sink->table->AddRef, 1, words);
}
static void SinkRelease(Unknown* sink)
{
    const ULONG words[1] = {(ULONG)sink};
    CallMisaligned((const void*)sink->table->Release, 1, words);
}
/* The words follow the parameter order of OnEvent, the object pointer leading. */
static void SinkEvent(Unknown* sink, ULONG event, ULONG param, void* cookie)
{
    const ULONG words[4] = {(ULONG)sink, event, param, (ULONG)cookie};
    CallMisaligned((const void*)sink->table->OnEvent, 4, words);
}

#define MAX_PARAMS 30
#define MAX_SINKS 2
/* One layout serves all kinds; fields a kind does not use stay zero. The two table pointers must
   remain the first two fields: a pointer to the object is its main interface, and FromSet relies
   on setTable coming directly after it. A zero table marks a free slot in g_objects. */
typedef struct Plugin {
    void* const* table;
    void* const* setTable; /* the parameter-set face */
    /* Shared by both faces, so a reference taken through one may be dropped through the other. */
    ULONG refs;
    int kind;
    Unknown* engine;
    ULONG count;
    ULONG types[MAX_PARAMS];
    Value values[MAX_PARAMS];
    /* A zero entry is free. The cookie at the same index belongs to the sink and is handed back
       with its events. */
    Unknown* sinks[MAX_SINKS];
    void* cookies[MAX_SINKS];
    /* The container's nested reverb, on which it holds one reference; zero for other kinds. */
    struct Plugin* member;
} Plugin;

static void* g_module;
static Unloadable g_callback;
static void* g_context;
/* Counts occupied slots, nested members included, so one container adds two. */
static long g_live;
static Plugin g_objects[16];

static int Same(const GUID* a, const GUID* b)
{
    const BYTE* x = (const BYTE*)a;
    const BYTE* y = (const BYTE*)b;
    for (int i = 0; i < 16; ++i)
        if (x[i] != y[i]) return 0;
    return 1;
}

/* Steps back from the second face to the start of the object: with 4-byte pointers the face sits
   at offset 4, and subtracting 4 gives the Plugin. */
static Plugin* FromSet(void* face) { return (Plugin*)((BYTE*)face - sizeof(void*)); }

static void Release(Plugin* self);

/* Takes the first free slot, clears it and returns it with one reference owned by the caller, or
   returns zero when all 16 are in use. */
static Plugin* Make(int kind)
{
    for (int i = 0; i < 16; ++i) {
        Plugin* p = &g_objects[i];
        if (p->table != 0) continue;
        extern void* const kTable[27];
        extern void* const kSetTable[20];
        BYTE* raw = (BYTE*)p;
        /* A reused slot still holds the old engine, sinks and member; without this, Release would
           drop them a second time. */
        for (unsigned j = 0; j < sizeof(*p); ++j) raw[j] = 0;
        p->table = kTable;
        p->setTable = kSetTable;
        p->refs = 1;
        p->kind = kind;
        ++g_live;
        if (kind == RVB3 || kind == RVB2) {
            p->count = kind == RVB3 ? 30 : 21;
            for (ULONG k = 0; k < p->count; ++k) {
                /* Type 3 marks a value kept in l, type 0 one kept in f. Index 12 starts as 13.0f
                   while index 13 starts as integer 1. The 21-parameter reverb never reaches 25 and
                   26, so its flags are 13 to 18. */
                int flag = (k >= 13 && k <= 18) || k == 25 || k == 26;
                p->types[k] = flag ? 3 : 0;
                if (flag)
                    p->values[k].l = 1;
                else
                    p->values[k].f = 1.0f + (float)k;
            }
        } else if (kind == MIXER || kind == LYING || kind == BARE) {
            p->count = 2;
            p->types[0] = 0;
            p->values[0].f = -3.0f; /* return level, dB */
            p->types[1] = 3;
            p->values[1].l = 0; /* disable wave reverb */
        } else if (kind == SPEAKERS) {
            /* Four values for the four bits set in mask 0x33, in bit order. Their types stay 0,
               float, from the clearing above. */
            static const float angles[4] = {40.0f, 35.0f, 50.0f, 60.0f};
            p->count = 4;
            for (int k = 0; k < 4; ++k) p->values[k].f = angles[k];
        } else if (kind == NEST) {
            /* The container's own table is already set, so the nested call picks another slot. If
               none is left the member stays zero and GetPlugins fails. */
            p->member = Make(RVB3);
        }
        return p;
    }
    return 0;
}

/* Both faces end up here, so a query for the base interface gives the same pointer whichever face
   was asked. Failure leaves *out zero and the count unchanged. */
static HRESULT __stdcall QueryInterface(Plugin* self, const GUID* iid, void** out)
{
    if (out == 0) return E_POINTER;
    *out = 0;
    if (Same(iid, &IID_IPlugin) || Same(iid, &IID_ITvUnknown) ||
        (self->kind == NEST && Same(iid, &IID_IPluginContainer)))
        *out = self;
    else if (Same(iid, &IID_IPluginParameterSet))
        *out = &self->setTable;
    else
        return E_NOINTERFACE;
    ++self->refs;
    return S_OK;
}
static ULONG __stdcall AddRef(Plugin* self) { return ++self->refs; }
/* Drops one reference; the last one gives back the engine, the sinks and the member before the
   slot is freed. */
static void Release(Plugin* self)
{
    if (--self->refs != 0) return;
    if (self->engine != 0) self->engine->table->Release(self->engine);
    for (int i = 0; i < MAX_SINKS; ++i)
        if (self->sinks[i] != 0) SinkRelease(self->sinks[i]);
    if (self->member != 0) Release(self->member);
    /* Freed last, so Make cannot hand out the slot while the calls above are still running. */
    self->table = 0;
    /* A container's member has already lowered the count from 2 to 1, so the callback runs once,
       when the container itself brings it to 0. */
    if (--g_live == 0 && g_callback != 0) g_callback(g_module, g_context);
}
static ULONG __stdcall ReleaseMethod(Plugin* self)
{
    /* Read beforehand, because after the last release the slot may already belong to a new object. */
    ULONG left = self->refs - 1;
    Release(self);
    return left;
}
static HRESULT __stdcall Initialize(Plugin* self, void* services, void* manager)
{
    (void)self; (void)services; (void)manager;
    return S_OK;
}
/* Fills the first 16 bytes with the class id; the rest of the caller's structure keeps what it
   held. */
static HRESULT __stdcall GetInfo(Plugin* self, BYTE* info)
{
    const BYTE* clsid = (const BYTE*)&kClasses[self->kind];
    for (int i = 0; i < 16; ++i) info[i] = clsid[i];
    return S_OK;
}
static HRESULT __stdcall GetExtraInfo(Plugin* self, GUID id, ULONG size, BYTE* buffer)
{
    (void)self; (void)id; (void)size; (void)buffer;
    return E_NOTIMPL;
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
    /* With no engine loaded the caller gets a null pointer along with the failure; otherwise it
       owns the reference added below. */
    if (self->engine == 0) return E_FAIL;
    self->engine->table->AddRef(self->engine);
    return S_OK;
}
static HRESULT __stdcall IsLoadable(Plugin* self, Unknown* engine)
{
    (void)self; (void)engine;
    return S_OK;
}
/* A second engine is refused until Unload. A null engine is accepted and leaves the object
   unloaded. */
static HRESULT __stdcall Load(Plugin* self, Unknown* engine)
{
    if (self->engine != 0) return E_FAIL;
    if (engine != 0) engine->table->AddRef(engine);
    self->engine = engine;
    return S_OK;
}
/* Succeeds without an engine too, so repeated calls do no harm to the count. */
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
static HRESULT __stdcall Save(Plugin* self, void* a, void* b, void* c, void* d)
{
    (void)self; (void)a; (void)b; (void)c; (void)d;
    return E_NOTIMPL;
}
static HRESULT __stdcall GetPlugins(Plugin* self, ULONG index, Plugin** out)
{
    if (out == 0) return E_POINTER;
    *out = 0;
    /* The container has exactly one member, at index 0; enumeration ends with a failure at index
       1, and at once for other kinds. */
    if (index != 0 || self->member == 0) return E_FAIL;
    ++self->member->refs;
    *out = self->member;
    return S_OK;
}
static HRESULT __stdcall Bridge(Plugin* self, GUID id, void** port)
{
    (void)self; (void)id; (void)port;
    return E_NOTIMPL;
}

/* Slot order is the binary interface. Under __stdcall the callee pops its arguments, so a stub
   must take as many argument bytes as the method whose slot it fills, or the caller's stack is off
   after the call. */
void* const kTable[27] = {
    (void*)QueryInterface, (void*)AddRef, (void*)ReleaseMethod,
    (void*)Initialize, (void*)GetInfo, (void*)GetExtraInfo, (void*)GetStatus, (void*)GetEngine,
    (void*)IsLoadable, (void*)Load, (void*)Unload, (void*)None0, (void*)None0,
    (void*)None2, (void*)None2, (void*)GetClassID, (void*)Save, (void*)None3,
    (void*)None3, (void*)None1,
    /* IPluginContainer, answered only by the container */
    (void*)None1, (void*)None1, (void*)GetPlugins, (void*)Bridge, (void*)Bridge, (void*)None1, (void*)None2,
};

/* IPluginParameterSet face. */
static HRESULT __stdcall SetQueryInterface(void* face, const GUID* iid, void** out)
{
    return QueryInterface(FromSet(face), iid, out);
}
static ULONG __stdcall SetAddRef(void* face) { return AddRef(FromSet(face)); }
static ULONG __stdcall SetRelease(void* face) { return ReleaseMethod(FromSet(face)); }

/* Writes low byte first, one byte at a time, so the buffer needs no alignment: 0x33 becomes 33 00
   00 00. */
static void PutWords(BYTE* buffer, const ULONG* words, ULONG count)
{
    for (ULONG i = 0; i < count; ++i)
        for (int b = 0; b < 4; ++b) buffer[4 * i + b] = (BYTE)(words[i] >> (8 * b));
}

static HRESULT __stdcall GetParameterSetExtraInfo(void* face, GUID id, ULONG size, BYTE* buffer)
{
    Plugin* self = FromSet(face);
    if (buffer == 0) return E_POINTER;
    if ((self->kind == MIXER || self->kind == LYING || self->kind == BARE) && Same(&id, &kMixerExtras) &&
        size == 16) {
        /* The last word is the parameter index. These objects have two parameters, so 1 can be
           read while GetValue fails for 5. */
        const ULONG extras[4] = {0, 0, 0, self->kind == BARE ? 5 : 1};
        PutWords(buffer, extras, 4);
        return S_OK;
    }
    if ((self->kind == MIXER || self->kind == BARE) && Same(&id, &kMixerInfo) && size >= 20) {
        /* Header {size 76, entry 1}; entry 0 unused, entry 1 live with id 0. */
        ULONG words[19] = {76, 1, 0, 0, 0};
        /* The header takes 5 words and an entry 7, so entry 1 starts at word 12; its live flag is
           word 15, its id word 16, and it ends at word 19, byte 76. */
        words[5 + 7 + 3] = 1;
        words[5 + 7 + 4] = 0;
        /* A buffer below 76 bytes gets the 20-byte header alone, whose first word gives the full
           size; even 48 bytes yield just five words. */
        PutWords(buffer, words, size >= 76 ? 19 : 5);
        return S_OK;
    }
    if (self->kind == LYING && Same(&id, &kMixerInfo) && size >= 20) {
        /* Twelve words cover the header and entry 0 (5 + 7), with word 8 as that entry's live
           flag; entry 1 would begin at byte 48, where the data stops. */
        ULONG words[12] = {48, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
        PutWords(buffer, words, size >= 48 ? 12 : 5);
        return S_OK;
    }
    if (self->kind == SPEAKERS && Same(&id, &kSpeakerAngles) && size == 8) {
        static const ULONG angles[2] = {0, 0x33};
        PutWords(buffer, angles, 2);
        return S_OK;
    }
    return E_FAIL;
}
static HRESULT __stdcall GetParamInfo(void* face, ULONG index, BYTE* info)
{
    Plugin* self = FromSet(face);
    if (index >= self->count || info == 0) return E_FAIL;
    /* The type is the one word written; the rest of the caller's structure is left alone. */
    PutWords(info, &self->types[index], 1);
    return S_OK;
}
static HRESULT __stdcall GetParamExtraInfo(void* face, ULONG index, GUID id, ULONG size, BYTE* buffer)
{
    (void)face; (void)index; (void)id; (void)size; (void)buffer;
    return E_NOTIMPL;
}
static HRESULT __stdcall GetValue(void* face, ULONG index, Value* value)
{
    Plugin* self = FromSet(face);
    if (index >= self->count || value == 0) return E_FAIL;
    *value = self->values[index];
    return S_OK;
}
static HRESULT __stdcall SetValue(void* face, ULONG index, Value value)
{
    Plugin* self = FromSet(face);
    if (index >= self->count) return E_FAIL;
    /* Compares bits, not numbers: writing 0.0f over -0.0f counts as a change, rewriting the same
       NaN does not. */
    if (self->values[index].l == value.l) return S_OK;
    /* Stored before the sinks are told, so a sink that reads the parameter back during the event
       sees the new value. */
    self->values[index] = value;
    for (int i = 0; i < MAX_SINKS; ++i) {
        Unknown* sink = self->sinks[i];
        if (sink != 0) SinkEvent(sink, FXH_PARAM_CHANGED, index, self->cookies[i]);
    }
    return S_OK;
}
static HRESULT __stdcall Advise(void* face, Unknown* sink, void* cookie, void** handle)
{
    Plugin* self = FromSet(face);
    if (sink == 0 || handle == 0) return E_POINTER;
    /* The handle is the slot index plus one, so it is never null. A sink advised twice takes two
       slots and hears of a change twice; a third registration finds no room. */
    for (int i = 0; i < MAX_SINKS; ++i) {
        if (self->sinks[i] != 0) continue;
        SinkAddRef(sink);
        self->sinks[i] = sink;
        self->cookies[i] = cookie;
        *handle = (void*)(unsigned long)(i + 1);
        return S_OK;
    }
    return E_OUTOFMEMORY;
}
static HRESULT __stdcall Unadvise(void* face, void* handle)
{
    Plugin* self = FromSet(face);
    /* A null handle wraps to the largest unsigned value and is turned away by the range check. */
    unsigned long i = (unsigned long)handle - 1;
    if (i >= MAX_SINKS || self->sinks[i] == 0) return E_FAIL;
    SinkRelease(self->sinks[i]);
    self->sinks[i] = 0;
    return S_OK;
}

void* const kSetTable[20] = {
    (void*)SetQueryInterface, (void*)SetAddRef, (void*)SetRelease,
    (void*)None1,                    /* 3 GetParameterSetInfo */
    (void*)GetParameterSetExtraInfo, /* 4 */
    (void*)GetParamInfo,             /* 5 */
    (void*)GetParamExtraInfo,        /* 6 */
    (void*)None2, (void*)None2, (void*)None2, (void*)None2, (void*)None2, (void*)None2, (void*)None2, /* 7-13 */
    (void*)GetValue,                 /* 14 */
    (void*)SetValue,                 /* 15 */
    (void*)None2,                    /* 16 GetDisplay */
    (void*)None3,                    /* 17 GetDisplayFromValue */
    (void*)Advise,                   /* 18 */
    (void*)Unadvise,                 /* 19 */
};

/* Creates the object directly instead of going through a class factory, so the caller must ask for
   IID_IPlugin and then owns the single reference. */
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

/* Keeps one callback: a later call replaces it and null turns it off. It fires when the last
   object goes, not here, even if none is alive. */
__declspec(dllexport) HRESULT __stdcall DllAdviseIfCanUnload(Unloadable callback, void* context)
{
    g_callback = callback;
    g_context = context;
    return S_OK;
}

/* Lists the classes in enum order, failing at index 7 to end the enumeration. */
__declspec(dllexport) HRESULT __stdcall DllEnumCLSIDs(ULONG index, GUID* clsid)
{
    if (index >= KINDS || clsid == 0) return E_FAIL;
    *clsid = kClasses[index];
    return S_OK;
}

__declspec(dllexport) long __stdcall LiveObjects(void) { return g_live; }

int __stdcall DllMain(void* module, unsigned long reason, void* reserved)
{
    (void)reserved;
    /* Reason 1 is process attach; the module handle is kept to be passed to the unload callback. */
    if (reason == 1) g_module = module;
    return 1;
}
