// The event sinks of the card's objects that user mode reaches through the
// proxy (mixer line, product control, remote control), and the slots of
// those objects that advise and un-advise a sink. The objects belong to the
// hardware abstraction; an advised object calls the sink's OnEvent (event,
// value, the context given at advise) for each event until it is
// un-advised.
#pragma once

#include "ihamixer.h"
#include "tvunknown.h"

// The mixer line user mode names IDrvBMixerLine is the hardware
// abstraction's line: AdviseSink (slot 7) and UnadviseSink (slot 8) take an
// IDrvBMixerNotifySink (ihamixer.h).
using IDrvBMixerLine = IhaBMixerLine;

class IDrvTHVivoNotifySink : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG value, void* context) = 0;  // 3
    // Slot 4: runs the destructor; frees the memory when flags has TV_DELETE_MEMORY.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 4
};

class IDrvRemoteNotifySink : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG value, void* context) = 0;  // 3
    // Slot 4: runs the destructor; frees the memory when flags has TV_DELETE_MEMORY.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 4
};

// The product control.
class IDrvTHVivo : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Control(ULONG code, ULONG inLength, void* in, ULONG outLength,
                                              void* out) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE AdviseSink(IDrvTHVivoNotifySink* sink, ULONG value, void* context,
                                                 ULONG* cookie) = 0;   // 4
    virtual HRESULT STDMETHODCALLTYPE UnadviseSink(ULONG cookie) = 0;  // 5
};

// The remote control. Slots 3 and 4 are the hardware abstraction's own.
class IDrvRemote : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Query(ULONG* value) = 0;                 // 3
    virtual HRESULT STDMETHODCALLTYPE Exchange(ULONG length, BYTE* data) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE AdviseSink(IDrvRemoteNotifySink* sink, ULONG value, void* context,
                                                 ULONG* cookie) = 0;   // 5
    virtual HRESULT STDMETHODCALLTYPE UnadviseSink(ULONG cookie) = 0;  // 6
};
