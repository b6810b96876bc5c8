// tvsim openal-demo: an OpenAL application moves a looping source past the
// listener on the booted machine whose card renders 3D (default-3d); at
// each position the card's voices are read (the levels and sends the
// room-effects engine gave them, which the card applies to its mix) and
// the level it played in each channel is measured in its output.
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
#include "buildpaths.h"
#include "cardregs.h"
#include "exworker.h"
#include "harness.h"
#include "iha.h"
#include "ketimer.h"
#include "machine.h"
#include "play.h"
#include "ps.h"
#include "tvhwsim.h"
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
// Past the listener from left to right in 1 m steps, half a metre in front
// of it: the middle positions lie inside the reference distance (1 m).
Step Position(int k) { return {float(k - kSteps / 2), -0.5f}; }

// One playback voice as the card keeps it: its slot and, of the last
// channel record the room-effects engine gave it (336 bytes), the direct
// amount (word 0) and the levels of the 15 logical sends (pairs of hardware
// send and level from byte 208; routes 0-7 speakers, 8 reverb, 12 and 13
// the two-channel left and right), each a fraction of 0xFFFFFFFF.
const ULONG kLogicalSends = 15;
struct Voice {
    ULONG Slot;
    ULONG Direct;
    ULONG Sends[kLogicalSends];
};

// The card's voices, through the audio device's hardware manager; null when
// the machine has none.
ITvHwSimVoices* CardVoices()
{
    IhaAudioHwMgr* hw = tvsim::Machine::CardHwMgr();
    ITvHwSimVoices* voices = nullptr;
    if (hw != nullptr && FAILED(hw->QueryInterface(IID_ITvHwSimVoices, reinterpret_cast<void**>(&voices))))
        voices = nullptr;
    if (hw != nullptr) hw->Release();
    return voices;
}

// The voices that hold a channel record, in slot order.
std::vector<Voice> ReadVoices(ITvHwSimVoices* voices)
{
    std::vector<Voice> seen;
    for (ULONG slot = 0; voices != nullptr && slot < TVC_STREAMS; ++slot) {
        ITvHwSimVoice* voice = nullptr;
        if (voices->GetVoice(slot, &voice) != S_OK) continue;
        BYTE record[TVHWSIM_CHANNEL_RECORD_BYTES];
        if (voice->GetChannelRecord(record) == S_OK) {
            Voice v = {slot, 0, {}};
            memcpy(&v.Direct, record, 4);
            for (ULONG s = 0; s < kLogicalSends; ++s) memcpy(&v.Sends[s], record + 208 + 8 * s + 4, 4);
            seen.push_back(v);
        }
        voice->Release();
    }
    return seen;
}

std::string Decibels(ULONG amount)
{
    char text[32];
    if (amount == 0)
        std::snprintf(text, sizeof text, "off");
    else
        std::snprintf(text, sizeof text, "%.2f dB", 20 * std::log10(double(amount) / 4294967295.0));
    return text;
}

// The 16-bit samples of a WAV file's data chunk, a frame's channels in a
// row; empty when it has none.
std::vector<double> Samples(const std::filesystem::path& path, ULONG* channels)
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
                for (ULONG c = 0; c < *channels; ++c) {
                    SHORT s = 0;
                    memcpy(&s, &file[f + 2 * c], 2);
                    frames.push_back(s);
                }
            }
        }
        at = body + size + (size & 1);
    }
    return frames;
}

// Plays the moving source, reading the card's voices at the end of each
// position into (*heard)[k]; false (with the failing call) when a request
// fails.
bool Play(tvopenal::ALPeer& al, ITvHwSimVoices* voices, std::vector<std::vector<Voice>>* heard, std::string* failure,
          tvsim::Progress* progress)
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
        if (ok) heard->push_back(ReadVoices(voices));
        (*progress)(ULONG(k + 1));
    }
    ok = ok && !failed(al.SourceStop(source[0]), "alSourceStop");
    if (!source.empty()) al.DeleteSources(source);
    if (!buffer.empty()) al.DeleteBuffers(buffer);
    if (context != 0) al.Release(context);
    al.CloseDevice(handle);
    al.Release(handle);
    // The card plays out what its converters held of the stopped voices on
    // the program's clock, so that nothing is left to play once the clock
    // runs on its own as the machine shuts down.
    for (ULONG t = 0; t < kTicksPerStep; ++t) {
        TvKeAdvanceClock(100000);
        TvExRunWorkItems();
    }
    return ok;
}

