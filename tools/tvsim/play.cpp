// tvsim play: a WAV file played through the audio driver from user mode.
#include "machine.h"
#include "mmepeer.h"
#include "verb.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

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
// scratch folder while the machine runs, becomes OUT. The machine runs on
// the discrete-event clock, or with --realtime on real time.
int Play(const tvsim::Verb& verb, const std::vector<std::string>& args)
{
    const bool realtime = args.size() == 3 && args[0] == "--realtime";
    if (args.size() != (realtime ? 3u : 2u)) return tvsim::UsageError(verb);
    const char* in = args[realtime ? 1 : 0].c_str();
    const char* out = args[realtime ? 2 : 1].c_str();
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
        tvsim::Machine machine(std::string(TV_MACHINES_DIR) + (six ? "/default-6ch" : "/default"),
                               realtime ? tvsim::Clock::RealTime : tvsim::Clock::DiscreteEvent);
        std::string error;
        if (!machine.Boot(&error) || !machine.StartAudioDriver(&error)) {
            std::cerr << "tvsim: " << error << "\n";
        } else {
            const std::u16string path = tvmme::FindSubdevice(u"Wave");
            tvmme::WaveDevice wave;
            tvmme::WaveReport report;
            DWORD e = path.empty() ? DWORD(ERROR_FILE_NOT_FOUND) : wave.Open(path);
            if (e == 0) e = wave.Play(wav, kBuffers, bufferBytes, kEvents, &report);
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
    "[--realtime] IN.wav OUT.wav",
    "plays a WAV file through the audio driver, writes what the card played",
    "Boots the default machine (for more than two channels its variant with a\n"
    "six-channel sink), plays an 8- or 16-bit PCM WAV file (plain or extensible)\n"
    "through the audio driver from user mode and writes what the card played\n"
    "(48 kHz) to OUT.wav; prints the frames, buffers and the stream's final\n"
    "position; exits 1 when the file is refused, a buffer does not come back or\n"
    "the position stops short.\n"
    "The machine runs on a discrete-event clock: its time moves only when the\n"
    "machine waits, so a play takes as long as its work and gives the same\n"
    "output on any host; a buffer that does not come back within 20 s of the\n"
    "machine's time fails it, and a machine that makes no progress for 30 s\n"
    "stops with a message. --realtime runs it on real time instead, to listen at\n"
    "pace (a host too slow for the work makes the card underrun).\n",
    Play,
};
}  // namespace tvsim
