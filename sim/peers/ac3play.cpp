// AC-3 player of the simulated machine's command line.
#include "ac3play.h"

#include "ac3dec.h"
#include "ac3tables.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tvpeers {
namespace {

// RIFF/WAVE header with a WAVE_FORMAT_EXTENSIBLE format chunk, little-endian.
#pragma pack(push, 1)
struct WavHeader {
    char riff[4];
    uint32_t riffSize;
    char wave[4];
    char fmt[4];
    uint32_t fmtSize;    // 40
    uint16_t formatTag;  // 0xFFFE, extensible
    uint16_t channels;
    uint32_t sampleRate;
    uint32_t byteRate;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
    uint16_t extSize;  // 22
    uint16_t validBits;
    uint32_t channelMask;
    uint8_t subFormat[16];  // KSDATAFORMAT_SUBTYPE_PCM
    char data[4];
    uint32_t dataSize;
};
#pragma pack(pop)
static_assert(sizeof(WavHeader) == 68, "WAV header with an extensible format chunk");

const uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The most PCM one WAV file holds after this header: its RIFF length is a
// 32-bit word.
constexpr uint64_t kLargestPcm = 0xFFFFFFFFULL - sizeof(WavHeader);

WavHeader MakeHeader(unsigned channels, uint32_t rate, uint32_t dataBytes)
{
    WavHeader h;
    std::memset(&h, 0, sizeof(h));
    std::memcpy(h.riff, "RIFF", 4);
    std::memcpy(h.wave, "WAVE", 4);
    std::memcpy(h.fmt, "fmt ", 4);
    std::memcpy(h.data, "data", 4);
    // The file is written on a little-endian host; fields are stored as is.
    h.riffSize = uint32_t(sizeof(WavHeader) - 8 + dataBytes);
    h.fmtSize = 40;
    h.formatTag = 0xFFFE;
    h.channels = uint16_t(channels);
    h.sampleRate = rate;
    h.blockAlign = uint16_t(channels * 2);
    h.byteRate = rate * h.blockAlign;
    h.bitsPerSample = 16;
    h.extSize = 22;
    h.validBits = 16;
    h.channelMask = channels == 2 ? 0x3u : 0x3Fu;  // FL FR / FL FR FC LFE BL BR
    std::memcpy(h.subFormat, kPcmSubFormat, 16);
    h.dataSize = dataBytes;
    return h;
}

struct DecoderDeleter {
    void operator()(IAC3Dec* d) const { IAC3Dec::DestroyObj(d); }
};

// The frame size in bytes from a syncframe's first five bytes, 0 if invalid.
size_t FrameBytes(const uint8_t* p)
{
    if (p[0] != 0x0B || p[1] != 0x77) return 0;
    unsigned fscod = p[4] >> 6, code = p[4] & 63;
    if (fscod == 3 || code > 37) return 0;
    return size_t(a52::tab::framesizetable[fscod][code]) * 2;
}

// The length of the syncframe at pos when the data holds it whole, else 0:
// the decode passes over that byte.
size_t WholeFrameAt(const std::vector<uint8_t>& data, size_t pos)
{
    const size_t n = FrameBytes(&data[pos]);
    return n != 0 && n <= data.size() - pos ? n : 0;
}

// The sample rate a syncframe's header gives (fscod), from its first five
// bytes.
uint32_t FrameRate(const uint8_t* p)
{
    static const uint32_t kRates[3] = {48000, 44100, 32000};
    return kRates[p[4] >> 6];
}

// Where the first syncframe starts, which fixes the output's layout
// (*result's channels) and, until a frame decodes, its rate; false when
// there is none.
bool FirstFrame(const std::vector<uint8_t>& data, size_t* first, Ac3PlayResult* result)
{
    *first = 0;
    while (*first + 7 <= data.size() && FrameBytes(&data[*first]) == 0) ++*first;
    if (*first + 7 > data.size()) return false;
    result->sampleRate = FrameRate(&data[*first]);
    const int acmod = data[*first + 6] >> 5;
    result->channels = acmod == 1 || acmod == 2 ? 2 : 6;
    return true;
}

}  // namespace

