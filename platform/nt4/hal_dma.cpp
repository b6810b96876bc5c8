// DMA adapters, common buffers and map registers of the simulated machine
// (see hal.h for the bus addresses).
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "hal.h"
#include "kdprint.h"
#include "keinternal.h"
#include "keirql.h"

namespace {

constexpr ULONG kBusFlip = 0x80000000;
constexpr ULONG kPage = PAGE_SIZE;

struct Waiter {
    PDEVICE_OBJECT device;
    ULONG count;
    PDRIVER_CONTROL routine;
    PVOID context;
};

struct Window {
    ULONG bus;
    ULONG length;
    PVOID virtualAddress;
};

// A block of map registers; MapRegisterBase points at one.
struct MapBlock {
    PADAPTER_OBJECT adapter;
    ULONG count;
    std::vector<Window> windows;  // the transfers it maps
};

}  // namespace

struct _ADAPTER_OBJECT {
    DEVICE_DESCRIPTION description;
    ULONG mapRegisters;  // most map registers one request may have
    bool busy = false;
    MapBlock* channelBlock = nullptr;  // registers kept with the channel (KeepObject)
    std::deque<Waiter> waiting;
    ULONG counter = 0;  // system DMA: bytes left
};

namespace {

std::recursive_mutex g_lock;  // execution routines may call back in
std::vector<std::unique_ptr<ADAPTER_OBJECT>> g_adapters;
PADAPTER_OBJECT g_channels[8];
std::set<MapBlock*> g_blocks;
std::map<ULONG, Window> g_common;  // common buffers by bus base
// Every block's mapped transfers by bus base, so that a bus address is
// found without a pass over every window; and the longest of them, which
// bounds how far below an address a window that holds it can start.
std::multimap<ULONG, Window> g_windows;
ULONG g_longestWindow = 0;

void AddWindow(MapBlock* block, const Window& w)
{
    block->windows.push_back(w);
    g_windows.emplace(w.bus, w);
    g_longestWindow = std::max(g_longestWindow, w.length);
}

#if defined(TV_NATIVE)
// Natively a host address does not fit the 32-bit bus word, and its low 32
// bits are not unique: every common buffer and mapped transfer takes a
// page-aligned range of a bus space of its own, given back when the buffer
// is freed or the transfer ends. Ranges are taken after the last one handed
// out (wrapping at the end), so that a stale bus address does not at once
// name new memory. Call with g_lock held.
constexpr ULONG kBusFirst = 0x00100000;
constexpr ULONG kBusEnd = kBusFlip;
std::map<ULONG, ULONG> g_busRanges;  // base -> bytes
ULONG g_busNext = kBusFirst;

// The base of a free range of bytes (a multiple of kPage), or 0.
ULONG TakeBusRange(ULONG bytes)
{
    if (bytes == 0 || bytes > kBusEnd - kBusFirst) {
        return 0;
    }
    ULONG at = g_busNext;
    for (bool wrapped = false;;) {
        if (at > kBusEnd - bytes) {
            if (wrapped) {
                return 0;
            }
            wrapped = true;
            at = kBusFirst;
        }
        auto next = g_busRanges.lower_bound(at);
        if (next != g_busRanges.begin() && std::prev(next)->first + std::prev(next)->second > at) {
            at = std::prev(next)->first + std::prev(next)->second;
            continue;
        }
        if (next != g_busRanges.end() && next->first - at < bytes) {
            if (wrapped && next->first >= g_busNext) {
                return 0;  // the whole space was searched
            }
            at = next->first + next->second;
            continue;
        }
        g_busRanges[at] = bytes;
        g_busNext = at + bytes;
        return at;
    }
}

void GiveBusRange(ULONG bus) { g_busRanges.erase(bus & ~(kPage - 1)); }

// The bus address of length bytes at p, on a range of its own; 0 when the
// space is full.
ULONG MapBus(const void* p, ULONG length)
{
    const ULONG offset = BYTE_OFFSET(p);
    if (length > kBusEnd - kPage) {
        return 0;
    }
    const ULONG base = TakeBusRange((offset + length + kPage - 1) & ~(kPage - 1));
    return base == 0 ? 0 : base + offset;
}
#else
ULONG BusOf(const void* p) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(p)) ^ kBusFlip; }

