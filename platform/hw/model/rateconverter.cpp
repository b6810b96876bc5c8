// The card's sample-rate converter (see rateconverter.h).
#include "rateconverter.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tvcard {

namespace {

const double kPi = 3.14159265358979323846;
// The filter's design (Kaiser's formulas): a transition from 0.93 to 1.0
// of the lower Nyquist frequency, its cut-off in the middle, and a window
// for 100 dB of stop-band attenuation over kTaps taps.
const double kCutoff = 0.965;
const double kBeta = 0.1102 * (100 - 8.7);
// Phases held when the ratio's own are more: the nearest two are mixed
// (a voice's Doppler rates, whose ratios have large terms).
const uint64_t kMaxPhases = 1024;
// The taps' unit, 2^-22: each is held as hi * 256 + lo units, hi and lo
// 16-bit (lo 0 to 255), so that pmaddwd multiplies 16-bit samples by both.
const int kTapBits = 22;
// From the taps' unit times a 16-bit sample to full scale 1.0.
const double kScale = 1.0 / (double(int64_t(1) << kTapBits) * 32768);
// Tables kept for converters made again (a voice's rate changes often).
const size_t kTablesKept = 8;

// The zeroth-order modified Bessel function of the first kind, by its series.
double BesselI0(double x)
{
    double sum = 1, term = 1;
    for (int k = 1; k < 64 && term > 1e-14 * sum; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

// Taps summed in 32 bits at a time, well inside them: at most
// 3 * 32,768 * 2^14 for hi (a row's taps add up to less than 3 in
// magnitude, 2.9 at most), 64 * 32,768 * 255 for lo.
const unsigned kRun = 64;

// Sum of x[i] * (hi[i] * 256 + lo[i]) over n (a multiple of 8) taps.
int64_t Dot(const int16_t* x, const int16_t* hi, const int16_t* lo, unsigned n)
{
    int64_t sum = 0;
    for (unsigned at = 0; at < n; at += kRun) {
        const unsigned end = std::min(n, at + kRun);
#if defined(__SSE2__)
        __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
        for (unsigned i = at; i < end; i += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
            a = _mm_add_epi32(a, _mm_madd_epi16(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi + i))));
            b = _mm_add_epi32(b, _mm_madd_epi16(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo + i))));
        }
        int32_t high[4], low[4];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(high), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(low), b);
        sum += int64_t(high[0] + high[1] + high[2] + high[3]) * 256 + (low[0] + low[1] + low[2] + low[3]);
#else
        int32_t high = 0, low = 0;
        for (unsigned i = at; i < end; ++i) {
            high += int32_t(x[i]) * hi[i];
            low += int32_t(x[i]) * lo[i];
        }
        sum += int64_t(high) * 256 + low;
#endif
    }
    return sum;
}

}  // namespace

// The filter's taps for each phase: row q holds, for an output frame at
// q / phases of an input frame past its first tap's index + taps / 2 - 1,
// the weights of its taps (summing to 2^22 exactly): their high parts,
// then their low ones. Row `phases` closes the last interval.
struct RateConverter::Table {
    uint64_t phases;
    unsigned taps;
    double cutoff;
    std::vector<int16_t> c;
};

std::shared_ptr<const RateConverter::Table> RateConverter::TableFor(uint64_t phases, unsigned taps, double cutoff)
{
    static std::mutex lock;
    static std::vector<std::shared_ptr<const Table>> kept;
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& t : kept)
        if (t->phases == phases && t->taps == taps && t->cutoff == cutoff) return t;
    auto table = std::make_shared<Table>();
    table->phases = phases;
    table->taps = taps;
    table->cutoff = cutoff;
    table->c.resize(size_t(phases + 1) * taps * 2);
    const double half = taps / 2.0, window = BesselI0(kBeta);
    for (uint64_t q = 0; q <= phases; ++q) {
        int16_t* row = table->c.data() + size_t(q) * taps * 2;
        double sum = 0;
        std::vector<double> h(taps);
        for (unsigned j = 0; j < taps; ++j) {
            // Input time from the output frame's, in input frames.
            const double t = double(j) - (half - 1) - double(q) / double(phases);
            const double r = t / half;
            const double w = r * r >= 1 ? 0 : BesselI0(kBeta * std::sqrt(1 - r * r)) / window;
            const double x = 2 * cutoff * t;
            h[j] = w * 2 * cutoff * (x == 0 ? 1 : std::sin(kPi * x) / (kPi * x));
            sum += h[j];
        }
        // Rounded to the taps' unit, the rounding's sum put on the largest,
        // so that a constant passes unchanged.
        std::vector<int64_t> units(taps);
        int64_t total = 0;
        for (unsigned j = 0; j < taps; ++j) total += units[j] = std::llround(h[j] / sum * (1 << kTapBits));
        units[std::max_element(h.begin(), h.end()) - h.begin()] += (int64_t(1) << kTapBits) - total;
        for (unsigned j = 0; j < taps; ++j) {
            const int64_t high = units[j] >> 8;  // floor: the low part is 0 to 255
            row[j] = int16_t(high);
            row[taps + j] = int16_t(units[j] - high * 256);
        }
    }
    if (kept.size() >= kTablesKept) kept.erase(kept.begin());
    kept.push_back(table);
    return table;
}

