// The DirectMusic synthesizer miniport's creation routine, which the audio
// driver's miniport installer binds by name for DEVICE_MiniportDMusSynth.
#pragma once

#include "dmusks.h"

// Out: the miniport's IUnknown with one reference; the class id is not
// consulted. STATUS_INSUFFICIENT_RESOURCES when it cannot be allocated.
NTSTATUS CreateMiniportDmSynthQ7X(IUnknown** unknown, REFCLSID classId, IUnknown* outer, POOL_TYPE poolType);
