// IResourceList: a device's hardware resources, kept as a translated and an
// untranslated resource list with one full descriptor each.
#pragma once

#include "nttypes.h"
#include "tvguid.h"
#include "tvunknown.h"

// {22C6AC60-851B-11D0-9A7F-00AA0038ACFE}
TV_DEFINE_GUID(IID_IResourceList, 0x22C6AC60, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);

// IUnknown fills slots 0 to 2, so numbering starts at 3; the order here must match the vtable of
// the object behind the pointer.
class IResourceList : public IUnknown {
public:
    virtual ULONG STDMETHODCALLTYPE NumberOfEntries() = 0;                             // 3
    // Bounds the index of the two Find calls: when it returns 2, indexes 0 and 1 name descriptors
    // and index 2 gives null.
    virtual ULONG STDMETHODCALLTYPE NumberOfEntriesOfType(CM_RESOURCE_TYPE type) = 0;  // 4
    // The Index-th descriptor (from 0) of the type, or null.
    virtual PCM_PARTIAL_RESOURCE_DESCRIPTOR STDMETHODCALLTYPE FindTranslatedEntry(CM_RESOURCE_TYPE type,
                                                                                  ULONG index) = 0;  // 5
    virtual PCM_PARTIAL_RESOURCE_DESCRIPTOR STDMETHODCALLTYPE FindUntranslatedEntry(CM_RESOURCE_TYPE type,
                                                                                    ULONG index) = 0;  // 6
    // Takes both forms of one resource in a single call, which keeps the translated and
    // untranslated lists in step.
    virtual NTSTATUS STDMETHODCALLTYPE AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR translated,
                                                PCM_PARTIAL_RESOURCE_DESCRIPTOR untranslated) = 0;  // 7
    // index counts only the parent's descriptors of this type: in a list of one port and two
    // memory ranges, the second memory range is index 1.
    virtual NTSTATUS STDMETHODCALLTYPE AddEntryFromParent(IResourceList* parent, CM_RESOURCE_TYPE type,
                                                          ULONG index) = 0;  // 8
    virtual PCM_RESOURCE_LIST STDMETHODCALLTYPE TranslatedList() = 0;        // 9
    virtual PCM_RESOURCE_LIST STDMETHODCALLTYPE UntranslatedList() = 0;      // 10
};
typedef IResourceList* PRESOURCELIST;
