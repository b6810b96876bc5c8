// tvsim dos: a DOS program's script in a DOS session of the Windows 9x
// machine, played through the legacy card's emulation.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "buildpaths.h"
#include "dospeers.h"
#include "harness.h"
#include "verb.h"

namespace {

namespace fs = std::filesystem;

constexpr uintmax_t kLargestScript = 1 << 20;

// OUTDIR: a folder that can be written into, or one that can be made (its
// nearest existing folder writable); "" when it is, else why not. Nothing
// is made before the run has succeeded.
std::string UnusableFolder(const std::string& dir)
{
    std::error_code ec;
    fs::path at = fs::absolute(dir, ec);
    if (ec) return ec.message();
    if (fs::exists(at, ec) && !fs::is_directory(at, ec)) return "is not a folder";
    while (!fs::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
    if (!fs::is_directory(at, ec)) return "cannot be made: " + at.string() + " is not a folder";
    if (::access(at.c_str(), W_OK | X_OK) != 0)
        return std::string(at == fs::absolute(dir, ec) ? "cannot be written: " : "cannot be made: ") +
               std::strerror(errno);
    return "";
}

// The files the machine wrote into the scratch folder, put into OUTDIR all
// together or not at all: OUTDIR is made, every file is written beside its
// name there, and only once all are written are they renamed into place.
// False with one line on standard error, OUTDIR as it was.
bool Deliver(const std::vector<std::string>& files, const std::string& dir)
{
    std::error_code ec;
    // The first folder of OUTDIR's path that this run makes goes again on
    // a failure or a signal.
    fs::path made = fs::absolute(dir, ec);
    for (fs::path up = made; !ec && !fs::exists(up, ec) && up.has_relative_path(); up = up.parent_path()) made = up;
    if (fs::exists(made, ec)) made.clear();
    if (!made.empty()) tvsim::RemoveOnInterrupt(made);
    std::string failed, why;
    bool ok = fs::create_directories(dir, ec) || !ec;
    if (!ok) {
        failed = dir;
        why = "cannot be made: " + ec.message();
    }
    std::vector<tvsim::OutputFile> outputs(files.size());
    std::vector<tvsim::OutputFile*> all;
    for (size_t i = 0; ok && i < files.size(); ++i) {
        failed = (fs::path(dir) / fs::path(files[i]).filename()).string();
        ok = outputs[i].Open("", failed, &why);
        if (ok && !fs::copy_file(files[i], outputs[i].Temp(), fs::copy_options::overwrite_existing, ec)) {
            why = "cannot be written: " + ec.message();
            ok = false;
        }
        all.push_back(&outputs[i]);
    }
    ok = ok && tvsim::OutputFile::CommitAll(all, &failed, &why);
    if (!ok) {
        outputs.clear();  // the files beside their names go
        if (!made.empty()) fs::remove_all(made, ec);
    }
    if (!made.empty()) tvsim::Forget(made);
    if (!ok) return tvsim::Fail(failed, why) == 0;
    for (const std::string& f : files)
        std::cout << "  wrote " << (fs::path(dir) / fs::path(f).filename()).string() << "\n";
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
    // The machine's account is shown only for a run that succeeds: a
    // failure is its one line on standard error.
    std::ostringstream account;
    std::string error;
    if (!tvdos::BootDosMachine(std::string(tvsim::kMachinesDir) + "/win9x", tvsim::kImagesDir, scratch.Path().string(),
                               account, &error)) {
        std::cerr << "tvsim: machine win9x: " << error << "\n";
        tvdos::ShutdownDosMachine(account, nullptr);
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
        account << "  DOS program " << script << (ok ? ": ended\n" : ": stopped at " + error + "\n");
    }
    tvdos::Recordings recorded;
    tvdos::ShutdownDosMachine(account, &recorded);
    if (!ok) {
        // "line N: why" as SCRIPT:N: why, the form editors jump to.
        const size_t colon = error.find(": ");
        return tvsim::Fail(script + ":" + std::to_string(failed),
                           colon == std::string::npos ? error : error.substr(colon + 2));
    }
    // A recording cut short as the machine shut down: the job was not done.
    if (!recorded.Fault.empty()) return tvsim::Fail(script, recorded.Fault);
    std::cout << account.str();
    for (const std::string& f : recorded.Empty)
        std::cout << "  " << fs::path(f).filename().string() << ": the program played nothing into it; not written\n";
    // What the system wrote on drive C: (the synthesizer's settings) goes
    // with the recordings.
    std::vector<std::string> files = recorded.Files;
    const fs::path ini = scratch.Path() / "disk" / "WINDOWS" / "TVSYN.INI";
    std::error_code ec;
    if (fs::exists(ini, ec)) files.push_back(ini.string());
    return Deliver(files, dir) ? 0 : 1;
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
    "TVSYN.INI as the system wrote it on drive C:. The recordings grow in the\n"
    "scratch folder as the machine plays (a WAV file holds at most 4 GiB: a\n"
    "transfer left running past that fails the line it ran in). Only once the\n"
    "whole script ran are they written into OUTDIR, all of them or none;\n"
    "nothing else there is touched, and a failed or stopped run neither makes\n"
    "OUTDIR nor writes into it. A stream the program played nothing into gives\n"
    "no file (the run says so). Shows the lines run on standard error. Exits 1\n"
    "with one line \"SCRIPT:LINE: what is wrong\" when a line fails; on Ctrl-C,\n"
    "a hang-up or a termination it removes its scratch folder and exits 128 +\n"
    "the signal.\n"
    "Script lines: harbor; out|outw PORT VALUE; in|inw PORT [EXPECTED];\n"
    "outs|ins PORT ADDR COUNT; wait PORT MASK VALUE; fill ADDR COUNT BYTE;\n"
    "pcm NAME ADDR COUNT SEED; dma CHANNEL ADDR BYTES MODE; waitirq; delay MS\n"
    "(at most 60000). Operands: unsigned 32-bit numbers (0x for hexadecimal) or\n"
    "HARBOR's A, I, D, H, P with +N; a sum past 0xFFFFFFFF is refused, a PORT\n"
    "past 0xFFFF too, and a VALUE, EXPECTED, MASK or BYTE past 0xFF (0xFFFF for\n"
    "outw and inw).\n",
    Dos,
};
}  // namespace tvsim
