// IasOSSrv: the root interface of the OS services, the first interface every
// driver obtains. 78 slots; most pass straight to the platform layer
// IasSystem (iassystem.h). Paths are platform text (TVCHAR: UTF-16 on NT,
// 8-bit on Windows 9x); formatted output is always UTF-16.
#pragma once

#include <cstdarg>

#include "ossrvguids.h"
#include "tvchar.h"
#include "tvunknown.h"

// Gives drivers one table for locks, memory, waits, timers, deferred calls, object creation,
// files, paths and shared interfaces. Resources travel as opaque void* handles: a create, alloc or
// open slot yields one, the related slots take it, and the matching destroy, free or close slot
// ends it. Class servers register an entry from which object creation gets a factory, so
// registration comes first. Slot numbers follow declaration order, so a method inserted or moved
// shifts those behind it and breaks callers built on the old table.
class IasSystem;
class ITvDevice;

// Open modes of IasOSSrv::OpenFile. The binary and text variant of each pair
// behave the same.
enum TVFILEIO_MODE : LONG {
    // Even values are binary and odd ones text, so the access kind is the value divided by two:
    // READWRITEASCII is 7, kind 3 with the text bit set.
    TVFILEIO_READBINARY = 0,
    TVFILEIO_READASCII = 1,
    TVFILEIO_WRITEBINARY = 2,
    TVFILEIO_WRITEASCII = 3,
    TVFILEIO_APPENDBINARY = 4,
    TVFILEIO_APPENDASCII = 5,
    TVFILEIO_READWRITEBINARY = 6,
    TVFILEIO_READWRITEASCII = 7,
};
// Holds only while LONG is a 32-bit type; a plain long on 64-bit Linux would take 8 bytes and
// change the handle record below.
static_assert(sizeof(TVFILEIO_MODE) == 4, "TVFILEIO_MODE is a 32-bit word");

enum TVFILEIO_SEEK : LONG {
    // The numbers equal Win32's FILE_BEGIN, FILE_CURRENT and FILE_END.
    TVFILEIO_SEEKSET = 0,
    TVFILEIO_SEEKCUR = 1,
    TVFILEIO_SEEKEND = 2,
};
static_assert(sizeof(TVFILEIO_SEEK) == 4, "TVFILEIO_SEEK is a 32-bit word");

// The checked file handle that IasOSSrv::OpenFile hands out.
#define TVFILEHANDLE_MAGIC 0xB16B00B5UL
// Magic is the first word, so a handle can be checked before its other fields are used. Position
// is a signed 32-bit count and can't express an offset past 2147483647.
struct _FILEHANDLE_OBJECT {
    ULONG Magic;         // TVFILEHANDLE_MAGIC while open
    void* hSystemFile;   // the platform layer's file handle
    TVFILEIO_MODE Mode;  // mode given at open
    LONG Position;       // byte position kept by the root object
};
// Sixteen bytes need 4-byte pointers: with 8-byte ones hSystemFile moves to offset 8, Position to
// 20, and the record grows to 24.
TV_I386_ASSERT(sizeof(_FILEHANDLE_OBJECT) == 16, "_FILEHANDLE_OBJECT is 16 bytes");
TV_I386_ASSERT(offsetof(_FILEHANDLE_OBJECT, Position) == 12, "_FILEHANDLE_OBJECT layout");

// Routine run by a timeout or a deferred call.
typedef void(STDMETHODCALLTYPE* TVDEFERREDROUTINE)(void* context);

// Class-object entry of a class server: returns an ITvClassFactory for iid
// IID_ITvClassFactory. The root object calls it with context 1, reserved null.
typedef HRESULT(STDMETHODCALLTYPE* TVGETCLASSOBJECT)(REFCLSID clsid, ULONG context, ULONG* reserved, REFIID iid,
                                                     ITvUnknown* owner, void** out);

