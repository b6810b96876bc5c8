// ITvDevice: a card function's device object as the driver core and the OS
// services see it, and the common head of the device extension of the
// audio adapter's functional device object.
#pragma once

#include "iassystem.h"
#include "tvunknown.h"

// Declarations are enough for IInterruptSync and HAPOWERINFO, since only pointers to them appear
// below.
class IInterruptSync;
struct HAPOWERINFO;
// HAPOWERSTATE and enHighDpcMode are passed by value, so they need complete types here. LONG makes
// each a 32-bit argument; another width could break the calling convention between a caller and an
// implementation built separately.
typedef LONG HAPOWERSTATE;
typedef LONG enHighDpcMode;

// ITvUnknown fills slots 0 to 2 and the trailing numbers continue from there. The order is a
// binary contract: a method added anywhere but at the end shifts the slots after it, and callers
// and implementations must then be rebuilt together.
class ITvDevice : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Start(FEATURESCALE scale) = 0;                                       // 3
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;                                                          // 4
    virtual HRESULT STDMETHODCALLTYPE Configure(FEATURESCALE scale) = 0;                                   // 5
    virtual FEATURESCALE STDMETHODCALLTYPE GetFeatureScale() = 0;                                          // 6
    virtual HRESULT STDMETHODCALLTYPE GetPowerInfo(HAPOWERINFO* info) = 0;                                 // 7
    virtual HRESULT STDMETHODCALLTYPE TestPowerChangeOk(HAPOWERSTATE state) = 0;                           // 8
    virtual HRESULT STDMETHODCALLTYPE SetPowerState(HAPOWERSTATE state) = 0;                               // 9
    virtual HRESULT STDMETHODCALLTYPE SetIOResource(ULONG index, ULONG base, ULONG length) = 0;            // 10
    virtual HRESULT STDMETHODCALLTYPE SetIRQResource(ULONG index, IInterruptSync* sync) = 0;               // 11
    virtual HRESULT STDMETHODCALLTYPE SetDMAResource(ULONG channel, ULONG width, ULONG flags) = 0;         // 12
    virtual HRESULT STDMETHODCALLTYPE SetMemoryResource(ULONG a, ULONG b, ULONG c, ULONG d, ULONG e) = 0;  // 13
    virtual void* STDMETHODCALLTYPE GetDeviceHandle() = 0;                                                 // 14
    virtual HRESULT STDMETHODCALLTYPE GetDeviceKey(WCHAR** key) = 0;                                       // 15
    virtual HRESULT STDMETHODCALLTYPE TestShutdownOK() = 0;                                                // 16
    virtual HRESULT STDMETHODCALLTYPE IncOpenClientCount() = 0;                                            // 17
    virtual HRESULT STDMETHODCALLTYPE DecOpenClientCount() = 0;                                            // 18
    // The port accessors return the raw value or nothing at all, so a caller gets no status from
    // them. The method chosen fixes the access width: 1, 2 or 4 bytes.
    virtual UCHAR STDMETHODCALLTYPE ReadPortByte(ULONG offset) = 0;                                        // 19
    virtual USHORT STDMETHODCALLTYPE ReadPortWord(ULONG offset) = 0;                                       // 20
    virtual ULONG STDMETHODCALLTYPE ReadPortDword(ULONG offset) = 0;                                       // 21
    virtual void STDMETHODCALLTYPE WritePortByte(ULONG offset, UCHAR value) = 0;                           // 22
    virtual void STDMETHODCALLTYPE WritePortWord(ULONG offset, USHORT value) = 0;                          // 23
    virtual void STDMETHODCALLTYPE WritePortDword(ULONG offset, ULONG value) = 0;                          // 24
    virtual ULONG STDMETHODCALLTYPE GetBaseIOAddr() = 0;                                                   // 25
    // out is untyped, so the compiler can't check that the pointer receiving the object fits the
    // component asked for.
    virtual HRESULT STDMETHODCALLTYPE QueryObject(REFGUID renderer, const WCHAR* name, REFGUID component,
                                                  void** out) = 0;                   // 26
    virtual _stHardwareInfo* STDMETHODCALLTYPE GetHardwareInfo() = 0;                // 27
    // The context travels as void*, which keeps OS types out of this interface; the code that sets
    // it and the code that reads it must agree on what it points to.
    virtual void* STDMETHODCALLTYPE GetOsPrivateDeviceContext() = 0;                 // 28
    virtual HRESULT STDMETHODCALLTYPE SetOsPrivateDeviceContext(void* context) = 0;  // 29
    virtual HRESULT STDMETHODCALLTYPE SetHandwareInfo(_stHardwareInfo* info) = 0;    // 30
    virtual HRESULT STDMETHODCALLTYPE SetDeviceHandle(void* handle) = 0;             // 31
    virtual HRESULT STDMETHODCALLTYPE SetHighDpcMode(enHighDpcMode mode) = 0;        // 32
    virtual enHighDpcMode STDMETHODCALLTYPE GetHighDpcMode() = 0;                    // 33
    virtual HRESULT STDMETHODCALLTYPE CheckEnabled() = 0;                            // 34
};

// Head of the device extension of the audio adapter's functional device
// object. The OS services read the fields named here at these offsets.
#pragma pack(push, 4)
struct _COMMON_DEVICE_EXTENSION {
    // Two 4-byte words put the next field at offset 8.
    ULONG Reserved0[2];
    void* PhysicalDeviceObject;  // 8: device for adapter-channel requests and properties
    // With 4-byte pointers, PhysicalDeviceObject ends at 12, and 12 + 248 = 260 gives the offset
    // of DriverType. A field carved out of this block must shrink it by the same number of bytes.
    UCHAR Reserved12[248];
    ULONG DriverType;  // 260
    void* DmaAdapter;  // 264: the card's DMA adapter object, or null
    UCHAR DeviceIrql;  // 268: the card's interrupt level
    // Fills 269 to 271, so that the list pointer starts on a 4-byte boundary at 272.
    UCHAR Reserved269[3];
    // Hold DmaMapHdrListLock while following or changing this list.
    void* DmaMapHdrList;          // 272: first DMA map record of the device's list
    ULONG_PTR DmaMapHdrListLock;  // 276: kernel spin lock guarding that list
};
#pragma pack(pop)
// The size is that of the head alone: the last field starts at 276 and takes 4 bytes, which gives
// 280.
TV_I386_ASSERT(sizeof(_COMMON_DEVICE_EXTENSION) == 280, "_COMMON_DEVICE_EXTENSION is 280 bytes");
// This offset holds for either pointer size, because only two ULONGs come before the field. The
// later offsets rest on 4-byte pointers: with 8-byte ones DriverType would move to 8 + 8 + 248 =
// 264.
static_assert(offsetof(_COMMON_DEVICE_EXTENSION, PhysicalDeviceObject) == 8, "PhysicalDeviceObject at 8");
TV_I386_ASSERT(offsetof(_COMMON_DEVICE_EXTENSION, DriverType) == 260, "DriverType at 260");
TV_I386_ASSERT(offsetof(_COMMON_DEVICE_EXTENSION, DmaAdapter) == 264, "DmaAdapter at 264");
TV_I386_ASSERT(offsetof(_COMMON_DEVICE_EXTENSION, DeviceIrql) == 268, "DeviceIrql at 268");
TV_I386_ASSERT(offsetof(_COMMON_DEVICE_EXTENSION, DmaMapHdrList) == 272, "DmaMapHdrList at 272");
TV_I386_ASSERT(offsetof(_COMMON_DEVICE_EXTENSION, DmaMapHdrListLock) == 276, "DmaMapHdrListLock at 276");
