/* The gain/echo effects plug-in, as a plug-in library builds it (i686
   mingw, no C runtime but msvcrt's malloc and kernel32's interlocked
   counts, which the host's loader binds to its own routines).

   One object with an IPlugin, an IPluginParameterSet, an ITimerCallback
   and an IFXEngineCallbackSink face. Loaded on an engine that answers
   IFXEngine, it loads a program there whose code (OnCallback) runs the
   gain/echo effect of gainecho.c on the engine's blocks, with its three
   parameters in the program's registers; a parameter change reaches the
   registers and every advised sink (event 0x30000000; the plug-in's and
   the parameter set's Advise fill one list, each sink asked for
   IPluginNotifySink first). Save writes a LIST "FXHP" of a "pinf" chunk
   {class id, gain, delay, feedback} with the host's RIFF helpers, and
   Restore reads it back.

   Every call it makes into the host goes through CallMisaligned, with its
   stack at 4 mod 16 at the call instruction, as a Win32 compiler may leave
   it: the services (math, print, heap, timers, RIFF helpers), the manager,
   the engine's wrapper and the effects engine, the advised notify sinks
   (QueryInterface and AddRef at Advise, OnEvent, Release at Unadvise)
   and the unload callback. GainEchoRecord tells the test what came back. */
#include "../orvofxhcore/modules/misaligned.h"
#include "../orvofxhcore/modules/plugin_abi.h"
#include "gainecho.h"

typedef unsigned int size_t;
typedef unsigned short WCHAR16;

__declspec(dllimport) void* __cdecl malloc(size_t size);
__declspec(dllimport) void __cdecl free(void* p);
__declspec(dllimport) long __stdcall InterlockedIncrement(volatile long* p);
__declspec(dllimport) long __stdcall InterlockedDecrement(volatile long* p);

/* {9E0A1F51-3C2B-4D7A-8E61-5A2F0C7D1B01} */
static const GUID CLSID_GainEcho = {0x9E0A1F51, 0x3C2B, 0x4D7A, {0x8E, 0x61, 0x5A, 0x2F, 0x0C, 0x7D, 0x1B, 0x01}};
static const GUID IID_IUnknown = {0, 0, 0, {0, 0, 0xC0, 0, 0, 0, 0, 0x46}};
static const GUID IID_IPluginParameterSet = {
    0x083474C3, 0x1A5A, 0x11D2, {0x88, 0xDD, 0x00, 0xA0, 0x24, 0xD1, 0x3C, 0xE1}};
static const GUID IID_IPluginNotifySink = {
    0xE91B74C0, 0x1A8C, 0x11D2, {0x88, 0xDD, 0x00, 0xA0, 0x24, 0xD1, 0x3C, 0xE1}};
static const GUID IID_IFXEngine = {0x7A1E0FE0, 0x5C1D, 0x4E0A, {0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01}};

#define E_INVALIDARG ((HRESULT)0x80070057L)
#define PARAM_CHANGED 0x30000000UL
#define FXCALLBACK_PROCESS 1UL
#define FOURCC(a, b, c, d) (((ULONG)(a) << 24) | ((ULONG)(b) << 16) | ((ULONG)(c) << 8) | (ULONG)(d))
#define MAX_SINKS 4

/* What the test reads back (layout shared with it). */
typedef struct {
    ULONG calls;         /* host calls made on the misaligned stack */
    ULONG badStack;      /* of those, calls where it was not 4 mod 16 */
    double root;         /* the services' sqrt(2) */
    WCHAR16 printed[32]; /* the services' vsprintf of "gain %d%%" with 50 */
    long printedLength;
    ULONG heap;         /* the services' malloc gave memory and free S_OK */
    ULONG timerFired;   /* OnTimer calls */
    ULONG instanceId;   /* the manager's GetInstanceID of this plug-in */
    HRESULT engineInfo; /* the engine's GetInfo through the host's wrapper */
    ULONG processed;    /* blocks the engine handed to the program */
    ULONG events;       /* notify-sink calls made */
    ULONG unloadCalls;  /* unload-callback calls made */
    ULONG canUnloadCalls;
    long objects;
} GAINECHO_RECORD;
static GAINECHO_RECORD record;

