// CRFFXHMgr: the room-effects engine's finder of plug-in parameter sets.
#include <string.h>

#include "roomfx.h"

namespace {

// Containers nest; a plug-in that lists itself must not recurse forever.
const ULONG kMaxNesting = 8;
// Extra-information records the searches ask for.
const ULONG kMixerExtrasSize = 16;
// Both record sizes must fit the 16-byte buffer in _FindPlugin, which is handed to the plug-in
// together with the size.
const ULONG kSpeakerAnglesSize = 8;

// Taking the pointer by reference lets the caller's own variable be cleared, so a later null test
// or second call finds nothing left to release.
template <class T>
void ReleaseAndClear(T*& p)
{
    if (p != nullptr) p->Release();
    p = nullptr;
}

}  // namespace

// The two faces are members of the manager and answer for one another: asking either for the
// other's sink interface works. No reference is added here, and the faces live exactly as long as
// the manager.
HRESULT CRFFXHMgr::PluginFace::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // IUnknown resolves to the plug-in face whichever face was asked, which keeps one COM identity
    // for the pair.
    if (iid == IID_IUnknown || iid == IID_IPluginNotifySink) {
        *out = static_cast<IPluginNotifySink*>(this);
    } else if (iid == IID_IDrvBMixerNotifySink) {
        *out = static_cast<IDrvBMixerNotifySink*>(&owner->m_mixerFace);
    } else {
        return E_NOINTERFACE;
    }
    return S_OK;
}

HRESULT CRFFXHMgr::PluginFace::OnEvent(ULONG event, ULONG param, void* context)
{
    return owner->OnPluginEvent(event, param, context);
}

HRESULT CRFFXHMgr::MixerFace::QueryInterface(REFIID iid, void** out)
{
    return owner->m_pluginFace.QueryInterface(iid, out);
}

HRESULT CRFFXHMgr::MixerFace::OnEvent(ULONG event, ULONG value, void* context)
{
    return owner->OnMixerEvent(event, value, context);
}

// The faces forward their events through owner, so it must be set before Init hands them to the
// mixer line or the plug-in manager.
CRFFXHMgr::CRFFXHMgr()
{
    m_pluginFace.owner = this;
    m_mixerFace.owner = this;
    m_panningTable.m_unset = -1.0f;
}

CRFFXHMgr::~CRFFXHMgr()
{
    // Sinks are not released, because Advise took no reference on them; only the list nodes belong
    // to the manager.
    while (m_advise != nullptr) {
        ADVISESTRUCT* next = m_advise->next;
        delete m_advise;
        m_advise = next;
    }
    delete m_fx;
    m_fx = nullptr;
    if (m_manager != nullptr) {
        // The cookie is null when Init never got as far as a successful Advise; the manager
        // reference is still dropped in that case.
        if (m_managerCookie != nullptr) m_manager->Unadvise(m_managerCookie);
        ReleaseAndClear(m_manager);
    }
    _ReleaseLine();
    while (m_cache != nullptr) {
        PARAMSETSTRUCT* next = m_cache->next;
        if (m_cache->set != nullptr) m_cache->set->Release();
        delete m_cache;
        m_cache = next;
    }
    // This pointer only refers to a node of the cache list, which the loop above has already
    // deleted, so it is cleared and not freed.
    m_mixerEntry = nullptr;
}

// Can be called repeatedly: once the line is gone it returns at once. The advised flag keeps
// UnadviseSink from being called with a cookie that was never issued.
void CRFFXHMgr::_ReleaseLine()
{
    if (m_line == nullptr) return;
    if (m_lineAdvised != 0) m_line->UnadviseSink(m_lineCookie);
    m_lineAdvised = 0;
    ReleaseAndClear(m_line);
}

