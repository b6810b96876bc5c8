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

// A spin lock handle: raises to LockIrql and remembers the holder's level.
struct _SPIN_LOCK {
    LONG Lock;
    KIRQL OwnerIrql;
    KIRQL LockIrql;
};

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

} // namespace

// One heap: three lookaside lists of 1, 2 and 4 KB entries and the pool
// behind them for larger blocks.
template <class List>
struct HeapLists {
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
    if (size == 0 || size > 0xFFFFFFFFul - HEAP_HEADER) return nullptr;
    ULONG total = size + HEAP_HEADER;
    int list = SizeClass(total);
    void* block = list >= 0 ? heap.take(heap.lists[list]) : ExAllocatePoolWithTag(heap.pool, total, TV_TAG_DDK);
    if (block == nullptr) return nullptr;
    *static_cast<ULONG*>(block) = total;
    return static_cast<UCHAR*>(block) + HEAP_HEADER;
}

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

} // namespace

// ---------------------------------------------------------------------------
// Object

ITvUnknown* CNTSys::CreateSystemObject(IasOSSrv*)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return nullptr;
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(CNTSys), TV_TAG_OBJECT);
    if (memory == nullptr) return nullptr;
    RtlZeroMemory(memory, sizeof(CNTSys));
    return reinterpret_cast<ITvUnknown*>(static_cast<ITvAggregatable*>(new (memory) CNTSys()));
}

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

HRESULT CNTSys::NondelegatingQueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    bool self = iid == IID_ITvUnknown || iid == IID_IasSystem || iid == IID_IasSystem2 ||
                (iid == IID_IRegistryPatch && m_EnableRegistryPatch);
    if (self) {
        *out = static_cast<IasSystem2*>(this);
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

ULONG CNTSys::NondelegatingAddRef() { return ULONG(::InterlockedIncrement(&m_lRefCount)); }

ULONG CNTSys::NondelegatingRelease()
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return ULONG(m_lRefCount);
    LONG n = ::InterlockedDecrement(&m_lRefCount);
    if (n != 0) return ULONG(n);
    m_lRefCount = 1;
    this->~CNTSys();
    ExFreePool(this);
    return 0;
}

HRESULT CNTSys::Init(ITvUnknown* outer)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return E_FAIL;
    if (outer != nullptr) m_UnknownOuter = outer;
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
            m_PowerMonitor = monitor;
            m_PowerMonitor->RegisterCallback(&CNTSys::PowerMonitorCallback, this, FALSE);
            return;
        }
        monitor->Release();
    }
    DbgPrint("[CNTSys::_InitializePowerMonitor] - new PowerMonitor() failed with status 0x%lx\n", (unsigned long)status);
}

VOID NTAPI CNTSys::PowerMonitorCallback(PVOID context, PVOID action, PVOID)
{
    static_cast<CNTSys*>(context)->m_PowerAction = ULONG(reinterpret_cast<ULONG_PTR>(action));
}

HeapLists<PAGED_LOOKASIDE_LIST> CNTSys::PagedHeap()
{
    return {{&m_HeapLookasideListHdr1K, &m_HeapLookasideListHdr2K, &m_HeapLookasideListHdr4K},
            PagedPool, ExAllocateFromPagedLookasideList, ExFreeToPagedLookasideList};
}

HeapLists<NPAGED_LOOKASIDE_LIST> CNTSys::LockedHeap()
{
    return {{&m_LockedHeapLookasideListHdr1K, &m_LockedHeapLookasideListHdr2K, &m_LockedHeapLookasideListHdr4K},
            NonPagedPool, ExAllocateFromNPagedLookasideList, ExFreeToNPagedLookasideList};
}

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

