#include "resourcelist.h"

#include "portcls.h"

namespace {

// Bytes of a resource list with one full descriptor: the list's count, the
// full descriptor's interface type, bus number, version, revision and
// partial count, then the partial descriptors.
constexpr SIZE_T kListHeaderBytes = FIELD_OFFSET(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors);
static_assert(kListHeaderBytes == 20, "resource list header");

SIZE_T ListBytes(ULONG descriptors)
{
    return kListHeaderBytes + SIZE_T(descriptors) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
}

// The partial descriptors of the first full descriptor, reached by address:
// the declared one-element array would let the compiler assume that index
// 0 is the only one.
PCM_PARTIAL_RESOURCE_DESCRIPTOR Descriptors(PCM_RESOURCE_LIST list)
{
    return reinterpret_cast<PCM_PARTIAL_RESOURCE_DESCRIPTOR>(reinterpret_cast<PUCHAR>(list) + kListHeaderBytes);
}

// Descriptors of the first full descriptor; a list without one has none.
ULONG PartialCount(const CM_RESOURCE_LIST* list)
{
    return list != nullptr && list->Count != 0 ? list->List[0].PartialResourceList.Count : 0;
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR FindEntry(PCM_RESOURCE_LIST list, CM_RESOURCE_TYPE type, ULONG index)
{
    const ULONG count = PartialCount(list);
    for (ULONG i = 0; i < count; ++i) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR entry = Descriptors(list) + i;
        if (entry->Type != type) continue;
        if (index == 0) return entry;
        --index;
    }
    return nullptr;
}

void Append(PCM_RESOURCE_LIST list, const CM_PARTIAL_RESOURCE_DESCRIPTOR* entry)
{
    Descriptors(list)[list->List[0].PartialResourceList.Count++] = *entry;
}

}  // namespace

CResourceList::~CResourceList()
{
    if (Translated != nullptr) ExFreePoolWithTag(Translated, TV_TAG_DDK);
    if (Untranslated != nullptr) ExFreePoolWithTag(Untranslated, TV_TAG_DDK);
}

NTSTATUS STDMETHODCALLTYPE CResourceList::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    return PcAnswerQuery(static_cast<IResourceList*>(this),
                         IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IResourceList), out);
}

