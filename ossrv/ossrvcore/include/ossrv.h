// OSSrv: the root object of the OS services. It answers IasOSSrv, forwards
// most operations to the bound platform layer, keeps the registries of class
// servers, aggregates and published interfaces, hands out checked file
// handles and joins paths. OSSrvFactory is the class factory of its own
// static server CLSID_TvOSSrv, which creates the platform layer and facets.
#pragma once

#include "clinklist.h"
#include "iasossrv.h"
#include "iassystem.h"

// A registered class server.
struct _ComServ {
    GUID clsid;
    // This is a plain function address, not a counted object, so a registration keeps nothing
    // alive: the code behind it has to stay loaded until the server is unregistered.
    TVGETCLASSOBJECT pfnGetClassObject;
};
// The GUID takes 16 bytes and a 32-bit pointer 4; with 8-byte pointers the same struct would come
// to 24.
TV_I386_ASSERT(sizeof(_ComServ) == 20, "_ComServ is 20 bytes");

// A published interface; the registry holds one reference on pUnknown.
struct _ExternalInterface {
    GUID guid;
    // Removing an entry has to release this pointer as well as drop the entry, or the published
    // object keeps a reference that nobody gives back.
    ITvUnknown* pUnknown;
};
TV_I386_ASSERT(sizeof(_ExternalInterface) == 20, "_ExternalInterface is 20 bytes");

// Creation function of a singleton the factory aggregates (platform layer,
// port-I/O object): returns the new object's head with one reference.
typedef ITvUnknown* (*TVCREATEOBJECT)(IasOSSrv* os);

