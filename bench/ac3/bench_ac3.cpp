// The A/52 decoder beside liba52 and libavcodec's float (`ac3`) and
// fixed-point (`ac3_fixed`) decoders, on the same frames and to the same
// output layout. Every stream is timed twice:
//   - in its own format: each decoder leaves its output in its own format
//     in its own buffer (ours interleaved doubles, liba52 planar floats one
//     block at a time, libavcodec planar floats or planar 16-bit). This is
//     not a lower bound of the decode: ours writes eight bytes a sample
//     here, four times what its 16-bit output stage writes, so on a stream
//     of few channels it can take longer than the row to 16-bit;
//   - with the same conversion: each side ends with interleaved 16-bit
//     samples, rounded to the nearest and saturated (ours by its own
//     output stage, the peers by one SSE2 routine here).
// Before timing anything, each stream's frames with their dither flags
// cleared are decoded by every side and compared with liba52 channel by
// channel: below 60 dB the benchmark refuses to report.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <a52dec/a52.h>
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "a52_test_util.h"
#include "ac3dec.h"
#include "alternate.h"

namespace {

using a52test::Bytes;
using a52test::Frames;
using a52test::Planar;

constexpr int kSamples = 1536;
constexpr double kMinSnrDb = 60.0;

// What a stream is decoded to: the output channels in the order every
// side delivers them (L, R, C, LFE, Ls, Rs as libavcodec orders 5.1; L, R,
// Ls, Rs for 2/2).
struct Layout {
    const char* name;
    int chans;
    LONG outMode;         // ours
    int a52Flags;         // liba52
    bool downmix;         // libavcodec is asked for the default layout of `chans`
    const LONG* chanMap;  // ours: the slots of L, C, R, Ls, Rs, LFE, back; null: its default
};

const LONG kQuadMap[7] = {0, 5, 1, 2, 3, 5, 6};  // C and LFE absent
const Layout kSurround = {"5.1", 6, 7, A52_3F2R | A52_LFE, false, nullptr};
const Layout kQuad = {"2/2", 4, 6, A52_2F2R, false, kQuadMap};
const Layout kStereo = {"stereo", 2, 2, A52_STEREO, true, nullptr};
const Layout kMono = {"mono", 1, 1, A52_MONO, true, nullptr};

struct Stream {
    std::string what;
    Frames frames;
    int repeats;
    const Layout* out;
};

// ---------------------------------------------------------------------------
// Conversion to interleaved 16-bit, shared by the peers: x * 32,768 rounded
// to the nearest (ties to even) and saturated, eight samples per channel at
// a time.

inline __m128i ToS16(const float* p)
{
    const __m128 scale = _mm_set1_ps(32768.0f);
    return _mm_packs_epi32(_mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(p), scale)),
                           _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(p + 4), scale)));
}

// Three vectors of four 32-bit pairs (x, y, z) as x0 y0 z0 x1 y1 z1 ...
inline void Store3(__m128i x, __m128i y, __m128i z, int16_t* out)
{
    __m128i xyLo = _mm_unpacklo_epi32(x, y), xyHi = _mm_unpackhi_epi32(x, y);
    __m128i t = _mm_unpacklo_epi32(z, _mm_srli_si128(x, 4));
    __m128i u = _mm_unpacklo_epi32(_mm_srli_si128(y, 4), _mm_srli_si128(z, 4));
    __m128 a = _mm_castsi128_ps(_mm_unpackhi_epi32(z, x)), b = _mm_castsi128_ps(_mm_unpackhi_epi32(y, z));
    __m128i* o = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(o, _mm_unpacklo_epi64(xyLo, t));
    _mm_storeu_si128(o + 1, _mm_unpacklo_epi64(u, xyHi));
    _mm_storeu_si128(o + 2, _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 3, 0))));
}

