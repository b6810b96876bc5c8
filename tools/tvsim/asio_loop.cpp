// tvsim asio-loop: the ASIO-style peer plays a tone through the audio
// driver's ASIO device for a while, on the booted default machine.
#include "asiopeer.h"
#include "buildpaths.h"
#include "harness.h"
#include "machine.h"
#include "mmepeer.h"
#include "play.h"
#include "playcheck.h"
#include "ps.h"
#include "verb.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

namespace {

const ULONG kHalf = 4800;  // 100 ms halves
const ULONG kProcess = 0x700;

// Of the first `frames` of the tones, those from the first that sounds to
// the last that sounds: a sine starts at 0, so its first frame is silent.
ULONG SoundingFrames(const tvasio::Tone (&tones)[2], ULONG frames)
{
    const auto sounds = [&tones](ULONG n) { return tones[0].Sample(n) != 0 || tones[1].Sample(n) != 0; };
    ULONG first = 0, end = frames;
    while (first < end && !sounds(first)) ++first;
    while (end > first && !sounds(end - 1)) --end;
    return end - first;
}

// Runs the loop for `seconds`; the card's sink becomes OUT.
int AsioLoop(const tvsim::Verb& verb, const tvsim::Args& given)
{
    const std::vector<std::string>& args = given.operands;
    const bool realtime = given.Has("--realtime");
    if (args.size() != 2) return tvsim::UsageError(verb);
    // Plain decimal only: strtod would also read hexadecimal ("0x10" as
    // 16), exponents, "inf" and leading blanks.
    const std::string& text = args[0];
    const bool decimal = text.find_first_not_of("0123456789.") == std::string::npos &&
                         text.find_first_of("0123456789") != std::string::npos &&
                         std::count(text.begin(), text.end(), '.') <= 1;
    const double seconds = decimal ? std::strtod(text.c_str(), nullptr) : 0;
    // Whole halves of 100 ms, at least one: from 0.1 s, as the message says.
    const double halves = std::round(seconds * TVASIO_SAMPLE_RATE / kHalf);
    if (!(seconds >= 0.1 && seconds <= 3600)) {
        std::cerr << "tvsim: " << text.substr(0, 40) << ": not a decimal number of seconds from 0.1 to 3600\n";
        return 1;
    }
    const std::string& out = args[1];
    std::string why;
    tvsim::OutputFile output;
    if (!output.Open("", out, &why)) return tvsim::Fail(out, why);
    // A switch comes when the card has played a half: after the two halves
    // written before the start and the rest, one switch per half. Each
    // switch writes the next half, so the card holds the tone past the last.
    const ULONG switches = ULONG(halves);
    tvsim::Scratch scratch;
    if (!scratch.Make("asio")) return 1;
    const tvasio::Tone tones[2] = {{440.0, 8000.0}, {660.0, 6000.0}};
    int rc = 1;
    {
        tvsim::Machine machine(std::string(tvsim::kMachinesDir) + "/default",
                               realtime ? tvsim::Clock::RealTime : tvsim::Clock::DiscreteEvent);
        std::string error;
        if (!machine.Boot(&error) || !machine.StartAudioDriver(&error)) {
            tvsim::MachineFailed(machine.Name(), error);
        } else {
            // The program runs in this thread, which the clock knows: the
            // card's switches come as the machine's time moves.
            TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(kProcess)));
            tvasio::LoopReport report;
            tvasio::AsioPeer asio;
            bool ok = false;
            tvsim::Progress progress("playing the tone", switches, "buffer switches");
            const std::function<void(ULONG)> served = [&progress](ULONG n) { progress(n); };
            if (asio.Open())
                ok = asio.RunLoop(0, kHalf, tones, switches, served, &report);
            else
                report.FailedStep = "opening \\\\.\\TVPROXY";
            asio.Close();
            TvPsSetCurrentProcessId(nullptr);
            // A card that cannot write its output refuses the loop's stream:
            // that is the cause.
            const std::string fault = tvsim::CardOutputFault();
            if (!fault.empty()) {
                tvsim::Fail(out, fault);
            } else if (!ok) {
                tvsim::Failed("the ASIO loop failed at " + std::string(report.FailedStep) + " (ASIO error " +
                              std::to_string(report.Failure) + ")");
            } else {
                std::cout << "ASIO loop on \"" << report.DriverName << "\" (" << report.Inputs << " inputs, "
                          << report.Outputs << " outputs): outputs 0 and 1 played, " << report.Indices.size()
                          << " buffer switches of " << kHalf << " samples, 440 Hz left and 660 Hz right\n";
                rc = 0;
            }
        }
        machine.Shutdown();
    }
    if (rc != 0) return rc;
    tvmme::WavData sink;
    if (tvmme::ReadWav(scratch.Sink().string(), &sink, &why) != 0)
        return tvsim::Fail(out, "the card's output does not read: " + why);
    const tvsim::Sound heard = tvsim::SoundOf(sink);
    const ULONG played = SoundingFrames(tones, switches * kHalf);
    if (heard.End - heard.First < played)
        return tvsim::Fail(out, "the card's output sounds for " + std::to_string(heard.End - heard.First) +
                                    " frames, the loop's tones for " + std::to_string(played));
    if (!output.Commit(scratch.Sink(), &why)) return tvsim::Fail(out, why);
    return 0;
}

}  // namespace

namespace tvsim {
extern const Verb kAsioLoop;  // listed in main.cpp
const Verb kAsioLoop = {
    "asio-loop",
    "[--realtime] SECONDS OUT.wav",
    "plays a tone through the audio driver's ASIO device, writes what the card played",
    "Boots the default machine and runs an ASIO-style program through the proxy\n"
    "driver: it opens the driver's ASIO device (which has more channels than it\n"
    "uses: the run prints how many), makes double buffers of 4,800 samples\n"
    "(100 ms) for its outputs 0 and 1 and inputs 0 and 1, and at every buffer\n"
    "switch writes the next half of a 440 Hz tone (output 0, left) and a 660 Hz\n"
    "tone (output 1, right), until the card has played SECONDS (a decimal number\n"
    "from 0.1 to 3600, rounded to whole halves of 100 ms). Writes what the card\n"
    "played (48 kHz, two channels: SECONDS of the tones and the card period in\n"
    "which the loop stopped) to OUT.wav, beside it first and renamed into place\n"
    "only when the card's output holds the whole tone. Shows the buffer switches\n"
    "on standard error. Exits 1 with one line naming the file when a request\n"
    "fails or OUT cannot be written (checked before the machine boots).\n"
    "\n" TVSIM_CLOCK_HELP,
    AsioLoop,
};
}  // namespace tvsim
