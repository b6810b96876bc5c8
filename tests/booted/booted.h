// The default machine booted with the shipped audio driver image, once per
// test program, and what the tests read from outside the driver: the card,
// the saved mixer state, Python's view of files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cardmodel.h"
#include "ihamixer.h"
#include "machine.h"

namespace booted {

// The folder of this process's output files (the card's sink and MIDI
// recording): fresh, its own, removed at the end when every test passed.
std::string OutputDir();

// Boots the machine described in `dir` on the discrete-event clock (time
// moves only when the machine waits, so a timed wait is machine time and
// the test thread holds the clock while it runs) and loads the audio
// driver, with the machine's output files in `out`. Null and a test failure
// when it cannot.
tvsim::Machine* BootMachine(const std::string& dir, const std::string& out);

// At a machine's end, after its shutdown: unloads every driver image it
// loaded, last loaded first, but those it keeps loaded (listed with the
// reason in booted.cpp); the kernel stops the machine when one of them
// leaves pool its image allocated, or an IRP pending. The others' pool is
// printed.
void UnloadDrivers();

// The machine's time moves on by `time` (100 ns units): the calling thread
// waits that long in a stand-in wait while the machine works.
void Pass(ULONGLONG time);

// The card's saved mixer state record ("State" under the one card key below
// the mixer's registry key), empty when there is none.
std::vector<UCHAR> SavedMixerState();
// The key that holds the driver's saved settings, in registry text form.
std::string SavedSettingsText();

// The readable mixer names the driver keeps per card ("MixerName\PCI"), in
// registry text form.
std::string MixerNamesText();

// Another client of the card's mixer than the driver's topology miniport:
// the mixer component the audio device's hardware manager makes, with a
// reference; null when there is none.
IhaBMixer* CardMixerClient();
// A component the audio device's hardware manager makes, asked for iid,
// with a reference; null when there is none.
void* CardComponent(REFGUID component, REFIID iid);
// The audio device's hardware manager asked for iid (a test face of the
// card's), with a reference; null when there is none.
void* CardManagerFace(REFIID iid);
// The first component of the booted audio device's renderers that answers
// both mark and iid, asked for iid with a reference; null when none does.
void* DriverComponent(REFIID iid, REFIID mark);

// Bytes as lower-case hex digits, two a byte (what the Python checks read).
std::string Hex(const std::vector<UCHAR>& bytes);

// Runs a shell command: its exit status, its output in *out.
int Run(const std::string& command, std::string* out);
// The command that runs this program again (its own file, through
// scripts/run32 as the host needs), for Run with the arguments appended.
std::string SelfCommand();
// Runs a Python script of the source tree with arguments: its exit status,
// its output in *out.
int Python(const std::string& script, const std::string& args, std::string* out);
// The record as tests/driver/miniport/topology/read_state.py prints it.
std::string ReadStateWithPython(const std::vector<UCHAR>& state, const std::string& file);

// The default machine, booted for every test of the suite.
class Booted : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    static tvcard::Card* Card() { return tvcard::Card::Default(); }
};

}  // namespace booted
