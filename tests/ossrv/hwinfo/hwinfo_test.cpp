// On the default machine: drivers loaded and disconnected by binary class
// id (with a test driver image), hardware information from a PCI device's
// Plug and Play properties, and the registry patch journal in files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emulatedcard.h"
#include "hostmem.h"
#include "itvdevice.h"
#include "machine.h"
#include "ospatches.h"
#include "regpatch.h"
#include "system.h"

namespace {

// The enumeration key of the default machine's audio function (bus 0,
// device 10, function 0) under the plug-and-play emulation.
const WCHAR kEnumKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI\\"
    u"VEN_7A1E&DEV_0B72&SUBSYS_00217A1E&REV_01\\F&FFFFFFF5&0&FFFF";
// The tests write the driver's "Version" here and read its "Loads" and "Unloads" counters, which
// show whether a request reached the driver.
const WCHAR kServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVHWTEST";
// The journal as the layer names it. JournalTest::HostJournal() is the same file seen from the
// host, with \SystemRoot standing for the WINNT folder on the test disk.
const WCHAR kJournal[] = u"\\SystemRoot\\system32\\12FLOZ35.5mL";

// The test driver's class, one registered for no scale the test uses, and
// one with no driver at all.
TV_DEFINE_GUID(CLSID_HwTest, 0x1C0FFEE0, 0x1234, 0x4321, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
// Shares device and service with CLSID_HwTest, but its ServiceType is 2, so FEATURESCALE_BASIC is
// the scale that loads it.
TV_DEFINE_GUID(CLSID_HwTestBasicOnly, 0x1C0FFEE1, 0x1234, 0x4321, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
// Has no key in kRegistry. LoadAndUnloadErrors builds one piece by piece, and it stays in the
// registry for the rest of the suite.
TV_DEFINE_GUID(CLSID_Unregistered, 0x1C0FFEE2, 0x1234, 0x4321, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);

// ServiceType is a mask with one bit for each scale: 4 has bit 2 set and serves
// FEATURESCALE_TYPICAL, 2 has bit 1 set and serves FEATURESCALE_BASIC. Both classes name the same
// device and service. The HardwareID key starts empty and is filled by the HardwareInfo2 test;
// TvPatchTest is the parent of the journal tests' keys.
const char kRegistry[] =
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVHWTEST]\n"
    "\"Type\"=dword:00000001\n"
    "\"Start\"=dword:00000003\n"
    "\"ImagePath\"=\"\\\\SystemRoot\\\\System32\\\\drivers\\\\tvhwtest.sys\"\n"
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\BinaryClassID\\"
    "{1C0FFEE0-1234-4321-8000-00AA00389B71}]\n"
    "\"ServiceType\"=dword:00000004\n"
    "\"FileDeviceType\"=dword:00009333\n"
    "\"DeviceName\"=\"\\\\Device\\\\TVHWTEST\"\n"
    "\"ServiceName\"=\"TVHWTEST\"\n"
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\BinaryClassID\\"
    "{1C0FFEE1-1234-4321-8000-00AA00389B71}]\n"
    "\"ServiceType\"=dword:00000002\n"
    "\"FileDeviceType\"=dword:00009333\n"
    "\"DeviceName\"=\"\\\\Device\\\\TVHWTEST\"\n"
    "\"ServiceName\"=\"TVHWTEST\"\n"
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\HardwareID\\PCI&VEN_7A1E&DEV_0B72]\n"
    "[\\Registry\\Machine\\Software\\TvPatchTest]\n";

// Returns a handle that the caller closes with ZwClose, or null on any failure. With `create` set,
// an existing key is opened as it is, so the disposition is of no interest.
HANDLE OpenKey(const WCHAR* path, bool create)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    ULONG disposition;
    NTSTATUS status = create ? ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition)
                             : ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
    return NT_SUCCESS(status) ? key : nullptr;
}

// Makes the key if it is missing. `length` is in bytes and the data is stored as given: no
// terminator is added, which the test of an unterminated device name relies on.
void SetValue(const WCHAR* path, const WCHAR* valueName, ULONG type, const void* data, ULONG length)
{
    HANDLE key = OpenKey(path, true);
    ASSERT_NE(key, nullptr);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, type, const_cast<void*>(data), length), STATUS_SUCCESS);
    ZwClose(key);
}

void SetText(const WCHAR* path, const WCHAR* valueName, const std::u16string& text, ULONG type = REG_SZ)
{
    // The length counts the terminator: "audio" is stored as (5 + 1) * 2 = 12 bytes. A
    // REG_MULTI_SZ caller appends one more zero itself to end the list.
    SetValue(path, valueName, type, text.c_str(), ULONG((text.size() + 1) * sizeof(WCHAR)));
}