// Connects in order: mixer line, plug-in manager, then the first search for the mixer parameter
// set. Finding no suitable line is not an error, but a line that is found and then fails ends Init
// early.
HRESULT CRFFXHMgr::Init(CasEnvAudioDevice* engine, GUID* mixerLine)
{
    m_engine = engine;
    m_mixer = engine->Mixer();
    if (mixerLine != nullptr) m_lineId = *mixerLine;

    // The watched line: the identifier, ordinary mode, and the level and the
    // two further level kinds among its parameters.
    for (ULONG i = 0; m_mixer != nullptr; ++i) {
        IhaBMixerLine* line = nullptr;
        if (FAILED(m_mixer->GetLine(i, &line)) || line == nullptr) break;
        BMIXLINEINFO info = {};
        // All three parameter bits must be present: 0x8000 + 0x0800 + 0x0001 = 0x8801. A line
        // supporting only 0x8001 is passed over.
        if (SUCCEEDED(line->GetLineInfo(&info)) && memcmp(&info.DefaultName, &m_lineId, sizeof(GUID)) == 0 &&
            info.Mode == 0 && (info.Supported & 0x8801UL) == 0x8801UL) {
            // The reference from GetLine moves to m_line here, so the break must skip the Release
            // below.
            m_line = line;
            break;
        }
        line->Release();
    }
    if (m_line != nullptr) {
        // The address of m_lineId doubles as the context value; OnMixerEvent compares against it
        // to recognise events of this line.
        HRESULT hr = m_line->AdviseSink(&m_mixerFace, 0, &m_lineId, &m_lineCookie);
        if (SUCCEEDED(hr)) {
            m_lineAdvised = 1;
            const ULONG params[] = {0x1UL, 0x8000UL, 0x800UL};
            for (ULONG param : params) {
                // Running the event handler by hand checks that the three parameters can be read;
                // the first failure gives the line up and becomes Init's result.
                hr = OnMixerEvent(BMIXEVENT_PARAM_CHANGED, param, &m_lineId);
                if (FAILED(hr)) break;
            }
        }
        if (FAILED(hr)) {
            _ReleaseLine();
            return hr;
        }
    }

    ITvUnknown* host = nullptr;
    IasOSSrv* ossrv = engine->OSSrv();
    if (ossrv == nullptr) return E_FAIL;
    HRESULT hr = ossrv->QueryExternalInterface(CLSID_FXH, &host);
    if (FAILED(hr)) return hr;
    if (host == nullptr) return E_FAIL;
    hr = host->QueryInterface(IID_IPluginManager, reinterpret_cast<void**>(&m_manager));
    host->Release();
    if (FAILED(hr) || m_manager == nullptr) {
        // Cleared so that the destructor does not release a pointer from a failed query.
        m_manager = nullptr;
        return FAILED(hr) ? hr : E_FAIL;
    }
    hr = m_manager->Advise(&m_pluginFace, nullptr, &m_managerCookie);
    if (FAILED(hr)) {
        m_managerCookie = nullptr;
        return hr;
    }

    GUID clsid = GUID_NULL;
    IPluginParameterSet* set = nullptr;
    // If no loaded plug-in matches, Init returns that failure with m_mixerEntry still null;
    // GetMixerParameterSet then searches again when called.
    hr = _FindMixerParameterSet(&clsid, &set);
    if (SUCCEEDED(hr)) {
        m_mixerEntry = _AddCacheEntry(clsid, set);
        if (m_mixerEntry == nullptr) {
            // The cache takes over the reference only when the entry was added, so on failure it
            // is still ours to release.
            set->Release();
            return E_OUTOFMEMORY;
        }
    }
    return hr;
}

HRESULT CRFFXHMgr::CreateRFFX()
{
    m_fx = new CRFFX;
    if (m_fx == nullptr) return E_OUTOFMEMORY;
    return m_fx->Init(m_engine);
}

// Answers false until CreateRFFX has made the effects object.
BOOL CRFFXHMgr::RVBSupport(LONG level) { return m_fx != nullptr && m_fx->RVBSupport(level); }

// Appends at the tail, so sinks are notified in the order they registered. The sink gets no
// reference here, so its owner must keep it alive until Unadvise.
HRESULT CRFFXHMgr::Advise(IPluginNotifySink* sink, void* context, void** cookie)
{
    if (sink == nullptr || cookie == nullptr) return E_POINTER;
    ADVISESTRUCT* entry = new ADVISESTRUCT{context, sink, m_nextCookie, nullptr};
    if (entry == nullptr) return E_OUTOFMEMORY;
    ADVISESTRUCT** tail = &m_advise;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = entry;
    *cookie = reinterpret_cast<void*>(ULONG_PTR(m_nextCookie));
    ++m_nextCookie;
    return S_OK;
}

HRESULT CRFFXHMgr::Unadvise(void* cookie)
{
    // Walking the address of the link, not the node, lets the first node be unlinked the same way
    // as the others.
    for (ADVISESTRUCT** at = &m_advise; *at != nullptr; at = &(*at)->next) {
        if (reinterpret_cast<void*>(ULONG_PTR((*at)->cookie)) != cookie) continue;
        ADVISESTRUCT* gone = *at;
        *at = gone->next;
        delete gone;
        return S_OK;
    }
    return E_FAIL;
}

CRFFXHMgr::PARAMSETSTRUCT* CRFFXHMgr::_AddCacheEntry(const GUID& clsid, IPluginParameterSet* set)
{
    PARAMSETSTRUCT* entry = new PARAMSETSTRUCT{clsid, set, nullptr};
    if (entry == nullptr) return nullptr;
    PARAMSETSTRUCT** tail = &m_cache;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = entry;
    return entry;
}