bool DecodeAc3Data(const std::vector<uint8_t>& data, const std::string& name, Ac3PlayResult* result, std::string* error,
                   const std::function<bool(const int16_t* pcm, size_t samples)>& pcmOut,
                   const std::function<void(size_t done, size_t total)>& progress, bool oneRate)
{
    Ac3PlayResult res;
    size_t first = 0;
    if (!FirstFrame(data, &first, &res)) {
        *error = name + ": holds no AC-3 syncframe";
        return false;
    }

    IAC3Dec* raw = nullptr;
    if (IAC3Dec::CreateObj(&raw) != S_OK) {
        *error = name + ": out of memory for the decoder";
        return false;
    }
    std::unique_ptr<IAC3Dec, DecoderDeleter> dec(raw);
    AC3_USER_T u;
    if (dec->init_ac3(&u) != S_OK) {
        *error = name + ": the decoder does not initialize";
        return false;
    }
    // The AC-3 client's layout: L, R, C, LFE, Ls, Rs.
    static const LONG kMap[6] = {0, 2, 1, 4, 5, 3};
    std::memcpy(u.chan_map, kMap, sizeof(kMap));
    std::memcpy(u.pl_chan_map, kMap, sizeof(kMap));
    u.out_chans = LONG(res.channels);
    u.out_mode = res.channels == 2 ? 2 : 7;
    u.lfe_out = res.channels == 6;
    u.pl_enable = 0;
    if (dec->ac3_set_property(&u) != S_OK) {
        *error = name + ": the decoder refuses its configuration";
        return false;
    }

    std::vector<int16_t> pcm(size_t(a52::kFrameSamples) * res.channels);
    std::vector<uint8_t> frame;
    // The rate of the first frame that decodes is the PCM's: a frame in
    // error gives only muted blocks, whatever its header says.
    bool rateKnown = false;
    // Bytes before the first frame are skipped as well.
    res.skipped = first > 0 ? 1 : 0;
    res.skippedBytes = first;
    size_t pos = first;
    bool skipping = false;
    bool ok = true;
    while (ok && pos + 7 <= data.size()) {
        const size_t n = WholeFrameAt(data, pos);
        if (n == 0) {
            if (!skipping) res.skipped++;
            skipping = true;
            pos++;
            res.skippedBytes++;
            continue;
        }
        skipping = false;
        frame.assign(data.begin() + long(pos), data.begin() + long(pos + n));
        dec->ac3_decode(frame.data(), ULONG(frame.size()), pcm.data());
        AC3_FRAME_REPORT rep = {};
        IAC3Dec::GetFrameReport(dec.get(), &rep);
        if (rep.blocks_decoded == 0)
            res.inError++;
        else if (rep.blocks_decoded < a52::kBlocks)
            res.partlyMuted++;
        else
            res.clean++;
        const uint32_t rate = FrameRate(&data[pos]);  // the frame's copy is the decoder's to turn
        if (rep.blocks_decoded != 0 && !rateKnown) {
            res.sampleRate = rate;
            rateKnown = true;
        } else if (rep.blocks_decoded != 0 && rate != res.sampleRate && oneRate) {
            // PCM of one rate cannot hold it: written under the first rate
            // its frames would play at the wrong pitch and length.
            *error = name + ": frame " + std::to_string(res.frames) + " (at byte " + std::to_string(pos) + ") is " +
                     std::to_string(rate) + " Hz, the frames decoded before it " + std::to_string(res.sampleRate) +
                     " Hz: the stream's rate changes, and a WAV file holds one";
            if (result) *result = res;
            return false;
        }
        if (!res.sounds) res.sounds = std::any_of(pcm.begin(), pcm.end(), [](int16_t v) { return v != 0; });
        if (pcmOut) ok = pcmOut(pcm.data(), pcm.size());
        res.frames++;
        pos += n;
        if (progress) progress(pos, data.size());
    }
    if (pos < data.size() && !skipping) res.skipped++;
    res.skippedBytes += ULONG(data.size() - pos);
    if (result) *result = res;
    return ok;
}

