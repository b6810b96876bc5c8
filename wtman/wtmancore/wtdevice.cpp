/*
 * Carries out what a client asks of one synthesizer device: creating and destroying MIDI spaces,
 * binding navigators to them, and loading and unloading banks, presets and waveforms. A request on
 * a space takes the device mutex through Guard, turns the caller's handle into a registry node
 * with QueryWTMidi, and then works through the parser, the space object or the shared
 * g_pWTMSClass. The download list remembers what was loaded where, so that an unload or the end of
 * a space can undo it. The cache mode and the count of bound navigators decide together when
 * preset samples are locked: under the dynamic mode they are held only while a navigator is bound.
 * The register at the end makes these devices, enters them in g_pWTMSClass and takes them out
 * again.
 */
#include "wtdevice.h"

#include <cstring>
#include <new>

#include "wtmsids.h"
#include "wttrace.h"

namespace {

// A cache-mode change anywhere in the driver.
ULONG g_cacheChanging = 0;

// Both source kinds take part in the sample locking of the cache modes; a preset of another kind
// is passed over wherever samples are locked or unlocked.
bool IsFilePreset(const ASPRESETOBJECT* preset)
{
    return preset->properties.sourceKind == ASSP_SOURCE_FILE || preset->properties.sourceKind == ASSP_SOURCE_COMMITTED;
}

// Only devices of these two types may parse objects from properties or change search paths; those
// requests answer E_FAIL for the others.
bool BankManagerType(ULONG type) { return type == OSSP_INTERFACE_WTMAN || type == OSSP_INTERFACE_WTMAN_LIKE; }

}  // namespace

// ---- Life -------------------------------------------------------------------------------------

WTPresetSampleMgmt::WTPresetSampleMgmt(IasOSSrv* os, IhaInitTransSynthParamsFactory* factory)
    : WtmsComObject(os, 1),
      m_factory(factory)
{
    if (m_factory != nullptr) m_factory->AddRef();
}

// The constructor cannot report failure, so whatever can fail is obtained here. The system
// interface, the mutex and the preset lock are required; a device without the settings interface
// is still returned, with m_settings null.
WTPresetSampleMgmt* WTPresetSampleMgmt::Create(IasOSSrv* os, IhaInitTransSynthParamsFactory* factory)
{
    auto* device = new (std::nothrow) WTPresetSampleMgmt(os, factory);
    if (device == nullptr) return nullptr;
    void* face = nullptr;
    if (os->QueryInterface(IID_IasSystem, &face) >= 0) device->m_system = static_cast<IasSystem*>(face);
    face = nullptr;
    if (os->QueryInterface(IID_IasSettings, &face) >= 0) device->m_settings = static_cast<IasSettings*>(face);
    // A failed creation is turned into a null pointer, so that the test below and the destructor
    // can both take null to mean that nothing was made.
    if (os->CreateMutex(&device->m_mutex) < 0) device->m_mutex = nullptr;
    if (os->CreateSpinLock(&device->m_presetLock, nullptr) != S_OK) device->m_presetLock = nullptr;
    if (device->m_system == nullptr || device->m_mutex == nullptr || device->m_presetLock == nullptr) {
        // The destructor checks each of these members for null, so a partly set up device can go
        // the normal way.
        device->Release();
        return nullptr;
    }
    return device;
}

WTPresetSampleMgmt::~WTPresetSampleMgmt()
{
    CleanupSaveFile();
    // Only the records are freed; nothing is unloaded through them at this point.
    while (Download* d = m_downloads) {
        m_downloads = d->next;
        delete d;
    }
    // Presets still listed belong to spaces that were never destroyed.
    m_presets.First();
    while (auto* preset = static_cast<ASPRESETOBJECT*>(m_presets.RemoveCurItem())) delete preset;
    if (m_presetLock != nullptr) m_os->DestroySpinLock(m_presetLock);
    if (m_mutex != nullptr) m_os->DeleteMutex(m_mutex);
    if (m_settings != nullptr) m_settings->Release();
    if (m_system != nullptr) m_system->Release();
    if (m_factory != nullptr) m_factory->Release();
}

void WTPresetSampleMgmt::DeletingDestructor(UINT flags) { Delete(this, flags); }

HRESULT WTPresetSampleMgmt::QueryInterface(REFIID iid, void** out)
{
    return Answer(iid, {&IID_IasWTPresetSampleMgmt}, out);
}

// ---- Helpers ----------------------------------------------------------------------------------

_wtmidiinstancelist_tag* WTPresetSampleMgmt::QueryWTMidi(ULONG handle)
{
    _wtmidiinstancelist_tag* node = nullptr;
    if (g_pWTMSClass == nullptr || !g_pWTMSClass->QueryWTMidi(handle, &node)) return nullptr;
    // The lookup goes through an object shared by the devices, so a valid handle may belong to
    // another device's space. Such a handle gives null here, just as an unknown one does.
    return node->device != nullptr && node->device->device == this ? node : nullptr;
}

