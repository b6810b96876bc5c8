// The AC-3 control object: the audio driver's entry point for user-mode
// AC-3 requests that arrive through the proxy driver. It prepares each
// request (the event callback of an open, locked frame data) for the AC-3
// request handler and keeps the event-wait requests (IRPs) that an AC-3
// client's event completes.
#pragma once

#include "iac3api.h"
#include "idrivercore.h"
#include "ntkern.h"

// What an AC-3 client calls when its event is due (message 0).
typedef void(STDMETHODCALLTYPE* AC3NOTIFYROUTINE)(ULONG message, void* context, ULONG value);
struct Ac3EventCallback {
    AC3NOTIFYROUTINE Routine;
    void* Context;
};

// The AC-3 request handler of the driver core: it reads the 32-byte
// request and writes the reply.
struct CAc3ApiDispatch {
    static HRESULT Dispatch(IasOSSrv* os, void* request, void* reply);
};

// The cancel routine of a queued event wait; the sender stores the
// object's IEventControl face in the file object's FsContext2.
VOID NTAPI CancelQueuedEvent(PDEVICE_OBJECT device, PIRP irp);
