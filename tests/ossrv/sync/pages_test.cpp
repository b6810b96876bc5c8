// Page runs of the platform layer: pageable runs locked and mapped through a
// device's DMA adapter, contiguous common buffers, and user-mode views. Bus
// addresses are checked against the HAL's own translation back to memory.
#include "fixture.h"

namespace {

using PagesTest = LayerTest;

// Checks page runs by following addresses in both directions: the layer turns an offset in a run
// into a bus address, and the HAL turns that address back into memory, which must be the byte
// started from. The adapter built here is a scatter-gather bus master with 32-bit addressing, and
// it gives a test device the means to map. A pageable run goes through allocate, lock, map, unlock
// and free in that order, with unlocks matching locks. A contiguous run has bus addresses from the
// start and needs no lock.
PADAPTER_OBJECT BusMasterAdapter()
{
    DEVICE_DESCRIPTION description{};
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    description.ScatterGather = TRUE;
    description.Dma32BitAddresses = TRUE;
    description.InterfaceType = PCIBus;
    description.MaximumLength = 0x10000;
    ULONG registers = 0;
    return HalGetAdapter(&description, &registers);
}

// The kernel address of a run's first byte: the handle's first field. Pool
// blocks here need not start on a page.
char* RunStart(void* run) { return *static_cast<char**>(run); }

// The memory the HAL finds behind a bus address.
void* BehindBus(ULONG bus)
{
    // The layer hands out 32-bit bus addresses, which are widened here for the HAL. A null result
    // means that nothing is mapped there any more, which the tests use to see that a mapping was
    // released.
    PHYSICAL_ADDRESS address;
    address.QuadPart = bus;
    return TvHalBusToVirtual(address, 1);
}

TEST_F(PagesTest, PageableRunLockedTwiceUnlockedTwice)
{
    void* run = sys->AllocPages(1, 0);
    ASSERT_NE(run, nullptr);
    // The layer reports the start of the page, not the run's first byte, so the expected address
    // is rounded down.
    EXPECT_EQ(sys->GetPageVirtAddr(run), PAGE_ALIGN(RunStart(run)));
    EXPECT_EQ(sys->GetPagePhysAddr(run, 0), 0u);
    TestDevice device(0, BusMasterAdapter());
    EXPECT_EQ(sys->GetPageBusAddr(run, 0, &device), 0u) << "not locked";
    EXPECT_EQ(sys->GetPageUserModeVirtAddr(run), nullptr) << "not locked";
    EXPECT_EQ(sys->UnlockPages(run), E_FAIL);

    EXPECT_EQ(sys->LockPages(run), S_OK);
    // Locks are counted: after this second one the first unlock leaves the run locked, and freeing
    // it must fail.
    AtLevel(APC_LEVEL, [&] { EXPECT_EQ(sys->LockPages(run), S_OK); });
    EXPECT_EQ(sys->UnlockPages(run), S_OK);
    EXPECT_EQ(sys->FreePages(run), E_FAIL) << "still locked";
    // The last unlock works at DISPATCH_LEVEL because this run has no user-mode view to remove.
    AtLevel(DISPATCH_LEVEL, [&] { EXPECT_EQ(sys->UnlockPages(run), S_OK); });
    EXPECT_EQ(sys->UnlockPages(run), E_FAIL);
    EXPECT_EQ(sys->FreePages(run), S_OK);
    AtLevel(DISPATCH_LEVEL, [&] { EXPECT_EQ(sys->AllocPages(1, 0), nullptr); });
}

TEST_F(PagesTest, RangeSizesSpanThePagesOfTheRun)
{
    for (ULONG size : {1, 4095, 4096, 4097, 9000}) {
        void* run = sys->AllocPages(size, 0);
        ASSERT_NE(run, nullptr);
        // The size depends on where the run starts as well as on its length. For example, 4096
        // bytes starting 16 bytes into a page touch two pages and report 8192.
        EXPECT_EQ(sys->GetPageRangeSize(run), ADDRESS_AND_SIZE_TO_SPAN_PAGES(RunStart(run), size) * PAGE_SIZE) << size;
        EXPECT_EQ(sys->FreePages(run), S_OK);
    }
}

TEST_F(PagesTest, LockedRunBusAddressesPerPage)
{
    // Two devices map the same run, so each must receive its own mapping and both must be cleaned
    // up by one unlock.
    TestDevice device(0, BusMasterAdapter());
    TestDevice second(0, BusMasterAdapter());
    const ULONG size = 9000;
    void* run = sys->AllocPages(size, 0);
    ASSERT_NE(run, nullptr);
    ASSERT_EQ(sys->LockPages(run), S_OK);
    char* memory = RunStart(run);

    // Offset, and the offset of the start of its page entry and the offset
    // within it (pages of the run count from its first byte).
    struct Case {
        ULONG offset;
        ULONG page;
        ULONG within;
    } const cases[] = {{5000, 1, 904}, {0, 0, 0}, {4095, 0, 4095}, {8999, 2, 807}};
    for (TestDevice* dev : {&device, &second}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.offset);
            ULONG bus = 0;
            // The case for 5000 comes first in the table, so each device's mapping is first made
            // at DISPATCH_LEVEL and from the middle of the run.
            AtLevel(c.offset == 5000 ? DISPATCH_LEVEL : PASSIVE_LEVEL,
                    [&] { bus = sys->GetPageBusAddr(run, c.offset, dev); });
            ASSERT_NE(bus, 0u);
            ULONG pageBus = sys->GetPageBusAddr(run, c.page * 4096, dev);
            // Addresses are compared within one page entry, because separate entries need not be
            // adjacent on the bus.
            EXPECT_EQ(bus, pageBus + c.within);
            EXPECT_EQ(BehindBus(bus), memory + c.offset);
#if !defined(TV_NATIVE)  // natively the HAL hands out bus ranges of its own
            EXPECT_EQ(bus, ULONG(reinterpret_cast<ULONG_PTR>(memory + c.offset)) ^ 0x80000000u);
#endif
        }
        EXPECT_NE(dev->Extension().DmaMapHdrList, nullptr) << "mapping known to the device";
    }
    // Valid offsets end at 8999, so an offset equal to the size is refused.
    EXPECT_EQ(sys->GetPageBusAddr(run, size, &device), 0u) << "past the run";
    EXPECT_EQ(sys->GetPageBusAddr(run, 0, nullptr), 0u);
    EXPECT_EQ(sys->GetPageBusAddr(nullptr, 0, &device), 0u);
    TestDevice noAdapter(0, nullptr);
    EXPECT_EQ(sys->GetPageBusAddr(run, 0, &noAdapter), 0u);

    // Saved before the unlock, so that the old address can be looked up once the mapping is gone.
    ULONG first = sys->GetPageBusAddr(run, 0, &device);
    ASSERT_EQ(sys->UnlockPages(run), S_OK);
    // The run was locked once, so this unlock is the last one and must take the mapping off both
    // devices' lists.
    EXPECT_EQ(device.Extension().DmaMapHdrList, nullptr);
    EXPECT_EQ(second.Extension().DmaMapHdrList, nullptr);
    EXPECT_EQ(BehindBus(first), nullptr) << "map registers given back";
    EXPECT_EQ(sys->GetPageBusAddr(run, 0, &device), 0u);
    EXPECT_EQ(sys->FreePages(run), S_OK);
}

