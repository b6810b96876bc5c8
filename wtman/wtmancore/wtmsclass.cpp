/*
 * Keeps four linked lists under one registry mutex: devices, the MIDI spaces opened on them, the
 * navigators that look into spaces, and cached open files. A space node points to its device
 * record and a navigator node to its space node, so removing a record first clears the links that
 * lead to it. Methods whose names end in Locked expect the caller to hold the mutex. The bank
 * slots and presets inside a space are changed under the device's spin lock, through LockPresets
 * and UnlockPresets. Device methods and navigator callbacks are called with the registry mutex
 * released.
 */
#include "wtmsclass.h"

#include <cstring>
#include <new>

#include "midispace.h"
#include "wtdevice.h"
#include "wtmsids.h"
#include "wttrace.h"

WTMSClass* g_pWTMSClass = nullptr;
void (*WTMSClass::s_slotChangeHook)() = nullptr;
void (*WTMSClass::s_navigatorCallHook)(IasWTNavigate*) = nullptr;
void (*WTMSClass::s_presetWalkHook)(_wtmidiinstancelist_tag*) = nullptr;

namespace {

const ULONG kMiB = 0x100000;
const ULONG kHardwareWords = 7;  // identity words of a device

// Views the structure as plain ULONG words, so its first kHardwareWords words must be the ones
// that tell devices apart.
const ULONG* IdentityWords(const _stHardwareInfo& hw) { return reinterpret_cast<const ULONG*>(&hw); }

// Items of a path list are PARSERPATH records whose first word is the path.
PARSERPATH* FindPath(PARSERPATHLIST& list, PVOID handle)
{
    // The visitor returns false to stop the walk, so it ends at the first match. A null handle
    // matches no item, not even one whose path is null.
    PARSERPATH* found = nullptr;
    list.Walk([&](void* item) {
        auto* p = static_cast<PARSERPATH*>(item);
        if (p != nullptr && handle != nullptr && p->path == handle) found = p;
        return found == nullptr;
    });
    return found;
}

}  // namespace

// Capacity includes the terminator, and the result tells whether the whole text fitted. With
// capacity 4, "abc" is copied whole and gives true, while "abcd" is stored as "abc" and gives
// false, because text[3] is not the terminator. A null text gives an empty string and true.
bool WtmsCopyText(char* out, ULONG capacity, const char* text)
{
    if (out == nullptr || capacity == 0) return false;
    ULONG n = 0;
    if (text != nullptr)
        for (; text[n] != 0 && n + 1 < capacity; ++n) out[n] = text[n];
    out[n] = 0;
    return text == nullptr || text[n] == 0;
}

// Works as WtmsCopyText does, with capacity counted in TVCHAR units and not in bytes.
bool WtmsCopyPath(TVCHAR* out, ULONG capacity, const TVCHAR* path)
{
    if (out == nullptr || capacity == 0) return false;
    ULONG n = 0;
    if (path != nullptr)
        for (; path[n] != 0 && n + 1 < capacity; ++n) out[n] = path[n];
    out[n] = 0;
    return path == nullptr || path[n] == 0;
}

// MIDI-space handles reach user mode: they count from 1, never from an
// address.
WTMSClass::WTMSClass(IasOSSrv* os) : m_handleCounter(0), m_os(os)
{
    m_os->AddRef();
    void* system = nullptr;
    // Without the system interface construction stops here, before a mutex is made.
    if (m_os->QueryInterface(IID_IasSystem, &system) < 0 || system == nullptr) return;
    m_system = static_cast<IasSystem*>(system);
    if (m_os->CreateMutex(&m_mutex) < 0) m_mutex = nullptr;
}

WTMSClass::~WTMSClass()
{
    delete[] m_globalPath;
    // Entries still cached are closed here. This has to come before m_os is released, since
    // closing a file and deleting the mutex both go through it.
    while (WTFileCacheNode* f = m_files) {
        m_files = f->next;
        m_os->CloseFile(f->file);
        delete[] f->path;
        delete f;
    }
    if (m_mutex != nullptr) m_os->DeleteMutex(m_mutex);
    if (m_system != nullptr) m_system->Release();
    m_os->Release();
}

ULONG WTMSClass::NextMsiHandle()
{
    ULONG handle = m_os->InterlockedIncrement(&m_handleCounter);
    // Zero stands for "no space" in the handle searches of this class, so a counter that wraps to
    // 0 is stepped once more and gives 1.
    if (handle == 0) handle = m_os->InterlockedIncrement(&m_handleCounter);
    return handle;
}

// ---- Devices --------------------------------------------------------------------------------

int WTMSClass::AddWTDev(IasWTPresetSampleMgmt* device, OSENGDEVCAPS* caps, void* presetLock)
{
    WtTrace("WTMSClass::AddWTDev()\n");
    if (caps == nullptr || caps->Header == nullptr || caps->Payload == nullptr) return 0;
    auto* record = new (std::nothrow) _wtdevlist_tag{};
    if (record == nullptr) return 0;
    record->device = device;
    record->cacheMode = ASSP_CACHE_STATIC;
    record->cacheSize = WTMS_DEFAULT_CACHE;
    record->type = caps->InterfaceType;
    record->presetLock = presetLock;
    record->header = new (std::nothrow) OSENGDEVHEADER(*caps->Header);
    // Stays 0 for an unknown interface type, which then takes the same clean-up path as a failed
    // allocation.
    ULONG payloadBytes = 0;
    switch (caps->InterfaceType) {
    case OSSP_INTERFACE_DMUS:
        WtTrace("WTMSClass::AddWTDev: Registering a DirectMusic interface\n");
        payloadBytes = 16;
        break;
    case OSSP_INTERFACE_WTMAN:
    case OSSP_INTERFACE_WTMAN_LIKE:
        WtTrace("WTMSClass::AddWTDev: Registering a WTMS interface\n");
        payloadBytes = sizeof(OSENGDEVPAYLOAD);
        break;
    default:
        WtTrace("WTMSClass::AddWTDev: ERROR: Request to registering an unknown\n");
        break;
    }
    // The buffer has the full payload size and starts zeroed even when fewer bytes are copied into
    // it. For a DirectMusic device the bytes after the first 16 therefore stay zero.
    if (payloadBytes != 0) record->payload = new (std::nothrow) UCHAR[sizeof(OSENGDEVPAYLOAD)]{};
    if (payloadBytes == 0 || record->header == nullptr || record->payload == nullptr) {
        delete[] static_cast<UCHAR*>(record->payload);
        delete record->header;
        delete record;
        return 0;
    }
    std::memcpy(record->payload, caps->Payload, payloadBytes);
    // A DirectMusic record keeps its zeroed hardware words. The loop below skips such records, so
    // those words are never compared.
    if (record->type != OSSP_INTERFACE_DMUS) m_system->GetHardwareInfo(caps->Header->DeviceHandle, &record->hardware);
    Lock();
    // The walk does two jobs: it finds the end of the list, which keeps devices in order of
    // registration, and it numbers the new record among its like. Appending means that the indexes
    // of devices already listed do not shift.
    _wtdevlist_tag** tail = &m_devices;
    for (; *tail != nullptr; tail = &(*tail)->next) {
        const _wtdevlist_tag* other = *tail;
        if (record->type == OSSP_INTERFACE_DMUS || other->type != record->type) continue;
        const ULONG* a = IdentityWords(other->hardware);
        const ULONG* b = IdentityWords(record->hardware);
        // One equal word at the same position is enough for a match, and the break keeps one
        // earlier record from counting twice. After two earlier matching records of the same type,
        // the new one has instance 2.
        for (ULONG w = 0; w < kHardwareWords; ++w)
            if (a[w] == b[w]) {
                ++record->instance;
                break;
            }
    }
    *tail = record;
    Unlock();
    return 1;
}

