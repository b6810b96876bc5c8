/*
 * Judges a played file and the recording the card made of it, by comparing what the two contain.
 * SoundScan reduces samples to the first and last sounding frame and the peak; SoundOf runs it
 * over samples in memory, SoundOfWavFile over a file read in blocks, and the summaries add format
 * and frame count to that result. CheckSink compares two such summaries, while CheckPlayed looks
 * only at the counts the driver reported. The checks return false with a message in *why, and a
 * WAV file that ends early gets its cause from WhyCut.
 */
#include "playcheck.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace tvsim {

// A twentieth of a second of whole frames, at least one: 48000 Hz with 4-byte frames gives 2400 *
// 4 = 9600 bytes, and a rate below 20 still gives one frame. The product is taken in 64 bits, so a
// size beyond 32 bits is returned as 0 rather than wrapped.
ULONG PlayBufferBytes(const tvmme::WavData& wav)
{
    const ULONGLONG bytes = ULONGLONG(std::max<ULONG>(wav.Rate / 20, 1)) * wav.BlockAlign();
    return bytes <= 0xFFFFFFFF ? ULONG(bytes) : 0;
}

namespace {

// The sound of samples met a run at a time: the first and last that are not
// silent and the largest magnitude.
class SoundScan {
public:
    // Result divides by the channel count only after a sounding sample was met.
    explicit SoundScan(size_t channels) : m_channels(channels) {}
    template <typename Value>
    void Add(size_t count, Value value)
    {
        for (size_t i = 0; i < count; ++i) {
            const int v = value(i);
            if (v == 0) continue;
            // m_end is one past the last sounding sample, so 0 can only mean that none was met
            // yet.
            if (m_end == 0) m_first = m_at + i;
            m_end = m_at + i + 1;
            m_peak = std::max(m_peak, std::abs(v));
        }
        // Positions run on across calls, so a run must follow directly on the one before it.
        m_at += count;
    }
    // Of 8-bit (unsigned) or 16-bit (little-endian) samples.
    void AddBytes(const BYTE* p, size_t count, USHORT bits)
    {
        // Silence is 128 in 8-bit samples; scaling by 256 puts both widths on one peak scale (0
        // becomes -32768, 255 becomes 32512). The count is of samples, not bytes.
        if (bits == 8)
            Add(count, [p](size_t i) { return (int(p[i]) - 128) * 256; });
        else
            Add(count, [p](size_t i) { return int(SHORT(p[2 * i] | p[2 * i + 1] << 8)); });
    }
    // Turns sample positions into frames, End exclusive. In stereo, sounding samples 5 to 8 give
    // First = 5 / 2 = 2 and End = 8 / 2 + 1 = 5. Silence leaves the Sound as constructed.
    Sound Result() const
    {
        Sound s;
        if (m_end == 0) return s;
        s.First = ULONG(m_first / m_channels);
        s.End = ULONG((m_end - 1) / m_channels + 1);
        s.Peak = m_peak;
        return s;
    }

private:
    const size_t m_channels;
    ULONGLONG m_at = 0, m_first = 0, m_end = 0;
    int m_peak = 0;
};

ULONG Le32(const BYTE* p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }

}  // namespace

// The recorded write error wins, since the disk may have changed since; without one, the disk's
// free space and then the process's file size limit are looked at as they are now. If neither
// explains it, the message says only that the file was cut.
std::string WhyCut(const std::string& path, int writeError)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path folder = fs::absolute(fs::path(path), ec).parent_path();
    const fs::path temp = fs::temp_directory_path(ec);
    const std::string t = ec ? std::string() : temp.lexically_normal().string();
    const std::string f = folder.lexically_normal().string();
    // The match must end at a folder boundary: /tmp covers /tmp/run but not /tmpfiles.
    const bool inTemp =
        !t.empty() && f.compare(0, t.size(), t) == 0 && (f.size() == t.size() || t.back() == '/' || f[t.size()] == '/');
    const std::string disk = inTemp ? "TMPDIR (" + t + ")" : f;
    // Large-file calls: a long play's output passes 2 GiB.
    struct statvfs64 vfs;
    struct rlimit64 limit;
    struct stat64 st;
    if (writeError != 0) return disk + ": " + (writeError == EFBIG ? path + ": " : "") + std::strerror(writeError);
    if (statvfs64(f.c_str(), &vfs) == 0 && vfs.f_bavail == 0) return disk + ": " + std::strerror(ENOSPC);
    if (getrlimit64(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM64_INFINITY && stat64(path.c_str(), &st) == 0 &&
        rlim64_t(st.st_size) >= limit.rlim_cur)
        return disk + ": " + path + ": " + std::strerror(EFBIG);
    return disk + ": " + path + " was cut";
}