void GiveBusRange(ULONG) {}
#endif

void EndWindows(MapBlock* block)
{
    for (const Window& w : block->windows) {
        GiveBusRange(w.bus);
        auto [first, last] = g_windows.equal_range(w.bus);
        for (auto it = first; it != last; ++it) {
            if (it->second.length == w.length && it->second.virtualAddress == w.virtualAddress) {
                g_windows.erase(it);
                break;
            }
        }
    }
    block->windows.clear();
    if (g_windows.empty()) {
        g_longestWindow = 0;
    }
}

void FreeBlock(MapBlock* block)
{
    if (block != nullptr && g_blocks.erase(block) != 0) {
        EndWindows(block);
        delete block;
    }
}

PVOID Resolve(const Window& w, ULONG bus, ULONG length)
{
    if (bus < w.bus || bus - w.bus >= w.length || length > w.length - (bus - w.bus)) {
        return nullptr;
    }
    return static_cast<UCHAR*>(w.virtualAddress) + (bus - w.bus);
}

// Gives the free adapter to the next waiting request. Call with g_lock held.
void RunWaiters(PADAPTER_OBJECT adapter)
{
    while (!adapter->busy && !adapter->waiting.empty()) {
        Waiter w = adapter->waiting.front();
        adapter->waiting.pop_front();
        auto* block = new (std::nothrow) MapBlock{adapter, w.count, {}};
        if (block == nullptr) {
            DbgPrint("HAL: no memory for map registers; a channel request is dropped\n");
            continue;
        }
        g_blocks.insert(block);
        adapter->busy = true;
        IO_ALLOCATION_ACTION action =
            w.routine(w.device, w.device != nullptr ? w.device->CurrentIrp : nullptr, block, w.context);
        switch (action) {
        case KeepObject:
            adapter->channelBlock = block;
            break;
        case DeallocateObject:
            FreeBlock(block);
            adapter->busy = false;
            break;
        default:  // DeallocateObjectKeepRegisters: the caller frees them
            adapter->busy = false;
            break;
        }
    }
}

}  // namespace

NTKERNELAPI PADAPTER_OBJECT NTAPI HalGetAdapter(PDEVICE_DESCRIPTION DeviceDescription, PULONG NumberOfMapRegisters)
{
    if (DeviceDescription == nullptr || NumberOfMapRegisters == nullptr ||
        DeviceDescription->Version > DEVICE_DESCRIPTION_VERSION1) {
        return nullptr;
    }
    const DEVICE_DESCRIPTION& d = *DeviceDescription;
    if (d.InterfaceType != Isa && d.InterfaceType != Eisa && d.InterfaceType != PCIBus && d.InterfaceType != Internal) {
        return nullptr;
    }
    bool system = !d.Master;
    if (system && (d.DmaChannel > 7 || d.DmaChannel == 4)) {
        return nullptr;
    }
    ULONG registers = d.MaximumLength / kPage + 1;
    if (d.MaximumLength % kPage != 0) {
        ++registers;
    }
    if (system) {
        ULONG limit = d.DmaChannel < 4 ? 16 : 32;  // 64 KiB / 128 KiB transfers
        registers = std::min(registers, limit);
    }
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    PADAPTER_OBJECT adapter;
    if (system && g_channels[d.DmaChannel] != nullptr) {
        adapter = g_channels[d.DmaChannel];
    } else {
        auto made = std::unique_ptr<ADAPTER_OBJECT>(tvke::NewPoolObject<ADAPTER_OBJECT>());
        if (!made) {
            return nullptr;
        }
        adapter = made.get();
        g_adapters.push_back(std::move(made));
        if (system) {
            g_channels[d.DmaChannel] = adapter;
        }
    }
    adapter->description = d;
    adapter->mapRegisters = registers;
    *NumberOfMapRegisters = registers;
    return adapter;
}