// The reference is taken while the mutex is held, so the space outlives the guard and the caller
// has to release it. The node given back through out carries no reference of its own.
MIDISpaceInstance* WTPresetSampleMgmt::SpaceOf(ULONG handle, _wtmidiinstancelist_tag** out)
{
    Guard guard(this);
    _wtmidiinstancelist_tag* node = QueryWTMidi(handle);
    if (out != nullptr) *out = node;
    if (node == nullptr) return nullptr;
    node->space->AddRef();
    return static_cast<MIDISpaceInstance*>(node->space);
}

// The parser is tied to this device's preset list, the driver's sample manager and the search
// paths of the one space. The caller releases it, and treats null as lack of memory.
CasWTDataParser* WTPresetSampleMgmt::NewParser(_wtmidiinstancelist_tag* node)
{
    auto* parser = new (std::nothrow) CasWTDataParser(m_os);
    // A parser without memory for its load state cannot be set up.
    if (parser != nullptr && parser->SetupParameters(&m_presets, g_pWTSmplMgr, m_factory, &node->paths) != S_OK) {
        parser->Release();
        parser = nullptr;
    }
    return parser;
}

void WTPresetSampleMgmt::AddDownload(Download* record, ULONG kind, ULONG space, ULONG object)
{
    // Zero stands for a load that failed or made nothing. The record may itself be null in that
    // case, which delete accepts.
    if (object == 0) {
        delete record;
        return;
    }
    *record = Download{kind, space, object, m_downloads};
    // New records go in front, so a search meets the latest of two equal ones first.
    m_downloads = record;
}

// Returning the link instead of the record lets the caller unlink the record, the first one
// included, without knowing its predecessor. The result is never null itself; when nothing
// matches, it points to the null that ends the list.
WTPresetSampleMgmt::Download** WTPresetSampleMgmt::FindDownload(ULONG space, ULONG object)
{
    Download** link = &m_downloads;
    while (*link != nullptr && ((*link)->object != object || (*link)->space != space)) link = &(*link)->next;
    return link;
}

void WTPresetSampleMgmt::ForgetSlot(ULONG space, ULONG slot)
{
    Guard guard(this);
    Download** link = FindDownload(space, slot);
    // A sample record is left alone: its object number is a sample's address, which has nothing to
    // do with a slot handle even if the two are equal.
    if (Download* d = *link; d != nullptr && d->kind != 3) {
        *link = d->next;
        delete d;
    }
}

ULONG WTPresetSampleMgmt::Downloads()
{
    Guard guard(this);
    ULONG n = 0;
    for (Download* d = m_downloads; d != nullptr; d = d->next) ++n;
    return n;
}

// A preset attached by two records of the slot is passed to f twice. Locks taken at load and given
// back at unload under the dynamic mode therefore balance record by record. The caller holds the
// device mutex.
template <class F>
void WTPresetSampleMgmt::ForEachFilePreset(_wtmidiinstancelist_tag* node, ULONG slotHandle, F f)
{
    for (WTBankSlot* s = node->slots; s != nullptr; s = s->next) {
        if (s->handle != slotHandle) continue;
        for (WTPresetGroup* g = s->groups; g != nullptr; g = g->next)
            for (WTAttachNode* a = g->records; a != nullptr; a = a->next)
                if (a->record->preset != nullptr && IsFilePreset(a->record->preset)) f(a->record->preset);
    }
}

// The walk uses the list's own cursor, so f must not walk or change m_presets, and the caller must
// hold the device mutex.
template <class F>
void WTPresetSampleMgmt::ForEachDevicePreset(F f)
{
    for (m_presets.First(); auto* preset = static_cast<ASPRESETOBJECT*>(m_presets.GetCurItem()); m_presets.Next())
        if (IsFilePreset(preset)) f(preset);
}

// ---- Interface --------------------------------------------------------------------------------

HRESULT WTPresetSampleMgmt::SetCallbackFunction(WTPSMCALLBACK callback, PVOID context)
{
    Guard guard(this);
    return g_pWTMSClass != nullptr && g_pWTMSClass->SetCallback(this, callback, context) ? S_OK : E_FAIL;
}

