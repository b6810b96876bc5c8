// The multichannel output stream: buffer hand-out and return, descriptors
// on the wave-out stream, played and revoked chains, stopping, failures of
// the OS services and of the wave-out device, and that every reference,
// page run, lock and descriptor comes back.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fake_waveout.h"
#include "mcstream.h"

namespace {

using tvtest::FakeWaveOutStream;

struct Played {
    MultiChannelPlayStream* stream;
    ULONG bytes;
    bool lockHeld;
};
std::vector<Played>* g_played;
tvtest::PagesOsSrv* g_os;

void OnPlayed(MultiChannelPlayStream* stream, ULONG bytes)
{
    g_played->push_back({stream, bytes, g_os->LockHeldHere()});
}

const ULONG kFull = 18432;
const HRESULT kHardwareError = HRESULT(0x8000A005L);

class McStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_played = &played;
        g_os = &os;
    }
    void TearDown() override
    {
        delete stream;
        stream = nullptr;
        ExpectAllReturned();
    }
    // Every reference, page run, lock and descriptor is back.
    void ExpectAllReturned()
    {
        EXPECT_EQ(os.Refs(), 0);
        EXPECT_EQ(device.Refs(), 0);
        EXPECT_EQ(os.LiveRuns(), 0);
        EXPECT_EQ(os.LiveLocks(), 0);
        EXPECT_TRUE(os.errors.empty()) << os.errors.front();
        for (FakeWaveOutStream* s : device.streams) {
            EXPECT_EQ(s->Refs(), 0);
            EXPECT_EQ(s->LiveDescriptors(), 0);
        }
    }
    void NewStarted()
    {
        stream = new MultiChannelPlayStream(&os, &device);
        ASSERT_EQ(stream->Init(), S_OK);
        ASSERT_EQ(stream->Start(&OnPlayed, 48000, 6, 0x3F), S_OK);
    }
    FakeWaveOutStream& Out() { return *device.streams.back(); }
    tMCBUFFER* Take(PVOID* address = nullptr)
    {
        tMCBUFFER* buffer = nullptr;
        PVOID a = nullptr;
        ULONG size = 0;
        EXPECT_EQ(stream->GetBuffer(&buffer, &a, &size), S_OK);
        EXPECT_EQ(size, kFull);
        if (address != nullptr) *address = a;
        return buffer;
    }
    void Counts(ULONG available, ULONG queued)
    {
        EXPECT_EQ(stream->GetAvailableBufferCount(), available);
        EXPECT_EQ(stream->GetQueuedBufferCount(), queued);
    }
    std::vector<ULONG> PlayedBytes()
    {
        std::vector<ULONG> bytes;
        for (const Played& p : played) {
            EXPECT_EQ(p.stream, stream);
            EXPECT_FALSE(p.lockHeld) << "completion called under the stream's lock";
            bytes.push_back(p.bytes);
        }
        return bytes;
    }

    tvtest::PagesOsSrv os;
    tvtest::FakeWaveOutDevice device;
    MultiChannelPlayStream* stream = nullptr;
    std::vector<Played> played;
};

TEST_F(McStreamTest, InitLocksTwelveRunsAndStartCreatesOnePausedStream)
{
    stream = new MultiChannelPlayStream(&os, &device);
    EXPECT_EQ(os.Refs(), 1);
    EXPECT_EQ(device.Refs(), 1);
    ASSERT_EQ(stream->Init(), S_OK);
    EXPECT_EQ(os.LiveRuns(), 12);
    EXPECT_EQ(os.LockedRuns(), 12);
    EXPECT_EQ(os.LiveLocks(), 1);
    EXPECT_EQ(device.createCalls, 0u);
    Counts(0, 0);

    ASSERT_EQ(stream->Start(&OnPlayed, 48000, 6, 0x3F), S_OK);
    EXPECT_EQ(device.createCalls, 1u);
    EXPECT_EQ(device.lastCount, 1u);
    EXPECT_EQ(device.lastReserved, 0u);
    EXPECT_NE(device.callback, nullptr);
    // The nine configuration words as the device reads them.
    const ULONG self = ULONG(reinterpret_cast<uintptr_t>(stream));
    const ULONG expected[9] = {self, 0xFFFFFFFF, 48000, 0x20, 6, 0x80, 0x3F, self, 0};
    ULONG words[9];
    memcpy(words, &device.lastConfig, sizeof(words));
    for (int i = 0; i < 9; ++i) EXPECT_EQ(words[i], expected[i]) << "word " << i;
    EXPECT_EQ(Out().calls, std::vector<std::string>{"Pause"});
    Counts(12, 0);

    // A second Start while started changes nothing.
    Take();
    EXPECT_EQ(stream->Start(&OnPlayed, 44100, 2, 3), S_OK);
    EXPECT_EQ(device.createCalls, 1u);
    EXPECT_EQ(Out().calls, std::vector<std::string>{"Pause"});
    Counts(11, 0);
}

