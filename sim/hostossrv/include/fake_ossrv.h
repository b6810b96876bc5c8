// A test double of the OS services: an IasOSSrv and its IasSystem that keep
// files on the host file system, heap blocks in the C heap (counted, so that
// tests see leaks), mutexes as recursive host mutexes, and answer E_NOTIMPL
// (or a null result) for everything else. The checked file handles behave as
// the root object's: a magic word, the open mode, a position of their own and
// item-counted reads and writes. Host paths are the platform text as given
// (8-bit characters; UTF-16 text is narrowed, characters above 0x7F encoded
// as UTF-8). A small in-memory system registry stands behind the IasSystem
// registry slots (99-105) and an IasSettings facet over them.
#pragma once

#include <atomic>
#include <string>

#include "iasossrv.h"
#include "iassystem.h"

namespace tvfake {

class FakeSystem;
class FakeSettings;
struct FakeRegistry;

class FakeOsSrv : public IasOSSrv {
public:
    FakeOsSrv();
    ~FakeOsSrv();
    FakeOsSrv(const FakeOsSrv&) = delete;
    FakeOsSrv& operator=(const FakeOsSrv&) = delete;

    IasSystem* System();
    // Heap blocks and mutexes handed out and not yet given back.
    long LiveHeapBlocks() const { return m_heapBlocks; }
    long LiveMutexes() const { return m_mutexes; }
    long LiveFiles() const { return m_files; }
    // ReadFile calls so far.
    long ReadCalls() const { return m_reads; }
    // IasSystem::modf calls so far (the formatting engine's digit arithmetic).
    long ModfCalls() const { return m_modfCalls; }
    // IasSystem::StartInterrupt and StopInterrupt calls so far.
    long InterruptStarts() const { return m_interruptStarts; }
    long InterruptStops() const { return m_interruptStops; }
    // The n-th locked-heap allocation from now (1 = the next) fails; 0 = none.
    void FailLockedHeapAfter(long n) { m_failHeapAfter = n; }
    // IasSystem::OpenKey answers hr and opens nothing (S_OK: opens again).
    void FailKeyOpens(HRESULT hr) { m_failKeyOpens = hr; }
    // Milliseconds the clock advances on every GetSystemTime call.
    void SetClock(ULONG start, ULONG step)
    {
        m_clock = start;
        m_clockStep = step;
    }
    // The registry: paths are relative to the maker's control key (root
    // designator 2), components separated by '\', case-insensitive; an empty
    // name is the key's default value. Strings are stored as 16-bit text
    // with their terminator.
    void SetRegistryString(const std::string& path, const std::string& name, const std::u16string& text);
    bool RegistryString(const std::string& path, const std::string& name, std::u16string* text);
    bool RegistryKeyExists(const std::string& path);
    // Key objects handed out by OpenKey and CreateKey and not yet closed.
    long LiveKeys() const;
    // The record IasSystem::GetHardwareInfo answers for every device.
    void SetHardwareInfo(const _stHardwareInfo& info);
    // The record IasSystem::GetHardwareInfo2 answers for every device (the
    // caller's size word is kept).
    void SetHardwareInfo2(const _stHardwareInfo2& info);

    // ITvUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // IasOSSrv
    ULONG STDMETHODCALLTYPE InterlockedIncrement(ULONG* p) override;
    ULONG STDMETHODCALLTYPE InterlockedDecrement(ULONG* p) override;
    HRESULT STDMETHODCALLTYPE CreateSpinLock(void** lock, ITvDevice* device) override;
    HRESULT STDMETHODCALLTYPE DestroySpinLock(void* lock) override;
    HRESULT STDMETHODCALLTYPE AcquireSpinLock(void* lock) override;
    HRESULT STDMETHODCALLTYPE ReleaseSpinLock(void* lock) override;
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
    HRESULT STDMETHODCALLTYPE ScheduleTimeout(void* timer, TVDEFERREDROUTINE routine, void* context, ULONG ms) override;
    HRESULT STDMETHODCALLTYPE CreateInterruptTimeout(void** timer) override;
    HRESULT STDMETHODCALLTYPE DestroyInterruptTimeout(void* timer) override;
    HRESULT STDMETHODCALLTYPE ScheduleInterruptTimeout(void* timer, TVDEFERREDROUTINE routine, void* context,
                                                       ULONG ms) override;
    HRESULT STDMETHODCALLTYPE CreateDpc(void** dpc) override;
    HRESULT STDMETHODCALLTYPE DestroyDpc(void* dpc) override;
    HRESULT STDMETHODCALLTYPE ScheduleDpc(void* dpc, TVDEFERREDROUTINE routine, void* context) override;
    ULONG STDMETHODCALLTYPE GetSystemTime() override;
    void* STDMETHODCALLTYPE DisableAllInterrupts() override;
    void STDMETHODCALLTYPE EnableAllInterrupts(void* token) override;
    HRESULT STDMETHODCALLTYPE TvCreateInstance(REFCLSID clsid, ITvUnknown* outer, ULONG context, REFIID iid,
                                               void** out) override;
    HRESULT STDMETHODCALLTYPE CreateHardwareInstance(REFCLSID clsid, ITvUnknown* hardware, REFIID iid,
                                                     void** out) override;
    HRESULT STDMETHODCALLTYPE RegisterServer(REFCLSID clsid, TVGETCLASSOBJECT entry) override;
    HRESULT STDMETHODCALLTYPE UnregisterServer(REFCLSID clsid) override;
    HRESULT STDMETHODCALLTYPE RegisterStaticServer(REFCLSID clsid, TVGETCLASSOBJECT entry) override;
    HRESULT STDMETHODCALLTYPE UnregisterStaticServer(REFCLSID clsid) override;
    HRESULT STDMETHODCALLTYPE RegisterAggregate(ITvUnknown* object) override;
    HRESULT STDMETHODCALLTYPE UnregisterAggregate(ITvUnknown* object) override;
    HRESULT STDMETHODCALLTYPE RegisterSystemInterface(IasSystem* system) override;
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

private:
    friend class FakeSystem;
    LONG Transfer(void* file, void* buffer, LONG itemSize, LONG itemCount, bool write);
    FakeSystem* m_system;
    FakeSettings* m_settings;
    FakeRegistry* m_registry;
    _stHardwareInfo m_hardware{};
    bool m_hasHardware = false;
    _stHardwareInfo2 m_hardware2{};
    bool m_hasHardware2 = false;
    std::atomic<long> m_heapBlocks{0};
    std::atomic<long> m_mutexes{0};
    std::atomic<long> m_files{0};
    std::atomic<long> m_reads{0};
    std::atomic<long> m_modfCalls{0};
    std::atomic<long> m_interruptStarts{0};
    std::atomic<long> m_interruptStops{0};
    long m_failHeapAfter = 0;
    HRESULT m_failKeyOpens = S_OK;
    ULONG m_clock = 1000;
    ULONG m_clockStep = 1;
};

// Host file name of a platform path.
std::string HostPath(const TVCHAR* path);
// Platform text of an 8-bit host string (each byte one character).
std::basic_string<TVCHAR> PlatformText(const std::string& s);

}  // namespace tvfake