HRESULT WTPresetSampleMgmt::SetCacheMode(ULONG mode)
{
    // An unknown mode is taken as static, not refused.
    if (mode != ASSP_CACHE_STATIC && mode != ASSP_CACHE_DYNAMIC) mode = ASSP_CACHE_STATIC;
    Guard guard(this);
    if (mode == m_cacheMode) return S_OK;
    // The device mutex keeps out only callers of this device, while this counter is shared by them
    // all. Any result but 1 means that a change is under way elsewhere; the increment is then
    // taken back and S_FALSE says that the mode was not changed.
    if (m_os->InterlockedIncrement(&g_cacheChanging) != 1) {
        m_os->InterlockedDecrement(&g_cacheChanging);
        return S_FALSE;
    }
    // With navigators bound, the locks held on samples follow the present mode, and Unbind will
    // undo them by that mode. A change now would leave the two out of step, so it is refused with
    // S_FALSE.
    if (m_bound != 0) {
        m_os->InterlockedDecrement(&g_cacheChanging);
        return S_FALSE;
    }
    // The pass over the presets is skipped when this device sets its mode for the first time, or
    // when the class object already reports the requested mode. Otherwise going static locks the
    // samples of the file presets at once, and going dynamic gives those locks up until the first
    // Bind.
    if (m_cacheMode != ASSP_CACHE_UNSET && g_pWTMSClass != nullptr && mode != g_pWTMSClass->DriverCacheMode()) {
        if (mode == ASSP_CACHE_STATIC) {
            WtTrace("WTPresetSampleMgmt::SetCacheMode() - Static");
            ForEachDevicePreset([](ASPRESETOBJECT* p) { p->LockSampleRef(); });
        } else {
            WtTrace("WTPresetSampleMgmt::SetCacheMode() - Dynamic");
            ForEachDevicePreset([](ASPRESETOBJECT* p) { p->UnLockSampleRef(); });
        }
    }
    if (g_pWTMSClass != nullptr) g_pWTMSClass->SetWTDevCacheMode(this, mode);
    m_cacheMode = mode;
    m_os->InterlockedDecrement(&g_cacheChanging);
    return S_OK;
}

HRESULT WTPresetSampleMgmt::SetMIDISynthMode(ULONG space, ULONG mode)
{
    // The modes are numbered from zero and this one is the highest accepted.
    if (mode > WTMS_SYNTH_USER_GM_OFF) return E_INVALIDARG;
    Guard guard(this);
    _wtmidiinstancelist_tag* node = QueryWTMidi(space);
    if (node == nullptr) return E_FAIL;
    const ULONG old = node->synthMode;
    node->synthMode = mode;
    // Only a step into or out of this mode needs work by the class object. Setting it twice, or
    // moving between two other modes, just stores the value.
    if (mode == WTMS_SYNTH_USER_GM_OFF && old != WTMS_SYNTH_USER_GM_OFF)
        g_pWTMSClass->SetMidiGMOffSynthMode(node);
    else if (old == WTMS_SYNTH_USER_GM_OFF && mode != WTMS_SYNTH_USER_GM_OFF)
        g_pWTMSClass->ResetMidiGMOffSynthMode(node);
    return S_OK;
}

// Adds a search path that DeleteWTPathInfo will refuse to remove. The free table entry is found
// before the path is added, so a full table (five entries) adds nothing; false also covers a path
// that could not be added.
bool WTPresetSampleMgmt::AddProtectedPath(ULONG space, const TVCHAR* path)
{
    for (PVOID& slot : m_protected) {
        if (slot != nullptr) continue;
        PVOID handle = nullptr;
        if (AddWTPathInfo(space, path, &handle) < 0) return false;
        slot = handle;
        return true;
    }
    return false;
}

bool WTPresetSampleMgmt::IsProtected(PVOID pathHandle) const
{
    for (PVOID p : m_protected)
        if (p != nullptr && p == pathHandle) return true;
    return false;
}

void WTPresetSampleMgmt::ForgetProtectedPaths(ULONG space)
{
    for (PVOID& p : m_protected) {
        PVOID handle = p;
        // The entry has to be cleared first: DeleteWTPathInfo answers E_ACCESSDENIED for a handle
        // still in the table, and the path would stay.
        p = nullptr;
        if (handle != nullptr) DeleteWTPathInfo(space, handle);
    }
}

