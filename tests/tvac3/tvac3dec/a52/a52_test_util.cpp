// Helpers of the A/52 decoder tests.
#include "a52_test_util.h"

#include "ac3stages.h"
#include "ac3tables.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

extern "C" {
#include <a52dec/a52.h>
}

namespace a52test {

// When TV_SOURCE_DIR is unset the path is relative to the working directory, so the tests must
// then run from the source root.
std::string FixturePath(const std::string& name)
{
    const char* src = std::getenv("TV_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/data/ac3/" + name;
}

// A file that cannot be opened gives an empty result, the same as an empty file, so callers have
// to check the size.
Bytes ReadFile(const std::string& path)
{
    Bytes data;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) data.insert(data.end(), buf, buf + n);
        std::fclose(f);
    }
    return data;
}

size_t FrameBytes(const uint8_t* h)
{
    static const int kKbps[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                  192, 224, 256, 320, 384, 448, 512, 576, 640};
    static const int kRates[3] = {48000, 44100, 32000};
    if (h[0] != 0x0B || h[1] != 0x77) return 0;
    int fscod = h[4] >> 6, code = h[4] & 63;
    if (fscod == 3 || code > 37) return 0;
    // Multiplying before dividing keeps the fraction until the last step. At 44.1 kHz code 21
    // means 192 kbit/s: 192000 * 1536 / 44100 gives 6687 bits, 417 whole words, and the odd code
    // adds one, so 418 words or 836 bytes.
    long bits = long(kKbps[code / 2]) * 1000 * 1536 / kRates[fscod];
    long words = bits / 16 + (fscod == 1 ? (code & 1) : 0);
    return size_t(words * 2);
}

Frames SplitFrames(const Bytes& s)
{
    Frames frames;
    size_t pos = 0;
    // Seven bytes cover both the header read here and the one in Info. Splitting ends at the first
    // bad header or cut-off frame, with no search for a later sync word.
    while (pos + 7 <= s.size()) {
        size_t n = FrameBytes(&s[pos]);
        if (n == 0 || pos + n > s.size()) break;
        frames.emplace_back(s.begin() + long(pos), s.begin() + long(pos + n));
        pos += n;
    }
    return frames;
}

// Expects a frame that FrameBytes accepted: at least seven bytes, and a rate code below 3, which
// indexes kRates unchecked.
StreamInfo Info(const Bytes& f)
{
    static const int kRates[3] = {48000, 44100, 32000};
    auto bit = [&](int i) { return (f[size_t(i / 8)] >> (7 - i % 8)) & 1; };
    StreamInfo info{};
    info.acmod = f[6] >> 5;
    // Bit 51 follows the three acmod bits. Each two-bit field present pushes lfeon back, to bit 53
    // for acmod 2 and to bit 55 for acmod 7, still inside byte 6.
    int pos = 51;
    if ((info.acmod & 1) && info.acmod != 1) pos += 2;
    if (info.acmod & 4) pos += 2;
    if (info.acmod == 2) pos += 2;
    info.lfeon = bit(pos);
    info.sampleRate = kRates[f[4] >> 6];
    return info;
}

Planar DecodeReference(const Frames& frames, int flags) { return DecodeReference(frames, flags, 1.0, nullptr); }

namespace {

// Bridges liba52's plain C callback to a std::function: data points to the caller's object, which
// must outlive the decoding.
sample_t CallGain(sample_t range, void* data)
{
    return sample_t((*static_cast<const std::function<double(double)>*>(data))(range));
}

}  // namespace