TEST_F(McStreamTest, HandsOutEachBufferOnceOldestFirst)
{
    NewStarted();
    std::vector<tMCBUFFER*> buffers;
    std::set<PVOID> addresses;
    for (int i = 0; i < 12; ++i) {
        PVOID address = nullptr;
        buffers.push_back(Take(&address));
        addresses.insert(address);
        EXPECT_EQ(os.RunSize(address), long(kFull)) << "buffer " << i << " is not a whole page run";
    }
    EXPECT_EQ(std::set<tMCBUFFER*>(buffers.begin(), buffers.end()).size(), 12u);
    EXPECT_EQ(addresses.size(), 12u);
    Counts(0, 0);

    // The thirteenth fails and leaves the outputs alone.
    tMCBUFFER* none = reinterpret_cast<tMCBUFFER*>(1);
    PVOID address = nullptr;
    ULONG size = 0;
    EXPECT_EQ(stream->GetBuffer(&none, &address, &size), E_FAIL);
    EXPECT_EQ(none, reinterpret_cast<tMCBUFFER*>(1));

    EXPECT_EQ(stream->ReturnBuffer(buffers[5]), S_OK);
    EXPECT_EQ(stream->ReturnBuffer(buffers[2]), S_OK);
    Counts(2, 0);
    EXPECT_EQ(Take(), buffers[5]);
    EXPECT_EQ(Take(), buffers[2]);

    // A buffer that is not handed out cannot come back twice.
    EXPECT_EQ(stream->ReturnBuffer(buffers[2]), S_OK);
    EXPECT_EQ(stream->ReturnBuffer(buffers[2]), E_INVALIDARG);
    tMCBUFFER foreign{};
    EXPECT_EQ(stream->ReturnBuffer(&foreign), E_INVALIDARG);
    Counts(1, 0);
}

TEST_F(McStreamTest, QueuedBuffersBecomeDescriptorsOnTheStream)
{
    NewStarted();
    const ULONG lengths[] = {kFull, 6000, 2};
    ULONG queued = 0;
    for (ULONG length : lengths) {
        PVOID address = nullptr;
        tMCBUFFER* buffer = Take(&address);
        ASSERT_EQ(stream->QueueBuffer(buffer, length), S_OK);
        ++queued;
        ASSERT_EQ(Out().added.size(), queued);
        const HAWAVEOUTSTREAMBUFFER& d = Out().added.back();
        EXPECT_EQ(d.Length, length);
        EXPECT_EQ(d.Offset, 0u);
        EXPECT_EQ(os.GetPageVirtAddr(d.Pages), address) << "descriptor names another page run";
        EXPECT_EQ(d.Reserved3, 0u);
        EXPECT_EQ(d.Flags, 0x20u);
        EXPECT_EQ(d.Owner, stream);
        EXPECT_EQ(d.Context, buffer);
        EXPECT_EQ(d.Next, nullptr);
        Counts(12 - queued, queued);
    }

    // More than the buffer holds would let the stream read past its run.
    tMCBUFFER* buffer = Take();
    EXPECT_EQ(stream->QueueBuffer(buffer, kFull + 1), E_INVALIDARG);
    EXPECT_EQ(Out().added.size(), queued);
    Counts(8, 3);
    EXPECT_EQ(stream->ReturnBuffer(buffer), S_OK);
    // A buffer already queued is not queued again.
    EXPECT_EQ(stream->QueueBuffer(static_cast<tMCBUFFER*>(Out().added[0].Context), kFull), E_INVALIDARG);
    Counts(9, 3);
}

