/*
 * Keeps a fixed table of slots that turns kernel words and objects into 32-bit ids and back.
 * HandOutWord and HandOutObject reuse a matching live slot or fill a free one through FindOrFree,
 * and lookups decode the id in Find before they compare owner and, where one is asked for, kind.
 * One mutex guards the slots, and object references are given back only after it is let go. Init
 * must succeed before ids are handed out; Clear drops the table and the mutex.
 */
#include "wtmsids.h"

#include <cstring>
#include <new>

WtmsIds* g_pWtmsIds = nullptr;

bool WtmsIds::Init(IasOSSrv* os)
{
    m_os = os;
    // A negative status and a null mutex both count as failure; m_mutex goes back to null so that
    // Clear has nothing to delete.
    if (os->CreateMutex(&m_mutex) < 0 || m_mutex == nullptr) {
        m_mutex = nullptr;
        return false;
    }
    m_slots = new (std::nothrow) Slot[kCapacity]{};
    if (m_slots == nullptr) return false;
    // Generations start at 1, so the first id of the first slot is 0x00010001.
    for (ULONG i = 0; i < kCapacity; ++i) m_slots[i].generation = 1;
    return true;
}

void WtmsIds::Clear()
{
    if (m_slots != nullptr)
        for (ULONG i = 0; i < kCapacity; ++i) {
            // Releases run outside the lock: a last release may call back in.
            Lock();
            // The copy keeps the object and its count at hand after Free has zeroed the slot.
            Slot s = m_slots[i];
            if (s.live) Free(&m_slots[i]);
            Unlock();
            if (!s.live) continue;
            for (ULONG r = 0; s.object != nullptr && r < s.userRefs; ++r) s.object->Release();
        }
    delete[] m_slots;
    m_slots = nullptr;
    if (m_mutex != nullptr) m_os->DeleteMutex(m_mutex);
    m_mutex = nullptr;
}

WtmsIds::Slot* WtmsIds::Find(ULONG id)
{
    // The low half is the slot number plus one: id 0x00020003 means index 2, generation 2. A low
    // half of 0 wraps the index and is refused below.
    const ULONG index = (id & 0xFFFF) - 1;
    if ((id & 0xFFFF) == 0 || index >= kCapacity) return nullptr;
    Slot* s = &m_slots[index];
    return s->live && s->generation == USHORT(id >> 16) ? s : nullptr;
}

void WtmsIds::Free(Slot* s)
{
    // Saved before the memset wipes it. 0xFFFF wraps to 0, which is replaced by 1.
    const USHORT generation = USHORT(s->generation + 1);
    std::memset(s, 0, sizeof(*s));
    s->generation = generation != 0 ? generation : 1;
}

template <class Match>
WtmsIds::Slot* WtmsIds::FindOrFree(Match match, bool* found)
{
    Slot* free = nullptr;
    for (ULONG i = 0; i < kCapacity; ++i) {
        Slot* s = &m_slots[i];
        if (s->live && match(*s)) {
            *found = true;
            return s;
        }
        // The scan goes on after the first free slot, because a match may still lie further along.
        if (!s->live && free == nullptr) free = s;
    }
    *found = false;
    return free;
}

HRESULT WtmsIds::HandOutWord(ULONG_PTR word, ULONG kind, ULONG owner, ULONG* id, WTIDRELEASE release)
{
    *id = 0;
    if (word == 0) return S_OK;
    Lock();
    bool found = false;
    Slot* s = FindOrFree(
        [&](const Slot& e) { return e.object == nullptr && e.word == word && e.kind == kind && e.owner == owner; },
        &found);
    // A word already known keeps the release routine it was first given.
    if (s != nullptr && !found) {
        s->word = word;
        s->kind = kind;
        s->owner = owner;
        s->release = release;
        s->live = 1;
    }
    if (s != nullptr) *id = IdOf(s);
    Unlock();
    // Both halves of an id are at least 1, so 0 here can only mean a full table.
    return *id != 0 ? S_OK : E_OUTOFMEMORY;
}

