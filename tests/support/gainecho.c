#include "gainecho.h"

unsigned GainEchoDelayFrames(float ms, unsigned rate)
{
    float frames = ms * (float)rate / 1000.0f + 0.5f;
    /* Through int: a freestanding module has no helper for float to unsigned. */
    return frames <= 0.0f ? 0u : frames >= 2147483520.0f ? 0x7FFFFF80u : (unsigned)(int)frames;
}

void GainEchoProcess(float* samples, unsigned frames, unsigned channels, float gain, unsigned delay, float feedback,
                     float* tram, unsigned tramFrames, unsigned position)
{
    const int echo = tram != 0 && delay >= 1 && delay <= tramFrames;
    unsigned at = tramFrames != 0 ? position % tramFrames : 0;
    for (unsigned i = 0; i < frames; ++i) {
        float* x = samples + i * channels;
        if (echo) {
            /* The frame delay frames back is at `from`; this one goes to `at`. */
            unsigned from = at >= delay ? at - delay : at + tramFrames - delay;
            for (unsigned c = 0; c < channels; ++c) {
                float w = x[c] + feedback * tram[from * channels + c];
                tram[at * channels + c] = w;
                x[c] = gain * w;
            }
            if (++at == tramFrames) at = 0;
        } else {
            for (unsigned c = 0; c < channels; ++c) x[c] = gain * x[c];
        }
    }
}
