// DMA transfers over a scripted guest buffer, against the ISA 8237 model
// (the count a guest reads back is what is left of its buffer; terminal
// count at the end of a channel that does not auto-initialise) and the
// DSP's interrupt protocol (one interrupt per block, acknowledged at base+0xE
// for 8-bit and base+0xF for 16-bit transfers).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cardrig.h"

using namespace tvtest;

namespace {

constexpr UCHAR kAutoRead = 0x58;   // 8237 mode: single, auto-initialise, read from memory
constexpr UCHAR kOnceRead = 0x48;   // the same without auto-initialise
constexpr UCHAR kAutoWrite = 0x54;  // auto-initialise, write to memory

void FillPattern(CardRig& rig, ULONG bytes)
{
    for (ULONG i = 0; i < bytes; ++i) rig.guest[i] = UCHAR(i * 7 + 3);
}

std::vector<UCHAR> GuestLoop(CardRig& rig, ULONG bufferBytes, size_t total)
{
    std::vector<UCHAR> out(total);
    for (size_t i = 0; i < total; ++i) out[i] = rig.guest[i % bufferBytes];
    return out;
}

// Plays in small steps and acknowledges each interrupt at once; returns the
// played byte counts at which interrupts came.
std::vector<size_t> PlayAcknowledging(CardRig& rig, StreamDouble* s, ULONG bytes, ULONG step = 100)
{
    std::vector<size_t> at;
    int seen = rig.platform.raised;
    for (ULONG done = 0; done < bytes; done += step) {
        s->Play(step);
        if (rig.platform.raised != seen) {
            seen = rig.platform.raised;
            at.push_back(s->played.size());
            rig.AckIrq8();
        }
    }
    return at;
}

TEST(Dma, ShortSingleCycleInterruptsAtOnce)
{
    CardRig rig;
    rig.ResetDsp();
    rig.DmaState(1, kGuestBase, 4096, kOnceRead);
    rig.Dsp({0x14, 0x0F, 0x00});
    EXPECT_EQ(rig.audio.Count(), 0u);
    EXPECT_EQ(rig.platform.raised, 1);
    EXPECT_EQ(rig.MixerRead(0x82), 0x31);
    EXPECT_EQ(rig.DmaCount(1), 4096u - 16);
    rig.AckIrq8();
    EXPECT_FALSE(rig.platform.line);
    EXPECT_EQ(rig.MixerRead(0x82), 0x30);
}

// A short transfer moves the DMA position by its count, as the 8237 would:
// one that fills a buffer of its own size ends at terminal count (what a
// DOS detection routine reads back), unless the channel auto-initialises.
TEST(Dma, ShortSingleCycleAdvancesTheCountTheGuestReads)
{
    const struct {
        ULONG buffer;
        UCHAR mode;
        int transfers;  // of 16 bytes each
        ULONG count;    // read back afterwards
    } cases[] = {
        {4096, kOnceRead, 1, 4096 - 16}, {16, kOnceRead, 1, 0},      {24, kOnceRead, 2, 0},
        {16, kAutoRead, 1, 16},          {24, kAutoRead, 2, 24 - 8},
    };
    for (const auto& c : cases) {
        CardRig rig;
        rig.ResetDsp();
        rig.DmaState(1, kGuestBase, c.buffer, c.mode);
        for (int i = 0; i < c.transfers; ++i) {
            rig.Dsp({0x14, 0x0F, 0x00});
            rig.AckIrq8();
        }
        EXPECT_EQ(rig.audio.Count(), 0u);
        EXPECT_EQ(rig.DmaCount(1), c.count) << c.buffer << " bytes, mode " << int(c.mode) << ", " << c.transfers;
    }
}

TEST(Dma, AutoInitInterruptsAtEachBlockEnd)
{
    CardRig rig;
    FillPattern(rig, 4096);
    rig.ResetDsp();
    rig.DmaState(1, kGuestBase, 4096, kAutoRead);
    rig.Dsp({0x48, 0xE7, 0x03, 0x1C});  // 1,000-byte blocks
    StreamDouble* s = rig.audio.Last();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->format.BufferLinear, kGuestBase);
    EXPECT_EQ(s->format.BufferBytes, 4096u);
    EXPECT_EQ(s->format.Bits16, 0u);
    EXPECT_EQ(s->notify, 500u);  // 1,000 halved until below 512
    EXPECT_TRUE(s->loop);

