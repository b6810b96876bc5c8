// The port-class driver routines: driver set-up and the request
// dispatcher, the adapter's functional device and its emulated
// plug-and-play requests, the subdevice table, physical connections, port
// creation, power, device properties and parameters, and user buffers.
#pragma once

#include "iport.h"
#include "ospatches.h"

// Routes create, close, read, write, device control and internal device
// control to PcDispatchIrp; sets the unload routine and AddDevice.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                   PDRIVER_ADD_DEVICE AddDevice);
NTSTATUS NTAPI PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// The adapter's functional device, attached to the PDO; an extension size
// of 0 means the port-class area alone.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxSubdevices, ULONG DeviceExtensionSize);
// Passes the request down the stack and waits for it; PASSIVE_LEVEL. The
// request is left uncompleted.
NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// The emulated start and stop requests (internal device control).
NTSTATUS PcIrpMjPnpHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Registers Name under the four interface categories and appends the
// subdevice to the table. A full or missing table gives
// STATUS_INSUFFICIENT_RESOURCES and an empty or too long name
// STATUS_NAME_TOO_LONG, before anything is registered.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PCWSTR Name, IUnknown* Port);
// Tells the topology side of a connection about the other; always success.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, IUnknown* FromPort, ULONG FromPin, IUnknown* ToPort,
                                      ULONG ToPin);
NTSTATUS PcNewPort(IPort** OutPort, REFCLSID ClassId);
// Miniports come from the device installers: STATUS_NOT_IMPLEMENTED.
NTSTATUS PcNewMiniport(IMiniport** OutMiniport, REFCLSID ClassId);
NTSTATUS PcGetDeviceProperty(PVOID DeviceObject, DEVICE_REGISTRY_PROPERTY Property, ULONG BufferLength, PVOID Buffer,
                             PULONG ResultLength);
NTSTATUS PcRegisterAdapterPowerManagement(IUnknown* Unknown, PVOID DeviceObject);
// Asks the adapter first; a refusal changes nothing and tells no port.
NTSTATUS PcRequestNewPowerState(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE RequestedState);
// A value of the port's "Device Parameters" key.
NTSTATUS PcReadDeviceParameters(IPort* Port, PCWSTR ValueName, PVOID Buffer, PULONG Length);
// Locks a buffer for modify access in AccessMode: its system address, or
// null (and a null *Mdl) when it cannot be described or locked.
PVOID PcMapAddress(PVOID UserAddress, ULONG Length, KPROCESSOR_MODE AccessMode, PMDL* Mdl);
VOID PcUnmapAddress(PMDL Mdl);

// The port-class part of a functional device's extension.
inline PPC_DEVICE_EXTENSION PcDeviceExtension(PDEVICE_OBJECT DeviceObject)
{
    return DeviceObject != nullptr ? static_cast<PPC_DEVICE_EXTENSION>(DeviceObject->DeviceExtension) : nullptr;
}
