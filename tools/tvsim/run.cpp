// tvsim run: boots a machine and runs its default scenario.
#include "bank.h"
#include "buildpaths.h"
#include "cardmodel.h"
#include "dospeers.h"
#include "harness.h"
#include "machine.h"
#include "mmepeer.h"
#include "play.h"
#include "shown.h"
#include "verb.h"
#include "vmmmachine.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string Joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// How the user started tvsim, for the commands it suggests: the launcher
// (<build>/tvsim) passes the name it was run by.
std::string Launcher()
{
    const char* name = std::getenv("TVSIM_LAUNCHER");
    return name != nullptr && name[0] != 0 ? name : "tvsim";
}

int RunWin9x(const std::string& dir, const std::string& machineName)
{
    std::string error;
    // With its OS services and audio driver, so that the emulation starts;
    // its drive C: is a copy in a folder of its own.
    tvsim::Scratch folder;
    if (!folder.Make("win9x")) return 1;
    const bool ok = tvdos::BootDosMachine(dir, tvsim::kImagesDir, folder.Path().string(), std::cout, &error);
    if (!ok) tvsim::Failed("machine " + machineName + ": " + error);
    tvdos::ShutdownDosMachine(std::cout, nullptr);
    return ok ? 0 : 1;
}

std::string Text(const UNICODE_STRING& s) { return std::string(s.Buffer, s.Buffer + s.Length / sizeof(WCHAR)); }

struct DriverList {
    std::vector<tvmme::Subdevice> subdevices;
    std::vector<std::string> lines;
};

// One line per driver the kernel holds: its service name, the named devices
// it made and, for a plug-and-play device (named by its bus path), the
// subdevices it registered under the audio interface class.
void ListDriver(PDRIVER_OBJECT driver, PVOID context)
{
    auto* list = static_cast<DriverList*>(context);
    const std::string kPnp = "\\Device\\";
    std::string name = Text(driver->DriverName);
    name = name.substr(name.find_last_of('\\') + 1);
    std::string made;
    for (PDEVICE_OBJECT device = driver->DeviceObject; device; device = device->NextDevice) {
        ULONG buffer[64];
        ULONG length = 0;
        auto* info = reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer);
        if (!NT_SUCCESS(ObQueryNameString(device, info, sizeof buffer, &length)) || info->Name.Length == 0) continue;
        const std::string named = Text(info->Name);
        std::string registered;
        if (named.rfind(kPnp + "PCI#", 0) == 0) {
            // "\\?\PCI#...#{class}\Wave" for the device "\Device\PCI#...".
            const std::string bus = named.substr(kPnp.size());
            for (const tvmme::Subdevice& s : list->subdevices) {
                const std::string path(s.Path.begin(), s.Path.end());
                if (path.find(bus + "#") != std::string::npos)
                    registered += (registered.empty() ? "" : ", ") + std::string(s.Name.begin(), s.Name.end());
            }
            const std::string id = bus.substr(4, bus.find("&SUBSYS") - 4);
            made += (made.empty() ? "" : "; ") + ("PCI device " + id) +
                    (registered.empty() ? ", no subdevices" : ", subdevices " + registered);
        } else {
            made += (made.empty() ? "" : "; ") + named;
        }
    }
    list->lines.push_back(name + std::string(name.size() < 10 ? 10 - name.size() : 1, ' ') +
                          (made.empty() ? "no named device" : made));
}

// The default scenario's sound check: a short tone played through the Wave
// subdevice as the NT4 user-mode wave driver plays, and what the card's
// output holds of it.
constexpr ULONG kToneRate = 48000;
constexpr double kToneHz = 440.0;
constexpr double kToneDb = -6.0;
constexpr ULONG kToneFrames = kToneRate / 2;

struct ToneHeard {
    bool played = false;   // every buffer came back
    double seconds = 0;    // of sound in the card's output
    double peakDb = -200;  // its peak, dBFS
    double hz = 0;         // its pitch: the median period between rising zero crossings
    std::string why;       // what went wrong, "" when the card played the tone
    std::string fault;     // the card's output that could not be written, "" when it was
};

