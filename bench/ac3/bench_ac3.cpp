// Decodes the same 5.1 frames with the A/52 decoder, with liba52 and with
// libavcodec's float and fixed-point decoders, each to six channels of
// interleaved 16-bit PCM, and prints the ratio of their times. Two works:
// the committed 448 kb/s fixtures, and two seconds of tones and noise that
// libavcodec's encoder makes at 640 kb/s here. Ours runs with its surround
// delay off, since none of the peers delays a channel.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <a52dec/a52.h>
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "ac3dec.h"
#include "alternate.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The syncframes of one stream file, split at the frame size of its header.
void LoadFrames(const char* path, std::vector<Bytes>& frames)
{
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return;
    }
    Bytes all;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) all.insert(all.end(), buf, buf + n);
    std::fclose(f);
    for (size_t pos = 0; pos + 7 <= all.size();) {
        int flags, rate, bitrate;
        int size = a52_syncinfo(all.data() + pos, &flags, &rate, &bitrate);
        if (size <= 0 || pos + size_t(size) > all.size()) break;
        frames.emplace_back(all.begin() + long(pos), all.begin() + long(pos + size));
        pos += size_t(size);
    }
}

inline int16_t ToS16(float x)
{
    x *= 32768.0f;
    return int16_t(x > 32767.0f ? 32767.0f : x < -32768.0f ? -32768.0f : x);
}