TEST_F(McStreamTest, PlayedChainsReturnBuffersInOrderAndReportBytes)
{
    NewStarted();
    // Three full buffers played in one chain: one report of 55,296 bytes.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(stream->QueueBuffer(Take(), kFull), S_OK);
    Counts(9, 3);
    Out().Complete(3);
    EXPECT_EQ(PlayedBytes(), std::vector<ULONG>{55296});
    EXPECT_EQ(Out().LiveDescriptors(), 0);
    Counts(12, 0);

    // Run dry, then play part of the queue: the played buffers come back
    // behind nothing and are handed out in the order they were played.
    played.clear();
    std::vector<tMCBUFFER*> buffers;
    for (int i = 0; i < 12; ++i) buffers.push_back(Take());
    tMCBUFFER* none = nullptr;
    PVOID address = nullptr;
    ULONG size = 0;
    EXPECT_EQ(stream->GetBuffer(&none, &address, &size), E_FAIL);
    ASSERT_EQ(stream->QueueBuffer(buffers[0], 1000), S_OK);
    ASSERT_EQ(stream->QueueBuffer(buffers[1], 2000), S_OK);
    ASSERT_EQ(stream->QueueBuffer(buffers[2], 3000), S_OK);
    Out().Complete(1);
    Out().Complete(2);
    EXPECT_EQ(PlayedBytes(), (std::vector<ULONG>{1000, 5000}));
    Counts(3, 0);
    EXPECT_EQ(Take(), buffers[0]);
    EXPECT_EQ(Take(), buffers[1]);
    EXPECT_EQ(Take(), buffers[2]);
}

