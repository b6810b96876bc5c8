// Plug-and-play emulation of the audio driver on Windows NT 4.0: the
// emulated physical device objects (PDOs) of the card's PCI functions, their
// enumeration keys, and the device-interface registry behind the
// IoRegisterDeviceInterface family of the kernel stand-ins.
#pragma once

#include "ntkern.h"
#include "tvguid.h"

// Size of the port-class part at the start of a functional device's
// extension; an emulated PDO keeps the same area unused, so that the two
// marker bytes after it are never set in a functional device's extension.
#define PNP_PORTCLASS_EXTENSION_SIZE 256

// Characters of the PDO's object name, including the terminator.
#define PNP_DEVICE_NAME_CHARS 128

// Longest reference string: it becomes "#" + string in a registry key name
// of 64 characters with its terminator.
#define PNP_MAX_REFERENCE_CHARS 62

// The device extension of an emulated PDO.
typedef struct _PNP_PDO_EXTENSION {
    UCHAR Reserved[PNP_PORTCLASS_EXTENSION_SIZE];
    UCHAR IsEmulated;  // both markers are 1 once the registry information is written
    UCHAR IsEnumerated;
    WCHAR DeviceName[PNP_DEVICE_NAME_CHARS];  // "\Device\PCI#<device key>#<instance>"
    PCI_COMMON_CONFIG Config;                 // the function's header as read at scan time
    UCHAR Bus;
    UCHAR Device;
    UCHAR Function;
} PNP_PDO_EXTENSION, *PPNP_PDO_EXTENSION;
static_assert(offsetof(PNP_PDO_EXTENSION, IsEmulated) == PNP_PORTCLASS_EXTENSION_SIZE, "markers follow the area");
static_assert(offsetof(PNP_PDO_EXTENSION, Config) % 4 == 0, "configuration header aligned");

// The extension of Pdo when the device object carries one large enough for
// an emulated PDO, else null. Says nothing of the markers.
PPNP_PDO_EXTENSION PnpPdoExtension(PDEVICE_OBJECT Pdo);

// Creates or opens the key "<device key>\<instance>" under
// "\Registry\Machine\System\CurrentControlSet\Enum\PCI" for the PCI
// function recorded in Pdo's extension; the caller closes *Key.
NTSTATUS PnpOpenDeviceEnumerationKey(HANDLE* Key, PDEVICE_OBJECT Pdo);

// Writes "HardwareID" and "LocationInformation" under Pdo's enumeration key
// for the function at Bus/Device/Function with header Config.
NTSTATUS InitializeDeviceRegistryInformation(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                             PDEVICE_OBJECT Pdo, UCHAR Bus, UCHAR Device, UCHAR Function,
                                             PPCI_COMMON_CONFIG Config);

// Records an interface of class InterfaceClassGuid on Pdo, reached through
// the link "\DosDevices\PCI#...#{class}" to the PDO. When SymbolicLinkName
// is not null it receives the "\\?\" name with the reference string; the
// caller frees it with RtlFreeUnicodeString. ReferenceString may be null.
NTSTATUS PnpRegisterDeviceInterface(PDEVICE_OBJECT Pdo, const GUID* InterfaceClassGuid, PUNICODE_STRING ReferenceString,
                                    PUNICODE_STRING SymbolicLinkName);

// Publishes the interface's "SymbolicLink" value. Interfaces are never
// disabled: Enable plays no part.
NTSTATUS PnpSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);

// The "\\?\" names of the class's interfaces (of Pdo's alone when Pdo is
// not null), in registration order, each followed by a NUL and the whole by
// one more. The caller frees *SymbolicLinkList with ExFreePool.
NTSTATUS PnpGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT Pdo, ULONG Flags,
                                PWSTR* SymbolicLinkList);

// Creates or opens the interface's key under "...\Control\DeviceClasses";
// the name is matched without regard to case. The caller closes *Key.
NTSTATUS PnpOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess, PHANDLE Key);