// Eight sample frames of 1, 2, 4 or 6 channels (16-bit vectors) interleaved.
inline void Interleave(const __m128i* v, int chans, int16_t* out)
{
    __m128i* o = reinterpret_cast<__m128i*>(out);
    if (chans == 1) {
        _mm_storeu_si128(o, v[0]);
    } else if (chans == 2) {
        _mm_storeu_si128(o, _mm_unpacklo_epi16(v[0], v[1]));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(v[0], v[1]));
    } else if (chans == 4) {
        const __m128i x0 = _mm_unpacklo_epi16(v[0], v[1]), x1 = _mm_unpackhi_epi16(v[0], v[1]);
        const __m128i y0 = _mm_unpacklo_epi16(v[2], v[3]), y1 = _mm_unpackhi_epi16(v[2], v[3]);
        _mm_storeu_si128(o, _mm_unpacklo_epi32(x0, y0));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi32(x0, y0));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi32(x1, y1));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi32(x1, y1));
    } else {
        const __m128i x0 = _mm_unpacklo_epi16(v[0], v[1]), x1 = _mm_unpackhi_epi16(v[0], v[1]);
        const __m128i y0 = _mm_unpacklo_epi16(v[2], v[3]), y1 = _mm_unpackhi_epi16(v[2], v[3]);
        const __m128i z0 = _mm_unpacklo_epi16(v[4], v[5]), z1 = _mm_unpackhi_epi16(v[4], v[5]);
        Store3(x0, y0, z0, out);
        Store3(x1, y1, z1, out + 24);
    }
}

// n samples (a multiple of 8) of each float plane.
void PlanarFloatToS16(const float* const* planes, int chans, int n, int16_t* out)
{
    __m128i v[6];
    for (int i = 0; i < n; i += 8) {
        for (int c = 0; c < chans; ++c) v[c] = ToS16(planes[c] + i);
        Interleave(v, chans, out + i * chans);
    }
}

void PlanarS16ToS16(const int16_t* const* planes, int chans, int n, int16_t* out)
{
    __m128i v[6];
    for (int i = 0; i < n; i += 8) {
        for (int c = 0; c < chans; ++c) v[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[c] + i));
        Interleave(v, chans, out + i * chans);
    }
}

// ---------------------------------------------------------------------------
// The four decoders.

class Ours {
public:
    Ours(const Layout& out, LONG pcmFormat)
    {
        if (IAC3Dec::CreateObj(&dec_) != S_OK) return;
        AC3_USER_T u;
        dec_->init_ac3(&u);
        u.out_chans = out.chans;
        u.out_mode = out.outMode;
        u.lfe_out = (out.a52Flags & A52_LFE) != 0;
        u.comp_mode = 0;                      // dialogue normalization off, as in the peers
        u.pl_enable = 0;                      // no matrix surround: a 2/0 stream stays 2/0
        u.delay_ms[0] = u.delay_ms[1] = 0.0;  // the peers delay no channel
        u.pcm_format = pcmFormat;
        if (out.chans == 1) std::swap(u.chan_map[0], u.chan_map[1]);  // C in slot 0
        if (out.chanMap != nullptr) std::copy(out.chanMap, out.chanMap + 7, u.chan_map);
        ok_ = dec_->ac3_set_property(&u) == S_OK;
    }
    ~Ours() { IAC3Dec::DestroyObj(dec_); }
    bool ok() const { return ok_; }
    // Each call starts from the frame in stream byte order, which the
    // decoder swaps in place: the copy and the swap are on our side.
    void Decode(const Bytes& frame, void* out)
    {
        std::memcpy(scratch_, frame.data(), frame.size());
        dec_->ac3_decode(scratch_, ULONG(frame.size()), out);
    }

private:
    IAC3Dec* dec_ = nullptr;
    bool ok_ = false;
    BYTE scratch_[3840];
};

class Liba52 {
public:
    explicit Liba52(const Layout& out) : flags_(out.a52Flags), chans_(out.chans), state_(a52_init(0)) {}
    ~Liba52() { a52_free(state_); }
    bool ok() const { return state_ != nullptr; }
    // `frame` carries eight bytes of padding: the reader looks ahead.
    // Calls `block` with the planes of each block in the output order.
    template <typename F>
    void Decode(const Bytes& frame, F&& block)
    {
        int flags = flags_, rate, bitrate;
        if (a52_syncinfo(const_cast<uint8_t*>(frame.data()), &flags, &rate, &bitrate) == 0) return;
        flags = flags_;
        sample_t level = 1;
        if (a52_frame(state_, const_cast<uint8_t*>(frame.data()), &flags, &level, 0) != 0) return;
        for (int blk = 0; blk < 6; ++blk) {
            if (a52_block(state_) != 0) return;
            const sample_t* s = a52_samples(state_);
            // liba52's 3F2R+LFE order is LFE, L, C, R, Ls, Rs.
            const float* planes[6];
            if (chans_ == 6) {
                static const int kFrom[6] = {1, 3, 2, 0, 4, 5};
                for (int c = 0; c < 6; ++c) planes[c] = s + 256 * kFrom[c];
            } else {
                for (int c = 0; c < chans_; ++c) planes[c] = s + 256 * c;
            }
            block(blk, planes);
        }
    }

private:
    int flags_, chans_;
    a52_state_t* state_;
};

