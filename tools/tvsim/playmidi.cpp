// tvsim play-midi: a Standard MIDI File played on the default machine's
// software synthesizer through the audio driver from user mode.
#include "bank.h"
#include "harness.h"
#include "machine.h"
#include "mmepeer.h"
#include "playcheck.h"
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

constexpr ULONGLONG kTail = 10000000;              // 1 s after the last event, for the notes' release
constexpr ULONGLONG kLongest = 600ULL * 10000000;  // the longest file played: 10 minutes
constexpr uintmax_t kLargest = 16 << 20;           // the largest file read: 16 MB

// An event of the file at its time: a short message (packed as the MIDI
// driver takes it, status in the low byte) or a system-exclusive message.
struct MidiEvent {
    ULONGLONG time;  // 100 ns from the start
    ULONG shortMessage;
    std::vector<BYTE> sysex;
};

struct MidiFile {
    std::vector<MidiEvent> events;
    ULONG tracks = 0;
    ULONG notes = 0;
};

// Reads a Standard MIDI File (formats 0 and 1; tempo changes; division in
// ticks per quarter note or SMPTE frames) into events in time order.
// False with the reason in *why at the first inconsistency.
class SmfReader {
public:
    explicit SmfReader(const std::vector<BYTE>& data) : m_data(data) {}

