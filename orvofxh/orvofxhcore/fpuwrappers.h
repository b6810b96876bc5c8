// The wrapper classes of the plug-in call guard. Each keeps its interface
// table(s) first, then the inner pointer, then its own count: FPUPlugin and
// FPUPluginContainer answer IFXHInstance too. The first four wrap plug-in
// objects and save the FPU state around every plug-in method; the others
// wrap host objects handed to plug-ins (the manager, engines, IO engines and
// the notify sinks advised on plug-in objects) and only translate pointers.
#pragma once

#include <cstddef>

#include "fxhwrap.h"

namespace fxh {

// Atomic count changes through the OS services the guard holds (a plain
// atomic change when it holds none).
ULONG GuardIncrement(ULONG* count);
ULONG GuardDecrement(ULONG* count);

// The floating-point bracket of a guarded call. GuardEnter gives the size of
// the stack save area to reserve, or 0 when the call goes straight to the
// plug-in (a nested call on Windows 9x, or no math facet held).
ULONG GuardEnter();
// Saves the state into the area; false when it could not be saved.
bool GuardSave(void* area);
// Restores what GuardSave saved, and ends the outermost call on Windows 9x.
void GuardLeave(void* area, bool saved);

// Runs call() inside the bracket; the save area lives on this stack frame.
template <class F>
inline HRESULT Guarded(F call)
{
    ULONG size = GuardEnter();
    if (size == 0) return call();
    void* area = __builtin_alloca(size);
    bool saved = GuardSave(area);
    HRESULT hr = call();
    GuardLeave(area, saved);
    return hr;
}

// The inner pointer and the wrapper's own count, with the ITvUnknown rules
// shared by every wrapper.
template <class I>
struct WrapperState {
    I* inner;
    ULONG count;

