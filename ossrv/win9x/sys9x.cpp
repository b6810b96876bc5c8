// C9xSys: the object, time, timeouts, deferred calls, interrupts, locks,
// mutexes, semaphores, heaps, mathematics and the FPU.
#include "sys9x.h"

#include <cmath>
#include <cstring>
#include <new>

#include "files9x.h"
#include "pool9x.h"
#include "vmm.h"
#include "vmmmem.h"
#include "vmmtime.h"
#include "vpicd.h"

namespace {

// The one instance lives here.
alignas(C9xSys) BYTE g_instance[sizeof(C9xSys)];
// Guards the static storage: it is set once construction has fully succeeded and cleared after the
// destructor has run, so the bytes may be read as a C9xSys only while it is true.
bool g_instanceLive = false;

// Four VMM mutexes exist while the layer does. Nothing takes them: the
// layer's own acquire and release do nothing on this platform.
HMUTEX g_staticMutexes[4];

// Spin locks carry no storage; a lock is just one of these two values cast to a pointer.
// AcquireSpinLock and ReleaseSpinLock compare with kTokenPlain alone: that value makes them do
// nothing, while any other value, null included, switches interrupts.
constexpr ULONG kTokenDevice = 0xABCDEF;
constexpr ULONG kTokenPlain = 0x12345678;
// Four bytes for CR0 plus the 108 bytes that fnsave writes in 32-bit protected mode: 4 + 108 =
// 112.
constexpr ULONG kFpuBufSize = 112;

// Timeouts and deferred calls: {function, context, fired, VMM handle}.
struct TimeoutRecord {
    TVDEFERREDROUTINE function;
    void* context;
    ULONG fired;
    // Non-zero while the VMM still has the time-out pending; Schedule and DestroyTimer cancel only
    // then.
    HTIMEOUT handle;
};
static_assert(sizeof(TimeoutRecord) == 16, "a timeout record is 16 bytes");

struct DpcRecord {
    TVDEFERREDROUTINE function;
    void* context;
    ULONG fired;
    HEVENT handle;
    ULONG reserved[2];
};
static_assert(sizeof(DpcRecord) == 24, "a deferred-call record is 24 bytes");

struct InterruptRecord {
    IRQHANDLE irq;
    TVINTERRUPTROUTINE function;
    void* context;
};
static_assert(sizeof(InterruptRecord) == 12, "an interrupt record is 12 bytes");

// The memory comes straight from the VMM heap, not from the pools, and without HEAPSWAP it is
// fixed, so callbacks can touch a record at interrupt time. Zero filling matters: a zero handle
// means nothing is pending.
template <class T>
T* NewRecord()
{
    return static_cast<T*>(_HeapAllocate(sizeof(T), HEAPZEROINIT));
}

VOID TimeoutFired(VMHANDLE, DWORD, PVOID ref)
{
    auto* t = static_cast<TimeoutRecord*>(ref);
    // The handle is spent once the time-out fires. Clearing it before the call lets the routine
    // schedule the same timer again without cancelling a dead handle. Nothing reads the record
    // after the call, so the routine may also destroy the timer.
    t->handle = 0;
    t->fired = 1;
    if (t->function) t->function(t->context);
}

VOID DpcFired(VMHANDLE, PVOID ref)
{
    auto* d = static_cast<DpcRecord*>(ref);
    // Cleared before the call for the same reason as in TimeoutFired: ScheduleDpc skips queuing
    // while a handle is set, so a routine that schedules itself again would otherwise be ignored.
    d->handle = 0;
    d->fired = 1;
    if (d->function) d->function(d->context);
}

BOOL InterruptFired(IRQHANDLE, VMHANDLE, PVOID ref)
{
    auto* r = static_cast<InterruptRecord*>(ref);
    return r->function(r->context) ? TRUE : FALSE;
}

// Shared by both timer kinds. A pending time-out is cancelled first, so a timer has at most one
// outstanding: scheduling 100 ms and then 50 ms leaves only the 50 ms one. A null routine
// therefore just cancels and succeeds.
HRESULT Schedule(void* timer, TVDEFERREDROUTINE routine, void* context, ULONG ms, bool async)
{
    auto* t = static_cast<TimeoutRecord*>(timer);
    if (!t) return E_POINTER;
    if (t->handle) {
        Cancel_Time_Out(t->handle);
        t->handle = 0;
    }
    t->function = routine;
    t->context = context;
    t->fired = 0;
    if (routine) {
        // An asynchronous time-out calls back at hardware interrupt time, where only asynchronous
        // VMM services may be used; a global one calls back at event time. The record itself is
        // the reference data, so it must outlive the pending time-out.
        t->handle = async ? Set_Async_Time_Out(TimeoutFired, ms, t) : Set_Global_Time_Out(TimeoutFired, ms, t);
        if (!t->handle) return E_FAIL;
    }
    return S_OK;
}

HRESULT DestroyTimer(void* timer)
{
    auto* t = static_cast<TimeoutRecord*>(timer);
    if (!t) return E_POINTER;
    // Cancel before freeing, or TimeoutFired would later write into a freed record.
    if (t->handle) Cancel_Time_Out(t->handle);
    _HeapFree(t, 0);
    return S_OK;
}

HRESULT NewTimer(void** timer)
{
    if (!timer) return E_POINTER;
    *timer = NewRecord<TimeoutRecord>();
    return *timer ? S_OK : E_OUTOFMEMORY;
}

// The FPU state behind CR0 in a 112-byte area.
void FpuSave(void* area)
{
    // Interrupts stay off so that nothing runs between the change of CR0 and the save. On return
    // CR0 is left with the two bits cleared, so the caller can use the FPU until FpuRestore puts
    // the old value back.
    const BOOL enabled = Tv9xDisableInterrupts();
    auto* bytes = static_cast<BYTE*>(area);
    const DWORD cr0 = Tv9xReadCR0();
    std::memcpy(bytes, &cr0, 4);
    // The mask clears bits 2 and 3, EM and TS. With either set, fnsave would trap instead of
    // storing the state, so this must come before it; the original value is already in the area.
    Tv9xWriteCR0(cr0 & 0xFFFFFFF3UL);
    asm volatile("fwait\n\tfnsave %0" : "=m"(*reinterpret_cast<BYTE(*)[108]>(bytes + 4)));
    Tv9xRestoreInterrupts(enabled);
}

void FpuRestore(void* area)
{
    const BOOL enabled = Tv9xDisableInterrupts();
    auto* bytes = static_cast<BYTE*>(area);
    // The reverse order of FpuSave: the state is loaded while EM and TS are still clear, and only
    // then does the old CR0 return, since it may set them again and make frstor trap.
    asm volatile("frstor %0" : : "m"(*reinterpret_cast<BYTE(*)[108]>(bytes + 4)));
    DWORD cr0;
    std::memcpy(&cr0, bytes, 4);
    Tv9xWriteCR0(cr0);
    Tv9xRestoreInterrupts(enabled);
}

}  // namespace

