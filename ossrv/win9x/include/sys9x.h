// C9xSys: the Windows 9x platform layer behind the OS-services root object,
// on the VMM and its companion devices (VPICD, VDMAD, IFSMgr, nested V86
// execution, VXDLDR, CONFIGMG). One static instance: a second creation
// fails while the first lives. Text is 8-bit.
//
// Files go through a back end that changes once: before PostBootInit the
// read-only V86 back end (DOS calls in nested V86 execution), afterwards the
// ring-0 back end (IFSMgr). Heap blocks come from two pool allocators
// (locked and pageable) carved from the layer's own page runs.
#pragma once

#include "iassystem.h"
#include "tvfeatures.h"
#include "vmmreg.h"
#include "vmmsync.h"

class C9xPoolAllocator;
class C9xFileBackEnd;
struct C9xOpenFile;
struct C9xFileNode;
struct C9xKeyNode;
struct C9xDriverNode;

// The maker's control key below HKEY_LOCAL_MACHINE (registry root 2).
#define TV9X_CONTROL_KEY "System\\CurrentControlSet\\Control\\Tavrel Tech"

class C9xSys;

// The layer's secondary face: query, references and the shutdown of the
// pool allocators, which the root object calls before its final release.
class C9xExplicit final : public ITvExplicit {
public:
    explicit C9xExplicit(C9xSys* owner) : m_Owner(owner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Shutdown() override;

private:
    C9xSys* m_Owner;
};

class C9xSys final : public IasSystem2 {
public:
    // The creation function installed as OSSrvFactory::pCreateSystem: null
    // when the instance exists already or memory is short.
    static ITvUnknown* CreateSystemObject(IasOSSrv* os);

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE NondelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NondelegatingRelease() override;
    HRESULT STDMETHODCALLTYPE Init(ITvUnknown* outer) override;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE PostBootInit() override;
    HRESULT STDMETHODCALLTYPE GetSystemTime(ULONG* ms) override;
    HRESULT STDMETHODCALLTYPE CreateTimeout(void** timer) override;
    HRESULT STDMETHODCALLTYPE DestroyTimeout(void* timer) override;
    HRESULT STDMETHODCALLTYPE ScheduleTimeout(void* timer, TVDEFERREDROUTINE routine, void* context, ULONG ms) override;
    HRESULT STDMETHODCALLTYPE CreateInterruptTimeout(void** timer) override;
    HRESULT STDMETHODCALLTYPE DestroyInterruptTimeout(void* timer) override;
    HRESULT STDMETHODCALLTYPE ScheduleInterruptTimeout(void* timer, TVDEFERREDROUTINE routine, void* context,
                                                       ULONG ms) override;
    HRESULT STDMETHODCALLTYPE CreateDpc(void** dpc) override;
    HRESULT STDMETHODCALLTYPE DestroyDpc(void* dpc) override;
    HRESULT STDMETHODCALLTYPE ScheduleDpc(void* dpc, TVDEFERREDROUTINE routine, void* context) override;
    HRESULT STDMETHODCALLTYPE RegisterInterrupt(void** out, IInterruptSync* sync, TVINTERRUPTROUTINE routine,
                                                void* context) override;
    HRESULT STDMETHODCALLTYPE UnregisterInterrupt(void* interrupt) override;
    HRESULT STDMETHODCALLTYPE StartInterrupt(void* interrupt) override;
    HRESULT STDMETHODCALLTYPE StopInterrupt(void* interrupt) override;
    HRESULT STDMETHODCALLTYPE AckInterrupt(void* interrupt) override;
    HRESULT STDMETHODCALLTYPE GetHardwareInfo(void* device, _stHardwareInfo* info) override;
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
    HRESULT STDMETHODCALLTYPE WideCharPathtoASCII(char* out, const WCHAR* path, ULONG* size, BOOL normalise) override;
    HRESULT STDMETHODCALLTYPE ASCIIPathToTVPATH(TVCHAR* out, const char* path, ULONG* size, BOOL normalise) override;
    HRESULT STDMETHODCALLTYPE WideCharPathToTVPATH(TVCHAR* out, const WCHAR* path, ULONG* size,
                                                   BOOL normalise) override;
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
    int STDMETHODCALLTYPE isnan(double x) override;
    HRESULT STDMETHODCALLTYPE GetFPUBufSize(ULONG* size) override;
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
    void* STDMETHODCALLTYPE DisableAllInterrupts() override;
    void STDMETHODCALLTYPE EnableAllInterrupts(void* token) override;
    LONG STDMETHODCALLTYPE InterlockedIncrement(LONG* p) override;
    LONG STDMETHODCALLTYPE InterlockedDecrement(LONG* p) override;
    HRESULT STDMETHODCALLTYPE GetHardwareInfo2(void* device, _stHardwareInfo2* info) override;
    HRESULT STDMETHODCALLTYPE LoadDriver(REFCLSID clsid, FEATURESCALE scale) override;
    HRESULT STDMETHODCALLTYPE UnloadDriver(REFCLSID clsid) override;

