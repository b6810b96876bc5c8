// Class ids of the software card's driver image tvhwsim (service
// "TVHWSIM", device "\Device\TVHWSIM"). The card's "HardwareID" key names
// CLSID_TvHwSimCard as its HWCLSID and as the driver to load; the image
// registers its hardware manager under it, and its built-in feature manager
// under CLSID_CQ7xAudioHwMgr, while a client is connected.
#pragma once

#include "iha.h"
#include "tvguid.h"
#include "tvunknown.h"

// {7A1E0B72-5C1D-4E0A-9F3B-2C5A0D1E4B01}
TV_DEFINE_GUID(CLSID_TvHwSimCard, 0x7A1E0B72, 0x5C1D, 0x4E0A, 0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01);

#define TVHWSIM_DEVICE_NAME u"\\Device\\TVHWSIM"
#define TVHWSIM_DEVICE_TYPE 0x7A1E
// Message of a stream's notification routine: the stream stopped because
// the card could not reach a buffer; the buffers come back revoked next.
#define HAWOD_DMAERROR 6

// The interface id of the AC-3 device (IhaAC3Device, include/iha.h), under
// which the manager also makes the card's pass-through device.
inline constexpr GUID IID_TvHwSimAc3Device = IID_IhaAC3Device;

// A voice's channel record as the room-effects engine hands it to a stream
// for one of its channels (SetSoundParams2): 336 bytes. The card plays the
// channel at its level and sends, and keeps the last record given.
#define TVHWSIM_CHANNEL_RECORD_BYTES 336

// The software card's own view of a wave-out stream (its voice), answered
// by the image's wave-out streams: the last channel record given to it.
// {7A1E0B72-0004-4E0A-9F3B-2C5A0D1E4B01}
TV_DEFINE_GUID(IID_ITvHwSimVoice, 0x7A1E0B72, 0x0004, 0x4E0A, 0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01);
class ITvHwSimVoice : public ITvUnknown {
public:
    // Copies the last record into record (TVHWSIM_CHANNEL_RECORD_BYTES);
    // S_FALSE (nothing copied) while none was given.
    virtual HRESULT STDMETHODCALLTYPE GetChannelRecord(void* record) = 0;  // 3
};

// The hardware manager's view of its playback voices, for tests and the
// machine's tools: the voice on a card stream slot, referenced. A looping
// buffer's voice is the stream it runs on.
// {7A1E0B72-0047-4E0A-9F3B-2C5A0D1E4B01}
TV_DEFINE_GUID(IID_ITvHwSimVoices, 0x7A1E0B72, 0x0047, 0x4E0A, 0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01);
class ITvHwSimVoices : public ITvUnknown {
public:
    // The playback voice on slot (below TVC_STREAMS, cardregs.h) in *voice;
    // S_FALSE and null when the slot is free or holds a capture stream,
    // E_INVALIDARG for a slot the card does not have.
    virtual HRESULT STDMETHODCALLTYPE GetVoice(ULONG slot, ITvHwSimVoice** voice) = 0;  // 3
};

// The software card's own view of its effects engine (answered by the
// engine, IID_IhaPluginEngine's component), for tests: hook is called once
// by a program's stop, unload or sink unregistration that finds a block of
// the program in flight on another thread, before it waits for it.
// {7A1E0B72-0005-4E0A-9F3B-2C5A0D1E4B01}
TV_DEFINE_GUID(IID_ITvHwSimFxEngine, 0x7A1E0B72, 0x0005, 0x4E0A, 0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01);
typedef void(STDMETHODCALLTYPE* TVHWSIMWAITHOOK)(void* context);
class ITvHwSimFxEngine : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE SetWaitHook(TVHWSIMWAITHOOK hook, void* context) = 0;  // 3
};

