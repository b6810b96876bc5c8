// Stream forms the encoder does not write, made by rewriting its frames bit
// by bit and decoded by both decoders: two mono programmes (1+1) with
// their own gain words, dialogue levels and each selection of them,
// coupling with phase flags, and half- and quarter-rate streams.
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

// An uncoupled 2/0 stream rewritten as two mono programmes: the dialogue
// levels given (-1: as encoded, for programme two the same), the gain word
// of each programme in every block (-1: none).
Frames DualMono(const Frames& frames, int dialnorm, int dialnorm2, int dynrng, int dynrng2)
{
    Frames out;
    for (const Bytes& frame : frames) {
        int nf = 0;
        const std::vector<ULONG> starts = BlockStarts(frame, &nf);
        EXPECT_EQ(starts.size(), 6u);
        EXPECT_EQ(nf, 2);
        FrameEdit f(frame);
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
        out.push_back(f.Result());
    }
    return out;
}

// A coupled 2/0 stream with phase flags in use: in every block that sends
// coordinates, band b of block k inverts when (b + k) is odd; with `use`
// false the flags are sent but all 0.
Frames WithPhaseFlags(const Frames& frames, bool use)
{
    Frames out;
    for (const Bytes& frame : frames) {
        int nf = 0;
        const std::vector<ULONG> starts = BlockStarts(frame, &nf);
        EXPECT_EQ(starts.size(), 6u);
        FrameEdit f(frame);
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
        out.push_back(f.Result());
    }
    return out;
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

}  // namespace
