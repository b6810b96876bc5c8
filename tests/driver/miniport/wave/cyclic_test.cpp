// The wave-cyclic miniport and its sources, driven as the wave-cyclic port
// drives them, over a port double and hardware buffers that record what the
// sources do: cyclic buffer sizes, the states, notifications, silence and
// the writes that reach the hardware.
#include <gtest/gtest.h>

#include <vector>

#include "wave_doubles.h"
#include "wavecyclic.h"

namespace {

using wavetest::FakeInstaller;
using wavetest::RecordingBuffer;

using CyclicPortDouble = wavetest::CyclicPortDouble;

KSDATAFORMAT_WAVEFORMATEX Format(USHORT tag, USHORT channels, USHORT bits, ULONG rate)
{
    return wavetest::DataFormat(tag, channels, bits, rate);
}

class CyclicTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        wavetest::Registry("");
        out_.caps.Formats |= HAWAVE_CAPS_FORMAT_PCM24;
        out_.caps.SampleRates |= HAWAVE_RATE_11025;
        installer_.components[0] = static_cast<IhaWaveOutDevice*>(&out_);
        installer_.components[1] = &in_;
        installer_.ac3 = &ac3_;
        installer_.flags = 5;
        IUnknown* unknown = nullptr;
        ASSERT_EQ(CreateMiniportWaveCyclicQ7X(&unknown, GUID_NULL, nullptr, NonPagedPool), STATUS_SUCCESS);
        ASSERT_EQ(unknown->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<void**>(&miniport_)),
                  STATUS_SUCCESS);
        unknown->Release();
        IResourceList* resources = wavetest::WaveResources(0xD400, 11);
        ASSERT_EQ(miniport_->Init(&installer_, resources, port_), STATUS_SUCCESS);
        resources->Release();
    }
    void TearDown() override
    {
        Close();
        EXPECT_EQ(miniport_->Release(), 0u);
        EXPECT_EQ(port_->Refs(), 1);
        port_->Release();
    }
    NTSTATUS Open(ULONG pin, KSDATAFORMAT_WAVEFORMATEX format)
    {
        group_ = reinterpret_cast<IServiceGroup*>(&group_);  // must be overwritten
        NTSTATUS status =
            miniport_->NewStream(&stream_, nullptr, NonPagedPool, pin, FALSE, &format.DataFormat, &dma_, &group_);
        if (!NT_SUCCESS(status)) group_ = nullptr;
        return status;
    }
    void Close()
    {
        if (stream_ != nullptr) {
            EXPECT_EQ(stream_->Release(), 0u);
        }
        stream_ = nullptr;
        // The stream's group outlives it by the reference it handed out.
        if (group_ != nullptr) {
            EXPECT_EQ(group_->Release(), 0u);
        }
        group_ = nullptr;
        if (dma_ != nullptr) dma_->Release();
        dma_ = nullptr;
    }
    void States(std::initializer_list<KSSTATE> states)
    {
        for (KSSTATE s : states) ASSERT_EQ(stream_->SetState(s), STATUS_SUCCESS) << s;
    }

    wavetest::FakeWaveOut out_;
    wavetest::FakeWaveIn in_;
    wavetest::RecordingAc3 ac3_;
    FakeInstaller installer_;
    CyclicPortDouble* port_ = new CyclicPortDouble;
    IMiniportWaveCyclic* miniport_ = nullptr;
    IMiniportWaveCyclicStream* stream_ = nullptr;
    IDmaChannel* dma_ = nullptr;
    IServiceGroup* group_ = nullptr;
};

TEST_F(CyclicTest, BufferSizeHoldsTwentyFiveMillisecondsOfWholeFrames)
{
    // Pin, format, the cyclic buffer's size.
    struct Case {
        ULONG pin;
        USHORT tag, channels, bits;
        ULONG rate, size;
    } cases[] = {
        {2, 1, 2, 16, 44100, 8192},  // 4096 bytes hold less than 25 ms
        {2, 1, 1, 8, 11025, 4096},
        {2, 1, 2, 24, 48000, 12288},  // the first multiple of 4096 that is whole 6-byte frames
        {2, 1, 6, 16, 48000, 24576},  // 12-byte frames: 12288 holds less than 25 ms
        {4, 0x92, 2, 16, 48000, 0x6000},
    };
    for (const Case& c : cases) {
        auto f = Format(c.tag, c.channels, c.bits, c.rate);
        if (c.tag == 0x92) f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF;
        ASSERT_EQ(Open(c.pin, f), STATUS_SUCCESS) << c.size;
        EXPECT_EQ(dma_->AllocatedBufferSize(), c.size) << c.channels << "x" << c.bits << " at " << c.rate;
        Close();
    }
}