Sound SoundOf(const tvmme::WavData& wav)
{
    SoundScan scan(wav.Channels);
    if (wav.BlockAlign() != 0) scan.AddBytes(wav.Samples.data(), size_t(wav.Frames()) * wav.Channels, wav.Bits);
    return scan.Result();
}

bool SoundOfWavFile(const std::string& path, Sound* sound, std::string* why, int writeError)
{
    // Large-file calls: a long play's output passes 2 GiB in this 32-bit process.
    FILE* f = fopen64(path.c_str(), "rb");
    if (f == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    // The chunks up to the data chunk's header, parsed as a file whose data
    // chunk is empty; the samples are then read a block at a time.
    std::vector<BYTE> head(12);
    bool ok = std::fread(head.data(), 1, 12, f) == 12;
    ULONGLONG data = 0;
    for (BYTE chunk[8]; ok && (ok = std::fread(chunk, 1, 8, f) == 8);) {
        const ULONG length = Le32(chunk + 4);
        head.insert(head.end(), chunk, chunk + 4);
        // The length goes in as zero and is filled in only for chunks before the data chunk, so
        // ParseWav sees a data chunk that agrees with the missing samples.
        head.insert(head.end(), 4, 0);
        if (std::memcmp(chunk, "data", 4) == 0) {
            data = length;
            break;
        }
        const size_t body = length + (length & 1);
        // Tested before head grows, so the header held in memory stays within the limit.
        ok = body <= kLargestWavHeader && head.size() + body <= kLargestWavHeader;
        if (ok) {
            std::copy(chunk + 4, chunk + 8, head.end() - 4);
            head.resize(head.size() + body);
            ok = std::fread(head.data() + head.size() - body, 1, body, f) == body;
        }
    }
    tvmme::WavData format;
    if (!ok) {
        *why = "not a WAV file: it ends before its data chunk, or its header is larger than " +
               std::to_string(kLargestWavHeader) + " bytes";
    } else if (tvmme::ParseWav(head.data(), head.size(), &format, why) == 0) {
        // A length of 0xFFFFFFFF (a writer to a pipe): the samples run to the end.
        const size_t frame = format.BlockAlign();
        // A whole number of frames, so that no frame is split between two reads.
        std::vector<BYTE> block(frame * 65536);
        SoundScan scan(format.Channels);
        const bool toTheEnd = data == 0xFFFFFFFF;
        const ULONGLONG claimed = data / frame;
        while (data >= frame) {
            // Bytes after the last whole frame are neither read nor counted as missing.
            const size_t want = size_t(std::min<ULONGLONG>(data / frame * frame, block.size()));
            const size_t got = std::fread(block.data(), 1, want, f) / frame * frame;
            scan.AddBytes(block.data(), got / (format.Bits / 8), format.Bits);
            data -= got;
            if (got < want) break;
        }
        ok = std::ferror(f) == 0;
        // A short read is either a read error or the file's end; only the latter is a cut. With
        // 1000 frames claimed and 600 still unread, the message names frame 400. *sound is set in
        // both cases, from what was read.
        if (!ok) {
            *why = std::strerror(errno);
        } else if (!toTheEnd && data >= frame) {
            // The file ends inside its data chunk: cut as it was written.
            ok = false;
            *why = WhyCut(path, writeError) + " (the file ends at frame " + std::to_string(claimed - data / frame) +
                   " of the " + std::to_string(claimed) + " its header counts)";
        }
        *sound = scan.Result();
    } else {
        ok = false;
    }
    std::fclose(f);
    return ok;
}

// Blocks must be joined in ascending order, because End is simply replaced. Sound 10 to 20 joined
// with a block sounding 3 to 8 at 100 becomes 10 to 108, the gap included; a silent block changes
// nothing.
Sound Joined(Sound sound, const Sound& block, ULONG at)
{
    if (block.End == block.First) return sound;
    if (sound.End == sound.First) sound.First = at + block.First;
    sound.End = at + block.End;
    sound.Peak = std::max(sound.Peak, block.Peak);
    return sound;
}

WavSummary SummaryOf(const tvmme::WavData& wav)
{
    WavSummary summary;
    summary.Format = wav;
    summary.Format.Samples.clear();
    summary.Frames = wav.Frames();
    summary.Heard = SoundOf(wav);
    return summary;
}

// The scan runs first, so a cut file fails with its cause. On failure the summary may be partly
// filled.
bool SummaryOfWavFile(const std::string& path, WavSummary* summary, std::string* why, int writeError)
{
    tvmme::WavFile file;
    if (!SoundOfWavFile(path, &summary->Heard, why, writeError) || file.Open(path, &summary->Format, why) != 0)
        return false;
    summary->Frames = file.DataBytes() / summary->Format.BlockAlign();
    return true;
}

// The position is judged only once all buffers and bytes came back in order; it may lie beyond the
// bytes, but not short of them.
bool CheckPlayed(ULONG bytes, ULONG buffers, const tvmme::WaveReport& r, std::string* why)
{
    why->clear();
    if (r.Buffers != buffers || r.Bytes != bytes || !r.InOrder)
        *why = std::to_string(r.Buffers) + " of " + std::to_string(buffers) + " buffers came back (" +
               std::to_string(r.Bytes) + " of " + std::to_string(bytes) + " bytes" +
               (r.InOrder ? ")" : ", out of order)");
    else if (!r.PositionsInOrder || r.Position < bytes)
        *why = "the stream's position stopped at byte " + std::to_string(r.Position) + " of " + std::to_string(bytes) +
               (r.PositionsInOrder ? "" : " or went back");
    return why->empty();
}

// Only the first mismatch is reported, so the order matters: lengths mean nothing at a wrong rate,
// and the sounding part is compared only when the total length fits.
bool CheckSink(const WavSummary& in, const WavSummary& sink, std::string* why)
{
    why->clear();
    const Sound& played = in.Heard;
    const Sound& heard = sink.Heard;
    const double ratio = double(kSinkRate) / in.Format.Rate;
    // The file's frames are converted to the sink's rate before comparing: at half that rate, 1000
    // frames count as 2000.
    const double length = in.Frames * ratio, sounding = (played.End - played.First) * ratio;
    const std::string at = " (at " + std::to_string(kSinkRate) + " Hz)";
    if (sink.Format.Rate != kSinkRate)
        *why =
            "the card's output runs at " + std::to_string(sink.Format.Rate) + " Hz, not " + std::to_string(kSinkRate);
    else if (double(sink.Frames) + kSinkSlackFrames < length)
        *why = "the card's output holds " + std::to_string(sink.Frames) + " frames, the file " +
               std::to_string(ULONG(length)) + at;
    else if (double(sink.Frames) > length + kSinkSlackFrames)
        *why = "the card's output holds " + std::to_string(sink.Frames) + " frames, the file " +
               std::to_string(ULONG(length)) + at + ": the card played silence where data came late";
    else if (played.End > played.First && heard.End == heard.First)
        *why = "the card's output is silent, the file sounds for " + std::to_string(ULONG(sounding)) + " frames" + at;
    else if (double(heard.End - heard.First) + kSinkSlackFrames < sounding)
        *why = "the card's output sounds for " + std::to_string(heard.End - heard.First) + " frames, the file for " +
               std::to_string(ULONG(sounding)) + at + ": its end is missing";
    return why->empty();
}

}  // namespace tvsim
