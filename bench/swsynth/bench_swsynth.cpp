// A dense General MIDI passage (15 melodic channels with overlapping notes
// and a drum track, 3 seconds) rendered in 256-frame blocks at 22,050 Hz by
// the software synthesizer from the set built out of the SF2 bank, and by
// FluidSynth from the SF2 bank itself. Reports how many times faster than
// real time each renders.
#include <benchmark/benchmark.h>
#include <fluidsynth.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "swsynth_support.h"

namespace {

constexpr ULONG kBlocks = 3 * 22050 / 256;
constexpr ULONG kBlocksPerStep = 11;  // about eight steps a second
constexpr double kAudioSeconds = kBlocks * 256 / 22050.0;

struct Event {
    ULONG block;
    std::vector<uint8_t> bytes;
};

std::vector<Event> Passage() {
    std::vector<Event> events;
    for (uint8_t c = 0; c < 16; ++c) {
        if (c != 9)
            events.push_back({0, {(uint8_t)(0xC0 | c), (uint8_t)(c * 8 + 1)}});
    }
    const ULONG steps = kBlocks / kBlocksPerStep - 4;
    for (ULONG step = 0; step < steps; ++step) {
        const ULONG block = step * kBlocksPerStep;
        for (uint8_t c = 0; c < 16; ++c) {
            if (c == 9)
                continue;
            const uint8_t key = (uint8_t)(40 + (step * 7 + c * 5) % 40);
            events.push_back({block, {(uint8_t)(0x90 | c), key, 90}});
            events.push_back({block + 4 * kBlocksPerStep - 2, {(uint8_t)(0x80 | c), key, 64}});
        }
        std::vector<uint8_t> drums = {0x99, 42, 80};
        if (step % 2 == 0)
            drums.insert(drums.end(), {36, 110});
        if (step % 4 == 2)
            drums.insert(drums.end(), {38, 100});
        events.push_back({block, drums});
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.block < b.block; });
    return events;
}

const std::vector<Event>& Events() {
    static const std::vector<Event> events = Passage();
    return events;
}

double g_swsynth = 0, g_fluid = 0;

void BM_swsynth(benchmark::State& state) {
    static swtest::Engine engine(swtest::ReadHostFile(SWSYNTH_GM_SET));
    if (!engine.ok()) {
        state.SkipWithError("wavetable set not loaded");
        return;
    }
    std::vector<int16_t> out(256 * 2);
    ULONG maxVoices = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        SYNTH* s = engine.synth();
        s->Stop();
        size_t next = 0;
        for (ULONG block = 0; block < kBlocks; ++block) {
            for (; next < Events().size() && Events()[next].block <= block; ++next)
                engine.Midi(Events()[next].bytes);
            s->update(out.data());
            ULONG active = 0;
            for (ULONG v = 0; v < s->voiceCount; ++v)
                active += (s->notto->oscillators[v].flags & OSC_ACTIVE) != 0;
            maxVoices = std::max(maxVoices, active);
        }
        benchmark::DoNotOptimize(out.data());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_swsynth = kAudioSeconds * state.iterations() / seconds;
    state.counters["x_realtime"] = benchmark::Counter(kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["max_voices"] = maxVoices;
}

void BM_fluidsynth(benchmark::State& state) {
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", 22050.0);
    fluid_settings_setint(settings, "synth.polyphony", 512);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_settings_setint(settings, "synth.cpu-cores", 1);
    fluid_synth_t* synth = new_fluid_synth(settings);
    if (fluid_synth_sfload(synth, SWSYNTH_SF2, 1) == FLUID_FAILED) {
        state.SkipWithError("SF2 bank not loaded");
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
        return;
    }
    std::vector<int16_t> out(256 * 2);
    int maxVoices = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        fluid_synth_system_reset(synth);
        size_t next = 0;
        for (ULONG block = 0; block < kBlocks; ++block) {
            for (; next < Events().size() && Events()[next].block <= block; ++next) {
                for (ULONG m : swtest::PackMidi(Events()[next].bytes)) {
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
            maxVoices = std::max(maxVoices, fluid_synth_get_active_voice_count(synth));
        }
        benchmark::DoNotOptimize(out.data());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_fluid = kAudioSeconds * state.iterations() / seconds;
    state.counters["x_realtime"] = benchmark::Counter(kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["max_voices"] = maxVoices;
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
}

BENCHMARK(BM_swsynth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fluidsynth)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_swsynth > 0 && g_fluid > 0)
        std::printf("software synthesizer: %.1f x real time; FluidSynth: %.1f x real time (same passage, same bank)\n",
                    g_swsynth, g_fluid);
    return 0;
}
