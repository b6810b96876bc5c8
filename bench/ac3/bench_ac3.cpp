// Decoding speed of the A/52 decoder beside liba52: both decode the same
// 5.1 frames to the stream's own layout; the last benchmark reports the
// ratio of their times per frame.
#include "ac3dec.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

extern "C" {
#include <a52dec/a52.h>
}

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> LoadFrames()
{
    std::vector<Bytes> frames;
    FILE* f = std::fopen(TV_SOURCE_DIR "/tests/data/ac3/3f2r-lfe-48k-448k.ac3", "rb");
    if (!f) return frames;
    Bytes all;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) all.insert(all.end(), buf, buf + n);
    std::fclose(f);
    const size_t frameBytes = 448 * 1000 * 1536 / 48000 / 8;  // 1,792
    for (size_t pos = 0; pos + frameBytes <= all.size(); pos += frameBytes)
        frames.emplace_back(all.begin() + long(pos), all.begin() + long(pos + frameBytes));
    return frames;
}

const std::vector<Bytes>& Frames()
{
    static const std::vector<Bytes> frames = LoadFrames();
    return frames;
}

double g_ownNs = 0, g_refNs = 0;

void BM_Own(benchmark::State& state)
{
    IAC3Dec* dec = nullptr;
    if (IAC3Dec::CreateObj(&dec) != S_OK || Frames().empty()) {
        state.SkipWithError("no decoder or no frames");
        return;
    }
    AC3_USER_T u;
    dec->init_ac3(&u);
    u.out_chans = 6;
    u.out_mode = 7;
    dec->ac3_set_property(&u);
    std::vector<int16_t> pcm(a52::kFrameSamples * 7);
    std::vector<Bytes> work = Frames();
    size_t i = 0, frames = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Bytes& f = work[i];
        dec->ac3_decode(f.data(), ULONG(f.size()), pcm.data());
        benchmark::DoNotOptimize(pcm.data());
        i = (i + 1) % work.size();
        frames++;
    }
    g_ownNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / double(frames);
    state.SetItemsProcessed(int64_t(frames));
    IAC3Dec::DestroyObj(dec);
}

void BM_Liba52(benchmark::State& state)
{
    a52_state_t* st = a52_init(0);
    if (!st || Frames().empty()) {
        state.SkipWithError("no decoder or no frames");
        return;
    }
    std::vector<Bytes> work = Frames();
    for (Bytes& f : work) f.resize(f.size() + 8);
    std::vector<int16_t> pcm(a52::kFrameSamples * 6);
    size_t i = 0, frames = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int flags = 0, rate = 0, bitrate = 0;
        a52_syncinfo(work[i].data(), &flags, &rate, &bitrate);
        sample_t level = 1;
        a52_frame(st, work[i].data(), &flags, &level, 0);
        for (int blk = 0; blk < 6; blk++) {
            a52_block(st);
            const sample_t* s = a52_samples(st);
            // The same work as the decoder under test: interleave to 16 bits.
            for (int n = 0; n < 256; n++)
                for (int c = 0; c < 6; c++) {
                    float x = s[c * 256 + n] * 32768.0f;
                    pcm[size_t((blk * 256 + n) * 6 + c)] = int16_t(x > 32767 ? 32767 : x < -32768 ? -32768 : x);
                }
        }
        benchmark::DoNotOptimize(pcm.data());
        i = (i + 1) % work.size();
        frames++;
    }
    g_refNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / double(frames);
    state.SetItemsProcessed(int64_t(frames));
    a52_free(st);
}

// Reports own time / liba52 time per frame of the two runs above.
void BM_Ratio(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(g_ownNs);
    state.counters["own_ns_per_frame"] = g_ownNs;
    state.counters["liba52_ns_per_frame"] = g_refNs;
    state.counters["time_ratio"] = g_refNs > 0 ? g_ownNs / g_refNs : 0;
}

BENCHMARK(BM_Own);
BENCHMARK(BM_Liba52);
BENCHMARK(BM_Ratio)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
