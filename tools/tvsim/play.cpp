// tvsim play: a WAV file played through the audio driver from user mode.
#include "machine.h"
#include "mmepeer.h"
#include "verb.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

namespace {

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

// What a play must show: every buffer came back with its event record, in
// order and whole, and the stream's position reached the file's end.
bool CheckPlayed(const tvmme::WavData& wav, ULONG buffers, const tvmme::WaveReport& r, std::string* why)
{
    const ULONG bytes = ULONG(wav.Samples.size());
    if (r.Buffers != buffers || r.Bytes != bytes || !r.InOrder)
        *why = std::to_string(r.Buffers) + " of " + std::to_string(buffers) + " buffers came back (" +
               std::to_string(r.Bytes) + " of " + std::to_string(bytes) + " bytes" +
               (r.InOrder ? ")" : ", out of order)");
    else if (!r.PositionsInOrder || r.Position < bytes)
        *why = "the stream's position stopped at byte " + std::to_string(r.Position) + " of " + std::to_string(bytes) +
               (r.PositionsInOrder ? "" : " or went back");
    return why->empty();
}

// Plays a WAV file on the default machine (a file of more than two channels
// on its variant with a six-channel sink); the card's sink, written into a
// scratch folder while the machine runs, becomes OUT.
int Play(const tvsim::Verb& verb, const std::vector<std::string>& args)
{
    if (args.size() != 2) return tvsim::UsageError(verb);
    const char* in = args[0].c_str();
    const char* out = args[1].c_str();
    tvmme::WavData wav;
    if (DWORD e = tvmme::ReadWav(in, &wav)) {
        std::cerr << "tvsim: " << in << ": "
                  << (e == ERROR_BAD_FORMAT ? "not an 8- or 16-bit PCM WAV file" : "cannot read") << "\n";
        return 1;
    }
    // Buffers of 50 ms, four in flight, two event requests pending.
    constexpr ULONG kBuffers = 4, kEvents = 2;
    const ULONG bufferBytes = std::max<ULONG>(wav.Rate / 20, 1) * wav.BlockAlign();
    const ULONG buffers = ULONG((wav.Samples.size() + bufferBytes - 1) / bufferBytes);
    std::error_code ec;
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path(ec) / ("tvsim-play-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch, ec);
    if (ec) {
        std::cerr << "tvsim: cannot make a scratch folder: " << ec.message() << "\n";
        return 1;
    }
    ::setenv("TVSIM_OUTPUT", scratch.c_str(), 1);
    int rc = 1;
    {
        // More than two channels, or speakers beyond the front pair and
        // centre, need the card with the six-channel sink.
        const bool six = wav.Channels > 2 || (wav.ChannelMask & ~0x7UL) != 0;
        tvsim::Machine machine(std::string(TV_MACHINES_DIR) + (six ? "/default-6ch" : "/default"));
        std::string error;
        if (!machine.Boot(&error) || !machine.StartAudioDriver(&error)) {
            std::cerr << "tvsim: " << error << "\n";
        } else {
            const std::u16string path = tvmme::FindSubdevice(u"Wave");
            tvmme::WaveDevice wave;
            tvmme::WaveReport report;
            DWORD e = path.empty() ? DWORD(ERROR_FILE_NOT_FOUND) : wave.Open(path);
            if (e == 0) {
                ClockPump pump;
                wave.WaitLimit = INFINITE;  // a timed wait on the virtual clock ends at once
                e = wave.Play(wav, kBuffers, bufferBytes, kEvents, &report);
            }
            wave.Close();
            std::string why;
            if (e != 0) {
                std::cerr << "tvsim: playing " << in << " (" << wav.Channels << " channels, " << wav.Bits << "-bit, "
                          << wav.Rate << " Hz";
                if (wav.ChannelMask != 0) std::cerr << ", speaker mask 0x" << std::hex << wav.ChannelMask << std::dec;
                std::cerr << ") failed: "
                          << (e == ERROR_INVALID_PARAMETER  ? "the audio driver refused it"
                              : e == ERROR_INVALID_FUNCTION ? "the card cannot open a stream of it"
                              : e == ERROR_FILE_NOT_FOUND   ? "the machine has no Wave subdevice"
                                                            : "error")
                          << " (" << e << ")\n";
            } else if (!CheckPlayed(wav, buffers, report, &why)) {
                std::cerr << "tvsim: playing " << in << ": " << why << "\n";
            } else {
                std::cout << "played " << in << ": " << wav.Frames() << " frames (" << wav.Channels
                          << (wav.Channels == 1 ? " channel, " : " channels, ") << wav.Bits << "-bit, " << wav.Rate
                          << " Hz) in " << report.Buffers << (report.Buffers == 1 ? " buffer" : " buffers")
                          << ", position " << report.Position << " of " << wav.Samples.size() << " bytes\n";
                rc = 0;
            }
        }
        machine.Shutdown();
    }
    if (rc == 0) {
        std::filesystem::copy_file(scratch / "card-sink.wav", out, std::filesystem::copy_options::overwrite_existing,
                                   ec);
        if (ec) {
            std::cerr << "tvsim: " << out << ": " << ec.message() << "\n";
            rc = 1;
        }
    }
    std::filesystem::remove_all(scratch, ec);
    return rc;
}

}  // namespace

namespace tvsim {
extern const Verb kPlay;  // listed in main.cpp
const Verb kPlay = {
    "play",
    "IN.wav OUT.wav",
    "plays a WAV file through the audio driver, writes what the card played",
    "Boots the default machine (for more than two channels its variant with a\n"
    "six-channel sink), plays an 8- or 16-bit PCM WAV file (plain or extensible)\n"
    "through the audio driver from user mode and writes what the card played\n"
    "(48 kHz) to OUT.wav; prints the frames, buffers and the stream's final\n"
    "position; exits 1 when the file is refused, a buffer does not come back or\n"
    "the position stops short.\n",
    Play,
};
}  // namespace tvsim
