// The plug-in manager: engines, available classes, loaded instances, advise
// registrations and system presets.
#include "pluginmgr.h"

#include "fxhossrv.h"
#include "fxhwrap.h"
#include "iasrifx.h"

// ---------------------------------------------------------------------------
// Lists

void LinkedListNode::Queue(LinkedListNode** head)
{
    // A queued node is left where it is, so a node stands on one list at a time and its link is
    // not overwritten while a list still runs through it.
    if (m_head != nullptr || head == nullptr) return;
    m_next = *head;
    // What is kept is the address of the owner's head pointer, not the first node, so Dequeue
    // still finds the list after other nodes have gone in front. The head pointer must stay at
    // that address while nodes are queued.
    m_head = head;
    *head = this;
}

void LinkedListNode::Dequeue()
{
    if (m_head != nullptr) {
        // The walk goes over links rather than nodes. The first link is the head pointer itself,
        // so taking out the first node needs no case of its own.
        for (LinkedListNode** link = m_head; *link != nullptr; link = &(*link)->m_next) {
            if (*link == this) {
                *link = m_next;
                break;
            }
        }
    }
    // After this Next() leads nowhere, so a loop that dequeues must have taken the next node
    // beforehand or start again at the head.
    m_next = nullptr;
    m_head = nullptr;
}

namespace {

template <class Node>
Node* First(LinkedListNode* head)
{
    // The cast is unchecked: Node must be the type this list was filled with.
    return static_cast<Node*>(head);
}
template <class Node>
Node* After(Node* node)
{
    return static_cast<Node*>(node->Next());
}

// Dequeues and destroys every node of a list.
template <class Node>
void Empty(LinkedListNode** head)
{
    // The node leaves the list before it is destroyed, because its destructor releases objects but
    // does not unlink. It is deleted as its real type, since LinkedListNode has no virtual
    // destructor.
    while (Node* node = First<Node>(*head)) {
        node->Dequeue();
        delete node;
    }
}

// The i-th node of a list that passes the filter; null past the end.
template <class Node, class Filter>
Node* Nth(LinkedListNode* head, ULONG index, Filter pass)
{
    for (Node* node = First<Node>(head); node != nullptr; node = After(node)) {
        if (!pass(node)) continue;
        // Only nodes that pass use up the index. With index 2, the first two passing nodes lower
        // it to 1 and 0, and the third is returned.
        if (index-- == 0) return node;
    }
    return nullptr;
}

template <class T>
void Zero(T* record)
{
    // Fit for plain records only: every byte is overwritten and no constructor or destructor runs.
    BYTE* b = reinterpret_cast<BYTE*>(record);
    for (ULONG i = 0; i < sizeof(T); ++i) b[i] = 0;
}

// Reverses the four bytes: 0x11223344 becomes 0x44332211.
ULONG ByteSwap(ULONG v) { return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24); }

const ULONG kPinf = RIFX_FOURCC('p', 'i', 'n', 'f');

}  // namespace

PluginNode::PluginNode(REFGUID c, PLUGIN_ATTRIB a, IPlugin* p, IPluginEngine* e)
    : clsid(c),
      plugin(p),
      attrib(a),
      engine(e)
{
    // Both pointers are null for a node of the available list; a loaded node owns one reference to
    // its plug-in, apart from the one the client gets.
    if (plugin != nullptr) plugin->AddRef();
    if (engine != nullptr) engine->AddRef();
}

PluginNode::~PluginNode()
{
    if (plugin != nullptr) plugin->Release();
    if (engine != nullptr) engine->Release();
}

// ---------------------------------------------------------------------------
// Construction

PluginManager::PluginManager(ITvUnknown* owner, IasOSSrv* os, PluginLibrarian* librarian, ITvDevice* device)
    : m_librarian(librarian),
      m_os(os),
      m_owner(owner),
      m_device(device)
{
    // Owner and OS services are referenced here, librarian and device are not. The librarian must
    // stay alive until the manager is destroyed or withdrawn.
    if (m_owner != nullptr) m_owner->AddRef();
    if (m_os != nullptr) m_os->AddRef();
}

