// tvsim play-midi: a Standard MIDI File played on the default machine's
// software synthesizer through the audio driver from user mode.
#include "bank.h"
#include "harness.h"
#include "machine.h"
#include "mmepeer.h"
#include "playcheck.h"
#include "smf.h"
#include "verb.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr ULONGLONG kTail = 10000000;     // 1 s after the last event, for the notes' release
constexpr uintmax_t kLargest = 16 << 20;  // the largest file read: 16 MB

// Waits until the machine's clock reaches `start` + `time`: on the
// discrete-event clock the machine runs meanwhile as fast as its work
// allows, on real time at pace.
void WaitUntil(ULONGLONG start, ULONGLONG time)
{
    const ULONGLONG now = KeQueryInterruptTime();
    if (start + time <= now) return;
    LARGE_INTEGER interval;
    interval.QuadPart = -LONGLONG(start + time - now);
    KeDelayExecutionThread(UserMode, FALSE, &interval);
}

int PlayMidi(const tvsim::Verb& verb, const std::vector<std::string>& given)
{
    std::vector<std::string> args = given;
    const bool realtime = tvsim::TakeRealtime(&args);
    std::string bankFile;
    if (args.size() >= 2 && args[0] == "--bank") {
        bankFile = args[1];
        args.erase(args.begin(), args.begin() + 2);
        if (bankFile.empty()) return tvsim::UsageError(verb);
    }
    if (args.size() != 2) return tvsim::UsageError(verb);
    const std::string& in = args[0];
    const std::string& out = args[1];
    if (!bankFile.empty()) tvsim::DeclareInput(bankFile);
    tvsim::OutputFile output;
    if (int rc = tvsim::OpenInOut(in, out, kLargest, false, "MIDI file", &output)) return rc;
    std::string why;
    std::vector<BYTE> data;
    if (!tvsim::ReadInput(in, kLargest, &data, &why)) return tvsim::Fail(in, why);
    tvsim::MidiFile file;
    if (!tvsim::ReadSmf(data, &file, &why)) return tvsim::Fail(in, why);

    if (!bankFile.empty()) {
        why = tvsim::Unreadable(bankFile);
        if (!why.empty()) return tvsim::Fail(bankFile, why);
        if (!tvsim::CheckBankFile(bankFile)) return 1;
    }

    // The default machine's state; a bank for one play goes on a scratch
    // copy of its disk, so the state stays as it was.
    tvsim::MachineRef ref;
    tvsim::MachineState state;
    tvsim::Scratch scratch;
    if (!tvsim::OpenDefaultMachine("play-midi", &ref, &state, &scratch)) return 1;
    std::string error;
    std::string disk = state.Disk();
    tvsim::BankOnDisk put;
    if (!bankFile.empty()) {
        disk = (scratch.Path() / "disk").string();
        if (!state.CopyDisk(disk, &error) || !put.Put(bankFile, disk)) {
            if (!error.empty()) std::cerr << "tvsim: " << error << "\n";
            return 1;
        }
        state.Close();
    }
    int rc = 1;
    ULONGLONG played = 0;
    std::string synth;
    {
        tvsim::Machine machine(ref.Dir, realtime ? tvsim::Clock::RealTime : tvsim::Clock::DiscreteEvent);
        machine.SetDisk(disk);
        if (!machine.Boot(&error) || !machine.StartAudioDriver(&error)) {
            tvsim::MachineFailed(machine.Name(), error);
        } else {
            // With a bank of the user's (given, or loaded before by tvsim bank
            // load) the card's synthesizer plays it; else the software
            // synthesizer its General MIDI set.
            tvbank::BankEditor editor;
            ULONG space = 0, bank = 0;
            std::string device;
            bool ready = true, card = false;
            if (!bankFile.empty()) {
                ready = tvsim::OpenFirstSpace(&editor, &space, &device) &&
                        tvsim::LoadUserBank(editor, space, bankFile, put.MachinePath(), &bank);
                card = true;
            } else if (editor.Open() && editor.Connect() && editor.OpenSpace(0, &space)) {
                card = tvsim::SpaceHoldsBanks(editor, space);
            }
            synth = card ? "the card's synthesizer, on " +
                               (bankFile.empty() ? std::string("the banks tvsim bank list lists") : bankFile)
                         : "the software synthesizer";
            const std::u16string path = tvmme::FindSubdevice(card ? u"Synth" : u"SWSynth");
            tvmme::MidiDevice midi;
            DWORD e = path.empty() ? DWORD(ERROR_FILE_NOT_FOUND) : midi.Open(path);
            if (!ready) {
                // OpenFirstSpace or LoadUserBank said why.
            } else if (e == ERROR_FILE_NOT_FOUND) {
                std::cerr << "tvsim: the default machine has no " << (card ? "Synth" : "SWSynth") << " subdevice\n";
            } else if (e == 0 && (e = midi.Start(false)) != 0) {
                std::cerr << "tvsim: " << (card ? "the card's" : "the software") << " synthesizer does not start (" << e
                          << ")"
                          << (card ? std::string()
                                   : ": it needs its wavetable set DEFAULT.KTS in the machine's driver data "
                                     "directory, WINNT/system32 of " +
                                         disk +
                                         " (the build installs it on " TV_MACHINES_DIR
                                         "/default/disk; tvsim reset copies it from there)")
                          << "\n";
            } else if (e != 0) {
                std::cerr << "tvsim: the " << (card ? "Synth" : "SWSynth") << " subdevice does not open (" << e
                          << ")\n";
            } else {
                tvsim::Progress progress("playing " + in, file.events.size(), "events");
                const ULONGLONG start = KeQueryInterruptTime();
                size_t sent = 0;
                for (const tvsim::MidiEvent& event : file.events) {
                    WaitUntil(start, event.time);
                    e = event.sysex.empty() ? midi.Send(event.shortMessage) : midi.SendLong(event.sysex);
                    if (e != 0) break;
                    progress(++sent);
                }
                if (e == 0) {
                    WaitUntil(start, (file.events.empty() ? 0 : file.events.back().time) + kTail);
                    played = KeQueryInterruptTime() - start;
                    rc = 0;
                } else {
                    std::cerr << "tvsim: " << in << ": the MIDI driver refused event " << sent + 1 << " ("
                              << "Windows error " << e << ")\n";
                }
                midi.Stop();
            }
            midi.Close();
            editor.Close();
        }
        machine.Shutdown();
    }
    if (rc != 0) return rc;
    // Notes that were played are heard.
    tvmme::WavData sink;
    if (tvmme::ReadWav(scratch.Sink().string(), &sink, &why) != 0)
        return tvsim::Fail(in, "the card's output does not read: " + why);
    const tvsim::Sound heard = tvsim::SoundOf(sink);
    if (file.notes != 0 && heard.End == heard.First)
        return tvsim::Fail(in, "the card's output is silent, though the file plays " + std::to_string(file.notes) +
                                   " notes" + (bankFile.empty() ? "" : tvsim::NoPresetPlayed(bankFile, file)));
    if (!output.Commit(scratch.Sink(), &why)) return tvsim::Fail(out, why);
    std::cout << "played " << in << ": " << file.events.size() << " events (" << file.notes << " notes) of "
              << file.tracks << (file.tracks == 1 ? " track" : " tracks") << " in " << played / 10000000 << "."
              << (played / 1000000) % 10 << " s on " << synth << "\n";
    return 0;
}

}  // namespace