    // The secondary face: ITvExplicit::Shutdown shuts both pool allocators down.
    HRESULT Shutdown();

    // Tests: pages held by pageable and by locked runs; the spin-lock nesting.
    ULONG PageablePages() const { return m_PageablePages; }
    ULONG LockedPages() const { return m_LockedPages; }
    LONG SpinLockNesting() const { return m_SpinLockNesting; }
    // The current file back end's kind: 0 V86, 1 ring 0, -1 none.
    LONG FileBackEndKind() const;
    // Tests' leak account: heap blocks of both pools in use in the live
    // instance (0 without one).
    static ULONG HeapBlocksInUse();

private:
    C9xSys();
    ~C9xSys();
    ITvUnknown* Self() { return reinterpret_cast<ITvUnknown*>(static_cast<ITvAggregatable*>(this)); }
    // The root key of a key word: HKEY_LOCAL_MACHINE for 1, the control key
    // (opened into *opened, closed by the caller) for 2, a key this layer
    // handed out; 0 when the word is none of these.
    HKEY RootKey(void* key, HKEY* opened);
    HRESULT HandOutKey(HKEY key, void** out);
    HRESULT OpenOrCreateKey(void* key, TVCHAR* path, void** out, bool create);
    // The open file's record when it is of the current back end: E_HANDLE
    // for a word that is no open file, E_FAIL for another back end's file.
    HRESULT CurrentFile(void* file, C9xOpenFile** record) const;
    bool KnownKey(HKEY key) const;
    C9xFileNode* FindFile(void* file) const;
    void CloseAllFiles();
    void CloseAllKeys();
    HRESULT DataDirectory(TVCHAR* buffer, ULONG capacity);
    HRESULT DriverKey(REFCLSID clsid, HKEY* key);
    HRESULT NoteDriver(REFCLSID clsid, DWORD deviceId);
    void ForgetDrivers();

    LONG m_lRefCount;
    ITvUnknown* m_UnknownOuter;
    C9xExplicit m_Explicit;
    C9xFileNode* m_Files;  // open-file list
    ULONG m_FileCount;
    C9xKeyNode* m_Keys;        // keys handed out
    C9xDriverNode* m_Drivers;  // VxDs loaded by class id
    BOOL m_Initialised;
    BOOL m_PostBoot;
    DWORD m_V86Area;  // V86 linear address of the 4,096-byte data area, or 0
    ULONG m_PageablePages;
    ULONG m_LockedPages;
    C9xFileBackEnd* m_FileBackEnd;
    C9xFileBackEnd* m_V86BackEnd;
    C9xFileBackEnd* m_R0BackEnd;
    C9xPoolAllocator* m_LockedPool;
    C9xPoolAllocator* m_PageablePool;
    LONG m_SpinLockNesting;
    BOOL m_SavedInterrupts;
    void* m_FpuOwner;
};
