// The byte ring and the MIDI byte-stream parser, fed MIDI 1.0 wire bytes.
#include "midiparser.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A parser whose enables and mode helpers the tests reach.
class TestParser : public MIDIParser {
public:
    using MIDIParser::SetOmniOffChannel;
};

std::vector<UCHAR> Feed(MIDIParser& parser, const std::vector<UCHAR>& bytes)
{
    std::vector<UCHAR> results;
    for (UCHAR b : bytes) results.push_back(parser.Parse(b));
    return results;
}

TEST(QueueTest, RingFillsWrapsAndOverwritesTheOldestByte)
{
    QueueClass queue;
    ASSERT_NE(queue.m_Buffer, nullptr);
    EXPECT_EQ(queue.m_Mask, 255);
    UCHAR byte = 0;
    EXPECT_EQ(queue.GetQueue(&byte), ULONG(QueueClass::QueueEmpty));

    for (int i = 0; i < 255; ++i) EXPECT_EQ(queue.PutQueue(UCHAR(i)), ULONG(QueueClass::QueueOk)) << i;
    EXPECT_EQ(queue.PutQueue(255), ULONG(QueueClass::QueueFull));
    EXPECT_EQ(queue.m_Count, 256);

    // The 257th byte takes the first one's place; reading starts with the
    // second byte and ends with the new one.
    EXPECT_EQ(queue.PutQueue(0xAA), ULONG(QueueClass::QueueFull));
    EXPECT_EQ(queue.m_Count, 256);
    std::vector<UCHAR> read;
    while (queue.GetQueue(&byte) == QueueClass::QueueOk) read.push_back(byte);
    ASSERT_EQ(read.size(), 256u);
    EXPECT_EQ(read.front(), 1);
    EXPECT_EQ(read[254], 255);
    EXPECT_EQ(read.back(), 0xAA);
    EXPECT_EQ(queue.m_Status, ULONG(QueueClass::QueueEmpty));

    queue.PutQueue(7);
    queue.SaveQueuePointers();
    EXPECT_EQ(queue.m_SavedCount, 1);
    EXPECT_EQ(queue.m_SavedWriteIndex, queue.m_WriteIndex);
    queue.Reset();
    EXPECT_EQ(queue.GetQueue(&byte), ULONG(QueueClass::QueueEmpty));
}