HRESULT WTPresetSampleMgmt::CreateMIDISpaceInstance(ULONG* out)
{
    if (out == nullptr) return E_POINTER;
    *out = 0;
    if (g_pWTMSClass == nullptr) return E_FAIL;
    Guard guard(this);
    const ULONG handle = g_pWTMSClass->NextMsiHandle();
    MIDISpaceInstance* space = MIDISpaceInstance::Create(m_os, handle, &m_presets, m_presetLock);
    if (space == nullptr) return E_OUTOFMEMORY;
    _wtmidiinstancelist_tag* node = nullptr;
    if (!g_pWTMSClass->AddMidiInstance(this, space, handle, &node)) {
        // The registry did not take the space, so the creation reference is still held here and
        // has to be dropped.
        space->Release();
        return E_FAIL;
    }
    // The node keeps the creation reference until the space is destroyed.
    space->SetNode(node);
    *out = handle;
    // A space whose restore cannot begin for want of memory starts empty,
    // and is not saved over the settings it did not read.
    const HRESULT setup = SetupSaveFile();
    // The space is registered and its handle handed out by now, so a failed settings setup does
    // not fail the request.
    if (setup < 0) {
        if (setup == E_OUTOFMEMORY) RestoredInPart(node);
        return S_OK;
    }
    // Done while no protected path exists yet; once one has been stored, creating a further space
    // adds none.
    if (m_protected[0] == nullptr) {
        if (g_pWTMSClass->GlobalPath() != nullptr) {
            TVCHAR global[WTMS_PATH_CHARS] = {};
            // The path is copied out under the registry lock, which is released before
            // AddProtectedPath, since AddWTPathInfo takes it again for the insertion.
            g_pWTMSClass->Lock();
            WtmsCopyPath(global, WTMS_PATH_CHARS, g_pWTMSClass->GlobalPath());
            g_pWTMSClass->Unlock();
            AddProtectedPath(handle, global);
        }
        TVCHAR data[WTMS_PATH_CHARS] = {};
        if (m_system->GetDriverDataDirectory(data, sizeof(data)) >= 0 && data[0] != 0) AddProtectedPath(handle, data);
    }
    return RestoreSpace(handle);
}

HRESULT WTPresetSampleMgmt::DestroyMIDISpaceInstance(ULONG handle)
{
    if (g_pWTMSClass == nullptr) return E_FAIL;
    Guard guard(this);
    _wtmidiinstancelist_tag* node = QueryWTMidi(handle);
    if (node == nullptr) return E_FAIL;
    // Saving comes first, while the space still has its presets, slots and paths to be written.
    SaveMIDISpaceInstance(handle);
    // Each round asks for a navigator still on the node. Unbind takes it out of the registry,
    // which is what brings the loop to its end.
    for (;;) {
        _wtnavigatelist_tag* nav = nullptr;
        if (!g_pWTMSClass->QueryWTNavigate(node, &nav)) break;
        WtTrace("WTPresetSampleMgmt::DestroyMIDISpaceInstance() - Nav List not empty\n");
        nav->navigator->ReleaseAllPresets();
        Unbind(nav, static_cast<WTNavigate*>(nav->navigator));
    }
    auto* space = static_cast<MIDISpaceInstance*>(node->space);
    if (space->DetachAllPresets() < 0) return E_FAIL;
    // The slots take their download records with them; waveforms loaded
    // through this space are given back here, as no unload can name them
    // once the space is gone.
    g_pWTMSClass->RemoveAllBankInfo(node);
    bool released = false;
    // Walking by link lets a record be cut out in place: after a removal the link already leads to
    // the next record, so it moves on only past records of other spaces.
    for (Download** link = &m_downloads; *link != nullptr;) {
        Download* d = *link;
        if (d->space != handle) {
            link = &d->next;
            continue;
        }
        auto* sample = reinterpret_cast<ASSAMPLEOBJECT*>(ULONG_PTR(d->object));
        // The record holds the sample's address as a plain number, and the sample may have gone by
        // other means, so the manager is asked whether it knows the address before it is used.
        if (d->kind == 3 && g_pWTSmplMgr != nullptr && g_pWTSmplMgr->IsKnown(sample))
            released = g_pWTSmplMgr->DecrementSampleObject(sample, 1) >= 0 || released;
        *link = d->next;
        delete d;
    }
    // One commit serves all the samples given back above, and none is made if no decrement
    // succeeded.
    if (released) g_pWTSmplMgr->Commit();
    const bool removed = g_pWTMSClass->RemoveMidiInstance(space);
    // The reference kept since creation is dropped only after the registry has been told to forget
    // the space. The pointer was read from the node earlier because the node is not to be used
    // after that removal.
    space->Release();
    return removed ? S_OK : E_FAIL;
}

HRESULT WTPresetSampleMgmt::Bind(ULONG handle, IasWTNavigate** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (g_pWTMSClass == nullptr) return E_FAIL;
    // Made before the mutex is taken, so the failure paths below must release it.
    WTNavigate* navigator = WTNavigate::Create(m_os);
    if (navigator == nullptr) return E_OUTOFMEMORY;
    Guard guard(this);
    _wtmidiinstancelist_tag* node = QueryWTMidi(handle);
    if (node == nullptr || !g_pWTMSClass->AddWTNav(handle, navigator->Node())) {
        navigator->Release();
        return E_FAIL;
    }
    navigator->SetSpace(static_cast<MIDISpaceInstance*>(node->space));
    *out = navigator;
    // Samples whose placing was put off are placed now, ahead of the locking below.
    if (g_pWTSmplMgr != nullptr && g_pWTSmplMgr->IsDeferred()) g_pWTSmplMgr->PlaceDeferredSamples(nullptr, nullptr);
    bool failed = false;
    // Only the first navigator locks the samples under the dynamic mode: when m_bound goes from 0
    // to 1 the pass runs, from 1 to 2 it does not. The lambda calls LockSampleRef before looking
    // at failed, so one refusal does not stop the remaining presets from being tried.
    if (m_cacheMode == ASSP_CACHE_DYNAMIC && m_bound == 0)
        ForEachDevicePreset([&](ASPRESETOBJECT* p) { failed = !p->LockSampleRef() || failed; });
    m_os->InterlockedIncrement(&m_bound);
    return failed ? S_FALSE : S_OK;
}