    WrapperState(I* p, BOOL adopt) : inner(p), count(1)
    {
        if (!adopt) inner->AddRef();
    }
    ULONG AddRef()
    {
        GuardIncrement(&count);
        return inner->AddRef();
    }
    ULONG Release(REFIID iid)
    {
        I* p = inner;  // the wrapper may be freed below
        ULONG r = p->Release();
        if (GuardDecrement(&count) != 0) return r;
        RemoveWrapperInterface(p, iid);
        return 0;
    }
};

// After a successful call that returned an interface through *slot: *slot
// becomes its wrapper (GetWrapperInterface). When none can be had, the
// callee's reference is released, *slot becomes null and the result is
// E_OUTOFMEMORY.
HRESULT WrapReturned(REFIID iid, HRESULT hr, void** slot);
template <class T>
inline HRESULT WrapReturned(REFIID iid, HRESULT hr, T** slot)
{
    return WrapReturned(iid, hr, reinterpret_cast<void**>(slot));
}
// Asks the inner object and wraps what it answers.
HRESULT QueryWrapped(ITvUnknown* inner, REFIID iid, void** out);

// An entry that plug-in code calls on its own stack, which Win32 code keeps
// only 4-byte aligned: it realigns whatever this build's flags say.
#define FXH_PLUGIN_ENTRY __attribute__((force_align_arg_pointer))

#define FXH_WRAPPER_UNKNOWN(IIDNAME)                                          \
    ULONG STDMETHODCALLTYPE AddRef() override { return m.AddRef(); }          \
    ULONG STDMETHODCALLTYPE Release() override { return m.Release(IIDNAME); } \
    ITvUnknown* InnerObject() const { return m.inner; }                       \
    ULONG Count() const { return m.count; }                                   \
    ULONG& CountField() { return m.count; }

// IPlugin and IPluginContainer share slots 0-19: one body for both.
template <class I, const GUID& IidRef>
class FPUPluginT : public I, public IFXHInstance {
public:
    FPUPluginT(I* inner, BOOL adopt) : m(inner, adopt) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    FXH_WRAPPER_UNKNOWN(Iid())
    static const GUID& Iid() { return IidRef; }
    // IFXHInstance
    HRESULT STDMETHODCALLTYPE GetInstanceID(void** id) override;
    // IPlugin
    HRESULT STDMETHODCALLTYPE Initialize(IFXHOSSrv* services, IPluginManager* manager) override;
    HRESULT STDMETHODCALLTYPE GetInfo(_PLUGIN_INFO* info) override;
    HRESULT STDMETHODCALLTYPE GetExtraInfo(GUID id, ULONG size, BYTE* buffer) override;
    HRESULT STDMETHODCALLTYPE GetStatus(_PLUGIN_STATUS* status) override;
    HRESULT STDMETHODCALLTYPE GetEngine(IPluginEngine** engine) override;
    HRESULT STDMETHODCALLTYPE IsLoadable(IPluginEngine* engine) override;
    HRESULT STDMETHODCALLTYPE Load(IPluginEngine* engine) override;
    HRESULT STDMETHODCALLTYPE Unload() override;
    HRESULT STDMETHODCALLTYPE Start() override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE GetInport(ULONG index, IPluginPort** port) override;
    HRESULT STDMETHODCALLTYPE GetOutport(ULONG index, IPluginPort** port) override;
    HRESULT STDMETHODCALLTYPE GetClassID(GUID* clsid) override;
    HRESULT STDMETHODCALLTYPE Save(BYTE** buffer, ULONG* size, ULONG* third, ULONG* fourth) override;
    HRESULT STDMETHODCALLTYPE Restore(BYTE* data, ULONG* count, _PLUGIN_INSTANCEMAP** map) override;
    HRESULT STDMETHODCALLTYPE Advise(IPluginNotifySink* sink, void* cookie, void** handle) override;
    HRESULT STDMETHODCALLTYPE Unadvise(void* handle) override;

protected:
    WrapperState<I> m;
};

extern template class FPUPluginT<IPlugin, IID_IPlugin>;
extern template class FPUPluginT<IPluginContainer, IID_IPluginContainer>;

class FPUPlugin final : public FPUPluginT<IPlugin, IID_IPlugin> {
public:
    FPUPlugin(IPlugin* inner, BOOL adopt) : FPUPluginT<IPlugin, IID_IPlugin>(inner, adopt) {}
};

class FPUPluginContainer final : public FPUPluginT<IPluginContainer, IID_IPluginContainer> {
public:
    FPUPluginContainer(IPluginContainer* inner, BOOL adopt)
        : FPUPluginT<IPluginContainer, IID_IPluginContainer>(inner, adopt)
    {}
    HRESULT STDMETHODCALLTYPE AddPlugin(IPlugin* plugin) override;
    HRESULT STDMETHODCALLTYPE RemovePlugin(IPlugin* plugin) override;
    HRESULT STDMETHODCALLTYPE GetPlugins(ULONG index, IPlugin** plugin) override;
    HRESULT STDMETHODCALLTYPE CreateInportBridge(GUID id, IPluginPort** port) override;
    HRESULT STDMETHODCALLTYPE CreateOutportBridge(GUID id, IPluginPort** port) override;
    HRESULT STDMETHODCALLTYPE DestroyBridgePort(IPluginPort* port) override;
    HRESULT STDMETHODCALLTYPE GetBridgePort(ULONG index, IPluginPort** port) override;
};

class FPUPluginPort final : public IPluginPort {
public:
    FPUPluginPort(IPluginPort* inner, BOOL adopt) : m(inner, adopt) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return QueryWrapped(m.inner, iid, out);
    }
    FXH_WRAPPER_UNKNOWN(IID_IPluginPort)
    HRESULT STDMETHODCALLTYPE GetPlugin(IPlugin** plugin) override;
    HRESULT STDMETHODCALLTYPE GetInfo(_PORT_INFO* info) override;
    HRESULT STDMETHODCALLTYPE GetExtraInfo(GUID id, ULONG size, BYTE* buffer) override;
    HRESULT STDMETHODCALLTYPE GetID(ULONG* id) override;
    HRESULT STDMETHODCALLTYPE Connect(IPluginPort* other) override;
    HRESULT STDMETHODCALLTYPE Receive(IPluginPort* other) override;
    HRESULT STDMETHODCALLTYPE Disconnect(IPluginPort* other) override;
    HRESULT STDMETHODCALLTYPE GetConnectedPort(ULONG index, IPluginPort** port) override;
    HRESULT STDMETHODCALLTYPE Advise(IPluginNotifySink* sink, void* cookie, void** handle) override;
    HRESULT STDMETHODCALLTYPE Unadvise(void* handle) override;

private:
    WrapperState<IPluginPort> m;
};