// ---------------------------------------------------------------------------
// Object

HRESULT C9xExplicit::QueryInterface(REFIID iid, void** out) { return m_Owner->NonDelegatingQueryInterface(iid, out); }
ULONG C9xExplicit::AddRef() { return m_Owner->NondelegatingAddRef(); }
ULONG C9xExplicit::Release() { return m_Owner->NondelegatingRelease(); }
// Frees the heaps while the object itself lives on; later allocations return null and later frees
// E_FAIL.
HRESULT C9xExplicit::Shutdown() { return m_Owner->Shutdown(); }

// Builds the single instance in static storage. A second call while one lives gets null, since
// placement new would overwrite the object in use. The caller receives the one reference the
// constructor set. After the last release the storage can be used again.
ITvUnknown* C9xSys::CreateSystemObject(IasOSSrv*)
{
    if (g_instanceLive) return nullptr;
    auto* sys = new (g_instance) C9xSys();
    // The constructor cannot return an error, so a missing pool is detected here; the destructor
    // then shuts down whichever pool was created.
    if (!sys->m_LockedPool || !sys->m_PageablePool) {
        sys->~C9xSys();
        return nullptr;
    }
    g_instanceLive = true;
    return sys->Self();
}

// Adds the live blocks of both pools. It gives 0 without an instance and also after Shutdown, when
// both pool pointers are null. Requests of 0 bytes do not count.
ULONG C9xSys::HeapBlocksInUse()
{
    if (!g_instanceLive) return 0;
    const auto* sys = reinterpret_cast<const C9xSys*>(g_instance);
    return (sys->m_LockedPool ? sys->m_LockedPool->LiveBlocks() : 0) +
           (sys->m_PageablePool ? sys->m_PageablePool->LiveBlocks() : 0);
}

