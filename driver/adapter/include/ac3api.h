// The AC-3 control object: the audio driver's entry point for user-mode
// AC-3 requests that arrive through the proxy driver. It prepares each
// request (the event callback of an open, locked frame data) for the AC-3
// request handler and keeps the event-wait requests (IRPs) that an AC-3
// client's event completes.
#pragma once

#include "iac3api.h"
#include "idrivercore.h"
#include "ntkern.h"

// The cancel routine of a queued event wait; the sender stores the
// object's IEventControl face in the file object's FsContext2.
VOID NTAPI CancelQueuedEvent(PDEVICE_OBJECT device, PIRP irp);
