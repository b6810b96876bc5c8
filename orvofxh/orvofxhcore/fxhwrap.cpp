// The wrapper table of the plug-in call guard and the floating-point bracket.
#include "fxhwrap.h"

#include <new>

#include "fpuwrappers.h"

namespace fxh {
namespace {

// One entry: a free entry has GUID_NULL as identifier.
struct WrapperEntry {
    GUID iid;
    void* inner;
    void* wrapper;
};

// The wrappable identifiers and how to make, free and count a
// wrapper of each. The table keeps wrappers as interface pointers.
template <class W, class I>
void* CreateWrapper(void* inner, BOOL adopt)
{
    return static_cast<I*>(new W(static_cast<I*>(inner), adopt));
}
template <class W, class I>
void DestroyWrapper(void* wrapper)
{
    delete static_cast<W*>(static_cast<I*>(wrapper));
}
template <class W, class I>
ULONG WrapperCount(void* wrapper)
{
    return static_cast<W*>(static_cast<I*>(wrapper))->Count();
}
template <class W, class I>
void WrapperGain(void* wrapper)
{
    // The wrapper's own count only: the callee already gave the inner one.
    GuardIncrement(&static_cast<W*>(static_cast<I*>(wrapper))->CountField());
}

struct WrapperKind {
    const GUID* iid;
    void* (*create)(void* inner, BOOL adopt);
    void (*destroy)(void* wrapper);
    ULONG (*count)(void* wrapper);
    void (*gain)(void* wrapper);
};

#define FXH_KIND(IIDNAME, W, I)                                                                    \
    {                                                                                              \
        &IIDNAME, CreateWrapper<W, I>, DestroyWrapper<W, I>, WrapperCount<W, I>, WrapperGain<W, I> \
    }
const WrapperKind kKinds[] = {
    FXH_KIND(IID_IPlugin, FPUPlugin, IPlugin),
    FXH_KIND(IID_IPluginContainer, FPUPluginContainer, IPluginContainer),
    FXH_KIND(IID_IPluginPort, FPUPluginPort, IPluginPort),
    FXH_KIND(IID_IPluginParameterSet, FPUPluginParameterSet, IPluginParameterSet),
    FXH_KIND(IID_IPluginEngine, FPUPluginEngine, IPluginEngine),
    FXH_KIND(IID_IPluginIOEngine, FPUPluginIOEngine, IPluginIOEngine),
    FXH_KIND(IID_IPluginManager, FPUPluginManager, IPluginManager),
    FXH_KIND(IID_IPluginNotifySink, FPUPluginNotifySink, IPluginNotifySink),
};
#undef FXH_KIND

const WrapperKind* FindKind(REFIID iid)
{
    for (const WrapperKind& k : kKinds)
        if (*k.iid == iid) return &k;
    return nullptr;
}

WrapperEntry g_entries[FXH_WRAPPER_TABLE_SIZE];
ULONG g_count;
IasOSSrv* g_os;
IasMath* g_math;
ULONG g_saveSize;
void* g_lock;
#if defined(FXH_WIN9X)
// Set while the outermost guarded call runs.
volatile bool g_busy;
#endif

// Save areas larger than this are refused at initialization: the area lives
// on the kernel stack.
const ULONG kMaxSaveArea = 1024;

void Lock()
{
    if (g_os != nullptr && g_lock != nullptr) g_os->AcquireSpinLock(g_lock);
}
void Unlock()
{
    if (g_os != nullptr && g_lock != nullptr) g_os->ReleaseSpinLock(g_lock);
}

// Under the lock: the first entry of that identifier whose wrapper or inner
// is the pointer, or null; *freeSlot receives the last free entry seen
// before it (or null).
WrapperEntry* Find(REFIID iid, void* pointer, WrapperEntry** freeSlot)
{
    *freeSlot = nullptr;
    for (ULONG i = 0; i < g_count; ++i) {
        WrapperEntry& e = g_entries[i];
        if (e.iid == GUID_NULL) {
            *freeSlot = &e;
            continue;
        }
        if (e.iid == iid && (e.wrapper == pointer || e.inner == pointer)) return &e;
    }
    return nullptr;
}

// Under the lock: a free entry, or a new one at the top, or null when the
// table is full.
WrapperEntry* Claim(WrapperEntry* freeSlot)
{
    if (freeSlot != nullptr) return freeSlot;
    if (g_count >= FXH_WRAPPER_TABLE_SIZE) return nullptr;
    return &g_entries[g_count++];
}

// Under the lock: frees the entry and lowers the count past trailing free
// entries.
void FreeEntry(WrapperEntry* e)
{
    e->iid = GUID_NULL;
    e->inner = nullptr;
    e->wrapper = nullptr;
    while (g_count > 0 && g_entries[g_count - 1].iid == GUID_NULL) --g_count;
}

// Under the lock: a new wrapper in a claimed entry, or null (entry freed).
void* Fill(WrapperEntry* e, const WrapperKind* kind, REFIID iid, void* pointer, BOOL adopt)
{
    e->iid = iid;
    e->inner = pointer;
    e->wrapper = kind->create(pointer, adopt);
    if (e->wrapper == nullptr) FreeEntry(e);
    return e->wrapper;
}

}  // namespace

ULONG GuardIncrement(ULONG* count)
{
    if (g_os != nullptr) return g_os->InterlockedIncrement(count);
    return __atomic_add_fetch(count, 1, __ATOMIC_SEQ_CST);
}
ULONG GuardDecrement(ULONG* count)
{
    if (g_os != nullptr) return g_os->InterlockedDecrement(count);
    return __atomic_sub_fetch(count, 1, __ATOMIC_SEQ_CST);
}

ULONG GuardEnter()
{
    if (g_math == nullptr) return 0;
#if defined(FXH_WIN9X)
    void* token = g_os->DisableAllInterrupts();
    bool outermost = !g_busy;
    g_busy = true;
    g_os->EnableAllInterrupts(token);
    if (!outermost) return 0;
#endif
    return (g_saveSize + 3) & ~3UL;
}

bool GuardSave(void* area) { return SUCCEEDED(g_math->SaveFPU(area)); }

void GuardLeave(void* area, bool saved)
{
    // An area that was never filled is not loaded into the FPU.
    if (saved) g_math->RestoreFPU(area);
#if defined(FXH_WIN9X)
    g_busy = false;
#endif
}

HRESULT WrapReturned(REFIID iid, HRESULT hr, void** slot)
{
    if (FAILED(hr) || slot == nullptr || *slot == nullptr) return hr;
    void* wrapper = GetWrapperInterface(iid, *slot);
    if (wrapper == nullptr) {
        // No wrapper: the caller must not get success with nothing.
        static_cast<ITvUnknown*>(*slot)->Release();
        *slot = nullptr;
        return E_OUTOFMEMORY;
    }
    *slot = wrapper;
    return hr;
}

HRESULT QueryWrapped(ITvUnknown* inner, REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return WrapReturned(iid, inner->QueryInterface(iid, out), out);
}

}  // namespace fxh