class AvDecoder {
public:
    AvDecoder(const char* name, const Layout& out) : chans_(out.chans)
    {
        const AVCodec* codec = avcodec_find_decoder_by_name(name);
        ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (ctx_ == nullptr) return;
        ctx_->thread_count = 1;
        AVDictionary* opts = nullptr;
        if (out.downmix) {
            AVChannelLayout av;
            av_channel_layout_default(&av, out.chans);
            char layout[64];
            av_channel_layout_describe(&av, layout, sizeof(layout));
            av_dict_set(&opts, "downmix", layout, 0);
        }
        if (avcodec_open2(ctx_, codec, &opts) < 0) avcodec_free_context(&ctx_);
        av_dict_free(&opts);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~AvDecoder()
    {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&ctx_);
    }
    bool ok() const { return ctx_ != nullptr; }
    std::string format() const
    {
        const char* name = av_get_sample_fmt_name(ctx_->sample_fmt);
        return name ? name : "?";
    }
    // `frame` carries AV_INPUT_BUFFER_PADDING_SIZE bytes of padding.
    // Calls `out` with each decoded frame in the output order.
    template <typename F>
    void Decode(const Bytes& frame, size_t bytes, F&& out)
    {
        packet_->data = const_cast<uint8_t*>(frame.data());
        packet_->size = int(bytes);
        if (avcodec_send_packet(ctx_, packet_) < 0) return;
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            if (frame_->ch_layout.nb_channels == chans_ && frame_->nb_samples == kSamples) out(*frame_);
        }
    }

private:
    int chans_;
    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

// ---------------------------------------------------------------------------
// Agreement with liba52, before anything is timed.

Planar Deinterleave(const std::vector<double>& v, int chans) { return a52test::Deinterleave(v, chans); }

Planar DecodeOursPlanar(const Frames& frames, const Layout& out)
{
    Ours dec(out, 1);  // doubles
    std::vector<double> all, pcm(size_t(kSamples) * 6);
    for (const Bytes& f : frames) {
        dec.Decode(f, pcm.data());
        all.insert(all.end(), pcm.begin(), pcm.begin() + kSamples * out.chans);
    }
    return Deinterleave(all, out.chans);
}

Planar DecodeLiba52Planar(const Frames& padded, const Layout& out)
{
    Liba52 dec(out);
    Planar p(size_t(out.chans));
    for (const Bytes& f : padded)
        dec.Decode(f, [&](int, const float* const* planes) {
            for (int c = 0; c < out.chans; ++c) p[size_t(c)].insert(p[size_t(c)].end(), planes[c], planes[c] + 256);
        });
    return p;
}

Planar DecodeAvPlanar(const char* name, const Frames& padded, const Frames& frames, const Layout& out)
{
    AvDecoder dec(name, out);
    Planar p(size_t(out.chans));
    for (size_t i = 0; i < frames.size(); ++i)
        dec.Decode(padded[i], frames[i].size(), [&](const AVFrame& fr) {
            for (int c = 0; c < out.chans; ++c) {
                std::vector<double>& d = p[size_t(c)];
                if (fr.format == AV_SAMPLE_FMT_FLTP) {
                    const float* s = reinterpret_cast<const float*>(fr.extended_data[c]);
                    d.insert(d.end(), s, s + kSamples);
                } else {
                    const int16_t* s = reinterpret_cast<const int16_t*>(fr.extended_data[c]);
                    for (int i = 0; i < kSamples; ++i) d.push_back(s[i] / 32768.0);
                }
            }
        });
    return p;
}

