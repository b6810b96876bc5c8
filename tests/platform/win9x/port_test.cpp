// Port trapping: claimed ports reach their handler with the access's type,
// byte handlers pass wider and string accesses to Simulate_IO, trapping is
// turned off and on per VM, and ports nobody serves read 0xFF.
#include "vmmport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace {

using Log = std::vector<std::pair<DWORD, DWORD>>;  // (port, I/O type) as the handlers saw them

struct Card {
    std::map<DWORD, BYTE> registers;
    Log log;
};

// Serves bytes and lets the VMM split everything else, as a byte-only VxD does.
VOID ByteHandler(VMHANDLE vm, DWORD port, DWORD type, DWORD* data, PVOID ref)
{
    auto* card = static_cast<Card*>(ref);
    card->log.push_back({port, type});
    if (type & (WORD_IO | DWORD_IO | STRING_IO)) {
        EXPECT_TRUE(Simulate_IO(vm, port, type, data));
        return;
    }
    if (type & OUTPUT)
        card->registers[port] = BYTE(*data);
    else
        *data = (*data & ~0xFFUL) | card->registers[port];
}

// Answers word inputs itself.
VOID WordHandler(VMHANDLE vm, DWORD port, DWORD type, DWORD* data, PVOID ref)
{
    static_cast<Card*>(ref)->log.push_back({port, type});
    if (type == WORD_INPUT)
        *data = 0x1234;
    else
        Simulate_IO(vm, port, type, data);
}

class PortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Tv9xResetVM();
        a = Tv9xCreateVM();
        b = Tv9xCreateVM();
        ASSERT_TRUE(Install_IO_Handler(0x220, ByteHandler, &card));
        ASSERT_TRUE(Install_IO_Handler(0x221, ByteHandler, &card));
        ASSERT_TRUE(Install_IO_Handler(0x330, WordHandler, &card));
    }
    void TearDown() override
    {
        for (DWORD port : {0x220, 0x221, 0x330}) Remove_IO_Handler(port);
        Tv9xResetVM();
    }
    BYTE* Memory(VMHANDLE vm, DWORD linear, DWORD n) { return static_cast<BYTE*>(Tv9xGuestPointer(vm, linear, n)); }

    Card card;
    VMHANDLE a = 0, b = 0;
};

TEST_F(PortTest, ClaimsAreUniqueAndChecked)
{
    EXPECT_FALSE(Install_IO_Handler(0x220, ByteHandler, &card)) << "claimed once";
    EXPECT_FALSE(Install_IO_Handler(0x10000, ByteHandler, &card));
    EXPECT_FALSE(Install_IO_Handler(0x240, nullptr, &card));
    EXPECT_FALSE(Remove_IO_Handler(0x240));
    EXPECT_FALSE(Enable_Local_Trapping(a, 0x240)) << "nobody claims it";
    EXPECT_FALSE(Disable_Local_Trapping(reinterpret_cast<VMHANDLE>(&card), 0x220)) << "not a VM";
}

TEST_F(PortTest, AccessesReachTheirHandlersByte)
{
    struct Case {
        DWORD port, type, value;
        DWORD read;  // what an input returns
        Log log;
    } const cases[] = {
        {0x220, BYTE_OUTPUT, 0x5A, 0, {{0x220, BYTE_OUTPUT}}},
        {0x220, BYTE_INPUT, 0, 0x5A, {{0x220, BYTE_INPUT}}},
        // A word to a byte handler: Simulate_IO sends the low byte to the
        // first port and the high byte to the next.
        {0x220, WORD_OUTPUT, 0xBEEF, 0, {{0x220, WORD_OUTPUT}, {0x220, BYTE_OUTPUT}, {0x221, BYTE_OUTPUT}}},
        {0x220, WORD_INPUT, 0, 0xBEEF, {{0x220, WORD_INPUT}, {0x220, BYTE_INPUT}, {0x221, BYTE_INPUT}}},
        // 0x222 is nobody's: its byte reads 0xFF.
        {0x221, WORD_INPUT, 0, 0xFFBE, {{0x221, WORD_INPUT}, {0x221, BYTE_INPUT}}},
        // The first port is nobody's; the access is split and 0x220 still hears its byte.
        {0x21F, WORD_INPUT, 0, 0xEFFF, {{0x220, BYTE_INPUT}}},
        {0x21F, DWORD_INPUT, 0, 0xFFBEEFFF, {{0x220, BYTE_INPUT}, {0x221, BYTE_INPUT}}},
        {0x300, DWORD_INPUT, 0, 0xFFFFFFFF, {}},
        {0x300, BYTE_OUTPUT, 0x12, 0, {}},
        // A handler that serves words gets the word whole.
        {0x330, WORD_INPUT, 0, 0x1234, {{0x330, WORD_INPUT}}},
        {0x330, BYTE_INPUT, 0, 0xFF, {{0x330, BYTE_INPUT}}},
    };
    for (const Case& c : cases) {
        card.log.clear();
        EXPECT_EQ(Tv9xVMPortIo(a, c.port, c.type, c.value), c.read) << std::hex << c.port << " " << c.type;
        EXPECT_EQ(card.log, c.log) << std::hex << c.port << " " << c.type;
    }
    // The current VM's accesses take the same way.
    ASSERT_TRUE(Tv9xSetCurrentVM(a));
    EXPECT_EQ(Tv9xPortIn(0x220, 2), 0xBEEFu);
    Tv9xPortOut(0x220, 1, 0x77);
    EXPECT_EQ(card.registers[0x220], 0x77);
}

