// PCI configuration space: reads by the bus rules, the bits a device lets
// software write, BAR sizing, slot resources and the description text.
// Offsets and the sizing rule are those of the published PCI configuration-space layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "expool.h"
#include "hal.h"

namespace {

// Runs the HAL's PCI configuration calls against a small machine described in text. The Pci
// fixture resets the shared PCI state and loads that text before each of its tests, so a write
// made in one does not reach the next. Read and Write address function 0:10.0 and check the
// returned byte count, while the other slots are reached by calling the HAL directly. The PciText
// tests need no fixture, as they exercise the loader itself.
const char kMachine[] = R"(# a card with two functions and one function on bus 2
[0:10.0]
vendor = 0x7A1E
device = 0x0B72
revision = 0x03
class = 0x040100          ; multimedia audio
subsystem_vendor = 0x7A1F
subsystem = 0x0021
interrupt_line = 11
interrupt_pin = 1
bar0 = io 0xE000 0x40
bar1 = mem 0xF4000000 0x1000
word@0x50 = 0x1234

[0:10.1]
vendor = 0x7A1E
device = 0x0B73
class = 0x098000
bar0 = io 0xE100 0x8

[2:0.1]
vendor = 0x7A1E
device = 0x0B74
)";

// Packs the slot number as the HAL takes it: device in bits 0-4, function from bit 5 up. Slot(10,
// 1) is 10 | 32 = 42.
ULONG Slot(ULONG device, ULONG function) { return device | (function << 5); }

// Joins width bytes, lowest address first, so the expected values do not depend on the host's byte
// order. Each byte is widened to ULONG before its shift; width must not exceed 4.
ULONG Le(const UCHAR* p, int width)
{
    ULONG v = 0;
    for (int i = 0; i < width; ++i) v |= ULONG{p[i]} << (8 * i);
    return v;
}

class Pci : public ::testing::Test {
protected:
    void SetUp() override
    {
        TvHalPciReset();
        std::string error;
        // The length leaves out the terminating NUL, and the parser's own message is shown if the
        // load fails.
        ASSERT_EQ(TvHalPciLoadText(kMachine, sizeof(kMachine) - 1, &error), STATUS_SUCCESS) << error;
    }
    ULONG Read(ULONG offset, int width)
    {
        // Zeroed first, so a short read gives zeros beside the failed count instead of stray stack
        // bytes.
        UCHAR b[4] = {};
        EXPECT_EQ(HalGetBusDataByOffset(PCIConfiguration, 0, Slot(10, 0), b, offset, width), ULONG(width));
        return Le(b, width);
    }
    void Write(ULONG offset, int width, ULONG value)
    {
        UCHAR b[4];
        // Splits the value low byte first, the reverse of Le.
        for (int i = 0; i < width; ++i) b[i] = static_cast<UCHAR>(value >> (8 * i));
        EXPECT_EQ(HalSetBusDataByOffset(PCIConfiguration, 0, Slot(10, 0), b, offset, width), ULONG(width));
    }
};

TEST_F(Pci, HeaderBytesAtTheirOffsets)
{
    // One read of the whole 256-byte space, then each field is picked out of the copy. The
    // expected values include bits the text does not spell out: the header type is 0x80 because
    // 0:10.1 makes the card multifunction, and bar0 reads 0xE001 because bit 0 marks an I/O BAR.
    UCHAR raw[256];
    ASSERT_EQ(HalGetBusData(PCIConfiguration, 0, Slot(10, 0), raw, sizeof(raw)), 256u);
    struct Field {
        ULONG offset;
        int width;
        ULONG value;
    } fields[] = {
        {0x00, 2, 0x7A1E}, {0x02, 2, 0x0B72},     {0x08, 1, 0x03},   {0x09, 3, 0x040100}, {0x0E, 1, 0x80},
        {0x10, 4, 0xE001}, {0x14, 4, 0xF4000000}, {0x18, 4, 0},      {0x2C, 2, 0x7A1F},   {0x2E, 2, 0x0021},
        {0x3C, 1, 11},     {0x3D, 1, 1},          {0x50, 2, 0x1234},
    };
    for (const Field& f : fields) {
        EXPECT_EQ(Le(raw + f.offset, f.width), f.value) << "offset " << f.offset;
    }
    // Reads two of the same bytes through the structure, which ties its member offsets to the raw
    // ones checked above.
    auto* config = reinterpret_cast<PCI_COMMON_CONFIG*>(raw);
    EXPECT_EQ(config->u.type0.SubSystemID, 0x0021);
    EXPECT_EQ(config->u.type0.InterruptLine, 11);
}

