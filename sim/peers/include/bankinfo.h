// Bank lister of the simulated machine's command line: reads a bank file
// (SF2, DLS or WAVE) whole through the bank manager's data parser, as its
// load does, on the OS services over host files, and tells its format,
// presets with their zones and sample count, and the damage found.
#pragma once

#include <string>
#include <vector>

namespace tvpeers {

// One zone of a preset: what the bank manager plays for keys and
// velocities in its ranges.
struct BankZoneInfo {
    std::string instrument;  // SF2: the instrument; DLS and WAVE: the instrument the preset is
    unsigned keyLow = 0, keyHigh = 127, velLow = 0, velHigh = 127;
    std::string sample;
    unsigned long rate = 0;
    unsigned long frames = 0;                  // of the sample
    bool looped = false;                       // SF2: its sample mode loops; DLS: the sample has a loop
    unsigned long loopStart = 0, loopEnd = 0;  // frames from the sample's first, as played
    std::string skipped;                       // why the bank manager does not play it; "" when it does
};

struct BankPresetInfo {
    unsigned long bank = 0;  // MIDI location bank word (bit 31 percussion)
    unsigned long program = 0;
    std::string name;
    std::vector<BankZoneInfo> zones;
};

struct BankFileInfo {
    std::string format;  // "SF2", "DLS" or "WAV"
    std::string name;    // the bank's own name
    std::vector<BankPresetInfo> presets;
    unsigned long samples = 0;
    // Damage the load passes over (it repairs or skips what is named), one
    // line each, naming the record and field; empty for a sound bank.
    std::vector<std::string> damage;
};

// Reads `path` whole. False with what is wrong (the record and field; the
// caller names the file, as its messages show a name) when it cannot be
// opened, is shorter than its RIFF form claims (the chunk the cut runs
// through; the bank manager would load what is left), is not a bank format
// the parser knows, or does not load; true otherwise, with info->damage
// telling what of a bank that loads is damaged. A file that lacks only its
// final pad byte (LacksFinalPad) is read as though it had it.
bool ReadBankFile(const std::string& path, BankFileInfo* info, std::string* error);

// Whether the regular file at `path` lacks only its final pad byte: its
// RIFF form claims one byte more than it holds, and its innermost last
// chunk, of odd size, ends with the file. Writers that leave the pad out of
// the last chunk are common; nothing follows it, so the byte is supplied
// rather than the file refused. The bank manager's RIFF reader enters no
// list that runs past the file's end: it reads such a file only with the
// byte put back.
bool LacksFinalPad(const std::string& path);

// The name a bank file is kept under on a machine's disk (C:\BANKS\NAME),
// from the file's own name (the last part of `path`): printable ASCII
// without the characters a Windows name may not hold (\ / : * ? " < > |),
// at most kBankNameChars characters, never empty, "." or "..". A name that
// had to change gets each character it could not keep as '_', is cut before
// its extension when too long, and carries eight hex digits of a hash of
// the whole given name, so that two names never meet.
constexpr size_t kBankNameChars = 64;
std::string BankNameOnDisk(const std::string& path);

}  // namespace tvpeers
