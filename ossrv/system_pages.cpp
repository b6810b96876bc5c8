// CNTSys: page runs. A run is pageable pool that can be locked resident,
// with bus addresses mapped per DMA adapter on demand and cached, or a
// contiguous common buffer of a device's adapter.
#include "system.h"
#include "system_handles.h"

namespace {

#define PAGE_RUN_UNSET reinterpret_cast<void*>(~ULONG_PTR(0))

enum : ULONG {
    RUN_NONE = 0,
    RUN_CONTIGUOUS = 1,
    RUN_PAGEABLE = 2,
    RUN_LOCKED = 3,
};

enum : ULONG {
    ATTR_CONTIGUOUS = 1u << 0,
    ATTR_CACHE_ENABLED = 1u << 1,
    ATTR_USER_MAPPED = 1u << 2,
};

// The bus addresses of a run's pages through one adapter.
struct _CMapStruct {
    _CMapStruct* Next;
    PADAPTER_OBJECT DmaAdapter;  // null for a free header
    PVOID MapRegisterBase;
    ULONG NumberOfMapRegisters;
    LONGLONG BusAddress[1];  // one per 4,096-byte page
};

// The block a map header lives in, linked into its device's list.
struct _CDmaMapStruct {
    void** List;           // the device list head it is linked into, or null
    PKSPIN_LOCK ListLock;  // the lock guarding that list
    _CDmaMapStruct* Prev;
    _CDmaMapStruct* Next;
    _CMapStruct MapHdr;
};

// A page-run handle.
struct _CMemStruct {
    void* VirtualAddress;
    void* UserModeVirtualAddress;
    void* PhysicalAddress;
    ULONG ulType;
    ULONG ulSize;
    ULONG ulAttributes;
    LONG LockCount;
    PMDL Mdl;
    KSPIN_LOCK ListLock;  // guards MapList
    _CMapStruct* MapList;
};
TV_I386_ASSERT(sizeof(_CMemStruct) == 40, "_CMemStruct is 40 bytes");

ULONG PagesOf(ULONG size) { return ULONG((ULONGLONG(size) + PAGE_SIZE - 1) / PAGE_SIZE); }

_CDmaMapStruct* AllocateMapBlock(ULONG pages)
{
    SIZE_T bytes = offsetof(_CDmaMapStruct, MapHdr.BusAddress) + SIZE_T(pages) * sizeof(LONGLONG);
    void* block = ExAllocatePoolWithTag(NonPagedPool, bytes, TV_TAG_DDK);
    if (block == nullptr) return nullptr;
    RtlZeroMemory(block, bytes);
    auto* map = static_cast<_CDmaMapStruct*>(block);
    map->MapHdr.NumberOfMapRegisters = pages;
    return map;
}

_CDmaMapStruct* BlockOf(_CMapStruct* header)
{
    return reinterpret_cast<_CDmaMapStruct*>(reinterpret_cast<char*>(header) - offsetof(_CDmaMapStruct, MapHdr));
}

_CMemStruct* AllocateRun()
{
    auto* run = AllocateZeroedHandle<_CMemStruct>();
    if (run == nullptr) return nullptr;
    run->VirtualAddress = PAGE_RUN_UNSET;
    run->UserModeVirtualAddress = PAGE_RUN_UNSET;
    run->PhysicalAddress = PAGE_RUN_UNSET;
    run->ulSize = ~0u;
    KeInitializeSpinLock(&run->ListLock);
    return run;
}

void LinkIntoDevice(_CDmaMapStruct* map, _COMMON_DEVICE_EXTENSION* extension)
{
    KIRQL old;
    KeAcquireSpinLock(&extension->DmaMapHdrListLock, &old);
    map->List = &extension->DmaMapHdrList;
    map->ListLock = &extension->DmaMapHdrListLock;
    map->Prev = nullptr;
    map->Next = static_cast<_CDmaMapStruct*>(extension->DmaMapHdrList);
    if (map->Next != nullptr) map->Next->Prev = map;
    extension->DmaMapHdrList = map;
    KeReleaseSpinLock(&extension->DmaMapHdrListLock, old);
}

void UnlinkFromDevice(_CDmaMapStruct* map)
{
    if (map->List == nullptr) return;
    KIRQL old;
    KeAcquireSpinLock(map->ListLock, &old);
    if (map->Prev != nullptr)
        map->Prev->Next = map->Next;
    else
        *map->List = map->Next;
    if (map->Next != nullptr) map->Next->Prev = map->Prev;
    KeReleaseSpinLock(map->ListLock, old);
    map->List = nullptr;
}

// Unmaps the run's user-mode view; the caller checked the level. The view
// lives in the address space of the process it was mapped into, and on NT
// only a thread in that process's context may unmap it: a caller on a
// system worker thread (the driver core's deferred cleanup of a closed
// process) would need to attach to the process first, which the kernel
// stand-in cannot do. Its user views share one arena of all processes, so
// the unmap works from any thread here.
void RemoveUserMapping(_CMemStruct* run)
{
    MmUnmapLockedPages(run->UserModeVirtualAddress, run->Mdl);
    run->UserModeVirtualAddress = nullptr;
    run->ulAttributes &= ~ATTR_USER_MAPPED;
}

// Entry i maps the 4,096 bytes from the run's first byte + 4,096 × i, so the
// bus address of offset is its entry plus the offset within those bytes
// (the page of the entry plus that offset when the run starts on a page).
ULONG MappedAddress(const _CMapStruct* header, ULONG offset)
{
    return ULONG(header->BusAddress[offset / PAGE_SIZE]) + offset % PAGE_SIZE;
}

// The cached bus address of offset through adapter, or 0 when the run has
// no mapping for it.
ULONG CachedBusAddress(_CMemStruct* run, PADAPTER_OBJECT adapter, ULONG offset, bool* found)
{
    *found = false;
    for (_CMapStruct* header = run->MapList; header != nullptr; header = header->Next) {
        if (header->DmaAdapter != adapter) continue;
        *found = true;
        return MappedAddress(header, offset);
    }
    return 0;
}

IO_ALLOCATION_ACTION NTAPI KeepMapRegisters(PDEVICE_OBJECT, struct _IRP*, PVOID mapRegisterBase, PVOID context)
{
    static_cast<_CMapStruct*>(context)->MapRegisterBase = mapRegisterBase;
    return DeallocateObjectKeepRegisters;
}

}  // namespace

