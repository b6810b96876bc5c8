// tvsim bank info: what a bank file holds, as the bank manager reads it.
#include "bankinfo.h"
#include "verb.h"

#include <iostream>
#include <string>

namespace {

int BankInfo(const tvsim::Verb& verb, const std::vector<std::string>& args)
{
    if (args.size() != 1) return tvsim::UsageError(verb);
    tvpeers::BankFileInfo info;
    std::string error;
    if (!tvpeers::ReadBankFile(args[0].c_str(), &info, &error)) {
        std::cerr << "tvsim: " << error << "\n";
        return 1;
    }
    std::cout << "format: " << info.format << "\n"
              << "name: " << info.name << "\n"
              << "samples: " << info.samples << "\n"
              << "presets: " << info.presets.size() << "\n";
    for (const tvpeers::BankPresetInfo& p : info.presets) {
        std::cout << "  " << p.bank << " " << p.program << " " << p.name << "\n";
    }
    return 0;
}

}  // namespace

namespace tvsim {
extern const Verb kBankInfo;  // listed in main.cpp
const Verb kBankInfo = {
    "bank info",
    "FILE",
    "lists a bank file's format, presets and sample count",
    "Reads an SF2, DLS or WAVE bank through the bank manager's parser and prints\n"
    "its format, name, sample count and one line per preset: bank word (bank\n"
    "select MSB * 128 + LSB, 16384 added for percussion), program and name;\n"
    "exits 1 with a message when the file is missing, of another format or\n"
    "damaged.\n",
    BankInfo,
};
}  // namespace tvsim
