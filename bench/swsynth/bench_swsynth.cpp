// A dense General MIDI passage (15 melodic channels with overlapping notes
// and a drum track, 3 seconds) rendered in 256-frame blocks at 22,050 Hz,
// 16-bit stereo, by the software synthesizer from the set built out of the
// SF2 bank with its releases cut (make-kts gm-cut), and by FluidSynth from the SF2 bank itself (linear
// interpolation as ours, reverb and chorus off, one thread), with equal
// voices: the passage plays only programs and drum keys for which
// FluidSynth sounds one voice per note as ours does, and both sides'
// releases are cut to end at the note-off.
//
// Both sides start every pass silent: ours stops all its voices; FluidSynth
// is reset, told all notes and sounds off, and rendered until no voice is
// left, before the pass is timed. Before timing, both play the passage once:
// the loudness of their blocks must rise and fall together and they must
// have sounded the same voices. Each timed pass counts the voices sounding
// in every block on both sides (in the pass, so its cost is in the time),
// and the benchmark prints those counts with the ratio of the total times
// and of the times per voice and block.
#include <fluidsynth.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "agreement.h"
#include "alternate.h"
#include "fluidpeer.h"
#include "swsynth_support.h"

namespace {

constexpr ULONG kRate = 22050;
constexpr ULONG kBlocks = 3 * kRate / 256;
constexpr ULONG kBlocksPerStep = 11;  // about eight steps a second
constexpr double kMinCorrelation = 0.8;
constexpr double kVoiceTolerance = 0.02;  // voice-blocks of the check pass, against ours

struct Event {
    ULONG block;
    std::vector<uint8_t> bytes;
};

std::vector<Event> Passage()
{
    std::vector<Event> events;
    for (uint8_t c = 0; c < 16; ++c) {
        if (c != 9) events.push_back({0, {(uint8_t)(0xC0 | c), tvbench::kOneVoicePrograms[c < 9 ? c : c - 1]}});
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
    std::vector<double>* listen = nullptr;  // each block's RMS, when set
    auto hear = [&] {
        if (listen != nullptr) listen->push_back(tvbench::BlockRms(out, out.size())[0]);
    };
    tvbench::Census oursCensus(kBlocks);
    auto ours = [&] {
        SYNTH* s = engine.synth();
        size_t next = 0;
        for (ULONG block = 0; block < kBlocks; ++block) {
            for (; next < events.size() && events[next].block <= block; ++next) engine.Midi(events[next].bytes);
            s->update(out.data());
            hear();
            int active = 0;
            for (ULONG v = 0; v < s->voiceCount; ++v) active += (s->notto->oscillators[v].flags & OSC_ACTIVE) != 0;
            oursCensus.Block(active);
        }
        oursCensus.EndPass();
        tvbench::Keep(out.data());
    };
    auto oursReset = [&] { engine.synth()->Stop(); };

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
    tvbench::Census fluidCensus(kBlocks);
    auto fluid = [&] {
        size_t next = 0;
        for (ULONG block = 0; block < kBlocks; ++block) {
            for (; next < events.size() && events[next].block <= block; ++next)
                tvbench::SendToFluid(synth, events[next].bytes.data(), events[next].bytes.size());
            fluid_synth_write_s16(synth, 256, out.data(), 0, 2, out.data(), 1, 2);
            hear();
            fluidCensus.Block(fluid_synth_get_active_voice_count(synth));
        }
        fluidCensus.EndPass();
        tvbench::Keep(out.data());
    };
    bool silenced = true;
    auto fluidReset = [&] {
        silenced = tvbench::SilenceFluid(synth, out.data(), 256) && silenced;
        tvbench::AsOurs(synth);
    };

    // Before timing: both sides play the passage from silence; the loudness
    // of their blocks must rise and fall together, and they must have
    // sounded the same voices.
    std::vector<double> levels[2];
    oursReset();
    listen = &levels[0];
    ours();
    fluidReset();
    listen = &levels[1];
    fluid();
    listen = nullptr;
    const bool sameVoices = tvbench::SameVoices(oursCensus, fluidCensus, kVoiceTolerance);
    const std::string checkVoices = "ours " + oursCensus.Text() + "; FluidSynth " + fluidCensus.Text();
    oursCensus.Clear();
    fluidCensus.Clear();
    if (!sameVoices) {
        std::fprintf(stderr, "bench_swsynth: the engines sounded different voices (%s): not timed\n",
                     checkVoices.c_str());
        return 1;
    }
    const double agreement = tvbench::Correlation(levels[0], levels[1]);
    if (!(agreement >= kMinCorrelation)) {
        std::fprintf(stderr,
                     "bench_swsynth: the block loudness of the two engines correlates at %.2f only: not timed\n",
                     agreement);
        return 1;
    }
    std::vector<tvbench::Side> sides = {
        {"ours", "s16 stereo", ours, oursReset},
        {"FluidSynth", "s16 stereo, linear interpolation, reverb and chorus off", fluid, fluidReset},
    };
    char work[96];
    std::snprintf(work, sizeof(work), "%u blocks of 256 frames at 22,050 Hz (3 s), 16 channels", kBlocks);
    std::printf("Wavetable synthesis, the engines alone.\n");
    tvbench::PrintLikeness();
    tvbench::Compare("Wavetable synthesis", work, kBlocks, "block", sides, tvbench::Rounds(argc, argv, 15));
    oursCensus.DropFirstPass();
    fluidCensus.DropFirstPass();
    if (!silenced) {
        std::fprintf(stderr, "bench_swsynth: FluidSynth kept sounding after all sounds off\n");
        return 1;
    }
    const double oursVoices = oursCensus.MeanVoices(), fluidVoices = fluidCensus.MeanVoices();
    const double total = tvbench::Median(tvbench::Ratios(sides[1].wall, sides[0].wall));
    const double totalCpu = tvbench::Median(tvbench::Ratios(sides[1].cpu, sides[0].cpu));
    std::printf("   checked before timing: block loudness of the two engines correlates at %.2f; the same voices\n",
                agreement);
    std::printf("   (%s)\n", checkVoices.c_str());
    std::printf("   voices in each of the %zu timed passes: ours %s; FluidSynth %s\n", oursCensus.Passes(),
                oursCensus.Text().c_str(), fluidCensus.Text().c_str());
    const double perVoice = oursVoices > 0 && fluidVoices > 0 ? oursVoices / fluidVoices : 0.0;
    std::printf(
        "   FluidSynth voices / ours %.3f; FluidSynth time / ours in total %.2f (wall) %.2f (cpu), per voice\n"
        "   and block %.2f (wall) %.2f (cpu)\n",
        oursVoices > 0 ? fluidVoices / oursVoices : 0.0, total, totalCpu, total * perVoice, totalCpu * perVoice);
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
    return 0;
}
