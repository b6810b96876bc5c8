// Objects of the OS services' NT layer that come straight from the kernel
// pool with tag 'PcCr' (not from the driver's operator new): their creation
// and their deleting destructor.
#pragma once

#include "cunknown.h"
#include "ntkern.h"
#include "tvnew.h"

#include <cstring>
#include <new>

// Allocates a zero-filled Class from `pool`, constructs it with the outer
// object and stores it with one reference in *out (as its Face);
// STATUS_INSUFFICIENT_RESOURCES and a null *out when memory is short.
template <class Class, class Face>
NTSTATUS TvNewPoolObject(IUnknown** out, IUnknown* outer, POOL_TYPE pool)
{
    void* memory = ExAllocatePoolWithTag(pool, sizeof(Class), TV_TAG_CREATE);
    if (memory == nullptr) {
        *out = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(memory, 0, sizeof(Class));
    auto* object = new (memory) Class(outer);
    object->NonDelegatingAddRef();
    *out = static_cast<Face*>(object);
    return STATUS_SUCCESS;
}

// The deleting destructor of such an object: the memory goes back to the
// kernel pool.
#define TV_POOL_DELETING_DESTRUCTOR(Class)                         \
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override \
    {                                                              \
        this->~Class();                                            \
        if (flags & TV_DELETE_MEMORY) ExFreePool(this);            \
    }
