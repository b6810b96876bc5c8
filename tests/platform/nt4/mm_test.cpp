// Memory manager: MDLs, probing and locking user buffers, mapping locked
// pages, and the user arena.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ntkern.h"

namespace {

// Page arithmetic of an MDL against the x86 page layout.
TEST(MmTest, MdlDescribesTheBuffer)
{
    static UCHAR block[3 * PAGE_SIZE];
    UCHAR* aligned = reinterpret_cast<UCHAR*>(ROUND_TO_PAGES(reinterpret_cast<ULONG_PTR>(block)));
    struct Case {
        ULONG Offset, Length, Pages;
    } cases[] = {{0, 1, 1}, {0, PAGE_SIZE, 1}, {1, PAGE_SIZE, 2}, {PAGE_SIZE - 1, 2, 2}, {0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.Offset << " length " << c.Length);
        PMDL mdl = IoAllocateMdl(aligned + c.Offset, c.Length, FALSE, FALSE, nullptr);
        ASSERT_NE(mdl, nullptr);
        EXPECT_EQ(MmGetMdlVirtualAddress(mdl), aligned + c.Offset);
        EXPECT_EQ(MmGetMdlByteCount(mdl), c.Length);
        EXPECT_EQ(MmGetMdlByteOffset(mdl), c.Offset % PAGE_SIZE);
        EXPECT_EQ(mdl->StartVa, aligned + (c.Offset / PAGE_SIZE) * PAGE_SIZE);
        EXPECT_EQ(static_cast<ULONG>(mdl->Size), sizeof(MDL) + c.Pages * sizeof(PFN_NUMBER));
        MmBuildMdlForNonPagedPool(mdl);
        EXPECT_EQ(MmGetSystemAddressForMdl(mdl), aligned + c.Offset);
        IoFreeMdl(mdl);
    }
}

// Probing user buffers: only committed user pages pass, and only writable
// ones for write access; nothing crashes on a bad address.
TEST(MmTest, ProbeFailsOnBadUserAddresses)
{
    auto* user = static_cast<UCHAR*>(TvUserAlloc(2 * PAGE_SIZE));
    auto* readOnly = static_cast<UCHAR*>(TvUserAlloc(PAGE_SIZE));
    auto* freed = static_cast<UCHAR*>(TvUserAlloc(PAGE_SIZE));
    ASSERT_TRUE(user && readOnly && freed);
    ASSERT_EQ(TvUserProtect(readOnly, TRUE), STATUS_SUCCESS);
    TvUserFree(freed);
    static UCHAR kernel[64];
    struct Case {
        const char* Name;
        PVOID Address;
        ULONG Length;
        LOCK_OPERATION Operation;
        NTSTATUS Status;
    } cases[] = {
        {"user buffer", user + 10, 100, IoWriteAccess, STATUS_SUCCESS},
        {"whole allocation", user, 2 * PAGE_SIZE, IoModifyAccess, STATUS_SUCCESS},
        {"past the allocation (guard page)", user + PAGE_SIZE, 2 * PAGE_SIZE, IoReadAccess, STATUS_ACCESS_VIOLATION},
        {"kernel address", kernel, sizeof(kernel), IoReadAccess, STATUS_ACCESS_VIOLATION},
        {"null", nullptr, 4, IoReadAccess, STATUS_ACCESS_VIOLATION},
        {"freed user memory", freed, 4, IoReadAccess, STATUS_ACCESS_VIOLATION},
        {"read-only for reading", readOnly, 4, IoReadAccess, STATUS_SUCCESS},
        {"read-only for writing", readOnly, 4, IoWriteAccess, STATUS_ACCESS_VIOLATION},
        {"wrapping the address space", user, 0xFFFFF000UL, IoReadAccess, STATUS_ACCESS_VIOLATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        PMDL mdl = IoAllocateMdl(c.Address, c.Length, FALSE, FALSE, nullptr);
        if (!mdl) {
            // Too large to describe: the caller sees the failure first.
            EXPECT_NE(c.Status, STATUS_SUCCESS);
            continue;
        }
        EXPECT_EQ(TvMmProbeAndLockPages(mdl, UserMode, c.Operation), c.Status);
        EXPECT_EQ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0, c.Status == STATUS_SUCCESS);
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
        IoFreeMdl(mdl);

        bool write = c.Operation != IoReadAccess;
        NTSTATUS probe = write ? TvProbeForWrite(c.Address, c.Length, 1) : TvProbeForRead(c.Address, c.Length, 1);
        EXPECT_EQ(probe, c.Status);
    }
    // Kernel-mode locking takes kernel buffers but still checks user pages.
    PMDL mdl = IoAllocateMdl(kernel, sizeof(kernel), FALSE, FALSE, nullptr);
    EXPECT_EQ(TvMmProbeAndLockPages(mdl, KernelMode, IoWriteAccess), STATUS_SUCCESS);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    mdl = IoAllocateMdl(freed, 4, FALSE, FALSE, nullptr);
    EXPECT_EQ(TvMmProbeAndLockPages(mdl, KernelMode, IoReadAccess), STATUS_ACCESS_VIOLATION);
    IoFreeMdl(mdl);
    // Zero lengths check nothing; alignment is checked first.
    EXPECT_EQ(TvProbeForRead(nullptr, 0, 4), STATUS_SUCCESS);
    EXPECT_EQ(TvProbeForWrite(user + 2, 8, 4), STATUS_DATATYPE_MISALIGNMENT);
    TvUserFree(user);
    TvUserFree(readOnly);
}

// User memory comes zeroed, also where a freed block was: the arena reuses
// the lowest free pages, and what the last owner wrote there is gone.
TEST(MmTest, UserMemoryComesZeroed)
{
    for (SIZE_T pages : {1, 3}) {
        auto* first = static_cast<UCHAR*>(TvUserAlloc(pages * PAGE_SIZE));
        ASSERT_NE(first, nullptr);
        std::memset(first, 0xA5, pages * PAGE_SIZE);
        TvUserFree(first);
        auto* again = static_cast<UCHAR*>(TvUserAlloc(pages * PAGE_SIZE));
        ASSERT_EQ(again, first) << "the freed pages handed out again";
        std::vector<UCHAR> zeros(pages * PAGE_SIZE, 0);
        EXPECT_EQ(std::memcmp(again, zeros.data(), zeros.size()), 0);
        TvUserFree(again);
    }
}

// Pages locked by an MDL outlive the user's free until unlocked.
TEST(MmTest, LockedPagesSurviveFree)
{
    auto* user = static_cast<UCHAR*>(TvUserAlloc(PAGE_SIZE));
    ASSERT_NE(user, nullptr);
    PMDL mdl = IoAllocateMdl(user, 16, FALSE, FALSE, nullptr);
    ASSERT_EQ(TvMmProbeAndLockPages(mdl, UserMode, IoWriteAccess), STATUS_SUCCESS);
    auto* system = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, 0));
    TvUserFree(user);
    EXPECT_FALSE(TvIsUserRange(user, 16, FALSE)) << "no longer user memory";
    std::memset(system, 0x5A, 16);  // the locked pages are still there
    EXPECT_EQ(system[15], 0x5A);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
}

