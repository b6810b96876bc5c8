// tvsim bank load and tvsim bank list: the banks the bank manager holds on
// the booted default machine, driven from user mode by the bank editor.
#include "bankpeer.h"
#include "harness.h"
#include "machine.h"
#include "verb.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <string>

namespace {

// A bank of a space and its presets, as the object API lists them.
void PrintBank(tvbank::BankEditor& editor, ULONG handle, ULONG bank, const std::string& what)
{
    std::vector<tvbank::Preset> presets;
    editor.Presets(handle, bank, &presets);
    std::cout << "  bank " << what << ": " << presets.size() << (presets.size() == 1 ? " preset\n" : " presets\n");
    for (const tvbank::Preset& p : presets) {
        const ULONG word = (p.bank & 0x3FFF) | ((p.bank & WTMS_BANK_PERCUSSION) ? 0x4000 : 0);
        std::cout << "    " << word << " " << p.program << " " << p.name << "\n";
    }
}

// Every bank a space holds, found by the bank words (each MSB, then
// percussion) its slots serve.
std::set<ULONG> Banks(tvbank::BankEditor& editor, ULONG handle)
{
    std::set<ULONG> banks;
    for (ULONG word = 0; word <= 0x4000; word += 0x80) {
        const USHORT legacy = USHORT(word == 0x4000 ? 0x8000 : word);
        ULONG sub = 14, current = 0;
        for (int guard = 0; guard < 256; ++guard) {
            tvbank::Record data;
            if (sub == 15) data.U32(current);
            data.U16(legacy);
            WTRESULT r;
            tvbank::Bytes out;
            if (!editor.Api(WTMS_API_QUERY, handle, WTMS_T_BANK, sub, data, &r, &out) || r.status != WTMS_RS_OK ||
                out.size() < 4)
                break;
            current = ULONG(out[0]) | ULONG(out[1]) << 8 | ULONG(out[2]) << 16 | ULONG(out[3]) << 24;
            if (!banks.insert(current).second && sub == 15) break;
            sub = 15;
        }
    }
    return banks;
}

// Boots the default machine with the audio driver on a scratch disk that
// holds the file to load (if any); runs work on the first synth device's
// space. Exit code of the verb.
int WithSpace(const std::string& file, int (*work)(tvbank::BankEditor&, ULONG, const std::string&))
{
    if (!file.empty()) {
        const std::string why = tvsim::Unreadable(file);
        if (!why.empty()) return tvsim::Fail(file, why);
    }
    tvsim::Scratch scratchFolder;
    if (!scratchFolder.Make("bank")) return 1;
    const std::filesystem::path& scratch = scratchFolder.Path();
    std::error_code ec;
    std::filesystem::create_directories(scratch / "disk" / "WINNT" / "system32", ec);
    std::filesystem::create_directories(scratch / "disk" / "BANKS", ec);
    std::string name;
    if (!ec && !file.empty()) {
        name = std::filesystem::path(file).filename().string();
        std::filesystem::copy_file(file, scratch / "disk" / "BANKS" / name, ec);
    }
    if (ec) return tvsim::Fail(file.empty() ? scratch.string() : file, ec.message());
    int rc = 1;
    {
        tvsim::Machine machine(std::string(TV_MACHINES_DIR) + "/default");
        std::string error;
        if (!machine.Boot(&error) || TvFileSetDiskRoot((scratch / "disk").c_str()) != STATUS_SUCCESS ||
            !machine.StartAudioDriver(&error)) {
            std::cerr << "tvsim: " << error << "\n";
        } else {
            tvbank::BankEditor editor;
            ULONG handle = 0;
            if (!editor.Open() || !editor.Connect()) {
                std::cerr << "tvsim: the bank manager does not answer (\\\\.\\TVWTMNT)\n";
            } else if (!editor.OpenSpace(0, &handle)) {
                std::cerr << "tvsim: the machine has no synth device with a MIDI space\n";
            } else {
                std::string device;
                editor.Device(0, &device);
                std::cout << "device 0: " << device << ", space " << handle << "\n";
                rc = work(editor, handle, name.empty() ? "" : "C:\\BANKS\\" + name);
            }
        }
        machine.Shutdown();
    }
    return rc;
}

int Load(tvbank::BankEditor& editor, ULONG handle, const std::string& path)
{
    ULONG bank = 0;
    if (!editor.LoadBank(handle, path, 0, &bank)) {
        std::cerr << "tvsim: the bank manager could not load " << path << "\n";
        return 1;
    }
    PrintBank(editor, handle, bank, path + " (loaded)");
    return 0;
}

int List(tvbank::BankEditor& editor, ULONG handle, const std::string&)
{
    const std::set<ULONG> banks = Banks(editor, handle);
    if (banks.empty()) std::cout << "  no bank\n";
    ULONG n = 0;
    for (ULONG bank : banks) PrintBank(editor, handle, bank, std::to_string(n++));
    return 0;
}

int BankLoad(const tvsim::Verb& verb, const std::vector<std::string>& args)
{
    if (args.size() != 1) return tvsim::UsageError(verb);
    return WithSpace(args[0], &Load);
}

int BankList(const tvsim::Verb& verb, const std::vector<std::string>& args)
{
    if (!args.empty()) return tvsim::UsageError(verb);
    return WithSpace("", &List);
}

}  // namespace

namespace tvsim {
extern const Verb kBankLoad;  // listed in main.cpp
const Verb kBankLoad = {
    "bank load",
    "FILE",
    "loads a bank into the booted machine's bank manager and lists it",
    "Boots the default machine with the audio driver on a scratch disk that holds\n"
    "FILE, loads it as a whole bank into the MIDI space of the first synth device\n"
    "through the bank manager's object API (\\\\.\\TVWTMNT, as the bank editor\n"
    "does) and prints the presets the space holds of it: bank word (bank select\n"
    "MSB * 128 + LSB, 16384 added for percussion), program and name. Exits 1 when\n"
    "the machine has no synth device or the bank manager refuses the file.\n",
    BankLoad,
};
extern const Verb kBankList;  // listed in main.cpp
const Verb kBankList = {
    "bank list",
    "",
    "lists the banks the booted machine's bank manager holds",
    "Boots the default machine with the audio driver and prints, for the MIDI\n"
    "space of the first synth device, every bank it holds after its start (what\n"
    "the settings files or the general-MIDI bank restored) with its presets, as\n"
    "the bank manager's object API lists them. Exits 1 when the machine has no\n"
    "synth device.\n",
    BankList,
};
}  // namespace tvsim