C9xSys::C9xSys()
    : m_lRefCount(1),
      m_UnknownOuter(Self()),
      m_Explicit(this),
      m_Files(nullptr),
      m_FileCount(0),
      m_Keys(nullptr),
      m_Drivers(nullptr),
      m_Initialised(FALSE),
      m_PostBoot(FALSE),
      m_V86Area(0),
      m_PageablePages(0),
      m_LockedPages(0),
      m_FileBackEnd(nullptr),
      m_V86BackEnd(nullptr),
      m_R0BackEnd(nullptr),
      m_LockedPool(nullptr),
      m_PageablePool(nullptr),
      m_SpinLockNesting(0),
      m_SavedInterrupts(TRUE),
      m_FpuOwner(nullptr)
{
    for (HMUTEX& m : g_staticMutexes) m = _CreateMutex(0, 0);
    // Each pool keeps this object as its source of page runs and calls back into it, so the pools
    // must be shut down before the object goes.
    m_LockedPool = C9xPoolAllocator::Create(this, C9xPoolAllocator::Locked);
    m_PageablePool = C9xPoolAllocator::Create(this, C9xPoolAllocator::Pageable);
}

C9xSys::~C9xSys()
{
    // Pools still there were not shut down through ITvExplicit.
    Shutdown();
    // The heaps went first because their runs are returned through this object. Shutdown nulls
    // both pointers, so it does no harm if the pools were already shut down through ITvExplicit.
    CloseAllFiles();
    CloseAllKeys();
    ForgetDrivers();
    if (m_V86BackEnd) m_V86BackEnd->Destroy();
    if (m_R0BackEnd) m_R0BackEnd->Destroy();
    // m_FileBackEnd is only nulled, not destroyed: Init makes it a second pointer to the V86 back
    // end, which was destroyed above.
    m_V86BackEnd = m_R0BackEnd = m_FileBackEnd = nullptr;
    for (HMUTEX& m : g_staticMutexes) {
        if (m) _DestroyMutex(m);
        m = 0;
    }
}

HRESULT C9xSys::Shutdown()
{
    if (m_LockedPool) m_LockedPool->Shutdown();
    if (m_PageablePool) m_PageablePool->Shutdown();
    m_LockedPool = m_PageablePool = nullptr;
    return S_OK;
}

// Answers for this object itself and never forwards to the outer object, which would lead back
// here when aggregated. All three primary interface IDs yield the same IasSystem2 face; an unknown
// one sets the result to null.
HRESULT C9xSys::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    if (iid == IID_ITvExplicit) {
        // The secondary face counts on this object itself.
        *out = static_cast<ITvExplicit*>(&m_Explicit);
        NondelegatingAddRef();
        return S_OK;
    }
    if (!(iid == IID_ITvUnknown || iid == IID_IasSystem || iid == IID_IasSystem2)) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The primary face releases through the outer object when aggregated.
    *out = static_cast<IasSystem2*>(this);
    if (m_UnknownOuter == Self())
        NondelegatingAddRef();
    else
        AddRef();
    return S_OK;
}

ULONG C9xSys::NondelegatingAddRef() { return ULONG(InterlockedIncrement(&m_lRefCount)); }

ULONG C9xSys::NondelegatingRelease()
{
    const LONG n = InterlockedDecrement(&m_lRefCount);
    if (n != 0) return ULONG(n);
    // An explicit destructor call rather than delete, because the object lives in static storage.
    // No member may be touched afterwards; the flag cleared next is a global.
    this->~C9xSys();
    g_instanceLive = false;
    return 0;
}

