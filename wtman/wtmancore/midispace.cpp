/*
 * Ties loaded presets to the bank and program numbers of a MIDI space and answers lookups made
 * through navigators. AttachPresets puts records on the node's pending chain, CommitPresets moves
 * them into slots, grouped by bank, and Detach takes them out again. Presets stay in the device
 * list while attachCount is above zero; after that DropPending deletes them, or parks them on the
 * audit list while zones are in use. The chains change under the preset lock, and presets are
 * deleted outside it. After a commit or detach, TellNavigators reports the channels whose preset
 * is now a different one.
 */
#include "midispace.h"

#include <new>

#include "wttrace.h"

namespace {

// An all-ones pointer that counts as no preset, like null, in GetPresetZones and ReleasePreset.
ASPRESETOBJECT* const kNoPreset = reinterpret_cast<ASPRESETOBJECT*>(~ULONG_PTR(0));

// Tells whether a pending record still holds its share of attachCount: DropPending takes it back
// for kAttached, while Detach has already done so before it sets kDetached.
enum : ULONG { kAttached = 0, kCommitted = 1, kDetached = 2 };

int SameObject(void* item, void* key) { return item == key; }

// Takes item (compared by address) out of the list; false when absent.
bool RemoveFromList(UnorderedLinkedList* list, void* item)
{
    list->First();
    if (FindFuncClass::FindMain(list, item, &SameObject) == nullptr) return false;
    list->RemoveCurItem();
    return true;
}

void FreeGroups(WTPresetGroup* chain)
{
    while (WTPresetGroup* g = chain) {
        chain = g->next;
        delete g;
    }
}

void FreeNodes(WTAttachNode* chain)
{
    while (WTAttachNode* a = chain) {
        chain = a->next;
        delete a->record;
        delete a;
    }
}

}  // namespace

// ---- MIDI space -------------------------------------------------------------------------------

MIDISpaceInstance::MIDISpaceInstance(IasOSSrv* os, ULONG handle, ASPRESETOBJECTLIST* presets, void* presetLock)
    : WtmsComObject(os, 1),
      m_handle(handle),
      m_presets(presets),
      m_presetLock(presetLock)
{}

// A failure after construction goes through Release, which runs the destructor on a half-made
// space; a lock that could not be made is therefore set to null.
MIDISpaceInstance* MIDISpaceInstance::Create(IasOSSrv* os, ULONG handle, ASPRESETOBJECTLIST* presets, void* presetLock)
{
    if (os == nullptr || presets == nullptr || presetLock == nullptr || g_pWTMSClass == nullptr) return nullptr;
    auto* space = new (std::nothrow) MIDISpaceInstance(os, handle, presets, presetLock);
    if (space == nullptr) return nullptr;
    if (os->CreateSpinLock(&space->m_notifyLock, nullptr) != S_OK) space->m_notifyLock = nullptr;
    // The first space makes the driver-wide sample manager; its own
    // reference is the driver's, given back when the device register goes.
    g_pWTMSClass->Lock();
    // Tested and set under the registry lock, so two spaces created at once cannot each make a
    // manager.
    if (g_pWTSmplMgr == nullptr) {
        WTSampleManager* manager = nullptr;
        if (WTSampleManager::Create(os, &manager) == S_OK) g_pWTSmplMgr = manager;
    }
    space->m_samples = g_pWTSmplMgr;
    if (space->m_samples != nullptr) space->m_samples->AddRef();
    g_pWTMSClass->Unlock();
    if (space->m_notifyLock == nullptr || space->m_samples == nullptr) {
        space->Release();
        return nullptr;
    }
    return space;
}

// Presets on the audit list have left the device list, so this space is their last keeper; they
// are deleted here even if zones still count as in use.
MIDISpaceInstance::~MIDISpaceInstance()
{
    m_audit.First();
    if (m_audit.GetCurItem() != nullptr)
        WtTrace("MIDISpaceInstance::~MIDISpaceInstance() - pAuditPresetList not empty\n");
    while (auto* preset = static_cast<ASPRESETOBJECT*>(m_audit.RemoveCurItem())) delete preset;
    if (m_samples != nullptr) m_samples->Release();
    if (m_notifyLock != nullptr) m_os->DestroySpinLock(m_notifyLock);
}

