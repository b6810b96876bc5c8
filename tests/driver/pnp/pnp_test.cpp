// The plug-and-play emulation's enumeration keys and device-interface
// registry, reached as the port-class library reaches them: through the
// kernel routines IoGetDeviceProperty and IoRegisterDeviceInterface & co.
#include "ntregistry.h"
#include "ospatches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Its text form is spelled out in the expected link and key names below, so the value and those
// literals must change together.
TV_DEFINE_GUID(KSCATEGORY_AUDIO, 0x6994AD04, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
TV_DEFINE_GUID(KSCATEGORY_RENDER, 0x65E8773E, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);

const ULONG kTagPnp = 0x20706E50;  // 'Pnp '

// Length is in bytes and leaves out the terminator, hence the division.
std::u16string Text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / sizeof(WCHAR)); }

using tvtest::Counted;

// Succeeds for create, cleanup and close, which lets a test open a PDO by name and release it
// again.
NTSTATUS NTAPI CompleteRequest(PDEVICE_OBJECT, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI PnpTestEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING)
{
    DriverObject->MajorFunction[IRP_MJ_CREATE] = CompleteRequest;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = CompleteRequest;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = CompleteRequest;
    return STATUS_SUCCESS;
}

// One PCI function's identity and the names the emulation gives it.
struct Function {
    UCHAR bus, device, function;
    USHORT vendor, deviceId, subVendor, subSystem;
    UCHAR revision;
    const char16_t* deviceKey;  // "<device key>\<instance>"
    const char16_t* hardwareId;
    const char16_t* location;
};

// The instance part follows the slot in ones' complement: bus 0 gives F, device 10 gives FFFFFFF5
// and function 0 gives FFFF. Vendor and subsystem vendor are equal here, so this card alone would
// not show which of them ends the SUBSYS part.
const Function kCard = {0,
                        10,
                        0,
                        0x7A1E,
                        0x0B72,
                        0x7A1E,
                        0x0021,
                        0x01,
                        u"VEN_7A1E&DEV_0B72&SUBSYS_00217A1E&REV_01\\F&FFFFFFF5&0&FFFF",
                        u"PCI\\VEN_7A1E&DEV_0B72&SUBSYS_00217A1E&REV_01",
                        u"PCI bus 0, device 10, function 0"};
// A subsystem vendor other than the vendor: the key and the object name carry
// the vendor id in the second half of SUBSYS, the hardware id the subsystem
// vendor id.
const Function kOemCard = {2,
                           0,
                           1,
                           0x7A1E,
                           0x0B72,
                           0x1234,
                           0xBEEF,
                           0xA7,
                           u"VEN_7A1E&DEV_0B72&SUBSYS_BEEF7A1E&REV_A7\\D&FFFFFFFF&0&FFFE",
                           u"PCI\\VEN_7A1E&DEV_0B72&SUBSYS_BEEF1234&REV_A7",
                           u"PCI bus 2, device 0, function 1"};

const std::u16string kEnumRoot = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI\\";

