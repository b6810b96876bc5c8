// Stream forms the encoder does not write, made by rewriting its frames bit
// by bit and decoded by both decoders: two mono programmes (1+1) with
// their own gain words, dialogue levels and each selection of them,
// coupling with phase flags, and half- and quarter-rate streams; and the
// virtual two-channel fold-down of every layout, which a 1+1 stream is not
// put through.
// The fixtures end every frame in thousands of unused bits, which the
// added fields take up.
#include "a52_test_util.h"

#include "ac3tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

extern "C" {
#include <a52dec/a52.h>
}

namespace {

using namespace a52test;

// A frame as one entry per bit, edited at positions of the original frame:
// edits are collected first and applied from the last position back.
class FrameEdit {
public:
    explicit FrameEdit(const Bytes& frame) : frame_(frame)
    {
        for (uint8_t byte : frame)
            for (int i = 7; i >= 0; i--) bits_.push_back(uint8_t((byte >> i) & 1));
    }
    ULONG Get(ULONG pos, int n) const
    {
        ULONG v = 0;
        for (int i = 0; i < n; i++) v = (v << 1) | bits_.at(pos + ULONG(i));
        return v;
    }
    // Replaces `erase` bits at `pos` with the n-bit value v (n may be 0).
    void Replace(ULONG pos, ULONG erase, int n = 0, ULONG v = 0)
    {
        std::vector<uint8_t> put;
        for (int i = n - 1; i >= 0; i--) put.push_back(uint8_t((v >> i) & 1));
        edits_.push_back({pos, erase, put});
    }
    void Insert(ULONG pos, int n, ULONG v) { Replace(pos, 0, n, v); }
    // The edited frame at the original size: the unused bits before the
    // frame's last 18 (aux flag, reserved bit, CRC) give or take room.
    Bytes Result()
    {
        std::vector<uint8_t> b = bits_;
        std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& x, const Edit& y) { return x.pos > y.pos; });
        for (const Edit& e : edits_) {
            b.erase(b.begin() + long(e.pos), b.begin() + long(e.pos + e.erase));
            b.insert(b.begin() + long(e.pos), e.put.begin(), e.put.end());
        }
        const size_t body = bits_.size() - 18;
        b.resize(b.size() - 18);
        if (b.size() > body) {
            EXPECT_TRUE(std::all_of(b.begin() + long(body), b.end(), [](uint8_t x) { return x == 0; }))
                << "no room left in the frame";
        }
        b.resize(body, 0);
        b.resize(bits_.size(), 0);
        Bytes out(frame_.size());
        for (size_t i = 0; i < b.size(); i++) out[i / 8] = uint8_t(out[i / 8] | (b[i] << (7 - i % 8)));
        FixCrcs(out);
        return out;
    }

private:
    struct Edit {
        ULONG pos, erase;
        std::vector<uint8_t> put;
    };
    Bytes frame_;
    std::vector<uint8_t> bits_;
    std::vector<Edit> edits_;
};

// Position after the BSI's dialogue-level fields of programme one, and of
// its dsurmod field (2/0 streams).
struct BsiPlaces {
    ULONG dsurmod, dialnorm, afterProgramme;
};

BsiPlaces FindBsi(const FrameEdit& f)
{
    BsiPlaces p{};
    ULONG pos = 48;  // acmod
    const ULONG acmod = f.Get(pos, 3);
    pos += 3;
    if ((acmod & 1) && acmod != 1) pos += 2;
    if (acmod & 4) pos += 2;
    p.dsurmod = pos;
    if (acmod == 2) pos += 2;
    pos += 1;  // lfeon
    p.dialnorm = pos;
    pos += 5;
    if (f.Get(pos++, 1)) pos += 8;  // compre
    if (f.Get(pos++, 1)) pos += 8;  // langcode
    if (f.Get(pos++, 1)) pos += 7;  // audprodie
    p.afterProgramme = pos;
    return p;
}