HRESULT C9xSys::Init(ITvUnknown* outer)
{
    // No reference is taken on the outer object: it owns this one, and a counted pointer back
    // would keep both alive for good. The outer object is stored even on a repeated call; the rest
    // runs once.
    if (outer) m_UnknownOuter = outer;
    if (m_Initialised) return S_OK;
    m_Initialised = TRUE;
    // The VMM hands out global V86 memory only during device initialisation, so a layer first
    // initialised after that gets no V86 area and no V86 back end.
    if (!(VMM_GetSystemInitState() & SYSSTATE_INIT_COMPLETE)) {
        m_V86Area = _Allocate_Global_V86_Data_Area(kV86AreaSize, 0x200);
        m_V86BackEnd = C9xFileBackEnd::CreateV86(m_V86Area);
        m_FileBackEnd = m_V86BackEnd;
    }
    return S_OK;
}

HRESULT C9xSys::QueryInterface(REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    return m_UnknownOuter->QueryInterface(iid, out);
}

// Counts go through m_UnknownOuter, so an aggregate has one shared lifetime whichever face a
// client holds.
ULONG C9xSys::AddRef() { return m_UnknownOuter->AddRef(); }
ULONG C9xSys::Release() { return m_UnknownOuter->Release(); }

// ---------------------------------------------------------------------------
// Time, timeouts, deferred calls

HRESULT C9xSys::GetSystemTime(ULONG* ms)
{
    // Milliseconds since Windows started, in 32 bits: the value wraps to 0 after about 49.7 days,
    // so compare times by unsigned difference.
    if (!ms) return E_POINTER;
    *ms = Get_System_Time();
    return S_OK;
}

// Both timer kinds share one record layout and one destroy path; the kind is decided only by which
// schedule method is called.
HRESULT C9xSys::CreateTimeout(void** timer) { return NewTimer(timer); }
HRESULT C9xSys::CreateInterruptTimeout(void** timer) { return NewTimer(timer); }
HRESULT C9xSys::DestroyTimeout(void* timer) { return DestroyTimer(timer); }
HRESULT C9xSys::DestroyInterruptTimeout(void* timer) { return DestroyTimer(timer); }

HRESULT C9xSys::ScheduleTimeout(void* timer, TVDEFERREDROUTINE routine, void* context, ULONG ms)
{
    return Schedule(timer, routine, context, ms, false);
}

HRESULT C9xSys::ScheduleInterruptTimeout(void* timer, TVDEFERREDROUTINE routine, void* context, ULONG ms)
{
    return Schedule(timer, routine, context, ms, true);
}

HRESULT C9xSys::CreateDpc(void** dpc)
{
    if (!dpc) return E_POINTER;
    *dpc = NewRecord<DpcRecord>();
    return *dpc ? S_OK : E_OUTOFMEMORY;
}

HRESULT C9xSys::DestroyDpc(void* dpc)
{
    auto* d = static_cast<DpcRecord*>(dpc);
    if (!d) return E_POINTER;
    // A call still queued must be withdrawn before its record is freed, since DpcFired receives
    // the record's address.
    if (d->handle) Cancel_Priority_VM_Event(d->handle);
    _HeapFree(d, 0);
    return S_OK;
}

HRESULT C9xSys::ScheduleDpc(void* dpc, TVDEFERREDROUTINE routine, void* context)
{
    auto* d = static_cast<DpcRecord*>(dpc);
    if (!d) return E_POINTER;
    // Stored even when a call is already queued. Scheduling A and then B before the event runs
    // calls B once; a null routine leaves the queued event to run and do nothing.
    d->function = routine;
    d->context = context;
    if (!routine || d->handle) return S_OK;  // a queued call runs once with the latest routine
    d->fired = 0;
    d->handle = Call_Priority_VM_Event(0x400000, Get_Sys_VM_Handle(), 0, d, DpcFired, 0);
    return d->handle ? S_OK : E_FAIL;
}

// ---------------------------------------------------------------------------
// Interrupts. The IRQ number travels in the word of the interrupt sync.