TEST_F(PagesTest, LockedRunMappedToUserMode)
{
    void* run = sys->AllocPages(8192, 0);
    ASSERT_NE(run, nullptr);
    ASSERT_EQ(sys->LockPages(run), S_OK);
    // No view can be created at this level, so the result is null and the run is left as it was.
    // The same call succeeds just after.
    AtLevel(DISPATCH_LEVEL, [&] { EXPECT_EQ(sys->GetPageUserModeVirtAddr(run), nullptr); });
    void* page = sys->GetPageUserModeVirtAddr(run);
    ASSERT_NE(page, nullptr);
    char* kernel = RunStart(run);
    // The view's address is that of a page, so the run's offset within its first page is added to
    // reach the same byte as the kernel pointer.
    char* user = static_cast<char*>(page) + BYTE_OFFSET(kernel);
    EXPECT_EQ(TvProbeForWrite(user, 8192, 1), STATUS_SUCCESS) << "a valid user address";
    // Offset 5000 lies beyond the first 4096 bytes, so the check covers more than the first page
    // of the view.
    kernel[5000] = 0x5A;
    EXPECT_EQ(user[5000], 0x5A);
    EXPECT_EQ(sys->GetPageUserModeVirtAddr(run), page) << "one view";

    // The last unlock must remove the view, which it cannot at DISPATCH_LEVEL.
    AtLevel(DISPATCH_LEVEL, [&] { EXPECT_EQ(sys->UnlockPages(run), TV_E_WRONG_IRQL); });
    EXPECT_EQ(sys->FreePages(run), E_FAIL) << "still locked";
    // The refused unlock did not use up the lock, so repeating it at PASSIVE_LEVEL succeeds and
    // removes the view.
    EXPECT_EQ(sys->UnlockPages(run), S_OK);
    EXPECT_NE(TvProbeForWrite(user, 1, 1), STATUS_SUCCESS) << "view removed";
    EXPECT_EQ(sys->FreePages(run), S_OK);
}

