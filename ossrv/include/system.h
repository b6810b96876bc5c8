// CNTSys: the NT 4.0 platform layer behind the OS-services root object. One
// object per OS-services lifetime, aggregated into the root object; other
// drivers reach it as IID_IasSystem / IID_IasSystem2. Its start-up switches
// come from the OS services' service key.
#pragma once

#include "iassystem.h"
#include "ntkern.h"

// Both interfaces appear below just as pointers, so forward declarations are enough and users of
// this header do not need the definitions.
class IPoolAllocator;
class IPowerMonitor;
// Returned by value from PagedHeap and LockedHeap. A declaration may name an incomplete return
// type, but the template has to be complete wherever either method is defined or called.
template <class List>
struct HeapLists;

// The service key whose values switch the layer's features on.
#define TVOSSNT_SERVICE_KEY u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVOSSNT"

// One object carries the whole platform interface together with its heaps and switches. The order
// of the methods here does not set the vtable layout, which comes from the base interfaces, and
// override turns a signature that drifts from them into a compile error. Resources cross the
// interface as void* handles, so the compiler cannot tell a timer from a mutex: a handle has to go
// back to the family of methods that made it.
class CNTSys final : public IasSystem2 {
public:
    // The creation function installed as OSSrvFactory::pCreateSystem: null
    // above PASSIVE_LEVEL or when memory is short.
    static ITvUnknown* CreateSystemObject(IasOSSrv* os);

