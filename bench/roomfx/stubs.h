// Made by bench/roomfx/make_stubs.py from the headers of include/.
#pragma once

#include "iasmath.h"
#include "iasossrv.h"
#include "idrivercore.h"
#include "iha.h"
#include "stubtvdevice.h"

// Supplies do-nothing versions of the interfaces that the room-effects engine calls out to, so
// that a fake derives from one and overrides only the calls it wants answered. Calls that return a
// status mostly fail with E_NOTIMPL, calls that return a value give zero or null, and void calls
// have no effect. The stubs add no fields of their own, so no call depends on an earlier one.
// Output parameters are mostly left unwritten, so a caller must look at the status before it reads
// them.
class IasOSSrvStub : public IasOSSrv {
public:
    // Clears the output before failing, as COM asks, so a caller that tests only the pointer still
    // sees that there is nothing. out itself must not be null.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // There is no counter behind this; the 1 is a constant.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    // Never reaches 0 and never deletes, so a derived object can be a member or a local, and its
    // owner decides when it ends.
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // Leaves *p as it was and returns 0. A fake whose caller counts through this needs a real
    // increment.
    ULONG STDMETHODCALLTYPE InterlockedIncrement(ULONG* p) override { return ULONG(); }
    // Returns 0 at the first call, which a caller counting references would take for the last one
    // being dropped.
    ULONG STDMETHODCALLTYPE InterlockedDecrement(ULONG* p) override { return ULONG(); }
    // The four spin lock calls belong together: override one and the others must understand the
    // same lock pointer, as OSSrv in bench_roomfx.cpp does.
    HRESULT STDMETHODCALLTYPE CreateSpinLock(void** lock, ITvDevice* device) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DestroySpinLock(void* lock) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AcquireSpinLock(void* lock) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReleaseSpinLock(void* lock) override { return E_NOTIMPL; }
    // Null reads as out of memory, so a caller that needs pages takes its failure path.
    void* STDMETHODCALLTYPE AllocPages(ULONG size, ULONG flags) override { return nullptr; }
    void* STDMETHODCALLTYPE AllocContiguousPages(ULONG size, ITvDevice* device) override { return nullptr; }
    // AllocPages never gives out a block, so there is nothing for this or the lock and address
    // calls below to work on.
    HRESULT STDMETHODCALLTYPE FreePages(void* pages) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockPages(void* pages) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnlockPages(void* pages) override { return E_NOTIMPL; }
    void* STDMETHODCALLTYPE GetPageVirtAddr(void* pages) override { return nullptr; }
    void* STDMETHODCALLTYPE GetPageUserModeVirtAddr(void* pages) override { return nullptr; }
    // Address 0 is not marked as an error in any way; there is no status to tell it from a real
    // address.
    ULONG STDMETHODCALLTYPE GetPagePhysAddr(void* pages, ULONG offset) override { return ULONG(); }
    ULONG STDMETHODCALLTYPE GetPageBusAddr(void* pages, ULONG offset, ITvDevice* device) override { return ULONG(); }
    ULONG STDMETHODCALLTYPE GetPageRangeSize(void* pages) override { return ULONG(); }
    // Can't report that nothing was flushed, which doesn't matter while no pages exist.
    void STDMETHODCALLTYPE FlushPageCache(void* pages, ULONG direction) override {}
    // Override the allocating and freeing calls as a pair, so that a block goes back to the heap
    // it came from.
    void* STDMETHODCALLTYPE HeapAlloc(ULONG size) override { return nullptr; }
    void* STDMETHODCALLTYPE LockedHeapAlloc(ULONG size) override { return nullptr; }
    HRESULT STDMETHODCALLTYPE HeapFree(void* block) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockedHeapFree(void* block) override { return E_NOTIMPL; }
    // The handle is not written, so after this failure the caller's variable still holds whatever
    // it held before.
    HRESULT STDMETHODCALLTYPE CreateMutex(void** mutex) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AcquireMutex(void* mutex) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReleaseMutex(void* mutex) override { return E_NOTIMPL; }
    // Returns at once instead of blocking, and the failure means that the mutex is not held.
    HRESULT STDMETHODCALLTYPE WaitMutex(void* mutex) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteMutex(void* mutex) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateSemaphore(void** sem, ULONG initialCount) override { return E_NOTIMPL; }
    // Also returns at once. A caller that ignores the status would carry on as if it had been
    // signalled.
    HRESULT STDMETHODCALLTYPE WaitSemaphore(void* sem) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SignalSemaphore(void* sem) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DestroySemaphore(void* sem) override { return E_NOTIMPL; }
    // No timer handle is produced, and the matching destroy call fails as well.
    HRESULT STDMETHODCALLTYPE CreateTimeout(void** timer) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DestroyTimeout(void* timer) override { return E_NOTIMPL; }
    // The routine is neither stored nor called, so work that is put off to a timeout never happens
    // under this stub.
    HRESULT STDMETHODCALLTYPE ScheduleTimeout(void* timer, TVDEFERREDROUTINE routine, void* context, ULONG ms) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateInterruptTimeout(void** timer) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DestroyInterruptTimeout(void* timer) override { return E_NOTIMPL; }
    // Behaves like ScheduleTimeout: the failure is the only sign that the routine won't run.
    HRESULT STDMETHODCALLTYPE ScheduleInterruptTimeout(void* timer, TVDEFERREDROUTINE routine, void* context,
                                                       ULONG ms) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateDpc(void** dpc) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DestroyDpc(void* dpc) override { return E_NOTIMPL; }
    // Does not call the routine directly in place of queueing it. A fake that wants deferred work
    // done has to call it or keep it.
    HRESULT STDMETHODCALLTYPE ScheduleDpc(void* dpc, TVDEFERREDROUTINE routine, void* context) override
    {
        return E_NOTIMPL;
    }
    // Time stands at 0, so any interval measured with it is 0 and a loop waiting for it to advance
    // would not end.
    ULONG STDMETHODCALLTYPE GetSystemTime() override { return ULONG(); }
    // The null token is accepted and ignored by EnableAllInterrupts, so a matched pair of calls
    // works and changes nothing.
    void* STDMETHODCALLTYPE DisableAllInterrupts() override { return nullptr; }
    void STDMETHODCALLTYPE EnableAllInterrupts(void* token) override {}
    // Unlike QueryInterface above, leaves *out unwritten, so only the status shows that no object
    // was made.
    HRESULT STDMETHODCALLTYPE TvCreateInstance(REFCLSID clsid, ITvUnknown* outer, ULONG context, REFIID iid,
                                               void** out) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateHardwareInstance(REFCLSID clsid, ITvUnknown* hardware, REFIID iid,
                                                     void** out) override
    {
        return E_NOTIMPL;
    }
    // Registration keeps nothing, so a later TvCreateInstance still fails for the same class id.
    HRESULT STDMETHODCALLTYPE RegisterServer(REFCLSID clsid, TVGETCLASSOBJECT entry) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterServer(REFCLSID clsid) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterStaticServer(REFCLSID clsid, TVGETCLASSOBJECT entry) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterStaticServer(REFCLSID clsid) override { return E_NOTIMPL; }
    // The object is not stored and gets no AddRef; its lifetime stays with the caller.
    HRESULT STDMETHODCALLTYPE RegisterAggregate(ITvUnknown* object) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterAggregate(ITvUnknown* object) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterSystemInterface(IasSystem* system) override { return E_NOTIMPL; }
    // Returns 0 characters and writes nothing, not even a terminator, so the buffer must not be
    // read as a string afterwards.
    int STDMETHODCALLTYPE vsprintf(WCHAR* buffer, const WCHAR* format, va_list args) override { return int(); }
    // Fails for every path and mode, so code with optional files runs as if they were absent.
    HRESULT STDMETHODCALLTYPE OpenFile(TVCHAR* path, TVFILEIO_MODE mode, void** file) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CloseFile(void* file) override { return E_NOTIMPL; }
    // Zero items looks like the end of the file; the buffer keeps its old contents.
    LONG STDMETHODCALLTYPE ReadFile(void* file, void* buffer, LONG itemSize, LONG itemCount) override { return LONG(); }
    // Zero items written, which a caller that compares with itemCount sees as a failed write.
    LONG STDMETHODCALLTYPE WriteFile(void* file, const void* buffer, LONG itemSize, LONG itemCount) override
    {
        return LONG();
    }
    HRESULT STDMETHODCALLTYPE SeekFile(void* file, LONG offset, TVFILEIO_SEEK origin) override { return E_NOTIMPL; }
    // Always position 0, so a file size found by seeking to the end and asking here comes out as
    // 0.
    LONG STDMETHODCALLTYPE TellFile(void* file) override { return LONG(); }
    // Together with IsPartialPath this answers FALSE for every path, so a path counts as neither
    // full nor partial.
    BOOL STDMETHODCALLTYPE IsFullPath(TVCHAR* path) override { return BOOL(); }
    BOOL STDMETHODCALLTYPE IsPartialPath(TVCHAR* path) override { return BOOL(); }
    // The path builders from here to AddStringToDriverPreferencePath return null and leave both
    // buffer and length alone, so the result has to be tested before it is used as a path.
    TVCHAR* STDMETHODCALLTYPE AddPathToPath(TVCHAR* buffer, const TVCHAR* path, ULONG* length) override
    {
        return nullptr;
    }
    TVCHAR* STDMETHODCALLTYPE AddStringToPath(TVCHAR* buffer, const char* name, ULONG* length) override
    {
        return nullptr;
    }
    TVCHAR* STDMETHODCALLTYPE AddPathToDriverDataPath(TVCHAR* buffer, const TVCHAR* path, ULONG* length) override
    {
        return nullptr;
    }
    TVCHAR* STDMETHODCALLTYPE AddStringToDriverDataPath(TVCHAR* buffer, const char* name, ULONG* length) override
    {
        return nullptr;
    }
    TVCHAR* STDMETHODCALLTYPE AddPathToDriverPreferencePath(TVCHAR* buffer, const TVCHAR* path, ULONG* length) override
    {
        return nullptr;
    }
    TVCHAR* STDMETHODCALLTYPE AddStringToDriverPreferencePath(TVCHAR* buffer, const char* name, ULONG* length) override
    {
        return nullptr;
    }
    TVCHAR* STDMETHODCALLTYPE StripPath(TVCHAR* path) override { return nullptr; }
    // Length 0 for any path, including one that isn't empty.
    ULONG STDMETHODCALLTYPE GetPathLength(TVCHAR* path) override { return ULONG(); }
    // Compares nothing: even the same pointer passed twice gives FALSE.
    BOOL STDMETHODCALLTYPE ArePathsIdentical(TVCHAR* a, TVCHAR* b) override { return BOOL(); }
    TVCHAR* STDMETHODCALLTYPE GetSystemStylePathName(TVCHAR* path, ULONG* length) override { return nullptr; }
    // Nothing is remembered, so QueryExternalInterface fails for this id even straight after the
    // call.
    HRESULT STDMETHODCALLTYPE RegisterExternalInterface(REFGUID guid, ITvUnknown* object) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterExternalInterface(REFGUID guid) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryExternalInterface(REFGUID guid, ITvUnknown** out) override { return E_NOTIMPL; }
    // Reports failure, so a caller that checks the result won't enter the section it wanted to
    // guard.
    HRESULT STDMETHODCALLTYPE Lock() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unlock() override { return E_NOTIMPL; }
};

