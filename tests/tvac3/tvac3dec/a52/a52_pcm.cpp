// liba52's decode of an AC-3 file for the tests that read it in another
// language: writes OUT as 32-bit little-endian floats (full scale 1.0),
// interleaved in the stream's own layout in the A/52 order (L, C, R, Ls,
// Rs, present ones only; the LFE last), and prints "RATE CHANNELS FRAMES"
// of the first frame's rate. Exits 1 when no frame decodes.
// usage: a52_pcm IN.ac3 OUT.f32
#include "a52_test_util.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: a52_pcm IN.ac3 OUT.f32\n");
        return 1;
    }
    const a52test::Frames frames = a52test::SplitFrames(a52test::ReadFile(argv[1]));
    const a52test::Planar pcm = a52test::DecodeReference(frames);
    if (frames.empty() || pcm.empty() || pcm[0].empty()) {
        std::fprintf(stderr, "a52_pcm: %s: no frame decodes\n", argv[1]);
        return 1;
    }
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    const size_t length = pcm[0].size();
    for (size_t i = 0; i < length; ++i)
        for (const auto& channel : pcm) {
            const float sample = float(i < channel.size() ? channel[i] : 0.0);
            std::fwrite(&sample, sizeof sample, 1, out);
        }
    const bool written = std::fclose(out) == 0;
    std::printf("%d %zu %zu\n", a52test::Info(frames[0]).sampleRate, pcm.size(), frames.size());
    return written ? 0 : 1;
}