static void* Slot(void* object, ULONG index) { return ((void* const*)*(void* const*)object)[index]; }

static ULONG Call(const void* fn, ULONG n, const ULONG* words)
{
    ++record.calls;
    ULONG r = (ULONG)CallMisaligned(fn, n, words);
    if ((g_callEsp & 15) != 4) ++record.badStack;
    return r;
}
/* A method of an interface: the object first, then its words. */
static ULONG Method(void* object, ULONG slot, ULONG n, const ULONG* args)
{
    ULONG words[12];
    words[0] = (ULONG)object;
    for (ULONG i = 0; i < n && i < 11; ++i) words[i + 1] = args[i];
    return Call(Slot(object, slot), n + 1, words);
}
#define M0(o, s) Method((o), (s), 0, 0)
#define M(o, s, ...) Method((o), (s), sizeof((ULONG[]){__VA_ARGS__}) / sizeof(ULONG), (ULONG[]){__VA_ARGS__})

static void AddRefOf(void* o) { M0(o, 1); }
static void ReleaseOf(void* o) { M0(o, 2); }

/* ---- The object ---- */

typedef struct {
    void* sink;
    void* cookie;
} Advise;

typedef struct {
    const void* pluginFace;
    const void* paramsFace;
    const void* timerFace;
    const void* codeFace;
    long refs;
    void* services; /* IFXHOSSrv, held */
    void* manager;  /* IPluginManager (the host's wrapper), held */
    void* engine;   /* IPluginEngine (the host's wrapper), held while loaded */
    void* fx;       /* IFXEngine, held while loaded */
    void* program;  /* IFXEngineProgram, held while loaded */
    void* handle;   /* the program's registration */
    void* timer;    /* the services' callback handle */
    float params[GAINECHO_PARAMS];
    Advise sinks[MAX_SINKS];
    ULONG nextHandle;
} Plugin;

enum { FACE_PLUGIN, FACE_PARAMS, FACE_TIMER, FACE_CODE };
static Plugin* FromFace(void* face, int which) { return (Plugin*)((const void**)face - which); }

typedef void(__stdcall* Unloadable)(void* module, void* context);
static void* g_module;
static Unloadable g_unloadable;
static void* g_unloadContext;

static int SameGuid(const GUID* a, const GUID* b)
{
    const ULONG* x = (const ULONG*)a;
    const ULONG* y = (const ULONG*)b;
    return x[0] == y[0] && x[1] == y[1] && x[2] == y[2] && x[3] == y[3];
}
static ULONG FloatBits(float f)
{
    union {
        float f;
        ULONG u;
    } v;
    v.f = f;
    return v.u;
}
static float BitsFloat(ULONG u)
{
    union {
        float f;
        ULONG u;
    } v;
    v.u = u;
    return v.f;
}

static HRESULT QueryFace(Plugin* p, const GUID* iid, void** out)
{
    if (out == 0) return E_POINTER;
    *out = 0;
    if (SameGuid(iid, &IID_IUnknown) || SameGuid(iid, &IID_ITvUnknown) || SameGuid(iid, &IID_IPlugin))
        *out = &p->pluginFace;
    else if (SameGuid(iid, &IID_IPluginParameterSet))
        *out = &p->paramsFace;
    else
        return E_NOINTERFACE;
    Call((const void*)InterlockedIncrement, 1, (ULONG[]){(ULONG)&p->refs});
    return S_OK;
}
static ULONG AddRefPlugin(Plugin* p)
{
    return (ULONG)Call((const void*)InterlockedIncrement, 1, (ULONG[]){(ULONG)&p->refs});
}
static ULONG ReleasePlugin(Plugin* p)
{
    long left = (long)Call((const void*)InterlockedDecrement, 1, (ULONG[]){(ULONG)&p->refs});
    if (left != 0) return (ULONG)left;
    if (p->timer != 0) M(p->services, 6, (ULONG)p->timer); /* osDeleteCallback */
    for (int i = 0; i < MAX_SINKS; ++i)
        if (p->sinks[i].sink != 0) ReleaseOf(p->sinks[i].sink);
    if (p->manager != 0) ReleaseOf(p->manager);
    if (p->services != 0) ReleaseOf(p->services);
    Call((const void*)free, 1, (ULONG[]){(ULONG)p});
    /* The last object gone: the library may be unloaded. */
    if (--record.objects == 0 && g_unloadable != 0) {
        ++record.unloadCalls;
        Call((const void*)g_unloadable, 2, (ULONG[]){(ULONG)g_module, (ULONG)g_unloadContext});
    }
    return 0;
}

