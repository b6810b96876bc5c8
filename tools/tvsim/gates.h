// The tests' gates (TVSIM_HOLD_AT_PROGRESS): points where a run holds until
// a signal ends it, so that a test interrupts it at a known point.
#pragma once

namespace tvsim {

// "end" holds where the run's scratch folder is given up, once its outputs
// are in place; "shutdown" as the machine saves at its shutdown; any other
// value at the first progress line. `place` is "end" or "shutdown", or null
// for progress.
bool HoldsAt(const char* place);
// Held at a gate that is inside a change made whole (the watcher's lock
// held): says so, then waits for the signal, which ends the run once the
// change is done.
void HoldWhole(const char* place);
// The gate "late": held at the first progress line, a thread of the gate
// stands for a machine thread still at work when the signal comes: once
// the watcher has taken the signal it makes a folder and a file in the
// scratch folder, and the watcher waits for it (WaitForLateWriter) before
// the run ends.
void StartLateWriter();
void WaitForLateWriter();

}  // namespace tvsim
