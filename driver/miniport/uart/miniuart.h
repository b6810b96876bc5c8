// The external MIDI miniport: MIDI bytes out through the hardware
// abstraction's MIDI-out device and in from its MIDI-in device. The audio
// driver's miniport installer creates it under DEVICE_MiniportMidiUart and
// DEVICE_MiniportMidiAutoFx.
#pragma once

#include "ntkern.h"
#include "tvunknown.h"

// Out: the miniport's IUnknown with one reference; the class id is not
// consulted. STATUS_INSUFFICIENT_RESOURCES when it cannot be allocated.
NTSTATUS CreateMiniportMidiUartQ7X(IUnknown** unknown, REFCLSID classId, IUnknown* outer, POOL_TYPE poolType);
