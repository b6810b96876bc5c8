/* An effects plug-in as a plug-in library builds it: one object with an
   IPlugin, an IPluginParameterSet and an IPluginPort face, each a table of
   __stdcall functions in slot order. Every method records which face and
   slot ran and the arguments it got, and answers a result made of its face
   and slot, so the host can see that calls land where it meant them.
   Start changes the x87 control word and leaves it changed. What it calls
   back in the host (the manager at Initialize, a sink at Advise, which it
   tells event 0x30000000 with the slot at once) it calls with the stack at
   4 mod 16, as Win32 code may. */
#include "misaligned.h"
#include "plugin_abi.h"

/* CreatePlugin allocates an object whose first three fields are table pointers, and the address of
   each field is one face. A call on a face steps back to the object through FromFace where it
   needs the state, and leaves its trace through Note in the single static record. The host reads
   that record through PluginRecord, so it must look before its next recorded call overwrites it.
   All faces share one reference count, and the last release also drops the engine. */
typedef unsigned int size_t;

__declspec(dllimport) void* __cdecl malloc(size_t size);
__declspec(dllimport) void __cdecl free(void* p);
__declspec(dllimport) long __stdcall InterlockedIncrement(volatile long* p);
__declspec(dllimport) long __stdcall InterlockedDecrement(volatile long* p);

#define FACE_PLUGIN 1
#define FACE_PARAMS 2
#define FACE_PORT 3
/* RESULT(FACE_PARAMS, 14) gives 0x000A020E. The top bit is clear, so the host sees a success code
   it can tell apart from S_OK. */
#define RESULT(face, slot) ((HRESULT)(0x000A0000L | ((face) << 8) | (slot)))
/* The top bit is set, so this one is a failure. GetEngine without an engine and GetOutport answer
   it. */
#define OUTPORT_FAILURE ((HRESULT)0x8004020EL)
#define PLUGIN_CONTROL_WORD 0x0C7F /* round toward zero, 64-bit precision */

/* The last call, as the host reads it (layout shared with the test). */
typedef struct {
    ULONG face, slot;
    /* The face pointer the host called on, not the start of the object. */
    void* self;
    /* The argument words after self, in order; unused ones are zero. */
    ULONG args[4];
    /* Note does not clear this, so it keeps the last GUID until another method that takes one
       runs. */
    GUID guid;          /* a GUID passed by value */
    ULONG controlWord;  /* x87 control word when Start was entered */
    /* Raised by CreatePlugin and lowered when an object is freed, so it shows leaked references
       once a test is done. */
    long objects;       /* live plug-in objects */
    ULONG calls;
} PLUGIN_RECORD;
static PLUGIN_RECORD record;

static const GUID IID_IUnknown = {0, 0, 0, {0, 0, 0xC0, 0, 0, 0, 0, 0x46}};
static const GUID IID_IPluginPort = {0x083474C0, 0x1A5A, 0x11D2, {0x88, 0xDD, 0x00, 0xA0, 0x24, 0xD1, 0x3C, 0xE1}};
static const GUID IID_IPluginParameterSet = {0x083474C3, 0x1A5A, 0x11D2,
                                             {0x88, 0xDD, 0x00, 0xA0, 0x24, 0xD1, 0x3C, 0xE1}};