// The worst channel's SNR against the reference, each frame of each
// channel first scaled by the gain that fits it best (`lo` and `hi` receive
// the extremes): against overload in a downmix ours lowers its gain by
// about 11 dB, and libavcodec scales its matrix by the stream's mix levels,
// frame by frame; liba52 does neither.
double WorstSnr(const Planar& ref, const Planar& test, double* lo, double* hi)
{
    double worst = 200.0;
    *lo = 1e9;
    *hi = 0.0;
    if (ref.size() != test.size()) return -1.0;
    for (size_t c = 0; c < ref.size(); ++c) {
        if (ref[c].size() != test[c].size() || ref[c].empty()) return -1.0;
        std::vector<double> scaled = test[c];
        for (size_t f = 0; f < scaled.size(); f += kSamples) {
            double rt = 0, tt = 0;
            for (size_t i = f; i < f + kSamples; ++i) {
                rt += ref[c][i] * test[c][i];
                tt += test[c][i] * test[c][i];
            }
            const double g = tt > 0 ? rt / tt : 1.0;
            for (size_t i = f; i < f + kSamples; ++i) scaled[i] *= g;
            *lo = std::min(*lo, g);
            *hi = std::max(*hi, g);
        }
        worst = std::min(worst, a52test::SnrDb(ref[c], scaled));
    }
    return worst;
}