// The counterpart of Bind, called with the device mutex held. The navigator loses its space but
// not its reference, which remains the business of whoever holds it.
HRESULT WTPresetSampleMgmt::Unbind(_wtnavigatelist_tag* nav, WTNavigate* navigator)
{
    // The count still includes this navigator, so 1 means that it is the last and the locks taken
    // by the first Bind are given back.
    if (m_cacheMode == ASSP_CACHE_DYNAMIC && m_bound == 1)
        ForEachDevicePreset([](ASPRESETOBJECT* p) { p->UnLockSampleRef(); });
    g_pWTMSClass->RemoveWTNav(nav);
    navigator->SetSpace(nullptr);
    // The count is unsigned; without the test a decrement at zero would wrap round and make the
    // device look bound.
    if (m_bound != 0) m_os->InterlockedDecrement(&m_bound);
    return S_OK;
}

HRESULT WTPresetSampleMgmt::UnBind(IasWTNavigate* navigator)
{
    if (navigator == nullptr || g_pWTMSClass == nullptr) return E_FAIL;
    Guard guard(this);
    _wtnavigatelist_tag* nav = nullptr;
    // Only a navigator of this device's spaces, found by address.
    if (!g_pWTMSClass->QueryWTNavigate(navigator, &nav) || nav->space == nullptr || nav->space->device == nullptr ||
        nav->space->device->device != this)
        return E_FAIL;
    return Unbind(nav, static_cast<WTNavigate*>(nav->navigator));
}

HRESULT WTPresetSampleMgmt::ReBind(IasWTNavigate* navigator, ULONG handle, ULONG newHandle)
{
    if (navigator == nullptr || g_pWTMSClass == nullptr) return E_FAIL;
    Guard guard(this);
    _wtnavigatelist_tag* nav = nullptr;
    _wtmidiinstancelist_tag* from = QueryWTMidi(handle);
    _wtmidiinstancelist_tag* to = QueryWTMidi(newHandle);
    // Both spaces must belong to this device, and the navigator must really be on the one named as
    // its present space.
    if (from == nullptr || to == nullptr || !g_pWTMSClass->QueryWTNavigate(navigator, &nav) || nav->space != from)
        return E_FAIL;
    // The navigator stays bound to the same device, so m_bound and the sample locks are left as
    // they are.
    if (!g_pWTMSClass->SetWTNavMidiSpace(nav, newHandle)) return E_FAIL;
    static_cast<WTNavigate*>(nav->navigator)->SetSpace(static_cast<MIDISpaceInstance*>(to->space));
    return S_OK;
}

// ---- Downloads --------------------------------------------------------------------------------

HRESULT WTPresetSampleMgmt::DownloadWaveform(ASSPOBJECTPROPERTIES* data, ULONG size, ULONG handle, PVOID parameter,
                                             ULONG* object)
{
    if (object == nullptr) return E_POINTER;
    *object = 0;
    Guard guard(this);
    _wtmidiinstancelist_tag* node = QueryWTMidi(handle);
    if (node == nullptr) return E_FAIL;
    auto* record = new (std::nothrow) Download{};
    CasWTDataParser* parser = record != nullptr ? NewParser(node) : nullptr;
    // Covers either allocation failing: without a record no parser is made, and deleting a null
    // record does nothing.
    if (parser == nullptr) {
        delete record;
        return E_OUTOFMEMORY;
    }
    HRESULT hr = parser->DownloadWaveform(data, size, node->space, parameter, object);
    parser->Release();
    AddDownload(record, 3, handle, hr >= 0 ? *object : 0);
    return hr;
}

HRESULT WTPresetSampleMgmt::DownloadPreset(ASSPOBJECTPROPERTIES* data, ULONG size, ULONG handle, ULONG* object)
{
    if (object == nullptr) return E_POINTER;
    *object = 0;
    Guard guard(this);
    _wtmidiinstancelist_tag* node = QueryWTMidi(handle);
    if (node == nullptr) return E_FAIL;
    auto* record = new (std::nothrow) Download{};
    CasWTDataParser* parser = record != nullptr ? NewParser(node) : nullptr;
    if (parser == nullptr) {
        delete record;
        return E_OUTOFMEMORY;
    }
    // An idle node means that no loading sequence is open, so this call opens a bank mode for
    // itself and closes it at the end. Inside an open sequence the node's mode is left to whoever
    // set it.
    const bool temporary = node->loadingMode == WTMS_LOADING_IDLE;
    if (temporary) g_pWTMSClass->SetBankMode(node, 3);
    HRESULT hr = parser->DownloadPreset(data, size, node->space, object);
    parser->Release();
    // On failure the slot opened just for this call is taken away again; a slot belonging to an
    // open sequence is kept.
    if (hr < 0 && temporary) g_pWTMSClass->RemoveBankInfo(node, node->loadHandle0);
    AddDownload(record, 1, handle, hr >= 0 ? *object : 0);
    if (temporary) g_pWTMSClass->ClearBankMode(node, 3);
    return hr;
}

