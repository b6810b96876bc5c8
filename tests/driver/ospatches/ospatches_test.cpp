/*
 * Exercises kernel support routines in groups: device properties read from the registry, the WDM
 * version query, GUID text in both directions, floating-point state, and the DMA adapter and
 * device key calls. The property tests share one global device object and extension, which the
 * fixture refills before each test along with a fresh registry holding that device's enumeration
 * key. The values are written under a spelled-out path and read back through the device object, so
 * a wrong key derivation shows up as a missing value. The floating-point tests alter processor
 * state directly and must put it back themselves.
 */
#include "ospatches.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---- Device properties -----------------------------------------------------

// An emulated PDO of the audio function at bus 2, device 9, function 1, and
// the enumeration key its identity gives.
const char16_t kEnumKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI\\"
    u"VEN_7A1E&DEV_0B72&SUBSYS_00317A1E&REV_08\\D&FFFFFFF6&0&FFFE";
PNP_PDO_EXTENSION g_pdoExtension{};
DEVICE_OBJECT g_pdo{};
const ULONG kTagDdk = 0x206B6444;  // 'Ddk ' as it reads in memory

// Fills in the identity that kEnumKey spells out. The last key part corresponds to the ones'
// complement of the slot: bus 2 gives D, device 9 gives FFFFFFF6 and function 1 gives FFFE.
// Changing a field here means changing the literal as well.
void MakeEmulatedPdo()
{
    PCI_COMMON_CONFIG& config = g_pdoExtension.Config;
    config.VendorID = 0x7A1E;
    config.DeviceID = 0x0B72;
    config.RevisionID = 0x08;
    config.u.type0.SubVendorID = 0x7A1E;
    config.u.type0.SubSystemID = 0x0031;
    g_pdoExtension.Bus = 2;
    g_pdoExtension.Device = 9;
    g_pdoExtension.Function = 1;
    // The extension is a separate global, but Size counts it as if it followed the device object.
    // The Failures test shows that a smaller Size gets the same extension pointer refused.
    g_pdo.Size = USHORT(sizeof(DEVICE_OBJECT) + sizeof(PNP_PDO_EXTENSION));
    g_pdo.DeviceExtension = &g_pdoExtension;
}

class DevicePropertyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakeEmulatedPdo();
        TvRegReset();
        // A section header without values is enough to create the key. SetValue opens the key and
        // does not create it, so this must come first.
        std::string text = "[";
        text += Narrow(kEnumKey);
        text += "]\n";
        ASSERT_EQ(TvRegLoadText(text.data(), text.size(), nullptr), STATUS_SUCCESS);
        // The values as the enumeration writes them: the text and two NULs.
        SetValue(u"HardwareID", REG_MULTI_SZ, kHardwareId);
        SetValue(u"LocationInformation", REG_SZ, kLocation);
        // Taken after the setup writes, so that TearDown compares only what the test body left
        // allocated under this tag.
        ddk_ = TvPoolOutstandingBlocks(kTagDdk);
    }
    void TearDown() override { EXPECT_EQ(TvPoolOutstandingBlocks(kTagDdk), ddk_); }

    // Keeps the low byte of each character, which is enough for the ASCII key path.
    static std::string Narrow(const char16_t* text)
    {
        std::string out;
        while (*text) out += char(*text++);
        return out;
    }
    static void SetValue(const char16_t* valueName, ULONG type, std::u16string text)
    {
        // Written under the literal path: the reads find them only if the
        // PDO's identity gives that key.
        HANDLE key;
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, kEnumKey);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        ASSERT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
        // The text is taken by value so that it can grow here. The byte count passed below then
        // covers both terminators.
        text.append(2, u'\0');
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, valueName);
        EXPECT_EQ(ZwSetValueKey(key, &name, 0, type, text.data(), ULONG(text.size() * 2)), STATUS_SUCCESS);
        ZwClose(key);
    }

    static inline const std::u16string kHardwareId = u"PCI\\VEN_7A1E&DEV_0B72&SUBSYS_00317A1E&REV_08";
    static inline const std::u16string kLocation = u"PCI bus 2, device 9, function 1";
    ULONG ddk_ = 0;
};

