// tvsim play-midi: a Standard MIDI File played on the default machine's
// software synthesizer through the audio driver from user mode.
#include "bank.h"
#include "buildpaths.h"
#include "expool.h"
#include "harness.h"
#include "machine.h"
#include "mmepeer.h"
#include "play.h"
#include "playcheck.h"
#include "smf.h"
#include "verb.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uintmax_t kLargest = 16 << 20;  // the largest file read: 16 MB
// After the file's end the output is looked at every 50 ms of the machine's
// clock; it has died away once the frames of one look are all within
// kQuiet of silence (-80 dBFS), or kLongestRingOut after the end.
constexpr ULONGLONG kRingOutStep = 500000;
constexpr int kQuiet = 3;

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

// The card's output as it grows: a WAV file of 16-bit frames whose header
// the card keeps up to date. On the discrete-event clock the card's period
// at this time was written before the clock woke this thread, so what a
// look finds is the same on any host.
class OutputTail {
public:
    explicit OutputTail(std::string path) : m_path(std::move(path)) {}
    // The next look starts at the output's end as it stands.
    void Skip() { Look(false); }
    // The largest magnitude of the samples written since the last look: 0
    // when none were (the card writes silence played for lack of data only
    // when sound follows) or the file does not read (its check names that).
    int Peak() { return Look(true); }

private:
    int Look(bool read)
    {
        // Large-file calls: a long play's output passes 2 GiB in this 32-bit process.
        FILE* f = fopen64(m_path.c_str(), "rb");
        if (f == nullptr) return 0;
        if (m_at == 0 && !FindData(f)) {
            std::fclose(f);
            return 0;
        }
        // Whole frames only: on real time the card may be inside a write.
        const off64_t size = fseeko64(f, 0, SEEK_END) == 0 ? ftello64(f) : -1;
        const ULONGLONG end = size > off64_t(m_at) ? m_at + (ULONGLONG(size) - m_at) / m_frame * m_frame : m_at;
        int peak = 0;
        if (read && fseeko64(f, off64_t(m_at), SEEK_SET) == 0) {
            BYTE block[65536];
            for (ULONGLONG left = end - m_at; left != 0;) {
                const size_t got = std::fread(block, 1, size_t(std::min<ULONGLONG>(left, sizeof block)), f);
                if (got == 0) break;
                for (size_t i = 0; i + 1 < got; i += 2)
                    peak = std::max(peak, std::abs(int(SHORT(block[i] | block[i + 1] << 8))));
                left -= got;
            }
        }
        m_at = end;
        std::fclose(f);
        return peak;
    }
    // Where the data chunk's frames start, and a frame's bytes.
    bool FindData(FILE* f)
    {
        BYTE chunk[8];
        ULONGLONG at = 12;
        while (fseeko64(f, off64_t(at), SEEK_SET) == 0 && std::fread(chunk, 1, 8, f) == 8) {
            const ULONG length = ULONG(chunk[4]) | ULONG(chunk[5]) << 8 | ULONG(chunk[6]) << 16 | ULONG(chunk[7]) << 24;
            BYTE format[2];
            if (std::memcmp(chunk, "fmt ", 4) == 0 && std::fread(format, 1, 2, f) == 2 &&
                std::fread(format, 1, 2, f) == 2)
                m_frame = 2 * std::max<size_t>(1, size_t(format[0] | format[1] << 8));  // channels
            if (std::memcmp(chunk, "data", 4) == 0) {
                m_at = at + 8;
                return true;
            }
            at += 8 + length + (length & 1);
        }
        return false;
    }

    const std::string m_path;
    ULONGLONG m_at = 0;  // the byte a look starts at; 0 before the data chunk is found
    size_t m_frame = 4;  // bytes of a frame
};

// A count of notes, in the singular for one.
std::string Notes(ULONG count) { return std::to_string(count) + (count == 1 ? " note" : " notes"); }

// What a player's stop sends the synthesizer at the file's end, in one
// buffer: omni on on the basic channel (the first), then a note-off for
// each note still on (its note-on's velocity above 0, no note-off or
// all-notes-off or all-sound-off since), the sustain and sostenuto pedals
// up, then All Notes Off, on every channel, so that what still sounds is
// released as at any note's end. Omni on comes first because after omni off
// a receiver answers its basic channel only: the rest of the stop would not
// reach a note on another channel, nor would that note's own note-off have.
// All Notes Off ends what the file's channel messages do not show: a note-on
// carried in an escape event (F7), which the synthesizer plays as any other.
std::vector<BYTE> StopMessages(const tvsim::MidiFile& file)
{
    bool on[16][128] = {};
    for (const tvsim::MidiEvent& event : file.events) {
        const ULONG m = event.shortMessage, channel = m & 0x0F, key = (m >> 8) & 0x7F;
        if (!event.sysex.empty()) continue;
        if ((m & 0xF0) == 0x90 || (m & 0xF0) == 0x80) on[channel][key] = (m & 0xF0) == 0x90 && (m >> 16) != 0;
        if ((m & 0xF0) == 0xB0 && (key == 120 || key >= 123)) std::fill(on[channel], on[channel] + 128, false);
    }
    std::vector<BYTE> bytes = {0xB0, 125, 0};
    for (BYTE channel = 0; channel < 16; ++channel) {
        const BYTE control = BYTE(0xB0 | channel);
        for (BYTE key = 0; key < 128; ++key)
            if (on[channel][key]) bytes.insert(bytes.end(), {BYTE(0x80 | channel), key, 0});
        bytes.insert(bytes.end(), {control, 64, 0, control, 66, 0, control, 123, 0});
    }
    return bytes;
}

