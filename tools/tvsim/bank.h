// What bank load and play-midi --bank share: a user's bank file checked,
// put on the machine's disk and loaded through the bank manager's object
// API, as the bank editor loads one.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bankinfo.h"
#include "bankpeer.h"
#include "harness.h"
#include "machine.h"
#include "smf.h"

namespace tvsim {

// The bank manager's lines for its user (a settings file that does not
// read), which it gives the kernel debugger, shown on standard error as
// "tvsim: the bank manager: ...", from here on.
void ShowBankManagerWarnings();

// Shuts the machine down (whole: as ShutdownWhole does, on a state's disk or
// a load's copy of it) and returns why the bank manager's save of its
// settings at the shutdown failed, as it said it ("out of memory"), or ""
// when it did not say so. Its line is not shown. *told (when given) is
// false when a driver could not be told of the shutdown for want of memory
// (Machine::Shutdown): the bank manager may not have saved.
std::string ShutdownSaving(Machine& machine, bool whole, bool* told = nullptr);
// For a command on the state's disk (the state keeps the settings it had):
// a warning line that the save failed, "tvsim: the bank manager: the
// settings could not be saved: WHY", or, when not every driver was told of
// the shutdown, that they may not be saved, said once the run has
// succeeded (HoldWarning); nothing for "" with every driver told.
void WarnUnsaved(const std::string& unsaved, bool told = true);

// The default machine found and its state held, and the run's scratch
// folder made (named by tag and the process id), which the card's files go
// to; an output opened before in the state's folder is refused. False with
// one line on standard error. The bank manager's warnings are shown from
// here on.
bool OpenDefaultMachine(const char* tag, MachineRef* ref, MachineState* state, Scratch* scratch);

// Reads FILE whole as the bank manager will, before any machine boots
// (*info: what it holds). False with one line on standard error naming FILE
// and what is wrong.
bool ReadUserBank(const std::string& file, tvpeers::BankFileInfo* info);
// ReadUserBank, then a warning line for each thing the load mends or skips
// (WarnBankDamage).
bool CheckBankFile(const std::string& file);
// One line on standard error per fault of a bank that loads:
// "tvsim: FILE: warning: ...".
void WarnBankDamage(const std::string& file, const std::vector<std::string>& damage);

// A bank file put on a machine's disk (the host folder `disk`, a copy of
// the command's own) as BANKS\<name>, the name tvpeers::BankNameOnDisk
// gives. A file that lacks only its final pad byte (tvpeers::LacksFinalPad)
// gets it there, so that the bank manager loads the bank tvsim bank info
// reads.
class BankOnDisk {
public:
    // A file there whose name differs from <name> only in the case of its
    // letters, which the machine takes for the same name, goes: one file of
    // that name is left. False with one line on standard error naming FILE.
    bool Put(const std::string& file, const std::string& disk);
    // The path the machine opens it by: C:\BANKS\<name>.
    std::string MachinePath() const { return "C:\\BANKS\\" + name_; }

private:
    std::string name_;
};

// The editor connected to the booted machine's bank manager, with the
// first synth device's space open. False with one line on standard error.
bool OpenFirstSpace(tvbank::BankEditor* editor, ULONG* space, std::string* device);

// Loads the bank at machinePath into the space, in place of each bank
// loaded before from that path (whatever the case of its letters), whose
// paths as the object API gives them go to *replaced; false with one line
// on standard error naming FILE (the user's file) and the bank manager's
// answer.
bool LoadUserBank(tvbank::BankEditor& editor, ULONG space, const std::string& file, const std::string& machinePath,
                  ULONG* bank, std::vector<std::string>* replaced = nullptr);

// Why a play of `file` on the bank `bankFile` alone can be silent: "" when
// the bank has a preset for a program the file's notes play, else the
// programs played and those the bank has ("; FILE has no preset for ...").
std::string NoPresetPlayed(const std::string& bankFile, const MidiFile& file);

// Whether the space holds any bank (*holds); false with one line when the
// bank manager does not list its banks.
bool SpaceHoldsBanks(tvbank::BankEditor& editor, ULONG space, bool* holds);

}  // namespace tvsim
