// A functional device object above an emulated PDO of a PCI function, as the
// audio driver's plug-and-play emulation makes them: what the OS services'
// hardware information and the driver core read a card's identity from.
// Needs the library `pnp`.
#pragma once

#include "itvdevice.h"
#include "pnp.h"

namespace tvtest {

struct EmulatedCard {
    DEVICE_OBJECT pdo{};
    PNP_PDO_EXTENSION pdoExtension{};
    DEVICE_OBJECT fdo{};
    _COMMON_DEVICE_EXTENSION extension{};

    EmulatedCard(const PCI_COMMON_CONFIG& config, UCHAR bus, UCHAR device, UCHAR function)
    {
        pdoExtension.Config = config;
        pdoExtension.Bus = bus;
        pdoExtension.Device = device;
        pdoExtension.Function = function;
        pdo.Size = USHORT(sizeof(DEVICE_OBJECT) + sizeof(PNP_PDO_EXTENSION));
        pdo.DeviceExtension = &pdoExtension;
        extension.PhysicalDeviceObject = &pdo;
        fdo.DeviceExtension = &extension;
    }
    EmulatedCard(const EmulatedCard&) = delete;
    EmulatedCard& operator=(const EmulatedCard&) = delete;

    // The "HardwareID" and "LocationInformation" values, as the enumeration
    // writes them.
    NTSTATUS WriteProperties()
    {
        return InitializeDeviceRegistryInformation(nullptr, nullptr, &pdo, pdoExtension.Bus, pdoExtension.Device,
                                                   pdoExtension.Function, &pdoExtension.Config);
    }
};

}  // namespace tvtest