bool DecodeAc3File(const std::string& in, const std::string& out, Ac3PlayResult* result, std::string* error,
                   const std::function<void(size_t done, size_t total)>& progress, uint64_t maxBytes)
{
    // Read whole, never past maxBytes: a file that grows as it is read
    // (a writer still at work) held the process's memory without end.
    std::vector<uint8_t> data;
    FILE* f = std::fopen(in.c_str(), "rb");
    if (f == nullptr) {
        *error = in + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    uint8_t buf[65536];
    size_t n = 0;
    while (data.size() <= maxBytes && (n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        data.insert(data.end(), buf, buf + std::min<uint64_t>(n, maxBytes + 1 - data.size()));
    const int unread = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (data.size() > maxBytes) {
        *error = in + ": holds more than " + std::to_string(maxBytes) + " bytes, the most read of an AC-3 file";
        return false;
    }
    if (unread != 0) {
        *error = in + ": cannot be read to its end: " + std::strerror(unread);
        return false;
    }
    // The PCM's length is known before the decode: each frame the decode
    // takes gives a block of samples. More than one WAV file holds is refused
    // before any work.
    Ac3PlayResult res;
    size_t first = 0;
    if (FirstFrame(data, &first, &res)) {
        uint64_t frames = 0;
        for (size_t pos = first; pos + 7 <= data.size();) {
            const size_t n = WholeFrameAt(data, pos);
            frames += n != 0;
            pos += n != 0 ? n : 1;
        }
        const uint64_t bytes = frames * a52::kFrameSamples * res.channels * sizeof(int16_t);
        if (bytes > kLargestPcm) {
            *error = in + ": its " + std::to_string(frames) + " frames decode to " + std::to_string(bytes) +
                     " bytes of PCM (" + std::to_string(frames * a52::kFrameSamples / res.sampleRate) + " s of " +
                     std::to_string(res.channels) + " channels at " + std::to_string(res.sampleRate) +
                     " Hz), more than the " + std::to_string(kLargestPcm) + " a WAV file holds";
            return false;
        }
    }
    // The layout and rate of the header come from the first frame, known
    // once the decode has begun: the header is written last. Large-file
    // calls: the PCM may pass 2 GiB in this 32-bit process.
    FILE* o = fopen64(out.c_str(), "wb");
    if (!o) {
        *error = out + ": cannot be written: " + std::strerror(errno);
        return false;
    }
    WavHeader header = MakeHeader(2, 48000, 0);
    bool ok = std::fwrite(&header, sizeof(header), 1, o) == 1;
    int failure = ok ? 0 : errno;  // the system's reason for the first failed write
    uint64_t dataBytes = 0;
    const auto write = [&](const int16_t* pcm, size_t samples) {
        dataBytes += samples * sizeof(int16_t);
        ok = std::fwrite(pcm, sizeof(int16_t), samples, o) == samples;
        if (!ok && failure == 0) failure = errno;
        return ok;
    };
    if (ok && !DecodeAc3Data(data, in, &res, error, write, progress, true) && ok) {
        std::fclose(o);
        return false;  // the file's fault, said
    }
    if (ok && dataBytes > kLargestPcm) {
        ok = false;
        failure = EFBIG;  // more than a WAV file holds
    }
    if (ok) {
        header = MakeHeader(res.channels, uint32_t(res.sampleRate), uint32_t(dataBytes));
        ok = fseeko64(o, 0, SEEK_SET) == 0 && std::fwrite(&header, sizeof(header), 1, o) == 1;
        if (!ok) failure = errno;
    }
    if (std::fclose(o) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (!ok) {
        *error = out + ": cannot be written" + (failure != 0 ? std::string(": ") + std::strerror(failure) : "");
        return false;
    }
    if (result) *result = res;
    return true;
}

std::string Unplayable(const Ac3PlayResult& r)
{
    // A frame muted in part is not one decoded: a file of them only is damaged.
    if (r.clean != 0) return "";
    return "no frame decodes cleanly (" + std::to_string(r.partlyMuted) + " partly muted, " +
           std::to_string(r.inError) + " in error)";
}

}  // namespace tvpeers
