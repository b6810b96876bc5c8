// Renders four seconds of a nine-voice FM register stream with this
// synthesizer and with two of adplug's emulators, all at 24,861 Hz 16-bit
// stereo, and prints the ratio of their times. Also prints a hash of our
// output, which must not change when the synthesizer is made faster.
#include <adplug/emuopl.h>
#include <adplug/nemuopl.h>

#include <cstdio>

#include "alternate.h"
#include "oplharness.h"

using namespace oplharness;

int main(int argc, char** argv)
{
    constexpr int kBlocks = 4 * 97;  // about four seconds
    constexpr int kFrames = kBlocks * kOplFrames;
    const Script stream = MusicStream(kFrames);

    const uint64_t hash = OutputHash(RenderOurs(stream, kFrames));

    CNemuopl opl3(kOplSampleRate);
    CEmuopl opl2(kOplSampleRate, true, true);
    std::vector<tvbench::Side> sides = {
        {"ours", "9 channels (OPL2 mode), s16 stereo", [&] { tvbench::Keep(RenderOurs(stream, kFrames).data()); }, {}},
        {"adplug Nuked OPL3",
         "whole OPL3 chip in OPL2 mode, s16 stereo",
         [&] { tvbench::Keep(RenderCopl(opl3, stream, kFrames).data()); },
         {}},
        {"adplug MAME OPL2",
         "9 channels, OPL2, s16 mono written as stereo",
         [&] { tvbench::Keep(RenderCopl(opl2, stream, kFrames).data()); },
         {}},
    };
    tvbench::Compare("OPL FM synthesis", "388 blocks of 256 frames (4 s), 9 voices", kBlocks, "block", sides,
                     tvbench::Rounds(argc, argv, 21));
    std::printf("   output hash (FNV-1a 64 of ours): %016llx\n", (unsigned long long)hash);
    return 0;
}
