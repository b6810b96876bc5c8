// The General MIDI set made from the Debian SF2 bank against FluidSynth
// (i386) playing the same notes from the bank itself: each instrument and
// key sounds at the fundamental FluidSynth gives it, within 0.5 %. Pitch
// errors of the bank's own samples (its flute is a few tenths of a percent
// off equal temperament) are the same on both sides; an error of the set's
// making (root key, fine tune, sample rate) is not. Presets that layer
// detuned instruments for a chorus (the bank's strings) are left out: the
// set keeps one layer a stereo side, so its pitch is that of one of them.
#include <fluidsynth.h>
#include <gtest/gtest.h>

#include <cmath>

#include "swsynth_support.h"

namespace {

TEST(GeneralMidiSet, InstrumentsSoundAtFluidSynthsPitch)
{
    const auto set = swtest::ReadHostFile(swtest::BinaryPath("tests/data/swsynth/gm.kts"));
    if (set.empty()) GTEST_SKIP() << "gm.kts not built (SF2 bank or python3 missing)";
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", 22050);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_synth_t* fluid = new_fluid_synth(settings);
    ASSERT_NE(fluid_synth_sfload(fluid, SWSYNTH_SF2, 1), FLUID_FAILED);
    swtest::Engine ours(set);
    ASSERT_TRUE(ours.ok());

    struct Case {
        const char* name;
        uint8_t program;
        std::vector<int> keys;
    };
    const Case cases[] = {
        {"flute", 73, {60, 69, 76, 84}},    {"trumpet", 56, {57, 64, 72}},  {"square lead", 80, {48, 60, 72}},
        {"church organ", 19, {48, 60, 67}}, {"clarinet", 71, {52, 62, 70}}, {"fingered bass", 33, {36, 43, 48}},
    };
    for (const Case& c : cases) {
        for (int key : c.keys) {
            SCOPED_TRACE(std::string(c.name) + " key " + std::to_string(key));
            const double equal = 440.0 * std::pow(2.0, (key - 69) / 12.0);
            ours.Midi({0xC0, c.program, 0x90, uint8_t(key), 110});
            const auto mono = swtest::Mono(ours.Render(60));
            const double hz = swtest::PeakFrequency(std::vector<float>(mono.end() - 8192, mono.end()), 22050,
                                                    equal * 0.93, equal * 1.07);
            ours.Midi({0xB0, 120, 0});
            ours.Render(2);

            fluid_synth_program_change(fluid, 0, c.program);
            fluid_synth_noteon(fluid, 0, key, 110);
            std::vector<int16_t> stereo(2 * 256 * 60);
            fluid_synth_write_s16(fluid, 256 * 60, stereo.data(), 0, 2, stereo.data(), 1, 2);
            fluid_synth_all_sounds_off(fluid, 0);
            const auto theirs = swtest::Mono(stereo);
            const double reference = swtest::PeakFrequency(std::vector<float>(theirs.end() - 8192, theirs.end()), 22050,
                                                           equal * 0.93, equal * 1.07);
            EXPECT_NEAR(hz, reference, reference * 0.005) << "equal temperament " << equal;
        }
    }
    delete_fluid_synth(fluid);
    delete_fluid_settings(settings);
}

}  // namespace
