// tvsim play: a WAV file played through the audio driver from user mode.
#include "play.h"
#include "files.h"
#include "machine.h"
#include "mmepeer.h"
#include "playcheck.h"
#include "verb.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using tvsim::kSinkRate;

// The card converts other rates with a converter that may, under emulation,
// take longer than the time it converts; on the real-time clock the card
// would then catch up in long periods and play silence for data the driver
// had not been asked for yet. A play therefore runs on the virtual clock,
// moved on here one card period at a time and never faster than real time:
// the driver and the user-mode peer get at least the real time they would
// have, and the card's own work slows the clock instead of outrunning them.
class ClockPump {
public:
    ClockPump() : m_threaded(!TvKeSetManualClock(TRUE)), m_thread([this] { Run(); }) {}
    ~ClockPump()
    {
        m_stop = true;
        m_thread.join();
        if (m_threaded) TvKeSetManualClock(FALSE);
    }
    ClockPump(const ClockPump&) = delete;
    ClockPump& operator=(const ClockPump&) = delete;

private:
    static constexpr ULONGLONG kPeriod = 100000;  // 10 ms in 100 ns units
    void Run()
    {
        while (!m_stop) {
            TvKeAdvanceClock(kPeriod);
            TvExRunWorkItems();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    const bool m_threaded;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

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

// OUT is written as a file beside it that is renamed over it once the play
// is checked: a failed or interrupted play leaves OUT as it was, and a path
// that cannot be written is found before the play.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile()
    {
        if (!m_temp.empty()) ::unlink(m_temp.c_str());
    }

    bool Open(const std::string& in, const std::string& out, std::string* why)
    {
        *why = tvsim::Unwritable(in, out);
        if (!why->empty()) return false;
        const fs::path path(out);
        const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
        std::string leaf = ".";
        leaf += path.filename().string();
        leaf += ".tvsim-XXXXXX";
        std::string temp = (dir / leaf).string();
        const int fd = ::mkstemp(&temp[0]);
        if (fd < 0) {
            *why = std::string("cannot be written: ") + std::strerror(errno);
            return false;
        }
        ::close(fd);
        m_temp = temp;
        m_out = out;
        return true;
    }
    const std::string& Temp() const { return m_temp; }

    // Copies the file into place; false with the reason.
    bool Commit(const fs::path& from, std::string* why)
    {
        std::error_code ec;
        fs::copy_file(from, m_temp, fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::rename(m_temp, m_out, ec);
        if (ec) {
            *why = ec.message();
            return false;
        }
        m_temp.clear();
        return true;
    }

private:
    std::string m_temp;
    std::string m_out;
};

// Ctrl-C, a hang-up or a termination while the machine runs: the scratch
// folder and OUT's file beside it are removed before the process ends with
// 128 + the signal's number. The signals are blocked in the thread that
// makes this (before the machine starts its threads, which inherit the
// mask) and taken by a thread of their own, which may remove files safely.
class InterruptCleanup {
public:
    InterruptCleanup(fs::path scratch, std::string temp)
    {
        State& s = Shared();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.scratch = std::move(scratch);
            s.temp = std::move(temp);
        }
        sigset_t set = Signals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        static std::once_flag started;
        std::call_once(started, [] { std::thread(Watch).detach(); });
    }
    // The paths are the owner's again (a signal from now on removes nothing).
    ~InterruptCleanup()
    {
        State& s = Shared();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.scratch.clear();
        s.temp.clear();
    }
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;

private:
    struct State {
        std::mutex mutex;
        fs::path scratch;
        std::string temp;
    };
    static State& Shared()
    {
        static State* s = new State;  // the watcher may outlive main's objects
        return *s;
    }
    static sigset_t Signals()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        return set;
    }
    static void Watch()
    {
        sigset_t set = Signals();
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {}
        State& s = Shared();
        s.mutex.lock();  // held to the end: the owner cannot take the paths back
        std::error_code ec;
        if (!s.scratch.empty()) fs::remove_all(s.scratch, ec);
        if (!s.temp.empty()) ::unlink(s.temp.c_str());
        // A progress line on a terminal is ended first.
        std::fprintf(stderr, "%stvsim: interrupted\n", ::isatty(STDERR_FILENO) ? "\n" : "");
        std::_Exit(128 + signal);
    }
};

// Frames played against the file's: on a terminal one line rewritten in
// place, otherwise a plain line at every tenth.
class Progress {
public:
    Progress(std::string in, ULONG frames, ULONG blockAlign)
        : m_in(std::move(in)),
          m_frames(frames),
          m_block(blockAlign),
          m_terminal(::isatty(STDERR_FILENO) != 0)
    {}
    ~Progress()
    {
        if (m_terminal && m_shown) std::cerr << "\n";
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void operator()(const tvmme::WaveReport& r)
    {
        const ULONG frames = r.Bytes / m_block;
        const ULONG tenths = m_frames ? ULONG(ULONGLONG(frames) * 10 / m_frames) : 10;
        if (!m_terminal && tenths == m_tenths) return;
        m_tenths = tenths;
        m_shown = true;
        std::cerr << (m_terminal ? "\r" : "") << "playing " << m_in << ": " << frames << " of " << m_frames
                  << " frames (" << (m_frames ? ULONGLONG(frames) * 100 / m_frames : 100) << "%)"
                  << (m_terminal ? "" : "\n") << std::flush;
    }

private:
    const std::string m_in;
    const ULONG m_frames, m_block;
    const bool m_terminal;
    ULONG m_tenths = 0;
    bool m_shown = false;
};

// Rates that WAV files are made at: the driver is asked which of them it
// plays when it refuses a file's rate.
const ULONG kCommonRates[] = {8000,  11025, 12000, 16000, 22050, 24000,  32000,
                              44100, 48000, 64000, 88200, 96000, 176400, 192000};

// Whether the driver opens a stream of that format, on a handle of its own
// (a handle has one pin in its life).
DWORD TryFormat(const std::u16string& path, const tvmme::WavData& format)
{
    tvmme::WaveDevice wave;
    DWORD e = wave.Open(path);
    if (e == 0) e = wave.Handle().OpenPin();
    if (e == 0) e = wave.Acquire(format, false);
    wave.Close();
    return e;
}

// Why the driver refuses a format, in words: the rate, when the driver takes
// the channels and bits at the card's own rate (then with the rates it does
// take, asked of it), or the channels and bits.
std::string WhyRefused(const std::u16string& path, const tvmme::WavData& wav)
{
    tvmme::WavData probe;
    probe.Channels = wav.Channels;
    probe.Bits = wav.Bits;
    probe.ChannelMask = wav.ChannelMask;
    probe.Rate = kSinkRate;
    if (TryFormat(path, probe) != 0)
        return "the audio driver does not play " + std::to_string(wav.Channels) + " channels of " +
               std::to_string(wav.Bits) + " bits" + (wav.ChannelMask ? " with that channel mask" : "");
    std::string taken;
    for (ULONG rate : kCommonRates) {
        probe.Rate = rate;
        if (TryFormat(path, probe) == 0) taken += (taken.empty() ? "" : ", ") + std::to_string(rate);
    }
    return "the card does not play " + std::to_string(wav.Rate) + " Hz; it plays " + taken + " Hz";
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

int Play(const tvsim::Verb& verb, const std::vector<std::string>& args)
{
    if (args.size() != 2) return tvsim::UsageError(verb);
    return tvsim::PlayFile(args[0], args[1], tvsim::PlayHooks());
}

}  // namespace

// Plays a WAV file on the default machine (a file of more than two channels
// on its variant with a six-channel sink); the card's sink, written into a
// scratch folder while the machine runs, is checked and becomes OUT.
int tvsim::PlayFile(const std::string& in, const std::string& out, const PlayHooks& hooks)
{
    tvmme::WavData wav;
    std::string why;
    if (tvmme::ReadWav(in, &wav, &why) != 0) {
        std::cerr << "tvsim: " << in << ": " << why << "\n";
        return 1;
    }
    if (wav.Samples.empty()) {
        std::cerr << "tvsim: " << in << ": the data chunk is empty: nothing to play\n";
        return 1;
    }
    OutputFile output;
    if (!output.Open(in, out, &why)) {
        std::cerr << "tvsim: " << out << ": " << why << "\n";
        return 1;
    }
    // Buffers of 50 ms, four in flight, two event requests pending.
    constexpr ULONG kBuffers = 4, kEvents = 2;
    const ULONG bufferBytes = tvsim::PlayBufferBytes(wav);
    if (bufferBytes == 0) {
        std::cerr << "tvsim: " << in << ": format chunk: " << Described(wav) << " needs buffers past 4 GB\n";
        return 1;
    }
    const ULONG buffers = ULONG((wav.Samples.size() + bufferBytes - 1) / bufferBytes);
    std::error_code ec;
    const fs::path scratch = fs::temp_directory_path(ec) / ("tvsim-play-" + std::to_string(::getpid()));
    fs::create_directories(scratch, ec);
    if (ec) {
        std::cerr << "tvsim: cannot make a scratch folder " << scratch.string() << ": " << ec.message() << "\n";
        return 1;
    }
    // The scratch folder goes however the play ends.
    const std::unique_ptr<const fs::path, void (*)(const fs::path*)> removeScratch(&scratch, [](const fs::path* p) {
        std::error_code ignored;
        fs::remove_all(*p, ignored);
    });
    InterruptCleanup cleanup(scratch, output.Temp());
    ::setenv("TVSIM_OUTPUT", scratch.c_str(), 1);
    bool played = false;
    tvmme::WaveReport report;
    why.clear();
    {
        // More than two channels, or speakers beyond the front pair and
        // centre, need the card with the six-channel sink.
        const bool six = wav.Channels > 2 || (wav.ChannelMask & ~0x7UL) != 0;
        tvsim::Machine machine(std::string(TV_MACHINES_DIR) + (six ? "/default-6ch" : "/default"));
        if (!machine.Boot(&why) || !machine.StartAudioDriver(&why)) {
            std::cerr << "tvsim: machine " << machine.Name() << ": " << why << "\n";
        } else if (hooks.before && !hooks.before(scratch.string(), &why)) {
            std::cerr << "tvsim: " << why << "\n";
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
                ClockPump pump;
                Progress progress(in, wav.Frames(), wav.BlockAlign());
                wave.OnBuffer = [&progress](const tvmme::WaveReport& r) { progress(r); };
                wave.WaitLimit = INFINITE;  // a timed wait on the virtual clock ends at once
                e = wave.Play(wav, kBuffers, bufferBytes, kEvents, &report);
            }
            wave.Close();
            if (e == ERROR_INVALID_PARAMETER) why = WhyRefused(path, wav);
            if (e != 0) {
                std::cerr << "tvsim: playing " << in << " (" << Described(wav)
                          << "): " << (why.empty() ? Words(e) : why) << "\n";
            } else if (!tvsim::CheckPlayed(wav, buffers, report, &why)) {
                std::cerr << "tvsim: playing " << in << ": " << why << "\n";
            } else {
                played = true;
            }
            if (hooks.after && !hooks.after(&why)) {
                std::cerr << "tvsim: " << why << "\n";
                played = false;
            }
        }
        machine.Shutdown();
    }
    if (!played) return 1;
    tvmme::WavData sink;
    const fs::path sinkPath = scratch / "card-sink.wav";
    int rc = 1;
    if (tvmme::ReadWav(sinkPath.string(), &sink, &why) != 0) {
        std::cerr << "tvsim: playing " << in << ": the card's output does not read: " << why << "\n";
    } else if (!tvsim::CheckSink(wav, sink, &why)) {
        std::cerr << "tvsim: playing " << in << ": " << why << "\n";
    } else if (!output.Commit(sinkPath, &why)) {
        std::cerr << "tvsim: " << out << ": " << why << "\n";
    } else {
        const tvsim::Sound heard = tvsim::SoundOf(sink);
        char peak[32], seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", double(heard.End - heard.First) / kSinkRate);
        std::snprintf(peak, sizeof peak, "%.1f dBFS", heard.Peak ? 20 * std::log10(heard.Peak / 32768.0) : -INFINITY);
        std::cout << "played " << in << ": " << wav.Frames() << " frames (" << Described(wav, false) << ") in "
                  << report.Buffers << (report.Buffers == 1 ? " buffer" : " buffers") << ", position "
                  << report.Position << " of " << wav.Samples.size() << " bytes\n"
                  << "wrote " << out << ": " << sink.Frames() << " frames (" << Described(sink, false) << "), "
                  << seconds << " s of sound, peak " << peak << "\n";
        rc = 0;
    }
    return rc;
}

namespace tvsim {
extern const Verb kPlay;  // listed in main.cpp
const Verb kPlay = {
    "play",
    "IN.wav OUT.wav",
    "plays a WAV file through the audio driver, writes what the card played",
    "Boots the default machine (for more than two channels its variant with a\n"
    "six-channel sink), plays IN.wav through the audio driver from user mode and\n"
    "writes what the card played (16-bit, 48000 Hz) to OUT.wav.\n"
    "\n"
    "IN.wav: 8- or 16-bit PCM (plain or WAVE_FORMAT_EXTENSIBLE), 1 to 18 channels\n"
    "as the card takes them, at a rate the card plays (it says which when it\n"
    "refuses one). A file written to a pipe (data length 0xFFFFFFFF) is read to\n"
    "its end. A file with an empty data chunk is refused: there is nothing to play.\n"
    "OUT.wav: written only when the play is checked (every buffer came back, the\n"
    "stream's position reached the end, and the card's output holds the file's\n"
    "length and its sound to the end); it may not be IN.wav.\n"
    "\n"
    "Shows the frames played on standard error (on a terminal in one line, else a\n"
    "line at every tenth) and prints the frames, buffers and final position, then\n"
    "what OUT.wav holds. Exits 1 with one line on standard error naming the file\n"
    "and what is wrong; on Ctrl-C it removes what it wrote and exits 130.\n",
    Play,
};
}  // namespace tvsim