// Leaves out QueryInterface, the reference counts and Init, which the Math class in
// bench_roomfx.cpp adds. Every function returns 0 whatever its argument, so a fake must override
// each one whose result matters.
class IasMathStub : public IasMath {
public:
    double STDMETHODCALLTYPE acos(double x) override { return double(); }
    double STDMETHODCALLTYPE asin(double x) override { return double(); }
    double STDMETHODCALLTYPE atan(double x) override { return double(); }
    double STDMETHODCALLTYPE atan2(double y, double x) override { return double(); }
    // Gives 0 even for x = 0, where the cosine is 1. The same holds for exp(0) and pow(x, 0), so
    // results built on these are wrong without any error being raised.
    double STDMETHODCALLTYPE cos(double x) override { return double(); }
    double STDMETHODCALLTYPE cosh(double x) override { return double(); }
    double STDMETHODCALLTYPE exp(double x) override { return double(); }
    double STDMETHODCALLTYPE fabs(double x) override { return double(); }
    // A remainder of 0 makes every x look like an exact multiple of y.
    double STDMETHODCALLTYPE fmod(double x, double y) override { return double(); }
    double STDMETHODCALLTYPE log(double x) override { return double(); }
    double STDMETHODCALLTYPE log10(double x) override { return double(); }
    double STDMETHODCALLTYPE pow(double x, double y) override { return double(); }
    double STDMETHODCALLTYPE sin(double x) override { return double(); }
    double STDMETHODCALLTYPE sinh(double x) override { return double(); }
    double STDMETHODCALLTYPE tan(double x) override { return double(); }
    double STDMETHODCALLTYPE tanh(double x) override { return double(); }
    double STDMETHODCALLTYPE sqrt(double x) override { return double(); }
    double STDMETHODCALLTYPE ceil(double x) override { return double(); }
    double STDMETHODCALLTYPE floor(double x) override { return double(); }
    // *exponent is not written, so the caller must not rebuild a number from it.
    double STDMETHODCALLTYPE frexp(double x, int* exponent) override { return double(); }
    double STDMETHODCALLTYPE ldexp(double x, int exponent) override { return double(); }
    // *whole is not written either; only the fraction, 0, comes back.
    double STDMETHODCALLTYPE modf(double x, double* whole) override { return double(); }
    // With 0 as the huge number, a search for a minimum that starts from it would find nothing
    // smaller among positive values.
    double STDMETHODCALLTYPE GetHugeNum() override { return double(); }
    // 0 means "not finite" here, while the 0 from isnan below means "is a number". The two answers
    // don't describe one value, so a caller that uses both needs both overridden.
    int STDMETHODCALLTYPE finite(double x) override { return int(); }
    int STDMETHODCALLTYPE isnan(double x) override { return int(); }
    // *size stays unwritten. Math overrides this call together with SaveFPU and RestoreFPU, so
    // that a caller gets a size and two successes that agree.
    HRESULT STDMETHODCALLTYPE GetFPUBufSize(ULONG* size) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SaveFPU(void* area) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RestoreFPU(void* area) override { return E_NOTIMPL; }
    // Frees nothing, because stub objects are owned by whoever declared them.
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override {}
};