HRESULT MIDISpaceInstance::QueryInterface(REFIID iid, void** out)
{
    return Answer(iid, {&IID_IasMIDISpaceInstance}, out);
}

// The node changes under the preset lock, so a lookup sees either a live node or null. With a null
// node, attach, commit, detach and lookup fail.
void MIDISpaceInstance::SetNode(_wtmidiinstancelist_tag* node)
{
    LockPresets();
    m_node = node;
    UnlockPresets();
}

void MIDISpaceInstance::DetachNode() { SetNode(nullptr); }

HRESULT MIDISpaceInstance::SetCallbackFunction(void*, void*) { return S_OK; }

HRESULT MIDISpaceInstance::GetMIDISpaceInstanceHandle(ULONG* handle)
{
    if (handle == nullptr) return E_POINTER;
    *handle = m_handle;
    return S_OK;
}

// Needs the preset lock and a non-null m_node. The first match wins, so slot order ranks the
// banks, and within a group the records of a later commit come before older ones.
wtmanMIDIPresetObject* MIDISpaceInstance::FindExactLocked(ULONG bank, ULONG program, WTPresetGroup** group,
                                                          WTBankSlot** slot)
{
    for (WTBankSlot* s = m_node->slots; s != nullptr; s = s->next)
        for (WTPresetGroup* g = s->groups; g != nullptr; g = g->next) {
            // The records of a group share one bank, so the first one speaks for the group.
            if (g->records == nullptr || g->records->record->bank != bank) continue;
            for (WTAttachNode* a = g->records; a != nullptr; a = a->next)
                if (a->record->program == program) {
                    if (group != nullptr) *group = g;
                    if (slot != nullptr) *slot = s;
                    return a->record;
                }
        }
    return nullptr;
}

// Tries the exact bank, then the bank with only bits 7 to 13 kept, then bank 0, with the
// percussion bit preserved throughout: 0x0485 is tried next as 0x0480 and then as 0. For drums
// alone the program then counts down: if kit 3 is wanted and bank 0 has kits 0 and 2, kit 2 is
// returned. Null when nothing fits.
ASPRESETOBJECT* MIDISpaceInstance::LookupLocked(const ASMIDIINDEX& location)
{
    if (m_node == nullptr) return nullptr;
    const ULONG percussion = location.bank & ASMIDI_PERCUSSION;
    ULONG program = location.program;
    wtmanMIDIPresetObject* r = FindExactLocked(location.bank, program, nullptr, nullptr);
    if (r == nullptr) r = FindExactLocked((location.bank & 0x3F80) | percussion, program, nullptr, nullptr);
    if (r == nullptr) r = FindExactLocked(percussion, program, nullptr, nullptr);
    // A missing drum kit falls back to the kits below it in bank 0.
    while (r == nullptr && percussion != 0 && program != 0)
        r = FindExactLocked(percussion, --program, nullptr, nullptr);
    return r != nullptr ? r->preset : nullptr;
}

// A location without a preset still gives S_OK, with *preset null; E_FAIL means the space has lost
// its node. No reference is taken, so the preset may go once the lock is released.
HRESULT MIDISpaceInstance::PreparePreset(ASMIDIINDEX* location, ULONG, ASPRESETOBJECT** preset)
{
    if (preset == nullptr || location == nullptr) return E_POINTER;
    *preset = nullptr;
    LockPresets();
    const bool live = m_node != nullptr;
    if (live) *preset = LookupLocked(*location);
    UnlockPresets();
    return live ? S_OK : E_FAIL;
}

