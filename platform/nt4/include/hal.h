// The HAL of the simulated machine: PCI configuration space, bus address
// translation, interrupts and DMA adapters.
//
// Interrupts: ISA-style IRQ n (0..15) is system vector 0x30 + n at IRQL
// 27 - n, affinity 1. Devices drive their line with TvHalSetInterruptLine;
// while a level-sensitive line is asserted, the routines connected to it run
// in connection order, each at its SynchronizeIrql holding its spin lock,
// until one claims the interrupt, and the line is served again as long as it
// stays asserted and someone claims it. Delivery runs in the thread that
// raises the line; when that thread is at or above the line's IRQL (inside
// KeSynchronizeExecution, say) the interrupt is held pending and delivered
// once the level drops (at the end of KeSynchronizeExecution or at the next
// TvHalSetInterruptLine).
//
// DMA: a bus (logical) address is the virtual address with bit 31 flipped:
// bus = virtual XOR 0x80000000. It is below 4 GiB, never equal to the
// virtual address, and a simulated device turns it back with
// TvHalBusToVirtual, which accepts only addresses inside a live common
// buffer or mapped transfer. A transfer is never mapped across the
// 0x80000000 boundary (IoMapTransfer shortens it there). In the native
// (x86-64) build a host address does not fit 32 bits: there each common
// buffer and mapped transfer gets a bus range of its own below 0x80000000,
// with the virtual address's offset in its page, until it is freed or
// flushed.
#pragma once

#include <string>

#include "io.h"

typedef KAFFINITY* PKAFFINITY;

typedef enum _BUS_DATA_TYPE {
    ConfigurationSpaceUndefined = -1,
    Cmos = 0,
    EisaConfiguration = 1,
    Pos = 2,
    CbusConfiguration = 3,
    PCIConfiguration = 4,
    VMEConfiguration = 5,
    NuBusConfiguration = 6,
    PCMCIAConfiguration = 7,
    MPIConfiguration = 8,
    MPSAConfiguration = 9,
    PNPISAConfiguration = 10,
    MaximumBusDataType
} BUS_DATA_TYPE,
    *PBUS_DATA_TYPE;

// PCI slot number: device in bits 0-4, function in bits 5-7.
typedef struct _PCI_SLOT_NUMBER {
    union {
        struct {
            ULONG DeviceNumber : 5;
            ULONG FunctionNumber : 3;
            ULONG Reserved : 24;
        } bits;
        ULONG AsULONG;
    } u;
} PCI_SLOT_NUMBER, *PPCI_SLOT_NUMBER;
static_assert(sizeof(PCI_SLOT_NUMBER) == 4, "PCI_SLOT_NUMBER");

#define PCI_TYPE0_ADDRESSES 6
#define PCI_INVALID_VENDORID 0xFFFF
#define PCI_MULTIFUNCTION 0x80
#define PCI_ADDRESS_IO_SPACE 0x00000001
#define PCI_ADDRESS_MEMORY_PREFETCHABLE 0x00000008
#define PCI_ADDRESS_IO_ADDRESS_MASK 0xFFFFFFFC
#define PCI_ADDRESS_MEMORY_ADDRESS_MASK 0xFFFFFFF0
#define PCI_ENABLE_IO_SPACE 0x0001
#define PCI_ENABLE_MEMORY_SPACE 0x0002
#define PCI_ENABLE_BUS_MASTER 0x0004

