// The image entry point on a simulated PCI bus: the adapter's entry runs
// first, the card's audio functions become emulated PDOs that reach the
// adapter's AddDevice and start handler, game ports and the chipset bridge
// are reprogrammed, and requests to the PDOs are answered by the hook.
#include "pnpentry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// ---- The adapter: records what the entry layer hands it ---------------------

struct StartRecord {
    // The descriptors are copied out, because the list belongs to the request and may be gone when
    // the test looks at it.
    PDEVICE_OBJECT fdo;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> resources;
};

// The first three members are set by a test before it loads the driver and steer the routines
// below; the others record what those routines saw. SetUp replaces the whole object, so nothing
// carries over.
struct Adapter {
    NTSTATUS entryStatus = STATUS_SUCCESS;
    NTSTATUS addStatus = STATUS_SUCCESS;
    bool pendStart = false;            // complete the start request as a pending one
    std::vector<PDEVICE_OBJECT> pdos;  // as AddDevice received them
    std::vector<PDEVICE_OBJECT> fdos;
    std::vector<StartRecord> starts;
    int reads = 0;  // read requests that reached the adapter's routine
} g_adapter;

NTSTATUS NTAPI AdapterDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The start request arrives as an internal device control with a plug-and-play minor code, so
    // both codes must be compared.
    if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL && stack->MinorFunction == PNP_MN_START_DEVICE) {
        StartRecord record{device, {}};
        auto* list = static_cast<PCM_RESOURCE_LIST>(stack->Parameters.Others.Argument1);
        const CM_PARTIAL_RESOURCE_LIST& partial = list->List[0].PartialResourceList;
        // Count gives the number of descriptors that follow in the variable-length array.
        record.resources.assign(partial.PartialDescriptors, partial.PartialDescriptors + partial.Count);
        g_adapter.starts.push_back(record);
    }
    if (stack->MajorFunction == IRP_MJ_READ) ++g_adapter.reads;
    irp->IoStatus.Status = STATUS_SUCCESS;
    // Completes the request before returning, but reports it as pending. The sender then has to
    // take its waiting path and read the final status from the request. This applies to whatever
    // request arrives while the switch is on.
    if (g_adapter.pendStart) {
        IoMarkIrpPending(irp);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI AdapterAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    // Recorded before the failure check, so a test with a failing AddDevice can still see that it
    // was called.
    g_adapter.pdos.push_back(pdo);
    if (!NT_SUCCESS(g_adapter.addStatus)) return g_adapter.addStatus;
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 380, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    // Puts the functional device above the PDO, which is how the start request reaches
    // AdapterDispatch.
    IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    g_adapter.fdos.push_back(fdo);
    return STATUS_SUCCESS;
}

// Does nothing, but gives the driver an unload routine that differs from DriverUnload_, which the
// tests expect to find installed after loading.
VOID NTAPI AdapterUnload(PDRIVER_OBJECT) {}

}  // namespace

// Stands outside the unnamed namespace because the entry layer calls it by this name. Load enters
// through DriverEntry_, and this routine fills the driver object before the entry layer puts its
// own routines in place.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // Fails before anything is installed, as an adapter that cannot initialise would.
    if (!NT_SUCCESS(g_adapter.entryStatus)) return g_adapter.entryStatus;
    for (UCHAR major :
         {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL})
        driver->MajorFunction[major] = AdapterDispatch;
    driver->DriverExtension->AddDevice = AdapterAddDevice;
    driver->DriverUnload = AdapterUnload;
    return STATUS_SUCCESS;
}

namespace {

// ---- Fixture ------------------------------------------------------------------

const char kSystemKeys[] =
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Enum]\n"
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech]\n";

// The card (audio function B with its game port), the chipset bridge with
// the patched bit clear and a second bridge with it set.
const char kMachine[] =
    "[0:10.0]\nvendor = 0x7A1E\ndevice = 0x0B72\nrevision = 0x01\n"
    "subsystem_vendor = 0x7A1E\nsubsystem = 0x0021\ninterrupt_line = 11\ninterrupt_pin = 1\n"
    "bar0 = io 0xE000 0x40\n"
    "[0:10.1]\nvendor = 0x7A1E\ndevice = 0x0B73\nbar0 = io 0xE100 0x8\n"
    "[0:30.0]\nvendor = 0x8086\ndevice = 0x244E\nword@0x50 = 0x1234\n"
    "[1:30.1]\nvendor = 0x8086\ndevice = 0x2428\nword@0x50 = 0x00F2\n";

const char16_t kCardPdoName[] = u"\\Device\\PCI#VEN_7A1E&DEV_0B72&SUBSYS_00217A1E&REV_01#F&FFFFFFF5&0&FFFF";