namespace tvsim {

extern const Verb kPlayMidi = {
    "play-midi",
    "[--realtime] [--bank FILE] IN.mid OUT.wav",
    "plays a MIDI file on the software synthesizer or a bank of one's own",
    "Boots the default machine (on its state: tvsim reset --help) with the\n"
    "audio driver and plays a Standard MIDI File (format 0 or 1, at most 10\n"
    "minutes and 16 MB) as the NT4 user-mode MIDI driver does, event by event at\n"
    "the file's times on the machine's clock, then one second more; writes what\n"
    "the card played (48 kHz, two channels) to OUT.wav, beside it first and\n"
    "renamed into place only when the play is done. It plays on the software\n"
    "synthesizer (the SWSynth subdevice: the MIDI synthesizer miniport on the\n"
    "General MIDI set DEFAULT.KTS) unless the bank manager holds a bank of the\n"
    "user's (loaded by tvsim bank load): then on the card's synthesizer (the\n"
    "Synth subdevice), which plays the bank manager's banks. --bank FILE (SF2 or\n"
    "DLS) loads FILE through the bank manager, as the bank editor loads one, for\n"
    "this play only (on a copy of the machine's disk: the state stays as it\n"
    "was) and plays on the card's synthesizer. IN, OUT and FILE are checked\n"
    "before the machine boots (OUT may not be IN or a folder).\n"
    "Shows the events sent on standard error; prints the events, notes, tracks,\n"
    "the time played and the synthesizer. Exits 1 with one line naming the file\n"
    "when it is not such a MIDI file, the bank is refused (naming FILE and why),\n"
    "the synthesizer does not start, or the card's output is silent though the\n"
    "file plays notes; on Ctrl-C, a hang-up or a termination it removes what it\n"
    "wrote and exits 128 + the signal.\n"
    "\n" TVSIM_CLOCK_HELP,
    PlayMidi,
};

}  // namespace tvsim
