// The wrapper methods of the plug-in call guard: plug-in methods run inside
// the floating-point bracket; interface arguments and results are translated
// so that plug-ins see wrappers and the host gets its own objects back.
#include "fpuwrappers.h"

namespace fxh {
namespace {

// An interface argument wrapped for the duration of one call.
template <class T>
class Incoming {
public:
    // m_p is already null here through its member initializer, so a wrap that fails without
    // writing a pointer leaves the destructor nothing to release. The result is kept rather than
    // acted on, since a constructor cannot return it; callers test Failed() before they use Get().
    Incoming(REFIID iid, T* pointer) { m_hr = WrapIncomingInterface(iid, pointer, reinterpret_cast<void**>(&m_p)); }
    ~Incoming()
    {
        // Drops the reference that belongs to this scope. A callee that wants to keep the wrapper
        // after the call must have added its own reference by now.
        if (m_p != nullptr) m_p->Release();
    }
    // A copy would hold the same pointer without a reference of its own, and the two destructors
    // would release it twice.
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;
    bool Failed() const { return FAILED(m_hr); }
    HRESULT Result() const { return m_hr; }
    T* Get() const { return m_p; }

private:
    T* m_p = nullptr;
    HRESULT m_hr;
};

// The result is borrowed: no caller here releases it, and GetEngine adds a reference before
// handing it to the host. It is good for as long as the object behind it is held by someone else.
template <class T>
T* Unwrapped(REFIID iid, T* pointer)
{
    return static_cast<T*>(UnwrapInterface(iid, pointer));
}

// Advise on a plug-in object: the plug-in gets the sink's realigning
// wrapper, which it keeps (with its own reference) until its Unadvise.
template <class I>
HRESULT AdviseWrapped(I* inner, IPluginNotifySink* sink, void* cookie, void** handle)
{
    // The local reference keeps the wrapper alive across the call and goes away on return. If the
    // plug-in refuses the sink and takes no reference, this last Release lets an otherwise unused
    // wrapper be removed.
    Incoming<IPluginNotifySink> wrapped(IID_IPluginNotifySink, sink);
    if (wrapped.Failed()) return wrapped.Result();
    // The handle is the plug-in's own and goes back to the host untranslated, so Unadvise can pass
    // it straight through.
    return Guarded([&] { return inner->Advise(wrapped.Get(), cookie, handle); });
}

}  // namespace

// ---------------------------------------------------------------------------
// FPUPlugin and FPUPluginContainer, slots 0-19.

template <class I, const GUID& IidRef>
HRESULT FPUPluginT<I, IidRef>::QueryInterface(REFIID iid, void** out)
{
    // This face belongs to the wrapper, not to the plug-in, so it is answered before the inner
    // object is asked. The cast matters: IFXHInstance is the second base, so on i386 a wrapper at
    // 0x1000 answers with 0x1004, the address of its second table.
    if (iid == IID_IFXHInstance && out != nullptr) {
        *out = static_cast<IFXHInstance*>(this);
        // Counts on both the wrapper and the inner object, as WrapperState does for every
        // reference; the caller's Release through the returned face undoes both.
        AddRef();
        return S_OK;
    }
    // Any other interface, and also a null out with IID_IFXHInstance, ends up here.
    return QueryWrapped(m.inner, iid, out);
}

// Gives an identity that does not depend on how many wrappers lie in between. If a wrapper W2
// holds a wrapper W1 that holds a plug-in P without IFXHInstance, W2 asks W1, W1 finds no such
// face on P and answers P, and W2 passes P on. The value is for comparing: no reference is added
// for the caller.
template <class I, const GUID& IidRef>
HRESULT FPUPluginT<I, IidRef>::GetInstanceID(void** id)
{
    if (id == nullptr) return E_POINTER;
    IFXHInstance* nested = nullptr;
    // Both tests are needed: a success that leaves the pointer null falls through to the inner
    // pointer as identity, just like a refusal.
    if (SUCCEEDED(m.inner->QueryInterface(IID_IFXHInstance, reinterpret_cast<void**>(&nested))) && nested != nullptr) {
        HRESULT hr = nested->GetInstanceID(id);
        // The query added a reference, which is given back once the answer is in hr; the id itself
        // stays with the caller.
        nested->Release();
        return hr;
    }
    *id = static_cast<IPlugin*>(m.inner);
    return S_OK;
}

template <class I, const GUID& IidRef>
HRESULT FPUPluginT<I, IidRef>::Initialize(IFXHOSSrv* services, IPluginManager* manager)
{
    // The wrapper is made before the bracket is entered, and a failure returns without the plug-in
    // having been called. As a local it outlives the guarded call and is released after the
    // bracket has closed.
    Incoming<IPluginManager> wrapped(IID_IPluginManager, manager);
    if (wrapped.Failed()) return wrapped.Result();
    // services is handed over as it came; the manager is the argument that gets translated.
    return Guarded([&] { return m.inner->Initialize(services, wrapped.Get()); });
}

template <class I, const GUID& IidRef>
HRESULT FPUPluginT<I, IidRef>::GetInfo(_PLUGIN_INFO* info)
{
    // Capturing by reference is enough because Guarded runs the lambda before it returns, on the
    // same thread and with this frame still alive. Nothing may store the lambda for later.
    return Guarded([&] { return m.inner->GetInfo(info); });
}

template <class I, const GUID& IidRef>
HRESULT FPUPluginT<I, IidRef>::GetExtraInfo(GUID id, ULONG size, BYTE* buffer)
{
    return Guarded([&] { return m.inner->GetExtraInfo(id, size, buffer); });
}

template <class I, const GUID& IidRef>
HRESULT FPUPluginT<I, IidRef>::GetStatus(_PLUGIN_STATUS* status)
{
    return Guarded([&] { return m.inner->GetStatus(status); });
}

template <class I, const GUID& IidRef>
HRESULT FPUPluginT<I, IidRef>::GetEngine(IPluginEngine** engine)
{
    HRESULT hr = Guarded([&] { return m.inner->GetEngine(engine); });
    // A failed call or an empty slot is passed back untouched, as there is no reference to
    // exchange.
    if (SUCCEEDED(hr) && engine != nullptr && *engine != nullptr) {
        // The plug-in holds the wrapper it was given; the host gets its own
        // engine back.
        IPluginEngine* returned = *engine;
        IPluginEngine* mapped = Unwrapped(IID_IPluginEngine, returned);
        // The new reference must come before the release. Releasing the wrapper also releases its
        // hold on the host's engine, and if that were the last one, mapped would point to a
        // destroyed object. Should both pointers be the same object, the two calls cancel out.
        mapped->AddRef();
        returned->Release();
        *engine = mapped;
    }
    return hr;
}

template <class I, const GUID& IidRef>
HRESULT FPUPluginT<I, IidRef>::IsLoadable(IPluginEngine* engine)
{
    return Guarded([&] { return m.inner->IsLoadable(engine); });
}

template <class I, const GUID& IidRef>
HRESULT FPUPluginT<I, IidRef>::Load(IPluginEngine* engine)
{
    // The plug-in may keep this wrapper beyond the call with its own reference; GetEngine later
    // turns it back into the host's engine.
    Incoming<IPluginEngine> wrapped(IID_IPluginEngine, engine);
    if (wrapped.Failed()) return wrapped.Result();
    return Guarded([&] { return m.inner->Load(wrapped.Get()); });
}

template <class I, const GUID& IidRef>
HRESULT FPUPluginT<I, IidRef>::Unload()
{
    return Guarded([&] { return m.inner->Unload(); });
}

template <class I, const GUID& IidRef>
HRESULT FPUPluginT<I, IidRef>::Start()
{
    return Guarded([&] { return m.inner->Start(); });
}

template <class I, const GUID& IidRef>
HRESULT FPUPluginT<I, IidRef>::Stop()
{
    return Guarded([&] { return m.inner->Stop(); });
}

template <class I, const GUID& IidRef>
HRESULT FPUPluginT<I, IidRef>::GetInport(ULONG index, IPluginPort** port)
{
    // The guarded call is an argument, so it has finished and the floating-point state is restored
    // before WrapReturned looks at the slot. On success the host receives a wrapper in *port, or
    // null with E_OUTOFMEMORY if none can be had.
    return WrapReturned(IID_IPluginPort, Guarded([&] { return m.inner->GetInport(index, port); }), port);
}

template <class I, const GUID& IidRef>
HRESULT FPUPluginT<I, IidRef>::GetOutport(ULONG index, IPluginPort** port)
{
    return WrapReturned(IID_IPluginPort, Guarded([&] { return m.inner->GetOutport(index, port); }), port);
}

template <class I, const GUID& IidRef>
HRESULT FPUPluginT<I, IidRef>::GetClassID(GUID* clsid)
{
    return Guarded([&] { return m.inner->GetClassID(clsid); });
}

template <class I, const GUID& IidRef>
HRESULT FPUPluginT<I, IidRef>::Save(BYTE** buffer, ULONG* size, ULONG* third, ULONG* fourth)
{
    return Guarded([&] { return m.inner->Save(buffer, size, third, fourth); });
}

template <class I, const GUID& IidRef>
HRESULT FPUPluginT<I, IidRef>::Restore(BYTE* data, ULONG* count, _PLUGIN_INSTANCEMAP** map)
{
    // The start of the range has to be remembered now, because the plug-in moves *map during the
    // call and the old position could not be recovered afterwards.
    _PLUGIN_INSTANCEMAP* first = map != nullptr ? *map : nullptr;
    HRESULT hr = Guarded([&] { return m.inner->Restore(data, count, map); });
    // Without a map, or with a null cursor, there are no entries to translate and the plug-in's
    // result stands.
    if (first == nullptr || map == nullptr) return hr;
    // The plug-in advanced the cursor past the entries it wrote.
    HRESULT wrapped = S_OK;
    // The range is half open: if the plug-in moved the cursor by three entries, those at first,
    // first + 1 and first + 2 are wrapped and the one at *map is left alone. An unmoved cursor
    // gives no pass at all. The loop also runs when hr is a failure, so entries written before the
    // failure are translated too.
    for (_PLUGIN_INSTANCEMAP* e = first; e < *map; ++e) {
        // S_OK is passed in place of hr so that each entry is wrapped whatever Restore returned.
        // The loop goes on after a failure: with three entries and the second one failing, the
        // second becomes null, the first and third are wrapped, and a successful Restore is
        // reported as E_OUTOFMEMORY.
        if (FAILED(WrapReturned(IID_IPlugin, S_OK, &e->Plugin))) wrapped = E_OUTOFMEMORY;
    }
    // The plug-in's own result unless an entry could not be wrapped.
    return SUCCEEDED(hr) && FAILED(wrapped) ? wrapped : hr;
}

template <class I, const GUID& IidRef>
HRESULT FPUPluginT<I, IidRef>::Advise(IPluginNotifySink* sink, void* cookie, void** handle)
{
    return AdviseWrapped(m.inner, sink, cookie, handle);
}

template <class I, const GUID& IidRef>
HRESULT FPUPluginT<I, IidRef>::Unadvise(void* handle)
{
    // The handle is the one the plug-in gave out in Advise. The plug-in drops its reference on the
    // sink's wrapper in this call, so the sink may be released from inside the bracket.
    return Guarded([&] { return m.inner->Unadvise(handle); });
}

// The header declares these two instantiations extern, so other units rely on the bodies emitted
// here; without these lines they would not link. A further interface sharing slots 0-19 needs a
// line in both places.
template class FPUPluginT<IPlugin, IID_IPlugin>;
template class FPUPluginT<IPluginContainer, IID_IPluginContainer>;

// ---------------------------------------------------------------------------
// FPUPluginContainer, slots 20-26.

HRESULT FPUPluginContainer::AddPlugin(IPlugin* plugin)
{
    // The container gets a wrapper for the plug-in, which it may keep with its own reference;
    // RemovePlugin translates its argument the same way, so both calls present the plug-in in the
    // same form.
    Incoming<IPlugin> wrapped(IID_IPlugin, plugin);
    if (wrapped.Failed()) return wrapped.Result();
    return Guarded([&] { return m.inner->AddPlugin(wrapped.Get()); });
}

HRESULT FPUPluginContainer::RemovePlugin(IPlugin* plugin)
{
    Incoming<IPlugin> wrapped(IID_IPlugin, plugin);
    if (wrapped.Failed()) return wrapped.Result();
    return Guarded([&] { return m.inner->RemovePlugin(wrapped.Get()); });
}

HRESULT FPUPluginContainer::GetPlugins(ULONG index, IPlugin** plugin)
{
    return WrapReturned(IID_IPlugin, Guarded([&] { return m.inner->GetPlugins(index, plugin); }), plugin);
}

HRESULT FPUPluginContainer::CreateInportBridge(GUID id, IPluginPort** port)
{
    // The container's new port reaches the host as a wrapper, and the host later hands that
    // wrapper to DestroyBridgePort.
    return WrapReturned(IID_IPluginPort, Guarded([&] { return m.inner->CreateInportBridge(id, port); }), port);
}

HRESULT FPUPluginContainer::CreateOutportBridge(GUID id, IPluginPort** port)
{
    return WrapReturned(IID_IPluginPort, Guarded([&] { return m.inner->CreateOutportBridge(id, port); }), port);
}

HRESULT FPUPluginContainer::DestroyBridgePort(IPluginPort* port)
{
    // Unwrapped rather than wrapped: the bridge port was made by the container itself, which has
    // to recognise its own object and not the wrapper the host holds. No reference is taken, so
    // nothing is released after the call.
    IPluginPort* inner = Unwrapped(IID_IPluginPort, port);
    return Guarded([&] { return m.inner->DestroyBridgePort(inner); });
}

HRESULT FPUPluginContainer::GetBridgePort(ULONG index, IPluginPort** port)
{
    return WrapReturned(IID_IPluginPort, Guarded([&] { return m.inner->GetBridgePort(index, port); }), port);
}

// ---------------------------------------------------------------------------
// FPUPluginPort.

HRESULT FPUPluginPort::GetPlugin(IPlugin** plugin)
{
    return WrapReturned(IID_IPlugin, Guarded([&] { return m.inner->GetPlugin(plugin); }), plugin);
}

HRESULT FPUPluginPort::GetInfo(_PORT_INFO* info)
{
    return Guarded([&] { return m.inner->GetInfo(info); });
}

HRESULT FPUPluginPort::GetExtraInfo(GUID id, ULONG size, BYTE* buffer)
{
    return Guarded([&] { return m.inner->GetExtraInfo(id, size, buffer); });
}

HRESULT FPUPluginPort::GetID(ULONG* id)
{
    return Guarded([&] { return m.inner->GetID(id); });
}

HRESULT FPUPluginPort::Connect(IPluginPort* other)
{
    // The other port may belong to a different object, so this one gets a wrapper for it. The
    // local reference ends with the call; a port that stays connected has to hold its own.
    Incoming<IPluginPort> wrapped(IID_IPluginPort, other);
    if (wrapped.Failed()) return wrapped.Result();
    return Guarded([&] { return m.inner->Connect(wrapped.Get()); });
}

HRESULT FPUPluginPort::Receive(IPluginPort* other)
{
    Incoming<IPluginPort> wrapped(IID_IPluginPort, other);
    if (wrapped.Failed()) return wrapped.Result();
    return Guarded([&] { return m.inner->Receive(wrapped.Get()); });
}

HRESULT FPUPluginPort::Disconnect(IPluginPort* other)
{
    Incoming<IPluginPort> wrapped(IID_IPluginPort, other);
    if (wrapped.Failed()) return wrapped.Result();
    return Guarded([&] { return m.inner->Disconnect(wrapped.Get()); });
}

HRESULT FPUPluginPort::GetConnectedPort(ULONG index, IPluginPort** port)
{
    return WrapReturned(IID_IPluginPort, Guarded([&] { return m.inner->GetConnectedPort(index, port); }), port);
}

HRESULT FPUPluginPort::Advise(IPluginNotifySink* sink, void* cookie, void** handle)
{
    return AdviseWrapped(m.inner, sink, cookie, handle);
}

HRESULT FPUPluginPort::Unadvise(void* handle)
{
    return Guarded([&] { return m.inner->Unadvise(handle); });
}

// ---------------------------------------------------------------------------
// FPUPluginParameterSet: every method only inside the bracket.

HRESULT FPUPluginParameterSet::GetParameterSetInfo(_PARAMSET_INFO* info)
{
    // Apart from the sink in Advise, no method of this class has an interface pointer in its
    // signature, so the arguments go through as they are and wrapping is not needed.
    return Guarded([&] { return m.inner->GetParameterSetInfo(info); });
}
HRESULT FPUPluginParameterSet::GetParameterSetExtraInfo(GUID id, ULONG size, BYTE* buffer)
{
    return Guarded([&] { return m.inner->GetParameterSetExtraInfo(id, size, buffer); });
}
HRESULT FPUPluginParameterSet::GetInfo(ULONG index, _PARAM_INFO* info)
{
    return Guarded([&] { return m.inner->GetInfo(index, info); });
}
HRESULT FPUPluginParameterSet::GetExtraInfo(ULONG index, GUID id, ULONG size, BYTE* buffer)
{
    return Guarded([&] { return m.inner->GetExtraInfo(index, id, size, buffer); });
}
HRESULT FPUPluginParameterSet::GetAutomation(ULONG index, _PARAM_AUTOMATION* automation)
{
    return Guarded([&] { return m.inner->GetAutomation(index, automation); });
}
HRESULT FPUPluginParameterSet::SetAutomation(ULONG index, _PARAM_AUTOMATION* automation)
{
    return Guarded([&] { return m.inner->SetAutomation(index, automation); });
}
HRESULT FPUPluginParameterSet::GetStatus(ULONG index, _PARAM_STATUS* status)
{
    return Guarded([&] { return m.inner->GetStatus(index, status); });
}
HRESULT FPUPluginParameterSet::GetName(ULONG index, GUID* name)
{
    return Guarded([&] { return m.inner->GetName(index, name); });
}
HRESULT FPUPluginParameterSet::GetHelp(ULONG index, GUID* help)
{
    return Guarded([&] { return m.inner->GetHelp(index, help); });
}
HRESULT FPUPluginParameterSet::GetLimits(ULONG index, _PARAM_LIMITS* limits)
{
    return Guarded([&] { return m.inner->GetLimits(index, limits); });
}
HRESULT FPUPluginParameterSet::GetDefaultValue(ULONG index, _PARAM_VALUE* value)
{
    return Guarded([&] { return m.inner->GetDefaultValue(index, value); });
}
HRESULT FPUPluginParameterSet::GetValue(ULONG index, _PARAM_VALUE* value)
{
    return Guarded([&] { return m.inner->GetValue(index, value); });
}
HRESULT FPUPluginParameterSet::SetValue(ULONG index, _PARAM_VALUE value)
{
    return Guarded([&] { return m.inner->SetValue(index, value); });
}
HRESULT FPUPluginParameterSet::GetDisplay(ULONG index, _tvlocdisp* display)
{
    return Guarded([&] { return m.inner->GetDisplay(index, display); });
}
HRESULT FPUPluginParameterSet::GetDisplayFromValue(ULONG index, _PARAM_VALUE value, _tvlocdisp* display)
{
    return Guarded([&] { return m.inner->GetDisplayFromValue(index, value, display); });
}
HRESULT FPUPluginParameterSet::Advise(IPluginNotifySink* sink, void* cookie, void** handle)
{
    // The sink is the one argument here that needs a wrapper: the parameter set will call it on
    // the plug-in's stack.
    return AdviseWrapped(m.inner, sink, cookie, handle);
}
HRESULT FPUPluginParameterSet::Unadvise(void* handle)
{
    return Guarded([&] { return m.inner->Unadvise(handle); });
}

// ---------------------------------------------------------------------------
// FPUPluginNotifySink: host code, no bracket; only the sink's own faces are
// answered, with the wrapper, so that plug-in code reaches the sink only
// through a realigning entry.

HRESULT FPUPluginNotifySink::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    ITvUnknown* face = nullptr;
    // The real sink is asked first, so the wrapper does not claim an interface that the sink
    // itself refuses; its error code is passed on with *out already null.
    HRESULT hr = m.inner->QueryInterface(iid, reinterpret_cast<void**>(&face));
    if (FAILED(hr)) return hr;
    // Just the answer mattered. The reference that came with it is given back, and the wrapper
    // goes on living on the one it already holds.
    if (face != nullptr) face->Release();
    // An interface the sink does support is still refused when it is not one of these three, since
    // handing out the sink's own pointer would let the plug-in bypass the realigning methods. The
    // three share one pointer, so asking for IUnknown twice gives the same identity.
    if (iid != IID_IPluginNotifySink && iid != IID_IUnknown && iid != IID_ITvUnknown) return E_NOINTERFACE;
    *out = static_cast<IPluginNotifySink*>(this);
    AddRef();
    return S_OK;
}

