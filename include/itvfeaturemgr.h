// ITvFeatureMgr: the reader of a card's feature databases, through which the
// audio device learns which renderers to build, which components make them
// up and which feature values each component gets. Prepare opens one of the
// six databases (FEATUREMODE) at the profile key of a feature scale; Open,
// GetFeature, EnumRenderer and EnumComponent then walk keys below that
// profile key until Unprepare. Key handles are opaque; a null parent names
// the profile key itself. Names are UTF-16 text.
#pragma once

#include "tvfeatures.h"

// Characters of the key-name buffer EnumRenderer and EnumComponent fill,
// terminator included.
#define TVFMGR_KEY_NAME_CHARS 128
// Characters of the configuration-name buffer EnumRenderer fills,
// terminator included (the database value is at most 128 bytes).
#define TVFMGR_CONFIG_NAME_CHARS 64

class ITvFeatureMgr : public ITvUnknown {
public:
    // Slots 0-2: QueryInterface, AddRef, Release (ITvUnknown).
    // The commit state the database asks for ("InitCount"; 1 when absent).
    virtual enFMgrInitialState STDMETHODCALLTYPE GetInitCount() = 0;  // 3
    // Opens the database of `mode` at the profile key of `scale`; nested
    // calls are counted. S_OK or E_FAIL.
    virtual HRESULT STDMETHODCALLTYPE Prepare(FEATUREMODE mode, FEATURESCALE scale) = 0;  // 4
    // Closes the database when the last preparation is undone. S_OK.
    virtual HRESULT STDMETHODCALLTYPE Unprepare() = 0;  // 5
    // The key `name` below `parent`; a null parent gives the profile key.
    virtual HRESULT STDMETHODCALLTYPE Open(void* parent, const WCHAR* name, void** out) = 0;  // 6
    // Closes a key from Open; the profile key and null are left alone.
    virtual HRESULT STDMETHODCALLTYPE Close(void* key) = 0;  // 7
    // The feature's value below `key` into value->data (capacity
    // value->size). value->size receives the stored size; a value larger
    // than the capacity gives E_INVALIDARG and copies nothing. value->found
    // is 0 when the feature is not in the database.
    virtual HRESULT STDMETHODCALLTYPE GetFeature(void* key, REFGUID feature,
                                                 Property_Value_Format* value) = 0;  // 8
    // Sub-key `index` of `key` as a renderer: its key name
    // (TVFMGR_KEY_NAME_CHARS), id, configuration name
    // (TVFMGR_CONFIG_NAME_CHARS) and flags. E_FAIL past the end or when a
    // value is missing.
    virtual HRESULT STDMETHODCALLTYPE EnumRenderer(void* key, ULONG index, WCHAR* name, GUID* renderer,
                                                   WCHAR* configName, ULONG* flags) = 0;  // 9
    // Sub-key `index` of `key` as a component: its key name
    // (TVFMGR_KEY_NAME_CHARS), component id, class id and connection count;
    // the connection list (TV_MAX_CONNECTIONS ids) is filled only when the
    // count is at most TV_MAX_CONNECTIONS. `reserved` is not written.
    virtual HRESULT STDMETHODCALLTYPE EnumComponent(void* key, ULONG index, WCHAR* name, GUID* component, GUID* classId,
                                                    GUID* connections, ULONG* count,
                                                    ULONG* reserved) = 0;  // 10
    // Slot 11: runs the destructor; frees the memory when flags has TV_DELETE_MEMORY.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 11
};
