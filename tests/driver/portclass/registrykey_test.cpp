// Registry keys of the port-class library: general keys and their
// operations, the device keys this system lacks, and the device-interface
// key of a subdevice found through the plug-and-play emulation.
#include "resources_fixture.h"

#include <string>
#include <string_view>
#include <vector>

#include "ntregistry.h"
#include "ospatches.h"
#include "pcdevice.h"

namespace {

using pctest::RefCount;

using tvtest::Counted;
using tvtest::ReadValue;

// SetUp loads this key before each test, so opening it reports an existing key, while a name
// directly below it, such as Mixer, is new until a test creates it.
const std::u16string kSoftware = u"\\Registry\\Machine\\Software\\Test";

// Rebuilds the emulated registry for every test, so no test sees keys or values written by
// another. DeviceInterfaceKeyTest builds on it and depends on the same starting keys.
class RegistryKeyTest : public pctest::PoolCheckedTest {
protected:
    void SetUp() override
    {
        // The reset has to come before the load: a Mixer key left by an earlier run would turn the
        // expected REG_CREATED_NEW_KEY into REG_OPENED_EXISTING_KEY.
        TvRegReset();
        static const char kKeys[] =
            "[\\Registry\\Machine\\System\\CurrentControlSet\\Enum]\n"
            "[\\Registry\\Machine\\System\\CurrentControlSet\\Control]\n"
            "[\\Registry\\Machine\\Software\\Test]\n"
            "\"Rate\"=dword:0000ac44\n";
        // The size leaves out the literal's terminating null, which is not part of the registry
        // text.
        ASSERT_EQ(TvRegLoadText(kKeys, sizeof kKeys - 1, nullptr), STATUS_SUCCESS);
        PoolCheckedTest::SetUp();
    }