// Each test describes a PCI bus and possibly registry values, calls Load, and then inspects
// g_adapter, the configuration space and the registry. The bus must be described first, because
// the scan runs inside Load.
class EntryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_adapter = Adapter{};
        TvRegReset();
        ASSERT_EQ(TvRegLoadText(kSystemKeys, sizeof kSystemKeys - 1, nullptr), STATUS_SUCCESS);
        TvHalPciReset();
    }
    void TearDown() override
    {
        if (driver_ == nullptr) return;
        // Takes the adapter's devices off the PDOs before the driver is deleted. PDOs without an
        // attached device, as after a failed AddDevice, are skipped.
        for (PDEVICE_OBJECT pdo : g_adapter.pdos)
            if (pdo->AttachedDevice != nullptr) IoDetachDevice(pdo);
        TvIoDeleteDriver(driver_);
    }

    void LoadPci(const std::string& text)
    {
        std::string error;
        ASSERT_EQ(TvHalPciLoadText(text.data(), text.size(), &error), STATUS_SUCCESS) << error;
    }
    // Adds to the keys that SetUp loaded and does not replace them.
    void LoadRegistry(const std::string& text)
    {
        ASSERT_EQ(TvRegLoadText(text.data(), text.size(), nullptr), STATUS_SUCCESS);
    }
    // Loads the driver through the image's entry point.
    void Load()
    {
        // Gives successive loads different driver names, since one test may load several times.
        // The letter repeats after 26 loads.
        static int serial = 0;
        std::u16string name = u"\\Driver\\PnpScan" + std::u16string(1, char16_t(u'A' + serial++ % 26));
        ASSERT_EQ(TvIoCreateDriver(name.c_str(), DriverEntry_,
                                   u"\\Registry\\Machine\\System\\CurrentControlSet\\"
                                   u"Services\\TVAUDNT",
                                   &driver_),
                  STATUS_SUCCESS);
    }

    // Reads back through the HAL, so the tests see what the scan really wrote. For a 16-bit
    // register the caller masks the low half.
    static ULONG ConfigDword(ULONG bus, ULONG device, ULONG function, ULONG offset)
    {
        PCI_SLOT_NUMBER slot{};
        slot.u.bits.DeviceNumber = device;
        slot.u.bits.FunctionNumber = function;
        ULONG value = 0;
        HalGetBusDataByOffset(PCIConfiguration, bus, slot.u.AsULONG, &value, offset, sizeof value);
        return value;
    }
    static bool KeyExists(const char16_t* path)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE key;
        if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return false;
        ZwClose(key);
        return true;
    }
    static std::u16string ObjectName(PDEVICE_OBJECT device)
    {
        UCHAR buffer[512];
        ULONG length = 0;
        auto* info = reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer);
        if (!NT_SUCCESS(ObQueryNameString(device, info, sizeof buffer, &length))) return u"";
        // The name's text lies inside the local buffer, so it is copied out before returning.
        return std::u16string(info->Name.Buffer, info->Name.Length / sizeof(WCHAR));
    }

    PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(EntryTest, CardIsAddedStartedAndItsNeighboursPatched)
{
    LoadPci(kMachine);
    Load();
    // The entry layer has replaced the adapter's unload and dispatch routines with its own and
    // taken AddDevice out of the driver object.
    EXPECT_EQ(driver_->DriverUnload, DriverUnload_);
    EXPECT_EQ(driver_->DriverExtension->AddDevice, nullptr);
    EXPECT_EQ(driver_->MajorFunction[IRP_MJ_READ], DispatchIrp_);

    // Of the four functions in kMachine only the audio function becomes a PDO; the game port and
    // both bridges do not.
    ASSERT_EQ(g_adapter.pdos.size(), 1u);
    PDEVICE_OBJECT pdo = g_adapter.pdos[0];
    EXPECT_EQ(ObjectName(pdo), kCardPdoName);
    EXPECT_EQ(pdo->DeviceType, ULONG(FILE_DEVICE_BUS_EXTENDER));
    EXPECT_EQ(pdo->Flags & DO_DEVICE_INITIALIZING, 0u);
    auto* extension = static_cast<PPNP_PDO_EXTENSION>(pdo->DeviceExtension);
    EXPECT_EQ(extension->IsEmulated, 1);
    EXPECT_EQ(extension->IsEnumerated, 1);
    EXPECT_EQ(std::u16string(extension->DeviceName), kCardPdoName);
    EXPECT_TRUE(
        KeyExists(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI\\"
                  u"VEN_7A1E&DEV_0B72&SUBSYS_00217A1E&REV_01\\F&FFFFFFF5&0&FFFF"));

    // The start request reached the functional device with the card's raw
    // resources: its I/O range and its interrupt.
    ASSERT_EQ(g_adapter.starts.size(), 1u);
    // The request must arrive at the device created in AddDevice, not at the PDO itself.
    EXPECT_EQ(g_adapter.starts[0].fdo, g_adapter.fdos[0]);
    bool port = false, interrupt = false;
    for (const auto& d : g_adapter.starts[0].resources) {
        if (d.Type == CmResourceTypePort) {
            port = true;
            EXPECT_EQ(d.u.Port.Start.LowPart, 0xE000u);
            EXPECT_EQ(d.u.Port.Length, 0x40u);
        }
        if (d.Type == CmResourceTypeInterrupt) {
            interrupt = true;
            EXPECT_EQ(d.u.Interrupt.Level, 11u);
        }
    }
    EXPECT_TRUE(port && interrupt);

    // The game port moved to 0x201; bit 1 of the bridge word set, the other
    // bridge's word (bit already set) unchanged.
    EXPECT_EQ(ConfigDword(0, 10, 1, 0x10), 0x201u);
    // 0x1234 with bit 1 set is 0x1236; the second bridge's 0x00F2 already has that bit.
    EXPECT_EQ(ConfigDword(0, 30, 0, 0x50) & 0xFFFF, 0x1236u);
    EXPECT_EQ(ConfigDword(1, 30, 1, 0x50) & 0xFFFF, 0x00F2u);
}

