/*
 * Stores component and renderer records by value in growable arrays, where a renderer record owns
 * the list of its components. Create returns a list only if its first array could be allocated;
 * additions return the index of the new record, and lookups fill in the caller's record. Growth is
 * tried right after an addition, so that a slot is normally ready for the next one. No lock is
 * taken here, so callers must serialise access.
 */
#include "complist.h"

#include <cstring>

namespace {

constexpr ULONG kComponentCapacity = 7;
constexpr ULONG kComponentGrowth = 4;
constexpr ULONG kRendererCapacity = 63;
constexpr ULONG kRendererGrowth = 8;
// Characters of a name that the renderer list keeps and compares.
constexpr ULONG kNameKept = TV_RENDERER_NAME_CHARS - 1;

// An array with room for capacity + 1 records, or null.
template <typename T>
T* NewRecords(ULONG capacity)
{
    // Keeping capacity below this limit stops capacity + 1 from wrapping to 0.
    if (capacity >= ULONG(SIZE_MAX / sizeof(T))) return nullptr;
    return static_cast<T*>(TvDriverNew(SIZE_T(capacity + 1) * sizeof(T)));
}

// A new list whose array could be allocated, or null (a list's capacity is 0
// only when its array could not be allocated).
template <typename List>
List* NewList()
{
    List* list = new List;
    if (list != nullptr && list->Capacity() == 0) {
        delete list;
        list = nullptr;
    }
    return list;
}

// The names of two records are the same in the characters the list keeps.
bool SameName(const WCHAR* a, const WCHAR* b)
{
    for (ULONG i = 0; i < kNameKept; ++i) {
        if (a[i] != b[i]) return false;
        if (a[i] == 0) return true;
    }
    return true;
}

}  // namespace

void CopyRendererName(WCHAR (&field)[TV_RENDERER_NAME_CHARS], const WCHAR* name)
{
    ULONG n = 0;
    if (name != nullptr)
        for (; n < kNameKept && name[n] != 0; ++n) field[n] = name[n];
    // The rest of the field is zeroed, so the text is terminated and a null name gives an empty
    // string.
    for (; n < TV_RENDERER_NAME_CHARS; ++n) field[n] = 0;
}

// TvRecordArray

template <typename T>
TvRecordArray<T>::TvRecordArray(ULONG capacity) : m_count(0),
                                                  m_capacity(capacity),
                                                  m_array(NewRecords<T>(capacity))
{
    if (m_array == nullptr) m_capacity = 0;
}

template <typename T>
TvRecordArray<T>::~TvRecordArray()
{
    TvDriverDelete(m_array);
}

// Replaces the array but leaves m_capacity for the caller to update; on failure the old array
// stays in use.
template <typename T>
HRESULT TvRecordArray<T>::Realloc(ULONG grow)
{
    if (m_array == nullptr || grow >= ULONG(SIZE_MAX / sizeof(T)) - m_capacity) return E_FAIL;
    T* bigger = NewRecords<T>(m_capacity + grow);
    if (bigger == nullptr) return E_FAIL;
    std::memcpy(bigger, m_array, SIZE_T(m_capacity + 1) * sizeof(T));
    TvDriverDelete(m_array);
    m_array = bigger;
    return S_OK;
}

template <typename T>
bool TvRecordArray<T>::MakeRoom(ULONG step)
{
    if (m_array == nullptr) return false;
    // The array has m_capacity + 1 slots, so index m_count is still usable when the two are equal.
    // With capacity 7, the eighth addition brings m_count to 8 and triggers growth to 11, which is
    // 12 slots.
    if (m_count <= m_capacity) return true;
    if (FAILED(Realloc(step))) return false;
    m_capacity += step;
    return true;
}

template class TvRecordArray<_cmpInfo>;
template class TvRecordArray<_rndInfo>;

// ComponentList

ComponentList::ComponentList() : TvRecordArray(kComponentCapacity) {}

ComponentList* ComponentList::Create() { return NewList<ComponentList>(); }

ULONG ComponentList::AddComponent(const _cmpInfo* info)
{
    // A full array here means that growing after the previous addition failed.
    if (!MakeRoom(kComponentGrowth)) return LIST_ADD_FAILED;
    const ULONG index = m_count;
    m_array[index] = *info;
    ++m_count;
    MakeRoom(kComponentGrowth);
    return index;
}

HRESULT ComponentList::Enum(ULONG index, _cmpInfo* out) const
{
    if (index >= m_count) return E_FAIL;
    *out = m_array[index];
    return S_OK;
}

HRESULT ComponentList::Find(_cmpInfo* info) const
{
    for (ULONG i = 0; i < m_count; ++i) {
        if (IsEqualGUID(m_array[i].componentId, info->componentId)) {
            info->object = m_array[i].object;
            return S_OK;
        }
    }
    return E_FAIL;
}

// RendererList

RendererList::RendererList() : TvRecordArray(kRendererCapacity) {}

// The component lists go first, because the base destructor then frees the array that holds the
// pointers to them.
RendererList::~RendererList()
{
    for (ULONG i = 0; i < m_count; ++i) delete m_array[i].componentList;
}

RendererList* RendererList::Create() { return NewList<RendererList>(); }

ULONG RendererList::AddRenderer(const _rndInfo* info)
{
    if (!MakeRoom(kRendererGrowth)) return LIST_ADD_FAILED;
    const ULONG index = m_count;
    _rndInfo& slot = m_array[index];
    slot = *info;
    slot.name[kNameKept] = 0;
    // Overwrites whatever pointer came in with the caller's record, so the slot never shares a
    // list with it.
    slot.componentList = ComponentList::Create();
    ++m_count;
    MakeRoom(kRendererGrowth);
    return index;
}

HRESULT RendererList::Enum(ULONG index, _rndInfo* out) const
{
    if (m_array == nullptr || index >= m_count) return E_FAIL;
    *out = m_array[index];
    return S_OK;
}

HRESULT RendererList::Find(_rndInfo* info) const
{
    for (ULONG i = 0; i < m_count; ++i) {
        const _rndInfo& r = m_array[i];
        if (IsEqualGUID(r.rendererId, info->rendererId) && SameName(r.name, info->name)) {
            // The caller gets a borrowed pointer; the list still belongs to this record.
            info->componentList = r.componentList;
            info->index = i;
            return S_OK;
        }
    }
    return E_FAIL;
}

HRESULT RendererList::RemoveRenderer(_rndInfo* info)
{
    if (FAILED(Find(info)) || info->index >= m_count) return E_FAIL;
    const ULONG index = info->index;
    delete m_array[index].componentList;
    // Closes the gap: with 3 records and index 1, one record moves down and slot 2 is cleared.
    // Indexes handed out earlier for the records behind it are then one too high.
    std::memmove(&m_array[index], &m_array[index + 1], (m_count - index - 1) * sizeof(_rndInfo));
    // The vacated last slot keeps no copy of a record that is still listed.
    std::memset(&m_array[m_count - 1], 0, sizeof(_rndInfo));
    --m_count;
    return S_OK;
}
