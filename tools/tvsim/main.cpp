// tvsim: the simulated machine's command line.
//   tvsim run [machine]   boots a machine (default: "default") and runs its
//                         default scenario
#include "machine.h"

#include <cstring>
#include <iostream>
#include <string>

namespace {

int Usage()
{
    std::cerr << "usage: tvsim run [machine]\n";
    return 2;
}

int Run(const std::string& machineName)
{
    tvsim::Machine machine(std::string(TV_MACHINES_DIR) + "/" + machineName);
    std::string error;
    if (!machine.Boot(&error)) {
        std::cerr << "tvsim: " << error << "\n";
        return 1;
    }
    machine.Describe(std::cout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return Usage();
    if (std::strcmp(argv[1], "run") == 0) return Run(argc > 2 ? argv[2] : "default");
    return Usage();
}