TEST_F(PagesTest, ContiguousRun)
{
    TestDevice noAdapter(0, nullptr);
    // The buffer comes from the device's DMA adapter, so without an adapter or a device there is
    // nothing to allocate from.
    EXPECT_EQ(sys->AllocContiguousPages(4096, &noAdapter), nullptr);
    EXPECT_EQ(sys->AllocContiguousPages(4096, nullptr), nullptr);
    TestDevice device(0, BusMasterAdapter());
    AtLevel(APC_LEVEL, [&] { EXPECT_EQ(sys->AllocContiguousPages(4096, &device), nullptr); });

    const ULONG size = 6000;
    void* run = sys->AllocContiguousPages(size, &device);
    ASSERT_NE(run, nullptr);
    auto* memory = static_cast<char*>(sys->GetPageVirtAddr(run));
    ASSERT_NE(memory, nullptr);
    // 6000 bytes are rounded up to two whole pages.
    EXPECT_EQ(sys->GetPageRangeSize(run), 8192u);
    const ULONG base = sys->GetPageBusAddr(run, 0, &device);
#if !defined(TV_NATIVE)  // natively the HAL hands out bus ranges of its own
    EXPECT_EQ(base, ULONG(reinterpret_cast<ULONG_PTR>(memory)) ^ 0x80000000u);
#endif
    for (ULONG offset : {ULONG(0), ULONG(904), ULONG(5000), size - 1}) {
        ULONG bus = sys->GetPageBusAddr(run, offset, &device);
        EXPECT_EQ(BehindBus(bus), memory + offset) << offset;
        // A single base serves the whole run, so offset 5000 is simply base plus 5000 even though
        // it crosses a page. A locked pageable run promises this only within a page entry.
        EXPECT_EQ(bus, base + offset) << "one bus range";
    }
    EXPECT_EQ(sys->GetPageBusAddr(run, size, &device), 0u) << "past the run";
    // Locking is accepted although the bus addresses above were available without it.
    EXPECT_EQ(sys->LockPages(run), S_OK);
    EXPECT_EQ(sys->UnlockPages(run), S_OK);
    sys->FlushPageCache(run, 2);

    auto* user = static_cast<char*>(sys->GetPageUserModeVirtAddr(run));
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(TvProbeForWrite(user, size, 1), STATUS_SUCCESS) << "a valid user address";
    memory[100] = 0x33;
    EXPECT_EQ(user[100], 0x33);
    AtLevel(DISPATCH_LEVEL, [&] { EXPECT_EQ(sys->FreePages(run), TV_E_WRONG_IRQL); });
    // Read after the refused free, which shows that the run is still intact, and before the real
    // one, after which the handle must not be used.
    ULONG bus = sys->GetPageBusAddr(run, 0, &device);
    EXPECT_EQ(sys->FreePages(run), S_OK);
    EXPECT_EQ(BehindBus(bus), nullptr) << "common buffer given back";
    EXPECT_NE(TvProbeForWrite(user, 1, 1), STATUS_SUCCESS) << "view removed";
}

}  // namespace
