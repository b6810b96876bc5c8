// A sound in 8-bit unsigned or 16-bit signed samples, mono or stereo, and
// the first difference of its mono mix computed here as the reference for
// the buffer cycle: d[i] = mono(i + 1) - mono(i), the last entry
// mono(first) - mono(last); 8-bit mono scaled by 128 (stereo sums by 64),
// 16-bit values halved, stereo averaged, each division truncating.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "tvtypes.h"

struct Sound {
    ULONG format;  // 4 or 32
    ULONG channels;
    ULONG frames;
    std::vector<unsigned char> bytes;

    ULONG FrameSize() const { return channels * (format == 4 ? 1 : 2); }
    long long Sample(ULONG frame, ULONG channel) const
    {
        const unsigned char* p = bytes.data() + frame * FrameSize();
        if (format == 4) return p[channel];
        int16_t v;
        std::memcpy(&v, p + 2 * channel, 2);
        return v;
    }
    long long Mono(ULONG frame) const
    {
        if (format == 4) {
            long long sum = 0;
            for (ULONG c = 0; c < channels; ++c) sum += Sample(frame, c);
            return sum * (channels == 1 ? 128 : 64);
        }
        if (channels == 1) return Sample(frame, 0) / 2;
        return (Sample(frame, 0) / 2 + Sample(frame, 1) / 2) / 2;
    }
    std::vector<int16_t> Differences() const
    {
        std::vector<int16_t> d(frames);
        for (ULONG i = 0; i < frames; ++i) d[i] = int16_t(Mono(i + 1 == frames ? 0 : i + 1) - Mono(i));
        return d;
    }
    void Fill(ULONG seed)
    {
        bytes.resize(frames * FrameSize());
        ULONG x = seed;
        for (auto& b : bytes) {
            x = x * 1103515245u + 12345u;
            b = (unsigned char)(x >> 16);
        }
    }
};