HRESULT MIDISpaceInstance::GetPresetZones(ASPRESETOBJECT* preset, ULONG key, ULONG velocity, ASPRESETZONE** zones,
                                          ULONG* count)
{
    if (count == nullptr) return E_POINTER;
    if (preset == nullptr || preset == kNoPreset || zones == nullptr) {
        *count = 0;
        return E_FAIL;
    }
    LockPresets();
    // Only a preset the device still holds hands out zones: one detached
    // since PreparePreset may be gone.
    const bool live = m_node != nullptr && m_presets->Contains(preset);
    if (live) {
        preset->GetPresetZones(key, velocity, count, zones);
        // Each zone handed out counts once and each ReleasePreset takes one back: three zones need
        // three releases before DropPending or SweepAudit may delete the preset.
        preset->zonesInUse += *count;
    } else {
        *count = 0;
    }
    UnlockPresets();
    return live ? S_OK : E_FAIL;
}

HRESULT MIDISpaceInstance::ReleasePreset(ASPRESETOBJECT* preset)
{
    if (preset == nullptr || preset == kNoPreset) return S_OK;
    LockPresets();
    // The address is looked up in both lists before it is used, since the preset may already be
    // deleted; a release for one that is gone does nothing. A preset on the audit list whose count
    // reaches zero is deleted by a later SweepAudit, not here.
    if ((m_presets->Contains(preset) || m_audit.Contains(preset)) && preset->zonesInUse != 0) --preset->zonesInUse;
    UnlockPresets();
    return S_OK;
}

HRESULT MIDISpaceInstance::ReleaseAllPresets() { return S_OK; }

// On an error, the records made for earlier entries stay pending until the DropPending of a commit
// or detach releases them. A count of 0 succeeds without setting *bankHandle, and null presets are
// skipped.
HRESULT MIDISpaceInstance::AttachPresets(ASPRESETOBJECT** presets, ASMIDIINDEX** locations, ULONG count,
                                         ULONG* bankHandle)
{
    if (count == 0) return S_OK;
    if (presets == nullptr || locations == nullptr || bankHandle == nullptr) return E_POINTER;
    _wtmidiinstancelist_tag* node = m_node;
    if (node == nullptr || g_pWTMSClass == nullptr) return E_FAIL;
    ULONG handle = 0;
    // Modes 0 and 3 register a new bank for this call, while 1 and 2 reuse a handle kept in the
    // node.
    switch (node->loadingMode) {
    case 0:
    case 3:
        if (!g_pWTMSClass->AddBankInfo(node, node->bankIndex, &handle)) return E_OUTOFMEMORY;
        node->loadHandle0 = handle;
        break;
    case 1:
        handle = node->loadHandle1;
        break;
    case 2:
        handle = node->loadHandle2;
        break;
    default:
        return E_FAIL;
    }
    if (!g_pWTMSClass->IsBankHandle(node, handle)) return E_FAIL;
    *bankHandle = handle;
    for (ULONG i = 0; i < count; ++i) {
        ASPRESETOBJECT* preset = presets[i];
        if (preset == nullptr) continue;
        ASMIDIINDEX where = locations[i] != nullptr ? *locations[i] : ASMIDIINDEX{0, 0};
        if (node->loadingMode == 2 && i == 0) {
            // The editor's preset plays at its slot; it is made playable
            // here, its samples locked for the count it gets.
            where = {WTMS_SLOT_EDITOR, 0};
            if (preset->lockCount == 0 && !preset->LockSampleRef()) return E_FAIL;
        }
        auto* record = new (std::nothrow) wtmanMIDIPresetObject{where.bank, where.program, kAttached, handle, nullptr};
        auto* attach = new (std::nothrow) WTAttachNode{record, nullptr};
        if (record == nullptr || attach == nullptr) {
            delete record;
            delete attach;
            return E_OUTOFMEMORY;
        }
        LockPresets();
        ASPRESETOBJECT* used = m_presets->Find(&preset->properties);
        if (used == nullptr && m_presets->Append(preset)) used = preset;
        if (used != nullptr) {
            // Counts attachments: a preset already in the device list gets one more, so it stays
            // there until the last record naming it is detached or dropped.
            ++used->attachCount;
            record->preset = used;
            attach->next = node->pending;
            node->pending = attach;
        }
        UnlockPresets();
        if (used == nullptr) {
            // The preset could not be listed: no memory for its node.
            FreeNodes(attach);
            return E_OUTOFMEMORY;
        }
        // A reader hands out the preset it found in the device list; a
        // second object with the same identity is not kept.
        if (used != preset && preset->attachCount == 0) delete preset;
    }
    return S_OK;
}

