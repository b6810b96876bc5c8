// Memory of the port-class objects: each comes zero-filled from the kernel
// pool type its creator names, with tag 'PcNw', and returns there when its
// last reference goes.
#pragma once

#include "cunknown.h"
#include "ntkern.h"

#include <new>

// Allocates and constructs a T from PoolType; null when the pool is out.
template <typename T, typename... Args>
T* PcNewObject(POOL_TYPE poolType, Args&&... args)
{
    void* block = ExAllocatePoolWithTag(poolType, sizeof(T), TV_TAG_OBJECT);
    if (block == nullptr) return nullptr;
    RtlZeroMemory(block, sizeof(T));
    return new (block) T(static_cast<Args&&>(args)...);
}

// The deleting destructor of a CUnknown-derived class made by PcNewObject.
#define PC_POOL_DELETING_DESTRUCTOR(Class)                         \
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override \
    {                                                              \
        this->~Class();                                            \
        if (flags & TV_DELETE_MEMORY) ExFreePool(this);            \
    }

// The last steps of a port-class creation routine: the new object (null
// when it could not be allocated: STATUS_UNSUCCESSFUL) takes its first
// reference and runs Init(args...); a failed Init releases it again and is
// returned, success stores the interface I in *out.
template <typename I, typename T, typename... Args>
NTSTATUS PcInitNewObject(T* object, I** out, Args&&... args)
{
    if (object == nullptr) return STATUS_UNSUCCESSFUL;
    object->NonDelegatingAddRef();
    NTSTATUS status = object->Init(static_cast<Args&&>(args)...);
    if (!NT_SUCCESS(status)) {
        object->NonDelegatingRelease();
        return status;
    }
    *out = static_cast<I*>(object);
    return STATUS_SUCCESS;
}

// The query rule of the port-class objects: the ids an object knows
// (IID_IUnknown among them) give its primary interface with a reference;
// any other gives null and STATUS_INVALID_PARAMETER.
inline NTSTATUS PcAnswerQuery(IUnknown* primary, bool known, void** out)
{
    if (!known) {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    *out = primary;
    primary->AddRef();
    return STATUS_SUCCESS;
}

// The IRQL contract of a routine that waits, touches paged memory or locks
// user pages: called above PASSIVE_LEVEL it stops the machine.
#define PC_ASSERT_PASSIVE()                                                                \
    do {                                                                                   \
        if (KeGetCurrentIrql() != PASSIVE_LEVEL)                                           \
            KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), PASSIVE_LEVEL, 0, 0); \
    } while (0)