// Why the synthesizer does not start (Windows error e), as what is at
// fault tells it: the card's output, which cannot be written (the card then
// refuses every format); the machine's memory, refused during the run (the
// synthesizer's driver tells it only as a failure: the failure line names
// it after these words); for the software synthesizer, its General MIDI set
// on the machine's disk when it is not the one the build installs (missing
// or damaged: the state is at fault, and a reset copies it again); else the
// error alone.
std::string WhyNotStarted(bool card, DWORD e, const std::string& disk)
{
    const std::string synth = std::string(card ? "the card's" : "the software") + " synthesizer does not start";
    const std::string fault = tvsim::CardOutputFault();
    if (!fault.empty()) return synth + ": " + fault;
    if (tvsim::MemoryRefused()) return synth;
    const std::string set = "/WINNT/system32/DEFAULT.KTS", built = tvsim::kMachinesDir + std::string("/default/disk");
    std::ifstream ours(disk + set, std::ios::binary), theirs(built + set, std::ios::binary);
    const bool same = ours && theirs &&
                      std::equal(std::istreambuf_iterator<char>(ours), {}, std::istreambuf_iterator<char>(theirs), {});
    if (card || same) return synth + " (" + std::to_string(e) + ")";
    return synth + " (" + std::to_string(e) +
           "): it needs its wavetable set DEFAULT.KTS in the machine's driver data directory, WINNT/system32 of " +
           disk + " (the build installs it on " + built + "; tvsim reset copies it from there)";
}

int PlayMidi(const tvsim::Verb& verb, const tvsim::Args& args)
{
    const bool realtime = args.Has("--realtime");
    const std::string bankFile = args.Value("--bank");
    if ((args.Has("--bank") && bankFile.empty()) || args.operands.size() != 2) return tvsim::UsageError(verb);
    const std::string& in = args.operands[0];
    const std::string& out = args.operands[1];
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
            if (!error.empty()) tvsim::Failed(error);
            return 1;
        }
        state.Close();
    }
    int rc = 1;
    int sinkError = 0;
    std::string fault;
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
            } else {
                // The bank manager answers on the default machine: a request
                // it fails (for want of memory) fails the play, never plays
                // on another synthesizer than the state's.
                ready = tvsim::OpenFirstSpace(&editor, &space, &device) && tvsim::SpaceHoldsBanks(editor, space, &card);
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
                tvsim::Failed(std::string("the default machine has no ") + (card ? "Synth" : "SWSynth") + " subdevice");
            } else if (e == 0 && (e = midi.Start(false)) != 0) {
                tvsim::Failed(WhyNotStarted(card, e, disk));
            } else if (e != 0) {
                tvsim::Failed(std::string("the ") + (card ? "Synth" : "SWSynth") + " subdevice does not open (" +
                              std::to_string(e) + ")");
            } else {
                tvsim::Progress progress("playing " + tvsim::Shown(in), file.events.size(), "events");
                const ULONGLONG start = KeQueryInterruptTime();
                // Events at one time go to the driver together, a buffer of
                // their messages as a MIDI stream player hands over: one
                // request each made thousands of events at one time cost
                // thousands of requests while the machine's clock stood still.
                size_t sent = 0, next = 0;
                while (e == 0 && sent < file.events.size()) {
                    const tvsim::MidiEvent& event = file.events[sent];
                    WaitUntil(start, event.time);
                    next = sent;
                    const std::vector<BYTE> together = tvsim::SameTime(file.events, &next);
                    if (next - sent > 1) {
                        e = midi.SendLong(together);
                    } else {
                        e = event.sysex.empty() ? midi.Send(event.shortMessage) : midi.SendLong(event.sysex);
                        next = sent + 1;
                    }
                    if (e == 0) progress(sent = next);
                }
                // At the file's end what still sounds is stopped as a player
                // stops it, and the output goes on until it has died away.
                bool stopping = false;
                if (e == 0) {
                    WaitUntil(start, file.end);
                    e = midi.SendLong(StopMessages(file));
                    stopping = true;
                }
                if (e == 0) {
                    OutputTail tail(scratch.Sink().string());
                    tail.Skip();
                    for (ULONGLONG after = kRingOutStep; after <= tvsim::kLongestRingOut; after += kRingOutStep) {
                        WaitUntil(start, file.end + after);
                        if (tail.Peak() <= kQuiet) break;
                    }
                    played = KeQueryInterruptTime() - start;
                    rc = 0;
                } else {
                    const std::string which =
                        stopping          ? "the stop at the file's end (omni on, note-offs, pedals up, all notes off)"
                        : next > sent + 1 ? "events " + std::to_string(sent + 1) + " to " + std::to_string(next) +
                                                ", sent together at their time"
                                          : "event " + std::to_string(sent + 1);
                    tvsim::Fail(in, "the MIDI driver refused " + which + " (Windows error " + std::to_string(e) + ")");
                }
                midi.Stop();
            }
            midi.Close();
            editor.Close();
        }
        sinkError = tvsim::SinkError();
        fault = tvsim::CardOutputFault();
        // A save that failed on the state's disk leaves it as it was; on a
        // bank's copy of it, which goes, it means nothing.
        bool told = true;
        const std::string unsaved = tvsim::ShutdownSaving(machine, true, &told);
        if (bankFile.empty()) tvsim::WarnUnsaved(unsaved, told);
    }
    if (rc != 0) return rc;
    // A write of the card's output that failed (a disk that filled as it
    // played) is the cause of what the output then lacks.
    if (!fault.empty()) return tvsim::Fail(in, fault);
    // Notes that were played are heard. The card's output stays on the
    // scratch disk, read a block at a time: a long play's runs to gigabytes.
    tvsim::Sound heard;
    if (!tvsim::SoundOfWavFile(scratch.Sink().string(), &heard, &why, sinkError))
        return tvsim::Fail(in, "the card's output does not read: " + why);
    if (file.notes != 0 && heard.End == heard.First)
        return tvsim::Fail(in, "the card's output is silent, though the file plays " + Notes(file.notes) +
                                   (bankFile.empty() ? "" : tvsim::NoPresetPlayed(bankFile, file)));
    if (!output.Commit(scratch.Sink(), &why)) return tvsim::Fail(out, why);
    std::cout << "played " << tvsim::Shown(in) << ": " << file.events.size() << " events (" << Notes(file.notes)
              << ") of " << file.tracks << (file.tracks == 1 ? " track" : " tracks") << " in " << played / 10000000
              << "." << (played / 1000000) % 10 << " s on " << synth << "\n";
    return 0;
}

}  // namespace

