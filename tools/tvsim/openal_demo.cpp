// tvsim openal-demo: an OpenAL application moves a looping source past the
// listener on the booted default machine; the level the card played at
// each position is measured in its output.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "alpeer.h"
#include "exworker.h"
#include "ketimer.h"
#include "machine.h"
#include "ps.h"
#include "verb.h"

namespace {

const ULONG kProcess = 0x740;
const ULONG kRate = 22050;
const ULONG kTicksPerStep = 25;  // 250 ms of card time at each position
const ULONG kFramesPerTick = 480;
const int kSteps = 9;

struct Step {
    float X, Z;
};
// Past the listener from left to right, 2 m in front of it.
Step Position(int k) { return {float(k - kSteps / 2) * 2.0f, -2.0f}; }

// The 16-bit samples of a WAV file's data chunk (all channels summed per
// frame), empty when it has none.
std::vector<double> Frames(const std::filesystem::path& path, ULONG* channels)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
    std::vector<double> frames;
    *channels = 0;
    for (size_t at = 12; at + 8 <= file.size();) {
        ULONG size = 0;
        memcpy(&size, &file[at + 4], 4);
        const size_t body = at + 8;
        if (memcmp(&file[at], "fmt ", 4) == 0 && size >= 4 && body + 4 <= file.size()) {
            USHORT n = 0;
            memcpy(&n, &file[body + 2], 2);
            *channels = n;
        } else if (memcmp(&file[at], "data", 4) == 0 && *channels != 0) {
            const size_t end = std::min<size_t>(file.size(), body + size);
            for (size_t f = body; f + 2 * *channels <= end; f += 2 * *channels) {
                double sum = 0;
                for (ULONG c = 0; c < *channels; ++c) {
                    SHORT s = 0;
                    memcpy(&s, &file[f + 2 * c], 2);
                    sum += s;
                }
                frames.push_back(sum / *channels);
            }
        }
        at = body + size + (size & 1);
    }
    return frames;
}

// Plays the moving source; false (with the failing call) when a request
// fails.
bool Play(tvopenal::ALPeer& al, std::string* failure)
{
    auto failed = [&](HRESULT hr, const char* call) {
        if (SUCCEEDED(hr)) return false;
        *failure = call;
        return true;
    };
    ULONG device = 0, handle = 0, context = 0;
    if (failed(al.FindDevice(&device), "QueryDeviceInterface(IDrvALDevice)") ||
        failed(al.OpenDevice("ToneHarbor Vantor", &handle), "alcOpenDevice"))
        return false;
    bool ok = !failed(al.CreateContext(handle, &context), "alcCreateContext") &&
              !failed(al.MakeContextCurrent(context), "alcMakeContextCurrent");
    std::vector<ULONG> source, buffer;
    void* at = nullptr;
    ok = ok && !failed(al.GenSources(1, &source), "alGenSources") &&
         !failed(al.GenBuffers(1, &buffer), "alGenBuffers") &&
         !failed(al.AllocBuffer(buffer[0], AL_FORMAT_MONO16, 2 * kRate, kRate, &at), "alAllocBuffer");
    if (ok) {
        // One second of 440 Hz at amplitude 8000, looped.
        auto* samples = static_cast<SHORT*>(at);
        for (ULONG n = 0; n < kRate; ++n)
            samples[n] = SHORT(std::lrint(8000.0 * std::sin(2 * 3.14159265358979323846 * 440.0 * n / kRate)));
    }
    ok = ok && !failed(al.Sourcei(source[0], AL_BUFFER, LONG(buffer[0])), "alSourcei(AL_BUFFER)") &&
         !failed(al.Sourcei(source[0], AL_LOOPING, 1), "alSourcei(AL_LOOPING)") &&
         !failed(al.Source3f(source[0], AL_POSITION, Position(0).X, 0.0f, Position(0).Z), "alSource3f") &&
         !failed(al.SourcePlay(source[0]), "alSourcePlay");
    for (int k = 0; ok && k < kSteps; ++k) {
        const Step p = Position(k);
        ok = !failed(al.Source3f(source[0], AL_POSITION, p.X, 0.0f, p.Z), "alSource3f");
        for (ULONG t = 0; ok && t < kTicksPerStep; ++t) {
            TvKeAdvanceClock(100000);
            TvExRunWorkItems();
        }
    }
    ok = ok && !failed(al.SourceStop(source[0]), "alSourceStop");
    if (!source.empty()) al.DeleteSources(source);
    if (!buffer.empty()) al.DeleteBuffers(buffer);
    if (context != 0) al.Release(context);
    al.CloseDevice(handle);
    al.Release(handle);
    return ok;
}

