// AC-3 player of the simulated machine's command line: decodes a file of
// AC-3 syncframes with the A/52 decoder and writes the PCM as a WAV file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tvpeers {

struct Ac3PlayResult {
    unsigned long frames = 0;        // syncframes handed to the decoder
    unsigned long clean = 0;         // of those, every block decoded
    unsigned long partlyMuted = 0;   // some blocks decoded, others muted or repeated
    unsigned long inError = 0;       // no block decoded
    unsigned long skipped = 0;       // runs of bytes skipped while looking for sync
    unsigned long skippedBytes = 0;  // bytes skipped while looking for sync
    unsigned long sampleRate = 0;    // of the first frame that decodes (else the first frame's)
    unsigned channels = 0;
    bool sounds = false;  // a decoded sample is not zero
};

// Decodes `in` to `out`. Two channels for 1/0 and 2/0 streams, otherwise
// six (L, R, C, LFE, Ls, Rs), 16-bit, at the stream's sample rate (that of
// its first frame that decodes). False with a message ("FILE: what is
// wrong") when a file cannot be read or written or holds no frame, before
// any work when its frames decode to more PCM than a WAV file holds (4 GiB
// less its header), and when the rate changes: a frame that decodes at
// another rate than the first is named, and nothing of the stream is
// written under a rate not its own.
// The counts tell what the decoder made of each frame; a file whose frames
// all failed still gives a WAV (of silence) and true.
// progress, when given, is told the bytes of `in` passed over so far and
// the whole, after each frame. The file is read whole first, at most
// maxBytes of it: one that holds more when it is read (one that grows as
// it is read) is refused, naming the bound.
constexpr uint64_t kLargestAc3File = 128u << 20;
bool DecodeAc3File(const std::string& in, const std::string& out, Ac3PlayResult* result, std::string* error,
                   const std::function<void(size_t done, size_t total)>& progress = {},
                   uint64_t maxBytes = kLargestAc3File);
// Decodes the frames of `data` (a file called `name`) and counts them as
// DecodeAc3File does; each frame's PCM goes to pcmOut when given, whose
// false stops the decode. With oneRate, a frame that decodes at another
// rate than the first that decoded ends the decode (DecodeAc3File's PCM is
// of one rate); otherwise a stream whose rate changes is decoded whole, as
// the driver plays it, each frame at its own rate. False with a message
// ("NAME: what is wrong") when the data holds no frame or, with oneRate,
// its rate changes, or (message untouched) when pcmOut stopped.
bool DecodeAc3Data(const std::vector<uint8_t>& data, const std::string& name, Ac3PlayResult* result, std::string* error,
                   const std::function<bool(const int16_t* pcm, size_t samples)>& pcmOut = {},
                   const std::function<void(size_t done, size_t total)>& progress = {}, bool oneRate = false);

// Why a stream the decoder counted is not taken ("" when it is): no frame
// of it decodes cleanly (a frame muted in part does not count). tvsim
// decode-ac3 and play-ac3 judge a stream by this one rule.
std::string Unplayable(const Ac3PlayResult& result);

}  // namespace tvpeers