HRESULT CNTSys::LockedHeapFree(void* block)
{
    if (block == nullptr) return E_POINTER;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    HeapGive(LockedHeap(), block);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Spin locks (raising to DISPATCH_LEVEL) and interlocked counts

HRESULT CNTSys::CreateSpinLock(void** lock, ITvDevice*)
{
    if (lock == nullptr) return E_POINTER;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    auto* handle = static_cast<_SPIN_LOCK*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_SPIN_LOCK), TV_TAG_DDK));
    if (handle == nullptr) return E_OUTOFMEMORY;
    handle->Lock = 0;
    handle->OwnerIrql = PASSIVE_LEVEL;
    handle->LockIrql = DISPATCH_LEVEL;
    *lock = handle;
    return S_OK;
}

HRESULT CNTSys::DestroySpinLock(void* lock)
{
    if (lock == nullptr) return E_HANDLE;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    ExFreePool(lock);
    return S_OK;
}

HRESULT CNTSys::AcquireSpinLock(void* lock)
{
    if (lock == nullptr) return E_HANDLE;
    auto* handle = static_cast<_SPIN_LOCK*>(lock);
    if (KeGetCurrentIrql() > handle->LockIrql) return TV_E_WRONG_IRQL;
    KIRQL old;
    KeRaiseIrql(handle->LockIrql, &old);
    while (::InterlockedExchange(&handle->Lock, 1) != 0) {
    }
    handle->OwnerIrql = old;
    return S_OK;
}

HRESULT CNTSys::ReleaseSpinLock(void* lock)
{
    if (lock == nullptr) return E_HANDLE;
    auto* handle = static_cast<_SPIN_LOCK*>(lock);
    KIRQL old = handle->OwnerIrql;
    ::InterlockedExchange(&handle->Lock, 0);
    KeLowerIrql(old);
    return S_OK;
}

LONG CNTSys::InterlockedIncrement(LONG* p) { return ::InterlockedIncrement(p); }
LONG CNTSys::InterlockedDecrement(LONG* p) { return ::InterlockedDecrement(p); }

// ---------------------------------------------------------------------------
// Math: the C library's functions.

double CNTSys::acos(double x) { return std::acos(x); }
double CNTSys::asin(double x) { return std::asin(x); }
double CNTSys::atan(double x) { return std::atan(x); }
double CNTSys::atan2(double y, double x) { return std::atan2(y, x); }
double CNTSys::cos(double x) { return std::cos(x); }
double CNTSys::cosh(double x) { return std::cosh(x); }
double CNTSys::exp(double x) { return std::exp(x); }
double CNTSys::fabs(double x) { return std::fabs(x); }
double CNTSys::fmod(double x, double y) { return std::fmod(x, y); }
double CNTSys::log(double x) { return std::log(x); }
double CNTSys::log10(double x) { return std::log10(x); }
double CNTSys::pow(double x, double y) { return std::pow(x, y); }
double CNTSys::sin(double x) { return std::sin(x); }
double CNTSys::sinh(double x) { return std::sinh(x); }
double CNTSys::tan(double x) { return std::tan(x); }
double CNTSys::tanh(double x) { return std::tanh(x); }
double CNTSys::sqrt(double x) { return std::sqrt(x); }
double CNTSys::ceil(double x) { return std::ceil(x); }
double CNTSys::floor(double x) { return std::floor(x); }
double CNTSys::frexp(double x, int* exponent) { return std::frexp(x, exponent); }
double CNTSys::ldexp(double x, int exponent) { return std::ldexp(x, exponent); }
double CNTSys::modf(double x, double* whole) { return std::modf(x, whole); }
double CNTSys::GetHugeNum() { return HUGE_VAL; }
int CNTSys::finite(double x) { return std::isfinite(x) ? 1 : 0; }
int CNTSys::isnan(double x) { return std::isnan(x) ? 1 : 0; }

// ---------------------------------------------------------------------------
// Operations of the layer that are not built yet: they fail with E_NOTIMPL
// (or give a null result).

#define TV_NOT_BUILT { return E_NOTIMPL; }
#define TV_NULL_RESULT { return 0; }

