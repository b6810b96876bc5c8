// tvsim dos: a DOS program's script in a DOS session of the Windows 9x
// machine, played through the legacy card's emulation.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "dospeers.h"
#include "harness.h"
#include "verb.h"

namespace {

namespace fs = std::filesystem;

constexpr uintmax_t kLargestScript = 1 << 20;

// OUTDIR: a folder, made when it is missing, that can be written into;
// "" when it is, else why not.
std::string UnusableFolder(const std::string& dir)
{
    std::error_code ec;
    if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) return "is not a folder";
    fs::create_directories(dir, ec);
    if (ec) return "cannot be made: " + ec.message();
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::string("cannot be written: ") + std::strerror(errno);
    return "";
}

// A file the machine wrote into the scratch folder, renamed into OUTDIR;
// false with one line on standard error.
bool Deliver(const fs::path& from, const std::string& dir)
{
    const std::string to = (fs::path(dir) / from.filename()).string();
    tvsim::OutputFile output;
    std::string why;
    if (!output.Open("", to, &why) || !output.Commit(from, &why)) return tvsim::Fail(to, why) == 0;
    std::cout << "  wrote " << to << "\n";
    return true;
}

int Dos(const tvsim::Verb& verb, const std::vector<std::string>& args)
{
    if (args.size() != 2) return tvsim::UsageError(verb);
    const std::string& script = args[0];
    const std::string& dir = args[1];
    tvsim::DeclareInput(script);
    std::string why = tvsim::Unreadable(script, kLargestScript);
    if (!why.empty()) return tvsim::Fail(script, why);
    why = UnusableFolder(dir);
    if (!why.empty()) return tvsim::Fail(dir, why);
    std::vector<unsigned char> text;
    if (!tvsim::ReadInput(script, kLargestScript, &text, &why)) return tvsim::Fail(script, why);
    const std::string lines(text.begin(), text.end());
    // The machine's drive C: copy and its recordings go to a scratch folder
    // (never into the user's), and into OUTDIR once the script has run.
    tvsim::Scratch scratch;
    if (!scratch.Make("dos")) return 1;
    std::string error;
    if (!tvdos::BootDosMachine(std::string(TV_MACHINES_DIR) + "/win9x", TV_VXD_DIR, scratch.Path().string(), std::cout,
                               &error)) {
        std::cerr << "tvsim: machine win9x: " << error << "\n";
        std::vector<std::string> files;
        tvdos::ShutdownDosMachine(std::cout, &files);
        return 1;
    }
    bool ok;
    int failed = 0;
    {
        tvdos::DosSession session;
        const int count =
            int(std::count(lines.begin(), lines.end(), '\n')) + (lines.empty() || lines.back() == '\n' ? 0 : 1);
        tvsim::Progress progress("running " + script, uint64_t(count), "lines");
        ok = session.RunScript(lines, &error, &failed, [&progress](int line) { progress(uint64_t(line)); });
        std::cout << "  DOS program " << script << (ok ? ": ended\n" : ": stopped at " + error + "\n");
    }
    std::vector<std::string> files;
    tvdos::ShutdownDosMachine(std::cout, &files);
    if (!ok) {
        // "line N: why" as SCRIPT:N: why, the form editors jump to.
        const size_t colon = error.find(": ");
        return tvsim::Fail(script + ":" + std::to_string(failed),
                           colon == std::string::npos ? error : error.substr(colon + 2));
    }
    // What the system wrote on drive C: (the synthesizer's settings) goes
    // with the recordings.
    const fs::path ini = scratch.Path() / "disk" / "WINDOWS" / "TVSYN.INI";
    std::error_code ec;
    if (fs::exists(ini, ec)) files.push_back(ini.string());
    for (const std::string& f : files)
        if (!Deliver(f, dir)) return 1;
    return 0;
}

}  // namespace

namespace tvsim {
extern const Verb kDos;  // listed in main.cpp
const Verb kDos = {
    "dos",
    "SCRIPT OUTDIR",
    "runs a DOS program's script on the Windows 9x machine",
    "Boots the Windows 9x machine (its drive C: a copy in a scratch folder),\n"
    "runs SCRIPT as a DOS program in a DOS session and writes what the legacy\n"
    "card's emulation played into OUTDIR (made when missing): one WAV file per\n"
    "kind and format (pcm-RATEHz-BITSbit-mono|stereo.wav, fm-...), midi.mid and\n"
    "TVSYN.INI as the system wrote it on drive C:. Nothing else in OUTDIR is\n"
    "touched, and nothing is written there unless the whole script ran. Shows\n"
    "the lines run on standard error. Exits 1 with one line \"SCRIPT:LINE: what\n"
    "is wrong\" when a line fails; on Ctrl-C, a hang-up or a termination it\n"
    "removes its scratch folder and exits 128 + the signal.\n"
    "Script lines: harbor; out|outw PORT VALUE; in|inw PORT [EXPECTED];\n"
    "outs|ins PORT ADDR COUNT; wait PORT MASK VALUE; fill ADDR COUNT BYTE;\n"
    "pcm NAME ADDR COUNT SEED; dma CHANNEL ADDR BYTES MODE; waitirq; delay MS\n"
    "(at most 60000). Operands: unsigned 32-bit numbers (0x for hexadecimal) or\n"
    "HARBOR's A, I, D, H, P with +N; a sum past 0xFFFFFFFF is refused.\n",
    Dos,
};
}  // namespace tvsim
