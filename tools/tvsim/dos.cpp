// tvsim dos: a DOS program's script in a DOS session of the Windows 9x
// machine, played through the legacy card's emulation.
#include <sys/stat.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "dospeers.h"
#include "verb.h"

namespace {

int Dos(const tvsim::Verb& verb, const std::vector<std::string>& args)
{
    if (args.size() != 2) return tvsim::UsageError(verb);
    std::ifstream in(args[0]);
    if (!in) {
        std::cerr << "tvsim: cannot read the script " << args[0] << "\n";
        return 1;
    }
    std::stringstream script;
    script << in.rdbuf();
    mkdir(args[1].c_str(), 0755);
    struct stat st;
    if (stat(args[1].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::cerr << "tvsim: " << args[1] << " is not a folder\n";
        return 1;
    }
    std::string error;
    if (!tvdos::BootDosMachine(std::string(TV_MACHINES_DIR) + "/win9x", TV_VXD_DIR, args[1], std::cout, &error)) {
        std::cerr << "tvsim: " << error << "\n";
        std::vector<std::string> files;
        tvdos::ShutdownDosMachine(std::cout, &files);
        return 1;
    }
    bool ok;
    {
        tvdos::DosSession session;
        ok = session.RunScript(script.str(), &error);
        std::cout << "  DOS program " << args[0] << (ok ? ": ended\n" : ": stopped at " + error + "\n");
    }
    std::vector<std::string> files;
    tvdos::ShutdownDosMachine(std::cout, &files);
    for (const std::string& f : files) std::cout << "  wrote " << f << "\n";
    if (!ok) std::cerr << "tvsim: " << error << "\n";
    return ok ? 0 : 1;
}

}  // namespace

namespace tvsim {
extern const Verb kDos;  // listed in main.cpp
const Verb kDos = {
    "dos",
    "SCRIPT OUTDIR",
    "runs a DOS program's script on the Windows 9x machine",
    "Boots the Windows 9x machine, runs SCRIPT as a DOS program in a DOS\n"
    "session and writes what the legacy card's emulation played into OUTDIR:\n"
    "one WAV file per kind and format (pcm-RATEHz-BITSbit-mono|stereo.wav,\n"
    "fm-...) and midi.mid. Exits 1 when a line of the script fails.\n"
    "Script lines: harbor; out|outw PORT VALUE; in|inw PORT [EXPECTED];\n"
    "outs|ins PORT ADDR COUNT; wait PORT MASK VALUE; fill ADDR COUNT BYTE;\n"
    "pcm NAME ADDR COUNT SEED; dma CHANNEL ADDR BYTES MODE; waitirq; delay MS.\n"
    "Operands: numbers (0x for hexadecimal) or HARBOR's A, I, D, H, P with +N.\n",
    Dos,
};
}  // namespace tvsim
