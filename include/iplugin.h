// The effects plug-in system: the interfaces that plug-in libraries, engine
// providers, the plug-in host and its clients implement or call, their
// identifiers, the records that cross them and the event codes of
// IPluginNotifySink. Plug-in libraries are 32-bit PE modules built by other
// compilers: every table below is a table of __stdcall methods in exactly
// this slot order, and every record has the byte size that the request
// protocol and the modules expect.
//
// Reference rules: an interface returned through an out-parameter carries
// one reference for the receiver; an interface passed in is borrowed for the
// call; Advise handles are opaque and go back only to the matching Unadvise.
// GUID parameters declared as `GUID` are passed as a 16-byte value.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "tvchar.h"
#include "tvids.h"
#include "tvunknown.h"

// Identifiers that tvids.h does not already define (it holds CLSID_FXH,
// IID_IPluginManager, IID_IPluginContainer, IID_IPluginParameterSet,
// IID_IPluginEngine, IID_IPluginNotifySink, IID_ICallbackManager, IID_INotify).
TV_DEFINE_GUID(IID_IFXHDriver, 0x2789F200, 0xE2DC, 0x11D2, 0xB0, 0xCA, 0x00, 0x00, 0xE8, 0x4E, 0x5B, 0x10);
TV_DEFINE_GUID(IID_IFXHOSSrv, 0x68769021, 0x1BEF, 0x11D2, 0xAB, 0x81, 0x00, 0x60, 0x97, 0x0D, 0xB0, 0x11);
TV_DEFINE_GUID(IID_IPlugin, 0x027A1620, 0x1A5A, 0x11D2, 0x88, 0xDD, 0x00, 0xA0, 0x24, 0xD1, 0x3C, 0xE1);
TV_DEFINE_GUID(IID_IPluginPort, 0x083474C0, 0x1A5A, 0x11D2, 0x88, 0xDD, 0x00, 0xA0, 0x24, 0xD1, 0x3C, 0xE1);
TV_DEFINE_GUID(IID_IPluginIOEngine, 0x0BB2D6C0, 0x5F5E, 0x11D2, 0xAB, 0x81, 0x00, 0x60, 0x97, 0x0D, 0xB0, 0x11);
TV_DEFINE_GUID(IID_IPluginIOBackDoor, 0x0BB7A130, 0x3018, 0x11D3, 0x86, 0x89, 0x00, 0x00, 0xE8, 0x4E, 0x5B, 0x10);

// ---------------------------------------------------------------------------
// Enumerations (32-bit words).

enum PLUGIN_ATTRIB : LONG {
    PLUGIN_ATTRIB_PUBLIC = 0,   // listed publicly; shown by the manager's enumerations
    PLUGIN_ATTRIB_PRIVATE = 1,  // hidden from both enumerations
};
static_assert(sizeof(PLUGIN_ATTRIB) == 4, "PLUGIN_ATTRIB is a 32-bit word");

// Values owned by plug-ins and engines; the host only passes them through.
typedef LONG _PLUGIN_STATUS;
typedef LONG _PARAM_STATUS;
typedef LONG _FXINSTRFIELD;
typedef LONG _FXTRAMMODE;

// Events sent to IPluginNotifySink::OnEvent.
enum : ULONG {
    FXHEVENT_LOADED_CHANGED = 1,          // the set of loaded plug-ins changed
    FXHEVENT_ENGINES_CHANGED = 2,         // the set of registered engines changed
    FXHEVENT_LIBRARY_SYNCED = 4,          // available plug-ins and presets rebuilt from the registry
    FXHEVENT_BEFORE_UNLOAD = 8,           // a plug-in is about to be unloaded or restored
    FXHEVENT_PARAM_CHANGED = 0x30000000,  // a parameter value changed; param = its index
};
// Params of FXHEVENT_LOADED_CHANGED and FXHEVENT_BEFORE_UNLOAD.
enum : ULONG {
    FXHEVENT_PARAM_LOAD = 0,       // a load, or an unload of all plug-ins of an engine
    FXHEVENT_PARAM_PLUGIN = 1,     // one plug-in
    FXHEVENT_PARAM_RESTORE = 2,    // a restore
    FXHEVENT_PARAM_CONTAINER = 3,  // a container
};

