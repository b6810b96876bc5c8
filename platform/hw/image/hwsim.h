// Internals of the software card's driver image: the hardware manager and
// the objects it hands out. The image reaches the card only through its I/O
// registers (cardregs.h) and the card page it gives the card by bus address.
#pragma once

#include "cardregs.h"
#include "iasossrv.h"
#include "iha.h"
#include "itvdevice.h"
#include "ntkern.h"
#include "tvfeatures.h"
#include "tvhwsim.h"
#include "tvids.h"

// The OS services of this image's connection, with a hold that keeps the
// connection until DropOsSrv; null once the last client unloaded the
// image (PASSIVE_LEVEL). A hardware manager takes one for its life and its
// objects reach the services through it (CHwMgr::Os). The drop is allowed
// up to DISPATCH_LEVEL.
IasOSSrv* HoldOsSrv();
void DropOsSrv();

// Class-object entries registered with the OS services.
HRESULT STDMETHODCALLTYPE HwMgrGetClassObject(REFCLSID clsid, ULONG context, ULONG* reserved, REFIID iid,
                                              ITvUnknown* owner, void** out);

class CWaveStream;

// Reference counting shared by the image's objects.
class CRefCounted {
public:
    ULONG AddRefImpl() { return ULONG(InterlockedIncrement(&m_refs)); }
    // What QueryInterface answers: face (null: not an interface of ours)
    // with a reference.
    HRESULT Answer(void* face, void** out)
    {
        if (out == nullptr) return E_POINTER;
        *out = face;
        if (face == nullptr) return E_NOINTERFACE;
        AddRefImpl();
        return S_OK;
    }
    // A reference unless the object is already on its way out.
    bool TryAddRef()
    {
        LONG seen = m_refs;
        while (seen > 0) {
            LONG prior = InterlockedCompareExchange(&m_refs, seen + 1, seen);
            if (prior == seen) return true;
            seen = prior;
        }
        return false;
    }
    ULONG ReleaseImpl()
    {
        LONG left = DropRef();
        if (left == 0) delete this;
        return ULONG(left);
    }
    // One reference less, without deleting: the count left.
    LONG DropRef() { return InterlockedDecrement(&m_refs); }
    virtual ~CRefCounted() = default;

private:
    LONG m_refs = 1;
};

// The callbacks of one object that run on any thread (a stream's done
// notices). Whoever stops the object or drops its last reference waits
// until none runs on another thread, so that the callbacks' owner may go
// next; a callback may stop or release its own object without waiting for
// itself. Enter is called where the callback is decided (under the lock
// that a stop takes to revoke), so that a stop either finds nothing to
// call or finds the call counted.
class CCallbackGate {
public:
    struct Frame {
        const CCallbackGate* Gate;
        Frame* Outer;
    };
    void Enter(Frame* frame);
    void Leave(Frame* frame);
    // Returns once no callback of this gate runs on another thread; the
    // wait moves the manual clock (KeStallExecutionProcessor), which a
    // test's callback may watch for.
    void Wait() const;

private:
    LONG volatile m_running = 0;
};

// The hardware manager: one per card start. It owns the card page, the
// delay memory and the card's stream slots; its interrupt face takes the
// card's status at interrupt level and its deferred face serves it.
class CTimeout;
class CMidiInSink;

class IhaBMixer;
class CFxEngine;

