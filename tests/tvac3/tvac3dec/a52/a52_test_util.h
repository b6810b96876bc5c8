// Helpers of the A/52 decoder tests: fixtures, frame splitting, decoding
// with the decoder under test and with the reference decoder (liba52).
#pragma once

#include "ac3dec.h"
#include "ac3tables.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace a52test {

using Bytes = std::vector<uint8_t>;
using Frames = std::vector<Bytes>;

// Samples of one decoded stream: planar, one vector per channel.
using Planar = std::vector<std::vector<double>>;

std::string FixturePath(const std::string& name);
Bytes ReadFile(const std::string& path);

// Splits a stream into syncframes, with the frame size computed from the
// header by the published rule (bit rate x 1,536 / sample rate / 8 bytes).
Frames SplitFrames(const Bytes& stream);
// The frame size in bytes from a frame's first five bytes, 0 when invalid.
size_t FrameBytes(const uint8_t* header);

struct StreamInfo {
    int acmod;
    int lfeon;
    int sampleRate;
};
StreamInfo Info(const Bytes& frame);

// Decodes with liba52 in the stream's own layout, no downmix, level 1, in
// the A/52 channel order L, C, R, Ls (or S), Rs and LFE last. With `flags`
// (liba52's output layout, A52_LFE added for an LFE output) the stream is
// mixed to that layout instead, at level 1 as well.
Planar DecodeReference(const Frames& frames, int flags = -1);
// The same with liba52's dynamic-range gain of each block (the gain word
// as a factor) replaced by `gain`(that factor), and `level` its output level.
Planar DecodeReference(const Frames& frames, int flags, double level, const std::function<double(double)>& gain);

// How many of a frame's blocks liba52 decodes before it refuses one.
int ReferenceBlocksDecoded(const Bytes& frame);

// Decodes with the decoder under test: out_mode and chan_map chosen so that
// the output is the stream's own layout in the same order as the reference.
// comp_mode as given; doubles out.
Planar DecodeOwn(const Frames& frames, LONG compMode = 2);

// Decodes to output mode `mode` with `chans` channels (the mode's channels
// in A/52 order, then LFE when `lfe`), matrix surround and delays off;
// `tweak` sets any other field.
template <typename F>
Planar DecodeTo(const Frames& frames, LONG mode, LONG chans, LONG lfe, F tweak);

// Decodes to an interleaved buffer with a caller-filled record (defaults
// from init_ac3, then `tweak`), doubles out; returns out_chans channels.
template <typename F>
Planar DecodeWith(const Frames& frames, F tweak);
Planar Deinterleave(const std::vector<double>& inter, int chans);

// Signal-to-noise ratio of `test` against `ref` in dB (200 for identity).
double SnrDb(const std::vector<double>& ref, const std::vector<double>& test);

struct DecoderDeleter {
    void operator()(IAC3Dec* d) const { IAC3Dec::DestroyObj(d); }
};

template <typename F>
Planar DecodeWith(const Frames& frames, F tweak)
{
    IAC3Dec* raw = nullptr;
    if (IAC3Dec::CreateObj(&raw) != S_OK) return {};
    std::unique_ptr<IAC3Dec, DecoderDeleter> dec(raw);
    AC3_USER_T u;
    if (dec->init_ac3(&u) != S_OK) return {};
    u.pcm_format = 1;
    tweak(u);
    if (dec->ac3_set_property(&u) != S_OK) return {};
    std::vector<double> inter;
    std::vector<double> out(a52::kFrameSamples * 7);
    for (const Bytes& f : frames) {
        Bytes copy = f;
        dec->ac3_decode(copy.data(), ULONG(copy.size()), out.data());
        inter.insert(inter.end(), out.begin(), out.begin() + a52::kFrameSamples * u.out_chans);
    }
    return Deinterleave(inter, int(u.out_chans));
}

template <typename F>
Planar DecodeTo(const Frames& frames, LONG mode, LONG chans, LONG lfe, F tweak)
{
    return DecodeWith(frames, [&](AC3_USER_T& u) {
        u.out_mode = mode;
        u.out_chans = chans;
        u.lfe_out = lfe;
        u.pl_enable = 0;
        u.delay_ms[0] = u.delay_ms[1] = 0.0;
        const int nf = a52::tab::chanary[mode];
        for (int i = 0; i < 6; i++) u.chan_map[i] = 5;
        for (int i = 0; i < nf; i++) u.chan_map[a52::tab::chantab[mode][i]] = i;
        if (lfe) u.chan_map[a52::LFE] = nf;
        tweak(u);
    });
}

}  // namespace a52test

namespace a52test {

// Bit positions of each audio block's side information in a frame (stream
// byte order), found by running the decoder's parsing and unpacking stages
// over it; empty when the frame does not parse. `nfchans` receives the
// number of full-bandwidth channels.
std::vector<ULONG> BlockStarts(const Bytes& frame, int* nfchans);

// CRC-16 (x^16 + x^15 + x^2 + 1, most significant bit first, initial 0),
// computed bit by bit.
uint16_t Crc16(const uint8_t* data, size_t n, uint16_t crc = 0);
// Recomputes crc1 and crc2 of a frame in stream byte order.
void FixCrcs(Bytes& frame);
// The frames with every dithflag cleared (located by the decoder under
// test, CRCs recomputed), so that neither decoder adds dither noise.
Frames WithoutDither(const Frames& frames);
// The same, with the blocks of the full-bandwidth channels whose bits are
// set in `channels` (bit 0 the first) switched to the two short transforms.
Frames WithShortBlocks(const Frames& frames, unsigned channels = 0x1F);
Frames RewriteBlockFlags(const Frames& frames, unsigned shortBlocks);

}  // namespace a52test