// Mapping kernel pages into user mode makes them valid user addresses
// until they are unmapped.
TEST(MmTest, UserViewOfKernelPages)
{
    std::vector<UCHAR> kernel(256);
    PMDL mdl = IoAllocateMdl(kernel.data(), 256, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_EQ(TvProbeForWrite(kernel.data(), 256, 1), STATUS_ACCESS_VIOLATION);
    PVOID view = MmMapLockedPages(mdl, UserMode);
    EXPECT_EQ(TvProbeForWrite(view, 256, 1), STATUS_SUCCESS);
    EXPECT_EQ(TvProbeForWrite(view, 257, 1), STATUS_ACCESS_VIOLATION);
    MmUnmapLockedPages(view, mdl);
    EXPECT_EQ(TvProbeForRead(view, 1, 1), STATUS_ACCESS_VIOLATION);
    IoFreeMdl(mdl);
}

TEST(MmTest, MdlChainsOnTheIrp)
{
    PIRP irp = IoAllocateIrp(1, FALSE);
    UCHAR a[8], b[8], c[8];
    PMDL first = IoAllocateMdl(a, 8, FALSE, FALSE, irp);
    PMDL second = IoAllocateMdl(b, 8, TRUE, FALSE, irp);
    PMDL third = IoAllocateMdl(c, 8, TRUE, FALSE, irp);
    EXPECT_EQ(irp->MdlAddress, first);
    EXPECT_EQ(first->Next, second);
    EXPECT_EQ(second->Next, third);
    IoFreeMdl(first);
    IoFreeMdl(second);
    IoFreeMdl(third);
    IoFreeIrp(irp);
}

// The NT-named probe raises: unguarded, the machine stops.
TEST(MmDeathTest, UnguardedProbeStopsTheMachine)
{
    static UCHAR kernel[8];
    EXPECT_DEATH(ProbeForRead(kernel, sizeof(kernel), 1), "0x0000001E.*STATUS_ACCESS_VIOLATION");
    EXPECT_DEATH(
        {
            PMDL mdl = IoAllocateMdl(kernel, sizeof(kernel), FALSE, FALSE, nullptr);
            MmProbeAndLockPages(mdl, UserMode, IoReadAccess);
        },
        "0x0000001E.*STATUS_ACCESS_VIOLATION");
}

}  // namespace