// Used to clear leftovers, so a missing key or value is no error and the status is not looked at.
void DeleteValue(const WCHAR* path, const WCHAR* valueName)
{
    HANDLE key = OpenKey(path, false);
    if (key == nullptr) return;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    ZwDeleteValueKey(key, &name);
    ZwClose(key);
}

// Gives 0 for a value that is missing. Counters can thus be read before their first write, but a
// stored 0 looks the same as no value.
ULONG ReadDword(const WCHAR* path, const WCHAR* valueName)
{
    ULONG type = REG_DWORD, value = 0, size = sizeof(value);
    CNTSys::_RegQueryValue(const_cast<WCHAR*>(path), const_cast<WCHAR*>(valueName), &type, &value, &size);
    return value;
}

bool KeyExists(const WCHAR* path)
{
    HANDLE key = OpenKey(path, false);
    if (key != nullptr) ZwClose(key);
    return key != nullptr;
}

// Asks for the device by name, so it tells whether the driver's device exists, not whether a load
// request was sent.
bool DeviceLoaded()
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\TVHWTEST");
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device))) return false;
    // The lookup returns a reference on the file object, which in turn holds the device. Dropping
    // it is enough; the device pointer has no reference of its own to release.
    ObDereferenceObject(file);
    return true;
}

class HwInfoTest : public ::testing::Test {
protected:
    // Runs once for each suite, so tests share the registry, the disk folder and the loaded
    // driver, and have to put back what later tests rely on. JournalTest inherits it as a suite of
    // its own and so boots the machine again.
    static void SetUpTestSuite()
    {
        const char* source = std::getenv("TV_SOURCE_DIR");
        const char* binary = std::getenv("TV_BINARY_DIR");
        ASSERT_NE(source, nullptr);
        ASSERT_NE(binary, nullptr);
        machine = new tvsim::Machine(std::string(source) + "/machines/default");
        std::string error;
        ASSERT_TRUE(machine->Boot(&error)) << error;
        // The size less one leaves out the literal's terminator.
        ASSERT_EQ(TvRegLoadText(kRegistry, sizeof(kRegistry) - 1, &error), STATUS_SUCCESS) << error;
        disk = std::string(binary) + "/hwinfo_disk";
        // One level at a time, parents first. Results are ignored, because the folders remain from
        // an earlier run.
        mkdir(disk.c_str(), 0755);
        mkdir((disk + "/WINNT").c_str(), 0755);
        mkdir((disk + "/WINNT/system32").c_str(), 0755);
        ASSERT_EQ(TvFileSetDiskRoot(disk.c_str()), STATUS_SUCCESS);
        system = reinterpret_cast<CNTSys*>(reinterpret_cast<ITvAggregatable*>(CNTSys::CreateSystemObject(nullptr)));
        ASSERT_NE(system, nullptr);
        ASSERT_EQ(system->Init(nullptr), S_OK);
    }
    static void TearDownTestSuite()
    {
        // The layer goes before the machine it runs on is shut down.
        if (system != nullptr) system->Release();
        machine->Shutdown();
        delete machine;
    }

    static tvsim::Machine* machine;
    static CNTSys* system;
    static std::string disk;
};
tvsim::Machine* HwInfoTest::machine = nullptr;
CNTSys* HwInfoTest::system = nullptr;
std::string HwInfoTest::disk;

// ---------------------------------------------------------------------------
// Loading by class id

void SetVersion(ULONG major, ULONG minor, ULONG build)
{
    // Stored as one 12-byte binary value. The load tests show its effect: 3.9.0 is refused, 4.0.0
    // is accepted.
    const ULONG version[3] = {major, minor, build};
    SetValue(kServiceKey, u"Version", REG_BINARY, version, sizeof(version));
}

TEST_F(HwInfoTest, LoadDriverFollowsScaleAndVersion)
{
    // Holds only while no earlier test of the suite has loaded the driver, so this test has to
    // stay ahead of the others that load it.
    ASSERT_FALSE(DeviceLoaded());
    EXPECT_EQ(system->LoadDriver(CLSID_HwTest, FEATURESCALE_BASIC), S_OK) << "bit 1 of ServiceType 4 is clear";
    EXPECT_FALSE(DeviceLoaded()) << "nothing is loaded for a scale the class does not serve";

    // `loadSent` says whether the "Loads" counter should go up by one, which is separate from the
    // result: a skipped scale returns S_OK with nothing sent.
    struct Case {
        ULONG major, minor, build;
        LONG scale;
        HRESULT result;
        bool loadSent;
    };
    const Case cases[] = {
        {3, 9, 0, FEATURESCALE_TYPICAL, E_FAIL, false},  // too old: loaded, but no load request
        {4, 0, 0, FEATURESCALE_TYPICAL, S_OK, true},    {4, 0, 7, FEATURESCALE_TYPICAL, S_OK, true},
        {5, 0, 0, FEATURESCALE_TYPICAL, S_OK, true},    {4, 0, 0, 34, S_OK, true},  // the scale's bit is taken mod 32
        {4, 0, 0, FEATURESCALE_SAFE, S_OK, false},                                  // skipped
    };
    for (const Case& c : cases) {
        SetVersion(c.major, c.minor, c.build);
        // The counter keeps growing over cases and tests, so the difference is checked and not the
        // total.
        const ULONG before = ReadDword(kServiceKey, u"Loads");
        EXPECT_EQ(system->LoadDriver(CLSID_HwTest, FEATURESCALE(c.scale)), c.result)
            << c.major << "." << c.minor << "." << c.build << " scale " << c.scale;
        EXPECT_EQ(ReadDword(kServiceKey, u"Loads"), before + (c.loadSent ? 1 : 0))
            << c.major << "." << c.minor << "." << c.build << " scale " << c.scale;
        // True for the refused version and the skipped scale as well: the device is there from the
        // first case on, and neither of them removes it.
        EXPECT_TRUE(DeviceLoaded());
    }
    // Leaves an accepted version in the shared registry.
    SetVersion(4, 0, 0);
}

