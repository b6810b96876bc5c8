// tvsim play: a WAV file played through the audio driver from user mode.
#include "play.h"
#include "buildpaths.h"
#include "cardmodel.h"
#include "harness.h"
#include "machine.h"
#include "mmepeer.h"
#include "playcheck.h"
#include "verb.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using tvsim::kSinkRate;

// Win32 codes of the play path in words.
std::string Words(DWORD e)
{
    std::string text;
    switch (e) {
    case ERROR_INVALID_FUNCTION:
        text = "the card cannot open a stream of it";
        break;
    case ERROR_FILE_NOT_FOUND:
        text = "the machine has no Wave subdevice";
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
        text = "out of memory";
        break;
    case ERROR_INVALID_DATA:
        text = "the audio driver's answer is malformed";
        break;
    case ERROR_INVALID_PARAMETER:
        text = "the audio driver refused the format";
        break;
    case WAIT_TIMEOUT:
        text = "a buffer did not come back";
        break;
    default:
        text = "the audio driver failed";
        break;
    }
    return text + " (Windows error " + std::to_string(e) + ")";
}

// The largest WAV file played, refused naming its size before any work. The
// play reads it a block at a time as the peer plays it and checks the
// card's output a block at a time: neither is held in memory.
constexpr uintmax_t kLargestWav = uintmax_t(1) << 30;

// Rates that WAV files are made at: the driver is asked which of them it
// plays when it refuses a file's rate.
const ULONG kCommonRates[] = {8000,  11025, 12000, 16000, 22050, 24000,  32000,
                              44100, 48000, 64000, 88200, 96000, 176400, 192000};

// Whether the driver opens a stream of that format and the card takes it,
// on a handle of its own (a handle has one pin in its life): the card is
// asked as the stream leaves the stop state (paused, no buffer given).
DWORD TryFormat(const std::u16string& path, const tvmme::WavData& format)
{
    tvmme::WaveDevice wave;
    DWORD e = wave.Open(path);
    if (e == 0) e = wave.Handle().OpenPin();
    if (e == 0) e = wave.Acquire(format, false);
    if (e == 0) e = wave.Handle().Request(IOCTL_MMEXLAT_WAVE_SET_STATE, MMEXLAT_STREAM_PAUSE);
    if (e == 0) e = wave.Handle().ClosePin();
    wave.Close();
    return e;
}

// The speaker-mask positions by name, from bit 0.
// clang-format off
const char* const kSpeakers[] = {
    "front left",     "front right",      "front centre",    "low-frequency",
    "back left",      "back right",       "front left of centre", "front right of centre",
    "back centre",    "side left",        "side right",      "top centre",
    "top front left", "top front centre", "top front right", "top back left",
    "top back centre", "top back right"};
// clang-format on

// Why the driver refuses a format, in words ("" when it takes it after
// all): the rate, when the driver takes the channels and bits at the
// card's own rate (then with the rates it does take, asked of it); the
// speakers of the mask that the card has none for, each asked alone; or the
// channels and bits.
std::string WhyRefused(const std::u16string& path, const tvmme::WavData& wav)
{
    tvmme::WavData probe;
    probe.Channels = wav.Channels;
    probe.Bits = wav.Bits;
    probe.ChannelMask = wav.ChannelMask;
    probe.Rate = kSinkRate;
    if (TryFormat(path, probe) != 0) {
        std::string missing;
        for (ULONG bit = 0; bit < 32; ++bit) {
            const ULONG speaker = 1UL << bit;
            if ((wav.ChannelMask & speaker) == 0) continue;
            tvmme::WavData alone = probe;
            alone.Channels = 1;
            alone.ChannelMask = speaker;
            if (TryFormat(path, alone) == 0) continue;
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(speaker));
            missing += std::string(missing.empty() ? "" : ", ") + "the " +
                       (bit < std::size(kSpeakers) ? kSpeakers[bit] : "speaker of bit " + std::to_string(bit)) + " (" +
                       hex + ")";
        }
        if (!missing.empty()) return "the card has no speaker for " + missing;
        return "the audio driver does not play " + std::to_string(wav.Channels) + " channels of " +
               std::to_string(wav.Bits) + " bits" + (wav.ChannelMask ? " with that channel mask" : "");
    }
    if (TryFormat(path, wav) == 0) return "";
    std::string taken;
    for (ULONG rate : kCommonRates) {
        probe.Rate = rate;
        if (TryFormat(path, probe) == 0) taken += (taken.empty() ? "" : ", ") + std::to_string(rate);
    }
    return "the card does not play " + std::to_string(wav.Rate) + " Hz; it plays " + taken + " Hz";
}