_wtdevlist_tag* WTMSClass::FindDevLocked(IasWTPresetSampleMgmt* device)
{
    for (_wtdevlist_tag* r = m_devices; r != nullptr; r = r->next)
        if (r->device == device) return r;
    return nullptr;
}

// The index counts only records that are not DirectMusic. In a list of DMUS, WTMAN, WTMAN_LIKE,
// index 0 gives the second record, index 1 the third and index 2 gives null.
_wtdevlist_tag* WTMSClass::DeviceAtLocked(ULONG index)
{
    for (_wtdevlist_tag* r = m_devices; r != nullptr; r = r->next) {
        if (r->type == OSSP_INTERFACE_DMUS) continue;
        if (index-- == 0) return r;
    }
    return nullptr;
}

// Uses the same filter as DeviceAtLocked, so the indexes from 0 to the count less one are the ones
// CopyDevice can answer, as long as the list does not change in between.
ULONG WTMSClass::CountDevices()
{
    Lock();
    ULONG n = 0;
    for (_wtdevlist_tag* r = m_devices; r != nullptr; r = r->next) n += r->type != OSSP_INTERFACE_DMUS;
    Unlock();
    return n;
}

// Copies under the mutex, so a removal on another thread cannot free the record halfway. Reading a
// full payload is within bounds because AddWTDev allocates that size whatever the type. An index
// past the end leaves both outputs untouched.
bool WTMSClass::CopyDevice(ULONG index, OSENGDEVHEADER* header, OSENGDEVPAYLOAD* payload)
{
    Lock();
    _wtdevlist_tag* r = DeviceAtLocked(index);
    if (r != nullptr) {
        *header = *r->header;
        std::memcpy(payload, r->payload, sizeof(*payload));
    }
    Unlock();
    return r != nullptr;
}

// Takes the device's spaces down first, then unlinks the record, then frees it. The mutex is
// dropped between these steps.
int WTMSClass::RemoveWTDev(IasWTPresetSampleMgmt* device)
{
    Lock();
    _wtdevlist_tag* record = FindDevLocked(device);
    const ULONG type = record != nullptr ? record->type : 0;
    Unlock();
    if (record == nullptr) return 0;
    if (type != OSSP_INTERFACE_DMUS) {
        // Each space goes through its device, outside the registry mutex
        // (the device's mutex comes first).
        ULONG refused = 0;
        // Each round searches again from the head, because the list can change while the mutex is
        // released for the device call. A handle is carried between rounds and not a node pointer,
        // since the node may be freed by that call.
        for (;;) {
            ULONG handle = 0;
            Lock();
            for (_wtmidiinstancelist_tag* n = m_spaces; n != nullptr && handle == 0; n = n->next)
                if (n->device == record && n->handle != refused) handle = n->handle;
            Unlock();
            if (handle == 0) break;
            if (device->DestroyMIDISpaceInstance(handle) < 0) refused = handle;
        }
    }
    Lock();
    for (_wtdevlist_tag** link = &m_devices; *link != nullptr; link = &(*link)->next)
        if (*link == record) {
            *link = record->next;
            break;
        }
    // A space the device could not destroy loses its device.
    for (_wtmidiinstancelist_tag* n = m_spaces; n != nullptr; n = n->next)
        if (n->device == record) n->device = nullptr;
    Unlock();
    // Neither the device list nor a space node points to the record by now, so it is freed after
    // the mutex is released.
    delete[] static_cast<UCHAR*>(record->payload);
    delete record->header;
    delete record;
    return 1;
}

// The device argument is ignored: the mode goes to every registered device and to the sample
// manager they share.
int WTMSClass::SetWTDevCacheMode(IasWTPresetSampleMgmt*, ULONG mode)
{
    Lock();
    for (_wtdevlist_tag* r = m_devices; r != nullptr; r = r->next) r->cacheMode = mode;
    m_cacheMode = mode;
    WTSampleManager::CacheMode = mode;
    Unlock();
    return 1;
}

// As with the mode, the size is set on every registered device, whichever one is passed.
int WTMSClass::SetWTDevCacheSize(IasWTPresetSampleMgmt*, ULONG size)
{
    Lock();
    for (_wtdevlist_tag* r = m_devices; r != nullptr; r = r->next) r->cacheSize = size;
    Unlock();
    return 1;
}

// The result only tells whether the device is registered, so a null type turns the call into a
// plain test for that.
int WTMSClass::GetWTDevInterfaceType(IasWTPresetSampleMgmt* device, ULONG* type)
{
    Lock();
    _wtdevlist_tag* r = FindDevLocked(device);
    if (r != nullptr && type != nullptr) *type = r->type;
    Unlock();
    return r != nullptr;
}

// Callback and context are replaced together under the mutex. Passing null for either one turns
// notifications off, since NotifyPSMOpenClient needs both.
int WTMSClass::SetCallback(IasWTPresetSampleMgmt* device, WTPSMCALLBACK callback, PVOID context)
{
    Lock();
    _wtdevlist_tag* r = FindDevLocked(device);
    if (r != nullptr) {
        r->callback = callback;
        r->callbackContext = context;
    }
    Unlock();
    return r != nullptr;
}

int WTMSClass::NotifyPSMOpenClient(_wtdevlist_tag* record, ULONG message, ULONG data)
{
    if (record == nullptr || record->callback == nullptr || record->callbackContext == nullptr) return 0;
    // The callback gets the address of this field and not the value, so the data has to sit in the
    // record, and the record must stay registered until the callback returns.
    record->messageData = data;
    // Called without the registry mutex: the device may bind in it.
    record->callback(record->callbackContext, message, &record->messageData);
    return 1;
}

// Gives the largest cache size among the registered devices. With no device, or with only zero
// sizes, the default is the limit, so the result does not block QueryIsMemAvailable by being 0.
ULONG WTMSClass::MemoryTestCeiling()
{
    Lock();
    ULONG ceiling = 0;
    for (_wtdevlist_tag* r = m_devices; r != nullptr; r = r->next)
        if (r->cacheSize > ceiling) ceiling = r->cacheSize;
    Unlock();
    return ceiling != 0 ? ceiling : WTMS_DEFAULT_CACHE;
}

// ---- MIDI spaces ------------------------------------------------------------------------------

int WTMSClass::AddMidiInstance(IasWTPresetSampleMgmt* device, IasMIDISpaceInstance* space, ULONG handle,
                               _wtmidiinstancelist_tag** out)
{
    // The lookup and the linking happen under one lock, so the device record cannot be removed
    // between them. New nodes go to the head, which makes the list run from newest to oldest.
    Lock();
    _wtdevlist_tag* record = FindDevLocked(device);
    _wtmidiinstancelist_tag* node = record != nullptr ? new (std::nothrow) _wtmidiinstancelist_tag{} : nullptr;
    if (node != nullptr) {
        node->device = record;
        node->loadingMode = WTMS_LOADING_IDLE;
        node->space = space;
        node->handle = handle;
        node->next = m_spaces;
        m_spaces = node;
    }
    Unlock();
    if (out != nullptr) *out = node;
    return node != nullptr;
}