TEST_F(HwInfoTest, UnloadDriverSendsUnloadExceptForSkippedClasses)
{
    SetVersion(4, 0, 0);
    ASSERT_EQ(system->LoadDriver(CLSID_HwTest, FEATURESCALE_TYPICAL), S_OK);
    // Read after the load, so that the unload below is the one event that can change it.
    ULONG unloads = ReadDword(kServiceKey, u"Unloads");
    EXPECT_EQ(system->UnloadDriver(CLSID_HwTest), S_OK);
    EXPECT_EQ(ReadDword(kServiceKey, u"Unloads"), unloads + 1);

    // The same driver under a class that this scale skips: never connected
    // through it, so its unload sends nothing.
    ASSERT_EQ(system->LoadDriver(CLSID_HwTestBasicOnly, FEATURESCALE_TYPICAL), S_OK);
    // Succeeds although there is nothing to disconnect; the unchanged counter tells it apart from
    // a real unload.
    EXPECT_EQ(system->UnloadDriver(CLSID_HwTestBasicOnly), S_OK);
    EXPECT_EQ(ReadDword(kServiceKey, u"Unloads"), unloads + 1);
    // Loaded for the scale it serves, its unload is sent again.
    const ULONG loads = ReadDword(kServiceKey, u"Loads");
    // ServiceType 2 is binary 10, so bit 1 is set and the load goes through, unlike the typical
    // scale above, which tests bit 2.
    ASSERT_EQ(system->LoadDriver(CLSID_HwTestBasicOnly, FEATURESCALE_BASIC), S_OK);
    EXPECT_EQ(ReadDword(kServiceKey, u"Loads"), loads + 1);
    EXPECT_EQ(system->UnloadDriver(CLSID_HwTestBasicOnly), S_OK);
    EXPECT_EQ(ReadDword(kServiceKey, u"Unloads"), unloads + 2);
}

TEST_F(HwInfoTest, LoadAndUnloadErrors)
{
    // There is no class key at all at this point; the later steps add its values one by one.
    EXPECT_EQ(system->LoadDriver(CLSID_Unregistered, FEATURESCALE_TYPICAL), E_FAIL);
    EXPECT_EQ(system->UnloadDriver(CLSID_Unregistered), E_FAIL);

    KIRQL old;
    // APC_LEVEL, the first level above passive, is already too high for both calls.
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_EQ(system->LoadDriver(CLSID_HwTest, FEATURESCALE_TYPICAL), HRESULT(0x80070009));
    EXPECT_EQ(system->UnloadDriver(CLSID_HwTest), HRESULT(0x80070009));
    KeLowerIrql(old);

    // A class key that names a service with no image.
    const WCHAR key[] =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\BinaryClassID\\"
        u"{1C0FFEE2-1234-4321-8000-00AA00389B71}";
    // All bits set, so no scale is skipped. A skipped load would return S_OK and hide the failures
    // tested below.
    const ULONG all = 0xFFFFFFFF, type = 0x9334;
    SetValue(key, u"ServiceType", REG_DWORD, &all, sizeof(all));
    SetValue(key, u"FileDeviceType", REG_DWORD, &type, sizeof(type));
    SetText(key, u"DeviceName", u"\\Device\\TVNOWHERE");
    EXPECT_EQ(system->LoadDriver(CLSID_Unregistered, FEATURESCALE_TYPICAL), E_FAIL) << "no ServiceName";
    // With this the class key is complete, and the load fails one step later, at the service that
    // does not exist.
    SetText(key, u"ServiceName", u"TVNOWHERE");
    EXPECT_EQ(system->LoadDriver(CLSID_Unregistered, FEATURESCALE_TYPICAL), E_FAIL) << "no service key";
    EXPECT_EQ(system->UnloadDriver(CLSID_Unregistered), E_FAIL) << "no device";
    // A device name that fills the 128-byte value without a terminator.
    SetValue(key, u"DeviceName", REG_SZ, std::u16string(64, u'A').c_str(), 128);
    // 64 characters of 2 bytes fill the 128 bytes exactly, and the explicit length leaves the
    // string's own terminator out. The unload has to fail without relying on one.
    EXPECT_EQ(system->UnloadDriver(CLSID_Unregistered), E_FAIL);
}