NTKERNELAPI PVOID NTAPI HalAllocateCommonBuffer(PADAPTER_OBJECT AdapterObject, ULONG Length,
                                                PPHYSICAL_ADDRESS LogicalAddress, BOOLEAN CacheEnabled)
{
    if (AdapterObject == nullptr || LogicalAddress == nullptr || Length == 0 || Length > 0x7FFFF000) {
        return nullptr;
    }
    ULONG size = (Length + kPage - 1) & ~(kPage - 1);
    // The low-resources simulation refuses as the host does.
    const bool granted = TvHostMemoryGranted() != 0;
#if defined(TV_NATIVE)
    void* buffer = nullptr;
    if (!granted || posix_memalign(&buffer, kPage, size) != 0) {
        TvHostMemoryRefused(TvHostCommonBuffer, size, nullptr, !granted);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    const ULONG bus = MapBus(buffer, size);
    if (bus == 0) {
        std::free(buffer);
        return nullptr;
    }
#else
    // A buffer whose bus range would run over the flip boundary is replaced.
    std::vector<void*> rejected;
    void* buffer = nullptr;
    for (int attempt = 0; attempt < 4 && buffer == nullptr; ++attempt) {
        void* p = nullptr;
        if (!granted || posix_memalign(&p, kPage, size) != 0) {
            break;
        }
        ULONG start = BusOf(p);
        if (start + size - 1 < start) {
            rejected.push_back(p);
        } else {
            buffer = p;
        }
    }
    for (void* p : rejected) {
        std::free(p);
    }
    if (buffer == nullptr) {
        TvHostMemoryRefused(TvHostCommonBuffer, size, nullptr, !granted);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    const ULONG bus = BusOf(buffer);
#endif
    g_common[bus] = Window{bus, size, buffer};
    LogicalAddress->QuadPart = bus;
    return buffer;
}

NTKERNELAPI VOID NTAPI HalFreeCommonBuffer(PADAPTER_OBJECT AdapterObject, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                                           PVOID VirtualAddress, BOOLEAN CacheEnabled)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    auto it = g_common.find(static_cast<ULONG>(LogicalAddress.QuadPart));
    if (VirtualAddress == nullptr || it == g_common.end() || it->second.virtualAddress != VirtualAddress ||
        LogicalAddress.HighPart != 0) {
        DbgPrint("HAL: HalFreeCommonBuffer of a buffer that is not allocated (%p)\n", VirtualAddress);
        return;
    }
    GiveBusRange(it->first);
    g_common.erase(it);
    std::free(VirtualAddress);
}

NTKERNELAPI NTSTATUS NTAPI IoAllocateAdapterChannel(PADAPTER_OBJECT AdapterObject, PDEVICE_OBJECT DeviceObject,
                                                    ULONG NumberOfMapRegisters, PDRIVER_CONTROL ExecutionRoutine,
                                                    PVOID Context)
{
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
        KeBugCheckEx(IRQL_NOT_GREATER_OR_EQUAL, KeGetCurrentIrql(), DISPATCH_LEVEL, 0,
                     reinterpret_cast<ULONG_PTR>(AdapterObject));
    }
    if (AdapterObject == nullptr || ExecutionRoutine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    if (NumberOfMapRegisters > AdapterObject->mapRegisters) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    AdapterObject->waiting.push_back(Waiter{DeviceObject, NumberOfMapRegisters, ExecutionRoutine, Context});
    RunWaiters(AdapterObject);
    return STATUS_SUCCESS;
}

NTKERNELAPI VOID NTAPI IoFreeAdapterChannel(PADAPTER_OBJECT AdapterObject)
{
    if (AdapterObject == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    FreeBlock(AdapterObject->channelBlock);
    AdapterObject->channelBlock = nullptr;
    AdapterObject->busy = false;
    RunWaiters(AdapterObject);
}

NTKERNELAPI ULONG TvHalMapRegisterBlocks(void)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    return ULONG(g_blocks.size());
}

NTKERNELAPI VOID NTAPI IoFreeMapRegisters(PADAPTER_OBJECT AdapterObject, PVOID MapRegisterBase,
                                          ULONG NumberOfMapRegisters)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    auto* block = static_cast<MapBlock*>(MapRegisterBase);
    if (g_blocks.count(block) == 0 || block->adapter != AdapterObject || block == AdapterObject->channelBlock) {
        DbgPrint("HAL: IoFreeMapRegisters of registers that are not allocated (%p)\n", MapRegisterBase);
        return;
    }
    FreeBlock(block);
}