// A handle without a slot also gives S_OK: its records go back to pending and DropPending releases
// them. DropPending empties the whole chain, so records still pending for another handle are
// released by this call too.
HRESULT MIDISpaceInstance::CommitPresets(ULONG bankHandle)
{
    _wtmidiinstancelist_tag* node = m_node;
    if (node == nullptr) return E_FAIL;
    // Groups are made before the lock: at most one per record of the run.
    // Without them all the run stays pending, for the caller to detach: a
    // commit never keeps part of a bank.
    ULONG spare = 0;
    for (WTAttachNode* a = node->pending; a != nullptr; a = a->next) spare += a->record->bankHandle == bankHandle;
    WTPresetGroup* groups = nullptr;
    for (ULONG i = 0; i < spare; ++i) {
        auto* g = new (std::nothrow) WTPresetGroup{nullptr, groups};
        if (g == nullptr) {
            FreeGroups(groups);
            return E_OUTOFMEMORY;
        }
        groups = g;
    }

    LockPresets();
    // AttachPresets adds at the front, so the records of one handle lie together when no other
    // attach came between, and the run can be cut out in one piece.
    WTAttachNode** link = &node->pending;
    while (*link != nullptr && (*link)->record->bankHandle != bankHandle) link = &(*link)->next;
    WTAttachNode* run = *link;
    if (run != nullptr) {
        WTAttachNode* last = run;
        while (last->next != nullptr && last->next->record->bankHandle == bankHandle) last = last->next;
        *link = last->next;
        last->next = nullptr;
    }
    WTBankSlot* slot = nullptr;
    WTBankSlot** slotLink = &node->slots;
    for (; *slotLink != nullptr; slotLink = &(*slotLink)->next)
        if ((*slotLink)->handle == bankHandle) {
            slot = *slotLink;
            break;
        }
    // Lookups take the slots in order, so moving this one to the end makes its presets yield to
    // those of the other slots. The flag holds for one commit.
    if (slot != nullptr && node->orderFlag) {
        *slotLink = slot->next;
        WTBankSlot** end = &node->slots;
        while (*end != nullptr) end = &(*end)->next;
        *end = slot;
        slot->next = nullptr;
        node->orderFlag = 0;
    }
    while (WTAttachNode* a = run) {
        run = a->next;
        WTPresetGroup* group = nullptr;
        // Records of a bank already in the slot join its group, others take a spare. Three records
        // in banks 0, 0 and 128 use at most two of the three spares, and FreeGroups deletes what
        // is left.
        for (WTPresetGroup* g = slot != nullptr ? slot->groups : nullptr; g != nullptr && group == nullptr; g = g->next)
            if (g->records != nullptr && g->records->record->bank == a->record->bank) group = g;
        if (slot != nullptr && group == nullptr && groups != nullptr) {
            group = groups;
            groups = groups->next;
            group->next = slot->groups;
            slot->groups = group;
        }
        if (group == nullptr) {
            // No slot (or no group to be had): the record is dropped below.
            a->next = node->pending;
            node->pending = a;
            continue;
        }
        a->record->committed = kCommitted;
        // The run is newest first and adding at the front reverses it: of two records for one
        // location in the same commit, lookups find the one attached first.
        a->next = group->records;
        group->records = a;
    }
    UnlockPresets();
    FreeGroups(groups);
    TellNavigators();
    DropPending();
    SweepAudit();
    return S_OK;
}

HRESULT MIDISpaceInstance::DetachPreset(ASPRESETOBJECT*) { return E_FAIL; }

HRESULT MIDISpaceInstance::DetachPreset(ASMIDIINDEX* location)
{
    if (location == nullptr) return E_FAIL;
    return Detach(kLocation, location, 0);
}

HRESULT MIDISpaceInstance::DetachPresets(ULONG bankHandle) { return Detach(kSlot, nullptr, bankHandle); }

