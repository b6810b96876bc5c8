// The play of `tvsim play`, which `tvsim fx play` runs with a plug-in.
#pragma once

#include <functional>
#include <string>

namespace tvsim {

// Run once the machine's audio driver is up (before: with the run's scratch
// folder) and once the play is over (after), still on the booted machine;
// false ends the run in failure with the message. After runs whether the
// play succeeded or not; its message is the run's line only after a play
// that succeeded (a failed play is named by its own first cause).
struct PlayHooks {
    std::function<bool(const std::string& scratch, std::string* error)> before;
    std::function<bool(std::string* error)> after;
};

// Plays IN through the audio driver of the booted default machine and writes
// what the card played to OUT; the exit code of `tvsim play`. The machine
// runs on the discrete-event clock, or with realtime on real time.
int PlayFile(const std::string& in, const std::string& out, const PlayHooks& hooks, bool realtime);

// The error (errno) of the booted machine's card's first failed write of its
// output, 0 when none failed: read before the machine shuts down, it says
// why the output was cut (a full disk) when the disk says it no more.
int SinkError();
// Why the booted machine's card could not write its output, "" while every
// write of it went through: "the card's output cannot be written: " and
// its disk (as TMPDIR when it lies in the temporary folder) with the
// system's reason. A card that cannot make its output refuses every
// playback format, so a stream or a synthesizer that does not start, or a
// silent output, has this cause first. Read before the machine shuts down.
std::string CardOutputFault();

// A 16-bit amplitude in dB of full scale (32768), as the verbs print a
// level: -inf for silence.
double FullScaleDb(double amplitude);

}  // namespace tvsim
