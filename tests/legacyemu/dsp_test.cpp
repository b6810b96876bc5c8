// The DSP and the mixer seen through the port map, against the published
// programming interface of the classic 8/16-bit DOS sound cards: reset
// answers 0xAA, version 4.13, rate = 1,000,000 / (256 - time constant), the
// busy bit of the write-status port and the mixer register map.
#include <gtest/gtest.h>

#include "cardrig.h"

using namespace tvtest;

namespace {

// The bytes go to the write port in order on a fresh, reset card. The answers must match exactly,
// so an empty list means that nothing may be queued.
struct DspCase {
    const char* name;
    std::vector<int> bytes;
    std::vector<UCHAR> answers;
};

TEST(Dsp, CommandsAnswerAsPublished)
{
    // The last two rows use 0xE1, the version command, as a probe for parameter counts. After 0x10
    // the first 0xE1 is swallowed as its parameter and the second answers 4, 13. After 0xC1 three
    // are swallowed and only the fourth answers. A wrong count would give a second version pair or
    // none.
    const DspCase cases[] = {
        {"version", {0xE1}, {4, 13}},
        {"invert", {0xE0, 0x5A}, {0xA5}},
        {"test register", {0xE4, 0x33, 0xE8}, {0x33}},
        {"speaker status", {0xD8}, {0xFF}},
        {"pause query, nothing running", {0x0F, 0x08}, {0x00}},
        {"commands without effect", {0xD1, 0xD3, 0x04, 0x00, 0x80, 0x12, 0x34}, {}},
        {"parameters are not commands", {0x10, 0xE1, 0xE1}, {4, 13}},
        {"odd transfer rows consume three bytes", {0xC1, 0xE1, 0xE1, 0xE1, 0xE1}, {4, 13}},
    };
    for (const auto& c : cases) {
        CardRig rig;
        rig.ResetDsp();
        for (int b : c.bytes) rig.Out(0x22C, UCHAR(b));
        EXPECT_EQ(rig.Answers(), c.answers) << c.name;
    }
}

TEST(Dsp, NoticeEndsInNul)
{
    CardRig rig;
    rig.ResetDsp();
    rig.Dsp({0xE3});
    std::vector<UCHAR> text = rig.Answers();
    // Asks for at least one character before the NUL, and keeps back() off an empty vector, where
    // it is undefined.
    ASSERT_GT(text.size(), 1u);
    EXPECT_EQ(text.back(), 0);
    for (size_t i = 0; i + 1 < text.size(); ++i) EXPECT_TRUE(text[i] >= 0x20 && text[i] < 0x7F) << i;
}

TEST(Dsp, ResetHandshake)
{
    CardRig rig;
    // The answer is already waiting after the 1. Bit 7 of the read-status port tells: 0xFF with a
    // byte queued, 0x7F once it has been read.
    rig.Out(0x226, 1);
    EXPECT_EQ(rig.In(0x22E), 0xFF);  // data available
    rig.Out(0x226, 1);               // no 0 between: no second reset
    rig.Out(0x226, 0);
    EXPECT_EQ(rig.In(0x22A), 0xAA);
    EXPECT_EQ(rig.In(0x22E), 0x7F);
    EXPECT_EQ(rig.In(0x22A), 0xAA);  // an empty FIFO repeats its last byte
    rig.Out(0x227, 1);               // the second reset port
    rig.Out(0x227, 0);
    EXPECT_EQ(rig.Answers(), std::vector<UCHAR>{0xAA});
}

TEST(Dsp, WriteStatusBusyOnFourOfEightReads)
{
    CardRig rig;
    rig.ResetDsp();
    int busy = 0;
    // Only the number of busy reads is fixed, not their order, so a guest polling for either state
    // gets it within eight reads.
    for (int i = 0; i < 8; ++i) busy += (rig.In(0x22C) & 0x80) ? 1 : 0;
    EXPECT_EQ(busy, 4);
}

TEST(Dsp, MidiModeDropsBytesUntilReset)
{
    CardRig rig;
    rig.ResetDsp();
    rig.Dsp({0x34, 0xE1, 0x90, 0x3C, 0x40});
    // Outside this mode four of these eight reads would have bit 7 clear, so eight times 0xFF
    // shows that the port stays busy.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rig.In(0x22C), 0xFF);
    EXPECT_TRUE(rig.Answers().empty());
    rig.Out(0x226, 1);
    rig.Out(0x226, 0);
    EXPECT_EQ(rig.Answers(), std::vector<UCHAR>{0xAA});
    rig.Dsp({0xE1});
    EXPECT_EQ(rig.Answers(), (std::vector<UCHAR>{4, 13}));
}

TEST(Dsp, FullFifoKeepsWhatFits)
{
    CardRig rig;
    rig.ResetDsp();
    // 200 version answers make 400 bytes, of which 255 are kept. Answers() itself stops at 512, so
    // the limit seen here is the FIFO's.
    for (int i = 0; i < 200; ++i) rig.Dsp({0xE1});
    EXPECT_EQ(rig.Answers().size(), 255u);
    UCHAR bytes[4] = {1, 2, 3, 4};
    ULONG count = 4;
    rig.ResetDsp();
    // The count goes in as the bytes offered and comes back as the bytes taken. 63 rounds of 4
    // fill 252 of the 255 places, so the next 4 bytes find room for 3.
    for (int i = 0; i < 63; ++i) DspQueueBytes(&rig.card, bytes, &count);
    count = 4;
    DspQueueBytes(&rig.card, bytes, &count);
    EXPECT_EQ(count, 3u);
}

// The rate reaches the stream: time constants against the published
// formula, and the direct rate command.
TEST(Dsp, RateCommands)
{
    for (int tc : {0x06, 0x83, 0xA5, 0xD3, 0xE9}) {
        CardRig rig;
        rig.ResetDsp();
        rig.DmaState(1, kGuestBase, 4096, 0x58);
        // 0x14 takes the length less one, low byte first, so 0xFF, 0x00 means 256 bytes. That is
        // long enough to open a stream whose format can be inspected; a 16-byte transfer opens
        // none.
        rig.Dsp({0x40, tc, 0x14, 0xFF, 0x00});
        ASSERT_NE(rig.audio.Last(), nullptr);
        // Integer division drops the fraction: 0xA5 is 165, and 1,000,000 / 91 gives 10989.
        EXPECT_EQ(rig.audio.Last()->format.SampleRate, ULONG(1000000 / (256 - tc))) << tc;
    }
    CardRig rig;
    rig.ResetDsp();
    rig.DmaState(1, kGuestBase, 4096, 0x58);
    // The direct rate comes high byte first, 0xAC44 = 44100, unlike the length after 0x14.
    rig.Dsp({0x41, 0xAC, 0x44, 0x14, 0xFF, 0x00});
    ASSERT_NE(rig.audio.Last(), nullptr);
    EXPECT_EQ(rig.audio.Last()->format.SampleRate, 44100u);
}

// The writes are (index, value) pairs made in order on a fresh card, before the one register is
// read back.
struct MixerCase {
    const char* name;
    std::vector<std::pair<int, int>> writes;
    int index;
    int value;
};

TEST(Mixer, RegisterMap)
{
    // The combined registers hold left in the high nibble and right in the low one, so 0x9A in
    // 0x04 reads as 0xA0 from the right-hand register 0x33. The microphone's 3-bit level moves to
    // the top bits in 0x3A: 5 << 5 = 0xA0. No DSP reset is sent, so the defaults are those that
    // TH16InitCard leaves.
    const MixerCase cases[] = {
        {"master after reset", {}, 0x22, 0xCC},
        {"master left after reset", {}, 0x30, 0xC0},
        {"irq 5", {}, 0x80, 0x02},
        {"dma 1 and 5", {}, 0x81, 0x36},
        {"no interrupt pending", {}, 0x82, 0x30},
        {"voice nibbles", {{0x04, 0x9A}}, 0x04, 0x9A},
        {"voice left keeps its low bits", {{0x32, 0xC7}, {0x04, 0x9A}}, 0x32, 0x90},
        {"voice right", {{0x04, 0x9A}}, 0x33, 0xA0},
        {"master write", {{0x22, 0xFF}}, 0x30, 0xF0},
        {"MIDI", {{0x26, 0x35}}, 0x26, 0x35},
        {"CD", {{0x28, 0x71}}, 0x28, 0x71},
        {"line", {{0x2E, 0x44}}, 0x2E, 0x44},
        {"microphone", {{0x0A, 0x05}}, 0x0A, 0x05},
        {"microphone high bits", {{0x0A, 0x05}}, 0x3A, 0xA0},
        {"5-bit registers read & 0xF8", {{0x38, 0xFF}}, 0x38, 0xF8},
        {"2-bit registers read & 0xC0", {{0x41, 0xFF}}, 0x41, 0xC0},
        {"switches", {{0x3C, 0xFF}}, 0x3C, 0x1F},
        {"unknown register", {{0x50, 0x12}}, 0x50, 0xFF},
        {"reset register", {{0x30, 0x10}, {0x00, 0x00}}, 0x30, 0xC0},
        {"select values cannot be written", {{0x81, 0x00}}, 0x81, 0x36},
    };
    for (const auto& c : cases) {
        CardRig rig;
        for (auto w : c.writes) rig.Mixer(UCHAR(w.first), UCHAR(w.second));
        EXPECT_EQ(rig.MixerRead(UCHAR(c.index)), c.value) << c.name;
    }
}

// The select registers follow the card's resources as the mixer map
// defines them.
TEST(Mixer, SelectRegistersFollowResources)
{
    // The DMA select has one bit per channel number: 3 and 7 give 0x08 | 0x80 = 0x88, and a shared
    // channel sets a single bit. IRQ 2 and 9 share a select bit, while 11 has none and reads 0.
    struct {
        UCHAR irq, dma8, dma16, irqSelect, dmaSelect;
    } cases[] = {
        {2, 0, 0, 1, 0x01}, {9, 1, 1, 1, 0x02}, {7, 3, 7, 4, 0x88}, {10, 1, 6, 8, 0x42}, {11, 1, 5, 0, 0x22},
    };
    for (const auto& c : cases) {
        CardRig rig(0x220, 0x330, 0x388, c.irq, c.dma8, c.dma16);
        EXPECT_EQ(rig.MixerRead(0x80), c.irqSelect) << int(c.irq);
        // The bits of 0x14 are set whatever the channels are, as in 0x22 | 0x14 = 0x36 for
        // channels 1 and 5.
        EXPECT_EQ(rig.MixerRead(0x81), c.dmaSelect | 0x14) << int(c.dma16);
    }
}

// Volume word ((right << 16) + left) << 8, each side the channel register
// scaled by master x 100 / 255 percent, evaluated here from the registers.
ULONG Side(int master, int channel) { return ULONG((master * 100 / 255) * channel / 100) & 0xFF; }

TEST(Mixer, VolumesReachStreamsAndCd)
{
    CardRig rig;
    rig.ResetDsp();
    rig.Out(0x388, 0x20);
    rig.Out(0x389, 0x01);  // starts the FM stream
    StreamDouble* fm = rig.audio.Last();
    ASSERT_NE(fm, nullptr);
    rig.Mixer(0x22, 0xFF);
    // Master 0xFF is kept as 0xF0 a side, 240 * 100 / 255 = 94 percent, and 94 percent of the
    // default channel level 0xC0 (192) is 180.
    EXPECT_EQ(fm->volumes.back(), ((180u << 16) + 180u) << 8);

    // 0x34 is the left side alone: 94 percent of 128 is 120, and the right stays at 180.
    rig.Mixer(0x34, 0x80);
    EXPECT_EQ(fm->volumes.back(), ((Side(0xF0, 0xC0) << 16) + Side(0xF0, 0x80)) << 8);

    rig.Mixer(0x28, 0xF8);
    ASSERT_FALSE(rig.audio.cdVolumes.empty());
    EXPECT_EQ(rig.audio.cdVolumes.back(), std::make_pair(Side(0xF0, 0xF0) * 256, Side(0xF0, 0x80) * 256));

    // Either of bits 1 and 2 keeps the CD output on; 0x18 has neither. The exact list also shows
    // that the earlier volume writes did not touch the switch.
    rig.Mixer(0x3C, 0x06);
    rig.Mixer(0x3C, 0x18);
    rig.Mixer(0x3C, 0x02);
    EXPECT_EQ(rig.audio.cdOutputs, (std::vector<ULONG>{1, 0, 1}));

    // PCM: a playing 8-bit stream follows master and voice.
    rig.DmaState(1, kGuestBase, 4096, 0x58);
    rig.Dsp({0x14, 0xFF, 0x0F});
    StreamDouble* pcm = rig.audio.Last();
    ASSERT_NE(pcm, fm);
    // The new stream must open at the current master level, with no mixer write after its start.
    EXPECT_EQ(pcm->volumes.back(), ((Side(0xF0, 0xC0) << 16) + Side(0xF0, 0xC0)) << 8);
    // Left gets 0x30 and right 0xF0, so a swap of the two halves of the word would show.
    rig.Mixer(0x04, 0x3F);
    EXPECT_EQ(pcm->volumes.back(), ((Side(0xF0, 0xF0) << 16) + Side(0xF0, 0x30)) << 8);
}

}  // namespace
