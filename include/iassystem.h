// IasSystem: the platform layer behind IasOSSrv, one implementation per
// platform with the same 116 slots; the same table is also answered as
// IasSystem2. Slots 0-6 are the aggregatable head. Paths and registry names
// are platform text (TVCHAR); key handles are pointer-sized, with the root
// designators 0 (absolute path), 1 ("\Registry\Machine") and 2 (the maker's
// control key).
#pragma once

#include "iasossrv.h"
#include "ossrvguids.h"
#include "tvchar.h"
#include "tvunknown.h"

// Declares the contract through which driver code reaches time, interrupts, memory, locks, files,
// paths, math, the registry, modules and other drivers without naming the platform underneath.
// Resources follow one pattern: a slot hands out an untyped void* and its sibling slots take that
// value back, so the creating call has to come first. Most slots report through an HRESULT and
// deliver results through out pointers, while the allocation, address and math slots return the
// value itself. The enums and records above the interface cross that boundary as raw memory, which
// is why their sizes and offsets are asserted at compile time.
class ITvDevice;
// Only pointers to these two types appear below, so the forward declarations are enough and this
// header does not need their definitions.
class IInterruptSync;

// Interrupt routine of a device: non-zero when the interrupt was the device's
// and has been serviced.
typedef BOOL(STDMETHODCALLTYPE* TVINTERRUPTROUTINE)(void* context);

// Value type at the registry slots 99-105.
enum ISYSASSET_TYPE : LONG {
    // These numbers must stay equal to those of IASSET_TYPE, because the settings facet converts
    // between the two enums. Renumbering one side alone would turn, for example, a string (1) into
    // another type on its way through.
    ISYSASSET_DWORD = 0,
    ISYSASSET_SZ = 1,
    ISYSASSET_BINARY = 2,
};
// EnumValue and QueryValue store the type through a pointer, so both sides must agree on four
// bytes. A wider enum would overwrite whatever follows the caller's variable, and a narrower one
// would leave part of it unset.
static_assert(sizeof(ISYSASSET_TYPE) == 4, "ISYSASSET_TYPE is a 32-bit word");

// Feature scale a driver load is made for.
enum FEATURESCALE : LONG {
    // The numbers do not form a plain ascending scale: NONE is the largest value yet means a
    // stopped device. A test such as scale >= FEATURESCALE_ADVANCE would therefore also accept 3,
    // 4 and 5, so compare for the exact value.
    FEATURESCALE_SAFE = 0,
    FEATURESCALE_BASIC = 1,
    FEATURESCALE_TYPICAL = 2,
    FEATURESCALE_ADVANCE = 3,
    FEATURESCALE_CUSTOMPDT = 4,
    FEATURESCALE_NONE = 5,  // the audio device is stopped
};
// The scale is passed by value to LoadDriver, so its width is part of that slot's argument list.
static_assert(sizeof(FEATURESCALE) == 4, "FEATURESCALE is a 32-bit word");

// A card's PCI or USB identity, exchanged between drivers as a binary record.
struct _stHardwareInfo {
    // This record has no size word, so a reader cannot tell from its contents which layout the
    // writer used. Both sides have to be built with the same field order and the same text width.
    ULONG busNum;
    ULONG funcNum;
    ULONG instance;
    ULONG vendorID;
    ULONG deviceID;
    ULONG subsys;
    ULONG rev;
    // The 127 characters include the terminator, so a terminated description holds at most 126.
    // The odd count leaves a gap before busType: two bytes in 16-bit text, one byte in 8-bit text.
    TVCHAR szCardDesc[127];  // platform text: UTF-16 on NT, 8-bit on Windows 9x
    ULONG busType;           // 1 PCI, 2 USB
};
// Seven 4-byte fields come first: 7 * 4 = 28. The offset is the same in both text widths; the
// layouts part only after this point.
static_assert(offsetof(_stHardwareInfo, szCardDesc) == 28, "_stHardwareInfo layout");
#if defined(TV_TEXT_ANSI)
// 28 + 127 = 155, one pad byte brings busType to 156, and its four bytes end the record at 160.
static_assert(sizeof(_stHardwareInfo) == 160, "_stHardwareInfo is 160 bytes in 8-bit text");
#else
// 28 + 127 * 2 = 282, two pad bytes bring busType to 284, and its four bytes end the record at
// 288.
static_assert(sizeof(_stHardwareInfo) == 288, "_stHardwareInfo is 288 bytes");
static_assert(offsetof(_stHardwareInfo, busType) == 284, "_stHardwareInfo layout");
#endif