// ---------------------------------------------------------------------------
// FPUPluginIOEngine: host code, no bracket.

HRESULT FPUPluginIOEngine::EnumInputDevices(ULONG index, GUID* first, GUID* second, ULONG* value)
{
    return m.inner->EnumInputDevices(index, first, second, value);
}

HRESULT FPUPluginIOEngine::EnumOutputDevices(ULONG index, GUID* first, GUID* second, ULONG* value)
{
    return m.inner->EnumOutputDevices(index, first, second, value);
}

HRESULT FPUPluginIOEngine::GetDevicePort(const GUID& device, ULONG index, IPluginPort** port)
{
    // The port is a host object on its way to a plug-in, so it is wrapped without a bracket around
    // the engine call. The methods below take the wrapper back and unwrap it for the engine.
    return WrapReturned(IID_IPluginPort, m.inner->GetDevicePort(device, index, port), port);
}

HRESULT FPUPluginIOEngine::GetParamInfo(IPluginPort* port, ULONG index, _ioparam_info* info)
{
    // The engine is given its own port object, not the wrapper that GetDevicePort returned for it.
    return m.inner->GetParamInfo(Unwrapped(IID_IPluginPort, port), index, info);
}

HRESULT FPUPluginIOEngine::SetParam(IPluginPort* port, ULONG index, _PARAM_VALUE value)
{
    return m.inner->SetParam(Unwrapped(IID_IPluginPort, port), index, value);
}