HRESULT C9xSys::RegisterInterrupt(void** out, IInterruptSync* sync, TVINTERRUPTROUTINE routine, void* context)
{
    if (!out || !routine) return E_POINTER;
    *out = nullptr;
    auto* r = NewRecord<InterruptRecord>();
    if (!r) return E_OUTOFMEMORY;
    // Routine and context are filled in before the IRQ is virtualised, because InterruptFired may
    // run as soon as the hook is in place.
    r->function = routine;
    r->context = context;
    VPICD_IRQ_DESCRIPTOR d{};
    d.VID_IRQ_Number = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(sync));
    d.VID_Options = VPICD_OPT_CAN_SHARE | VPICD_OPT_REF_DATA;
    d.VID_Hw_Int_Proc = InterruptFired;
    d.VID_IRET_Time_Out = 500;
    d.VID_Hw_Int_Ref = r;
    // The range is tested on the full value, not on the WORD stored above: 0x10003 would be cut to
    // 3 and hook the wrong IRQ. Anything above 15 ends as E_FAIL with the record freed.
    r->irq = reinterpret_cast<ULONG_PTR>(sync) <= 15 ? VPICD_Virtualize_IRQ(&d) : 0;
    if (!r->irq) {
        _HeapFree(r, 0);
        return E_FAIL;
    }
    VPICD_Phys_EOI(r->irq);
    *out = r;
    return S_OK;
}

HRESULT C9xSys::UnregisterInterrupt(void* interrupt)
{
    auto* r = static_cast<InterruptRecord*>(interrupt);
    if (!r) return E_POINTER;
    VPICD_Phys_EOI(r->irq);
    // The IRQ goes back to its default handling before the record is freed, as the hook passes
    // that record to InterruptFired.
    VPICD_Force_Default_Behavior(r->irq);
    _HeapFree(r, 0);
    return S_OK;
}

HRESULT C9xSys::StartInterrupt(void* interrupt)
{
    if (!interrupt) return E_POINTER;
    VPICD_Physically_Unmask(static_cast<InterruptRecord*>(interrupt)->irq);
    return S_OK;
}

HRESULT C9xSys::StopInterrupt(void*) { return S_OK; }

