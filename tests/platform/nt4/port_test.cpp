// Port I/O and memory-mapped registers routed to simulated devices.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "port.h"

namespace {

// A device with 16 byte-wide registers and a log of its accesses.
struct Device {
    // Address of regs[0]: a port number or a memory address, from which the callbacks work out the
    // register index.
    ULONG_PTR base;
    UCHAR regs[16] = {};
    // One entry for each read or write that reaches the device, holding its width in bytes.
    std::vector<ULONG> widths = {};
};

// Puts the value together from single registers, lowest address in the low byte. A byte outside
// regs reads as 0xEE, which differs from the 0xFF of an unclaimed port, so a wrongly routed access
// can be told from an unrouted one.
ULONG ReadRegs(PVOID context, ULONG_PTR address, ULONG width)
{
    auto* d = static_cast<Device*>(context);
    d->widths.push_back(width);
    ULONG v = 0;
    for (ULONG i = 0; i < width; ++i) {
        // An address below base wraps to a large unsigned index and fails the same bound check as
        // one past the end.
        ULONG at = static_cast<ULONG>(address - d->base + i);
        v |= ULONG{at < sizeof(d->regs) ? d->regs[at] : UCHAR(0xEE)} << (8 * i);
    }
    return v;
}

// The mirror of ReadRegs: 0x3456 written at 0x222 puts 0x56 in regs[2] and 0x34 in regs[3]. Bytes
// outside regs are dropped.
void WriteRegs(PVOID context, ULONG_PTR address, ULONG width, ULONG value)
{
    auto* d = static_cast<Device*>(context);
    d->widths.push_back(width);
    for (ULONG i = 0; i < width; ++i) {
        ULONG at = static_cast<ULONG>(address - d->base + i);
        if (at < sizeof(d->regs)) d->regs[at] = static_cast<UCHAR>(value >> (8 * i));
    }
}

// The port calls take the port number as a pointer. It is widened to pointer size before the cast.
PUCHAR P8(ULONG port) { return reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(port)); }
PUSHORT P16(ULONG port) { return reinterpret_cast<PUSHORT>(static_cast<ULONG_PTR>(port)); }
PULONG P32(ULONG port) { return reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(port)); }

TEST(Ports, UnclaimedPortsReadAllOnes)
{
    EXPECT_EQ(READ_PORT_UCHAR(P8(0x388)), 0xFF);
    EXPECT_EQ(READ_PORT_USHORT(P16(0x388)), 0xFFFF);
    EXPECT_EQ(READ_PORT_ULONG(P32(0x388)), 0xFFFFFFFFu);
    WRITE_PORT_UCHAR(P8(0x388), 1);  // dropped
}

TEST(Ports, ClaimedRangesReachTheirDevice)
{
    Device d{0x220};
    ASSERT_EQ(TvHalClaimPorts(0x220, 16, ReadRegs, WriteRegs, &d), STATUS_SUCCESS);
    WRITE_PORT_UCHAR(P8(0x220), 0x12);
    WRITE_PORT_USHORT(P16(0x222), 0x3456);
    // Covers 0x22C to 0x22F, the last four ports, so the high byte 0x89 lands in the last one.
    WRITE_PORT_ULONG(P32(0x22C), 0x89ABCDEF);
    EXPECT_EQ(READ_PORT_UCHAR(P8(0x220)), 0x12);
    EXPECT_EQ(READ_PORT_USHORT(P16(0x222)), 0x3456);
    EXPECT_EQ(READ_PORT_UCHAR(P8(0x223)), 0x34);
    EXPECT_EQ(READ_PORT_ULONG(P32(0x22C)), 0x89ABCDEFu);
    EXPECT_EQ(READ_PORT_UCHAR(P8(0x22F)), 0x89) << "the last port of the range";
    EXPECT_EQ(READ_PORT_UCHAR(P8(0x230)), 0xFF) << "one past the range";
    EXPECT_EQ(READ_PORT_UCHAR(P8(0x21F)), 0xFF) << "one before it";
    // Three writes, then five reads. The reads at 0x230 and 0x21F are missing because they did not
    // reach the device.
    EXPECT_EQ(d.widths, (std::vector<ULONG>{1, 2, 4, 1, 2, 1, 4, 1}));

    // The refused overlaps touch the claimed range at its last port, touch it at its first port,
    // and enclose it. 0xFFF0 with a count of 0x11 ends at 0x10000, one past the highest port. The
    // two ranges that succeed stay claimed until they are released below.
    struct Case {
        ULONG first, count;
        NTSTATUS status;
    } cases[] = {
        {0x22F, 2, STATUS_CONFLICTING_ADDRESSES},
        {0x210, 0x11, STATUS_CONFLICTING_ADDRESSES},
        {0x200, 0x100, STATUS_CONFLICTING_ADDRESSES},
        {0x210, 0x10, STATUS_SUCCESS},  // right below
        {0x230, 1, STATUS_SUCCESS},     // right above
        {0x300, 0, STATUS_INVALID_PARAMETER},
        {0xFFF0, 0x11, STATUS_INVALID_PARAMETER},
        {0x10000, 1, STATUS_INVALID_PARAMETER},
    };
    Device other{0};
    for (const Case& c : cases) {
        EXPECT_EQ(TvHalClaimPorts(c.first, c.count, ReadRegs, WriteRegs, &other), c.status) << c.first;
    }
    // A range is released by its first port, and a second release finds nothing.
    EXPECT_EQ(TvHalReleasePorts(0x210), STATUS_SUCCESS);
    EXPECT_EQ(TvHalReleasePorts(0x230), STATUS_SUCCESS);
    EXPECT_EQ(TvHalReleasePorts(0x220), STATUS_SUCCESS);
    EXPECT_EQ(TvHalReleasePorts(0x220), STATUS_NOT_FOUND);
    EXPECT_EQ(READ_PORT_UCHAR(P8(0x220)), 0xFF) << "released ports are unclaimed again";
}

TEST(Registers, ClaimedOrPlainMemory)
{
    alignas(4) UCHAR memory[32] = {};
    WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(memory), 0x11223344);
    EXPECT_EQ(std::memcmp(memory, "\x44\x33\x22\x11", 4), 0) << "unclaimed registers are memory";
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<PUSHORT>(memory + 2)), 0x1122);

    // Claims the upper half of the array; the lower half stays plain memory.
    Device d{reinterpret_cast<ULONG_PTR>(memory + 16)};
    ASSERT_EQ(TvHalClaimRegisters(memory + 16, 16, ReadRegs, WriteRegs, &d), STATUS_SUCCESS);
    WRITE_REGISTER_UCHAR(memory + 17, 0x7F);
    EXPECT_EQ(memory[17], 0) << "a claimed register is the device's, not memory";
    EXPECT_EQ(d.regs[1], 0x7F);
    EXPECT_EQ(READ_REGISTER_UCHAR(memory + 17), 0x7F);
    // Released before the array and the device go out of scope, since the claim refers to both.
    EXPECT_EQ(TvHalReleaseRegisters(memory + 16), STATUS_SUCCESS);
}

}  // namespace
