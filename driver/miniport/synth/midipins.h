// What the MIDI miniports' filters share: a stream pin set up from its
// device's capabilities, with one music data range of its own, and the
// bridge pin's MIDI-bus range.
#pragma once

#include "iha.h"
#include "iminiport.h"

// The technology a stream pin advertises: 1 wavetable, 2 software
// synthesizer, anything else (0, 3 and values past the known ones) a port.
const GUID& MidiTechnology(ULONG technology);

// Instances from the capabilities (1 when the instance word is 0, else no
// limit; minimum `minimum`) and one KSDATARANGE_MUSIC from nonpaged pool
// (tag 'Ddk '); when the pool is out, the pin has no data ranges.
void MidiStreamPinFromCaps(PCPIN_DESCRIPTOR* pin, const HAMIDIDEVCAPS& caps, ULONG minimum);
// Frees what MidiStreamPinFromCaps allocated; nothing for a pin without.
void MidiFreeDataRanges(PCPIN_DESCRIPTOR* pin);
// A bridge pin: no instances, the MIDI-bus range, category audio.
void MidiBridgePin(PCPIN_DESCRIPTOR* pin, KSPIN_DATAFLOW flow);