// ---------------------------------------------------------------------------
// Records. The host copies them whole and reads no field of the opaque ones.

#pragma pack(push, 1)

typedef struct _ENGINE_INFO {
    BYTE Data[2176];
} ENGINE_INFO;
typedef struct _PLUGIN_INFO {
    BYTE Data[2472];
} PLUGIN_INFO;
typedef struct _PORT_INFO {
    BYTE Data[24];
} PORT_INFO;
typedef struct _PARAMSET_INFO {
    BYTE Data[16];
} PARAMSET_INFO;
typedef struct _PARAM_INFO {
    BYTE Data[8];
} PARAM_INFO;
typedef struct _PARAM_AUTOMATION {
    BYTE Data[24];
} PARAM_AUTOMATION;
typedef struct _PARAM_LIMITS {
    BYTE Data[16];
} PARAM_LIMITS;
typedef struct _tvlocdisp {
    BYTE Data[52];
} tvlocdisp;
typedef struct _ioparam_info {
    BYTE Data[160];
} ioparam_info;
typedef struct _FXINSTR {
    BYTE Data[10];
} FXINSTR;

// A parameter value: a 32-bit float or a 32-bit integer.
typedef union _PARAM_VALUE {
    float f;
    LONG l;
} PARAM_VALUE;

// A system preset description, built by the plug-in manager.
typedef struct _PRESET_INFO {
    GUID PluginClass;  // plug-in class the preset belongs to
    GUID PresetClass;  // the preset's own class id (its registry subkey name)
    GUID Extra;        // further GUID of the preset
    CHAR Name[128];    // 8-bit text, NUL-terminated
    ULONG DataSize;    // size in bytes of the preset data
} PRESET_INFO;

#pragma pack(pop)

class IPlugin;

// One entry of the instance map that IPlugin::Restore fills.
typedef struct _PLUGIN_INSTANCEMAP {
    ULONG Value;  // written by the plug-in
    IPlugin* Plugin;
} PLUGIN_INSTANCEMAP;

static_assert(sizeof(_ENGINE_INFO) == 2176, "_ENGINE_INFO is 2176 bytes");
static_assert(sizeof(_PLUGIN_INFO) == 2472, "_PLUGIN_INFO is 2472 bytes");
static_assert(sizeof(_PORT_INFO) == 24, "_PORT_INFO is 24 bytes");
static_assert(sizeof(_PARAMSET_INFO) == 16, "_PARAMSET_INFO is 16 bytes");
static_assert(sizeof(_PARAM_INFO) == 8, "_PARAM_INFO is 8 bytes");
static_assert(sizeof(_PARAM_AUTOMATION) == 24, "_PARAM_AUTOMATION is 24 bytes");
static_assert(sizeof(_PARAM_LIMITS) == 16, "_PARAM_LIMITS is 16 bytes");
static_assert(sizeof(_PARAM_VALUE) == 4, "_PARAM_VALUE is 4 bytes");
static_assert(sizeof(_tvlocdisp) == 52, "_tvlocdisp is 52 bytes");
static_assert(sizeof(_ioparam_info) == 160, "_ioparam_info is 160 bytes");
static_assert(sizeof(_FXINSTR) == 10, "_FXINSTR is 10 bytes");
static_assert(sizeof(_PRESET_INFO) == 180, "_PRESET_INFO is 180 bytes");
static_assert(offsetof(_PRESET_INFO, PresetClass) == 16, "_PRESET_INFO layout");
static_assert(offsetof(_PRESET_INFO, Extra) == 32, "_PRESET_INFO layout");
static_assert(offsetof(_PRESET_INFO, Name) == 48, "_PRESET_INFO layout");
static_assert(offsetof(_PRESET_INFO, DataSize) == 176, "_PRESET_INFO layout");
TV_I386_ASSERT(sizeof(_PLUGIN_INSTANCEMAP) == 8, "_PLUGIN_INSTANCEMAP entry is 8 bytes");
TV_I386_ASSERT(offsetof(_PLUGIN_INSTANCEMAP, Plugin) == 4, "_PLUGIN_INSTANCEMAP layout");