// The bench's WaveOut overrides GetDevCaps and CreateStreams and takes the rest from here.
class IhaWaveOutDeviceStub : public IhaWaveOutDevice {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // Leaves caps as it was, so a caller must not read a voice count from it after this failure.
    HRESULT STDMETHODCALLTYPE GetDevCaps(HAWAVEDEVCAPS* caps) override { return E_NOTIMPL; }
    // Overriding a reserved entry doesn't affect how callers find the others: the order in the
    // vtable is set by the base interface, not by this class.
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    // No stream is made and *stream is not written, so an engine on the bare stub has no voice to
    // send records to.
    HRESULT STDMETHODCALLTYPE CreateStreams(ULONG count, _HAWAVESTREAMCONFIG** configs,
                                            HAWAVEOUTSTREAMCALLBACK callback, ULONG reserved,
                                            IhaWaveOutStream** stream) override
    {
        return E_NOTIMPL;
    }
    // Still fails under WaveOut, so whatever runs on that fake has to use streams rather than
    // buffers.
    HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG count, _HAWAVEBUFFERCONFIG** configs, PVOID callback, ULONG reserved,
                                            IhaWaveOutBuffer** buffer) override
    {
        return E_NOTIMPL;
    }
};

// A voice that refuses every setting. The bench's Stream turns the calls it expects into successes
// and leaves the others failing.
class IhaWaveOutStreamStub : public IhaWaveOutStream {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // Fails here, unlike in Stream, where Play, Pause and Stop report success without doing more.
    HRESULT STDMETHODCALLTYPE Play() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Pause() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetFormat(_HAWAVEFORMAT* format) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFormat(_HAWAVEFORMAT* format) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSampleRate(ULONG rate) override { return E_NOTIMPL; }
    // Reads 0 whatever was set before, so a caller that divides by the rate needs an override.
    ULONG STDMETHODCALLTYPE GetSampleRate() override { return ULONG(); }
    ULONG STDMETHODCALLTYPE GetBufferIndex() override { return ULONG(); }
    HRESULT STDMETHODCALLTYPE SetPriority(ULONG priority) override { return E_NOTIMPL; }
    // Does not return what SetPriority was given, as the stub stores nothing.
    ULONG STDMETHODCALLTYPE GetPriority() override { return ULONG(); }
    HRESULT STDMETHODCALLTYPE SetUserData(ULONG_PTR data) override { return E_NOTIMPL; }
    // 0 stands for no user data, so a callback can't find its owner through this.
    ULONG_PTR STDMETHODCALLTYPE GetUserData() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetSendRouting(ULONG, ULONG send, ULONG bus) override { return E_NOTIMPL; }
    // Drops both levels. Levels sent this way don't reach the record that Stream keeps.
    HRESULT STDMETHODCALLTYPE SetSendLevel(ULONG send, ULONG left, ULONG right) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSendRouting2(ULONG send, ULONG bus) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetChannelVolume(ULONG left, ULONG right) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetChannelVolume() override { return ULONG(); }
    // Separate from SetSoundParams2 below: Stream counts only calls to that one, so parameters
    // sent through here would be missing from main's check.
    HRESULT STDMETHODCALLTYPE SetSoundParams(PVOID params) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetBufferState(PVOID buffer) override { return ULONG(); }
    // Null says that no buffer is to be had, so the caller has nothing to fill or to give back.
    PVOID STDMETHODCALLTYPE AcquireBuffer() override { return PVOID(); }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(PVOID buffer) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddBuffer(PVOID buffer) override { return E_NOTIMPL; }
    // *count is not written here; the override in Stream sets it to 0 and succeeds.
    HRESULT STDMETHODCALLTYPE RevokeBuffers(PVOID first, PVOID last, ULONG* count) override { return E_NOTIMPL; }
    // Stays at 0, so the voice seems never to advance, even after a Play that succeeded.
    ULONG STDMETHODCALLTYPE GetSampleFrameCounter() override { return ULONG(); }
    HRESULT STDMETHODCALLTYPE SetSoundParams2(ULONG, PVOID params) override { return E_NOTIMPL; }
    // Has no result, so the caller can't learn that the mode was dropped.
    void STDMETHODCALLTYPE SetLoopMode(ULONG mode) override {}
    // Returns null and leaves *credited unwritten, so test the pointer before using the count.
    PVOID STDMETHODCALLTYPE GetCurrentBuffer(ULONG* credited) override { return PVOID(); }
    ULONG STDMETHODCALLTYPE GetBufferState2(PVOID buffer) override { return ULONG(); }
    // Null here means that no buffer has finished, which ends a loop that collects finished ones.
    PVOID STDMETHODCALLTYPE DequeueCompletedBuffers() override { return PVOID(); }
};

