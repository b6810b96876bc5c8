// Bank lister of the simulated machine's command line: opens a bank file
// (SF2, DLS or WAVE) through the bank manager's data parser on the OS
// services over host files and tells its format, presets and sample count.
#pragma once

#include <string>
#include <vector>

namespace tvpeers {

struct BankPresetInfo {
    unsigned long bank = 0;  // MIDI location bank word (bit 31 percussion)
    unsigned long program = 0;
    std::string name;
};

struct BankFileInfo {
    std::string format;  // "SF2", "DLS" or "WAV"
    std::string name;    // the bank's own name
    std::vector<BankPresetInfo> presets;
    unsigned long samples = 0;
};

// Reads `path`. False with a message when the file cannot be opened, is not
// a bank format the parser knows, or its contents do not read.
bool ReadBankFile(const std::string& path, BankFileInfo* info, std::string* error);

}  // namespace tvpeers