ToneHeard PlayTone(const std::string& sink)
{
    ToneHeard heard;
    tvmme::WavData tone;
    tone.Channels = 2;
    tone.Rate = kToneRate;
    tone.Bits = 16;
    const double amplitude = 32767.0 * std::pow(10.0, kToneDb / 20.0);
    for (ULONG i = 0; i < kToneFrames; ++i) {
        const auto v = SHORT(std::lround(amplitude * std::sin(2.0 * M_PI * kToneHz * i / kToneRate)));
        for (int c = 0; c < 2; ++c) {
            tone.Samples.push_back(BYTE(v));
            tone.Samples.push_back(BYTE(USHORT(v) >> 8));
        }
    }
    const std::u16string path = tvmme::FindSubdevice(u"Wave");
    tvmme::WaveDevice wave;
    tvmme::WaveReport report;
    DWORD e = path.empty() ? DWORD(ERROR_FILE_NOT_FOUND) : wave.Open(path);
    if (e == 0) e = wave.Play(tone, 4, kToneRate / 20 * 4, 4, &report);
    wave.Close();
    heard.played = e == 0 && report.Buffers > 0 && report.InOrder;
    tvcard::Card* card = tvcard::Card::Default();
    if (heard.played && card != nullptr) card->Flush();
    // A card that cannot write its output (a file-size limit, a full disk,
    // a file it may not replace) refuses the stream, or stops writing as it
    // plays: that is why the tone failed or the output lacks it, named with
    // the card's output file and the system's reason.
    const int error = tvsim::SinkError();
    if (error != 0) {
        heard.played = false;
        heard.fault = "the card's output cannot be written: " + tvsim::Shown(sink) + ": " + std::strerror(error);
        heard.why = heard.fault;
        return heard;
    }
    if (!heard.played) {
        heard.why =
            path.empty() ? "the driver has no Wave subdevice" : "the wave driver failed (" + std::to_string(e) + ")";
        return heard;
    }
    tvmme::WavData out;
    std::string why;
    if (tvmme::ReadWav(sink, &out, &why) != 0 || out.Bits != 16 || out.Channels == 0) {
        heard.why = "the card's output " + sink + " does not read: " + why;
        return heard;
    }
    // The first channel, in blocks of 10 ms: a block with a sample above
    // -40 dBFS is sound.
    std::vector<double> left;
    for (ULONG i = 0; i < out.Frames(); ++i) {
        const size_t at = size_t(i) * out.BlockAlign();
        left.push_back(SHORT(out.Samples[at] | out.Samples[at + 1] << 8) / 32768.0);
    }
    const size_t block = out.Rate / 100;
    double peak = 0;
    size_t loud = 0;
    for (size_t b = 0; b + block <= left.size(); b += block) {
        double p = 0;
        for (size_t i = b; i < b + block; ++i) p = std::max(p, std::fabs(left[i]));
        if (p > 0.01) ++loud;
        peak = std::max(peak, p);
    }
    heard.seconds = double(loud * block) / out.Rate;
    heard.peakDb = peak > 0 ? 20.0 * std::log10(peak) : -200;
    std::vector<double> periods;
    double last = -1;
    for (size_t i = 1; i < left.size(); ++i)
        if (left[i - 1] < 0 && left[i] >= 0 && std::fabs(left[i] - left[i - 1]) > 0.001) {
            const double at = double(i - 1) + left[i - 1] / (left[i - 1] - left[i]);
            if (last >= 0) periods.push_back(at - last);
            last = at;
        }
    if (!periods.empty()) {
        std::nth_element(periods.begin(), periods.begin() + long(periods.size() / 2), periods.end());
        heard.hz = out.Rate / periods[periods.size() / 2];
    }
    if (heard.seconds == 0)
        heard.why = "the card played silence";
    else if (std::fabs(heard.hz - kToneHz) > kToneHz / 100 || std::fabs(heard.peakDb - kToneDb) > 1.0)
        heard.why = "the card played something else";
    return heard;
}