// Each allocation of a load refused in turn (the test driver's image, its
// device, the handshake's requests, the class key's reads): the load fails
// as out of memory, never as a driver that is not there, and a load that
// goes on sends its load request.
TEST_F(HwInfoTest, LoadDriverRefusedMemorySaysOutOfMemory)
{
    SetVersion(4, 0, 0);
    ULONG refusals = 0;
    // Pass `n` refuses the n-th allocation. The loop normally ends at the first pass in which no
    // refusal took place; 1000 is a bound for a load that never gets there.
    for (ULONG n = 1; n < 1000; ++n) {
        // Read before the simulation starts and compared after it ends, so the refusal can hit the
        // load alone and not the test's own registry reads.
        const ULONG loads = ReadDword(kServiceKey, u"Loads");
        ASSERT_TRUE(TvHostMemorySimulate(std::to_string(n).c_str()));
        const HRESULT hr = system->LoadDriver(CLSID_HwTest, FEATURESCALE_TYPICAL);
        // Has to be asked before the next line turns the simulation off.
        const bool refused = TvHostMemoryLastRefused(nullptr, 0) != 0;
        TvHostMemorySimulate(nullptr);
        // A load may succeed in spite of a refusal, if it can do without that allocation. It must
        // then have sent its request, and it is unloaded so that the next pass connects afresh.
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(ReadDword(kServiceKey, u"Loads"), loads + 1) << "allocation " << n;
            EXPECT_EQ(system->UnloadDriver(CLSID_HwTest), S_OK) << "allocation " << n;
        } else {
            // A failure with nothing refused would be a fault of the load itself.
            EXPECT_TRUE(refused) << "allocation " << n;
            EXPECT_EQ(hr, E_OUTOFMEMORY) << "allocation " << n;
            ++refusals;
        }
        // Nothing was refused, so the load makes fewer than `n` allocations and each of them has
        // had its turn.
        if (!refused) break;
    }
    // Guards against a simulation that never reaches the load, in which case the loop would pass
    // without testing anything.
    EXPECT_GT(refusals, 0u);
}

// ---------------------------------------------------------------------------
// Hardware information

// A functional device object above an emulated PDO of the audio function at
// bus 0, device 10, function 0, whose configuration header is read from the
// machine's PCI bus.
PCI_COMMON_CONFIG AudioFunctionConfig()
{
    // Zeroed first, so the function number is 0 and setting the device number completes the
    // address.
    PCI_SLOT_NUMBER slot{};
    slot.u.bits.DeviceNumber = 10;
    PCI_COMMON_CONFIG config{};
    // The call returns the number of bytes read. EXPECT is used because a fatal assertion cannot
    // stand in a function that returns a value.
    EXPECT_EQ(HalGetBusData(PCIConfiguration, 0, slot.u.AsULONG, &config, PCI_COMMON_HDR_LENGTH),
              ULONG(PCI_COMMON_HDR_LENGTH));
    return config;
}

struct FakeFdo : tvtest::EmulatedCard {
    // Bus 0, device 10, function 0 is the address that kEnumKey belongs to, so texts written to
    // that key are seen as this device's properties.
    FakeFdo() : EmulatedCard(AudioFunctionConfig(), 0, 10, 0) {}
    // Hides the base method to turn its status into a check. Tests that write their own property
    // texts do not call it.
    void WriteProperties() { EXPECT_EQ(EmulatedCard::WriteProperties(), STATUS_SUCCESS); }
};

TEST_F(HwInfoTest, HardwareInfoFromPciDevice)
{
    FakeFdo device;
    device.WriteProperties();
    ULONG length = 0;
    // With no buffer, a property that exists is answered with "too small". This shows that the
    // properties are in place before the layer reads them.
    ASSERT_EQ(IoGetDeviceProperty(&device.pdo, DevicePropertyHardwareID, 0, nullptr, &length), STATUS_BUFFER_TOO_SMALL);

    _stHardwareInfo info;
    // The pattern marks fields that the call leaves alone, as checked for the description at the
    // end.
    std::memset(&info, 0x5A, sizeof(info));
    ASSERT_EQ(system->GetHardwareInfo(&device.fdo, &info), S_OK);
    // The audio function of machines/default/devices.pci.
    EXPECT_EQ(info.busType, 1u);
    EXPECT_EQ(info.vendorID, 0x7A1Eu);
    EXPECT_EQ(info.deviceID, 0x0B72u);
    EXPECT_EQ(info.subsys, 0x00217A1Eu);
    EXPECT_EQ(info.rev, 0x01u);
    EXPECT_EQ(info.busNum, 0u);
    EXPECT_EQ(info.instance, 10u);
    EXPECT_EQ(info.funcNum, 0u);
    EXPECT_EQ(info.szCardDesc[0], 0x5A5A) << "the description is not written";

    // Each null argument has its own error code, so a swap of the two checks would show.
    EXPECT_EQ(system->GetHardwareInfo(nullptr, &info), E_HANDLE);
    EXPECT_EQ(system->GetHardwareInfo(&device.fdo, nullptr), E_POINTER);
}