// One driver object serves the whole suite, while the registry is rebuilt for each test. Interface
// registrations outlive that reset, which is why tests that count them use a class GUID of their
// own.
class PnpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(TvIoCreateDriver(u"\\Driver\\PnpTest", PnpTestEntry, u"", &driver_), STATUS_SUCCESS);
    }
    static void TearDownTestSuite() { TvIoDeleteDriver(driver_); }
    // The system's own keys that the emulation's keys are created under.
    void SetUp() override
    {
        TvRegReset();
        static const char kKeys[] =
            "[\\Registry\\Machine\\System\\CurrentControlSet\\Enum]\n"
            "[\\Registry\\Machine\\System\\CurrentControlSet\\Control]\n";
        ASSERT_EQ(TvRegLoadText(kKeys, sizeof kKeys - 1, nullptr), STATUS_SUCCESS);
    }

    // An emulated PDO named as the scan names it, with its extension filled.
    static PDEVICE_OBJECT MakePdo(const Function& f)
    {
        std::u16string name = u"\\Device\\PCI#" + std::u16string(f.deviceKey);
        // The search starts at index 8, just past "\Device\", so it finds the backslash between
        // device key and instance. An object name cannot keep it there, as it would read as a
        // further path level; ...REV_01\F&... becomes ...REV_01#F&...
        name[name.find(u'\\', 8)] = u'#';
        UNICODE_STRING counted = Counted(name);
        PDEVICE_OBJECT pdo = nullptr;
        EXPECT_EQ(
            IoCreateDevice(driver_, sizeof(PNP_PDO_EXTENSION), &counted, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo),
            STATUS_SUCCESS);
        // The expectation above only records the failure. Callers must check for null before they
        // use the result.
        if (pdo == nullptr) return nullptr;
        auto* extension = static_cast<PPNP_PDO_EXTENSION>(pdo->DeviceExtension);
        extension->Config.VendorID = f.vendor;
        extension->Config.DeviceID = f.deviceId;
        extension->Config.RevisionID = f.revision;
        extension->Config.u.type0.SubVendorID = f.subVendor;
        extension->Config.u.type0.SubSystemID = f.subSystem;
        extension->Bus = f.bus;
        extension->Device = f.device;
        extension->Function = f.function;
        // copy writes no terminator. The name ends properly because the extension starts out
        // zeroed.
        name.copy(extension->DeviceName, name.size());
        return pdo;
    }

    // Takes a PDO through the remaining steps of enumeration: the registry keys are written from
    // its identity, then it is marked as emulated and enumerated. The property and interface tests
    // need both the keys and the filled extension.
    static PDEVICE_OBJECT MakeEnumeratedPdo(const Function& f)
    {
        PDEVICE_OBJECT pdo = MakePdo(f);
        if (pdo == nullptr) return nullptr;
        auto* extension = static_cast<PPNP_PDO_EXTENSION>(pdo->DeviceExtension);
        EXPECT_EQ(
            InitializeDeviceRegistryInformation(driver_, nullptr, pdo, f.bus, f.device, f.function, &extension->Config),
            STATUS_SUCCESS);
        extension->IsEmulated = extension->IsEnumerated = 1;
        // IoCreateDevice sets this flag, and the I/O manager refuses opens by name until it is
        // cleared.
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        return pdo;
    }

    static inline PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(PnpTest, EnumerationKeyValuesAndDeviceProperties)
{
    for (const Function* f : {&kCard, &kOemCard}) {
        // The first 40 characters are exactly the device key without its instance part.
        SCOPED_TRACE(std::string(f->deviceKey, f->deviceKey + 40));
        PDEVICE_OBJECT pdo = MakeEnumeratedPdo(*f);
        ASSERT_NE(pdo, nullptr);

        // Read back under the literal path: each text followed by two NULs.
        const struct {
            const char16_t* name;
            DEVICE_REGISTRY_PROPERTY property;
            ULONG type;
            std::u16string text;
        } values[] = {{u"HardwareID", DevicePropertyHardwareID, REG_MULTI_SZ, f->hardwareId},
                      {u"LocationInformation", DevicePropertyLocationInformation, REG_SZ, f->location}};
        for (const auto& v : values) {
            // For the first card's location this is 32 characters plus two NULs, so 34 characters
            // or 68 bytes.
            const std::u16string stored = v.text + std::u16string(2, u'\0');
            ULONG type = 0;
            std::u16string data;
            // Reads the registry directly, so a mistake shared by the writing and the property
            // routine cannot hide.
            ASSERT_TRUE(tvtest::ReadText(kEnumRoot + f->deviceKey, v.name, &type, &data));
            EXPECT_EQ(type, v.type);
            EXPECT_EQ(data, stored);

            // A zero-length probe gives the size; that size reads the value.
            ULONG length = 0;
            EXPECT_EQ(IoGetDeviceProperty(pdo, v.property, 0, nullptr, &length), STATUS_BUFFER_TOO_SMALL);
            // Must stop the test on a mismatch, because the next read trusts this length for a
            // buffer sized from the expected text.
            ASSERT_EQ(length, stored.size() * sizeof(WCHAR));
            std::u16string buffer(stored.size(), u'#');
            EXPECT_EQ(IoGetDeviceProperty(pdo, v.property, length, buffer.data(), &length), STATUS_SUCCESS);
            EXPECT_EQ(buffer, stored);
        }
        // Deleted inside the loop, so the second card starts without the first one's device.
        IoDeleteDevice(pdo);
    }
}

