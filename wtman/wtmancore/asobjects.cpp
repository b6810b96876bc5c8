#include "asobjects.h"

#include <cstring>
#include <new>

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
    std::memset(record, 0, sizeof(*record));
    record->objectId = source->objectId;
    record->sourceKind = source->sourceKind;
    record->objectType = objectType;
    record->locator = locator;
    bool ok = true;
    if (source->sourceKind == ASSP_SOURCE_FILE) {
        record->source = WtmsDupPath(static_cast<const TVCHAR*>(source->source));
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
        DeleteProperties(record, record != destination);
        if (destination != nullptr) std::memset(destination, 0, sizeof(*destination));
        return nullptr;
    }
    return record;
}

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

int Order3(ULONG a, ULONG b) { return a < b ? -1 : a > b ? 1 : 0; }

bool PathsEqual(const void* a, const void* b)
{
    if (a == nullptr || b == nullptr) return false;
    const auto* x = static_cast<const TVCHAR*>(a);
    const auto* y = static_cast<const TVCHAR*>(b);
    while (*x != 0 && *x == *y) ++x, ++y;
    return *x == *y;
}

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
    if (objectId != GUID_NULL && keyId != GUID_NULL && objectId == keyId) return 1;
    const bool locators = preset ? LocatorsEqual(object.locator, key.locator) : object.locator == key.locator;
    switch (key.sourceKind) {
    case ASSP_SOURCE_FILE:
    case ASSP_SOURCE_COMMITTED:
        return locators && object.objectType == key.objectType && object.sourceKind != ASSP_SOURCE_MEMORY &&
               PathsEqual(object.source, key.source);
    case ASSP_SOURCE_MEMORY:
        if (!locators || object.objectType != key.objectType) return 0;
        return preset ? object.source == key.source : object.sourceKind == ASSP_SOURCE_MEMORY;
    default:
        return 0;
    }
}

}  // namespace

int askvrngorder(void* a, void* b)
{
    const auto* x = static_cast<const ASPRESETREGIONSEARCH*>(a);
    const auto* y = static_cast<const ASPRESETREGIONSEARCH*>(b);
    if (int c = Order3(x->rangeLow, y->rangeLow)) return c;
    return Order3(x->rangeHigh, y->rangeHigh);
}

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

int dpfindpath(void* item, void* handle)
{
    return item != nullptr && handle != nullptr && *static_cast<void**>(item) == handle;
}

// Regions and search entries

void* ASPRESETREGIONLOC::ccons(void* item)
{
    auto* from = static_cast<ASPRESETREGIONLOC*>(item);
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
    ASMIDIINDEX* locator = location != nullptr ? new (std::nothrow) ASMIDIINDEX(*location) : nullptr;
    bankName = WtmsDupString(other.bankName);
    const bool copied = propManipulate::CopyProperties(&properties, &other.properties, other.properties.name,
                                                       other.properties.objectType, other.properties.location,
                                                       reinterpret_cast<ULONG_PTR>(locator)) != nullptr;
    if (copied)
        properties.sourceKind = other.properties.sourceKind;
    else
        delete locator;
    m_copyComplete =
        copied && (locator != nullptr) == (location != nullptr) && (bankName != nullptr) == (other.bankName != nullptr);
    // Count the regions of both and take a sample reference per copied one.
    ULONG mine = 0;
    ForEachRegion([&](ASPRESETREGIONLOC* region) {
        ++mine;
        if (region->sample != nullptr && sampleManager != nullptr &&
            sampleManager->AddSampleObject(region->sample, 1) < 0)
            region->sample = nullptr;  // holds no reference: must not give one back
        return true;
    });
    ULONG theirs = 0;
    const_cast<ASPRESETOBJECT&>(other).ForEachRegion([&](ASPRESETREGIONLOC*) { return ++theirs, true; });
    if (mine != theirs) m_copyComplete = false;
}

template <class F>
bool ASPRESETOBJECT::ForEachRegion(F f)
{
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
    delete reinterpret_cast<ASMIDIINDEX*>(properties.locator);
    properties.locator = 0;
    propManipulate::DeleteProperties(&properties, 0);
    if (translator != nullptr) translator->Release();
    if (sampleManager != nullptr) sampleManager->Release();
}

void* ASPRESETOBJECT::ccons(void* item)
{
    auto* copy = new (std::nothrow) ASPRESETOBJECT(*static_cast<ASPRESETOBJECT*>(item));
    if (copy != nullptr && !copy->m_copyComplete) {
        delete copy;
        return nullptr;
    }
    return copy;
}

void ASPRESETOBJECT::dealloc(void* item) { delete static_cast<ASPRESETOBJECT*>(item); }

int ASPRESETOBJECT::LockSampleRef()
{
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
    lockCount = 1;
    return 0;
}

void ASPRESETOBJECT::DecrementSampleRef()
{
    ForEachRegion([&](ASPRESETREGIONLOC* region) {
        if (region->sample != nullptr) sampleManager->DecrementSampleObject(region->sample, 1);
        return true;
    });
}

void ASPRESETOBJECT::GetPresetZones(ULONG key, ULONG velocity, ULONG* count, ASPRESETZONE** zones)
{
    const ULONG capacity = *count;
    *count = 0;
    // The count is raised under the device's lock, not this lookup's.
    if (__atomic_load_n(&lockCount, __ATOMIC_ACQUIRE) == 0 || capacity == 0) return;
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
            if (low > other) return false;
            if (high >= other) zones[(*count)++] = &region->zone;
            return *count < capacity;
        }) || *count < capacity;
    });
}