UNKNOWN_FACE(Plugin, FACE_PLUGIN)
UNKNOWN_FACE(Params, FACE_PARAMS)
UNKNOWN_FACE(Timer, FACE_TIMER)
UNKNOWN_FACE(Code, FACE_CODE)

/* The parameters reach the program's registers. */
static void WriteRegisters(Plugin* p)
{
    ULONG gprs[GAINECHO_PARAMS];
    for (int i = 0; i < GAINECHO_PARAMS; ++i) gprs[i] = FloatBits(p->params[i]);
    if (p->program != 0) M(p->program, 15, 0, GAINECHO_PARAMS, (ULONG)gprs); /* WriteGPRArray */
}

/* ---- IPlugin ---- */

static HRESULT __stdcall PluginInitialize(void* f, void* services, void* manager)
{
    Plugin* p = FromFace(f, FACE_PLUGIN);
    if (services == 0 || manager == 0) return E_POINTER;
    if (p->services == 0) {
        AddRefOf(services);
        p->services = services;
    }
    if (p->manager == 0) {
        AddRefOf(manager);
        p->manager = manager;
    }
    /* The manager: this plug-in's identity. */
    M(manager, 15, (ULONG)f, (ULONG)&record.instanceId);
    /* Math, print, heap and a timer of the services. */
    const double two = 2.0;
    const ULONG* halves = (const ULONG*)&two;
    ULONG words[3] = {(ULONG)services, halves[0], halves[1]};
    ++record.calls;
    record.root = CallMisalignedDouble(Slot(services, 23), 3, words); /* sqrt */
    if ((g_callEsp & 15) != 4) ++record.badStack;
    static const WCHAR16 format[] = {'g', 'a', 'i', 'n', ' ', '%', 'd', '%', '%', 0};
    ULONG value = 50;
    record.printedLength = (long)M(services, 31, (ULONG)record.printed, (ULONG)format, (ULONG)&value);
    void* block = (void*)M(services, 32, 64); /* malloc */
    record.heap = block != 0 && M(services, 33, (ULONG)block) == S_OK;
    if (p->timer == 0 && M(services, 3, (ULONG)&p->timer) == S_OK)          /* osCreateCallback */
        M(services, 4, (ULONG)p->timer, 0, (ULONG)&p->timerFace, (ULONG)p); /* osScheduleCallback */
    return S_OK;
}
static HRESULT __stdcall PluginGetInfo(void* f, BYTE* info)
{
    (void)f;
    static const WCHAR16 name[] = {'G', 'a', 'i', 'n', '/', 'e', 'c', 'h', 'o', 0};
    for (ULONG i = 0; i < 2472; ++i) info[i] = 0;
    for (ULONG i = 0; i < sizeof(name); ++i) info[i] = ((const BYTE*)name)[i];
    return S_OK;
}
static HRESULT __stdcall PluginGetExtraInfo(void* f, GUID id, ULONG size, BYTE* buffer)
{
    (void)f;
    (void)id;
    (void)size;
    (void)buffer;
    return E_NOTIMPL;
}
static HRESULT __stdcall PluginGetStatus(void* f, long* status)
{
    *status = FromFace(f, FACE_PLUGIN)->program != 0;
    return S_OK;
}
static HRESULT __stdcall PluginGetEngine(void* f, void** engine)
{
    Plugin* p = FromFace(f, FACE_PLUGIN);
    *engine = p->engine;
    if (p->engine == 0) return E_FAIL;
    AddRefOf(p->engine);
    return S_OK;
}
static HRESULT __stdcall PluginIsLoadable(void* f, void* engine)
{
    (void)f;
    return engine != 0 ? S_OK : S_FALSE;
}
static HRESULT __stdcall PluginUnload(void* f);
static HRESULT __stdcall PluginLoad(void* f, void* engine)
{
    Plugin* p = FromFace(f, FACE_PLUGIN);
    if (engine == 0 || p->engine != 0) return E_FAIL;
    AddRefOf(engine);
    p->engine = engine;
    /* The engine, through the host's wrapper. */
    static BYTE info[2176];
    record.engineInfo = (HRESULT)M(engine, 3, (ULONG)info);
    /* Engines that run programs: the effect is one. */
    if (M(engine, 0, (ULONG)&IID_IFXEngine, (ULONG)&p->fx) != S_OK) p->fx = 0;
    if (p->fx != 0) {
        /* The effect is its program: an engine that does not take it (short
           of memory, say) fails the load, which keeps nothing. */
        static const ULONG image[4] = {16, 0x58465654UL, GAINECHO_PARAMS, 24000};
        HRESULT hr = (HRESULT)M(p->fx, 4, (ULONG)image, (ULONG)&p->program);
        if (hr != S_OK) p->program = 0;
        if (p->program != 0) {
            WriteRegisters(p);
            M(p->fx, 17, (ULONG)p->program, FXCALLBACK_PROCESS, (ULONG)&p->codeFace, (ULONG)&p->handle);
            hr = (HRESULT)M0(p->program, 5); /* Start */
        }
        if (hr != S_OK) {
            PluginUnload(f);
            return hr < 0 ? hr : E_FAIL;
        }
    }
    return S_OK;
}
static HRESULT __stdcall PluginUnload(void* f)
{
    Plugin* p = FromFace(f, FACE_PLUGIN);
    if (p->program != 0) {
        M0(p->program, 6);              /* Stop */
        M(p->fx, 18, (ULONG)p->handle); /* UnregisterCallback */
        M(p->fx, 5, (ULONG)p->program); /* Unload */
        ReleaseOf(p->program);
        p->program = 0;
    }
    if (p->fx != 0) ReleaseOf(p->fx);
    p->fx = 0;
    if (p->engine != 0) ReleaseOf(p->engine);
    p->engine = 0;
    return S_OK;
}
static HRESULT __stdcall PluginStart(void* f)
{
    Plugin* p = FromFace(f, FACE_PLUGIN);
    return p->program != 0 ? (HRESULT)M0(p->program, 5) : E_FAIL;
}
static HRESULT __stdcall PluginStop(void* f)
{
    Plugin* p = FromFace(f, FACE_PLUGIN);
    return p->program != 0 ? (HRESULT)M0(p->program, 6) : E_FAIL;
}
static HRESULT __stdcall PluginGetPort(void* f, ULONG index, void** port)
{
    (void)f;
    (void)index;
    *port = 0;
    return E_NOTIMPL;
}
static HRESULT __stdcall PluginGetClassID(void* f, GUID* clsid)
{
    (void)f;
    *clsid = CLSID_GainEcho;
    return S_OK;
}
/* LIST "FXHP" { "pinf" {class id, gain, delay, feedback} }, big-endian,
   written with the services' RIFF helpers into the caller's buffer. */
