// The audio driver's own versions of kernel routines that Windows 2000
// exports and Windows NT 4.0 lacks or restricts. They keep the kernel's
// names and prototypes so that the calling code is the same on both systems.
#pragma once

#include "ntkern.h"
#include "pnp.h"
#include "tvguid.h"

typedef enum _DEVICE_REGISTRY_PROPERTY {
    DevicePropertyHardwareID = 1,
    DevicePropertyLocationInformation = 10,
} DEVICE_REGISTRY_PROPERTY;

// Save area of KeSaveFloatingPointState: the FNSAVE image, then the CR0
// value saved with it. Callers keep it on their stack.
typedef struct _KFLOATING_SAVE {
    FNSAVE_FORMAT Image;
    ULONG Cr0;
} KFLOATING_SAVE, *PKFLOATING_SAVE;
static_assert(sizeof(KFLOATING_SAVE) == 112, "floating-point save area");

// Reads the hardware id (REG_MULTI_SZ) or location text of an emulated PDO
// from its enumeration key. *ResultLength receives the data length; a
// buffer shorter than the data gives STATUS_BUFFER_TOO_SMALL.
NTKERNELAPI NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY Property,
                                               ULONG BufferLength, PVOID Buffer, PULONG ResultLength);

// The adapter of the description (the device object plays no part).
NTKERNELAPI PADAPTER_OBJECT NTAPI IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject,
                                                  PDEVICE_DESCRIPTION DeviceDescription, PULONG NumberOfMapRegisters);

// Device and driver keys do not exist on this system: always fails.
NTKERNELAPI NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                   ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);

// TRUE for WDM 0.x and for 1.x up to 1.10.
NTKERNELAPI BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion);

// Usable at any IRQL up to DIRQL. At DISPATCH_LEVEL and above the save and
// the restore must bracket the floating-point work on the same processor,
// with no wait in between.
NTKERNELAPI NTSTATUS NTAPI KeSaveFloatingPointState(PKFLOATING_SAVE FloatSave);
NTKERNELAPI NTSTATUS NTAPI KeRestoreFloatingPointState(PKFLOATING_SAVE FloatSave);

// The floating-point state saved for a scope and restored at its end, when
// the save succeeded: floating-point work runs inside it only when Status()
// is a success.
class FloatingPointScope {
public:
    FloatingPointScope() : m_status(KeSaveFloatingPointState(&m_save)) {}
    ~FloatingPointScope()
    {
        if (NT_SUCCESS(m_status)) KeRestoreFloatingPointState(&m_save);
    }
    FloatingPointScope(const FloatingPointScope&) = delete;
    FloatingPointScope& operator=(const FloatingPointScope&) = delete;
    NTSTATUS Status() const { return m_status; }

private:
    KFLOATING_SAVE m_save;
    NTSTATUS m_status;
};

// GUID text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case when
// written, either case when read. The caller frees Text with
// RtlFreeUnicodeString.
NTKERNELAPI NTSTATUS NTAPI RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING Text);
NTKERNELAPI NTSTATUS NTAPI RtlGUIDFromString(PUNICODE_STRING Text, GUID* Guid);

// Device interfaces of emulated PDOs (the plug-and-play emulation's
// registry). A registered interface is always enabled; Flags of
// IoGetDeviceInterfaces plays no part; the list is freed with ExFreePool.
NTKERNELAPI NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                                     const GUID* InterfaceClassGuid, PUNICODE_STRING ReferenceString,
                                                     PUNICODE_STRING SymbolicLinkName);
NTKERNELAPI NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
NTKERNELAPI NTSTATUS NTAPI IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject,
                                                 ULONG Flags, PWSTR* SymbolicLinkList);
NTKERNELAPI NTSTATUS NTAPI IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                                            PHANDLE DeviceInterfaceKey);