// One of libavcodec's decoders, its planar output interleaved to 16 bits.
class AvDecoder {
public:
    explicit AvDecoder(const char* name)
    {
        const AVCodec* codec = avcodec_find_decoder_by_name(name);
        ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (ctx_) {
            ctx_->thread_count = 1;
            if (avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
        }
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
    void Decode(const Bytes& frame, size_t bytes, int16_t* pcm)
    {
        packet_->data = const_cast<uint8_t*>(frame.data());
        packet_->size = int(bytes);
        if (avcodec_send_packet(ctx_, packet_) < 0) return;
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            const int chans = frame_->ch_layout.nb_channels, n = frame_->nb_samples;
            if (frame_->format == AV_SAMPLE_FMT_FLTP) {
                for (int c = 0; c < chans; ++c) {
                    const float* s = reinterpret_cast<const float*>(frame_->extended_data[c]);
                    for (int i = 0; i < n; ++i) pcm[i * chans + c] = ToS16(s[i]);
                }
            } else if (frame_->format == AV_SAMPLE_FMT_S16P) {
                for (int c = 0; c < chans; ++c) {
                    const int16_t* s = reinterpret_cast<const int16_t*>(frame_->extended_data[c]);
                    for (int i = 0; i < n; ++i) pcm[i * chans + c] = s[i];
                }
            }
        }
    }

private:
    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

// Two seconds of 5.1 at 48 kHz, a different tone in each channel with
// noise over it, encoded at 640 kb/s by libavcodec.
std::vector<Bytes> EncodeFrames()
{
    std::vector<Bytes> frames;
    const AVCodec* codec = avcodec_find_encoder_by_name("ac3");
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx) return frames;
    ctx->sample_rate = 48000;
    ctx->bit_rate = 640000;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, 6);  // 5.1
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
            for (int f = 0; f < 2 * 48000 / ctx->frame_size; ++f, t += ctx->frame_size) {
                av_frame_make_writable(frame);
                for (int c = 0; c < 6; ++c) {
                    float* x = reinterpret_cast<float*>(frame->extended_data[c]);
                    for (int i = 0; i < frame->nb_samples; ++i) {
                        seed = seed * 1664525u + 1013904223u;
                        double noise = (double(seed >> 8) / double(1 << 24) - 0.5) * 0.1;
                        x[i] =
                            float(0.3 * std::sin(2 * M_PI * (110.0 * (c + 1) + 37.0 * c * c) * double(t + i) / 48000) +
                                  noise);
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

// Times every decoder on `repeats` passes over the frames.
bool Measure(const std::vector<Bytes>& frames, int repeats, const char* work, int rounds)
{
    const double units = double(frames.size() * size_t(repeats));
    std::vector<int16_t> pcm(a52::kFrameSamples * 8);

    IAC3Dec* dec = nullptr;
    if (IAC3Dec::CreateObj(&dec) != S_OK) return false;
    AC3_USER_T u;
    dec->init_ac3(&u);
    u.out_chans = 6;
    u.out_mode = 7;
    u.delay_ms[0] = u.delay_ms[1] = 0.0;  // the peers delay no channel
    dec->ac3_set_property(&u);
    std::vector<Bytes> ours = frames;  // decoded in place
    for (Bytes& f : ours) {
        if (dec->ac3_decode(f.data(), ULONG(f.size()), pcm.data()) != S_OK) {
            std::fprintf(stderr, "the decoder refuses a benchmark frame\n");
            IAC3Dec::DestroyObj(dec);
            return false;
        }
    }

    a52_state_t* a52 = a52_init(0);
    std::vector<Bytes> padded = frames;
    for (Bytes& f : padded) f.resize(f.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    AvDecoder avFloat("ac3"), avFixed("ac3_fixed");
    if (!a52 || !avFloat.ok() || !avFixed.ok()) {
        if (a52) a52_free(a52);
        IAC3Dec::DestroyObj(dec);
        return false;
    }

    auto run = [&](auto&& decodeOne) {
        for (int r = 0; r < repeats; ++r)
            for (size_t i = 0; i < frames.size(); ++i) decodeOne(i);
        tvbench::Keep(pcm.data());
    };
    auto avPass = [&](AvDecoder& d) {
        return [&] { run([&](size_t i) { d.Decode(padded[i], frames[i].size(), pcm.data()); }); };
    };
    std::vector<tvbench::Side> sides = {
        {"ours",
         "3/2+LFE, 6 ch s16 interleaved, surround delay off",
         [&] { run([&](size_t i) { dec->ac3_decode(ours[i].data(), ULONG(ours[i].size()), pcm.data()); }); },
         {}},
        {"liba52",
         "3/2+LFE, 6 ch float -> s16 interleaved here",
         [&] {
             run([&](size_t i) {
                 int flags, rate, bitrate;
                 a52_syncinfo(padded[i].data(), &flags, &rate, &bitrate);
                 sample_t level = 1;
                 a52_frame(a52, padded[i].data(), &flags, &level, 0);
                 for (int blk = 0; blk < 6; ++blk) {
                     a52_block(a52);
                     const sample_t* s = a52_samples(a52);
                     for (int n = 0; n < 256; ++n)
                         for (int c = 0; c < 6; ++c) pcm[size_t((blk * 256 + n) * 6 + c)] = ToS16(s[c * 256 + n]);
                 }
             });
         },
         {}},
        {"libavcodec ac3", "", avPass(avFloat), {}},
        {"libavcodec ac3_fixed", "", avPass(avFixed), {}},
    };
    // A first pass tells what each of libavcodec's decoders outputs.
    sides[2].pass();
    sides[3].pass();
    sides[2].counts = "3/2+LFE, 6 ch " + avFloat.format() + " -> s16 interleaved here";
    sides[3].counts = "3/2+LFE, 6 ch " + avFixed.format() + " -> s16 interleaved here";
    tvbench::Compare("A/52 decoding", work, units, "frame", sides, rounds);
    a52_free(a52);
    IAC3Dec::DestroyObj(dec);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = tvbench::Rounds(argc, argv, 21);
    std::vector<Bytes> fixtures;
    for (const char* name : {"3f2r-lfe-48k-448k.ac3", "3f2r-lfe-48k-448k-mix.ac3", "3f2r-lfe-48k-448k-ex.ac3"})
        LoadFrames((std::string(TV_SOURCE_DIR "/tests/data/ac3/") + name).c_str(), fixtures);
    const std::vector<Bytes> encoded = EncodeFrames();
    if (fixtures.empty() || encoded.empty()) return 1;
    char work[96];
    std::snprintf(work, sizeof(work), "%zu fixture frames of 5.1 at 448 kb/s, 48 kHz, 20 times", fixtures.size());
    if (!Measure(fixtures, 20, work, rounds)) return 1;
    std::snprintf(work, sizeof(work), "%zu frames of 5.1 at 640 kb/s, 48 kHz (tones and noise), 4 times",
                  encoded.size());
    return Measure(encoded, 4, work, rounds) ? 0 : 1;
}