HRESULT MIDISpaceInstance::DetachAllPresets() { return Detach(kAll, nullptr, 0); }

// A location is matched exactly, without the fallbacks of a lookup, and fails when it is absent; a
// handle that no slot has takes nothing and is no error. Links are changed under the lock, while
// freeing, callbacks and the sample commit follow after it.
HRESULT MIDISpaceInstance::Detach(DetachScope scope, const ASMIDIINDEX* location, ULONG bankHandle)
{
    _wtmidiinstancelist_tag* node = m_node;
    if (node == nullptr) return E_FAIL;
    WTAttachNode* taken = nullptr;     // records unlinked from their groups
    WTPresetGroup* emptied = nullptr;  // groups freed after the lock
    ULONG slotHandle = 0;
    auto takeGroup = [&](WTPresetGroup* g) {
        while (WTAttachNode* a = g->records) {
            g->records = a->next;
            a->next = taken;
            taken = a;
        }
        g->next = emptied;
        emptied = g;
    };
    LockPresets();
    if (scope == kLocation) {
        WTPresetGroup* group = nullptr;
        WTBankSlot* slot = nullptr;
        wtmanMIDIPresetObject* record = FindExactLocked(location->bank, location->program, &group, &slot);
        if (record == nullptr) {
            UnlockPresets();
            return E_FAIL;
        }
        slotHandle = slot->handle;
        for (WTAttachNode** link = &group->records; *link != nullptr; link = &(*link)->next)
            if ((*link)->record == record) {
                taken = *link;
                *link = taken->next;
                taken->next = nullptr;
                break;
            }
        // An empty group has no first record to tell its bank, so lookups and commits would pass
        // it over; it is unlinked at once.
        if (group->records == nullptr) {
            for (WTPresetGroup** link = &slot->groups; *link != nullptr; link = &(*link)->next)
                if (*link == group) {
                    *link = group->next;
                    break;
                }
            group->next = emptied;
            emptied = group;
        }
    } else {
        for (WTBankSlot* s = node->slots; s != nullptr; s = s->next) {
            if (scope == kSlot && s->handle != bankHandle) continue;
            while (WTPresetGroup* g = s->groups) {
                s->groups = g->next;
                takeGroup(g);
            }
        }
    }
    ++node->slotChanges;  // a preset walk's position may have gone
    // Each record gives up its attachment: a preset attached elsewhere
    // keeps going with its sample references (an attachment takes none of
    // its own: a second load of the preset reuses it, or its duplicate went
    // at attach time), the others wait on the pending list to be released.
    WTAttachNode* stillAttached = nullptr;
    while (WTAttachNode* a = taken) {
        taken = a->next;
        ASPRESETOBJECT* preset = a->record->preset;
        // A preset attached twice goes from 2 to 1 and only its record is freed. From 1 to 0 the
        // record goes to pending as kDetached, and DropPending releases the preset without
        // counting down again.
        if (preset != nullptr && preset->attachCount != 0) --preset->attachCount;
        if (preset != nullptr && preset->attachCount != 0) {
            a->next = stillAttached;
            stillAttached = a;
        } else {
            a->record->committed = kDetached;
            a->next = node->pending;
            node->pending = a;
        }
    }
    UnlockPresets();
    FreeNodes(stillAttached);
    while (WTPresetGroup* g = emptied) {
        emptied = g->next;
        delete g;
    }
    // Must come before DropPending: the callbacks are given the old preset's address while the
    // presets detached here still exist.
    TellNavigators();
    DropPending();
    if (scope == kLocation) g_pWTMSClass->RemoveBankInfo(node, slotHandle);
    return m_samples->Commit() >= 0 ? S_OK : E_FAIL;
}

// Needs the preset lock. Leaving the device list comes first: GetPresetZones then hands out no
// more zones, and a second record for the same preset finds it gone and returns, so it is not
// deleted twice.
void MIDISpaceInstance::ReleasePresetLocked(ASPRESETOBJECT* preset, ASPRESETOBJECT** dead, ULONG* deadCount,
                                            ULONG capacity)
{
    if (!RemoveFromList(m_presets, preset)) return;  // released already
    if (preset->zonesInUse == 0 && *deadCount < capacity) {
        dead[(*deadCount)++] = preset;
        return;
    }
    WtTrace("MIDISpaceInstance::FreePresetObj() - pAuditPresetList add new item\n");
    if (!m_audit.Contains(preset)) m_audit.Insert(preset, LL_END);
}