// HwMgr in bench_roomfx.cpp overrides just QueryInterface, to hand out its timer. Memory,
// interrupts and components keep the answers below.
class IhaAudioHwMgrStub : public IhaAudioHwMgr {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // requirement is not filled in, so a caller that lists needs by index stops at the first one.
    HRESULT STDMETHODCALLTYPE GetMemoryRequirement(HAMEMREQUIREMENT* requirement, ULONG index) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetMemory(HAMEMREQUIREMENT* requirement, PVOID pages) override { return E_NOTIMPL; }
    // The table pointer is not written, so it must not be followed after the failure.
    HRESULT STDMETHODCALLTYPE GetHwDependentRenderers(const HAHWDEPRENDERER** table) override { return E_NOTIMPL; }
    // 0 says that nothing is pending, so a handler that asks first has no reason to go on to
    // ServiceInterrupt.
    ULONG STDMETHODCALLTYPE IsInterruptPending() override { return ULONG(); }
    HRESULT STDMETHODCALLTYPE ServiceInterrupt() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ProcessDeferred() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved11() override { return E_NOTIMPL; }
    // Fails for every component id without writing *out.
    HRESULT STDMETHODCALLTYPE CreateComponent(REFGUID component, const WCHAR* configName, REFIID iid,
                                              void** out) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Reserved13() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved14() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved15() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved16() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Enable(ULONG enable) override { return E_NOTIMPL; }
    // Clears *source before failing, unlike the other calls of this class that fail with
    // E_NOTIMPL, so a caller may test either the pointer or the status.
    HRESULT STDMETHODCALLTYPE GetInsertSource(IhaInsertSource** source) override
    {
        *source = nullptr;
        return E_NOTIMPL;
    }
};