void* CNTSys::AllocPages(ULONG size, ULONG)
{
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return nullptr;
    _CMemStruct* run = AllocateRun();
    if (run == nullptr) return nullptr;
    void* memory = ExAllocatePoolWithTag(PagedPool, SIZE_T(PagesOf(size)) * PAGE_SIZE, TV_TAG_DDK);
    if (memory == nullptr) {
        ExFreePool(run);
        return nullptr;
    }
    run->VirtualAddress = memory;
    run->ulType = RUN_PAGEABLE;
    run->ulSize = size;
    return run;
}

void* CNTSys::AllocContiguousPages(ULONG size, ITvDevice* device)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return nullptr;
    _COMMON_DEVICE_EXTENSION* extension = DeviceExtensionOf(device);
    if (extension == nullptr || extension->DmaAdapter == nullptr) return nullptr;
    auto* adapter = static_cast<PADAPTER_OBJECT>(extension->DmaAdapter);
    _CMemStruct* run = AllocateRun();
    if (run == nullptr) return nullptr;
    _CDmaMapStruct* map = AllocateMapBlock(1);
    if (map == nullptr) {
        ExFreePool(run);
        return nullptr;
    }
    PHYSICAL_ADDRESS logical;
    logical.QuadPart = 0;
    void* memory = HalAllocateCommonBuffer(adapter, size, &logical, FALSE);
    if (memory == nullptr) {
        ExFreePool(map);
        ExFreePool(run);
        return nullptr;
    }
    PMDL mdl = IoAllocateMdl(memory, size, FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
        HalFreeCommonBuffer(adapter, size, logical, memory, FALSE);
        ExFreePool(map);
        ExFreePool(run);
        return nullptr;
    }
    MmBuildMdlForNonPagedPool(mdl);
    map->MapHdr.DmaAdapter = adapter;
    map->MapHdr.BusAddress[0] = logical.QuadPart;
    run->MapList = &map->MapHdr;
    run->Mdl = mdl;
    run->VirtualAddress = memory;
    run->ulSize = size;
    run->ulAttributes = ATTR_CONTIGUOUS;
    run->ulType = RUN_CONTIGUOUS;
    return run;
}

