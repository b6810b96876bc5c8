// The port-class part of the adapter's functional device: the start of its
// device extension and the table of the subdevices registered on it.
#pragma once

#include "ntkern.h"
#include "pnp.h"
#include "tvunknown.h"

class IAdapterPowerManager;
class IPort;
class IResourceList;

// Device power states (NT 4.0's kernel has none).
typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5,
} DEVICE_POWER_STATE,
    *PDEVICE_POWER_STATE;
static_assert(sizeof(DEVICE_POWER_STATE) == 4, "DEVICE_POWER_STATE is a 32-bit word");

// The adapter's start routine, called with the start request's resources.
typedef NTSTATUS(NTAPI* PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, IResourceList* ResourceList);

// Characters of a subdevice name, including the terminator.
#define PC_SUBDEVICE_NAME_CHARS 64

// One registered subdevice.
typedef struct _PC_SUBDEVICE_ENTRY {
    IPort* Port;                          // one reference held; null without a port or after a stop
    PDEVICE_OBJECT PhysicalDeviceObject;  // copied from the device extension
    WCHAR Name[PC_SUBDEVICE_NAME_CHARS];  // the reference string of its interfaces
} PC_SUBDEVICE_ENTRY, *PPC_SUBDEVICE_ENTRY;
TV_I386_ASSERT(sizeof(PC_SUBDEVICE_ENTRY) == 136, "PC_SUBDEVICE_ENTRY");

// Non-paged; the capacity is fixed at creation, entries are only appended.
typedef struct _PC_SUBDEVICE_TABLE {
    ULONG MaxSubdevices;
    ULONG SubdeviceCount;
    PC_SUBDEVICE_ENTRY Entries[1];  // MaxSubdevices of them
} PC_SUBDEVICE_TABLE, *PPC_SUBDEVICE_TABLE;
static_assert(offsetof(PC_SUBDEVICE_TABLE, Entries) == 8, "PC_SUBDEVICE_TABLE header");

// Bytes of a table with room for count entries.
#define PC_SUBDEVICE_TABLE_SIZE(count) \
    (FIELD_OFFSET(PC_SUBDEVICE_TABLE, Entries) + (SIZE_T)(count) * sizeof(PC_SUBDEVICE_ENTRY))

// The first bytes of the functional device's extension; the adapter's own
// data follows them. The rest of the area stays zero, so the emulated-PDO
// markers that follow the same area in a PDO's extension are never set in a
// functional device's.
typedef struct _PC_DEVICE_EXTENSION {
    PCPFNSTARTDEVICE StartDevice;
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT NextDeviceObject;  // what attaching to the PDO's stack returned
    PPC_SUBDEVICE_TABLE SubdeviceTable;
    IAdapterPowerManager* AdapterPowerManagement;  // null until registered
    DEVICE_POWER_STATE DevicePowerState;
    UCHAR Reserved[PNP_PORTCLASS_EXTENSION_SIZE - 24];
} PC_DEVICE_EXTENSION, *PPC_DEVICE_EXTENSION;
TV_I386_ASSERT(sizeof(PC_DEVICE_EXTENSION) == PNP_PORTCLASS_EXTENSION_SIZE, "the port-class area is 256 bytes");
TV_I386_ASSERT(offsetof(PC_DEVICE_EXTENSION, DevicePowerState) == 20, "PC_DEVICE_EXTENSION fields");