TEST_F(DevicePropertyTest, SizeProbeThenRead)
{
    const struct {
        DEVICE_REGISTRY_PROPERTY property;
        const std::u16string* text;
    } cases[] = {{DevicePropertyHardwareID, &kHardwareId}, {DevicePropertyLocationInformation, &kLocation}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        // Both terminators count towards the size: the location has 31 characters, so (31 + 2) * 2
        // = 66 bytes.
        const ULONG bytes = ULONG(c.text->size() + 2) * 2;
        ULONG length = 0;
        EXPECT_EQ(IoGetDeviceProperty(&g_pdo, c.property, 0, nullptr, &length), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, bytes);

        // Four spare characters of '#' follow the expected data, so a write past the reported
        // length is noticed.
        std::vector<char16_t> buffer(bytes / 2 + 4, u'#');
        length = 0;
        // One byte short must still report the full size and leave the buffer untouched.
        EXPECT_EQ(IoGetDeviceProperty(&g_pdo, c.property, bytes - 1, buffer.data(), &length), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, bytes);
        EXPECT_EQ(buffer[0], u'#');

        ASSERT_EQ(IoGetDeviceProperty(&g_pdo, c.property, ULONG(buffer.size() * 2), buffer.data(), &length),
                  STATUS_SUCCESS);
        EXPECT_EQ(length, bytes);
        // The text with both terminators, and nothing written past them.
        EXPECT_EQ(std::u16string(buffer.data(), bytes / 2), *c.text + std::u16string(2, u'\0'));
        EXPECT_EQ(buffer[bytes / 2], u'#');
    }
}