bool WtmsIds::Word(ULONG id, ULONG kind, ULONG owner, ULONG_PTR* word)
{
    *word = 0;
    Lock();
    Slot* s = Find(id);
    const bool ok = s != nullptr && s->object == nullptr && s->kind == kind && s->owner == owner;
    if (ok) *word = s->word;
    Unlock();
    return ok;
}

void WtmsIds::Forget(ULONG_PTR word, ULONG kind)
{
    if (m_slots == nullptr) return;
    Lock();
    for (ULONG i = 0; i < kCapacity; ++i) {
        Slot* s = &m_slots[i];
        if (s->live && s->object == nullptr && s->word == word && s->kind == kind) Free(s);
    }
    Unlock();
}

void WtmsIds::Drop(ULONG id, ULONG kind, ULONG owner)
{
    Lock();
    Slot* s = Find(id);
    if (s != nullptr && s->object == nullptr && s->kind == kind && s->owner == owner) Free(s);
    Unlock();
}

HRESULT WtmsIds::HandOutObject(ITvUnknown* object, ULONG kind, ULONG owner, ULONG* id)
{
    *id = 0;
    if (object == nullptr) return S_OK;
    Lock();
    bool found = false;
    Slot* s =
        FindOrFree([&](const Slot& e) { return e.object == object && e.kind == kind && e.owner == owner; }, &found);
    if (s != nullptr) {
        if (!found) {
            s->object = object;
            s->kind = kind;
            s->owner = owner;
            s->live = 1;
        }
        // Handing out the same object again gives the same id with one more user reference, which
        // pairs with the reference just taken over.
        ++s->userRefs;
        *id = IdOf(s);
    }
    Unlock();
    if (*id != 0) return S_OK;
    object->Release();  // no room: the reference is given back
    return E_OUTOFMEMORY;
}

ITvUnknown* WtmsIds::Object(ULONG id, ULONG kind, ULONG owner)
{
    Lock();
    Slot* s = Find(id);
    ITvUnknown* object = nullptr;
    if (s != nullptr && s->object != nullptr && s->owner == owner && (kind == 0 || s->kind == kind)) object = s->object;
    // Taken under the lock: after it, another thread could give back the last reference first.
    if (object != nullptr) object->AddRef();
    Unlock();
    return object;
}

bool WtmsIds::AddUserRef(ULONG id, ULONG owner, ULONG* count)
{
    Lock();
    Slot* s = Find(id);
    const bool ok = s != nullptr && s->object != nullptr && s->owner == owner;
    if (ok) {
        ++s->userRefs;
        *count = s->object->AddRef();
    }
    Unlock();
    return ok;
}

bool WtmsIds::ReleaseUserRef(ULONG id, ULONG owner, ULONG* count)
{
    Lock();
    Slot* s = Find(id);
    ITvUnknown* object = nullptr;
    if (s != nullptr && s->object != nullptr && s->owner == owner && s->userRefs != 0) {
        object = s->object;
        // The id dies before the release below, which may be the object's last.
        if (--s->userRefs == 0) Free(s);
    }
    Unlock();
    if (object == nullptr) return false;
    *count = object->Release();
    return true;
}

void WtmsIds::CloseOwner(ULONG owner)
{
    if (m_slots == nullptr) return;
    // The lock is taken once per entry of the owner, not once per slot: the
    // scan to the next entry runs under it, the releases outside it (a last
    // release may call back in).
    for (ULONG i = 0; i < kCapacity; ++i) {
        Lock();
        while (i < kCapacity && !(m_slots[i].live && m_slots[i].owner == owner)) ++i;
        Slot s{};
        if (i < kCapacity) {
            s = m_slots[i];
            Free(&m_slots[i]);
        }
        Unlock();
        if (i == kCapacity) break;
        for (ULONG r = 0; s.object != nullptr && r < s.userRefs; ++r) s.object->Release();
        if (s.object == nullptr && s.release != nullptr) s.release(s.word);
    }
}

ULONG WtmsIds::Live()
{
    Lock();
    ULONG n = 0;
    for (ULONG i = 0; i < kCapacity; ++i) n += m_slots[i].live;
    Unlock();
    return n;
}