HRESULT WTPresetSampleMgmt::ParseAndDownloadObject(ASSPOBJECTPROPERTIES* properties, ULONG handle, ULONG* object)
{
    if (object == nullptr || properties == nullptr) return E_POINTER;
    *object = 0;
    Guard guard(this);
    _wtmidiinstancelist_tag* node = QueryWTMidi(handle);
    if (node == nullptr || !BankManagerType(node->device->type)) return E_FAIL;
    const bool temporary = node->loadingMode == WTMS_LOADING_IDLE;
    if (temporary) {
        g_pWTMSClass->SetBankMode(node, 3);
        USHORT index = 0;
        // The slot index is taken from bits 7 to 15 of the bank number. Bank 0x10100, for example,
        // is masked to 0x0100, and 256 shifted right by 7 gives index 2. Without a location, or
        // for another object type, the index stays 0.
        if ((properties->objectType == ASSP_BANK || properties->objectType == ASSP_PRESET) &&
            properties->location != nullptr)
            index = USHORT((properties->location->bank & 0xFFFF) >> 7);
        g_pWTMSClass->SetBankIdx(node, index);
    }
    auto* record = new (std::nothrow) Download{};
    CasWTDataParser* parser = record != nullptr ? NewParser(node) : nullptr;
    // Lack of memory is carried on as a result instead of returned at once, because the bank mode
    // set above still has to be cleared at the end.
    HRESULT hr = parser != nullptr ? parser->ParseAndDownloadObject(properties, node->space, object) : E_OUTOFMEMORY;
    if (parser != nullptr) parser->Release();
    AddDownload(record, properties->objectType == ASSP_BANK ? 0 : 1, handle, hr >= 0 ? *object : 0);
    if (hr < 0) {
        // The parser detached what it attached; an emptied slot of this
        // call goes too.
        if (temporary) g_pWTMSClass->RemoveBankInfo(node, node->loadHandle0);
        if (*object != 0) UnloadObject(handle, *object);
    } else if (*object != 0) {
        // Every object of a parse becomes a bank slot, unloaded as one.
        if (properties->sourceKind == ASSP_SOURCE_FILE) {
            // Under the static mode the lock count of each file preset is raised directly. Under
            // the dynamic mode the samples are locked now only if a navigator is bound; otherwise
            // the first Bind will do it.
            const bool dynamic = m_cacheMode == ASSP_CACHE_DYNAMIC;
            // The presets are attached already: a note-time lookup may be
            // reading the count on another processor.
            ForEachFilePreset(node, *object, [&](ASPRESETOBJECT* p) {
                if (!dynamic)
                    __atomic_add_fetch(&p->lockCount, 1, __ATOMIC_SEQ_CST);
                else if (m_bound != 0)
                    p->LockSampleRef();
            });
        }
    }
    if (temporary) g_pWTMSClass->ClearBankMode(node, 3);
    return hr;
}

// ---- Unloads ----------------------------------------------------------------------------------

HRESULT WTPresetSampleMgmt::UnloadObject(ULONG handle, ULONG object)
{
    Guard guard(this);
    _wtmidiinstancelist_tag* node = QueryWTMidi(handle);
    if (node == nullptr) return E_FAIL;
    // The record of this object in this space: the same id sent with
    // another space of the device names nothing there.
    const Download* record = *FindDownload(handle, object);
    // An object with no record counts as already unloaded, so repeating an unload succeeds.
    if (record == nullptr) return S_OK;
    // Copied because the record may be freed along with the slot further down, while the kind is
    // still needed.
    const ULONG kind = record->kind;
    const bool temporary = node->loadingMode == WTMS_LOADING_IDLE;
    if (temporary) g_pWTMSClass->SetBankMode(node, 3);
    HRESULT hr = E_FAIL;
    if (kind == 0 || kind == 1) {
        // The locks must be given back before the detach, as the walk finds the presets through
        // the slot's attach records.
        if (m_cacheMode == ASSP_CACHE_DYNAMIC && m_bound != 0)
            ForEachFilePreset(node, object, [](ASPRESETOBJECT* p) { p->UnLockSampleRef(); });
        hr = node->space->DetachPresets(object);
    } else if (kind == 3) {
        auto* sample = reinterpret_cast<ASSAMPLEOBJECT*>(ULONG_PTR(object));
        if (g_pWTSmplMgr != nullptr && g_pWTSmplMgr->IsKnown(sample) &&
            g_pWTSmplMgr->DecrementSampleObject(sample, 1) >= 0)
            hr = g_pWTSmplMgr->Commit();
    }
    if (hr >= 0) {
        // Inside an open loading sequence the slot itself is kept and only its presets are
        // detached. A sample has no slot to remove. Even when the removal fails, the download
        // record below is dropped.
        if (temporary && kind != 3 && !g_pWTMSClass->RemoveBankInfo(node, object)) hr = E_FAIL;
        // The slot's removal may have taken the record already.
        Download** link = FindDownload(handle, object);
        if (Download* d = *link) {
            *link = d->next;
            delete d;
        }
    }
    if (temporary) g_pWTMSClass->ClearBankMode(node, 3);
    return hr >= 0 ? S_OK : E_FAIL;
}

