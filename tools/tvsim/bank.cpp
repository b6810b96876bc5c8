// tvsim bank load and tvsim bank list: the banks the bank manager holds on
// the booted default machine, driven from user mode by the bank editor, on
// the machine's state: what a load puts there stays for the next command.
#include "bank.h"
#include "bankinfo.h"
#include "bankpeer.h"
#include "buildpaths.h"
#include "copyfolder.h"
#include "gates.h"
#include "harness.h"
#include "kdprint.h"
#include "machine.h"
#include "shown.h"
#include "verb.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

using tvsim::BankOnDisk;

// A bank word as the listings show it: bank select MSB * 128 + LSB, 16384
// added for percussion (of the object API's word, whose percussion flag is
// bit 31, or of a file's, bit 31 or 14).
ULONG ShownWord(ULONG bank) { return (bank & 0x3FFF) | ((bank & (WTMS_BANK_PERCUSSION | 0x4000)) != 0 ? 0x4000 : 0); }

// The line of a listing the object API did not give whole (a request it
// refused, for want of memory among others); gives false.
bool NotListed(const std::string& what)
{
    tvsim::Failed("the bank manager does not list " + what);
    return false;
}

// A bank of a space and its presets, as the object API lists them. Presets
// at one bank word and program are each named as `file` (the bank's file
// on the host, when known) names them, in its order: the object API names
// them all by the first, which is the one the bank manager plays. False
// with one line when the listing fails.
bool PrintBank(std::ostream& out, tvbank::BankEditor& editor, ULONG handle, ULONG bank, const std::string& what,
               const std::string& file)
{
    std::vector<tvbank::Preset> presets;
    if (!editor.Presets(handle, bank, &presets)) return NotListed("the presets of the bank " + what);
    out << "  bank " << what << ": " << presets.size() << (presets.size() == 1 ? " preset\n" : " presets\n");
    std::map<std::pair<ULONG, ULONG>, std::vector<std::string>> named;
    for (const tvbank::Preset& p : presets) named[{ShownWord(p.bank), p.program}].push_back(p.name);
    tvpeers::BankFileInfo info;
    std::string error;
    const bool shared = std::any_of(named.begin(), named.end(), [](const auto& n) { return n.second.size() > 1; });
    if (shared && !file.empty() && tvpeers::ReadBankFile(file, &info, &error)) {
        for (auto& [at, names] : named) {
            std::vector<std::string> own;
            for (const tvpeers::BankPresetInfo& p : info.presets)
                if (ShownWord(p.bank) == at.first && p.program == at.second) own.push_back(p.name);
            if (own.size() == names.size()) names = own;
        }
    }
    std::map<std::pair<ULONG, ULONG>, size_t> met;
    for (const tvbank::Preset& p : presets) {
        const std::pair<ULONG, ULONG> at(ShownWord(p.bank), p.program);
        const std::vector<std::string>& names = named[at];
        const size_t n = met[at]++;
        out << "    " << at.first << " " << at.second << " " << tvsim::Escaped(names[n], false);
        if (n != 0)
            out << " (not played: " << tvsim::Escaped(names[0], false)
                << ", the first at this bank word and program, plays)";
        out << "\n";
    }
    return true;
}

// Every bank a space holds, found by the bank words (each MSB, then
// percussion) its slots serve: for each word the first slot, then the next
// ones, until the walk ends (or comes back to a slot of this walk); a slot
// already found under another word is passed, not an end. False with one
// line when a request of the walk fails (its end is an answer of its own).
bool Banks(tvbank::BankEditor& editor, ULONG handle, std::set<ULONG>* found)
{
    std::set<ULONG>& banks = *found;
    banks.clear();
    for (ULONG word = 0; word <= 0x4000; word += 0x80) {
        const USHORT legacy = USHORT(word == 0x4000 ? 0x8000 : word);
        ULONG sub = 14, current = 0;
        std::set<ULONG> walked;
        for (int guard = 0; guard < 256; ++guard) {
            tvbank::Record data;
            if (sub == 15) data.U32(current);
            data.U16(legacy);
            WTRESULT r;
            tvbank::Bytes out;
            if (!editor.Api(WTMS_API_QUERY, handle, WTMS_T_BANK, sub, data, &r, &out))
                return NotListed("the banks of the first synth device's space");
            if (r.status == WTMS_RS_BANKQUERY) break;  // the end of the walk
            current =
                out.size() < 4 ? 0 : ULONG(out[0]) | ULONG(out[1]) << 8 | ULONG(out[2]) << 16 | ULONG(out[3]) << 24;
            if (r.status != WTMS_RS_OK || current == 0) return NotListed("the banks of the first synth device's space");
            if (!walked.insert(current).second) break;
            banks.insert(current);
            sub = 15;
        }
    }
    return true;
}