using namespace fxh;

HRESULT WrapperInitialize(IasOSSrv* os)
{
    if (os == nullptr) return E_POINTER;
    IasMath* math = nullptr;
    HRESULT hr = os->QueryInterface(IID_IasMath, reinterpret_cast<void**>(&math));
    if (FAILED(hr) || math == nullptr) return FAILED(hr) ? hr : E_FAIL;
    ULONG size = 0;
    void* lock = nullptr;
    hr = math->GetFPUBufSize(&size);
    if (SUCCEEDED(hr) && (size == 0 || size > kMaxSaveArea)) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = os->CreateSpinLock(&lock, nullptr);
    if (FAILED(hr)) {
        math->Release();
        return hr;
    }
    os->AddRef();
    g_count = 0;
    g_os = os;
    g_math = math;
    g_saveSize = size;
    g_lock = lock;
#if defined(FXH_WIN9X)
    g_busy = false;
#endif
    return S_OK;
}

void WrapperExit()
{
    IasOSSrv* os = g_os;
    if (os == nullptr) return;
    if (g_lock != nullptr) os->DestroySpinLock(g_lock);
    g_lock = nullptr;
    g_math->Release();
    g_math = nullptr;
    g_os = nullptr;
    os->Release();
}

void* GetWrapperInterface(REFIID iid, void* pointer)
{
    if (pointer == nullptr) return nullptr;
    const WrapperKind* kind = FindKind(iid);
    if (kind == nullptr) return pointer;
    Lock();
    WrapperEntry* freeSlot;
    WrapperEntry* e = Find(iid, pointer, &freeSlot);
    void* wrapper = nullptr;
    if (e != nullptr) {
        wrapper = e->wrapper;
        // Counted under the lock, so a concurrent last Release cannot free
        // the wrapper in between (RemoveWrapperInterface sees the count).
        if (e->inner == pointer) kind->gain(wrapper);
    } else if ((e = Claim(freeSlot)) != nullptr) {
        wrapper = Fill(e, kind, iid, pointer, TRUE);
    }
    Unlock();
    return wrapper;
}

HRESULT WrapIncomingInterface(REFIID iid, void* pointer, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    const WrapperKind* kind = FindKind(iid);
    if (kind == nullptr) return E_FAIL;
    if (pointer == nullptr) return S_OK;
    Lock();
    WrapperEntry* freeSlot;
    WrapperEntry* e = Find(iid, pointer, &freeSlot);
    void* wrapper = nullptr;
    ITvUnknown* found = nullptr;
    if (e != nullptr) {
        wrapper = e->wrapper;
        found = static_cast<ITvUnknown*>(e->inner);
        kind->gain(wrapper);
    } else if ((e = Claim(freeSlot)) != nullptr) {
        wrapper = Fill(e, kind, iid, pointer, FALSE);
    }
    Unlock();
    if (wrapper == nullptr) return E_OUTOFMEMORY;
    // The inner reference that goes with the count taken above; the caller
    // holds the pointer it passed, so the inner object is alive.
    if (found != nullptr) found->AddRef();
    *out = wrapper;
    return S_OK;
}

void* UnwrapInterface(REFIID iid, void* pointer)
{
    if (pointer == nullptr || FindKind(iid) == nullptr) return pointer;
    void* result = pointer;
    Lock();
    for (ULONG i = 0; i < g_count; ++i) {
        const WrapperEntry& e = g_entries[i];
        if (e.wrapper == pointer && e.iid == iid) {
            result = e.inner;
            break;
        }
    }
    Unlock();
    return result;
}

void RemoveWrapperInterface(void* inner, REFIID iid)
{
    const WrapperKind* kind = FindKind(iid);
    if (kind == nullptr) return;
    Lock();
    for (ULONG i = g_count; i-- > 0;) {
        WrapperEntry& e = g_entries[i];
        if (e.iid != iid || e.inner != inner) continue;
        // A wrapper found again since its count reached 0 stays.
        if (kind->count(e.wrapper) != 0) continue;
        kind->destroy(e.wrapper);
        FreeEntry(&e);
    }
    Unlock();
}

ULONG WrapperTableCount() { return g_count; }