TEST_F(HwInfoTest, HardwareIdAndLocationTexts)
{
    FakeFdo device;
    // Marks a field that was not written; none of the texts below contains this number.
    const ULONG kept = 0xCAFE;
    struct Case {
        const char16_t* hardwareId;
        const char16_t* location;
        ULONG busType, vendor, device, subsys, rev, bus, slot, function;
    };
    // Numbers in the hardware id are hexadecimal, those in the location decimal. A part missing
    // from the id keeps its field, but a malformed one gives 0: nine digits in VEN_123456789, the
    // G in DEV_0B7G. SUBSYS_1 and REV_0a are still read after them. In a location, numbers that
    // are not found become 0.
    const Case cases[] = {
        {u"USB\\VID_041E&PID_3010", u"PCI bus 2, device 9, function 1", 2, 0x41E, 0x3010, kept, kept, 2, 9, 1},
        {u"PCI\\VEN_123456789&DEV_0B7G&SUBSYS_1&REV_0a", u"PCI bus 12, device 31, function 7", 1, 0, 0, 1, 0xA, 12, 31,
         7},
        {u"pci\\VEN_7A1E", u"PCI bus 3", 1, 0x7A1E, kept, kept, kept, 3, 0, 0},       // no later blanks: 0
        {u"ISA\\VEN_7A1E&DEV_1", u"nothing", kept, kept, kept, kept, kept, 0, 0, 0},  // unknown bus: ids kept
    };
    for (const Case& c : cases) {
        // Together with the terminator that SetText counts, the added zero makes the double zero
        // that ends a multi-string.
        SetText(kEnumKey, u"HardwareID", std::u16string(c.hardwareId) + u'\0', REG_MULTI_SZ);
        SetText(kEnumKey, u"LocationInformation", c.location);
        _stHardwareInfo info{kept, kept, kept, kept, kept, kept, kept, {}, kept};
        ASSERT_EQ(system->GetHardwareInfo(&device.fdo, &info), S_OK);
        const ULONG got[] = {info.busType, info.vendorID, info.deviceID, info.subsys,
                             info.rev,     info.busNum,   info.instance, info.funcNum};
        const ULONG want[] = {c.busType, c.vendor, c.device, c.subsys, c.rev, c.bus, c.slot, c.function};
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(got[i], want[i]) << "field " << i << " of " << std::string(c.hardwareId, c.hardwareId + 4);
    }
    // Missing properties keep every field.
    DeleteValue(kEnumKey, u"HardwareID");
    DeleteValue(kEnumKey, u"LocationInformation");
    _stHardwareInfo info{kept, kept, kept, kept, kept, kept, kept, {}, kept};
    ASSERT_EQ(system->GetHardwareInfo(&device.fdo, &info), S_OK);
    EXPECT_EQ(info.busType, kept);
    // A location that is absent leaves the bus number alone, while the text "nothing" in the table
    // above sets it to 0.
    EXPECT_EQ(info.busNum, kept);
}

