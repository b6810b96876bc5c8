/*
 * Builds the reference-counted kernel object for system services, reads its feature switches from
 * the service key, and serves two size-classed heaps, one paged and one nonpaged.
 * CreateSystemObject allocates the object, then Init sets up the optional helpers and the
 * lookaside lists. Init has to run before either heap is used, before PostBootInit consults the
 * registry patch switch, and before the last release, because the destructor deletes the lists
 * unconditionally. QueryInterface, AddRef and Release go through m_UnknownOuter, which is the
 * object itself unless Init is given an outer one; the non-delegating methods do the counting.
 */
#include "system.h"

#include <cmath>
#include <new>

#include "ipoolallocator.h"
#include "ipowermonitor.h"
#include "poolalloc.h"
#include "powermon.h"
#include "tvnew.h"

namespace {

const ULONG TAG_LOOKASIDE = TV_POOL_TAG('U', 'L', 'H', 'P');

// Reads a 32-bit value of the service key; 0 when the key or value is missing.
ULONG ReadServiceSwitch(PCWSTR name)
{
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, TVOSSNT_SERVICE_KEY);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return 0;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    // Room for the header plus one ULONG. A longer value makes the query return a buffer-overflow
    // status, which NT_SUCCESS rejects, so it reads as 0, just like a value of another type.
    alignas(8) UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    ULONG returned = 0;
    ULONG value = 0;
    if (NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, sizeof(buffer), &returned)) &&
        info->Type == REG_DWORD && info->DataLength == sizeof(ULONG))
        RtlCopyMemory(&value, info->Data, sizeof(value));
    ZwClose(key);
    return value;
}

// Heap blocks carry their total size (requested + 4) in the word in front.
const ULONG HEAP_HEADER = sizeof(ULONG);

}  // namespace

// One heap: three lookaside lists of 1, 2 and 4 KB entries and the pool
// behind them for larger blocks.
template <class List>
struct HeapLists {
    // SizeClass yields the index used here, so the order must stay 1, 2, 4 KB, matching the entry
    // sizes in InitializeHeaps.
    List* lists[3];
    POOL_TYPE pool;
    PVOID(NTAPI* take)(List*);
    VOID(NTAPI* give)(List*, PVOID);
};

namespace {

// The list for a block of total bytes, or -1 for the pool.
int SizeClass(ULONG total) { return total <= 1024 ? 0 : total <= 2048 ? 1 : total <= 4096 ? 2 : -1; }

template <class List>
void* HeapTake(const HeapLists<List>& heap, ULONG size)
{
    // The second test keeps the sum below from wrapping: 0xFFFFFFFB is the largest size that
    // passes, giving a total of 0xFFFFFFFF.
    if (size == 0 || size > 0xFFFFFFFFul - HEAP_HEADER) return nullptr;
    ULONG total = size + HEAP_HEADER;
    // The header counts toward the class: 1020 bytes make 1024 and use the first list, 1021 make
    // 1025 and use the second, and 4093 make 4097 and go to the pool.
    int list = SizeClass(total);
    void* block = list >= 0 ? heap.take(heap.lists[list]) : ExAllocatePoolWithTag(heap.pool, total, TV_TAG_DDK);
    if (block == nullptr) return nullptr;
    *static_cast<ULONG*>(block) = total;
    return static_cast<UCHAR*>(block) + HEAP_HEADER;
}

// block must come from HeapTake on the same heap. The total stored in front of it selects the list
// or the pool again, so overwriting that word would send the block to the wrong place.
template <class List>
void HeapGive(const HeapLists<List>& heap, void* block)
{
    void* start = static_cast<UCHAR*>(block) - HEAP_HEADER;
    int list = SizeClass(*static_cast<ULONG*>(start));
    if (list >= 0)
        heap.give(heap.lists[list], start);
    else
        ExFreePool(start);
}

}  // namespace

// ---------------------------------------------------------------------------
// Object

