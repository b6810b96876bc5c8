// The PCI scan: the chipset patch, the card's audio functions brought up as
// emulated PDOs, and its game-port functions moved to the standard port.
#include "pnpentry.h"
#include "pnpnames.h"

// The card maker's PCI identities (configuration of this system).
const PNP_CARD_IDS PnpCardIdTable = {0x7A1E, 0x0B71, 0x0B72, 0x0B73, 0x0B74};

namespace {

// 1 while the registry asks for device id A to be taken as well.
UCHAR g_Compatible;

const ULONG kPciBuses = 8;
const ULONG kPciDevices = 32;
const ULONG kPciFunctions = 2;

// The game port's first base-address register is moved here.
const ULONG kGamePortBase = 0x201;

ULONG SlotNumber(ULONG device, ULONG function)
{
    PCI_SLOT_NUMBER slot;
    slot.u.AsULONG = 0;
    slot.u.bits.DeviceNumber = device;
    slot.u.bits.FunctionNumber = function;
    return slot.u.AsULONG;
}

// Calls visit(bus, device, function, slot, config) for every function on
// buses 0 to 7 whose header reads (a result shorter than the standard header
// counts as no such bus or device). After a failed read the device's other
// function is still tried unless skipRestOfDevice is set.
template <typename Visit>
void ForEachPciFunction(bool skipRestOfDevice, Visit visit)
{
    for (ULONG bus = 0; bus < kPciBuses; ++bus) {
        for (ULONG device = 0; device < kPciDevices; ++device) {
            for (ULONG function = 0; function < kPciFunctions; ++function) {
                const ULONG slot = SlotNumber(device, function);
                PCI_COMMON_CONFIG config;
                if (HalGetBusData(PCIConfiguration, bus, slot, &config, sizeof config) < PCI_COMMON_HDR_LENGTH) {
                    if (skipRestOfDevice) break;
                    continue;
                }
                visit(UCHAR(bus), UCHAR(device), UCHAR(function), slot, config);
            }
        }
    }
}

// "Compatible" under the maker's flags key: set when the value's first
// 32-bit word is 1, whatever its type.
UCHAR ReadCompatibleFlag()
{
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Tavrel Tech\\Flags");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return 0;

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Compatible");
    UCHAR flag = 0;
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, nullptr, 0, &length);
    if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) {
        auto* info =
            static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, length, PNP_POOL_TAG));
        if (info != nullptr) {
            status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, length, &length);
            ULONG first = 0;
            if (NT_SUCCESS(status) && info->DataLength >= sizeof first &&
                info->DataLength <= length - FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data)) {
                RtlCopyMemory(&first, info->Data, sizeof first);
                flag = first == 1 ? 1 : 0;
            }
            ExFreePoolWithTag(info, PNP_POOL_TAG);
        }
    }
    ZwClose(key);
    return flag;
}

bool IsAudioFunction(const PCI_COMMON_CONFIG& config)
{
    if (config.VendorID != PnpCardIdTable.VendorId) return false;
    return config.DeviceID == PnpCardIdTable.AudioDeviceIdB ||
           (config.DeviceID == PnpCardIdTable.AudioDeviceIdA && g_Compatible == 1);
}

bool IsGamePortFunction(const PCI_COMMON_CONFIG& config)
{
    return config.VendorID == PnpCardIdTable.VendorId &&
           (config.DeviceID == PnpCardIdTable.GamePortDeviceIdC || config.DeviceID == PnpCardIdTable.GamePortDeviceIdD);
}

// Creates the emulated PDO of one audio function and runs it through
// AddDevice and the start request.
VOID StartAudioFunction(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath, UCHAR bus, UCHAR device, UCHAR function,
                        const PCI_COMMON_CONFIG& config)
{
    PnpName name;
    name.Append("\\Device\\PCI#");
    name.AppendDeviceKeyName(config);
    name.Append("#");
    name.AppendInstanceName(bus, device, function);
    if (!name.Ok() || name.String()->Length / sizeof(WCHAR) >= PNP_DEVICE_NAME_CHARS) return;

    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(
            IoCreateDevice(driver, sizeof(PNP_PDO_EXTENSION), name.String(), FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo)))
        return;
    auto* extension = static_cast<PPNP_PDO_EXTENSION>(pdo->DeviceExtension);
    extension->Config = config;
    extension->Bus = bus;
    extension->Device = device;
    extension->Function = function;
    RtlCopyMemory(extension->DeviceName, name.String()->Buffer, name.String()->Length);

    // A PDO without its registry information is never announced.
    if (!NT_SUCCESS(
            InitializeDeviceRegistryInformation(driver, registryPath, pdo, bus, device, function, &extension->Config)))
        return;
    extension->IsEmulated = 1;
    extension->IsEnumerated = 1;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;

    PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
    if (addDevice == nullptr || !NT_SUCCESS(addDevice(driver, pdo))) return;

    // No I/O range assigned by the firmware: the card cannot be started.
    if ((config.u.type0.BaseAddresses[0] & 0xFFFE) == 0) return;
    PCM_RESOURCE_LIST resources = nullptr;
    if (!NT_SUCCESS(HalAssignSlotResources(registryPath, nullptr, driver, nullptr, PCIBus, bus,
                                           SlotNumber(device, function), &resources)))
        return;
    // The receiver copies the list during the (synchronous) start.
    PnpStartDevice(pdo, resources);
    ExFreePool(resources);
}

}  // namespace

VOID PnpDoSystemPatches()
{
    ForEachPciFunction(true, [](UCHAR bus, UCHAR, UCHAR, ULONG slot, const PCI_COMMON_CONFIG& config) {
        if (config.VendorID != 0x8086) return;
        if (config.DeviceID != 0x244E && config.DeviceID != 0x2418 && config.DeviceID != 0x2428) return;
        USHORT word = 0;
        if (HalGetBusDataByOffset(PCIConfiguration, bus, slot, &word, 0x50, sizeof word) != sizeof word) return;
        if ((word & 0x0002) != 0) return;
        word |= 0x0002;
        HalSetBusDataByOffset(PCIConfiguration, bus, slot, &word, 0x50, sizeof word);
    });
}

VOID PnpPciBusEnumerate(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    g_Compatible = 0;
    g_Compatible = ReadCompatibleFlag();

    // Function 1 is tried whether or not function 0 exists.
    ForEachPciFunction(false,
                       [&](UCHAR bus, UCHAR device, UCHAR function, ULONG slot, const PCI_COMMON_CONFIG& config) {
                           if (IsAudioFunction(config)) {
                               StartAudioFunction(DriverObject, RegistryPath, bus, device, function, config);
                           } else if (IsGamePortFunction(config)) {
                               ULONG base = kGamePortBase;
                               HalSetBusDataByOffset(PCIConfiguration, bus, slot, &base, 0x10, sizeof base);
                           }
                       });
}

NTSTATUS PnpStartDevice(PDEVICE_OBJECT Pdo, PCM_RESOURCE_LIST Resources)
{
    PDEVICE_OBJECT top = IoGetAttachedDevice(Pdo);
    PIRP irp = CreateIrp(top, IRP_MJ_INTERNAL_DEVICE_CONTROL, PNP_MN_START_DEVICE);
    if (irp == nullptr) return STATUS_NO_MEMORY;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Resources;
    NTSTATUS status = SendIrpSynchronous(top, irp);
    DestroyIrp(irp);
    return status;
}