// "tvsim: playing IN: WHY" (with the format after IN when given), one line
// whatever IN and WHY hold.
void FailPlaying(const std::string& in, const std::string& why, const std::string& format = "")
{
    tvsim::Failed("playing " + tvsim::Shown(in) + (format.empty() ? "" : " (" + format + ")") + ": " + why);
}

// The format in words; with the speaker mask, if any, when it may be why.
std::string Described(const tvmme::WavData& wav, bool mask = true)
{
    std::string text = std::to_string(wav.Channels) + (wav.Channels == 1 ? " channel, " : " channels, ") +
                       std::to_string(wav.Bits) + "-bit, " + std::to_string(wav.Rate) + " Hz";
    if (mask && wav.ChannelMask != 0) {
        char mask[32];
        std::snprintf(mask, sizeof mask, ", speaker mask 0x%lX", static_cast<unsigned long>(wav.ChannelMask));
        text += mask;
    }
    return text;
}

int Play(const tvsim::Verb& verb, const tvsim::Args& args)
{
    const std::vector<std::string>& files = args.operands;
    if (files.size() != 2) return tvsim::UsageError(verb);
    return tvsim::PlayFile(files[0], files[1], tvsim::PlayHooks(), args.Has("--realtime"));
}

}  // namespace

// Plays a WAV file on the default machine (a file of more than two channels
// on its variant with a six-channel sink); the card's sink, written into a
// scratch folder while the machine runs, is checked and becomes OUT. The
// machine runs on the discrete-event clock, or with realtime on real time.
int tvsim::PlayFile(const std::string& in, const std::string& out, const PlayHooks& hooks, bool realtime)
{
    tvmme::WavData wav;  // the format: the samples stay in the file
    tvsim::OutputFile output;
    if (int rc = tvsim::OpenInOut(in, out, kLargestWav, true, "WAV file", &output)) return rc;
    std::string why;
    tvmme::WavFile file;
    if (file.Open(in, &wav, &why) != 0) {
        return tvsim::Fail(in, why);
    }
    const ULONG bytes = file.DataBytes();
    if (bytes == 0) {
        return tvsim::Fail(in, "the data chunk is empty: nothing to play");
    }
    // Side surrounds without back ones (5.1 as decoders write it, 0x60F):
    // the sides play on the card's surround pair, as players do. The
    // channels keep their order while no speaker lies between the two pairs.
    const ULONG sides = 0x600, backs = 0x30, between = 0x1C0;
    const ULONG given = wav.ChannelMask;
    if ((given & sides) == sides && (given & (backs | between)) == 0) wav.ChannelMask = (given & ~sides) | backs;
    // Buffers of 50 ms, four in flight, two event requests pending.
    constexpr ULONG kBuffers = 4, kEvents = 2;
    const ULONG bufferBytes = tvsim::PlayBufferBytes(wav);
    if (bufferBytes == 0) {
        return tvsim::Fail(in, "format chunk: " + Described(wav) + " needs buffers past 4 GB");
    }
    const ULONG buffers = ULONG((ULONGLONG(bytes) + bufferBytes - 1) / bufferBytes);
    tvsim::Scratch scratch;
    if (!scratch.Make("play")) return 1;
    bool good = false;
    std::string fault;  // the card's output that could not be written
    tvmme::WaveReport report;
    // The file as played; its sound is found as its blocks are read.
    tvsim::WavSummary played;
    played.Format = wav;
    played.Frames = bytes / wav.BlockAlign();
    why.clear();
    {
        // More than two channels, or speakers beyond the front pair and
        // centre, need the card with the six-channel sink.
        const bool six = wav.Channels > 2 || (wav.ChannelMask & ~0x7UL) != 0;
        tvsim::Machine machine(std::string(tvsim::kMachinesDir) + (six ? "/default-6ch" : "/default"),
                               realtime ? tvsim::Clock::RealTime : tvsim::Clock::DiscreteEvent);
        if (!machine.Boot(&why) || !machine.StartAudioDriver(&why)) {
            tvsim::MachineFailed(machine.Name(), why);
        } else if (hooks.before && !hooks.before(scratch.Path().string(), &why)) {
            tvsim::Failed(why);
        } else {
            const std::u16string path = tvmme::FindSubdevice(u"Wave");
            tvmme::WaveDevice wave;
            // A rate that files are not made at is put to the driver before
            // the play's buffers are taken: they may be too large to take.
            const bool common =
                std::find(std::begin(kCommonRates), std::end(kCommonRates), wav.Rate) != std::end(kCommonRates);
            DWORD e = path.empty() ? DWORD(ERROR_FILE_NOT_FOUND) : common ? 0 : TryFormat(path, wav);
            if (e == 0) e = wave.Open(path);
            if (e == 0) {
                tvsim::Progress progress("playing " + tvsim::Shown(in), played.Frames, "frames");
                const ULONG block = wav.BlockAlign();
                wave.OnBuffer = [&progress, block](const tvmme::WaveReport& r) { progress(r.Bytes / block); };
                tvmme::WavData piece = wav;
                const tvmme::WaveDevice::Source source = [&](ULONG offset, BYTE* to, ULONG length) {
                    if (!file.ReadSamples(offset, to, length)) {
                        why = "reading its samples at byte " + std::to_string(offset) + " of " + std::to_string(bytes) +
                              ": " + std::strerror(errno);
                        return false;
                    }
                    piece.Samples.assign(to, to + length);
                    played.Heard = tvsim::Joined(played.Heard, tvsim::SoundOf(piece), offset / block);
                    return true;
                };
                e = wave.Play(wav, bytes, source, kBuffers, bufferBytes, kEvents, &report);
            }
            wave.Close();
            // The driver refuses a format it does not take, and the card one
            // whose speakers it lacks, or every one while it cannot write its
            // output: each is explained (not a failure for want of memory).
            if (why.empty() && e != 0) why = tvsim::CardOutputFault();
            if (why.empty() && !tvsim::MemoryRefused() && (e == ERROR_INVALID_PARAMETER || e == ERROR_INVALID_FUNCTION))
                why = WhyRefused(path, wav);
            if (e != 0) {
                FailPlaying(in, why.empty() ? Words(e) : why, Described(wav));
            } else if (!tvsim::CheckPlayed(bytes, buffers, report, &why)) {
                FailPlaying(in, why);
            } else {
                good = true;
            }
            // The cleanup runs whatever the play did; its failure is the
            // run's one line only when the play itself was good: after a
            // failed play the first cause stands alone.
            std::string cleanup;
            if (hooks.after && !hooks.after(&cleanup) && good) {
                tvsim::Failed(cleanup);
                good = false;
            }
        }
        fault = tvsim::CardOutputFault();
        machine.Shutdown();
    }
    if (!good) return 1;
    tvsim::WavSummary sink;
    const fs::path sinkPath = scratch.Sink();
    int rc = 1;
    // A write of the card's output that failed (a disk that filled as it
    // played) is the cause of what the output then lacks.
    if (!fault.empty()) {
        FailPlaying(in, fault);
    } else if (!tvsim::SummaryOfWavFile(sinkPath.string(), &sink, &why)) {
        FailPlaying(in, "the card's output does not read: " + why);
    } else if (!tvsim::CheckSink(played, sink, &why)) {
        FailPlaying(in, why);
    } else if (!output.Commit(sinkPath, &why)) {
        tvsim::Fail(out, why);
    } else {
        const tvsim::Sound& heard = sink.Heard;
        char peak[32], seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", double(heard.End - heard.First) / kSinkRate);
        std::snprintf(peak, sizeof peak, "%.1f dBFS", tvsim::FullScaleDb(heard.Peak));
        if (wav.ChannelMask != given) {
            char masks[64];
            std::snprintf(masks, sizeof masks, "speaker mask 0x%lX played as 0x%lX", static_cast<unsigned long>(given),
                          static_cast<unsigned long>(wav.ChannelMask));
            std::cout << tvsim::Shown(in) << ": " << masks << " (the side pair on the card's surround outputs)\n";
        }
        std::cout << "played " << tvsim::Shown(in) << ": " << played.Frames << " frames (" << Described(wav, false)
                  << ") in " << report.Buffers << (report.Buffers == 1 ? " buffer" : " buffers") << ", position "
                  << report.Position << " of " << bytes << " bytes\n"
                  << "wrote " << tvsim::Shown(out) << ": " << sink.Frames << " frames ("
                  << Described(sink.Format, false) << "), " << seconds << " s of sound, peak " << peak << "\n";
        rc = 0;
    }
    return rc;
}

