// tvsim run: boots a machine and runs its default scenario.
#include "dospeers.h"
#include "machine.h"
#include "verb.h"
#include "vmmmachine.h"

#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <string>

namespace {

int RunWin9x(const std::string& machineName)
{
    std::string error;
    // With its OS services and audio driver, so that the emulation starts;
    // its drive C: is a copy in a folder of its own.
    char folder[] = "/tmp/tvsim-win9x-XXXXXX";
    if (!mkdtemp(folder)) {
        std::cerr << "tvsim: no temporary folder\n";
        return 1;
    }
    const bool ok =
        tvdos::BootDosMachine(std::string(TV_MACHINES_DIR) + "/" + machineName, TV_VXD_DIR, folder, std::cout, &error);
    if (!ok) std::cerr << "tvsim: " << error << "\n";
    std::vector<std::string> files;
    tvdos::ShutdownDosMachine(std::cout, &files);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return ok ? 0 : 1;
}

int Run(const tvsim::Verb&, const std::vector<std::string>& args)
{
    const std::string machineName = args.empty() ? "default" : args[0];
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

}  // namespace

namespace tvsim {
extern const Verb kRun;  // listed in main.cpp
const Verb kRun = {
    "run",
    "[machine]",
    "boots a machine and runs its default scenario",
    "Boots the machine (default: \"default\") and runs its default scenario;\n"
    "\"win9x\" boots the Windows 9x machine and loads the VxDs it lists.\n",
    Run,
};
}  // namespace tvsim
