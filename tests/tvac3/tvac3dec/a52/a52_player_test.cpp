// The command line's AC-3 player: what it reports of a damaged stream.
#include "a52_test_util.h"

#include "ac3play.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace a52test;

// A fresh folder of the test's own, removed with the object.
struct Folder {
    Folder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "a52-player-XXXXXX").string();
        if (mkdtemp(&pattern[0]) != nullptr) path = pattern;
    }
    ~Folder()
    {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

void Write(const std::string& path, const Bytes& data)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    std::fclose(f);
}

// Junk before the first frame, a frame with a CRC error in its second part,
// a frame whose header is damaged (passed over as junk), a refused frame,
// clean frames and a truncated last frame: each is counted where it belongs.
TEST(PlayerTest, ReportsWhatTheDecoderMadeOfEachFrame)
{
    Frames good = SplitFrames(ReadFile(FixturePath("stereo-48k-192k.ac3")));
    Frames refused = SplitFrames(ReadFile(FixturePath("stale-bandwidth.ac3")));
    ASSERT_GE(good.size(), 6u);
    ASSERT_EQ(refused.size(), 2u);
    Bytes stream = {1, 2, 3};
    auto add = [&stream](const Bytes& f) { stream.insert(stream.end(), f.begin(), f.end()); };
    add(good[0]);
    Bytes crc2 = good[1];
    crc2[crc2.size() * 8 / 10] ^= 0x10;
    add(crc2);
    Bytes header = good[2];
    header[4] = 0xFF;  // fscod 3: not a frame
    add(header);
    add(good[3]);
    add(refused[0]);  // a 2/0 frame too: the same layout
    add(good[4]);
    add(Bytes(good[5].begin(), good[5].begin() + 100));

    Folder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::string in = folder / "player-damaged.ac3", out = folder / "player-damaged.wav";
    Write(in, stream);
    tvpeers::Ac3PlayResult r;
    std::string error;
    ASSERT_TRUE(tvpeers::DecodeAc3File(in, out, &r, &error)) << error;
    EXPECT_EQ(r.frames, 5u);
    EXPECT_EQ(r.clean, 3u);
    EXPECT_EQ(r.partlyMuted, 1u);
    EXPECT_EQ(r.inError, 1u);
    EXPECT_EQ(r.skipped, 3u);  // leading junk, the damaged frame, the truncated tail
    EXPECT_EQ(r.skippedBytes, 3 + header.size() + 100);
}

// Whether a decoded sample is not zero, judged as the PCM is made: the
// encoder's digital silence decodes to zeros only; a tone does not, nor a
// tone's frame followed by silence.
TEST(PlayerTest, TellsSoundFromSilence)
{
    const Bytes silence = ReadFile(FixturePath("silence-stereo-48k-96k.ac3"));
    const Frames tone = SplitFrames(ReadFile(FixturePath("stereo-48k-192k.ac3")));
    ASSERT_GE(SplitFrames(silence).size(), 2u);
    Bytes toneThenSilence = tone[0];
    toneThenSilence.insert(toneThenSilence.end(), silence.begin(), silence.end());
    const struct {
        const char* name;
        Bytes stream;
        bool sounds;
    } cases[] = {
        {"silence", silence, false},
        {"tone", ReadFile(FixturePath("stereo-48k-192k.ac3")), true},
        {"a tone's frame, then silence", toneThenSilence, true},
    };
    Folder folder;
    ASSERT_FALSE(folder.path.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = folder / "in.ac3";
        Write(in, c.stream);
        tvpeers::Ac3PlayResult r;
        std::string error;
        ASSERT_TRUE(tvpeers::DecodeAc3File(in, folder / "out.wav", &r, &error)) << error;
        EXPECT_GE(r.clean, 1u);
        EXPECT_EQ(r.sounds, c.sounds);
    }
}

// A stream whose rate changes is not written under one rate: the first
// frame that decodes at another rate than those before it is named, and
// nothing is written; frames in error do not fix the rate.
TEST(PlayerTest, RefusesAStreamWhoseRateChanges)
{
    const Bytes r48 = ReadFile(FixturePath("stereo-48k-192k.ac3")), r44 = ReadFile(FixturePath("stereo-44k-160k.ac3")),
                r32 = ReadFile(FixturePath("stereo-32k-128k.ac3"));
    const Frames f48 = SplitFrames(r48), f32 = SplitFrames(r32);
    ASSERT_GE(f32.size(), 1u);
    Bytes broken32 = f32[0];
    broken32[broken32.size() / 2] ^= 0x55;
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const struct {
        const char* name;
        Bytes stream;
        std::string why;  // "" when it decodes
        unsigned long rate;
    } cases[] = {
        {"48, 44.1 and 32 kHz", join({r48, r44, r32}),
         ": frame " + std::to_string(f48.size()) + " (at byte " + std::to_string(r48.size()) +
             ") is 44100 Hz, the frames decoded before it 48000 Hz",
         0},
        {"a 32 kHz frame before 48 kHz ones", join({f32[0], r48}),
         ": frame 1 (at byte " + std::to_string(f32[0].size()) + ") is 48000 Hz, the frames decoded before it 32000 Hz",
         0},
        {"a 32 kHz frame in error before 48 kHz ones", join({broken32, r48}), "", 48000},
        {"44.1 kHz throughout", r44, "", 44100},
    };
    Folder folder;
    ASSERT_FALSE(folder.path.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = folder / "in.ac3", out = folder / "out.wav";
        std::remove(out.c_str());
        Write(in, c.stream);
        tvpeers::Ac3PlayResult r;
        std::string error;
        const bool decoded = tvpeers::DecodeAc3File(in, out, &r, &error);
        if (c.why.empty()) {
            ASSERT_TRUE(decoded) << error;
            EXPECT_EQ(r.sampleRate, c.rate);
            // The header's rate, as a WAV reader takes it.
            const Bytes wav = ReadFile(out);
            ASSERT_GE(wav.size(), 28u);
            EXPECT_EQ(ULONG(wav[24] | wav[25] << 8 | wav[26] << 16 | ULONG(wav[27]) << 24), c.rate);
        } else {
            EXPECT_FALSE(decoded);
            EXPECT_EQ(error.substr(0, in.size() + c.why.size()), in + c.why);
        }
    }
}

}  // namespace