int OpenALDemo(const tvsim::Verb& verb, const tvsim::Args& args)
{
    if (args.operands.size() != 1) return tvsim::UsageError(verb);
    const std::string& out = args.operands[0];
    std::string why;
    tvsim::OutputFile output;
    if (!output.Open("", out, &why)) return tvsim::Fail(out, why);
    tvsim::Scratch scratch;
    if (!scratch.Make("openal")) return 1;
    int rc = 1;
    std::vector<std::vector<Voice>> heard;
    {
        // The default machine's card has no fast voices: the engine gives
        // every voice fixed sends there (both two-channel routes at half
        // level), so the source would fade but not pan.
        tvsim::Machine machine(std::string(tvsim::kMachinesDir) + "/default-3d");
        std::string error;
        bool booted = machine.Boot(&error);
        // The card runs on the manual clock from the driver's start: its
        // output is the same on every run, whatever the host's speed.
        const bool threaded = booted && !TvKeSetManualClock(TRUE);
        if (!booted || !machine.StartAudioDriver(&error)) {
            tvsim::MachineFailed(machine.Name(), error);
        } else {
            TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(kProcess)));
            ITvHwSimVoices* voices = CardVoices();
            tvopenal::ALPeer al;
            std::string failure = "opening \\\\.\\TVPROXY";
            tvsim::Progress progress("moving the source", kSteps, "positions");
            const bool played = voices != nullptr && al.Open() && Play(al, voices, &heard, &failure, &progress);
            al.Close();
            if (voices != nullptr) voices->Release();
            TvPsSetCurrentProcessId(nullptr);
            // A card that cannot write its output plays nothing of the
            // source, whatever the program was told: that is the cause.
            const std::string fault = tvsim::CardOutputFault();
            if (!fault.empty())
                tvsim::Fail(out, fault);
            else if (voices == nullptr)
                tvsim::Failed("the machine's card shows no voices");
            else if (!played)
                tvsim::Failed("the OpenAL demo failed at " + failure);
            else
                rc = 0;
        }
        if (threaded) TvKeSetManualClock(FALSE);
        machine.Shutdown();
    }
    if (rc != 0) return rc;
    ULONG channels = 0;
    const std::vector<double> samples = Samples(scratch.Sink(), &channels);
    const size_t frames = channels != 0 ? samples.size() / channels : 0;
    size_t first = 0;
    while (first < frames &&
           std::all_of(&samples[first * channels], &samples[(first + 1) * channels], [](double s) { return s == 0; }))
        ++first;
    std::cout << "A 440 Hz source looping half a metre in front of the listener, moved left to right ("
              << kTicksPerStep * 10
              << " ms per position); at each position the card's output level in each channel and the\n"
                 "level and sends the engine gave each voice, which the card applies:\n";
    for (int k = 0; k < kSteps; ++k) {
        const size_t begin = first + size_t(k) * kTicksPerStep * kFramesPerTick;
        const size_t end = std::min<size_t>(frames, begin + kTicksPerStep * kFramesPerTick);
        const Step p = Position(k);
        char line[160];
        std::snprintf(line, sizeof line, "  x %+5.1f m, z %+4.1f m, distance %4.2f m: ", p.X, p.Z,
                      std::sqrt(p.X * p.X + p.Z * p.Z));
        std::cout << line;
        if (end <= begin) {
            std::cout << "not recorded\n";
        } else {
            for (ULONG c = 0; c < channels; ++c) {
                double power = 0;
                for (size_t i = begin; i < end; ++i) power += samples[i * channels + c] * samples[i * channels + c];
                const double rms = std::sqrt(power / double(end - begin));
                std::snprintf(line, sizeof line, "%schannel %lu %6.1f dBFS", c == 0 ? "" : ", ",
                              static_cast<unsigned long>(c), tvsim::FullScaleDb(rms));
                std::cout << line;
            }
            std::cout << "\n";
        }
        for (const Voice& v : heard[size_t(k)]) {
            std::cout << "    voice on slot " << v.Slot << ": level " << Decibels(v.Direct) << "; sends:";
            const char* comma = "";
            for (ULONG s = 0; s < kLogicalSends; ++s) {
                if (v.Sends[s] == 0) continue;
                std::cout << comma << " route " << s << " " << Decibels(v.Sends[s]);
                comma = ",";
            }
            std::cout << (*comma == 0 ? " none\n" : "\n");
        }
    }
    if (first == frames) return tvsim::Fail(out, "the card's output is silent: the source was not heard");
    if (!output.Commit(scratch.Sink(), &why)) return tvsim::Fail(out, why);
    return 0;
}

}  // namespace

namespace tvsim {
extern const Verb kOpenALDemo;  // listed in main.cpp
const Verb kOpenALDemo = {
    "openal-demo",
    "OUT.wav",
    "moves an OpenAL source past the listener, prints the voices' levels",
    "Boots the machine whose card renders 3D (default-3d) and runs an OpenAL\n"
    "application through the proxy driver: it opens the driver's OpenAL device,\n"
    "makes a context, writes one second of a 440 Hz tone into a buffer mapped\n"
    "into the process and plays it looped from a source that moves past the\n"
    "listener, half a metre in front of it, from 4 m left to 4 m right in 1 m\n"
    "steps of 250 ms. Prints, at each position, the level the card played in each\n"
    "channel and, for each of the card's voices, the level and sends the\n"
    "room-effects engine gave it (which the card applies to its mix), and writes\n"
    "what the card played (48 kHz) to OUT.wav, beside it first and renamed into\n"
    "place only when the card played the tone. The machine runs on a manual clock\n"
    "moved on by the program, card period by card period, so two runs give the\n"
    "same output. Exits 1 with one line when a request fails, the output is\n"
    "silent or OUT cannot be written (checked before the machine boots).\n",
    OpenALDemo,
};
}  // namespace tvsim