    // A general key at an absolute path.
    static NTSTATUS NewGeneralKey(const std::u16string& path, IRegistryKey** key, ULONG* disposition)
    {
        // The attributes store a pointer to this string, not a copy, so it has to stay in scope
        // until PcNewRegistryKey returns.
        UNICODE_STRING name = Counted(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        // A general key is named by the object attributes alone, so the device object and the
        // subdevice are both null.
        return PcNewRegistryKey(key, nullptr, GeneralRegistryKey, KEY_ALL_ACCESS, nullptr, nullptr, &attributes,
                                REG_OPTION_NON_VOLATILE, disposition);
    }
};

TEST_F(RegistryKeyTest, GeneralKeyOperationsReachTheRegistry)
{
    IRegistryKey* key = nullptr;
    ULONG disposition = 0;
    // The parent exists and Mixer does not, so the call creates the key. Opening kSoftware itself,
    // as QueryRegistryValuesReadsUnderTheKey does, gives the other disposition.
    ASSERT_EQ(NewGeneralKey(kSoftware + u"\\Mixer", &key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    // The caller holds the sole reference, which is why the Release at the end of the test must
    // return 0.
    EXPECT_EQ(RefCount(key), 1u);

    // A value written through the key is where the path says.
    UNICODE_STRING level = Counted(u"Level");
    // Stored as a little-endian DWORD, 0x1234 becomes the bytes 34 12 00 00 that are compared
    // below.
    ULONG value = 0x1234;
    EXPECT_EQ(key->SetValueKey(&level, REG_DWORD, &value, sizeof value), STATUS_SUCCESS);
    ULONG type = 0;
    std::vector<UCHAR> data;
    // Reads by absolute path instead of through the key object, so a write that landed in another
    // key would be noticed.
    ASSERT_TRUE(ReadValue(kSoftware + u"\\Mixer", u"Level", &type, &data));
    EXPECT_EQ(type, ULONG(REG_DWORD));
    EXPECT_EQ(data, std::vector<UCHAR>({0x34, 0x12, 0, 0}));

    // Queries pass the kernel's status and sizes through.
    UCHAR buffer[64];
    ULONG length = 0;
    // Eight bytes cannot hold even the fixed part: TitleIndex, Type and DataLength take 12. With
    // the 4 data bytes the full size is 16, which is reported in length although the call fails.
    EXPECT_EQ(key->QueryValueKey(&level, KeyValuePartialInformation, buffer, 8, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(key->QueryValueKey(&level, KeyValuePartialInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer)->Type, ULONG(REG_DWORD));
    EXPECT_EQ(key->EnumerateValueKey(0, KeyValueBasicInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
    // Level is the one value under the key, so index 1 is already past the end.
    EXPECT_EQ(key->EnumerateValueKey(1, KeyValueBasicInformation, buffer, sizeof buffer, &length),
              STATUS_NO_MORE_ENTRIES);

    // "Device Parameters" below it, made through the key.
    IRegistryKey* sub = nullptr;
    UNICODE_STRING subName = Counted(u"device parameters");
    // Cleared because it still holds REG_CREATED_NEW_KEY from the first creation, which would
    // satisfy the next check even if NewSubKey never wrote it.
    disposition = 0;
    ASSERT_EQ(key->NewSubKey(&sub, nullptr, KEY_ALL_ACCESS, &subName, 0, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    EXPECT_EQ(key->QueryKey(KeyFullInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
    // Every query reuses the same buffer, so each result has to be checked before the next call
    // overwrites it.
    EXPECT_EQ(reinterpret_cast<PKEY_FULL_INFORMATION>(buffer)->SubKeys, 1u);
    EXPECT_EQ(key->EnumerateKey(0, KeyBasicInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
    auto* basic = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
    // NameLength counts bytes and the name has no terminating null, so the length is divided by
    // the character size. The spelling must come back in lower case, as it was given at creation.
    EXPECT_EQ(std::u16string(basic->Name, basic->NameLength / sizeof(WCHAR)), u"device parameters");
    // Releasing the object closes the handle but leaves the key in the registry, so the same call
    // below opens it instead of creating it.
    sub->Release();
    ASSERT_EQ(key->NewSubKey(&sub, nullptr, KEY_READ, &subName, 0, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));

    // Deleting leaves the handle open; using it then fails as the kernel says.
    EXPECT_EQ(sub->DeleteKey(), STATUS_SUCCESS);
    EXPECT_EQ(sub->QueryKey(KeyFullInformation, buffer, sizeof buffer, &length), STATUS_KEY_DELETED);
    EXPECT_EQ(sub->Release(), 0u);
    EXPECT_EQ(key->QueryKey(KeyFullInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
    // The count has gone from 1 back to 0: the parent no longer lists the deleted key, and its own
    // handle still works.
    EXPECT_EQ(reinterpret_cast<PKEY_FULL_INFORMATION>(buffer)->SubKeys, 0u);
    EXPECT_EQ(key->Release(), 0u);
}

TEST_F(RegistryKeyTest, QueryRegistryValuesReadsUnderTheKey)
{
    IRegistryKey* key = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(NewGeneralKey(kSoftware, &key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    ULONG rate = 0;
    ULONG missing = 7;
    ULONG fallback = 99;
    // The third entry stays all zero and ends the table: the query stops at an entry with neither
    // a routine nor a name.
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(u"Rate");
    // With the direct flag no callback is needed; the value's data is stored straight into the
    // variable that EntryContext points to.
    table[0].EntryContext = &rate;
    table[1].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[1].Name = const_cast<PWSTR>(u"Missing");
    table[1].EntryContext = &missing;
    table[1].DefaultType = REG_DWORD;
    // The variable starts at 7 and the default is 99, so reading 99 afterwards shows that the
    // default was stored and the variable was not merely left alone.
    table[1].DefaultData = &fallback;
    table[1].DefaultLength = sizeof fallback;
    EXPECT_EQ(key->QueryRegistryValues(table, nullptr), STATUS_SUCCESS);
    // This is the dword 0000ac44 from the text loaded in SetUp.
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(missing, 99u);
    key->Release();
}

TEST_F(RegistryKeyTest, KindsWithoutAKeyFailAndLeaveNothing)
{
    // Type 5 lies just past the last registry key type, DeviceInterfaceRegistryKey, so it is
    // refused as a bad parameter, whereas the three real kinds fail as unsuccessful.
    const struct {
        ULONG type;
        NTSTATUS status;
    } cases[] = {{DeviceRegistryKey, STATUS_UNSUCCESSFUL},
                 {DriverRegistryKey, STATUS_UNSUCCESSFUL},
                 {HwProfileRegistryKey, STATUS_UNSUCCESSFUL},
                 {5, STATUS_INVALID_PARAMETER}};
    for (const auto& c : cases) {
        // A non-null marker that is never dereferenced. If it is unchanged afterwards, the failed
        // call did not touch the output pointer, not even to clear it.
        IRegistryKey* key = reinterpret_cast<IRegistryKey*>(1);
        EXPECT_EQ(PcNewRegistryKey(&key, nullptr, c.type, KEY_ALL_ACCESS, nullptr, nullptr, nullptr, 0, nullptr),
                  c.status)
            << c.type;
        EXPECT_EQ(key, reinterpret_cast<IRegistryKey*>(1));
    }

    // No pool for the object; a general key that cannot be created.
    IRegistryKey* key = nullptr;
    // Lets the next allocation with the object tag fail. The caller then sees STATUS_UNSUCCESSFUL,
    // not a status about missing resources.
    TvPoolFailNextAllocationsWithTag(TV_TAG_OBJECT, 1);
    ULONG disposition;
    EXPECT_EQ(NewGeneralKey(kSoftware + u"\\Never", &key, &disposition), STATUS_UNSUCCESSFUL);
    // Ends the forced failures, so the next call fails because of its path and not for lack of
    // pool.
    TvPoolFailNextAllocationsWithTag(0, 0);
    // Creating a key makes the last part of the path only. NoSuchRoot does not exist, so there is
    // no parent to create Key in.
    EXPECT_EQ(NewGeneralKey(u"\\Registry\\Machine\\NoSuchRoot\\Key", &key, &disposition), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
}

// ---------------------------------------------------------------------------
// Device-interface keys

TV_DEFINE_GUID(KSCATEGORY_RENDER, 0x65E8773E, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);

// No request reaches the test's devices.
NTSTATUS NTAPI TestDriverEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

// The card's emulated PDO (bus 0, device 10) and a functional device above
// it whose subdevice table names the ports as the port-class library does.
class DeviceInterfaceKeyTest : public RegistryKeyTest {
protected:
    // Register does not check this limit, so a test must not add more than four entries. The tests
    // here reach three.
    static constexpr ULONG kMaxSubdevices = 4;
    // The device part of this path has to agree with the name given to the PDO in SetUpTestSuite.
    // Each subdevice then has its own key below, named by # and its reference string, such as
    // #Wave.
    const std::u16string kInterfaceBase =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\"
        u"{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\"
        u"##?#PCI#VEN_7A1E&DEV_0B72&SUBSYS_00217A1E&REV_01#F&FFFFFFF5&0&FFFF#{6994AD04-93EF-11D0-A3CC-00A0C9223196}";

    // The devices stay for the whole run, as the emulation's devices do:
    // its interface entries keep pointing at the PDO.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(TvIoCreateDriver(u"\\Driver\\PcKeyTest", TestDriverEntry, u"", &driver_), STATUS_SUCCESS);
        const std::u16string name = u"\\Device\\PCI#VEN_7A1E&DEV_0B72&SUBSYS_00217A1E&REV_01#F&FFFFFFF5&0&FFFF";
        UNICODE_STRING counted = Counted(name);
        ASSERT_EQ(
            IoCreateDevice(driver_, sizeof(PNP_PDO_EXTENSION), &counted, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo_),
            STATUS_SUCCESS);
        auto* pdoExtension = static_cast<PPNP_PDO_EXTENSION>(pdo_->DeviceExtension);
        // These fields repeat the IDs in the device name. In SUBSYS_00217A1E the subsystem ID 0021
        // comes first and the subsystem vendor 7A1E second.
        pdoExtension->Config.VendorID = 0x7A1E;
        pdoExtension->Config.DeviceID = 0x0B72;
        pdoExtension->Config.RevisionID = 0x01;
        pdoExtension->Config.u.type0.SubVendorID = 0x7A1E;
        pdoExtension->Config.u.type0.SubSystemID = 0x0021;
        pdoExtension->Device = 10;
        // copy writes the characters without a terminating null; the rest of the array keeps the
        // zeros with which IoCreateDevice fills a new extension.
        name.copy(pdoExtension->DeviceName, name.size());
        pdoExtension->IsEmulated = pdoExtension->IsEnumerated = 1;
        // This device is not attached to the PDO's stack; SetUp links the two through the
        // extension. The extension must be large enough for the PC_DEVICE_EXTENSION fields used
        // there.
        ASSERT_EQ(IoCreateDevice(driver_, 380, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo_), STATUS_SUCCESS);
    }

    // A fresh subdevice table for each test.
    void SetUp() override
    {
        RegistryKeyTest::SetUp();
        extension_ = static_cast<PPC_DEVICE_EXTENSION>(fdo_->DeviceExtension);
        extension_->PhysicalDeviceObject = pdo_;
        extension_->DevicePowerState = PowerDeviceD0;
        // Zeroing the block gives a subdevice count of 0, null ports and empty names, so
        // MaxSubdevices is the one header field left to set.
        table_.assign(PC_SUBDEVICE_TABLE_SIZE(kMaxSubdevices), 0);
        extension_->SubdeviceTable = reinterpret_cast<PPC_SUBDEVICE_TABLE>(table_.data());
        extension_->SubdeviceTable->MaxSubdevices = kMaxSubdevices;
    }
    void TearDown() override
    {
        // The device outlives the test but table_ does not, so the pointer is cleared before the
        // vector is destroyed.
        extension_->SubdeviceTable = nullptr;
        RegistryKeyTest::TearDown();
    }

    // Registers the subdevice's interface in the given class and gives it a
    // table entry; port may be null.
    void Register(const std::u16string& name, const void* port, const GUID& category = KSCATEGORY_AUDIO)
    {
        UNICODE_STRING reference = Counted(name);
        UNICODE_STRING link{};
        // On success the link name's buffer is allocated for the caller, which is why it is freed
        // once the interface has been enabled.
        ASSERT_EQ(IoRegisterDeviceInterface(pdo_, &category, &reference, &link), STATUS_SUCCESS);
        EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
        RtlFreeUnicodeString(&link);
        PPC_SUBDEVICE_TABLE table = extension_->SubdeviceTable;
        PC_SUBDEVICE_ENTRY& entry = table->Entries[table->SubdeviceCount++];
        entry.Port = static_cast<IPort*>(const_cast<void*>(port));
        entry.PhysicalDeviceObject = pdo_;
        // Copies at most one character less than the array holds, so the last one stays zero and
        // the name is always terminated.
        name.copy(entry.Name, PC_SUBDEVICE_NAME_CHARS - 1);
    }

    NTSTATUS NewInterfaceKey(const void* port, IRegistryKey** key)
    {
        return PcNewRegistryKey(key, nullptr, DeviceInterfaceRegistryKey, KEY_ALL_ACCESS, fdo_, const_cast<void*>(port),
                                nullptr, 0, nullptr);
    }

    // The driver and both devices are shared by the whole suite, while extension_ and table_ are
    // set up again for each test.
    static inline PDRIVER_OBJECT driver_ = nullptr;
    static inline PDEVICE_OBJECT pdo_ = nullptr;
    static inline PDEVICE_OBJECT fdo_ = nullptr;
    PPC_DEVICE_EXTENSION extension_ = nullptr;
    std::vector<UCHAR> table_;
    // Stand-ins for the ports: only their addresses are compared.
    const int wave_ = 0, topology_ = 0, midi_ = 0, stranger_ = 0;
};

TEST_F(DeviceInterfaceKeyTest, OpensTheKeyOfTheSubdevicesAudioInterface)
{
    // "MyTopology" ends in "Topology" but not in "\Topology"; "Wave" is
    // registered as a render interface too, which plays no part.
    Register(u"MyTopology", &stranger_);
    Register(u"Wave", &wave_, KSCATEGORY_RENDER);
    // Drops the table entry that came with the render interface. The next Register reuses the
    // slot, so Wave has one entry in the table but interfaces in two classes.
    extension_->SubdeviceTable->SubdeviceCount--;
    Register(u"Wave", &wave_);
    // Added after MyTopology, so a search that compared just the end of the name could stop at the
    // wrong interface.
    Register(u"Topology", &topology_);

    const struct {
        const void* port;
        const char16_t* key;
    } cases[] = {{&topology_, u"#Topology"}, {&wave_, u"#Wave"}, {&stranger_, u"#MyTopology"}};
    for (const auto& c : cases) {
        // The trace shows the length of the key name, which tells the cases apart: 9, 5 and 11.
        SCOPED_TRACE(std::u16string(c.key).size());
        IRegistryKey* key = nullptr;
        ASSERT_EQ(NewInterfaceKey(c.port, &key), STATUS_SUCCESS);
        UNICODE_STRING name = Counted(u"Marker");
        ULONG marker = 1;
        EXPECT_EQ(key->SetValueKey(&name, REG_DWORD, &marker, sizeof marker), STATUS_SUCCESS);
        ULONG type;
        std::vector<UCHAR> data;
        EXPECT_TRUE(ReadValue(kInterfaceBase + u"\\" + c.key, u"Marker", &type, &data));
        // The interface's own value is there beside it.
        EXPECT_TRUE(ReadValue(kInterfaceBase + u"\\" + c.key, u"SymbolicLink", &type, &data));
        key->Release();
    }
    // Only the three keys were written.
    ULONG type;
    std::vector<UCHAR> data;
    // The subdevice's key is one level below this one, so a marker here would mean that the parent
    // had been opened instead.
    EXPECT_FALSE(ReadValue(kInterfaceBase, u"Marker", &type, &data));
}

TEST_F(DeviceInterfaceKeyTest, PortsWithoutARegisteredAudioInterfaceHaveNoKey)
{
    // One complete subdevice is present, so the failures below cannot come from an empty table.
    Register(u"Wave", &wave_);
    // An entry without a port, and one whose name has no interface.
    Register(u"Midi", nullptr);
    PPC_SUBDEVICE_TABLE table = extension_->SubdeviceTable;
    PC_SUBDEVICE_ENTRY& unregistered = table->Entries[table->SubdeviceCount++];
    // This port is in the table, but Synth was never registered as an interface. The lookup has to
    // fail at the interface, not at the table.
    unregistered.Port = reinterpret_cast<IPort*>(const_cast<int*>(&midi_));
    std::u16string(u"Synth").copy(unregistered.Name, 5);

    // In turn: a port in no entry, a null port that must not match Midi's empty Port field, and a
    // port whose name has no interface.
    for (const void* port :
         {static_cast<const void*>(&stranger_), static_cast<const void*>(nullptr), static_cast<const void*>(&midi_)}) {
        IRegistryKey* key = reinterpret_cast<IRegistryKey*>(1);
        EXPECT_EQ(NewInterfaceKey(port, &key), STATUS_NOT_FOUND);
        EXPECT_EQ(key, reinterpret_cast<IRegistryKey*>(1));
    }

    // A device without a table, and no device at all.
    extension_->SubdeviceTable = nullptr;
    IRegistryKey* key = nullptr;
    EXPECT_EQ(NewInterfaceKey(&wave_, &key), STATUS_NOT_FOUND);
    // Without a device object the call is rejected as a bad parameter, unlike a device that merely
    // has no table.
    EXPECT_EQ(PcNewRegistryKey(&key, nullptr, DeviceInterfaceRegistryKey, KEY_READ, nullptr, const_cast<int*>(&wave_),
                               nullptr, 0, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(key, nullptr);
}

}  // namespace
