// The scatter/gather miniport's sound sources driven as the wave port drives
// them, over a port and port stream of doubles and hardware streams that
// record what they are given: the queue limits, completion and service, the
// AC-3 pin passing a fixture unchanged to the pass-through device, revoked
// mappings, and mappings that outlive a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cmath>

#include "pcisoundsource.h"
#include "wave_doubles.h"
#include "wavepci.h"

namespace {

using wavetest::FakeInstaller;
using wavetest::RecordingStream;

using wavetest::PciPortDouble;

// The port's stream: data cut at page boundaries, handed out in order;
// which pieces came back is recorded.
class PortStreamDouble : public pctest::Double<IPortWavePciStream> {
public:
    struct Piece {
        PUCHAR address;
        ULONG length;
    };
    std::vector<Piece> pieces;
    size_t next = 0;
    std::map<PVOID, size_t> tags;
    std::vector<size_t> released;

    // data at offset into a page-aligned block, cut where pages end.
    void Load(const std::vector<unsigned char>& data, ULONG offset)
    {
        block_.assign(data.size() + offset + 2 * PAGE_SIZE, 0);
        PUCHAR base = reinterpret_cast<PUCHAR>((ULONG_PTR(block_.data()) + PAGE_SIZE - 1) & ~ULONG_PTR(PAGE_SIZE - 1));
        std::memcpy(base + offset, data.data(), data.size());
        for (ULONG at = 0; at < data.size();) {
            const ULONG inPage = PAGE_SIZE - (offset + at) % PAGE_SIZE;
            const ULONG length = std::min<ULONG>(inPage, ULONG(data.size()) - at);
            pieces.push_back({base + offset + at, length});
            at += length;
        }
    }
    NTSTATUS STDMETHODCALLTYPE GetMapping(PVOID tag, PPHYSICAL_ADDRESS physical, PVOID* virtualAddress, PULONG length,
                                          PULONG flags) override
    {
        if (next == pieces.size()) return STATUS_UNSUCCESSFUL;
        tags[tag] = next;
        physical->QuadPart = LONGLONG(ULONG_PTR(pieces[next].address));
        *virtualAddress = pieces[next].address;
        *length = pieces[next].length;
        *flags = 1;
        ++next;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE ReleaseMapping(PVOID tag) override
    {
        EXPECT_EQ(tags.count(tag), 1u);
        released.push_back(tags[tag]);
        if (onRelease) std::exchange(onRelease, nullptr)();
        completed.push_back(tags[tag]);  // where the port would complete the buffer
        return STATUS_SUCCESS;
    }
    std::vector<size_t> completed;
    // Runs once, inside the next ReleaseMapping: what another thread may do
    // while the source hands mappings back.
    std::function<void()> onRelease;
    NTSTATUS STDMETHODCALLTYPE TerminatePacket() override { return STATUS_SUCCESS; }
    // The tag the stream gave for piece i.
    PVOID TagOf(size_t i) const
    {
        for (const auto& [tag, piece] : tags)
            if (piece == i) return tag;
        return nullptr;
    }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown}; }
    std::vector<unsigned char> block_;
};

KSDATAFORMAT_WAVEFORMATEX Format(USHORT tag, USHORT channels, USHORT bits, ULONG rate)
{
    return wavetest::DataFormat(tag, channels, bits, rate);
}

std::vector<unsigned char> Ramp(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + i / 251);
    return v;
}

class PciSourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        wavetest::Registry("");
        installer_.components[0] = static_cast<IhaWaveOutDevice*>(&out_);
        installer_.components[1] = &in_;
        installer_.ac3 = &ac3_;
        installer_.flags = 5;  // 2D nodes and the AC-3 pin
    }
    void TearDown() override
    {
        if (stream_ != nullptr) {
            for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) stream_->SetState(s);
            EXPECT_EQ(stream_->Release(), 0u);
        }
        if (group_ != nullptr) group_->Release();
        if (miniport_ != nullptr) {
            EXPECT_EQ(miniport_->Release(), 0u);
        }
        EXPECT_EQ(port_->Refs(), 1);
        port_->Release();
        EXPECT_EQ(portStream_->Refs(), 1);
        portStream_->Release();
    }

    NTSTATUS Open(ULONG pin, KSDATAFORMAT_WAVEFORMATEX format)
    {
        IUnknown* unknown = nullptr;
        EXPECT_EQ(CreateMiniportWavePciQ7X(&unknown, GUID_NULL, nullptr, NonPagedPool), STATUS_SUCCESS);
        EXPECT_EQ(unknown->QueryInterface(IID_IMiniportWavePci, reinterpret_cast<void**>(&miniport_)), STATUS_SUCCESS);
        unknown->Release();
        IResourceList* resources = wavetest::WaveResources(0xD400, 11);
        IServiceGroup* none = nullptr;
        NTSTATUS status = miniport_->Init(&installer_, resources, port_, &none);
        resources->Release();
        if (!NT_SUCCESS(status)) return status;
        IDmaChannel* dma = nullptr;
        return miniport_->NewStream(&stream_, nullptr, NonPagedPool, portStream_, pin, FALSE, &format.DataFormat, &dma,
                                    &group_);
    }
    // A fresh miniport, port and port stream for the next case of a table.
    void Restart()
    {
        TearDown();
        port_ = new PciPortDouble;
        portStream_ = new PortStreamDouble;
        miniport_ = nullptr;
        stream_ = nullptr;
        group_ = nullptr;
        SetUp();
    }
    void Run()
    {
        for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(stream_->SetState(s), STATUS_SUCCESS);
    }
    // Plays everything: completes what is queued and serves, until the port
    // has nothing more and every mapping came back.
    void Drain(RecordingStream* hw)
    {
        for (int i = 0; i < 1000 && portStream_->released.size() < portStream_->pieces.size(); ++i) {
            hw->Complete(hw->queued.size());
            stream_->Service();
        }
    }

    // A wave device over the doubles and a PCM source of 48 kHz stereo on
    // the pin, kept for the test to release.
    void NewPcmSource(ULONG pin, BOOLEAN capture, IWaveDevice** device, CPciSoundSource** source)
    {
        IUnknown* unknown = nullptr;
        ASSERT_EQ(NewWavePciDevice(&unknown, IID_IWaveDevice, nullptr, NonPagedPool), STATUS_SUCCESS);
        *device = static_cast<IWaveDevice*>(unknown);
        ASSERT_EQ((*device)->Init(nullptr, &out_, &in_, nullptr, nullptr, nullptr, nullptr, 1), STATUS_SUCCESS);
        *source = NewPciSoundSourcePCM();
        (*source)->NonDelegatingAddRef();
        KSDATAFORMAT_WAVEFORMATEX format = Format(1, 2, 16, 48000);
        ASSERT_EQ(
            (*source)->Init(*device, pin, capture, &format.DataFormat, portStream_, nullptr, nullptr, nullptr, nullptr),
            STATUS_SUCCESS);
    }

    wavetest::FakeWaveOut out_;
    wavetest::FakeWaveIn in_;
    wavetest::RecordingAc3 ac3_;
    FakeInstaller installer_;
    PciPortDouble* port_ = new PciPortDouble;
    PortStreamDouble* portStream_ = new PortStreamDouble;
    IMiniportWavePci* miniport_ = nullptr;
    IMiniportWavePciStream* stream_ = nullptr;
    IServiceGroup* group_ = nullptr;
};

