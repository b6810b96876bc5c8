// The kernel handle table.
//
// A handle value is ((generation << 14) | (slot + 1)) << 2: slot 0..16381,
// generation 1..65535, counted up each time a slot is freed, so a closed
// handle never names the object that later reuses its slot.
#include "handles.h"
#include "keinternal.h"

#include <mutex>
#include <vector>

namespace {

constexpr ULONG kSlotBits = 14;
constexpr ULONG kMaxSlots = (1u << kSlotBits) - 2;
constexpr ULONG kMaxGeneration = 0xFFFF;

struct Slot {
    PTV_HANDLE_OBJECT object = nullptr;
    ULONG generation = 1;
};

struct Table {
    std::mutex lock;
    std::vector<Slot> slots;
    std::vector<ULONG> free;  // indices of empty slots
    ULONG live = 0;
};

Table& TheTable()
{
    static Table table;
    return table;
}

HANDLE Encode(ULONG slot, ULONG generation)
{
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(((generation << kSlotBits) | (slot + 1)) << 2));
}

// The slot a handle value names, or -1 when the value is malformed.
long Decode(HANDLE handle, ULONG* generation)
{
    auto v = reinterpret_cast<ULONG_PTR>(handle);
    if (v == 0 || (v & 3) != 0) {
        return -1;
    }
    v >>= 2;
    ULONG slot = (v & ((1u << kSlotBits) - 1));
    if (slot == 0) {
        return -1;
    }
    *generation = v >> kSlotBits;
    return static_cast<long>(slot - 1);
}

// The slot of a live handle, or null. Call with the table's lock held.
Slot* FindLive(Table& t, HANDLE handle)
{
    ULONG generation = 0;
    long slot = Decode(handle, &generation);
    if (slot < 0 || static_cast<ULONG>(slot) >= t.slots.size()) {
        return nullptr;
    }
    Slot& s = t.slots[slot];
    return s.object != nullptr && s.generation == generation ? &s : nullptr;
}

}  // namespace

NTKERNELAPI VOID TvHandleObjectInit(PTV_HANDLE_OBJECT Object, ULONG Kind, PTV_HANDLE_DESTROY Destroy)
{
    Object->Kind = Kind;
    Object->References = 1;
    Object->Destroy = Destroy;
}

NTKERNELAPI VOID TvHandleObjectReference(PTV_HANDLE_OBJECT Object)
{
    __atomic_add_fetch(&Object->References, 1, __ATOMIC_ACQ_REL);
}

NTKERNELAPI VOID TvHandleObjectRelease(PTV_HANDLE_OBJECT Object)
{
    if (__atomic_sub_fetch(&Object->References, 1, __ATOMIC_ACQ_REL) == 0) {
        Object->Destroy(Object);
    }
}

NTKERNELAPI NTSTATUS TvHandleCreate(PTV_HANDLE_OBJECT Object, PHANDLE Handle)
{
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    ULONG slot;
    if (!t.free.empty()) {
        slot = t.free.back();
        t.free.pop_back();
    } else if (t.slots.size() < kMaxSlots) {
        slot = static_cast<ULONG>(t.slots.size());
        t.slots.emplace_back();
    } else {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    TvHandleObjectReference(Object);
    t.slots[slot].object = Object;
    ++t.live;
    *Handle = Encode(slot, t.slots[slot].generation);
    return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS TvHandleReference(HANDLE Handle, ULONG Kind, PTV_HANDLE_OBJECT* Object)
{
    *Object = nullptr;
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    Slot* s = FindLive(t, Handle);
    if (s == nullptr || (Kind != TvHandleKindAny && s->object->Kind != Kind)) {
        return STATUS_INVALID_HANDLE;
    }
    TvHandleObjectReference(s->object);
    *Object = s->object;
    return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS TvHandleClose(HANDLE Handle)
{
    PTV_HANDLE_OBJECT object;
    {
        Table& t = TheTable();
        std::lock_guard<std::mutex> guard(t.lock);
        Slot* s = FindLive(t, Handle);
        if (s == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        object = s->object;
        s->object = nullptr;
        // A slot whose generations are used up is retired, never reused.
        if (s->generation < kMaxGeneration) {
            ++s->generation;
            t.free.push_back(static_cast<ULONG>(s - t.slots.data()));
        }
        --t.live;
    }
    // Destruction may take other locks (the registry's, a file's): never
    // under the table's own.
    TvHandleObjectRelease(object);
    return STATUS_SUCCESS;
}

NTKERNELAPI ULONG TvHandleCount()
{
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.live;
}

// ZwClose runs at PASSIVE_LEVEL only, whatever the handle.
NTKERNELAPI NTSTATUS NTAPI ZwClose(HANDLE Handle)
{
    tvke::CheckZwPassive(__builtin_return_address(0));
    return TvHandleClose(Handle);
}