// The disk file a loaded bank came from, as the object API tells it (the
// path its first preset was loaded by); "" when it has none (a bank from
// memory). False with one line when the request fails.
bool LoadedFrom(tvbank::BankEditor& editor, ULONG space, ULONG bank, std::string* path)
{
    WTRESULT r;
    tvbank::Bytes out;
    path->clear();
    if (!editor.Api(WTMS_API_QUERY, space, WTMS_T_BANK, 9, tvbank::Record().U32(bank), &r, &out))
        return NotListed("the file of a bank of the first synth device's space");
    if (r.status != WTMS_RS_OK) return true;
    const size_t size = std::min<size_t>(r.size, out.size());
    path->assign(out.begin(), std::find(out.begin(), out.begin() + ptrdiff_t(size), 0));
    return true;
}

// Whether two paths of the machine name one file: its file names are the
// same whatever the case of their letters.
bool SamePath(const std::string& a, const std::string& b)
{
    return !a.empty() && a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// What a verb's work on the space prints: put on standard output once the
// machine is down and, for a load, its change is in the state.
using Work = int (*)(std::ostream&, tvbank::BankEditor&, ULONG, const std::string&, const std::string&, BankOnDisk*);

// Boots the default machine with the audio driver and runs work on the
// first synth device's space. With FILE (a load) the machine runs on a
// copy of its state's disk staged beside it, with FILE put on that copy: a
// load that succeeded, its settings saved by the bank manager at the
// machine's shutdown, puts the copy in place of the state's disk whole (a
// signal waits for it); anything else leaves the state as it was, and a
// copy a signal left goes once the run has ended, under the state's lock
// (else the next command takes it away). Without (a listing) it
// runs on the state's disk itself, which it only reads: the disk is
// detached before the machine's shutdown, at which the bank manager would
// save its settings there. What the work prints is printed only then: a
// load is reported once it is in the state. Exit code of the verb.
int WithSpace(const std::string& file, Work work)
{
    if (!file.empty() && !tvsim::CheckBankFile(file)) return 1;
    tvsim::MachineRef ref;
    tvsim::MachineState state;
    tvsim::Scratch scratch;
    if (!tvsim::OpenDefaultMachine("bank", &ref, &state, &scratch)) return 1;
    std::string error, disk = state.Disk();
    if (!file.empty() && !state.StageDisk(&disk, &error)) return tvsim::Failed(error);
    BankOnDisk put;
    std::ostringstream report;
    int rc = 1;
    if (file.empty() || put.Put(file, disk)) {
        tvsim::Machine machine(ref.Dir);
        machine.SetDisk(disk);
        if (!machine.Boot(&error) || !machine.StartAudioDriver(&error)) {
            tvsim::MachineFailed(ref.Name, error);
        } else {
            tvbank::BankEditor editor;
            ULONG space = 0;
            std::string device;
            if (tvsim::OpenFirstSpace(&editor, &space, &device)) {
                report << "device 0: " << device << "\n";
                rc = work(report, editor, space, file, disk, &put);
            }
            editor.Close();
        }
        if (file.empty()) machine.DetachDisk();
        bool told = true;
        const std::string unsaved = tvsim::ShutdownSaving(machine, !file.empty(), &told);
        // The load is on the disk only once the bank manager has saved its
        // settings there (a listing's save, without a disk, fails as meant),
        // and a shutdown that did not reach it saved nothing.
        if (rc == 0 && !file.empty() && !told)
            rc = tvsim::Fail(file,
                             "not loaded: the machine's drivers could not all be told of its shutdown, at "
                             "which the bank manager saves its settings");
        else if (rc == 0 && !file.empty() && !unsaved.empty())
            rc =
                tvsim::Fail(file, "not loaded: the bank manager's settings could not be saved on the machine's disk (" +
                                      unsaved + ")");
    }
    if (file.empty()) {
        std::cout << report.str();
        return rc;
    }
    if (rc == 0) {
        tvsim::Uninterrupted whole;
        if (state.CommitDisk(&error)) {
            // A signal from here on names the bank as loaded.
            whole.Done("the bank " + tvsim::Shown(file) + " was loaded");
        } else {
            rc = tvsim::Failed(error);
        }
    }
    // The old disk, or the copy of a load that failed, goes. What of it
    // cannot be removed is named: the next command that holds the state
    // tries again, and it stands in no later change's way.
    const std::string left = state.Unstage();
    if (!left.empty())
        std::cerr << "tvsim: warning: the machine's " << (rc == 0 ? "old disk" : "copy of the disk")
                  << " could not be removed whole: " << left << (rc == 0 ? "; the bank is loaded" : "") << "\n";
    if (rc == 0) std::cout << report.str();
    return rc;
}

int Load(std::ostream& out, tvbank::BankEditor& editor, ULONG space, const std::string& file, const std::string&,
         BankOnDisk* put)
{
    ULONG bank = 0;
    std::vector<std::string> replaced;
    if (!tvsim::LoadUserBank(editor, space, file, put->MachinePath(), &bank, &replaced)) return 1;
    for (const std::string& earlier : replaced) out << "  replaced: the bank loaded before from " << earlier << "\n";
    return PrintBank(out, editor, space, bank, put->MachinePath() + " (loaded from " + tvsim::Shown(file) + ")", file)
               ? 0
               : 1;
}

// The host file of a path of the machine's drive C: on the disk folder
// `disk`; "" for a path of another drive.
std::string OnDisk(const std::string& disk, const std::string& machinePath)
{
    if (machinePath.size() < 3 || std::tolower(static_cast<unsigned char>(machinePath[0])) != 'c' ||
        machinePath.compare(1, 2, ":\\") != 0)
        return "";
    std::string path = disk + "/" + machinePath.substr(3);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

int List(std::ostream& out, tvbank::BankEditor& editor, ULONG space, const std::string&, const std::string& disk,
         BankOnDisk*)
{
    std::set<ULONG> banks;
    if (!Banks(editor, space, &banks)) return 1;
    if (banks.empty()) out << "  no bank\n";
    ULONG n = 0;
    for (ULONG bank : banks) {
        std::string from;
        if (!LoadedFrom(editor, space, bank, &from) ||
            !PrintBank(out, editor, space, bank, std::to_string(n++), OnDisk(disk, from)))
            return 1;
    }
    return 0;
}

}  // namespace

namespace tvsim {

namespace {

// While a shutdown's save is watched (ShutdownSaving), the bank manager's
// word that it failed, kept instead of shown.
bool g_watchingSave = false;
std::string g_unsaved;

const char kUntold[] = "the machine's drivers could not all be told of its shutdown (out of memory)";

}  // namespace

void ShowBankManagerWarnings()
{
    TvDbgSetSink(
        [](PCSTR text, PVOID) {
            static const char kWarning[] = "WTMan: ";
            static const char kUnsaved[] = "the settings could not be saved: ";
            static const char kInPart[] = "the banks the settings list are not all loaded: out of memory";
            static const char kSilent[] = " of the loaded banks (";
            if (std::strncmp(text, kWarning, sizeof kWarning - 1) != 0) return;
            std::string line = text + sizeof kWarning - 1;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (g_watchingSave && line.compare(0, sizeof kUnsaved - 1, kUnsaved) == 0) {
                if (g_unsaved.empty()) g_unsaved = tvsim::Escaped(line.substr(sizeof kUnsaved - 1), false);
                return;
            }
            // Banks a restore could not load for want of memory, samples
            // that play silent (no memory for them, or their data unread): a
            // run that fails names what it lacked in its one line.
            if (line.compare(0, sizeof kInPart - 1, kInPart) == 0 || line.find(kSilent) != std::string::npos) {
                HoldWarning("tvsim: the bank manager: " + tvsim::Escaped(line, false));
                return;
            }
            std::cerr << "tvsim: the bank manager: " << tvsim::Escaped(line, false) << std::endl;
        },
        nullptr);
}

std::string ShutdownSaving(Machine& machine, bool whole, bool* told)
{
    g_unsaved.clear();
    g_watchingSave = true;
    const bool all = whole ? ShutdownWhole(machine) : machine.Shutdown();
    g_watchingSave = false;
    if (told != nullptr) *told = all;
    return g_unsaved;
}

void WarnUnsaved(const std::string& unsaved, bool told)
{
    if (!unsaved.empty())
        HoldWarning("tvsim: the bank manager: the settings could not be saved: " + unsaved);
    else if (!told)
        HoldWarning(std::string("tvsim: the bank manager: the settings may not be saved: ") + kUntold);
}

namespace {

// What a change of a machine's state makes beside it or inside it is told
// to the run's remover as every other file of the run is: before it is
// made, to be removed only under the state's lock (a command that holds it
// by then finishes or undoes the change itself); the gate "made" holds
// once it is made.
void TellRemover(const std::string& path, const std::string& lock, PathStep step)
{
    if (step == PathStep::Making)
        RemoveUnderLock(path, lock);
    else if (step == PathStep::Made)
        HoldAtMade(path);
    else
        Forget(path);
}

const bool kStatePathsTold = (TellStatePaths(TellRemover), true);

}  // namespace

bool OpenDefaultMachine(const char* tag, MachineRef* ref, MachineState* state, Scratch* scratch)
{
    ShowBankManagerWarnings();
    std::string error;
    if (!OpenMachineState("default", tvsim::kMachinesDir, ref, state, &error)) {
        Failed(error);
        return false;
    }
    // No output of the run goes into the state (its DEFAULT.KTS, its banks).
    return DeclareMachineFolder(state->Folder()) && scratch->Make(tag);
}

bool ReadUserBank(const std::string& file, tvpeers::BankFileInfo* info)
{
    // A RIFF file's sizes are 32-bit and the reader's offsets signed: a
    // larger file is named with its size.
    const std::string why = Unreadable(file, 0x7FFFFFFF, true, "bank file");
    if (!why.empty()) return Fail(file, why) == 0;
    std::string error;
    return tvpeers::ReadBankFile(file, info, &error) || Fail(file, error) == 0;
}

bool CheckBankFile(const std::string& file)
{
    tvpeers::BankFileInfo info;
    if (!ReadUserBank(file, &info)) return false;
    WarnBankDamage(file, info.damage);
    return true;
}

void WarnBankDamage(const std::string& file, const std::vector<std::string>& damage)
{
    for (const std::string& fault : damage) Fail(file, "warning: " + fault);
}

bool BankOnDisk::Put(const std::string& file, const std::string& disk)
{
    name_ = tvpeers::BankNameOnDisk(file);
    const std::string folder = disk + "/BANKS", copy = folder + "/" + name_;
    // The disk is a copy of the command's own: a file of that name there
    // (an earlier load of it) is replaced, and so is one of that name in
    // other letter case (x.sf2 for X.SF2), the same file to the machine,
    // which no bank would load again.
    // A folder that does not read to its end is named: a name left unread
    // would leave its file beside the new one.
    std::error_code ec;
    std::vector<std::filesystem::path> others;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string other = it->path().filename().string();
        if (other != name_ && SamePath(other, name_)) others.push_back(it->path());
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
        Fail(file, "cannot read " + tvsim::Shown(folder) + " on the machine's disk: " + ec.message());
        return false;
    }
    for (const std::filesystem::path& other : others) {
        if (!std::filesystem::remove(other, ec) && ec) {
            Fail(file, "cannot replace " + tvsim::Shown(other.string()) + " on the machine's disk: " + ec.message());
            return false;
        }
    }
    std::string why = CopyFile(file, copy);
    // The final pad byte the file lacks is put on the copy: the bank
    // manager then reads the bank tvsim bank info read.
    if (why.empty() && tvpeers::LacksFinalPad(copy)) {
        const int fd = ::open(copy.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 || ::write(fd, "", 1) != 1) why = std::strerror(errno);
        if (fd >= 0 && ::close(fd) != 0 && why.empty()) why = std::strerror(errno);
    }
    if (why.empty()) return true;
    Fail(file, "cannot copy it onto the machine's disk (" + tvsim::Shown(copy) + "): " + why);
    return false;
}

bool OpenFirstSpace(tvbank::BankEditor* editor, ULONG* space, std::string* device)
{
    if (!editor->Open() || !editor->Connect()) {
        Failed("the bank manager does not answer (\\\\.\\TVWTMNT)");
        return false;
    }
    if (!editor->OpenSpace(0, space)) {
        Failed("the machine has no synth device with a MIDI space");
        return false;
    }
    if (!editor->Device(0, device)) {
        Failed("the bank manager does not name the first synth device");
        return false;
    }
    return true;
}

bool LoadUserBank(tvbank::BankEditor& editor, ULONG space, const std::string& file, const std::string& machinePath,
                  ULONG* bank, std::vector<std::string>* replaced)
{
    // A bank loaded before from the same disk file (FILE, or a file of its
    // name whose copy FILE's has replaced) is unloaded first: a reload
    // replaces it, as the object API's unload takes a bank away.
    std::set<ULONG> banks;
    if (!Banks(editor, space, &banks)) return false;
    for (ULONG earlier : banks) {
        std::string from;
        if (!LoadedFrom(editor, space, earlier, &from)) return false;
        if (!SamePath(from, machinePath)) continue;
        if (!editor.UnloadBank(space, earlier))
            return Fail(file, "the bank manager does not unload the bank loaded before from " + machinePath +
                                  ", which this load would replace") == 0;
        if (replaced != nullptr) replaced->push_back(from);
    }
    WTRESULT r = {};
    tvbank::Bytes out;
    const bool answered = editor.Api(WTMS_API_LOAD, space, WTMS_T_FILEBANK, 0,
                                     tvbank::Record().U32(0).U32(0).Text(machinePath), &r, &out);
    if (answered && r.status == WTMS_RS_OK && out.size() >= 4) {
        *bank = ULONG(out[0]) | ULONG(out[1]) << 8 | ULONG(out[2]) << 16 | ULONG(out[3]) << 24;
        return true;
    }
    // tvsim bank info has read FILE before: a refusal here is the bank
    // manager's alone.
    return Fail(file, "the bank manager refused the bank (" +
                          (answered ? "result status " + std::to_string(r.status) : std::string("the request failed")) +
                          "), though tvsim bank info reads it") == 0;
}

std::string NoPresetPlayed(const std::string& bankFile, const MidiFile& file)
{
    // Programs of the notes played: the channel's last program change
    // (0 before one); channel 10 plays percussion.
    std::set<ULONG> played[2], held[2];
    ULONG program[16] = {};
    for (const MidiEvent& e : file.events) {
        const ULONG status = e.shortMessage & 0xFF, channel = status & 0x0F;
        if ((status & 0xF0) == 0xC0) program[channel] = (e.shortMessage >> 8) & 0x7F;
        if ((status & 0xF0) == 0x90 && ((e.shortMessage >> 16) & 0x7F) != 0)
            played[channel == 9].insert(program[channel]);
    }
    tvpeers::BankFileInfo info;
    std::string error;
    if (!tvpeers::ReadBankFile(bankFile, &info, &error)) return "";
    for (const tvpeers::BankPresetInfo& p : info.presets) held[(p.bank & 0x80004000UL) != 0].insert(p.program);
    auto listed = [](const std::set<ULONG>& programs) {
        std::string text;
        for (ULONG p : programs) text += (text.empty() ? "" : ", ") + std::to_string(p);
        return text.empty() ? std::string("none") : text;
    };
    for (int kind = 0; kind < 2; ++kind)
        for (ULONG p : played[kind])
            if (held[kind].count(p)) return "";
    std::string why = "; " + bankFile + " has no preset for the programs the file plays (";
    why += played[0].empty() ? "" : listed(played[0]);
    why += played[1].empty() ? "" : std::string(played[0].empty() ? "" : "; ") + "percussion " + listed(played[1]);
    return why + "): it has " + listed(held[0]) + (held[1].empty() ? "" : ", percussion " + listed(held[1]));
}

bool SpaceHoldsBanks(tvbank::BankEditor& editor, ULONG space, bool* holds)
{
    std::set<ULONG> banks;
    if (!Banks(editor, space, &banks)) return false;
    *holds = !banks.empty();
    return true;
}

}  // namespace tvsim