static const GUID CLSID_TestPlugin = {0x5EC0DE01, 0x7E57, 0x4A11, {0x9B, 0x1D, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};

/* Placeholder for slots this code does not call. Fifteen of them put GetInstanceID at slot 15 of
   the manager's table, and changing the number would call a different method. */
typedef HRESULT(__stdcall* Method)();
/* The slots of the host-side manager that the plug-in calls. */
typedef struct { Method slots[15]; HRESULT(__stdcall* GetInstanceID)(void*, void*, ULONG*); } ManagerTable;
typedef struct { const ManagerTable* table; } Manager;
/* One placeholder stands for QueryInterface, so AddRef is slot 1 and Release slot 2. */
typedef struct { Method slots[1]; ULONG(__stdcall* AddRef)(void*); ULONG(__stdcall* Release)(void*); } UnknownTable;
typedef struct { const UnknownTable* table; } Unknown;

/* The object: three faces, then its state. */
typedef struct {
    /* The three faces must stay first and in the order of the FACE numbers, because FromFace finds
       the object by counting pointers back. */
    const void* pluginFace;
    const void* paramsFace;
    const void* portFace;
    /* Shared by all faces: a reference taken on the port keeps the whole object alive. */
    long refs;
    Unknown* engine; /* the engine given to Load, referenced */
} Plugin;

/* Face 1 is the object's own address. For FACE_PORT it steps back two pointers, 8 bytes on 32-bit. */
static Plugin* FromFace(void* face, int which) { return (Plugin*)((const void**)face - (which - 1)); }

/* Overwrites the previous call's words and counts the call. The guid and controlWord fields are
   left alone, so methods that fill them do so themselves. */
static void Note(void* self, ULONG face, ULONG slot, ULONG a, ULONG b, ULONG c, ULONG d)
{
    record.face = face;
    record.slot = slot;
    record.self = self;
    record.args[0] = a;
    record.args[1] = b;
    record.args[2] = c;
    record.args[3] = d;
    record.calls++;
}

static int SameGuid(const GUID* a, const GUID* b)
{
    const ULONG* x = (const ULONG*)a;
    const ULONG* y = (const ULONG*)b;
    /* Four 32-bit words cover the 16 bytes of a GUID. */
    return x[0] == y[0] && x[1] == y[1] && x[2] == y[2] && x[3] == y[3];
}

/* ITvUnknown, shared by the three faces. */
static HRESULT QueryFace(Plugin* p, const GUID* iid, void** out)
{
    *out = 0;
    /* IUnknown gives the plug-in face whichever face was asked, as COM identity requires: a host
       compares these pointers to tell whether two interfaces belong to one object. */
    if (SameGuid(iid, &IID_IUnknown) || SameGuid(iid, &IID_IPlugin)) *out = &p->pluginFace;
    else if (SameGuid(iid, &IID_IPluginParameterSet)) *out = &p->paramsFace;
    else if (SameGuid(iid, &IID_IPluginPort)) *out = &p->portFace;
    else return E_NOINTERFACE;
    InterlockedIncrement(&p->refs);
    return 0;
}
static ULONG AddRefPlugin(Plugin* p) { return (ULONG)InterlockedIncrement(&p->refs); }
static ULONG ReleasePlugin(Plugin* p)
{
    /* The result of the decrement is kept in a local, because the object may be gone by the time
       it is returned and only the thread that reaches zero may free it. */
    long left = InterlockedDecrement(&p->refs);
    if (left == 0) {
        /* The engine must be released before free, since the pointer to it lives in the object. */
        if (p->engine) p->engine->table->Release(p->engine);
        free(p);
        InterlockedDecrement(&record.objects);
    }
    return (ULONG)left;
}

UNKNOWN_FACE(Plugin, FACE_PLUGIN)
UNKNOWN_FACE(Params, FACE_PARAMS)
UNKNOWN_FACE(Port, FACE_PORT)

/* Methods that only record their words and answer. */
#define RECORD0(face, slot, name)                                                                      \
    static HRESULT __stdcall name(void* f) { Note(f, face, slot, 0, 0, 0, 0); return RESULT(face, slot); }
#define RECORD1(face, slot, name, T1)                                                                  \
    static HRESULT __stdcall name(void* f, T1 a)                                                       \
    {                                                                                                  \
        Note(f, face, slot, (ULONG)a, 0, 0, 0);                                                        \
        return RESULT(face, slot);                                                                     \
    }
#define RECORD2(face, slot, name, T1, T2)                                                              \
    static HRESULT __stdcall name(void* f, T1 a, T2 b)                                                 \
    {                                                                                                  \
        Note(f, face, slot, (ULONG)a, (ULONG)b, 0, 0);                                                 \
        return RESULT(face, slot);                                                                     \
    }
#define RECORD3(face, slot, name, T1, T2, T3)                                                          \
    static HRESULT __stdcall name(void* f, T1 a, T2 b, T3 c)                                           \
    {                                                                                                  \
        Note(f, face, slot, (ULONG)a, (ULONG)b, (ULONG)c, 0);                                          \
        return RESULT(face, slot);                                                                     \
    }
/* (GUID by value, size, buffer), optionally after an index. */
#define RECORD_GUID(face, slot, name)                                                                  \
    static HRESULT __stdcall name(void* f, GUID id, ULONG size, BYTE* buffer)                          \
    {                                                                                                  \
        Note(f, face, slot, size, (ULONG)buffer, 0, 0);                                                \
        record.guid = id;                                                                              \
        return RESULT(face, slot);                                                                     \
    }

/* ---- IPlugin ---- */

static HRESULT __stdcall PluginInitialize(void* f, void* services, Manager* manager)
{
    /* Starts at zero, so the record shows 0 if the manager writes nothing. */
    ULONG id = 0;
    /* The plug-in asks the manager it was given for its own identifier. */
    const ULONG words[3] = {(ULONG)manager, (ULONG)f, (ULONG)&id};
    /* The words are the manager as the interface pointer, this face, and where to put the
       identifier. The cast keeps the low 32 bits, eax, which hold the HRESULT. */
    HRESULT hr = (HRESULT)CallMisaligned((const void*)manager->table->GetInstanceID, 3, words);
    /* Recorded after the call, because the identifier and its result are among the words. It also
       replaces whatever the manager may have caused to be recorded meanwhile. */
    Note(f, FACE_PLUGIN, 3, (ULONG)services, (ULONG)manager, id, (ULONG)hr);
    return RESULT(FACE_PLUGIN, 3);
}
static HRESULT __stdcall PluginGetInfo(void* f, BYTE* info)
{
    Note(f, FACE_PLUGIN, 4, (ULONG)info, 0, 0, 0);
    /* Marking the first and last bytes lets the host check that its buffer reached the plug-in
       whole. */
    info[0] = 0xA5;
    info[2471] = 0x5A; /* the last byte of the 2472-byte record */
    return RESULT(FACE_PLUGIN, 4);
}
RECORD_GUID(FACE_PLUGIN, 5, PluginGetExtraInfo)
static HRESULT __stdcall PluginGetStatus(void* f, long* status)
{
    Note(f, FACE_PLUGIN, 6, (ULONG)status, 0, 0, 0);
    *status = 0x57A7;
    return RESULT(FACE_PLUGIN, 6);
}
static HRESULT __stdcall PluginGetEngine(void* f, Unknown** engine)
{
    Plugin* p = FromFace(f, FACE_PLUGIN);
    Note(f, FACE_PLUGIN, 7, (ULONG)engine, 0, 0, 0);
    *engine = p->engine;
    /* Without an engine the caller gets a null pointer and a failure, and the call is still
       recorded. */
    if (!p->engine) return OUTPORT_FAILURE;
    /* The reference belongs to the caller, who must release it. */
    p->engine->table->AddRef(p->engine);
    return RESULT(FACE_PLUGIN, 7);
}
RECORD1(FACE_PLUGIN, 8, PluginIsLoadable, void*)
static HRESULT __stdcall PluginLoad(void* f, Unknown* engine)
{
    Plugin* p = FromFace(f, FACE_PLUGIN);
    Note(f, FACE_PLUGIN, 9, (ULONG)engine, 0, 0, 0);
    /* A second Load replaces the engine instead of failing, so the object holds one engine
       reference at a time. The new engine must not be null, as its table is used at once. */
    if (p->engine) p->engine->table->Release(p->engine);
    engine->table->AddRef(engine);
    p->engine = engine;
    return RESULT(FACE_PLUGIN, 9);
}
static HRESULT __stdcall PluginUnload(void* f)
{
    Plugin* p = FromFace(f, FACE_PLUGIN);
    Note(f, FACE_PLUGIN, 10, 0, 0, 0, 0);
    if (p->engine) p->engine->table->Release(p->engine);
    /* Cleared so that the final release does not drop the same reference again. */
    p->engine = 0;
    return RESULT(FACE_PLUGIN, 10);
}
static HRESULT __stdcall PluginStart(void* f)
{
    unsigned short seen, mine = PLUGIN_CONTROL_WORD;
    /* The control word is read on entry, before the plug-in loads its own, so the record shows
       what the host had set. fnstcw stores 16 bits, hence the short. */
    __asm__ volatile("fnstcw %0" : "=m"(seen));
    Note(f, FACE_PLUGIN, 11, 0, 0, 0, 0);
    record.controlWord = seen;
    /* Left in force on return, so a host that depends on its own rounding has to put its control
       word back after Start. */
    __asm__ volatile("fldcw %0" : : "m"(mine));
    return RESULT(FACE_PLUGIN, 11);
}
RECORD0(FACE_PLUGIN, 12, PluginStop)
static HRESULT __stdcall PluginGetInport(void* f, ULONG index, void** port)
{
    /* The index is recorded but not checked: every index yields the one port, with a reference for
       the caller. */
    Plugin* p = FromFace(f, FACE_PLUGIN);
    Note(f, FACE_PLUGIN, 13, index, (ULONG)port, 0, 0);
    *port = &p->portFace;
    AddRefPlugin(p);
    return RESULT(FACE_PLUGIN, 13);
}
static HRESULT __stdcall PluginGetOutport(void* f, ULONG index, void** port)
{
    /* There is no outport, so any index gets a null port and a failure. */
    Note(f, FACE_PLUGIN, 14, index, (ULONG)port, 0, 0);
    *port = 0;
    return OUTPORT_FAILURE;
}
static HRESULT __stdcall PluginGetClassID(void* f, GUID* clsid)
{
    Note(f, FACE_PLUGIN, 15, (ULONG)clsid, 0, 0, 0);
    *clsid = CLSID_TestPlugin;
    return RESULT(FACE_PLUGIN, 15);
}
static HRESULT __stdcall PluginSave(void* f, BYTE** buffer, ULONG* size, ULONG* third, ULONG* fourth)
{
    /* The buffer pointer is then aimed at the static record itself, 56 bytes on 32-bit, so the
       caller must not free it. Those bytes already describe this very Save call. */
    Note(f, FACE_PLUGIN, 16, (ULONG)buffer, (ULONG)size, (ULONG)third, (ULONG)fourth);
    *buffer = (BYTE*)&record;
    *size = sizeof(record);
    *third = 0x33333333;
    *fourth = 0x44444444;
    return RESULT(FACE_PLUGIN, 16);
}
/* Writes *count entries of {index, this plug-in} and advances the cursor. */
typedef struct { ULONG value; void* plugin; } INSTANCEMAP;
static HRESULT __stdcall PluginRestore(void* f, BYTE* data, ULONG* count, INSTANCEMAP** map)
{
    Note(f, FACE_PLUGIN, 17, (ULONG)data, (ULONG)count, (ULONG)map, 0);
    /* A count of 3 writes values 0x100, 0x101 and 0x102 and leaves the cursor three entries on.
       The count itself is not lowered, and data is recorded but not read. */
    for (ULONG i = 0; i < *count; ++i) {
        (*map)->value = 0x100 + i;
        (*map)->plugin = f;
        /* Each entry carries its own reference, so a count of 3 means three releases for the host. */
        AddRefPlugin(FromFace(f, FACE_PLUGIN));
        ++*map;
    }
    return RESULT(FACE_PLUGIN, 17);
}
/* An advised sink hears from the plug-in at once: event 0x30000000 with
   the Advise slot. */
typedef struct {
    /* Skips the three IUnknown slots, which puts OnEvent at slot 3. */
    Method slots[3];
    HRESULT(__stdcall* OnEvent)(void*, ULONG, ULONG, void*);
} SinkTable;
typedef struct { const SinkTable* table; } Sink;
static HRESULT Advised(void* f, ULONG face, ULONG slot, Sink* sink, void* cookie, void** handle)
{
    /* Recorded before the sink is told, so the sink already finds the Advise in the record. A
       plug-in method it calls from inside the event would overwrite it. */
    Note(f, face, slot, (ULONG)sink, (ULONG)cookie, (ULONG)handle, 0);
    if (sink != 0) {
        /* In __stdcall order: the sink as the interface pointer, the event, the slot number and
           the cookie. A null sink skips the event but still gets the normal result. */
        const ULONG words[4] = {(ULONG)sink, 0x30000000UL, slot, (ULONG)cookie};
        CallMisaligned((const void*)sink->table->OnEvent, 4, words);
    }
    return RESULT(face, slot);
}
static HRESULT __stdcall PluginAdvise(void* f, Sink* sink, void* cookie, void** handle)
{
    *handle = (void*)0x4A4D;
    /* The handle is stored before this call, so it is already set when the sink hears the event. */
    return Advised(f, FACE_PLUGIN, 18, sink, cookie, handle);
}
RECORD1(FACE_PLUGIN, 19, PluginUnadvise, void*)

static const void* const pluginTable[] = {
    PluginQueryInterface, PluginAddRef, PluginRelease, PluginInitialize, PluginGetInfo, PluginGetExtraInfo,
    PluginGetStatus, PluginGetEngine, PluginIsLoadable, PluginLoad, PluginUnload, PluginStart, PluginStop,
    PluginGetInport, PluginGetOutport, PluginGetClassID, PluginSave, PluginRestore, PluginAdvise,
    PluginUnadvise,
};

/* ---- IPluginParameterSet: _PARAM_VALUE (a 32-bit union) by value is a word ---- */

RECORD1(FACE_PARAMS, 3, ParamsGetParameterSetInfo, void*)
RECORD_GUID(FACE_PARAMS, 4, ParamsGetParameterSetExtraInfo)
RECORD2(FACE_PARAMS, 5, ParamsGetInfo, ULONG, void*)
static HRESULT __stdcall ParamsGetExtraInfo(void* f, ULONG index, GUID id, ULONG size, BYTE* buffer)
{
    /* Here the index takes the first word, so size and buffer move to the second and third; the
       GUID goes to its own field. */
    Note(f, FACE_PARAMS, 6, index, size, (ULONG)buffer, 0);
    record.guid = id;
    return RESULT(FACE_PARAMS, 6);
}
/* The slot number given to each of these lines must equal the method's position in paramsTable, or
   the record would name the wrong slot. */
RECORD2(FACE_PARAMS, 7, ParamsGetAutomation, ULONG, void*)
RECORD2(FACE_PARAMS, 8, ParamsSetAutomation, ULONG, void*)
RECORD2(FACE_PARAMS, 9, ParamsGetStatus, ULONG, void*)
RECORD2(FACE_PARAMS, 10, ParamsGetName, ULONG, void*)
RECORD2(FACE_PARAMS, 11, ParamsGetHelp, ULONG, void*)
RECORD2(FACE_PARAMS, 12, ParamsGetLimits, ULONG, void*)
RECORD2(FACE_PARAMS, 13, ParamsGetDefaultValue, ULONG, void*)
static HRESULT __stdcall ParamsGetValue(void* f, ULONG index, float* value)
{
    /* The value stored next is a quarter of the index, exact in binary for small indexes: index 3
       gives 0.75. */
    Note(f, FACE_PARAMS, 14, index, (ULONG)value, 0, 0);
    *value = 0.25f * (float)index;
    return RESULT(FACE_PARAMS, 14);
}
/* The value is taken as a raw word so that its bits are recorded unchanged: 1.0f arrives as
   0x3F800000. Declared as a float, it would be converted by the macro's cast, and 0.75 would
   become 0. */
RECORD2(FACE_PARAMS, 15, ParamsSetValue, ULONG, ULONG)
RECORD2(FACE_PARAMS, 16, ParamsGetDisplay, ULONG, void*)
RECORD3(FACE_PARAMS, 17, ParamsGetDisplayFromValue, ULONG, ULONG, void*)
static HRESULT __stdcall ParamsAdvise(void* f, Sink* sink, void* cookie, void** handle)
{
    return Advised(f, FACE_PARAMS, 18, sink, cookie, handle);
}
RECORD1(FACE_PARAMS, 19, ParamsUnadvise, void*)

static const void* const paramsTable[] = {
    ParamsQueryInterface, ParamsAddRef, ParamsRelease, ParamsGetParameterSetInfo,
    ParamsGetParameterSetExtraInfo, ParamsGetInfo, ParamsGetExtraInfo, ParamsGetAutomation,
    ParamsSetAutomation, ParamsGetStatus, ParamsGetName, ParamsGetHelp, ParamsGetLimits,
    ParamsGetDefaultValue, ParamsGetValue, ParamsSetValue, ParamsGetDisplay, ParamsGetDisplayFromValue,
    ParamsAdvise, ParamsUnadvise,
};

/* ---- IPluginPort: the plug-in's one inport ---- */

static HRESULT __stdcall PortGetPlugin(void* f, void** plugin)
{
    /* Goes from the third face back to the object, then hands out its first face with a reference
       for the caller. */
    Plugin* p = FromFace(f, FACE_PORT);
    Note(f, FACE_PORT, 3, (ULONG)plugin, 0, 0, 0);
    *plugin = &p->pluginFace;
    AddRefPlugin(p);
    return RESULT(FACE_PORT, 3);
}
RECORD1(FACE_PORT, 4, PortGetInfo, void*)
RECORD_GUID(FACE_PORT, 5, PortGetExtraInfo)
static HRESULT __stdcall PortGetID(void* f, ULONG* id)
{
    Note(f, FACE_PORT, 6, (ULONG)id, 0, 0, 0);
    *id = 0x1D;
    return RESULT(FACE_PORT, 6);
}
RECORD1(FACE_PORT, 7, PortConnect, void*)
RECORD1(FACE_PORT, 8, PortReceive, void*)
RECORD1(FACE_PORT, 9, PortDisconnect, void*)
static HRESULT __stdcall PortGetConnectedPort(void* f, ULONG index, void** port)
{
    /* The port names itself as its peer for any index, and the caller gets a reference to release. */
    Note(f, FACE_PORT, 10, index, (ULONG)port, 0, 0);
    *port = f;
    AddRefPlugin(FromFace(f, FACE_PORT));
    return RESULT(FACE_PORT, 10);
}
static HRESULT __stdcall PortAdvise(void* f, Sink* sink, void* cookie, void** handle)
{
    /* The port's Advise is slot 11, not 18, so the event's slot word tells the sink which kind of
       face it was advised on. */
    return Advised(f, FACE_PORT, 11, sink, cookie, handle);
}
RECORD1(FACE_PORT, 12, PortUnadvise, void*)

static const void* const portTable[] = {
    PortQueryInterface, PortAddRef, PortRelease, PortGetPlugin, PortGetInfo, PortGetExtraInfo, PortGetID,
    PortConnect, PortReceive, PortDisconnect, PortGetConnectedPort, PortAdvise, PortUnadvise,
};

/* ---- Exports ---- */

/* A new plug-in object with one reference for the caller. */
__declspec(dllexport) HRESULT __stdcall CreatePlugin(void** out)
{
    Plugin* p = (Plugin*)malloc(sizeof(Plugin));
    *out = 0;
    /* This is the value of E_OUTOFMEMORY. The out pointer is already null by now, and the object
       count has not been raised. */
    if (!p) return (HRESULT)0x8007000EL;
    /* malloc does not clear memory, so every field is set here; a stray engine pointer would be
       released later. */
    p->pluginFace = pluginTable;
    p->paramsFace = paramsTable;
    p->portFace = portTable;
    p->refs = 1;
    p->engine = 0;
    /* Paired with the decrement in ReleasePlugin. */
    InterlockedIncrement(&record.objects);
    *out = &p->pluginFace;
    return 0;
}

/* Returns the live record, not a copy: later calls change it under the reader, and the pointer is
   good only while the library stays loaded. */
__declspec(dllexport) PLUGIN_RECORD* __stdcall PluginRecord(void) { return &record; }

int __stdcall DllMain(void* module, unsigned long reason, void* reserved)
{
    (void)module;
    (void)reason;
    (void)reserved;
    /* A nonzero answer lets the load go ahead. Nothing needs setting up, since the record starts
       zeroed. */
    return 1;
}