TEST_F(Pci, ReadsFollowTheBusRules)
{
    UCHAR b[256];
    // An empty slot on an existing bus answers a read at offset 0 with 2 bytes of invalid vendor
    // id, whatever length was asked for; a bus that does not exist answers 0 bytes. A read that
    // crosses the end is shortened: from 250, 256 - 250 = 6 bytes come back.
    struct Case {
        ULONG bus, slot, offset, length, result;
        ULONG vendor;  // the vendor id word after the read, when 2 bytes or more came back
    } cases[] = {
        {0, Slot(10, 1), 0, 256, 256, 0x7A1E},
        {0, Slot(11, 0), 0, 256, 2, PCI_INVALID_VENDORID},  // empty slot
        {0, Slot(10, 2), 0, 64, 2, PCI_INVALID_VENDORID},   // no such function
        {1, Slot(0, 0), 0, 64, 2, PCI_INVALID_VENDORID},    // bus 1 exists below bus 2
        {2, Slot(0, 1), 0, 64, 64, 0x7A1E},
        {3, Slot(0, 0), 0, 64, 0, 0},     // no bus 3
        {0, Slot(11, 0), 4, 4, 0, 0},     // empty slot past offset 0
        {0, Slot(10, 0), 250, 10, 6, 0},  // cut at the end of the space
        {0, Slot(10, 0), 256, 4, 0, 0},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so a vendor id left by the previous read cannot satisfy the check
        // below.
        std::memset(b, 0, sizeof(b));
        EXPECT_EQ(HalGetBusDataByOffset(PCIConfiguration, c.bus, c.slot, b, c.offset, c.length), c.result)
            << "bus " << c.bus << " slot " << c.slot << " offset " << c.offset;
        // Zero marks the rows where nothing came back or the read did not start at the vendor id.
        if (c.vendor != 0) {
            EXPECT_EQ(Le(b, 2), c.vendor);
        }
    }
    EXPECT_EQ(HalGetBusData(Cmos, 0, 0, b, 16), 0u) << "only PCI data exists";
    EXPECT_EQ(HalSetBusDataByOffset(PCIConfiguration, 0, Slot(11, 0), b, 0x3C, 1), 0u) << "an empty slot takes nothing";
}

TEST_F(Pci, WritesChangeOnlyWritableBits)
{
    // The rows run on one loaded machine without a reset, so each uses its own bytes. The command
    // register keeps 0x0557 of 0xFFFF, that is bits 0, 1, 2, 4, 6, 8 and 10. Read-only fields must
    // still accept the write and report its full width, as Write checks.
    struct Case {
        const char* what;
        ULONG offset;
        int width;
        ULONG written;
        ULONG readBack;
    } cases[] = {
        {"vendor id", 0x00, 2, 0xFFFF, 0x7A1E},
        {"class code", 0x09, 3, 0, 0x040100},
        {"command", 0x04, 2, 0xFFFF, 0x0557},
        {"status (write 1 to clear)", 0x06, 2, 0xFFFF, 0},
        {"header type", 0x0E, 1, 0, 0x80},
        {"cache line size", 0x0C, 1, 0x08, 0x08},
        {"unimplemented BAR", 0x18, 4, 0xFFFFFFFF, 0},
        {"expansion ROM", 0x30, 4, 0xFFFFFFFF, 0},
        {"subsystem id", 0x2E, 2, 0, 0x0021},
        {"interrupt line", 0x3C, 1, 5, 5},
        {"interrupt pin", 0x3D, 1, 3, 1},
        {"device register", 0x50, 2, 0xBEEF, 0xBEEF},
    };
    for (const Case& c : cases) {
        Write(c.offset, c.width, c.written);
        EXPECT_EQ(Read(c.offset, c.width), c.readBack) << c.what;
    }
}