// The MIDI endpoints of the card's effects engine, for tests (answered by
// the engine): what the output endpoints were sent, the port names they
// were described with, and the engine's events made to happen.
// {7A1E0B72-0046-4E0A-9F3B-2C5A0D1E4B01}
TV_DEFINE_GUID(IID_ITvHwSimFxMidi, 0x7A1E0B72, 0x0046, 0x4E0A, 0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01);
// One message an output endpoint was sent: the port (the channel it came
// on) and the packed message as given.
struct TVHWSIMMIDISENT {
    ULONG port;
    ULONG message;
};
// The engine's endpoint events: MIDI for an input endpoint's sinks (the
// packed message as the argument), the endpoint going away; and the event
// that tells the engine's own sinks it shuts down.
#define TVHWSIM_ENDPOINT_MIDI 2UL
#define TVHWSIM_ENDPOINT_GONE 3UL
#define TVHWSIM_ENGINE_SHUTDOWN 0x200UL
class ITvHwSimFxMidi : public ITvUnknown {
public:
    // Moves up to capacity of the messages sent, oldest first, into out;
    // the count moved. The engine keeps TVHWSIM_MIDI_SENT_KEPT; later ones
    // are counted in *dropped (may be null) and not kept.
    virtual ULONG STDMETHODCALLTYPE TakeSent(TVHWSIMMIDISENT* out, ULONG capacity, ULONG* dropped) = 0;  // 3
    // The 16-byte name the newest live endpoint of the kind was given for
    // a port; E_INVALIDARG for a port it does not have, S_FALSE (zeros)
    // when there is no such endpoint.
    virtual HRESULT STDMETHODCALLTYPE GetPortName(BOOL input, ULONG port, void* name) = 0;  // 4
    // Tells the input sinks of every live input endpoint MIDI (2) with the
    // packed message; the number of sinks told.
    virtual ULONG STDMETHODCALLTYPE InjectMidi(ULONG message) = 0;  // 5
    // Every live endpoint goes away: its sinks are told (3) and let go, and
    // it answers errors from then on; the number of sinks told.
    virtual ULONG STDMETHODCALLTYPE DropEndpoints() = 0;  // 6
    // Tells the engine's advised sinks the event (TVHWSIM_ENGINE_SHUTDOWN)
    // without shutting the engine down; the number told.
    virtual ULONG STDMETHODCALLTYPE RaiseEngineEvent(ULONG event) = 0;  // 7
};
#define TVHWSIM_MIDI_SENT_KEPT 1024UL

// The timer manager's timeouts, for tests (answered by the hardware
// manager): hook is called once by a timeout's Stop or last Release that
// finds its callback in flight on another thread, before it waits for it.
// {7A1E0B72-0007-4E0A-9F3B-2C5A0D1E4B01}
TV_DEFINE_GUID(IID_ITvHwSimTimeouts, 0x7A1E0B72, 0x0007, 0x4E0A, 0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01);
class ITvHwSimTimeouts : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE SetTimeoutWaitHook(TVHWSIMWAITHOOK hook, void* context) = 0;  // 3
};

// The card's MIDI output, for tests (answered by the hardware manager):
// hook is called by a MIDI-out client's call that finds another call's
// bytes going out to the MIDI register, once, before it waits for them.
// {7A1E0B72-0049-4E0A-9F3B-2C5A0D1E4B01}
TV_DEFINE_GUID(IID_ITvHwSimMidiOut, 0x7A1E0B72, 0x0049, 0x4E0A, 0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01);
class ITvHwSimMidiOut : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE SetMidiOutWaitHook(TVHWSIMWAITHOOK hook, void* context) = 0;  // 3
};

// The card's insert: the hardware manager's test face. The insert sources
// made from then on capture from the card's input (its left channel) at
// the rate set, and what their clients hand back is kept, the latest
// samples first to go when the record is full.
// {7A1E0B72-0006-4E0A-9F3B-2C5A0D1E4B01}
TV_DEFINE_GUID(IID_ITvHwSimInsert, 0x7A1E0B72, 0x0006, 0x4E0A, 0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01);
class ITvHwSimInsert : public ITvUnknown {
public:
    // A rate the card's converter takes; E_INVALIDARG otherwise.
    virtual HRESULT STDMETHODCALLTYPE SetInsertRate(ULONG rate) = 0;  // 3
    // Moves up to capacity returned samples into out, oldest first; the count.
    virtual ULONG STDMETHODCALLTYPE TakeInsertReturn(SHORT* out, ULONG capacity) = 0;  // 4
};
