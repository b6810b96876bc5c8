// A dense General MIDI passage (15 melodic channels with overlapping notes
// and a drum track, 3 seconds) rendered in 256-frame blocks at 22,050 Hz,
// 16-bit stereo, by the software synthesizer from the set built out of the
// SF2 bank, and by FluidSynth from the SF2 bank itself (reverb and chorus
// off, one thread). Every pass starts silent. Prints the ratio of times and
// the voices each side plays.
#include <fluidsynth.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "alternate.h"
#include "swsynth_support.h"

namespace {

constexpr ULONG kRate = 22050;
constexpr ULONG kBlocks = 3 * kRate / 256;
constexpr ULONG kBlocksPerStep = 11;  // about eight steps a second

struct Event {
    ULONG block;
    std::vector<uint8_t> bytes;
};

std::vector<Event> Passage()
{
    std::vector<Event> events;
    for (uint8_t c = 0; c < 16; ++c) {
        if (c != 9) events.push_back({0, {(uint8_t)(0xC0 | c), (uint8_t)(c * 8 + 1)}});
    }
    const ULONG steps = kBlocks / kBlocksPerStep - 4;
    for (ULONG step = 0; step < steps; ++step) {
        const ULONG block = step * kBlocksPerStep;
        for (uint8_t c = 0; c < 16; ++c) {
            if (c == 9) continue;
            const uint8_t key = (uint8_t)(40 + (step * 7 + c * 5) % 40);
            events.push_back({block, {(uint8_t)(0x90 | c), key, 90}});
            events.push_back({block + 4 * kBlocksPerStep - 2, {(uint8_t)(0x80 | c), key, 64}});
        }
        std::vector<uint8_t> drums = {0x99, 42, 80};
        if (step % 2 == 0) drums.insert(drums.end(), {36, 110});
        if (step % 4 == 2) drums.insert(drums.end(), {38, 100});
        events.push_back({block, drums});
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.block < b.block; });
    return events;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<Event> events = Passage();
    std::vector<int16_t> out(256 * 2);

    swtest::Engine engine(swtest::ReadHostFile(SWSYNTH_GM_SET));
    if (!engine.ok()) {
        std::fprintf(stderr, "wavetable set %s not loaded\n", SWSYNTH_GM_SET);
        return 1;
    }
    ULONG oursVoices = 0;
    auto ours = [&] {
        SYNTH* s = engine.synth();
        s->Stop();
        size_t next = 0;
        for (ULONG block = 0; block < kBlocks; ++block) {
            for (; next < events.size() && events[next].block <= block; ++next) engine.Midi(events[next].bytes);
            s->update(out.data());
            ULONG active = 0;
            for (ULONG v = 0; v < s->voiceCount; ++v) active += (s->notto->oscillators[v].flags & OSC_ACTIVE) != 0;
            oursVoices = std::max(oursVoices, active);
        }
        tvbench::Keep(out.data());
    };

    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", double(kRate));
    fluid_settings_setint(settings, "synth.polyphony", 512);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_settings_setint(settings, "synth.cpu-cores", 1);
    fluid_synth_t* synth = new_fluid_synth(settings);
    if (!synth || fluid_synth_sfload(synth, SWSYNTH_SF2, 1) == FLUID_FAILED) {
        std::fprintf(stderr, "FluidSynth cannot load %s\n", SWSYNTH_SF2);
        return 1;
    }
    int fluidVoices = 0;
    auto fluid = [&] {
        fluid_synth_system_reset(synth);  // every voice off at once: the pass starts silent
        size_t next = 0;
        for (ULONG block = 0; block < kBlocks; ++block) {
            for (; next < events.size() && events[next].block <= block; ++next) {
                for (ULONG m : swtest::PackMidi(events[next].bytes)) {
                    const int status = m & 0xF0, chan = m & 0x0F, d1 = (m >> 8) & 0x7F, d2 = (m >> 16) & 0x7F;
                    if (status == 0x90)
                        fluid_synth_noteon(synth, chan, d1, d2);
                    else if (status == 0x80)
                        fluid_synth_noteoff(synth, chan, d1);
                    else if (status == 0xC0)
                        fluid_synth_program_change(synth, chan, d1);
                }
            }
            fluid_synth_write_s16(synth, 256, out.data(), 0, 2, out.data(), 1, 2);
            fluidVoices = std::max(fluidVoices, fluid_synth_get_active_voice_count(synth));
        }
        tvbench::Keep(out.data());
    };

    std::vector<tvbench::Side> sides = {{"ours", "", ours, {}}, {"FluidSynth", "", fluid, {}}};
    ours();
    fluid();
    sides[0].counts = "up to " + std::to_string(oursVoices) + " voices, s16 stereo";
    sides[1].counts = "up to " + std::to_string(fluidVoices) + " voices, s16 stereo, reverb and chorus off";
    char work[96];
    std::snprintf(work, sizeof(work), "%u blocks of 256 frames at 22,050 Hz (3 s), 16 channels", kBlocks);
    tvbench::Compare("Wavetable synthesis", work, kBlocks, "block", sides, tvbench::Rounds(argc, argv, 15));
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
    return 0;
}