// Each frame rewritten by `edit`(the frame's bits, its blocks' starting
// positions, its number of full-bandwidth channels).
template <typename F>
Frames RewriteFrames(const Frames& frames, F edit)
{
    Frames out;
    for (const Bytes& frame : frames) {
        int nf = 0;
        const std::vector<ULONG> starts = BlockStarts(frame, &nf);
        EXPECT_EQ(starts.size(), 6u);
        FrameEdit f(frame);
        edit(f, starts, nf);
        out.push_back(f.Result());
    }
    return out;
}

// An uncoupled 2/0 stream rewritten as two mono programmes: the dialogue
// levels given (-1: as encoded, for programme two the same), the gain word
// of each programme in every block (-1: none).
Frames DualMono(const Frames& frames, int dialnorm, int dialnorm2, int dynrng, int dynrng2)
{
    return RewriteFrames(frames, [&](FrameEdit& f, const std::vector<ULONG>& starts, int nf) {
        EXPECT_EQ(nf, 2);
        const BsiPlaces b = FindBsi(f);
        EXPECT_EQ(f.Get(48, 3), 2u) << "a 2/0 stream";
        const ULONG level = f.Get(b.dialnorm, 5);
        f.Replace(48, 3, 3, 0);   // acmod 1+1
        f.Replace(b.dsurmod, 2);  // no surround mode
        if (dialnorm >= 0) f.Replace(b.dialnorm, 5, 5, ULONG(dialnorm));
        // dialnorm2, compr2e, langcod2e, audprodi2e
        f.Insert(b.afterProgramme, 8, (ULONG(dialnorm2 >= 0 ? dialnorm2 : dialnorm >= 0 ? dialnorm : int(level)) << 3));
        for (ULONG s : starts) {
            ULONG pos = s + 4;  // dynrnge
            EXPECT_EQ(f.Get(pos, 1), 0u) << "the encoder writes no gain words";
            f.Replace(pos, 1, dynrng >= 0 ? 9 : 1, dynrng >= 0 ? 0x100u | ULONG(dynrng) : 0);
            f.Insert(pos + 1, dynrng2 >= 0 ? 9 : 1, dynrng2 >= 0 ? 0x100u | ULONG(dynrng2) : 0);  // dynrng2e
            pos += 1;
            const ULONG cplstre = f.Get(pos++, 1);
            if (cplstre) {
                EXPECT_EQ(f.Get(pos++, 1), 0u) << "uncoupled";
            }
            // Rematrixing exists only in 2/0: its strategy and four flags go.
            f.Replace(pos, f.Get(pos, 1) ? 5 : 1);
        }
    });
}

// A coupled 2/0 stream with phase flags in use: in every block that sends
// coordinates, band b of block k inverts when (b + k) is odd; with `use`
// false the flags are sent but all 0.
Frames WithPhaseFlags(const Frames& frames, bool use)
{
    return RewriteFrames(frames, [&](FrameEdit& f, const std::vector<ULONG>& starts, int) {
        bool cplinu = false, chincpl[2] = {false, false};
        ULONG ncplbnd = 0;
        for (ULONG k = 0; k < starts.size(); k++) {
            ULONG pos = starts[k] + 4;
            if (f.Get(pos++, 1)) pos += 8;  // dynrng
            if (f.Get(pos++, 1)) {          // cplstre
                cplinu = f.Get(pos++, 1) != 0;
                if (cplinu) {
                    for (bool& c : chincpl) c = f.Get(pos++, 1) != 0;
                    f.Replace(pos++, 1, 1, 1);  // phsflginu
                    const ULONG begf = f.Get(pos, 4), endf = f.Get(pos + 4, 4);
                    pos += 8;
                    const ULONG nsub = 3 + endf - begf;
                    ncplbnd = nsub;
                    for (ULONG sb = 1; sb < nsub; sb++) ncplbnd -= f.Get(pos++, 1);
                }
            }
            if (!cplinu) continue;
            bool any = false;
            for (bool c : chincpl) {
                if (!c || !f.Get(pos++, 1)) continue;
                any = true;
                pos += 2 + 8 * ncplbnd;
            }
            if (!any) continue;
            ULONG flags = 0;
            for (ULONG bnd = 0; bnd < ncplbnd; bnd++) flags = (flags << 1) | (use ? (bnd + k) & 1 : 0);
            f.Insert(pos, int(ncplbnd), flags);
        }
    });
}

