// tvsim dos: a DOS program's script in a DOS session of the Windows 9x
// machine, played through the legacy card's emulation.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

#include "buildpaths.h"
#include "dospeers.h"
#include "harness.h"
#include "verb.h"

namespace {

namespace fs = std::filesystem;

constexpr uintmax_t kLargestScript = 1 << 20;

// A name the run may write into OUTDIR: TVSYN.INI, midi.mid or a
// recording's (KIND-RATEHz-BITSbit-mono|stereo.wav, as the recorder names
// them).
bool WrittenByTheRun(const std::string& name)
{
    static const std::regex kRecording("(pcm|fm)-[0-9]+Hz-(8|16)bit-(mono|stereo)\\.wav");
    return name == "TVSYN.INI" || name == "midi.mid" || std::regex_match(name, kRecording);
}

// OUTDIR, its links followed (`folder`): a folder that can be written into,
// or one that can be made (its nearest existing folder writable), none of
// whose files the run may write is a file the run reads, and no two of
// which lead to one file (one written would be lost under the other, or
// locked by the run's own write of the other); "" when it is, else why not,
// with the file at fault in *at. Nothing is made before the run has
// succeeded.
std::string UnusableFolder(const std::string& dir, const fs::path& folder, std::string* at)
{
    std::error_code ec;
    *at = dir;
    if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) return "is not a folder";
    fs::path up = folder;
    while (!fs::exists(up, ec) && up.has_relative_path()) up = up.parent_path();
    if (!fs::is_directory(up, ec)) return "cannot be made: " + up.string() + " is not a folder";
    if (::access(up.c_str(), W_OK | X_OK) != 0)
        return std::string(up == folder ? "cannot be written: " : "cannot be made: ") + std::strerror(errno);
    if (up != folder) return "";
    // The names there the run may write, in order, so that a line names the
    // same pair on every run.
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        // (A folder of such a name fails the run before any file is put in
        // place.)
        if (WrittenByTheRun(entry.path().filename().string()) && !entry.is_directory(ec))
            names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // Each name's file, its links followed: the identity of one that is
    // there, else (a dangling link's target, made by the write) its path.
    struct Leads {
        std::string name, path;
        bool there;
        struct stat st;
    };
    std::vector<Leads> seen;
    struct stat here = {}, other;
    ::stat(folder.c_str(), &here);
    for (const std::string& name : names) {
        *at = (fs::path(dir) / name).string();
        std::string why = tvsim::Unwritable("", *at);
        if (!why.empty()) return why;
        Leads leads = {name, "", false, {}};
        if (!tvsim::FollowLinks((folder / name).string(), &leads.path, &why)) return "cannot be written: " + why;
        leads.there = ::stat(leads.path.c_str(), &leads.st) == 0;
        // A dangling link to another name of the run's in OUTDIR.
        const fs::path target(leads.path);
        std::string same = !leads.there && target.filename() != name && WrittenByTheRun(target.filename()) &&
                                   ::stat(target.parent_path().c_str(), &other) == 0 && other.st_dev == here.st_dev &&
                                   other.st_ino == here.st_ino
                               ? target.filename().string()
                               : "";
        for (const Leads& before : seen)
            if (same.empty() &&
                (before.path == leads.path || (before.there && leads.there && before.st.st_dev == leads.st.st_dev &&
                                               before.st.st_ino == leads.st.st_ino)))
                same = before.name;
        if (!same.empty())
            return "leads to the same file as " + tvsim::Shown((fs::path(dir) / same).string()) +
                   ", which this run writes too; give another folder";
        seen.push_back(leads);
    }
    return "";
}

// A failing line's message with the script's bytes past ASCII (of the word
// it names) as C escapes: no instruction or operand holds one, and a byte
// such as 0x9B begins a terminal's control sequence (the line's own
// control characters are escaped as every message's are).
std::string AsciiOnly(const std::string& text)
{
    std::string shown;
    for (const unsigned char c : text) {
        char code[8];
        std::snprintf(code, sizeof code, "\\x%02X", c);
        shown += c < 0x80 ? std::string(1, char(c)) : std::string(code);
    }
    return shown;
}

// The files the machine wrote into the scratch folder, put into OUTDIR all
// together or not at all: OUTDIR is made, every file is written beside its
// name there, and only once all are written are they renamed into place,
// a commit that a kill of the worker in its middle does not leave half
// done (the remover finishes it), and that puts back every file it
// replaced when one of its renames fails. False with one line on standard
// error, OUTDIR as it was.
bool Deliver(const std::vector<std::string>& files, const std::string& dir, const fs::path& folder)
{
    std::error_code ec;
    // Each folder of OUTDIR's path (its links followed: never a link) that
    // is missing is made by this run, the outermost first, each registered
    // before it is made: on a failure or a signal it goes again, once what
    // the run put in it is gone and only when nothing else is there. One
    // that another process made first is not this run's, and the next
    // folder down is looked for (one the system says is there while it
    // cannot be seen, a dangling link made since, fails the run).
    std::vector<fs::path> made;
    fs::path last;
    int error = 0;
    for (;;) {
        fs::path next = folder;
        for (fs::path up = folder; !fs::exists(up, ec) && up.has_relative_path(); up = up.parent_path()) next = up;
        if (fs::exists(next, ec)) {
            error = 0;
            break;
        }
        error = tvsim::MakeFolderToRemove(next);
        if (error == 0)
            made.push_back(next);
        else if (error != EEXIST || next == last)
            break;
        last = next;
    }
    std::string failed, why;
    bool ok = error == 0;
    if (!ok) {
        failed = dir;
        why = std::string("cannot be made: ") + std::strerror(error);
    }
    std::vector<tvsim::OutputFile> outputs(files.size());
    std::vector<tvsim::OutputFile*> all;
    for (size_t i = 0; ok && i < files.size(); ++i) {
        failed = (fs::path(dir) / fs::path(files[i]).filename()).string();
        // A write the system refuses is named by its reason alone, as
        // every OUT's is ("No space left on device").
        ok = outputs[i].Open("", failed, &why) && outputs[i].Fill(files[i], &why);
        all.push_back(&outputs[i]);
    }
    ok = ok && tvsim::OutputFile::CommitAll(all, &failed, &why, made);
    if (!ok) {
        outputs.clear();  // the files beside their names go
        const std::string kept = tvsim::RemoveMadeFolders(made);
        return tvsim::Fail(failed, kept.empty() ? why : why + "; " + kept) == 0;
    }
    return true;
}

