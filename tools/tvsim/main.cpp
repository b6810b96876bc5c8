// tvsim: the simulated machine's command line.
//   tvsim run [machine]   boots a machine (default: "default") and runs its
//                         default scenario; "win9x" boots the Windows 9x machine
//   tvsim decode-ac3 IN.ac3 OUT.wav   decodes an AC-3 file to a WAV file and
//                         reports damaged frames on standard error
//   tvsim bank info FILE  lists a bank file's format, presets and sample count
//   tvsim play [--realtime] IN.wav OUT.wav   boots the default machine, plays
//                         IN.wav through the audio driver's Wave filter from
//                         user mode and writes what the card played to OUT.wav
#include "ac3play.h"
#include "bankinfo.h"
#include "machine.h"
#include "mmepeer.h"
#include "vmmmachine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

const char kUsage[] =
    "usage: tvsim run [machine]\n"
    "       tvsim decode-ac3 IN.ac3 OUT.wav\n"
    "       tvsim bank info FILE\n"
    "       tvsim play [--realtime] IN.wav OUT.wav\n"
    "       tvsim --help\n"
    "\n"
    "run         boots the machine (default: \"default\") and runs its default scenario;\n"
    "            \"win9x\" boots the Windows 9x machine and loads the VxDs it lists\n"
    "decode-ac3  decodes an AC-3 file to a 16-bit WAV file; on standard error it\n"
    "            reports how many frames were decoded, skipped (damaged bytes\n"
    "            passed over while looking for sync), in error (nothing decoded)\n"
    "            or partly muted (blocks muted or repeated after an error);\n"
    "            exits 1 when no frame decodes\n"
    "bank info   reads an SF2, DLS or WAVE bank through the bank manager's parser\n"
    "            and prints its format, name, sample count and one line per\n"
    "            preset: bank word (bank select MSB * 128 + LSB, 16384 added\n"
    "            for percussion), program and name; exits 1 with a message when\n"
    "            the file is missing, of another format or damaged\n"
    "play        boots the default machine (for more than two channels its variant\n"
    "            with a six-channel sink), plays an 8- or 16-bit PCM WAV file (plain or\n"
    "            extensible) through the audio driver from user mode and writes what\n"
    "            the card played (48 kHz) to OUT.wav; prints the frames, buffers and\n"
    "            the stream's final position; exits 1 when the file is refused, a\n"
    "            buffer does not come back or the position stops short\n"
    "\n"
    "The roads (play) run the machine on a discrete-event clock: its time moves\n"
    "only when the machine waits, so they take as long as their work and give the\n"
    "same output on any host; the machine stops with a message when it makes no\n"
    "progress for 30 s. --realtime runs the machine on real time instead, to\n"
    "listen at pace (a host too slow for the work makes the card underrun).\n";

int Usage()
{
    std::cerr << kUsage;
    return 2;
}

int RunWin9x(const std::string& machineName)
{
    std::string error;
    const bool ok = tv9x::BootMachine(std::string(TV_MACHINES_DIR) + "/" + machineName, TV_VXD_DIR, std::cout, &error);
    if (!ok) std::cerr << "tvsim: " << error << "\n";
    tv9x::ShutdownMachine(std::cout);
    return ok ? 0 : 1;
}

int Run(const std::string& machineName)
{
    if (machineName == "win9x") return RunWin9x(machineName);
    tvsim::Machine machine(std::string(TV_MACHINES_DIR) + "/" + machineName);
    std::string error;
    if (!machine.Boot(&error)) {
        std::cerr << "tvsim: " << error << "\n";
        return 1;
    }
    bool audio = machine.StartAudioDriver(&error);
    machine.Describe(std::cout);
    if (audio)
        machine.DescribeAudio(std::cout);
    else
        std::cout << "  audio driver: " << error << "\n";
    bool ok = machine.RunScenario(std::cout);
    ok = machine.RunOsServicesScenario(std::cout) && ok;
    machine.Shutdown();
    return ok ? 0 : 1;
}

int DecodeAc3(const char* in, const char* out)
{
    tvpeers::Ac3PlayResult r;
    std::string error;
    if (!tvpeers::DecodeAc3File(in, out, &r, &error)) {
        std::cerr << "tvsim: " << error << "\n";
        return 1;
    }
    std::cout << "wrote " << r.frames << " AC-3 frames as PCM to " << out << " (" << r.channels << " channels, "
              << r.sampleRate << " Hz)\n";
    std::cerr << "tvsim: " << r.clean << " frames decoded, " << r.skipped << " skipped (" << r.skippedBytes
              << " bytes), " << r.inError << " in error, " << r.partlyMuted << " partly muted\n";
    if (r.clean + r.partlyMuted == 0) {
        std::cerr << "tvsim: no frame of " << in << " decodes\n";
        return 1;
    }
    return 0;
}

int BankInfo(const char* file)
{
    tvpeers::BankFileInfo info;
    std::string error;
    if (!tvpeers::ReadBankFile(file, &info, &error)) {
        std::cerr << "tvsim: " << error << "\n";
        return 1;
    }
    std::cout << "format: " << info.format << "\n"
              << "name: " << info.name << "\n"
              << "samples: " << info.samples << "\n"
              << "presets: " << info.presets.size() << "\n";
    for (const tvpeers::BankPresetInfo& p : info.presets) {
        std::cout << "  " << p.bank << " " << p.program << " " << p.name << "\n";
    }
    return 0;
}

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
int Play(const char* in, const char* out, bool realtime)
{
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
        tvsim::Machine machine(std::string(TV_MACHINES_DIR) + (wav.Channels > 2 ? "/default-6ch" : "/default"),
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
                          << wav.Rate << " Hz) failed: "
                          << (e == ERROR_INVALID_PARAMETER ? "the audio driver refused it"
                              : e == ERROR_FILE_NOT_FOUND  ? "the machine has no Wave subdevice"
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

int main(int argc, char** argv)
{
    if (argc < 2) return Usage();
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::cout << kUsage;
        return 0;
    }
    if (std::strcmp(argv[1], "run") == 0) return Run(argc > 2 ? argv[2] : "default");
    if (std::strcmp(argv[1], "decode-ac3") == 0 && argc == 4) return DecodeAc3(argv[2], argv[3]);
    if (std::strcmp(argv[1], "play") == 0 && argc == 4) return Play(argv[2], argv[3], false);
    if (std::strcmp(argv[1], "play") == 0 && argc == 5 && std::strcmp(argv[2], "--realtime") == 0)
        return Play(argv[3], argv[4], true);
    if (std::strcmp(argv[1], "bank") == 0 && argc == 4 && std::strcmp(argv[2], "info") == 0) return BankInfo(argv[3]);
    return Usage();
}