class CHwMgr : public IhaAudioHwMgr,
               public IhaPowerMgmt,
               public IhaTimerMgr,
               public IhaSyncHandlerFactory,
               public ITvHwSimInsert,
               public ITvHwSimVoices,
               public ITvHwSimTimeouts,
               public ITvHwSimMidiOut,
               public CRefCounted {
public:
    // Takes over the hold on the OS services os (HoldOsSrv); its last
    // release drops it.
    CHwMgr(ITvDevice* device, ULONG base, IasOSSrv* os);
    ~CHwMgr() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    // IhaAudioHwMgr
    HRESULT STDMETHODCALLTYPE GetMemoryRequirement(HAMEMREQUIREMENT* requirement, ULONG index) override;
    HRESULT STDMETHODCALLTYPE SetMemory(HAMEMREQUIREMENT* requirement, PVOID pages) override;
    HRESULT STDMETHODCALLTYPE GetHwDependentRenderers(const HAHWDEPRENDERER** table) override;
    ULONG STDMETHODCALLTYPE IsInterruptPending() override;
    HRESULT STDMETHODCALLTYPE ServiceInterrupt() override;
    HRESULT STDMETHODCALLTYPE ProcessDeferred() override;
    HRESULT STDMETHODCALLTYPE Reserved9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved11() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateComponent(REFGUID component, const WCHAR* configName, REFIID iid,
                                              void** out) override;
    HRESULT STDMETHODCALLTYPE Reserved13() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved14() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved15() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved16() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Enable(ULONG enable) override;
    HRESULT STDMETHODCALLTYPE GetInsertSource(IhaInsertSource** source) override;

    // IhaPowerMgmt
    HRESULT STDMETHODCALLTYPE GetPowerInfo(HAPOWERINFO* info) override;
    HRESULT STDMETHODCALLTYPE TestPowerChangeOk(HAPOWERSTATE state) override;
    HRESULT STDMETHODCALLTYPE SetPowerState(HAPOWERSTATE state) override;

    // IhaTimerMgr
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    volatile ULONGLONG* STDMETHODCALLTYPE GetSampleCounter() override;
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateTimeout(IhaTimeout** timeout) override;

    // IhaSyncHandlerFactory
    BOOL STDMETHODCALLTYPE CanServeClient(ITvUnknown* client) override;
    HRESULT STDMETHODCALLTYPE CreateSyncHandler(IhaSyncHandler** out) override;

    // ITvHwSimInsert (hwinsert.cpp)
    HRESULT STDMETHODCALLTYPE SetInsertRate(ULONG rate) override;
    ULONG STDMETHODCALLTYPE TakeInsertReturn(SHORT* out, ULONG capacity) override;
    // ITvHwSimTimeouts (hwtimer.cpp)
    HRESULT STDMETHODCALLTYPE SetTimeoutWaitHook(TVHWSIMWAITHOOK hook, void* context) override;
    // ITvHwSimMidiOut (hwmidi.cpp)
    HRESULT STDMETHODCALLTYPE SetMidiOutWaitHook(TVHWSIMWAITHOOK hook, void* context) override;

    // What an insert source's client handed back (DISPATCH_LEVEL).
    void KeepInsertReturn(const SHORT* samples, ULONG count);

    // ITvHwSimVoices (hwvoices.cpp)
    HRESULT STDMETHODCALLTYPE GetVoice(ULONG slot, ITvHwSimVoice** voice) override;

    // The card stream of a client of this manager, or null (no reference).
    CWaveStream* StreamOf(ITvUnknown* client);
    // Timeouts: arm, disarm, and fire those due (DISPATCH_LEVEL).
    // false: a re-arm from the timeout's own callback while a stop waits.
    bool Arm(CTimeout* timeout, bool arm);
    void FireTimeouts();
    // Disarms the timeout and waits until no callback of it runs but those
    // this thread is inside; true when there is one (with doom, the last of
    // them to end deletes the timeout).
    bool Quiesce(CTimeout* timeout, bool doom);
    // MIDI input: one client at a time, raw or structured, gets what the
    // card received.
    bool AttachMidiIn(CMidiInSink* client);
    void DetachMidiIn(CMidiInSink* client);
    void ReceiveMidi();
    void DeliverMidi(const BYTE* bytes, ULONG count);
    // The MIDI-out register, held by one call of a MIDI-out client at a
    // time, so that the bytes of one call go out together (DISPATCH_LEVEL
    // or below; the hold raises to DISPATCH_LEVEL).
    void HoldMidiOut(KIRQL* old);
    void LetMidiOutGo(KIRQL old);
    ULONGLONG Now() const { return m_pageVirt == nullptr ? 0 : *reinterpret_cast<volatile ULONGLONG*>(m_pageVirt); }

    // For the streams.
    ULONG ReadReg(ULONG offset) const { return READ_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR(m_base + offset))); }
    void WriteReg(ULONG offset, ULONG value)
    {
        WRITE_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR(m_base + offset)), value);
    }
    // The card page's virtual address (null before SetMemory).
    BYTE* Page() const { return m_pageVirt; }
    // The speakers of the card's output (a speaker mask), read once the
    // card has its memory.
    ULONG Speakers() const { return m_speakers; }
    // How the card is built (TVC_OPTION_*), read when the manager is made.
    ULONG Options() const { return m_options; }
    ITvDevice* Device() const { return m_device; }
    // The OS services, held for the manager's life.
    IasOSSrv* Os() const { return m_os; }
    // A free stream slot for s, or -1.
    LONG ClaimSlot(CWaveStream* s);
    void FreeSlot(ULONG slot);
    // The most channels the stream on slot runs through the effects engine
    // with (0: none, or a stream the engine never processes).
    ULONG FxChannels(ULONG slot);
    bool PoweredUp() const { return m_power == HAPOWER_D0; }
    // The card has one mixer: every client gets the same object while any
    // holds it, so a change through one reaches the sinks all advised.
    // The manager keeps no reference; the mixer leaves its slot as it dies.
    KSPIN_LOCK m_mixerLock = 0;
    CRefCounted* m_mixer = nullptr;    // under m_mixerLock
    IhaBMixer* m_mixerFace = nullptr;  // under m_mixerLock
    // The card has one digital device, shared as the mixer is; the lock also
    // keeps its register reads together (hwdigital.cpp).
    KSPIN_LOCK m_digitalLock = 0;
    CRefCounted* m_digital = nullptr;  // under m_digitalLock
    void LeaveDigital(CRefCounted* device);
    // The S/PDIF receiver's status changed: the digital device tells its
    // sinks (DISPATCH_LEVEL).
    void DigitalChanged();
    // The card has one effects engine, likewise (hwfxengine.cpp).
    KSPIN_LOCK m_engineLock = 0;
    CFxEngine* m_engine = nullptr;  // under m_engineLock

