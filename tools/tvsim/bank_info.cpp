// tvsim bank info: what a bank file holds, as the bank manager reads it.
#include "bank.h"
#include "bankinfo.h"
#include "shown.h"
#include "verb.h"

#include <iostream>
#include <string>

namespace {

// A name the bank file gives, as a report line shows it: a control
// character (a newline, an escape) never splits the line or reaches the
// terminal.
std::string Text(const std::string& name) { return tvsim::Escaped(name, false); }

// Prints the zones in the order the preset holds them, with an instrument line wherever the name
// changes from the zone before. Nothing is sorted or merged: zones of instruments A, A, B, A give
// three instrument lines, A, B and A again.
void PrintZones(const tvpeers::BankPresetInfo& preset)
{
    if (preset.zones.empty()) {
        std::cout << "    no zones\n";
        return;
    }
    // Points at the name within preset.zones, which stays unchanged throughout the loop, so no
    // string is copied. Null means no zone has been printed yet, so that even a first instrument
    // with an empty name gets its line.
    const std::string* instrument = nullptr;
    for (const tvpeers::BankZoneInfo& z : preset.zones) {
        // Compares the names' text, not the pointers, since each zone carries its own string.
        // Neighbouring instruments that share a name therefore appear under one line.
        if (instrument == nullptr || *instrument != z.instrument) {
            instrument = &z.instrument;
            std::cout << "    instrument " << Text(z.instrument) << "\n";
        }
        std::cout << "      zone keys " << z.keyLow << "-" << z.keyHigh << " velocities " << z.velLow << "-"
                  << z.velHigh << ": sample " << Text(z.sample) << ", " << z.frames << " frames at " << z.rate
                  << " Hz, ";
        if (z.looped)
            std::cout << "loop " << z.loopStart << "-" << z.loopEnd;
        else
            std::cout << "no loop";
        // A zone that is not played is still listed with its ranges and sample; the reason is
        // added at the end of its line.
        if (!z.skipped.empty()) std::cout << "; not played: " << Text(z.skipped);
        std::cout << "\n";
    }
}

int BankInfo(const tvsim::Verb& verb, const tvsim::Args& args)
{
    const bool zones = args.Has("--zones");
    if (args.operands.size() != 1 || args.Dashed(0)) return tvsim::UsageError(verb);
    const std::string& file = args.operands[0];
    tvpeers::BankFileInfo info;
    // ReadUserBank has already given its line on standard error, so only the exit code is left to
    // return. It runs before the first output, which keeps standard output empty for a bank that
    // does not load.
    if (!tvsim::ReadUserBank(file, &info)) return 1;
    std::cout << "format: " << info.format << "\n"
              << "name: " << Text(info.name) << "\n"
              << "samples: " << info.samples << "\n"
              << "presets: " << info.presets.size() << "\n";
    for (const tvpeers::BankPresetInfo& p : info.presets) {
        std::cout << "  " << p.bank << " " << p.program << " " << Text(p.name) << "\n";
        if (zones) PrintZones(p);
    }
    // The faults go to standard error after the whole listing and leave the exit code at 0.
    tvsim::WarnBankDamage(file, info.damage);
    return 0;
}

}  // namespace

namespace tvsim {
// A const at namespace scope is local to its file unless declared extern first; without this line
// main.cpp could not link to the verb.
extern const Verb kBankInfo;  // listed in main.cpp
const Verb kBankInfo = {
    "bank info",
    "[--zones] FILE",
    "reads a bank file whole and lists its format, presets and sample count",
    "Reads an SF2, DLS or WAVE bank whole through the bank manager's parser, as\n"
    "its load does (presets, instruments, zones and the sample data), and prints\n"
    "its format, name, sample count and one line per preset: bank word (bank\n"
    "select MSB * 128 + LSB, 16384 added for percussion), program and name.\n"
    "\n"
    "--zones  lists below each preset what the bank manager plays: each\n"
    "         instrument and its zones with key and velocity ranges, the sample\n"
    "         with its length, rate and loop (frames from the sample's start,\n"
    "         as played; \"no loop\" when it plays once), and the zones it does\n"
    "         not play and why.\n"
    "\n"
    "Exits 1 with one line on standard error, naming the file and the record,\n"
    "when the file is missing, of another format (an SF3 bank's compressed\n"
    "samples are not supported), shorter than its RIFF header says (one that\n"
    "lacks only its last chunk's pad byte is read as though it had it) or does\n"
    "not load (nothing is listed then). A bank that loads but is damaged in\n"
    "ways the load mends or passes over (a loop outside its sample, played cut\n"
    "to it; a sample past the sample data or of 0 Hz, or a key or velocity range\n"
    "that runs backwards, 100-10, whose zones are not played) is listed, with\n"
    "one warning line per fault on standard error, and exits 0, as tvsim bank\n"
    "load takes it.\n",
    BankInfo,
};
}  // namespace tvsim
