// The audio device's renderers and, per renderer, the components that make
// it up: two growable arrays of fixed-size records that are copied in and
// out whole. The lists take no references and release nothing; the audio
// device releases the components before it empties or destroys a list.
// Memory comes from the driver's non-paged operator new. Not locked: only
// the device's start, configuration and stop change them, on one thread.
#pragma once

#include "tvfeatures.h"
#include "tvnew.h"

// Returned by AddComponent and AddRenderer when the record was dropped
// because the full array could not be grown.
#define LIST_ADD_FAILED 0xFFFFFFFFul

class ComponentList;

struct _cmpInfo {
    ITvUnknown* object;  // the component; its creation reference belongs to the audio device
    GUID componentId;    // the database's component id
};
TV_I386_ASSERT(sizeof(_cmpInfo) == 20, "_cmpInfo is 20 bytes");
TV_I386_ASSERT(offsetof(_cmpInfo, componentId) == 4, "_cmpInfo layout");

struct _rndInfo {
    GUID rendererId;
    // The configuration name. In the list it always ends within the field:
    // at most TV_RENDERER_NAME_CHARS - 1 characters and a terminator.
    WCHAR name[TV_RENDERER_NAME_CHARS];
    ComponentList* componentList;  // owned by the renderer list
    ULONG flags;                   // the database's renderer flags
    ULONG index;                   // position in the list, written by Find
};
TV_I386_ASSERT(sizeof(_rndInfo) == 92, "_rndInfo is 92 bytes");
static_assert(offsetof(_rndInfo, name) == 16, "_rndInfo layout");
static_assert(offsetof(_rndInfo, componentList) == 80, "_rndInfo layout");
TV_I386_ASSERT(offsetof(_rndInfo, flags) == 84, "_rndInfo layout");
TV_I386_ASSERT(offsetof(_rndInfo, index) == 88, "_rndInfo layout");

// Fills a name field from text of any length: the first
// TV_RENDERER_NAME_CHARS - 1 characters, then zeros to the end of the field.
// A null name gives an empty field.
void CopyRendererName(WCHAR (&field)[TV_RENDERER_NAME_CHARS], const WCHAR* name);

// The array of either list: count, capacity and an array that always has
// room for capacity + 1 records. A record is written at position count, and
// the array grows as soon as count passes the capacity. The capacity never
// exceeds what was really allocated: when growing fails the capacity stays,
// and an addition that finds the array full and still cannot grow it is
// dropped.
template <typename T>
class TvRecordArray {
public:
    TvRecordArray(const TvRecordArray&) = delete;
    TvRecordArray& operator=(const TvRecordArray&) = delete;

    static void* operator new(size_t size) noexcept { return TvDriverNew(size); }
    static void operator delete(void* block) { TvDriverDelete(block); }

    ULONG Count() const { return m_count; }
    ULONG Capacity() const { return m_capacity; }

protected:
    // Room for capacity + 1 records; capacity 0 and no array when that
    // allocation fails.
    explicit TvRecordArray(ULONG capacity);
    ~TvRecordArray();

    // The growth step of both lists (_reAllocCompList, _reAllocRendList):
    // replaces the array by one with room for capacity + grow + 1 records,
    // keeping them; E_FAIL (array unchanged) when that cannot be allocated.
    HRESULT Realloc(ULONG grow);
    // Grows by `step` when count has passed the capacity. False when the
    // array is (still) full.
    bool MakeRoom(ULONG step);

    ULONG m_count;
    ULONG m_capacity;
    T* m_array;
};

class ComponentList : public TvRecordArray<_cmpInfo> {
public:
    // Count 0, capacity 7, room for 8 records.
    ComponentList();
    // Frees the array only.
    ~ComponentList() = default;
    // An empty list; null when the list or its array cannot be allocated.
    static ComponentList* Create();

    // Copies the record in and returns its index; LIST_ADD_FAILED when it
    // was dropped.
    ULONG AddComponent(const _cmpInfo* info);
    // A copy of record `index`; E_FAIL when index >= count.
    HRESULT Enum(ULONG index, _cmpInfo* out) const;
    // The object of the first record with info->componentId, written into
    // info->object; E_FAIL (info untouched) when none matches.
    HRESULT Find(_cmpInfo* info) const;
};
TV_I386_ASSERT(sizeof(ComponentList) == 12, "count, capacity, array");

class RendererList : public TvRecordArray<_rndInfo> {
public:
    // Count 0, capacity 63, room for 64 records.
    RendererList();
    // Destroys every renderer's component list, then frees the array.
    ~RendererList();
    // An empty list; null when the list or its array cannot be allocated.
    static RendererList* Create();

    // Copies the record in (its name cut to fit the field with a
    // terminator), gives it a new empty component list (null when that
    // cannot be allocated) and returns its index; LIST_ADD_FAILED when it
    // was dropped.
    ULONG AddRenderer(const _rndInfo* info);
    // A copy of record `index`; E_FAIL without an array or when index >= count.
    HRESULT Enum(ULONG index, _rndInfo* out) const;
    // The first record with the same renderer id and name (names compared
    // in the characters the field keeps); writes its component list and
    // index into *info. E_FAIL when none matches.
    HRESULT Find(_rndInfo* info) const;
    // Finds the renderer, destroys its component list and moves the later
    // records down by one; E_FAIL when it is not in the list.
    HRESULT RemoveRenderer(_rndInfo* info);
};
TV_I386_ASSERT(sizeof(RendererList) == 12, "count, capacity, array");