private:
    void ProgramControl();

    ITvDevice* m_device;  // the audio device: it holds us, we do not hold it
    ULONG m_base;
    IasOSSrv* m_os;
    PVOID m_pagePages = nullptr;
    BYTE* m_pageVirt = nullptr;
    ULONG m_speakers = 0;
    ULONG m_options = 0;
    PVOID m_delayPages = nullptr;
    LONG m_latched = 0;  // status taken at interrupt level, served by ProcessDeferred
    ULONG m_enabled = 0;
    HAPOWERSTATE m_power = HAPOWER_D0;
    KSPIN_LOCK m_slotLock = 0;
    CWaveStream* m_slots[TVC_STREAMS] = {};
    CTimeout* m_armed = nullptr;                  // armed timeouts, under m_slotLock
    TVHWSIMWAITHOOK m_timeoutWaitHook = nullptr;  // under m_slotLock
    void* m_timeoutWaitContext = nullptr;
    CMidiInSink* m_midiIn = nullptr;  // under m_slotLock
    KSPIN_LOCK m_midiOutLock = 0;
    LONG m_midiOutCalls = 0;                      // calls holding or waiting for m_midiOutLock
    TVHWSIMWAITHOOK m_midiOutWaitHook = nullptr;  // under m_slotLock
    void* m_midiOutWaitContext = nullptr;
    void ProgramTimerLocked();
    // Sets a test's wait hook and its context (under m_slotLock).
    HRESULT SetWaitHook(TVHWSIMWAITHOOK* slot, void** slotContext, TVHWSIMWAITHOOK hook, void* context);
    // The insert: its rate, and the returns kept for ITvHwSimInsert.
    static const ULONG kInsertReturnSamples = 48000;
    ULONG m_insertRate = TVC_RATE;
    KSPIN_LOCK m_insertLock = 0;
    SHORT* m_returned = nullptr;
    ULONG m_returnHead = 0, m_returnCount = 0;
};

typedef void(STDMETHODCALLTYPE* HATIMEOUTCALLBACK)(void* context);

