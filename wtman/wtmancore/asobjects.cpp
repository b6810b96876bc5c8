/*
 * Holds the bank manager's presets: how their records are copied, compared, locked and looked up.
 * A preset owns a search list of key or velocity ranges, and each range holds regions that point
 * to samples and zone parameters. Copied regions share their zone parameters through a counter,
 * while sample references are taken per region and given back in the destructor. Zone lookups find
 * nothing until the preset's samples have been locked. The preset list answers searches from a
 * hashed index, which it builds on demand and rebuilds once the list has changed behind it.
 */
#include "asobjects.h"

#include <cstring>
#include <new>

// Null means either a null text or no memory, so callers test the source pointer as well to tell
// the two apart. The caller owns the copy and frees it with delete[].
char* WtmsDupString(const char* text)
{
    if (text == nullptr) return nullptr;
    const size_t n = std::strlen(text) + 1;
    auto* copy = new (std::nothrow) char[n];
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

TVCHAR* WtmsDupPath(const TVCHAR* path)
{
    if (path == nullptr) return nullptr;
    const ULONG n = tvtext::Length(path) + 1;
    auto* copy = new (std::nothrow) TVCHAR[n];
    if (copy != nullptr) std::memcpy(copy, path, n * sizeof(TVCHAR));
    return copy;
}

// Fills destination, or a new record when that is null. Whatever destination held is overwritten
// without being freed, so it must own nothing on entry. A null source returns null and leaves
// destination as it was.
ASSPOBJECTPROPERTIES* propManipulate::CopyProperties(ASSPOBJECTPROPERTIES* destination,
                                                     const ASSPOBJECTPROPERTIES* source, const char* name,
                                                     ULONG objectType, const ASMIDIINDEX* location, ULONG_PTR locator)
{
    if (source == nullptr) return nullptr;
    ASSPOBJECTPROPERTIES* record = destination;
    if (record == nullptr) {
        record = new (std::nothrow) ASSPOBJECTPROPERTIES;
        if (record == nullptr) return nullptr;
    }
    // Zeroing first makes the failure path work: a pointer not yet filled is null, and deleting
    // null does nothing.
    std::memset(record, 0, sizeof(*record));
    record->objectId = source->objectId;
    record->sourceKind = source->sourceKind;
    record->objectType = objectType;
    // The locator is stored as passed, not cloned, and DeleteProperties does not free it; it stays
    // the caller's business even when the copy fails.
    record->locator = locator;
    bool ok = true;
    // For a file the source is a path, which the record must own; for other kinds the pointer
    // itself is shared with the original.
    if (source->sourceKind == ASSP_SOURCE_FILE) {
        record->source = WtmsDupPath(static_cast<const TVCHAR*>(source->source));
        // A null copy counts as a failure only if there was a path to copy.
        ok = record->source != nullptr || source->source == nullptr;
    } else {
        record->source = source->source;
    }
    if (ok && location != nullptr) {
        record->location = new (std::nothrow) ASMIDIINDEX(*location);
        ok = record->location != nullptr;
    }
    if (ok && name != nullptr) {
        record->name = WtmsDupString(name);
        ok = record->name != nullptr;
    }
    if (!ok) {
        // Frees the record itself only if it was allocated here. A caller's record is zeroed
        // instead, so a later DeleteProperties on it finds nothing to free.
        DeleteProperties(record, record != destination);
        if (destination != nullptr) std::memset(destination, 0, sizeof(*destination));
        return nullptr;
    }
    return record;
}

// Pass freeRecord as 0 for a record embedded in another object. The pointers are cleared as they
// are freed, so a second call on such a record does no harm.
void propManipulate::DeleteProperties(ASSPOBJECTPROPERTIES* record, ULONG freeRecord)
{
    if (record == nullptr) return;
    if (record->sourceKind == ASSP_SOURCE_FILE) delete[] static_cast<TVCHAR*>(record->source);
    record->source = nullptr;
    delete record->location;
    record->location = nullptr;
    delete[] record->name;
    record->name = nullptr;
    if (freeRecord) delete record;
}

namespace {

// Compares instead of subtracting, because an unsigned difference wraps: 0 - 1 would come out as a
// huge positive number.
int Order3(ULONG a, ULONG b) { return a < b ? -1 : a > b ? 1 : 0; }

// Exact comparison, case included. A null path equals nothing, not even another null.
bool PathsEqual(const void* a, const void* b)
{
    if (a == nullptr || b == nullptr) return false;
    const auto* x = static_cast<const TVCHAR*>(a);
    const auto* y = static_cast<const TVCHAR*>(b);
    while (*x != 0 && *x == *y) ++x, ++y;
    // The loop stops at a difference or at the end of both strings, so the characters here are
    // equal only when both are terminators.
    return *x == *y;
}

// Compares what the locators point to, so two separate ASMIDIINDEX copies with the same bank and
// program are equal. Two nulls are equal too; null and non-null are not.
bool LocatorsEqual(ULONG_PTR a, ULONG_PTR b)
{
    const auto* x = reinterpret_cast<const ASMIDIINDEX*>(a);
    const auto* y = reinterpret_cast<const ASMIDIINDEX*>(b);
    if (x == nullptr || y == nullptr) return x == y;
    return x->bank == y->bank && x->program == y->program;
}

// The shared rule of both finders; preset says how locators compare.
int MatchProperties(const ASSPOBJECTPROPERTIES& object, const ASSPOBJECTPROPERTIES& key, bool preset)
{
    // Copies of the ids: in the Windows 9x build a record may sit unaligned.
    const GUID objectId = object.objectId, keyId = key.objectId;
    // Equal ids settle the match whatever the kind, type or path. A null id never matches, and
    // differing ids still leave the comparison by source open.
    if (objectId != GUID_NULL && keyId != GUID_NULL && objectId == keyId) return 1;
    // A preset's locator is a pointer compared by content; a sample's is compared as a plain
    // number.
    const bool locators = preset ? LocatorsEqual(object.locator, key.locator) : object.locator == key.locator;
    switch (key.sourceKind) {
    case ASSP_SOURCE_FILE:
    case ASSP_SOURCE_COMMITTED:
        // File and committed sources match each other, since the object need only not be a memory
        // one; the path then decides.
        return locators && object.objectType == key.objectType && object.sourceKind != ASSP_SOURCE_MEMORY &&
               PathsEqual(object.source, key.source);
    case ASSP_SOURCE_MEMORY:
        if (!locators || object.objectType != key.objectType) return 0;
        // Presets must come from the same memory address. For samples it is enough that the object
        // is a memory one too, the locator having been compared above.
        return preset ? object.source == key.source : object.sourceKind == ASSP_SOURCE_MEMORY;
    default:
        return 0;
    }
}

}  // namespace

// Sorts by low bound, then high bound: 0-59 comes before 0-127, and both before 60-127.
int askvrngorder(void* a, void* b)
{
    const auto* x = static_cast<const ASPRESETREGIONSEARCH*>(a);
    const auto* y = static_cast<const ASPRESETREGIONSEARCH*>(b);
    if (int c = Order3(x->rangeLow, y->rangeLow)) return c;
    return Order3(x->rangeHigh, y->rangeHigh);
}

// The order field breaks ties, so regions with the same low key and low velocity keep a fixed
// sequence.
int asprngorder(void* a, void* b)
{
    const auto* x = static_cast<const ASPRESETREGIONLOC*>(a);
    const auto* y = static_cast<const ASPRESETREGIONLOC*>(b);
    if (int c = Order3(x->keyLow, y->keyLow)) return c;
    if (int c = Order3(x->velLow, y->velLow)) return c;
    return Order3(x->order, y->order);
}

ASSPOBJECTPROPERTIES* SampleProperties(ASSAMPLEOBJECT* sample) { return &sample->properties; }

int asfindpresetobject(void* preset, void* key)
{
    if (preset == nullptr || key == nullptr) return 0;
    return MatchProperties(static_cast<ASPRESETOBJECT*>(preset)->properties, *static_cast<ASSPOBJECTPROPERTIES*>(key),
                           true);
}

int asfindsampleobject(void* sample, void* key)
{
    if (sample == nullptr || key == nullptr) return 0;
    return MatchProperties(*SampleProperties(static_cast<ASSAMPLEOBJECT*>(sample)),
                           *static_cast<ASSPOBJECTPROPERTIES*>(key), false);
}

// Matches an item whose first pointer-sized field is the handle, so that field must stay first in
// the item's type.
int dpfindpath(void* item, void* handle)
{
    return item != nullptr && handle != nullptr && *static_cast<void**>(item) == handle;
}

// Regions and search entries

void* ASPRESETREGIONLOC::ccons(void* item)
{
    auto* from = static_cast<ASPRESETREGIONLOC*>(item);
    // A null zoneShare means a sole owner. The counter is made at the first copy and starts at 1
    // for the original, so one copy brings it to 2. If the copy then fails, the 1 left behind is
    // still right.
    if (from->zoneShare == nullptr) {
        from->zoneShare = new (std::nothrow) ULONG(1);
        if (from->zoneShare == nullptr) return nullptr;
    }
    auto* copy = new (std::nothrow) ASPRESETREGIONLOC(*from);
    if (copy != nullptr) ++*from->zoneShare;
    return copy;
}

void ASPRESETREGIONLOC::dealloc(void* item) { delete static_cast<ASPRESETREGIONLOC*>(item); }

void* ASPRESETREGIONSEARCH::ccons(void* item)
{
    auto* from = static_cast<ASPRESETREGIONSEARCH*>(item);
    auto* copy = new (std::nothrow) ASPRESETREGIONSEARCH;
    if (copy == nullptr) return nullptr;
    copy->rangeLow = from->rangeLow;
    copy->rangeHigh = from->rangeHigh;
    copy->regions = from->regions;
    return copy;
}

void ASPRESETREGIONSEARCH::dealloc(void* item) { delete static_cast<ASPRESETREGIONSEARCH*>(item); }

// Presets

ASPRESETOBJECT::ASPRESETOBJECT(IhaInitTransSynthParams* translator, IasWTSampleManager* sampleManager)
    : translator(translator),
      sampleManager(sampleManager)
{
    if (translator != nullptr) translator->AddRef();
    if (sampleManager != nullptr) sampleManager->AddRef();
}

// A constructor cannot return a failure, so it records one in m_copyComplete, which ccons checks.
ASPRESETOBJECT::ASPRESETOBJECT(const ASPRESETOBJECT& other)
    : reserved(other.reserved),
      presetState(other.presetState),
      attachCount(other.attachCount),
      searchMode(other.searchMode),
      lockCount(other.lockCount),
      zonesInUse(other.zonesInUse),
      translator(other.translator),
      sampleManager(other.sampleManager)
{
    if (translator != nullptr) translator->AddRef();
    if (sampleManager != nullptr) sampleManager->AddRef();
    searchList = other.searchList;
    const auto* location = reinterpret_cast<const ASMIDIINDEX*>(other.properties.locator);
    // Cloned here because CopyProperties only stores the locator it is given, and the destructor
    // deletes it.
    ASMIDIINDEX* locator = location != nullptr ? new (std::nothrow) ASMIDIINDEX(*location) : nullptr;
    bankName = WtmsDupString(other.bankName);
    const bool copied = propManipulate::CopyProperties(&properties, &other.properties, other.properties.name,
                                                       other.properties.objectType, other.properties.location,
                                                       reinterpret_cast<ULONG_PTR>(locator)) != nullptr;
    // A failed CopyProperties has zeroed the record, locator included, so the clone must be freed
    // here or nobody would free it.
    if (copied)
        properties.sourceKind = other.properties.sourceKind;
    else
        delete locator;
    // A null locator or name in the copy is fine only where the original has none either.
    m_copyComplete =
        copied && (locator != nullptr) == (location != nullptr) && (bankName != nullptr) == (other.bankName != nullptr);
    // Count the regions of both and take a sample reference per copied one.
    ULONG mine = 0;
    // The destructor gives back one sample reference per region, so the copied regions need
    // references of their own.
    ForEachRegion([&](ASPRESETREGIONLOC* region) {
        ++mine;
        if (region->sample != nullptr && sampleManager != nullptr &&
            sampleManager->AddSampleObject(region->sample, 1) < 0)
            region->sample = nullptr;  // holds no reference: must not give one back
        return true;
    });
    ULONG theirs = 0;
    // The const is cast away because the walk moves the cursors of the other preset's lists.
    const_cast<ASPRESETOBJECT&>(other).ForEachRegion([&](ASPRESETREGIONLOC*) { return ++theirs, true; });
    // Differing counts mean the list copy is incomplete.
    if (mine != theirs) m_copyComplete = false;
}

template <class F>
bool ASPRESETOBJECT::ForEachRegion(F f)
{
    // Uses the lists' own cursors, so f must not start another such walk over the same preset. A
    // false from f ends both loops and is passed on to the caller.
    for (searchList.First(); auto* entry = static_cast<ASPRESETREGIONSEARCH*>(searchList.GetCurItem());
         searchList.Next()) {
        for (entry->regions.First(); auto* region = static_cast<ASPRESETREGIONLOC*>(entry->regions.GetCurItem());
             entry->regions.Next()) {
            if (!f(region)) return false;
        }
    }
    return true;
}

ASPRESETOBJECT::~ASPRESETOBJECT()
{
    searchList.First();
    while (auto* entry = static_cast<ASPRESETREGIONSEARCH*>(searchList.RemoveCurItem())) {
        entry->regions.First();
        while (auto* region = static_cast<ASPRESETREGIONLOC*>(entry->regions.RemoveCurItem())) {
            if (region->sample != nullptr && sampleManager != nullptr)
                sampleManager->DecrementSampleObject(region->sample, 1);
            // The last region sharing the zone parameters frees them. With an original and one
            // copy the counter goes from 2 to 1 at the first destruction, which leaves them alone,
            // and to 0 at the second.
            const bool last = region->zoneShare == nullptr || --*region->zoneShare == 0;
            if (last) {
                if (translator != nullptr) translator->FreeZoneParams(region->zone.zoneParams);
                delete region->zoneShare;
            }
            region->zone.zoneParams = 0;
            region->zone.sample = nullptr;
            delete region;
        }
        delete entry;
    }
    delete[] bankName;
    bankName = nullptr;
    // DeleteProperties leaves the locator alone, so it is freed here; the 0 below keeps it from
    // freeing the embedded record.
    delete reinterpret_cast<ASMIDIINDEX*>(properties.locator);
    properties.locator = 0;
    propManipulate::DeleteProperties(&properties, 0);
    // Released last, since the loop above still calls both interfaces.
    if (translator != nullptr) translator->Release();
    if (sampleManager != nullptr) sampleManager->Release();
}

void* ASPRESETOBJECT::ccons(void* item)
{
    auto* copy = new (std::nothrow) ASPRESETOBJECT(*static_cast<ASPRESETOBJECT*>(item));
    // Deleting a partial copy runs the destructor, which gives back the references the copy had
    // taken.
    if (copy != nullptr && !copy->m_copyComplete) {
        delete copy;
        return nullptr;
    }
    return copy;
}

void ASPRESETOBJECT::dealloc(void* item) { delete static_cast<ASPRESETOBJECT*>(item); }

int ASPRESETOBJECT::LockSampleRef()
{
    // Only the first lock reaches the samples; nested ones just raise the count.
    if (lockCount != 0) {
        ++lockCount;
        return 1;
    }
    ASPRESETREGIONLOC* failed = nullptr;
    ForEachRegion([&](ASPRESETREGIONLOC* region) {
        if (region->sample == nullptr || sampleManager->LockSampleObject(region->sample) >= 0) return true;
        failed = region;
        return false;
    });
    if (failed == nullptr) {
        lockCount = 1;
        return 1;
    }
    // Walks in the same order as the locking did and stops at the region that failed, so exactly
    // the earlier ones are unlocked. If the third of three fails, the first two are undone and the
    // count stays 0.
    ForEachRegion([&](ASPRESETREGIONLOC* region) {
        if (region == failed) return false;
        if (region->sample != nullptr) sampleManager->UnLockSampleObject(region->sample);
        return true;
    });
    return 0;
}

int ASPRESETOBJECT::UnLockSampleRef()
{
    if (lockCount == 0) return 1;
    // While zones are in use the count still drops, but the samples are left locked.
    if (--lockCount != 0 || zonesInUse != 0) return 1;
    ASPRESETREGIONLOC* failed = nullptr;
    ForEachRegion([&](ASPRESETREGIONLOC* region) {
        if (region->sample == nullptr || sampleManager->UnLockSampleObject(region->sample) >= 0) return true;
        failed = region;
        return false;
    });
    if (failed == nullptr) return 1;
    // Lock again what was unlocked, so no zone is served from unlocked pages.
    ForEachRegion([&](ASPRESETREGIONLOC* region) {
        if (region == failed) return false;
        if (region->sample != nullptr) sampleManager->LockSampleObject(region->sample);
        return true;
    });
    // The count goes back to 1 to match the samples locked again, so a result of 0 means the
    // preset is still locked.
    lockCount = 1;
    return 0;
}

// The sample pointers stay set and the destructor gives back a reference per region as well, so a
// call here must answer an extra reference taken for each region.
void ASPRESETOBJECT::DecrementSampleRef()
{
    ForEachRegion([&](ASPRESETREGIONLOC* region) {
        if (region->sample != nullptr) sampleManager->DecrementSampleObject(region->sample, 1);
        return true;
    });
}

void ASPRESETOBJECT::GetPresetZones(ULONG key, ULONG velocity, ULONG* count, ASPRESETZONE** zones)
{
    // On entry count holds the room in zones, on return the number found, so the room is read
    // before the count is cleared. The results point into the preset's own regions and last no
    // longer than those.
    const ULONG capacity = *count;
    *count = 0;
    // The count is raised under the device's lock, not this lookup's.
    if (__atomic_load_n(&lockCount, __ATOMIC_ACQUIRE) == 0 || capacity == 0) return;
    // In mode 0 the entries are key ranges and the regions are filtered by velocity; otherwise the
    // roles swap. With key 60 and velocity 100 in mode 0, an entry 48-72 is entered and its region
    // with velocities 64-127 is taken.
    const ULONG match = searchMode == 0 ? key : velocity;
    const ULONG other = searchMode == 0 ? velocity : key;
    // Cursor-free walks: a lookup at note time runs beside the device's
    // own walks of the same lists.
    searchList.Walk([&](void* item) {
        auto* entry = static_cast<ASPRESETREGIONSEARCH*>(item);
        if (match < entry->rangeLow || match > entry->rangeHigh) return true;
        return entry->regions.Walk([&](void* r) {
            auto* region = static_cast<ASPRESETREGIONLOC*>(r);
            const ULONG low = searchMode == 0 ? region->velLow : region->keyLow;
            const ULONG high = searchMode == 0 ? region->velHigh : region->keyHigh;
            // Ends the walk of this entry only; the outer walk goes on while there is room.
            // Regions must therefore stand in rising order of this low bound, or a matching one
            // further on is missed.
            if (low > other) return false;
            if (high >= other) zones[(*count)++] = &region->zone;
            return *count < capacity;
        }) || *count < capacity;
    });
}

// Preset lists

// Chains of the presets by locator (all of them, in list order) and by id
// (the first preset of each id only: the one an id match finds), each chain
// in a bucket picked by a hash of what it is keyed by, and one chain of all
// the entries in list order, which a growth files again. Entries are
// numbered in list order, so that a match by id and one by locator are told
// apart by which comes first.
struct ASPRESETOBJECTLIST::Index {
    // Entries do not own their presets; deleting an entry leaves the preset alone.
    struct Entry {
        ASPRESETOBJECT* preset;
        ULONG order;
        Entry* nextAt;   // in the locator chain
        Entry* nextId;   // in the id chain
        Entry* nextAll;  // in list order
    };

    ~Index() { Clear(); }

    // The bucket of a locator (null: a bucket of its own value).
    ULONG AtBucket(ULONG_PTR locator) const
    {
        // Hashes the bank and program rather than the address, so locators that LocatorsEqual
        // calls equal share a bucket.
        const auto* at = reinterpret_cast<const ASMIDIINDEX*>(locator);
        const ULONG bank = at != nullptr ? at->bank : 0xFFFFFFFFUL,
                    program = at != nullptr ? at->program : 0xFFFFFFFFUL;
        // The mask works only for a power of two: 64 buckets give & 63. Buckets must have been
        // allocated before this is called.
        return ((bank * 0x9E3779B1UL) ^ (program * 0x85EBCA77UL) ^ (program >> 7)) & (buckets - 1);
    }
    ULONG IdBucket(const GUID& id) const
    {
        // Copying the bytes out also works for an id that sits unaligned.
        ULONG words[4];
        std::memcpy(words, &id, sizeof words);
        return ((words[0] * 0x9E3779B1UL) ^ (words[1] * 0x85EBCA77UL) ^ (words[2] * 0xC2B2AE3DUL) ^ words[3]) &
               (buckets - 1);
    }

    void Clear()
    {
        while (Entry* e = first) {
            first = e->nextAll;
            delete e;
        }
        last = nullptr;
        delete[] at;
        delete[] atLast;
        delete[] ids;
        at = atLast = ids = nullptr;
        buckets = count = 0;
        nextOrder = 0;
    }

    // Empty chains of `size` buckets (a power of two); false without memory.
    bool Allocate(ULONG size)
    {
        // The trailing () zeroes the arrays, so the chains start empty. The three are obtained
        // before the old ones go, so a failure leaves the index as it was.
        auto* newAt = new (std::nothrow) Entry*[size]();
        auto* newLast = new (std::nothrow) Entry*[size]();
        auto* newIds = new (std::nothrow) Entry*[size]();
        if (newAt == nullptr || newLast == nullptr || newIds == nullptr) {
            delete[] newAt;
            delete[] newLast;
            delete[] newIds;
            return false;
        }
        // Only the bucket arrays are replaced. Entries on the chain of all stay and must be filed
        // again by the caller.
        delete[] at;
        delete[] atLast;
        delete[] ids;
        at = newAt;
        atLast = newLast;
        ids = newIds;
        buckets = size;
        return true;
    }

    // Files an entry in its buckets after every one filed there.
    void File(Entry* e)
    {
        // The bucket is worked out once, from the preset's present locator. A preset whose id or
        // locator changes while filed would be looked for in the wrong chain unless the list's
        // change count moves too.
        const ULONG b = AtBucket(e->preset->properties.locator);
        e->nextAt = nullptr;
        if (atLast[b] != nullptr)
            atLast[b]->nextAt = e;
        else
            at[b] = e;
        // Remembering the chain's end makes filing quick and keeps the chain in rising order,
        // which Find relies on to stop early.
        atLast[b] = e;
        e->nextId = nullptr;
        const GUID id = e->preset->properties.objectId;
        if (id == GUID_NULL) return;
        Entry** link = &ids[IdBucket(id)];
        // link points at the pointer to be set, so an empty bucket and the end of a chain need no
        // separate cases.
        for (; *link != nullptr; link = &(*link)->nextId) {
            const GUID other = (*link)->preset->properties.objectId;
            if (other == id) return;  // an earlier preset answers this id
        }
        *link = e;
    }

    // Adds the preset that now ends the list; false without memory.
    bool Add(ASPRESETOBJECT* preset)
    {
        // Keeps at most one entry per bucket on average: the 65th preset takes 64 buckets to 128.
        // Growing before the new entry joins the chain of all means it is filed only once.
        if (count >= buckets && !Grow()) return false;
        auto* e = new (std::nothrow) Entry{preset, nextOrder, nullptr, nullptr, nullptr};
        // Order numbers must not wrap, since Find compares them; running out is treated like lack
        // of memory.
        if (e == nullptr || nextOrder == 0xFFFFFFFFUL) {
            delete e;
            return false;
        }
        ++nextOrder;
        ++count;
        (last != nullptr ? last->nextAll : first) = e;
        last = e;
        File(e);
        return true;
    }

    // Twice the buckets, every entry filed again in list order; false (the
    // chains as they were) without memory.
    bool Grow()
    {
        if (!Allocate(buckets != 0 ? buckets * 2 : 64)) return false;
        // File resets the links of each entry it takes, so the old chains need no clearing.
        for (Entry* e = first; e != nullptr; e = e->nextAll) File(e);
        return true;
    }

    Entry** at = nullptr;      // by locator
    Entry** atLast = nullptr;  // the last entry of each locator chain
    Entry** ids = nullptr;     // by id
    Entry* first = nullptr;    // all, in list order
    Entry* last = nullptr;
    ULONG buckets = 0, count = 0;
    ULONG nextOrder = 0;
    ULONG changes = 0;  // the list's count of changes the chains describe
    // False after a build or an Add that failed, so a half-filled index is not used.
    bool current = false;
};

ASPRESETOBJECTLIST::~ASPRESETOBJECTLIST() { delete m_index; }

// A change made to the list other than through Append shows up as a differing count, and the next
// Find rebuilds.
bool ASPRESETOBJECTLIST::IndexCurrent() const
{
    return m_index != nullptr && m_index->current && m_index->changes == Changes();
}

ASPRESETOBJECT* ASPRESETOBJECTLIST::Find(const ASSPOBJECTPROPERTIES* key)
{
    if (key == nullptr) return nullptr;
    void* keyItem = const_cast<ASSPOBJECTPROPERTIES*>(key);
    if (!IndexCurrent()) {
        // Built afresh from the list, in its order.
        if (m_index == nullptr) m_index = new (std::nothrow) Index;
        bool built = m_index != nullptr;
        if (built) {
            // Clear must come first: Allocate alone would keep the old entries and their
            // numbering.
            m_index->Clear();
            built = m_index->Allocate(64) && Walk([this](void* item) {
                        // Null items are passed over without ending the walk.
                        return item == nullptr || m_index->Add(static_cast<ASPRESETOBJECT*>(item));
                    });
            // After a failed build this stays false, so the next Find tries again.
            m_index->current = built;
            m_index->changes = Changes();
        }
        if (!built) {
            // No memory for the index: walk the list in its order and
            // take the first preset asfindpresetobject matches.
            ASPRESETOBJECT* found = nullptr;
            Walk([&](void* item) {
                if (asfindpresetobject(item, keyItem)) found = static_cast<ASPRESETOBJECT*>(item);
                return found == nullptr;
            });
            return found;
        }
    }
    // The first by id, then the first by locator if it comes earlier.
    const Index::Entry* best = nullptr;
    const GUID keyId = key->objectId;
    // A key without an id is looked up by locator alone.
    if (keyId != GUID_NULL) {
        for (const Index::Entry* e = m_index->ids[m_index->IdBucket(keyId)]; e != nullptr; e = e->nextId) {
            const GUID id = e->preset->properties.objectId;
            if (id == keyId) {
                best = e;
                break;
            }
        }
    }
    // Stops once the entries come after the id match. With an id match at order 5, a locator match
    // at order 2 wins, while one at order 7 is never looked at.
    for (const Index::Entry* e = m_index->at[m_index->AtBucket(key->locator)];
         e != nullptr && (best == nullptr || e->order < best->order); e = e->nextAt) {
        // Sharing a bucket proves nothing, as different locators can hash alike; this also checks
        // the kind, type and source.
        if (asfindpresetobject(e->preset, keyItem)) {
            best = e;
            break;
        }
    }
    return best != nullptr ? best->preset : nullptr;
}

int ASPRESETOBJECTLIST::Append(ASPRESETOBJECT* preset)
{
    // Asked before the insertion, because a moved change count would make a good index look stale.
    const bool current = IndexCurrent();
    if (!Insert(preset, LL_END)) return 0;
    // A stale index is left alone, since the next Find builds it afresh anyway.
    if (current) {
        // A null preset needs no entry. If Add fails, the index is marked unusable but the append
        // itself still succeeds.
        m_index->current = preset == nullptr || m_index->Add(preset);
        m_index->changes = Changes();
    }
    return 1;
}