class FPUPluginParameterSet final : public IPluginParameterSet {
public:
    FPUPluginParameterSet(IPluginParameterSet* inner, BOOL adopt) : m(inner, adopt) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return QueryWrapped(m.inner, iid, out);
    }
    FXH_WRAPPER_UNKNOWN(IID_IPluginParameterSet)
    HRESULT STDMETHODCALLTYPE GetParameterSetInfo(_PARAMSET_INFO* info) override;
    HRESULT STDMETHODCALLTYPE GetParameterSetExtraInfo(GUID id, ULONG size, BYTE* buffer) override;
    HRESULT STDMETHODCALLTYPE GetInfo(ULONG index, _PARAM_INFO* info) override;
    HRESULT STDMETHODCALLTYPE GetExtraInfo(ULONG index, GUID id, ULONG size, BYTE* buffer) override;
    HRESULT STDMETHODCALLTYPE GetAutomation(ULONG index, _PARAM_AUTOMATION* automation) override;
    HRESULT STDMETHODCALLTYPE SetAutomation(ULONG index, _PARAM_AUTOMATION* automation) override;
    HRESULT STDMETHODCALLTYPE GetStatus(ULONG index, _PARAM_STATUS* status) override;
    HRESULT STDMETHODCALLTYPE GetName(ULONG index, GUID* name) override;
    HRESULT STDMETHODCALLTYPE GetHelp(ULONG index, GUID* help) override;
    HRESULT STDMETHODCALLTYPE GetLimits(ULONG index, _PARAM_LIMITS* limits) override;
    HRESULT STDMETHODCALLTYPE GetDefaultValue(ULONG index, _PARAM_VALUE* value) override;
    HRESULT STDMETHODCALLTYPE GetValue(ULONG index, _PARAM_VALUE* value) override;
    HRESULT STDMETHODCALLTYPE SetValue(ULONG index, _PARAM_VALUE value) override;
    HRESULT STDMETHODCALLTYPE GetDisplay(ULONG index, _tvlocdisp* display) override;
    HRESULT STDMETHODCALLTYPE GetDisplayFromValue(ULONG index, _PARAM_VALUE value, _tvlocdisp* display) override;
    HRESULT STDMETHODCALLTYPE Advise(IPluginNotifySink* sink, void* cookie, void** handle) override;
    HRESULT STDMETHODCALLTYPE Unadvise(void* handle) override;

private:
    WrapperState<IPluginParameterSet> m;
};

class FPUPluginEngine final : public IPluginEngine {
public:
    FPUPluginEngine(IPluginEngine* inner, BOOL adopt) : m(inner, adopt) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return QueryWrapped(m.inner, iid, out);
    }
    FXH_WRAPPER_UNKNOWN(IID_IPluginEngine)
    HRESULT STDMETHODCALLTYPE GetInfo(_ENGINE_INFO* info) override { return m.inner->GetInfo(info); }
    HRESULT STDMETHODCALLTYPE GetExtraInfo(GUID id, ULONG size, BYTE* buffer) override
    {
        return m.inner->GetExtraInfo(id, size, buffer);
    }
    HRESULT STDMETHODCALLTYPE Lock() override { return m.inner->Lock(); }
    HRESULT STDMETHODCALLTYPE Unlock() override { return m.inner->Unlock(); }

private:
    WrapperState<IPluginEngine> m;
};

class FPUPluginIOEngine final : public IPluginIOEngine {
public:
    FPUPluginIOEngine(IPluginIOEngine* inner, BOOL adopt) : m(inner, adopt) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return QueryWrapped(m.inner, iid, out);
    }
    FXH_WRAPPER_UNKNOWN(IID_IPluginIOEngine)
    HRESULT STDMETHODCALLTYPE EnumInputDevices(ULONG index, GUID* first, GUID* second, ULONG* value) override;
    HRESULT STDMETHODCALLTYPE EnumOutputDevices(ULONG index, GUID* first, GUID* second, ULONG* value) override;
    HRESULT STDMETHODCALLTYPE GetDevicePort(const GUID& device, ULONG index, IPluginPort** port) override;
    HRESULT STDMETHODCALLTYPE GetParamInfo(IPluginPort* port, ULONG index, _ioparam_info* info) override;
    HRESULT STDMETHODCALLTYPE SetParam(IPluginPort* port, ULONG index, _PARAM_VALUE value) override;
    HRESULT STDMETHODCALLTYPE GetSystemParam(IPluginPort* port, ULONG index, GUID* id, ULONG* value) override;
    HRESULT STDMETHODCALLTYPE SetSystemParam(IPluginPort* port, ULONG index, ULONG value) override;
    HRESULT STDMETHODCALLTYPE RegisterMasterPatch(IPluginPort* master, IPluginPort* other) override;
    HRESULT STDMETHODCALLTYPE UnregisterMasterPatch(IPluginPort* master, IPluginPort* other) override;

private:
    WrapperState<IPluginIOEngine> m;
};