// The returned pointer is borrowed: the cache holds the reference, and OnPluginEvent releases it
// when the loaded set changes. Callers must not release it, nor keep it past such a change.
HRESULT CRFFXHMgr::GetParameterSet(const GUID& clsid, IPluginParameterSet** set)
{
    if (set == nullptr) return E_POINTER;
    *set = nullptr;
    for (PARAMSETSTRUCT* e = m_cache; e != nullptr; e = e->next) {
        // An entry with a null set is the mixer entry emptied by OnPluginEvent; it is skipped so
        // that a fresh search is made.
        if (e->set != nullptr && e->clsid == clsid) {
            *set = e->set;
            return S_OK;
        }
    }
    IPluginParameterSet* found = nullptr;
    HRESULT hr = _FindParameterSet(clsid, &found);
    if (FAILED(hr)) return hr;
    if (_AddCacheEntry(clsid, found) == nullptr) {
        found->Release();
        return E_OUTOFMEMORY;
    }
    *set = found;
    return S_OK;
}

// Lends out the cached set under the same terms as GetParameterSet, searching only when there is
// no entry or the entry is empty.
HRESULT CRFFXHMgr::GetMixerParameterSet(IPluginParameterSet** set)
{
    if (set == nullptr) return E_POINTER;
    *set = nullptr;
    if (m_mixerEntry == nullptr || m_mixerEntry->set == nullptr) {
        GUID clsid = GUID_NULL;
        IPluginParameterSet* found = nullptr;
        HRESULT hr = _FindMixerParameterSet(&clsid, &found);
        if (FAILED(hr)) return hr;
        if (m_mixerEntry == nullptr) {
            m_mixerEntry = _AddCacheEntry(clsid, found);
            if (m_mixerEntry == nullptr) {
                found->Release();
                return E_OUTOFMEMORY;
            }
        } else {
            // An emptied entry is refilled in place, since it is still linked in the cache; the
            // class may differ from the one found before.
            m_mixerEntry->clsid = clsid;
            m_mixerEntry->set = found;
        }
    }
    *set = m_mixerEntry->set;
    return S_OK;
}

// Unlike the two getters above, this one bypasses the cache: it searches on each call, and the
// caller owns the reference it receives.
HRESULT CRFFXHMgr::GetSpeakerSpatializerParameterSet(IPluginParameterSet** set)
{
    const Wanted wanted = {nullptr, &PARAMSET_EXINFOID_SpeakerAngles, kSpeakerAnglesSize};
    return _Search(wanted, set, nullptr);
}

HRESULT CRFFXHMgr::_FindParameterSet(const GUID& clsid, IPluginParameterSet** set)
{
    const Wanted wanted = {&clsid, nullptr, 0};
    return _Search(wanted, set, nullptr);
}

HRESULT CRFFXHMgr::_FindMixerParameterSet(GUID* clsid, IPluginParameterSet** set)
{
    const Wanted wanted = {nullptr, &PARAMSET_EXINFOID_THVivoMixerExtras, kMixerExtrasSize};
    return _Search(wanted, set, clsid);
}

// Walks the manager's loaded plug-ins in index order, only those on the
// engine's own plug-in engine, and each container depth first.
HRESULT CRFFXHMgr::_Search(const Wanted& wanted, IPluginParameterSet** set, GUID* clsid)
{
    if (set == nullptr) return E_POINTER;
    *set = nullptr;
    if (m_manager == nullptr) return E_FAIL;
    HRESULT hr = E_FAIL;
    for (ULONG i = 0;; ++i) {
        IPlugin* plugin = nullptr;
        hr = m_manager->EnumLoadedPlugins(i, &plugin);
        // This is the only way out without a match, and it always yields a failure code, even if
        // the enumeration ended with success and a null plug-in.
        if (FAILED(hr) || plugin == nullptr) return FAILED(hr) ? hr : E_FAIL;
        IPluginEngine* engine = nullptr;
        const bool ours =
            SUCCEEDED(plugin->GetEngine(&engine)) && engine != nullptr && engine == m_engine->PluginEngine();
        // Only the pointer's identity was needed for the comparison, so the reference goes back at
        // once.
        if (engine != nullptr) engine->Release();
        IPlugin* found = nullptr;
        if (ours) hr = _FindPlugin(wanted, plugin, &found, 0);
        plugin->Release();
        if (found == nullptr) continue;
        if (clsid != nullptr) found->GetClassID(clsid);
        // The first match settles the search: if it does not offer the parameter-set interface,
        // that failure is returned and later plug-ins are not tried.
        hr = found->QueryInterface(IID_IPluginParameterSet, reinterpret_cast<void**>(set));
        found->Release();
        if (FAILED(hr)) *set = nullptr;
        return hr;
    }
}