TEST_F(Pci, BarSizing)
{
    // A BAR written with all ones keeps only its address bits at or above its size. For the
    // 0x40-byte I/O BAR that reads 0xFFFFFFC1; masking the type bits gives 0xFFFFFFC0, whose
    // complement plus one is 0x40.
    struct Case {
        ULONG offset;
        ULONG sized;  // read back after writing all ones
        ULONG size;   // the size it gives: ~(value & address mask) + 1
        ULONG restore;
    } cases[] = {
        {0x10, 0xFFFFFFC1, 0x40, 0xE000},
        {0x14, 0xFFFFF000, 0x1000, 0xF4000000},
    };
    for (const Case& c : cases) {
        Write(c.offset, 4, 0xFFFFFFFF);
        ULONG v = Read(c.offset, 4);
        EXPECT_EQ(v, c.sized);
        // Bit 0 tells the two kinds apart: an I/O BAR has two low bits that are not address, a
        // memory BAR four.
        ULONG mask = (v & 1) ? 0xFFFFFFFC : 0xFFFFFFF0;
        EXPECT_EQ(~(v & mask) + 1, c.size);
        // Puts the base back, since sizing has overwritten it.
        Write(c.offset, 4, c.restore);
        EXPECT_EQ(Read(c.offset, 4) & mask, c.restore);
    }
    // 0xE012 sets bits 1 and 4, both below 0x40, so they are dropped. Bit 0 was written as 0 and
    // still reads 1.
    Write(0x10, 4, 0xE012);  // bits below the size are not writable
    EXPECT_EQ(Read(0x10, 4), 0xE001u);
}