// The overrides fill slots 0 (QueryInterface) to 77 (Unlock), which is why DeletingDestructor, the
// first virtual added here, lands in slot 78. A method added to IasOSSrv moves it and breaks
// callers that rely on the slot number.
class OSSrv final : public IasOSSrv {
public:
    OSSrv();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    ULONG STDMETHODCALLTYPE InterlockedIncrement(ULONG* p) override;
    // The result must be the count after the change: FacetHead::NondelegatingRelease deletes the
    // facet when it gets 0, so going from 1 to 0 has to return 0, not 1.
    ULONG STDMETHODCALLTYPE InterlockedDecrement(ULONG* p) override;
    HRESULT STDMETHODCALLTYPE CreateSpinLock(void** lock, ITvDevice* device) override;
    HRESULT STDMETHODCALLTYPE DestroySpinLock(void* lock) override;
    HRESULT STDMETHODCALLTYPE AcquireSpinLock(void* lock) override;
    HRESULT STDMETHODCALLTYPE ReleaseSpinLock(void* lock) override;
    // The result is a handle for the other page calls, not an address to read through;
    // GetPageVirtAddr, GetPagePhysAddr and GetPageBusAddr turn it into the different kinds of
    // address.
    void* STDMETHODCALLTYPE AllocPages(ULONG size, ULONG flags) override;
    void* STDMETHODCALLTYPE AllocContiguousPages(ULONG size, ITvDevice* device) override;
    HRESULT STDMETHODCALLTYPE FreePages(void* pages) override;
    HRESULT STDMETHODCALLTYPE LockPages(void* pages) override;
    HRESULT STDMETHODCALLTYPE UnlockPages(void* pages) override;
    void* STDMETHODCALLTYPE GetPageVirtAddr(void* pages) override;
    void* STDMETHODCALLTYPE GetPageUserModeVirtAddr(void* pages) override;
    ULONG STDMETHODCALLTYPE GetPagePhysAddr(void* pages, ULONG offset) override;
    ULONG STDMETHODCALLTYPE GetPageBusAddr(void* pages, ULONG offset, ITvDevice* device) override;
    ULONG STDMETHODCALLTYPE GetPageRangeSize(void* pages) override;
    void STDMETHODCALLTYPE FlushPageCache(void* pages, ULONG direction) override;
    void* STDMETHODCALLTYPE HeapAlloc(ULONG size) override;
    void* STDMETHODCALLTYPE LockedHeapAlloc(ULONG size) override;
    HRESULT STDMETHODCALLTYPE HeapFree(void* block) override;
    // The locked heap has its own pair of calls, so a block from LockedHeapAlloc comes back here
    // and one from HeapAlloc goes to HeapFree.
    HRESULT STDMETHODCALLTYPE LockedHeapFree(void* block) override;
    HRESULT STDMETHODCALLTYPE CreateMutex(void** mutex) override;
    HRESULT STDMETHODCALLTYPE AcquireMutex(void* mutex) override;
    HRESULT STDMETHODCALLTYPE ReleaseMutex(void* mutex) override;
    HRESULT STDMETHODCALLTYPE WaitMutex(void* mutex) override;
    HRESULT STDMETHODCALLTYPE DeleteMutex(void* mutex) override;
    HRESULT STDMETHODCALLTYPE CreateSemaphore(void** sem, ULONG initialCount) override;
    HRESULT STDMETHODCALLTYPE WaitSemaphore(void* sem) override;
    HRESULT STDMETHODCALLTYPE SignalSemaphore(void* sem) override;
    HRESULT STDMETHODCALLTYPE DestroySemaphore(void* sem) override;
    HRESULT STDMETHODCALLTYPE CreateTimeout(void** timer) override;
    HRESULT STDMETHODCALLTYPE DestroyTimeout(void* timer) override;
    // The routine runs later with the raw context pointer, so whatever context points to must
    // outlive the call, up to the point where the routine has finished.
    HRESULT STDMETHODCALLTYPE ScheduleTimeout(void* timer, TVDEFERREDROUTINE routine, void* context, ULONG ms) override;
    HRESULT STDMETHODCALLTYPE CreateInterruptTimeout(void** timer) override;
    HRESULT STDMETHODCALLTYPE DestroyInterruptTimeout(void* timer) override;
    HRESULT STDMETHODCALLTYPE ScheduleInterruptTimeout(void* timer, TVDEFERREDROUTINE routine, void* context,
                                                       ULONG ms) override;
    HRESULT STDMETHODCALLTYPE CreateDpc(void** dpc) override;
    HRESULT STDMETHODCALLTYPE DestroyDpc(void* dpc) override;
    HRESULT STDMETHODCALLTYPE ScheduleDpc(void* dpc, TVDEFERREDROUTINE routine, void* context) override;
    // Milliseconds in 32 bits wrap after about 49.7 days. Unsigned subtraction still gives the
    // elapsed time across the wrap: from 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms, whereas comparing
    // the two values directly gives the wrong order.
    ULONG STDMETHODCALLTYPE GetSystemTime() override;
    void* STDMETHODCALLTYPE DisableAllInterrupts() override;
    // Takes the token that the matching DisableAllInterrupts returned; nested pairs have to be
    // undone innermost first, so that the outermost token is applied last.
    void STDMETHODCALLTYPE EnableAllInterrupts(void* token) override;
    HRESULT STDMETHODCALLTYPE TvCreateInstance(REFCLSID clsid, ITvUnknown* outer, ULONG context, REFIID iid,
                                               void** out) override;
    HRESULT STDMETHODCALLTYPE CreateHardwareInstance(REFCLSID clsid, ITvUnknown* hardware, REFIID iid,
                                                     void** out) override;
    HRESULT STDMETHODCALLTYPE RegisterServer(REFCLSID clsid, TVGETCLASSOBJECT entry) override;
    HRESULT STDMETHODCALLTYPE UnregisterServer(REFCLSID clsid) override;
    HRESULT STDMETHODCALLTYPE RegisterStaticServer(REFCLSID clsid, TVGETCLASSOBJECT entry) override;
    HRESULT STDMETHODCALLTYPE UnregisterStaticServer(REFCLSID clsid) override;
    // The list takes no reference, unlike RegisterExternalInterface, so the object must be taken
    // out with UnregisterAggregate before it is destroyed; otherwise the list keeps a dangling
    // pointer.
    HRESULT STDMETHODCALLTYPE RegisterAggregate(ITvUnknown* object) override;
    HRESULT STDMETHODCALLTYPE UnregisterAggregate(ITvUnknown* object) override;
    // Binds the platform layer that most other methods forward to, so it has to come before those
    // are used; the constructor takes no platform layer.
    HRESULT STDMETHODCALLTYPE RegisterSystemInterface(IasSystem* system) override;
    // No buffer size is passed, so the caller must provide room for the longest possible output
    // and its terminator.
    int STDMETHODCALLTYPE vsprintf(WCHAR* buffer, const WCHAR* format, va_list args) override;
    HRESULT STDMETHODCALLTYPE OpenFile(TVCHAR* path, TVFILEIO_MODE mode, void** file) override;
    HRESULT STDMETHODCALLTYPE CloseFile(void* file) override;
    LONG STDMETHODCALLTYPE ReadFile(void* file, void* buffer, LONG itemSize, LONG itemCount) override;
    LONG STDMETHODCALLTYPE WriteFile(void* file, const void* buffer, LONG itemSize, LONG itemCount) override;
    HRESULT STDMETHODCALLTYPE SeekFile(void* file, LONG offset, TVFILEIO_SEEK origin) override;
    LONG STDMETHODCALLTYPE TellFile(void* file) override;
    BOOL STDMETHODCALLTYPE IsFullPath(TVCHAR* path) override;
    BOOL STDMETHODCALLTYPE IsPartialPath(TVCHAR* path) override;
    TVCHAR* STDMETHODCALLTYPE AddPathToPath(TVCHAR* buffer, const TVCHAR* path, ULONG* length) override;
    // Takes the name as 8-bit text, while AddPathToPath takes platform text; the joined result is
    // platform text in both cases.
    TVCHAR* STDMETHODCALLTYPE AddStringToPath(TVCHAR* buffer, const char* name, ULONG* length) override;
    TVCHAR* STDMETHODCALLTYPE AddPathToDriverDataPath(TVCHAR* buffer, const TVCHAR* path, ULONG* length) override;
    TVCHAR* STDMETHODCALLTYPE AddStringToDriverDataPath(TVCHAR* buffer, const char* name, ULONG* length) override;
    TVCHAR* STDMETHODCALLTYPE AddPathToDriverPreferencePath(TVCHAR* buffer, const TVCHAR* path, ULONG* length) override;
    TVCHAR* STDMETHODCALLTYPE AddStringToDriverPreferencePath(TVCHAR* buffer, const char* name, ULONG* length) override;
    TVCHAR* STDMETHODCALLTYPE StripPath(TVCHAR* path) override;
    ULONG STDMETHODCALLTYPE GetPathLength(TVCHAR* path) override;
    BOOL STDMETHODCALLTYPE ArePathsIdentical(TVCHAR* a, TVCHAR* b) override;
    TVCHAR* STDMETHODCALLTYPE GetSystemStylePathName(TVCHAR* path, ULONG* length) override;
    HRESULT STDMETHODCALLTYPE RegisterExternalInterface(REFGUID guid, ITvUnknown* object) override;
    HRESULT STDMETHODCALLTYPE UnregisterExternalInterface(REFGUID guid) override;
    HRESULT STDMETHODCALLTYPE QueryExternalInterface(REFGUID guid, ITvUnknown** out) override;
    HRESULT STDMETHODCALLTYPE Lock() override;
    HRESULT STDMETHODCALLTYPE Unlock() override;
    // Slot 78: runs the destructor; frees the memory when flags has TV_DELETE_MEMORY.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags);

