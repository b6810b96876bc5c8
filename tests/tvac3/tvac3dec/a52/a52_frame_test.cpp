// Frame level of the A/52 decoder: byte order, CRC errors, broken input,
// output formats, parameters and the per-frame mode decisions.
#include "a52_test_util.h"

#include "ac3tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using namespace a52test;

const int kFrame = a52::kFrameSamples;

Frames Load(const char* name) { return SplitFrames(ReadFile(FixturePath(name))); }

struct Decoder {
    std::unique_ptr<IAC3Dec, DecoderDeleter> dec;
    AC3_USER_T u;
    Decoder()
    {
        IAC3Dec* raw = nullptr;
        EXPECT_EQ(IAC3Dec::CreateObj(&raw), S_OK);
        dec.reset(raw);
        EXPECT_EQ(dec->init_ac3(&u), S_OK);
        u.pcm_format = 1;
        u.out_chans = 6;
        u.out_mode = 7;
        u.delay_ms[0] = u.delay_ms[1] = 0;
    }
    HRESULT Apply() { return dec->ac3_set_property(&u); }
    // Decodes one frame (a copy), doubles out.
    std::vector<double> Frame(const Bytes& f, HRESULT* hr = nullptr)
    {
        Bytes copy = f;
        std::vector<double> out(size_t(kFrame) * 7, 12345.0);
        HRESULT r = dec->ac3_decode(copy.data(), ULONG(copy.size()), out.data());
        if (hr) *hr = r;
        out.resize(size_t(kFrame) * size_t(u.out_chans));
        return out;
    }
};

double MaxAbs(const std::vector<double>& v, size_t from, size_t to)
{
    double m = 0;
    for (size_t i = from; i < to; i++) m = std::fmax(m, std::fabs(v[i]));
    return m;
}

TEST(FrameTest, StreamOrderAndSwappedWordsDecodeAlike)
{
    Frames frames = Load("3f2r-lfe-48k-448k.ac3");
    Decoder a, b;
    ASSERT_EQ(a.Apply(), S_OK);
    ASSERT_EQ(b.Apply(), S_OK);
    for (const Bytes& f : frames) {
        Bytes swapped = f;
        for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
        EXPECT_EQ(a.Frame(f), b.Frame(swapped));
    }
}