TEST_F(EntryTest, StartRequestCompletedLaterIsWaitedFor)
{
    g_adapter.pendStart = true;
    LoadPci(kMachine);
    Load();
    // The load has returned successfully with a single start, so the pending answer neither failed
    // it nor caused a second request.
    EXPECT_EQ(g_adapter.starts.size(), 1u);
}

TEST_F(EntryTest, WhichFunctionsAreTaken)
{
    const std::string cardA = "[2:0.1]\nvendor = 0x7A1E\ndevice = 0x0B71\nrevision = 0x01\nbar0 = io 0xE000 0x40\n";
    const std::string compatible = "[\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Tavrel Tech\\Flags]\n";
    // Device A is taken only if the first four bytes of the Compatible value read as 1. A one-byte
    // value is too short and 2 does not count, while 01,00,00,00,ff passes because the type and
    // the extra byte do not matter.
    const struct {
        const char* what;
        std::string pci, registry;
        size_t added;
    } cases[] = {
        {"no card", "[0:3.0]\nvendor = 0x1234\ndevice = 0x5678\n", "", 0},
        {"device A without the flag", cardA, "", 0},
        {"device A with the flag 2", cardA, compatible + "\"Compatible\"=dword:00000002\n", 0},
        {"device A with a short flag", cardA, compatible + "\"Compatible\"=hex:01\n", 0},
        {"device A with the flag 1", cardA, compatible + "\"Compatible\"=dword:00000001\n", 1},
        {"device A with the flag 1 in a binary value", cardA, compatible + "\"Compatible\"=hex:01,00,00,00,ff\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The test framework runs these once per test, so they are called by hand to give each
        // case a clean registry, bus and adapter. In the first round no driver is loaded and
        // TearDown returns at once.
        TearDown();
        SetUp();
        LoadPci(c.pci);
        if (!c.registry.empty()) LoadRegistry(c.registry);
        Load();
        EXPECT_EQ(g_adapter.pdos.size(), c.added);
        EXPECT_EQ(g_adapter.starts.size(), c.added);
        // The PCI key appears only when a function is taken, so a rejected device leaves no trace
        // in the registry.
        EXPECT_EQ(KeyExists(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI"), c.added != 0);
        if (c.added != 0) {
            // Bus 2, device 0, function 1 gives D, FFFFFFFF and FFFE. No subsystem is configured,
            // yet SUBSYS ends in 7A1E because that half carries the vendor id.
            EXPECT_EQ(ObjectName(g_adapter.pdos[0]),
                      u"\\Device\\PCI#VEN_7A1E&DEV_0B71&SUBSYS_00007A1E&REV_01#D&FFFFFFFF&0&FFFE");
        }
    }
}

TEST_F(EntryTest, DevicesThatAreNotStarted)
{
    // No I/O range assigned: added, registry written, not started.
    LoadPci(
        "[0:10.0]\nvendor = 0x7A1E\ndevice = 0x0B72\nbar1 = mem 0xF4000000 0x4000\n"
        "[0:11.0]\nvendor = 0x7A1E\ndevice = 0x0B73\nbar0 = io 0xE100 0x8\n");
    Load();
    ASSERT_EQ(g_adapter.fdos.size(), 1u);
    // The card has only a memory range, which is not enough for a start.
    EXPECT_TRUE(g_adapter.starts.empty());
    EXPECT_TRUE(
        KeyExists(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI\\"
                  u"VEN_7A1E&DEV_0B72&SUBSYS_00007A1E&REV_00\\F&FFFFFFF5&0&FFFF"));
    EXPECT_EQ(ConfigDword(0, 11, 0, 0x10), 0x201u) << "the game port is moved without an audio function started";

    // AddDevice fails: nothing is started.
    TearDown();
    SetUp();
    g_adapter.addStatus = STATUS_INSUFFICIENT_RESOURCES;
    LoadPci(kMachine);
    Load();
    // The PDO was offered once, and the failure stopped the sequence before the start request.
    EXPECT_EQ(g_adapter.pdos.size(), 1u);
    EXPECT_TRUE(g_adapter.starts.empty());

    // The adapter's entry fails: the driver stays loaded without devices.
    TearDown();
    SetUp();
    g_adapter.entryStatus = STATUS_UNSUCCESSFUL;
    LoadPci(kMachine);
    Load();
    // The entry layer's unload routine is in place even though the adapter's entry failed.
    EXPECT_EQ(driver_->DriverUnload, DriverUnload_);
    EXPECT_EQ(driver_->DriverExtension->AddDevice, nullptr);
    EXPECT_TRUE(g_adapter.pdos.empty());
    // The mask removes the flag bits, leaving the original base address.
    EXPECT_EQ(ConfigDword(0, 10, 1, 0x10) & ~0xFu, 0xE100u) << "no scan ran";
}

TEST_F(EntryTest, RequestsToEmulatedPdosAreAnsweredByTheHook)
{
    LoadPci(kMachine);
    Load();
    ASSERT_EQ(g_adapter.pdos.size(), 1u);
    PDEVICE_OBJECT pdo = g_adapter.pdos[0];

    // carried is the status in the request before it is sent. Start, remove, stop and shutdown
    // turn it into success, and the others keep it. The last row carries a different status, which
    // shows that the hook passes on what it finds and does not supply a fixed code.
    const struct {
        UCHAR major, minor;
        NTSTATUS carried, expected;
    } cases[] = {
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, PNP_MN_START_DEVICE, STATUS_NOT_SUPPORTED, STATUS_SUCCESS},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, PNP_MN_REMOVE_DEVICE, STATUS_NOT_SUPPORTED, STATUS_SUCCESS},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, PNP_MN_STOP_DEVICE, STATUS_NOT_SUPPORTED, STATUS_SUCCESS},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, 1, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
        {IRP_MJ_SHUTDOWN, 0, STATUS_NOT_SUPPORTED, STATUS_SUCCESS},
        {IRP_MJ_READ, 0, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
        {IRP_MJ_DEVICE_CONTROL, 0, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        PIRP irp = CreateIrp(pdo, c.major, c.minor);
        ASSERT_NE(irp, nullptr);
        irp->IoStatus.Status = c.carried;
        EXPECT_EQ(SendIrpSynchronous(pdo, irp), c.expected) << int(c.major) << "/" << int(c.minor);
        // The returned status and the one in the request must agree, since a caller may look at
        // either.
        EXPECT_EQ(irp->IoStatus.Status, c.expected);
        DestroyIrp(irp);
    }
    EXPECT_EQ(g_adapter.reads, 0) << "nothing for the PDO reached the adapter";

    // The functional device's requests go to the adapter's routines.
    PIRP irp = CreateIrp(g_adapter.fdos[0], IRP_MJ_READ, 0);
    ASSERT_NE(irp, nullptr);
    // The same kind of read that was turned down for the PDO succeeds here, so the hook tells the
    // two devices apart by the device object and not by the request.
    EXPECT_EQ(SendIrpSynchronous(g_adapter.fdos[0], irp), STATUS_SUCCESS);
    DestroyIrp(irp);
    EXPECT_EQ(g_adapter.reads, 1);
}

TEST_F(EntryTest, StartWithoutPoolForTheRequest)
{
    LoadPci(kMachine);
    Load();
    ASSERT_EQ(g_adapter.pdos.size(), 1u);
    // An empty list will do, because the request cannot be allocated and the adapter never sees
    // it.
    CM_RESOURCE_LIST list{};
    TvPoolFailNextAllocations(1);
    EXPECT_EQ(PnpStartDevice(g_adapter.pdos[0], &list), STATUS_NO_MEMORY);
    TvPoolFailNextAllocations(0);
    // Still the one start from Load; the failed call added none.
    EXPECT_EQ(g_adapter.starts.size(), 1u);
}

}  // namespace
