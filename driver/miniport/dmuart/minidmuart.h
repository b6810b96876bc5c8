// The DirectMusic external MIDI miniport's creation routine, which the
// audio driver's miniport installer binds by name for
// DEVICE_MiniportDMusUart and DEVICE_MiniportDMusAutoFx.
#pragma once

#include "dmusks.h"

// Out: the miniport's IUnknown with one reference; the class id is not
// consulted. STATUS_INSUFFICIENT_RESOURCES when it cannot be allocated.
NTSTATUS CreateMiniportDmUartQ7X(IUnknown** unknown, REFCLSID classId, IUnknown* outer, POOL_TYPE poolType);