namespace {

int BankLoad(const tvsim::Verb& verb, const tvsim::Args& args)
{
    // An empty name is no file: refused before the machine boots.
    if (args.operands.size() != 1 || args.operands[0].empty()) return tvsim::UsageError(verb);
    return WithSpace(args.operands[0], &Load);
}

int BankList(const tvsim::Verb& verb, const tvsim::Args& args)
{
    if (!args.operands.empty()) return tvsim::UsageError(verb);
    return WithSpace("", &List);
}

}  // namespace

namespace tvsim {
extern const Verb kBankLoad;  // listed in main.cpp
const Verb kBankLoad = {
    "bank load",
    "FILE",
    "loads a bank into the booted machine's bank manager and lists it",
    "Boots the default machine with the audio driver on its state (tvsim reset\n"
    "--help tells where it is kept), copies FILE onto its disk as C:\\BANKS\\NAME,\n"
    "loads it as a whole bank into the MIDI space of the first synth device\n"
    "through the bank manager's object API (\\\\.\\TVWTMNT, as the bank editor\n"
    "does) and prints the presets the space holds of it: bank word (bank select\n"
    "MSB * 128 + LSB, 16384 added for percussion), program and name. A bank\n"
    "loaded before from a file of the same name is unloaded first: loading a\n"
    "file again (or an edited one) replaces its bank, and the output names the\n"
    "bank replaced. Names that differ only in the case of their letters are\n"
    "one name on the machine's disk: X.SF2 replaces x.sf2, file and bank. The\n"
    "bank stays loaded: the bank manager's settings file on the machine's disk\n"
    "brings it back at the next command (tvsim bank list, tvsim play-midi)\n"
    "until tvsim reset.\n"
    "FILE is read first as the bank manager reads it; a damaged file is\n"
    "refused with one line naming it and the record at fault, and the machine's\n"
    "state is left as it was. Exits 1 when the machine has no synth device or\n"
    "the bank manager refuses the file.\n",
    BankLoad,
};
extern const Verb kBankList;  // listed in main.cpp
const Verb kBankList = {
    "bank list",
    "",
    "lists the banks the booted machine's bank manager holds",
    "Boots the default machine with the audio driver on its state and prints,\n"
    "for the MIDI space of the first synth device, every bank it holds after its\n"
    "start (what the settings files restored: the banks tvsim bank load loaded)\n"
    "with its presets, as the bank manager's object API lists them (presets at\n"
    "one bank word and program each by its name, those after the first as not\n"
    "played). A bank the settings list whose file did not load (gone from the\n"
    "machine's disk, or damaged) is named on standard error. The state is only\n"
    "read: nothing is copied or saved there. Exits 1 when the machine has no\n"
    "synth device.\n",
    BankList,
};
}  // namespace tvsim
