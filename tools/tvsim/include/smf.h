// The Standard MIDI File reader of `tvsim play-midi`, and the buffers of
// events at one time that it sends.
#pragma once

#include <string>
#include <vector>

#include "tvtypes.h"

namespace tvsim {

// The longest file played, in 100 ns units: 22,360 s (6 h 12 min 40 s), so
// that the card's output of it (48 kHz, two 16-bit channels), with what
// rings on after its end (at most kLongestRingOut) and the card's last
// periods, fits the data chunk of one WAV file (at most 0xFFFFFFFF - 36
// bytes).
constexpr ULONGLONG kLongestMidi = 22360ULL * 10000000;
// The most that play-midi writes after a file's end while what still sounds
// dies away: 5 s.
constexpr ULONGLONG kLongestRingOut = 5ULL * 10000000;
static_assert(((kLongestMidi + kLongestRingOut) / 10000000 + 1) * 48000 * 2 * 2 <= 0xFFFFFFFFULL - 36,
              "the output fits a WAV file");

// An event of the file at its time: a short message (packed as the MIDI
// driver takes it, status in the low byte) or a system-exclusive message.
struct MidiEvent {
    ULONGLONG time;  // 100 ns from the start
    ULONG shortMessage;
    std::vector<BYTE> sysex;
};

struct MidiFile {
    std::vector<MidiEvent> events;  // in time order
    ULONGLONG end = 0;              // the latest end of track, in 100 ns from the start
    ULONG tracks = 0;
    ULONG notes = 0;  // note-ons of a velocity above 0
};

// Reads a Standard MIDI File (formats 0 and 1; tempo changes; division in
// ticks per quarter note or SMPTE frames) into events in time order, and
// its end: the latest of its tracks' ends (a track's end-of-track event, or
// its last event when it has none), as long as it plays. Chunks
// of other types than MTrk after the header are passed over. False with the
// reason in *why at the first inconsistency.
bool ReadSmf(const std::vector<BYTE>& data, MidiFile* file, std::string* why);

// The most bytes of one buffer of events sent together: what a MIDI stream
// buffer holds at most.
constexpr size_t kLongestBuffer = 65536;

// The channel messages from events[*next] on that fall at its time, as one
// buffer of MIDI bytes (each message whole, with its status), at most
// kLongestBuffer bytes; *next moves past them. A system-exclusive message
// ends the run (none is taken when events[*next] is one).
std::vector<BYTE> SameTime(const std::vector<MidiEvent>& events, size_t* next);

}  // namespace tvsim