HRESULT PluginManager::Init()
{
    if (m_os == nullptr) return E_POINTER;
    if (FAILED(m_os->CreateMutex(&m_mutex)) || m_mutex == nullptr) {
        // Keeps the destructor from deleting a mutex that was not made.
        m_mutex = nullptr;
        return E_FAIL;
    }
    HRESULT hr = NewFXHOSSrv(m_os, m_device, &m_services);
    if (FAILED(hr)) return hr;
    if (m_librarian != nullptr) {
        // The first fill is made directly; later ones come through LibraryChanged.
        SyncWithLibrarian();
        m_librarian->Advise(&LibraryChanged, this);
        m_advisedLibrarian = true;
    }
    return S_OK;
}

void PluginManager::LibraryChanged(void* context) { static_cast<PluginManager*>(context)->SyncWithLibrarian(); }

PluginManager::~PluginManager()
{
    // Unlike Withdraw, this only releases the loaded plug-ins and does not call their Unload. The
    // services object, the mutex and the OS services outlast the lists, so they still exist while
    // plug-ins and engines are let go.
    EmptyAvailableAndPresets();
    Empty<PluginNode>(&m_loaded);
    Empty<PluginEngineNode>(&m_engines);
    Empty<AdviseNode>(&m_advises);
    if (m_services != nullptr) m_services->Release();
    if (m_mutex != nullptr) m_os->DeleteMutex(m_mutex);
    // False after Withdraw, which has already unsubscribed and dropped the librarian pointer.
    if (m_advisedLibrarian) m_librarian->Unadvise();
    if (m_os != nullptr) m_os->Release();
    if (m_owner != nullptr) m_owner->Release();
}

void PluginManager::Withdraw()
{
    if (m_withdrawn) return;
    // Set before anything is torn down, so a plug-in or sink that calls an operation back from its
    // Unload or Release gets E_FAIL instead of changing the lists under these loops.
    m_withdrawn = true;
    // Each loaded plug-in is told to unload and let go; engines and sinks
    // go too, and the librarian, which is about to be destroyed, is no
    // longer called.
    while (PluginNode* node = First<PluginNode>(m_loaded)) {
        node->Dequeue();
        // Called directly, because UnloadPlugin already refuses at this point. The result is not
        // looked at: the node goes even if the plug-in declines.
        if (node->plugin != nullptr) node->plugin->Unload();
        delete node;
    }
    Empty<PluginEngineNode>(&m_engines);
    Empty<AdviseNode>(&m_advises);
    EmptyAvailableAndPresets();
    // Must come before the pointer is cleared. The mutex and the services object stay until the
    // destructor, as clients may still hold plug-ins that were given the services.
    if (m_advisedLibrarian) m_librarian->Unadvise();
    m_advisedLibrarian = false;
    m_librarian = nullptr;
}

void PluginManager::DeletingDestructor(UINT flags)
{
    // The flag tells whether the memory is freed too; without it the object is only destroyed in
    // place.
    if (flags & TV_DELETE_MEMORY) {
        delete this;
    } else {
        this->~PluginManager();
    }
}

HRESULT NewPluginManager(ITvUnknown* owner, IasOSSrv* os, PluginLibrarian* librarian, ITvDevice* device,
                         PluginManager** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Checked before the manager is made, since AddRef and Release count through the OS services.
    if (os == nullptr) return E_POINTER;
    PluginManager* manager = new PluginManager(owner, os, librarian, device);
    if (manager == nullptr) return E_OUTOFMEMORY;
    // The creator's reference is taken before Init, so a failed Init is undone by the one Release
    // below; the destructor copes with members that Init did not reach.
    manager->AddRef();
    HRESULT hr = manager->Init();
    if (FAILED(hr)) {
        manager->Release();
        return hr;
    }
    *out = manager;
    return S_OK;
}

// ---------------------------------------------------------------------------
// ITvUnknown