    // Under COM aggregation the three nondelegating methods serve the owner that created the
    // object and act on its own count. QueryInterface, AddRef and Release below are what holders
    // of its interfaces call, and there identity and lifetime belong to the outer object.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE NondelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NondelegatingRelease() override;
    // The outer object arrives here, after construction, because CreateSystemObject has no
    // parameter for it.
    HRESULT STDMETHODCALLTYPE Init(ITvUnknown* outer) override;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE PostBootInit() override;
    HRESULT STDMETHODCALLTYPE GetSystemTime(ULONG* ms) override;
    HRESULT STDMETHODCALLTYPE CreateTimeout(void** timer) override;
    HRESULT STDMETHODCALLTYPE DestroyTimeout(void* timer) override;
    // The routine and its context come with the schedule call and not with the creation of the
    // timer, so whatever context points to must stay valid until the routine has run.
    HRESULT STDMETHODCALLTYPE ScheduleTimeout(void* timer, TVDEFERREDROUTINE routine, void* context, ULONG ms) override;
    // These handles are void* like those of CreateTimeout, so passing one to the other family
    // compiles without a warning.
    HRESULT STDMETHODCALLTYPE CreateInterruptTimeout(void** timer) override;
    HRESULT STDMETHODCALLTYPE DestroyInterruptTimeout(void* timer) override;
    HRESULT STDMETHODCALLTYPE ScheduleInterruptTimeout(void* timer, TVDEFERREDROUTINE routine, void* context,
                                                       ULONG ms) override;
    HRESULT STDMETHODCALLTYPE CreateDpc(void** dpc) override;
    HRESULT STDMETHODCALLTYPE DestroyDpc(void* dpc) override;
    HRESULT STDMETHODCALLTYPE ScheduleDpc(void* dpc, TVDEFERREDROUTINE routine, void* context) override;
    // The handle written to out is what the start, stop, acknowledge and unregister methods take,
    // so registration comes first.
    HRESULT STDMETHODCALLTYPE RegisterInterrupt(void** out, IInterruptSync* sync, TVINTERRUPTROUTINE routine,
                                                void* context) override;
    HRESULT STDMETHODCALLTYPE UnregisterInterrupt(void* interrupt) override;
    HRESULT STDMETHODCALLTYPE StartInterrupt(void* interrupt) override;
    HRESULT STDMETHODCALLTYPE StopInterrupt(void* interrupt) override;
    HRESULT STDMETHODCALLTYPE AckInterrupt(void* interrupt) override;
    // CTvDbString::SetCurrentDevice zeroes its whole record when this fails, so that caller does
    // not depend on what a failing call leaves in info.
    HRESULT STDMETHODCALLTYPE GetHardwareInfo(void* device, _stHardwareInfo* info) override;
    // There are two heaps, each with its own free method, and a block has to go back to the heap
    // it came from. Paged memory must not be touched at DISPATCH_LEVEL or above, so code that runs
    // there needs LockedHeapAllocate.
    void* STDMETHODCALLTYPE HeapAllocate(ULONG size) override;
    void* STDMETHODCALLTYPE LockedHeapAllocate(ULONG size) override;
    HRESULT STDMETHODCALLTYPE HeapFree(void* block) override;
    HRESULT STDMETHODCALLTYPE LockedHeapFree(void* block) override;
    void* STDMETHODCALLTYPE AllocPages(ULONG size, ULONG flags) override;
    void* STDMETHODCALLTYPE AllocContiguousPages(ULONG size, ITvDevice* device) override;
    HRESULT STDMETHODCALLTYPE FreePages(void* pages) override;
    HRESULT STDMETHODCALLTYPE LockPages(void* pages) override;
    HRESULT STDMETHODCALLTYPE UnlockPages(void* pages) override;
    void* STDMETHODCALLTYPE GetPageVirtAddr(void* pages) override;
    void* STDMETHODCALLTYPE GetPageUserModeVirtAddr(void* pages) override;
    // The result is 32 bits wide, so an address above 0xFFFFFFFF cannot be expressed; the same
    // holds for GetPageBusAddr.
    ULONG STDMETHODCALLTYPE GetPagePhysAddr(void* pages, ULONG offset) override;
    ULONG STDMETHODCALLTYPE GetPageBusAddr(void* pages, ULONG offset, ITvDevice* device) override;
    ULONG STDMETHODCALLTYPE GetPageRangeSize(void* pages) override;
    void STDMETHODCALLTYPE FlushPageCache(void* pages, ULONG direction) override;
    HRESULT STDMETHODCALLTYPE MapFlat16BitPointer(ULONG pointer, ULONG* flat) override;
    HRESULT STDMETHODCALLTYPE CreateSpinLock(void** lock, ITvDevice* device) override;
    HRESULT STDMETHODCALLTYPE DestroySpinLock(void* lock) override;
    HRESULT STDMETHODCALLTYPE AcquireSpinLock(void* lock) override;
    HRESULT STDMETHODCALLTYPE ReleaseSpinLock(void* lock) override;
    HRESULT STDMETHODCALLTYPE CreateMutex(void** mutex) override;
    HRESULT STDMETHODCALLTYPE AcquireMutex(void* mutex) override;
    HRESULT STDMETHODCALLTYPE ReleaseMutex(void* mutex) override;
    HRESULT STDMETHODCALLTYPE WaitMutex(void* mutex) override;
    HRESULT STDMETHODCALLTYPE DeleteMutex(void* mutex) override;
    HRESULT STDMETHODCALLTYPE CreateSemaphore(void** sem, ULONG initialCount) override;
    HRESULT STDMETHODCALLTYPE WaitSemaphore(void* sem) override;
    HRESULT STDMETHODCALLTYPE SignalSemaphore(void* sem) override;
    HRESULT STDMETHODCALLTYPE DestroySemaphore(void* sem) override;
    HRESULT STDMETHODCALLTYPE OpenCreateFile(USHORT mode, TVCHAR* path, void** out) override;
    HRESULT STDMETHODCALLTYPE GetFileSize(ULONG* size, void* file) override;
    // The position comes with the call and is 32 bits wide, so bytes at 4 GB and beyond cannot be
    // addressed. ReadFile has the same limit.
    HRESULT STDMETHODCALLTYPE WriteFile(ULONG bytes, ULONG offset, const BYTE* buffer, void* file,
                                        ULONG* done) override;
    HRESULT STDMETHODCALLTYPE ReadFile(ULONG bytes, ULONG offset, BYTE* buffer, void* file, ULONG* done) override;
    HRESULT STDMETHODCALLTYPE CloseFile(void* file) override;
    ULONG STDMETHODCALLTYPE GetPathLength(TVCHAR* path) override;
    BOOL STDMETHODCALLTYPE IsFullPath(TVCHAR* path) override;
    BOOL STDMETHODCALLTYPE ArePathsIdentical(TVCHAR* a, TVCHAR* b) override;
    TVCHAR* STDMETHODCALLTYPE GetSystemStylePathName(TVCHAR* path, ULONG* length) override;
    HRESULT STDMETHODCALLTYPE GetDriverDataDirectory(TVCHAR* buffer, ULONG capacity) override;
    HRESULT STDMETHODCALLTYPE GetDriverPreferenceDirectory(TVCHAR* buffer, ULONG capacity) override;
    TVCHAR STDMETHODCALLTYPE GetPathDelimiter() override;
    BOOL STDMETHODCALLTYPE IsFileSystemCaseSensitive() override;
    BOOL STDMETHODCALLTYPE IsFileSystemWideChar() override;
    HRESULT STDMETHODCALLTYPE ASCIIPathToWideChar(WCHAR* out, const char* path, ULONG* size, BOOL normalise) override;
    // CTvDbString sends localized texts through this method, not paths: it passes the capacity of
    // out in size and FALSE for normalise. A path rewrite applied with FALSE would alter those
    // texts.
    HRESULT STDMETHODCALLTYPE WideCharPathtoASCII(char* out, const WCHAR* path, ULONG* size, BOOL normalise) override;
    HRESULT STDMETHODCALLTYPE ASCIIPathToTVPATH(TVCHAR* out, const char* path, ULONG* size, BOOL normalise) override;
    HRESULT STDMETHODCALLTYPE WideCharPathToTVPATH(TVCHAR* out, const WCHAR* path, ULONG* size,
                                                   BOOL normalise) override;
    // The i386 calling conventions return a double in an x87 register, so a call to one of these
    // methods touches the floating-point state, which 32-bit NT kernel code has to preserve around
    // its own use. Inside the class these names also hide the C library functions: an unqualified
    // sin(x) in a member means this method, and ::sin(x) the library's.
    double STDMETHODCALLTYPE acos(double x) override;
    double STDMETHODCALLTYPE asin(double x) override;
    double STDMETHODCALLTYPE atan(double x) override;
    double STDMETHODCALLTYPE atan2(double y, double x) override;
    double STDMETHODCALLTYPE cos(double x) override;
    double STDMETHODCALLTYPE cosh(double x) override;
    double STDMETHODCALLTYPE exp(double x) override;
    double STDMETHODCALLTYPE fabs(double x) override;
    double STDMETHODCALLTYPE fmod(double x, double y) override;
    double STDMETHODCALLTYPE log(double x) override;
    double STDMETHODCALLTYPE log10(double x) override;
    double STDMETHODCALLTYPE pow(double x, double y) override;
    double STDMETHODCALLTYPE sin(double x) override;
    double STDMETHODCALLTYPE sinh(double x) override;
    double STDMETHODCALLTYPE tan(double x) override;
    double STDMETHODCALLTYPE tanh(double x) override;
    double STDMETHODCALLTYPE sqrt(double x) override;
    double STDMETHODCALLTYPE ceil(double x) override;
    double STDMETHODCALLTYPE floor(double x) override;
    double STDMETHODCALLTYPE frexp(double x, int* exponent) override;
    double STDMETHODCALLTYPE ldexp(double x, int exponent) override;
    double STDMETHODCALLTYPE modf(double x, double* whole) override;
    double STDMETHODCALLTYPE GetHugeNum() override;
    int STDMETHODCALLTYPE finite(double x) override;
    // C defines isnan as a macro, and such a macro still in force here would rewrite this
    // declaration.
    int STDMETHODCALLTYPE isnan(double x) override;
    HRESULT STDMETHODCALLTYPE GetFPUBufSize(ULONG* size) override;
    // The area carries no length, so one that is too small cannot be detected here; the caller has
    // to size it beforehand with GetFPUBufSize.
    HRESULT STDMETHODCALLTYPE SaveFPU(void* area) override;
    HRESULT STDMETHODCALLTYPE RestoreFPU(void* area) override;
    HRESULT STDMETHODCALLTYPE OpenKey(void* key, TVCHAR* path, void** out) override;
    HRESULT STDMETHODCALLTYPE EnumKey(void* key, ULONG index, TVCHAR* name, ULONG capacity) override;
    HRESULT STDMETHODCALLTYPE EnumValue(void* key, ULONG index, TVCHAR* name, ULONG* nameSize, ISYSASSET_TYPE* type,
                                        void* data, ULONG* dataSize) override;
    HRESULT STDMETHODCALLTYPE QueryValue(void* key, TVCHAR* name, ISYSASSET_TYPE* type, void* data,
                                         ULONG* dataSize) override;
    HRESULT STDMETHODCALLTYPE CloseKey(void* key) override;
    HRESULT STDMETHODCALLTYPE CreateKey(void* key, TVCHAR* path, void** out) override;
    HRESULT STDMETHODCALLTYPE SetValue(void* key, TVCHAR* name, ISYSASSET_TYPE type, void* data, ULONG size) override;
    HRESULT STDMETHODCALLTYPE LoadModule(TVCHAR* path, void** module) override;
    HRESULT STDMETHODCALLTYPE UnloadModule(void* module) override;
    HRESULT STDMETHODCALLTYPE GetProcAddress(void* module, char* name, void** function) override;
    // The returned token has to be kept and handed to the matching EnableAllInterrupts.
    void* STDMETHODCALLTYPE DisableAllInterrupts() override;
    void STDMETHODCALLTYPE EnableAllInterrupts(void* token) override;
    // Hides the global function of the same name inside the class, so a member that wants the
    // global one has to write ::InterlockedIncrement, as hwReg does.
    LONG STDMETHODCALLTYPE InterlockedIncrement(LONG* p) override;
    LONG STDMETHODCALLTYPE InterlockedDecrement(LONG* p) override;
    HRESULT STDMETHODCALLTYPE GetHardwareInfo2(void* device, _stHardwareInfo2* info) override;
    HRESULT STDMETHODCALLTYPE LoadDriver(REFCLSID clsid, FEATURESCALE scale) override;
    HRESULT STDMETHODCALLTYPE UnloadDriver(REFCLSID clsid) override;