// This is not an extension of _stHardwareInfo: busType moves from the end to the second word and
// every shared field sits at a different offset. Convert between the two field by field, never by
// copying the block.
struct _stHardwareInfo2 {
    // Plain sizeof matches the expected value only in 16-bit text. In 8-bit text it gives 184,
    // since 183 is rounded up to a multiple of four, so TV_HWINFO2_SIZE_9X has to be used there.
    ULONG cbSize;      // set by the caller: 312 on NT, 183 on Windows 9x
    ULONG busType;     // 1 PCI, 2 USB
    ULONG deviceType;  // 0 other, 1 audio, 2 joystick
    ULONG busNum;
    ULONG funcNum;
    ULONG instance;
    ULONG vendorID;
    ULONG deviceID;
    ULONG subsys;
    ULONG rev;
    GUID HWClassID;
    TVCHAR szCardDesc[127];  // platform text
};
#if defined(TV_TEXT_ANSI)
// The record's size word holds its bytes without the tail padding: 183.
#define TV_HWINFO2_SIZE_9X 183UL
// The sum of offset and array size is checked because sizeof would include the tail padding: 56 +
// 127 = 183.
static_assert(offsetof(_stHardwareInfo2, szCardDesc) + sizeof(_stHardwareInfo2::szCardDesc) == TV_HWINFO2_SIZE_9X,
              "_stHardwareInfo2 holds 183 bytes in 8-bit text");
#else
// 56 + 127 * 2 = 310, rounded up to 312 by the record's 4-byte alignment. Here the padding does
// count in cbSize.
static_assert(sizeof(_stHardwareInfo2) == 312, "_stHardwareInfo2 is 312 bytes");
#endif
// Ten 4-byte fields put rev at 9 * 4 = 36, the GUID at 40 and, 16 bytes later, the text at 56.
static_assert(offsetof(_stHardwareInfo2, rev) == 36, "_stHardwareInfo2 layout");
static_assert(offsetof(_stHardwareInfo2, HWClassID) == 40, "_stHardwareInfo2 layout");
static_assert(offsetof(_stHardwareInfo2, szCardDesc) == 56, "_stHardwareInfo2 layout");

