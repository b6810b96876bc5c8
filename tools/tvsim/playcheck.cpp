#include "playcheck.h"

#include <algorithm>
#include <cstdlib>

namespace tvsim {

ULONG PlayBufferBytes(const tvmme::WavData& wav)
{
    const ULONGLONG bytes = ULONGLONG(std::max<ULONG>(wav.Rate / 20, 1)) * wav.BlockAlign();
    return bytes <= 0xFFFFFFFF ? ULONG(bytes) : 0;
}

Sound SoundOf(const tvmme::WavData& wav)
{
    Sound s;
    const ULONG channels = wav.Channels, frames = wav.Frames();
    bool any = false;
    for (ULONG f = 0; f < frames; ++f) {
        for (ULONG c = 0; c < channels; ++c) {
            const size_t i = size_t(f) * channels + c;
            const int v = wav.Bits == 8 ? (int(wav.Samples[i]) - 128) * 256
                                        : int(SHORT(wav.Samples[2 * i] | wav.Samples[2 * i + 1] << 8));
            if (v == 0) continue;
            if (!any) s.First = f;
            any = true;
            s.End = f + 1;
            s.Peak = std::max(s.Peak, std::abs(v));
        }
    }
    return s;
}

bool CheckPlayed(const tvmme::WavData& wav, ULONG buffers, const tvmme::WaveReport& r, std::string* why)
{
    why->clear();
    const ULONG bytes = ULONG(wav.Samples.size());
    if (r.Buffers != buffers || r.Bytes != bytes || !r.InOrder)
        *why = std::to_string(r.Buffers) + " of " + std::to_string(buffers) + " buffers came back (" +
               std::to_string(r.Bytes) + " of " + std::to_string(bytes) + " bytes" +
               (r.InOrder ? ")" : ", out of order)");
    else if (!r.PositionsInOrder || r.Position < bytes)
        *why = "the stream's position stopped at byte " + std::to_string(r.Position) + " of " + std::to_string(bytes) +
               (r.PositionsInOrder ? "" : " or went back");
    return why->empty();
}

bool CheckSink(const tvmme::WavData& in, const tvmme::WavData& sink, std::string* why)
{
    why->clear();
    const Sound played = SoundOf(in), heard = SoundOf(sink);
    const double ratio = double(kSinkRate) / in.Rate;
    const double length = in.Frames() * ratio, sounding = (played.End - played.First) * ratio;
    const std::string at = " (at " + std::to_string(kSinkRate) + " Hz)";
    if (sink.Rate != kSinkRate)
        *why = "the card's output runs at " + std::to_string(sink.Rate) + " Hz, not " + std::to_string(kSinkRate);
    else if (double(sink.Frames()) + kSinkSlackFrames < length)
        *why = "the card's output holds " + std::to_string(sink.Frames()) + " frames, the file " +
               std::to_string(ULONG(length)) + at;
    else if (double(sink.Frames()) > length + kSinkSlackFrames)
        *why = "the card's output holds " + std::to_string(sink.Frames()) + " frames, the file " +
               std::to_string(ULONG(length)) + at + ": the card played silence where data came late";
    else if (played.End > played.First && heard.End == heard.First)
        *why = "the card's output is silent, the file sounds for " + std::to_string(ULONG(sounding)) + " frames" + at;
    else if (double(heard.End - heard.First) + kSinkSlackFrames < sounding)
        *why = "the card's output sounds for " + std::to_string(heard.End - heard.First) + " frames, the file for " +
               std::to_string(ULONG(sounding)) + at + ": its end is missing";
    return why->empty();
}

}  // namespace tvsim