// Only useful as a base: its sample counter has to be overridden before code that reads the clock
// can run on it.
class IhaTimerMgrStub : public IhaTimerMgr {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    // Returns a null address, not a counter that reads 0. Timer in bench_roomfx.cpp returns the
    // address of a real variable, so that it can be read through.
    volatile ULONGLONG* STDMETHODCALLTYPE GetSampleCounter() override { return nullptr; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    // No timeout object is made, and *timeout is left unwritten.
    HRESULT STDMETHODCALLTYPE CreateTimeout(IhaTimeout** timeout) override { return E_NOTIMPL; }
};

// Takes its general device methods from the StubTvDeviceT template, with this interface as the
// argument, and adds only the audio calls. The bench's AudioDevice then overrides QueryInterface
// and GetAudioHwMgr.
class ITvAudioDeviceStub : public StubTvDeviceT<ITvAudioDevice> {
public:
    HRESULT STDMETHODCALLTYPE FindComponent(REFGUID renderer, const WCHAR* name, REFGUID component, void** out) override
    {
        return E_NOTIMPL;
    }
    // A fake must override this if its user needs hardware; here *out is not even cleared.
    HRESULT STDMETHODCALLTYPE GetAudioHwMgr(IhaAudioHwMgr** out) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterDrvDevice(REFGUID iid, ITvUnknown* object) override { return E_NOTIMPL; }
    // Fails at index 0 as at any other, so a loop that counts up until failure finds no renderers.
    HRESULT STDMETHODCALLTYPE EnumRenderers(ULONG index, GUID* id, WCHAR* name, void** handle) override
    {
        return E_NOTIMPL;
    }
    // Ends an enumeration at its first step in the same way; handle is not looked at.
    HRESULT STDMETHODCALLTYPE EnumComponents(void* handle, ULONG index, GUID* id, ITvUnknown** object) override
    {
        return E_NOTIMPL;
    }
    // The routine is not kept and no cookie is written, so the caller will get no standby callback
    // and has nothing to unregister.
    HRESULT STDMETHODCALLTYPE RegisterStandbyCallback(TVSTANDBYROUTINE routine, void* context, void** cookie) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterStandbyCallback(void* cookie) override { return E_NOTIMPL; }
    // Passes the mode on to no one, in line with the registration above, which keeps no routine.
    HRESULT STDMETHODCALLTYPE StandbyModeChange(ULONG mode) override { return E_NOTIMPL; }
};