// ---------------------------------------------------------------------------
// Interfaces implemented by clients of the host.

class IPluginNotifySink : public ITvUnknown {
public:
    // The cookie is the one given at Advise.
    virtual HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG param, void* cookie) = 0;  // 3
};

// Called by the host's timer service with the context given at scheduling.
class ITimerCallback : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE OnTimer(void* context) = 0;  // 3
};

// ---------------------------------------------------------------------------
// Interfaces implemented by engine providers (the engines' plug-in face).

class IPluginEngine : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetInfo(_ENGINE_INFO* info) = 0;                      // 3
    virtual HRESULT STDMETHODCALLTYPE GetExtraInfo(GUID id, ULONG size, BYTE* buffer) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE Lock() = 0;                                           // 5
    virtual HRESULT STDMETHODCALLTYPE Unlock() = 0;                                         // 6
};

class IPluginManager;
class IPluginPort;
class IFXHOSSrv;

// ---------------------------------------------------------------------------
// Interfaces implemented by plug-in libraries.

class IPlugin : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Initialize(IFXHOSSrv* services, IPluginManager* manager) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE GetInfo(_PLUGIN_INFO* info) = 0;                               // 4
    virtual HRESULT STDMETHODCALLTYPE GetExtraInfo(GUID id, ULONG size, BYTE* buffer) = 0;           // 5
    virtual HRESULT STDMETHODCALLTYPE GetStatus(_PLUGIN_STATUS* status) = 0;                         // 6
    virtual HRESULT STDMETHODCALLTYPE GetEngine(IPluginEngine** engine) = 0;                         // 7
    // S_OK when the plug-in can run on that engine.
    virtual HRESULT STDMETHODCALLTYPE IsLoadable(IPluginEngine* engine) = 0;                              // 8
    virtual HRESULT STDMETHODCALLTYPE Load(IPluginEngine* engine) = 0;                                    // 9
    virtual HRESULT STDMETHODCALLTYPE Unload() = 0;                                                       // 10
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;                                                        // 11
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;                                                         // 12
    virtual HRESULT STDMETHODCALLTYPE GetInport(ULONG index, IPluginPort** port) = 0;                     // 13
    virtual HRESULT STDMETHODCALLTYPE GetOutport(ULONG index, IPluginPort** port) = 0;                    // 14
    virtual HRESULT STDMETHODCALLTYPE GetClassID(GUID* clsid) = 0;                                        // 15
    virtual HRESULT STDMETHODCALLTYPE Save(BYTE** buffer, ULONG* size, ULONG* third, ULONG* fourth) = 0;  // 16
    // The plug-in writes instance-map entries at *map and advances it.
    virtual HRESULT STDMETHODCALLTYPE Restore(BYTE* data, ULONG* count, _PLUGIN_INSTANCEMAP** map) = 0;  // 17
    virtual HRESULT STDMETHODCALLTYPE Advise(IPluginNotifySink* sink, void* cookie, void** handle) = 0;  // 18
    virtual HRESULT STDMETHODCALLTYPE Unadvise(void* handle) = 0;                                        // 19
};

class IPluginContainer : public IPlugin {
public:
    virtual HRESULT STDMETHODCALLTYPE AddPlugin(IPlugin* plugin) = 0;     // 20
    virtual HRESULT STDMETHODCALLTYPE RemovePlugin(IPlugin* plugin) = 0;  // 21
    // The index-th member.
    virtual HRESULT STDMETHODCALLTYPE GetPlugins(ULONG index, IPlugin** plugin) = 0;         // 22
    virtual HRESULT STDMETHODCALLTYPE CreateInportBridge(GUID id, IPluginPort** port) = 0;   // 23
    virtual HRESULT STDMETHODCALLTYPE CreateOutportBridge(GUID id, IPluginPort** port) = 0;  // 24
    virtual HRESULT STDMETHODCALLTYPE DestroyBridgePort(IPluginPort* port) = 0;              // 25
    virtual HRESULT STDMETHODCALLTYPE GetBridgePort(ULONG index, IPluginPort** port) = 0;    // 26
};

