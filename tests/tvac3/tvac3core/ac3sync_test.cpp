// The AC-3 client's frame and burst recognition. The outside references
// are the fixtures: ffmpeg writes AC-3 frames back to back, so walking a
// file frame by frame must land exactly on its end, and its spdif muxer
// puts one burst of each frame 6,144 bytes apart with the frame's length
// in Pd.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ac3sync.h"

namespace {

// Reads the whole file. One that cannot be opened gives an empty vector, not an error, and
// TV_SOURCE_DIR has to be set because its value goes straight into a std::string.
std::vector<BYTE> Fixture(const std::string& name)
{
    std::ifstream in(std::string(std::getenv("TV_SOURCE_DIR")) + "/tests/data/ac3/" + name, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

// Works on its own copy, so the caller's bytes stay as they are. The bound i + 1 leaves the last
// byte of an odd length in place.
std::vector<BYTE> Swapped(std::vector<BYTE> bytes)
{
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    return bytes;
}

// FindRawFrame takes the search position in start and returns the frame's position there, so each
// step can tell a frame right at the expected place from one found further on.
TEST(Ac3Sync, RawFramesOfEveryRateWalkAFileToItsEndInEitherByteOrder)
{
    for (const char* name : {"3f2r-lfe-48k-448k.ac3", "stereo-44k-160k.ac3", "3f2r-lfe-32k-320k.ac3",
                             "mono-48k-96k.ac3", "stereo-48k-192k-karaoke.ac3"}) {
        for (bool swap : {false, true}) {
            const std::vector<BYTE> data = swap ? Swapped(Fixture(name)) : Fixture(name);
            ASSERT_FALSE(data.empty()) << name;
            ULONG at = 0, frames = 0;
            while (at < data.size()) {
                ULONG start = at, bytes = 0;
                ASSERT_TRUE(ac3sync::FindRawFrame(data.data(), ULONG(data.size()), &start, &bytes)) << name;
                // A wrong length for the previous frame would show here as a skipped gap or a
                // missed sync word.
                ASSERT_EQ(start, at) << name << " frame " << frames;
                at += bytes;
                ++frames;
            }
            EXPECT_EQ(at, data.size()) << name;
            // With a single frame, no length would have been used to reach a following one.
            EXPECT_GT(frames, 1u) << name;
        }
    }
}

// The fifth byte holds fscod in its top two bits and frmsizecod in the low six: 0x49 is 01 001001,
// so fscod 1 and code 9, 140 words or 280 bytes. Codes end at 37. The buffers are far shorter than
// the frames they announce, so six header bytes are enough for a match. In swapped order the code
// byte comes sixth, which puts 0x08 at index 6 after one byte of junk.
TEST(Ac3Sync, RawSyncCandidatesThatAreNoFrame)
{
    // 0B 77, crc, then the fscod/frmsizecod byte.
    struct Case {
        const char* name;
        std::vector<BYTE> bytes;
        bool found;
        ULONG start, frameBytes;
    } const cases[] = {
        {"48 kHz, frmsizecod 8 (256 words)", {0x0B, 0x77, 0, 0, 0x08, 0}, true, 0, 256},
        {"44.1 kHz, frmsizecod 9 (140 words)", {0x0B, 0x77, 0, 0, 0x49, 0}, true, 0, 280},
        {"byte-swapped after junk", {0xAA, 0x77, 0x0B, 0, 0, 0, 0x08}, true, 1, 256},
        {"frmsizecod 38", {0x0B, 0x77, 0, 0, 38, 0}, false, 0, 0},
        {"frmsizecod 63", {0x0B, 0x77, 0, 0, 63, 0}, false, 0, 0},
        {"fscod 3", {0x0B, 0x77, 0, 0, 0xC8, 0}, false, 0, 0},
        {"a header cut after four bytes", {0x0B, 0x77, 0, 0}, false, 0, 0},
        {"a bad candidate, then a frame", {0x0B, 0x77, 0, 0, 63, 0x0B, 0x77, 0, 0, 0x08, 0}, true, 5, 256},
        {"no sync word", {0x0B, 0x0B, 0x76, 0x78, 0, 0, 0}, false, 0, 0},
    };
    for (const Case& c : cases) {
        ULONG start = 0, bytes = 0;
        EXPECT_EQ(ac3sync::FindRawFrame(c.bytes.data(), ULONG(c.bytes.size()), &start, &bytes), c.found) << c.name;
        if (!c.found) continue;
        EXPECT_EQ(start, c.start) << c.name;
        EXPECT_EQ(bytes, c.frameBytes) << c.name;
    }
}

TEST(Ac3Sync, FfmpegBurstsCarryEachFrameAndTheBitStreamModeIsNotLookedAt)
{
    for (const char* name : {"3f2r-lfe-48k-448k", "stereo-48k-192k-karaoke"}) {
        const std::vector<BYTE> bursts = Fixture(std::string(name) + ".spdif");
        const std::vector<BYTE> frames = Fixture(std::string(name) + ".ac3");
        // BurstHeader is given no length, so whole bursts keep its reads inside the buffer.
        ASSERT_EQ(bursts.size() % 6144, 0u) << name;
        ULONG at = 0;
        for (size_t b = 0; b < bursts.size(); b += 6144) {
            ULONG bytes = 0;
            ASSERT_TRUE(ac3sync::BurstHeader(&bursts[b], &bytes)) << name << " burst " << b / 6144;
            ULONG start = at, expected = 0;
            ASSERT_TRUE(ac3sync::FindRawFrame(frames.data(), ULONG(frames.size()), &start, &expected));
            // Two separate sources must agree: the length in the burst's Pd and the one worked out
            // from the raw frame's own header.
            EXPECT_EQ(bytes, expected) << name;
            at += expected;
        }
        EXPECT_EQ(at, frames.size()) << name;
    }
    // The karaoke programme's bursts say bit-stream mode 7 in Pc.
    EXPECT_EQ(Fixture("stereo-48k-192k-karaoke.spdif")[5], 0x07);
}

TEST(Ac3Sync, BurstPreamblesThatAreRefused)
{
    // Builds the eight preamble bytes, each word low byte first. Pd counts bits: 1536 * 8 is
    // 0x3000, stored as 00 30, and must come back as 1536 bytes.
    auto header = [](ULONG pc, ULONG pd) {
        return std::vector<BYTE>{0x72, 0xF8, 0x1F, 0x4E, BYTE(pc), BYTE(pc >> 8), BYTE(pd), BYTE(pd >> 8)};
    };
    // In Pc the low bits give the data type, bit 7 the error flag, bits 8 to 12 the bit-stream
    // mode and bits 13 up the stream number. 0x1F01 thus differs from 0x0001 in mode alone and
    // passes, while 0x2001 sets a stream number and fails.
    struct Case {
        const char* name;
        std::vector<BYTE> bytes;
        bool valid;
        ULONG frameBytes;
    } const cases[] = {
        {"AC-3, bit-stream mode 0", header(0x0001, 1536 * 8), true, 1536},
        {"AC-3, bit-stream mode 31", header(0x1F01, 1536 * 8), true, 1536},
        {"the largest A/52 frame", header(0x0001, 3840 * 8), true, 3840},
        {"longer than the largest frame", header(0x0001, 3841 * 8), false, 0},
        {"a length below one byte", header(0x0001, 7), false, 0},
        {"another data type", header(0x0002, 1536 * 8), false, 0},
        {"the error flag", header(0x0081, 1536 * 8), false, 0},
        {"a stream number", header(0x2001, 1536 * 8), false, 0},
        {"a wrong preamble", {0x72, 0xF8, 0x1F, 0x4F, 1, 0, 0, 0x30}, false, 0},
    };
    for (const Case& c : cases) {
        ULONG bytes = 0;
        EXPECT_EQ(ac3sync::BurstHeader(c.bytes.data(), &bytes), c.valid) << c.name;
        if (c.valid) {
            EXPECT_EQ(bytes, c.frameBytes) << c.name;
        }
    }
}

TEST(Ac3Sync, HeaderFieldsInEitherByteOrder)
{
    struct Case {
        const char* name;
        ULONG rate;
        // The A/52 channel mode: 1 is mono, 2 is stereo, 7 is three front and two rear channels.
        // The LFE channel is not part of it.
        int acmod;
    } const cases[] = {
        {"3f2r-lfe-48k-448k.ac3", 48000, 7}, {"stereo-48k-192k-karaoke.ac3", 48000, 2},
        {"stereo-44k-160k.ac3", 44100, 2},   {"3f2r-lfe-32k-320k.ac3", 32000, 7},
        {"mono-48k-96k.ac3", 48000, 1},
    };
    for (const Case& c : cases) {
        const std::vector<BYTE> frame = Fixture(c.name);
        for (const std::vector<BYTE>& bytes : {frame, Swapped(frame)}) {
            EXPECT_EQ(ac3sync::SampleRate(bytes.data(), ULONG(bytes.size())), c.rate) << c.name;
            EXPECT_EQ(ac3sync::Acmod(bytes.data(), ULONG(bytes.size())), c.acmod) << c.name;
        }
    }
    // Bit-stream ids 9 and 10 halve the rate once and twice; 11 and above
    // the decoder does not take.
    struct Bsid {
        const char* file;
        ULONG bsid, rate;
    } const ids[] = {
        {"stereo-48k-192k-karaoke.ac3", 9, 24000}, {"stereo-48k-192k-karaoke.ac3", 10, 12000},
        {"stereo-44k-160k.ac3", 9, 22050},         {"stereo-32k-128k.ac3", 10, 8000},
        {"stereo-48k-192k-karaoke.ac3", 11, 0},
    };
    for (const Bsid& id : ids) {
        std::vector<BYTE> frame = Fixture(id.file);
        // Byte 5 holds bsid in its top five bits and the bit-stream mode in the low three, which
        // are kept. The frame's CRC is not recomputed, so the expected rate must come from header
        // fields alone: 44100 with bsid 9 gives 22050, 32000 with bsid 10 gives 8000.
        frame[5] = BYTE((id.bsid << 3) | (frame[5] & 7));
        EXPECT_EQ(ac3sync::SampleRate(frame.data(), ULONG(frame.size())), id.rate) << id.file << " bsid " << id.bsid;
    }
}

}  // namespace