TEST_F(HwInfoTest, HardwareInfo2ReadsHardwareIdKey)
{
    FakeFdo device;
    device.WriteProperties();
    const WCHAR key[] =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\HardwareID\\PCI&VEN_7A1E&DEV_0B72";
    // The key's name is the start of the hardware id, PCI\VEN_7A1E&DEV_0B72, with & in place of
    // the backslash. The class id is in lower case here and still has to equal CLSID_HwTest.
    SetText(key, u"HWCLSID", u"{1c0ffee0-1234-4321-8000-00aa00389b71}");

    struct Case {
        const char16_t* deviceType;  // null: no value
        HRESULT result;
        ULONG type;
    };
    // Type names match without regard to case. An unknown name is no error and gives type 0; a
    // missing value gives type 0 as well, but fails the call.
    const Case cases[] = {{u"audio", S_OK, 1}, {u"JOYSTICK", S_OK, 2}, {u"MODEM", S_OK, 0}, {nullptr, E_FAIL, 0}};
    for (const Case& c : cases) {
        if (c.deviceType != nullptr)
            SetText(key, u"DeviceType", c.deviceType);
        else
            DeleteValue(key, u"DeviceType");
        _stHardwareInfo2 info{};
        // The caller has to set the size before the call, since a wrong one is refused.
        info.cbSize = sizeof(info);
        // No case expects 77, so it shows that the type is written even when the call fails.
        info.deviceType = 77;
        ASSERT_EQ(system->GetHardwareInfo2(&device.fdo, &info), c.result);
        EXPECT_EQ(info.deviceType, c.type);
        // Checked for the failing row too: the class id and the PCI fields are filled in although
        // the device type is missing.
        EXPECT_EQ(info.HWClassID, CLSID_HwTest);
        EXPECT_EQ(info.busType, 1u);
        EXPECT_EQ(info.instance, 10u);
        EXPECT_EQ(info.subsys, 0x00217A1Eu);
    }

    _stHardwareInfo2 info;
    std::memset(&info, 0x33, sizeof(info));
    // The size of the smaller structure, which this call does not accept.
    info.cbSize = sizeof(_stHardwareInfo);
    EXPECT_EQ(system->GetHardwareInfo2(&device.fdo, &info), E_INVALIDARG);
    EXPECT_EQ(info.busType, 0x33333333u) << "nothing is written";
    // `info` still has the refused size, so E_HANDLE shows that the device pointer is checked
    // ahead of the size.
    EXPECT_EQ(system->GetHardwareInfo2(nullptr, &info), E_HANDLE);
    EXPECT_EQ(system->GetHardwareInfo2(&device.fdo, nullptr), E_POINTER);
}

// ---------------------------------------------------------------------------
// Registry patch journal

// Journal bytes built field by field, independently of the writer.
struct JournalBytes {
    // The bytes so far. The methods append to them and return the object, so a record reads as one
    // chain.
    std::string bytes;
    JournalBytes& Number(uint32_t v)
    {
        // Lowest byte first, whatever the host's order: 0x12345678 becomes 78 56 34 12.
        for (int i = 0; i < 4; ++i) bytes += char(v >> (8 * i));
        return *this;
    }
    // Adds no length of its own; a record's data needs a Number before it.
    JournalBytes& Raw(const void* data, size_t n)
    {
        bytes.append(static_cast<const char*>(data), n);
        return *this;
    }
    JournalBytes& Text(const std::u16string& s)
    {
        // The length is in bytes and counts the terminator: "V" is written as 4, then 56 00 00 00,
        // and the empty name as 2, then two zero bytes.
        Number(uint32_t((s.size() + 1) * 2));
        return Raw(s.c_str(), (s.size() + 1) * 2);
    }
    // Record type 1 asks for a key to be made and holds nothing but its path.
    JournalBytes& Key(const std::u16string& path) { return Number(1).Text(path); }
    JournalBytes& Dword(const std::u16string& path, const std::u16string& name, uint32_t v)
    {
        // Record type 2 sets a value: key path, value name, registry type, data length, data. The
        // 4 is the length of the dword that follows.
        return Number(2).Text(path).Text(name).Number(REG_DWORD).Number(4).Number(v);
    }
};

const std::u16string kPatchRoot = u"\\Registry\\Machine\\Software\\TvPatchTest";

class JournalTest : public HwInfoTest {
protected:
    std::string HostJournal() { return disk + "/WINNT/system32/12FLOZ35.5mL"; }
    // Replaces any earlier journal. The stream is a temporary, so the file is closed and complete
    // when the statement ends.
    void WriteJournal(const std::string& bytes) { std::ofstream(HostJournal(), std::ios::binary) << bytes; }
    bool JournalExists()
    {
        struct stat st;
        return stat(HostJournal().c_str(), &st) == 0;
    }
    // Sets the OS services' "EnableRegistryPatch" switch, read by a new layer.
    void SetPatchSwitch(ULONG value)
    {
        // A layer takes the switch up when it is initialised, so this has to come before
        // NewSystem(). The value stays in the shared registry, and each test that sets it to 1
        // sets it back to 0.
        SetValue(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVOSSNT", u"EnableRegistryPatch",
                 REG_DWORD, &value, sizeof(value));
    }
    // A platform layer of its own, initialised; null when it cannot start.
    CNTSys* NewSystem()
    {
        // The caller gets the reference and has to release it.
        auto* layer =
            reinterpret_cast<CNTSys*>(reinterpret_cast<ITvAggregatable*>(CNTSys::CreateSystemObject(nullptr)));
        if (layer != nullptr && layer->Init(nullptr) != S_OK) {
            layer->Release();
            return nullptr;
        }
        return layer;
    }
};