_wtmidiinstancelist_tag* WTMSClass::NodeOfLocked(ULONG handle)
{
    for (_wtmidiinstancelist_tag* n = m_spaces; n != nullptr; n = n->next)
        if (n->handle == handle) return n;
    return nullptr;
}

// The node is handed out after the mutex is released. The caller has to make sure that the space
// is not removed while it uses the pointer.
int WTMSClass::QueryWTMidi(ULONG handle, _wtmidiinstancelist_tag** node)
{
    Lock();
    _wtmidiinstancelist_tag* n = NodeOfLocked(handle);
    Unlock();
    if (node != nullptr) *node = n;
    return n != nullptr;
}

// Gives 0 both for an unknown handle and for a space that outlived its device, whose device link
// RemoveWTDev has set to null.
int WTMSClass::QueryMidiWTDev(ULONG handle, _wtdevlist_tag** record)
{
    Lock();
    _wtmidiinstancelist_tag* n = NodeOfLocked(handle);
    _wtdevlist_tag* r = n != nullptr ? n->device : nullptr;
    Unlock();
    if (record != nullptr) *record = r;
    return r != nullptr;
}

// Returns 0 when the device has no space. With several, the newest comes first, so calling this
// again after removing the returned space goes through them one by one.
ULONG WTMSClass::FirstSpaceOf(IasWTPresetSampleMgmt* device)
{
    Lock();
    ULONG handle = 0;
    for (_wtmidiinstancelist_tag* n = m_spaces; n != nullptr && handle == 0; n = n->next)
        if (n->device != nullptr && n->device->device == device) handle = n->handle;
    Unlock();
    return handle;
}

// Unlinks the node first, so lookups no longer find it, then cuts the pointers that lead to it,
// and only then frees what it holds.
int WTMSClass::RemoveMidiInstance(IasMIDISpaceInstance* space)
{
    Lock();
    _wtmidiinstancelist_tag* node = nullptr;
    for (_wtmidiinstancelist_tag** link = &m_spaces; *link != nullptr; link = &(*link)->next)
        if ((*link)->space == space) {
            node = *link;
            *link = node->next;
            break;
        }
    // Navigators stay registered but lose their space. This is done under the same lock as the
    // unlinking, so nobody who holds the mutex can meet a navigator that points to a removed node.
    if (node != nullptr)
        for (_wtnavigatelist_tag* n = m_navigators; n != nullptr; n = n->next)
            if (n->space == node) n->space = nullptr;
    Unlock();
    if (node == nullptr) return 0;
    // The space stops reading the node before it goes.
    static_cast<MIDISpaceInstance*>(space)->DetachNode();
    node->paths.First();
    while (void* item = node->paths.RemoveCurItem()) {
        // The id is looked up by the address of the path, so it is dropped while that address
        // still belongs to the path. Freed first, the same address could be given to a new path
        // while the old id still stood.
        if (g_pWtmsIds != nullptr)
            g_pWtmsIds->Forget(reinterpret_cast<ULONG_PTR>(*static_cast<void**>(item)), WTID_PATH);
        PARSERPATH::dealloc(item);
    }
    // Needs the node's device link and handle to tell the device about the slots, so it has to run
    // before the node is deleted.
    RemoveAllBankInfo(node);
    delete node;
    return 1;
}

// The lock is the one given to AddWTDev. A space without a device, or a device registered without
// a lock, goes on without locking. The device link must not change before the matching
// UnlockPresets, or the release would miss the lock that was taken.
void WTMSClass::LockPresets(_wtmidiinstancelist_tag* node)
{
    if (node->device != nullptr && node->device->presetLock != nullptr) m_os->AcquireSpinLock(node->device->presetLock);
    if (s_slotChangeHook != nullptr) s_slotChangeHook();
}

void WTMSClass::UnlockPresets(_wtmidiinstancelist_tag* node)
{
    if (node->device != nullptr && node->device->presetLock != nullptr) m_os->ReleaseSpinLock(node->device->presetLock);
}

// Takes no lock itself. The slot it returns is valid only until that slot is removed.
WTBankSlot* WTMSClass::SlotOf(_wtmidiinstancelist_tag* node, ULONG handle)
{
    for (WTBankSlot* s = node->slots; s != nullptr; s = s->next)
        if (s->handle == handle) return s;
    return nullptr;
}

// Only the first record of a group is tested, so this relies on the rule that the records of a
// group share one bank. Code that changes a bank number has to change it for the whole group, as
// RemapGMOff does.
WTPresetGroup* WTMSClass::GroupOfBank(WTBankSlot* slot, ULONG bank)
{
    for (WTPresetGroup* g = slot->groups; g != nullptr; g = g->next)
        if (g->records != nullptr && g->records->record->bank == bank) return g;
    return nullptr;
}

// Looks at the first group only. An empty first group gives null.
wtmanMIDIPresetObject* WTMSClass::FirstRecord(WTBankSlot* slot)
{
    if (slot == nullptr || slot->groups == nullptr || slot->groups->records == nullptr) return nullptr;
    return slot->groups->records->record;
}

// With off true, the presets of ASMIDI_PERCUSSION move to bank 0x2000, and with off false they
// move back. Only slots with index 0 take part. The records are changed under the preset lock,
// then the navigators follow, and last the slots are committed.
int WTMSClass::RemapGMOff(_wtmidiinstancelist_tag* node, bool off)
{
    if (node == nullptr) return 0;
    const ULONG from = off ? ASMIDI_PERCUSSION : 0x2000;
    const ULONG to = off ? 0x2000 : ASMIDI_PERCUSSION;
    // Handles are gathered while the lock is held, so that CommitPresets can be called after the
    // spin lock has been released.
    ULONG handles[16];
    ULONG count = 0;
    LockPresets(node);
    for (WTBankSlot* s = node->slots; s != nullptr; s = s->next) {
        if (s->index != 0) continue;
        // Every record of a matching group is rewritten, which keeps the group on a single bank as
        // GroupOfBank expects.
        for (WTPresetGroup* g = s->groups; g != nullptr; g = g->next)
            if (g->records != nullptr && g->records->record->bank == from)
                for (WTAttachNode* a = g->records; a != nullptr; a = a->next) a->record->bank = to;
        if (count < 16) handles[count++] = s->handle;
    }
    UnlockPresets(node);
    // Entry 9 is MIDI channel 10, the General MIDI percussion channel. A navigator with nothing
    // current there keeps its location. For the others only the percussion bits change and the
    // rest of the bank number stays.
    ForEachNavigatorOf(node, [&](_wtnavigatelist_tag* n) {
        if (n->current[9] == 0) return;
        if (off)
            n->location[9].bank &= ~ASMIDI_PERCUSSION;
        else
            n->location[9].bank |= ASMIDI_PERCUSSION;
    });
    for (ULONG i = 0; i < count; ++i) node->space->CommitPresets(handles[i]);
    return 1;
}