bool CheckAgreement(const Stream& s, std::string* note)
{
    const Frames clean = a52test::WithoutDither(s.frames);
    if (clean.size() != s.frames.size()) return false;
    Frames padded = clean;
    for (Bytes& f : padded) f.resize(f.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    const Planar ref = DecodeLiba52Planar(padded, *s.out);
    struct {
        const char* name;
        Planar out;
    } sides[] = {
        {"ours", DecodeOursPlanar(clean, *s.out)},
        {"libavcodec ac3", DecodeAvPlanar("ac3", padded, clean, *s.out)},
        {"libavcodec ac3_fixed", DecodeAvPlanar("ac3_fixed", padded, clean, *s.out)},
    };
    bool ok = true;
    *note = "   outputs against liba52, dither off, worst channel:";
    for (auto& side : sides) {
        double lo, hi;
        const double snr = WorstSnr(ref, side.out, &lo, &hi);
        char buf[96];
        std::snprintf(buf, sizeof(buf), " %s %.1f dB", side.name, snr);
        *note += buf;
        if (std::fabs(lo - 1.0) > 0.01 || std::fabs(hi - 1.0) > 0.01) {
            std::snprintf(buf, sizeof(buf), " (at level x%.3f to x%.3f)", lo, hi);
            *note += buf;
        }
        *note += ";";
        if (!(snr >= kMinSnrDb)) {
            std::fprintf(stderr, "bench_ac3: %s: %s agrees with liba52 at %.1f dB only (below %.0f dB): not timed\n",
                         s.what.c_str(), side.name, snr, kMinSnrDb);
            ok = false;
        }
    }
    note->back() = '\n';
    return ok;
}

// ---------------------------------------------------------------------------
// Timing

struct Line {
    std::string what;
    // [wall clock, thread CPU time][own format, with conversion][liba52, ac3, ac3_fixed]: median time/ours
    double ratio[2][2][3];
};

// Times the four sides on one stream: each in its own output format
// (`convert` false) or to interleaved 16-bit.
void Time(const Stream& s, bool convert, int rounds, double* wallRatios, double* cpuRatios)
{
    const Layout& out = *s.out;
    const int chans = out.chans;
    Frames padded = s.frames;
    for (Bytes& f : padded) f.resize(f.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    std::vector<int16_t> pcm(size_t(kSamples) * 6);
    Ours ours(out, 0);
    Liba52 a52(out);
    AvDecoder avFloat("ac3", out), avFixed("ac3_fixed", out);

    auto run = [&](auto&& decodeOne) {
        return [&, decodeOne] {
            for (int r = 0; r < s.repeats; ++r)
                for (size_t i = 0; i < s.frames.size(); ++i) decodeOne(i);
            tvbench::Keep(pcm.data());
        };
    };
    auto avPass = [&](AvDecoder& d) {
        return run([&](size_t i) {
            d.Decode(padded[i], s.frames[i].size(), [&](const AVFrame& fr) {
                if (!convert) {
                    tvbench::Keep(fr.extended_data[0]);
                } else if (fr.format == AV_SAMPLE_FMT_FLTP) {
                    PlanarFloatToS16(reinterpret_cast<const float* const*>(fr.extended_data), chans, kSamples,
                                     pcm.data());
                } else {
                    PlanarS16ToS16(reinterpret_cast<const int16_t* const*>(fr.extended_data), chans, kSamples,
                                   pcm.data());
                }
            });
        });
    };
    const std::string to = convert ? " -> s16 interleaved here" : ", in its own buffer";
    std::vector<tvbench::Side> sides = {
        {"ours",
         std::string(out.name) +
             (convert ? " s16 interleaved (its output stage)" : " doubles interleaved, in its own buffer"),
         run([&](size_t i) { ours.Decode(s.frames[i], convert ? pcm.data() : nullptr); })},
        {"liba52", std::string(out.name) + " float planar per block" + to, run([&](size_t i) {
             a52.Decode(padded[i], [&](int blk, const float* const* planes) {
                 if (convert)
                     PlanarFloatToS16(planes, chans, 256, pcm.data() + blk * 256 * chans);
                 else
                     tvbench::Keep(planes[0]);
             });
         })},
        {"libavcodec ac3", std::string(out.name) + " " + avFloat.format() + to, avPass(avFloat)},
        {"libavcodec ac3_fixed", std::string(out.name) + " " + avFixed.format() + to, avPass(avFixed)},
    };
    const std::string title = s.what + (convert ? ", to interleaved 16-bit" : ", in its own format");
    char work[128];
    std::snprintf(work, sizeof(work), "%zu frames, %d times", s.frames.size(), s.repeats);
    tvbench::Compare(title.c_str(), work, double(s.frames.size()) * s.repeats, "frame", sides, rounds);
    for (int i = 0; i < 3; ++i) {
        wallRatios[i] = tvbench::Median(tvbench::Ratios(sides[size_t(i + 1)].wall, sides[0].wall));
        cpuRatios[i] = tvbench::Median(tvbench::Ratios(sides[size_t(i + 1)].cpu, sides[0].cpu));
    }
}

// ---------------------------------------------------------------------------
// Streams

Frames LoadFixtures(std::initializer_list<const char*> names)
{
    Frames frames;
    for (const char* name : names) {
        Frames f = a52test::SplitFrames(a52test::ReadFile(std::string(TV_SOURCE_DIR "/tests/data/ac3/") + name));
        frames.insert(frames.end(), f.begin(), f.end());
    }
    return frames;
}

// Two seconds encoded by libavcodec: a different tone in each channel, with
// noise over it when `noise` is set. The layout is the default one of
// `chans` channels, or 2/2 (L, R, Ls, Rs) for `quad`.
Frames Encode(int chans, int rate, long bitRate, bool noise, bool quad = false)
{
    Frames frames;
    AVChannelLayout layout;
    if (quad)
        layout = AV_CHANNEL_LAYOUT_2_2;
    else
        av_channel_layout_default(&layout, chans);
    const AVCodec* codec = avcodec_find_encoder_by_name("ac3");
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx) return frames;
    ctx->sample_rate = rate;
    ctx->bit_rate = bitRate;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_copy(&ctx->ch_layout, &layout);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    if (avcodec_open2(ctx, codec, nullptr) == 0 && frame && packet) {
        frame->nb_samples = ctx->frame_size;
        frame->format = ctx->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        if (av_frame_get_buffer(frame, 0) == 0) {
            uint32_t seed = 1;
            long t = 0;
            auto drain = [&] {
                while (avcodec_receive_packet(ctx, packet) == 0) {
                    frames.emplace_back(packet->data, packet->data + packet->size);
                    av_packet_unref(packet);
                }
            };
            for (int f = 0; f < 2 * rate / ctx->frame_size; ++f, t += ctx->frame_size) {
                av_frame_make_writable(frame);
                for (int c = 0; c < layout.nb_channels; ++c) {
                    float* x = reinterpret_cast<float*>(frame->extended_data[c]);
                    for (int i = 0; i < frame->nb_samples; ++i) {
                        seed = seed * 1664525u + 1013904223u;
                        const double n = noise ? (double(seed >> 8) / double(1 << 24) - 0.5) * 0.1 : 0.0;
                        const double hz = 110.0 * (c + 1) + 37.0 * c * c;
                        x[i] = float(0.3 * std::sin(2 * M_PI * hz * double(t + i) / rate) + n);
                    }
                }
                frame->pts = t;
                if (avcodec_send_frame(ctx, frame) < 0) break;
                drain();
            }
            avcodec_send_frame(ctx, nullptr);
            drain();
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return frames;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = tvbench::Rounds(argc, argv, 15);
    const Frames fixtures =
        LoadFixtures({"3f2r-lfe-48k-448k.ac3", "3f2r-lfe-48k-448k-mix.ac3", "3f2r-lfe-48k-448k-ex.ac3"});
    // Without the fixture in the alternate syntax, whose extended mix
    // levels libavcodec downmixes with where liba52 and ours take the
    // standard ones.
    const Frames standard = LoadFixtures({"3f2r-lfe-48k-448k.ac3", "3f2r-lfe-48k-448k-mix.ac3"});
    const std::vector<Stream> streams = {
        {"5.1 at 448 kb/s (fixtures, tones)", fixtures, 10, &kSurround},
        {"5.1 at 640 kb/s (tones)", Encode(6, 48000, 640000, false), 2, &kSurround},
        {"5.1 at 640 kb/s (tones and noise)", Encode(6, 48000, 640000, true), 2, &kSurround},
        {"2/0 at 192 kb/s (tones)", Encode(2, 48000, 192000, false), 4, &kStereo},
        {"2/2 44.1 kHz 224 kb/s (tones, noise)", Encode(4, 44100, 224000, true, true), 4, &kQuad},
        {"5.1 at 448 kb/s to stereo (Lo/Ro)", standard, 30, &kStereo},
        {"5.1 at 448 kb/s to mono", standard, 30, &kMono},
    };
    for (const Stream& s : streams) {
        if (s.frames.size() < 5) {
            std::fprintf(stderr, "bench_ac3: no frames for %s\n", s.what.c_str());
            return 1;
        }
    }
    {
        Ours ours(kSurround, 0);
        Liba52 a52(kSurround);
        AvDecoder avFloat("ac3", kSurround), avFixed("ac3_fixed", kSurround);
        if (!ours.ok() || !a52.ok() || !avFloat.ok() || !avFixed.ok()) {
            std::fprintf(stderr, "bench_ac3: a decoder could not be set up\n");
            return 1;
        }
    }

    std::printf("A/52 decoding: ours (double precision, SSE2) against liba52 and libavcodec (one thread each).\n");
    std::printf("By design ours works in doubles and writes interleaved doubles. As in the peers, its surround\n");
    std::printf("delay, matrix surround and dialogue normalization are off. Each side applies the streams'\n");
    std::printf("dynamic range words; against overload in a downmix ours lowers its gain by about 11 dB and\n");
    std::printf("libavcodec scales its matrix, which the check below allows for.\n\n");
    std::vector<Line> lines;
    for (const Stream& s : streams) {
        std::string note;
        if (!CheckAgreement(s, &note)) return 1;
        Line line{s.what, {}};
        std::printf("%s", note.c_str());
        for (int convert = 0; convert < 2; ++convert) {
            Time(s, convert != 0, rounds, line.ratio[0][convert], line.ratio[1][convert]);
            std::printf("\n");
        }
        lines.push_back(line);
    }
    for (int clock = 0; clock < 2; ++clock) {
        std::printf("== A/52 summary: time/ours, median of the per-round ratios by %s (> 1: ours faster)\n",
                    clock == 0 ? "the wall clock" : "the thread's CPU time");
        std::printf("   %-36s %23s   %23s\n", "stream", "in its own format", "to interleaved 16-bit");
        std::printf("   %-36s %7s %7s %7s   %7s %7s %7s\n", "", "liba52", "ac3", "fixed", "liba52", "ac3", "fixed");
        for (const Line& l : lines) {
            const double(*r)[3] = l.ratio[clock];
            std::printf("   %-36s %7.2f %7.2f %7.2f   %7.2f %7.2f %7.2f\n", l.what.c_str(), r[0][0], r[0][1], r[0][2],
                        r[1][0], r[1][1], r[1][2]);
        }
    }
    return 0;
}