static HRESULT __stdcall PluginSave(void* f, BYTE** buffer, ULONG* size, ULONG* used, ULONG* fourth)
{
    Plugin* p = FromFace(f, FACE_PLUGIN);
    BYTE* at = *buffer;
    BYTE* next = at;
    ULONG room = *size;
    ULONG* list = 0;
    ULONG* chunk = 0;
    const ULONG* id = (const ULONG*)&CLSID_GainEcho;
    void* s = p->services;
    if (M(s, 38, (ULONG)next, FOURCC('F', 'X', 'H', 'P'), (ULONG)&list, (ULONG)&next, (ULONG)&room) != S_OK ||
        M(s, 40, (ULONG)next, FOURCC('p', 'i', 'n', 'f'), (ULONG)&chunk, (ULONG)&next, (ULONG)&room) != S_OK ||
        /* rifxWriteCLSID takes the GUID by value, as four words. */
        M(s, 43, (ULONG)next, id[0], id[1], id[2], id[3], (ULONG)chunk, (ULONG)&next, (ULONG)&room) != S_OK)
        return E_FAIL;
    for (int i = 0; i < GAINECHO_PARAMS; ++i)
        if (M(s, 42, (ULONG)next, FloatBits(p->params[i]), (ULONG)chunk, (ULONG)&next, (ULONG)&room) != S_OK)
            return E_FAIL;
    if (M(s, 41, (ULONG)next, (ULONG)chunk, (ULONG)list, (ULONG)&next, (ULONG)&room) != S_OK ||
        M(s, 39, (ULONG)next, (ULONG)list, 0, (ULONG)&next, (ULONG)&room) != S_OK)
        return E_FAIL;
    *used = (ULONG)(next - at);
    *fourth = 0;
    return S_OK;
}
static HRESULT __stdcall PluginRestore(void* f, BYTE* data, ULONG* count, void*** map)
{
    Plugin* p = FromFace(f, FACE_PLUGIN);
    if (data == 0 || count == 0 || map == 0) return E_POINTER;
    BYTE* chunk = 0;
    ULONG size = 0;
    GUID clsid;
    if (M(p->services, 35, (ULONG)data, FOURCC('p', 'i', 'n', 'f'), 0, (ULONG)&chunk, (ULONG)&size) != S_OK ||
        M(p->services, 36, (ULONG)chunk, (ULONG)&chunk, (ULONG)&size, (ULONG)&clsid) != S_OK ||
        !SameGuid(&clsid, &CLSID_GainEcho))
        return E_FAIL;
    for (int i = 0; i < GAINECHO_PARAMS; ++i) {
        ULONG bits = 0;
        if (M(p->services, 37, (ULONG)chunk, (ULONG)&chunk, (ULONG)&size, (ULONG)&bits) != S_OK) return E_FAIL;
        p->params[i] = BitsFloat(bits);
    }
    WriteRegisters(p);
    /* One map entry: this plug-in, with a reference. */
    if (*count > 0 && *map != 0) {
        (*map)[0] = (void*)1;
        (*map)[1] = f;
        AddRefPlugin(p);
        *map += 2;
        --*count;
    }
    return S_OK;
}
static HRESULT AdviseSink(Plugin* p, void* sink, void* cookie, void** handle);
static HRESULT UnadviseSink(Plugin* p, void* handle);
/* The plug-in's sinks and its parameter set's are one list. */
static HRESULT __stdcall PluginAdvise(void* f, void* sink, void* cookie, void** handle)
{
    return AdviseSink(FromFace(f, FACE_PLUGIN), sink, cookie, handle);
}
static HRESULT __stdcall PluginUnadvise(void* f, void* handle) { return UnadviseSink(FromFace(f, FACE_PLUGIN), handle); }