NTKERNELAPI PHYSICAL_ADDRESS NTAPI IoMapTransfer(PADAPTER_OBJECT AdapterObject, PMDL Mdl, PVOID MapRegisterBase,
                                                 PVOID CurrentVa, PULONG Length, BOOLEAN WriteToDevice)
{
    PHYSICAL_ADDRESS result;
    result.QuadPart = 0;
    if (Length == nullptr) {
        return result;
    }
    ULONG wanted = *Length;
    *Length = 0;
    if (AdapterObject == nullptr || Mdl == nullptr) {
        return result;
    }
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    auto* block = static_cast<MapBlock*>(MapRegisterBase);
    if (g_blocks.count(block) == 0 || block->adapter != AdapterObject) {
        return result;
    }
    auto start = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(Mdl));
    auto current = reinterpret_cast<ULONG_PTR>(CurrentVa);
    ULONG count = MmGetMdlByteCount(Mdl);
    if (current < start || current - start >= count) {
        return result;
    }
    ULONG length = std::min<ULONG>(wanted, count - static_cast<ULONG>(current - start));
    if (block->count > 0) {
        // Register i maps page i of the buffer, counted from the MDL's first page.
        ULONG page = static_cast<ULONG>((current & ~ULONG_PTR{kPage - 1}) - (start & ~ULONG_PTR{kPage - 1})) / kPage;
        length = page >= block->count ? 0 : std::min(length, (block->count - page) * kPage - BYTE_OFFSET(current));
    }
    if (length == 0) {
        return result;
    }
#if defined(TV_NATIVE)
    const ULONG bus = MapBus(CurrentVa, length);
    if (bus == 0) {
        return result;
    }
#else
    ULONG bus = BusOf(CurrentVa);
    if (bus + length - 1 < bus) {
        length = 0 - bus;  // stop at the flip boundary
    }
#endif
    AddWindow(block, Window{bus, length, CurrentVa});
    if (!AdapterObject->description.Master) {
        AdapterObject->counter = length;
    }
    *Length = length;
    result.QuadPart = bus;
    return result;
}

NTKERNELAPI BOOLEAN NTAPI IoFlushAdapterBuffers(PADAPTER_OBJECT AdapterObject, PMDL Mdl, PVOID MapRegisterBase,
                                                PVOID CurrentVa, ULONG Length, BOOLEAN WriteToDevice)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    auto* block = static_cast<MapBlock*>(MapRegisterBase);
    if (g_blocks.count(block) != 0) {
        EndWindows(block);
    }
    return TRUE;
}

NTKERNELAPI ULONG NTAPI HalReadDmaCounter(PADAPTER_OBJECT AdapterObject)
{
    if (AdapterObject == nullptr) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    return AdapterObject->description.Master ? 0 : AdapterObject->counter;
}

NTKERNELAPI VOID TvHalSetDmaCounter(PADAPTER_OBJECT AdapterObject, ULONG Count)
{
    if (AdapterObject != nullptr) {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        AdapterObject->counter = Count;
    }
}

NTKERNELAPI PVOID TvHalBusToVirtual(PHYSICAL_ADDRESS BusAddress, ULONG Length)
{
    if (BusAddress.HighPart != 0 || Length == 0) {
        return nullptr;
    }
    ULONG bus = BusAddress.LowPart;
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    auto it = g_common.upper_bound(bus);
    if (it != g_common.begin()) {
        if (PVOID p = Resolve(std::prev(it)->second, bus, Length)) {
            return p;
        }
    }
    // Windows that hold the address start at most the longest window's
    // length below it; each that does maps it to the same memory.
    for (auto w = g_windows.upper_bound(bus); w != g_windows.begin();) {
        --w;
        if (bus - w->first >= g_longestWindow) {
            break;
        }
        if (PVOID p = Resolve(w->second, bus, Length)) {
            return p;
        }
    }
    return nullptr;
}