    std::vector<size_t> at = PlayAcknowledging(rig, s, 8200);
    EXPECT_EQ(at, (std::vector<size_t>{1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000}));
    EXPECT_EQ(s->played, GuestLoop(rig, 4096, s->played.size()));
    EXPECT_EQ(rig.audio.readFailures, 0);

    // 0xDA ends the transfer after the current block.
    rig.Dsp({0xDA});
    PlayAcknowledging(rig, s, 2000);
    EXPECT_EQ(s->refs, 0);
    EXPECT_EQ(s->played.size(), 9000u);
    EXPECT_EQ(s->misuse, 0);
}

TEST(Dma, UnacknowledgedInterruptMutesAndHoldsTheCount)
{
    CardRig rig;
    FillPattern(rig, 4096);
    rig.ResetDsp();
    rig.DmaState(1, kGuestBase, 4096, kAutoRead);
    rig.Dsp({0x48, 0xFF, 0x03, 0x1C});  // 1,024-byte blocks
    StreamDouble* s = rig.audio.Last();
    ASSERT_NE(s, nullptr);
    ULONG loud = s->volumes.back();
    ASSERT_NE(loud, 0u);

    s->Play(1024);  // first interrupt, not acknowledged
    s->Play(1024);  // the next block end finds it pending
    EXPECT_EQ(s->volumes.back(), 0u);
    ULONG held = rig.DmaCount(1);
    EXPECT_EQ(held, 4096u - 2048);
    s->Play(512);
    EXPECT_EQ(rig.DmaCount(1), held);

    rig.AckIrq8();
    EXPECT_EQ(s->volumes.back(), loud);
    s->Play(100);
    EXPECT_EQ(rig.DmaCount(1), 4096u - (2048 + 512 + 100));
}

TEST(Dma, MaskAndPause)
{
    CardRig rig;
    FillPattern(rig, 4096);
    rig.ResetDsp();
    rig.DmaState(1, kGuestBase, 4096, kAutoRead);
    rig.Dsp({0x48, 0xFF, 0x03, 0x1C});
    StreamDouble* s = rig.audio.Last();
    s->Play(300);

    rig.DmaState(1, kGuestBase, 4096, kAutoRead, true);  // mask
    EXPECT_FALSE(s->Playing());
    EXPECT_EQ(s->Play(100), 0u);
    rig.DmaState(1, kGuestBase, 4096, kAutoRead);  // unmask resumes
    EXPECT_TRUE(s->Playing());
    s->Play(200);

    rig.Dsp({0xD0});  // DSP pause holds through mask and unmask
    EXPECT_FALSE(s->Playing());
    rig.DmaState(1, kGuestBase, 4096, kAutoRead, true);
    rig.DmaState(1, kGuestBase, 4096, kAutoRead);
    EXPECT_FALSE(s->Playing());
    rig.Dsp({0x0F, 0x08});
    EXPECT_EQ(rig.Answers(), std::vector<UCHAR>{2});
    rig.Dsp({0xD4});
    EXPECT_TRUE(s->Playing());
    s->Play(600);
    EXPECT_EQ(s->played, GuestLoop(rig, 4096, 1100));
    EXPECT_EQ(rig.audio.Count(), 1u);  // one stream throughout
    EXPECT_EQ(rig.platform.defaultHandled.size(), 5u);
}

TEST(Dma, SingleCycleDuringAutoInitEndsWithSilenceAfter)
{
    CardRig rig;
    FillPattern(rig, 2048);
    rig.ResetDsp();
    rig.DmaState(1, kGuestBase, 2048, kAutoRead);
    rig.Dsp({0x48, 0xFF, 0x01, 0x1C});  // 512-byte blocks
    StreamDouble* s = rig.audio.Last();
    PlayAcknowledging(rig, s, 500);
    s->Play(12);
    rig.AckIrq8();
    rig.Dsp({0x14, 0xFF, 0x01});  // 512 more bytes, single-cycle
    std::vector<UCHAR> expected(rig.guest, rig.guest + 1536);

    int before = rig.platform.raised;
    PlayAcknowledging(rig, s, 2100);
    EXPECT_EQ(rig.platform.raised - before, 2);
    EXPECT_EQ(s->refs, 0);
    EXPECT_EQ(s->played, expected);
    for (ULONG i = 1536; i < 2048; ++i) ASSERT_EQ(rig.guest[i], 0x80) << i;
    EXPECT_EQ(rig.DmaCount(1), 2048u - 1536);
}