ITvUnknown* CNTSys::CreateSystemObject(IasOSSrv*)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return nullptr;
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(CNTSys), TV_TAG_OBJECT);
    if (memory == nullptr) return nullptr;
    // The constructor's initialiser list sets only two members, so the block is cleared beforehand
    // for the rest.
    RtlZeroMemory(memory, sizeof(CNTSys));
    return reinterpret_cast<ITvUnknown*>(static_cast<ITvAggregatable*>(new (memory) CNTSys()));
}

// Until Init stores an outer object, delegating calls come back to this one. The cast relies on
// ITvAggregatable's non-delegating methods occupying the same vtable slots as the three methods of
// ITvUnknown.
CNTSys::CNTSys() : m_lRefCount(1), m_UnknownOuter(reinterpret_cast<ITvUnknown*>(static_cast<ITvAggregatable*>(this))) {}

CNTSys::~CNTSys()
{
    if (m_PagedPoolAllocator != nullptr) m_PagedPoolAllocator->Release();
    if (m_NonPagedPoolAllocator != nullptr) m_NonPagedPoolAllocator->Release();
    if (m_PowerMonitor != nullptr) m_PowerMonitor->Release();
    m_PagedPoolAllocator = nullptr;
    m_NonPagedPoolAllocator = nullptr;
    m_PowerMonitor = nullptr;
    ExDeletePagedLookasideList(&m_HeapLookasideListHdr1K);
    ExDeletePagedLookasideList(&m_HeapLookasideListHdr2K);
    ExDeletePagedLookasideList(&m_HeapLookasideListHdr4K);
    ExDeleteNPagedLookasideList(&m_LockedHeapLookasideListHdr1K);
    ExDeleteNPagedLookasideList(&m_LockedHeapLookasideListHdr2K);
    ExDeleteNPagedLookasideList(&m_LockedHeapLookasideListHdr4K);
}

HRESULT CNTSys::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    bool self = iid == IID_ITvUnknown || iid == IID_IasSystem || iid == IID_IasSystem2 ||
                (iid == IID_IRegistryPatch && m_EnableRegistryPatch);
    if (self) {
        *out = static_cast<IasSystem2*>(this);
        // With no outer object the count is raised directly; otherwise the outer object's count is
        // raised, since Release on the returned pointer delegates there.
        if (m_UnknownOuter == reinterpret_cast<ITvUnknown*>(static_cast<ITvAggregatable*>(this)))
            NondelegatingAddRef();
        else
            AddRef();
        return S_OK;
    }
    IUnknown* inner = nullptr;
    if (iid == IID_INonPagedPoolAllocator)
        inner = m_NonPagedPoolAllocator;
    else if (iid == IID_IPagedPoolAllocator)
        inner = m_PagedPoolAllocator;
    else if (iid == IID_IPowerMonitor)
        inner = m_PowerMonitor;
    else
        return E_NOINTERFACE;
    if (inner == nullptr) return E_NOINTERFACE;
    return inner->QueryInterface(iid, out);
}

// The leading :: picks the system's function; without it the name would resolve to this class's
// member of the same name.
ULONG CNTSys::NondelegatingAddRef() { return ULONG(::InterlockedIncrement(&m_lRefCount)); }

ULONG CNTSys::NondelegatingRelease()
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return ULONG(m_lRefCount);
    LONG n = ::InterlockedDecrement(&m_lRefCount);
    if (n != 0) return ULONG(n);
    // A count of 1 during destruction keeps a nested AddRef and Release pair from reaching 0 again
    // and destroying the object twice.
    m_lRefCount = 1;
    this->~CNTSys();
    ExFreePool(this);
    return 0;
}

HRESULT CNTSys::Init(ITvUnknown* outer)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return E_FAIL;
    if (outer != nullptr) m_UnknownOuter = outer;
    // Failures in the optional parts are not passed on: the helper stays null and Init still
    // returns S_OK. Init is meant for one call, as a second would overwrite the helper pointers
    // and reinitialise the lists.
    InitializeRegistryPatch();
    InitializePoolAllocators();
    InitializePowerMonitor();
    m_EnableFpuOverride = ReadServiceSwitch(u"EnableFpuOverride") != 0;
    InitializeHeaps();
    return S_OK;
}