    bool Read(MidiFile* file, std::string* why)
    {
        m_why = why;
        size_t at = 0;
        ULONG length = 0;
        if (!Chunk(&at, "MThd", &length)) return Fail("not a Standard MIDI File (no MThd header)");
        if (length < 6) return Fail("the MThd header is " + std::to_string(length) + " bytes, not 6");
        const ULONG format = Be16(at), tracks = Be16(at + 2), division = Be16(at + 4);
        if (format > 1) return Fail("MThd format " + std::to_string(format) + " (formats 0 and 1 are played)");
        if (division == 0) return Fail("MThd division is 0");
        m_division = division;
        at += length;
        struct Tick {
            ULONGLONG tick;
            ULONG track, order;
            MidiEvent event;
            ULONG tempo;  // a tempo change (microseconds per quarter note), else 0
        };
        std::vector<Tick> ticks;
        for (ULONG t = 0; t < tracks; ++t) {
            if (!Chunk(&at, "MTrk", &length))
                return Fail("track " + std::to_string(t + 1) + " of " + std::to_string(tracks) + ": no MTrk chunk");
            const size_t end = at + length;
            ULONGLONG tick = 0;
            BYTE running = 0;
            while (at < end) {
                ULONG delta = 0;
                if (!VarLen(&at, end, &delta)) return TrackFail(t, at, "delta time runs past the track");
                tick += delta;
                if (at >= end) return TrackFail(t, at, "an event is missing after its delta time");
                BYTE status = m_data[at];
                Tick item{tick, t, ULONG(ticks.size()), {0, 0, {}}, 0};
                if (status == 0xFF) {
                    if (at + 2 > end) return TrackFail(t, at, "a meta event runs past the track");
                    const BYTE type = m_data[at + 1];
                    at += 2;
                    ULONG size = 0;
                    if (!VarLen(&at, end, &size) || size > end - at)
                        return TrackFail(t, at, "a meta event's data runs past the track");
                    if (type == 0x51) {
                        if (size != 3) return TrackFail(t, at, "a tempo event of " + std::to_string(size) + " bytes");
                        item.tempo = (ULONG(m_data[at]) << 16) | (ULONG(m_data[at + 1]) << 8) | m_data[at + 2];
                        if (item.tempo == 0) return TrackFail(t, at, "a tempo of 0");
                        ticks.push_back(item);
                    }
                    at += size;
                    running = 0;
                    if (type == 0x2F) break;  // end of track
                    continue;
                }
                if (status == 0xF0 || status == 0xF7) {
                    ++at;
                    ULONG size = 0;
                    if (!VarLen(&at, end, &size) || size > end - at)
                        return TrackFail(t, at, "a system-exclusive event runs past the track");
                    if (status == 0xF0) item.event.sysex.push_back(0xF0);
                    item.event.sysex.insert(item.event.sysex.end(), m_data.begin() + long(at),
                                            m_data.begin() + long(at + size));
                    if (!item.event.sysex.empty()) ticks.push_back(item);
                    at += size;
                    running = 0;
                    continue;
                }
                if (status & 0x80) {
                    if (status >= 0xF0) return TrackFail(t, at, "a system message in a track");
                    ++at;
                    running = status;
                } else if (running == 0) {
                    return TrackFail(t, at, "a data byte without a status");
                }
                const ULONG count = (running & 0xF0) == 0xC0 || (running & 0xF0) == 0xD0 ? 1 : 2;
                if (count > end - at) return TrackFail(t, at, "a channel message runs past the track");
                ULONG message = running;
                for (ULONG i = 0; i < count; ++i) {
                    if (m_data[at + i] & 0x80) return TrackFail(t, at + i, "a status byte inside a channel message");
                    message |= ULONG(m_data[at + i]) << (8 * (i + 1));
                }
                at += count;
                item.event.shortMessage = message;
                if ((running & 0xF0) == 0x90 && (message >> 16) != 0) ++file->notes;
                ticks.push_back(item);
            }
            at = end;
        }
        // In time order; at one tick in track order, then file order.
        std::stable_sort(ticks.begin(), ticks.end(), [](const Tick& a, const Tick& b) { return a.tick < b.tick; });
        ULONG tempo = 500000;
        ULONGLONG time = 0, lastTick = 0;
        for (Tick& t : ticks) {
            if (t.tick - lastTick > 0xFFFFFFFFULL)
                return Fail("lasts more than " + std::to_string(kLongest / 10000000) + " s");
            time += TicksToTime(t.tick - lastTick, tempo);
            lastTick = t.tick;
            if (time > kLongest) return Fail("lasts more than " + std::to_string(kLongest / 10000000) + " s");
            if (t.tempo != 0) {
                tempo = t.tempo;
                continue;
            }
            t.event.time = time;
            file->events.push_back(std::move(t.event));
        }
        file->tracks = tracks;
        return true;
    }

private:
    ULONG Be16(size_t at) const { return (ULONG(m_data[at]) << 8) | m_data[at + 1]; }
    ULONG Be32(size_t at) const { return (Be16(at) << 16) | Be16(at + 2); }
    // A chunk of this type at *at: its length, with *at at its data; a
    // chunk that does not fit the file is none.
    bool Chunk(size_t* at, const char* type, ULONG* length) const
    {
        if (m_data.size() < 8 || *at > m_data.size() - 8 || std::memcmp(&m_data[*at], type, 4) != 0) return false;
        *length = Be32(*at + 4);
        if (*length > m_data.size() - *at - 8) return false;
        *at += 8;
        return true;
    }
    bool VarLen(size_t* at, size_t end, ULONG* value) const
    {
        *value = 0;
        for (int i = 0; i < 4; ++i) {
            if (*at >= end) return false;
            const BYTE b = m_data[(*at)++];
            *value = (*value << 7) | (b & 0x7F);
            if (!(b & 0x80)) return true;
        }
        return false;  // longer than the four bytes a quantity may have
    }
    ULONGLONG TicksToTime(ULONGLONG ticks, ULONG tempo) const
    {
        if (m_division & 0x8000) {
            // SMPTE: frames per second in the high byte (negative), ticks per frame in the low.
            const ULONG fps = ULONG(-int8_t(m_division >> 8)), perFrame = m_division & 0xFF;
            return fps == 0 || perFrame == 0 ? 0 : ticks * 10000000ULL / (ULONGLONG(fps) * perFrame);
        }
        return ticks * tempo * 10ULL / m_division;
    }
    bool Fail(const std::string& why)
    {
        *m_why = why;
        return false;
    }
    bool TrackFail(ULONG track, size_t at, const std::string& why)
    {
        return Fail("track " + std::to_string(track + 1) + ", byte " + std::to_string(at) + ": " + why);
    }

    const std::vector<BYTE>& m_data;
    ULONG m_division = 96;
    std::string* m_why = nullptr;
};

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
    std::string why = tvsim::Unreadable(in, kLargest, false, "MIDI file");
    if (!why.empty()) return tvsim::Fail(in, why);
    tvsim::OutputFile output;
    if (!output.Open(in, out, &why)) return tvsim::Fail(out, why);
    std::vector<BYTE> data;
    if (!tvsim::ReadInput(in, kLargest, &data, &why)) return tvsim::Fail(in, why);
    MidiFile file;
    if (!SmfReader(data).Read(&file, &why)) return tvsim::Fail(in, why);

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
                for (const MidiEvent& event : file.events) {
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
        return tvsim::Fail(
            in, "the card's output is silent, though the file plays " + std::to_string(file.notes) + " notes");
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
