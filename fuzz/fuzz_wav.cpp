// WAV files through tvsim play's reader, then through the plan of its
// buffers: a file the reader takes must give a format the rest of the play
// can use without a check of its own.
#include <cstdlib>

#include "fuzzharness.h"
#include "mmepeer.h"
#include "playcheck.h"

void TvFuzzOne(const unsigned char* data, size_t size)
{
    tvmme::WavData wav;
    std::string why;
    if (tvmme::ParseWav(data, size, &wav, &why) != 0) {
        if (why.empty()) std::abort();  // every refusal says why
        return;
    }
    const ULONG bufferBytes = tvsim::PlayBufferBytes(wav);
    if (wav.Channels == 0 || wav.Channels > 18 || (wav.Bits != 8 && wav.Bits != 16) || wav.Rate == 0 ||
        bufferBytes == 0 || wav.Samples.size() % wav.BlockAlign() != 0 || wav.Samples.size() > size)
        std::abort();
    volatile ULONG buffers = ULONG((wav.Samples.size() + bufferBytes - 1) / bufferBytes);
    (void)buffers;
    BYTE format[40];
    if (tvmme::WaveFormatOf(wav, format) > sizeof format) std::abort();
    (void)tvsim::SoundOf(wav);
}
