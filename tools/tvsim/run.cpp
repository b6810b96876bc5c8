// tvsim run: boots a machine and runs its default scenario.
#include "dospeers.h"
#include "harness.h"
#include "machine.h"
#include "mmepeer.h"
#include "verb.h"
#include "vmmmachine.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The machine descriptions there are: the folders of the machines folder.
std::vector<std::string> Machines()
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(TV_MACHINES_DIR, ec))
        if (e.is_directory(ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string Joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

int RunWin9x(const std::string& machineName)
{
    std::string error;
    // With its OS services and audio driver, so that the emulation starts;
    // its drive C: is a copy in a folder of its own.
    tvsim::Scratch folder;
    if (!folder.Make("win9x")) return 1;
    const bool ok = tvdos::BootDosMachine(std::string(TV_MACHINES_DIR) + "/" + machineName, TV_VXD_DIR,
                                          folder.Path().string(), std::cout, &error);
    if (!ok) std::cerr << "tvsim: machine " << machineName << ": " << error << "\n";
    std::vector<std::string> files;
    tvdos::ShutdownDosMachine(std::cout, &files);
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

// Boots an NT machine and runs its scenarios. What it prints is a few lines:
// what booted, what each driver registered, whether the checks held and
// where to go next; with verbose the machine's whole account.
int Run(const tvsim::Verb& verb, const std::vector<std::string>& args)
{
    bool verbose = false;
    std::vector<std::string> names;
    for (const std::string& arg : args) {
        if (arg == "--verbose" || arg == "-v")
            verbose = true;
        else if (arg.empty() || arg[0] == '-' || !names.empty())
            return tvsim::UsageError(verb);
        else
            names.push_back(arg);
    }
    const std::string machineName = names.empty() ? "default" : names[0];
    const std::vector<std::string> machines = Machines();
    if (std::find(machines.begin(), machines.end(), machineName) == machines.end()) {
        std::cerr << "tvsim: no machine " << machineName << " in " << TV_MACHINES_DIR
                  << "; there are: " << Joined(machines) << "\n";
        return 1;
    }
    if (machineName == "win9x") return RunWin9x(machineName);

    tvsim::Machine machine(std::string(TV_MACHINES_DIR) + "/" + machineName);
    std::string error;
    if (!machine.Boot(&error)) {
        std::cerr << "tvsim: machine " << machineName << ": " << error << "\n";
        return 1;
    }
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
    machine.Shutdown();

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
                  << "next: tvsim play IN.wav OUT.wav plays a WAV file through the audio driver;\n"
                  << "      tvsim run --verbose shows the whole account, tvsim --help the other commands\n";
    }
    if (!notLoaded.empty()) {
        // A driver image that is missing or refused: the machine is not whole.
        std::cerr << "tvsim: machine " << machineName << ": " << notLoaded
                  << (failed.size() > 1 ? " (and " + std::to_string(failed.size() - 1) + " more)" : "")
                  << "; the build makes the driver images (cmake --build)\n";
    } else if (!audio) {
        std::cerr << "tvsim: machine " << machineName << ": the audio driver did not start: " << error << "\n";
    } else if (!user || !os) {
        std::cerr << "tvsim: machine " << machineName << ": the " << (user ? "OS services" : "user-mode")
                  << " check failed (tvsim run --verbose shows it)\n";
    }
    return failed.empty() && audio && user && os ? 0 : 1;
}

}  // namespace

namespace tvsim {
extern const Verb kRun;  // listed in main.cpp
const Verb kRun = {
    "run",
    "[--verbose] [MACHINE]",
    "boots a machine and runs its default scenario",
    "Boots the machine MACHINE (a folder of machines/; default: \"default\"),\n"
    "starts the audio driver and runs the default scenario: a user-mode request\n"
    "to the test driver and a driver's connect to the OS services. Prints what\n"
    "booted, what each driver registered and whether the checks held;\n"
    "--verbose prints the machine's whole account instead (services, driver\n"
    "objects, the card and its counters, the audio driver's subdevices and\n"
    "interface links, each answer of the checks). \"win9x\" boots the Windows 9x\n"
    "machine and loads the VxDs it lists, printing its account.\n"
    "Exits 1 with one line on standard error when the machine does not boot, a\n"
    "service's driver does not load (a missing image), the audio driver does\n"
    "not start or a check fails.\n",
    Run,
};
}  // namespace tvsim
