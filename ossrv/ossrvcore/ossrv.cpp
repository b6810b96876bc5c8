/*
 * Runs the root service object of the driver: it hands operating system calls on to a bound
 * platform layer, keeps registries of servers, aggregates, external interfaces and open files, and
 * builds paths. OSSrvInit registers the static server and asks the root for the platform layer;
 * the request passes through CreateObject, GetClassObject and OSSrvFactory::Aggregate. The result
 * is listed as an aggregate and bound as m_pSystem, and the facets follow by the same road. From
 * then on QueryInterface on the root also answers for the listed aggregates. The lists share one
 * spin lock, which exists only once a platform layer is bound. OSSrvExit takes down the facets
 * first and the platform layer after them, then gives back the reference taken at start-up.
 */
#include "ossrv.h"

#include <new>

#include "dbstring.h"
#include "devreg.h"
#include "facets.h"
#include "printf.h"
#include "rifx.h"
#include "tvfeatures.h"  // ITvExplicit: the shutdown face a platform layer may answer

namespace {

// The static server: one record outside every root object.
_ComServ s_srv;

// What the start-up keeps between OSSrvInit and OSSrvExit.
IasOSSrv* s_root = nullptr;
// Holds the reference that TvCreateInstance gave out for the platform layer. The root's m_pSystem
// has a reference of its own, so OSSrvExit can drop this one while the root still makes calls
// through the layer.
ITvAggregatable* s_system = nullptr;

// One facet the start-up tries to make. The object stays null when the facet was not made or could
// not be listed, and OSSrvExit passes over such a slot.
struct FacetSlot {
    const GUID* iid;
    ITvAggregatable* object;
};
// In creation order; OSSrvExit takes them down in reverse.
FacetSlot s_facets[] = {
    {&IID_IhwReg, nullptr},    {&IID_IasKernelModule, nullptr}, {&IID_IasMath, nullptr},     {&IID_IasRifx, nullptr},
    {&IID_IasDevReg, nullptr}, {&IID_IasSettings, nullptr},     {&IID_IasTvString, nullptr},
};

// Reinterprets the pointer without adjusting it. This holds only because whatever goes into the
// aggregate list as ITvUnknown is really the head of an ITvAggregatable; QueryInterface calls
// through that assumption.
ITvAggregatable* Head(ITvUnknown* unknown) { return reinterpret_cast<ITvAggregatable*>(unknown); }
ITvUnknown* Unknown(ITvAggregatable* head) { return reinterpret_cast<ITvUnknown*>(head); }

// The mode tests here and in PlatformMode compare by order, so the enumeration must keep the read
// modes first and the read-write modes last. CanRead and CanWrite check no outer bounds; they rely
// on OpenFile having turned away modes outside this range.
bool IsOpenMode(LONG mode) { return mode >= TVFILEIO_READBINARY && mode <= TVFILEIO_READWRITEASCII; }
bool CanRead(LONG mode) { return mode <= TVFILEIO_READASCII || mode >= TVFILEIO_READWRITEBINARY; }
bool CanWrite(LONG mode) { return mode >= TVFILEIO_WRITEBINARY; }

// Platform open modes: read, create or truncate, open or create keeping the content.
USHORT PlatformMode(LONG mode)
{
    // The tests run upwards, so each one needs to check only its upper bound. Append and
    // read-write modes fall through to 3, which keeps the content that an append has to start
    // behind.
    if (mode <= TVFILEIO_READASCII) return 1;
    if (mode <= TVFILEIO_WRITEASCII) return 2;
    return 3;
}

// The first item that matches, taken off the list when remove is set; null
// when none matches. The caller holds the lists' lock.
template <class Match>
void* FindFirst(CLinkList& list, Match match, bool remove)
{
    // The cursor belongs to the list itself, so even a lookup that removes nothing changes shared
    // state. That is why plain searches need the lock as well.
    for (list.Top(); !list.End(); list.Next()) {
        void* item = list.GetCurItem();
        if (match(item)) return remove ? list.RemoveCurItem() : item;
    }
    return nullptr;
}

// Appends an item; false when no node could be allocated.
bool Append(CLinkList& list, void* item)
{
    // A failed insertion is seen only as an unchanged count. The comparison holds only under the
    // lists' lock, since another thread's insertion in between would hide the failure.
    ULONG before = list.Count();
    list.Insert(item);
    return list.Count() != before;
}

auto ServerFor(REFCLSID clsid)
{
    // The matcher keeps a reference to the class ID, not a copy, so it must not outlive the
    // caller's argument. It is used up within the FindFirst call it is made for.
    return [&clsid](void* item) { return static_cast<_ComServ*>(item)->clsid == clsid; };
}

auto ExternalFor(REFGUID guid)
{
    return [&guid](void* item) { return static_cast<_ExternalInterface*>(item)->guid == guid; };
}

void CopyText(TVCHAR* to, const TVCHAR* from, ULONG count)
{
    // Writes count units and then a terminator, so the target needs room for count + 1 units.
    for (ULONG i = 0; i < count; ++i) to[i] = from[i];
    to[count] = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle

OSSrv::OSSrv() : m_cRef(1), m_pSystem(nullptr), m_hSpinLock(nullptr), m_bLocked(1), m_bDeleting(0)
{
    // The static record is shared by all roots, so making a root empties it. A static server
    // therefore has to be registered after the root is created, as OSSrvInit does.
    s_srv = _ComServ{};
}

// Takes the parts down while the platform layer can still serve them. The spin lock goes first
// because DestroySpinLock forwards through m_pSystem, and the hardware registry singleton is
// released before the system singleton. The layer is told to shut down, if it answers ITvExplicit,
// before the last references held here are given up.
OSSrv::~OSSrv()
{
    if (m_hSpinLock != nullptr) DestroySpinLock(m_hSpinLock);
    m_hSpinLock = nullptr;
    if (OSSrvFactory::m_phwReg != nullptr) {
        OSSrvFactory::m_phwReg->NondelegatingRelease();
        OSSrvFactory::m_phwReg = nullptr;
    }
    if (m_pSystem != nullptr) {
        ITvExplicit* explicitFace = nullptr;
        if (m_pSystem->NonDelegatingQueryInterface(IID_ITvExplicit, reinterpret_cast<void**>(&explicitFace)) >= 0 &&
            explicitFace != nullptr) {
            explicitFace->Shutdown();
            explicitFace->Release();
        }
    }
    if (OSSrvFactory::m_pSys != nullptr) {
        OSSrvFactory::m_pSys->NondelegatingRelease();
        OSSrvFactory::m_pSys = nullptr;
    }
    if (m_pSystem != nullptr) m_pSystem->NondelegatingRelease();
    m_pSystem = nullptr;
    // Records still listed are not freed: their owners never unregistered them.
    for (m_FileList.Top(); !m_FileList.End();) m_FileList.RemoveCurItem();
}

// Runs the destructor and frees the memory only when TV_DELETE_MEMORY is set, so the object can
// also be destroyed in place. Nothing may touch the object after the call when the flag is set.
void OSSrv::DeletingDestructor(UINT flags)
{
    this->~OSSrv();
    if (flags & TV_DELETE_MEMORY) ::operator delete(this);
}

// Answers for the root itself first and then asks the aggregates in list order until one succeeds.
// When none does, the caller gets the last aggregate's failure code, or E_FAIL if the list is
// empty, and a null pointer.
HRESULT OSSrv::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IasOSSrv || iid == IID_ITvUnknown) {
        *out = static_cast<IasOSSrv*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT hr = E_FAIL;
    LockLists();
    for (m_AggregateList.Top(); !m_AggregateList.End(); m_AggregateList.Next()) {
        // Asks the non-delegating face because, in COM aggregation, the delegating one passes the
        // question to the outer object, which is this root, and the search would start over. The
        // lock stays held so that no aggregate leaves the list while it is being asked.
        hr = Head(static_cast<ITvUnknown*>(m_AggregateList.GetCurItem()))->NonDelegatingQueryInterface(iid, out);
        if (hr >= 0) break;
    }
    UnlockLists();
    if (hr < 0) *out = nullptr;
    return hr;
}

ULONG OSSrv::AddRef() { return InterlockedIncrement(reinterpret_cast<ULONG*>(&m_cRef)); }

// Deletes the root only when the count has run out and the root is unlocked. Between OSSrvInit and
// OSSrvExit the lock flag is set, so a count that reaches zero then just returns 0.
ULONG OSSrv::Release()
{
    LONG n = LONG(InterlockedDecrement(reinterpret_cast<ULONG*>(&m_cRef)));
    // The count is read as signed, so a value that has gone below zero is treated like zero and
    // not as a huge positive number.
    if (n > 0) return ULONG(n);
    if (m_bLocked || m_bDeleting) return 0;
    // Set before the destructor runs, because parts released there may take and drop references on
    // the root. Without the flag such a Release would start a second deletion.
    m_bDeleting = 1;
    DeletingDestructor(TV_DELETE_MEMORY);
    return 0;
}

HRESULT OSSrv::Lock()
{
    m_bLocked = 1;
    return S_OK;
}

HRESULT OSSrv::Unlock()
{
    m_bLocked = 0;
    return S_OK;
}

void OSSrv::LockLists()
{
    // Does nothing until both the layer and the lock exist. This lets OSSrvInit register the
    // static server and list the platform layer before there is anything to lock with.
    if (m_pSystem != nullptr && m_hSpinLock != nullptr) m_pSystem->AcquireSpinLock(m_hSpinLock);
}

void OSSrv::UnlockLists()
{
    if (m_pSystem != nullptr && m_hSpinLock != nullptr) m_pSystem->ReleaseSpinLock(m_hSpinLock);
}

// ---------------------------------------------------------------------------
// Forwarding to the platform layer. Without one bound, the counters count
// plainly, locks and mutexes do nothing, semaphores fail, and the rest gives
// a failure or a null result instead of a call through a null pointer.

ULONG OSSrv::InterlockedIncrement(ULONG* p)
{
    // The plain count is not atomic, so until a layer is bound the counters suit a single thread
    // only.
    if (m_pSystem == nullptr) return ++*p;
    return ULONG(m_pSystem->InterlockedIncrement(reinterpret_cast<LONG*>(p)));
}

ULONG OSSrv::InterlockedDecrement(ULONG* p)
{
    if (m_pSystem == nullptr) return --*p;
    return ULONG(m_pSystem->InterlockedDecrement(reinterpret_cast<LONG*>(p)));
}

// Expands to a complete return statement, so it must end the function and cannot serve the void
// methods, which test m_pSystem themselves. The call is evaluated only when a layer is bound.
#define TV_FORWARD(fallback, call) return m_pSystem != nullptr ? m_pSystem->call : (fallback)

// Without a layer this reports success but leaves *lock unwritten, so the caller has to set the
// handle to null beforehand. CreateMutex behaves the same way.
HRESULT OSSrv::CreateSpinLock(void** lock, ITvDevice* device) { TV_FORWARD(S_OK, CreateSpinLock(lock, device)); }
HRESULT OSSrv::DestroySpinLock(void* lock) { TV_FORWARD(S_OK, DestroySpinLock(lock)); }
HRESULT OSSrv::AcquireSpinLock(void* lock) { TV_FORWARD(S_OK, AcquireSpinLock(lock)); }
HRESULT OSSrv::ReleaseSpinLock(void* lock) { TV_FORWARD(S_OK, ReleaseSpinLock(lock)); }
void* OSSrv::AllocPages(ULONG size, ULONG flags) { TV_FORWARD(nullptr, AllocPages(size, flags)); }
void* OSSrv::AllocContiguousPages(ULONG size, ITvDevice* device)
{
    TV_FORWARD(nullptr, AllocContiguousPages(size, device));
}
HRESULT OSSrv::FreePages(void* pages) { TV_FORWARD(E_FAIL, FreePages(pages)); }
HRESULT OSSrv::LockPages(void* pages) { TV_FORWARD(E_FAIL, LockPages(pages)); }
HRESULT OSSrv::UnlockPages(void* pages) { TV_FORWARD(E_FAIL, UnlockPages(pages)); }
void* OSSrv::GetPageVirtAddr(void* pages) { TV_FORWARD(nullptr, GetPageVirtAddr(pages)); }
void* OSSrv::GetPageUserModeVirtAddr(void* pages) { TV_FORWARD(nullptr, GetPageUserModeVirtAddr(pages)); }
ULONG OSSrv::GetPagePhysAddr(void* pages, ULONG offset) { TV_FORWARD(0, GetPagePhysAddr(pages, offset)); }
ULONG OSSrv::GetPageBusAddr(void* pages, ULONG offset, ITvDevice* device)
{
    TV_FORWARD(0, GetPageBusAddr(pages, offset, device));
}
ULONG OSSrv::GetPageRangeSize(void* pages) { TV_FORWARD(0, GetPageRangeSize(pages)); }
void OSSrv::FlushPageCache(void* pages, ULONG direction)
{
    if (m_pSystem != nullptr) m_pSystem->FlushPageCache(pages, direction);
}
void* OSSrv::HeapAlloc(ULONG size) { TV_FORWARD(nullptr, HeapAllocate(size)); }
void* OSSrv::LockedHeapAlloc(ULONG size) { TV_FORWARD(nullptr, LockedHeapAllocate(size)); }
HRESULT OSSrv::HeapFree(void* block) { TV_FORWARD(E_FAIL, HeapFree(block)); }
HRESULT OSSrv::LockedHeapFree(void* block) { TV_FORWARD(E_FAIL, LockedHeapFree(block)); }
HRESULT OSSrv::CreateMutex(void** mutex) { TV_FORWARD(S_OK, CreateMutex(mutex)); }
HRESULT OSSrv::AcquireMutex(void* mutex) { TV_FORWARD(S_OK, AcquireMutex(mutex)); }
HRESULT OSSrv::ReleaseMutex(void* mutex) { TV_FORWARD(S_OK, ReleaseMutex(mutex)); }
HRESULT OSSrv::WaitMutex(void* mutex) { TV_FORWARD(S_OK, WaitMutex(mutex)); }
HRESULT OSSrv::DeleteMutex(void* mutex) { TV_FORWARD(S_OK, DeleteMutex(mutex)); }
HRESULT OSSrv::CreateSemaphore(void** sem, ULONG count) { TV_FORWARD(E_FAIL, CreateSemaphore(sem, count)); }
HRESULT OSSrv::WaitSemaphore(void* sem) { TV_FORWARD(E_FAIL, WaitSemaphore(sem)); }
HRESULT OSSrv::SignalSemaphore(void* sem) { TV_FORWARD(E_FAIL, SignalSemaphore(sem)); }
HRESULT OSSrv::DestroySemaphore(void* sem) { TV_FORWARD(E_FAIL, DestroySemaphore(sem)); }
HRESULT OSSrv::CreateTimeout(void** timer) { TV_FORWARD(E_FAIL, CreateTimeout(timer)); }
HRESULT OSSrv::DestroyTimeout(void* timer) { TV_FORWARD(E_FAIL, DestroyTimeout(timer)); }
HRESULT OSSrv::ScheduleTimeout(void* timer, TVDEFERREDROUTINE routine, void* context, ULONG ms)
{
    TV_FORWARD(E_FAIL, ScheduleTimeout(timer, routine, context, ms));
}
HRESULT OSSrv::CreateInterruptTimeout(void** timer) { TV_FORWARD(E_FAIL, CreateInterruptTimeout(timer)); }
HRESULT OSSrv::DestroyInterruptTimeout(void* timer) { TV_FORWARD(E_FAIL, DestroyInterruptTimeout(timer)); }
HRESULT OSSrv::ScheduleInterruptTimeout(void* timer, TVDEFERREDROUTINE routine, void* context, ULONG ms)
{
    TV_FORWARD(E_FAIL, ScheduleInterruptTimeout(timer, routine, context, ms));
}
HRESULT OSSrv::CreateDpc(void** dpc) { TV_FORWARD(E_FAIL, CreateDpc(dpc)); }
HRESULT OSSrv::DestroyDpc(void* dpc) { TV_FORWARD(E_FAIL, DestroyDpc(dpc)); }
HRESULT OSSrv::ScheduleDpc(void* dpc, TVDEFERREDROUTINE routine, void* context)
{
    TV_FORWARD(E_FAIL, ScheduleDpc(dpc, routine, context));
}
ULONG OSSrv::GetSystemTime()
{
    // Starts at 0 because the layer delivers the time through the pointer and its result is not
    // looked at; without a layer the caller gets this 0.
    ULONG ms = 0;
    if (m_pSystem != nullptr) m_pSystem->GetSystemTime(&ms);
    return ms;
}
void* OSSrv::DisableAllInterrupts() { TV_FORWARD(nullptr, DisableAllInterrupts()); }
void OSSrv::EnableAllInterrupts(void* token)
{
    if (m_pSystem != nullptr) m_pSystem->EnableAllInterrupts(token);
}
BOOL OSSrv::IsFullPath(TVCHAR* path) { TV_FORWARD(FALSE, IsFullPath(path)); }
ULONG OSSrv::GetPathLength(TVCHAR* path) { TV_FORWARD(0, GetPathLength(path)); }
TVCHAR* OSSrv::GetSystemStylePathName(TVCHAR* path, ULONG* length)
{
    TV_FORWARD(nullptr, GetSystemStylePathName(path, length));
}

int OSSrv::vsprintf(WCHAR* buffer, const WCHAR* format, va_list args)
{
    return va_sprintf(m_pSystem, buffer, format, args);
}

#undef TV_FORWARD

// ---------------------------------------------------------------------------
// Object creation and the registries

HRESULT OSSrv::TvCreateInstance(REFCLSID clsid, ITvUnknown* outer, ULONG context, REFIID iid, void** out)
{
    return CreateObject(clsid, outer, context, iid, out, nullptr);
}

HRESULT OSSrv::CreateHardwareInstance(REFCLSID clsid, ITvUnknown* hardware, REFIID iid, void** out)
{
    return CreateObject(clsid, nullptr, 1, iid, out, hardware);
}

// Finds the class entry, gets a class factory from it and lets the factory make the object. A
// listed server takes precedence over the static one with the same class ID, even if its entry is
// null, in which case the call fails. Only context 1 is accepted.
HRESULT OSSrv::CreateObject(REFCLSID clsid, ITvUnknown* outer, ULONG context, REFIID iid, void** out,
                            ITvUnknown* hardware)
{
    if (context != 1) return E_FAIL;
    bool found = false;
    TVGETCLASSOBJECT entry = nullptr;
    LockLists();
    if (auto* server = static_cast<_ComServ*>(FindFirst(m_ServerList, ServerFor(clsid), false))) {
        found = true;
        // The entry is copied out under the lock, since UnregisterServer may delete the record as
        // soon as the lock is released. The entry itself is called without the lock, so it is free
        // to use the registries.
        entry = server->pfnGetClassObject;
    } else if (s_srv.clsid == clsid) {
        found = true;
        entry = s_srv.pfnGetClassObject;
    }
    UnlockLists();
    if (!found || entry == nullptr) return E_FAIL;

    // The owner is what the class entry gets to reach the services through. For hardware objects
    // it is the hardware, so an entry like GetClassObject works only if that object answers
    // IID_IasOSSrv.
    ITvUnknown* owner = hardware != nullptr ? hardware : static_cast<IasOSSrv*>(this);
    ITvClassFactory* factory = nullptr;
    HRESULT hr = entry(clsid, 1, nullptr, IID_ITvClassFactory, owner, reinterpret_cast<void**>(&factory));
    if (hr < 0) return hr;
    if (factory == nullptr) return E_FAIL;
    hr = factory->CreateInstance(outer, iid, out);
    // The factory was needed for this one object only; its reference is dropped whether or not
    // CreateInstance succeeded.
    factory->Release();
    return hr;
}

// Does not look for an existing record. Registering the same class ID twice makes two records, and
// it then takes two calls of UnregisterServer to remove both.
HRESULT OSSrv::RegisterServer(REFCLSID clsid, TVGETCLASSOBJECT entry)
{
    auto* server = new (std::nothrow) _ComServ{clsid, entry};
    if (server == nullptr) return E_OUTOFMEMORY;
    LockLists();
    bool inserted = Append(m_ServerList, server);
    UnlockLists();
    if (!inserted) {
        delete server;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT OSSrv::UnregisterServer(REFCLSID clsid)
{
    LockLists();
    auto* removed = static_cast<_ComServ*>(FindFirst(m_ServerList, ServerFor(clsid), true));
    UnlockLists();
    if (removed == nullptr) return E_FAIL;
    delete removed;
    return S_OK;
}

HRESULT OSSrv::RegisterStaticServer(REFCLSID clsid, TVGETCLASSOBJECT entry)
{
    LockLists();
    s_srv = _ComServ{clsid, entry};
    UnlockLists();
    return S_OK;
}

// The class ID is not compared: there is a single static record, and it is cleared whatever it
// holds.
HRESULT OSSrv::UnregisterStaticServer(REFCLSID)
{
    LockLists();
    s_srv = _ComServ{};
    UnlockLists();
    return S_OK;
}

// Lists the object without taking a reference. The registrant's own reference must last until
// UnregisterAggregate has returned, which does not release anything either; OSSrvExit therefore
// releases after unregistering.
HRESULT OSSrv::RegisterAggregate(ITvUnknown* object)
{
    LockLists();
    bool inserted = Append(m_AggregateList, object);
    UnlockLists();
    return inserted ? S_OK : E_OUTOFMEMORY;
}

HRESULT OSSrv::UnregisterAggregate(ITvUnknown* object)
{
    LockLists();
    void* removed = FindFirst(
        m_AggregateList, [object](void* item) { return item == object; }, true);
    UnlockLists();
    return removed != nullptr ? S_OK : E_FAIL;
}

HRESULT OSSrv::RegisterSystemInterface(IasSystem* system)
{
    // Must be set before CreateSpinLock, which forwards through it and would otherwise leave the
    // lists without a lock. The reference taken below is given back by the destructor.
    m_pSystem = system;
    CreateSpinLock(&m_hSpinLock, nullptr);
    if (m_pSystem != nullptr) m_pSystem->NondelegatingAddRef();
    return S_OK;
}

HRESULT OSSrv::RegisterExternalInterface(REFGUID guid, ITvUnknown* object)
{
    if (object == nullptr) return E_POINTER;
    auto* record = new (std::nothrow) _ExternalInterface{guid, object};
    if (record == nullptr) return E_OUTOFMEMORY;
    // Taken before the record is listed, because from then on another thread can find it and use
    // the object. The list owns this reference until UnregisterExternalInterface, and a failed
    // insertion gives it back.
    object->AddRef();
    LockLists();
    bool inserted = Append(m_ExternalList, record);
    UnlockLists();
    if (!inserted) {
        object->Release();
        delete record;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT OSSrv::UnregisterExternalInterface(REFGUID guid)
{
    LockLists();
    auto* removed = static_cast<_ExternalInterface*>(FindFirst(m_ExternalList, ExternalFor(guid), true));
    UnlockLists();
    if (removed == nullptr) return E_FAIL;
    // Released after the lock is given up, since this may be the last reference and the object's
    // teardown may come back to the registries.
    removed->pUnknown->Release();
    delete removed;
    return S_OK;
}

HRESULT OSSrv::QueryExternalInterface(REFGUID guid, ITvUnknown** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    LockLists();
    if (auto* record = static_cast<_ExternalInterface*>(FindFirst(m_ExternalList, ExternalFor(guid), false))) {
        // The caller's reference is taken under the lock. Otherwise an unregistration in between
        // could drop the last reference before this one is added.
        record->pUnknown->AddRef();
        *out = record->pUnknown;
    }
    UnlockLists();
    return *out != nullptr ? S_OK : E_FAIL;
}

// ---------------------------------------------------------------------------
// Checked file handles

_FILEHANDLE_OBJECT* OSSrv::CheckFile(void* file)
{
    // Validates a handle for the file methods. The address is first looked up in the list of open
    // files and only then read through, so a pointer that is not listed is never dereferenced; the
    // magic number is the second check.
    if (file == nullptr) return nullptr;
    LockLists();
    bool open = FindFirst(
                    m_FileList, [file](void* item) { return item == file; }, false) != nullptr;
    UnlockLists();
    if (!open) return nullptr;
    auto* handle = static_cast<_FILEHANDLE_OBJECT*>(file);
    return handle->Magic == TVFILEHANDLE_MAGIC ? handle : nullptr;
}

// Opens the file through the layer and lists a record that stands for it. As this fails without a
// layer, a listed handle implies that one was bound, which is why the other file methods use
// m_pSystem without testing it. Each failure path undoes what was done before it, and *file is
// written only on success.
HRESULT OSSrv::OpenFile(TVCHAR* path, TVFILEIO_MODE mode, void** file)
{
    if (file == nullptr || m_pSystem == nullptr) return E_FAIL;
    auto* handle = new (std::nothrow) _FILEHANDLE_OBJECT{};
    if (handle == nullptr) return E_OUTOFMEMORY;
    if (!IsOpenMode(mode)) {
        delete handle;
        return E_FAIL;
    }
    HRESULT hr = m_pSystem->OpenCreateFile(PlatformMode(mode), path, &handle->hSystemFile);
    if (hr < 0) {
        delete handle;
        return hr;
    }
    handle->Mode = mode;
    // An append handle starts at the end of the existing content: with 500 bytes in the file, the
    // first write goes to offset 500. If the size cannot be read, the position stays at 0.
    if (mode == TVFILEIO_APPENDBINARY || mode == TVFILEIO_APPENDASCII) {
        ULONG size = 0;
        if (m_pSystem->GetFileSize(&size, handle->hSystemFile) >= 0) handle->Position = LONG(size);
    }
    LockLists();
    bool inserted = Append(m_FileList, handle);
    UnlockLists();
    if (!inserted) {
        m_pSystem->CloseFile(handle->hSystemFile);
        delete handle;
        return E_OUTOFMEMORY;  // no list node
    }
    // Set last, once the file is open and listed, because from here on CheckFile accepts the
    // handle.
    handle->Magic = TVFILEHANDLE_MAGIC;
    *file = handle;
    return S_OK;
}

HRESULT OSSrv::CloseFile(void* file)
{
    _FILEHANDLE_OBJECT* handle = CheckFile(file);
    if (handle == nullptr) return E_FAIL;
    HRESULT hr = m_pSystem->CloseFile(handle->hSystemFile);
    // When the layer cannot close the file, the record stays listed, so the handle remains valid
    // and the caller may try again.
    if (hr < 0) return hr;
    LockLists();
    FindFirst(
        m_FileList, [handle](void* item) { return item == handle; }, true);
    UnlockLists();
    handle->Magic = 0;
    delete handle;
    return hr;
}

// Reads or writes whole items at the handle's own position and returns the number of complete
// items, or 0 for a bad handle, null buffer, wrong mode, empty request or failure. The layer is
// given an explicit offset each time, so the position kept in the handle is the one that counts.
LONG OSSrv::Transfer(void* file, void* buffer, LONG itemSize, LONG itemCount, bool write)
{
    _FILEHANDLE_OBJECT* handle = CheckFile(file);
    if (handle == nullptr || buffer == nullptr) return 0;
    if (write ? !CanWrite(handle->Mode) : !CanRead(handle->Mode)) return 0;
    if (itemSize <= 0 || itemCount <= 0) return 0;
    // The byte count and the end position must stay within 32 signed bits.
    unsigned long long bytes = (unsigned long long)itemSize * (unsigned long long)itemCount;
    // Subtracting the position from the limit avoids an overflow in the sum. At position 100 with
    // 10 items of 4 bytes, 40 is compared with 2147483547 and passes.
    if (bytes > 0x7FFFFFFFull - (unsigned long long)handle->Position) return 0;
    ULONG done = 0;
    HRESULT hr = write ? m_pSystem->WriteFile(ULONG(bytes), ULONG(handle->Position), static_cast<const BYTE*>(buffer),
                                              handle->hSystemFile, &done)
                       : m_pSystem->ReadFile(ULONG(bytes), ULONG(handle->Position), static_cast<BYTE*>(buffer),
                                             handle->hSystemFile, &done);
    if (hr < 0 || done > bytes) return 0;
    // The position moves by bytes, while the result counts items. If 38 of 40 bytes arrive from
    // position 100 with items of 4 bytes, the position becomes 138 and the result is 9, so it then
    // stands two bytes into the tenth item.
    handle->Position += LONG(done);
    return LONG(done / ULONG(itemSize));
}

LONG OSSrv::ReadFile(void* file, void* buffer, LONG itemSize, LONG itemCount)
{
    return Transfer(file, buffer, itemSize, itemCount, false);
}

LONG OSSrv::WriteFile(void* file, const void* buffer, LONG itemSize, LONG itemCount)
{
    return Transfer(file, const_cast<void*>(buffer), itemSize, itemCount, true);
}

HRESULT OSSrv::SeekFile(void* file, LONG offset, TVFILEIO_SEEK origin)
{
    _FILEHANDLE_OBJECT* handle = CheckFile(file);
    if (handle == nullptr) return E_FAIL;
    ULONG size = 0;
    m_pSystem->GetFileSize(&size, handle->hSystemFile);
    // An origin other than SEEKCUR or SEEKEND counts from the start of the file. The sum is made
    // in 64 bits so that it cannot wrap before the range check: size 1000, SEEKEND and offset -24
    // give 976.
    long long base = 0;
    if (origin == TVFILEIO_SEEKCUR) base = handle->Position;
    if (origin == TVFILEIO_SEEKEND) base = size;
    long long target = base + offset;
    // Keeps the position within 0 to 0x7FFFFFFF, which Transfer relies on in its subtraction. A
    // target beyond the end of the file is accepted, and a rejected one leaves the position as it
    // was.
    if (target < 0 || target > 0x7FFFFFFFll) return E_FAIL;
    handle->Position = LONG(target);
    return S_OK;
}

LONG OSSrv::TellFile(void* file)
{
    _FILEHANDLE_OBJECT* handle = CheckFile(file);
    // An invalid handle also gives 0, so the result alone does not tell it from a file at its
    // start.
    return handle != nullptr ? handle->Position : 0;
}

// ---------------------------------------------------------------------------
// Paths

BOOL OSSrv::IsPartialPath(TVCHAR* path)
{
    // A path counts as partial when the layer does not call it full and a delimiter occurs after
    // its first character. A bare file name has no delimiter and gives FALSE.
    if (m_pSystem == nullptr || path == nullptr) return FALSE;
    if (m_pSystem->IsFullPath(path) == 1) return FALSE;
    TVCHAR delimiter = m_pSystem->GetPathDelimiter();
    for (ULONG i = m_pSystem->GetPathLength(path); i >= 1; --i)
        if (path[i] == delimiter) return TRUE;
    return FALSE;
}

// Joins path to the text already in buffer, with exactly one delimiter added if the text does not
// end in one. On entry *length is the buffer's capacity in bytes, not characters. If the room is
// too small, the result is null, *length receives the bytes needed and the buffer is unchanged.
TVCHAR* OSSrv::AddPathToPath(TVCHAR* buffer, const TVCHAR* path, ULONG* length)
{
    if (m_pSystem == nullptr || buffer == nullptr || path == nullptr || length == nullptr) return nullptr;
    const ULONG capacity = *length;
    const ULONG unit = sizeof(TVCHAR);
    ULONG n = m_pSystem->GetPathLength(buffer);
    const TVCHAR delimiter = m_pSystem->GetPathDelimiter();
    // From here n counts the delimiter too, whether it is already there or still to be written. An
    // empty buffer keeps n at 0 and gets no delimiter.
    if (n != 0 && buffer[n - 1] != delimiter) ++n;
    const ULONG m = m_pSystem->GetPathLength(const_cast<TVCHAR*>(path));
    if (n == 0 && unit * m + unit <= capacity) {
        CopyText(buffer, path, m);
        *length = unit * m + unit;
        return buffer;
    }
    // With two-byte characters, "ab" joined with "cd" has n = 3 and m = 2, so 2 * 5 + 2 = 12 bytes
    // are needed, terminator included.
    const ULONG need = unit * (n + m) + unit;
    if (need > capacity) {
        *length = need;
        return nullptr;
    }
    // n is at least 1 here: an empty buffer has either been filled above or been turned away for
    // lack of room. If the text already ended in a delimiter, this writes the same character
    // again.
    buffer[n - 1] = delimiter;
    CopyText(buffer + n, path, m);
    return buffer;
}

TVCHAR* OSSrv::AddStringToPath(TVCHAR* buffer, const char* name, ULONG* length)
{
    if (m_pSystem == nullptr || name == nullptr) return nullptr;
    // With one-byte path characters and a file system that is not wide, the name already has the
    // right form and is joined directly. In other cases it is converted into a temporary buffer
    // first.
    if constexpr (sizeof(TVCHAR) == 1) {
        if (!m_pSystem->IsFileSystemWideChar())
            return AddPathToPath(buffer, reinterpret_cast<const TVCHAR*>(name), length);
    }
    ULONG count = 0;
    while (name[count] != 0) ++count;
    // Counts the terminator, so that the converted name has room for it. For "abc" the count is 4,
    // and with two-byte characters the temporary buffer takes 16 bytes.
    ++count;
    ULONG size = count * sizeof(TVCHAR) * 2;
    auto* wide = static_cast<TVCHAR*>(::operator new(size, std::nothrow));
    if (wide == nullptr) return nullptr;
    TVCHAR* result = nullptr;
    // AddPathToPath copies the text into buffer, so the result never points into the temporary
    // block, which is freed on success and failure alike.
    if (m_pSystem->ASCIIPathToTVPATH(wide, name, &size, FALSE) >= 0) result = AddPathToPath(buffer, wide, length);
    ::operator delete(wide);
    return result;
}

// Puts the driver's preference or data directory into buffer and then joins path or, if that is
// null, name. The four public wrappers each pass just one of the two. When the layer cannot supply
// the directory, the result is still buffer and not null, holding an empty path if there is room
// for a terminator.
TVCHAR* OSSrv::JoinToDirectory(bool preference, TVCHAR* buffer, const TVCHAR* path, const char* name, ULONG* length)
{
    if (m_pSystem == nullptr || buffer == nullptr || length == nullptr) return nullptr;
    HRESULT hr = preference ? m_pSystem->GetDriverPreferenceDirectory(buffer, *length)
                            : m_pSystem->GetDriverDataDirectory(buffer, *length);
    if (hr < 0) {
        if (*length >= sizeof(TVCHAR)) buffer[0] = 0;
        *length = 260;
        return buffer;
    }
    return path != nullptr ? AddPathToPath(buffer, path, length) : AddStringToPath(buffer, name, length);
}

TVCHAR* OSSrv::AddPathToDriverDataPath(TVCHAR* buffer, const TVCHAR* path, ULONG* length)
{
    return JoinToDirectory(false, buffer, path, nullptr, length);
}

TVCHAR* OSSrv::AddStringToDriverDataPath(TVCHAR* buffer, const char* name, ULONG* length)
{
    return JoinToDirectory(false, buffer, nullptr, name, length);
}

TVCHAR* OSSrv::AddPathToDriverPreferencePath(TVCHAR* buffer, const TVCHAR* path, ULONG* length)
{
    return JoinToDirectory(true, buffer, path, nullptr, length);
}

TVCHAR* OSSrv::AddStringToDriverPreferencePath(TVCHAR* buffer, const char* name, ULONG* length)
{
    return JoinToDirectory(true, buffer, nullptr, name, length);
}

TVCHAR* OSSrv::StripPath(TVCHAR* path)
{
    if (m_pSystem == nullptr || path == nullptr) return path;
    TVCHAR delimiter = m_pSystem->GetPathDelimiter();
    // Searches backwards for the last delimiter and returns a pointer into the caller's string,
    // not a copy. With '/' as delimiter, "a/bc" is scanned from index 4 down to 1 and gives "bc",
    // while "a/" gives an empty string.
    for (ULONG i = m_pSystem->GetPathLength(path); i >= 1; --i)
        if (path[i] == delimiter) return path + i + 1;
    return path;
}

BOOL OSSrv::ArePathsIdentical(TVCHAR* a, TVCHAR* b)
{
    if (m_pSystem == nullptr || a == nullptr || b == nullptr) return FALSE;
    ULONG n = m_pSystem->GetPathLength(a);
    // Equal text settles the question without asking the layer. A difference in length or content
    // does not, since the layer may have its own rules for equal paths, so it gets the last word.
    if (n == m_pSystem->GetPathLength(b)) {
        ULONG i = 0;
        while (i < n && a[i] == b[i]) ++i;
        if (i == n) return TRUE;
    }
    return m_pSystem->ArePathsIdentical(a, b);
}

// ---------------------------------------------------------------------------
// The static server and its factory

TVCREATEOBJECT OSSrvFactory::pCreateSystem = nullptr;
// Both creators have to be set before OSSrvInit runs. Without pCreateSystem the start fails,
// whereas without this one the hardware registry is just passed over.
TVCREATEOBJECT OSSrvFactory::pCreateHWReg = nullptr;
// The two singletons outlive the factory that makes them, as a factory lasts for one request only.
// These pointers hold the creation references, which the root's destructor gives back.
ITvAggregatable* OSSrvFactory::m_pSys = nullptr;
ITvAggregatable* OSSrvFactory::m_phwReg = nullptr;

HRESULT OSSrv::GetClassObject(REFCLSID, ULONG, ULONG*, REFIID, ITvUnknown* owner, void** out)
{
    if (owner == nullptr || out == nullptr) return E_POINTER;
    IasOSSrv* os = nullptr;
    HRESULT hr = owner->QueryInterface(IID_IasOSSrv, reinterpret_cast<void**>(&os));
    if (hr < 0) return hr;
    auto* factory = new (std::nothrow) OSSrvFactory(os);
    // Drops the reference from the query above once the constructor has had the pointer. It stands
    // before the null check so that it also happens when no factory could be allocated.
    os->Release();
    if (factory == nullptr) return E_OUTOFMEMORY;
    *out = static_cast<ITvClassFactory*>(factory);
    return S_OK;
}

void OSSrvFactory::DeletingDestructor(UINT flags)
{
    this->~OSSrvFactory();
    if (flags & TV_DELETE_MEMORY) ::operator delete(this);
}

HRESULT OSSrvFactory::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ITvClassFactory) {
        *out = static_cast<ITvClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG OSSrvFactory::AddRef() { return m_pIOSSrv != nullptr ? m_pIOSSrv->InterlockedIncrement(&m_cRef) : 0; }

ULONG OSSrvFactory::Release()
{
    if (m_pIOSSrv == nullptr) return 0;
    // The new count is kept in a local because the factory's memory is gone after
    // DeletingDestructor.
    ULONG n = m_pIOSSrv->InterlockedDecrement(&m_cRef);
    if (n == 0) DeletingDestructor(TV_DELETE_MEMORY);
    return n;
}

HRESULT OSSrvFactory::LockServer(BOOL lock)
{
    if (m_pIOSSrv != nullptr) {
        if (lock)
            m_pIOSSrv->InterlockedIncrement(&m_LockCount);
        else
            m_pIOSSrv->InterlockedDecrement(&m_LockCount);
    }
    return S_OK;
}

HRESULT OSSrvFactory::CreateInstance(ITvUnknown* outer, REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (outer != nullptr) return Aggregate(outer, iid, out);
    // Without an outer object nothing new is made: the caller gets the existing root with one more
    // reference, and a request for another interface is refused.
    if (iid == IID_IasOSSrv && m_pIOSSrv != nullptr) {
        m_pIOSSrv->AddRef();
        *out = m_pIOSSrv;
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// Makes a part that is to live inside outer. The platform layer and the hardware registry are
// singletons, made on first request by the installed creators and then reused; the other facets
// are made afresh on each call. An interface outside these two groups gives E_NOINTERFACE, which
// OSSrvInit takes as a facet to pass over.
HRESULT OSSrvFactory::Aggregate(ITvUnknown* outer, REFIID iid, void** out)
{
    ITvAggregatable** singleton = nullptr;
    TVCREATEOBJECT create = nullptr;
    if (iid == IID_IasSystem) {
        singleton = &m_pSys;
        create = pCreateSystem;
    } else if (iid == IID_IhwReg) {
        singleton = &m_phwReg;
        create = pCreateHWReg;
    }
    if (singleton != nullptr) {
        if (*singleton == nullptr) {
            if (create == nullptr) return E_NOINTERFACE;
            *singleton = Head(create(m_pIOSSrv));
            if (*singleton == nullptr) return E_OUTOFMEMORY;
        }
        // Adds the caller's reference on top of the one the static pointer keeps. Init runs on
        // each request, so a reused singleton is bound to the latest outer object.
        HRESULT hr = (*singleton)->QueryInterface(IID_ITvUnknown, out);
        (*singleton)->Init(outer);
        return hr;
    }

    ITvAggregatable* facet = nullptr;
    if (iid == IID_IasRifx)
        facet = new (std::nothrow) Rifx(m_pIOSSrv);
    else if (iid == IID_IasDevReg)
        facet = new (std::nothrow) DevReg(m_pIOSSrv);
    else if (iid == IID_IasSettings)
        facet = new (std::nothrow) Settings(m_pIOSSrv);
    else if (iid == IID_IasMath)
        facet = new (std::nothrow) TvMath(m_pIOSSrv);
    else if (iid == IID_IasKernelModule)
        facet = new (std::nothrow) KernelModule(m_pIOSSrv);
    else if (iid == IID_IasTvString)
        facet = new (std::nothrow) CTvDbString(m_pIOSSrv);
    else {
        // Facets not built into this driver are not answered.
        *out = nullptr;
        return E_NOINTERFACE;
    }
    if (facet == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = facet->QueryInterface(IID_ITvUnknown, out);
    const HRESULT init = facet->Init(outer);
    // Only a lack of memory withdraws the facet; another failure code from Init does not stop it
    // from being handed out. The release here gives back the reference from QueryInterface.
    if (hr >= 0 && init == E_OUTOFMEMORY) {
        // A facet that had no memory for its parts is not handed out.
        facet->NondelegatingRelease();
        *out = nullptr;
        hr = init;
    }
    // Gives back the creation reference. After success the caller's reference keeps the facet
    // alive, and after failure none is left and the facet goes.
    facet->NondelegatingRelease();
    return hr;
}

// ---------------------------------------------------------------------------
// Start-up and shutdown

HRESULT OSSrvCreate(IasOSSrv** out)
{
    // The new root starts with one reference, which belongs to the caller, and is locked from the
    // constructor on, so Release cannot delete it until Unlock has been called.
    if (out == nullptr) return E_POINTER;
    auto* root = new (std::nothrow) OSSrv();
    *out = root;
    return root != nullptr ? S_OK : E_FAIL;
}

HRESULT OSSrvInit(IasOSSrv* root)
{
    if (root == nullptr) return E_POINTER;
    // Has to come first: the requests below find their factory through this record.
    root->RegisterStaticServer(CLSID_TvOSSrv, &OSSrv::GetClassObject);
    ITvUnknown* sysUnknown = nullptr;
    HRESULT hr = root->TvCreateInstance(CLSID_TvOSSrv, root, 1, IID_IasSystem, reinterpret_cast<void**>(&sysUnknown));
    if (hr < 0 || sysUnknown == nullptr) return E_FAIL;
    // A platform layer the root cannot list (no memory for its entry) is
    // one that no facet and no driver reaches: the start fails.
    if (root->RegisterAggregate(sysUnknown) < 0) {
        // The layer is not listed, so OSSrvExit would not release it; its reference and the static
        // server are given back on the spot.
        Head(sysUnknown)->NondelegatingRelease();
        root->UnregisterStaticServer(CLSID_TvOSSrv);
        return E_FAIL;
    }
    s_system = Head(sysUnknown);
    IasSystem* system = nullptr;
    if (s_system->NonDelegatingQueryInterface(IID_IasSystem, reinterpret_cast<void**>(&system)) >= 0 &&
        system != nullptr) {
        // The root takes its own reference on the layer here, so the one from the query can be
        // dropped right after. From this call on the lists are really locked.
        root->RegisterSystemInterface(system);
        system->Release();
    }
    s_root = root;
    // Matched by the Release in OSSrvExit, and separate from the creator's own reference.
    s_root->AddRef();
    // A facet short of memory (made, or listed by the root) fails the start
    // whole: its callers would find it missing and take another road. A facet
    // this build does not make is passed over.
    bool shortOfMemory = false;
    for (FacetSlot& facet : s_facets) {
        ITvUnknown* unknown = nullptr;
        const HRESULT made =
            root->TvCreateInstance(CLSID_TvOSSrv, root, 1, *facet.iid, reinterpret_cast<void**>(&unknown));
        if (made >= 0 && unknown != nullptr && root->RegisterAggregate(unknown) >= 0) {
            facet.object = Head(unknown);
            continue;
        }
        // An object that exists at this point was made but could not be listed, which also means a
        // lack of memory. Other failures, such as E_NOINTERFACE, leave the flag alone and the loop
        // goes on.
        if (made == E_OUTOFMEMORY || unknown != nullptr) shortOfMemory = true;
        if (unknown != nullptr) Head(unknown)->NondelegatingRelease();
    }
    root->Lock();
    if (shortOfMemory) {
        // Releases the facets that did get listed, the layer and the start-up reference, so a
        // failed start leaves the caller with just the reference it came with.
        OSSrvExit(root);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Undoes OSSrvInit in reverse order. The slots and static pointers are cleared on the way, so a
// second call finds nothing left to release.
HRESULT OSSrvExit(IasOSSrv* root)
{
    if (root == nullptr) return S_OK;
    for (size_t i = sizeof(s_facets) / sizeof(s_facets[0]); i-- > 0;) {
        FacetSlot& facet = s_facets[i];
        // Releases a facet only if this root really had it listed, and only after it is off the
        // list, so that QueryInterface cannot reach a facet that is already gone.
        if (facet.object != nullptr && root->UnregisterAggregate(Unknown(facet.object)) >= 0)
            facet.object->NondelegatingRelease();
        facet.object = nullptr;
    }
    HRESULT unregistered = s_system != nullptr ? root->UnregisterAggregate(Unknown(s_system)) : E_FAIL;
    root->UnregisterStaticServer(CLSID_TvOSSrv);
    // This need not be the end of the layer: the root's own reference from RegisterSystemInterface
    // keeps it for the calls below, which still count through it.
    if (unregistered >= 0) s_system->NondelegatingRelease();
    s_system = nullptr;
    // Must precede the Release below, because a locked root is not deleted even when its count
    // runs out.
    root->Unlock();
    if (s_root != nullptr) {
        IasOSSrv* kept = s_root;
        // Cleared before the Release, which may delete the root, so the static pointer never
        // refers to a deleted object.
        s_root = nullptr;
        kept->Release();
    }
    return S_OK;
}
