// tvsim asio-loop: the ASIO-style peer plays a tone through the audio
// driver's ASIO device for a while, on the booted default machine.
#include "asiopeer.h"
#include "exworker.h"
#include "ketimer.h"
#include "machine.h"
#include "ps.h"
#include "verb.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

namespace {

const ULONG kHalf = 4800;  // 100 ms halves
const ULONG kProcess = 0x700;

// Runs the loop for `seconds`; the card's sink becomes OUT.
int AsioLoop(const tvsim::Verb& verb, const std::vector<std::string>& args)
{
    if (args.size() != 2) return tvsim::UsageError(verb);
    char* end = nullptr;
    const double seconds = std::strtod(args[0].c_str(), &end);
    if (end == args[0].c_str() || *end != 0 || !(seconds > 0) || seconds > 3600) {
        std::cerr << "tvsim: " << args[0] << ": not a number of seconds from 0 to 3600\n";
        return 1;
    }
    const std::string out = args[1];
    // Switches: two halves of a buffer per 200 ms, the two prefilled ones first.
    const double halves = seconds * TVASIO_SAMPLE_RATE / kHalf;
    const ULONG switches = halves > 2 ? ULONG(halves) - 2 : 1;
    std::error_code ec;
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path(ec) / ("tvsim-asio-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch, ec);
    if (ec) {
        std::cerr << "tvsim: cannot make a scratch folder: " << ec.message() << "\n";
        return 1;
    }
    ::setenv("TVSIM_OUTPUT", scratch.c_str(), 1);
    int rc = 1;
    {
        tvsim::Machine machine(std::string(TV_MACHINES_DIR) + "/default");
        std::string error;
        if (!machine.Boot(&error) || !machine.StartAudioDriver(&error)) {
            std::cerr << "tvsim: " << error << "\n";
        } else {
            // The clock moves a card tick at a time once the peer has started,
            // never faster than the peer serves its switches nor than real time.
            const bool threaded = !TvKeSetManualClock(TRUE);
            std::atomic<bool> started{false}, done{false};
            std::atomic<ULONG> served{0};
            tvasio::LoopReport report;
            const tvasio::Tone tones[2] = {{440.0, 8000.0}, {660.0, 6000.0}};
            bool ok = false;
            std::thread peer([&] {
                TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(kProcess)));
                tvasio::AsioPeer asio;
                if (asio.Open())
                    ok = asio.RunLoop(
                        0, kHalf, tones, switches,
                        [&](ULONG n) {
                            if (n == 0) started = true;
                            served = n;
                        },
                        &report);
                else
                    report.FailedStep = "opening \\\\.\\TVPROXY";
                done = true;
            });
            while (!done && !started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (ULONG tick = 0; !done; ++tick) {
                TvKeAdvanceClock(100000);
                TvExRunWorkItems();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            peer.join();
            if (threaded) TvKeSetManualClock(FALSE);
            if (!ok) {
                std::cerr << "tvsim: the ASIO loop failed at " << report.FailedStep << " (ASIO error " << report.Failure
                          << ")\n";
            } else {
                std::cout << "ASIO loop on \"" << report.DriverName << "\": " << report.Inputs << " inputs, "
                          << report.Outputs << " outputs, " << report.Indices.size() << " buffer switches of " << kHalf
                          << " samples, 440 Hz left and 660 Hz right\n";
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
extern const Verb kAsioLoop;  // listed in main.cpp
const Verb kAsioLoop = {
    "asio-loop",
    "SECONDS OUT.wav",
    "plays a tone through the audio driver's ASIO device, writes what the card played",
    "Boots the default machine and runs an ASIO-style program through the proxy\n"
    "driver: it opens the driver's ASIO device, makes double buffers of 4,800\n"
    "samples for two inputs and two outputs, and at every buffer switch writes\n"
    "the next half of a 440 Hz tone (left) and a 660 Hz tone (right), for about\n"
    "SECONDS seconds; writes what the card played (48 kHz) to OUT.wav. Exits 1\n"
    "when a request fails.\n",
    AsioLoop,
};
}  // namespace tvsim