HRESULT C9xSys::AckInterrupt(void* interrupt)
{
    if (!interrupt) return E_POINTER;
    VPICD_Phys_EOI(static_cast<InterruptRecord*>(interrupt)->irq);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Heaps

void* C9xSys::HeapAllocate(ULONG size)
{
    void* block = m_PageablePool ? m_PageablePool->Allocate(size) : nullptr;
    // The pool does not clear its blocks, so it is done here. A request of 0 bytes returns the
    // pool's fixed dummy, which is not written.
    if (block && size) std::memset(block, 0, size);
    return block;
}

void* C9xSys::LockedHeapAllocate(ULONG size)
{
    void* block = m_LockedPool ? m_LockedPool->Allocate(size) : nullptr;
    if (block && size) std::memset(block, 0, size);
    return block;
}

HRESULT C9xSys::HeapFree(void* block)
{
    // Freeing enters the pool's mutex, which may block, so it is refused while a spin lock holds
    // interrupts off. The block stays allocated and the caller must free it later.
    if (m_SpinLockNesting > 0) return E_FAIL;
    return m_PageablePool && m_PageablePool->Free(block) ? S_OK : E_FAIL;
}

HRESULT C9xSys::LockedHeapFree(void* block)
{
    if (m_SpinLockNesting > 0) return E_FAIL;
    return m_LockedPool && m_LockedPool->Free(block) ? S_OK : E_FAIL;
}

// ---------------------------------------------------------------------------
// Locks, mutexes, semaphores, interlocked counts

HRESULT C9xSys::CreateSpinLock(void** lock, ITvDevice* device)
{
    if (!lock) return E_POINTER;
    *lock = reinterpret_cast<void*>(static_cast<ULONG_PTR>(device ? kTokenDevice : kTokenPlain));
    return S_OK;
}

HRESULT C9xSys::DestroySpinLock(void*) { return S_OK; }

HRESULT C9xSys::AcquireSpinLock(void* lock)
{
    if (reinterpret_cast<ULONG_PTR>(lock) == kTokenPlain) return S_OK;
    const BOOL enabled = Tv9xDisableInterrupts();
    // Only the outermost acquire records the interrupt state; a nested one would record them as
    // off. With interrupts on, two acquires take the nesting from 0 to 2 and save TRUE once; the
    // first release changes only the count and the second restores TRUE.
    if (m_SpinLockNesting++ == 0) m_SavedInterrupts = enabled;
    return S_OK;
}

HRESULT C9xSys::ReleaseSpinLock(void* lock)
{
    if (reinterpret_cast<ULONG_PTR>(lock) == kTokenPlain) return S_OK;
    // A release without an acquire changes nothing.
    if (m_SpinLockNesting > 0 && --m_SpinLockNesting == 0) Tv9xRestoreInterrupts(m_SavedInterrupts);
    return S_OK;
}

void* C9xSys::DisableAllInterrupts()
{
    // Null is not kTokenPlain, so this takes the real path and shares the nesting count with the
    // spin locks. The returned value carries no state, and EnableAllInterrupts ignores it.
    AcquireSpinLock(nullptr);
    return reinterpret_cast<void*>(static_cast<ULONG_PTR>(kTokenPlain));
}

void C9xSys::EnableAllInterrupts(void*) { ReleaseSpinLock(nullptr); }

HRESULT C9xSys::CreateMutex(void** mutex)
{
    if (!mutex) return E_POINTER;
    *mutex = nullptr;
    // The caller's pointer refers to a small heap cell holding the VMM handle, so DeleteMutex has
    // both to release: the handle first, then the cell.
    auto* cell = static_cast<HMUTEX*>(_HeapAllocate(sizeof(HMUTEX), 0));
    if (!cell) return E_FAIL;
    *cell = _CreateMutex(0, 0);
    if (!*cell) {
        _HeapFree(cell, 0);
        return E_FAIL;
    }
    *mutex = cell;
    return S_OK;
}

HRESULT C9xSys::AcquireMutex(void*) { return S_OK; }
HRESULT C9xSys::ReleaseMutex(void*) { return S_OK; }
HRESULT C9xSys::WaitMutex(void*) { return S_OK; }

HRESULT C9xSys::DeleteMutex(void* mutex)
{
    auto* cell = static_cast<HMUTEX*>(mutex);
    if (!cell) return E_POINTER;
    _DestroyMutex(*cell);
    _HeapFree(cell, 0);
    return S_OK;
}

HRESULT C9xSys::CreateSemaphore(void** sem, ULONG initialCount)
{
    if (!sem) return E_POINTER;
    // Counts above 0x7FFFFFFF would turn negative in the cast to LONG, so they are refused with a
    // null semaphore. The VMM handle itself serves as the pointer; there is no record to free.
    const HSEMAPHORE h = initialCount <= 0x7FFFFFFFUL ? Create_Semaphore(static_cast<LONG>(initialCount)) : 0;
    *sem = reinterpret_cast<void*>(static_cast<ULONG_PTR>(h));
    return h ? S_OK : E_FAIL;
}

HRESULT C9xSys::WaitSemaphore(void* sem)
{
    return Wait_Semaphore(static_cast<HSEMAPHORE>(reinterpret_cast<ULONG_PTR>(sem)), 0x11) ? S_OK : E_FAIL;
}

HRESULT C9xSys::SignalSemaphore(void* sem)
{
    return Signal_Semaphore(static_cast<HSEMAPHORE>(reinterpret_cast<ULONG_PTR>(sem))) ? S_OK : E_FAIL;
}

HRESULT C9xSys::DestroySemaphore(void* sem)
{
    return Destroy_Semaphore(static_cast<HSEMAPHORE>(reinterpret_cast<ULONG_PTR>(sem))) ? S_OK : E_FAIL;
}

// Returns the new value, which NondelegatingRelease relies on to see the count reach 0.
LONG C9xSys::InterlockedIncrement(LONG* p)
{
    const BOOL enabled = Tv9xDisableInterrupts();
    const LONG n = __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
    Tv9xRestoreInterrupts(enabled);
    return n;
}

LONG C9xSys::InterlockedDecrement(LONG* p)
{
    const BOOL enabled = Tv9xDisableInterrupts();
    const LONG n = __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
    Tv9xRestoreInterrupts(enabled);
    return n;
}

// ---------------------------------------------------------------------------
// Mathematics: the run time's functions, at any level

double C9xSys::acos(double x) { return std::acos(x); }
double C9xSys::asin(double x) { return std::asin(x); }
double C9xSys::atan(double x) { return std::atan(x); }
double C9xSys::atan2(double y, double x) { return std::atan2(y, x); }
double C9xSys::cos(double x) { return std::cos(x); }
double C9xSys::cosh(double x) { return std::cosh(x); }
double C9xSys::exp(double x) { return std::exp(x); }
double C9xSys::fabs(double x) { return std::fabs(x); }
double C9xSys::fmod(double x, double y) { return std::fmod(x, y); }
double C9xSys::log(double x) { return std::log(x); }
double C9xSys::log10(double x) { return std::log10(x); }
double C9xSys::pow(double x, double y) { return std::pow(x, y); }
double C9xSys::sin(double x) { return std::sin(x); }
double C9xSys::sinh(double x) { return std::sinh(x); }
double C9xSys::tan(double x) { return std::tan(x); }
double C9xSys::tanh(double x) { return std::tanh(x); }
double C9xSys::sqrt(double x) { return std::sqrt(x); }
double C9xSys::ceil(double x) { return std::ceil(x); }
double C9xSys::floor(double x) { return std::floor(x); }
double C9xSys::frexp(double x, int* exponent) { return std::frexp(x, exponent); }
double C9xSys::ldexp(double x, int exponent) { return std::ldexp(x, exponent); }
double C9xSys::modf(double x, double* whole) { return std::modf(x, whole); }
double C9xSys::GetHugeNum() { return HUGE_VAL; }

// Neither infinite nor a NaN.
int C9xSys::finite(double x)
{
    ULONGLONG bits;
    std::memcpy(&bits, &x, 8);
    // Bits 52 to 62 are the exponent. 1.0 is 0x3FF0000000000000 with exponent 0x3FF, so it is
    // finite; infinity and NaNs have 0x7FF.
    return ((bits >> 52) & 0x7FF) != 0x7FF;
}

// Exponent all ones with a non-zero mantissa.
int C9xSys::isnan(double x)
{
    ULONGLONG bits;
    std::memcpy(&bits, &x, 8);
    // Infinity, 0x7FF0000000000000, has a zero mantissa and is excluded; 0x7FF8000000000000 is a
    // NaN.
    return ((bits >> 52) & 0x7FF) == 0x7FF && (bits & 0xFFFFFFFFFFFFFULL) != 0;
}

HRESULT C9xSys::GetFPUBufSize(ULONG* size)
{
    if (!size) return E_POINTER;
    *size = kFpuBufSize;
    return S_OK;
}

// One owner at a time: only the first area saved is saved, and only its
// restore restores and clears the owner.
HRESULT C9xSys::SaveFPU(void* area)
{
    if (!area) return E_POINTER;
    const BOOL enabled = Tv9xDisableInterrupts();
    // The owner is claimed with interrupts off, so two callers cannot both find it empty. A caller
    // with another area still gets S_OK, but its area is not written.
    if (!m_FpuOwner) m_FpuOwner = area;
    const bool owner = m_FpuOwner == area;
    Tv9xRestoreInterrupts(enabled);
    if (owner) FpuSave(area);
    return S_OK;
}

HRESULT C9xSys::RestoreFPU(void* area)
{
    // An area that is not the owner's holds no saved state, so loading it would corrupt the FPU;
    // S_OK lets nested save and restore pairs run unchanged.
    if (!area || area != m_FpuOwner) return S_OK;
    FpuRestore(area);
    const BOOL enabled = Tv9xDisableInterrupts();
    // Cleared only after the state is back, so no other SaveFPU can claim ownership halfway
    // through the restore.
    m_FpuOwner = nullptr;
    Tv9xRestoreInterrupts(enabled);
    return S_OK;
}