int tvsim::SinkError()
{
    const tvcard::Card* card = tvcard::Card::Default();
    return card != nullptr ? card->GetAccount().SinkError : 0;
}

std::string tvsim::CardOutputFault()
{
    const tvcard::Card* card = tvcard::Card::Default();
    const int error = card != nullptr ? card->GetAccount().SinkError : 0;
    return error != 0 ? "the card's output cannot be written: " + tvsim::WhyCut(card->Description().Sink, error) : "";
}

double tvsim::FullScaleDb(double amplitude) { return amplitude > 0 ? 20 * std::log10(amplitude / 32768) : -INFINITY; }

namespace tvsim {
extern const Verb kPlay;  // listed in main.cpp
const Verb kPlay = {
    "play",
    "[--realtime] IN.wav OUT.wav",
    "plays a WAV file through the audio driver, writes what the card played",
    "Boots the default machine (for more than two channels its variant with a\n"
    "six-channel sink), plays IN.wav through the audio driver from user mode and\n"
    "writes what the card played (16-bit, 48000 Hz) to OUT.wav.\n"
    "\n"
    "IN.wav: 8- or 16-bit PCM (plain or WAVE_FORMAT_EXTENSIBLE), 1 to 6 channels\n"
    "(more than two, or speakers beyond the front pair and centre, on the\n"
    "six-channel variant; 5.1 with side surrounds, mask 0x60F, plays its sides\n"
    "on the surround pair), at 8000, 11025, 12000, 16000, 22050, 24000, 32000,\n"
    "44100, 48000, 88200 or 96000 Hz, at most 1 GB. A file written to a pipe\n"
    "(data length 0xFFFFFFFF) is read to its end. A file with an empty data\n"
    "chunk is refused: there is nothing to play.\n"
    "OUT.wav: written beside itself and put in place only when the play is\n"
    "checked (every buffer came back, the stream's position reached the end, and\n"
    "the card's output holds the file's length and its sound to the end); it may\n"
    "not be IN.wav, a folder or read-only, and must be writable (checked before\n"
    "the machine boots). A device or a FIFO (/dev/null, /dev/stdout) is written\n"
    "through, a symlink's target written and the link kept, a file with other\n"
    "hard links written in place.\n"
    "A silent IN.wav gives a silent OUT.wav and exit 0: what fails is silence\n"
    "where IN.wav had sound.\n"
    "\n"
    "Shows the frames played on standard error (on a terminal in one line, else a\n"
    "line at every tenth) and prints the frames, buffers and final position, then\n"
    "what OUT.wav holds. Exits 1 with one line on standard error naming the file\n"
    "and what is wrong.\n"
    "\n"
    "A buffer that does not come back within 20 s of the machine's time fails\n"
    "the play.\n" TVSIM_CLOCK_HELP,
    Play,
};
}  // namespace tvsim