// A timeout of the timer manager: armed by Start for its period, it fires
// its callback once at DISPATCH_LEVEL when the card's sample counter
// passes the period, and re-arms itself for the next one until Stop.
// Stop and the last Release wait for a callback in flight on another
// thread, so that the owner may free the callback's context after either;
// called from the callback itself they return at once. Either is final: a
// callback that re-arms its timeout while they wait is refused (E_FAIL).
class CTimeout : public IhaTimeout, public CRefCounted {
public:
    explicit CTimeout(CHwMgr* mgr);
    ~CTimeout() override;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Start() override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPeriod(ULONG frames, ULONG rate, ULONG third) override;
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetCallback(PVOID routine, ULONG flag, PVOID context) override;

    CHwMgr* m_mgr;
    ULONGLONG m_period = 0;  // 48 kHz frames
    ULONGLONG m_due = 0;
    bool m_armed = false;
    CTimeout* m_next = nullptr;
    HATIMEOUTCALLBACK m_routine = nullptr;
    PVOID m_context = nullptr;
    ULONG m_firing = 0;     // callbacks in flight, under the manager's m_slotLock
    bool m_doomed = false;  // released from its own callback: the last one to end deletes it
    ULONG m_stopping = 0;   // stops and last releases under way, under m_slotLock
};

// Wave-out (and capture) stream on one card stream slot.
class CWaveStream : public IhaWaveOutStream, public IhaWaveInStream, public ITvHwSimVoice, public CRefCounted {
public:
    CWaveStream(CHwMgr* mgr, bool capture);
    ~CWaveStream() override;
    HRESULT Init(const _HAWAVESTREAMCONFIG* config, PVOID callback);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    // A release waits for the done notices that other threads are handing
    // to the owner: the owner may go once it let go of the stream.
    ULONG STDMETHODCALLTYPE Release() override
    {
        m_gate.Wait();
        return ReleaseImpl();
    }

    // Shared by both faces.
    HRESULT STDMETHODCALLTYPE SetFormat(_HAWAVEFORMAT* format) override;
    HRESULT STDMETHODCALLTYPE GetFormat(_HAWAVEFORMAT* format) override;
    PVOID STDMETHODCALLTYPE AcquireBuffer() override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(PVOID buffer) override;
    HRESULT STDMETHODCALLTYPE AddBuffer(PVOID buffer) override;
    HRESULT STDMETHODCALLTYPE RevokeBuffers(PVOID first, PVOID last, ULONG* count) override;
    ULONG STDMETHODCALLTYPE GetSampleFrameCounter() override;
    HRESULT STDMETHODCALLTYPE SetUserData(ULONG_PTR data) override
    {
        m_userData = data;
        return S_OK;
    }
    ULONG_PTR STDMETHODCALLTYPE GetUserData() override { return m_userData; }
    // Stops the card on the stream; returns once no done notice runs on
    // another thread.
    HRESULT STDMETHODCALLTYPE Stop() override;

