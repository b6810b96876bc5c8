// The General MIDI set that scripts/make-kts builds from the Debian SF2 bank
// at test time: real instruments play at the pitch of their keys.
#include <gtest/gtest.h>

#include <cmath>

#include "swsynth_support.h"

namespace {

TEST(GeneralMidiSet, InstrumentsPlayAtTheirKeysPitch)
{
    const auto set = swtest::ReadHostFile(swtest::BinaryPath("tests/data/swsynth/gm.kts"));
    if (set.empty()) GTEST_SKIP() << "gm.kts not built (SF2 bank or python3 missing)";
    struct Case {
        const char* name;
        uint8_t program, key;
    };
    const Case cases[] = {
        {"flute", 73, 69},
        {"strings", 48, 57},
        {"organ", 19, 60},
        {"clarinet", 71, 62},
        {"trumpet", 56, 72},
        // Short loops played well above their root wrap several times a block.
        {"nylon guitar", 24, 60},
        {"fingered bass", 33, 60},
        {"cello", 42, 60},
    };
    swtest::Engine e(set);
    ASSERT_TRUE(e.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double hz = 440.0 * std::pow(2.0, (c.key - 69) / 12.0);
        e.Midi({0xC0, c.program, 0x90, c.key, 110});
        const auto mono = swtest::Mono(e.Render(60));
        const std::vector<float> x(mono.end() - 8192, mono.end());
        EXPECT_NEAR(swtest::PeakFrequency(x, 22050, hz * 0.93, hz * 1.07), hz, hz * 0.005);
        e.Midi({0xB0, 120, 0});
        e.Render(2);
    }
    // Drums on channel 10 sound and end by themselves.
    e.Midi({0x99, 36, 120, 0x99, 38, 110, 0x99, 42, 100});
    const auto drums = e.Render(20);
    int peak = 0;
    for (int16_t v : drums) peak = std::max(peak, std::abs((int)v));
    EXPECT_GT(peak, 1000);
}

// A zone of a high root key at a low sample rate needs a root correction
// below the descriptor's 16 bits: the bank's synth voice (program 54) plays
// "Aahs C7" (12,000 Hz, root key 122, fine tune +35 cents) from key 93 up,
// beside "Syn Vox C4" (12,000 Hz, root key 80, +4 cents) below it. Every
// voice starts at the rate of the SF2 text, sample rate / 22,050 x
// 2^((key - root) / 12 + cents / 1200), within the root correction's step.
TEST(GeneralMidiSet, ZonesOfHighRootKeysKeepTheirRate)
{
    const auto set = swtest::ReadHostFile(swtest::BinaryPath("tests/data/swsynth/gm.kts"));
    if (set.empty()) GTEST_SKIP() << "gm.kts not built (SF2 bank or python3 missing)";
    struct Case {
        uint8_t key;
        double sampleRate, root, cents;
    };
    const Case cases[] = {{72, 12000, 80, 4}, {93, 12000, 122, 35}, {100, 12000, 122, 35}, {108, 12000, 122, 35}};
    swtest::Engine e(set);
    ASSERT_TRUE(e.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.key));
        e.Midi({0xC0, 54, 0x90, c.key, 100});
        const ULONG v = e.synth()->channels[0]->keyVoices[c.key];
        ASSERT_NE(v, VOICE_NONE);
        const double rate = 65536 * c.sampleRate / 22050 * std::pow(2.0, (c.key - c.root) / 12.0 + c.cents / 1200);
        EXPECT_NEAR(1200 * std::log2(e.synth()->voices[v].rate / rate), 0, 0.25) << e.synth()->voices[v].rate;
        e.Midi({0xB0, 120, 0});
        e.Render(2);
    }
}

}  // namespace