// Both lists get room for capacity descriptors and hold one full descriptor
// with none yet. The two share one capacity, so that every entry appended to
// the translated list fits the untranslated one too.
NTSTATUS CResourceList::AllocateLists(ULONG capacity)
{
    const SIZE_T bytes = ListBytes(capacity);
    Translated = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(PoolType, bytes, TV_TAG_DDK));
    Untranslated = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(PoolType, bytes, TV_TAG_DDK));
    if (Translated == nullptr || Untranslated == nullptr) {
        // The destructor would free them too; done here so that a failed
        // creation holds nothing.
        if (Translated != nullptr) ExFreePoolWithTag(Translated, TV_TAG_DDK);
        if (Untranslated != nullptr) ExFreePoolWithTag(Untranslated, TV_TAG_DDK);
        Translated = Untranslated = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(Translated, bytes);
    RtlZeroMemory(Untranslated, bytes);
    Translated->Count = Untranslated->Count = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CResourceList::Init(PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated)
{
    const ULONG translatedCount = PartialCount(translated);
    const ULONG untranslatedCount = PartialCount(untranslated);
    NTSTATUS status = AllocateLists(translatedCount > untranslatedCount ? translatedCount : untranslatedCount);
    if (!NT_SUCCESS(status)) return status;
    // A source without a full descriptor stays an empty list.
    if (translatedCount != 0) RtlCopyMemory(Translated, translated, ListBytes(translatedCount));
    if (untranslatedCount != 0) RtlCopyMemory(Untranslated, untranslated, ListBytes(untranslatedCount));
    Translated->Count = Untranslated->Count = 1;
    MaxEntries = EntryCount = translatedCount;
    return STATUS_SUCCESS;
}

NTSTATUS CResourceList::Init(IResourceList* parent, ULONG)
{
    if (parent == nullptr) return STATUS_INVALID_PARAMETER;
    PCM_RESOURCE_LIST translated = parent->TranslatedList();
    PCM_RESOURCE_LIST untranslated = parent->UntranslatedList();
    const ULONG translatedCount = PartialCount(translated);
    const ULONG untranslatedCount = PartialCount(untranslated);
    NTSTATUS status = AllocateLists(translatedCount > untranslatedCount ? translatedCount : untranslatedCount);
    if (!NT_SUCCESS(status)) return status;
    if (translated != nullptr && translated->Count != 0) RtlCopyMemory(Translated, translated, kListHeaderBytes);
    if (untranslated != nullptr && untranslated->Count != 0)
        RtlCopyMemory(Untranslated, untranslated, kListHeaderBytes);
    Translated->Count = Untranslated->Count = 1;
    Translated->List[0].PartialResourceList.Count = 0;
    Untranslated->List[0].PartialResourceList.Count = 0;
    MaxEntries = translatedCount;
    EntryCount = 0;
    return STATUS_SUCCESS;
}

ULONG STDMETHODCALLTYPE CResourceList::NumberOfEntries() { return EntryCount; }

ULONG STDMETHODCALLTYPE CResourceList::NumberOfEntriesOfType(CM_RESOURCE_TYPE type)
{
    ULONG found = 0;
    while (FindEntry(Translated, type, found) != nullptr) ++found;
    return found;
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR STDMETHODCALLTYPE CResourceList::FindTranslatedEntry(CM_RESOURCE_TYPE type, ULONG index)
{
    return FindEntry(Translated, type, index);
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR STDMETHODCALLTYPE CResourceList::FindUntranslatedEntry(CM_RESOURCE_TYPE type,
                                                                                       ULONG index)
{
    return FindEntry(Untranslated, type, index);
}

NTSTATUS STDMETHODCALLTYPE CResourceList::AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR translated,
                                                   PCM_PARTIAL_RESOURCE_DESCRIPTOR untranslated)
{
    if (EntryCount >= MaxEntries) return STATUS_INSUFFICIENT_RESOURCES;
    if (translated == nullptr || untranslated == nullptr) return STATUS_INVALID_PARAMETER;
    Append(Translated, translated);
    Append(Untranslated, untranslated);
    ++EntryCount;
    return STATUS_SUCCESS;
}

NTSTATUS STDMETHODCALLTYPE CResourceList::AddEntryFromParent(IResourceList* parent, CM_RESOURCE_TYPE type, ULONG index)
{
    if (EntryCount >= MaxEntries) return STATUS_INSUFFICIENT_RESOURCES;
    if (parent == nullptr) return STATUS_INVALID_PARAMETER;
    // A type and index that the parent does not hold in both lists add nothing.
    PCM_PARTIAL_RESOURCE_DESCRIPTOR translated = parent->FindTranslatedEntry(type, index);
    PCM_PARTIAL_RESOURCE_DESCRIPTOR untranslated = parent->FindUntranslatedEntry(type, index);
    if (translated == nullptr || untranslated == nullptr) return STATUS_INVALID_PARAMETER;
    return AddEntry(translated, untranslated);
}

PCM_RESOURCE_LIST STDMETHODCALLTYPE CResourceList::TranslatedList() { return Translated; }

PCM_RESOURCE_LIST STDMETHODCALLTYPE CResourceList::UntranslatedList() { return Untranslated; }

NTSTATUS PcNewResourceList(IResourceList** OutResourceList, IUnknown* OuterUnknown, POOL_TYPE PoolType,
                           PCM_RESOURCE_LIST TranslatedResources, PCM_RESOURCE_LIST UntranslatedResources)
{
    return PcInitNewObject(PcNewObject<CResourceList>(PoolType, OuterUnknown, PoolType), OutResourceList,
                           TranslatedResources, UntranslatedResources);
}

NTSTATUS PcNewResourceSublist(IResourceList** OutResourceList, IUnknown* OuterUnknown, POOL_TYPE PoolType,
                              IResourceList* ParentList, ULONG MaximumEntries)
{
    return PcInitNewObject(PcNewObject<CResourceList>(PoolType, OuterUnknown, PoolType), OutResourceList, ParentList,
                           MaximumEntries);
}
