// DMA channels on the HAL stand-in: what the HAL is asked for, the common
// buffer and its sizes, and the system DMA controller operations.
#include "resources_fixture.h"

#include <dlfcn.h>

#include <cstring>
#include <vector>

#include "dmachannel.h"
#include "pcdriver.h"

namespace {

// The last description the HAL was asked for, kept also when it refuses.
DEVICE_DESCRIPTION gAsked{};

// The length of the last common buffer given back.
ULONG gFreedLength = 0;

// The flushes of system DMA transfers: how many, and the last one's length
// and direction.
struct Flush {
    // Each flush adds one to count and overwrites the other two fields, so a test clears the whole
    // struct just before the call whose flushes it wants to count.
    int count;
    ULONG length;
    BOOLEAN writeToDevice;
} gFlush{};

// Reads of the system DMA counter; from the gZeroFromRead-th read on (1
// the first), the counter reads 0, as when the transfer reaches its end.
ULONG gCounterReads = 0;
// 0 leaves the counter as the HAL gives it. The read numbers run from the last time gCounterReads
// was set to 0, so a test resets that count whenever it sets this.
ULONG gZeroFromRead = 0;

template <typename Routine>
Routine Next(const char* name)
{
    return reinterpret_cast<Routine>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The HAL's routine as this program sees it: noted, then the stand-in's own.
extern "C" PADAPTER_OBJECT NTAPI HalGetAdapter(PDEVICE_DESCRIPTION description, PULONG registers)
{
    // The description is copied, not pointed to, so tests can read it after the caller's own is
    // gone. A null one is still passed on for the HAL to judge.
    if (description != nullptr) gAsked = *description;
    using Routine = PADAPTER_OBJECT(NTAPI*)(PDEVICE_DESCRIPTION, PULONG);
    static const auto hal = reinterpret_cast<Routine>(dlsym(RTLD_NEXT, "HalGetAdapter"));
    return hal(description, registers);
}

extern "C" VOID NTAPI HalFreeCommonBuffer(PADAPTER_OBJECT adapter, ULONG length, PHYSICAL_ADDRESS logical,
                                          PVOID virtualAddress, BOOLEAN cacheEnabled)
{
    gFreedLength = length;
    using Routine = VOID(NTAPI*)(PADAPTER_OBJECT, ULONG, PHYSICAL_ADDRESS, PVOID, BOOLEAN);
    static const auto hal = Next<Routine>("HalFreeCommonBuffer");
    hal(adapter, length, logical, virtualAddress, cacheEnabled);
}

extern "C" BOOLEAN NTAPI IoFlushAdapterBuffers(PADAPTER_OBJECT adapter, PMDL mdl, PVOID mapRegisterBase,
                                               PVOID currentVa, ULONG length, BOOLEAN writeToDevice)
{
    // The old count is read before the assignment replaces the struct, so the count grows while
    // length and direction are those of the latest call.
    gFlush = {gFlush.count + 1, length, writeToDevice};
    using Routine = BOOLEAN(NTAPI*)(PADAPTER_OBJECT, PMDL, PVOID, PVOID, ULONG, BOOLEAN);
    static const auto hal = Next<Routine>("IoFlushAdapterBuffers");
    return hal(adapter, mdl, mapRegisterBase, currentVa, length, writeToDevice);
}

extern "C" ULONG NTAPI HalReadDmaCounter(PADAPTER_OBJECT adapter)
{
    using Routine = ULONG(NTAPI*)(PADAPTER_OBJECT);
    static const auto hal = Next<Routine>("HalReadDmaCounter");
    const ULONG counter = hal(adapter);
    ++gCounterReads;
    return gZeroFromRead != 0 && gCounterReads >= gZeroFromRead ? 0 : counter;
}

namespace {

using pctest::NewList;
using pctest::RefCount;
using pctest::ResourceBuilder;

const DEVICE_DESCRIPTION& DescriptionOf(IDmaChannel* channel)
{
    // The cast is unchecked and the overload follows the pointer's static type, so keep a slave in
    // an IDmaChannelSlave pointer when asking for its description. The reference is good only
    // while the channel lives.
    return static_cast<CDmaChannel*>(channel)->Description();
}
const DEVICE_DESCRIPTION& DescriptionOf(IDmaChannelSlave* channel)
{
    return static_cast<CDmaChannelSlave*>(channel)->Description();
}

// Every block goes back: the objects, the lists and the MDLs.
class DmaChannelTest : public pctest::PoolCheckedTest {
protected:
    void SetUp() override
    {
        PoolCheckedTest::SetUp();
        // The baseline is taken before the test makes any object. A derived fixture must therefore
        // call this SetUp before it allocates and free its own objects before calling this
        // TearDown, or the counts differ.
        blocks_ = TvPoolTotalBlocks();
    }
    void TearDown() override
    {
        PoolCheckedTest::TearDown();
        EXPECT_EQ(TvPoolTotalBlocks(), blocks_);
    }

    // The caller owns the one reference. ASSERT macros can't be used in a function that returns a
    // value, so a failed creation is only noted and may come back as null.
    IDmaChannel* NewMaster(BOOLEAN ignoreCount = FALSE, POOL_TYPE pool = NonPagedPool)
    {
        IDmaChannel* channel = nullptr;
        EXPECT_EQ(PcNewDmaChannel(&channel, nullptr, pool, nullptr, TRUE, TRUE, FALSE, ignoreCount, Width32Bits,
                                  Compatible, 0x10000, 0),
                  STATUS_SUCCESS);
        return channel;
    }

    ULONG blocks_ = 0;
};

TEST_F(DmaChannelTest, MasterDescribesABusMaster)
{
    // Each flag is TRUE in one row and FALSE in the other, so a field stuck at a constant fails
    // one of them.
    const struct {
        BOOLEAN scatterGather, dma32, dma64, ignoreCount;
        ULONG version;
    } cases[] = {{TRUE, TRUE, FALSE, FALSE, 0}, {FALSE, FALSE, TRUE, TRUE, 1}};
    for (const auto& c : cases) {
        IDmaChannel* channel = nullptr;
        ASSERT_EQ(PcNewDmaChannel(&channel, nullptr, PagedPool, nullptr, c.scatterGather, c.dma32, c.dma64,
                                  c.ignoreCount, Width16Bits, TypeB, 0x8000, 0x1234),
                  STATUS_SUCCESS);
        const DEVICE_DESCRIPTION& d = DescriptionOf(channel);
        EXPECT_EQ(d.Version, c.version) << "version 1 exactly when the count is ignored";
        EXPECT_TRUE(d.Master);
        EXPECT_EQ(d.ScatterGather, c.scatterGather);
        EXPECT_EQ(d.Dma32BitAddresses, c.dma32);
        EXPECT_EQ(d.IgnoreCount, c.ignoreCount);
        EXPECT_EQ(d.Reserved2, c.dma64) << "the 64-bit flag in the second reserved byte";
        EXPECT_FALSE(d.DemandMode || d.AutoInitialize || d.Reserved1);
        EXPECT_EQ(d.BusNumber, 0u);
        EXPECT_EQ(d.DmaChannel, 0xFFFFFFFFu);
        EXPECT_EQ(d.InterfaceType, PCIBus);
        EXPECT_EQ(d.DmaWidth, Width16Bits);
        EXPECT_EQ(d.DmaSpeed, TypeB);
        EXPECT_EQ(d.MaximumLength, 0x8000u);
        EXPECT_EQ(d.DmaPort, 0x1234u);
        EXPECT_EQ(channel->MaximumBufferSize(), 0x8000u);
        // The adapter is there from creation on, before a buffer is asked for.
        EXPECT_NE(channel->GetAdapterObject(), nullptr);
        EXPECT_EQ(channel->SystemAddress(), nullptr) << "no buffer yet";
        EXPECT_EQ(channel->Release(), 0u);
    }
}

// The wave-cyclic port's master channel is a bus master that does
// scatter/gather, on non-paged pool, with the caller's widths and length.
TEST_F(DmaChannelTest, CyclicPortMasterChannelDoesScatterGather)
{
    IPort* port = nullptr;
    // The port is never given Init here: it makes DMA channels without a miniport or resources.
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    IPortWaveCyclic* cyclic = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<void**>(&cyclic)), STATUS_SUCCESS);
    IDmaChannel* channel = nullptr;
    // The call has no argument for scatter/gather or for ignoring the count. The port chooses
    // both, and the checks below pin its choice: TRUE for the first, FALSE for the second.
    ASSERT_EQ(cyclic->NewMasterDmaChannel(&channel, nullptr, nullptr, 0x8000, TRUE, FALSE, Width32Bits, Compatible),
              STATUS_SUCCESS);
    const DEVICE_DESCRIPTION& d = DescriptionOf(channel);
    EXPECT_TRUE(d.Master);
    EXPECT_TRUE(d.ScatterGather);
    EXPECT_TRUE(d.Dma32BitAddresses);
    EXPECT_FALSE(d.IgnoreCount || d.Reserved2);
    EXPECT_EQ(d.MaximumLength, 0x8000u);
    EXPECT_EQ(channel->Release(), 0u);
    // The queried interface holds a reference to the port, so it has to go first for the port's
    // own Release to reach 0.
    cyclic->Release();
    EXPECT_EQ(port->Release(), 0u);
}

// The buffer, its sizes and addresses, on both kinds of channel.
TEST_F(DmaChannelTest, CommonBufferAndItsSizes)
{
    ResourceBuilder isa(Isa);
    isa.Dma(1, 0);
    IResourceList* resources = NewList(isa, isa);
    ASSERT_NE(resources, nullptr);
    IDmaChannelSlave* slave = nullptr;
    ASSERT_EQ(PcNewDmaChannelSlave(&slave, nullptr, resources, 0, 0x10000, FALSE, Compatible, nullptr), STATUS_SUCCESS);
    // The cast gives both list elements one type, which the braced list needs. Each pass releases
    // its channel at the end, so neither is released after the loop, and the resource list
    // outlives them both.
    for (IDmaChannel* channel : {NewMaster(), static_cast<IDmaChannel*>(slave)}) {
        ASSERT_NE(channel, nullptr);
        // A length of zero is refused like a failed allocation and leaves the channel empty, so
        // the real request that follows still succeeds.
        EXPECT_EQ(channel->AllocateBuffer(0, nullptr), STATUS_NO_MEMORY);
        EXPECT_EQ(channel->SystemAddress(), nullptr);

        ASSERT_EQ(channel->AllocateBuffer(0x3000, nullptr), STATUS_SUCCESS);
        auto* va = static_cast<UCHAR*>(channel->SystemAddress());
        PHYSICAL_ADDRESS pa = channel->PhysicalAddress();
        ASSERT_NE(va, nullptr);
        EXPECT_EQ(TvHalBusToVirtual(pa, 0x3000), va) << "the device reaches the buffer";
        EXPECT_EQ(channel->AllocatedBufferSize(), 0x3000u);
        EXPECT_EQ(channel->BufferSize(), 0x3000u);
        // Before any Start the transfer count is simply the buffer size; a slave's Start then sets
        // it to the length mapped.
        EXPECT_EQ(channel->TransferCount(), 0x3000u);

        // A second buffer is refused and the first stays as it was.
        EXPECT_EQ(channel->AllocateBuffer(0x1000, nullptr), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(channel->SystemAddress(), va);
        EXPECT_EQ(channel->PhysicalAddress().QuadPart, pa.QuadPart);
        EXPECT_EQ(channel->AllocatedBufferSize(), 0x3000u);
        EXPECT_EQ(TvHalBusToVirtual(pa, 0x3000), va);

        // Only the size in use changes. The allocated size has to survive, because the buffer must
        // later be given back with the length it was allocated with.
        channel->SetBufferSize(0x1800);
        EXPECT_EQ(channel->BufferSize(), 0x1800u);
        EXPECT_EQ(channel->AllocatedBufferSize(), 0x3000u);

        // Both copies go from source to destination.
        UCHAR data[16], back[16] = {};
        for (int i = 0; i < 16; ++i) data[i] = UCHAR(0xA0 + i);
        channel->CopyTo(va + 0x100, data, sizeof data);
        channel->CopyFrom(back, va + 0x100, sizeof back);
        EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);

        // Cleared so that a length left by an earlier free, such as the first channel's final
        // release, can't pass for this one.
        gFreedLength = 0;
        channel->FreeBuffer();
        EXPECT_EQ(channel->SystemAddress(), nullptr);
        EXPECT_EQ(TvHalBusToVirtual(pa, 1), nullptr) << "the buffer went back to the HAL";
        EXPECT_EQ(gFreedLength, 0x3000u) << "given back whole, whatever size was in use";
        // Freeing with no buffer must do nothing; the allocation after it shows the channel is
        // still usable.
        channel->FreeBuffer();
        ASSERT_EQ(channel->AllocateBuffer(0x1000, nullptr), STATUS_SUCCESS) << "a new one after freeing";
        // The address is read now because the channel is gone after the Release below.
        PHYSICAL_ADDRESS last = channel->PhysicalAddress();
        EXPECT_EQ(channel->Release(), 0u);
        EXPECT_EQ(TvHalBusToVirtual(last, 1), nullptr) << "the final release frees the buffer";
    }
    resources->Release();
}

class DmaSlaveTest : public DmaChannelTest {
protected:
    void SetUp() override
    {
        DmaChannelTest::SetUp();
        // An index counts DMA descriptors only, so the port in front is skipped: index 0 is
        // channel 1, index 1 is channel 5, index 2 is channel 3, and index 3 finds nothing.
        resources_.Port(0x220, 0x10).Dma(1, 0).Dma(5, 0xC4).Dma(3, 0);
        list_ = NewList(resources_, resources_);
        ASSERT_NE(list_, nullptr);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when an assertion in SetUp failed, so the list may be
        // null. It is released before the base compares the block counts.
        if (list_ != nullptr) list_->Release();
        DmaChannelTest::TearDown();
    }

