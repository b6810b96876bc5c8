// The audio driver's entry layer on Windows NT 4.0: the image's entry point
// runs the adapter's DriverEntry, hooks the dispatch table, patches the
// chipset, scans the PCI bus for the card and brings each audio function up
// as an emulated PDO with its functional device and a start request.
#pragma once

#include "pnp.h"

// The PCI identities of the card. Audio function A is taken only when the
// "Compatible" flag is set; B always.
struct PNP_CARD_IDS {
    USHORT VendorId;
    USHORT AudioDeviceIdA;
    USHORT AudioDeviceIdB;
    USHORT GamePortDeviceIdC;
    USHORT GamePortDeviceIdD;
};
extern const PNP_CARD_IDS PnpCardIdTable;

// Major functions whose dispatch entries the entry point hooks.
#define PNP_HOOKED_MAJOR_FUNCTIONS 27

// Plug-and-play minor codes of the emulated requests (major function
// IRP_MJ_INTERNAL_DEVICE_CONTROL).
#define PNP_MN_START_DEVICE 0x00
#define PNP_MN_REMOVE_DEVICE 0x02
#define PNP_MN_STOP_DEVICE 0x04

// The adapter's own entry routine.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The image's entry point. Always STATUS_SUCCESS: a driver whose adapter
// failed stays loaded without devices.
NTSTATUS NTAPI DriverEntry_(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// The unload routine the system sees: the driver's devices live until
// shutdown, so it does nothing.
VOID NTAPI DriverUnload_(PDRIVER_OBJECT DriverObject);
// Installed in every non-empty dispatch entry: answers requests to emulated
// PDOs, passes the rest to the adapter's routines.
NTSTATUS NTAPI DispatchIrp_(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Sets bit 1 of configuration word 0x50 of the chipset's hub-to-PCI bridges.
VOID PnpDoSystemPatches();
// Finds the card's functions on buses 0 to 7 and starts each audio function.
VOID PnpPciBusEnumerate(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// Sends the emulated start request with Resources to the top of Pdo's stack.
NTSTATUS PnpStartDevice(PDEVICE_OBJECT Pdo, PCM_RESOURCE_LIST Resources);

// An IRP for DeviceObject's stack with the codes in the location the device
// sees and STATUS_NOT_SUPPORTED as its status; null when pool is short.
PIRP CreateIrp(PDEVICE_OBJECT DeviceObject, UCHAR MajorFunction, UCHAR MinorFunction);
VOID DestroyIrp(PIRP Irp);
// Calls the driver and waits for the request; the request is left
// uncompleted for the caller to destroy.
NTSTATUS SendIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp);