class FPUPluginManager final : public IPluginManager {
public:
    FPUPluginManager(IPluginManager* inner, BOOL adopt) : m(inner, adopt) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return QueryWrapped(m.inner, iid, out);
    }
    FXH_WRAPPER_UNKNOWN(IID_IPluginManager)
    HRESULT STDMETHODCALLTYPE EnumPluginEngines(ULONG index, _ENGINE_INFO* info, IPluginEngine** engine) override;
    HRESULT STDMETHODCALLTYPE EnumLoadedPlugins(ULONG index, IPlugin** plugin) override;
    HRESULT STDMETHODCALLTYPE EnumAvailablePlugins(ULONG index, GUID* clsid, _PLUGIN_INFO* info) override;
    HRESULT STDMETHODCALLTYPE LoadPlugin(GUID clsid, PLUGIN_ATTRIB attrib, IPluginEngine* engine,
                                         IPlugin** plugin) override;
    HRESULT STDMETHODCALLTYPE UnloadPlugin(IPlugin* plugin) override;
    HRESULT STDMETHODCALLTYPE UnloadAllPlugins(IPluginEngine* engine) override;
    HRESULT STDMETHODCALLTYPE SavePlugin(IPlugin* plugin, ULONG size, BYTE* buffer, ULONG* first,
                                         ULONG* second) override;
    HRESULT STDMETHODCALLTYPE RestorePlugin(GUID clsid, PLUGIN_ATTRIB attrib, IPluginEngine* engine, BYTE* data,
                                            IPlugin** plugin, ULONG count, _PLUGIN_INSTANCEMAP* map) override;
    HRESULT STDMETHODCALLTYPE EnumSystemPresets(GUID pluginClass, ULONG index, _PRESET_INFO* info) override;
    HRESULT STDMETHODCALLTYPE GetSystemPreset(GUID preset, ULONG size, BYTE* buffer) override;
    HRESULT STDMETHODCALLTYPE SetPresetOrdinal(GUID pluginClass, ULONG ordinal, GUID preset) override;
    HRESULT STDMETHODCALLTYPE GetPresetOrdinal(GUID pluginClass, ULONG ordinal, _PRESET_INFO* info) override;
    HRESULT STDMETHODCALLTYPE GetInstanceID(IPlugin* plugin, ULONG* id) override;
    HRESULT STDMETHODCALLTYPE Advise(IPluginNotifySink* sink, void* cookie, void** handle) override;
    HRESULT STDMETHODCALLTYPE Unadvise(void* handle) override;

private:
    WrapperState<IPluginManager> m;
};

// A notify sink advised on a plug-in object (a plug-in, container, port or
// parameter set). The sinks are host code built for the i386 ABI (the room
// effects, the event forwarding, the audio driver's clients), which assumes
// 16-byte frames; the plug-in calls them on its own stack, so every method
// here realigns before the sink runs. The wrapper holds a reference on the
// sink; the plug-in's Unadvise releases the wrapper it was given.
class FPUPluginNotifySink final : public IPluginNotifySink {
public:
    FPUPluginNotifySink(IPluginNotifySink* inner, BOOL adopt) : m(inner, adopt) {}
    FXH_PLUGIN_ENTRY HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    FXH_PLUGIN_ENTRY ULONG STDMETHODCALLTYPE AddRef() override { return m.AddRef(); }
    FXH_PLUGIN_ENTRY ULONG STDMETHODCALLTYPE Release() override { return m.Release(IID_IPluginNotifySink); }
    FXH_PLUGIN_ENTRY HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG param, void* cookie) override
    {
        return m.inner->OnEvent(event, param, cookie);
    }
    ITvUnknown* InnerObject() const { return m.inner; }
    ULONG Count() const { return m.count; }
    ULONG& CountField() { return m.count; }

private:
    WrapperState<IPluginNotifySink> m;
};

#undef FXH_WRAPPER_UNKNOWN

// Fields in order: table(s), inner, count.
TV_I386_ASSERT(sizeof(FPUPlugin) == 16 && sizeof(FPUPluginContainer) == 16,
               "plug-in wrappers: two tables, inner, count");
TV_I386_ASSERT(sizeof(FPUPluginPort) == 12 && sizeof(FPUPluginParameterSet) == 12 && sizeof(FPUPluginEngine) == 12 &&
                   sizeof(FPUPluginIOEngine) == 12 && sizeof(FPUPluginManager) == 12 &&
                   sizeof(FPUPluginNotifySink) == 12,
               "wrappers: table, inner, count");

}  // namespace fxh