int WTMSClass::SetMidiGMOffSynthMode(_wtmidiinstancelist_tag* node) { return RemapGMOff(node, true); }
int WTMSClass::ResetMidiGMOffSynthMode(_wtmidiinstancelist_tag* node) { return RemapGMOff(node, false); }

// Shares loadHandle1 with loading mode 1, so SetLoadHandle in that mode overwrites this handle,
// and ClearBankMode(node, 1) clears it too.
int WTMSClass::SetReplaceBankMode(_wtmidiinstancelist_tag* node, ULONG handle)
{
    node->loadHandle1 = handle;
    return 1;
}

int WTMSClass::ClearReplaceBankMode(_wtmidiinstancelist_tag* node)
{
    node->loadHandle1 = 0;
    return 1;
}

// Accepts modes 0 to 3. Any other value returns 0 and leaves the mode as it was.
int WTMSClass::SetBankMode(_wtmidiinstancelist_tag* node, ULONG mode)
{
    if (node == nullptr || mode > 3) return 0;
    node->loadingMode = mode;
    return 1;
}

// The node goes idle whatever mode is passed, even an unknown one that returns 0. The argument
// only chooses which load handle is cleared, with 0 and 3 sharing loadHandle0.
int WTMSClass::ClearBankMode(_wtmidiinstancelist_tag* node, ULONG mode)
{
    if (node == nullptr) return 0;
    node->loadingMode = WTMS_LOADING_IDLE;
    switch (mode) {
    case 0:
    case 3:
        node->loadHandle0 = 0;
        return 1;
    case 1:
        node->loadHandle1 = 0;
        return 1;
    case 2:
        node->loadHandle2 = 0;
        return 1;
    default:
        return 0;
    }
}

// Only loading modes 1 and 2 take a handle here. In other modes nothing is stored and the result
// is 0, so SetBankMode has to come first.
int WTMSClass::SetLoadHandle(_wtmidiinstancelist_tag* node, ULONG handle)
{
    if (node->loadingMode == 1) {
        node->loadHandle1 = handle;
        return 1;
    }
    if (node->loadingMode == 2) {
        node->loadHandle2 = handle;
        return 1;
    }
    return 0;
}

int WTMSClass::SetBankIdx(_wtmidiinstancelist_tag* node, USHORT index)
{
    node->bankIndex = index;
    return 1;
}

// The slot is filled in completely before it is linked under the lock, so a walk that holds the
// lock never meets a half-made one. It goes to the head, which lets the bank searches find the
// newest slot first.
int WTMSClass::AddBankInfo(_wtmidiinstancelist_tag* node, USHORT index, ULONG* handle)
{
    if (handle != nullptr) *handle = 0;
    auto* slot = new (std::nothrow) WTBankSlot{};
    if (node == nullptr || slot == nullptr) {
        delete slot;
        return 0;
    }
    slot->index = index;
    // The handle is made from the slot's address, so it has meaning only while the slot exists. A
    // later slot may get the same value, which is why SlotGone has the id table and the device
    // forget it.
    slot->handle = ULONG(reinterpret_cast<ULONG_PTR>(slot));
    LockPresets(node);
    slot->next = node->slots;
    node->slots = slot;
    UnlockPresets(node);
    if (handle != nullptr) *handle = slot->handle;
    return 1;
}

// The result tells whether the handle was known, not whether the slot went.
int WTMSClass::RemoveBankInfo(_wtmidiinstancelist_tag* node, ULONG handle)
{
    if (node == nullptr || handle == 0) return 0;
    WTBankSlot* gone = nullptr;
    bool found = false;
    LockPresets(node);
    for (WTBankSlot** link = &node->slots; *link != nullptr; link = &(*link)->next)
        if ((*link)->handle == handle) {
            found = true;
            if ((*link)->groups == nullptr) {
                gone = *link;
                *link = gone->next;
                // Tells GetNextPreset that its saved position can no longer be followed directly.
                // Adding a slot needs no such step, because it frees nothing a walk could stand
                // on.
                ++node->slotChanges;
            }
            break;
        }
    UnlockPresets(node);
    // A slot that still holds presets stays, and that is no failure.
    if (gone != nullptr) SlotGone(node, gone);
    return found;
}

// The slot must already be unlinked, because it is deleted at the end. Its handle is withdrawn
// from the id table and from the device before that.
void WTMSClass::SlotGone(_wtmidiinstancelist_tag* node, WTBankSlot* slot)
{
    if (g_pWtmsIds != nullptr) g_pWtmsIds->Forget(slot->handle, WTID_BANK);
    // The device's record of the load goes with the slot, however it was
    // emptied.
    if (WTPresetSampleMgmt* device = WtmsDevice(node->device)) device->ForgetSlot(node->handle, slot->handle);
    delete slot;
}

int WTMSClass::RemoveAllBankInfo(_wtmidiinstancelist_tag* node)
{
    if (node == nullptr) return 0;
    // The whole chain is detached in one step under the lock and taken apart afterwards without
    // it. Unlike RemoveBankInfo, this also removes slots that still hold presets.
    LockPresets(node);
    WTBankSlot* slots = node->slots;
    node->slots = nullptr;
    ++node->slotChanges;
    UnlockPresets(node);
    while (WTBankSlot* s = slots) {
        slots = s->next;
        SlotGone(node, s);
    }
    return 1;
}

int WTMSClass::IsBankHandle(_wtmidiinstancelist_tag* node, ULONG handle)
{
    return node != nullptr && handle != 0 && SlotOf(node, handle) != nullptr;
}

// The list runs newest first, so the array is filled from its end. For a list C, B, A with room
// for 8, C goes to slots[2], B to slots[1] and A to slots[0]. With room for 2 the newest two are
// kept, as B, C. The result is the number written.
ULONG WTMSClass::SlotsOldestFirst(_wtmidiinstancelist_tag* node, WTBankSlot** slots, ULONG capacity)
{
    ULONG n = 0;
    for (WTBankSlot* s = node->slots; s != nullptr; s = s->next) ++n;
    if (n > capacity) n = capacity;
    ULONG i = 0;
    for (WTBankSlot* s = node->slots; s != nullptr && i < n; s = s->next) slots[n - 1 - i++] = s;
    return n;
}

// ---- Bank and preset queries ------------------------------------------------------------------

int WTMSClass::GetFirstBank(_wtmidiinstancelist_tag* node, USHORT bank, ULONG* exact, ULONG* handle, USHORT* index)
{
    const ULONG wide = WtmsWidenBank(bank);
    WTBankSlot* found = nullptr;
    for (WTBankSlot* s = node->slots; s != nullptr && found == nullptr; s = s->next)
        if (ULONG(s->index) == wide || GroupOfBank(s, wide) != nullptr) found = s;
    for (WTBankSlot* s = node->slots; s != nullptr && found == nullptr; s = s->next)
        if (s->index == bank) found = s;
    if (found == nullptr) return 0;
    *exact = found->index == bank;
    *handle = found->handle;
    *index = found->index;
    return 1;
}