typedef struct _PCI_COMMON_CONFIG {
    USHORT VendorID;
    USHORT DeviceID;
    USHORT Command;
    USHORT Status;
    UCHAR RevisionID;
    UCHAR ProgIf;
    UCHAR SubClass;
    UCHAR BaseClass;
    UCHAR CacheLineSize;
    UCHAR LatencyTimer;
    UCHAR HeaderType;
    UCHAR BIST;
    union {
        struct _PCI_HEADER_TYPE_0 {
            ULONG BaseAddresses[PCI_TYPE0_ADDRESSES];
            ULONG CIS;
            USHORT SubVendorID;
            USHORT SubSystemID;
            ULONG ROMBaseAddress;
            ULONG Reserved2[2];
            UCHAR InterruptLine;
            UCHAR InterruptPin;
            UCHAR MinimumGrant;
            UCHAR MaximumLatency;
        } type0;
    } u;
    UCHAR DeviceSpecific[192];
} PCI_COMMON_CONFIG, *PPCI_COMMON_CONFIG;
static_assert(sizeof(PCI_COMMON_CONFIG) == 256, "PCI_COMMON_CONFIG");
static_assert(offsetof(PCI_COMMON_CONFIG, u.type0.SubVendorID) == 0x2C, "SubVendorID");
static_assert(offsetof(PCI_COMMON_CONFIG, u.type0.InterruptLine) == 0x3C, "InterruptLine");
#define PCI_COMMON_HDR_LENGTH (FIELD_OFFSET(PCI_COMMON_CONFIG, DeviceSpecific))

// Interrupts.
typedef struct _KINTERRUPT KINTERRUPT, *PKINTERRUPT;
typedef enum _KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 } KINTERRUPT_MODE;
typedef BOOLEAN(NTAPI* PKSERVICE_ROUTINE)(PKINTERRUPT Interrupt, PVOID ServiceContext);
typedef BOOLEAN(NTAPI* PKSYNCHRONIZE_ROUTINE)(PVOID SynchronizeContext);

// DMA.
typedef enum _DMA_WIDTH { Width8Bits = 0, Width16Bits = 1, Width32Bits = 2, MaximumDmaWidth } DMA_WIDTH;
typedef enum _DMA_SPEED { Compatible = 0, TypeA = 1, TypeB = 2, TypeC = 3, TypeF = 4, MaximumDmaSpeed } DMA_SPEED;
#define DEVICE_DESCRIPTION_VERSION 0
#define DEVICE_DESCRIPTION_VERSION1 1

typedef struct _DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Reserved2;  // the 64-bit address flag of newer systems
    ULONG BusNumber;
    ULONG DmaChannel;
    INTERFACE_TYPE InterfaceType;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
} DEVICE_DESCRIPTION, *PDEVICE_DESCRIPTION;
static_assert(sizeof(DEVICE_DESCRIPTION) == 40, "DEVICE_DESCRIPTION");

typedef enum _IO_ALLOCATION_ACTION {
    KeepObject = 1,
    DeallocateObject = 2,
    DeallocateObjectKeepRegisters = 3
} IO_ALLOCATION_ACTION;
typedef IO_ALLOCATION_ACTION(NTAPI* PDRIVER_CONTROL)(PDEVICE_OBJECT DeviceObject, struct _IRP* Irp,
                                                     PVOID MapRegisterBase, PVOID Context);

// Bus configuration data. For PCI: the bytes read, 0 when the bus does not
// exist, 2 for an empty slot (the buffer's vendor id is then
// PCI_INVALID_VENDORID). Writes apply only the bits the device has
// writable; a BAR reads back its size mask after 0xFFFFFFFF is written.
NTKERNELAPI ULONG NTAPI HalGetBusData(BUS_DATA_TYPE BusDataType, ULONG BusNumber, ULONG SlotNumber, PVOID Buffer,
                                      ULONG Length);
NTKERNELAPI ULONG NTAPI HalGetBusDataByOffset(BUS_DATA_TYPE BusDataType, ULONG BusNumber, ULONG SlotNumber,
                                              PVOID Buffer, ULONG Offset, ULONG Length);
NTKERNELAPI ULONG NTAPI HalSetBusData(BUS_DATA_TYPE BusDataType, ULONG BusNumber, ULONG SlotNumber, PVOID Buffer,
                                      ULONG Length);
NTKERNELAPI ULONG NTAPI HalSetBusDataByOffset(BUS_DATA_TYPE BusDataType, ULONG BusNumber, ULONG SlotNumber,
                                              PVOID Buffer, ULONG Offset, ULONG Length);