// The block end that takes a pending single-cycle part rounds the record's
// DMA position down to its block, where the single-cycle part starts.
TEST(Dma, SingleCycleDuringAutoInitRoundsThePositionToItsBlock)
{
    CardRig rig;
    FillPattern(rig, 2048);
    rig.ResetDsp();
    rig.DmaState(1, kGuestBase, 2048, kAutoRead);
    rig.Dsp({0x48, 0x58, 0x02, 0x1C});  // 601-byte blocks, notified every 300 bytes
    StreamDouble* s = rig.audio.Last();
    ASSERT_EQ(s->notify, 300u);
    rig.Dsp({0x14, 0x63, 0x00});  // then 100 bytes, single-cycle
    s->Play(900);                 // the block end is seen 299 bytes late
    EXPECT_EQ(rig.card.pcm8.dmaPosition, 601u);
    EXPECT_EQ(rig.card.pcm8.endPoint, 701u);
    EXPECT_EQ(rig.card.pcm8.count, 100u);
}

TEST(Dma, RecordingPlaysUnheardWithTheSameInterrupts)
{
    CardRig rig;
    FillPattern(rig, 2048);
    std::vector<UCHAR> before(rig.guest, rig.guest + 2048);
    rig.ResetDsp();
    rig.DmaState(1, kGuestBase, 2048, kAutoWrite);
    rig.Dsp({0x48, 0xFF, 0x01, 0x2C});
    StreamDouble* s = rig.audio.Last();
    ASSERT_NE(s, nullptr);
    std::vector<size_t> at = PlayAcknowledging(rig, s, 2112, 64);
    rig.Mixer(0x22, 0xFF);
    EXPECT_EQ(at, (std::vector<size_t>{512, 1024, 1536, 2048}));
    for (ULONG v : s->volumes) EXPECT_EQ(v, 0u);
    EXPECT_EQ(rig.guest[0], 0x80);
    EXPECT_TRUE(std::equal(before.begin() + 1, before.end(), rig.guest + 1));
}

TEST(Dma, SixteenBitStereoBlocks)
{
    CardRig rig;
    FillPattern(rig, 4096);
    rig.ResetDsp();
    rig.DmaState(5, kGuestBase, 4096, kAutoRead | 1);
    rig.Dsp({0xB6, 0x30, 0xFF, 0x01});
    StreamDouble* s = rig.audio.Last();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->format.Bits16, 1u);
    EXPECT_EQ(s->format.Stereo, 1u);
    EXPECT_EQ(s->notify, 1024u);
    s->Play(1024);
    EXPECT_EQ(rig.MixerRead(0x82), 0x32);
    rig.AckIrq8();  // the 8-bit acknowledge leaves it pending
    EXPECT_EQ(rig.MixerRead(0x82), 0x32);
    rig.AckIrq16();
    EXPECT_EQ(rig.MixerRead(0x82), 0x30);
    s->Play(300);
    ULONG address = 0;
    ULONG left = rig.DmaCount(5, &address);
    EXPECT_EQ(left, 4096u - 1324);
    EXPECT_EQ(address, kGuestBase + 1324);
    EXPECT_EQ(s->played, GuestLoop(rig, 4096, 1324));
}

TEST(Dma, SixteenBitDataThroughTheEightBitChannel)
{
    CardRig rig(0x220, 0x330, 0x388, 5, 1, 1);  // one DMA channel
    FillPattern(rig, 1024);
    rig.ResetDsp();
    rig.DmaState(1, kGuestBase, 1024, kOnceRead);
    rig.Dsp({0xB0, 0x10, 0xFF, 0x00});  // 512 bytes of signed 16-bit mono
    StreamDouble* s = rig.audio.Last();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->format.Bits16, 1u);
    EXPECT_EQ(s->notify, 512u);
    EXPECT_EQ(s->loop, false);
    s->Play(512);
    EXPECT_EQ(rig.MixerRead(0x82), 0x32);
    rig.AckIrq16();
    EXPECT_FALSE(rig.platform.line);
    EXPECT_EQ(s->refs, 0);
    EXPECT_EQ(rig.DmaCount(1), 512u);
}