TEST_F(Pci, SlotResourcesFromTheBarsAndTheInterrupt)
{
    PCM_RESOURCE_LIST list = nullptr;
    ASSERT_EQ(HalAssignSlotResources(nullptr, nullptr, nullptr, nullptr, PCIBus, 0, Slot(10, 0), &list),
              STATUS_SUCCESS);
    ASSERT_NE(list, nullptr);
    // Raw layout: count, interface type, bus number, version and revision,
    // partial count, then 16-byte partial descriptors from offset 20.
    auto* raw = reinterpret_cast<const UCHAR*>(list);
    EXPECT_EQ(Le(raw + 0, 4), 1u);
    EXPECT_EQ(Le(raw + 4, 4), ULONG(PCIBus));
    EXPECT_EQ(Le(raw + 8, 4), 0u);
    // Two BARs and one interrupt; the BARs missing from the text add no descriptor.
    EXPECT_EQ(Le(raw + 16, 4), 3u);
    struct Descriptor {
        UCHAR type, share;
        USHORT flags;
        ULONG a, b, c;
    } expected[] = {
        {CmResourceTypePort, CmResourceShareDeviceExclusive, CM_RESOURCE_PORT_IO, 0xE000, 0, 0x40},
        {CmResourceTypeMemory, CmResourceShareDeviceExclusive, CM_RESOURCE_MEMORY_READ_WRITE, 0xF4000000, 0, 0x1000},
        {CmResourceTypeInterrupt, CmResourceShareShared, CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE, 11, 11, 0xFFFFFFFF},
    };
    for (int i = 0; i < 3; ++i) {
        // Type and share take a byte each, flags two, then come three ULONGs. For ports and memory
        // these are the start's low and high halves and the length; for the interrupt they are
        // level, vector and affinity. The third descriptor starts at 20 + 32 = 52.
        const UCHAR* d = raw + 20 + 16 * i;
        EXPECT_EQ(d[0], expected[i].type) << i;
        EXPECT_EQ(d[1], expected[i].share) << i;
        EXPECT_EQ(Le(d + 2, 2), expected[i].flags) << i;
        EXPECT_EQ(Le(d + 4, 4), expected[i].a) << i;
        EXPECT_EQ(Le(d + 8, 4), expected[i].b) << i;
        EXPECT_EQ(Le(d + 12, 4), expected[i].c) << i;
    }
    // The caller owns the returned list and frees it to pool.
    ExFreePool(list);
    // Assigning the resources also sets bits 0 and 1 of the command register.
    EXPECT_EQ(Read(0x04, 2) & 3, 3u) << "I/O and memory decoding enabled";
    // Device 12 is not in the machine. The variable still holds the freed pointer here, so the
    // null check below shows that a failed call overwrites it.
    EXPECT_EQ(HalAssignSlotResources(nullptr, nullptr, nullptr, nullptr, PCIBus, 0, Slot(12, 0), &list),
              STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(list, nullptr);
}

TEST_F(Pci, BusAddressTranslation)
{
    // Space 1 is I/O and 0 is memory. A translation succeeds only for a bus the machine has, and
    // an I/O address must fit in 16 bits, so 0x10000 is refused.
    struct Case {
        INTERFACE_TYPE type;
        ULONG bus;
        LONGLONG address;
        ULONG space;
        BOOLEAN ok;
    } cases[] = {
        {PCIBus, 0, 0xE000, 1, TRUE},   {PCIBus, 0, 0xF4000000, 0, TRUE}, {PCIBus, 2, 0xE000, 1, TRUE},
        {PCIBus, 3, 0xE000, 1, FALSE},  {Isa, 0, 0x220, 1, TRUE},         {Isa, 1, 0x220, 1, FALSE},
        {PCIBus, 0, 0x10000, 1, FALSE}, {VMEBus, 0, 0, 0, FALSE},
    };
    for (const Case& c : cases) {
        PHYSICAL_ADDRESS in, out{};
        in.QuadPart = c.address;
        // A copy, because the call takes the space by pointer and may change it. Successful cases
        // expect address and space unchanged.
        ULONG space = c.space;
        EXPECT_EQ(HalTranslateBusAddress(c.type, c.bus, in, &space, &out), c.ok) << c.type << ":" << c.address;
        if (c.ok) {
            EXPECT_EQ(out.QuadPart, c.address);
            EXPECT_EQ(space, c.space);
        }
    }
}

TEST(PciText, ErrorsNameTheLine)
{
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"vendor = 1\n", "line 1: a key before the first function"},
        {"[0:32.0]\n", "line 1: a function is [bus:device.function]"},
        {"[0:1.0]\nvendor = 0x10000\n", "line 2: bad value for vendor"},
        {"[0:1.0]\nbar0 = io 0xE000 0x30\n",
         "line 2: a BAR's size is a power of two (io at least 4, mem at least 16) "
         "and its base a multiple of it"},
        {"[0:1.0]\nbar0 = io 0xE010 0x40\n",
         "line 2: a BAR's size is a power of two (io at least 4, mem at least 16) "
         "and its base a multiple of it"},
        {"[0:1.0]\nbar6 = io 0 4\n", "line 2: unknown key"},
        {"[0:1.0]\nbyte@0x20 = 1\n", "line 2: a register is byte|word|dword@offset (0x40-0xFF, aligned) = value"},
        {"[0:1.0]\n\ncolour\n", "line 3: expected key = value"},
        {"[0:1.0]\ndevice = 2\n", "a function has no vendor id"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(TvHalPciLoadText(c.text, std::strlen(c.text), &error), STATUS_INVALID_PARAMETER) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(PciText, TheDefaultMachineLoads)
{
    const char* source = std::getenv("TV_SOURCE_DIR");
    // Stops here if the variable is unset, before a string is built from the null pointer.
    ASSERT_NE(source, nullptr);
    TvHalPciReset();
    std::string error;
    ASSERT_EQ(TvHalPciLoadFile((std::string(source) + "/machines/default/devices.pci").c_str(), &error), STATUS_SUCCESS)
        << error;
}

}  // namespace