// Goes on after the slot with the given handle, towards older ones. Here only slots with a group
// of the widened bank count, while a match by index alone does not. If the slot is gone in the
// meantime, the walk ends with 0.
int WTMSClass::GetNextBank(_wtmidiinstancelist_tag* node, ULONG handle, USHORT bank, ULONG* next, ULONG* exact,
                           USHORT* index)
{
    WTBankSlot* from = SlotOf(node, handle);
    if (from == nullptr) return 0;
    const ULONG wide = WtmsWidenBank(bank);
    for (WTBankSlot* s = from->next; s != nullptr; s = s->next)
        if (GroupOfBank(s, wide) != nullptr) {
            *next = s->handle;
            *exact = s->index == bank;
            *index = s->index;
            return 1;
        }
    return 0;
}

// Counts a bank as used only when the first match GetFirstBank finds has that very index. A slot
// found through its groups alone, under another index, gives 0 and leaves the handle unwritten.
int WTMSClass::QueryBankUsed(_wtmidiinstancelist_tag* node, USHORT bank, ULONG* handle)
{
    ULONG exact = 0, found = 0;
    USHORT index = 0;
    if (!GetFirstBank(node, bank, &exact, &found, &index) || !exact) return 0;
    *handle = found;
    return 1;
}

int WTMSClass::QueryIsMIDIBankUsed(_wtmidiinstancelist_tag* node, USHORT bank, USHORT* index)
{
    const ULONG wide = WtmsWidenBank(bank);
    for (WTBankSlot* s = node->slots; s != nullptr; s = s->next)
        if (GroupOfBank(s, wide) != nullptr) {
            *index = s->index;
            return 1;
        }
    // Reached when no slot has presets of the widened bank, so a slot can still match by its
    // index. A bank with bit 0x8000 set is then reported as 0xFFFF: bank 0x8001 gives 0xFFFF,
    // while bank 2 gives 2. Both return 1.
    for (WTBankSlot* s = node->slots; s != nullptr; s = s->next)
        if (s->index == bank) {
            *index = (bank & 0x8000) ? 0xFFFF : s->index;
            return 1;
        }
    return 0;
}

namespace {

// The walk's position: the record returned, in its slot and group.
int PresetAt(_wtmidiinstancelist_tag* node, ULONG slot, WTPresetGroup* group, WTAttachNode* at,
             wtmanMIDIPresetObject* record)
{
    node->presetIterator = at;
    node->presetIteratorSlot = slot;
    node->presetIteratorGroup = group;
    // Remembers the change count of this moment. GetNextPreset compares it to learn whether nodes
    // may have been unlinked since.
    node->presetIteratorChanges = node->slotChanges;
    *record = *at->record;
    return 1;
}

}  // namespace

// There is one position per space, so starting a second walk on the same space ends the first. It
// is cleared at the start, so after a failed search GetNextPreset returns 0 instead of going on
// from an old place.
int WTMSClass::GetFirstPreset(_wtmidiinstancelist_tag* node, ULONG handle, wtmanMIDIPresetObject* record)
{
    node->presetIterator = nullptr;
    WTBankSlot* slot = SlotOf(node, handle);
    for (WTPresetGroup* g = slot != nullptr ? slot->groups : nullptr; g != nullptr; g = g->next)
        if (g->records != nullptr) return PresetAt(node, handle, g, g->records, record);
    return 0;
}

int WTMSClass::GetNextPreset(_wtmidiinstancelist_tag* node, ULONG handle, wtmanMIDIPresetObject* record)
{
    WTBankSlot* slot = SlotOf(node, handle);
    WTAttachNode* at = node->presetIterator;
    // Cleared before the checks, so a walk that has ended or failed stays ended until
    // GetFirstPreset starts a new one. PresetAt sets it again when there is a next record.
    node->presetIterator = nullptr;
    if (slot == nullptr || at == nullptr) return 0;
    if (node->presetIteratorChanges == node->slotChanges && node->presetIteratorSlot == handle) {
        // Nothing unlinked since the last step: the position stands, and
        // the walk goes on from it (a walk that found it again from the
        // slot's first record made a listing take time in its length
        // squared).
        WTPresetGroup* group = node->presetIteratorGroup;
        WTAttachNode* next = at->next;
        // Loads the next group's first record, and goes round again when that group is empty.
        while (next == nullptr && group->next != nullptr) {
            group = group->next;
            next = group->records;
        }
        return next != nullptr ? PresetAt(node, handle, group, next, record) : 0;
    }
    // The position is found again by identity: a record detached since the
    // last step ends the walk.
    bool seen = false;
    // The saved pointer is only compared here and never followed, as its node may be freed. The
    // test of seen comes before its update, so the record after the match is returned: with
    // records a, b, c and the position at b, b sets seen and c is the answer.
    for (WTPresetGroup* g = slot->groups; g != nullptr; g = g->next)
        for (WTAttachNode* a = g->records; a != nullptr; a = a->next) {
            if (seen) return PresetAt(node, handle, g, a, record);
            seen = a == at;
        }
    return 0;
}

// Takes the first record of the bank with this program that has a preset attached. A name too long
// for the buffer is cut short and still returns 1.
int WTMSClass::QueryPresetObjName(_wtmidiinstancelist_tag* node, ULONG handle, const ASMIDIINDEX* location, char* name,
                                  ULONG capacity)
{
    WTBankSlot* slot = SlotOf(node, handle);
    WTPresetGroup* g = slot != nullptr ? GroupOfBank(slot, location->bank) : nullptr;
    for (WTAttachNode* a = g != nullptr ? g->records : nullptr; a != nullptr; a = a->next)
        if (a->record->program == location->program && a->record->preset != nullptr) {
            WtmsCopyText(name, capacity, a->record->preset->properties.name);
            return 1;
        }
    return 0;
}

namespace {

// The answers of a property query: the path, the name and the locator
// buffers the caller gave (WTMS_PATH_CHARS and WTMS_NAME_BYTES).
void AnswerPath(ASSPOBJECTPROPERTIES* properties, const ASPRESETOBJECT* preset)
{
    const bool file = preset->properties.sourceKind != ASSP_SOURCE_MEMORY;
    WtmsCopyPath(static_cast<TVCHAR*>(properties->source), WTMS_PATH_CHARS,
                 file ? static_cast<const TVCHAR*>(preset->properties.source) : nullptr);
}

bool Answered(const ASSPOBJECTPROPERTIES* properties)
{
    return (properties->name != nullptr && properties->name[0] != 0) ||
           (properties->source != nullptr && static_cast<const TVCHAR*>(properties->source)[0] != 0);
}

}  // namespace

// The first record with the bank and program decides, looking from the newest slot on. If that
// preset has neither a name nor a path the result is 0, and older slots are not tried.
int WTMSClass::QueryPresetByObjProps(_wtmidiinstancelist_tag* node, ASSPOBJECTPROPERTIES* properties, ULONG* handle)
{
    if (properties->objectType != ASSP_PRESET || properties->sourceKind != ASSP_SOURCE_COMMITTED ||
        properties->location == nullptr || properties->source == nullptr || properties->name == nullptr)
        return 0;
    for (WTBankSlot* s = node->slots; s != nullptr; s = s->next) {
        WTPresetGroup* g = GroupOfBank(s, properties->location->bank);
        for (WTAttachNode* a = g != nullptr ? g->records : nullptr; a != nullptr; a = a->next) {
            ASPRESETOBJECT* preset = a->record->preset;
            if (a->record->program != properties->location->program || preset == nullptr) continue;
            AnswerPath(properties, preset);
            WtmsCopyText(properties->name, WTMS_NAME_BYTES, preset->properties.name);
            // The locator is an address kept as an integer, and 0 means that the caller does not
            // want it. A preset without a locator of its own answers {0, 0}, so the buffer does
            // not keep old contents.
            if (properties->locator != 0) {
                const auto* own = reinterpret_cast<const ASMIDIINDEX*>(preset->properties.locator);
                *reinterpret_cast<ASMIDIINDEX*>(properties->locator) = own != nullptr ? *own : ASMIDIINDEX{0, 0};
            }
            if (handle != nullptr) *handle = a->record->bankHandle;
            return Answered(properties);
        }
    }
    return 0;
}

