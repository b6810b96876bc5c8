// The fixed-size-block pool allocator that the OS services hand out as
// IID_INonPagedPoolAllocator / IID_IPagedPoolAllocator (NT builds only).
#pragma once

#include "nttypes.h"
#include "tvunknown.h"

TV_DEFINE_GUID(IID_IPoolAllocator, 0x2AD17890, 0x1AD3, 0x47F5, 0xBB, 0x48, 0xA6, 0x05, 0xC1, 0x6A, 0xC9, 0xD4);
TV_DEFINE_GUID(IID_INonPagedPoolAllocator, 0x2AD17891, 0x1AD3, 0x47F5, 0xBB, 0x48, 0xA6, 0x05, 0xC1, 0x6A, 0xC9, 0xD4);
TV_DEFINE_GUID(IID_IPagedPoolAllocator, 0x2AD17892, 0x1AD3, 0x47F5, 0xBB, 0x48, 0xA6, 0x05, 0xC1, 0x6A, 0xC9, 0xD4);

class IPoolAllocator : public IUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE Init(POOL_TYPE pool) = 0;   // slot 3
    virtual void* STDMETHODCALLTYPE AllocatePool(ULONG size) = 0;  // slot 4
    virtual void STDMETHODCALLTYPE FreePool(void* block) = 0;      // slot 5
};