    IDmaChannelSlave* NewSlave(ULONG index, ULONG maximumLength = 0x10000)
    {
        IDmaChannelSlave* channel = nullptr;
        EXPECT_EQ(PcNewDmaChannelSlave(&channel, nullptr, list_, index, maximumLength, TRUE, TypeA, nullptr),
                  STATUS_SUCCESS);
        return channel;
    }

    ResourceBuilder resources_{Isa};
    IResourceList* list_ = nullptr;
};

// Channels 0 to 3 are the 8-bit controller's, 4 and up the 16-bit one's
// (channel 4 itself in CreationAndBufferFailures: the HAL refuses it).
TEST_F(DmaSlaveTest, DescribesTheSystemChannelOfTheResourceList)
{
    const struct {
        ULONG index, channel, port;
        DMA_WIDTH width;
    } cases[] = {{0, 1, 0, Width8Bits}, {1, 5, 0xC4, Width16Bits}, {2, 3, 0, Width8Bits}};
    for (const auto& c : cases) {
        IDmaChannelSlave* channel = NewSlave(c.index, 0x4000);
        ASSERT_NE(channel, nullptr);
        const DEVICE_DESCRIPTION& d = DescriptionOf(channel);
        EXPECT_EQ(d.Version, 0u);
        EXPECT_FALSE(d.Master || d.ScatterGather || d.Dma32BitAddresses || d.IgnoreCount || d.Reserved1 || d.Reserved2);
        EXPECT_TRUE(d.DemandMode);
        // No creation argument asks for this: the slave channel sets it itself, while demand mode
        // is the TRUE that NewSlave passes.
        EXPECT_TRUE(d.AutoInitialize);
        EXPECT_EQ(d.DmaChannel, c.channel);
        EXPECT_EQ(d.DmaPort, c.port);
        EXPECT_EQ(d.DmaWidth, c.width);
        EXPECT_EQ(d.InterfaceType, Isa);
        EXPECT_EQ(d.DmaSpeed, TypeA);
        EXPECT_EQ(d.MaximumLength, 0x4000u);
        EXPECT_EQ(channel->MaximumBufferSize(), 0x4000u);
        channel->Release();
    }
    // The slave answers every channel interface, the master no slave one.
    IDmaChannelSlave* channel = NewSlave(0);
    ASSERT_NE(channel, nullptr);
    // The last identifier is one the object must refuse; the others it must answer.
    pctest::ExpectQueryRule(channel, {&IID_IUnknown, &IID_IDmaChannel, &IID_IDmaChannelSlave}, IID_IInterruptSync);
    channel->Release();
    IDmaChannel* master = NewMaster();
    ASSERT_NE(master, nullptr);
    pctest::ExpectQueryRule(master, {&IID_IUnknown, &IID_IDmaChannel}, IID_IDmaChannelSlave);
    EXPECT_EQ(master->Release(), 0u);
}

struct Waiter {
    bool ran = false;
    PVOID mapRegisterBase = nullptr;
};

IO_ALLOCATION_ACTION NTAPI TakeChannel(PDEVICE_OBJECT, PIRP, PVOID mapRegisterBase, PVOID context)
{
    auto* waiter = static_cast<Waiter*>(context);
    waiter->ran = true;
    waiter->mapRegisterBase = mapRegisterBase;
    // KeepObject keeps the adapter with this request after the routine returns, so ReleaseAdapter
    // has to follow once the routine has run.
    return KeepObject;
}

// Another request for the channel's adapter, as a second driver would make.
void RequestAdapter(PADAPTER_OBJECT adapter, Waiter* waiter)
{
    // IoAllocateAdapterChannel and IoFreeAdapterChannel must be called at DISPATCH_LEVEL, so both
    // helpers raise the level around the call.
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    // Success means the request was accepted, not that the routine ran. On a busy adapter it waits
    // in the queue, so the waiter has to stay alive until the adapter is freed.
    EXPECT_EQ(IoAllocateAdapterChannel(adapter, nullptr, 1, TakeChannel, waiter), STATUS_SUCCESS);
    KeLowerIrql(irql);
}

void ReleaseAdapter(PADAPTER_OBJECT adapter)
{
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    IoFreeAdapterChannel(adapter);
    KeLowerIrql(irql);
}

TEST_F(DmaSlaveTest, StartMapsTheBufferAndStopGivesTheChannelBack)
{
    IDmaChannelSlave* channel = NewSlave(0);
    ASSERT_NE(channel, nullptr);
    PADAPTER_OBJECT adapter = channel->GetAdapterObject();
    EXPECT_EQ(channel->Start(0x1000, TRUE), STATUS_UNSUCCESSFUL) << "no buffer to map";

    ASSERT_EQ(channel->AllocateBuffer(0x2000, nullptr), STATUS_SUCCESS);
    const struct {
        ULONG mapSize;
        BOOLEAN writeToDevice;
        ULONG transfer;  // cut to the buffer's end
    } cases[] = {{0x1000, TRUE, 0x1000}, {0x8000, FALSE, 0x2000}, {0x2000, TRUE, 0x2000}};
    // The rounds share one channel, so each also shows that Start works again after Stop. The
    // second asks for 0x8000 and gets 0x2000: the limit is the allocated buffer, not the 0x1000
    // moved in the round before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mapSize);
        ASSERT_EQ(channel->Start(c.mapSize, c.writeToDevice), STATUS_SUCCESS);
        EXPECT_EQ(channel->TransferCount(), c.transfer);
        EXPECT_EQ(channel->ReadCounter(), c.transfer) << "the controller counts the mapped transfer";

        // The adapter is the channel's until Stop hands it to the next request.
        Waiter next;
        RequestAdapter(adapter, &next);
        EXPECT_FALSE(next.ran);
        // Cleared here so that only the flushes made by Stop are counted.
        gFlush = {};
        EXPECT_EQ(channel->Stop(), STATUS_SUCCESS);
        EXPECT_TRUE(next.ran);
        // The transfer is flushed as it was mapped.
        EXPECT_EQ(gFlush.count, 1);
        EXPECT_EQ(gFlush.length, c.transfer);
        EXPECT_EQ(gFlush.writeToDevice, c.writeToDevice);
        // Stop handed the adapter to the waiter, which kept it. Without this release the channel
        // could not have it for the next Start.
        ReleaseAdapter(adapter);
    }
    EXPECT_EQ(channel->AllocatedBufferSize(), 0x2000u) << "the transfer size is not the buffer's";
    EXPECT_EQ(channel->Release(), 0u);
}