HRESULT PluginManager::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Each face is a different pointer into the same object, but all of them share the one
    // reference count.
    if (iid == IID_IUnknown || iid == IID_IPluginManager) {
        *out = static_cast<IPluginManager*>(this);
    } else if (iid == IID_ITvUnknown) {
        *out = static_cast<ITvUnknown*>(&m_unknown);
    } else if (iid == IID_IFXHDriver) {
        *out = static_cast<IFXHDriver*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG PluginManager::AddRef() { return m_os->InterlockedIncrement(&m_refs); }

ULONG PluginManager::Release()
{
    // The count is kept in a local because the object may be gone when it is returned.
    const ULONG n = m_os->InterlockedDecrement(&m_refs);
    if (n == 0) DeletingDestructor(TV_DELETE_MEMORY);
    return n;
}

// ---------------------------------------------------------------------------
// Events and the busy count

HRESULT PluginManager::AdvisePluginChange(ULONG event, ULONG param)
{
    // The link is taken first: a sink may unadvise itself from its event.
    for (AdviseNode *node = First<AdviseNode>(m_advises), *next; node != nullptr; node = next) {
        next = After(node);
        // The sink's result is not used. A sink registered during this round goes to the head,
        // behind the walk, and first hears the next event.
        node->sink->OnEvent(event, param, node->cookie);
    }
    return S_OK;
}

void PluginManager::Enter() { m_os->InterlockedIncrement(&m_busy); }

// The decrement is atomic because UnloadAllPlugins changes the count without holding the mutex.
bool PluginManager::Leave() { return m_os->InterlockedDecrement(&m_busy) == 0; }

void PluginManager::LeaveLocked(bool changed, ULONG param)
{
    // Leave runs whether or not anything changed, or the count would never return to 0. In a
    // restore the count goes to 1, the inner load takes it to 2 and back to 1 without an event,
    // and the restore's own exit reaches 0 and sends one.
    const bool outermost = Leave();
    m_os->ReleaseMutex(m_mutex);
    if (changed && outermost) AdvisePluginChange(FXHEVENT_LOADED_CHANGED, param);
}

// ---------------------------------------------------------------------------
// IFXHDriver

HRESULT PluginManager::AddPluginEngine(IPluginEngine* engine)
{
    if (m_withdrawn) return E_FAIL;
    if (engine == nullptr) return E_FAIL;
    PluginEngineNode* node = new PluginEngineNode(engine);
    if (node == nullptr) return E_FAIL;
    // Duplicates are not looked for: an engine added twice has two nodes and needs two deletions.
    node->Queue(&m_engines);
    AdvisePluginChange(FXHEVENT_ENGINES_CHANGED, 0);
    return S_OK;
}

HRESULT PluginManager::DeletePluginEngine(IPluginEngine* engine)
{
    if (m_withdrawn) return E_FAIL;
    PluginEngineNode* node = First<PluginEngineNode>(m_engines);
    while (node != nullptr && node->engine != engine) node = After(node);
    // An engine that is not registered is refused before any plug-in is touched.
    if (node == nullptr) return E_FAIL;
    // The public plug-ins go first, under one busy count and so with one closing event. The call
    // after it takes the rest, which unload one by one with their own events.
    UnloadAllPlugins(engine);
    UnloadEach(engine, true);
    node->Dequeue();
    // Drops only the registration's reference. A plug-in that refused to unload stays listed, and
    // its node keeps its own reference to the engine.
    delete node;
    AdvisePluginChange(FXHEVENT_ENGINES_CHANGED, 0);
    return S_OK;
}

void PluginManager::UnloadEach(IPluginEngine* engine, bool all)
{
    // Each pass removes one node or ends the loop, so it terminates even when plug-ins refuse.
    // With P3, P2, P1 loaded and P2 refusing, the first pass unloads P3, the second tries P2 and
    // unloads P1, and the third fails on P2 and returns.
    for (;;) {
        bool unloaded = false;
        for (PluginNode* node = First<PluginNode>(m_loaded); node != nullptr; node = After(node)) {
            if (node->engine != engine || (!all && node->attrib != PLUGIN_ATTRIB_PUBLIC)) continue;
            // A successful unload destroys the node: start again at the head.
            if (SUCCEEDED(UnloadPlugin(node->plugin))) {
                unloaded = true;
                break;
            }
        }
        if (!unloaded) return;
    }
}

void PluginManager::EmptyAvailableAndPresets()
{
    Empty<PluginNode>(&m_available);
    Empty<PresetNode>(&m_presets);
}

HRESULT PluginManager::SyncWithLibrarian()
{
    if (m_withdrawn) return E_FAIL;
    // The lists are rebuilt from nothing, which also sets every class back to instantiable. Loaded
    // plug-ins are not affected.
    EmptyAvailableAndPresets();
    if (m_librarian != nullptr) {
        GUID clsid = GUID_NULL;
        PLUGIN_ATTRIB attrib = PLUGIN_ATTRIB_PUBLIC;
        for (ULONG i = 0; m_librarian->EnumPluginCLSIDs(i, &clsid, &attrib); ++i) {
            PluginNode* node = new PluginNode(clsid, attrib, nullptr, nullptr);
            if (node != nullptr) node->Queue(&m_available);
        }
        for (ULONG i = 0;; ++i) {
            _PRESET_INFO info;
            // The librarian may write the name only up to its terminator, so the rest of the
            // record has to be defined beforehand.
            Zero(&info);
            if (!m_librarian->EnumPresetCLSIDs(i, &info.PresetClass, &info.PluginClass, &info.Extra, info.Name,
                                               &info.DataSize))
                break;
            PresetNode* node = new PresetNode;
            if (node == nullptr) continue;
            node->info = info;
            // Queuing at the head reverses the librarian's order: the preset it lists last gets
            // the lowest index.
            node->Queue(&m_presets);
        }
    }
    AdvisePluginChange(FXHEVENT_LIBRARY_SYNCED, 0);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Engines and classes

HRESULT PluginManager::EnumPluginEngines(ULONG index, _ENGINE_INFO* info, IPluginEngine** engine)
{
    if (m_withdrawn) return E_FAIL;
    if (engine == nullptr) return E_FAIL;
    *engine = nullptr;
    PluginEngineNode* node = Nth<PluginEngineNode>(m_engines, index, [](PluginEngineNode*) { return true; });
    if (node == nullptr) return E_FAIL;
    // This reference belongs to the caller, who must release the engine.
    node->engine->AddRef();
    *engine = node->engine;
    node->engine->GetInfo(info);
    return S_OK;
}

HRESULT PluginManager::EnumLoadedPlugins(ULONG index, IPlugin** plugin)
{
    if (m_withdrawn) return E_FAIL;
    if (plugin == nullptr) return E_FAIL;
    *plugin = nullptr;
    // Private instances are skipped and take no index, so a client cannot reach them by
    // enumeration.
    PluginNode* node =
        Nth<PluginNode>(m_loaded, index, [](PluginNode* n) { return n->attrib == PLUGIN_ATTRIB_PUBLIC; });
    if (node == nullptr) return E_FAIL;
    node->plugin->AddRef();
    *plugin = node->plugin;
    return S_OK;
}

HRESULT PluginManager::EnumAvailablePlugins(ULONG index, GUID* clsid, _PLUGIN_INFO* info)
{
    if (m_withdrawn) return E_FAIL;
    if (clsid == nullptr || m_librarian == nullptr) return E_FAIL;
    IPlugin* instance = nullptr;
    PluginNode* node = First<PluginNode>(m_available);
    ULONG counter = 0;
    for (; node != nullptr; node = After(node)) {
        if (node->attrib != PLUGIN_ATTRIB_PUBLIC) continue;
        // The counter stands still when the class at the wanted position cannot be made, so the
        // next public class is tried for the same index. With A, B, C listed and B failing, index
        // 1 yields C; index 2 then finds nothing, because B is no longer counted.
        if (counter == index) {
            if (m_librarian->InstantiatePlugin(node->clsid, &instance) && instance != nullptr) break;
            // Not counted again until the lists are rebuilt, but tried again
            // whenever it stands at the requested position.
            node->instantiable = 0;
            continue;
        }
        if (node->instantiable) ++counter;
    }
    if (node == nullptr) return E_FAIL;
    IPluginManager* face = nullptr;
    QueryInterface(IID_IPluginManager, reinterpret_cast<void**>(&face));
    // The instance exists only to be asked for its information. It is initialized first, as in
    // LoadPlugin, and released again without being loaded into an engine.
    instance->Initialize(m_services, face);
    face->Release();
    instance->GetInfo(info);
    // A class that failed earlier but works now takes up an index again.
    node->instantiable = 1;
    instance->Release();
    *clsid = node->clsid;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Loading and unloading

HRESULT PluginManager::LoadPlugin(GUID clsid, PLUGIN_ATTRIB attrib, IPluginEngine* engine, IPlugin** plugin)
{
    if (m_withdrawn) return E_FAIL;
    if (plugin == nullptr) return E_FAIL;
    *plugin = nullptr;
    m_os->WaitMutex(m_mutex);
    Enter();
    // A class must be in the available list to be loaded. Private classes match here too, although
    // EnumAvailablePlugins does not show them.
    PluginNode* known = First<PluginNode>(m_available);
    while (known != nullptr && known->clsid != clsid) known = After(known);
    IPlugin* instance = nullptr;
    if (known == nullptr || m_librarian == nullptr || !m_librarian->InstantiatePlugin(clsid, &instance) ||
        instance == nullptr) {
        LeaveLocked(false, 0);
        return E_FAIL;
    }
    IPluginManager* face = nullptr;
    QueryInterface(IID_IPluginManager, reinterpret_cast<void**>(&face));
    instance->Initialize(m_services, face);
    // Gives back the reference QueryInterface added; a plug-in that keeps the pointer needs its
    // own.
    face->Release();
    // The node is made before the load, so nothing that can fail is left once Load has succeeded.
    // It records the caller's attribute, not the one in the available list.
    PluginNode* node = new PluginNode(clsid, attrib, instance, engine);
    // IsLoadable must answer exactly S_OK; another success code such as S_FALSE also refuses the
    // load.
    if (node == nullptr || instance->IsLoadable(engine) != S_OK || FAILED(instance->Load(engine))) {
        // Two references exist by now, the librarian's and the node's, and both go here; deleting
        // the node also lets go of the engine.
        instance->Release();
        delete node;
        LeaveLocked(false, 0);
        return E_FAIL;
    }
    *plugin = instance;
    // The librarian's reference passes to the caller and the node keeps its own, so the plug-in
    // outlives an unload until the client releases it.
    node->Queue(&m_loaded);
    LeaveLocked(true, FXHEVENT_PARAM_LOAD);
    return S_OK;
}

HRESULT PluginManager::GetInstanceID(IPlugin* plugin, ULONG* id)
{
    if (m_withdrawn) return E_FAIL;
    if (id == nullptr) return E_FAIL;
    *id = ULONG(reinterpret_cast<ULONG_PTR>(plugin));
    // The pointer's own value, stored above, stands as the id for a plug-in without this
    // interface. With it, the id comes from the inner pointer, so different wrappers that report
    // the same inner object get the same id.
    IFXHInstance* instance = nullptr;
    if (plugin != nullptr && SUCCEEDED(plugin->QueryInterface(IID_IFXHInstance, reinterpret_cast<void**>(&instance))) &&
        instance != nullptr) {
        void* inner = nullptr;
        instance->GetInstanceID(&inner);
        instance->Release();
        *id = ULONG(reinterpret_cast<ULONG_PTR>(inner));
    }
    return S_OK;
}

HRESULT PluginManager::UnloadPlugin(IPlugin* plugin)
{
    if (m_withdrawn) return E_FAIL;
    m_os->WaitMutex(m_mutex);
    Enter();
    ULONG id = 0;
    // The plug-in is looked up by id rather than by pointer, so a client may pass another
    // interface pointer than the one stored in the node.
    GetInstanceID(plugin, &id);
    PluginNode* node = First<PluginNode>(m_loaded);
    for (; node != nullptr; node = After(node)) {
        ULONG nodeId = 0;
        GetInstanceID(node->plugin, &nodeId);
        if (nodeId == id) break;
    }
    ULONG kind = FXHEVENT_PARAM_PLUGIN;
    IPluginContainer* container = nullptr;
    // Only whether the interface exists matters, so its reference is given back at once. This is
    // settled before the unload because the closing event needs the kind as well.
    if (plugin != nullptr &&
        SUCCEEDED(plugin->QueryInterface(IID_IPluginContainer, reinterpret_cast<void**>(&container))) &&
        container != nullptr) {
        container->Release();
        kind = FXHEVENT_PARAM_CONTAINER;
    }
    // Sent for every attempt, including those that then fail because the plug-in is not listed or
    // refuses.
    AdvisePluginChange(FXHEVENT_BEFORE_UNLOAD, kind);
    // The node is tested first, so a plug-in missing from the list, or a null pointer that matched
    // nothing, is not called.
    if (node == nullptr || FAILED(plugin->Unload())) {
        LeaveLocked(false, 0);
        return E_FAIL;
    }
    node->Dequeue();
    // Drops the list's reference only; the client still has to release its own.
    delete node;
    LeaveLocked(true, kind);
    return S_OK;
}

HRESULT PluginManager::UnloadAllPlugins(IPluginEngine* engine)
{
    if (m_withdrawn) return E_FAIL;
    // Holding the count above 0 keeps the single unloads from sending their own loaded-set events.
    // The mutex is not taken here; each UnloadPlugin takes it for itself.
    Enter();
    UnloadEach(engine, false);
    if (Leave()) AdvisePluginChange(FXHEVENT_LOADED_CHANGED, FXHEVENT_PARAM_LOAD);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Saved state

HRESULT PluginManager::SavePlugin(IPlugin* plugin, ULONG size, BYTE* buffer, ULONG* first, ULONG* second)
{
    if (m_withdrawn) return E_FAIL;
    if (plugin == nullptr || first == nullptr || second == nullptr) return E_FAIL;
    *second = 0;
    // The plug-in gets copies of the position and the room, which it may move on as it writes. The
    // size it reports is handed out byte-swapped: 0x120 bytes come back as 0x20010000. The second
    // value is passed on as the plug-in left it.
    BYTE* at = buffer;
    ULONG room = size;
    ULONG used = 0;
    if (FAILED(plugin->Save(&at, &room, &used, second))) return E_FAIL;
    *first = ByteSwap(used);
    return S_OK;
}

HRESULT PluginManager::RestorePlugin(GUID clsid, PLUGIN_ATTRIB attrib, IPluginEngine* engine, BYTE* data,
                                     IPlugin** plugin, ULONG count, _PLUGIN_INSTANCEMAP* map)
{
    if (m_withdrawn) return E_FAIL;
    if (plugin == nullptr || (map == nullptr && count != 0)) return E_FAIL;
    *plugin = nullptr;
    m_os->WaitMutex(m_mutex);
    Enter();
    // Entries the plug-in does not fill then read as null instead of the caller's old contents.
    for (ULONG i = 0; i < count; ++i) Zero(&map[i]);
    // A null class id asks for the class recorded in the saved data, read from its "pinf" chunk.
    // If that cannot be read the id stays null, and LoadPlugin looks that up like any other.
    if (clsid == GUID_NULL) {
        IasRifx* rifx = nullptr;
        if (SUCCEEDED(m_os->QueryInterface(IID_IasRifx, reinterpret_cast<void**>(&rifx))) && rifx != nullptr) {
            BYTE* chunk = nullptr;
            ULONG chunkSize = 0;
            if (SUCCEEDED(rifx->rifxFindChunk(data, kPinf, 0, &chunk, &chunkSize))) {
                BYTE* next = nullptr;
                GUID read = GUID_NULL;
                if (SUCCEEDED(rifx->rifxReadCLSID(chunk, &next, &chunkSize, &read))) clsid = read;
            }
            rifx->Release();
        }
    }
    // Announced before the load, with the mutex held, so sinks hear of the restore while the
    // loaded set is still the old one.
    AdvisePluginChange(FXHEVENT_BEFORE_UNLOAD, FXHEVENT_PARAM_RESTORE);
    IPlugin* loaded = nullptr;
    // The mutex is taken again by the same thread, and the busy count of 2 keeps this load from
    // sending its own event.
    if (FAILED(LoadPlugin(clsid, attrib, engine, &loaded))) {
        LeaveLocked(false, 0);
        return E_FAIL;
    }
    // Copies again: the plug-in counts down the free entries and moves the cursor past those it
    // writes, while map still points at entry 0 for the check below.
    ULONG left = count;
    _PLUGIN_INSTANCEMAP* cursor = map;
    HRESULT hr = loaded->Restore(data, &left, &cursor);
    if (FAILED(hr)) {
        // The unload drops the list's reference and the release below drops the one LoadPlugin
        // returned. The caller gets the plug-in's own error code, and no loaded-set event is sent.
        UnloadPlugin(loaded);
        loaded->Release();
        LeaveLocked(false, 0);
        return hr;
    }
    // Entry 0 names the loaded plug-in; like every entry the plug-in writes,
    // it carries a reference, and one the plug-in put there goes back.
    if (count != 0) {
        // An unmoved cursor means that the plug-in wrote no entry, so there is nothing to give
        // back.
        IPlugin* replaced = cursor != map ? map[0].Plugin : nullptr;
        // Added before the old entry is released, since both may be the same object. The caller
        // ends up with two references, one in the map and one in *plugin.
        loaded->AddRef();
        map[0].Plugin = loaded;
        if (replaced != nullptr) replaced->Release();
    }
    *plugin = loaded;
    LeaveLocked(true, FXHEVENT_PARAM_RESTORE);
    return S_OK;
}

// ---------------------------------------------------------------------------
// System presets

HRESULT PluginManager::EnumSystemPresets(GUID pluginClass, ULONG index, _PRESET_INFO* info)
{
    if (m_withdrawn) return E_FAIL;
    if (info == nullptr) return E_FAIL;
    // The index counts only presets of this plug-in class. If the list holds presets of classes A,
    // B, A, index 1 for A is the third node.
    PresetNode* node =
        Nth<PresetNode>(m_presets, index, [&](PresetNode* n) { return n->info.PluginClass == pluginClass; });
    if (node == nullptr) return E_FAIL;
    *info = node->info;
    return S_OK;
}

HRESULT PluginManager::GetSystemPreset(GUID preset, ULONG size, BYTE* buffer)
{
    if (m_withdrawn) return E_FAIL;
    // A null buffer is accepted only with size 0. The librarian refuses a preset whose data is
    // larger than the buffer.
    if (m_librarian == nullptr || (buffer == nullptr && size != 0)) return E_FAIL;
    return m_librarian->GetPreset(preset, size, buffer) ? S_OK : E_FAIL;
}

HRESULT PluginManager::SetPresetOrdinal(GUID pluginClass, ULONG ordinal, GUID preset)
{
    if (m_withdrawn) return E_FAIL;
    if (m_librarian == nullptr) return E_FAIL;
    return m_librarian->SetPresetOrdinal(pluginClass, ordinal, preset) ? S_OK : E_FAIL;
}

HRESULT PluginManager::GetPresetOrdinal(GUID pluginClass, ULONG ordinal, _PRESET_INFO* info)
{
    if (m_withdrawn) return E_FAIL;
    if (info == nullptr) return E_FAIL;
    // An all-zero record with S_OK means that no preset could be found for the ordinal, which
    // includes having no librarian or an ordinal it refuses.
    Zero(info);
    GUID preset = GUID_NULL;
    if (m_librarian == nullptr || !m_librarian->GetPresetOrdinal(pluginClass, ordinal, &preset) || preset == GUID_NULL)
        return S_OK;
    for (PresetNode* node = First<PresetNode>(m_presets); node != nullptr; node = After(node)) {
        if (node->info.PresetClass == preset) {
            *info = node->info;
            return S_OK;
        }
    }
    // The ordinal names a preset that is not in the current list; the record stays zeroed.
    return E_FAIL;
}

// ---------------------------------------------------------------------------
// Advise registrations

HRESULT PluginManager::Advise(IPluginNotifySink* sink, void* cookie, void** handle)
{
    if (m_withdrawn) return E_FAIL;
    if (sink == nullptr || handle == nullptr) return E_FAIL;
    *handle = nullptr;
    AdviseNode* node = new AdviseNode(sink, cookie);
    if (node == nullptr) return E_FAIL;
    // The handle given out is the node's address, which stays valid until Unadvise or Withdraw
    // destroys the node.
    node->Queue(&m_advises);
    *handle = node;
    return S_OK;
}

HRESULT PluginManager::Unadvise(void* handle)
{
    if (m_withdrawn) return E_FAIL;
    // Only a handle of a live registration is taken.
    for (AdviseNode* node = First<AdviseNode>(m_advises); node != nullptr; node = After(node)) {
        // The handle is only compared, not followed, so one whose node is already gone ends in
        // E_FAIL unless a new node has taken the same address.
        if (node == handle) {
            node->Dequeue();
            delete node;
            return S_OK;
        }
    }
    return E_FAIL;
}