    // Stores the last power action; run by the power monitor at DISPATCH_LEVEL.
    static VOID NTAPI PowerMonitorCallback(PVOID context, PVOID action, PVOID unused);

    // Reads one value of an absolute key path (PASSIVE_LEVEL): *type is the
    // expected registry type, *size the capacity in bytes.
    static NTSTATUS _RegQueryValue(WCHAR* path, WCHAR* name, ULONG* type, void* data, ULONG* size);

    // A plain read without a lock. PowerMonitorCallback can store a new action between two calls,
    // so Journaling() may change its answer as well; code that needs one consistent answer should
    // ask once and keep it.
    ULONG PowerAction() const { return m_PowerAction; }
    // Registry writes go to the patch journal too: only when it is switched
    // on and the system is shutting down (power action 4).
    bool Journaling() const { return m_EnableRegistryPatch != FALSE && m_PowerAction == 4; }
    BOOL RegistryPatchEnabled() const { return m_EnableRegistryPatch; }
    BOOL FpuOverrideEnabled() const { return m_EnableFpuOverride; }

private:
    // Constructor and destructor are private, so the object cannot live on a stack or be deleted
    // from outside: it begins in CreateSystemObject and ends in one of its own members.
    CNTSys();
    ~CNTSys();
    void InitializeRegistryPatch();
    void InitializePoolAllocators();
    void InitializePowerMonitor();
    void InitializeHeaps();
    HeapLists<PAGED_LOOKASIDE_LIST> PagedHeap();
    HeapLists<NPAGED_LOOKASIDE_LIST> LockedHeap();

