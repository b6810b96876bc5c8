// What `tvsim play` plans and checks: its buffers, the driver's account of
// the stream, then what the card wrote against what was played.
#pragma once

#include <string>

#include "mmepeer.h"

namespace tvsim {

// The card's output rate.
constexpr ULONG kSinkRate = 48000;
// How much shorter than the file the card's output may sound, in frames of
// the output: the stream stops within two card periods of its last buffer
// (a converted stream may lose what its converter still holds then), and
// the converter's filter smears each end by a few dozen frames.
constexpr ULONG kSinkSlackFrames = 2 * 480 + 64;

// The bytes of one of play's buffers: 50 ms of whole frames, at least one;
// 0 when a buffer of the format would not fit in 32 bits (a file the WAV
// reader lets through never asks for that).
ULONG PlayBufferBytes(const tvmme::WavData& wav);

// Where the sound of a WAV file lies: the first frame that is not silent,
// one past the last (First == End when every frame is silent), and the
// largest magnitude on the 16-bit scale.
struct Sound {
    ULONG First = 0, End = 0;
    int Peak = 0;
};
Sound SoundOf(const tvmme::WavData& wav);
// The same of a WAV file, read a block at a time (never whole: a long play's
// output runs to gigabytes), its header chunks at most kLargestWavHeader
// bytes; false with the reason when it does not read as a WAV file or ends
// inside its data chunk (cut as it was written: the reason names its disk,
// as TMPDIR when it lies in the temporary folder, and writeError, the
// error its writer met, or when that is 0 what the disk says now).
constexpr size_t kLargestWavHeader = 1 << 20;
bool SoundOfWavFile(const std::string& path, Sound* sound, std::string* why, int writeError = 0);

// Why the file `path` was cut as it was written: its disk named (as TMPDIR
// when the file lies in the temporary folder) with writeError, the error
// its writer met, or, when that is 0, what the disk says now: full, or the
// file at the process's size limit. (A disk full as the file was written
// may have room again by now.)
std::string WhyCut(const std::string& path, int writeError);

// The sound of samples that come a block at a time: `sound` of those before
// and the sound of a block that starts at frame `at`.
Sound Joined(Sound sound, const Sound& block, ULONG at);

// What the checks know of a WAV file: its format (Samples empty), its
// length in frames and where its sound lies.
struct WavSummary {
    tvmme::WavData Format;
    ULONG Frames = 0;
    Sound Heard;
};
// Of samples in memory.
WavSummary SummaryOf(const tvmme::WavData& wav);
// Of a WAV file read a block at a time (SoundOfWavFile, whose reasons come
// first), its header checked as ReadWav checks it; false with the reason.
bool SummaryOfWavFile(const std::string& path, WavSummary* summary, std::string* why, int writeError = 0);

// Every one of `buffers` buffers came back with its event record, in order
// and whole, and the stream's position reached the end of the file's
// `bytes` bytes of samples; false with the reason otherwise.
bool CheckPlayed(ULONG bytes, ULONG buffers, const tvmme::WaveReport& report, std::string* why);

// The card's output holds the file: at the output rate, as long as the file
// (within kSinkSlackFrames: an output that is longer holds silence the card
// played where data came late), sounding at least as long as the file, and
// not silent where the file is not; false with the reason otherwise.
bool CheckSink(const WavSummary& in, const WavSummary& sink, std::string* why);

}  // namespace tvsim