HRESULT WTPresetSampleMgmt::UnloadMIDISpaceLocation(ULONG handle, ASMIDIINDEX* location)
{
    if (location == nullptr) return E_POINTER;
    Guard guard(this);
    _wtmidiinstancelist_tag* node = QueryWTMidi(handle);
    if (node == nullptr) return E_FAIL;
    const bool temporary = node->loadingMode == WTMS_LOADING_IDLE;
    if (temporary) g_pWTMSClass->SetBankMode(node, 3);
    auto* space = static_cast<MIDISpaceInstance*>(node->space);
    // DetachPreset is given only a location, so the preset whose lock must be returned is looked
    // up beforehand. The search takes the first record with the same bank and program, and holds
    // the preset lock because note-time calls use the same slots; UnLockSampleRef is called after
    // that lock is released.
    if (m_cacheMode == ASSP_CACHE_DYNAMIC && m_bound != 0) {
        space->LockPresets();
        ASPRESETOBJECT* preset = nullptr;
        for (WTBankSlot* s = node->slots; s != nullptr && preset == nullptr; s = s->next)
            for (WTPresetGroup* g = s->groups; g != nullptr && preset == nullptr; g = g->next)
                for (WTAttachNode* a = g->records; a != nullptr && preset == nullptr; a = a->next)
                    if (a->record->bank == location->bank && a->record->program == location->program)
                        preset = a->record->preset;
        space->UnlockPresets();
        if (preset != nullptr && IsFilePreset(preset)) preset->UnLockSampleRef();
    }
    const HRESULT hr = space->DetachPreset(location);
    if (temporary) g_pWTMSClass->ClearBankMode(node, 3);
    return hr >= 0 ? S_OK : E_FAIL;
}

// ---- Queries, control data, paths -------------------------------------------------------------

HRESULT WTPresetSampleMgmt::GetObjectProperties(ASSPOBJECTPROPERTIES* properties, ULONG handle)
{
    if (properties == nullptr) return E_POINTER;
    Guard guard(this);
    _wtmidiinstancelist_tag* node = QueryWTMidi(handle);
    if (node == nullptr) return E_FAIL;
    if (properties->sourceKind == ASSP_SOURCE_FILE) {
        CasWTDataParser* parser = NewParser(node);
        if (parser == nullptr) return E_OUTOFMEMORY;
        const HRESULT hr = parser->GetObjectProperties(properties, WTMS_NAME_BYTES);
        parser->Release();
        // Only a plain S_OK counts as an answer; another success code from the parser is reported
        // as E_FAIL too.
        return hr == S_OK ? S_OK : E_FAIL;
    }
    if (properties->sourceKind != ASSP_SOURCE_COMMITTED) return E_FAIL;
    // Stays 0 for an object type that is neither preset nor bank, so such a question ends in
    // E_FAIL.
    int answered = 0;
    if (properties->objectType == ASSP_PRESET)
        answered = g_pWTMSClass->QueryPresetByObjProps(node, properties, nullptr);
    else if (properties->objectType == ASSP_BANK)
        answered = g_pWTMSClass->QueryBankByObjProps(node, properties);
    return answered ? S_OK : E_FAIL;
}

HRESULT WTPresetSampleMgmt::SendControlData(ULONG value1, ULONG value2, IasWTNavigate* navigator)
{
    // Passed straight to the class object, without the device mutex and without looking up a
    // space.
    return g_pWTMSClass != nullptr && g_pWTMSClass->NotifyWTNavControlData(value1, value2, navigator) ? S_OK : E_FAIL;
}

