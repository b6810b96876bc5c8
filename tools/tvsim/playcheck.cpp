#include "playcheck.h"

#include <algorithm>
#include <cstdlib>

namespace tvsim {

ULONG PlayBufferBytes(const tvmme::WavData& wav)
{
    const ULONGLONG bytes = ULONGLONG(std::max<ULONG>(wav.Rate / 20, 1)) * wav.BlockAlign();
    return bytes <= 0xFFFFFFFF ? ULONG(bytes) : 0;
}

namespace {

// The first and last sounding samples found from each end, the peak taken
// only between them: one pass over a long silent tail or lead is all it costs.
template <typename Value>
Sound SoundOfSamples(size_t channels, size_t samples, Value value)
{
    Sound s;
    size_t first = 0;
    while (first < samples && value(first) == 0) ++first;
    if (first == samples) return s;
    size_t end = samples;
    while (value(end - 1) == 0) --end;
    int peak = 0;
    for (size_t i = first; i < end; ++i) peak = std::max(peak, std::abs(value(i)));
    s.First = ULONG(first / channels);
    s.End = ULONG((end - 1) / channels + 1);
    s.Peak = peak;
    return s;
}

}  // namespace

Sound SoundOf(const tvmme::WavData& wav)
{
    const size_t channels = wav.Channels, samples = size_t(wav.Frames()) * channels;
    if (samples == 0) return Sound();
    const BYTE* p = wav.Samples.data();
    if (wav.Bits == 8) return SoundOfSamples(channels, samples, [p](size_t i) { return (int(p[i]) - 128) * 256; });
    return SoundOfSamples(channels, samples, [p](size_t i) { return int(SHORT(p[2 * i] | p[2 * i + 1] << 8)); });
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