int OpenALDemo(const tvsim::Verb& verb, const std::vector<std::string>& args)
{
    if (args.size() != 1) return tvsim::UsageError(verb);
    const std::string out = args[0];
    std::error_code ec;
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path(ec) / ("tvsim-openal-" + std::to_string(::getpid()));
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
            const bool threaded = !TvKeSetManualClock(TRUE);
            TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(kProcess)));
            tvopenal::ALPeer al;
            std::string failure = "opening \\\\.\\TVPROXY";
            if (al.Open() && Play(al, &failure))
                rc = 0;
            else
                std::cerr << "tvsim: the OpenAL demo failed at " << failure << "\n";
            al.Close();
            TvPsSetCurrentProcessId(nullptr);
            if (threaded) TvKeSetManualClock(FALSE);
        }
        machine.Shutdown();
    }
    if (rc != 0) {
        std::filesystem::remove_all(scratch, ec);
        return rc;
    }
    ULONG channels = 0;
    const std::vector<double> frames = Frames(scratch / "card-sink.wav", &channels);
    // The card mixes its voices without panning them: each position's level
    // is that of the whole mix, the voices' distance gains summed.
    size_t first = 0;
    while (first < frames.size() && frames[first] == 0) ++first;
    std::cout << "A 440 Hz source looping 2 m in front of the listener, moved left to right (" << kTicksPerStep * 10
              << " ms per position); the card's output level at each position:\n";
    for (int k = 0; k < kSteps; ++k) {
        const size_t begin = first + size_t(k) * kTicksPerStep * kFramesPerTick;
        const size_t end = std::min<size_t>(frames.size(), begin + kTicksPerStep * kFramesPerTick);
        double power = 0;
        for (size_t i = begin; i < end; ++i) power += frames[i] * frames[i];
        const Step p = Position(k);
        char line[160];
        if (end <= begin) {
            std::snprintf(line, sizeof line, "  x %+5.1f m, z %+4.1f m, distance %4.2f m: not recorded\n", p.X, p.Z,
                          std::sqrt(p.X * p.X + p.Z * p.Z));
        } else {
            const double rms = std::sqrt(power / double(end - begin));
            std::snprintf(line, sizeof line, "  x %+5.1f m, z %+4.1f m, distance %4.2f m: %6.1f dBFS\n", p.X, p.Z,
                          std::sqrt(p.X * p.X + p.Z * p.Z), rms > 0 ? 20 * std::log10(rms / 32768.0) : -999.0);
        }
        std::cout << line;
    }
    std::filesystem::copy_file(scratch / "card-sink.wav", out, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        std::cerr << "tvsim: " << out << ": " << ec.message() << "\n";
        rc = 1;
    }
    std::filesystem::remove_all(scratch, ec);
    return rc;
}

}  // namespace

namespace tvsim {
extern const Verb kOpenALDemo;  // listed in main.cpp
const Verb kOpenALDemo = {
    "openal-demo",
    "OUT.wav",
    "moves an OpenAL source past the listener, prints the levels the card played",
    "Boots the default machine and runs an OpenAL application through the proxy\n"
    "driver: it opens the driver's OpenAL device, makes a context, writes one\n"
    "second of a 440 Hz tone into a buffer mapped into the process and plays it\n"
    "looped from a source that moves past the listener, 2 m in front of it, from\n"
    "8 m left to 8 m right in 2 m steps of 250 ms. Prints the level the card\n"
    "played at each position (the card mixes its voices without panning them)\n"
    "and writes what it played (48 kHz) to OUT.wav. Exits 1 when a request fails.\n",
    OpenALDemo,
};
}  // namespace tvsim
