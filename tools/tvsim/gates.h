// The tests' gates (TVSIM_HOLD_AT_PROGRESS): points where a run holds until
// a signal ends it, or until its standard input ends, so that a test acts
// on it at a known point.
#pragma once

#include <signal.h>

#include <string>

namespace tvsim {

// "end" holds where the run's scratch folder is given up, once its outputs
// are in place; "shutdown" as the machine saves at its shutdown; "finish"
// where the worker finishes, its report written; "exit" where the
// supervisor ends, the worker ended; "commit" before OUT is put
// in place; "removed" there too, until a signal's work files are removed;
// "read" before an input is read whole; "making" and "made"
// before and as each file or folder the run makes is made; "placed" as
// each OUT is put in place; "opening" as a machine state's lock file,
// checked, is about to be opened; "aside" between the two renames of a
// state's change, taken for one on a filesystem that cannot exchange two
// names; "detaching" in the remover before it leaves the command's
// session; any other value at the first progress line.
// `place` is one of those names, or null for progress.
bool HoldsAt(const char* place);
// The gate at the first progress line: holds there until a signal ends
// the run. "late" also starts a thread that stands for a machine thread
// still at work when the signal comes: once the watcher has taken the
// signal it makes a folder and a file in the scratch folder, and the
// watcher waits for it (WaitForLateWriter) before the run ends.
void HoldAtFirstProgress();
void WaitForLateWriter();
// The gate "making": `path` (a file or folder the run is about to make,
// its name registered for removal) is not made yet; says "tvsim: held
// making PATH", then holds until a line or the end of standard input.
void HoldAtMaking(const std::string& path);
// The gate "made": `path` (a file or folder the run made, registered for
// removal) is made; says "tvsim: held with PATH made", then holds the same
// way.
void HoldAtMade(const std::string& path);
// The gate "placed": `out` is put in place, the watcher's lock held; says
// "tvsim: held with OUT in place", then holds the same way.
void HoldAtPlaced(const std::string& out);
// The gate "detaching": the remover, started, has not left the command's
// session yet (nor has the worker started); says "tvsim: held detaching
// the remover", then holds the same way.
void HoldAtDetaching();
// Held at a gate that is inside a change made whole (the watcher's lock
// held): says so, then waits for the signal, which ends the run once the
// change is done.
void HoldWhole(const char* place);
// The gate "removed": the commit says "tvsim: held at the commit" and holds
// (HoldForRemoval) until the watcher, having taken a signal, has removed
// the work files beside the outputs; the watcher then lets it go on and
// waits (WorkFilesRemoved) until the commit has gone as far as it goes
// (CommitDone: the part outside the watcher's lock done or failed, or the
// output given up), so that what the commit does on a work file removed
// under it is seen before the run ends.
void HoldForRemoval();
void WorkFilesRemoved();
void CommitDone();
// Says "tvsim: held at the PLACE", then holds until standard input ends.
void HoldUntilInputEnds(const char* place);
// The supervisor held where it ends, its signals `set` blocked: says
// "tvsim: held at the exit", then holds until one of them comes, which is
// left pending (blocked) as one that came then would be.
void HoldForSignal(const sigset_t& set);

}  // namespace tvsim