static const void* const pluginTable[] = {
    PluginQueryInterface, PluginAddRef,    PluginRelease,   PluginInitialize, PluginGetInfo,
    PluginGetExtraInfo,   PluginGetStatus, PluginGetEngine, PluginIsLoadable, PluginLoad,
    PluginUnload,         PluginStart,     PluginStop,      PluginGetPort,    PluginGetPort,
    PluginGetClassID,     PluginSave,      PluginRestore,   PluginAdvise,     PluginUnadvise,
};

/* ---- IPluginParameterSet: gain, delay (ms), feedback, as floats ---- */

static int Known(ULONG index) { return index < GAINECHO_PARAMS; }
/* The defaults are heard: 0.8 of the signal with an echo 25 ms later. */
static const float kDefaults[GAINECHO_PARAMS] = {0.8f, 25.0f, 0.4f};

static HRESULT __stdcall ParamsInfo(void* f, BYTE* info)
{
    (void)f;
    for (int i = 0; i < 16; ++i) info[i] = 0;
    info[0] = GAINECHO_PARAMS; /* the number of parameters */
    return S_OK;
}
static HRESULT __stdcall ParamsExtraInfo(void* f, GUID id, ULONG size, BYTE* buffer)
{
    (void)f;
    (void)id;
    (void)size;
    (void)buffer;
    return E_NOTIMPL;
}
/* _PARAM_INFO: the type (0: a float) and 0. */
static HRESULT __stdcall ParamsGetInfo(void* f, ULONG index, ULONG* info)
{
    (void)f;
    if (!Known(index)) return E_INVALIDARG;
    info[0] = 0;
    info[1] = 0;
    return S_OK;
}
static HRESULT __stdcall ParamsIndexExtraInfo(void* f, ULONG index, GUID id, ULONG size, BYTE* buffer)
{
    (void)f;
    (void)index;
    (void)id;
    (void)size;
    (void)buffer;
    return E_NOTIMPL;
}
static HRESULT __stdcall ParamsNone(void* f, ULONG index, void* out)
{
    (void)f;
    (void)index;
    (void)out;
    return E_NOTIMPL;
}
/* _PARAM_LIMITS: minimum and maximum as floats, then 0s. */
static HRESULT __stdcall ParamsGetLimits(void* f, ULONG index, float* limits)
{
    static const float lo[GAINECHO_PARAMS] = {0.0f, 0.0f, 0.0f}, hi[GAINECHO_PARAMS] = {4.0f, 500.0f, 0.95f};
    (void)f;
    if (!Known(index)) return E_INVALIDARG;
    limits[0] = lo[index];
    limits[1] = hi[index];
    limits[2] = 0.0f;
    limits[3] = 0.0f;
    return S_OK;
}
static HRESULT __stdcall ParamsGetDefaultValue(void* f, ULONG index, float* value)
{
    (void)f;
    if (!Known(index)) return E_INVALIDARG;
    *value = kDefaults[index];
    return S_OK;
}
static HRESULT __stdcall ParamsGetValue(void* f, ULONG index, float* value)
{
    if (!Known(index)) return E_INVALIDARG;
    *value = FromFace(f, FACE_PARAMS)->params[index];
    return S_OK;
}
static HRESULT __stdcall ParamsSetValue(void* f, ULONG index, ULONG bits)
{
    Plugin* p = FromFace(f, FACE_PARAMS);
    if (!Known(index)) return E_INVALIDARG;
    p->params[index] = BitsFloat(bits);
    WriteRegisters(p);
    for (int i = 0; i < MAX_SINKS; ++i) {
        if (p->sinks[i].sink == 0) continue;
        ++record.events;
        M(p->sinks[i].sink, 3, PARAM_CHANGED, index, (ULONG)p->sinks[i].cookie); /* OnEvent */
    }
    return S_OK;
}
static HRESULT __stdcall ParamsDisplay(void* f, ULONG index, void* display)
{
    (void)f;
    (void)index;
    (void)display;
    return E_NOTIMPL;
}
static HRESULT __stdcall ParamsDisplayFromValue(void* f, ULONG index, ULONG value, void* display)
{
    (void)f;
    (void)index;
    (void)value;
    (void)display;
    return E_NOTIMPL;
}
static HRESULT AdviseSink(Plugin* p, void* sink, void* cookie, void** handle)
{
    if (sink == 0 || handle == 0) return E_POINTER;
    /* The sink is asked for its face (the host's own clients answer no
       query: the answer is not needed). */
    void* face = 0;
    if (M(sink, 0, (ULONG)&IID_IPluginNotifySink, (ULONG)&face) == S_OK && face != 0) ReleaseOf(face);
    for (int i = 0; i < MAX_SINKS; ++i) {
        if (p->sinks[i].sink != 0) continue;
        AddRefOf(sink);
        p->sinks[i].sink = sink;
        p->sinks[i].cookie = cookie;
        *handle = (void*)(ULONG)(i + 1);
        return S_OK;
    }
    return E_OUTOFMEMORY;
}
static HRESULT UnadviseSink(Plugin* p, void* handle)
{
    ULONG i = (ULONG)handle - 1;
    if (i >= MAX_SINKS || p->sinks[i].sink == 0) return E_FAIL;
    ReleaseOf(p->sinks[i].sink);
    p->sinks[i].sink = 0;
    return S_OK;
}
static HRESULT __stdcall ParamsAdvise(void* f, void* sink, void* cookie, void** handle)
{
    return AdviseSink(FromFace(f, FACE_PARAMS), sink, cookie, handle);
}
static HRESULT __stdcall ParamsUnadvise(void* f, void* handle) { return UnadviseSink(FromFace(f, FACE_PARAMS), handle); }