// A CRC error repeats the block that checks it and mutes the rest of the
// frame; the next good frame decodes normally again. Twice: a second error
// mutes as the first did, after good frames in between.
TEST(FrameTest, CrcErrorRepeatsOneBlockThenMutes)
{
    Frames frames = WithoutDither(Load("stereo-48k-192k.ac3"));
    ASSERT_GE(frames.size(), 7u);
    struct Case {
        const char* what;
        double where;  // fraction of the frame whose byte is corrupted
        int firstBad;  // block that checks the corrupted region
    } cases[] = {{"crc1", 0.3, 0}, {"crc2", 0.8, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decoder ref, dec;
        ASSERT_EQ(ref.Apply(), S_OK);
        ASSERT_EQ(dec.Apply(), S_OK);
        for (size_t i = 0; i < frames.size(); i++) {
            Bytes f = frames[i];
            const bool bad = i == 2 || i == 4;
            if (bad) f[size_t(double(f.size()) * c.where)] ^= 0x10;
            std::vector<double> good = ref.Frame(frames[i]), got = dec.Frame(f);
            for (int blk = 0; blk < 6; blk++) {
                size_t from = size_t(blk) * 256 * 6, to = from + 256 * 6;
                bool same = std::equal(good.begin() + long(from), good.begin() + long(to), got.begin() + long(from));
                if (i < 2 || (i == 2 && blk < c.firstBad)) {
                    EXPECT_TRUE(same) << "frame " << i << " block " << blk;
                } else if (bad && blk == c.firstBad) {
                    EXPECT_GT(MaxAbs(got, from, to), 0.01) << "repeated block, frame " << i;
                } else if (bad && blk > c.firstBad + 1) {
                    EXPECT_EQ(MaxAbs(got, from, to), 0.0) << "muted block " << blk << ", frame " << i;
                } else if (i == 6) {
                    // One clean frame later the output is the reference again.
                    double err = 0;
                    for (size_t k = from; k < to; k++) err = std::fmax(err, std::fabs(good[k] - got[k]));
                    EXPECT_LT(err, 1e-9) << "block " << blk;
                }
            }
        }
    }
}

// Nothing the decoder is handed makes it read or write out of bounds or
// fail the call: run under AddressSanitizer.
TEST(FrameTest, BrokenInputIsMutedWithoutFailing)
{
    Frames frames = Load("3f2r-lfe-48k-448k.ac3");
    const Bytes& good = frames.at(1);
    uint32_t seed = 12345;
    auto rnd = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return uint8_t(seed >> 24);
    };

    std::vector<Bytes> inputs;
    inputs.push_back({});                                                         // empty
    inputs.push_back({0x0B});                                                     // one byte
    inputs.push_back(Bytes(good.begin(), good.begin() + long(good.size() / 2)));  // truncated
    inputs.push_back(Bytes(good.begin(), good.begin() + 7));                      // header only
    for (int k = 0; k < 4; k++) {                                                 // bad header fields
        Bytes f = good;
        if (k == 0) f[1] = 0x78;   // sync
        if (k == 1) f[4] |= 0xC0;  // fscod 3
        if (k == 2) f[4] |= 0x3F;  // frmsizecod 63
        if (k == 3) f[5] |= 0xF8;  // bsid 31
        inputs.push_back(f);
    }
    for (int k = 0; k < 20; k++) {  // random bytes
        Bytes f(size_t(rnd()) * 8 + 2);
        for (auto& b : f) b = rnd();
        f[0] = 0x0B;
        f[1] = 0x77;
        inputs.push_back(f);
    }
    // Random audio blocks behind a valid header and valid CRCs: the block
    // parser itself meets garbage.
    for (int k = 0; k < 60; k++) {
        Bytes f = good;
        for (size_t i = 10 + size_t(rnd() % 40); i < f.size(); i++) f[i] = rnd();
        FixCrcs(f);
        inputs.push_back(f);
    }
    Decoder d;
    d.u.out_chans = 7;
    d.u.out_mode = 8;
    d.u.ex_mode = 1;
    ASSERT_EQ(d.Apply(), S_OK);
    for (size_t i = 0; i < inputs.size(); i++) {
        HRESULT hr = E_FAIL;
        std::vector<double> out = d.Frame(inputs[i], &hr);
        EXPECT_EQ(hr, S_OK) << "input " << i;
        EXPECT_LE(MaxAbs(out, 0, out.size()), 1.0) << "input " << i;
        d.Frame(good);  // and the decoder goes on with good frames
    }
    std::vector<double> after = d.Frame(frames.at(2));
    EXPECT_GT(MaxAbs(after, 0, after.size()), 0.05);
}

// A refused block leaves nothing for later blocks: a frame with bandwidth
// code 63 is refused, and the next frame's second block, which leaves
// coupling and reuses its exponents, must not pick up that code (it once
// computed an end bin past 256 and wrote beyond the bit-allocation arrays).
// liba52 confirms that the hand-built fixture is well-formed where it should be.
TEST(FrameTest, RefusedBlockLeavesNothingToReuse)
{
    Frames frames = Load("stale-bandwidth.ac3");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(ReferenceBlocksDecoded(frames[0]), 0);
    EXPECT_GE(ReferenceBlocksDecoded(frames[1]), 1);

    struct Expect {
        LONG decoded, muted;
    } expect[2] = {{0, 6}, {1, 5}};
    Decoder d;
    ASSERT_EQ(d.Apply(), S_OK);
    for (size_t i = 0; i < frames.size(); i++) {
        std::vector<double> out = d.Frame(frames[i]);
        AC3_FRAME_REPORT rep;
        ASSERT_EQ(IAC3Dec::GetFrameReport(d.dec.get(), &rep), S_OK);
        EXPECT_EQ(rep.frame_error, 0) << "frame " << i;
        EXPECT_EQ(rep.crc_errors, 0) << "frame " << i;
        EXPECT_EQ(rep.blocks_decoded, expect[i].decoded) << "frame " << i;
        EXPECT_EQ(rep.blocks_muted, expect[i].muted) << "frame " << i;
        EXPECT_EQ(MaxAbs(out, 0, out.size()), 0.0) << "frame " << i;
    }
}

