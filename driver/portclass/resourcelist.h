// CResourceList: a translated and an untranslated copy of a device's
// resources, each a resource list with exactly one full descriptor.
#pragma once

#include "iresourcelist.h"
#include "pcobject.h"

class CResourceList : public IResourceList, public CUnknown {
public:
    explicit CResourceList(IUnknown* outer, POOL_TYPE poolType) : CUnknown(outer), PoolType(poolType) {}

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    PC_POOL_DELETING_DESTRUCTOR(CResourceList)

    // A copy of both lists.
    NTSTATUS Init(PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated);
    // Empty lists with the parent's headers and room for its entries.
    NTSTATUS Init(IResourceList* parent, ULONG maximumEntries);

    ULONG STDMETHODCALLTYPE NumberOfEntries() override;
    ULONG STDMETHODCALLTYPE NumberOfEntriesOfType(CM_RESOURCE_TYPE type) override;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR STDMETHODCALLTYPE FindTranslatedEntry(CM_RESOURCE_TYPE type, ULONG index) override;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR STDMETHODCALLTYPE FindUntranslatedEntry(CM_RESOURCE_TYPE type,
                                                                            ULONG index) override;
    NTSTATUS STDMETHODCALLTYPE AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR translated,
                                        PCM_PARTIAL_RESOURCE_DESCRIPTOR untranslated) override;
    NTSTATUS STDMETHODCALLTYPE AddEntryFromParent(IResourceList* parent, CM_RESOURCE_TYPE type, ULONG index) override;
    PCM_RESOURCE_LIST STDMETHODCALLTYPE TranslatedList() override;
    PCM_RESOURCE_LIST STDMETHODCALLTYPE UntranslatedList() override;

private:
    ~CResourceList();
    NTSTATUS AllocateLists(ULONG capacity);

    POOL_TYPE PoolType;
    ULONG MaxEntries = 0;
    ULONG EntryCount = 0;
    PCM_RESOURCE_LIST Translated = nullptr;
    PCM_RESOURCE_LIST Untranslated = nullptr;
};
