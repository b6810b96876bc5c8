// Renders one second of a nine-voice FM register stream with this
// synthesizer and with two of adplug's emulators, then prints how many times
// faster this synthesizer is than each.
#include <benchmark/benchmark.h>

#include <adplug/emuopl.h>
#include <adplug/nemuopl.h>

#include <cstdio>
#include <map>
#include <string>

#include "oplharness.h"

using namespace oplharness;

namespace {

constexpr int kFrames = 97 * kOplFrames;  // about one second

// Nine FM voices with feedback and decaying envelopes; every block one
// voice is released and another note starts.
Script MusicStream()
{
    Script s;
    OpRegs mod{0x21, 0x18, 0xF4, 0x36, 0x00};
    OpRegs car{0x21, 0x00, 0xF2, 0x25, 0x00};
    for (int ch = 0; ch < 9; ++ch) {
        AddOp(s, 0, 0, kModulatorSlot[ch], mod);
        AddOp(s, 0, 0, kModulatorSlot[ch] + 3, car);
        s.push_back({0, 0, 0xC0 + ch, 0x36});
    }
    ULONG seed = 12345;
    for (int block = 0; block * kOplFrames < kFrames; ++block) {
        int frame = block * kOplFrames, ch = block % 9;
        seed = seed * 1103515245 + 12345;
        int fnum = 0x150 + (seed >> 16) % 0x150, octave = 2 + (seed >> 8) % 4;
        s.push_back({frame, 0, 0xB0 + ch, (octave << 2) | (fnum >> 8)});
        s.push_back({frame, 0, 0xA0 + ch, fnum & 0xFF});
        s.push_back({frame, 0, 0xB0 + ch, 0x20 | (octave << 2) | (fnum >> 8)});
    }
    return s;
}

const Script& Stream()
{
    static const Script s = MusicStream();
    return s;
}

void BM_Ours(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(RenderOurs(Stream(), kFrames));
}
BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond);

void BM_AdplugOpl3(benchmark::State& state)
{
    CNemuopl chip(kOplSampleRate);
    for (auto _ : state)
        benchmark::DoNotOptimize(RenderCopl(chip, Stream(), kFrames));
}
BENCHMARK(BM_AdplugOpl3)->Unit(benchmark::kMillisecond);

void BM_AdplugOpl2(benchmark::State& state)
{
    CEmuopl chip(kOplSampleRate, true, true);
    for (auto _ : state)
        benchmark::DoNotOptimize(RenderCopl(chip, Stream(), kFrames));
}
BENCHMARK(BM_AdplugOpl2)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                seconds_[r.benchmark_name()] = r.cpu_accumulated_time / r.iterations;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const
    {
        auto ours = seconds_.find("BM_Ours");
        if (ours == seconds_.end())
            return;
        for (const char* peer : {"BM_AdplugOpl3", "BM_AdplugOpl2"}) {
            auto it = seconds_.find(peer);
            if (it != seconds_.end())
                std::printf("%s / BM_Ours time ratio: %.2f\n", peer, it->second / ours->second);
        }
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
