// Port I/O: claimed ports reach their handler byte by byte, unclaimed ports
// read 0xFF, a port is claimed once.
#include "vmmport.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

struct Device {
    std::map<DWORD, BYTE> registers;
    std::vector<DWORD> writes;
};

VOID Handler(VMHANDLE, DWORD port, BOOL write, BYTE* data, PVOID ref)
{
    auto* d = static_cast<Device*>(ref);
    if (write) {
        d->registers[port] = *data;
        d->writes.push_back(port);
    } else {
        *data = d->registers[port];
    }
}

TEST(Ports, ClaimedUnclaimedAndSplitAccesses)
{
    Device d;
    ASSERT_TRUE(Install_IO_Handler(0x220, Handler, &d));
    ASSERT_TRUE(Install_IO_Handler(0x221, Handler, &d));
    EXPECT_FALSE(Install_IO_Handler(0x220, Handler, &d)) << "claimed once";
    EXPECT_FALSE(Install_IO_Handler(0x10000, Handler, &d));

    Tv9xPortOut(0x220, 2, 0xBEEF);
    EXPECT_EQ(d.registers[0x220], 0xEF) << "low byte to the first port";
    EXPECT_EQ(d.registers[0x221], 0xBE);
    EXPECT_EQ(d.writes, (std::vector<DWORD>{0x220, 0x221}));
    EXPECT_EQ(Tv9xPortIn(0x220, 2), 0xBEEFu);
    EXPECT_EQ(Tv9xPortIn(0x221, 2), 0xFFBEu) << "0x222 is nobody's";
    EXPECT_EQ(Tv9xPortIn(0x300, 4), 0xFFFFFFFFu);
    Tv9xPortOut(0x300, 1, 0x12); // dropped

    EXPECT_TRUE(Remove_IO_Handler(0x220));
    EXPECT_TRUE(Remove_IO_Handler(0x221));
    EXPECT_FALSE(Remove_IO_Handler(0x221));
    EXPECT_EQ(Tv9xPortIn(0x220, 1), 0xFFu);
}

} // namespace