TEST_F(PnpTest, RefusesDeviceObjectsWithoutAnEmulatedPdoExtension)
{
    PDEVICE_OBJECT fdo = nullptr;
    // An ordinary device with a 256-byte extension, less than an emulated PDO needs. The calls
    // below must notice this before they read an identity out of it.
    ASSERT_EQ(IoCreateDevice(driver_, 256, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo), STATUS_SUCCESS);
    HANDLE key;
    EXPECT_EQ(PnpOpenDeviceEnumerationKey(&key, fdo), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(PnpOpenDeviceEnumerationKey(&key, nullptr), STATUS_INVALID_DEVICE_REQUEST);
    ULONG length;
    EXPECT_EQ(IoGetDeviceProperty(fdo, DevicePropertyHardwareID, 0, nullptr, &length), STATUS_INVALID_DEVICE_REQUEST);
    UNICODE_STRING link;
    EXPECT_EQ(IoRegisterDeviceInterface(fdo, &KSCATEGORY_AUDIO, nullptr, &link), STATUS_INVALID_DEVICE_REQUEST);
    IoDeleteDevice(fdo);
}

// Follows two interfaces of one class on one device. They share a symbolic link named after device
// and class, and the reference string only selects a key below it. The returned names are then
// used to enable, look up and disable the interfaces.
TEST_F(PnpTest, SubdevicesOfOneClassShareTheLinkAndKeepTheirOwnKeys)
{
    PDEVICE_OBJECT pdo = MakeEnumeratedPdo(kOemCard);
    ASSERT_NE(pdo, nullptr);
    // Device key and instance joined by '#', followed by the class GUID in braces. The link, the
    // returned names and the registry keys are all built on this text.
    const std::u16string base =
        u"PCI#VEN_7A1E&DEV_0B72&SUBSYS_BEEF7A1E&REV_A7#D&FFFFFFFF&0&FFFE#{6994AD04-93EF-11D0-A3CC-00A0C9223196}";

    // The port-class library's sequence for two subdevices.
    std::vector<std::u16string> names;
    for (const std::u16string reference : {u"Wave", u"Topology"}) {
        UNICODE_STRING ref = Counted(reference);
        UNICODE_STRING link{};
        ASSERT_EQ(IoRegisterDeviceInterface(pdo, &KSCATEGORY_AUDIO, &ref, &link), STATUS_SUCCESS);
        // Copied now, because the string is freed at the end of this pass.
        names.push_back(Text(link));
        EXPECT_EQ(link.Buffer[link.Length / sizeof(WCHAR)], 0) << "the name is terminated";
        // Enabling is what publishes the SymbolicLink value that is read back further down.
        EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
        RtlFreeUnicodeString(&link);
    }
    EXPECT_EQ(names[0], u"\\\\?\\" + base + u"\\Wave");
    EXPECT_EQ(names[1], u"\\\\?\\" + base + u"\\Topology");

    // The one link leads to the PDO.
    std::u16string dosName = u"\\??\\" + base;
    UNICODE_STRING objectName = Counted(dosName);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&objectName, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
    EXPECT_EQ(device, pdo);
    // The call takes its reference on the file object, so releasing that is enough; the device
    // pointer is not dereferenced separately.
    ObDereferenceObject(file);

    // Each interface publishes its name under its own key.
    const std::u16string classKey =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\"
        u"{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\##?#" +
        base;
    for (size_t i = 0; i < names.size(); ++i) {
        ULONG type = 0;
        std::u16string data;
        const std::u16string key = classKey + (i == 0 ? u"\\#Wave" : u"\\#Topology");
        ASSERT_TRUE(tvtest::ReadText(key, u"SymbolicLink", &type, &data));
        EXPECT_EQ(type, ULONG(REG_SZ));
        // One NUL here, unlike the enumeration values, which carry two.
        EXPECT_EQ(data, names[i] + u'\0');
    }

    // The key is found under a name in another letter case, and the value
    // it receives is the name as given.
    std::u16string lower = names[1];
    // Shifts only A to Z, so 'T' becomes 't' while digits, braces and '#' stay as they are.
    for (char16_t& c : lower) c = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
    UNICODE_STRING lowerName = Counted(lower);
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&lowerName, KEY_READ, &key), STATUS_SUCCESS);
    ZwClose(key);
    // Disabling writes the name too, which is how the lower-case spelling gets into the value
    // checked below.
    EXPECT_EQ(IoSetDeviceInterfaceState(&lowerName, FALSE), STATUS_SUCCESS);
    ULONG type;
    std::u16string data;
    ASSERT_TRUE(tvtest::ReadText(classKey + u"\\#Topology", u"SymbolicLink", &type, &data));
    EXPECT_EQ(data, lower + u'\0');

    // A name that no interface holds.
    std::u16string unknown = u"\\\\?\\" + base + u"\\Midi";
    UNICODE_STRING unknownName = Counted(unknown);
    EXPECT_EQ(IoOpenDeviceInterfaceRegistryKey(&unknownName, KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknownName, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Splits a list of NUL-terminated names closed by one more NUL.
std::vector<std::u16string> SplitList(const WCHAR* list)
{
    std::vector<std::u16string> names;
    while (*list != 0) {
        names.emplace_back(list);
        // Steps over the name and its NUL. For "a", NUL, "b", NUL, NUL this gives two names and
        // stops at the last NUL; an empty list gives none.
        list += names.back().size() + 1;
    }
    return names;
}

TEST_F(PnpTest, InterfaceListsByClassAndDevice)
{
    // A class of this test's own, so that other tests' entries stay out.
    const GUID classGuid = {0x1C0FFEE9, 0x5A5A, 0x4B4B, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    // The same card model in another slot: bus 3 gives C and device 4 gives FFFFFFFB, so only the
    // instance part differs. The two empty texts are not read in this test.
    const Function second = {3,      4,      0,
                             0x7A1E, 0x0B72, 0x7A1E,
                             0x0021, 0x01,   u"VEN_7A1E&DEV_0B72&SUBSYS_00217A1E&REV_01\\C&FFFFFFFB&0&FFFF",
                             u"",    u""};
    PDEVICE_OBJECT first = MakeEnumeratedPdo(kCard);
    PDEVICE_OBJECT other = MakeEnumeratedPdo(second);
    ASSERT_TRUE(first != nullptr && other != nullptr);

    PWSTR list = nullptr;
    ASSERT_EQ(IoGetDeviceInterfaces(&classGuid, nullptr, 0, &list), STATUS_SUCCESS);
    EXPECT_EQ(list[0], 0) << "an empty list is one NUL";
    // The list comes from pool and belongs to the caller, even when it is empty.
    ExFreePool(list);

    // Registered without a reference string, twice on one device (two
    // entries), once on another, and once for another class.
    for (PDEVICE_OBJECT pdo : {first, first, other})
        ASSERT_EQ(IoRegisterDeviceInterface(pdo, &classGuid, nullptr, nullptr), STATUS_SUCCESS);
    // Must not show up in the lists below, which ask for the other class.
    ASSERT_EQ(IoRegisterDeviceInterface(first, &KSCATEGORY_RENDER, nullptr, nullptr), STATUS_SUCCESS);

    const std::u16string a =
        u"\\\\?\\PCI#VEN_7A1E&DEV_0B72&SUBSYS_00217A1E&REV_01#F&FFFFFFF5&0&FFFF#{1C0FFEE9-5A5A-4B4B-8000-00AA00389B71}";
    const std::u16string b =
        u"\\\\?\\PCI#VEN_7A1E&DEV_0B72&SUBSYS_00217A1E&REV_01#C&FFFFFFFB&0&FFFF#{1C0FFEE9-5A5A-4B4B-8000-00AA00389B71}";
    // Without a device the list covers the whole class in order of registration. With one, it
    // keeps that device's entries, duplicates included.
    const struct {
        PDEVICE_OBJECT pdo;
        std::vector<std::u16string> names;
    } cases[] = {{nullptr, {a, a, b}}, {first, {a, a}}, {other, {b}}};
    for (const auto& c : cases) {
        // None of these interfaces was ever enabled, yet they are expected in the list.
        ASSERT_EQ(IoGetDeviceInterfaces(&classGuid, c.pdo, 0x1234, &list), STATUS_SUCCESS);
        EXPECT_EQ(SplitList(list), c.names);
        ExFreePool(list);
    }

    // No pool for the list.
    const ULONG outstanding = TvPoolOutstandingBlocks(kTagPnp);
    // A non-null start value shows that the routine itself clears the pointer when it fails.
    list = reinterpret_cast<PWSTR>(1);
    TvPoolFailNextAllocations(1);
    EXPECT_EQ(IoGetDeviceInterfaces(&classGuid, nullptr, 0, &list), STATUS_INSUFFICIENT_RESOURCES);
    TvPoolFailNextAllocations(0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(TvPoolOutstandingBlocks(kTagPnp), outstanding);
}

TEST_F(PnpTest, RegistrationFailuresRecordNothing)
{
    const GUID classGuid = {0x1C0FFEEA, 0x5A5A, 0x4B4B, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    const Function f = {5,      6,      0,
                        0x7A1E, 0x0B72, 0x7A1E,
                        0x0021, 0x01,   u"VEN_7A1E&DEV_0B72&SUBSYS_00217A1E&REV_01\\A&FFFFFFF9&0&FFFF",
                        u"",    u""};
    PDEVICE_OBJECT pdo = MakeEnumeratedPdo(f);
    ASSERT_NE(pdo, nullptr);
    const ULONG outstanding = TvPoolOutstandingBlocks(kTagPnp);

    // Each of the allocations before the link fails in turn.
    for (ULONG fail = 1; fail <= 5; ++fail) {
        UNICODE_STRING ref = Counted(u"Wave");
        UNICODE_STRING link{};
        TvPoolFailNextAllocations(fail);
        EXPECT_EQ(IoRegisterDeviceInterface(pdo, &classGuid, &ref, &link), STATUS_NO_MEMORY) << fail;
        TvPoolFailNextAllocations(0);
        // A failed registration must leave the caller nothing to free.
        EXPECT_EQ(link.Buffer, nullptr);
    }
    // Checked once after the loop, so a block leaked in any of the five rounds is caught.
    EXPECT_EQ(TvPoolOutstandingBlocks(kTagPnp), outstanding);

    // Reference strings up to 62 characters fit the key name.
    const std::u16string longest(62, u'r');
    // One character past the limit, so this and the 62-character string test both sides of it.
    const std::u16string tooLong(63, u'r');
    UNICODE_STRING ref = Counted(tooLong);
    EXPECT_EQ(IoRegisterDeviceInterface(pdo, &classGuid, &ref, nullptr), STATUS_NAME_TOO_LONG);

    // Has to run before the successful registration below, which would add an entry to the same
    // class.
    PWSTR list = nullptr;
    ASSERT_EQ(IoGetDeviceInterfaces(&classGuid, nullptr, 0, &list), STATUS_SUCCESS);
    EXPECT_EQ(list[0], 0) << "no failed registration was recorded";
    ExFreePool(list);

    ref = Counted(longest);
    UNICODE_STRING link{};
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &classGuid, &ref, &link), STATUS_SUCCESS);
    // Enabling also proves that the longest name works as a key, not just that it was accepted.
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    RtlFreeUnicodeString(&link);
}

}  // namespace