Frames Load(const char* name)
{
    Frames frames = WithoutDither(SplitFrames(ReadFile(FixturePath(name))));
    EXPECT_GE(frames.size(), 4u) << name;
    return frames;
}

double Snr(const Planar& ref, const Planar& own, size_t c)
{
    if (c >= ref.size() || c >= own.size() || ref[c].empty() || ref[c].size() != own[c].size()) return -1.0;
    return SnrDb(ref[c], own[c]);
}

TEST(DualMonoTest, BothProgrammesMatchLiba52WithTheirOwnGainWords)
{
    const Frames frames = Load("stereo-48k-640k-narrow.ac3");
    // Gain words: 0x1F a boost of almost 6 dB that keeps the programme
    // below full scale, 0xD0 a cut (exponent -2).
    struct Case {
        const char* name;
        int dynrng, dynrng2;
    } const cases[] = {
        {"no gain words", -1, -1},
        {"one word for both", 0x1F, 0x1F},
        {"a cut for both", 0xD0, 0xD0},
        {"each programme its own word", 0x1F, 0xD0},
        {"only programme two has a word", -1, 0xD0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Frames dual = DualMono(frames, -1, -1, c.dynrng, c.dynrng2);
        ASSERT_EQ(Info(dual[0]).acmod, 0);
        const Planar own = DecodeOwn(dual, 0);
        ASSERT_EQ(own.size(), 2u);
        // Each programme is compared with liba52's decoding of the stream
        // whose two words are both that programme's, so the reference
        // never has to tell two different words in one block apart.
        const Planar ref1 = DecodeReference(DualMono(frames, -1, -1, c.dynrng, c.dynrng));
        const Planar ref2 = DecodeReference(DualMono(frames, -1, -1, c.dynrng2, c.dynrng2));
        ASSERT_EQ(ref1.size(), 2u);
        EXPECT_EQ(ref1[0].size(), dual.size() * a52::kFrameSamples);
        EXPECT_GE(Snr(ref1, own, 0), 140.0) << "programme one";
        EXPECT_GE(Snr(ref2, own, 1), 140.0) << "programme two";
        if (c.dynrng != c.dynrng2) {
            EXPECT_LT(Snr(ref1, own, 1), 40.0) << "programme two takes its own word";
        }
    }
}

// The dual-mono selection on one, two and three front outputs, against
// liba52's own selection of a programme (or its mix of both): each output
// is one of liba52's channels at a given level, or silent.
TEST(DualMonoTest, SelectionMatchesLiba52)
{
    const Frames dual = DualMono(Load("stereo-48k-640k-narrow.ac3"), -1, -1, -1, -1);
    const double h = 0.707106781;
    struct Out {
        int ref;  // liba52's channel, -1 for silence
        double level;
    };
    struct Case {
        LONG dualmono, outMode;
        int flags;  // liba52's output layout
        std::vector<Out> outs;
    } const cases[] = {
        {0, 2, A52_CHANNEL, {{0, 1}, {1, 1}}},
        {1, 2, A52_CHANNEL1, {{0, h}, {0, h}}},
        {2, 2, A52_CHANNEL2, {{0, h}, {0, h}}},
        {3, 2, A52_MONO, {{0, 1}, {0, 1}}},
        {0, 1, A52_MONO, {{0, 1}}},
        {1, 1, A52_CHANNEL1, {{0, 1}}},
        {2, 1, A52_CHANNEL2, {{0, 1}}},
        {3, 1, A52_MONO, {{0, 1}}},
        {0, 3, A52_CHANNEL, {{0, 1}, {-1, 0}, {1, 1}}},
        {1, 3, A52_CHANNEL1, {{-1, 0}, {0, 1}, {-1, 0}}},
        {2, 3, A52_CHANNEL2, {{-1, 0}, {0, 1}, {-1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dualmono_mode " << c.dualmono << " out_mode " << c.outMode);
        const LONG chans = a52::tab::chanary[c.outMode];
        const Planar ref = DecodeReference(dual, c.flags);
        const Planar own = DecodeTo(dual, c.outMode, chans, 0, [&](AC3_USER_T& u) {
            u.comp_mode = 0;  // dialogue normalization is outside liba52
            u.dualmono_mode = c.dualmono;
        });
        ASSERT_EQ(own.size(), c.outs.size());
        for (size_t o = 0; o < c.outs.size(); o++) {
            const Out& out = c.outs[o];
            if (out.ref < 0) {
                EXPECT_TRUE(std::all_of(own[o].begin(), own[o].end(), [](double x) { return x == 0.0; }))
                    << "output " << o << " silent";
                continue;
            }
            ASSERT_LT(size_t(out.ref), ref.size());
            ASSERT_EQ(ref[size_t(out.ref)].size(), dual.size() * a52::kFrameSamples);
            std::vector<double> want = ref[size_t(out.ref)];
            for (double& x : want) x *= out.level;
            EXPECT_GE(SnrDb(want, own[o]), 140.0) << "output " << o;
        }
    }
}

// Dialogue normalization to -31 dB per programme: a level of d scales by
// 2^(-(31 - d) / 6) in every mode but 0, which leaves it out.
TEST(DualMonoTest, EachProgrammeHasItsOwnDialogueLevel)
{
    const Frames frames = Load("stereo-48k-640k-narrow.ac3");
    const int levels[2] = {20, 11};
    const Frames dual = DualMono(frames, levels[0], levels[1], -1, -1);
    const Planar off = DecodeOwn(dual, 0), line = DecodeOwn(dual, 2);
    ASSERT_EQ(off.size(), 2u);
    ASSERT_EQ(line.size(), 2u);
    for (size_t c = 0; c < 2; c++) {
        const double gain = std::pow(2.0, -(31 - levels[c]) / 6.0);
        double peak = 0;
        for (size_t n = 0; n < off[c].size(); n++) {
            ASSERT_NEAR(line[c][n], off[c][n] * gain, 1e-9) << "programme " << c + 1;
            peak = std::max(peak, std::fabs(off[c][n]));
        }
        EXPECT_GT(peak, 0.1) << "programme " << c + 1 << " has sound";
    }
}

// Half- and quarter-rate streams (bsid 9 and 10): the bit allocation's
// decays and hearing thresholds follow the rate. The full-rate frames
// rewritten with those bsids read their mantissas with another allocation,
// which leaves the later blocks' side information out of step, so each frame
// is decoded alone and its first block compared.
TEST(ReducedRateTest, FirstBlockMatchesLiba52)
{
    for (const char* file : {"3f2r-lfe-48k-448k.ac3", "stereo-44k-160k.ac3"}) {
        const Frames frames = Load(file);
        for (unsigned bsid : {9u, 10u}) {
            SCOPED_TRACE(testing::Message() << file << " bsid " << bsid);
            Planar ref, own, full;
            for (size_t k = 1; k < frames.size(); k++) {
                Bytes f = frames[k];
                f[5] = uint8_t((bsid << 3) | (f[5] & 7));
                FixCrcs(f);
                const Planar r = DecodeReference({f}), o = DecodeOwn({f}, 0), u = DecodeOwn({frames[k]}, 0);
                ASSERT_EQ(r.size(), o.size());
                ASSERT_EQ(r.size(), u.size());
                ref.resize(r.size());
                own.resize(r.size());
                full.resize(r.size());
                for (size_t c = 0; c < r.size(); c++) {
                    ASSERT_GE(r[c].size(), 256u) << "liba52 decodes the first block";
                    ref[c].insert(ref[c].end(), r[c].begin(), r[c].begin() + 256);
                    own[c].insert(own[c].end(), o[c].begin(), o[c].begin() + 256);
                    full[c].insert(full[c].end(), u[c].begin(), u[c].begin() + 256);
                }
            }
            double worst = 200.0;
            for (size_t c = 0; c < ref.size(); c++) {
                EXPECT_GE(Snr(ref, own, c), 140.0) << "channel " << c;
                worst = std::min(worst, Snr(ref, full, c));
            }
            // The rate matters: read at full rate the same blocks differ.
            EXPECT_LT(worst, 40.0);
        }
    }
}

TEST(PhaseFlagTest, CoupledChannelInvertsWhereFlagged)
{
    const Frames frames = Load("stereo-48k-640k-cpl-narrow.ac3");
    const Frames flagged = WithPhaseFlags(frames, true), unflagged = WithPhaseFlags(frames, false);
    const Planar ref = DecodeReference(flagged), own = DecodeOwn(flagged, 0);
    ASSERT_EQ(ref.size(), 2u);
    EXPECT_EQ(ref[0].size(), flagged.size() * a52::kFrameSamples);
    EXPECT_GE(Snr(ref, own, 0), 140.0) << "left";
    EXPECT_GE(Snr(ref, own, 1), 140.0) << "right";
    // The flags matter: without them the right channel differs, the left
    // does not.
    const Planar plain = DecodeOwn(unflagged, 0);
    EXPECT_GE(Snr(ref, plain, 0), 140.0);
    EXPECT_LT(Snr(ref, plain, 1), 40.0);
    EXPECT_GE(Snr(DecodeReference(unflagged), plain, 1), 140.0);
}

// The frames with a dynamic-range word in every block and (compr >= 0) a
// compression word in the BSI.
Frames WithGainWords(const Frames& frames, int dynrng, int compr)
{
    return RewriteFrames(frames, [&](FrameEdit& f, const std::vector<ULONG>& starts, int nf) {
        const ULONG compre = FindBsi(f).dialnorm + 5;
        EXPECT_EQ(f.Get(compre, 1), 0u) << "the encoder writes no compression word";
        if (compr >= 0) f.Replace(compre, 1, 9, 0x100u | ULONG(compr));
        for (ULONG s : starts) {
            const ULONG pos = s + 2 * ULONG(nf);  // after blksw and dithflag
            EXPECT_EQ(f.Get(pos, 1), 0u) << "the encoder writes no gain words";
            f.Replace(pos, 1, 9, 0x100u | ULONG(dynrng));
        }
    });
}

// A gain word in log form (exponent X plus mantissa fraction m, for the
// factor 2^X (1 + m)) from its factor, and back.
double WordOf(double factor)
{
    int e = 0;
    const double f = std::frexp(factor, &e);
    return double(e - 1) + (2 * f - 1);
}
double FactorOf(double word)
{
    const double x = std::floor(word);
    return std::ldexp(1 + (word - x), int(x));
}

// The dynamic-range settings against liba52 given the resulting gain in
// place of its own: the word scaled by boost_scale (a boost) or cut_scale
// (a cut); where the downmix may overload (2/0 to mono, a row summing above 1)
// line mode leaves a cut unscaled, the custom modes take about 11 dB off;
// RF mode takes a compression word, when the frame has one, in place of the
// dynamic-range word and adds those 11 dB to it.
TEST(DynamicRangeTest, ScalesAndModesMatchLiba52)
{
    const double K = 1.833251953125;
    struct Case {
        const char* what;
        const char* file;
        LONG outMode;
        int flags;  // liba52's output layout
        LONG compMode;
        int dynrng, compr;
        float boost, cut;
        double scale, offset;  // expected word: dynrng x scale + offset
        bool fromCompr;        // ... or compr + offset
    } const cases[] = {
        {"line, boost scaled", "stereo-48k-640k-narrow.ac3", 2, -1, 2, 0x1F, -1, 0.5f, 0.25f, 0.5, 0, false},
        {"line, cut scaled", "stereo-48k-640k-narrow.ac3", 2, -1, 2, 0xD0, -1, 0.5f, 0.25f, 0.25, 0, false},
        {"custom, boost scaled", "stereo-48k-640k-narrow.ac3", 2, -1, 1, 0x1F, -1, 0.75f, 0.25f, 0.75, 0, false},
        {"custom, cut scaled", "stereo-48k-640k-narrow.ac3", 2, -1, 1, 0xD0, -1, 0.75f, 0.25f, 0.25, 0, false},
        {"line, cut on an overload", "stereo-48k-640k-narrow.ac3", 1, A52_MONO, 2, 0xE0, -1, 0.5f, 0.5f, 1, 0, false},
        {"line, boost on an overload", "stereo-48k-640k-narrow.ac3", 1, A52_MONO, 2, 0x08, -1, 0.5f, 0.75f, 0.5, 0,
         false},
        {"custom, overload", "stereo-48k-640k-narrow.ac3", 1, A52_MONO, 1, 0x10, -1, 1.0f, 0.5f, 1, -K, false},
        {"RF, no compression word", "stereo-48k-640k-narrow.ac3", 2, -1, 3, 0xD0, -1, 0.5f, 0.5f, 1, 0, false},
        {"RF, overload", "stereo-48k-640k-narrow.ac3", 1, A52_MONO, 3, 0x10, -1, 0.5f, 0.5f, 1, -K, false},
        {"RF, compression word 0", "stereo-48k-640k-narrow.ac3", 2, -1, 3, 0xC0, 0x00, 0.5f, 0.5f, 1, K, false},
        {"RF, compression word", "stereo-48k-640k-narrow.ac3", 2, -1, 3, 0x1F, 0xE3, 0.5f, 0.5f, 0, K, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Frames frames = WithGainWords(Load(c.file), c.dynrng, c.compr);
        const Frames plain = Load(c.file);
        const LONG chans = a52::tab::chanary[c.outMode];
        const auto set = [&](AC3_USER_T& u) {
            u.comp_mode = c.compMode;
            u.boost_scale = c.boost;
            u.cut_scale = c.cut;
        };
        const Planar own = DecodeTo(frames, c.outMode, chans, 0, set);
        // Dialogue normalization is outside liba52: the fixtures' level,
        // -31 dB, leaves the gain as it is.
        FrameEdit first(frames[0]);
        ASSERT_EQ(first.Get(FindBsi(first).dialnorm, 5), 31u);
        // The compression word: a signed 4-bit exponent, a 4-bit mantissa.
        const double comprWord =
            c.compr < 0 ? 0 : double((c.compr >> 4) - (c.compr >= 0x80 ? 16 : 0)) + double(c.compr & 15) / 16.0;
        const Planar ref = DecodeReference(frames, c.flags, 1.0, [&](double range) {
            const double word = c.fromCompr ? comprWord : WordOf(range) * c.scale;
            return FactorOf(word + c.offset);
        });
        ASSERT_EQ(own.size(), size_t(chans));
        ASSERT_EQ(ref.size(), size_t(chans));
        // The word makes a difference: without it the output differs.
        const Planar without = DecodeTo(plain, c.outMode, chans, 0, set);
        for (size_t o = 0; o < size_t(chans); o++) {
            ASSERT_EQ(ref[o].size(), frames.size() * a52::kFrameSamples);
            EXPECT_GE(SnrDb(ref[o], own[o]), 130.0) << "output " << o;
            EXPECT_LT(SnrDb(ref[o], without[o]), 40.0) << "output " << o;
            double peak = 0;
            for (double x : own[o]) peak = std::max(peak, std::fabs(x));
            EXPECT_LT(peak, 0.99) << "output " << o << " below full scale";
            EXPECT_GT(peak, 0.01) << "output " << o << " has sound";
        }
    }
}

// The back channel as the stream signals it: the extended BSI words in the
// time-code places, the first 2340 (the -3 dB Lt/Rt and Lo/Ro levels) and
// the second with the surround-EX mode 2 in its top two bits. Any other
// form, or either word missing, is no signal; with ex_mode 1 the back
// channel is always derived. Only 3/2 streams to seven channels have one.
TEST(BackChannelTest, DecidedByTheTimeCodes)
{
    struct Case {
        const char* what;
        const char* file;
        int timecod1, timecod2;  // -1: as encoded, -2: none
        LONG exMode;
        bool back;
    } const cases[] = {
        {"as encoded", "3f2r-lfe-48k-448k-ex.ac3", -1, -1, 2, true},
        {"other first word", "3f2r-lfe-48k-448k-ex.ac3", 2341, -1, 2, false},
        {"no first word", "3f2r-lfe-48k-448k-ex.ac3", -2, -1, 2, false},
        {"EX mode 3", "3f2r-lfe-48k-448k-ex.ac3", -1, 0x3000, 2, false},
        {"EX mode 1", "3f2r-lfe-48k-448k-ex.ac3", -1, 0x1000, 2, false},
        {"EX mode 2, other bits", "3f2r-lfe-48k-448k-ex.ac3", -1, 0x2ABC, 2, true},
        {"no second word", "3f2r-lfe-48k-448k-ex.ac3", -1, -2, 2, false},
        {"not signalled, always", "3f2r-lfe-48k-448k-ex.ac3", 0, 0, 1, true},
        {"3/1, always", "3f1r-48k-320k.ac3", -1, -1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Frames frames = RewriteFrames(Load(c.file), [&](FrameEdit& f, const std::vector<ULONG>&, int) {
            const ULONG tc1e = FindBsi(f).afterProgramme + 2;  // after copyrightb, origbs
            const bool has1 = f.Get(tc1e, 1) != 0;
            const ULONG tc2e = tc1e + 1 + (has1 ? 14 : 0);
            const bool has2 = f.Get(tc2e, 1) != 0;
            const auto put = [&](ULONG pos, bool has, int v) {
                if (v == -1) return;
                f.Replace(pos, has ? 15 : 1, v == -2 ? 1 : 15, v == -2 ? 0 : 0x4000u | ULONG(v));
            };
            put(tc1e, has1, c.timecod1);
            put(tc2e, has2, c.timecod2);
        });
        const Planar own = DecodeWith(frames, [&](AC3_USER_T& u) {
            u.out_chans = 7;
            u.out_mode = 8;
            u.ex_mode = c.exMode;
            u.delay_ms[0] = u.delay_ms[1] = 0;
        });
        ASSERT_EQ(own.size(), 7u);
        double peak = 0;
        for (double x : own[6]) peak = std::max(peak, std::fabs(x));
        EXPECT_EQ(peak > 1e-3, c.back) << "back channel peak " << peak;
        double front = 0;
        for (double x : own[0]) front = std::max(front, std::fabs(x));
        EXPECT_GT(front, 1e-3);
    }
}

// The virtual two-channel network, written from its published steps, over
// one frame of channels in the client's slot order (L, R, C, LFE, Ls, Rs).
// The state and delay line run on from frame to frame; r starts each frame
// at 0.
struct VirtualNetwork {
    double s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0;
    double d[24] = {};

    void Frame(const double* const in[6], size_t at, size_t n, double* outL, double* outR)
    {
        const double a = -0.38913970501946, b = 1.38913970501946, c = 0.6974935554471, dd = 0.765;
        const double p1 = -0.93905241, p2 = 0.25157506, p3 = -0.99543706, p4 = 0.66950616, e = 0.9957;
        double r = 0;
        for (size_t i = at; i < at + n; i++) {
            const double L = in[0][i], R = in[1][i], C = in[2][i], lfe = in[3][i], ls = in[4][i], rs = in[5][i];
            r = (rs + ls + lfe + r) * 0.3;
            const double t = s3 - c * r;
            s3 = c * t + r;
            r = (a * r + b * t) * 0.25;
            const double u = r + (r - d[22]) * p2;
            d[20] = d[18] - (d[18] - u) * p1;
            d[16] = u + (u - d[18]) * p1;
            r = 4 * (d[22] - (d[22] - r) * p2);
            double v = d[6] - (d[6] - s1) * p4;
            s1 = s1 + (s1 - d[6]) * p4;
            d[4] = d[2] - (d[2] - s1) * p3;
            d[0] = s1 + (s1 - d[2]) * p3;
            double w = s4 - dd * v;
            s4 = dd * w + v;
            const double zL = w;
            s1 = 0.25 * L + 0.17675 * C;
            v = d[14] - (d[14] - s2) * p4;
            s2 = s2 + (s2 - d[14]) * p4;
            d[12] = d[10] - (d[10] - s2) * p3;
            d[8] = s2 + (s2 - d[10]) * p3;
            w = s5 - dd * v;
            s5 = dd * w + v;
            const double zR = w;
            s2 = 0.25 * R + 0.17675 * C;
            outR[i] = r + 2 * zR;
            const double y = s6 - e * r;
            s6 = e * y + r;
            outL[i] = 2 * zL + y;
            for (int k = 23; k > 0; k--) d[k] = d[k - 1];
        }
    }
};

// Virtual two channels (out_mode 0) with the client's channel map: every
// layout from 1/0 up goes through the network from its own channels, as
// liba52 decodes them; two mono programmes (1+1) are not mixed into it and
// play as the Lt/Rt output has them, one to each side.
TEST(VirtualTest, EveryLayoutFromMonoUpGoesThroughTheNetwork)
{
    // Slots of the network's inputs: L, R, C, LFE, Ls, Rs.
    enum { SL, SR, SC, SLFE, SLS, SRS };
    struct Case {
        const char* what;
        const char* file;
        bool dualMono;
        std::vector<int> refSlots;  // liba52's channels in order, by slot; empty: not virtual
    } const cases[] = {
        {"1/0", "mono-48k-96k.ac3", false, {SC}},
        {"2/0", "stereo-48k-192k.ac3", false, {SL, SR}},
        {"3/2 with LFE", "3f2r-lfe-48k-448k.ac3", false, {SL, SC, SR, SLS, SRS, SLFE}},
        {"1+1", "stereo-48k-640k-narrow.ac3", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Frames frames = Load(c.file);
        if (c.dualMono) frames = DualMono(frames, -1, -1, -1, -1);
        frames.resize(std::min<size_t>(frames.size(), 8));
        const Planar own = DecodeWith(frames, [](AC3_USER_T& u) {
            u.virtual_2ch = 1;
            u.comp_mode = 0;  // dialogue normalization is outside liba52
        });
        const Planar ref = DecodeReference(frames);
        ASSERT_EQ(own.size(), 2u);
        const size_t n = frames.size() * a52::kFrameSamples;
        ASSERT_EQ(own[0].size(), n);
        std::vector<double> wantL(n), wantR(n);
        if (c.refSlots.empty()) {
            ASSERT_EQ(ref.size(), 2u);
            wantL = ref[0];
            wantR = ref[1];
        } else {
            ASSERT_EQ(ref.size(), c.refSlots.size());
            const std::vector<double> silence(n, 0.0);
            const double* in[6];
            for (const double*& p : in) p = silence.data();
            for (size_t k = 0; k < ref.size(); k++) {
                ASSERT_EQ(ref[k].size(), n);
                in[c.refSlots[k]] = ref[k].data();
            }
            VirtualNetwork net;
            for (size_t at = 0; at < n; at += a52::kFrameSamples)
                net.Frame(in, at, a52::kFrameSamples, wantL.data(), wantR.data());
        }
        EXPECT_GE(SnrDb(wantL, own[0]), 130.0) << "left";
        EXPECT_GE(SnrDb(wantR, own[1]), 130.0) << "right";
    }
}

// A matrix-encoded 2/0 programme (dsurmod 2) after a folded 3/2 one, with
// matrix surround for such programmes and two outputs: the fold-down ends
// and the programme plays as its own L and R.
TEST(VirtualTest, AMatrixEncodedProgrammeIsNotFolded)
{
    const Frames multi = Load("3f2r-lfe-48k-448k.ac3"), matrix = Load("stereo-48k-192k-dsur.ac3");
    Frames frames = multi;
    frames.insert(frames.end(), matrix.begin(), matrix.end());
    const Planar own = DecodeWith(frames, [](AC3_USER_T& u) {
        u.virtual_2ch = 1;
        u.comp_mode = 0;
    });
    const Planar ref = DecodeReference(matrix);
    ASSERT_EQ(own.size(), 2u);
    ASSERT_EQ(ref.size(), 2u);
    // From the second frame on: the first overlaps the other programme's end.
    const size_t n = a52::kFrameSamples, from = (multi.size() + 1) * n;
    for (size_t c = 0; c < 2; c++) {
        ASSERT_EQ(own[c].size(), from + ref[c].size() - n);
        const std::vector<double> want(ref[c].begin() + long(n), ref[c].end()),
            got(own[c].begin() + long(from), own[c].end());
        EXPECT_GE(SnrDb(want, got), 130.0) << "output " << c;
    }
}

}  // namespace
