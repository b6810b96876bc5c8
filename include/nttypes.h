// Kernel records that the system's interfaces carry (pool types, counted
// strings, registry query tables and information classes, resource lists,
// the DMA adapter handle). The NT kernel stand-in takes them from here, so
// that the interfaces of include/ need none of its headers.
#pragma once

#include <cstddef>

#include "tvstatus.h"
#include "tvtypes.h"

// Fixes the numeric codes and binary layouts that callers and the kernel side must agree on;
// nothing here executes. Bus resources nest from CM_RESOURCE_LIST through a full descriptor and
// its partial list down to 16-byte partial descriptors, where Type selects the union member to
// read. Registry query tables work the other way round, handing over a callback together with the
// context passed back to it. Enumerators carry explicit values because they cross that boundary as
// plain numbers, so renumbering one breaks the other side.
typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolCacheAlignedMustS = 6,
    MaxPoolType = 7
} POOL_TYPE;

typedef ULONG ACCESS_MASK;
typedef ACCESS_MASK* PACCESS_MASK;

// Counted UTF-16 string. Length and MaximumLength are in bytes; the text
// need not be terminated.
typedef struct _UNICODE_STRING {
    // Excludes any terminator: u"ABC" gives Length 6, and a buffer with room for its terminator
    // has MaximumLength 8. Divide by sizeof(WCHAR) before using it as an index.
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef enum _KEY_INFORMATION_CLASS {
    KeyBasicInformation = 0,
    KeyNodeInformation = 1,
    KeyFullInformation = 2,
} KEY_INFORMATION_CLASS;

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

// Query tables of RtlQueryRegistryValues.
typedef NTSTATUS(NTAPI* PRTL_QUERY_REGISTRY_ROUTINE)(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                     ULONG ValueLength, PVOID Context, PVOID EntryContext);

typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;
// Seven 4-byte fields on i386; four of them are pointers, which widen in native mode, so the check
// applies to i386 only.
TV_I386_ASSERT(sizeof(RTL_QUERY_REGISTRY_TABLE) == 28, "RTL_QUERY_REGISTRY_TABLE");

typedef enum _INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa = 1,
    Eisa = 2,
    MicroChannel = 3,
    TurboChannel = 4,
    PCIBus = 5,
    VMEBus = 6,
    NuBus = 7,
    PCMCIABus = 8,
    CBus = 9,
    MPIBus = 10,
    MPSABus = 11,
    ProcessorInternal = 12,
    InternalPowerBus = 13,
    PNPISABus = 14,
    MaximumInterfaceType
} INTERFACE_TYPE,
    *PINTERFACE_TYPE;

// Resource lists.
typedef enum _CM_SHARE_DISPOSITION {
    CmResourceShareUndetermined = 0,
    CmResourceShareDeviceExclusive = 1,
    CmResourceShareDriverExclusive = 2,
    CmResourceShareShared = 3
} CM_SHARE_DISPOSITION;

#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4
#define CmResourceTypeDeviceSpecific 5
typedef UCHAR CM_RESOURCE_TYPE;

// Flag values overlap between resource types: 1 means latched for an interrupt but I/O space for a
// port, so test Type before reading Flags.
#define CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE 0
#define CM_RESOURCE_INTERRUPT_LATCHED 1
#define CM_RESOURCE_MEMORY_READ_WRITE 0x0000
#define CM_RESOURCE_PORT_MEMORY 0x0000
#define CM_RESOURCE_PORT_IO 0x0001

#pragma pack(push, 4)
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    // Holds a CM_SHARE_DISPOSITION value in one byte; declaring it with the enum type would widen
    // it and shift the fields after it.
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            // Eight bytes wide; the 4-byte packing keeps the union at offset 4 even where 64-bit
            // integers align to 8, giving 4 + 12 = 16 bytes.
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic, Port, Memory;
        struct {
            ULONG Level;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            ULONG Channel;
            ULONG Port;
            ULONG Reserved1;
        } Dma;
        struct {
            ULONG DataSize;
            ULONG Reserved1;
            ULONG Reserved2;
        } DeviceSpecificData;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;

typedef struct _CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    // First of Count entries laid out back to back, so a list of n takes 8 + 16 * n bytes: 56 for
    // three.
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;

typedef struct _CM_RESOURCE_LIST {
    ULONG Count;
    // Only the first element can be reached by index in general, since each descriptor grows with
    // its partial count. If the first holds three partial descriptors it takes 8 + 56 = 64 bytes,
    // and the second starts at byte 68, not at 36 where List[1] points.
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;
#pragma pack(pop)
// These records hold no pointers, so their sizes are checked in both build modes. The list sizes
// include one trailing element each.
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 16, "CM_PARTIAL_RESOURCE_DESCRIPTOR");
static_assert(sizeof(CM_PARTIAL_RESOURCE_LIST) == 24, "CM_PARTIAL_RESOURCE_LIST");
static_assert(sizeof(CM_FULL_RESOURCE_DESCRIPTOR) == 32, "CM_FULL_RESOURCE_DESCRIPTOR");
static_assert(sizeof(CM_RESOURCE_LIST) == 36, "CM_RESOURCE_LIST");

// A DMA adapter, opaque outside the HAL.
typedef struct _ADAPTER_OBJECT ADAPTER_OBJECT, *PADAPTER_OBJECT;

// Device objects and I/O requests, opaque to the interfaces that pass them.
struct _DEVICE_OBJECT;
typedef struct _DEVICE_OBJECT* PDEVICE_OBJECT;
struct _IRP;
typedef struct _IRP* PIRP;