TEST_F(McStreamTest, StopHandsTheStreamBack)
{
    // The stream hands its pending buffers back as played or as revoked.
    const struct {
        HAWODMESSAGETYPE message;
        std::vector<ULONG> reported;
        ULONG availableAfterStop;
    } cases[] = {
        {HAWOD_BUFFERSDONE, {5 * kFull}, 12},
        {HAWOD_BUFFERSREVOKED, {}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        played.clear();
        NewStarted();
        FakeWaveOutStream& out = Out();
        out.stopMessage = c.message;
        for (int i = 0; i < 5; ++i) ASSERT_EQ(stream->QueueBuffer(Take(), kFull), S_OK);
        EXPECT_EQ(stream->Stop(), S_OK);
        EXPECT_EQ(out.calls, (std::vector<std::string>{"Pause", "Pause", "Stop", "Release"}));
        EXPECT_EQ(out.Refs(), 0);
        EXPECT_EQ(out.LiveDescriptors(), 0);
        EXPECT_EQ(PlayedBytes(), c.reported);
        EXPECT_EQ(stream->GetAvailableBufferCount(), c.availableAfterStop);

        // Stopped: a second Stop does nothing, the transport has no stream.
        EXPECT_EQ(stream->Stop(), S_OK);
        EXPECT_EQ(stream->Play(), E_FAIL);
        EXPECT_EQ(stream->SetChannelVolume(1, 2), E_FAIL);
        EXPECT_EQ(out.calls.size(), 4u);

        // Starting again makes every buffer free on a new stream.
        ASSERT_EQ(stream->Start(&OnPlayed, 48000, 6, 0x3F), S_OK);
        EXPECT_NE(&Out(), &out);
        Counts(12, 0);
        delete stream;
        stream = nullptr;
        ExpectAllReturned();
    }
}

TEST_F(McStreamTest, DequeueAllBuffersFreesEveryBufferAndKeepsTheStream)
{
    NewStarted();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(stream->QueueBuffer(Take(), kFull), S_OK);
    tMCBUFFER* held = Take();
    Counts(7, 4);
    EXPECT_EQ(stream->DequeueAllBuffers(), S_OK);
    EXPECT_EQ(Out().calls, (std::vector<std::string>{"Pause", "Pause", "Stop"}));
    EXPECT_EQ(Out().LiveDescriptors(), 0);
    EXPECT_EQ(Out().Refs(), 1);
    Counts(12, 0);
    // The buffer held across the flush is free now: queuing it is refused
    // instead of linking it twice.
    EXPECT_EQ(stream->QueueBuffer(held, kFull), E_INVALIDARG);
    Counts(12, 0);
    // The stream takes buffers again.
    ASSERT_EQ(stream->QueueBuffer(Take(), kFull), S_OK);
    EXPECT_EQ(Out().pending.size(), 1u);
}

TEST_F(McStreamTest, InitFailuresReleaseWhatWasTaken)
{
    const struct {
        const char* name;
        long tvtest::PagesOsSrv::*fault;
        long n;
    } cases[] = {
        {"spin lock", &tvtest::PagesOsSrv::failSpinLock, 1},
        {"first run", &tvtest::PagesOsSrv::failAllocPages, 1},
        {"last run", &tvtest::PagesOsSrv::failAllocPages, 12},
        {"first lock", &tvtest::PagesOsSrv::failLockPages, 1},
        {"seventh lock", &tvtest::PagesOsSrv::failLockPages, 7},
        {"last address", &tvtest::PagesOsSrv::failMapPages, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        os.*c.fault = c.n;
        stream = new MultiChannelPlayStream(&os, &device);
        EXPECT_EQ(stream->Init(), E_FAIL);
        delete stream;
        stream = nullptr;
        os.*c.fault = 0;
        ExpectAllReturned();
    }
}

TEST_F(McStreamTest, WaveOutDeviceFailures)
{
    stream = new MultiChannelPlayStream(&os, &device);
    ASSERT_EQ(stream->Init(), S_OK);
    // No stream: Start fails with the device's code and stays stopped.
    device.createResult = E_OUTOFMEMORY;
    EXPECT_EQ(stream->Start(&OnPlayed, 48000, 6, 0x3F), E_OUTOFMEMORY);
    device.createResult = S_OK;
    device.nullStream = true;
    EXPECT_EQ(stream->Start(&OnPlayed, 48000, 6, 0x3F), E_FAIL);
    EXPECT_EQ(stream->Play(), E_FAIL);
    EXPECT_EQ(stream->Pause(), E_FAIL);
    EXPECT_EQ(stream->SetSendLevel(1, 2, 3), E_FAIL);
    device.nullStream = false;
    ASSERT_EQ(stream->Start(&OnPlayed, 48000, 6, 0x3F), S_OK);
    EXPECT_EQ(device.streams.size(), 1u);

    // No descriptor (the stream has no memory for one: out of memory), or
    // one the stream refuses: the buffer is free again.
    Out().acquireFails = true;
    EXPECT_EQ(stream->QueueBuffer(Take(), kFull), E_OUTOFMEMORY);
    Counts(12, 0);
    Out().acquireFails = false;
    Out().addResult = kHardwareError;
    EXPECT_EQ(stream->QueueBuffer(Take(), kFull), kHardwareError);
    EXPECT_EQ(Out().LiveDescriptors(), 0);
    Counts(12, 0);

    // Transport and levels pass the stream's results through.
    Out().transportResult = kHardwareError;
    Out().calls.clear();
    EXPECT_EQ(stream->Play(), kHardwareError);
    EXPECT_EQ(stream->Pause(), kHardwareError);
    EXPECT_EQ(stream->SetSendLevel(1, 0x7FFF, 0x4000), kHardwareError);
    EXPECT_EQ(stream->SetChannelVolume(0xFFFF, 0x8000), kHardwareError);
    EXPECT_EQ(Out().calls,
              (std::vector<std::string>{"Play", "Pause", "SendLevel 1 32767 16384", "Volume 65535 32768"}));
}

TEST_F(McStreamTest, NoWaveOutDevice)
{
    stream = new MultiChannelPlayStream(&os, nullptr);
    ASSERT_EQ(stream->Init(), S_OK);
    EXPECT_EQ(stream->Start(&OnPlayed, 48000, 6, 0x3F), E_FAIL);
}

TEST_F(McStreamTest, NotificationsFromTheStreamAreChecked)
{
    NewStarted();
    tMCBUFFER* queued = Take();
    ASSERT_EQ(stream->QueueBuffer(queued, kFull), S_OK);
    HAWAVEOUTSTREAMBUFFER* pending = Out().pending.front();
    pending->Next = nullptr;

    // Other messages and empty chains are ignored.
    Out().Send(HAWOD_TIMERTICK, pending);
    Out().Send(HAWOD_BUFFERSDONE, nullptr);
    EXPECT_EQ(Out().LiveDescriptors(), 1);
    EXPECT_TRUE(played.empty());
    Counts(11, 1);

    // A played descriptor whose buffer is not queued (free, or not ours) is
    // released and moves nothing.
    tMCBUFFER foreign{};
    tMCBUFFER* freeBuffer = Take();
    ASSERT_EQ(stream->ReturnBuffer(freeBuffer), S_OK);
    for (tMCBUFFER* buffer : {freeBuffer, &foreign}) {
        HAWAVEOUTSTREAMBUFFER* stale = Out().NewDescriptor();
        stale->Owner = stream;
        stale->Context = buffer;
        stale->Next = nullptr;
        Out().Send(HAWOD_BUFFERSDONE, stale);
    }
    EXPECT_EQ(Out().LiveDescriptors(), 1);
    EXPECT_EQ(PlayedBytes(), (std::vector<ULONG>{0, 0}));
    Counts(11, 1);

    // Revoked: the descriptor is released, the buffer stays queued until
    // the queue is reset.
    Out().Complete(1, HAWOD_BUFFERSREVOKED);
    EXPECT_EQ(Out().LiveDescriptors(), 0);
    EXPECT_EQ(played.size(), 2u);
    Counts(11, 1);
    EXPECT_EQ(stream->DequeueAllBuffers(), S_OK);
    Counts(12, 0);
}

}  // namespace