class IPluginPort : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetPlugin(IPlugin** plugin) = 0;                                   // 3
    virtual HRESULT STDMETHODCALLTYPE GetInfo(_PORT_INFO* info) = 0;                                     // 4
    virtual HRESULT STDMETHODCALLTYPE GetExtraInfo(GUID id, ULONG size, BYTE* buffer) = 0;               // 5
    virtual HRESULT STDMETHODCALLTYPE GetID(ULONG* id) = 0;                                              // 6
    virtual HRESULT STDMETHODCALLTYPE Connect(IPluginPort* other) = 0;                                   // 7
    virtual HRESULT STDMETHODCALLTYPE Receive(IPluginPort* other) = 0;                                   // 8
    virtual HRESULT STDMETHODCALLTYPE Disconnect(IPluginPort* other) = 0;                                // 9
    virtual HRESULT STDMETHODCALLTYPE GetConnectedPort(ULONG index, IPluginPort** port) = 0;             // 10
    virtual HRESULT STDMETHODCALLTYPE Advise(IPluginNotifySink* sink, void* cookie, void** handle) = 0;  // 11
    virtual HRESULT STDMETHODCALLTYPE Unadvise(void* handle) = 0;                                        // 12
};

class IPluginParameterSet : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetParameterSetInfo(_PARAMSET_INFO* info) = 0;                     // 3
    virtual HRESULT STDMETHODCALLTYPE GetParameterSetExtraInfo(GUID id, ULONG size, BYTE* buffer) = 0;   // 4
    virtual HRESULT STDMETHODCALLTYPE GetInfo(ULONG index, _PARAM_INFO* info) = 0;                       // 5
    virtual HRESULT STDMETHODCALLTYPE GetExtraInfo(ULONG index, GUID id, ULONG size, BYTE* buffer) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE GetAutomation(ULONG index, _PARAM_AUTOMATION* automation) = 0;     // 7
    virtual HRESULT STDMETHODCALLTYPE SetAutomation(ULONG index, _PARAM_AUTOMATION* automation) = 0;     // 8
    virtual HRESULT STDMETHODCALLTYPE GetStatus(ULONG index, _PARAM_STATUS* status) = 0;                 // 9
    virtual HRESULT STDMETHODCALLTYPE GetName(ULONG index, GUID* name) = 0;                              // 10
    virtual HRESULT STDMETHODCALLTYPE GetHelp(ULONG index, GUID* help) = 0;                              // 11
    virtual HRESULT STDMETHODCALLTYPE GetLimits(ULONG index, _PARAM_LIMITS* limits) = 0;                 // 12
    virtual HRESULT STDMETHODCALLTYPE GetDefaultValue(ULONG index, _PARAM_VALUE* value) = 0;             // 13
    virtual HRESULT STDMETHODCALLTYPE GetValue(ULONG index, _PARAM_VALUE* value) = 0;                    // 14
    virtual HRESULT STDMETHODCALLTYPE SetValue(ULONG index, _PARAM_VALUE value) = 0;                     // 15
    virtual HRESULT STDMETHODCALLTYPE GetDisplay(ULONG index, _tvlocdisp* display) = 0;                  // 16
    virtual HRESULT STDMETHODCALLTYPE GetDisplayFromValue(ULONG index, _PARAM_VALUE value,
                                                          _tvlocdisp* display) = 0;                      // 17
    virtual HRESULT STDMETHODCALLTYPE Advise(IPluginNotifySink* sink, void* cookie, void** handle) = 0;  // 18
    virtual HRESULT STDMETHODCALLTYPE Unadvise(void* handle) = 0;                                        // 19
};