// One liba52 state serves all frames, so each block overlaps with the one before it across frame
// borders. A refused frame ends the decoding and what came before it is returned.
Planar DecodeReference(const Frames& frames, int flags, double level, const std::function<double(double)>& gain)
{
    Planar out;
    a52_state_t* st = a52_init(0);
    for (const Bytes& fr : frames) {
        Bytes copy = fr;
        copy.resize(copy.size() + 8);  // the reader looks a little ahead
        int layout = 0, rate = 0, bitrate = 0;
        if (a52_syncinfo(copy.data(), &layout, &rate, &bitrate) == 0) break;
        if (flags >= 0) layout = flags;
        // a52_frame takes the level by pointer and may change it, so each frame starts from a
        // fresh copy.
        sample_t lev = sample_t(level);
        if (a52_frame(st, copy.data(), &layout, &lev, 0) != 0) break;
        // Each frame starts with liba52's own gain: the callback goes after.
        if (gain) a52_dynrng(st, CallGain, const_cast<std::function<double(double)>*>(&gain));
        static const int kChans[11] = {2, 1, 2, 3, 3, 4, 4, 5, 1, 1, 2};
        int nf = kChans[layout & A52_CHANNEL_MASK];
        bool lfe = (layout & A52_LFE) != 0;
        int n = nf + (lfe ? 1 : 0);
        // The channel count is fixed by the first frame, so all frames must share one layout.
        if (out.empty()) out.resize(size_t(n));
        for (int blk = 0; blk < 6; blk++) {
            if (a52_block(st) != 0) break;
            const sample_t* s = a52_samples(st);
            // liba52 gives LFE first; the tests keep it last.
            for (int c = 0; c < n; c++) {
                // With five channels and LFE, outputs 0 to 4 read liba52's planes 1 to 5 and
                // output 5 reads plane 0.
                int src = lfe ? (c == nf ? 0 : c + 1) : c;
                out[size_t(c)].insert(out[size_t(c)].end(), s + src * 256, s + src * 256 + 256);
            }
        }
    }
    a52_free(st);
    return out;
}

int ReferenceBlocksDecoded(const Bytes& frame)
{
    a52_state_t* st = a52_init(0);
    Bytes copy = frame;
    copy.resize(copy.size() + 8);
    int flags = 0, rate = 0, bitrate = 0, blocks = 0;
    sample_t level = 1;
    if (a52_syncinfo(copy.data(), &flags, &rate, &bitrate) != 0 && a52_frame(st, copy.data(), &flags, &level, 0) == 0)
        while (blocks < 6 && a52_block(st) == 0) blocks++;
    a52_free(st);
    return blocks;
}

// An empty list throws at frames.at(0).
Planar DecodeOwn(const Frames& frames, LONG compMode)
{
    StreamInfo info = Info(frames.at(0));
    return DecodeTo(frames, info.acmod, a52::tab::chanary[info.acmod] + info.lfeon, info.lfeon,
                    [&](AC3_USER_T& u) { u.comp_mode = compMode; });
}

Planar Deinterleave(const std::vector<double>& inter, int chans)
{
    // The braces still mean a count here: a size does not convert implicitly to a vector, so this
    // makes chans empty channels.
    Planar out{size_t(chans)};
    for (size_t i = 0; i < inter.size(); i++) out[i % size_t(chans)].push_back(inter[i]);
    return out;
}

// Only the common length is compared, so a short decode goes unnoticed unless the caller checks
// sizes. Two empty inputs count as identical.
double SnrDb(const std::vector<double>& ref, const std::vector<double>& test)
{
    double s = 0, e = 0;
    size_t n = ref.size() < test.size() ? ref.size() : test.size();
    for (size_t i = 0; i < n; i++) {
        s += ref[i] * ref[i];
        e += (ref[i] - test[i]) * (ref[i] - test[i]);
    }
    if (e == 0) return 200.0;
    return 10.0 * std::log10(s / e);
}

}  // namespace a52test