// FuzzBootLayer shows the start order: OSSrvCreate makes the root, the factory's creators are set,
// then OSSrvInit runs. A query for IID_IasSystem on the root gives the platform layer itself.
class IasOSSrv : public ITvUnknown {
public:
    // Slots 0-2: QueryInterface, AddRef, Release (ITvUnknown).
    virtual ULONG STDMETHODCALLTYPE InterlockedIncrement(ULONG* p) = 0;                                // 3
    virtual ULONG STDMETHODCALLTYPE InterlockedDecrement(ULONG* p) = 0;                                // 4
    virtual HRESULT STDMETHODCALLTYPE CreateSpinLock(void** lock, ITvDevice* device) = 0;              // 5
    virtual HRESULT STDMETHODCALLTYPE DestroySpinLock(void* lock) = 0;                                 // 6
    // The holder must not block, so no WaitMutex or WaitSemaphore belongs between this and
    // ReleaseSpinLock.
    virtual HRESULT STDMETHODCALLTYPE AcquireSpinLock(void* lock) = 0;                                 // 7
    virtual HRESULT STDMETHODCALLTYPE ReleaseSpinLock(void* lock) = 0;                                 // 8
    // The result stands for the page range and is not its address: pass it to GetPageVirtAddr for
    // a pointer and to FreePages at the end.
    virtual void* STDMETHODCALLTYPE AllocPages(ULONG size, ULONG flags) = 0;                           // 9
    virtual void* STDMETHODCALLTYPE AllocContiguousPages(ULONG size, ITvDevice* device) = 0;           // 10
    virtual HRESULT STDMETHODCALLTYPE FreePages(void* pages) = 0;                                      // 11
    virtual HRESULT STDMETHODCALLTYPE LockPages(void* pages) = 0;                                      // 12
    virtual HRESULT STDMETHODCALLTYPE UnlockPages(void* pages) = 0;                                    // 13
    virtual void* STDMETHODCALLTYPE GetPageVirtAddr(void* pages) = 0;                                  // 14
    virtual void* STDMETHODCALLTYPE GetPageUserModeVirtAddr(void* pages) = 0;                          // 15
    // The offset matters because neighbouring virtual pages may lie apart in physical memory. With
    // 4 KB pages, offset 0x1800 is byte 0x800 of the second page, so a long range has to be asked
    // page by page.
    virtual ULONG STDMETHODCALLTYPE GetPagePhysAddr(void* pages, ULONG offset) = 0;                    // 16
    // A bus address is what a device uses for its transfers and may differ from the physical one,
    // hence the device argument.
    virtual ULONG STDMETHODCALLTYPE GetPageBusAddr(void* pages, ULONG offset, ITvDevice* device) = 0;  // 17
    virtual ULONG STDMETHODCALLTYPE GetPageRangeSize(void* pages) = 0;                                 // 18
    virtual void STDMETHODCALLTYPE FlushPageCache(void* pages, ULONG direction) = 0;                   // 19
    virtual void* STDMETHODCALLTYPE HeapAlloc(ULONG size) = 0;                                         // 20
    // The two heaps have separate free slots: blocks from here go to LockedHeapFree, those from
    // HeapAlloc to HeapFree.
    virtual void* STDMETHODCALLTYPE LockedHeapAlloc(ULONG size) = 0;                                   // 21
    virtual HRESULT STDMETHODCALLTYPE HeapFree(void* block) = 0;                                       // 22
    virtual HRESULT STDMETHODCALLTYPE LockedHeapFree(void* block) = 0;                                 // 23
    virtual HRESULT STDMETHODCALLTYPE CreateMutex(void** mutex) = 0;                                   // 24
    virtual HRESULT STDMETHODCALLTYPE AcquireMutex(void* mutex) = 0;                                   // 25
    virtual HRESULT STDMETHODCALLTYPE ReleaseMutex(void* mutex) = 0;                                   // 26
    virtual HRESULT STDMETHODCALLTYPE WaitMutex(void* mutex) = 0;                                      // 27
    virtual HRESULT STDMETHODCALLTYPE DeleteMutex(void* mutex) = 0;                                    // 28
    // initialCount is the number of waits that pass without a signal: with 2, a third wait blocks
    // until SignalSemaphore.
    virtual HRESULT STDMETHODCALLTYPE CreateSemaphore(void** sem, ULONG initialCount) = 0;             // 29
    virtual HRESULT STDMETHODCALLTYPE WaitSemaphore(void* sem) = 0;                                    // 30
    virtual HRESULT STDMETHODCALLTYPE SignalSemaphore(void* sem) = 0;                                  // 31
    virtual HRESULT STDMETHODCALLTYPE DestroySemaphore(void* sem) = 0;                                 // 32
    virtual HRESULT STDMETHODCALLTYPE CreateTimeout(void** timer) = 0;                                 // 33
    virtual HRESULT STDMETHODCALLTYPE DestroyTimeout(void* timer) = 0;                                 // 34
    // The routine runs after this call has returned, so whatever context points to must outlive
    // the caller's stack frame and stay valid until the routine is done.
    virtual HRESULT STDMETHODCALLTYPE ScheduleTimeout(void* timer, TVDEFERREDROUTINE routine, void* context,
                                                      ULONG ms) = 0;             // 35
    // Interrupt timeouts have their own create, destroy and schedule slots; don't mix their
    // handles with those of CreateTimeout.
    virtual HRESULT STDMETHODCALLTYPE CreateInterruptTimeout(void** timer) = 0;  // 36
    virtual HRESULT STDMETHODCALLTYPE DestroyInterruptTimeout(void* timer) = 0;  // 37
    virtual HRESULT STDMETHODCALLTYPE ScheduleInterruptTimeout(void* timer, TVDEFERREDROUTINE routine, void* context,
                                                               ULONG ms) = 0;                                // 38
    virtual HRESULT STDMETHODCALLTYPE CreateDpc(void** dpc) = 0;                                             // 39
    virtual HRESULT STDMETHODCALLTYPE DestroyDpc(void* dpc) = 0;                                             // 40
    // Routine and context are given here and not at creation, so one object can serve different
    // routines in turn.
    virtual HRESULT STDMETHODCALLTYPE ScheduleDpc(void* dpc, TVDEFERREDROUTINE routine, void* context) = 0;  // 41
    virtual ULONG STDMETHODCALLTYPE GetSystemTime() = 0;                                                     // 42
    // The token belongs to this one call and goes back to EnableAllInterrupts; nested pairs must
    // end in reverse order.
    virtual void* STDMETHODCALLTYPE DisableAllInterrupts() = 0;                                              // 43
    virtual void STDMETHODCALLTYPE EnableAllInterrupts(void* token) = 0;                                     // 44
    // The arguments follow COM's CoCreateInstance: outer is the aggregating object, or null for an
    // object that stands alone.
    virtual HRESULT STDMETHODCALLTYPE TvCreateInstance(REFCLSID clsid, ITvUnknown* outer, ULONG context, REFIID iid,
                                                       void** out) = 0;  // 45
    // Takes a hardware object where TvCreateInstance takes outer, and has no context argument.
    virtual HRESULT STDMETHODCALLTYPE CreateHardwareInstance(REFCLSID clsid, ITvUnknown* hardware, REFIID iid,
                                                             void** out) = 0;                              // 46
    // The entry is called on later creations, so its code must stay loaded until UnregisterServer
    // has removed the class.
    virtual HRESULT STDMETHODCALLTYPE RegisterServer(REFCLSID clsid, TVGETCLASSOBJECT entry) = 0;          // 47
    virtual HRESULT STDMETHODCALLTYPE UnregisterServer(REFCLSID clsid) = 0;                                // 48
    virtual HRESULT STDMETHODCALLTYPE RegisterStaticServer(REFCLSID clsid, TVGETCLASSOBJECT entry) = 0;    // 49
    virtual HRESULT STDMETHODCALLTYPE UnregisterStaticServer(REFCLSID clsid) = 0;                          // 50
    // No GUID is given: the object pointer itself is the key, and UnregisterAggregate needs the
    // same one.
    virtual HRESULT STDMETHODCALLTYPE RegisterAggregate(ITvUnknown* object) = 0;                           // 51
    virtual HRESULT STDMETHODCALLTYPE UnregisterAggregate(ITvUnknown* object) = 0;                         // 52
    // Slots that pass to the platform layer depend on this object being in place.
    virtual HRESULT STDMETHODCALLTYPE RegisterSystemInterface(IasSystem* system) = 0;                      // 53
    // The buffer's size isn't passed, so the caller must provide room for the longest result and
    // its terminator: %u can need 11 characters, 22 bytes.
    virtual int STDMETHODCALLTYPE vsprintf(WCHAR* buffer, const WCHAR* format, va_list args) = 0;          // 54
    // The path isn't const, so a string literal has to be copied into an array first.
    virtual HRESULT STDMETHODCALLTYPE OpenFile(TVCHAR* path, TVFILEIO_MODE mode, void** file) = 0;         // 55
    virtual HRESULT STDMETHODCALLTYPE CloseFile(void* file) = 0;                                           // 56
    // The byte total is itemSize times itemCount, 4 by 8 being 32 bytes. As opposed to C's fread,
    // the file comes first and the counts are signed.
    virtual LONG STDMETHODCALLTYPE ReadFile(void* file, void* buffer, LONG itemSize, LONG itemCount) = 0;  // 57
    virtual LONG STDMETHODCALLTYPE WriteFile(void* file, const void* buffer, LONG itemSize,
                                             LONG itemCount) = 0;                                            // 58
    // The offset is signed: -16 with TVFILEIO_SEEKEND names the place 16 bytes before the end.
    virtual HRESULT STDMETHODCALLTYPE SeekFile(void* file, LONG offset, TVFILEIO_SEEK origin) = 0;           // 59
    virtual LONG STDMETHODCALLTYPE TellFile(void* file) = 0;                                                 // 60
    virtual BOOL STDMETHODCALLTYPE IsFullPath(TVCHAR* path) = 0;                                             // 61
    virtual BOOL STDMETHODCALLTYPE IsPartialPath(TVCHAR* path) = 0;                                          // 62
    virtual TVCHAR* STDMETHODCALLTYPE AddPathToPath(TVCHAR* buffer, const TVCHAR* path, ULONG* length) = 0;  // 63
    // The name is 8-bit on both platforms, while the buffer is platform text; on NT it therefore
    // has to be widened to UTF-16.
    virtual TVCHAR* STDMETHODCALLTYPE AddStringToPath(TVCHAR* buffer, const char* name, ULONG* length) = 0;  // 64
    virtual TVCHAR* STDMETHODCALLTYPE AddPathToDriverDataPath(TVCHAR* buffer, const TVCHAR* path,
                                                              ULONG* length) = 0;  // 65
    virtual TVCHAR* STDMETHODCALLTYPE AddStringToDriverDataPath(TVCHAR* buffer, const char* name,
                                                                ULONG* length) = 0;  // 66
    virtual TVCHAR* STDMETHODCALLTYPE AddPathToDriverPreferencePath(TVCHAR* buffer, const TVCHAR* path,
                                                                    ULONG* length) = 0;  // 67
    virtual TVCHAR* STDMETHODCALLTYPE AddStringToDriverPreferencePath(TVCHAR* buffer, const char* name,
                                                                      ULONG* length) = 0;               // 68
    virtual TVCHAR* STDMETHODCALLTYPE StripPath(TVCHAR* path) = 0;                                      // 69
    virtual ULONG STDMETHODCALLTYPE GetPathLength(TVCHAR* path) = 0;                                    // 70
    virtual BOOL STDMETHODCALLTYPE ArePathsIdentical(TVCHAR* a, TVCHAR* b) = 0;                         // 71
    virtual TVCHAR* STDMETHODCALLTYPE GetSystemStylePathName(TVCHAR* path, ULONG* length) = 0;          // 72
    virtual HRESULT STDMETHODCALLTYPE RegisterExternalInterface(REFGUID guid, ITvUnknown* object) = 0;  // 73
    virtual HRESULT STDMETHODCALLTYPE UnregisterExternalInterface(REFGUID guid) = 0;                    // 74
    // Returns the bare ITvUnknown, so the caller still has to query it for the interface it wants.
    virtual HRESULT STDMETHODCALLTYPE QueryExternalInterface(REFGUID guid, ITvUnknown** out) = 0;       // 75
    // No token comes back, so the caller must balance each Lock with one Unlock, on its error
    // paths too.
    virtual HRESULT STDMETHODCALLTYPE Lock() = 0;                                                       // 76
    virtual HRESULT STDMETHODCALLTYPE Unlock() = 0;                                                     // 77
    // The implementing class's table continues with its deleting destructor (slot 78).
};