HRESULT CNTSys::FreePages(void* pages)
{
    if (pages == nullptr) return E_HANDLE;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    auto* run = static_cast<_CMemStruct*>(pages);
    switch (run->ulType) {
    case RUN_PAGEABLE:
        ExFreePool(run->VirtualAddress);
        ExFreePool(run);
        return S_OK;
    case RUN_CONTIGUOUS: {
        if (run->ulAttributes & ATTR_USER_MAPPED) {
            if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
            RemoveUserMapping(run);
        }
        IoFreeMdl(run->Mdl);
        _CMapStruct* header = run->MapList;
        PHYSICAL_ADDRESS logical;
        logical.QuadPart = header->BusAddress[0];
        HalFreeCommonBuffer(header->DmaAdapter, run->ulSize, logical, run->VirtualAddress,
                            (run->ulAttributes & ATTR_CACHE_ENABLED) != 0);
        ExFreePool(BlockOf(header));
        ExFreePool(run);
        return S_OK;
    }
    default:
        return E_FAIL;  // nothing attached, or still locked
    }
}

HRESULT CNTSys::LockPages(void* pages)
{
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    if (pages == nullptr) return E_HANDLE;
    auto* run = static_cast<_CMemStruct*>(pages);
    if (run->VirtualAddress == PAGE_RUN_UNSET) return E_INVALIDARG;
    // A common buffer is resident for its whole life.
    if (run->ulType == RUN_CONTIGUOUS) return S_OK;
    if (::InterlockedIncrement(&run->LockCount) > 1) return S_OK;
    PMDL mdl = IoAllocateMdl(run->VirtualAddress, run->ulSize, FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
        ::InterlockedDecrement(&run->LockCount);
        return E_OUTOFMEMORY;
    }
    if (!NT_SUCCESS(TvMmProbeAndLockPages(mdl, KernelMode, IoWriteAccess))) {
        IoFreeMdl(mdl);
        ::InterlockedDecrement(&run->LockCount);
        return E_FAIL;
    }
    run->Mdl = mdl;
    run->ulType = RUN_LOCKED;
    return S_OK;
}

HRESULT CNTSys::UnlockPages(void* pages)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    if (pages == nullptr) return E_HANDLE;
    auto* run = static_cast<_CMemStruct*>(pages);
    if (run->ulType == RUN_CONTIGUOUS) return S_OK;
    if (run->ulType != RUN_LOCKED) return E_FAIL;
    // The last unlock of a mapped run must be able to remove the user view:
    // refuse it before anything changes.
    if (run->LockCount == 1 && (run->ulAttributes & ATTR_USER_MAPPED) && KeGetCurrentIrql() >= DISPATCH_LEVEL)
        return TV_E_WRONG_IRQL;
    if (::InterlockedDecrement(&run->LockCount) > 0) return S_OK;
    KIRQL old;
    KeAcquireSpinLock(&run->ListLock, &old);
    _CMapStruct* header = run->MapList;
    run->MapList = nullptr;
    while (header != nullptr) {
        _CMapStruct* next = header->Next;
        if (header->DmaAdapter != nullptr)
            IoFreeMapRegisters(header->DmaAdapter, header->MapRegisterBase, header->NumberOfMapRegisters);
        UnlinkFromDevice(BlockOf(header));
        ExFreePool(BlockOf(header));
        header = next;
    }
    KeReleaseSpinLock(&run->ListLock, old);
    if (run->ulAttributes & ATTR_USER_MAPPED) RemoveUserMapping(run);
    MmUnlockPages(run->Mdl);
    IoFreeMdl(run->Mdl);
    run->Mdl = nullptr;
    run->ulType = RUN_PAGEABLE;
    return S_OK;
}

void* CNTSys::GetPageVirtAddr(void* pages)
{
    if (pages == nullptr) return nullptr;
    void* address = static_cast<_CMemStruct*>(pages)->VirtualAddress;
    if (address == PAGE_RUN_UNSET) return nullptr;
    return PAGE_ALIGN(address);
}

void* CNTSys::GetPageUserModeVirtAddr(void* pages)
{
    if (pages == nullptr || KeGetCurrentIrql() >= DISPATCH_LEVEL) return nullptr;
    auto* run = static_cast<_CMemStruct*>(pages);
    if (run->ulType != RUN_CONTIGUOUS && run->ulType != RUN_LOCKED) return nullptr;
    if (!(run->ulAttributes & ATTR_USER_MAPPED)) {
        void* view = MmMapLockedPages(run->Mdl, UserMode);
        if (view == nullptr) return nullptr;
        run->UserModeVirtualAddress = view;
        run->ulAttributes |= ATTR_USER_MAPPED;
    }
    return PAGE_ALIGN(run->UserModeVirtualAddress);
}