HRESULT CNTSys::PostBootInit() TV_NOT_BUILT
HRESULT CNTSys::GetSystemTime(ULONG*) TV_NOT_BUILT
HRESULT CNTSys::CreateTimeout(void**) TV_NOT_BUILT
HRESULT CNTSys::DestroyTimeout(void*) TV_NOT_BUILT
HRESULT CNTSys::ScheduleTimeout(void*, TVDEFERREDROUTINE, void*, ULONG) TV_NOT_BUILT
HRESULT CNTSys::CreateInterruptTimeout(void**) TV_NOT_BUILT
HRESULT CNTSys::DestroyInterruptTimeout(void*) TV_NOT_BUILT
HRESULT CNTSys::ScheduleInterruptTimeout(void*, TVDEFERREDROUTINE, void*, ULONG) TV_NOT_BUILT
HRESULT CNTSys::CreateDpc(void**) TV_NOT_BUILT
HRESULT CNTSys::DestroyDpc(void*) TV_NOT_BUILT
HRESULT CNTSys::ScheduleDpc(void*, TVDEFERREDROUTINE, void*) TV_NOT_BUILT
HRESULT CNTSys::RegisterInterrupt(void**, IInterruptSync*, TVINTERRUPTROUTINE, void*) TV_NOT_BUILT
HRESULT CNTSys::UnregisterInterrupt(void*) TV_NOT_BUILT
HRESULT CNTSys::StartInterrupt(void*) TV_NOT_BUILT
HRESULT CNTSys::StopInterrupt(void*) TV_NOT_BUILT
HRESULT CNTSys::AckInterrupt(void*) TV_NOT_BUILT
HRESULT CNTSys::GetHardwareInfo(void*, _stHardwareInfo*) TV_NOT_BUILT
void* CNTSys::AllocPages(ULONG, ULONG) TV_NULL_RESULT
void* CNTSys::AllocContiguousPages(ULONG, ITvDevice*) TV_NULL_RESULT
HRESULT CNTSys::FreePages(void*) TV_NOT_BUILT
HRESULT CNTSys::LockPages(void*) TV_NOT_BUILT
HRESULT CNTSys::UnlockPages(void*) TV_NOT_BUILT
void* CNTSys::GetPageVirtAddr(void*) TV_NULL_RESULT
void* CNTSys::GetPageUserModeVirtAddr(void*) TV_NULL_RESULT
ULONG CNTSys::GetPagePhysAddr(void*, ULONG) TV_NULL_RESULT
ULONG CNTSys::GetPageBusAddr(void*, ULONG, ITvDevice*) TV_NULL_RESULT
ULONG CNTSys::GetPageRangeSize(void*) TV_NULL_RESULT
void CNTSys::FlushPageCache(void*, ULONG) {}
HRESULT CNTSys::MapFlat16BitPointer(ULONG, ULONG*) TV_NOT_BUILT
HRESULT CNTSys::CreateMutex(void**) TV_NOT_BUILT
HRESULT CNTSys::AcquireMutex(void*) TV_NOT_BUILT
HRESULT CNTSys::ReleaseMutex(void*) TV_NOT_BUILT
HRESULT CNTSys::WaitMutex(void*) TV_NOT_BUILT
HRESULT CNTSys::DeleteMutex(void*) TV_NOT_BUILT
HRESULT CNTSys::CreateSemaphore(void**, ULONG) TV_NOT_BUILT
HRESULT CNTSys::WaitSemaphore(void*) TV_NOT_BUILT
HRESULT CNTSys::SignalSemaphore(void*) TV_NOT_BUILT
HRESULT CNTSys::DestroySemaphore(void*) TV_NOT_BUILT
HRESULT CNTSys::OpenCreateFile(USHORT, TVCHAR*, void**) TV_NOT_BUILT
HRESULT CNTSys::GetFileSize(ULONG*, void*) TV_NOT_BUILT
HRESULT CNTSys::WriteFile(ULONG, ULONG, const BYTE*, void*, ULONG*) TV_NOT_BUILT
HRESULT CNTSys::ReadFile(ULONG, ULONG, BYTE*, void*, ULONG*) TV_NOT_BUILT
HRESULT CNTSys::CloseFile(void*) TV_NOT_BUILT
ULONG CNTSys::GetPathLength(TVCHAR*) TV_NULL_RESULT
BOOL CNTSys::IsFullPath(TVCHAR*) TV_NULL_RESULT
BOOL CNTSys::ArePathsIdentical(TVCHAR*, TVCHAR*) TV_NULL_RESULT
TVCHAR* CNTSys::GetSystemStylePathName(TVCHAR*, ULONG*) TV_NULL_RESULT
HRESULT CNTSys::GetDriverDataDirectory(TVCHAR*, ULONG) TV_NOT_BUILT
HRESULT CNTSys::GetDriverPreferenceDirectory(TVCHAR*, ULONG) TV_NOT_BUILT
TVCHAR CNTSys::GetPathDelimiter() { return TVCHAR('\\'); }
BOOL CNTSys::IsFileSystemCaseSensitive() { return FALSE; }
BOOL CNTSys::IsFileSystemWideChar() { return TRUE; }
HRESULT CNTSys::ASCIIPathToWideChar(WCHAR*, const char*, ULONG*, BOOL) TV_NOT_BUILT
HRESULT CNTSys::WideCharPathtoASCII(char*, const WCHAR*, ULONG*, BOOL) TV_NOT_BUILT
HRESULT CNTSys::ASCIIPathToTVPATH(TVCHAR*, const char*, ULONG*, BOOL) TV_NOT_BUILT
HRESULT CNTSys::WideCharPathToTVPATH(TVCHAR*, const WCHAR*, ULONG*, BOOL) TV_NOT_BUILT
HRESULT CNTSys::GetFPUBufSize(ULONG*) TV_NOT_BUILT
HRESULT CNTSys::SaveFPU(void*) TV_NOT_BUILT
HRESULT CNTSys::RestoreFPU(void*) TV_NOT_BUILT
HRESULT CNTSys::OpenKey(void*, TVCHAR*, void**) TV_NOT_BUILT
HRESULT CNTSys::EnumKey(void*, ULONG, TVCHAR*, ULONG) TV_NOT_BUILT
HRESULT CNTSys::EnumValue(void*, ULONG, TVCHAR*, ULONG*, ISYSASSET_TYPE*, void*, ULONG*) TV_NOT_BUILT
HRESULT CNTSys::QueryValue(void*, TVCHAR*, ISYSASSET_TYPE*, void*, ULONG*) TV_NOT_BUILT
HRESULT CNTSys::CloseKey(void*) TV_NOT_BUILT
HRESULT CNTSys::CreateKey(void*, TVCHAR*, void**) TV_NOT_BUILT
HRESULT CNTSys::SetValue(void*, TVCHAR*, ISYSASSET_TYPE, void*, ULONG) TV_NOT_BUILT
HRESULT CNTSys::LoadModule(TVCHAR*, void**) TV_NOT_BUILT
HRESULT CNTSys::UnloadModule(void*) TV_NOT_BUILT
HRESULT CNTSys::GetProcAddress(void*, char*, void**) TV_NOT_BUILT
void* CNTSys::DisableAllInterrupts() TV_NULL_RESULT
void CNTSys::EnableAllInterrupts(void*) {}
HRESULT CNTSys::GetHardwareInfo2(void*, _stHardwareInfo2*) TV_NOT_BUILT
HRESULT CNTSys::LoadDriver(REFCLSID, FEATURESCALE) TV_NOT_BUILT
HRESULT CNTSys::UnloadDriver(REFCLSID) TV_NOT_BUILT

static_assert(sizeof(CNTSys) == 856, "CNTSys is 856 bytes");