// The frame report follows the error states: a clean frame, a CRC error in
// the second part (block 2 repeated, the rest muted), a bad header.
TEST(FrameTest, ReportGivesTheErrorStates)
{
    Frames frames = Load("stereo-48k-192k.ac3");
    Bytes crc2 = frames[1], header = frames[1];
    crc2[crc2.size() * 8 / 10] ^= 0x10;
    header[4] |= 0xC0;  // fscod 3
    const struct {
        const Bytes* frame;
        AC3_FRAME_REPORT want;
    } cases[] = {
        {&frames[0], {0, 0, 6, 0, 0}},
        {&crc2, {0, 1, 2, 1, 3}},
        {&header, {1, 0, 0, 0, 6}},
        {&frames[2], {0, 0, 6, 0, 0}},
    };
    Decoder d;
    ASSERT_EQ(d.Apply(), S_OK);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        d.Frame(*cases[i].frame);
        AC3_FRAME_REPORT rep;
        ASSERT_EQ(IAC3Dec::GetFrameReport(d.dec.get(), &rep), S_OK);
        EXPECT_EQ(std::memcmp(&rep, &cases[i].want, sizeof(rep)), 0)
            << "case " << i << ": " << rep.frame_error << " " << rep.crc_errors << " " << rep.blocks_decoded << " "
            << rep.blocks_repeated << " " << rep.blocks_muted;
    }
    EXPECT_EQ(IAC3Dec::GetFrameReport(nullptr, nullptr), E_FAIL);
}

TEST(FrameTest, SampleFormats)
{
    // One or two channels (a subset of each sample frame's slots) and six
    // (all of them) convert alike.
    for (LONG chans : {1L, 2L, 6L}) {
        SCOPED_TRACE(chans);
        Frames frames = Load(chans == 1   ? "mono-48k-96k.ac3"
                             : chans == 2 ? "stereo-48k-192k.ac3"
                                          : "3f2r-lfe-48k-448k.ac3");
        // Doubles as the reference, with a gain that drives the output into the
        // clip at both ends.
        auto decode = [&](LONG fmt) {
            Decoder d;
            d.u.out_chans = chans;
            d.u.out_mode = chans == 6 ? 7 : chans;
            if (chans == 1) std::swap(d.u.chan_map[0], d.u.chan_map[1]);  // C in slot 0
            d.u.gain_scale = 8.0f;
            d.u.pcm_format = fmt;
            EXPECT_EQ(d.Apply(), S_OK);
            Bytes all;
            for (const Bytes& f : frames) {
                Bytes copy = f;
                Bytes out(size_t(kFrame) * size_t(chans) * 8);
                d.dec->ac3_decode(copy.data(), ULONG(copy.size()), out.data());
                size_t width = fmt == 1 ? 8 : (fmt == 0 || fmt == 16) ? 2 : 3;
                all.insert(all.end(), out.begin(), out.begin() + long(size_t(kFrame) * size_t(chans) * width));
            }
            return all;
        };
        Bytes dbl = decode(1);
        size_t n = dbl.size() / 8;
        std::vector<double> x(n);
        std::memcpy(x.data(), dbl.data(), dbl.size());
        EXPECT_EQ(*std::max_element(x.begin(), x.end()), 0.99999999999);
        EXPECT_EQ(*std::min_element(x.begin(), x.end()), -1.0);

        for (LONG fmt : {0L, 16L}) {
            Bytes s16 = decode(fmt);
            for (size_t i = 0; i < n; i++) {
                int16_t v;
                std::memcpy(&v, &s16[2 * i], 2);
                double y = x[i] * 32768.0;
                int16_t want = y > 32766.5 ? 32767 : y < -32767.5 ? -32768 : int16_t(std::nearbyint(y));
                ASSERT_EQ(v, want) << "format " << fmt << " sample " << i;
            }
        }
        for (LONG bits : {24L, 20L, 8L}) {
            Bytes s24 = decode(bits);
            for (size_t i = 0; i < n; i++) {
                int32_t v = int32_t(uint32_t(s24[3 * i]) << 8 | uint32_t(s24[3 * i + 1]) << 16 |
                                    uint32_t(s24[3 * i + 2]) << 24) >>
                            8;
                double full = std::ldexp(1.0, int(bits) - 1);
                double want = std::fmin(std::fmax(std::floor(x[i] * full + 0.5), -full), full - 1);
                ASSERT_EQ(v, int32_t(want) * (1 << (24 - bits))) << bits << "-bit sample " << i;
            }
        }
    }
}