// Has two candidates: slotA, the first non-empty slot whose index is the bank, and slotB, the
// first slot with a group of that bank. Both are sought in one pass, and the loop after it chooses
// between them.
int WTMSClass::QueryBankByObjProps(_wtmidiinstancelist_tag* node, ASSPOBJECTPROPERTIES* properties)
{
    if (properties->objectType != ASSP_BANK || properties->sourceKind != ASSP_SOURCE_COMMITTED ||
        properties->location == nullptr || properties->source == nullptr || properties->name == nullptr)
        return 0;
    const ULONG bank = properties->location->bank;
    WTBankSlot* slotA = nullptr;
    WTBankSlot* slotB = nullptr;
    wtmanMIDIPresetObject* recordB = nullptr;
    for (WTBankSlot* s = node->slots; s != nullptr; s = s->next) {
        if (slotA == nullptr && ULONG(s->index) == bank && FirstRecord(s) != nullptr) slotA = s;
        if (slotB == nullptr)
            if (WTPresetGroup* g = GroupOfBank(s, bank)) {
                slotB = s;
                recordB = g->records->record;
            }
    }
    WTBankSlot* chosen = slotB;
    wtmanMIDIPresetObject* record = recordB;
    if (slotA != nullptr) {
        // slotA wins if there is no slotB, or if a slot after slotA has slotB's index. Take bank
        // 2, slotA with index 2 and slotB with index 5: in the order A, B the loop finds index 5
        // after A and chooses A, while in the order B, A it finds none and B stays.
        bool laterHasB = false;
        for (WTBankSlot* s = slotA->next; s != nullptr && slotB != nullptr; s = s->next)
            laterHasB = laterHasB || s->index == slotB->index;
        if (slotB == nullptr || laterHasB) {
            chosen = slotA;
            record = FirstRecord(slotA);
        }
    }
    if (chosen == nullptr || record == nullptr || record->preset == nullptr) return 0;
    AnswerPath(properties, record->preset);
    WtmsCopyText(properties->name, WTMS_NAME_BYTES, record->preset->bankName);
    if (properties->locator != 0) *reinterpret_cast<ASMIDIINDEX*>(properties->locator) = {chosen->index, 0};
    return 1;
}

// ---- Search paths -----------------------------------------------------------------------------

IasWTPresetSampleMgmt* WTMSClass::DeviceOfSpace(ULONG space)
{
    Lock();
    _wtmidiinstancelist_tag* n = NodeOfLocked(space);
    IasWTPresetSampleMgmt* device = n != nullptr && n->device != nullptr ? n->device->device : nullptr;
    Unlock();
    return device;
}

int WTMSClass::AddPathInfo(ULONG space, const TVCHAR* path, PVOID* pathHandle)
{
    IasWTPresetSampleMgmt* device = DeviceOfSpace(space);
    return device != nullptr && device->AddWTPathInfo(space, path, pathHandle) >= 0;
}

int WTMSClass::RemovePathInfo(ULONG space, PVOID pathHandle)
{
    IasWTPresetSampleMgmt* device = DeviceOfSpace(space);
    return device != nullptr && device->DeleteWTPathInfo(space, pathHandle) >= 0;
}

// The text is copied under the mutex because ModifyPathInfo may free the string on another thread.
// The result is 0 for an unknown handle and also when the path was cut to fit the buffer.
int WTMSClass::QueryPathInfo(ULONG space, PVOID pathHandle, TVCHAR* buffer, ULONG capacity)
{
    Lock();
    _wtmidiinstancelist_tag* n = NodeOfLocked(space);
    PARSERPATH* item = n != nullptr ? FindPath(n->paths, pathHandle) : nullptr;
    const bool whole = item != nullptr && WtmsCopyPath(buffer, capacity, item->path);
    Unlock();
    return whole;
}

// A path's handle is the address of its string. A known space without paths returns 1 with a null
// handle, so callers have to test the handle and not only the result.
int WTMSClass::QueryFirstPathInfo(ULONG space, PVOID* pathHandle)
{
    *pathHandle = nullptr;
    Lock();
    _wtmidiinstancelist_tag* n = NodeOfLocked(space);
    if (n != nullptr)
        n->paths.Walk([&](void* item) {
            *pathHandle = static_cast<PARSERPATH*>(item)->path;
            return false;
        });
    Unlock();
    return n != nullptr;
}

// Returns 1 when the given path was found, even if it is the last one, and next is then null. A
// result of 0 means that the given handle is not in the space's list.
int WTMSClass::QueryNextPathInfo(ULONG space, PVOID pathHandle, PVOID* next)
{
    *next = nullptr;
    Lock();
    _wtmidiinstancelist_tag* n = NodeOfLocked(space);
    bool seen = false;
    if (n != nullptr)
        n->paths.Walk([&](void* item) {
            auto* p = static_cast<PARSERPATH*>(item);
            if (seen) {
                *next = p->path;
                return false;
            }
            seen = pathHandle != nullptr && p->path == pathHandle;
            return true;
        });
    Unlock();
    return seen;
}

// The new string has a new address, so the path's handle changes with it: the old handle is no
// longer found, and QueryFirstPathInfo or QueryNextPathInfo gives the new one.
int WTMSClass::ModifyPathInfo(ULONG space, PVOID pathHandle, const TVCHAR* path)
{
    TVCHAR* copy = WtmsDupPath(path);
    if (copy == nullptr) return 0;
    // The copy is made before the lock, which leaves only the swap of pointers inside it. If the
    // space or the path is not found, the copy is given back.
    Lock();
    _wtmidiinstancelist_tag* n = NodeOfLocked(space);
    PARSERPATH* item = n != nullptr ? FindPath(n->paths, pathHandle) : nullptr;
    TVCHAR* old = nullptr;
    if (item != nullptr) {
        old = item->path;
        item->path = copy;
    }
    Unlock();
    if (item == nullptr) {
        delete[] copy;
        return 0;
    }
    if (g_pWtmsIds != nullptr) g_pWtmsIds->Forget(reinterpret_cast<ULONG_PTR>(old), WTID_PATH);
    delete[] old;
    return 1;
}

// ---- File cache -------------------------------------------------------------------------------

