// The kernel's one table of handles. Every object a handle names starts
// with a TV_HANDLE_OBJECT header (kind, reference count, destroy routine).
// The table holds one reference per live handle; a lookup checks the kind
// and takes a reference that the caller gives back with
// TvHandleObjectRelease. A stale handle, a handle of another kind or a
// value that never was a handle gives STATUS_INVALID_HANDLE, never a crash.
// Handle values are multiples of 4 that carry a slot and a generation, so a
// closed handle stays invalid when its slot is reused.
#pragma once

#include "rtl.h"

// Kinds of objects. Other areas of the kernel add their own from
// TvHandleKindFirstFree upwards.
enum TV_HANDLE_KIND : ULONG {
    TvHandleKindAny = 0,   // lookups only: any kind
    TvHandleKindKey = 1,   // registry key
    TvHandleKindFile = 2,  // file or directory on the disk
    TvHandleKindFirstFree = 16,
};

typedef struct _TV_HANDLE_OBJECT TV_HANDLE_OBJECT, *PTV_HANDLE_OBJECT;
// Called once, when the last reference is gone (the last handle closed and
// every lookup released). Frees the object.
typedef VOID (*PTV_HANDLE_DESTROY)(PTV_HANDLE_OBJECT Object);

struct _TV_HANDLE_OBJECT {
    ULONG Kind;
    volatile LONG References;
    PTV_HANDLE_DESTROY Destroy;
};

// Sets up the header of a new object with one reference (the creator's).
NTKERNELAPI VOID TvHandleObjectInit(PTV_HANDLE_OBJECT Object, ULONG Kind, PTV_HANDLE_DESTROY Destroy);
NTKERNELAPI VOID TvHandleObjectReference(PTV_HANDLE_OBJECT Object);
// Drops one reference; destroys the object at the last.
NTKERNELAPI VOID TvHandleObjectRelease(PTV_HANDLE_OBJECT Object);

// Gives the object a new handle; the table takes its own reference.
// STATUS_INSUFFICIENT_RESOURCES when the table is full.
NTKERNELAPI NTSTATUS TvHandleCreate(PTV_HANDLE_OBJECT Object, PHANDLE Handle);
// Looks a handle up; on success *Object holds a new reference.
NTKERNELAPI NTSTATUS TvHandleReference(HANDLE Handle, ULONG Kind, PTV_HANDLE_OBJECT* Object);
// Removes a handle from the table and drops the table's reference.
NTKERNELAPI NTSTATUS TvHandleClose(HANDLE Handle);
// Number of live handles (for leak checks in tests).
NTKERNELAPI ULONG TvHandleCount();

// Closes a kernel handle of any kind.
NTKERNELAPI NTSTATUS NTAPI ZwClose(HANDLE Handle);

// A handle's object looked up and held for the length of one call. T
// derives from TV_HANDLE_OBJECT; Kind is its kind.
template <typename T, ULONG Kind>
class TvHeldHandle {
public:
    TvHeldHandle() = default;
    TvHeldHandle(const TvHeldHandle&) = delete;
    TvHeldHandle& operator=(const TvHeldHandle&) = delete;
    ~TvHeldHandle()
    {
        if (object_ != nullptr) {
            TvHandleObjectRelease(object_);
        }
    }
    NTSTATUS Reference(HANDLE Handle)
    {
        PTV_HANDLE_OBJECT object;
        NTSTATUS status = TvHandleReference(Handle, Kind, &object);
        if (NT_SUCCESS(status)) {
            object_ = static_cast<T*>(object);
        }
        return status;
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }

private:
    T* object_ = nullptr;
};