TEST(MidiParserTest, ByteSequences)
{
    const struct {
        const char* what;
        std::vector<UCHAR> bytes, results;
    } cases[] = {
        {"running status", {0x90, 0x3C, 0x40, 0x3E, 0x00}, {0, 0, 0x90, 0, 0x90}},
        {"real time inside a note", {0x91, 0x3C, 0xF8, 0x40}, {0, 0, 0, 0x90}},
        {"one data byte", {0xC5, 0x05, 0x07, 0xD0, 0x7F}, {0, 0xC0, 0xC0, 0, 0xD0}},
        {"pitch bend and pressure", {0xE2, 0x00, 0x40, 0xA2, 0x3C, 0x10}, {0, 0, 0xE0, 0, 0, 0xA0}},
        {"control change", {0xB0, 0x07, 0x64}, {0, 0, 0xB0}},
        {"system common", {0xF1, 0x10, 0xF2, 0x00, 0x10}, {0, 0, 0, 0, 0}},
        {"data without status", {0x10, 0x20}, {0, 0}},
        {"system exclusive", {0xF0, 0x41, 0x10, 0xF7}, {0, 0, 0, 0xF0}},
        {"stray end of exclusive", {0xF7, 0x90, 0x3C, 0x40}, {0, 0, 0, 0x90}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MIDIParser parser;
        EXPECT_EQ(Feed(parser, c.bytes), c.results);
    }
}

TEST(MidiParserTest, CompletedMessagesCarryTheirData)
{
    MIDIParser parser;
    Feed(parser, {0x93, 0x3C, 0x40});
    EXPECT_EQ(parser.m_Channel, 3);
    EXPECT_EQ(parser.m_Data[0], 0x3C);
    EXPECT_EQ(parser.m_Data[1], 0x40);
    Feed(parser, {0x3E, 0xF8});
    EXPECT_EQ(parser.Parse(UCHAR(0x00)), 0x90);
    EXPECT_EQ(parser.m_Data[0], 0x3E);
    EXPECT_EQ(parser.m_Data[1], 0x00);
    EXPECT_EQ(parser.m_RealTimeStatus, 0xF8);

    // The exclusive message stays in the ring with its length.
    Feed(parser, {0xF0, 0x41, 0x10, 0xF7});
    EXPECT_EQ(parser.m_DataIndex, 4);
    std::vector<UCHAR> ring;
    UCHAR b;
    while (parser.GetQueue(&b) == QueueClass::QueueOk) ring.push_back(b);
    EXPECT_EQ(ring, (std::vector<UCHAR>{0xF0, 0x41, 0x10, 0xF7}));
}

TEST(MidiParserTest, PackedMessages)
{
    MIDIParser parser;
    // Program change 5 on channel 5: reported after its second byte; the two
    // zero bytes after it are not parsed (they would repeat it).
    EXPECT_EQ(parser.Parse(ULONG(0x05C5)), 0xC0);
    EXPECT_EQ(parser.m_Data[0], 0x05);
    EXPECT_EQ(parser.Parse(ULONG(0x00403C90)), 0x90);
    EXPECT_EQ(parser.Parse(ULONG(0x00F1)), 0);
}

TEST(MidiParserTest, EnablesFilterMessages)
{
    TestParser parser;
    parser.m_ChannelEnable[3] = 0;
    EXPECT_EQ(Feed(parser, {0x93, 0x3C, 0x40}), (std::vector<UCHAR>{0, 0, 0}));
    EXPECT_EQ(Feed(parser, {0x94, 0x3C, 0x40}), (std::vector<UCHAR>{0, 0, 0x90}));

    parser.ResetParser();
    parser.m_TypeEnable[MIDIParser::EnableProgramChange] = 0;
    parser.m_TypeEnable[MIDIParser::EnableSysEx] = 0;
    EXPECT_EQ(Feed(parser, {0xC0, 0x01, 0xF0, 0x41, 0xF7}), (std::vector<UCHAR>{0, 0, 0, 0, 0}));
    EXPECT_EQ(Feed(parser, {0xB0, 0x07, 0x64}), (std::vector<UCHAR>{0, 0, 0xB0}));
}

TEST(MidiParserTest, ChannelModesAndTheBasicChannel)
{
    TestParser parser;
    EXPECT_EQ(parser.m_BasicChannel, 0);
    parser.SetBasicChannel(40);
    EXPECT_EQ(parser.m_BasicChannel, 0);
    parser.SetBasicChannel(2);
    EXPECT_EQ(parser.m_BasicChannel, 2);

    // Omni off on the basic channel: only that channel receives voice
    // messages; control changes elsewhere are refused too.
    EXPECT_EQ(Feed(parser, {0xB2, 0x7C, 0x00}), (std::vector<UCHAR>{0, 0, 0}));
    EXPECT_TRUE(parser.ChannelGetsVoiceMessages(2));
    EXPECT_FALSE(parser.ChannelGetsVoiceMessages(0));
    EXPECT_EQ(Feed(parser, {0x92, 0x3C, 0x40, 0x90, 0x3C, 0x40}), (std::vector<UCHAR>{0, 0, 0x90, 0, 0, 0}));
    EXPECT_EQ(Feed(parser, {0xB5, 0x07, 0x64}), (std::vector<UCHAR>{0, 0, 0}));
    EXPECT_EQ(parser.m_Channel, MIDIParser::NoChannel);
    // A mode message on another channel changes nothing.
    Feed(parser, {0xB1, 0x7D, 0x00});
    EXPECT_FALSE(parser.ChannelGetsVoiceMessages(1));

    // Omni on again: every channel receives.
    Feed(parser, {0xB2, 0x7D, 0x00});
    EXPECT_TRUE(parser.ChannelGetsVoiceMessages(0));
    EXPECT_EQ(Feed(parser, {0x90, 0x3C, 0x40}), (std::vector<UCHAR>{0, 0, 0x90}));

    // The range helper: channel c receives as c - 1; out-of-range values
    // mean omni.
    parser.SetOmniOffChannel(6);
    EXPECT_TRUE(parser.ChannelGetsVoiceMessages(5));
    EXPECT_FALSE(parser.ChannelGetsVoiceMessages(6));
    parser.SetOmniOffChannel(0);
    EXPECT_EQ(parser.m_Omni, 1);
    EXPECT_EQ(parser.m_OmniOffLow, MIDIParser::NoChannel);
}

// An owner that ends notes on omni off and omni on has them reported as
// control changes, after the parser has acted on them, where the channel
// listens: omni off on the basic channel (0) is reported and leaves channel
// 1 deaf, to omni on too; omni on there is reported and lets every channel
// receive again; omni off on another channel changes nothing and is
// reported.
TEST(MidiParserTest, ModeMessagesReportedToAnOwnerThatPlaysThem)
{
    MIDIParser parser;
    parser.m_ReportChannelModes = 1;
    EXPECT_EQ(Feed(parser, {0xB0, 0x7C, 0x00}), (std::vector<UCHAR>{0, 0, 0xB0}));
    EXPECT_EQ(parser.m_Data[0], 0x7C);
    EXPECT_FALSE(parser.ChannelGetsVoiceMessages(1));
    EXPECT_EQ(Feed(parser, {0xB1, 0x7D, 0x00}), (std::vector<UCHAR>{0, 0, 0}));
    EXPECT_EQ(Feed(parser, {0xB0, 0x7D, 0x00, 0x7E, 0x00}), (std::vector<UCHAR>{0, 0, 0xB0, 0, 0xB0}));
    EXPECT_TRUE(parser.ChannelGetsVoiceMessages(1));
    EXPECT_EQ(Feed(parser, {0xB1, 0x7C, 0x00}), (std::vector<UCHAR>{0, 0, 0xB0})) << "omni off on another channel";
    EXPECT_TRUE(parser.ChannelGetsVoiceMessages(1));
}

}  // namespace