    LONG m_lRefCount;
    ITvUnknown* m_UnknownOuter;
    LONG m_InterruptsDisableCount;
    IPoolAllocator* m_NonPagedPoolAllocator;
    IPoolAllocator* m_PagedPoolAllocator;
    BOOL m_EnablePowerMonitor;
    IPowerMonitor* m_PowerMonitor;
    // Last action stored by PowerMonitorCallback. With the registry patch switched on, 4 makes
    // Journaling() true, while 3 or 5 leaves it false.
    ULONG m_PowerAction;
    BOOL m_EnableRegistryPatch;
    // Room for 127 characters and a terminator. That is 256 bytes, so a capacity given in bytes
    // and one given in characters differ by a factor of two.
    WCHAR m_RegistryPatchFileName[128];
    BOOL m_EnableFpuOverride;
    LONG m_FpuAccessCount;
    // The list headers are part of the object. The kernel needs such headers in nonpaged memory,
    // paged lists included, so the object itself must be allocated there, and the lists must be
    // deleted before its memory is freed.
    PAGED_LOOKASIDE_LIST m_HeapLookasideListHdr1K;
    PAGED_LOOKASIDE_LIST m_HeapLookasideListHdr2K;
    PAGED_LOOKASIDE_LIST m_HeapLookasideListHdr4K;
    // Nonpaged lists may be used up to DISPATCH_LEVEL, while the paged lists above are limited to
    // APC_LEVEL and below.
    NPAGED_LOOKASIDE_LIST m_LockedHeapLookasideListHdr1K;
    NPAGED_LOOKASIDE_LIST m_LockedHeapLookasideListHdr2K;
    NPAGED_LOOKASIDE_LIST m_LockedHeapLookasideListHdr4K;
};