TEST_F(JournalTest, WrittenRecordsReplayIntoRegistry)
{
    // Records are appended, so a journal left by an earlier run would spoil the byte comparison.
    std::remove(HostJournal().c_str());
    const std::u16string key = kPatchRoot + u"\\Written";
    const ULONG value = 0x12345678;
    // The key's record comes first because a replay skips values whose key does not exist.
    RegPatchAppendKey(kJournal, key.c_str());
    RegPatchAppendValue(kJournal, key.c_str(), u"Number", REG_DWORD, &value, sizeof(value));
    // 8 bytes are the three characters and their terminator.
    RegPatchAppendValue(kJournal, key.c_str(), u"Text", REG_SZ, u"abc", 8);

    // The file is byte for byte the documented layout.
    std::ifstream in(HostJournal(), std::ios::binary);
    // The extra parentheses keep this line from being parsed as a function declaration.
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    JournalBytes want;
    want.Key(key)
        .Dword(key, u"Number", value)
        .Number(2)
        .Text(key)
        .Text(u"Text")
        .Number(REG_SZ)
        .Number(8)
        .Raw(u"abc", 8);
    EXPECT_EQ(file, want.bytes);

    // One key and two values were applied.
    EXPECT_EQ(RegPatchReplay(kJournal), 3u);
    EXPECT_EQ(ReadDword(key.c_str(), u"Number"), value);
    EXPECT_FALSE(JournalExists()) << "no journal survives a replay";
    EXPECT_EQ(RegPatchReplay(kJournal), 0u) << "no file: nothing to do";
}

TEST_F(JournalTest, ReplaySkipsValuesOfMissingKeys)
{
    const std::u16string made = kPatchRoot + u"\\Made", gone = kPatchRoot + u"\\Gone";
    JournalBytes journal;
    // The first record sets a value under a key that the journal never makes, ahead of good
    // records: it must be passed over without ending the replay.
    journal.Dword(gone, u"Lost", 1).Key(made).Dword(made, u"Kept", 2);
    journal.Number(2).Text(made).Text(u"Empty").Number(REG_BINARY).Number(0);  // sets nothing
    WriteJournal(journal.bytes);
    // Four records, two of them counted: the value of the missing key and the value with no data
    // are left out.
    EXPECT_EQ(RegPatchReplay(kJournal), 2u);
    EXPECT_FALSE(KeyExists(gone.c_str()));
    EXPECT_EQ(ReadDword(made.c_str(), u"Kept"), 2u);
    EXPECT_FALSE(JournalExists());
}

// A write cut short at shutdown leaves a damaged tail: the complete records
// before it still apply, the damage ends the replay, and the file goes.
TEST_F(JournalTest, DamagedTailEndsReplayAfterCompleteRecords)
{
    // The good part is two records, a key and its value, hence the count of 2 in each case below.
    const std::u16string key = kPatchRoot + u"\\Damaged";
    const std::string good = JournalBytes().Key(key).Dword(key, u"V", 7).bytes;
    // A well-formed record placed behind the damage. It would apply if the replay looked for the
    // next good record, so its absence shows that the replay stopped.
    const std::string after = JournalBytes().Dword(key, u"After", 9).bytes;
    // 3 bytes cannot hold whole 2-byte characters.
    std::string oddLength = JournalBytes().Number(1).Number(3).Raw("abc", 3).bytes;
    // The length matches the data, but the two characters are not followed by a terminator.
    std::string unterminated = JournalBytes().Number(1).Number(4).Raw(u"ab", 4).bytes;
    std::string inner = JournalBytes().Number(1).Number(6).Raw(u"a\0b", 6).bytes;
    // The length is 16 below the 32-bit wrap. Added in 32 bits to an offset of 16 or more it would
    // come out small and seem to fit.
    std::string longData = JournalBytes().Number(2).Text(key).Text(u"V").Number(REG_DWORD).Number(0xFFFFFFF0).bytes;
    // Four bytes are announced and two are there, as when a write stops halfway through.
    std::string cutData =
        JournalBytes().Number(2).Text(key).Text(u"V").Number(REG_DWORD).Number(4).Raw("\1\2", 2).bytes;
    // 7 is REG_MULTI_SZ, a real registry type, but not one that the replay takes.
    std::string badType = JournalBytes().Number(2).Text(key).Text(u"V").Number(7).Number(4).Number(1).bytes;
    const struct {
        const char* what;
        std::string tail;
    } cases[] = {
        {"unknown record type", JournalBytes().Number(3).bytes + after},
        {"odd string length", oddLength + after},
        {"unterminated string", unterminated + after},
        {"terminator inside a string", inner + after},
        {"data past the end", longData},
        {"data cut short", cutData},
        {"unknown registry type", badType + after},
        {"truncated number", std::string("\x01\x00", 2)},
        {"huge string length", JournalBytes().Number(1).Number(0xFFFFFFFE).bytes},
    };
    for (const auto& c : cases) {
        // Removes the value set by the previous case, so that reading 7 below proves this replay
        // wrote it. In the first case the key does not exist yet, which DeleteValue allows.
        DeleteValue(key.c_str(), u"V");
        WriteJournal(good + c.tail);
        EXPECT_EQ(RegPatchReplay(kJournal), 2u) << c.what;
        EXPECT_EQ(ReadDword(key.c_str(), u"V"), 7u) << c.what;
        EXPECT_EQ(ReadDword(key.c_str(), u"After"), 0u) << c.what << ": nothing past the damage applies";
        EXPECT_FALSE(JournalExists()) << c.what;
    }
}

