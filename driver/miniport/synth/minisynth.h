// The MIDI synthesizer miniport: the operating system's MIDI output on the
// card's synthesizer (the wavetable hardware or the software synthesizer),
// created by the audio driver's miniport installer under
// DEVICE_MiniportMidiSynth.
#pragma once

#include "ntkern.h"
#include "tvunknown.h"

// Out: the miniport's IUnknown with one reference; the class id is not
// consulted. STATUS_INSUFFICIENT_RESOURCES when it cannot be allocated.
NTSTATUS CreateMiniportMidiSynthQ7X(IUnknown** unknown, REFCLSID classId, IUnknown* outer, POOL_TYPE poolType);