    // Class-object entry of the static server CLSID_TvOSSrv.
    static HRESULT STDMETHODCALLTYPE GetClassObject(REFCLSID clsid, ULONG context, ULONG* reserved, REFIID iid,
                                                    ITvUnknown* owner, void** out);

private:
    // Being private, it keeps outside code from deleting the root directly or placing one on the
    // stack; destruction goes through DeletingDestructor.
    ~OSSrv();
    // Its parameters combine those of TvCreateInstance and CreateHardwareInstance: the first has
    // no hardware object, the second no outer object or context.
    HRESULT CreateObject(REFCLSID clsid, ITvUnknown* outer, ULONG context, REFIID iid, void** out,
                         ITvUnknown* hardware);
    // Pair with UnlockLists on each way out of the caller, early returns included, or the next
    // caller waits for the lock forever.
    void LockLists();
    void UnlockLists();
    // The handle when it is one of ours and open, else null.
    _FILEHANDLE_OBJECT* CheckFile(void* file);
    // Serves both directions, with write choosing between them. The buffer is not const here
    // because reading fills it, so a write has to leave its contents untouched.
    LONG Transfer(void* file, void* buffer, LONG itemSize, LONG itemCount, bool write);
    // Covers the four driver path joins: preference picks the preference or the data directory,
    // and the piece to append comes as platform text in path or as 8-bit text in name.
    TVCHAR* JoinToDirectory(bool preference, TVCHAR* buffer, const TVCHAR* path, const char* name, ULONG* length);

    LONG m_cRef;
    IasSystem* m_pSystem;
    void* m_hSpinLock;
    CLinkList m_ServerList;     // _ComServ*
    CLinkList m_AggregateList;  // ITvUnknown*, no reference held
    CLinkList m_ExternalList;   // _ExternalInterface*
    LONG m_bLocked;
    LONG m_bDeleting;
    // CheckFile accepts a handle while it is open, so closing must take it off this list; a stale
    // handle then yields null instead of reaching freed memory.
    CLinkList m_FileList;  // _FILEHANDLE_OBJECT* handed out and still open
};

// The class factory of the static server.
class OSSrvFactory final : public ITvClassFactory {
public:
    // The creator owns the initial reference. The constructor stores os without adding a reference
    // to it.
    explicit OSSrvFactory(IasOSSrv* os) : m_pIOSSrv(os), m_cRef(1), m_LockCount(0) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // No class id is passed, so iid is what tells the platform layer and the facets apart.
    HRESULT STDMETHODCALLTYPE CreateInstance(ITvUnknown* outer, REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags);

    // Set by the driver shell before OSSrvInit.
    static TVCREATEOBJECT pCreateSystem;
    static TVCREATEOBJECT pCreateHWReg;
    // The singletons, created on first demand.
    static ITvAggregatable* m_pSys;
    // Static, so all factory instances share one object and a later request finds the existing
    // one. TVCREATEOBJECT returns ITvUnknown*, so storing its result here takes a cast to the
    // aggregatable head.
    static ITvAggregatable* m_phwReg;

private:
    ~OSSrvFactory() = default;
    HRESULT Aggregate(ITvUnknown* outer, REFIID iid, void** out);

    IasOSSrv* m_pIOSSrv;
    ULONG m_cRef;
    ULONG m_LockCount;
};
// Four 4-byte fields on i386, counting the table pointer; the static members add nothing to the
// size.
TV_I386_ASSERT(sizeof(OSSrvFactory) == 16, "table, root, count, lock count");

// Start-up functions of the driver shell.
HRESULT OSSrvCreate(IasOSSrv** out);
// Call it on the root that OSSrvCreate returned, after the creation functions in OSSrvFactory have
// been set.
HRESULT OSSrvInit(IasOSSrv* root);
HRESULT OSSrvExit(IasOSSrv* root);