// A counter that never reaches 0 is read once more than the timeout: 2 reads for 1, 1001 for 1000.
// A counter at 0 ends the wait early, as in the row with timeout 5 that succeeds on read 3. With
// timeout 0 the single read can't bring success, whatever it returns.
TEST_F(DmaSlaveTest, WaitForTerminalCountCountsReads)
{
    IDmaChannelSlave* channel = NewSlave(1);
    ASSERT_NE(channel, nullptr);
    const struct {
        ULONG counter, timeout;
        NTSTATUS status;
        ULONG zeroFromRead;  // the read from which the counter is 0; 0: never
        ULONG reads;
    } cases[] = {{0, 0, STATUS_UNSUCCESSFUL, 0, 1},  // no reads allowed, even at terminal count
                 {0x80, 0, STATUS_UNSUCCESSFUL, 3, 1}, {0, 1, STATUS_SUCCESS, 0, 1},
                 {0, 100, STATUS_SUCCESS, 0, 1},       {0x80, 5, STATUS_SUCCESS, 3, 3},
                 {0x80, 1, STATUS_UNSUCCESSFUL, 0, 2}, {0x80, 1000, STATUS_UNSUCCESSFUL, 0, 1001}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.counter << "/" << c.timeout);
        // The value is set straight on the adapter, so no buffer or running transfer is needed.
        TvHalSetDmaCounter(channel->GetAdapterObject(), c.counter);
        EXPECT_EQ(channel->ReadCounter(), c.counter);
        // Reset after the ReadCounter check, so that only the reads of WaitForTC are counted.
        gCounterReads = 0;
        gZeroFromRead = c.zeroFromRead;
        EXPECT_EQ(channel->WaitForTC(c.timeout), c.status);
        EXPECT_EQ(gCounterReads, c.reads);
        // Left at 3, this would spoil the check at the top of the next round: after the row with 3
        // reads, ReadCounter would be read 4 and give 0, not 0x80.
        gZeroFromRead = 0;
    }
    channel->Release();
}

