// tvsim run: boots a machine and runs its default scenario.
#include "machine.h"
#include "verb.h"
#include "vmmmachine.h"

#include <iostream>
#include <string>

namespace {

int RunWin9x(const std::string& machineName)
{
    std::string error;
    const bool ok = tv9x::BootMachine(std::string(TV_MACHINES_DIR) + "/" + machineName, TV_VXD_DIR, std::cout, &error);
    if (!ok) std::cerr << "tvsim: " << error << "\n";
    tv9x::ShutdownMachine(std::cout);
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