namespace a52test {

// Passing an earlier result as crc continues the sum over further data.
uint16_t Crc16(const uint8_t* data, size_t n, uint16_t crc)
{
    for (size_t i = 0; i < n; i++) {
        for (int b = 7; b >= 0; b--) {
            bool in = ((data[i] >> b) & 1) != ((crc >> 15) & 1);
            crc = uint16_t(crc << 1);
            if (in) crc ^= 0x8005;
        }
    }
    return crc;
}

void FixCrcs(Bytes& f)
{
    size_t words = f.size() / 2;
    // For a 768-byte frame this is 2 * (192 + 48) = 480 bytes.
    size_t split = 2 * (words / 2 + words / 8);  // end of the first 5/8
    // crc2 closes the frame: the CRC of everything after the split.
    f[f.size() - 2] = f[f.size() - 1] = 0;
    uint16_t c2 = Crc16(&f[split], f.size() - 2 - split);
    f[f.size() - 2] = uint8_t(c2 >> 8);
    f[f.size() - 1] = uint8_t(c2);
    // crc1 opens its region (bytes 2 to split): find v with CRC(region) = 0.
    // The CRC is linear in v, so solve over GF(2) with unit vectors.
    f[2] = f[3] = 0;
    // With v zero this is what the rest of the region contributes; v has to contribute the same
    // value so that the two cancel.
    uint16_t target = Crc16(&f[2], split - 2);
    Bytes unit(split - 2, 0);
    uint16_t col[16];
    // col[i] is the CRC change caused by bit i of v alone. The zeros behind it matter, since a
    // bit's effect depends on how much data follows.
    for (int i = 0; i < 16; i++) {
        unit[0] = uint8_t((1u << i) >> 8);
        unit[1] = uint8_t(1u << i);
        col[i] = Crc16(unit.data(), unit.size());
    }
    // Gaussian elimination: rows are output bits, columns the bits of v.
    uint32_t rows[16];
    for (int r = 0; r < 16; r++) {
        // Bit 16 carries the right-hand side, so that each row XOR below updates both sides of the
        // equation at once.
        rows[r] = ((target >> r) & 1u) << 16;
        for (int i = 0; i < 16; i++) rows[r] |= ((col[i] >> r) & 1u) << i;
    }
    int rank = 0;
    int pivotCol[16];
    for (int c = 0; c < 16 && rank < 16; c++) {
        int p = rank;
        while (p < 16 && !((rows[p] >> c) & 1)) p++;
        if (p == 16) continue;
        std::swap(rows[p], rows[rank]);
        // Clearing the column above the pivot as well as below it makes back substitution
        // unnecessary: each row then yields its bit of v directly.
        for (int r = 0; r < 16; r++)
            if (r != rank && ((rows[r] >> c) & 1)) rows[r] ^= rows[rank];
        pivotCol[rank++] = c;
    }
    uint16_t v = 0;
    for (int r = 0; r < rank; r++)
        if ((rows[r] >> 16) & 1) v = uint16_t(v | (1u << pivotCol[r]));
    f[2] = uint8_t(v >> 8);
    f[3] = uint8_t(v);
}

// nfchans is written only on success, so callers set it beforehand.
std::vector<ULONG> BlockStarts(const Bytes& frame, int* nfchans)
{
    std::vector<ULONG> starts;
    Bytes padded = frame;  // the stages read past the frame's end into a pad
    padded.resize(frame.size() + a52::kReadPad);
    a52::BitReader bits;
    a52::Bsi bsi{};
    if (!a52::ParseSyncInfo(bits, padded.data(), ULONG(frame.size() / 2), bsi)) return starts;
    auto ab = std::make_unique<a52::Audblk>();
    auto coefs = std::make_unique<a52::Coefficients>();
    coefs->dither = 1;
    a52::Gains gains{};
    a52::ResetFrame(*ab);
    // A block's start is known only once the previous block's mantissas have been read, so the
    // coefficients are unpacked although their values are dropped.
    for (int blk = 0; blk < 6; blk++) {
        starts.push_back(bits.Position());
        if (!a52::ParseAudblk(bits, bsi, *ab, blk == 0) || !a52::UnpackCoefficients(bits, bsi, *ab, gains, 7, *coefs))
            return {};
    }
    *nfchans = bsi.nfchans;
    return starts;
}

Frames WithoutDither(const Frames& frames) { return RewriteBlockFlags(frames, 0); }
Frames WithShortBlocks(const Frames& frames, unsigned channels) { return RewriteBlockFlags(frames, channels); }

Frames RewriteBlockFlags(const Frames& frames, unsigned shortBlocks)
{
    Frames out;
    for (const Bytes& f : frames) {
        Bytes g = f;
        int nf = 0;
        const std::vector<ULONG> starts = BlockStarts(f, &nf);
        // A frame that does not parse has no starts and keeps its flags, but its CRCs are still
        // recomputed.
        for (size_t blk = 0; blk < starts.size(); blk++) {
            for (int ch = 0; ch < nf; ch++) {
                // A block opens with one blksw bit per channel, then one dithflag each. For two
                // channels and a start at bit 100, channel 1 has blksw at 101 and dithflag at 103.
                ULONG bit = starts[blk] + ULONG(nf + ch);  // dithflag
                g[bit / 8] = uint8_t(g[bit / 8] & ~(0x80u >> (bit % 8)));
                bit = starts[blk] + ULONG(ch);  // blksw
                // Bits are only ever set, so a block that was already short stays short whatever
                // the mask says.
                if (shortBlocks & (1u << ch)) g[bit / 8] = uint8_t(g[bit / 8] | (0x80u >> (bit % 8)));
            }
        }
        FixCrcs(g);
        out.push_back(g);
    }
    return out;
}

}  // namespace a52test