    // IhaWaveOutStream
    HRESULT STDMETHODCALLTYPE Play() override;
    HRESULT STDMETHODCALLTYPE Pause() override;
    // Also while the voice plays (the engine's pitch); its format stays.
    HRESULT STDMETHODCALLTYPE SetSampleRate(ULONG rate) override;
    ULONG STDMETHODCALLTYPE GetSampleRate() override { return m_rate; }
    ULONG STDMETHODCALLTYPE GetBufferIndex() override { return m_slot; }
    HRESULT STDMETHODCALLTYPE SetPriority(ULONG priority) override
    {
        m_priority = priority;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE GetPriority() override { return m_priority; }
    // A mono voice's one send goes to one speaker of the output.
    HRESULT STDMETHODCALLTYPE SetSendRouting(ULONG channel, ULONG send, ULONG bus) override;
    HRESULT STDMETHODCALLTYPE SetSendLevel(ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSendRouting2(ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetChannelVolume(ULONG, ULONG) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetChannelVolume() override { return 0xFFFFFFFF; }
    HRESULT STDMETHODCALLTYPE SetSoundParams(PVOID) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetBufferState(PVOID buffer) override;
    // The engine's channel record of a channel of this voice: the card
    // plays the channel at its level and sends; the last record is kept.
    HRESULT STDMETHODCALLTYPE SetSoundParams2(ULONG channel, PVOID record) override;
    void STDMETHODCALLTYPE SetLoopMode(ULONG) override {}
    PVOID STDMETHODCALLTYPE GetCurrentBuffer(ULONG* credited) override;
    ULONG STDMETHODCALLTYPE GetBufferState2(PVOID buffer) override { return GetBufferState(buffer); }
    PVOID STDMETHODCALLTYPE DequeueCompletedBuffers() override;

    // IhaWaveInStream (its Pause is the wave-out face's: the slot stops
    // filling and keeps its queue and counter).
    HRESULT STDMETHODCALLTYPE Start() override { return Play(); }
    HRESULT STDMETHODCALLTYPE Reserved13() override { return E_NOTIMPL; }

    // ITvHwSimVoice
    HRESULT STDMETHODCALLTYPE GetChannelRecord(void* record) override;

    // The sync handler's start and stop: the stream is ready (or marked
    // stopped); the card's sync register does the rest.
    ULONG Slot() const { return ULONG(m_slot); }
    CHwMgr* Manager() const { return m_mgr; }
    bool Capture() const { return m_capture; }
    void MarkRunning(bool running);
    bool Running() const { return m_running; }
    ULONG FxChannels() const { return __atomic_load_n(&m_fxChannels, __ATOMIC_RELAXED); }
    // The owner of a stream it runs on (a looping buffer) readies it for a
    // start that is not its own: the sync handler's.
    typedef void (*StartHook)(void* owner);
    // Run by a looping buffer.
    bool Looping() const { return m_startHook != nullptr; }
    void SetStartHook(StartHook hook, void* owner)
    {
        m_startHook = hook;
        m_startOwner = owner;
    }
    void* StartOwner() const { return m_startOwner; }
    // Returns once no done notice of this stream runs on another thread.
    void WaitForCallbacks() const { m_gate.Wait(); }

    // From the manager at DISPATCH_LEVEL.
    void Service(bool fault);
    // Power: the card stopped or restarts; stream state is kept.
    void Resume();

private:
    struct Entry {  // a posted descriptor
        HAWAVEOUTSTREAMBUFFER* Buffer;
        BOOLEAN Last;
    };
    bool Valid(const HAWAVEOUTSTREAMBUFFER* b) const;
    ULONG BusAddress(const HAWAVEOUTSTREAMBUFFER* b, ULONG offset) const;
    ULONG FrameBytes() const { return (m_channels & 0xFF) * (m_format == HAWAVE_FORMAT_PCM8 ? 1 : 2); }
    ULONG ControlWord(bool run) const;
    void PostLocked();
    // The card's descriptor bits a piece of a looping buffer asks for
    // (its word 8: a delay copy's differences and where their sum starts),
    // for the piece's first descriptor or a later one.
    ULONG PieceControl(const HAWAVEOUTSTREAMBUFFER* b, bool first) const;
    void DropRingLocked();
    HAWAVEOUTSTREAMBUFFER* TakeAllLocked();
    // The run first..last of the queue, chained through Next (null when it
    // is not one); the rest keeps its order and plays on.
    HAWAVEOUTSTREAMBUFFER* TakeRunLocked(HAWAVEOUTSTREAMBUFFER* first, HAWAVEOUTSTREAMBUFFER* last);
    void Notify(HAWODMESSAGETYPE message, HAWAVEOUTSTREAMBUFFER* chain);

    CHwMgr* m_mgr;
    bool m_capture;
    bool m_ac3 = false;           // AC-3 data for the digital output: 48 kHz 16-bit stereo only
    bool m_multichannel = false;  // the engine's routes name speaker-mask positions, not the panner's
    LONG m_slot = -1;
    ULONG m_rate = TVC_RATE, m_format = HAWAVE_FORMAT_PCM16, m_channels = 2, m_mask = 0;
    ULONG_PTR m_userData = 0;
    ULONG m_priority = 0;
    PVOID m_callback = nullptr;
    CCallbackGate m_gate;  // the done notices being handed to the owner
    bool m_running = false;
    KSPIN_LOCK m_lock = 0;
    // Buffers added and not yet done, linked through word 15; m_post is the
    // first not wholly posted and m_posted the bytes of it posted.
    HAWAVEOUTSTREAMBUFFER* m_first = nullptr;
    HAWAVEOUTSTREAMBUFFER* m_last = nullptr;
    HAWAVEOUTSTREAMBUFFER* m_post = nullptr;
    ULONG m_posted = 0;
    HAWAVEOUTSTREAMBUFFER* m_doneFirst = nullptr;  // completed, waiting for a notify buffer
    HAWAVEOUTSTREAMBUFFER* m_doneLast = nullptr;
    // The played chain Service is handing back (the owner's routine runs
    // without the lock) and what the owner released of it meanwhile,
    // linked through word 15: freed once the routine returned.
    HAWAVEOUTSTREAMBUFFER* m_handing = nullptr;
    HAWAVEOUTSTREAMBUFFER* m_releasedWhileHanding = nullptr;
    ULONG m_head = 0, m_tail = 0;
    Entry m_ring[TVC_RING_ENTRIES] = {};
    ULONG m_positionBase = 0;
    BYTE m_channelRecord[TVHWSIM_CHANNEL_RECORD_BYTES] = {};  // under m_lock
    bool m_hasChannelRecord = false;
    StartHook m_startHook = nullptr;
    void* m_startOwner = nullptr;
    // A PCM playback stream's copies for the effects engine: one page per
    // ring entry, the piece posted at entry n copied into page n and run
    // through the engine there (null: the stream is never processed).
    PVOID m_shadow = nullptr;
    BYTE* m_shadowVirt = nullptr;
    ULONG m_serial = 0;
    // The most channels the engine's programs have delay memory for, set
    // before they are asked for it (0 until the stream has its copies).
    ULONG m_fxChannels = 0;
    // Has that memory for channels (E_OUTOFMEMORY, the count unchanged).
    HRESULT ReserveDelay(ULONG channels);
};

HRESULT NewWaveDevice(CHwMgr* mgr, bool capture, REFIID iid, void** out);
// A stream on a free slot (PASSIVE_LEVEL); the configuration is checked.
HRESULT NewWaveStream(CHwMgr* mgr, bool capture, const _HAWAVESTREAMCONFIG* config, PVOID callback, CWaveStream** out);
// One playback stream (count 1) on the wave-out device, or carrying AC-3
// data (its configuration's AC-3 flag set) on the AC-3 device.
HRESULT NewWaveOutStreams(CHwMgr* mgr, ULONG count, _HAWAVESTREAMCONFIG** configs, HAWAVEOUTSTREAMCALLBACK callback,
                          IhaWaveOutStream** stream, bool ac3);
// A looping playback buffer over the caller's mapped memory (wavebuffer.cpp):
// PCM on the wave-out device, AC-3 data (its configuration's AC-3 flag
// set) on the AC-3 device.
HRESULT NewWaveOutBuffer(CHwMgr* mgr, ULONG count, _HAWAVEBUFFERCONFIG** configs, PVOID callback,
                         IhaWaveOutBuffer** buffer, bool ac3);
// The card's AC-3 pass-through device (hwac3.cpp).
HRESULT NewAc3Device(CHwMgr* mgr, REFIID iid, void** out);
// A looping capture buffer of the wave-in device, its IhaWaveInBuffer face.
HRESULT NewWaveInBuffer(CHwMgr* mgr, _HAWAVEBUFFERCONFIG* config, PVOID callback, ITvUnknown** buffer);
HRESULT NewMidiDevice(CHwMgr* mgr, bool input, REFIID iid, void** out);
// The card's synthesizer (configuration "Synth"): a wavetable MIDI-out
// device with the wavetable extension a bank manager's registration needs,
// whose clients play the bank manager's instruments (hwwavetable.h).
HRESULT NewSynthDevice(CHwMgr* mgr, REFIID iid, void** out);
HRESULT NewMixer(CHwMgr* mgr, REFIID iid, void** out);
// The card's digital device and its product control (hwdigital.cpp).
HRESULT NewDigitalDevice(CHwMgr* mgr, REFIID iid, void** out);
HRESULT NewProductControl(CHwMgr* mgr, REFIID iid, void** out);
// The card's effects plug-in engine (hwfxengine.cpp): the one every client
// of the manager gets while one holds it.
HRESULT NewPluginEngine(CHwMgr* mgr, REFIID iid, void** out);
// Whether the engine runs a program; a playback stream then posts copies
// of its pieces for FxEngineProcess.
bool FxEngineRunning(CHwMgr* mgr);
// Runs the engine's programs over whole frames of a piece of the stream on
// slot (serial: the stream's own number, new for every stream), in place;
// false when none ran (the data is untouched). DISPATCH_LEVEL or below.
bool FxEngineProcess(CHwMgr* mgr, ULONG slot, ULONG serial, BYTE* data, ULONG bytes, bool eightBit, ULONG channels,
                     ULONG rate);
// The delay memory of every running program for a stream of up to channels
// channels on slot, had before the stream plays: E_OUTOFMEMORY when it is
// refused. A program started later has it for the streams already made
// (CHwMgr::FxChannels).
HRESULT FxEngineReserve(CHwMgr* mgr, ULONG slot, ULONG channels);

// What every MIDI-out client of the card does alike: its interface,
// reference count, the master volume, balance and user data kept as they
// are given, and nothing left to send (the card takes bytes as they come).
class CMidiOutClientBase : public IhaMidiOutClient, public CRefCounted {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(
            iid == IID_ITvUnknown || iid == IID_IhaMidiOutClient ? static_cast<IhaMidiOutClient*>(this) : nullptr, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE IsEmpty() override { return 1; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    void STDMETHODCALLTYPE SetMasterVolume(ULONG volume) override { m_volume = volume; }
    ULONG STDMETHODCALLTYPE GetMasterVolume() override { return m_volume; }
    void STDMETHODCALLTYPE SetMasterBalance(LONG balance) override { m_balance = balance; }
    LONG STDMETHODCALLTYPE GetMasterBalance() override { return m_balance; }
    void STDMETHODCALLTYPE SetUserData(PVOID data) override { m_user = data; }
    PVOID STDMETHODCALLTYPE GetUserData() override { return m_user; }

private:
    ULONG m_volume = 0xFFFF;
    LONG m_balance = 0;
    PVOID m_user = nullptr;
};

// What a MIDI input client is to the manager: it takes the bytes the card
// received (DISPATCH_LEVEL).
class CMidiInSink : public CRefCounted {
public:
    virtual void Receive(const BYTE* bytes, ULONG count) = 0;
};

// A raw MIDI input client: a ring of received bytes, filled while started.
class CMidiInClient : public IhaMidiInRawClient, public CMidiInSink {
public:
    CMidiInClient(CHwMgr* mgr, HAMIDIINCALLBACK callback);
    ~CMidiInClient() override;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    HRESULT STDMETHODCALLTYPE Start() override
    {
        m_started = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        m_started = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE Read(BYTE* buffer, ULONG length, ULONG* count) override;
    void STDMETHODCALLTYPE SetUserData(PVOID data) override { m_user = data; }
    PVOID STDMETHODCALLTYPE GetUserData() override { return m_user; }
    ULONG STDMETHODCALLTYPE IsEmpty() override { return m_count == 0; }

    void Receive(const BYTE* bytes, ULONG count) override;
    ULONG Overruns() const { return m_overrun; }
    bool Ready() const { return m_ring != nullptr; }

private:
    CHwMgr* m_mgr;
    HAMIDIINCALLBACK m_callback;
    PVOID m_user = nullptr;
    volatile bool m_started = false;
    KSPIN_LOCK m_lock = 0;
    BYTE* m_ring = nullptr;
    ULONG m_head = 0, m_count = 0, m_overrun = 0;
};
// The private interface id under which a stream answers with itself.
const GUID& TvHwSimStreamIid();