HRESULT CNTSys::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    return m_UnknownOuter->QueryInterface(iid, out);
}

ULONG CNTSys::AddRef() { return m_UnknownOuter->AddRef(); }
ULONG CNTSys::Release() { return m_UnknownOuter->Release(); }

void CNTSys::InitializeRegistryPatch()
{
    m_EnableRegistryPatch = ReadServiceSwitch(u"EnableRegistryPatch") != 0;
    if (!m_EnableRegistryPatch) return;
    static const WCHAR journal[] = u"\\12FLOZ35.5mL";
    static const WCHAR fallback[] = u"\\SystemRoot\\system32\\12FLOZ35.5mL";
    const ULONG capacity = sizeof(m_RegistryPatchFileName) / sizeof(WCHAR);
    ULONG n = 0;
    if (GetDriverDataDirectory(m_RegistryPatchFileName, sizeof(m_RegistryPatchFileName)) >= 0) {
        while (n < capacity && m_RegistryPatchFileName[n] != 0) ++n;
        // The size of journal includes its terminator, so a 20-character directory needs 20 + 14 =
        // 34 characters. A directory that fills the buffer without a terminator leaves n equal to
        // capacity, fails this test and gets the fallback.
        if (n + sizeof(journal) / sizeof(WCHAR) <= capacity) {
            for (ULONG i = 0; i < sizeof(journal) / sizeof(WCHAR); ++i) m_RegistryPatchFileName[n + i] = journal[i];
            return;
        }
    }
    for (ULONG i = 0; i < sizeof(fallback) / sizeof(WCHAR); ++i) m_RegistryPatchFileName[i] = fallback[i];
}

void CNTSys::InitializePoolAllocators()
{
    if (ReadServiceSwitch(u"UseFastPoolAllocator") == 0) return;
    struct {
        IPoolAllocator** field;
        POOL_TYPE blocks;
    } const allocators[] = {{&m_NonPagedPoolAllocator, NonPagedPool}, {&m_PagedPoolAllocator, PagedPool}};
    // Both allocator objects live in nonpaged pool; only the pool type given to their Init
    // differs. A failure leaves that field null, so NonDelegatingQueryInterface answers
    // E_NOINTERFACE for it, and the other allocator is still tried.
    for (const auto& a : allocators) {
        IUnknown* unknown = nullptr;
        if (!NT_SUCCESS(NewPoolAllocator(&unknown, IID_IPoolAllocator, nullptr, NonPagedPool)) || unknown == nullptr)
            continue;
        auto* allocator = static_cast<IPoolAllocator*>(unknown);
        if (!NT_SUCCESS(allocator->Init(a.blocks))) {
            allocator->Release();
            continue;
        }
        *a.field = allocator;
    }
}

void CNTSys::InitializePowerMonitor()
{
    m_EnablePowerMonitor = ReadServiceSwitch(u"EnablePowerMonitor") != 0;
    if (!m_EnablePowerMonitor) return;
    IUnknown* unknown = nullptr;
    NTSTATUS status = NewPowerMonitor(&unknown, IID_IPowerMonitor, nullptr, NonPagedPool);
    if (NT_SUCCESS(status)) {
        auto* monitor = static_cast<IPowerMonitor*>(unknown);
        status = monitor->Init();
        if (NT_SUCCESS(status)) {
            // The pointer is kept only once its Init has succeeded; the reference from creation
            // passes to m_PowerMonitor and is dropped in the destructor.
            m_PowerMonitor = monitor;
            m_PowerMonitor->RegisterCallback(&CNTSys::PowerMonitorCallback, this, FALSE);
            return;
        }
        monitor->Release();
    }
    DbgPrint("[CNTSys::_InitializePowerMonitor] - new PowerMonitor() failed with status 0x%lx\n",
             (unsigned long)status);
}

VOID NTAPI CNTSys::PowerMonitorCallback(PVOID context, PVOID action, PVOID)
{
    static_cast<CNTSys*>(context)->m_PowerAction = ULONG(reinterpret_cast<ULONG_PTR>(action));
}