TEST(FrameTest, ParameterChecks)
{
    struct Case {
        const char* what;
        void (*set)(AC3_USER_T&);
        HRESULT want;
    } cases[] = {
        {"defaults", [](AC3_USER_T&) {}, S_OK},
        {"seven channels",
         [](AC3_USER_T& u) {
             u.out_chans = 7;
             u.out_mode = 8;
         },
         S_OK},
        {"no channels", [](AC3_USER_T& u) { u.out_chans = 0; }, E_FAIL},
        {"eight channels", [](AC3_USER_T& u) { u.out_chans = 8; }, E_FAIL},
        {"slot past the layout", [](AC3_USER_T& u) { u.chan_map[1] = 7; }, E_FAIL},
        {"negative slot", [](AC3_USER_T& u) { u.chan_map[0] = -1; }, E_FAIL},
        {"matrix slot past six", [](AC3_USER_T& u) { u.pl_chan_map[2] = 6; }, E_FAIL},
        {"back slot moved",
         [](AC3_USER_T& u) {
             u.chan_map[6] = 3;
             u.chan_map[5] = 6;
         },
         S_OK},
        {"sample width", [](AC3_USER_T& u) { u.pcm_format = 25; }, E_FAIL},
    };
    for (const Case& c : cases) {
        Decoder d;
        c.set(d.u);
        EXPECT_EQ(d.Apply(), c.want) << c.what;
    }
    // out_mode is capped by out_chans, and the matrix decoder's mode by
    // out_mode; get_property gives the record back.
    struct Cap {
        LONG outChans, outMode, wantMode;
    } const caps[] = {
        {1, 7, 1}, {2, 7, 2}, {2, 3, 2}, {3, 7, 4}, {3, 5, 4}, {4, 7, 6}, {4, 5, 5}, {5, 7, 7}, {6, 7, 7}, {6, 5, 5},
    };
    for (const Cap& c : caps) {
        SCOPED_TRACE(testing::Message() << c.outChans << " channels, out_mode " << c.outMode);
        Decoder d;
        d.u.out_chans = c.outChans;
        d.u.out_mode = c.outMode;
        d.u.pl_out_mode = 7;
        d.u.delay_ms[0] = 7.9;
        ASSERT_EQ(d.Apply(), S_OK);
        AC3_USER_T got;
        ASSERT_EQ(d.dec->ac3_get_property(&got), S_OK);
        EXPECT_EQ(got.out_mode, c.wantMode);
        EXPECT_EQ(got.pl_out_mode, c.wantMode);
        EXPECT_EQ(got.delay_ms[0], 7.0);
        EXPECT_EQ(got.ex_mode, 2);
    }
}