std::string Fixed(double value, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Boots an NT machine and runs its scenarios. What it prints is a few lines:
// what booted, what each driver registered, whether the checks held and
// where to go next; with verbose the machine's whole account.
int Run(const tvsim::Verb& verb, const tvsim::Args& args)
{
    bool verbose = args.Has("--verbose");
    std::vector<std::string> names;
    for (size_t i = 0; i < args.operands.size(); ++i) {
        const std::string& arg = args.operands[i];
        if (args.Dashed(i) && arg == "-v")
            verbose = true;
        else if (arg.empty() || args.Dashed(i) || !names.empty())
            return tvsim::UsageError(verb);
        else
            names.push_back(arg);
    }
    const std::string given = names.empty() ? "default" : names[0];
    tvsim::MachineRef ref;
    std::string error;
    std::error_code ec;
    if (!tvsim::FindMachine(given, tvsim::kMachinesDir, &ref, &error)) return tvsim::Failed(error);
    const std::string machineName = tvsim::Shown(ref.Name);
    // A Windows 9x machine lists the VxDs it loads.
    if (std::filesystem::exists(ref.Dir + "/vxds.txt", ec)) return RunWin9x(ref.Dir, machineName);

    // The machine runs on its state (its disk kept between commands); the
    // card's files go to the state's output folder.
    tvsim::MachineState state;
    tvsim::ShowBankManagerWarnings();
    if (!state.Open(ref, &error)) return tvsim::Failed(error);
    const std::string output = state.Folder() + "/output";
    std::filesystem::create_directories(output, ec);
    if (ec) return tvsim::Fail(output, ec.message());
    // The card writes its files there: a folder it cannot write (a
    // read-only state) is named now, not taken for a failed sound check.
    if (::access(output.c_str(), W_OK) != 0)
        return tvsim::Fail(output, std::string("the card's output cannot be written there: ") + std::strerror(errno));
    ::setenv("TVSIM_OUTPUT", output.c_str(), 1);
    tvsim::Machine machine(ref.Dir);
    machine.SetDisk(state.Disk());
    if (!machine.Boot(&error)) return tvsim::Failed("machine " + machineName + ": " + error);
    std::ostringstream account;
    const bool audio = machine.StartAudioDriver(&error);
    machine.Describe(account);
    if (audio)
        machine.DescribeAudio(account);
    else
        account << "  audio driver: " << error << "\n";
    const bool user = machine.RunScenario(account);
    const bool os = machine.RunOsServicesScenario(account);
    DriverList drivers;
    drivers.subdevices = tvmme::FindSubdevices();
    TvIoEnumerateDrivers(ListDriver, &drivers);
    ToneHeard tone;
    if (audio && tvcard::Card::Default() != nullptr) tone = PlayTone(tvcard::Card::Default()->Description().Sink);
    const std::string toneLine =
        !audio         ? "no sound: the audio driver did not start"
        : !tone.played ? "a " + Fixed(kToneHz, 0) + " Hz tone FAILED: " + tone.why
                       : "a " + Fixed(kToneHz, 0) + " Hz tone of " + Fixed(double(kToneFrames) / kToneRate, 2) +
                             " s at " + Fixed(kToneDb, 1) + " dBFS through the Wave subdevice: the card played " +
                             Fixed(tone.seconds, 2) + " s of sound, peak " + Fixed(tone.peakDb, 1) + " dBFS, " +
                             Fixed(tone.hz, 1) + " Hz" + (tone.why.empty() ? "" : ": " + tone.why + ", FAILED");
    account << "  sound: " << toneLine << "\n";
    const bool sound = audio && tone.played && tone.why.empty();
    bool told = true;
    const std::string unsaved = tvsim::ShutdownSaving(machine, true, &told);
    tvsim::WarnUnsaved(unsaved, told);

    std::vector<std::string> failed;
    std::string notLoaded;
    for (const tvsim::Machine::ServiceLoad& s : machine.Services()) {
        if (NT_SUCCESS(s.Status)) continue;
        failed.push_back(s.Service);
        if (notLoaded.empty()) notLoaded = "service " + s.Service + " did not load: " + tvsim::StatusWords(s.Status);
    }
    if (verbose) {
        std::cout << account.str();
    } else {
        std::cout << "machine " << machineName << " booted: " << drivers.lines.size() << " drivers running"
                  << (failed.empty() ? "" : ", " + Joined(failed) + " failed to load") << "\n";
        for (const std::string& line : drivers.lines) std::cout << "  " << line << "\n";
        std::cout << "checks: a user-mode request to the test driver " << (user ? "came back" : "FAILED")
                  << "; the OS services " << (os ? "answered a driver" : "FAILED") << "\n"
                  << "sound: " << toneLine << "\n"
                  << "next: " << Launcher() << " play IN.wav OUT.wav plays a WAV file through the audio driver;\n"
                  << "      " << Launcher() << " run --verbose shows the whole account, " << Launcher()
                  << " --help the other commands\n";
    }
    if (!notLoaded.empty()) {
        // A driver image that is missing or refused: the machine is not
        // whole (for want of memory, the build is not at fault).
        tvsim::Failed("machine " + machineName + ": " + notLoaded +
                      (failed.size() > 1 ? " (and " + std::to_string(failed.size() - 1) + " more)" : "") +
                      (tvsim::MemoryRefused() ? "" : "; the build makes the driver images (cmake --build)"));
    } else if (!audio) {
        tvsim::Failed("machine " + machineName + ": the audio driver did not start: " + error);
    } else if (!tone.fault.empty()) {
        tvsim::Failed("machine " + machineName + ": " + tone.fault);
    } else if (!user || !os || !sound) {
        tvsim::Failed("machine " + machineName + ": the " +
                      (!user ? "user-mode"
                       : !os ? "OS services"
                             : "sound") +
                      " check failed (tvsim run --verbose shows it)");
    }
    return failed.empty() && audio && user && os && sound ? 0 : 1;
}

}  // namespace

