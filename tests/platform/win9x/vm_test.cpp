// VMs and their guest memory, the interrupt flag, the init state, the
// global V86 data area and selectors.
#include "vmm.h"

#include <gtest/gtest.h>

namespace {

// Checks the VM layer through its calls alone, mostly on the system VM, with a second VM created
// where isolation matters. Both hooks reset the state, because the tests leave area allocations
// and a completed init phase behind, and the allocation figures count on an empty area at the
// start.
class VmTest : public ::testing::Test {
protected:
    void SetUp() override { Tv9xResetVM(); }
    void TearDown() override { Tv9xResetVM(); }
};

TEST_F(VmTest, GuestPointerChecksTheWholeRange)
{
    struct Case {
        const char* Name;
        DWORD Linear;
        DWORD Length;
        bool Valid;
    };
    // Two rows wrap in 32 bits: 0xFFFFFFF0 + 0x20 ends at 0x10, and 0x100 + 0xFFFFFFFF at 0xFF, so
    // a check of the end alone would pass them. The V86 area is valid as one whole range, but a
    // range that crosses either edge is refused.
    const Case cases[] = {
        {"first byte", 0, 1, true},
        {"last byte of the HMA", TV9X_V86_SPACE - 1, 1, true},
        {"one past the end", TV9X_V86_SPACE - 1, 2, false},
        {"wraps the address space", 0xFFFFFFF0UL, 0x20, false},
        {"length that wraps", 0x100, 0xFFFFFFFFUL, false},
        {"below the V86 area into it", TV9X_V86_AREA_BASE - 4, 8, false},
        {"inside the V86 area", TV9X_V86_AREA_BASE, TV9X_V86_AREA_SIZE, true},
        {"out of the V86 area", TV9X_V86_AREA_BASE + TV9X_V86_AREA_SIZE - 4, 8, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Tv9xGuestPointer(Get_Sys_VM_Handle(), c.Linear, c.Length) != nullptr, c.Valid) << c.Name;
}

TEST_F(VmTest, EachVmHasItsOwnMemoryButSharesTheV86Area)
{
    VMHANDLE sys = Get_Sys_VM_Handle();
    VMHANDLE dos = Tv9xCreateVM();
    ASSERT_NE(dos, nullptr);
    EXPECT_TRUE(Test_VM_Handle(dos));
    *static_cast<BYTE*>(Tv9xGuestPointer(sys, 0x500, 1)) = 0x5A;
    EXPECT_EQ(*static_cast<BYTE*>(Tv9xGuestPointer(dos, 0x500, 1)), 0);

    const DWORD area = _Allocate_Global_V86_Data_Area(4096, 0x200);
    ASSERT_NE(area, 0u);
    EXPECT_EQ(area % 16, 0u);
    *static_cast<BYTE*>(Tv9xGuestPointer(sys, area, 1)) = 0xA5;
    EXPECT_EQ(*static_cast<BYTE*>(Tv9xGuestPointer(dos, area, 1)), 0xA5);

    // Made current first, so that destroying it must also move the current VM back to the system
    // VM.
    ASSERT_TRUE(Tv9xSetCurrentVM(dos));
    EXPECT_EQ(Get_Cur_VM_Handle(), dos);
    EXPECT_TRUE(Tv9xDestroyVM(dos));
    EXPECT_FALSE(Test_VM_Handle(dos));
    EXPECT_EQ(Get_Cur_VM_Handle(), sys);
    EXPECT_EQ(Tv9xGuestPointer(dos, 0, 1), nullptr);
    EXPECT_FALSE(Tv9xDestroyVM(sys)) << "the system VM stays";
}

TEST_F(VmTest, V86AreaIsParagraphAlignedBoundedAndOnlyDuringInit)
{
    const DWORD a = _Allocate_Global_V86_Data_Area(5, 0);
    const DWORD b = _Allocate_Global_V86_Data_Area(5, 0);
    // Each 5-byte request takes a whole 16-byte paragraph, so 32 bytes are used and the full area
    // size no longer fits.
    EXPECT_EQ(b - a, 16u);
    EXPECT_EQ(_Allocate_Global_V86_Data_Area(0, 0), 0u);
    EXPECT_EQ(_Allocate_Global_V86_Data_Area(TV9X_V86_AREA_SIZE, 0), 0u) << "32 bytes are taken";
    Tv9xSetSystemInitState(SYSSTATE_INIT_COMPLETE);
    EXPECT_EQ(VMM_GetSystemInitState() & SYSSTATE_INIT_COMPLETE, SYSSTATE_INIT_COMPLETE);
    EXPECT_EQ(_Allocate_Global_V86_Data_Area(16, 0), 0u);
}

TEST_F(VmTest, SelectorMapFlat)
{
    static BYTE buffer[64];
    const WORD sel = Tv9xCreateSelector(reinterpret_cast<LINADDR>(buffer), sizeof buffer - 1);
    ASSERT_NE(sel, 0);
    EXPECT_EQ(_SelectorMapFlat(Get_Sys_VM_Handle(), sel, 0), reinterpret_cast<LINADDR>(buffer));
    // The low three bits of a selector are not part of its index, so adding 8 names the next
    // entry, which was not created.
    EXPECT_EQ(_SelectorMapFlat(Get_Sys_VM_Handle(), static_cast<WORD>(sel + 8), 0), static_cast<LINADDR>(-1));
    EXPECT_TRUE(Tv9xFreeSelector(sel));
    EXPECT_EQ(_SelectorMapFlat(Get_Sys_VM_Handle(), sel, 0), static_cast<LINADDR>(-1));
}

TEST_F(VmTest, InterruptFlagNests)
{
    EXPECT_TRUE(Tv9xInterruptsEnabled());
    // Each call returns the state it found, here on for outer and off for inner, so the restores
    // must run in reverse order.
    const BOOL outer = Tv9xDisableInterrupts();
    const BOOL inner = Tv9xDisableInterrupts();
    EXPECT_FALSE(Tv9xInterruptsEnabled());
    Tv9xRestoreInterrupts(inner);
    EXPECT_FALSE(Tv9xInterruptsEnabled()) << "the inner restore keeps them off";
    Tv9xRestoreInterrupts(outer);
    EXPECT_TRUE(Tv9xInterruptsEnabled());
}

}  // namespace