// A raw resource list of the slot's BARs and interrupt (paged pool; the
// caller frees it with ExFreePool). Enables the device's decoding of the
// address spaces it has.
NTKERNELAPI NTSTATUS NTAPI HalAssignSlotResources(PUNICODE_STRING RegistryPath, PUNICODE_STRING DriverClassName,
                                                  PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT DeviceObject,
                                                  INTERFACE_TYPE BusType, ULONG BusNumber, ULONG SlotNumber,
                                                  PCM_RESOURCE_LIST* AllocatedResources);
// Bus addresses are system addresses on this machine; AddressSpace is kept.
NTKERNELAPI BOOLEAN NTAPI HalTranslateBusAddress(INTERFACE_TYPE InterfaceType, ULONG BusNumber,
                                                 PHYSICAL_ADDRESS BusAddress, PULONG AddressSpace,
                                                 PPHYSICAL_ADDRESS TranslatedAddress);
// 0 (and Irql, Affinity 0) for a level that is no IRQ.
NTKERNELAPI ULONG NTAPI HalGetInterruptVector(INTERFACE_TYPE InterfaceType, ULONG BusNumber, ULONG BusInterruptLevel,
                                              ULONG BusInterruptVector, PKIRQL Irql, PKAFFINITY Affinity);

// A line is shared only when every connection to it asks to share and uses
// the same mode; otherwise STATUS_INVALID_PARAMETER, as for a vector that
// is no IRQ's or a SynchronizeIrql below Irql.
NTKERNELAPI NTSTATUS NTAPI IoConnectInterrupt(PKINTERRUPT* InterruptObject, PKSERVICE_ROUTINE ServiceRoutine,
                                              PVOID ServiceContext, PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql,
                                              KIRQL SynchronizeIrql, KINTERRUPT_MODE InterruptMode, BOOLEAN ShareVector,
                                              KAFFINITY ProcessorEnableMask, BOOLEAN FloatingSave);
// Waits for a delivery in progress on the line to end, then frees the object.
NTKERNELAPI VOID NTAPI IoDisconnectInterrupt(PKINTERRUPT InterruptObject);
// Runs the routine at the interrupt's SynchronizeIrql holding its spin
// lock; returns what the routine returns (FALSE for a null interrupt).
NTKERNELAPI BOOLEAN NTAPI KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                                                 PVOID SynchronizeContext);

// Adapters live until the machine stops. Bus masters get one adapter per
// call; system (slave) DMA one per channel (0-3 and 5-7). *NumberOfMapRegisters
// is the most map registers one request may ask for: the pages of
// MaximumLength plus one (16 for an 8-bit and 32 for a 16-bit system
// channel at most).
NTKERNELAPI PADAPTER_OBJECT NTAPI HalGetAdapter(PDEVICE_DESCRIPTION DeviceDescription, PULONG NumberOfMapRegisters);
// Page-aligned, not cleared; null for a length of 0 or when memory is short.
NTKERNELAPI PVOID NTAPI HalAllocateCommonBuffer(PADAPTER_OBJECT AdapterObject, ULONG Length,
                                                PPHYSICAL_ADDRESS LogicalAddress, BOOLEAN CacheEnabled);
// A buffer that was never allocated (or is given back twice) is ignored.
NTKERNELAPI VOID NTAPI HalFreeCommonBuffer(PADAPTER_OBJECT AdapterObject, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                                           PVOID VirtualAddress, BOOLEAN CacheEnabled);
// Called at DISPATCH_LEVEL. The execution routine runs at once when the
// adapter is free, else when IoFreeAdapterChannel releases it; its answer
// decides whether the adapter and the map registers stay allocated.
// More map registers than HalGetAdapter allowed: STATUS_INSUFFICIENT_RESOURCES.
NTKERNELAPI NTSTATUS NTAPI IoAllocateAdapterChannel(PADAPTER_OBJECT AdapterObject, PDEVICE_OBJECT DeviceObject,
                                                    ULONG NumberOfMapRegisters, PDRIVER_CONTROL ExecutionRoutine,
                                                    PVOID Context);
