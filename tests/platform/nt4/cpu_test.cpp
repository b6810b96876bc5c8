// Privileged processor state: CR0, the interrupt flag, the FPU image.
#include "ntkern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

USHORT ReadControlWord()
{
    USHORT cw;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw));
    return cw;
}

void WriteControlWord(USHORT cw) { __asm__ __volatile__("fldcw %0" : : "m"(cw)); }

TEST(Cr0, OnlyTheFpuBitsChangeAndEachThreadHasItsOwn)
{
    EXPECT_EQ(0x80010033UL, TvReadCr0());
    struct Case {
        ULONG written;
        ULONG read;
    };
    const Case cases[] = {
        {0x8001003BUL, 0x8001003BUL},                 // TS set
        {0x80010037UL, 0x80010037UL},                 // EM set
        {0x80010031UL, 0x80010031UL},                 // MP clear
        {0x8001003BUL & 0xFFFFFFF3UL, 0x80010033UL},  // TS and EM cleared
        {0x00000000UL, 0x80010031UL},                 // other bits stay
        {0xFFFFFFFFUL, 0x8001003FUL},
    };
    for (const Case& c : cases) {
        TvWriteCr0(c.written);
        EXPECT_EQ(c.read, TvReadCr0()) << std::hex << c.written;
    }
    ULONG other = 0;
    std::thread([&] { other = TvReadCr0(); }).join();
    EXPECT_EQ(0x80010033UL, other);
    TvWriteCr0(TV_CR0_DEFAULT);
}

TEST(InterruptFlag, CliStiAndFlagsPerThread)
{
    EXPECT_TRUE(TvInterruptsEnabled());
    const ULONG flags = TvReadEflags();
    EXPECT_EQ(0x202UL, flags);
    TvDisableInterrupts();
    EXPECT_FALSE(TvInterruptsEnabled());
    EXPECT_EQ(0x002UL, TvReadEflags());
    BOOLEAN other = FALSE;
    std::thread([&] { other = TvInterruptsEnabled(); }).join();
    EXPECT_TRUE(other);
    TvWriteEflags(flags);  // popfd restores the saved flag
    EXPECT_TRUE(TvInterruptsEnabled());
    TvDisableInterrupts();
    TvEnableInterrupts();
    EXPECT_TRUE(TvInterruptsEnabled());
}

// FNSAVE stores the real x87 state and reinitialises the FPU; FRSTOR brings
// the state back. Control word 0x037F is the state after FNINIT.
TEST(FpuImage, SaveReinitialisesAndRestoreBringsBack)
{
    const USHORT original = ReadControlWord();
    const USHORT custom = 0x0C7F;  // round toward zero, all exceptions masked
    WriteControlWord(custom);
    volatile double keep = 2.5;
    double loaded = keep;
    __asm__ __volatile__("fldl %0" : : "m"(loaded));  // one register in use

    UCHAR area[108 + 4];
    std::memset(area, 0xEE, sizeof area);
    TvFnsave(area + 1);  // any alignment
    EXPECT_EQ(0xEE, area[0]);
    EXPECT_EQ(0xEE, area[109]);  // exactly 108 bytes written

    FNSAVE_FORMAT image;
    std::memcpy(&image, area + 1, sizeof image);
    EXPECT_EQ(custom, image.ControlWord & 0xFFFF);
    EXPECT_NE(0xFFFFu, image.TagWord & 0xFFFF);  // a register was in use
    double top;
    long double ext;
    std::memcpy(&ext, image.RegisterArea, 10);
    top = double(ext);
    EXPECT_EQ(2.5, top);
    EXPECT_EQ(0x037F, ReadControlWord());  // reinitialised

    TvFrstor(area + 1);
    EXPECT_EQ(custom, ReadControlWord());
    double popped;
    __asm__ __volatile__("fstpl %0" : "=m"(popped));
    EXPECT_EQ(2.5, popped);
    WriteControlWord(original);
}

TEST(FpuImage, MxcsrRoundTrip)
{
    const ULONG original = TvReadMxcsr();
    EXPECT_EQ(0x1F80UL, original & 0xFFC0);  // masked, round to nearest
    TvWriteMxcsr(0x7F80);                    // round toward zero
    EXPECT_EQ(0x7F80UL, TvReadMxcsr() & 0xFFC0);
    volatile float a = 1.0f, b = 3.0f;
    volatile float q = a / b;
    TvWriteMxcsr(original);
    const float nearest = a / b;
    EXPECT_LT(q, nearest);  // truncated quotient is one unit lower
}

}  // namespace