static const void* const paramsTable[] = {
    ParamsQueryInterface,
    ParamsAddRef,
    ParamsRelease,
    ParamsInfo,
    ParamsExtraInfo,
    ParamsGetInfo,
    ParamsIndexExtraInfo,
    ParamsNone /* GetAutomation */,
    ParamsNone /* SetAutomation */,
    ParamsNone /* GetStatus */,
    ParamsNone /* GetName */,
    ParamsNone /* GetHelp */,
    ParamsGetLimits,
    ParamsGetDefaultValue,
    ParamsGetValue,
    ParamsSetValue,
    ParamsDisplay,
    ParamsDisplayFromValue,
    ParamsAdvise,
    ParamsUnadvise,
};

/* ---- ITimerCallback: the timer scheduled at Initialize ---- */

static HRESULT __stdcall TimerOnTimer(void* f, void* context)
{
    (void)f;
    (void)context;
    ++record.timerFired;
    return S_OK;
}
static const void* const timerTable[] = {TimerQueryInterface, TimerAddRef, TimerRelease, TimerOnTimer};

/* ---- IFXEngineCallbackSink: the program's code ---- */

typedef struct {
    float* samples;
    ULONG frames, channels, rate;
    const ULONG* gprs;
    float* tram;
    ULONG tramFrames, tramPosition;
} FXBLOCK;