NTKERNELAPI VOID NTAPI IoFreeAdapterChannel(PADAPTER_OBJECT AdapterObject);
NTKERNELAPI VOID NTAPI IoFreeMapRegisters(PADAPTER_OBJECT AdapterObject, PVOID MapRegisterBase,
                                          ULONG NumberOfMapRegisters);
// Maps the part of the MDL's buffer from CurrentVa: *Length is cut to the
// end of the buffer, to the map registers of MapRegisterBase (register i
// maps page i of the buffer) and to the 0x80000000 bus boundary. A CurrentVa outside the buffer or an unknown
// MapRegisterBase maps nothing (*Length 0, address 0).
NTKERNELAPI PHYSICAL_ADDRESS NTAPI IoMapTransfer(PADAPTER_OBJECT AdapterObject, PMDL Mdl, PVOID MapRegisterBase,
                                                 PVOID CurrentVa, PULONG Length, BOOLEAN WriteToDevice);
// Ends the transfers mapped with MapRegisterBase: their bus addresses stop
// resolving. Always TRUE.
NTKERNELAPI BOOLEAN NTAPI IoFlushAdapterBuffers(PADAPTER_OBJECT AdapterObject, PMDL Mdl, PVOID MapRegisterBase,
                                                PVOID CurrentVa, ULONG Length, BOOLEAN WriteToDevice);
// Bytes left of a system DMA transfer; 0 for a bus master.
NTKERNELAPI ULONG NTAPI HalReadDmaCounter(PADAPTER_OBJECT AdapterObject);

// Stand-in helpers for the machine, simulated devices and tests.
//
// PCI description text, one function a section; '#' or ';' start comments:
//   [0:10.0]                      bus:device.function (decimal)
//   vendor = 0x1234               device = 0x5678
//   revision = 0x01               class = 0x040100 (base, sub-class, prog-if)
//   subsystem_vendor = 0x1234     subsystem = 0x0001
//   command = 0x0005              interrupt_line = 11   interrupt_pin = 1 (INTA#)
//   bar0 = io 0xE000 0x40         (kind, base, size: a power of two,
//   bar1 = mem 0xF4000000 0x1000   io at least 4 and mem at least 16 bytes)
//   byte@0x50 = 0x02              initial device-specific register values
//   word@0x52 = 0x1234            (0x40-0xFF, writable)
//   dword@0x54 = 0x0
// Loading stops at the first line in error; *Error tells the line.
NTSTATUS TvHalPciLoadText(const char* Text, SIZE_T Length, std::string* Error);
NTSTATUS TvHalPciLoadFile(const char* Path, std::string* Error);
// Removes every PCI function.
NTKERNELAPI VOID TvHalPciReset(void);

// A device (Source: 0-31, one bit per device on the line) asserts or
// releases IRQ Irq.
NTKERNELAPI VOID TvHalSetInterruptLine(ULONG Irq, ULONG Source, BOOLEAN Asserted);
// How often the line was served with and without a routine claiming it.
NTKERNELAPI VOID TvHalInterruptCounts(ULONG Irq, PULONG Claimed, PULONG Unclaimed);

// The virtual address of Length bytes at a bus address, or null when they
// are not inside one live common buffer or mapped transfer.
NTKERNELAPI PVOID TvHalBusToVirtual(PHYSICAL_ADDRESS BusAddress, ULONG Length);
// Test hook: blocks of map registers handed out and not freed yet.
NTKERNELAPI ULONG TvHalMapRegisterBlocks(void);
// Sets the count a system DMA adapter reports (the simulated controller).
NTKERNELAPI VOID TvHalSetDmaCounter(PADAPTER_OBJECT AdapterObject, ULONG Count);