// Each round collects at most 32 presets in an array on the stack, deletes them after unlocking
// and starts again while records remain. Seventy records that each release a preset take rounds of
// 32, 32 and 6.
void MIDISpaceInstance::DropPending()
{
    _wtmidiinstancelist_tag* node = m_node;
    if (node == nullptr) return;
    const ULONG kBatch = 32;
    for (;;) {
        // Released presets are destroyed outside the lock, a batch at a time.
        ASPRESETOBJECT* dead[kBatch];
        ULONG deadCount = 0;
        WTAttachNode* dropped = nullptr;
        LockPresets();
        while (deadCount < kBatch && node->pending != nullptr) {
            WTAttachNode* a = node->pending;
            node->pending = a->next;
            a->next = dropped;
            dropped = a;
            ASPRESETOBJECT* preset = a->record->preset;
            if (preset == nullptr) continue;
            if (a->record->committed == kAttached && preset->attachCount != 0) --preset->attachCount;
            // The count is checked even for detached records: an attach between Detach's unlock
            // and this lock may have taken the preset up again, and then it stays.
            if (preset->attachCount == 0) ReleasePresetLocked(preset, dead, &deadCount, kBatch);
        }
        const bool more = node->pending != nullptr;
        UnlockPresets();
        for (ULONG i = 0; i < deadCount; ++i) delete dead[i];
        FreeNodes(dropped);
        if (!more) return;
    }
}

// Handles one idle preset per round: unlinking it waits until Walk is over, and deleting it until
// the lock is released.
void MIDISpaceInstance::SweepAudit()
{
    for (;;) {
        ASPRESETOBJECT* done = nullptr;
        LockPresets();
        m_audit.Walk([&](void* item) {
            auto* preset = static_cast<ASPRESETOBJECT*>(item);
            if (preset->zonesInUse == 0) done = preset;
            return done == nullptr;
        });
        if (done != nullptr) RemoveFromList(&m_audit, done);
        UnlockPresets();
        if (done == nullptr) return;
        delete done;
    }
}

ULONG MIDISpaceInstance::SynthMode()
{
    LockPresets();
    const ULONG mode = m_node != nullptr ? m_node->synthMode : WTMS_SYNTH_STANDARD;
    UnlockPresets();
    return mode;
}

ULONG MIDISpaceInstance::AuditCount()
{
    LockPresets();
    ULONG n = 0;
    m_audit.Walk([&](void*) { return ++n, true; });
    UnlockPresets();
    return n;
}

// Takes m_notifyLock first and the preset lock inside it, so it must not be called with the preset
// lock held. The preset lock is released before the callback, which runs under m_notifyLock.
void MIDISpaceInstance::TellNavigators()
{
    _wtmidiinstancelist_tag* node = m_node;
    if (node == nullptr || g_pWTMSClass == nullptr) return;
    g_pWTMSClass->ForEachNavigatorOf(node, [&](_wtnavigatelist_tag* nav) {
        if (nav->callback == nullptr || nav->context == nullptr) return;
        m_os->AcquireSpinLock(m_notifyLock);
        for (ULONG ch = 0; ch < WTNAV_CHANNELS; ++ch) {
            const ULONG_PTR current = nav->current[ch];
            if (current == WTMS_NAV_UNASKED) continue;
            LockPresets();
            ASPRESETOBJECT* found = nullptr;
            // A channel whose request found nothing changes only when its exact location appears:
            // if it asked for bank 0x0480, program 5, a new preset at bank 0, program 5 does not
            // reach it. A channel with a preset repeats the full lookup and may end up with null.
            if (current == 0) {
                wtmanMIDIPresetObject* r =
                    FindExactLocked(nav->location[ch].bank, nav->location[ch].program, nullptr, nullptr);
                found = r != nullptr ? r->preset : nullptr;
            } else {
                found = LookupLocked(nav->location[ch]);
            }
            UnlockPresets();
            auto* old = reinterpret_cast<ASPRESETOBJECT*>(current);
            if (found == old || (current == 0 && found == nullptr)) continue;
            nav->current[ch] = reinterpret_cast<ULONG_PTR>(found);
            nav->changeChannel = ch;
            // The message lives in the navigator's node rather than on the stack, so its pointers
            // stay good after the callback returns, until the navigator's next change.
            nav->change = WTNAVPRESETCHANGE{&nav->changeChannel, old, found, 1};
            nav->callback(nav->context, WTNAV_MSG_PRESETCHANGE, &nav->change);
        }
        m_os->ReleaseSpinLock(m_notifyLock);
    });
}