// Which output slots carry sound for a stream and a configuration.
TEST(FrameTest, ModeDecisions)
{
    struct Case {
        const char* what;
        const char* file;
        LONG outChans, outMode, plEnable, exMode;
        const char* live;  // per slot: 1 sound, 0 silent
    } cases[] = {
        // 2/0 to 3/2 without matrix surround: only L and R (slots 0, 1).
        {"2/0 plain", "stereo-48k-192k.ac3", 6, 7, 2, 2, "110000"},
        // dsurmod 2 with matrix surround for dsurmod-2 streams: C and S too.
        {"2/0 dsurmod 2", "stereo-48k-192k-dsur.ac3", 6, 7, 2, 2, "111011"},
        {"2/0 dsurmod 2, off", "stereo-48k-192k-dsur.ac3", 6, 7, 0, 2, "110000"},
        // Matrix surround for every 2/0 programme, flagged or not.
        {"2/0 plain, every 2/0", "stereo-48k-192k.ac3", 6, 7, 1, 2, "111011"},
        // Matrix surround to three fronts gives a centre.
        {"2/0 dsurmod 2 to 3/0", "stereo-48k-192k-dsur.ac3", 3, 3, 2, 2, "111"},
        // Back channel when the stream signals it, or always.
        {"3/2 EX signalled", "3f2r-lfe-48k-448k-ex.ac3", 7, 8, 0, 2, "1111111"},
        {"3/2 EX not signalled", "3f2r-lfe-48k-448k.ac3", 7, 8, 0, 2, "1111110"},
        {"3/2 EX forced", "3f2r-lfe-48k-448k.ac3", 7, 8, 0, 1, "1111111"},
        // The virtual fold-down leaves two channels.
        {"3/2 virtual", "3f2r-lfe-48k-448k.ac3", 6, 0, 0, 2, "110000"},
    };
    for (const Case& c : cases) {
        Decoder d;
        d.u.out_chans = c.outChans;
        d.u.out_mode = c.outMode;
        d.u.pl_enable = c.plEnable;
        d.u.pl_out_mode = 7;
        d.u.ex_mode = c.exMode;
        d.u.virtual_2ch = c.outMode == 0;
        ASSERT_EQ(d.Apply(), S_OK) << c.what;
        std::vector<double> peak(size_t(c.outChans), 0.0);
        for (const Bytes& f : Load(c.file)) {
            std::vector<double> out = d.Frame(f);
            for (size_t i = 0; i < out.size(); i++)
                peak[i % peak.size()] = std::fmax(peak[i % peak.size()], std::fabs(out[i]));
        }
        for (size_t s = 0; s < peak.size(); s++)
            EXPECT_EQ(peak[s] > 1e-3, c.live[s] == '1') << c.what << " slot " << s << " peak " << peak[s];
    }
}

// A slot that a new configuration no longer writes is silent from its first
// frame on, whatever it carried before; a slot written again carries sound.
TEST(FrameTest, SlotsLeftUnwrittenAreSilent)
{
    const Frames frames = Load("3f2r-lfe-48k-448k.ac3");
    Decoder d;
    ASSERT_EQ(d.Apply(), S_OK);
    // Modes and channel counts in turn, with and without a surround delay
    // (the frame kept six values to a sample frame, or as many as the
    // output has): the slots no channel reaches are silent after every
    // change of layout.
    struct Step {
        LONG chans, outMode;
        double delayMs;
        const char* live;  // per slot: 1 sound, 0 exactly silent
    } steps[] = {
        {6, 7, 0, "111111"}, {6, 2, 0, "110100"}, {6, 7, 0, "111111"}, {6, 1, 0, "001100"},
        {6, 2, 0, "110100"}, {4, 2, 0, "1101"},   {6, 1, 5, "001100"}, {4, 2, 0, "1101"},
        {3, 1, 0, "001"},    {6, 2, 5, "110100"}, {3, 1, 0, "001"},    {2, 2, 0, "11"},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(testing::Message() << st.chans << " channels, mode " << st.outMode << ", delay " << st.delayMs);
        d.u.out_chans = st.chans;
        d.u.out_mode = st.outMode;
        d.u.delay_ms[0] = st.delayMs;
        ASSERT_EQ(d.Apply(), S_OK);
        for (const Bytes& f : frames) {
            std::vector<double> out = d.Frame(f);
            for (size_t slot = 0; slot < size_t(st.chans); slot++) {
                double peak = 0;
                for (size_t i = slot; i < out.size(); i += size_t(st.chans)) peak = std::fmax(peak, std::fabs(out[i]));
                if (st.live[slot] == '1')
                    EXPECT_GT(peak, 1e-3) << "slot " << slot;
                else
                    EXPECT_EQ(peak, 0.0) << "slot " << slot;
            }
        }
    }
}