// Tests the plug-in itself before its members, either by class or by whether its parameter set
// knows the wanted extra record. On success the caller owns a reference in *out.
HRESULT CRFFXHMgr::_FindPlugin(const Wanted& wanted, IPlugin* plugin, IPlugin** out, ULONG depth)
{
    *out = nullptr;
    bool match = false;
    if (wanted.clsid != nullptr) {
        GUID clsid = GUID_NULL;
        match = SUCCEEDED(plugin->GetClassID(&clsid)) && clsid == *wanted.clsid;
    } else {
        IPluginParameterSet* set = nullptr;
        if (SUCCEEDED(plugin->QueryInterface(IID_IPluginParameterSet, reinterpret_cast<void**>(&set))) &&
            set != nullptr) {
            BYTE buffer[16] = {};
            // Only S_OK counts; another success code such as S_FALSE is no match. The record's
            // contents are discarded.
            match = set->GetParameterSetExtraInfo(*wanted.extraInfo, wanted.size, buffer) == S_OK;
            set->Release();
        }
    }
    if (match) {
        plugin->AddRef();
        *out = plugin;
        return S_OK;
    }
    // Top-level plug-ins have depth 0, so one at depth 8 is still tested itself but not opened as
    // a container.
    if (depth >= kMaxNesting) return E_FAIL;
    IPluginContainer* container = nullptr;
    if (FAILED(plugin->QueryInterface(IID_IPluginContainer, reinterpret_cast<void**>(&container))) ||
        container == nullptr)
        return E_FAIL;
    HRESULT hr = E_FAIL;
    for (ULONG i = 0; *out == nullptr; ++i) {
        IPlugin* member = nullptr;
        if (FAILED(container->GetPlugins(i, &member)) || member == nullptr) break;
        hr = _FindPlugin(wanted, member, out, depth + 1);
        // Releasing is fine even when this member is the match, because the recursive call added a
        // separate reference for *out.
        member->Release();
    }
    container->Release();
    return *out != nullptr ? S_OK : hr;
}

HRESULT CRFFXHMgr::OnPluginEvent(ULONG event, ULONG param, void*)
{
    if (event != FXHEVENT_LOADED_CHANGED) return S_OK;
    HRESULT hr = S_OK;
    // The loaded set changed: every cached set is looked up again; those
    // gone leave the cache (the mixer entry stays, empty).
    for (PARAMSETSTRUCT** at = &m_cache; *at != nullptr;) {
        PARAMSETSTRUCT* e = *at;
        // The old reference is dropped before the lookup, which writes either a new pointer or
        // null into the same field.
        ReleaseAndClear(e->set);
        if (e == m_mixerEntry) {
            hr = _FindMixerParameterSet(&e->clsid, &e->set);
        } else {
            hr = _FindParameterSet(e->clsid, &e->set);
            if (FAILED(hr)) {
                *at = e->next;
                delete e;
                // The link already points to the following entry, so it must not be advanced after
                // a removal.
                continue;
            }
        }
        at = &e->next;
    }
    // Sinks are told only after the cache is rebuilt, so one that calls GetParameterSet from its
    // handler gets the new sets.
    for (ADVISESTRUCT* a = m_advise; a != nullptr;) {
        ADVISESTRUCT* next = a->next;  // a sink may unadvise itself
        a->sink->OnEvent(FXHEVENT_LOADED_CHANGED, param, a->context);
        a = next;
    }
    return hr;
}

HRESULT CRFFXHMgr::OnMixerEvent(ULONG event, ULONG value, void* context)
{
    // Events carrying another context, or arriving after the line was released, are accepted and
    // ignored.
    if (context != &m_lineId || m_line == nullptr) return S_OK;
    switch (event) {
    case BMIXEVENT_PARAM_CHANGED: {
        // One of the three watched bits is enough here, whereas Init demands all of them from the
        // line.
        if ((value & 0x8801UL) == 0) return S_OK;
        BMIXPARAMVALUE param = {};
        HRESULT hr = m_line->GetParam(value, &param);
        if (SUCCEEDED(hr)) {
            BMIXPARAMDESC desc;
            hr = m_line->GetParamDesc(value, &desc);
        }
        return hr;
    }
    case BMIXEVENT_LINE_STATE:
        // Dropping the line also ends the subscription, and nothing here looks for a replacement.
        if (value == BMIXLINE_STATE_REMOVED) _ReleaseLine();
        return S_OK;
    case BMIXEVENT_SUPPORT_CHANGED:
        return S_OK;
    default:
        return E_FAIL;
    }
}