namespace tvsim {

extern const Verb kPlayMidi = {
    "play-midi",
    "[--realtime] [--bank FILE] IN.mid OUT.wav",
    "plays a MIDI file on the software synthesizer or a bank of one's own",
    "Boots the default machine (on its state: tvsim reset --help) with the\n"
    "audio driver and plays a Standard MIDI File (format 0 or 1, at most 16 MB)\n"
    "whole, whatever its length up to 22,360 s (6 h 12 min: what one WAV file\n"
    "holds of the card's output), as the NT4 user-mode MIDI driver does, event\n"
    "by event at the file's times on the machine's clock, to the file's end (the\n"
    "latest end of its tracks); there it stops what still sounds as a player's\n"
    "stop does (note-offs, pedals up, all notes off, after omni on so that\n"
    "every channel hears them) and plays on until that has died away (below\n"
    "-80 dBFS for 50 ms; at most 5 s, where what still sounds is cut); writes\n"
    "what the card played (48 kHz, two channels: 11.5 MB a minute, kept in a\n"
    "scratch folder under TMPDIR as it plays, not in memory) to OUT.wav, beside\n"
    "it first and renamed into place only when the play is done. It plays\n"
    "on the software synthesizer (the SWSynth subdevice: the MIDI synthesizer\n"
    "miniport on the General MIDI set DEFAULT.KTS) unless the bank manager holds\n"
    "a bank of the user's (loaded by tvsim bank load): then on the card's\n"
    "synthesizer (the Synth subdevice), which plays the bank manager's banks.\n"
    "--bank FILE (an SF2, DLS or WAVE bank, as tvsim bank info reads it) loads\n"
    "FILE through the bank manager, as the bank editor loads one, for this play\n"
    "only (on a copy of the machine's disk: the state stays as it was) and plays\n"
    "on the card's synthesizer. IN, OUT and FILE are checked before the machine\n"
    "boots (OUT may not be IN or a folder).\n"
    "Shows the events sent on standard error as it plays (progress); prints the\n"
    "events, notes, tracks, the time played and the synthesizer. Exits 1 with\n"
    "one line naming the file when it is not such a MIDI file or lasts longer\n"
    "(a meta or system-exclusive event ends running status, as the format says\n"
    "and FluidSynth reads it: a data byte after one, without a status byte of\n"
    "its own, is refused, \"a data byte without a status\", though mido reads\n"
    "one after a meta event under the status before),\n"
    "the bank is refused (naming FILE and why), the synthesizer does not start,\n"
    "or the card's output is silent though the file plays notes.\n"
    "\n" TVSIM_CLOCK_HELP,
    PlayMidi,
};

}  // namespace tvsim