int WTMSClass::AddFileCache(const TVCHAR* path, void** file)
{
    *file = nullptr;
    if (path == nullptr) {
        WtTrace("WTMSClass::AddFileCache() - Critical Error\n");
        return 0;
    }
    auto* node = new (std::nothrow) WTFileCacheNode{};
    if (node != nullptr) node->path = WtmsDupPath(path);
    // The hook runs before the open, so it is told of files that then fail to open as well.
    if (node != nullptr && node->path != nullptr && WTSampleManager::OnDataFileOpen != nullptr)
        WTSampleManager::OnDataFileOpen(node->path);
    if (node == nullptr || node->path == nullptr || m_os->OpenFile(node->path, TVFILEIO_READBINARY, &node->file) < 0 ||
        node->file == nullptr) {
        WtTrace("WTMSClass::AddFileCache() - File not cache\n");
        if (node != nullptr) delete[] node->path;
        delete node;
        return 0;
    }
    Lock();
    node->next = m_files;
    m_files = node;
    Unlock();
    *file = node->file;
    return 1;
}

int WTMSClass::RemoveFileCache(void* file)
{
    if (file == nullptr) {
        WtTrace("WTMSClass::RemoveFileCache() - Invalid Input (hFile==TVHANDLE_NULL)\n");
        return 0;
    }
    Lock();
    WTFileCacheNode* node = nullptr;
    for (WTFileCacheNode** link = &m_files; *link != nullptr; link = &(*link)->next)
        if ((*link)->file == file) {
            node = *link;
            *link = node->next;
            break;
        }
    // The node is off the list from here on, so the file is closed and the memory freed without
    // the mutex and no lookup can return a closed handle.
    Unlock();
    if (node == nullptr) return 0;
    m_os->CloseFile(node->file);
    delete[] node->path;
    delete node;
    return 1;
}

int WTMSClass::QueryFileCache(const TVCHAR* path, void** file)
{
    *file = nullptr;
    if (path == nullptr) return 0;
    Lock();
    for (WTFileCacheNode* n = m_files; n != nullptr && *file == nullptr; n = n->next) {
        // An exact comparison in which case counts. The loop stops at the first difference or at
        // the end of the cached path, so the two are equal there only if both have ended. For "ab"
        // against "abc" it stops at i = 2, where 0 and 'c' differ.
        ULONG i = 0;
        while (n->path[i] != 0 && n->path[i] == path[i]) ++i;
        if (n->path[i] == path[i]) *file = n->file;
    }
    Unlock();
    return *file != nullptr;
}

// ---- Navigators -------------------------------------------------------------------------------

int WTMSClass::AddWTNav(ULONG space, _wtnavigatelist_tag* node)
{
    Lock();
    _wtmidiinstancelist_tag* n = NodeOfLocked(space);
    if (n != nullptr) {
        IasWTNavigate* navigator = node->navigator;
        std::memset(node, 0, sizeof(*node));
        node->navigator = navigator;
        node->space = n;
        for (ULONG c = 0; c < WTNAV_CHANNELS; ++c) node->current[c] = WTMS_NAV_UNASKED;
        // Entry 9 is the General MIDI percussion channel and starts on the percussion bank. Entry
        // 16 lies after the sixteen MIDI channels and starts on the editor's slot.
        node->location[9].bank = ASMIDI_PERCUSSION;
        node->location[16].bank = WTMS_SLOT_EDITOR;
        node->next = m_navigators;
        m_navigators = node;
    }
    Unlock();
    return n != nullptr;
}

int WTMSClass::SetWTNavMidiSpace(_wtnavigatelist_tag* node, ULONG space)
{
    Lock();
    _wtmidiinstancelist_tag* n = NodeOfLocked(space);
    if (n != nullptr) {
        // Has to run before the space is replaced, because it reads the old link. An unknown space
        // changes nothing.
        ForgetClientLocked(node);
        node->space = n;
    }
    Unlock();
    return n != nullptr;
}

void WTMSClass::ForgetClientLocked(_wtnavigatelist_tag* node)
{
    // The editor's client of the space the navigator leaves is gone with it.
    if (node->space != nullptr && node->space->clientNavigator == node->navigator)
        node->space->clientNavigator = nullptr;
}

_wtnavigatelist_tag* WTMSClass::NavigatorOfLocked(IasWTNavigate* navigator)
{
    for (_wtnavigatelist_tag* n = m_navigators; n != nullptr; n = n->next)
        if (n->navigator == navigator) return n;
    return nullptr;
}

int WTMSClass::QueryWTNavigate(IasWTNavigate* navigator, _wtnavigatelist_tag** node)
{
    Lock();
    _wtnavigatelist_tag* found = NavigatorOfLocked(navigator);
    Unlock();
    *node = found;
    return found != nullptr;
}

// If several navigators look into the space, the one added last is returned.
int WTMSClass::QueryWTNavigate(_wtmidiinstancelist_tag* space, _wtnavigatelist_tag** node)
{
    Lock();
    _wtnavigatelist_tag* found = nullptr;
    for (_wtnavigatelist_tag* n = m_navigators; n != nullptr && found == nullptr; n = n->next)
        if (n->space == space) found = n;
    Unlock();
    *node = found;
    return found != nullptr;
}

// Only unlinks the node, and freeing it is left to the caller. A node that is not on the list is
// left untouched and gives 0.
int WTMSClass::RemoveWTNav(_wtnavigatelist_tag* node)
{
    Lock();
    bool found = false;
    for (_wtnavigatelist_tag** link = &m_navigators; *link != nullptr; link = &(*link)->next)
        if (*link == node) {
            *link = node->next;
            ForgetClientLocked(node);
            node->next = nullptr;
            node->space = nullptr;
            found = true;
            break;
        }
    Unlock();
    return found;
}

namespace {

// Calls a navigator's callback outside the registry mutex. The navigator
// is found and referenced under the mutex and its callback copied there, so
// a last release on another thread cannot free the record the call reads.
int CallNavigator(WTMSClass* registry, IasWTNavigate* navigator, ULONG message, const WTNAVCONTROLDATA* control)
{
    registry->Lock();
    _wtnavigatelist_tag* node = registry->NavigatorOfLocked(navigator);
    WTNAVCALLBACK callback = node != nullptr ? node->callback : nullptr;
    PVOID context = node != nullptr ? node->context : nullptr;
    // A navigator whose last release has begun is going: it is not called.
    const bool callable =
        callback != nullptr && context != nullptr && static_cast<WTNavigate*>(node->navigator)->TryAddRef();
    // The callback gets this local copy, because the node may be changed or freed once the mutex
    // is released. The node keeps a copy of the last control data too.
    WTNAVCONTROLDATA data = {};
    if (callable && control != nullptr) node->control = data = *control;
    registry->Unlock();
    if (!callable) return 0;
    if (WTMSClass::s_navigatorCallHook != nullptr) WTMSClass::s_navigatorCallHook(navigator);
    callback(context, message, control != nullptr ? &data : nullptr);
    // Balances the TryAddRef above, which comes last in its condition so that no reference is
    // taken without a callback and a context. This release may be the final one, so neither the
    // navigator nor its node is touched afterwards.
    navigator->Release();
    return 1;
}

}  // namespace

int WTMSClass::NotifyWTNavOpenClient(IasWTNavigate* navigator)
{
    return CallNavigator(this, navigator, WTNAV_MSG_OPENCLIENT, nullptr);
}

int WTMSClass::NotifyWTNavCloseClient(IasWTNavigate* navigator)
{
    return CallNavigator(this, navigator, WTNAV_MSG_CLOSECLIENT, nullptr);
}