// Callers reach each method by its position, so the declaration order is the binary contract:
// inserting, removing or reordering a method shifts the slots behind it and breaks callers built
// against the old table. A virtual destructor would add a slot as well. Without one, an
// implementation must not be destroyed by applying delete to an IasSystem pointer.
class IasSystem : public ITvAggregatable {
public:
    // Slots 0-6: the aggregatable head.
    virtual HRESULT STDMETHODCALLTYPE PostBootInit() = 0;               // 7
    // A 32-bit millisecond count wraps after about 49.7 days. Unsigned subtraction still gives the
    // right interval across the wrap: from 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms.
    virtual HRESULT STDMETHODCALLTYPE GetSystemTime(ULONG* ms) = 0;     // 8
    virtual HRESULT STDMETHODCALLTYPE CreateTimeout(void** timer) = 0;  // 9
    virtual HRESULT STDMETHODCALLTYPE DestroyTimeout(void* timer) = 0;  // 10
    // The context travels as a raw pointer, so what it points to must stay valid until the routine
    // can no longer run. The same holds for the interrupt timeout and the DPC slots.
    virtual HRESULT STDMETHODCALLTYPE ScheduleTimeout(void* timer, TVDEFERREDROUTINE routine, void* context,
                                                      ULONG ms) = 0;             // 11
    // These timers have the same void* type as those of CreateTimeout, so the compiler does not
    // notice a timer passed to the wrong family of slots.
    virtual HRESULT STDMETHODCALLTYPE CreateInterruptTimeout(void** timer) = 0;  // 12
    virtual HRESULT STDMETHODCALLTYPE DestroyInterruptTimeout(void* timer) = 0;  // 13
    virtual HRESULT STDMETHODCALLTYPE ScheduleInterruptTimeout(void* timer, TVDEFERREDROUTINE routine, void* context,
                                                               ULONG ms) = 0;                                // 14
    virtual HRESULT STDMETHODCALLTYPE CreateDpc(void** dpc) = 0;                                             // 15
    virtual HRESULT STDMETHODCALLTYPE DestroyDpc(void* dpc) = 0;                                             // 16
    virtual HRESULT STDMETHODCALLTYPE ScheduleDpc(void* dpc, TVDEFERREDROUTINE routine, void* context) = 0;  // 17
    // The handle stored in out is what the four slots below take, so registration comes before
    // StartInterrupt. Unlike the deferred routines, this routine's BOOL result matters: it says
    // whether the interrupt belonged to the device.
    virtual HRESULT STDMETHODCALLTYPE RegisterInterrupt(void** out, IInterruptSync* sync, TVINTERRUPTROUTINE routine,
                                                        void* context) = 0;                            // 18
    virtual HRESULT STDMETHODCALLTYPE UnregisterInterrupt(void* interrupt) = 0;                        // 19
    virtual HRESULT STDMETHODCALLTYPE StartInterrupt(void* interrupt) = 0;                             // 20
    virtual HRESULT STDMETHODCALLTYPE StopInterrupt(void* interrupt) = 0;                              // 21
    virtual HRESULT STDMETHODCALLTYPE AckInterrupt(void* interrupt) = 0;                               // 22
    virtual HRESULT STDMETHODCALLTYPE GetHardwareInfo(void* device, _stHardwareInfo* info) = 0;        // 23
    // The allocation slots return no HRESULT, so the pointer is all a caller can test. The two
    // heaps have separate free slots that both accept void*, so the caller must remember which
    // heap a block came from.
    virtual void* STDMETHODCALLTYPE HeapAllocate(ULONG size) = 0;                                      // 24
    virtual void* STDMETHODCALLTYPE LockedHeapAllocate(ULONG size) = 0;                                // 25
    virtual HRESULT STDMETHODCALLTYPE HeapFree(void* block) = 0;                                       // 26
    virtual HRESULT STDMETHODCALLTYPE LockedHeapFree(void* block) = 0;                                 // 27
    // The result is the value the other page slots take as pages. Addresses are asked for
    // separately, through GetPageVirtAddr and its siblings, so do not assume that the result is
    // itself the address of the memory.
    virtual void* STDMETHODCALLTYPE AllocPages(ULONG size, ULONG flags) = 0;                           // 28
    virtual void* STDMETHODCALLTYPE AllocContiguousPages(ULONG size, ITvDevice* device) = 0;           // 29
    virtual HRESULT STDMETHODCALLTYPE FreePages(void* pages) = 0;                                      // 30
    virtual HRESULT STDMETHODCALLTYPE LockPages(void* pages) = 0;                                      // 31
    virtual HRESULT STDMETHODCALLTYPE UnlockPages(void* pages) = 0;                                    // 32
    virtual void* STDMETHODCALLTYPE GetPageVirtAddr(void* pages) = 0;                                  // 33
    virtual void* STDMETHODCALLTYPE GetPageUserModeVirtAddr(void* pages) = 0;                          // 34
    // The address comes back in 32 bits, so one at or above 4 GB cannot be expressed here or in
    // GetPageBusAddr.
    virtual ULONG STDMETHODCALLTYPE GetPagePhysAddr(void* pages, ULONG offset) = 0;                    // 35
    virtual ULONG STDMETHODCALLTYPE GetPageBusAddr(void* pages, ULONG offset, ITvDevice* device) = 0;  // 36
    virtual ULONG STDMETHODCALLTYPE GetPageRangeSize(void* pages) = 0;                                 // 37
    virtual void STDMETHODCALLTYPE FlushPageCache(void* pages, ULONG direction) = 0;                   // 38
    virtual HRESULT STDMETHODCALLTYPE MapFlat16BitPointer(ULONG pointer, ULONG* flat) = 0;             // 39
    virtual HRESULT STDMETHODCALLTYPE CreateSpinLock(void** lock, ITvDevice* device) = 0;              // 40
    virtual HRESULT STDMETHODCALLTYPE DestroySpinLock(void* lock) = 0;                                 // 41
    // Acquiring yields only an HRESULT and releasing takes only the lock, so any state that must
    // be restored on release has to be kept by the implementation.
    virtual HRESULT STDMETHODCALLTYPE AcquireSpinLock(void* lock) = 0;                                 // 42
    virtual HRESULT STDMETHODCALLTYPE ReleaseSpinLock(void* lock) = 0;                                 // 43
    // The Windows headers define CreateMutex and CreateSemaphore as macros for their A or W forms.
    // Where such a macro is visible it renames the method as well, but its slot stays the same.
    virtual HRESULT STDMETHODCALLTYPE CreateMutex(void** mutex) = 0;                                   // 44
    virtual HRESULT STDMETHODCALLTYPE AcquireMutex(void* mutex) = 0;                                   // 45
    virtual HRESULT STDMETHODCALLTYPE ReleaseMutex(void* mutex) = 0;                                   // 46
    virtual HRESULT STDMETHODCALLTYPE WaitMutex(void* mutex) = 0;                                      // 47
    virtual HRESULT STDMETHODCALLTYPE DeleteMutex(void* mutex) = 0;                                    // 48
    virtual HRESULT STDMETHODCALLTYPE CreateSemaphore(void** sem, ULONG initialCount) = 0;             // 49
    virtual HRESULT STDMETHODCALLTYPE WaitSemaphore(void* sem) = 0;                                    // 50
    virtual HRESULT STDMETHODCALLTYPE SignalSemaphore(void* sem) = 0;                                  // 51
    virtual HRESULT STDMETHODCALLTYPE DestroySemaphore(void* sem) = 0;                                 // 52
    virtual HRESULT STDMETHODCALLTYPE OpenCreateFile(USHORT mode, TVCHAR* path, void** out) = 0;       // 53
    virtual HRESULT STDMETHODCALLTYPE GetFileSize(ULONG* size, void* file) = 0;                        // 54
    // Each transfer names its own offset, so callers track their position themselves: 1000 bytes
    // in steps of 400 use offsets 0, 400 and 800, the last for 200 bytes. The count and offset
    // come first, unlike in the Win32 function of the same name.
    virtual HRESULT STDMETHODCALLTYPE WriteFile(ULONG bytes, ULONG offset, const BYTE* buffer, void* file,
                                                ULONG* done) = 0;  // 55
    virtual HRESULT STDMETHODCALLTYPE ReadFile(ULONG bytes, ULONG offset, BYTE* buffer, void* file,
                                               ULONG* done) = 0;                                         // 56
    virtual HRESULT STDMETHODCALLTYPE CloseFile(void* file) = 0;                                         // 57
    virtual ULONG STDMETHODCALLTYPE GetPathLength(TVCHAR* path) = 0;                                     // 58
    virtual BOOL STDMETHODCALLTYPE IsFullPath(TVCHAR* path) = 0;                                         // 59
    virtual BOOL STDMETHODCALLTYPE ArePathsIdentical(TVCHAR* a, TVCHAR* b) = 0;                          // 60
    virtual TVCHAR* STDMETHODCALLTYPE GetSystemStylePathName(TVCHAR* path, ULONG* length) = 0;           // 61
    virtual HRESULT STDMETHODCALLTYPE GetDriverDataDirectory(TVCHAR* buffer, ULONG capacity) = 0;        // 62
    virtual HRESULT STDMETHODCALLTYPE GetDriverPreferenceDirectory(TVCHAR* buffer, ULONG capacity) = 0;  // 63
    virtual TVCHAR STDMETHODCALLTYPE GetPathDelimiter() = 0;                                             // 64
    virtual BOOL STDMETHODCALLTYPE IsFileSystemCaseSensitive() = 0;                                      // 65
    virtual BOOL STDMETHODCALLTYPE IsFileSystemWideChar() = 0;                                           // 66
    virtual HRESULT STDMETHODCALLTYPE ASCIIPathToWideChar(WCHAR* out, const char* path, ULONG* size,
                                                          BOOL normalise) = 0;  // 67
    // The lower-case "to" is part of the name. An implementation that spells it otherwise declares
    // a new method and leaves this one pure, so the class stays abstract.
    virtual HRESULT STDMETHODCALLTYPE WideCharPathtoASCII(char* out, const WCHAR* path, ULONG* size,
                                                          BOOL normalise) = 0;  // 68
    // The output width follows TVCHAR: on NT this slot widens 8-bit text to 16-bit and the next
    // one keeps the width, while on Windows 9x the roles are swapped.
    virtual HRESULT STDMETHODCALLTYPE ASCIIPathToTVPATH(TVCHAR* out, const char* path, ULONG* size,
                                                        BOOL normalise) = 0;  // 69
    virtual HRESULT STDMETHODCALLTYPE WideCharPathToTVPATH(TVCHAR* out, const WCHAR* path, ULONG* size,
                                                           BOOL normalise) = 0;                           // 70
    // Inside a derived class an unqualified acos(x) finds this member before the library function,
    // so an implementation written that way would call itself without end. Qualify the library
    // call, as in ::acos(x); the same applies to the other slots named after C functions.
    virtual double STDMETHODCALLTYPE acos(double x) = 0;                                                  // 71
    virtual double STDMETHODCALLTYPE asin(double x) = 0;                                                  // 72
    virtual double STDMETHODCALLTYPE atan(double x) = 0;                                                  // 73
    virtual double STDMETHODCALLTYPE atan2(double y, double x) = 0;                                       // 74
    virtual double STDMETHODCALLTYPE cos(double x) = 0;                                                   // 75
    virtual double STDMETHODCALLTYPE cosh(double x) = 0;                                                  // 76
    virtual double STDMETHODCALLTYPE exp(double x) = 0;                                                   // 77
    virtual double STDMETHODCALLTYPE fabs(double x) = 0;                                                  // 78
    virtual double STDMETHODCALLTYPE fmod(double x, double y) = 0;                                        // 79
    virtual double STDMETHODCALLTYPE log(double x) = 0;                                                   // 80
    virtual double STDMETHODCALLTYPE log10(double x) = 0;                                                 // 81
    virtual double STDMETHODCALLTYPE pow(double x, double y) = 0;                                         // 82
    virtual double STDMETHODCALLTYPE sin(double x) = 0;                                                   // 83
    virtual double STDMETHODCALLTYPE sinh(double x) = 0;                                                  // 84
    virtual double STDMETHODCALLTYPE tan(double x) = 0;                                                   // 85
    virtual double STDMETHODCALLTYPE tanh(double x) = 0;                                                  // 86
    virtual double STDMETHODCALLTYPE sqrt(double x) = 0;                                                  // 87
    virtual double STDMETHODCALLTYPE ceil(double x) = 0;                                                  // 88
    virtual double STDMETHODCALLTYPE floor(double x) = 0;                                                 // 89
    // By the C convention, 8.0 splits into 0.5 and exponent 4, and ldexp(0.5, 4) puts it together
    // again.
    virtual double STDMETHODCALLTYPE frexp(double x, int* exponent) = 0;                                  // 90
    virtual double STDMETHODCALLTYPE ldexp(double x, int exponent) = 0;                                   // 91
    virtual double STDMETHODCALLTYPE modf(double x, double* whole) = 0;                                   // 92
    virtual double STDMETHODCALLTYPE GetHugeNum() = 0;                                                    // 93
    virtual int STDMETHODCALLTYPE finite(double x) = 0;                                                   // 94
    virtual int STDMETHODCALLTYPE isnan(double x) = 0;                                                    // 95
    // The save area is passed without a length, so ask for the size here and allocate the area
    // before calling SaveFPU. RestoreFPU needs an area that SaveFPU has filled.
    virtual HRESULT STDMETHODCALLTYPE GetFPUBufSize(ULONG* size) = 0;                                     // 96
    virtual HRESULT STDMETHODCALLTYPE SaveFPU(void* area) = 0;                                            // 97
    virtual HRESULT STDMETHODCALLTYPE RestoreFPU(void* area) = 0;                                         // 98
    // The root designators 0, 1 and 2 arrive in the same parameter as real handles, so an
    // implementation has to compare for them before it uses key as a handle.
    virtual HRESULT STDMETHODCALLTYPE OpenKey(void* key, TVCHAR* path, void** out) = 0;                   // 99
    virtual HRESULT STDMETHODCALLTYPE EnumKey(void* key, ULONG index, TVCHAR* name, ULONG capacity) = 0;  // 100
    virtual HRESULT STDMETHODCALLTYPE EnumValue(void* key, ULONG index, TVCHAR* name, ULONG* nameSize,
                                                ISYSASSET_TYPE* type, void* data, ULONG* dataSize) = 0;  // 101
    virtual HRESULT STDMETHODCALLTYPE QueryValue(void* key, TVCHAR* name, ISYSASSET_TYPE* type, void* data,
                                                 ULONG* dataSize) = 0;                     // 102
    virtual HRESULT STDMETHODCALLTYPE CloseKey(void* key) = 0;                             // 103
    virtual HRESULT STDMETHODCALLTYPE CreateKey(void* key, TVCHAR* path, void** out) = 0;  // 104
    // Type and size are passed by value here, but by pointer in QueryValue and EnumValue. Sizes
    // count bytes, so three characters of 16-bit string data take 6.
    virtual HRESULT STDMETHODCALLTYPE SetValue(void* key, TVCHAR* name, ISYSASSET_TYPE type, void* data,
                                               ULONG size) = 0;                                       // 105
    virtual HRESULT STDMETHODCALLTYPE LoadModule(TVCHAR* path, void** module) = 0;                    // 106
    virtual HRESULT STDMETHODCALLTYPE UnloadModule(void* module) = 0;                                 // 107
    // The name is 8-bit text even where paths are 16-bit. A function pointer obtained here must
    // not be called once its module has been unloaded.
    virtual HRESULT STDMETHODCALLTYPE GetProcAddress(void* module, char* name, void** function) = 0;  // 108
    // The returned pointer is the token for EnableAllInterrupts, so the caller has to keep it
    // until then. Nested users each need their own.
    virtual void* STDMETHODCALLTYPE DisableAllInterrupts() = 0;                                       // 109
    virtual void STDMETHODCALLTYPE EnableAllInterrupts(void* token) = 0;                              // 110
    virtual LONG STDMETHODCALLTYPE InterlockedIncrement(LONG* p) = 0;                                 // 111
    virtual LONG STDMETHODCALLTYPE InterlockedDecrement(LONG* p) = 0;                                 // 112
    virtual HRESULT STDMETHODCALLTYPE GetHardwareInfo2(void* device, _stHardwareInfo2* info) = 0;     // 113
    // The scale is given only at load time; UnloadDriver identifies the driver by its class id
    // alone.
    virtual HRESULT STDMETHODCALLTYPE LoadDriver(REFCLSID clsid, FEATURESCALE scale) = 0;             // 114
    virtual HRESULT STDMETHODCALLTYPE UnloadDriver(REFCLSID clsid) = 0;                               // 115
    // The table has exactly these 116 slots and no destructor slot.
};

// The same table answers IID_IasSystem2.
typedef IasSystem IasSystem2;