static HRESULT __stdcall CodeOnCallback(void* f, void* program, ULONG value, FXBLOCK* b)
{
    (void)f;
    (void)program;
    if (value != FXCALLBACK_PROCESS || b == 0) return E_INVALIDARG;
    ++record.processed;
    GainEchoProcess(b->samples, b->frames, b->channels, BitsFloat(b->gprs[GAINECHO_PARAM_GAIN]),
                    GainEchoDelayFrames(BitsFloat(b->gprs[GAINECHO_PARAM_DELAY]), b->rate),
                    BitsFloat(b->gprs[GAINECHO_PARAM_FEEDBACK]), b->tram, b->tramFrames, b->tramPosition);
    return S_OK;
}
static const void* const codeTable[] = {CodeQueryInterface, CodeAddRef, CodeRelease, CodeOnCallback};

/* ---- Exports ---- */

__declspec(dllexport) HRESULT __stdcall DllGetClassObject(const GUID* clsid, const GUID* iid, void** out)
{
    if (out == 0) return E_POINTER;
    *out = 0;
    if (!SameGuid(iid, &IID_IPlugin)) return E_NOINTERFACE;
    if (!SameGuid(clsid, &CLSID_GainEcho)) return CLASS_E_CLASSNOTAVAILABLE;
    Plugin* p = (Plugin*)Call((const void*)malloc, 1, (ULONG[]){sizeof(Plugin)});
    if (p == 0) return E_OUTOFMEMORY;
    BYTE* bytes = (BYTE*)p;
    for (ULONG i = 0; i < sizeof(Plugin); ++i) bytes[i] = 0;
    p->pluginFace = pluginTable;
    p->paramsFace = paramsTable;
    p->timerFace = timerTable;
    p->codeFace = codeTable;
    p->refs = 1;
    for (int i = 0; i < GAINECHO_PARAMS; ++i) p->params[i] = kDefaults[i];
    ++record.objects;
    *out = &p->pluginFace;
    return S_OK;
}

__declspec(dllexport) HRESULT __stdcall DllCanUnloadNow(void)
{
    ++record.canUnloadCalls;
    return record.objects == 0 ? S_OK : S_FALSE;
}

__declspec(dllexport) HRESULT __stdcall DllAdviseIfCanUnload(Unloadable callback, void* context)
{
    g_unloadable = callback;
    g_unloadContext = context;
    return S_OK;
}

__declspec(dllexport) HRESULT __stdcall DllEnumCLSIDs(ULONG index, GUID* clsid)
{
    if (index != 0 || clsid == 0) return E_FAIL;
    *clsid = CLSID_GainEcho;
    return S_OK;
}

__declspec(dllexport) GAINECHO_RECORD* __stdcall GainEchoRecord(void) { return &record; }

int __stdcall DllMain(void* module, unsigned long reason, void* reserved)
{
    (void)reserved;
    if (reason == 1) g_module = module;
    return 1;
}