int WTMSClass::NotifyWTNavControlData(ULONG value1, ULONG value2, IasWTNavigate* navigator)
{
    const WTNAVCONTROLDATA control = {value1, value2};
    return CallNavigator(this, navigator, WTNAV_MSG_CONTROLDATA, &control);
}

// ---- Other ------------------------------------------------------------------------------------

int WTMSClass::GetROMPathFileName(TVCHAR** path)
{
    *path = nullptr;
    TVCHAR buffer[WTMS_PATH_CHARS] = {};
    ULONG length = sizeof(buffer);
    if (m_os->AddStringToDriverDataPath(buffer, "TV1MGM.ROM", &length) == nullptr) return 0;
    *path = WtmsDupPath(buffer);
    return *path != nullptr;
}

int WTMSClass::QueryLoadedSmplSize(ULONG* size)
{
    *size = WTSampleManager::LoadedBytes();
    return 1;
}

// Answers by trying: it allocates and locks the memory in pieces, then gives everything back. The
// result therefore holds for that moment only and reserves nothing, and it shows that pieces of 1
// MiB can be had, not one block of the full size.
int WTMSClass::QueryIsMemAvailable(ULONG size)
{
    if (size == 0) return 1;
    // A test bigger than any device's cache could take is refused at once.
    if (size > MemoryTestCeiling()) return 0;
    // A size of 0x280000 gives 2 whole pieces and a rest of 0x80000. The array has one place more
    // than the whole pieces, for that rest.
    const ULONG whole = size >> 20;
    const ULONG rest = size & (kMiB - 1);
    void** runs = new (std::nothrow) void* [whole + 1] {};
    if (runs == nullptr) return 0;
    ULONG taken = 0;
    bool ok = true;
    auto take = [&](ULONG bytes) {
        void* run = m_os->AllocPages(bytes, 2);
        if (run == nullptr) return false;
        // A piece that cannot be locked is freed right here and not recorded, so the final loop
        // unlocks only what was locked.
        if (m_os->LockPages(run) < 0) {
            m_os->FreePages(run);
            return false;
        }
        runs[taken++] = run;
        return true;
    };
    for (ULONG i = 0; i < whole && ok; ++i) ok = take(kMiB);
    if (ok && rest != 0) ok = take(rest);
    for (ULONG i = 0; i < taken; ++i) {
        m_os->UnlockPages(runs[i]);
        m_os->FreePages(runs[i]);
    }
    delete[] runs;
    return ok;
}

// Returns 1 once the file could be opened. If its size cannot be read the result is still 1, with
// a size of 0.
int WTMSClass::QueryBankFileSize(const TVCHAR* path, ULONG* size)
{
    *size = 0;
    void* file = nullptr;
    if (path == nullptr || m_system->OpenCreateFile(1, const_cast<TVCHAR*>(path), &file) < 0 || file == nullptr)
        return 0;
    if (m_system->GetFileSize(size, file) < 0) *size = 0;
    m_system->CloseFile(file);
    return 1;
}

// Writes a block into a sample whose data lies in two page runs, splitting it where the first run
// ends. Data past the end of the sample is cut off.
int WTMSClass::StreamLindorSmplData(ASSAMPLEOBJECT* sample, const UCHAR* data, ULONG length, ULONG position)
{
    if (sample == nullptr || sample->firstRun == nullptr) return 0;
    const ULONG size = sample->dataSize;
    // Establishes that position is below size, so the subtraction on the next line cannot wrap.
    // Comparing with the room left also avoids an overflow of position plus length.
    if (position >= size) return length == 0;
    if (length > size - position) length = size - position;
    // Bytes of the data that the first run holds; the second holds the rest.
    ULONG first = size;
    if (sample->pageOffset != 0) {
        first = WTS_PAGE_SIZE - sample->pageOffset;
    } else if (size >= WTS_PAGE_SIZE) {
        first = m_os->GetPageRangeSize(sample->firstRun);
    }
    if (first > size) first = size;
    auto* run1 = static_cast<UCHAR*>(m_os->GetPageVirtAddr(sample->firstRun));
    auto* run2 = sample->secondRun != nullptr ? static_cast<UCHAR*>(m_os->GetPageVirtAddr(sample->secondRun)) : nullptr;
    // Both runs are checked before anything is written, so a missing second run does not leave a
    // block half stored.
    if (run1 == nullptr || (first < size && run2 == nullptr)) return 0;
    if (position < first) {
        const ULONG n = length < first - position ? length : first - position;
        std::memcpy(run1 + sample->pageOffset + position, data, n);
        data += n;
        length -= n;
        position += n;
    }
    // Whatever is left starts at or after the end of the first run, so the offset cannot go below
    // zero.
    if (length != 0) std::memcpy(run2 + (position - first), data, length);
    return 1;
}

// Tries the spaces from the newest on, with the search paths of each, until a parser gives a list.
// With no space registered the result is E_FAIL, and otherwise it is that of the last attempt. The
// mutex is held throughout, because the parser reads the node's path list directly.
HRESULT WTMSClass::NavInit(ASSPOBJECTPROPERTIES* properties, QFObjectInfoList** list)
{
    *list = nullptr;
    HRESULT result = E_FAIL;
    char name[256] = {};
    properties->objectType = ASSP_PRESET;
    properties->sourceKind = ASSP_SOURCE_FILE;
    properties->name = name;
    Lock();
    for (_wtmidiinstancelist_tag* n = m_spaces; n != nullptr; n = n->next) {
        auto* parser = new (std::nothrow) CasWTDataParser(m_os);
        if (parser == nullptr) {
            result = E_OUTOFMEMORY;
            break;
        }
        parser->SetupParameters(nullptr, nullptr, nullptr, &n->paths);
        result = parser->GetObjectList(properties, list);
        parser->Release();
        if (result >= 0) break;
    }
    Unlock();
    // The name pointed to the local buffer, which ends with this call, so it must not stay in the
    // caller's structure.
    properties->name = nullptr;
    return result;
}

// The parser that built the list in NavInit has been released, so a new one is made just to clear
// it. NavGetObject does the same to read an item.
HRESULT WTMSClass::NavTerminate(QFObjectInfoList* list)
{
    auto* parser = new (std::nothrow) CasWTDataParser(m_os);
    if (parser == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = parser->ClearObjectList(list);
    parser->Release();
    return hr;
}

HRESULT WTMSClass::NavGetObject(QFObjectInfoList* list, ASSPOBJECTPROPERTIES* properties, ULONG nameCapacity)
{
    auto* parser = new (std::nothrow) CasWTDataParser(m_os);
    if (parser == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = parser->GetObjectItem(list, properties, nameCapacity);
    parser->Release();
    return hr;
}

// A null path is refused and the current one stays. If the copy fails, the old path has been
// dropped all the same and no global path is set.
HRESULT WTMSClass::SetGlobalPath(const TVCHAR* path)
{
    if (path == nullptr) return E_FAIL;
    TVCHAR* copy = WtmsDupPath(path);
    Lock();
    delete[] m_globalPath;
    m_globalPath = copy;
    Unlock();
    return copy != nullptr ? S_OK : E_OUTOFMEMORY;
}