TEST_F(PciSourceTest, QueueLimitsAndServiceTopUp)
{
    // Pin, format, the hardware queue's limit, notifications per completed batch of three.
    struct Case {
        ULONG pin;
        USHORT tag;
        size_t limit;
        int notifies;
    } cases[] = {{2, 1, 17, 3}, {4, 0x92, 25, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        Restart();
        ASSERT_EQ(Open(c.pin, Format(c.tag, 2, 16, 48000)), STATUS_SUCCESS);
        ASSERT_NE(group_, nullptr);
        const std::vector<unsigned char> data = Ramp(40 * PAGE_SIZE);
        portStream_->Load(data, 0);
        Run();
        RecordingStream* hw = c.pin == 4 ? ac3_.maker.Last() : out_.maker.Last();
        ASSERT_NE(hw, nullptr);
        EXPECT_EQ(hw->config.Ac3, c.pin == 4 ? 1u : 0u);
        EXPECT_EQ(hw->queued.size(), c.limit);
        EXPECT_EQ(hw->plays, 1);
        hw->Complete(3);
        EXPECT_EQ(port_->notifies, c.notifies);
        stream_->Service();
        EXPECT_EQ(portStream_->released, (std::vector<size_t>{0, 1, 2}));
        EXPECT_EQ(hw->queued.size(), c.limit) << "service tops the queue up again";
        Drain(hw);
        ASSERT_EQ(portStream_->released.size(), 40u);
        for (size_t i = 0; i < 40; ++i) EXPECT_EQ(portStream_->released[i], i);
        EXPECT_EQ(hw->played, data);
    }
}

TEST_F(PciSourceTest, Ac3PinPassesTheFixtureUnchanged)
{
    std::ifstream file(std::string(std::getenv("TV_SOURCE_DIR")) + "/tests/data/ac3/stereo-48k-192k.ac3",
                       std::ios::binary);
    const std::vector<unsigned char> ac3((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GT(ac3.size(), 4000u);
    ASSERT_EQ(Open(4, Format(0x92, 2, 16, 48000)), STATUS_SUCCESS);
    portStream_->Load(ac3, 0x6A0);
    Run();
    RecordingStream* hw = ac3_.maker.Last();
    ASSERT_NE(hw, nullptr);
    Drain(hw);
    EXPECT_EQ(hw->played, ac3) << "the pass-through device got the frames byte for byte";
    EXPECT_TRUE(out_.maker.streams.empty()) << "nothing went to the PCM device";
    KSALLOCATOR_FRAMING framing = {};
    ASSERT_EQ(stream_->GetAllocatorFraming(&framing), STATUS_SUCCESS);
    EXPECT_EQ(framing.Frames, 4u);
    EXPECT_EQ(framing.FrameSize, 0xC00u);
}

TEST_F(PciSourceTest, RevokedMappingsAreCountedNotReleased)
{
    ASSERT_EQ(Open(2, Format(1, 2, 16, 44100)), STATUS_SUCCESS);
    portStream_->Load(Ramp(10 * PAGE_SIZE), 0);
    Run();
    RecordingStream* hw = out_.maker.Last();
    ASSERT_EQ(hw->queued.size(), 10u);
    ULONG revoked = 0;
    ASSERT_EQ(stream_->RevokeMappings(portStream_->TagOf(2), portStream_->TagOf(4), &revoked), STATUS_SUCCESS);
    EXPECT_EQ(revoked, 3u);
    EXPECT_EQ(hw->queued.size(), 7u);
    EXPECT_EQ(hw->pauses, 1) << "paused around the revocation";
    EXPECT_EQ(hw->plays, 2) << "and running again";
    // Tags no longer listed revoke nothing.
    ASSERT_EQ(stream_->RevokeMappings(portStream_->TagOf(2), portStream_->TagOf(2), &revoked), STATUS_SUCCESS);
    EXPECT_EQ(revoked, 0u);
    Drain(hw);
    EXPECT_EQ(portStream_->released, (std::vector<size_t>{0, 1, 5, 6, 7, 8, 9}));
    // 44.1 kHz stereo: 10 ms is 1764 bytes, within the clamp.
    KSALLOCATOR_FRAMING framing = {};
    ASSERT_EQ(stream_->GetAllocatorFraming(&framing), STATUS_SUCCESS);
    EXPECT_EQ(framing.FrameSize, 1764u);
    EXPECT_EQ(framing.RequirementsFlags, 0x80000002u);
}

TEST_F(PciSourceTest, PendingMappingsMoveToTheNextHardwareStream)
{
    ASSERT_EQ(Open(2, Format(1, 2, 16, 48000)), STATUS_SUCCESS);
    const std::vector<unsigned char> data = Ramp(5 * PAGE_SIZE);
    portStream_->Load(data, 0);
    EXPECT_EQ(stream_->SetState(KSSTATE_STOP), STATUS_INVALID_DEVICE_REQUEST) << "already stopped";
    EXPECT_EQ(stream_->SetState(KSSTATE_RUN), STATUS_INVALID_DEVICE_REQUEST) << "the source needs ACQUIRE first";
    Run();
    RecordingStream* first = out_.maker.Last();
    first->Complete(1);
    stream_->Service();
    for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) ASSERT_EQ(stream_->SetState(s), STATUS_SUCCESS);
    EXPECT_TRUE(first->queued.empty()) << "the pending mappings were revoked from the first stream";
    EXPECT_EQ(first->outstanding, 0);
    Run();
    RecordingStream* second = out_.maker.Last();
    ASSERT_NE(second, first);
    EXPECT_EQ(second->queued.size(), 4u) << "and handed to the second";
    Drain(second);
    first->played.insert(first->played.end(), second->played.begin(), second->played.end());
    EXPECT_EQ(first->played, data) << "nothing lost, nothing played twice";
}

// The service runs while the stream stops (here at the two points where a
// stop on another thread can meet it): every descriptor still goes back to
// the hardware stream that made it, none goes to a stream that is closing,
// no mapping is taken once it closed, and every mapping plays once, in
// order, on the next stream.
TEST_F(PciSourceTest, StopRacingTheServiceLeavesNoDescriptor)
{
    const auto stop = [this] {
        for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP})
            EXPECT_EQ(stream_->SetState(s), STATUS_SUCCESS);
    };
    struct Case {
        const char* name;
        bool stopInService;  // else the service runs inside the stream's stop
    } cases[] = {{"stop while mappings go back", true}, {"service while the stream stops", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        ASSERT_EQ(Open(2, Format(1, 2, 16, 48000)), STATUS_SUCCESS);
        const std::vector<unsigned char> data = Ramp(20 * PAGE_SIZE);
        portStream_->Load(data, 0);
        Run();
        RecordingStream* first = out_.maker.Last();
        first->Complete(3);
        if (c.stopInService) {
            portStream_->onRelease = stop;
            stream_->Service();
        } else {
            first->onStop = [this] { stream_->Service(); };
            stop();
        }
        EXPECT_EQ(first->outstanding, 0) << "every descriptor of the stopped stream given back";
        EXPECT_TRUE(first->queued.empty());
        EXPECT_EQ(portStream_->next, 17u) << "a stopped stream takes no mapping its port is taking back";
        Run();
        RecordingStream* second = out_.maker.Last();
        ASSERT_NE(second, first);
        Drain(second);
        ASSERT_EQ(portStream_->released.size(), 20u);
        for (size_t i = 0; i < 20; ++i) EXPECT_EQ(portStream_->released[i], i);
        first->played.insert(first->played.end(), second->played.begin(), second->played.end());
        EXPECT_EQ(first->played, data) << "nothing lost, nothing played twice";
    }
}

// The card's deferred call may be inside a completion notice of the source
// when its stream is released: the source goes only once the notice ended.
// The notice holds on in the port's Notify until it sees the release
// waiting for it (the wait is all that moves the manual clock).
TEST_F(PciSourceTest, LastReleaseWaitsForACompletionInFlight)
{
    const BOOLEAN wasManual = TvKeSetManualClock(TRUE);
    ASSERT_EQ(Open(4, Format(0x92, 2, 16, 48000)), STATUS_SUCCESS);
    portStream_->Load(Ramp(4 * PAGE_SIZE), 0);
    Run();
    RecordingStream* hw = ac3_.maker.Last();
    ASSERT_NE(hw, nullptr);
    std::atomic<bool> entered{false}, giveUp{false}, sawWait{false}, left{false};
    port_->onNotify = [&] {
        entered = true;
        const ULONGLONG start = KeQueryInterruptTime();
        while (KeQueryInterruptTime() == start && !giveUp) std::this_thread::yield();
        sawWait = !giveUp;
        left = true;
    };
    std::thread card([hw] { hw->Complete(1); });
    while (!entered) std::this_thread::yield();
    EXPECT_EQ(stream_->Release(), 0u);
    stream_ = nullptr;
    EXPECT_TRUE(left) << "the source went while its notice ran";
    giveUp = true;
    card.join();
    EXPECT_TRUE(sawWait);
    TvKeSetManualClock(wasManual);
}

// Mappings go back to the port in the order they finished (the port
// completes client buffers as they do), also when the card's deferred call
// and a new buffer's service hand them back at once: the second leaves its
// own to the first, which is still at it.
TEST_F(PciSourceTest, MappingsGoBackInOrderFromTwoThreads)
{
    ASSERT_EQ(Open(2, Format(1, 2, 16, 48000)), STATUS_SUCCESS);
    portStream_->Load(Ramp(4 * PAGE_SIZE), 0);
    Run();
    RecordingStream* hw = out_.maker.Last();
    ASSERT_NE(hw, nullptr);
    hw->Complete(1);
    std::atomic<bool> entered{false}, otherReturned{false};
    portStream_->onRelease = [&] {
        entered = true;
        while (!otherReturned) std::this_thread::yield();
    };
    std::thread dpc([this] { stream_->Service(); });
    while (!entered) std::this_thread::yield();
    hw->Complete(1);
    stream_->Service();
    otherReturned = true;
    dpc.join();
    EXPECT_EQ(portStream_->completed, (std::vector<size_t>{0, 1}));
}

// Memory refused for a mapping's item or hardware descriptor: no mapping
// is lost or played out of order. A run with nothing it could queue fails
// for want of memory and a later run plays on; with mappings in flight
// their completion serves the stream again; with none, the stream asks
// for service again one frame later.
TEST_F(PciSourceTest, RefusedMemoryDelaysMappingsButLosesNone)
{
    const BOOLEAN wasManual = TvKeSetManualClock(TRUE);
    enum Refused { Item, Descriptor };
    enum When { AtRun, InFlight, NothingInFlight };
    struct Case {
        const char* name;
        Refused refused;
        When when;
    } const cases[] = {
        {"item refused as the stream runs", Item, AtRun},
        {"descriptor refused as the stream runs", Descriptor, AtRun},
        {"descriptor refused with mappings in flight", Descriptor, InFlight},
        {"descriptor refused with nothing in flight", Descriptor, NothingInFlight},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        ASSERT_EQ(Open(2, Format(1, 2, 16, 48000)), STATUS_SUCCESS);
        const std::vector<unsigned char> data = Ramp(20 * PAGE_SIZE);
        portStream_->Load(data, 0);
        for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE}) ASSERT_EQ(stream_->SetState(s), STATUS_SUCCESS);
        RecordingStream* hw = out_.maker.Last();
        ASSERT_NE(hw, nullptr);
        const auto refuse = [&c] {
            TvPoolFailNextAllocationsWithTag(c.refused == Item ? TV_TAG_OBJECT : RecordingStream::kDescriptorTag, 1);
        };
        if (c.when == AtRun) {
            refuse();
            EXPECT_EQ(stream_->SetState(KSSTATE_RUN), STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(TvPoolPendingFailures(), 0u);
            EXPECT_TRUE(hw->queued.empty());
            EXPECT_EQ(hw->plays, 0);
            ASSERT_EQ(stream_->SetState(KSSTATE_RUN), STATUS_SUCCESS) << "the next run plays";
        } else {
            ASSERT_EQ(stream_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
            ASSERT_EQ(hw->queued.size(), 17u);
            refuse();
            const size_t played = c.when == InFlight ? 3 : 17;
            const int notifies = port_->notifies;
            hw->Complete(played);
            stream_->Service();
            EXPECT_EQ(TvPoolPendingFailures(), 0u);
            EXPECT_EQ(hw->queued.size(), 17 - played) << "nothing queued past the mapping that waits";
            if (c.when == NothingInFlight) {
                const int served = port_->notifies;
                EXPECT_EQ(served, notifies + int(played));
                TvKeAdvanceClock(100000);  // one frame
                EXPECT_EQ(port_->notifies, served + 1) << "the stream asks for service again";
                stream_->Service();
                EXPECT_EQ(hw->queued.size(), 3u) << "and takes what waited";
            }
        }
        Drain(hw);
        ASSERT_EQ(portStream_->released.size(), 20u);
        for (size_t i = 0; i < 20; ++i) EXPECT_EQ(portStream_->released[i], i);
        EXPECT_EQ(hw->played, data) << "nothing lost, nothing played twice";
    }
    TvPoolFailNextAllocations(0);
    TvKeSetManualClock(wasManual);
}

TEST_F(PciSourceTest, PositionsInHundredNanoseconds)
{
    ASSERT_EQ(Open(2, Format(1, 1, 16, 48000)), STATUS_SUCCESS);
    ULONGLONG position = 1;
    ASSERT_EQ(stream_->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, 0u);
    LONGLONG time = 48000 * 2;
    ASSERT_EQ(stream_->NormalizePhysicalPosition(&time), STATUS_SUCCESS);
    EXPECT_EQ(time, 10000000) << "one second of mono 16-bit in 100-ns units";
}

// Levels straight on a PCM source over an open recording stream: the gain
// each send gets is 10^(dB/20) in 16.16, computed here.
ULONG Gain(double db) { return ULONG(std::trunc((db >= 0 ? 1.0 : std::pow(10.0, db / 20.0)) * 65535)) << 16; }

TEST_F(PciSourceTest, VolumeAndPanReachTheHardware)
{
    IUnknown* unknown = nullptr;
    ASSERT_EQ(NewWavePciDevice(&unknown, IID_IWaveDevice, nullptr, NonPagedPool), STATUS_SUCCESS);
    auto* device = static_cast<IWaveDevice*>(unknown);
    ASSERT_EQ(device->Init(nullptr, &out_, &in_, nullptr, nullptr, nullptr, nullptr, 1), STATUS_SUCCESS);
    const LONG minus6 = -6 * 65536, minus12 = -12 * 65536;
    struct Case {
        USHORT channels;
    } cases[] = {{1}, {6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        CPciSoundSource* source = NewPciSoundSourcePCM();
        source->NonDelegatingAddRef();
        KSDATAFORMAT_WAVEFORMATEX format = Format(1, c.channels, 16, 48000);
        ASSERT_EQ(source->Init(device, 2, FALSE, &format.DataFormat, portStream_, nullptr, nullptr, nullptr, nullptr),
                  STATUS_SUCCESS);
        ASSERT_EQ(source->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
        RecordingStream* hw = out_.maker.Last();
        LONG level = 0;
        if (c.channels == 1) {
            // Mono: the volume programs both sends, each with its own pan;
            // the pan of output 1 changes only that send.
            ASSERT_EQ(source->SetVolumeLevel(0, minus6), STATUS_SUCCESS);
            EXPECT_EQ(hw->sends, (std::vector<std::vector<ULONG>>{{0, 0, Gain(-6)}, {0, 1, Gain(-6)}}));
            hw->sends.clear();
            ASSERT_EQ(source->SetPanLevel(1, minus6), STATUS_SUCCESS);
            EXPECT_EQ(hw->sends, (std::vector<std::vector<ULONG>>{{0, 1, Gain(-12)}}));
            EXPECT_EQ(source->SetVolumeLevel(1, 0), STATUS_INVALID_PARAMETER);
            EXPECT_EQ(source->SetPanLevel(2, 0), STATUS_INVALID_PARAMETER);
        } else {
            // 5.1: the left pan reaches back left, the right one back right,
            // centre and LFE take the louder of the two.
            ASSERT_EQ(source->SetPanLevel(1, minus12), STATUS_SUCCESS);
            hw->volumes.clear();
            ASSERT_EQ(source->SetPanLevel(0, minus6), STATUS_SUCCESS);
            std::vector<ULONG> last(6, 0);
            for (const auto& v : hw->volumes) last.at(v[0]) = v[1];
            EXPECT_EQ(last, (std::vector<ULONG>{Gain(-6), Gain(-12), Gain(-6), Gain(-6), Gain(-6), Gain(-12)}));
            ASSERT_EQ(source->GetVolumeLevel(5, &level), STATUS_SUCCESS);
            EXPECT_EQ(source->GetVolumeLevel(6, &level), STATUS_INVALID_PARAMETER);
        }
        ASSERT_EQ(source->GetPanLevel(c.channels == 1 ? 1 : 0, &level), STATUS_SUCCESS);
        EXPECT_EQ(level, minus6);
        EXPECT_EQ(source->NumChannels(), c.channels);
        EXPECT_EQ(source->ChannelMask(), c.channels == 1 ? 0x4u : 0x3Fu);
        EXPECT_EQ(source->EstimatedTimeToCompletion(), ~0ULL);
        ASSERT_EQ(source->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(source->Release(), 0u);
    }
    EXPECT_EQ(device->Release(), 0u);
}

TEST_F(PciSourceTest, SourceStateTable)
{
    IWaveDevice* device = nullptr;
    CPciSoundSource* source = nullptr;
    ASSERT_NO_FATAL_FAILURE(NewPcmSource(2, FALSE, &device, &source));
    // One walk through the table: the step, its result, hardware streams
    // made so far, and the current stream's plays and pauses.
    struct Step {
        KSSTATE to;
        NTSTATUS expect;
        size_t streams;
        int plays, pauses;
    } steps[] = {
        {KSSTATE_PAUSE, STATUS_INVALID_DEVICE_REQUEST, 0, 0, 0},
        {KSSTATE_RUN, STATUS_INVALID_DEVICE_REQUEST, 0, 0, 0},
        {KSSTATE_STOP, STATUS_SUCCESS, 0, 0, 0},
        {KSSTATE_ACQUIRE, STATUS_SUCCESS, 1, 0, 0},
        {KSSTATE_ACQUIRE, STATUS_SUCCESS, 1, 0, 0},
        {KSSTATE_PAUSE, STATUS_SUCCESS, 1, 0, 0},
        {KSSTATE_STOP, STATUS_INVALID_DEVICE_REQUEST, 1, 0, 0},
        {KSSTATE_ACQUIRE, STATUS_SUCCESS, 1, 0, 0},
        {KSSTATE_RUN, STATUS_SUCCESS, 1, 1, 0},
        {KSSTATE_ACQUIRE, STATUS_INVALID_DEVICE_REQUEST, 1, 1, 0},
        {KSSTATE_STOP, STATUS_INVALID_DEVICE_REQUEST, 1, 1, 0},
        {KSSTATE_PAUSE, STATUS_SUCCESS, 1, 1, 1},
        {KSSTATE_RUN, STATUS_SUCCESS, 1, 2, 1},
        {KSSTATE_PAUSE, STATUS_SUCCESS, 1, 2, 2},
        {KSSTATE_ACQUIRE, STATUS_SUCCESS, 1, 2, 2},
        {KSSTATE_STOP, STATUS_SUCCESS, 1, 2, 2},
        {KSSTATE_ACQUIRE, STATUS_SUCCESS, 2, 0, 0},
        {KSSTATE_STOP, STATUS_SUCCESS, 2, 0, 0},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const Step& st = steps[i];
        EXPECT_EQ(source->SetState(st.to), st.expect) << "step " << i;
        ASSERT_EQ(out_.maker.streams.size(), st.streams) << "step " << i;
        if (st.streams == 0) continue;
        EXPECT_EQ(out_.maker.Last()->plays, st.plays) << "step " << i;
        EXPECT_EQ(out_.maker.Last()->pauses, st.pauses) << "step " << i;
    }
    EXPECT_EQ(source->IsActive(), FALSE);
    EXPECT_EQ(source->Release(), 0u);
    EXPECT_EQ(device->Release(), 0u);
}

// A hardware stream the card cannot make leaves the source stopped; one it
// has no memory for says so, as the card did.
TEST_F(PciSourceTest, AStreamNotMadeSaysWhy)
{
    IWaveDevice* device = nullptr;
    CPciSoundSource* source = nullptr;
    ASSERT_NO_FATAL_FAILURE(NewPcmSource(2, FALSE, &device, &source));
    const struct {
        HRESULT made;
        NTSTATUS expect;
    } cases[] = {{E_OUTOFMEMORY, STATUS_INSUFFICIENT_RESOURCES}, {E_FAIL, STATUS_INVALID_DEVICE_REQUEST}};
    for (const auto& c : cases) {
        out_.maker.refuse = c.made;
        EXPECT_EQ(source->SetState(KSSTATE_ACQUIRE), c.expect) << std::hex << c.made;
        EXPECT_EQ(source->SetState(KSSTATE_PAUSE), STATUS_INVALID_DEVICE_REQUEST) << "still stopped";
    }
    EXPECT_TRUE(out_.maker.streams.empty());
    out_.maker.refuse = S_OK;
    EXPECT_EQ(source->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(source->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(source->Release(), 0u);
    EXPECT_EQ(device->Release(), 0u);
}

// The capture pin's hardware stream is paused on RUN to PAUSE (its own
// pause, not its stop) and stopped only on the way to STOP.
TEST_F(PciSourceTest, CapturePausesItsStreamAndStopsItAtStop)
{
    in_.makeStreams = true;
    IWaveDevice* device = nullptr;
    CPciSoundSource* source = nullptr;
    ASSERT_NO_FATAL_FAILURE(NewPcmSource(0, TRUE, &device, &source));
    for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE,
                      KSSTATE_ACQUIRE, KSSTATE_STOP})
        ASSERT_EQ(source->SetState(s), STATUS_SUCCESS) << s;
    ASSERT_EQ(in_.streams.size(), 1u);
    EXPECT_EQ(in_.streams[0]->calls, (std::vector<std::string>{"start", "pause", "start", "pause", "stop"}));
    EXPECT_EQ(source->Release(), 0u);
    EXPECT_EQ(device->Release(), 0u);
}

}  // namespace