bool RateConverter::Init(uint32_t from, uint32_t to, unsigned channels)
{
    Reset();
    if (from == 0 || to == 0 || channels == 0) return false;
    const uint64_t g = std::gcd(uint64_t(from), uint64_t(to));
    up_ = to / g;
    down_ = from / g;
    // Going down, the filter cuts at the output's Nyquist frequency: its
    // span in input frames grows by the ratio.
    const double scale = std::min(1.0, double(to) / double(from));
    taps_ = (unsigned(std::ceil(kTaps / scale)) + 7) / 8 * 8;
    table_ = TableFor(std::min(up_, kMaxPhases), taps_, 0.5 * kCutoff * scale);
    channels_ = channels;
    history_.resize(channels);
    Clear();
    return true;
}

void RateConverter::Clear()
{
    base_ = 1 - int64_t(taps_ / 2);
    for (auto& h : history_) h.assign(size_t(-base_), 0);
    in_ = out_ = 0;
    ended_ = false;
}

void RateConverter::Reset()
{
    channels_ = 0;
    taps_ = 0;
    table_.reset();
    history_.clear();
    in_ = out_ = 0;
    ended_ = false;
}

int64_t RateConverter::FirstTap(uint64_t k) const { return int64_t(k * down_ / up_) - int64_t(taps_ / 2) + 1; }

size_t RateConverter::Needs(size_t frames) const
{
    if (!Ready() || frames == 0 || ended_) return 0;
    const int64_t last = FirstTap(out_ + frames - 1) + int64_t(taps_) - 1;
    return last >= int64_t(in_) ? size_t(last + 1 - int64_t(in_)) : 0;
}

void RateConverter::Process(const int16_t* in, size_t have, size_t* used, float* out, size_t room, size_t* made,
                            bool end)
{
    *used = *made = 0;
    if (!Ready()) return;
    const size_t take = std::min(have, Needs(room));
    for (unsigned c = 0; c < channels_; ++c) {
        std::vector<int16_t>& h = history_[c];
        const size_t at = h.size();
        h.resize(at + take);
        for (size_t f = 0; f < take; ++f) h[at + f] = in[f * channels_ + c];
    }
    in_ += take;
    *used = take;
    if (end) ended_ = true;
    // Once the input ended, the frames whose time lies within it.
    const uint64_t last = ended_ ? (in_ * up_ + down_ - 1) / down_ : UINT64_MAX;
    const Table& table = *table_;
    size_t m = 0;
    for (; m < room && out_ < last; ++m, ++out_) {
        const int64_t first = FirstTap(out_);
        const size_t from = size_t(first - base_);
        if (from + taps_ > history_[0].size()) {
            if (!ended_) break;
            for (auto& h : history_) h.resize(from + taps_, 0);
        }
        // The output frame's place between input frames, as a phase.
        const uint64_t rem = out_ * down_ % up_;
        uint64_t q = rem;
        double w = 0;
        if (table.phases != up_) {
            const double at = double(rem) * double(table.phases) / double(up_);
            q = uint64_t(at);
            w = at - double(q);
        }
        const int16_t* row = table.c.data() + size_t(q) * taps_ * 2;
        for (unsigned c = 0; c < channels_; ++c) {
            const int16_t* x = history_[c].data() + from;
            double y = double(Dot(x, row, row + taps_, taps_));
            if (w != 0) y += w * (double(Dot(x, row + 2 * taps_, row + 3 * taps_, taps_)) - y);
            out[m * channels_ + c] = float(y * kScale);
        }
    }
    *made = m;
    // What no later frame needs goes.
    const int64_t keep = FirstTap(out_);
    if (keep > base_) {
        const size_t drop = std::min(size_t(keep - base_), history_[0].size());
        for (auto& h : history_) h.erase(h.begin(), h.begin() + ptrdiff_t(drop));
        base_ += int64_t(drop);
    }
}

}  // namespace tvcard
