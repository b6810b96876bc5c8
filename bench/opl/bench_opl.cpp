// Renders four seconds of a nine-voice FM register stream with this
// synthesizer and with two of adplug's emulators, all at 24,861 Hz 16-bit
// stereo, and prints the ratio of their times. Before timing, each
// emulator's average spectrum (in dB) must have the shape of ours (the
// emulators differ in their arithmetic, so samples do not match). Also
// prints a hash of our output, which must not change when the synthesizer
// is made faster.
#include <adplug/emuopl.h>
#include <adplug/nemuopl.h>

#include <cstdio>

#include "agreement.h"
#include "alternate.h"
#include "oplharness.h"

using namespace oplharness;

int main(int argc, char** argv)
{
    constexpr int kBlocks = 4 * 97;  // about four seconds
    constexpr int kFrames = kBlocks * kOplFrames;
    const Script stream = MusicStream(kFrames);

    const std::vector<short> mine = RenderOurs(stream, kFrames);
    const uint64_t hash = OutputHash(mine);

    CNemuopl opl3(kOplSampleRate);
    CEmuopl opl2(kOplSampleRate, true, true);
    const std::vector<double> ourSpectrum =
        tvbench::AverageSpectrumDb(std::vector<int16_t>(mine.begin(), mine.end()), 1024);
    double agreement[2];
    Copl* peers[2] = {&opl3, &opl2};
    for (int i = 0; i < 2; ++i) {
        const std::vector<short> theirs = RenderCopl(*peers[i], stream, kFrames);
        agreement[i] = tvbench::Correlation(
            ourSpectrum, tvbench::AverageSpectrumDb(std::vector<int16_t>(theirs.begin(), theirs.end()), 1024));
        if (!(agreement[i] >= 0.9)) {
            std::fprintf(stderr, "bench_opl: the spectrum of %s correlates with ours at %.2f only: not timed\n",
                         i == 0 ? "Nuked OPL3" : "MAME OPL2", agreement[i]);
            return 1;
        }
    }
    std::vector<tvbench::Side> sides = {
        {"ours", "9 channels (OPL2 mode), s16 stereo", [&] { tvbench::Keep(RenderOurs(stream, kFrames).data()); }, {}},
        {"adplug Nuked OPL3",
         "whole OPL3 chip in OPL2 mode, s16 stereo",
         [&] { tvbench::Keep(RenderCopl(opl3, stream, kFrames).data()); },
         {},
         "it emulates the whole OPL3 chip cycle-exactly, far more work than ours; the MAME OPL2 row is the "
         "like-for-like one"},
        {"adplug MAME OPL2",
         "9 channels, OPL2, s16 mono written as stereo",
         [&] { tvbench::Keep(RenderCopl(opl2, stream, kFrames).data()); },
         {}},
    };
    tvbench::Compare("OPL FM synthesis", "388 blocks of 256 frames (4 s), 9 voices", kBlocks, "block", sides,
                     tvbench::Rounds(argc, argv, 21));
    std::printf("   average spectrum (dB) against ours, checked before timing: Nuked OPL3 %.2f, MAME OPL2 %.2f\n",
                agreement[0], agreement[1]);
    std::printf("   output hash (FNV-1a 64 of ours): %016llx\n", (unsigned long long)hash);
    return 0;
}