TEST(Dma, SixteenBitCommandsActOnTheEightBitChannelsTransfer)
{
    CardRig rig(0x220, 0x330, 0x388, 5, 1, 1);
    FillPattern(rig, 4096);
    rig.ResetDsp();
    rig.DmaState(1, kGuestBase, 4096, kAutoRead);
    rig.Dsp({0xB6, 0x10, 0xFF, 0x01});  // 1,024-byte blocks of 16-bit mono
    StreamDouble* s = rig.audio.Last();
    ASSERT_NE(s, nullptr);
    rig.Dsp({0xD0});
    EXPECT_TRUE(s->Playing());
    rig.Dsp({0xD5, 0x0F, 0x10});
    EXPECT_FALSE(s->Playing());
    EXPECT_EQ(rig.Answers(), std::vector<UCHAR>{2});
    rig.Dsp({0xD6});
    EXPECT_TRUE(s->Playing());
    s->Play(1000);
    rig.Dsp({0xD9});  // ends after the current block
    s->Play(100);
    EXPECT_EQ(rig.MixerRead(0x82), 0x32);
    rig.AckIrq16();
    EXPECT_EQ(s->refs, 0);
    EXPECT_EQ(s->played, GuestLoop(rig, 4096, 1024));
}

// Successive single-cycle transfers on an auto-initialising channel: the
// second plays on from where the first ended, and the count read back
// counts from the buffer's start.
TEST(Dma, SingleCycleTransfersContinueInTheBuffer)
{
    CardRig rig;
    FillPattern(rig, 4096);
    rig.ResetDsp();
    rig.DmaState(1, kGuestBase, 4096, kAutoRead);
    rig.Dsp({0x14, 0xFF, 0x07});
    StreamDouble* first = rig.audio.Last();
    PlayAcknowledging(rig, first, 2100);
    rig.Dsp({0x14, 0xFF, 0x07});
    StreamDouble* second = rig.audio.Last();
    ASSERT_NE(second, first);
    EXPECT_EQ(second->format.BufferLinear, kGuestBase + 2048);
    second->Play(1000);
    EXPECT_EQ(rig.DmaCount(1), 4096u - 3048);
    std::vector<UCHAR> played = first->played;
    played.insert(played.end(), second->played.begin(), second->played.end());
    EXPECT_EQ(played, GuestLoop(rig, 4096, 3048));
}

TEST(Dma, TerminalCountIsReadBack)
{
    CardRig rig;
    rig.ResetDsp();
    rig.DmaState(1, kGuestBase, 1024, kOnceRead);
    rig.Dsp({0x14, 0xFF, 0x03});
    StreamDouble* s = rig.audio.Last();
    EXPECT_EQ(rig.DmaCount(1), 1024u);
    s->Play(1024);
    TH16DmaEvent e = {kVm, 1, 0, 0, nullptr, 0, 0};
    EXPECT_EQ(DmaVirtualizeHandler(TH16DmaCountQuery, &rig.card, &e), 0u);  // written back
    EXPECT_EQ(e.count, 0u);                                                 // the 8237 register then reads 0xFFFF
}

TEST(Dma, TransfersThatCannotStartAreRefused)
{
    struct {
        const char* name;
        ULONG linear, bytes;
        std::vector<int> dsp;
    } cases[] = {
        {"rate 0", kGuestBase, 2048, {0x41, 0x00, 0x00, 0x14, 0xFF, 0x03}},
        {"auto-init without a block size", kGuestBase, 2048, {0x1C}},
        {"high-speed without a block size", kGuestBase, 2048, {0x90}},
        {"buffer past the VM's memory", kGuestBase + kGuestBytes - 1024, 2048, {0x14, 0xFF, 0x03}},
        {"another VM's memory", kGuestBase + kGuestBytes, 2048, {0x14, 0xFF, 0x03}},
    };
    for (const auto& c : cases) {
        CardRig rig;
        rig.ResetDsp();
        rig.DmaState(1, c.linear, c.bytes, kAutoRead);
        for (int b : c.dsp) rig.Out(0x22C, UCHAR(b));
        EXPECT_EQ(rig.audio.Count(), 0u) << c.name;
        EXPECT_EQ(rig.platform.raised, 0) << c.name;
        rig.Dsp({0xE1});
        EXPECT_EQ(rig.Answers(), (std::vector<UCHAR>{4, 13})) << c.name;
    }
}