TEST_F(DmaSlaveTest, CreationAndBufferFailures)
{
    // No descriptor at the index, no list, a channel the HAL has no adapter for.
    ResourceBuilder fourth(Isa);
    // On a PC, channel 4 links the two DMA controllers, so no device can use it.
    fourth.Dma(4, 0);
    IResourceList* cascade = NewList(fourth, fourth);
    ASSERT_NE(cascade, nullptr);
    const struct {
        IResourceList* list;
        ULONG index;
        NTSTATUS status;
    } cases[] = {{list_, 3, STATUS_INSUFFICIENT_RESOURCES},
                 {nullptr, 0, STATUS_INVALID_PARAMETER},
                 {cascade, 0, STATUS_INSUFFICIENT_RESOURCES}};
    for (const auto& c : cases) {
        // A marker that is never dereferenced. Starting from null, the test could not tell an
        // untouched output from one set to null.
        IDmaChannelSlave* channel = reinterpret_cast<IDmaChannelSlave*>(1);
        EXPECT_EQ(PcNewDmaChannelSlave(&channel, nullptr, c.list, c.index, 0x1000, FALSE, Compatible, nullptr),
                  c.status);
        EXPECT_EQ(channel, reinterpret_cast<IDmaChannelSlave*>(1));
    }
    // gAsked holds the latest request only, so the channel 4 row has to stay the last one that
    // reaches the HAL.
    EXPECT_EQ(gAsked.DmaChannel, 4u);
    EXPECT_EQ(gAsked.DmaWidth, Width16Bits) << "the HAL was asked for channel 4 as a 16-bit channel";
    cascade->Release();

    // No pool for either object.
    IDmaChannel* master = nullptr;
    IDmaChannelSlave* slave = nullptr;
    // Fails one allocation with the object tag, so it is armed again before the second creation.
    // Running out of pool here gives STATUS_UNSUCCESSFUL, unlike the missing descriptor above.
    TvPoolFailNextAllocationsWithTag(TV_TAG_OBJECT, 1);
    EXPECT_EQ(PcNewDmaChannel(&master, nullptr, NonPagedPool, nullptr, TRUE, TRUE, FALSE, FALSE, Width32Bits,
                              Compatible, 0x1000, 0),
              STATUS_UNSUCCESSFUL);
    TvPoolFailNextAllocationsWithTag(TV_TAG_OBJECT, 1);
    EXPECT_EQ(PcNewDmaChannelSlave(&slave, nullptr, list_, 0, 0x1000, FALSE, Compatible, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(master, nullptr);
    EXPECT_EQ(slave, nullptr);

    // No pool for the slave's MDL: the common buffer goes back too.
    slave = NewSlave(0);
    ASSERT_NE(slave, nullptr);
    TvPoolFailNextAllocations(1);
    EXPECT_EQ(slave->AllocateBuffer(0x1000, nullptr), STATUS_NO_MEMORY);
    // Cancels any failure still pending, so the retry below meets a working pool.
    TvPoolFailNextAllocations(0);
    EXPECT_EQ(slave->SystemAddress(), nullptr);
    // Had the failed attempt left a buffer behind, this would be refused as a second one with
    // STATUS_UNSUCCESSFUL.
    EXPECT_EQ(slave->AllocateBuffer(0x1000, nullptr), STATUS_SUCCESS);
    slave->Release();
}

}  // namespace