HRESULT FPUPluginIOEngine::GetSystemParam(IPluginPort* port, ULONG index, GUID* id, ULONG* value)
{
    return m.inner->GetSystemParam(Unwrapped(IID_IPluginPort, port), index, id, value);
}

HRESULT FPUPluginIOEngine::SetSystemParam(IPluginPort* port, ULONG index, ULONG value)
{
    return m.inner->SetSystemParam(Unwrapped(IID_IPluginPort, port), index, value);
}

HRESULT FPUPluginIOEngine::RegisterMasterPatch(IPluginPort* master, IPluginPort* other)
{
    // The two ports are translated in opposite directions: master goes back to the host's own
    // object, while other is wrapped so that the engine reaches it through a wrapper's methods. An
    // engine that keeps other needs its own reference, as this one ends on return.
    Incoming<IPluginPort> wrapped(IID_IPluginPort, other);
    if (wrapped.Failed()) return wrapped.Result();
    return m.inner->RegisterMasterPatch(Unwrapped(IID_IPluginPort, master), wrapped.Get());
}

HRESULT FPUPluginIOEngine::UnregisterMasterPatch(IPluginPort* master, IPluginPort* other)
{
    // Mirrors RegisterMasterPatch, so the engine sees both ports in the same form when it looks
    // for the patch to remove.
    Incoming<IPluginPort> wrapped(IID_IPluginPort, other);
    if (wrapped.Failed()) return wrapped.Result();
    return m.inner->UnregisterMasterPatch(Unwrapped(IID_IPluginPort, master), wrapped.Get());
}