// ---------------------------------------------------------------------------
// Interfaces implemented by the host.

class IPluginManager : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE EnumPluginEngines(ULONG index, _ENGINE_INFO* info,
                                                        IPluginEngine** engine) = 0;                           // 3
    virtual HRESULT STDMETHODCALLTYPE EnumLoadedPlugins(ULONG index, IPlugin** plugin) = 0;                    // 4
    virtual HRESULT STDMETHODCALLTYPE EnumAvailablePlugins(ULONG index, GUID* clsid, _PLUGIN_INFO* info) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE LoadPlugin(GUID clsid, PLUGIN_ATTRIB attrib, IPluginEngine* engine,
                                                 IPlugin** plugin) = 0;             // 6
    virtual HRESULT STDMETHODCALLTYPE UnloadPlugin(IPlugin* plugin) = 0;            // 7
    virtual HRESULT STDMETHODCALLTYPE UnloadAllPlugins(IPluginEngine* engine) = 0;  // 8
    virtual HRESULT STDMETHODCALLTYPE SavePlugin(IPlugin* plugin, ULONG size, BYTE* buffer, ULONG* first,
                                                 ULONG* second) = 0;  // 9
    virtual HRESULT STDMETHODCALLTYPE RestorePlugin(GUID clsid, PLUGIN_ATTRIB attrib, IPluginEngine* engine, BYTE* data,
                                                    IPlugin** plugin, ULONG count,
                                                    _PLUGIN_INSTANCEMAP* map) = 0;                                // 10
    virtual HRESULT STDMETHODCALLTYPE EnumSystemPresets(GUID pluginClass, ULONG index, _PRESET_INFO* info) = 0;   // 11
    virtual HRESULT STDMETHODCALLTYPE GetSystemPreset(GUID preset, ULONG size, BYTE* buffer) = 0;                 // 12
    virtual HRESULT STDMETHODCALLTYPE SetPresetOrdinal(GUID pluginClass, ULONG ordinal, GUID preset) = 0;         // 13
    virtual HRESULT STDMETHODCALLTYPE GetPresetOrdinal(GUID pluginClass, ULONG ordinal, _PRESET_INFO* info) = 0;  // 14
    virtual HRESULT STDMETHODCALLTYPE GetInstanceID(IPlugin* plugin, ULONG* id) = 0;                              // 15
    virtual HRESULT STDMETHODCALLTYPE Advise(IPluginNotifySink* sink, void* cookie, void** handle) = 0;           // 16
    virtual HRESULT STDMETHODCALLTYPE Unadvise(void* handle) = 0;                                                 // 17
};

