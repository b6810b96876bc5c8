// The table of objects the host handed to user mode.
#include "fxhids.h"

#include <new>

// Keeps a fixed array of slots, each naming an object or a bare word by an id built from its slot
// number and generation. Give and GiveWord reuse a matching entry or fill a free slot, lookups go
// through Find, and Clear retires a slot's ids. Hold, the scoped guard declared here, keeps the
// mutex for one block, so early returns release it too. Init must succeed before any call but
// Close, which checks for a missing mutex itself.
class FxhIdTable::Hold {
public:
    explicit Hold(FxhIdTable* t) : m_table(t) { m_table->m_os->WaitMutex(m_table->m_mutex); }
    ~Hold() { m_table->m_os->ReleaseMutex(m_table->m_mutex); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    FxhIdTable* m_table;
};

namespace {
// The cast from void* adjusts nothing, so face must already be a pointer that is valid as
// ITvUnknown.
ITvUnknown* Unknown(void* face) { return static_cast<ITvUnknown*>(face); }
}  // namespace

FxhIdTable::~FxhIdTable()
{
    // Without a mutex Init never completed and no entry was made; the array may still exist and is
    // freed below.
    if (m_mutex != nullptr) {
        Close(0, true);
        m_os->DeleteMutex(m_mutex);
    }
    delete[] m_entries;
}

bool FxhIdTable::Init(IasOSSrv* os)
{
    if (os == nullptr) return false;
    m_os = os;
    m_entries = new (std::nothrow) Entry[kCapacity];
    if (m_entries == nullptr) return false;
    for (ULONG i = 0; i < kCapacity; ++i) m_entries[i] = {nullptr, 0, 0, 0, 0, 1, 0};
    if (FAILED(os->CreateMutex(&m_mutex)) || m_mutex == nullptr) {
        m_mutex = nullptr;
        return false;
    }
    return true;
}

// The generation outlives the entry, so ids given out earlier stop matching. It skips 0 on wrap:
// 0xFFFF + 1 truncates to 0 and becomes 1.
void FxhIdTable::Clear(Entry* e)
{
    const USHORT next = USHORT(e->generation + 1);
    *e = {nullptr, 0, 0, 0, 0, USHORT(next != 0 ? next : 1), 0};
}

FxhIdTable::Entry* FxhIdTable::Find(ULONG id, ULONG owner)
{
    // The low half is the slot number plus one: id 0x00030002 means slot 1, generation 3.
    const ULONG index = (id & 0xFFFF) - 1;
    if ((id & 0xFFFF) == 0 || index >= kCapacity) return nullptr;
    Entry* e = &m_entries[index];
    return e->live && e->generation == USHORT(id >> 16) && e->owner == owner ? e : nullptr;
}

FxhIdTable::Entry* FxhIdTable::Free()
{
    for (ULONG i = 0; i < kCapacity; ++i)
        if (!m_entries[i].live) return &m_entries[i];
    return nullptr;
}

void FxhIdTable::Close(ULONG owner, bool all)
{
    if (m_mutex == nullptr) return;
    // One entry at a time, the releases outside the mutex: a last release
    // may call back into the host. The scan to the next entry of the owner
    // runs under the mutex, so it is taken once per entry, not once per slot.
    for (ULONG i = 0; i < kCapacity; ++i) {
        void* face = nullptr;
        ULONG refs = 0;
        {
            Hold hold(this);
            while (i < kCapacity && !(m_entries[i].live && (all || m_entries[i].owner == owner))) ++i;
            if (i == kCapacity) break;
            Entry* e = &m_entries[i];
            face = e->face;
            // User mode's references plus the entry's own: users 2 gives three releases. They are
            // counted before Clear wipes the entry.
            refs = e->users + 1;
            Clear(e);
        }
        if (face != nullptr)
            while (refs-- > 0) Unknown(face)->Release();
    }
}

HRESULT FxhIdTable::Give(void* face, ULONG kind, ULONG owner, ULONG* id)
{
    *id = 0;
    if (face == nullptr) return S_OK;
    Unknown(face)->AddRef();  // the entry's own, before anyone can see it
    bool again = false;
    {
        Hold hold(this);
        Entry* found = nullptr;
        // Matching needs the same pointer, kind and owner, so one object handed out as two kinds
        // gets two ids.
        for (ULONG i = 0; i < kCapacity && found == nullptr; ++i) {
            Entry& e = m_entries[i];
            if (e.live && e.face == face && e.kind == kind && e.owner == owner) found = &e;
        }
        if (found != nullptr) {
            ++found->users;  // the caller's reference is user mode's next one
            again = true;
        } else if ((found = Free()) != nullptr) {
            found->face = face;
            found->kind = kind;
            found->owner = owner;
            found->users = 1;
            found->live = 1;
        }
        if (found != nullptr) *id = IdOf(found);
    }
    if (*id == 0) {
        // The table is full: one release undoes the AddRef above, the other gives back the
        // caller's reference.
        Unknown(face)->Release();
        Unknown(face)->Release();
        return E_OUTOFMEMORY;
    }
    // An existing entry already has its own reference, so the extra one goes. A second Give leaves
    // users 2 and three references.
    if (again) Unknown(face)->Release();
    return S_OK;
}

HRESULT FxhIdTable::GiveWord(ULONG word, ULONG kind, ULONG owner, ULONG* id)
{
    *id = 0;
    Hold hold(this);
    for (ULONG i = 0; i < kCapacity; ++i) {
        const Entry& e = m_entries[i];
        if (e.live && e.face == nullptr && e.word == word && e.kind == kind && e.owner == owner) {
            *id = IdOf(&e);
            return S_OK;
        }
    }
    // A free slot has a null face and no users, which is what marks a word entry once it is live.
    Entry* e = Free();
    if (e == nullptr) return E_OUTOFMEMORY;
    e->word = word;
    e->kind = kind;
    e->owner = owner;
    e->live = 1;
    *id = IdOf(e);
    return S_OK;
}

void* FxhIdTable::Object(ULONG id, ULONG kind, ULONG owner, ULONG* foundKind)
{
    Hold hold(this);
    Entry* e = Find(id, owner);
    if (e == nullptr || e->face == nullptr || (kind != FXHK_ANY && e->kind != kind)) return nullptr;
    // Taken under the mutex, so a concurrent last ReleaseUser cannot drop the object between
    // lookup and AddRef.
    Unknown(e->face)->AddRef();
    if (foundKind != nullptr) *foundKind = e->kind;
    return e->face;
}

bool FxhIdTable::Word(ULONG id, ULONG kind, ULONG owner, ULONG* word)
{
    Hold hold(this);
    Entry* e = Find(id, owner);
    if (e == nullptr || e->face != nullptr || e->kind != kind) return false;
    *word = e->word;
    return true;
}

bool FxhIdTable::HoldsWord(ULONG word, ULONG kind, ULONG owner)
{
    Hold hold(this);
    for (ULONG i = 0; i < kCapacity; ++i) {
        const Entry& e = m_entries[i];
        if (e.live && e.face == nullptr && e.word == word && e.kind == kind && e.owner == owner) return true;
    }
    return false;
}

void FxhIdTable::Forget(ULONG id, ULONG owner)
{
    Hold hold(this);
    Entry* e = Find(id, owner);
    // Object entries are left alone, since clearing one here would lose its references.
    if (e != nullptr && e->face == nullptr) Clear(e);
}

bool FxhIdTable::AddUser(ULONG id, ULONG owner, ULONG* count)
{
    Hold hold(this);
    Entry* e = Find(id, owner);
    if (e == nullptr || e->face == nullptr) return false;
    ++e->users;
    *count = Unknown(e->face)->AddRef();
    return true;
}

bool FxhIdTable::ReleaseUser(ULONG id, ULONG owner, ULONG* count)
{
    void* face = nullptr;
    bool last = false;
    {
        Hold hold(this);
        Entry* e = Find(id, owner);
        if (e == nullptr || e->face == nullptr) return false;
        face = e->face;
        last = --e->users == 0;
        // Cleared before the releases below, so no lookup can return an object that is going away.
        if (last) Clear(e);
    }
    *count = Unknown(face)->Release();
    if (last) *count = Unknown(face)->Release();  // the entry's own
    return true;
}

ULONG FxhIdTable::Live()
{
    Hold hold(this);
    ULONG n = 0;
    // live is only 0 or 1, so the sum is the number of entries in use, words included.
    for (ULONG i = 0; i < kCapacity; ++i) n += m_entries[i].live;
    return n;
}