int Dos(const tvsim::Verb& verb, const tvsim::Args& args)
{
    if (args.operands.size() != 2) return tvsim::UsageError(verb);
    const std::string& script = args.operands[0];
    const std::string& dir = args.operands[1];
    tvsim::DeclareInput(script);
    std::string why = tvsim::Unreadable(script, kLargestScript);
    if (!why.empty()) return tvsim::Fail(script, why);
    if (dir.empty()) return tvsim::Fail(dir, "no folder name given; give a folder for the output");
    // OUTDIR a link: its target is written into, or made.
    std::string folder, at;
    if (!tvsim::FollowLinks(dir, &folder, &why)) return tvsim::Fail(dir, "cannot be made: " + why);
    why = tvsim::DescriptorFault(folder, true);
    if (!why.empty()) return tvsim::Fail(dir, why);
    why = UnusableFolder(dir, folder, &at);
    if (!why.empty()) return tvsim::Fail(at, why);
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
        tvsim::Failed("machine win9x: " + error);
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
        account << "  DOS program " << tvsim::Shown(script) << (ok ? ": ended\n" : ": stopped at " + error + "\n");
    }
    tvdos::Recordings recorded;
    tvdos::ShutdownDosMachine(account, &recorded);
    if (!ok) {
        // "line N: why" as SCRIPT:N: why, the form editors jump to.
        const size_t colon = error.find(": ");
        return tvsim::Fail(script + ":" + std::to_string(failed),
                           AsciiOnly(colon == std::string::npos ? error : error.substr(colon + 2)));
    }
    // A recording cut short as the machine shut down: the job was not done.
    if (!recorded.Fault.empty()) return tvsim::Fail(script, recorded.Fault);
    // What the system wrote on drive C: (the synthesizer's settings) goes
    // with the recordings.
    std::vector<std::string> files = recorded.Files;
    const fs::path ini = scratch.Path() / "disk" / "WINDOWS" / "TVSYN.INI";
    std::error_code ec;
    if (fs::exists(ini, ec)) files.push_back(ini.string());
    if (!Deliver(files, dir, folder)) return 1;
    std::cout << account.str();
    for (const std::string& f : recorded.Empty)
        std::cout << "  " << fs::path(f).filename().string() << ": the program played nothing into it; not written\n";
    for (const std::string& f : files)
        std::cout << "  wrote " << tvsim::Shown((fs::path(dir) / fs::path(f).filename()).string()) << "\n";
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
    "TVSYN.INI as the system wrote it on drive C:. The recordings grow in the\n"
    "scratch folder as the machine plays (a WAV file holds at most 4 GiB: a\n"
    "transfer left running past that fails the line it ran in). Only once the\n"
    "whole script ran are they written into OUTDIR, all of them or none;\n"
    "nothing else there is touched, and a failed or stopped run neither makes\n"
    "OUTDIR (one it made is kept only when a file of someone else's was put\n"
    "there meanwhile, and the run says so) nor writes into it. Not so for a\n"
    "name there that is a FIFO or a device, written through before the other\n"
    "files are put in place, or a file of other names, written in place after\n"
    "them: what they took is not taken back. A stream the program played\n"
    "nothing into gives no file (the run says so). Two of those names that\n"
    "lead to one file (a link, hard links) are refused before the run. Shows\n"
    "the lines run on standard error. Exits 1 with one line \"SCRIPT:LINE:\n"
    "what is wrong\" when a line fails.\n"
    "Script lines: harbor; out|outw PORT VALUE; in|inw PORT [EXPECTED];\n"
    "outs|ins PORT ADDR COUNT; wait PORT MASK VALUE; fill ADDR COUNT BYTE;\n"
    "pcm NAME ADDR COUNT SEED; dma CHANNEL ADDR BYTES MODE; waitirq; delay MS\n"
    "(at most 60000). Operands: unsigned 32-bit numbers (0x for hexadecimal) or\n"
    "HARBOR's A, I, D, H, P with +N; a sum past 0xFFFFFFFF is refused, a PORT\n"
    "past 0xFFFF too, a VALUE, EXPECTED, MASK, BYTE or MODE past 0xFF (0xFFFF\n"
    "for outw and inw), a dma ADDR past 0xFFFFFF and BYTES past 65536 of the\n"
    "channel's units (words on channels 5 to 7, whose ADDR and BYTES are even).\n",
    Dos,
};
}  // namespace tvsim
