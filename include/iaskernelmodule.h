// IasKernelModule: the OS services' facet that loads PE modules into the
// kernel. Slots 7-9 pass to IasSystem slots 106-108.
#pragma once

#include "ossrvguids.h"
#include "tvchar.h"
#include "tvunknown.h"

class IasKernelModule : public ITvAggregatable {
public:
    // Slots 0-6: the aggregatable head.
    virtual HRESULT STDMETHODCALLTYPE LoadModule(TVCHAR* path, void** module) = 0;                    // 7
    virtual HRESULT STDMETHODCALLTYPE UnloadModule(void* module) = 0;                                 // 8
    virtual HRESULT STDMETHODCALLTYPE GetProcAddress(void* module, char* name, void** function) = 0;  // 9
    // Slot 10: runs the destructor; frees the memory when flags has TV_DELETE_MEMORY.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 10
};
