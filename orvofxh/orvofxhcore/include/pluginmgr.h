// The plug-in manager: the one object through which the plug-in host's
// parties meet. Engine providers register their engines with it
// (IFXHDriver); clients list the plug-in classes the registry offers,
// instantiate them on an engine, save and restore their state, look up
// system presets and subscribe to change events (IPluginManager); the OS
// services publish it under CLSID_FXH (its ITvUnknown face).
//
// It keeps five lists: registered engines, available plug-in classes (from
// the librarian), loaded plug-in instances, advise registrations and system
// presets. Every list takes new nodes at its head, so enumeration index 0 is
// the node added last. Plug-ins it hands out are the call guard's wrappers;
// it gives every plug-in the host's IFXHOSSrv and its own IPluginManager.
//
// Load, unload and restore run under one OS-services mutex that its holder
// may take again (a restore loads and unloads). A busy count makes only the
// outermost of nested load, unload and restore operations send the
// loaded-set event, after the mutex is released; the before-unload event is
// sent while it is held. Enumerations, the engine operations and the advise
// list run without the mutex, at the passive level.
#pragma once

#include "iasossrv.h"
#include "ifxengine.h"
#include "itvdevice.h"
#include "librarian.h"

// A node of a singly linked list that knows the list it is queued on.
class LinkedListNode {
public:
    // Puts the node at the head of the list; nothing for a queued node.
    void Queue(LinkedListNode** head);
    // Unlinks the node from its list (searched from the head) and clears
    // both links.
    void Dequeue();
    LinkedListNode* Next() const { return m_next; }
    bool Queued() const { return m_head != nullptr; }

private:
    LinkedListNode* m_next = nullptr;
    LinkedListNode** m_head = nullptr;
};

// A loaded instance (plug-in and engine referenced) or an available class
// (neither).
struct PluginNode : LinkedListNode {
    PluginNode(REFGUID clsid, PLUGIN_ATTRIB attrib, IPlugin* plugin, IPluginEngine* engine);
    ~PluginNode();
    PluginNode(const PluginNode&) = delete;
    PluginNode& operator=(const PluginNode&) = delete;

    GUID clsid;
    IPlugin* plugin;
    PLUGIN_ATTRIB attrib;
    ULONG instantiable = 1;
    IPluginEngine* engine;
};

struct PluginEngineNode : LinkedListNode {
    explicit PluginEngineNode(IPluginEngine* e) : engine(e) { engine->AddRef(); }
    ~PluginEngineNode() { engine->Release(); }
    PluginEngineNode(const PluginEngineNode&) = delete;
    PluginEngineNode& operator=(const PluginEngineNode&) = delete;

    IPluginEngine* engine;
};

struct AdviseNode : LinkedListNode {
    AdviseNode(IPluginNotifySink* s, void* c) : sink(s), cookie(c) { sink->AddRef(); }
    ~AdviseNode() { sink->Release(); }
    AdviseNode(const AdviseNode&) = delete;
    AdviseNode& operator=(const AdviseNode&) = delete;

    IPluginNotifySink* sink;
    void* cookie;
};

struct PresetNode : LinkedListNode {
    _PRESET_INFO info;
};

class PluginManager final : public IFXHDriver, public IPluginManager {
public:
    // Init makes the mutex and the services object, and fills the lists from
    // the librarian (which may be null) and subscribes to its changes.
    PluginManager(ITvUnknown* owner, IasOSSrv* os, PluginLibrarian* librarian, ITvDevice* device);
    HRESULT Init();

    // ITvUnknown, shared by the three faces.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IFXHDriver
    HRESULT STDMETHODCALLTYPE AddPluginEngine(IPluginEngine* engine) override;
    HRESULT STDMETHODCALLTYPE DeletePluginEngine(IPluginEngine* engine) override;
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override;
    HRESULT STDMETHODCALLTYPE AdvisePluginChange(ULONG event, ULONG param) override;
    HRESULT STDMETHODCALLTYPE SyncWithLibrarian() override;

    // IPluginManager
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

    // The nesting count of running load, unload and restore operations.
    ULONG BusyCount() const { return m_busy; }

    // For the host's tear-down while clients still hold the manager: every
    // loaded plug-in is unloaded and released, engines, sinks, classes and
    // presets go, the librarian is no longer called, and every operation
    // answers E_FAIL from then on. The last release frees it.
    void Withdraw();
    bool Withdrawn() const { return m_withdrawn; }
    // The services object every plug-in is given (no reference added).
    IFXHOSSrv* Services() const { return m_services; }

private:
    // The third face: ITvUnknown, forwarding to the manager.
    class UnknownFace final : public ITvUnknown {
    public:
        explicit UnknownFace(PluginManager* m) : m_manager(m) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
        {
            return m_manager->QueryInterface(iid, out);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return m_manager->AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return m_manager->Release(); }

    private:
        PluginManager* m_manager;
    };

    // Loaded plug-ins, engines and advise registrations still present are
    // released; clients are expected to have unloaded and unadvised.
    ~PluginManager();

    static void LibraryChanged(void* context);
    void EmptyAvailableAndPresets();
    // Unloads, one at a time, the loaded plug-ins of the engine (only the
    // public ones unless all is set) until no unload of them succeeds.
    void UnloadEach(IPluginEngine* engine, bool all);
    // Ends a busy operation; true when it was the outermost one.
    bool Leave();
    // Ends a busy operation that holds the mutex; sends the loaded-set
    // event with param when it was the outermost one.
    void LeaveLocked(bool changed, ULONG param);
    void Enter();

    UnknownFace m_unknown{this};
    ULONG m_refs = 0;
    PluginLibrarian* m_librarian;
    ULONG m_busy = 0;
    LinkedListNode* m_loaded = nullptr;
    LinkedListNode* m_available = nullptr;
    LinkedListNode* m_advises = nullptr;
    LinkedListNode* m_engines = nullptr;
    LinkedListNode* m_presets = nullptr;
    void* m_mutex = nullptr;
    IasOSSrv* m_os;
    IFXHOSSrv* m_services = nullptr;
    ITvUnknown* m_owner;
    ITvDevice* m_device;  // borrowed for the creation of the services object
    bool m_advisedLibrarian = false;
    bool m_withdrawn = false;
};

// Creates the plug-in manager (owner, librarian and device may be null).
// *out receives it with one reference: the creator's. Fails (null) when
// memory, the mutex or the services object for plug-ins cannot be had.
HRESULT NewPluginManager(ITvUnknown* owner, IasOSSrv* os, PluginLibrarian* librarian, ITvDevice* device,
                         PluginManager** out);