// ---------------------------------------------------------------------------
// FPUPluginManager: host code, no bracket; engines go back unwrapped.

HRESULT FPUPluginManager::EnumPluginEngines(ULONG index, _ENGINE_INFO* info, IPluginEngine** engine)
{
    return m.inner->EnumPluginEngines(index, info, engine);
}
HRESULT FPUPluginManager::EnumLoadedPlugins(ULONG index, IPlugin** plugin)
{
    return m.inner->EnumLoadedPlugins(index, plugin);
}
HRESULT FPUPluginManager::EnumAvailablePlugins(ULONG index, GUID* clsid, _PLUGIN_INFO* info)
{
    return m.inner->EnumAvailablePlugins(index, clsid, info);
}
HRESULT FPUPluginManager::LoadPlugin(GUID clsid, PLUGIN_ATTRIB attrib, IPluginEngine* engine, IPlugin** plugin)
{
    // A plug-in knows its engine by the wrapper it got in Load, but the manager has to be given
    // the host's own engine. The resulting plug-in pointer is passed back as the manager wrote it.
    return m.inner->LoadPlugin(clsid, attrib, Unwrapped(IID_IPluginEngine, engine), plugin);
}
HRESULT FPUPluginManager::UnloadPlugin(IPlugin* plugin) { return m.inner->UnloadPlugin(plugin); }
HRESULT FPUPluginManager::UnloadAllPlugins(IPluginEngine* engine)
{
    return m.inner->UnloadAllPlugins(Unwrapped(IID_IPluginEngine, engine));
}
HRESULT FPUPluginManager::SavePlugin(IPlugin* plugin, ULONG size, BYTE* buffer, ULONG* first, ULONG* second)
{
    return m.inner->SavePlugin(plugin, size, buffer, first, second);
}
HRESULT FPUPluginManager::RestorePlugin(GUID clsid, PLUGIN_ATTRIB attrib, IPluginEngine* engine, BYTE* data,
                                        IPlugin** plugin, ULONG count, _PLUGIN_INSTANCEMAP* map)
{
    // Just the engine is translated; the map entries and the plug-in pointer are left as the
    // manager fills them.
    return m.inner->RestorePlugin(clsid, attrib, Unwrapped(IID_IPluginEngine, engine), data, plugin, count, map);
}
HRESULT FPUPluginManager::EnumSystemPresets(GUID pluginClass, ULONG index, _PRESET_INFO* info)
{
    return m.inner->EnumSystemPresets(pluginClass, index, info);
}
HRESULT FPUPluginManager::GetSystemPreset(GUID preset, ULONG size, BYTE* buffer)
{
    return m.inner->GetSystemPreset(preset, size, buffer);
}
HRESULT FPUPluginManager::SetPresetOrdinal(GUID pluginClass, ULONG ordinal, GUID preset)
{
    return m.inner->SetPresetOrdinal(pluginClass, ordinal, preset);
}
HRESULT FPUPluginManager::GetPresetOrdinal(GUID pluginClass, ULONG ordinal, _PRESET_INFO* info)
{
    return m.inner->GetPresetOrdinal(pluginClass, ordinal, info);
}
HRESULT FPUPluginManager::GetInstanceID(IPlugin* plugin, ULONG* id) { return m.inner->GetInstanceID(plugin, id); }
HRESULT FPUPluginManager::Advise(IPluginNotifySink* sink, void* cookie, void** handle)
{
    // No AdviseWrapped here: that helper is for host sinks given to plug-in objects, while this
    // call goes the other way, to the host's manager.
    return m.inner->Advise(sink, cookie, handle);
}
HRESULT FPUPluginManager::Unadvise(void* handle) { return m.inner->Unadvise(handle); }

}  // namespace fxh