// ---- Navigator --------------------------------------------------------------------------------

WTNavigate::WTNavigate(IasOSSrv* os) : WtmsComObject(os, 1) { m_node.navigator = this; }

WTNavigate* WTNavigate::Create(IasOSSrv* os)
{
    auto* navigator = new (std::nothrow) WTNavigate(os);
    if (navigator == nullptr) return nullptr;
    if (os->CreateSpinLock(&navigator->m_lock, nullptr) != S_OK) {
        navigator->m_lock = nullptr;
        navigator->Release();
        return nullptr;
    }
    return navigator;
}

WTNavigate::~WTNavigate()
{
    // A navigator let go without UnBind leaves the registry here.
    if (g_pWTMSClass != nullptr) g_pWTMSClass->RemoveWTNav(&m_node);
    if (m_space != nullptr) m_space->Release();
    if (m_lock != nullptr) m_os->DestroySpinLock(m_lock);
}

void WTNavigate::DeletingDestructor(UINT flags) { Delete(this, flags); }

HRESULT WTNavigate::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    // The device interface is reached through the registry node, and its reference is taken under
    // the registry lock so that the device cannot go in between. Without a device *out is null and
    // the result E_NOINTERFACE.
    if (iid == IID_IasWTPresetSampleMgmt && g_pWTMSClass != nullptr) {
        IasWTPresetSampleMgmt* device = nullptr;
        g_pWTMSClass->Lock();
        if (m_node.space != nullptr && m_node.space->device != nullptr) device = m_node.space->device->device;
        if (device != nullptr) device->AddRef();
        g_pWTMSClass->Unlock();
        *out = device;
        return device != nullptr ? S_OK : E_NOINTERFACE;
    }
    return Answer(iid, {&IID_IasWTNavigate}, out);
}

// The new space is referenced before it is published, and the old one is released only after the
// spin lock is dropped, because the last Release runs its destructor.
void WTNavigate::SetSpace(MIDISpaceInstance* space)
{
    if (space != nullptr) space->AddRef();
    m_os->AcquireSpinLock(m_lock);
    MIDISpaceInstance* old = m_space;
    m_space = space;
    m_os->ReleaseSpinLock(m_lock);
    if (old != nullptr) old->Release();
}

// Returns the space with a reference taken under the lock, so that SetSpace cannot free it in
// between; the caller must release it.
MIDISpaceInstance* WTNavigate::Space()
{
    m_os->AcquireSpinLock(m_lock);
    MIDISpaceInstance* space = m_space;
    if (space != nullptr) space->AddRef();
    m_os->ReleaseSpinLock(m_lock);
    return space;
}

bool WTNavigate::Bound()
{
    MIDISpaceInstance* space = Space();
    if (space != nullptr) space->Release();
    return space != nullptr;
}

HRESULT WTNavigate::SetCallbackFunction(WTNAVCALLBACK callback, PVOID context)
{
    if (!Bound()) return E_FAIL;
    m_node.callback = callback;
    m_node.context = context;
    return S_OK;
}

HRESULT WTNavigate::GetMIDISpaceInstanceHandle(ULONG* handle)
{
    if (handle == nullptr) return E_POINTER;
    MIDISpaceInstance* space = Space();
    if (space == nullptr) return E_FAIL;
    *handle = space->Handle();
    space->Release();
    return S_OK;
}