TEST(Dma, HighSpeedModeEndsWithItsTransfer)
{
    CardRig rig;
    rig.ResetDsp();
    rig.Dsp({0x48, 0xFF, 0x01, 0x91});  // waits for the channel
    EXPECT_EQ(rig.In(0x22C), 0xFF);
    rig.DmaState(1, kGuestBase, 2048, kAutoRead);
    StreamDouble* s = rig.audio.Last();
    ASSERT_NE(s, nullptr);
    s->Play(512);
    EXPECT_EQ(s->refs, 0);
    rig.AckIrq8();
    rig.Dsp({0xE1});
    EXPECT_EQ(rig.Answers(), (std::vector<UCHAR>{4, 13}));

    // A reset ends the mode of a transfer still waiting for its channel,
    // and cancels the transfer.
    rig.DmaState(1, kGuestBase, 2048, kAutoRead, true);
    rig.Dsp({0x90});
    EXPECT_EQ(rig.In(0x22C), 0xFF);
    rig.Out(0x226, 1);
    rig.Out(0x226, 0);
    EXPECT_EQ(rig.Answers(), std::vector<UCHAR>{0xAA});
    rig.DmaState(1, kGuestBase, 2048, kAutoRead);
    EXPECT_EQ(rig.audio.Count(), 1u);
}

TEST(Dma, HandshakeByteGoesToTheDmaBuffer)
{
    CardRig rig;
    rig.ResetDsp();
    memset(rig.guest, 0x11, 16);
    rig.DmaState(1, kGuestBase, 2, kOnceRead);
    rig.Dsp({0xE2, 0x55, 0xE2, 0x55, 0xE2, 0x55});
    EXPECT_NE(rig.guest[0], 0x11);
    EXPECT_NE(rig.guest[1], 0x11);
    EXPECT_EQ(rig.guest[2], 0x11);  // the channel ended at its buffer's end
    EXPECT_EQ(rig.DmaCount(1), 0u);
}

// Stream notifications on the clock's own thread while the guest's
// interrupt handler acknowledges on another.
TEST(Dma, CallbacksOnASecondThread)
{
    CardRig rig;
    FillPattern(rig, 4096);
    rig.ResetDsp();
    rig.DmaState(1, kGuestBase, 4096, kAutoRead);
    rig.Dsp({0x48, 0xFF, 0x03, 0x1C});
    StreamDouble* s = rig.audio.Last();
    constexpr ULONG kTotal = 64 * 1024;
    std::atomic<bool> done{false};

    std::thread clock([&] {
        for (ULONG played = 0; played < kTotal; played += 64) {
            rig.audio.PlayAll(64);
            // The guest answers each interrupt before the next block ends:
            // the clock waits for it however long the guest takes.
            while (rig.platform.line) std::this_thread::yield();
        }
        done = true;
    });
    int acks = 0;
    std::vector<ULONG> counts;
    while (!done) {
        counts.push_back(rig.DmaCount(1));
        if (rig.platform.line) {
            rig.AckIrq8();
            acks++;
        }
    }
    clock.join();
    if (rig.platform.line) {
        rig.AckIrq8();
        acks++;
    }

    EXPECT_EQ(acks, int(kTotal / 1024));
    EXPECT_EQ(rig.platform.raised, acks);
    EXPECT_EQ(rig.platform.lowered, acks + 0);
    EXPECT_EQ(s->played, GuestLoop(rig, 4096, kTotal));
    EXPECT_EQ(s->misuse, 0);
    auto forward = [](ULONG from, ULONG to) { return (to + 4096 - from) % 4096; };
    for (size_t i = 1; i < s->positions.size(); ++i)
        ASSERT_LE(forward(s->positions[i - 1], s->positions[i]), 1024u) << i;
    // The count runs down; forward in position is backward in count. Between
    // two readings the clock plays at most up to the second block end, since
    // it waits for each acknowledge; any step back would show as more.
    for (size_t i = 1; i < counts.size(); ++i)
        ASSERT_LE(forward(4096 - counts[i - 1] % 4096, 4096 - counts[i] % 4096), 2048u)
            << i << " " << counts[i - 1] << " " << counts[i];
}

}  // namespace
