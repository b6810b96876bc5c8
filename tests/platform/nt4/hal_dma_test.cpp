// DMA adapters: map register counts, common buffers and their bus
// addresses, adapter channels and mapped transfers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(TV_NATIVE)
#include <sys/mman.h>
#endif

#include "hal.h"
#include "keirql.h"

namespace {

// Describes a scatter-gather bus master on PCI. The braces zero each field not set here, so tests
// vary only the maximum length, from which HalGetAdapter works out the map register count.
DEVICE_DESCRIPTION Master(ULONG maximumLength)
{
    DEVICE_DESCRIPTION d{};
    d.Version = DEVICE_DESCRIPTION_VERSION;
    d.Master = TRUE;
    d.ScatterGather = TRUE;
    d.Dma32BitAddresses = TRUE;
    d.DmaChannel = 0xFFFFFFFF;
    d.InterfaceType = PCIBus;
    d.DmaWidth = Width32Bits;
    d.MaximumLength = maximumLength;
    return d;
}

// A bus address of memory at va: in the i386 build the virtual address with
// bit 31 flipped; natively one of the HAL's own below that bit, with va's
// offset in its page.
void ExpectBusOf(PHYSICAL_ADDRESS bus, const void* va)
{
    const auto v = reinterpret_cast<ULONG_PTR>(va);
    EXPECT_EQ(bus.HighPart, 0) << "below 4 GiB";
    EXPECT_NE(ULONG_PTR(bus.LowPart), v);
#if defined(TV_NATIVE)
    EXPECT_LT(bus.LowPart, 0x80000000u);
    EXPECT_EQ(bus.LowPart % PAGE_SIZE, v % PAGE_SIZE);
#else
    EXPECT_EQ(bus.LowPart, v ^ 0x80000000u);
#endif
}

// Describes a system DMA device on an ISA channel, 8 bits wide below channel 4 and 16 bits from
// there on. The channel is not checked, so a test can also build a description that HalGetAdapter
// must refuse.
DEVICE_DESCRIPTION Slave(ULONG channel, ULONG maximumLength)
{
    DEVICE_DESCRIPTION d{};
    d.AutoInitialize = TRUE;
    d.DmaChannel = channel;
    d.InterfaceType = Isa;
    d.DmaWidth = channel < 4 ? Width8Bits : Width16Bits;
    d.MaximumLength = maximumLength;
    return d;
}

TEST(Dma, AdaptersAndTheirMapRegisters)
{
    // With 4 KiB pages, 0x10000 bytes are 16 pages and give 17 registers, while one byte more
    // starts a 17th page and gives 18. Channel 1 would also reach 17 but is capped at 16; channel
    // 5 with 0x40000 bytes would need 65 and is capped at 32. Channels 4 and 8 get no adapter.
    struct Case {
        DEVICE_DESCRIPTION description;
        bool made;
        ULONG registers;  // pages of the maximum length plus one, capped for system DMA
    } cases[] = {
        {Master(0x7FFFF000), true, 0x80000}, {Master(0x10000), true, 17},   {Master(0x10001), true, 18},
        {Slave(1, 0x10000), true, 16},       {Slave(5, 0x10000), true, 17}, {Slave(5, 0x40000), true, 32},
        {Slave(4, 0x1000), false, 0},        {Slave(8, 0x1000), false, 0},
    };
    for (Case& c : cases) {
        ULONG registers = 0;
        PADAPTER_OBJECT adapter = HalGetAdapter(&c.description, &registers);
        EXPECT_EQ(adapter != nullptr, c.made) << c.description.DmaChannel << "/" << c.description.MaximumLength;
        // The count is compared only when an adapter was made, so the 0 in the refused rows is
        // never checked.
        if (adapter != nullptr) {
            EXPECT_EQ(registers, c.registers);
        }
    }
    DEVICE_DESCRIPTION newer = Master(0x1000);
    newer.Version = 2;
    ULONG registers;
    EXPECT_EQ(HalGetAdapter(&newer, &registers), nullptr) << "NT 4 knows description versions 0 and 1";
    DEVICE_DESCRIPTION one = Slave(1, 0x1000);
    EXPECT_EQ(HalGetAdapter(&one, &registers), HalGetAdapter(&one, &registers)) << "one adapter per channel";
}

TEST(Dma, CommonBufferBusAddresses)
{
    DEVICE_DESCRIPTION d = Master(0x10000);
    ULONG registers;
    PADAPTER_OBJECT adapter = HalGetAdapter(&d, &registers);
    ASSERT_NE(adapter, nullptr);
    PHYSICAL_ADDRESS logical;
    // 10000 bytes take up three pages, 12288 bytes, and that rounded size is what the bounds
    // checks below rely on.
    auto* va = static_cast<UCHAR*>(HalAllocateCommonBuffer(adapter, 10000, &logical, FALSE));
    ASSERT_NE(va, nullptr);
    auto v = reinterpret_cast<ULONG_PTR>(va);
    EXPECT_EQ(v % PAGE_SIZE, 0u);
    ExpectBusOf(logical, va);

    // What a device sees through the bus address is the buffer.
    std::memset(va, 0, 10000);
    PHYSICAL_ADDRESS at = logical;
    at.LowPart += 100;
    auto* device = static_cast<UCHAR*>(TvHalBusToVirtual(at, 16));
    ASSERT_EQ(device, va + 100);
    // Written through the pointer that the bus address resolved to and read back through va, which
    // shows that both name the same byte.
    device[0] = 0x5A;
    EXPECT_EQ(va[100], 0x5A);
    // The 16 bytes would start at offset 12280 and end at 12296, 8 past the last page. A range
    // that starts inside the buffer but runs out of it must not resolve.
    at.LowPart = logical.LowPart + 12288 - 8;
    EXPECT_EQ(TvHalBusToVirtual(at, 16), nullptr) << "past the (page-rounded) buffer";
    // Four bytes from 4 below the start end just where the buffer begins, so the range holds none
    // of it.
    at.LowPart = logical.LowPart - 4;
    EXPECT_EQ(TvHalBusToVirtual(at, 4), nullptr);

    HalFreeCommonBuffer(adapter, 10000, logical, va, FALSE);
    EXPECT_EQ(TvHalBusToVirtual(logical, 1), nullptr) << "a freed buffer no longer resolves";
    HalFreeCommonBuffer(adapter, 10000, logical, va, FALSE);  // a second free is ignored
    EXPECT_EQ(HalAllocateCommonBuffer(adapter, 0, &logical, FALSE), nullptr);
}

// Context for Execute: it records the call and holds the answer to give. A request that has to
// wait keeps the pointer, so the Grant must live until the request has been served.
struct Grant {
    int calls = 0;
    PVOID base = nullptr;
    PIRP irp = nullptr;
    IO_ALLOCATION_ACTION action = KeepObject;
};

// Runs inside IoAllocateAdapterChannel when the adapter is free, or later inside
// IoFreeAdapterChannel when the request had to wait. The returned action decides whether the
// adapter and its registers stay allocated after the call.
IO_ALLOCATION_ACTION NTAPI Execute(PDEVICE_OBJECT device, PIRP irp, PVOID base, PVOID context)
{
    auto* g = static_cast<Grant*>(context);
    ++g->calls;
    g->base = base;
    g->irp = irp;
    return g->action;
}

TEST(Dma, ChannelsQueueAndMapTransfers)
{
    DEVICE_DESCRIPTION d = Slave(1, 0x4000);
    ULONG registers;
    PADAPTER_OBJECT adapter = HalGetAdapter(&d, &registers);
    ASSERT_NE(adapter, nullptr);
    DEVICE_OBJECT device{};
    // A made-up pointer that the test only compares, to show that the routine is handed the
    // device's current IRP.
    device.CurrentIrp = reinterpret_cast<PIRP>(0x1234);

    KIRQL old;
    // Channel requests must be made at DISPATCH_LEVEL, so the level stays raised until the last
    // adapter call that needs it.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Grant first, second, third;
    third.action = DeallocateObjectKeepRegisters;
    // The adapter is free, so Execute has already run when the call returns. KeepObject then
    // leaves the adapter with this request until IoFreeAdapterChannel.
    ASSERT_EQ(IoAllocateAdapterChannel(adapter, &device, 2, Execute, &first), STATUS_SUCCESS);
    EXPECT_EQ(first.calls, 1);
    EXPECT_NE(first.base, nullptr);
    EXPECT_EQ(first.irp, device.CurrentIrp);
    ASSERT_EQ(IoAllocateAdapterChannel(adapter, &device, 1, Execute, &second), STATUS_SUCCESS);
    EXPECT_EQ(second.calls, 0) << "the adapter is held: the request waits";
    // A length of 0x4000 gives 4 + 1 = 5 registers, so this asks for 6. Such a request could never
    // be met and fails at once instead of joining the queue, which leaves third uncalled and free
    // for use further down.
    EXPECT_EQ(IoAllocateAdapterChannel(adapter, &device, registers + 1, Execute, &third),
              STATUS_INSUFFICIENT_RESOURCES);

    // Map a buffer that starts 0x100 into a page through the 2 registers.
    std::vector<UCHAR> memory(4 * PAGE_SIZE);
    UCHAR* buffer = reinterpret_cast<UCHAR*>(
        (reinterpret_cast<ULONG_PTR>(memory.data()) + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE + 0x100);
    PMDL mdl = IoAllocateMdl(buffer, 0x2400, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    // Two registers cover 0x2000 bytes from the start of the first page, and the buffer begins
    // 0x100 into it, so 0x1F00 bytes can be mapped. Offset 0x1E80 lies at 0x1F80 from that page
    // start, which leaves 0x80 bytes; offset 0x1F00 lies exactly at 0x2000, where the third page
    // begins.
    struct Case {
        ULONG offset;
        ULONG asked;
        ULONG mapped;  // cut to the buffer or its first 2 pages, which the 2 registers map
    } cases[] = {
        {0, 0x3000, 0x1F00},    {0xF00, 0x100, 0x100},  // the second page
        {0x1E80, 0x1000, 0x80}, {0x1F00, 0x100, 0},     // the third page has no register
        {0x2400, 0x10, 0},                              // past the buffer
    };
    PHYSICAL_ADDRESS whole = {};
    for (const Case& c : cases) {
        // The length goes in as the bytes wanted and comes back as the bytes mapped, so each row
        // needs a fresh copy.
        ULONG length = c.asked;
        PHYSICAL_ADDRESS bus = IoMapTransfer(adapter, mdl, first.base, buffer + c.offset, &length, TRUE);
        EXPECT_EQ(length, c.mapped) << c.offset;
        // The first row's mapping stays live while the later rows map parts of the same buffer;
        // its address is needed again after the loop.
        if (c.offset == 0) whole = bus;
        if (c.mapped != 0) {
            ExpectBusOf(bus, buffer + c.offset);
            EXPECT_EQ(TvHalBusToVirtual(bus, length), buffer + c.offset);
            EXPECT_EQ(HalReadDmaCounter(adapter), c.mapped) << "the controller counts the mapped bytes";
        }
    }
    ULONG length = 0x100;
    // The address of a local variable is no register base that the adapter handed out, so nothing
    // is mapped and the length is set to 0.
    EXPECT_EQ(IoMapTransfer(adapter, mdl, &length, buffer, &length, TRUE).QuadPart, 0) << "unknown registers";
    EXPECT_EQ(length, 0u);
    TvHalSetDmaCounter(adapter, 7);
    EXPECT_EQ(HalReadDmaCounter(adapter), 7u);

    // Inside the whole transfer, past a shorter one that starts later.
    PHYSICAL_ADDRESS inside = whole;
    // The row at 0xF00 covers only 0xF00 to 0x1000, so a lookup that tried just the nearest
    // mapping starting below 0x1800 would miss. The first row, 0 to 0x1F00, is the one that holds
    // these bytes.
    inside.QuadPart += 0x1800;
    EXPECT_EQ(TvHalBusToVirtual(inside, 0x10), buffer + 0x1800);
    EXPECT_TRUE(IoFlushAdapterBuffers(adapter, mdl, first.base, buffer, 0x1F00, TRUE));
    EXPECT_EQ(TvHalBusToVirtual(whole, 1), nullptr) << "a flushed transfer no longer resolves";

    // Ends the hold of first, and Execute runs for second before this returns. As second also
    // answers KeepObject, it now owns the adapter and a further free is needed.
    IoFreeAdapterChannel(adapter);
    EXPECT_EQ(second.calls, 1) << "freeing the adapter serves the waiting request";
    IoFreeAdapterChannel(adapter);
    ASSERT_EQ(IoAllocateAdapterChannel(adapter, &device, 1, Execute, &third), STATUS_SUCCESS);
    EXPECT_EQ(third.calls, 1);
    Grant fourth;
    fourth.action = DeallocateObject;
    // No free comes before this request, since third gave the adapter back as its routine returned
    // and kept only its register. DeallocateObject releases everything for fourth, so nothing has
    // to be freed for it.
    ASSERT_EQ(IoAllocateAdapterChannel(adapter, &device, 1, Execute, &fourth), STATUS_SUCCESS);
    EXPECT_EQ(fourth.calls, 1) << "registers kept without the adapter leave it free";
    length = 0x10;
    IoMapTransfer(adapter, mdl, third.base, buffer, &length, TRUE);
    EXPECT_EQ(length, 0x10u) << "kept registers still map";
    // The register count must be given back by hand, with the base and the number that third was
    // granted.
    IoFreeMapRegisters(adapter, third.base, 1);
    length = 0x10;
    IoMapTransfer(adapter, mdl, third.base, buffer, &length, TRUE);
    EXPECT_EQ(length, 0u) << "freed registers map nothing";
    IoFreeMapRegisters(adapter, third.base, 1);  // a second free is ignored
    KeLowerIrql(old);
    IoFreeMdl(mdl);

    DEVICE_DESCRIPTION m = Master(0x1000);
    EXPECT_EQ(HalReadDmaCounter(HalGetAdapter(&m, &registers)), 0u) << "a bus master has no counter";
}

// What a device reaches at one time, two mapped transfers and a common
// buffer, each has a bus address that names its own bytes. Natively the two
// transfers' pages lie a multiple of 4 GiB apart, so that their host
// addresses share the low 32 bits.
TEST(Dma, LiveTransfersAndBuffersHaveBusAddressesOfTheirOwn)
{
    const size_t span = 2 * PAGE_SIZE;
#if defined(TV_NATIVE)
    void* low = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(low, MAP_FAILED);
    void* high = MAP_FAILED;
    // Tries the addresses 4 GiB to 256 GiB above the first block until one is free.
    // MAP_FIXED_NOREPLACE fails rather than replace an existing mapping.
    for (ULONG_PTR k = 1; k <= 64 && high == MAP_FAILED; ++k) {
        void* at = static_cast<UCHAR*>(low) + k * 0x100000000ull;
        high = mmap(at, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // A kernel that does not know the flag takes the address as a mere hint and may map
        // elsewhere. Such a block would not share the low 32 bits, so it is dropped and the next
        // distance is tried.
        if (high != MAP_FAILED && high != at) {
            munmap(high, span);
            high = MAP_FAILED;
        }
    }
    ASSERT_NE(high, MAP_FAILED) << "no free pages 4 GiB apart";
    UCHAR* pages[2] = {static_cast<UCHAR*>(low), static_cast<UCHAR*>(high)};
#else
    // The two blocks need four pages and alignment skips less than one, so six pages leave room to
    // spare.
    std::vector<UCHAR> memory(3 * span);
    auto* first =
        reinterpret_cast<UCHAR*>((reinterpret_cast<ULONG_PTR>(memory.data()) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1));
    UCHAR* pages[2] = {first, first + span};
#endif
    DEVICE_DESCRIPTION d = Master(span);
    ULONG registers;
    PADAPTER_OBJECT adapter = HalGetAdapter(&d, &registers);
    ASSERT_NE(adapter, nullptr);
    PHYSICAL_ADDRESS common;
    auto* buffer = static_cast<UCHAR*>(HalAllocateCommonBuffer(adapter, PAGE_SIZE, &common, FALSE));
    ASSERT_NE(buffer, nullptr);
    std::memset(buffer, 0xC3, PAGE_SIZE);

    DEVICE_OBJECT device{};
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Grant grant;
    ASSERT_EQ(IoAllocateAdapterChannel(adapter, &device, 2, Execute, &grant), STATUS_SUCCESS);
    PMDL mdls[2] = {};
    PHYSICAL_ADDRESS bus[2] = {};
    // Both transfers are mapped through the same register base with no flush between them, so they
    // are live together.
    for (int i = 0; i < 2; ++i) {
        std::memset(pages[i], 0xA0 + i, span);
        mdls[i] = IoAllocateMdl(pages[i] + 0x80, 0x100, FALSE, FALSE, nullptr);
        ASSERT_NE(mdls[i], nullptr);
        ULONG length = 0x100;
        bus[i] = IoMapTransfer(adapter, mdls[i], grant.base, pages[i] + 0x80, &length, TRUE);
        ASSERT_EQ(length, 0x100u) << i;
        ExpectBusOf(bus[i], pages[i] + 0x80);
    }
    EXPECT_NE(bus[0].LowPart, bus[1].LowPart);
    // Resolved only after both mappings exist, so a second transfer that took over the first one's
    // bus address would show here.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(TvHalBusToVirtual(bus[i], 0x100), pages[i] + 0x80) << i;
        EXPECT_NE(TvHalBusToVirtual(bus[i], 0x100), buffer) << i;
    }
    EXPECT_EQ(TvHalBusToVirtual(common, PAGE_SIZE), buffer);

    // The transfers are flushed while their MDLs, the channel and the pages still exist; each of
    // these is released only afterwards.
    for (int i = 0; i < 2; ++i) {
        IoFlushAdapterBuffers(adapter, mdls[i], grant.base, pages[i] + 0x80, 0x100, TRUE);
        IoFreeMdl(mdls[i]);
    }
    IoFreeAdapterChannel(adapter);
    KeLowerIrql(old);
    HalFreeCommonBuffer(adapter, PAGE_SIZE, common, buffer, FALSE);
#if defined(TV_NATIVE)
    munmap(pages[0], span);
    munmap(pages[1], span);
#endif
}

// The level is deliberately not raised before the request. EXPECT_DEATH runs the call in a child
// process, so the test program itself carries on.
TEST(DmaDeathTest, ChannelRequestsNeedDispatchLevel)
{
    DEVICE_DESCRIPTION d = Master(0x1000);
    ULONG registers;
    PADAPTER_OBJECT adapter = HalGetAdapter(&d, &registers);
    Grant g;
    EXPECT_DEATH(IoAllocateAdapterChannel(adapter, nullptr, 1, Execute, &g), "");
}

}  // namespace
