// The table of objects handed out to user mode.
#include "handout.h"

#include <string.h>

namespace {
// Shared by every table in the driver, not held per table. It starts at 0 and the first hand-out
// gets 1, so a mark taken before any hand-out covers no entry.
ULONGLONG g_serial;  // the last hand-out's number
}  // namespace

ULONGLONG HandOutTable::NextSerial() { return __atomic_add_fetch(&g_serial, 1, __ATOMIC_SEQ_CST); }
ULONGLONG HandOutTable::Mark() { return __atomic_load_n(&g_serial, __ATOMIC_SEQ_CST); }

class HandOutTable::Guard {
public:
    // Holds the table's mutex for a scope, so the early returns in the methods below also give it
    // back.
    explicit Guard(HandOutTable* table) : m_table(table) { m_table->m_os->WaitMutex(m_table->m_mutex); }
    ~Guard() { m_table->m_os->ReleaseMutex(m_table->m_mutex); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    HandOutTable* m_table;
};

HandOutTable::~HandOutTable()
{
    // Clear locks through the mutex for each slot, so it has to run before the mutex is deleted.
    // After an Init that failed early there is no mutex and Clear returns at once.
    Clear();
    if (m_mutex != nullptr) m_os->DeleteMutex(m_mutex);
    TvDriverDelete(m_slots);
}

bool HandOutTable::Init(IasOSSrv* os, ULONG capacity, ULONG share, ULONG reserve, ULONG newcomer)
{
    // An id keeps slot + 1 in its low 16 bits, with 0 meaning no entry, so the capacity must stay
    // below 0xFFFF.
    if (os == nullptr || capacity == 0 || capacity > 0xFFFE || share == 0) return false;
    m_os = os;
    m_share = share < capacity ? share : capacity;
    m_reserve = reserve < capacity ? reserve : capacity;
    m_newcomer = newcomer;
    m_slots = static_cast<Slot*>(TvDriverNew(SIZE_T(capacity) * sizeof(Slot)));
    if (m_slots == nullptr) return false;
    // Set only once the slots exist: until then the loops over the table run zero times and Find
    // rejects every id.
    m_capacity = capacity;
    // Starting at 1 makes the first id of slot 0 equal 0x00010001.
    for (ULONG i = 0; i < capacity; ++i) m_slots[i].Generation = 1;
    if (FAILED(os->CreateMutex(&m_mutex)) || m_mutex == nullptr) {
        m_mutex = nullptr;
        return false;
    }
    return true;
}

void HandOutTable::Clear()
{
    if (m_mutex == nullptr) return;
    for (ULONG i = 0; i < m_capacity; ++i) {
        // Releases run outside the lock: an object's last release may call
        // back into the driver.
        ITvUnknown* object = nullptr;
        ULONG refs = 0;
        {
            Guard guard(this);
            Slot* slot = &m_slots[i];
            if (!slot->Live) continue;
            object = static_cast<ITvUnknown*>(slot->Object);
            // One reference for each that user mode holds plus the entry's own. A word entry has
            // no object, so its count goes unused.
            refs = slot->UserRefs + 1;
            Free(slot);
        }
        if (object != nullptr)
            while (refs-- > 0) object->Release();
    }
}

HandOutTable::Slot* HandOutTable::Find(ULONG id)
{
    // For example, id 0x00030005 names slot 4 at generation 3. A low half of 0 would wrap the
    // index, hence the test on the next line.
    ULONG index = (id & 0xFFFF) - 1;
    if ((id & 0xFFFF) == 0 || index >= m_capacity) return nullptr;
    Slot* slot = &m_slots[index];
    if (!slot->Live || slot->Generation != USHORT(id >> 16)) return nullptr;
    return slot;
}

HandOutTable::Slot* HandOutTable::FreeSlot(ULONG owner)
{
    // One pass finds the first free slot and counts both the owner's entries and the free ones.
    // The slot is returned unmarked, so the caller must fill it and set Live under the same lock.
    Slot* free = nullptr;
    ULONG held = 0, freeCount = 0;
    for (ULONG i = 0; i < m_capacity; ++i) {
        if (!m_slots[i].Live) {
            if (free == nullptr) free = &m_slots[i];
            ++freeCount;
        } else if (m_slots[i].Owner == owner && ++held >= m_share) {
            return nullptr;
        }
    }
    // With the defaults, an owner holding 64 entries is refused once 1024 or fewer slots are free,
    // while one holding 63 still gets a slot. In a full table `free` is null, which also refuses.
    if (held >= m_newcomer && freeCount <= m_reserve) return nullptr;
    return free;
}

void HandOutTable::Free(Slot* slot)
{
    // Generations run from 1 to 0x7FFF: no id has bit 31 set, so a reply
    // word that carries either an id or a failure HRESULT is never both.
    USHORT generation = USHORT(slot->Generation + 1);
    // Clearing the slot wipes the generation too, which is why the next one is worked out
    // beforehand. After 0x7FFF it restarts at 1, never at 0.
    memset(slot, 0, sizeof(*slot));
    slot->Generation = generation <= kLastGeneration ? generation : 1;
}

void HandOutTable::FreeWithWords(Slot* slot)
{
    // The id and owner are read before Free, which zeroes the owner and moves the generation on;
    // afterwards the words' Parent could no longer be matched.
    const ULONG id = IdOf(ULONG(slot - m_slots));
    const ULONG owner = slot->Owner;
    Free(slot);
    for (ULONG i = 0; i < m_capacity; ++i) {
        Slot& s = m_slots[i];
        if (s.Live && s.Object == nullptr && s.Parent == id && s.Owner == owner) Free(&s);
    }
}

HRESULT HandOutTable::HandOut(ITvUnknown* object, ULONG kind, ULONG owner, ULONG* id)
{
    *id = 0;
    if (object == nullptr) return S_OK;
    // The entry's own reference is taken before the entry can be seen.
    object->AddRef();
    bool reused = false;
    {
        Guard guard(this);
        Slot* found = nullptr;
        for (ULONG i = 0; i < m_capacity && found == nullptr; ++i) {
            Slot& s = m_slots[i];
            // The same object under another kind or owner gets an entry of its own, with separate
            // user references.
            if (s.Live && s.Object == object && s.Kind == kind && s.Owner == owner) found = &s;
        }
        if (found != nullptr) {
            // The caller's reference is user mode's second one on this entry.
            ++found->UserRefs;
            // The renewed number keeps the entry out of a ReleaseOwner whose mark was taken before
            // this hand-out.
            found->Serial = NextSerial();
            *id = IdOf(ULONG(found - m_slots));
            reused = true;
        } else {
            found = FreeSlot(owner);
            if (found != nullptr) {
                found->Object = object;
                found->Kind = kind;
                found->Owner = owner;
                found->UserRefs = 1;
                found->Live = 1;
                found->Serial = NextSerial();
                *id = IdOf(ULONG(found - m_slots));
            }
        }
    }
    if (*id == 0) {
        // No entry was made, so both the reference added above and the caller's are dropped,
        // outside the lock.
        object->Release();
        object->Release();
        return E_OUTOFMEMORY;
    }
    // An existing entry already has its own reference, so the extra one goes back. On a second
    // hand-out the object's count from this table goes from 2 to 4 and then to 3: two for user
    // mode and one for the entry.
    if (reused) object->Release();
    return S_OK;
}

HRESULT HandOutTable::HandOutWord(ULONG word, ULONG kind, ULONG owner, ULONG parent, ULONG aux, ULONG* id)
{
    *id = 0;
    Guard guard(this);
    for (ULONG i = 0; i < m_capacity; ++i) {
        Slot& s = m_slots[i];
        // The aux value takes part in the match as well, so the same word with a different aux
        // gets a separate id.
        if (s.Live && s.Object == nullptr && s.Word == word && s.Kind == kind && s.Owner == owner &&
            s.Parent == parent && s.Aux == aux) {
            *id = IdOf(i);
            return S_OK;
        }
    }
    Slot* slot = FreeSlot(owner);
    if (slot == nullptr) return E_OUTOFMEMORY;
    slot->Word = word;
    slot->Kind = kind;
    slot->Owner = owner;
    slot->Parent = parent;
    slot->Aux = aux;
    slot->Live = 1;
    slot->Serial = NextSerial();
    *id = IdOf(ULONG(slot - m_slots));
    return S_OK;
}

HRESULT HandOutTable::Lookup(ULONG id, ULONG kind, ULONG owner, HandOutEntry* out)
{
    memset(out, 0, sizeof(*out));
    Guard guard(this);
    Slot* slot = Find(id);
    if (slot == nullptr || slot->Owner != owner) return E_HANDLE;
    // HANDOUT_KIND_ANY accepts any entry with an object except an ASIO connection; any other kind
    // must match exactly, and that is how word entries are found.
    if (kind == HANDOUT_KIND_ANY ? slot->Object == nullptr || slot->Kind == HANDOUT_KIND_ASIOCLIENT
                                 : slot->Kind != kind)
        return E_HANDLE;
    out->Object = static_cast<ITvUnknown*>(slot->Object);
    out->Word = slot->Word;
    out->Kind = slot->Kind;
    out->Parent = slot->Parent;
    out->Aux = slot->Aux;
    // Taken while the lock is held, so a release on another thread cannot destroy the object
    // before the caller has its reference.
    if (out->Object != nullptr) out->Object->AddRef();
    return S_OK;
}

bool HandOutTable::HoldsWord(ULONG word, ULONG kind, ULONG owner)
{
    Guard guard(this);
    for (ULONG i = 0; i < m_capacity; ++i) {
        const Slot& s = m_slots[i];
        if (s.Live && s.Object == nullptr && s.Word == word && s.Kind == kind && s.Owner == owner) return true;
    }
    return false;
}

HRESULT HandOutTable::AddUserRef(ULONG id, ULONG owner, ULONG* count)
{
    Guard guard(this);
    Slot* slot = Find(id);
    if (slot == nullptr || slot->Owner != owner || slot->Object == nullptr || slot->Kind == HANDOUT_KIND_ASIOCLIENT)
        return E_HANDLE;
    // This takes no new slot, so the owner's share and the reserve are not consulted.
    ++slot->UserRefs;
    slot->Serial = NextSerial();
    *count = static_cast<ITvUnknown*>(slot->Object)->AddRef();
    return S_OK;
}

HRESULT HandOutTable::ReleaseUserRef(ULONG id, ULONG owner, ULONG* count)
{
    ITvUnknown* object = nullptr;
    bool last = false;
    {
        Guard guard(this);
        Slot* slot = Find(id);
        if (slot == nullptr || slot->Owner != owner || slot->Object == nullptr || slot->UserRefs == 0 ||
            slot->Kind == HANDOUT_KIND_ASIOCLIENT)
            return E_HANDLE;
        object = static_cast<ITvUnknown*>(slot->Object);
        // The bookkeeping is finished under the lock and the releases follow outside it. The
        // object stays alive in between because the reference being given back is still held.
        last = --slot->UserRefs == 0;
        if (last) FreeWithWords(slot);
    }
    *count = object->Release();
    // With a user count of 1 the object is released twice, and the count reported is the one after
    // the second release.
    if (last) *count = object->Release();  // the entry's own
    return S_OK;
}

ULONG HandOutTable::LiveEntries()
{
    Guard guard(this);
    ULONG n = 0;
    for (ULONG i = 0; i < m_capacity; ++i) n += m_slots[i].Live;
    return n;
}

HRESULT HandOutTable::Withdraw(ULONG id, ULONG kind, ULONG owner, ITvUnknown** object)
{
    *object = nullptr;
    ULONG refs = 0;
    {
        Guard guard(this);
        Slot* slot = Find(id);
        if (slot == nullptr || slot->Owner != owner || slot->Kind != kind || slot->Object == nullptr) return E_HANDLE;
        *object = static_cast<ITvUnknown*>(slot->Object);
        // With a user count of 2 the entry holds 3 references; the loop below drops two and leaves
        // one for the caller.
        refs = slot->UserRefs + 1;
        FreeWithWords(slot);
    }
    // The caller keeps one of the entry's references.
    while (refs-- > 1) (*object)->Release();
    return S_OK;
}

void HandOutTable::ReleaseOwner(ULONG owner, void (*closing)(ITvUnknown* object, ULONG kind), ULONGLONG mark)
{
    if (m_mutex == nullptr) return;
    for (ULONG i = 0; i < m_capacity; ++i) {
        ITvUnknown* object = nullptr;
        ULONG refs = 0, kind = 0;
        {
            Guard guard(this);
            Slot* slot = &m_slots[i];
            // Entries numbered after the mark stay, even when their owner value is the same. The
            // default mark is the largest number, so it spares none.
            if (!slot->Live || slot->Owner != owner || slot->Serial > mark) continue;
            object = static_cast<ITvUnknown*>(slot->Object);
            refs = slot->UserRefs + 1;
            kind = slot->Kind;
            FreeWithWords(slot);
        }
        if (object == nullptr) continue;
        // Called while the entry's references are still held, so the object is alive throughout
        // the callback. The slot is already free by then, and its id no longer resolves.
        if (closing != nullptr) closing(object, kind);
        while (refs-- > 0) object->Release();
    }
}

ULONG HandOutTable::OwnerEntries(ULONG owner)
{
    Guard guard(this);
    ULONG n = 0;
    // The condition counts as 0 or 1, so the sum is the number of matching slots, word entries
    // included.
    for (ULONG i = 0; i < m_capacity; ++i) n += m_slots[i].Live && m_slots[i].Owner == owner;
    return n;
}
