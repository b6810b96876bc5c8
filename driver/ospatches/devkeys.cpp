/*
 * Takes DMA adapters from the HAL by description alone and refuses every device registry key,
 * leaving the handle unwritten.
 */
#include "ospatches.h"

PADAPTER_OBJECT NTAPI IoGetDmaAdapter(PDEVICE_OBJECT, PDEVICE_DESCRIPTION DeviceDescription,
                                      PULONG NumberOfMapRegisters)
{
    return HalGetAdapter(DeviceDescription, NumberOfMapRegisters);
}

NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT, ULONG, ACCESS_MASK, PHANDLE) { return STATUS_UNSUCCESSFUL; }