HRESULT WTNavigate::PreparePreset(ASMIDIINDEX* location, ULONG channel, ASPRESETOBJECT** preset)
{
    if (location == nullptr || preset == nullptr) return E_POINTER;
    *preset = nullptr;
    if (channel >= WTNAV_CHANNELS) return E_INVALIDARG;
    MIDISpaceInstance* space = Space();
    if (space == nullptr) return E_FAIL;
    ASMIDIINDEX where = *location;
    HRESULT hr = S_OK;
    // Channels count from 0, so 9 is the MIDI drum channel. For bank 0, program 8, the standard
    // mode gives percussion program 8, WTMS_SYNTH_GM program 0 and WTMS_SYNTH_MT32 program 127;
    // WTMS_SYNTH_USER_GM_OFF clears the percussion bit instead. Any other mode fails.
    if (channel == 9) {
        switch (space->SynthMode()) {
        case WTMS_SYNTH_STANDARD:
        case WTMS_SYNTH_USER_GM_ON:
            where.bank |= ASMIDI_PERCUSSION;
            break;
        case WTMS_SYNTH_GM:
            where = {ASMIDI_PERCUSSION, 0};
            break;
        case WTMS_SYNTH_MT32:
            where = {ASMIDI_PERCUSSION, 127};
            break;
        case WTMS_SYNTH_USER_GM_OFF:
            where.bank &= ~ASMIDI_PERCUSSION;
            break;
        default:
            hr = E_FAIL;
            break;
        }
    }
    if (hr >= 0) {
        // Marks the channel unasked during the lookup, so TellNavigators skips it until location
        // and current belong together; a failed lookup leaves it unasked.
        m_node.current[channel] = WTMS_NAV_UNASKED;
        hr = space->PreparePreset(&where, channel, preset) >= 0 ? S_OK : E_FAIL;
        if (hr >= 0) {
            // Stored after the drum changes above, so that TellNavigators later looks up the same
            // place.
            m_node.location[channel] = where;
            m_node.current[channel] = reinterpret_cast<ULONG_PTR>(*preset);
        }
    }
    space->Release();
    return hr;
}

HRESULT WTNavigate::GetPresetZones(ASPRESETOBJECT* preset, ULONG key, ULONG velocity, ASPRESETZONE** zones,
                                   ULONG* count)
{
    if (count == nullptr) return E_POINTER;
    // A channel without a preset is no error here: it gets zero zones and S_OK, where the space's
    // own method returns E_FAIL.
    if (preset == nullptr || preset == kNoPreset) {
        *count = 0;
        return S_OK;
    }
    MIDISpaceInstance* space = Space();
    if (space == nullptr) {
        *count = 0;
        return E_FAIL;
    }
    HRESULT hr = space->GetPresetZones(preset, key, velocity, zones, count);
    space->Release();
    return hr;
}

HRESULT WTNavigate::ReleasePreset(ASPRESETOBJECT* preset)
{
    if (preset == nullptr || preset == kNoPreset) return S_OK;
    MIDISpaceInstance* space = Space();
    if (space == nullptr) return E_FAIL;
    HRESULT hr = space->ReleasePreset(preset);
    space->Release();
    return hr;
}

HRESULT WTNavigate::ReleaseAllPresets()
{
    MIDISpaceInstance* space = Space();
    if (space == nullptr) return E_FAIL;
    for (ULONG ch = 0; ch < WTNAV_CHANNELS; ++ch) {
        const ULONG_PTR current = m_node.current[ch];
        if (current != 0 && current != WTMS_NAV_UNASKED)
            space->ReleasePreset(reinterpret_cast<ASPRESETOBJECT*>(current));
        // Back to unasked, so TellNavigators passes over the channel until its next PreparePreset.
        m_node.current[ch] = WTMS_NAV_UNASKED;
        m_node.location[ch] = {0, 0};
    }
    m_node.location[9].bank = ASMIDI_PERCUSSION;
    space->Release();
    return S_OK;
}