TEST_F(CyclicTest, StatesDriveTheLoopingBuffer)
{
    ASSERT_EQ(Open(2, Format(1, 2, 16, 48000)), STATUS_SUCCESS);
    ULONG framing = 0;
    EXPECT_EQ(stream_->SetNotificationFreq(10, &framing), 10u);
    EXPECT_EQ(framing, 1920u) << "10 ms of 16-bit stereo at 48 kHz";
    EXPECT_EQ(stream_->SetState(KSSTATE_STOP), STATUS_INVALID_DEVICE_REQUEST);
    States({KSSTATE_ACQUIRE});
    RecordingBuffer* hw = out_.buffers.Last();
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(hw->loop, 1u);
    EXPECT_EQ(hw->config.Mapping.Size, dma_->BufferSize());
    const auto* record = static_cast<const HAMAPPINGRECORD*>(hw->config.Mapping.Pages);
    EXPECT_EQ(record->SystemAddress, dma_->SystemAddress());
    EXPECT_EQ(record->PageTable[0], ULONGLONG(dma_->PhysicalAddress().QuadPart));
    States({KSSTATE_PAUSE, KSSTATE_RUN});
    EXPECT_EQ(hw->plays, 1);
    EXPECT_EQ(hw->notifyFrames, 480u);
    // Progress reports ask the port for service; other messages do not.
    hw->Tick(HAWOD_TIMERTICK);
    hw->Tick(HAWOD_BUFFERSDONE);
    EXPECT_EQ(port_->notifies, 1);
    ASSERT_NE(group_, nullptr);
    EXPECT_EQ(port_->notified, group_) << "the port is notified with the group the stream handed out";
    hw->position = 1234;
    ULONG position = 0;
    ASSERT_EQ(stream_->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, 1234u);
    States({KSSTATE_PAUSE});
    EXPECT_EQ(hw->pauses, 1);
    States({KSSTATE_ACQUIRE, KSSTATE_STOP});
    EXPECT_EQ(hw->stops, 1);
    EXPECT_EQ(hw->refs, 1) << "the buffer is released at STOP";
}

TEST_F(CyclicTest, SilenceAndWritesReachTheHardware)
{
    // Channels, bits, pin: the silence byte and whether writes are announced.
    struct Case {
        ULONG pin;
        USHORT tag, channels, bits;
        UCHAR silence;
        bool announced;
    } cases[] = {
        {2, 1, 2, 16, 0x00, false},
        {2, 1, 1, 8, 0x7F, false},
        {2, 1, 6, 16, 0x00, true},
        {4, 0x92, 2, 16, 0x00, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        auto f = Format(c.tag, c.channels, c.bits, 48000);
        if (c.tag == 0x92) f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF;
        ASSERT_EQ(Open(c.pin, f), STATUS_SUCCESS);
        auto* base = static_cast<PUCHAR>(dma_->SystemAddress());
        // No hardware buffer yet: nothing is written.
        base[100] = 0x55;
        dma_->CopyTo(base + 100, const_cast<UCHAR*>(reinterpret_cast<const UCHAR*>("abcd")), 4);
        EXPECT_EQ(base[100], 0x55);
        States({KSSTATE_ACQUIRE});
        RecordingBuffer* hw = c.pin == 4 ? ac3_.buffers.Last() : out_.buffers.Last();
        ASSERT_NE(hw, nullptr);
        stream_->Silence(base + 64, 32);
        for (ULONG i = 64; i < 96; ++i) ASSERT_EQ(base[i], c.silence) << i;
        UCHAR data[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
        dma_->CopyTo(base + 240, data, sizeof data);
        EXPECT_EQ(std::vector<UCHAR>(base + 240, base + 264), std::vector<UCHAR>(data, data + 24));
        using Updates = std::vector<std::pair<ULONG, ULONG>>;
        EXPECT_EQ(hw->updates, c.announced ? (Updates{{64, 32}, {240, 24}}) : Updates{});
        States({KSSTATE_STOP});
        Close();
    }
}

// The port serves every stream of its port from any stream's notice, so a
// position or a write of this stream may come while it stops (the hook runs
// them inside the buffer's release, where another processor could). Once
// the stop is letting the hardware buffer go, neither reaches it.
TEST_F(CyclicTest, StopTakesTheBufferAwayBeforeReleasingIt)
{
    ASSERT_EQ(Open(2, Format(1, 6, 16, 48000)), STATUS_SUCCESS);
    States({KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
    RecordingBuffer* hw = out_.buffers.Last();
    ASSERT_NE(hw, nullptr);
    hw->position = 1234;
    auto* base = static_cast<PUCHAR>(dma_->SystemAddress());
    ULONG position = 1;
    UCHAR written = 0;
    hw->onRelease = [&] {
        stream_->GetPosition(&position);
        base[300] = 0x55;
        UCHAR data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        dma_->CopyTo(base + 300, data, sizeof data);
        stream_->Silence(base + 400, 12);
        written = base[300];
    };
    States({KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP});
    EXPECT_EQ(position, 0u) << "the position came from a buffer being released";
    EXPECT_EQ(written, 0x55) << "a write went to a buffer being released";
    EXPECT_TRUE(hw->updates.empty());
}

}  // namespace