TEST_F(DevicePropertyTest, Failures)
{
    ULONG length = 0;
    char16_t buffer[64];
    // A device object whose extension is too small for an emulated PDO.
    DEVICE_OBJECT other{};
    other.Size = sizeof(DEVICE_OBJECT) + 256;
    // The extension pointer is the good one, so the refusal can only come from the object's Size.
    other.DeviceExtension = &g_pdoExtension;
    EXPECT_EQ(IoGetDeviceProperty(&other, DevicePropertyHardwareID, sizeof buffer, buffer, &length),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(IoGetDeviceProperty(&g_pdo, DEVICE_REGISTRY_PROPERTY(2), sizeof buffer, buffer, &length),
              STATUS_INVALID_PARAMETER_2);

    // A missing value gives the registry's status.
    HANDLE key;
    // Opened through the PDO rather than the literal path. Deleting the value affects no other
    // test, because SetUp rebuilds the registry.
    ASSERT_EQ(PnpOpenDeviceEnumerationKey(&key, &g_pdo), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"LocationInformation");
    ASSERT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_EQ(IoGetDeviceProperty(&g_pdo, DevicePropertyLocationInformation, sizeof buffer, buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);

    // No memory for the value: the size probe's answer.
    TvPoolFailNextAllocationsWithTag(kTagDdk, 1);
    // The 128-byte buffer would hold the 92-byte value, so this status comes from the failed
    // allocation and not from the caller's size.
    EXPECT_EQ(IoGetDeviceProperty(&g_pdo, DevicePropertyHardwareID, sizeof buffer, buffer, &length),
              STATUS_BUFFER_TOO_SMALL);
    // Clears a failure that might still be armed, which would otherwise hit a later test.
    TvPoolFailNextAllocations(0);
}

// ---- WDM version -----------------------------------------------------------

TEST(WdmVersionTest, UpToOnePointTen)
{
    // The minor number matters only when the major is 1: 0.FF is available and 2.0 is not. The
    // limit is hexadecimal, so 1.10 is minor 0x10 and 0x11 is the first one refused.
    const struct {
        UCHAR major, minor;
        BOOLEAN available;
    } cases[] = {{0, 0, TRUE},     {0, 0xFF, TRUE},  {1, 0, TRUE},  {1, 0x10, TRUE},
                 {1, 0x11, FALSE}, {1, 0x20, FALSE}, {2, 0, FALSE}, {0xFF, 0, FALSE}};
    for (const auto& c : cases)
        EXPECT_EQ(IoIsWdmVersionAvailable(c.major, c.minor), c.available) << int(c.major) << "." << int(c.minor);
}

// ---- GUID text ---------------------------------------------------------------

// GUID texts with the bytes of the GUID record, as Python's uuid module
// gives them (scripts/gen-guid-fixture.py).
struct GuidFixture {
    std::string text;
    GUID guid;
};

// Falls back to the current directory when TV_SOURCE_DIR is not set. A missing file gives an empty
// list and no error here, so the caller has to check the count.
std::vector<GuidFixture> LoadGuids()
{
    const char* source = std::getenv("TV_SOURCE_DIR");
    std::ifstream in(std::string(source ? source : ".") + "/tests/data/guids.txt");
    std::vector<GuidFixture> out;
    std::string text, hex;
    while (in >> text >> hex) {
        GuidFixture f{text, {}};
        auto* bytes = reinterpret_cast<UCHAR*>(&f.guid);
        // The bytes go straight into the record, so the hex must be in memory order: on x86,
        // 78563412 gives a first field of 0x12345678. The field needs 32 digits for the 16 bytes.
        for (size_t i = 0; i < sizeof(GUID); ++i) bytes[i] = UCHAR(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        out.push_back(f);
    }
    return out;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Lengths are in bytes and the terminator is not counted. The string points into the caller's
// text, which must outlive the call.
NTSTATUS FromText(const std::u16string& text, GUID* guid)
{
    UNICODE_STRING u;
    u.Buffer = const_cast<char16_t*>(text.data());
    u.Length = u.MaximumLength = USHORT(text.size() * 2);
    return RtlGUIDFromString(&u, guid);
}

TEST(GuidTextTest, AgreesWithPythonUuid)
{
    std::vector<GuidFixture> fixtures = LoadGuids();
    // Without this check an unreadable fixture file would let the loop pass without comparing
    // anything.
    ASSERT_GE(fixtures.size(), 20u);
    for (const GuidFixture& f : fixtures) {
        SCOPED_TRACE(f.text);
        GUID guid;
        ASSERT_EQ(FromText(Wide(f.text), &guid), STATUS_SUCCESS);
        EXPECT_EQ(guid, f.guid);

        UNICODE_STRING text{};
        ASSERT_EQ(RtlStringFromGUID(f.guid, &text), STATUS_SUCCESS);
        // The fixture text may be in lower case, but the routine writes upper-case digits.
        std::string upper = f.text;
        for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), Wide(upper));
        RtlFreeUnicodeString(&text);
    }
}

TEST(GuidTextTest, PortTopologyInLowerCase)
{
    const GUID kPortTopology = {0xB4C90A60, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
    GUID guid;
    EXPECT_EQ(FromText(u"{b4c90a60-5791-11d0-86f9-00a0c911b544}", &guid), STATUS_SUCCESS);
    EXPECT_EQ(guid, kPortTopology);
    // The same digits without braces are refused.
    EXPECT_EQ(FromText(u"b4c90a60-5791-11d0-86f9-00a0c911b544", &guid), STATUS_UNSUCCESSFUL);

    UNICODE_STRING text{};
    ASSERT_EQ(RtlStringFromGUID(kPortTopology, &text), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), u"{B4C90A60-5791-11D0-86F9-00A0C911B544}");
    RtlFreeUnicodeString(&text);
}

TEST(GuidTextTest, MalformedTextKeepsTheFieldsReadSoFar)
{
    const GUID full = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    // Parsing stops at the first bad character, and the fields completed before it stay. Without
    // the dash after 0123, the bytes 01 and 23 are kept and the rest are zero; at G9, the bytes 45
    // and 67 are kept too. A seven-digit first group leaves the whole record zero. The space and
    // plus cases show that digits are checked strictly, where a strtoul-style parser would accept
    // them.
    const struct {
        const char16_t* text;
        NTSTATUS status;
        GUID guid;
    } cases[] = {
        {u"{12345678-9ABC-DEF0-0123-456789ABCDEF}trailing", STATUS_SUCCESS, full},
        {u"", STATUS_UNSUCCESSFUL, {0, 0, 0, {}}},
        {u"{1234567-9ABC-DEF0-0123-456789ABCDEF}", STATUS_UNSUCCESSFUL, {0, 0, 0, {}}},
        {u"{12345678-9ABC", STATUS_UNSUCCESSFUL, {0x12345678, 0x9ABC, 0, {}}},
        {u"{12345678-9ABC-DEF0-0123-456789ABCDEF", STATUS_UNSUCCESSFUL, full},
        {u"{12345678+9ABC-DEF0-0123-456789ABCDEF}", STATUS_UNSUCCESSFUL, {0x12345678, 0, 0, {}}},
        {u"{12345678-9ABC-DEF0-0123456789ABCDEF}", STATUS_UNSUCCESSFUL, {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23}}},
        {u"{12345678-9ABC-DEF0-0123-4567G9ABCDEF}",
         STATUS_UNSUCCESSFUL,
         {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67}}},
        {u"{ 2345678-9ABC-DEF0-0123-456789ABCDEF}", STATUS_UNSUCCESSFUL, {0, 0, 0, {}}},
        {u"{+2345678-9ABC-DEF0-0123-456789ABCDEF}", STATUS_UNSUCCESSFUL, {0, 0, 0, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        GUID guid;
        // The filler proves that fields the parser never reached are set to zero by the routine
        // and are not left over from the caller.
        std::memset(&guid, 0x5A, sizeof guid);
        EXPECT_EQ(FromText(c.text, &guid), c.status);
        EXPECT_EQ(guid, c.guid);
    }
}

// ---- Floating-point state at any level ---------------------------------------

USHORT ReadFpuControl()
{
    USHORT cw;
    asm volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
void WriteFpuControl(USHORT cw) { asm volatile("fldcw %0" : : "m"(cw)); }

TEST(FloatingPointStateTest, SaveAndRestoreAtEachLevel)
{
    const KIRQL levels[] = {PASSIVE_LEVEL, APC_LEVEL, DISPATCH_LEVEL, PROFILE_LEVEL, HIGH_LEVEL};
    const ULONG cr0 = TvReadCr0();
    for (KIRQL level : levels) {
        SCOPED_TRACE(int(level));
        KIRQL old;
        KeRaiseIrql(level, &old);
        // The caller's state: round-to-zero, single precision, and a
        // pending trap on the next floating-point instruction.
        WriteFpuControl(0x0C7F);
        TvWriteCr0(cr0 | TV_CR0_TS);

        KFLOATING_SAVE save;
        // The filler makes sure that the values checked below were really stored by the save.
        std::memset(&save, 0xEE, sizeof save);
        EXPECT_EQ(KeSaveFloatingPointState(&save), STATUS_SUCCESS);
        EXPECT_EQ(save.Image.ControlWord & 0xFFFF, 0x0C7Fu);
        EXPECT_EQ(save.Cr0, cr0 | TV_CR0_TS);
        // Floating point now works, from a freshly initialised FPU.
        EXPECT_EQ(TvReadCr0() & (TV_CR0_TS | TV_CR0_EM), 0u);
        EXPECT_EQ(ReadFpuControl(), 0x037F);
        EXPECT_TRUE(TvInterruptsEnabled());

        // Differs from both the caller's 0x0C7F and the initial 0x037F, so the check after the
        // restore cannot pass by accident.
        WriteFpuControl(0x027F);
        EXPECT_EQ(KeRestoreFloatingPointState(&save), STATUS_SUCCESS);
        EXPECT_EQ(ReadFpuControl(), 0x0C7F);
        EXPECT_EQ(TvReadCr0(), cr0 | TV_CR0_TS);
        EXPECT_TRUE(TvInterruptsEnabled());

        // Undone before the IRQL drops, so the next level starts from the same CR0 and control
        // word.
        TvWriteCr0(cr0);
        WriteFpuControl(0x037F);
        KeLowerIrql(old);
    }
}

TEST(FloatingPointStateTest, InterruptFlagIsKeptAsItWas)
{
    // A caller that already runs with interrupts disabled keeps them so.
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    TvDisableInterrupts();
    KFLOATING_SAVE save;
    // EXPECT rather than ASSERT, so that a failure still reaches the lines that enable interrupts
    // and lower the IRQL.
    EXPECT_EQ(KeSaveFloatingPointState(&save), STATUS_SUCCESS);
    EXPECT_FALSE(TvInterruptsEnabled());
    EXPECT_EQ(KeRestoreFloatingPointState(&save), STATUS_SUCCESS);
    EXPECT_FALSE(TvInterruptsEnabled());
    TvEnableInterrupts();
    KeLowerIrql(old);
}

}  // namespace

// The DMA adapter comes from the HAL whatever the device; device and driver
// keys do not exist on this system.
TEST(DeviceKeysTest, DmaAdapterFromHalAndNoDeviceKeys)
{
    DEVICE_DESCRIPTION d{};
    d.Version = DEVICE_DESCRIPTION_VERSION;
    d.Master = TRUE;
    d.ScatterGather = TRUE;
    d.Dma32BitAddresses = TRUE;
    d.DmaChannel = 0xFFFFFFFF;
    d.InterfaceType = PCIBus;
    d.DmaWidth = Width32Bits;
    d.MaximumLength = 0x10000;
    ULONG ours = 0, hal = 0;
    // A null device is enough, since the adapter depends on the description alone. The comparison
    // is between the map register counts reported by the two calls, not between adapter pointers.
    PADAPTER_OBJECT adapter = IoGetDmaAdapter(nullptr, &d, &ours);
    ASSERT_NE(adapter, nullptr);
    ASSERT_NE(HalGetAdapter(&d, &hal), nullptr);
    EXPECT_EQ(ours, hal);
    d.Version = 2;  // a description the HAL refuses is refused here too
    EXPECT_EQ(IoGetDmaAdapter(nullptr, &d, &ours), nullptr);

    HANDLE key = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(IoOpenDeviceRegistryKey(nullptr, 1, KEY_ALL_ACCESS, &key), STATUS_UNSUCCESSFUL);
}