HeapLists<PAGED_LOOKASIDE_LIST> CNTSys::PagedHeap()
{
    return {{&m_HeapLookasideListHdr1K, &m_HeapLookasideListHdr2K, &m_HeapLookasideListHdr4K},
            PagedPool,
            ExAllocateFromPagedLookasideList,
            ExFreeToPagedLookasideList};
}

HeapLists<NPAGED_LOOKASIDE_LIST> CNTSys::LockedHeap()
{
    return {{&m_LockedHeapLookasideListHdr1K, &m_LockedHeapLookasideListHdr2K, &m_LockedHeapLookasideListHdr4K},
            NonPagedPool,
            ExAllocateFromNPagedLookasideList,
            ExFreeToNPagedLookasideList};
}

// Each entry size covers the 4-byte header, so the largest requests served are 1020, 2044 and 4092
// bytes. The sizes must equal the limits in SizeClass, or a block could overrun its entry.
void CNTSys::InitializeHeaps()
{
    ExInitializePagedLookasideList(&m_HeapLookasideListHdr1K, nullptr, nullptr, 0, 1024, TAG_LOOKASIDE, 0);
    ExInitializePagedLookasideList(&m_HeapLookasideListHdr2K, nullptr, nullptr, 0, 2048, TAG_LOOKASIDE, 0);
    ExInitializePagedLookasideList(&m_HeapLookasideListHdr4K, nullptr, nullptr, 0, 4096, TAG_LOOKASIDE, 0);
    ExInitializeNPagedLookasideList(&m_LockedHeapLookasideListHdr1K, nullptr, nullptr, 0, 1024, TAG_LOOKASIDE, 0);
    ExInitializeNPagedLookasideList(&m_LockedHeapLookasideListHdr2K, nullptr, nullptr, 0, 2048, TAG_LOOKASIDE, 0);
    ExInitializeNPagedLookasideList(&m_LockedHeapLookasideListHdr4K, nullptr, nullptr, 0, 4096, TAG_LOOKASIDE, 0);
}

// ---------------------------------------------------------------------------
// Heaps

void* CNTSys::HeapAllocate(ULONG size)
{
    // Paged memory may fault, and page faults cannot be serviced at DISPATCH_LEVEL, so APC_LEVEL
    // is the ceiling for this heap.
    if (KeGetCurrentIrql() > APC_LEVEL) return nullptr;
    return HeapTake(PagedHeap(), size);
}

HRESULT CNTSys::HeapFree(void* block)
{
    if (block == nullptr) return E_POINTER;
    if (KeGetCurrentIrql() > APC_LEVEL) return TV_E_WRONG_IRQL;
    HeapGive(PagedHeap(), block);
    return S_OK;
}

void* CNTSys::LockedHeapAllocate(ULONG size)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return nullptr;
    return HeapTake(LockedHeap(), size);
}

// Only blocks from LockedHeapAllocate belong here: the header records a size but not the heap, so
// a mix-up would go unnoticed.
HRESULT CNTSys::LockedHeapFree(void* block)
{
    if (block == nullptr) return E_POINTER;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    HeapGive(LockedHeap(), block);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Interlocked counts

LONG CNTSys::InterlockedIncrement(LONG* p) { return ::InterlockedIncrement(p); }
LONG CNTSys::InterlockedDecrement(LONG* p) { return ::InterlockedDecrement(p); }

// ---------------------------------------------------------------------------
// Path and pointer conventions of this system. Flat 16-bit pointers exist
// only on Windows 9x.

HRESULT CNTSys::MapFlat16BitPointer(ULONG, ULONG*) { return E_NOTIMPL; }
TVCHAR CNTSys::GetPathDelimiter() { return TVCHAR('\\'); }
BOOL CNTSys::IsFileSystemCaseSensitive() { return FALSE; }
BOOL CNTSys::IsFileSystemWideChar() { return TRUE; }

TV_I386_ASSERT(sizeof(CNTSys) == 856, "CNTSys is 856 bytes");