namespace tvsim {
extern const Verb kRun;  // listed in main.cpp
const Verb kRun = {
    "run",
    "[--verbose] [MACHINE]",
    "boots a machine and runs its default scenario",
    "Boots the machine MACHINE (the name of a folder of machines/, default\n"
    "\"default\", or the path of a machine folder of one's own: one with a '/'),\n"
    "on its state (its disk as the last command left it; tvsim reset --help),\n"
    "starts the audio driver and runs the default scenario: a user-mode request\n"
    "to the test driver, a driver's connect to the OS services and a 440 Hz tone\n"
    "of half a second played through the Wave subdevice, of which it says what\n"
    "the card played (seconds of sound, peak level, pitch). Prints what booted,\n"
    "what each driver registered and whether the checks held; --verbose prints\n"
    "the machine's whole account instead (services, driver objects, the card and\n"
    "its counters, the audio driver's subdevices and interface links, each\n"
    "answer of the checks). The card's output goes to the state's output folder.\n"
    "A Windows 9x machine (one that lists its VxDs in vxds.txt, as \"win9x\")\n"
    "loads the VxDs it lists and prints its account.\n"
    "Exits 1 with one line on standard error when the machine does not boot, a\n"
    "service's driver does not load (a missing image), the audio driver does\n"
    "not start, a check fails or the card cannot write its output (named with\n"
    "the system's reason).\n",
    Run,
};
}  // namespace tvsim

namespace {

int Reset(const tvsim::Verb& verb, const tvsim::Args& args)
{
    const std::vector<std::string>& names = args.operands;
    if (names.size() > 1 || (!names.empty() && (names[0].empty() || args.Dashed(0)))) return tvsim::UsageError(verb);
    const std::string given = names.empty() ? "default" : names[0];
    tvsim::MachineRef ref;
    tvsim::MachineState state;
    std::string error, left;
    // The new state is put in place under the signal watcher's lock, and
    // recorded: a line that says why the run failed after it (a signal, a
    // report standard output could not take) names the reset.
    const auto whole = [&ref](const std::function<bool()>& step) {
        tvsim::Uninterrupted change;
        if (!step()) return false;
        change.Done("machine " + tvsim::Shown(ref.Name) + "'s state was reset");
        return true;
    };
    if (!tvsim::OpenMachineState(given, tvsim::kMachinesDir, &ref, &state, &error) ||
        !state.Reset(&error, &left, whole))
        return tvsim::Failed(error);
    // The reset is done; what of the old state could not be removed after
    // all is named, and the next command that holds the state tries again.
    if (!left.empty()) std::cerr << "tvsim: warning: the old state could not be removed whole: " << left << "\n";
    std::cout << "machine " << tvsim::Shown(ref.Name) << ": back to the machine as built (state "
              << tvsim::Shown(state.Folder()) << ")\n";
    return 0;
}

}  // namespace

namespace tvsim {
extern const Verb kReset;  // listed in main.cpp
const Verb kReset = {
    "reset",
    "[MACHINE]",
    "takes a machine back to the machine as built",
    "tvsim run, bank load, bank list and play-midi work on the machine's state:\n"
    "a folder of its own that keeps its disk between commands (the banks tvsim\n"
    "bank load loaded, the bank manager's settings files; the other commands\n"
    "boot on a copy that goes with them). It lives in $TVSIM_STATE/NAME,\n"
    "else $XDG_STATE_HOME/tvsim/NAME, else ~/.local/state/tvsim/NAME (~: $HOME,\n"
    "else the home folder of the user's account; a machine given by path: NAME\n"
    "and a hash of its path); the state is made from the machine's description\n"
    "(its disk/ folder) when it is missing. reset throws MACHINE's state away\n"
    "(default: \"default\") and makes it again from the machine as built; it is\n"
    "refused, nothing changed, when it may not make the new state beside it or\n"
    "remove every part of the old. A state folder carries tvsim's mark (a file\n"
    "tvsim-state): a folder of that name that tvsim did not make is neither used\n"
    "nor removed (the command is refused with one line naming it). Beside it\n"
    "tvsim uses only NAME.lock and names beginning NAME.tvsim-; it moves or\n"
    "removes nothing else there. One command at a time holds a machine's state\n"
    "(its lock file NAME.lock, a regular file): another waits up to 2 s for it,\n"
    "then is refused with a message.\n",
    Reset,
};
}  // namespace tvsim