// The services the host gives every plug-in in IPlugin::Initialize. Slots
// 34-43 take the arguments of the OS services' RIFF helpers of the same
// names. Text of vsprintf is the platform text.
class IFXHOSSrv : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE osCreateCallback(void** handle) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE osScheduleCallback(void* handle, ULONG ms, ITimerCallback* callback,
                                                         void* context) = 0;                         // 4
    virtual HRESULT STDMETHODCALLTYPE osUnscheduleCallback(void* handle) = 0;                        // 5
    virtual HRESULT STDMETHODCALLTYPE osDeleteCallback(void* handle) = 0;                            // 6
    virtual double STDMETHODCALLTYPE acos(double x) = 0;                                             // 7
    virtual double STDMETHODCALLTYPE asin(double x) = 0;                                             // 8
    virtual double STDMETHODCALLTYPE atan(double x) = 0;                                             // 9
    virtual double STDMETHODCALLTYPE atan2(double y, double x) = 0;                                  // 10
    virtual double STDMETHODCALLTYPE cos(double x) = 0;                                              // 11
    virtual double STDMETHODCALLTYPE cosh(double x) = 0;                                             // 12
    virtual double STDMETHODCALLTYPE exp(double x) = 0;                                              // 13
    virtual double STDMETHODCALLTYPE fabs(double x) = 0;                                             // 14
    virtual double STDMETHODCALLTYPE fmod(double x, double y) = 0;                                   // 15
    virtual double STDMETHODCALLTYPE log(double x) = 0;                                              // 16
    virtual double STDMETHODCALLTYPE log10(double x) = 0;                                            // 17
    virtual double STDMETHODCALLTYPE pow(double x, double y) = 0;                                    // 18
    virtual double STDMETHODCALLTYPE sin(double x) = 0;                                              // 19
    virtual double STDMETHODCALLTYPE sinh(double x) = 0;                                             // 20
    virtual double STDMETHODCALLTYPE tan(double x) = 0;                                              // 21
    virtual double STDMETHODCALLTYPE tanh(double x) = 0;                                             // 22
    virtual double STDMETHODCALLTYPE sqrt(double x) = 0;                                             // 23
    virtual double STDMETHODCALLTYPE ceil(double x) = 0;                                             // 24
    virtual double STDMETHODCALLTYPE floor(double x) = 0;                                            // 25
    virtual double STDMETHODCALLTYPE frexp(double x, int* exponent) = 0;                             // 26
    virtual double STDMETHODCALLTYPE ldexp(double x, int exponent) = 0;                              // 27
    virtual double STDMETHODCALLTYPE modf(double x, double* whole) = 0;                              // 28
    virtual double STDMETHODCALLTYPE GetHugeNum() = 0;                                               // 29
    virtual int STDMETHODCALLTYPE finite(double x) = 0;                                              // 30
    virtual int STDMETHODCALLTYPE vsprintf(TVCHAR* buffer, const TVCHAR* format, va_list args) = 0;  // 31
    virtual void* STDMETHODCALLTYPE malloc(ULONG size) = 0;                                          // 32
    virtual HRESULT STDMETHODCALLTYPE free(void* block) = 0;                                         // 33
    virtual HRESULT STDMETHODCALLTYPE rifxFindList(BYTE* container, ULONG formType, ULONG index,
                                                   BYTE** list) = 0;  // 34
    virtual HRESULT STDMETHODCALLTYPE rifxFindChunk(BYTE* container, ULONG code, ULONG index, BYTE** data,
                                                    ULONG* size) = 0;                                          // 35
    virtual HRESULT STDMETHODCALLTYPE rifxReadCLSID(BYTE* at, BYTE** next, ULONG* remaining, GUID* out) = 0;   // 36
    virtual HRESULT STDMETHODCALLTYPE rifxReadDWORD(BYTE* at, BYTE** next, ULONG* remaining, ULONG* out) = 0;  // 37
    virtual HRESULT STDMETHODCALLTYPE rifxOpenList(BYTE* at, ULONG formType, ULONG** sizeField, BYTE** next,
                                                   ULONG* remaining) = 0;  // 38
    virtual HRESULT STDMETHODCALLTYPE rifxCloseList(BYTE* at, ULONG* ownSize, ULONG* parentSize, BYTE** next,
                                                    ULONG* remaining) = 0;  // 39
    virtual HRESULT STDMETHODCALLTYPE rifxOpenChunk(BYTE* at, ULONG code, ULONG** sizeField, BYTE** next,
                                                    ULONG* remaining) = 0;  // 40
    virtual HRESULT STDMETHODCALLTYPE rifxCloseChunk(BYTE* at, ULONG* ownSize, ULONG* parentSize, BYTE** next,
                                                     ULONG* remaining) = 0;  // 41
    virtual HRESULT STDMETHODCALLTYPE rifxWriteDWORD(BYTE* at, ULONG value, ULONG* sizeField, BYTE** next,
                                                     ULONG* remaining) = 0;  // 42
    virtual HRESULT STDMETHODCALLTYPE rifxWriteCLSID(BYTE* at, GUID value, ULONG* sizeField, BYTE** next,
                                                     ULONG* remaining) = 0;  // 43
    // Slot 44: runs the destructor; frees the memory when flags has TV_DELETE_MEMORY.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 44
};
