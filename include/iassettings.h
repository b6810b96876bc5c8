// IasSettings: the OS services' facet over the system registry. Every
// operation passes to the IasSystem registry slot of the same name (99-105)
// with the key handles unchanged, root designators 1 and 2 included; only
// the value type is converted. Names and paths are platform text (TVCHAR);
// string data is 16-bit text; sizes are in bytes.
#pragma once

#include "ossrvguids.h"
#include "tvchar.h"
#include "tvunknown.h"

// Value type at this interface: the same numbering as ISYSASSET_TYPE.
enum IASSET_TYPE : LONG {
    IASSET_DWORD = 0,
    IASSET_SZ = 1,
    IASSET_BINARY = 2,
};
static_assert(sizeof(IASSET_TYPE) == 4, "IASSET_TYPE is a 32-bit word");

class IasSettings : public ITvAggregatable {
public:
    // Slots 0-6: the aggregatable head.
    virtual HRESULT STDMETHODCALLTYPE OpenKey(void* key, TVCHAR* path, void** out) = 0;                   // 7
    virtual HRESULT STDMETHODCALLTYPE EnumKey(void* key, ULONG index, TVCHAR* name, ULONG capacity) = 0;  // 8
    virtual HRESULT STDMETHODCALLTYPE EnumValue(void* key, ULONG index, TVCHAR* name, ULONG* nameSize,
                                                IASSET_TYPE* type, void* data, ULONG* dataSize) = 0;  // 9
    virtual HRESULT STDMETHODCALLTYPE QueryValue(void* key, TVCHAR* name, IASSET_TYPE* type, void* data,
                                                 ULONG* dataSize) = 0;                     // 10
    virtual HRESULT STDMETHODCALLTYPE CloseKey(void* key) = 0;                             // 11
    virtual HRESULT STDMETHODCALLTYPE CreateKey(void* key, TVCHAR* path, void** out) = 0;  // 12
    virtual HRESULT STDMETHODCALLTYPE SetValue(void* key, TVCHAR* name, IASSET_TYPE type, void* data,
                                               ULONG size) = 0;  // 13
    // Slot 14: runs the destructor; frees the memory when flags has TV_DELETE_MEMORY.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 14
};

// Root designator of the maker's control key.
#define IASSET_ROOT_CONTROL ((void*)2)