TEST_F(PortTest, StringAccessesMoveThroughTheVMsMemory)
{
    // OUTSB of three bytes: the handler gets the string, then each byte.
    std::memcpy(Memory(a, 0x1000, 3), "abc", 3);
    ASSERT_TRUE(Tv9xVMPortString(a, 0x220, BYTE_OUTPUT, 0x1000, 3));
    EXPECT_EQ(card.log, (Log{{0x220, STRING_IO | REP_IO | BYTE_OUTPUT},
                             {0x220, BYTE_OUTPUT},
                             {0x220, BYTE_OUTPUT},
                             {0x220, BYTE_OUTPUT}}));
    EXPECT_EQ(card.registers[0x220], 'c');

    // INSW of two words, each split into the bytes of 0x220 and 0x221.
    card.registers[0x220] = 0x11;
    card.registers[0x221] = 0x22;
    card.log.clear();
    ASSERT_TRUE(Tv9xVMPortString(a, 0x220, WORD_INPUT, 0x2000, 2));
    EXPECT_EQ(card.log.size(), 1u + 2 * 3);
    const BYTE words[] = {0x11, 0x22, 0x11, 0x22};
    EXPECT_EQ(std::memcmp(Memory(a, 0x2000, 4), words, 4), 0);

    // Downwards, from the last element; the other VM's memory is untouched.
    std::memcpy(Memory(a, 0x3000, 3), "xyz", 3);
    card.log.clear();
    ASSERT_TRUE(Tv9xVMPortString(a, 0x220, BYTE_OUTPUT | REVERSE_IO, 0x3002, 3));
    EXPECT_EQ(card.registers[0x220], 'x');
    EXPECT_EQ(Memory(b, 0x2000, 1)[0], 0);

    // A string to nobody's port: inputs fill with 0xFF.
    ASSERT_TRUE(Tv9xVMPortString(a, 0x300, BYTE_INPUT, 0x4000, 2));
    EXPECT_EQ(Memory(a, 0x4000, 2)[1], 0xFF);

    // Strings that leave the VM's memory move nothing.
    card.log.clear();
    EXPECT_FALSE(Tv9xVMPortString(a, 0x220, WORD_OUTPUT, TV9X_V86_SPACE - 2, 2));
    EXPECT_FALSE(Tv9xVMPortString(a, 0x220, BYTE_OUTPUT | REVERSE_IO, 1, 3));
    EXPECT_FALSE(Tv9xVMPortString(a, 0x220, DWORD_OUTPUT, 0, 0x40000000));
    EXPECT_TRUE(card.log.empty());
    // Simulate_IO itself stops at the first element outside.
    TV9X_STRING_IO edge = {TV9X_V86_SPACE - 1, 3};
    EXPECT_FALSE(Simulate_IO(a, 0x220, STRING_IO | REP_IO | BYTE_OUTPUT, reinterpret_cast<DWORD*>(&edge)));
    EXPECT_EQ(card.log.size(), 1u) << "the element inside was written";
}

TEST_F(PortTest, LocalTrappingPerVM)
{
    Tv9xVMPortIo(a, 0x220, BYTE_OUTPUT, 0x42);
    ASSERT_TRUE(Disable_Local_Trapping(b, 0x220));
    card.log.clear();
    // B reaches the machine's port itself; A is still trapped.
    EXPECT_EQ(Tv9xVMPortIo(b, 0x220, BYTE_INPUT, 0), 0xFFu);
    Tv9xVMPortIo(b, 0x220, BYTE_OUTPUT, 0x99);
    EXPECT_TRUE(card.log.empty());
    EXPECT_EQ(Tv9xVMPortIo(a, 0x220, BYTE_INPUT, 0), 0x42u);
    // A word from B: 0x220 is the machine's, 0x221 still the handler's.
    card.registers[0x221] = 0x07;
    card.log.clear();
    EXPECT_EQ(Tv9xVMPortIo(b, 0x220, WORD_INPUT, 0), 0x07FFu);
    EXPECT_EQ(card.log, (Log{{0x221, BYTE_INPUT}}));

    ASSERT_TRUE(Enable_Local_Trapping(b, 0x220));
    EXPECT_EQ(Tv9xVMPortIo(b, 0x220, BYTE_INPUT, 0), 0x42u);

    // A new claim of a port traps it in every VM again, and a destroyed VM
    // leaves nothing behind.
    ASSERT_TRUE(Disable_Local_Trapping(b, 0x220));
    ASSERT_TRUE(Remove_IO_Handler(0x220));
    ASSERT_TRUE(Install_IO_Handler(0x220, ByteHandler, &card));
    EXPECT_EQ(Tv9xVMPortIo(b, 0x220, BYTE_INPUT, 0), 0x42u);
    ASSERT_TRUE(Disable_Local_Trapping(b, 0x221));
    ASSERT_TRUE(Tv9xDestroyVM(b));
    EXPECT_FALSE(Enable_Local_Trapping(b, 0x221));
    card.log.clear();
    EXPECT_EQ(Tv9xVMPortIo(b, 0x220, BYTE_INPUT, 0), 0u) << "no access from a VM that is gone";
    EXPECT_TRUE(card.log.empty());
}

}  // namespace