// The handle given back is the address of the copied path string. It identifies the path for as
// long as the item stays in the list, and must be treated as void once the path is deleted.
HRESULT WTPresetSampleMgmt::AddWTPathInfo(ULONG handle, const TVCHAR* path, PVOID* pathHandle)
{
    if (pathHandle == nullptr || path == nullptr) return E_POINTER;
    *pathHandle = nullptr;
    Guard guard(this);
    _wtmidiinstancelist_tag* node = QueryWTMidi(handle);
    if (node == nullptr || !BankManagerType(node->device->type)) return E_FAIL;
    auto* item = new (std::nothrow) PARSERPATH{WtmsDupPath(path)};
    if (item == nullptr || item->path == nullptr) {
        if (item != nullptr) PARSERPATH::dealloc(item);
        return E_OUTOFMEMORY;
    }
    // The registry lock is taken inside the device mutex, as everywhere, and covers only the list
    // insertion.
    g_pWTMSClass->Lock();
    const int inserted = node->paths.Insert(item, LL_END);
    g_pWTMSClass->Unlock();
    if (!inserted) {
        PARSERPATH::dealloc(item);
        return E_OUTOFMEMORY;
    }
    *pathHandle = item->path;
    return S_OK;
}

HRESULT WTPresetSampleMgmt::DeleteWTPathInfo(ULONG handle, PVOID pathHandle)
{
    // Protected paths are refused before anything is looked up; ForgetProtectedPaths clears its
    // table entries to get past this test.
    if (IsProtected(pathHandle)) return E_ACCESSDENIED;
    Guard guard(this);
    _wtmidiinstancelist_tag* node = QueryWTMidi(handle);
    if (node == nullptr || !BankManagerType(node->device->type) || pathHandle == nullptr) return E_FAIL;
    g_pWTMSClass->Lock();
    node->paths.First();
    // The search leaves the list's cursor on the item it finds, which is the one RemoveCurItem
    // then takes out. Both have to happen under the same hold of the lock, or another walk could
    // move the cursor in between.
    void* item = FindFuncClass::FindMain(&node->paths, pathHandle, &dpfindpath);
    if (item != nullptr) node->paths.RemoveCurItem();
    g_pWTMSClass->Unlock();
    if (item == nullptr) return E_FAIL;
    // The id is kept by address, so it has to be forgotten before the string is freed; a later
    // path could be given the same address and would inherit it.
    if (g_pWtmsIds != nullptr) g_pWtmsIds->Forget(reinterpret_cast<ULONG_PTR>(pathHandle), WTID_PATH);
    PARSERPATH::dealloc(item);
    return S_OK;
}

// ---- The register ------------------------------------------------------------------------------

WTManDeviceRegister::~WTManDeviceRegister()
{
    // Samples still held (an editor's the editor never freed) go with the
    // driver, their pages first.
    if (g_pWTSmplMgr != nullptr) g_pWTSmplMgr->FreeAll();
    if (g_pWTSmplMgr != nullptr) g_pWTSmplMgr->Release();
    WTSampleManager::DestroyShared();
}

void WTManDeviceRegister::DeletingDestructor(UINT flags) { Delete(this, flags); }

HRESULT WTManDeviceRegister::Register(OSENGDEVCAPS* caps, IasWTPresetSampleMgmt** out)
{
    WtTrace("WTManDeviceRegister::Register()");
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // A null factory in the header is not refused: the device accepts being made without one.
    if (caps == nullptr || caps->Header == nullptr || caps->Payload == nullptr || caps->InterfaceType > 2 ||
        g_pWTMSClass == nullptr)
        return E_FAIL;
    auto* factory = static_cast<IhaInitTransSynthParamsFactory*>(caps->Header->TranslatorFactory);
    WTPresetSampleMgmt* device = WTPresetSampleMgmt::Create(m_os, factory);
    if (device == nullptr) return E_OUTOFMEMORY;
    if (!g_pWTMSClass->AddWTDev(device, caps, device->PresetLock())) {
        // The registry did not take the device, so the creation reference is the one to drop.
        device->Release();
        return E_FAIL;
    }
    *out = device;  // the creation reference is the caller's
    return S_OK;
}

HRESULT WTManDeviceRegister::UnRegister(IasWTPresetSampleMgmt* management)
{
    if (management == nullptr || g_pWTMSClass == nullptr) return E_FAIL;
    g_pWTMSClass->Lock();
    _wtdevlist_tag* record = g_pWTMSClass->FindDevLocked(management);
    // The registry lock is let go before the device mutex is taken, because the order elsewhere is
    // device first and registry inside it.
    g_pWTMSClass->Unlock();
    if (record == nullptr) return E_FAIL;
    // The device is one of ours (its record says so): its mutex holds off
    // user requests working on its spaces while they go.
    WTPresetSampleMgmt* device = WtmsDevice(record);
    // Removing the device may drop the registry's hold on it. This reference keeps the object and
    // its mutex alive until Unlock has returned.
    device->AddRef();
    device->Lock();
    const int removed = g_pWTMSClass->RemoveWTDev(management);
    device->Unlock();
    device->Release();
    return removed ? S_OK : E_FAIL;
}