// The journal is read a field at a time: a long one replays whole.
TEST_F(JournalTest, JournalOverAMegabyteReplaysWhole)
{
    const std::u16string key = kPatchRoot + u"\\Long";
    // Twenty such blocks make 1,200,000 bytes, above the 1,048,576 asserted below. They all
    // overwrite the same value, so the registry does not grow with them.
    std::string block(60000, '\x5A');
    JournalBytes journal;
    journal.Key(key);
    for (int i = 0; i < 20; ++i)
        journal.Number(2).Text(key).Text(u"Blob").Number(REG_BINARY).Number(60000).Raw(block.data(), block.size());
    journal.Dword(key, u"Last", 20);
    ASSERT_GT(journal.bytes.size(), 1u << 20);
    WriteJournal(journal.bytes);
    // One key, twenty blobs and the last dword, which is applied only if the replay gets to the
    // end.
    EXPECT_EQ(RegPatchReplay(kJournal), 22u);
    EXPECT_EQ(ReadDword(key.c_str(), u"Last"), 20u);
    EXPECT_FALSE(JournalExists());
}

TEST_F(JournalTest, PostBootInitReplaysWhenSwitchedOn)
{
    const std::u16string key = kPatchRoot + u"\\Boot";
    WriteJournal(JournalBytes().Key(key).bytes);
    // The shared layer was initialised with the switch off, so it must leave both the registry and
    // the file alone.
    EXPECT_EQ(system->PostBootInit(), S_OK);
    EXPECT_FALSE(KeyExists(key.c_str())) << "the journal is off by default";
    EXPECT_TRUE(JournalExists());

    SetPatchSwitch(1);
    // A second layer is needed because the shared one does not pick up the changed switch.
    CNTSys* patched = NewSystem();
    ASSERT_NE(patched, nullptr);
    EXPECT_EQ(patched->PostBootInit(), S_OK);
    patched->Release();
    SetPatchSwitch(0);
    EXPECT_TRUE(KeyExists(key.c_str()));
    EXPECT_FALSE(JournalExists());
}

TEST_F(JournalTest, RegistryWritesAtShutdownAreJournaled)
{
    // The checks below need a missing file at the start and an exact content at the end.
    std::remove(HostJournal().c_str());
    SetPatchSwitch(1);
    CNTSys* patched = NewSystem();
    ASSERT_NE(patched, nullptr);
    // The designator of the Tavrel Tech control key, whose path appears in full in the expected
    // records.
    void* const control = reinterpret_cast<void*>(2);
    std::u16string name = u"JournalProbe";
    void* key = nullptr;
    // Makes JournalProbe before the shutdown, so that the same call afterwards finds an existing
    // key.
    ASSERT_EQ(patched->CreateKey(control, name.data(), &key), S_OK);
    patched->CloseKey(key);
    EXPECT_FALSE(JournalExists()) << "nothing is journaled before the shutdown action";

    // Called by hand, with the layer as its context, to announce the shutdown. From here on this
    // layer's registry writes go to the journal as well.
    CNTSys::PowerMonitorCallback(patched, reinterpret_cast<PVOID>(4), nullptr);
    // A key that exists already is not journalled; a new one is.
    ASSERT_EQ(patched->CreateKey(control, name.data(), &key), S_OK);
    patched->CloseKey(key);
    std::u16string fresh = u"JournalProbe\\Fresh";
    // The path is relative to the designator, but the record has to hold the absolute one, since a
    // replay has no parent key to start from.
    ASSERT_EQ(patched->CreateKey(control, fresh.data(), &key), S_OK);
    ULONG value = 7;
    std::u16string valueName = u"Number";
    ASSERT_EQ(patched->SetValue(key, valueName.data(), ISYSASSET_DWORD, &value, sizeof(value)), S_OK);
    // A null name is the key's default value, journalled as the empty name.
    ULONG defaultValue = 5;
    ASSERT_EQ(patched->SetValue(key, nullptr, ISYSASSET_DWORD, &defaultValue, sizeof(defaultValue)), S_OK);
    patched->CloseKey(key);
    patched->Release();
    SetPatchSwitch(0);

    // The records name the key by its full path, so a replay finds it.
    std::ifstream in(HostJournal(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::u16string full =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\JournalProbe\\Fresh";
    // Exactly three records in the order of the calls. The second creation of JournalProbe has
    // left none.
    EXPECT_EQ(bytes, JournalBytes().Key(full).Dword(full, u"Number", 7).Dword(full, u"", 5).bytes);
    // Replaying also removes the file, so nothing is left over for another test.
    EXPECT_EQ(RegPatchReplay(kJournal), 3u);
}

}  // namespace