ULONG CNTSys::GetPagePhysAddr(void*, ULONG) { return 0; }

ULONG CNTSys::GetPageBusAddr(void* pages, ULONG offset, ITvDevice* device)
{
    if (pages == nullptr || device == nullptr) return 0;
    auto* run = static_cast<_CMemStruct*>(pages);
    // An offset past the run would read past the cached page entries.
    if (offset >= run->ulSize) return 0;
    if (run->ulType == RUN_CONTIGUOUS) return (ULONG(run->MapList->BusAddress[0]) & ~ULONG(PAGE_SIZE - 1)) + offset;
    if (run->ulType != RUN_LOCKED) return 0;

    _COMMON_DEVICE_EXTENSION* extension = DeviceExtensionOf(device);
    if (extension == nullptr || extension->DmaAdapter == nullptr) return 0;
    auto* adapter = static_cast<PADAPTER_OBJECT>(extension->DmaAdapter);
    // The count keeps the run locked while its headers are walked.
    ::InterlockedIncrement(&run->LockCount);
    bool found;
    ULONG address = CachedBusAddress(run, adapter, offset, &found);
    ::InterlockedDecrement(&run->LockCount);
    if (found) return address;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return 0;

    // First use through this adapter: map every page once and cache it.
    ULONG pagesInRun = PagesOf(run->ulSize);
    _CDmaMapStruct* map = AllocateMapBlock(pagesInRun);
    if (map == nullptr) return 0;
    _CMapStruct* header = &map->MapHdr;
    header->DmaAdapter = adapter;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS status = IoAllocateAdapterChannel(adapter, static_cast<PDEVICE_OBJECT>(extension->PhysicalDeviceObject),
                                               pagesInRun, KeepMapRegisters, header);
    KeLowerIrql(old);
    if (!NT_SUCCESS(status) || header->MapRegisterBase == nullptr) {
        ExFreePool(map);
        return 0;
    }
    char* start = static_cast<char*>(MmGetMdlVirtualAddress(run->Mdl));
    for (ULONG i = 0; i < pagesInRun; ++i) {
        ULONG length = PAGE_SIZE;
        header->BusAddress[i] =
            IoMapTransfer(adapter, run->Mdl, header->MapRegisterBase, start + SIZE_T(i) * PAGE_SIZE, &length, TRUE)
                .QuadPart;
    }
    LinkIntoDevice(map, extension);
    KeAcquireSpinLock(&run->ListLock, &old);
    header->Next = run->MapList;
    run->MapList = header;
    KeReleaseSpinLock(&run->ListLock, old);
    return MappedAddress(header, offset);
}

ULONG CNTSys::GetPageRangeSize(void* pages)
{
    if (pages == nullptr) return 0;
    auto* run = static_cast<_CMemStruct*>(pages);
    if (run->ulType == RUN_NONE) return 0;
    ULONG first = ULONG(reinterpret_cast<ULONG_PTR>(run->VirtualAddress) % PAGE_SIZE);
    return (first + run->ulSize + PAGE_SIZE - 1) & ~ULONG(PAGE_SIZE - 1);
}

void CNTSys::FlushPageCache(void* pages, ULONG direction)
{
    if (pages == nullptr || KeGetCurrentIrql() > DISPATCH_LEVEL) return;
    auto* run = static_cast<_CMemStruct*>(pages);
    if (run->ulType != RUN_LOCKED || (run->ulAttributes & ATTR_CONTIGUOUS)) return;
    if (direction != 1 && direction != 2) return;
    KIRQL old;
    KeAcquireSpinLock(&run->ListLock, &old);
    for (_CMapStruct* header = run->MapList; header != nullptr; header = header->Next) {
        if (header->DmaAdapter == nullptr) continue;
        IoFlushAdapterBuffers(header->DmaAdapter, run->Mdl, header->MapRegisterBase, MmGetMdlVirtualAddress(run->Mdl),
                              run->ulSize, direction == 2);
    }
    KeReleaseSpinLock(&run->ListLock, old);
}