// A new configuration ends the modes the old one made: switching the
// virtual fold-down off gives the plain Lt/Rt output at once, as a decoder
// set up that way from the start gives it, and a seven-channel output no
// longer asked for a back channel has a silent back slot.
TEST(FrameTest, ANewConfigurationEndsTheModesOfTheOld)
{
    const Frames frames = WithoutDither(Load("3f2r-lfe-48k-448k.ac3"));
    ASSERT_GE(frames.size(), 6u);
    const size_t change = 3;
    {
        Decoder d, fresh;
        d.u.out_chans = fresh.u.out_chans = 2;
        d.u.out_mode = fresh.u.out_mode = 0;
        d.u.virtual_2ch = 1;
        ASSERT_EQ(d.Apply(), S_OK);
        ASSERT_EQ(fresh.Apply(), S_OK);
        for (size_t k = 0; k < change; k++) d.Frame(frames[k]);
        d.u.virtual_2ch = 0;
        ASSERT_EQ(d.Apply(), S_OK);
        for (size_t k = change; k < frames.size(); k++)
            EXPECT_EQ(d.Frame(frames[k]), fresh.Frame(frames[k])) << "frame " << k;
    }
    {
        Decoder d;
        d.u.out_chans = 7;
        d.u.out_mode = 8;
        d.u.ex_mode = 1;
        ASSERT_EQ(d.Apply(), S_OK);
        for (size_t k = 0; k < change; k++) {
            std::vector<double> out = d.Frame(frames[k]);
            EXPECT_GT(MaxAbs(out, 0, out.size()), 1e-3);
            double back = 0;
            for (size_t i = 6; i < out.size(); i += 7) back = std::fmax(back, std::fabs(out[i]));
            EXPECT_GT(back, 1e-3) << "frame " << k << " has a back channel";
        }
        d.u.out_mode = 7;
        ASSERT_EQ(d.Apply(), S_OK);
        for (size_t k = change; k < frames.size(); k++) {
            std::vector<double> out = d.Frame(frames[k]);
            for (size_t i = 6; i < out.size(); i += 7) ASSERT_EQ(out[i], 0.0) << "frame " << k << " back slot";
        }
    }
}

// The surround pair is delayed by whole milliseconds at the stream's rate,
// and so is the back channel by its own delay.
TEST(FrameTest, SurroundDelay)
{
    struct Case {
        const char* file;
        double ms;
        size_t samples;
        LONG outMode;
    } cases[] = {
        {"3f2r-lfe-48k-448k.ac3", 5.0, 240, 7},
        {"3f2r-lfe-32k-320k.ac3", 5.9, 160, 7},
        // A back channel asked for, signalled, but only six channels: no
        // back channel, and the pair delayed as ever.
        {"3f2r-lfe-48k-448k-ex.ac3", 5.0, 240, 8},
    };
    for (const Case& c : cases) {
        std::vector<double> plain, delayed;
        for (double ms : {0.0, c.ms}) {
            Decoder d;
            d.u.out_mode = c.outMode;
            d.u.delay_ms[0] = ms;
            ASSERT_EQ(d.Apply(), S_OK);
            for (const Bytes& f : Load(c.file)) {
                std::vector<double> out = d.Frame(f);
                for (size_t i = 4; i < out.size(); i += 6) (ms == 0 ? plain : delayed).push_back(out[i]);
            }
        }
        for (size_t i = 0; i < c.samples; i++) EXPECT_EQ(delayed[i], 0.0) << c.file;
        for (size_t i = c.samples; i < plain.size(); i++)
            ASSERT_EQ(delayed[i], plain[i - c.samples]) << c.file << " sample " << i;
    }
}

TEST(FrameTest, BackChannelDelay)
{
    std::vector<double> plain, delayed;
    for (double ms : {0.0, 7.5}) {
        Decoder d;
        d.u.out_chans = 7;
        d.u.out_mode = 8;
        d.u.delay_ms[1] = ms;
        ASSERT_EQ(d.Apply(), S_OK);
        for (const Bytes& f : Load("3f2r-lfe-48k-448k-ex.ac3")) {
            std::vector<double> out = d.Frame(f);
            for (size_t i = 6; i < out.size(); i += 7) (ms == 0 ? plain : delayed).push_back(out[i]);
        }
    }
    const size_t samples = 336;  // 7 ms at 48 kHz
    ASSERT_GT(MaxAbs(plain, 0, plain.size()), 1e-3);
    for (size_t i = 0; i < samples; i++) EXPECT_EQ(delayed[i], 0.0);
    for (size_t i = samples; i < plain.size(); i++) ASSERT_EQ(delayed[i], plain[i - samples]) << "sample " << i;
}

}  // namespace
