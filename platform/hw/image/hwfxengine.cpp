// CFxEngine: the card's effects plug-in engine, one per hardware manager.
// One object answers the plug-in host's engine face (IPluginEngine), the
// effects-engine face plug-ins program it through (IFXEngine), the hardware
// abstraction's engine device (IhaPluginEngine) and ITvExplicit; the audio
// device makes it as a component, and every client of the manager gets the
// same object while one holds it.
//
// Made, it registers with the plug-in host when the host is loaded
// (IFXHDriver::AddPluginEngine); Shutdown takes it back and tells the
// engine's advised sinks (0x200). A program that a plug-in loads
// (IFXEngine::Load) runs, once started, over every PCM stream the card
// plays: the stream posts a copy of each piece, whole frames, and the engine
// hands the piece as floats to the sinks registered on each running program
// (FXCALLBACK_PROCESS), in the order the programs were started, with the
// FPU state saved around them. Stop, Unload and UnregisterCallback wait for
// a call in flight on another thread, so that a plug-in may let go of its
// code after them; from inside the call they return at once.
//
// MIDI endpoints: the MIDI automation devices make an output endpoint,
// which keeps what it is sent for tests to read, and an input endpoint,
// whose advised sinks get the packed messages tests inject (event 2). An
// endpoint that goes away (event 3) lets go of its sinks and answers
// errors after. The engine keeps no reference on its endpoints: each
// takes itself off the engine's list as it is destroyed.
#include <math.h>

#include "hwsim.h"
#include "iasmath.h"
#include "ifxengine.h"
#include "tvfeatures.h"
#include "tvnew.h"

namespace {

const ULONG kBlockFrames = 256;  // frames handed to a program per call
const ULONG kMaxChannels = 8;
const ULONG kMaxRunning = 16;                        // programs running at once
const ULONG kMaxSinks = 4;                           // registrations per program
const ULONG kMaxEngineSinks = 4;                     // advised IhaPluginEngine sinks
const ULONG kFpuArea = 1024;                         // largest FPU save area taken
const ULONG kEngineGoing = TVHWSIM_ENGINE_SHUTDOWN;  // OnEngineEvent
const ULONG kTramTag = TV_POOL_TAG('T', 'v', 'F', 'x');
const ULONG kMaxEndpoints = 8;       // live MIDI endpoints
const ULONG kMaxEndpointPorts = 16;  // ports of one endpoint
const ULONG kMaxEndpointSinks = 4;   // advised sinks of one endpoint
const ULONG kPortNameBytes = 16;     // a port record's name: words 1-4

// Calls in flight on this thread, innermost first: a wait from inside one
// of them does not wait for itself.
struct CallFrame {
    const void* program;
    const CallFrame* outer;
};
thread_local const CallFrame* t_calls = nullptr;

class SpinGuard {
public:
    explicit SpinGuard(KSPIN_LOCK* lock) : m_lock(lock) { KeAcquireSpinLock(m_lock, &m_old); }
    ~SpinGuard() { KeReleaseSpinLock(m_lock, m_old); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    KSPIN_LOCK* m_lock;
    KIRQL m_old;
};

template <typename T>
void Drop(T*& p)
{
    if (p != nullptr) p->Release();
    p = nullptr;
}

// Advised notification sinks, each with its context and cookie and a
// reference held on it; the owner's lock guards the table, and sinks are
// called and released outside it.
template <ULONG N>
class SinkTable {
public:
    struct Row {
        IhaPluginEngineNotifySink* sink;
        PVOID context;
        ULONG cookie;
    };
    ~SinkTable()
    {
        for (Row& r : m_rows) Drop(r.sink);
    }

    HRESULT Add(IhaPluginEngineNotifySink* sink, PVOID context, ULONG* cookie)
    {
        for (Row& r : m_rows) {
            if (r.sink != nullptr) continue;
            sink->AddRef();
            if (++m_last == 0) ++m_last;
            r = {sink, context, m_last};
            *cookie = m_last;
            return S_OK;
        }
        return E_OUTOFMEMORY;
    }
    // The sink advised under the cookie, taken out with the table's
    // reference; null when there is none.
    IhaPluginEngineNotifySink* Take(ULONG cookie)
    {
        for (Row& r : m_rows)
            if (r.sink != nullptr && r.cookie == cookie) {
                IhaPluginEngineNotifySink* sink = r.sink;
                r = {};
                return sink;
            }
        return nullptr;
    }
    // The rows into out: each sink with a reference of its own, or, when
    // emptying, with the table's.
    void Copy(Row (&out)[N], bool empty)
    {
        for (ULONG i = 0; i < N; ++i) {
            out[i] = m_rows[i];
            if (m_rows[i].sink == nullptr) continue;
            if (empty)
                m_rows[i] = {};
            else
                out[i].sink->AddRef();
        }
    }
    // Tells each copied sink the event and releases it; the number told.
    static ULONG Tell(Row (&rows)[N], ULONG event, ULONG argument)
    {
        ULONG told = 0;
        for (Row& r : rows)
            if (r.sink != nullptr) {
                r.sink->OnEngineEvent(event, argument, r.context);
                Drop(r.sink);
                ++told;
            }
        return told;
    }

private:
    Row m_rows[N] = {};
    ULONG m_last = 0;
};

}  // namespace

class CFxProgram;
class CFxMidiEndpoint;

class CFxEngine final : public IPluginEngine,
                        public IhaPluginEngine,
                        public IFXEngine,
                        public ITvExplicit,
                        public ITvHwSimFxEngine,
                        public ITvHwSimFxMidi,
                        public CRefCounted {
public:
    explicit CFxEngine(CHwMgr* mgr);
    ~CFxEngine() override;
    void Register();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    // IPluginEngine
    HRESULT STDMETHODCALLTYPE GetInfo(_ENGINE_INFO* info) override;
    HRESULT STDMETHODCALLTYPE GetExtraInfo(GUID, ULONG, BYTE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Lock() override;
    HRESULT STDMETHODCALLTYPE Unlock() override;

    // IhaPluginEngine: the names and the endpoint record carry nothing the
    // card uses.
    HRESULT STDMETHODCALLTYPE CreateOutputEndpoint(PVOID, PVOID, ULONG ports, PVOID,
                                                   IhaMidiEndpoint** endpoint) override
    {
        return NewEndpoint(false, ports, endpoint);
    }
    HRESULT STDMETHODCALLTYPE CreateInputEndpoint(PVOID, PVOID, ULONG ports, PVOID, IhaMidiEndpoint** endpoint) override
    {
        return NewEndpoint(true, ports, endpoint);
    }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Advise(IhaPluginEngineNotifySink* sink, PVOID context, ULONG* cookie) override;
    HRESULT STDMETHODCALLTYPE Unadvise(ULONG cookie) override;

    // IFXEngine: programs, their sinks; the card has no physical outputs,
    // constants or patches to program.
    HRESULT STDMETHODCALLTYPE Op3(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Load(BYTE* image, IFXEngineProgram** program) override;
    HRESULT STDMETHODCALLTYPE Unload(IFXEngineProgram* program) override;
    HRESULT STDMETHODCALLTYPE Op6(USHORT, USHORT, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DestroyIOProgram(IFXEngineProgram*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Op8(ULONG*, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Op9(ULONG*, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GroundPhysicalOutput(USHORT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UngroundPhysicalOutput(USHORT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PatchPort(IFXEngineProgram*, USHORT, IFXEngineProgram*, USHORT) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Op13(ULONG, USHORT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Op14(ULONG, USHORT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Op15(ULONG, USHORT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReleaseConstant(USHORT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterCallback(IFXEngineProgram* program, ULONG value, IFXEngineCallbackSink* sink,
                                               void** handle) override;
    HRESULT STDMETHODCALLTYPE UnregisterCallback(void* handle) override;

    // ITvExplicit
    HRESULT STDMETHODCALLTYPE Shutdown() override;

    // ITvHwSimFxEngine
    HRESULT STDMETHODCALLTYPE SetWaitHook(TVHWSIMWAITHOOK hook, void* context) override
    {
        m_waitHook = hook;
        m_waitContext = context;
        return S_OK;
    }

    // ITvHwSimFxMidi
    ULONG STDMETHODCALLTYPE TakeSent(TVHWSIMMIDISENT* out, ULONG capacity, ULONG* dropped) override;
    HRESULT STDMETHODCALLTYPE GetPortName(BOOL input, ULONG port, void* name) override;
    ULONG STDMETHODCALLTYPE InjectMidi(ULONG message) override;
    ULONG STDMETHODCALLTYPE DropEndpoints() override;
    ULONG STDMETHODCALLTYPE RaiseEngineEvent(ULONG event) override { return TellSinks(event); }

    // For the endpoints, under the engine's lock.
    void RecordSent(ULONG port, ULONG message);
    void Forget(CFxMidiEndpoint* endpoint);

    // For the programs and the streams.
    HRESULT StartProgram(CFxProgram* program);
    HRESULT StopProgram(CFxProgram* program);
    HRESULT ReserveForStream(ULONG slot, ULONG channels);
    bool Running();
    bool ProcessPcm(ULONG slot, ULONG serial, BYTE* data, ULONG bytes, bool eightBit, ULONG channels, ULONG rate);
    KSPIN_LOCK* SpinLock() { return &m_lock; }

private:
    // The loaded program a pointer names, or null; never dereferences it.
    CFxProgram* FindLoaded(const void* program) const;
    // Waits until no call of the program runs but those this thread is in.
    void Quiesce(CFxProgram* program);
    HRESULT NewEndpoint(bool input, ULONG ports, IhaMidiEndpoint** out);
    // The live endpoints (of the kind, or all) with a reference each, newest
    // last; the count.
    ULONG LiveEndpoints(CFxMidiEndpoint** out, bool all, bool input);
    // Tells the advised sinks the event outside the lock; the count told.
    ULONG TellSinks(ULONG event);

    CHwMgr* m_mgr;
    KSPIN_LOCK m_lock = 0;
    CFxProgram* m_loaded = nullptr;           // loaded programs, each with the list's reference
    CFxProgram* m_running[kMaxRunning] = {};  // started ones, in start order, each with a reference
    ULONG m_runningCount = 0;
    ULONG m_locks = 0;
    ULONG m_lastHandle = 0;
    IFXHDriver* m_host = nullptr;  // while registered
    bool m_shutdown = false;
    SinkTable<kMaxEngineSinks> m_sinks;
    IasMath* m_math = nullptr;
    ULONG m_fpuSize = 0;
    TVHWSIMWAITHOOK m_waitHook = nullptr;
    void* m_waitContext = nullptr;
    CFxMidiEndpoint* m_endpoints[kMaxEndpoints] = {};  // live ones, oldest first; no reference
    TVHWSIMMIDISENT m_sent[TVHWSIM_MIDI_SENT_KEPT] = {};
    ULONG m_sentCount = 0;
    ULONG m_sentDropped = 0;
    // One block of each stream slot as floats: a slot's pieces are posted
    // under its stream's lock, one at a time.
    float m_scratch[TVC_STREAMS][kBlockFrames * kMaxChannels] = {};
};

class CFxProgram final : public IFXEngineProgram, public CRefCounted {
public:
    explicit CFxProgram(CFxEngine* engine) : m_engine(engine) { static_cast<IFXEngine*>(engine)->AddRef(); }
    ~CFxProgram() override
    {
        for (Registration& r : m_sinks) Drop(r.sink);
        for (SlotState& s : m_slots)
            if (s.tram != nullptr) ExFreePoolWithTag(s.tram, kTramTag);
        TvDriverDelete(m_gprs);
        static_cast<IFXEngine*>(m_engine)->Release();
    }
    HRESULT Init(const FXCARDPROGRAM* image)
    {
        if (image->Size != sizeof(FXCARDPROGRAM) || image->Magic != FXPROGRAM_MAGIC || image->Gprs == 0 ||
            image->Gprs > FXPROGRAM_MAX_GPRS || image->TramFrames > FXPROGRAM_MAX_TRAM)
            return E_INVALIDARG;
        m_gprs = static_cast<ULONG*>(TvDriverNew(image->Gprs * sizeof(ULONG)));
        if (m_gprs == nullptr) return E_OUTOFMEMORY;
        m_gprCount = image->Gprs;
        m_tramFrames = image->TramFrames;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(
            iid == IID_ITvUnknown || iid == IID_IFXEngineProgram ? static_cast<IFXEngineProgram*>(this) : nullptr, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    HRESULT STDMETHODCALLTYPE Op3(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Op4(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Start() override { return m_engine->StartProgram(this); }
    HRESULT STDMETHODCALLTYPE Stop() override { return m_engine->StopProgram(this); }
    HRESULT STDMETHODCALLTYPE Rampup() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Rampdown() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Op9(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Op10(USHORT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Op11(USHORT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Op12(ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReadGPRArray(USHORT first, ULONG count, ULONG* values) override
    {
        if (!InRange(first, count, values)) return E_INVALIDARG;
        for (ULONG i = 0; i < count; ++i) values[i] = m_gprs[first + i];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Op14(ULONG, ULONG) override { return E_NOTIMPL; }
    // Registers are words the card reads as it runs; a block sees each one
    // either before or after a write.
    HRESULT STDMETHODCALLTYPE WriteGPRArray(USHORT first, ULONG count, ULONG* values) override
    {
        if (!InRange(first, count, values)) return E_INVALIDARG;
        for (ULONG i = 0; i < count; ++i) __atomic_store_n(&m_gprs[first + i], values[i], __ATOMIC_RELAXED);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Op16(ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE StopInterpolator(USHORT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE StopAllInterpolators() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReadInstruction(USHORT, _FXINSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReadInstructionField(USHORT, _FXINSTRFIELD, USHORT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteInstruction(USHORT, _FXINSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteInstructionField(USHORT, _FXINSTRFIELD, USHORT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReadTRAMAddress(USHORT, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteTRAMAddress(USHORT, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReadTRAMMode(USHORT, _FXTRAMMODE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteTRAMMode(USHORT, _FXTRAMMODE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IOPgmInitInputPort(USHORT, USHORT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IOPgmInitOutputPort(USHORT, USHORT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPhysicalOutputGPR(USHORT, USHORT*, USHORT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPhysicalInputGPR(USHORT, USHORT*, USHORT*) override { return E_NOTIMPL; }

    // Delay memory in the slot for a stream of up to channels channels,
    // had before any block of it runs: a stream never plays without it.
    // What a slot has is kept for the program's life and only grows, so a
    // refusal leaves what the slot had.
    HRESULT Reserve(ULONG slot, ULONG channels)
    {
        SlotState& s = m_slots[slot];
        const ULONG floats = m_tramFrames * channels;
        if (floats <= s.capacity) return S_OK;
        auto* tram = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPool, floats * sizeof(float), kTramTag));
        if (tram == nullptr) return E_OUTOFMEMORY;
        if (s.tram != nullptr) ExFreePoolWithTag(s.tram, kTramTag);
        s.tram = tram;
        s.capacity = floats;
        s.channels = 0;  // started afresh by the next block
        return S_OK;
    }

    // The block record for a stream's slot: its delay memory is started
    // afresh (zeroed, for the stream's channels) when another stream took
    // the slot or its channels changed.
    void PrepareBlock(ULONG slot, ULONG serial, ULONG channels, FXBLOCK* block)
    {
        SlotState& s = m_slots[slot];
        const ULONG floats = m_tramFrames * channels;
        if (s.serial != serial || s.channels != channels) {
            if (floats != 0 && floats <= s.capacity) RtlZeroMemory(s.tram, floats * sizeof(float));
            s.serial = serial;
            s.channels = channels;
            s.position = 0;
        }
        // Reserve had the memory when the stream was made or the program
        // started; a slot without it runs no delay.
        const bool delay = floats != 0 && floats <= s.capacity;
        block->Gprs = m_gprs;
        block->Tram = delay ? s.tram : nullptr;
        block->TramFrames = delay ? m_tramFrames : 0;
        block->TramPosition = s.position;
    }
    void Advance(ULONG slot, ULONG frames)
    {
        SlotState& s = m_slots[slot];
        if (m_tramFrames != 0) s.position = ULONG((ULONGLONG(s.position) + frames) % m_tramFrames);
    }

    struct Registration {
        IFXEngineCallbackSink* sink;  // a reference held
        ULONG value;
        ULONG handle;
    };
    Registration m_sinks[kMaxSinks] = {};  // under the engine's lock
    CFxProgram* m_next = nullptr;          // the engine's loaded list
    bool m_loaded = false;
    ULONG m_inFlight = 0;  // calls of this program running, under the engine's lock

private:
    bool InRange(ULONG first, ULONG count, const ULONG* values) const
    {
        return values != nullptr && first < m_gprCount && count <= m_gprCount - first;
    }
    struct SlotState {
        ULONG serial;
        ULONG channels;
        float* tram;
        ULONG capacity;  // floats at tram
        ULONG position;
    };

    CFxEngine* m_engine;
    ULONG* m_gprs = nullptr;
    ULONG m_gprCount = 0;
    ULONG m_tramFrames = 0;
    SlotState m_slots[TVC_STREAMS] = {};
};

// ----------------------------------------------------------------- engine

CFxEngine::CFxEngine(CHwMgr* mgr) : m_mgr(mgr)
{
    static_cast<IhaAudioHwMgr*>(mgr)->AddRef();
    void* math = nullptr;
    if (mgr->Os()->QueryInterface(IID_IasMath, &math) >= 0 && math != nullptr) {
        m_math = static_cast<IasMath*>(math);
        if (m_math->GetFPUBufSize(&m_fpuSize) < 0 || m_fpuSize > kFpuArea) m_fpuSize = kFpuArea + 1;
    }
}

CFxEngine::~CFxEngine()
{
    {
        SpinGuard guard(&m_mgr->m_engineLock);
        if (m_mgr->m_engine == this) m_mgr->m_engine = nullptr;
    }
    // Nothing runs: each running program and the loaded list hold a
    // reference on us through the programs' own.
    Drop(m_math);
    static_cast<IhaAudioHwMgr*>(m_mgr)->Release();
}

void CFxEngine::Register()
{
    ITvUnknown* found = nullptr;
    if (m_mgr->Os()->QueryExternalInterface(CLSID_FXH, &found) < 0 || found == nullptr) return;
    IFXHDriver* host = nullptr;
    if (found->QueryInterface(IID_IFXHDriver, reinterpret_cast<void**>(&host)) >= 0 && host != nullptr) {
        if (host->AddPluginEngine(static_cast<IPluginEngine*>(this)) >= 0)
            m_host = host;
        else
            host->Release();
    }
    found->Release();
}

HRESULT CFxEngine::QueryInterface(REFIID iid, void** out)
{
    void* face = nullptr;
    if (iid == IID_ITvUnknown || iid == IID_IPluginEngine)
        face = static_cast<IPluginEngine*>(this);
    else if (iid == IID_IhaPluginEngine)
        face = static_cast<IhaPluginEngine*>(this);
    else if (iid == IID_IFXEngine)
        face = static_cast<IFXEngine*>(this);
    else if (iid == IID_ITvExplicit)
        face = static_cast<ITvExplicit*>(this);
    else if (iid == IID_ITvHwSimFxEngine)
        face = static_cast<ITvHwSimFxEngine*>(this);
    else if (iid == IID_ITvHwSimFxMidi)
        face = static_cast<ITvHwSimFxMidi*>(this);
    return Answer(face, out);
}

HRESULT CFxEngine::GetInfo(_ENGINE_INFO* info)
{
    if (info == nullptr) return E_INVALIDARG;
    // The card's record: its name (UTF-16, NUL-terminated) first.
    static const WCHAR kName[] = u"Software card effects engine";
    RtlZeroMemory(info, sizeof(*info));
    RtlCopyMemory(info->Data, kName, sizeof(kName));
    return S_OK;
}

HRESULT CFxEngine::Lock()
{
    SpinGuard guard(&m_lock);
    ++m_locks;
    return S_OK;
}

HRESULT CFxEngine::Unlock()
{
    SpinGuard guard(&m_lock);
    if (m_locks == 0) return E_FAIL;
    --m_locks;
    return S_OK;
}

HRESULT CFxEngine::Advise(IhaPluginEngineNotifySink* sink, PVOID context, ULONG* cookie)
{
    if (sink == nullptr || cookie == nullptr) return E_INVALIDARG;
    *cookie = 0;
    SpinGuard guard(&m_lock);
    return m_sinks.Add(sink, context, cookie);
}

HRESULT CFxEngine::Unadvise(ULONG cookie)
{
    IhaPluginEngineNotifySink* gone = nullptr;
    {
        SpinGuard guard(&m_lock);
        gone = m_sinks.Take(cookie);
    }
    if (gone == nullptr) return E_FAIL;
    gone->Release();
    return S_OK;
}

CFxProgram* CFxEngine::FindLoaded(const void* program) const
{
    for (CFxProgram* p = m_loaded; p != nullptr; p = p->m_next)
        if (static_cast<const void*>(static_cast<IFXEngineProgram*>(p)) == program) return p;
    return nullptr;
}

HRESULT CFxEngine::Load(BYTE* image, IFXEngineProgram** program)
{
    if (program == nullptr) return E_INVALIDARG;
    *program = nullptr;
    if (image == nullptr) return E_INVALIDARG;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    FXCARDPROGRAM header;
    RtlCopyMemory(&header.Size, image, sizeof(header.Size));
    if (header.Size != sizeof(header)) return E_INVALIDARG;
    RtlCopyMemory(&header, image, sizeof(header));
    auto* p = new CFxProgram(this);
    if (p == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = p->Init(&header);
    if (hr < 0) {
        p->Release();
        return hr;
    }
    {
        // The loaded list keeps the reference the program was made with.
        SpinGuard guard(&m_lock);
        p->m_loaded = true;
        CFxProgram** tail = &m_loaded;
        while (*tail != nullptr) tail = &(*tail)->m_next;
        *tail = p;
    }
    p->AddRef();
    *program = p;
    return S_OK;
}

HRESULT CFxEngine::Unload(IFXEngineProgram* program)
{
    CFxProgram* p = nullptr;
    {
        SpinGuard guard(&m_lock);
        p = FindLoaded(program);
        if (p == nullptr) return E_INVALIDARG;
        // Held across the stop: the list's reference goes below.
        p->AddRef();
    }
    StopProgram(p);
    IFXEngineCallbackSink* sinks[kMaxSinks] = {};
    bool unlinked = false;
    {
        SpinGuard guard(&m_lock);
        for (CFxProgram** at = &m_loaded; *at != nullptr; at = &(*at)->m_next)
            if (*at == p) {
                *at = p->m_next;
                p->m_next = nullptr;
                p->m_loaded = false;
                unlinked = true;
                break;
            }
        for (ULONG i = 0; i < kMaxSinks; ++i) {
            sinks[i] = p->m_sinks[i].sink;
            p->m_sinks[i] = {};
        }
    }
    for (IFXEngineCallbackSink* s : sinks)
        if (s != nullptr) s->Release();
    if (unlinked) p->Release();
    p->Release();
    return unlinked ? S_OK : E_INVALIDARG;
}

HRESULT CFxEngine::RegisterCallback(IFXEngineProgram* program, ULONG value, IFXEngineCallbackSink* sink, void** handle)
{
    if (handle == nullptr) return E_INVALIDARG;
    *handle = nullptr;
    if (sink == nullptr) return E_INVALIDARG;
    SpinGuard guard(&m_lock);
    CFxProgram* p = FindLoaded(program);
    if (p == nullptr) return E_INVALIDARG;
    for (auto& r : p->m_sinks) {
        if (r.sink != nullptr) continue;
        if (++m_lastHandle == 0) ++m_lastHandle;
        sink->AddRef();
        r = {sink, value, m_lastHandle};
        *handle = reinterpret_cast<void*>(ULONG_PTR(m_lastHandle));
        return S_OK;
    }
    return E_OUTOFMEMORY;
}

HRESULT CFxEngine::UnregisterCallback(void* handle)
{
    const ULONG word = ULONG(reinterpret_cast<ULONG_PTR>(handle));
    CFxProgram* owner = nullptr;
    {
        SpinGuard guard(&m_lock);
        for (CFxProgram* p = m_loaded; p != nullptr && owner == nullptr; p = p->m_next)
            for (const auto& r : p->m_sinks)
                if (word != 0 && r.sink != nullptr && r.handle == word) owner = p;
        if (owner == nullptr) return E_INVALIDARG;
        owner->AddRef();
    }
    // Taken off first, so that no later block calls it; then the calls
    // that copied it finish before its reference goes.
    IFXEngineCallbackSink* gone = nullptr;
    {
        SpinGuard guard(&m_lock);
        for (auto& r : owner->m_sinks)
            if (r.sink != nullptr && r.handle == word) {
                gone = r.sink;
                r = {};
            }
    }
    Quiesce(owner);
    if (gone != nullptr) gone->Release();
    owner->Release();
    return S_OK;
}

HRESULT CFxEngine::StartProgram(CFxProgram* program)
{
    SpinGuard guard(&m_lock);
    if (!program->m_loaded) return E_FAIL;
    for (ULONG i = 0; i < m_runningCount; ++i)
        if (m_running[i] == program) return S_OK;
    if (m_runningCount == kMaxRunning) return E_OUTOFMEMORY;
    // The streams already made get their delay memory now; one made later
    // gets it as it is made (ReserveForStream), under this lock too.
    for (ULONG slot = 0; slot < TVC_STREAMS; ++slot) {
        const ULONG channels = m_mgr->FxChannels(slot);
        if (channels == 0) continue;
        const HRESULT hr = program->Reserve(slot, channels);
        if (hr < 0) return hr;
    }
    program->AddRef();
    m_running[m_runningCount++] = program;
    return S_OK;
}

HRESULT CFxEngine::ReserveForStream(ULONG slot, ULONG channels)
{
    SpinGuard guard(&m_lock);
    for (ULONG i = 0; i < m_runningCount; ++i) {
        const HRESULT hr = m_running[i]->Reserve(slot, channels);
        if (hr < 0) return hr;
    }
    return S_OK;
}

HRESULT CFxEngine::StopProgram(CFxProgram* program)
{
    bool was = false;
    {
        SpinGuard guard(&m_lock);
        for (ULONG i = 0; i < m_runningCount && !was; ++i) {
            if (m_running[i] != program) continue;
            for (ULONG j = i + 1; j < m_runningCount; ++j) m_running[j - 1] = m_running[j];
            m_running[--m_runningCount] = nullptr;
            was = true;
        }
    }
    Quiesce(program);
    if (was) program->Release();
    return S_OK;
}

void CFxEngine::Quiesce(CFxProgram* program)
{
    ULONG own = 0;
    for (const CallFrame* f = t_calls; f != nullptr; f = f->outer)
        if (f->program == program) ++own;
    bool told = false;
    for (;;) {
        ULONG running;
        {
            SpinGuard guard(&m_lock);
            running = program->m_inFlight;
        }
        if (running <= own) return;
        if (!told && m_waitHook != nullptr) m_waitHook(m_waitContext);
        told = true;
        KeStallExecutionProcessor(1);
    }
}

HRESULT CFxEngine::Shutdown()
{
    IFXHDriver* host = nullptr;
    {
        SpinGuard guard(&m_lock);
        if (m_shutdown) return S_OK;
        m_shutdown = true;
        host = m_host;
        m_host = nullptr;
    }
    // The host unloads the plug-ins it runs here; they let go of their
    // programs through this engine.
    if (host != nullptr) {
        host->DeletePluginEngine(static_cast<IPluginEngine*>(this));
        host->Release();
    }
    TellSinks(kEngineGoing);
    return S_OK;
}

ULONG CFxEngine::TellSinks(ULONG event)
{
    SinkTable<kMaxEngineSinks>::Row sinks[kMaxEngineSinks];
    {
        SpinGuard guard(&m_lock);
        m_sinks.Copy(sinks, false);
    }
    return SinkTable<kMaxEngineSinks>::Tell(sinks, event, 0);
}

bool CFxEngine::Running()
{
    SpinGuard guard(&m_lock);
    return m_runningCount != 0;
}

bool CFxEngine::ProcessPcm(ULONG slot, ULONG serial, BYTE* data, ULONG bytes, bool eightBit, ULONG channels, ULONG rate)
{
    if (slot >= TVC_STREAMS || channels == 0 || channels > kMaxChannels || m_math == nullptr || m_fpuSize > kFpuArea)
        return false;
    struct Call {
        CFxProgram* program;
        IFXEngineCallbackSink* sinks[kMaxSinks];
        ULONG values[kMaxSinks];
    } calls[kMaxRunning];
    ULONG count = 0;
    {
        // Each call counts as in flight until it ends: a stop waits for it.
        SpinGuard guard(&m_lock);
        for (ULONG i = 0; i < m_runningCount; ++i) {
            CFxProgram* p = m_running[i];
            Call& c = calls[count];
            c.program = p;
            bool any = false;
            for (ULONG j = 0; j < kMaxSinks; ++j) {
                const bool process = p->m_sinks[j].sink != nullptr && p->m_sinks[j].value == FXCALLBACK_PROCESS;
                c.sinks[j] = process ? p->m_sinks[j].sink : nullptr;
                c.values[j] = p->m_sinks[j].value;
                any = any || process;
            }
            if (!any) continue;
            ++p->m_inFlight;
            ++count;
        }
    }
    if (count == 0) return false;

    const ULONG sampleBytes = eightBit ? 1 : 2;
    const ULONG frames = bytes / (channels * sampleBytes);
    alignas(16) BYTE area[kFpuArea];
    m_math->SaveFPU(area);
    float* scratch = m_scratch[slot];
    for (ULONG done = 0; done < frames;) {
        const ULONG n = frames - done < kBlockFrames ? frames - done : kBlockFrames;
        const ULONG samples = n * channels;
        BYTE* at = data + done * channels * sampleBytes;
        if (eightBit) {
            for (ULONG i = 0; i < samples; ++i) scratch[i] = float(LONG(at[i]) - 128) * (1.0f / 128.0f);
        } else {
            for (ULONG i = 0; i < samples; ++i) {
                SHORT s;
                RtlCopyMemory(&s, at + 2 * i, 2);
                scratch[i] = float(s) * (1.0f / 32768.0f);
            }
        }
        for (ULONG k = 0; k < count; ++k) {
            Call& c = calls[k];
            FXBLOCK block = {scratch, n, channels, rate, nullptr, nullptr, 0, 0};
            c.program->PrepareBlock(slot, serial, channels, &block);
            CallFrame frame = {c.program, t_calls};
            t_calls = &frame;
            for (ULONG j = 0; j < kMaxSinks; ++j)
                if (c.sinks[j] != nullptr) c.sinks[j]->OnCallback(c.program, c.values[j], &block);
            t_calls = frame.outer;
            c.program->Advance(slot, n);
        }
        // Back to the stream's samples, rounded to nearest and held to
        // their range.
        if (eightBit) {
            for (ULONG i = 0; i < samples; ++i) {
                float v = rintf(scratch[i] * 128.0f);
                v = v > 127.0f ? 127.0f : (v < -128.0f ? -128.0f : v);
                at[i] = BYTE(LONG(v) + 128);
            }
        } else {
            for (ULONG i = 0; i < samples; ++i) {
                float v = rintf(scratch[i] * 32768.0f);
                v = v > 32767.0f ? 32767.0f : (v < -32768.0f ? -32768.0f : v);
                const SHORT s = SHORT(LONG(v));
                RtlCopyMemory(at + 2 * i, &s, 2);
            }
        }
        done += n;
    }
    m_math->RestoreFPU(area);
    {
        SpinGuard guard(&m_lock);
        for (ULONG k = 0; k < count; ++k) --calls[k].program->m_inFlight;
    }
    return true;
}

// ------------------------------------------------------------ MIDI endpoints

class CFxMidiEndpoint final : public IhaMidiEndpoint, public CRefCounted {
public:
    CFxMidiEndpoint(CFxEngine* engine, bool input, ULONG ports) : m_engine(engine), m_input(input), m_ports(ports)
    {
        static_cast<IPluginEngine*>(m_engine)->AddRef();
    }
    ~CFxMidiEndpoint() override
    {
        Sinks::Row sinks[kMaxEndpointSinks];
        {
            SpinGuard guard(m_engine->SpinLock());
            m_engine->Forget(this);
            m_sinks.Copy(sinks, true);
        }
        for (Sinks::Row& r : sinks) Drop(r.sink);
        static_cast<IPluginEngine*>(m_engine)->Release();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(iid == IID_ITvUnknown ? static_cast<IhaMidiEndpoint*>(this) : nullptr, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    // port: word 0, then the 16-byte name in words 1-4.
    HRESULT STDMETHODCALLTYPE DescribePort(ULONG index, PVOID port, ULONG* word) override
    {
        if (word != nullptr) *word = 0;
        if (port == nullptr || index >= m_ports) return E_INVALIDARG;
        SpinGuard guard(m_engine->SpinLock());
        if (m_gone) return E_FAIL;
        RtlCopyMemory(m_names[index], static_cast<BYTE*>(port) + sizeof(ULONG), kPortNameBytes);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved11() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved12() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved13() override { return E_NOTIMPL; }
    // The channel names the port the message is for.
    HRESULT STDMETHODCALLTYPE SendMessage(ULONG channel, ULONG message) override
    {
        if (m_input) return E_FAIL;
        if (channel >= m_ports) return E_INVALIDARG;
        SpinGuard guard(m_engine->SpinLock());
        if (m_gone) return E_FAIL;
        m_engine->RecordSent(channel, message);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AdviseInput(ULONG, ITvUnknown* sink, PVOID context, ULONG* cookie) override
    {
        return m_input ? Advise(sink, context, cookie) : Refuse(cookie);
    }
    HRESULT STDMETHODCALLTYPE Reserved16() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AdviseOutput(ITvUnknown* sink, PVOID context, ULONG* cookie) override
    {
        return m_input ? Refuse(cookie) : Advise(sink, context, cookie);
    }
    HRESULT STDMETHODCALLTYPE Unadvise(ULONG cookie) override
    {
        IhaPluginEngineNotifySink* gone = nullptr;
        {
            SpinGuard guard(m_engine->SpinLock());
            gone = m_sinks.Take(cookie);
        }
        if (gone == nullptr) return E_FAIL;
        gone->Release();
        return S_OK;
    }

    bool Input() const { return m_input; }
    // Under the engine's lock.
    bool Gone() const { return m_gone; }
    bool PortName(ULONG port, void* name) const
    {
        if (port >= m_ports) return false;
        RtlCopyMemory(name, m_names[port], kPortNameBytes);
        return true;
    }

    // Tells the advised sinks the event with the argument; going away lets
    // go of them as well. The count told.
    ULONG Tell(ULONG event, ULONG argument, bool goAway)
    {
        Sinks::Row sinks[kMaxEndpointSinks];
        {
            SpinGuard guard(m_engine->SpinLock());
            if (m_gone) return 0;
            m_gone = goAway;
            m_sinks.Copy(sinks, goAway);
        }
        return Sinks::Tell(sinks, event, argument);
    }

private:
    typedef SinkTable<kMaxEndpointSinks> Sinks;

    static HRESULT Refuse(ULONG* cookie)
    {
        if (cookie != nullptr) *cookie = 0;
        return E_FAIL;
    }
    // The sink is handed over as the engine's notification face.
    HRESULT Advise(ITvUnknown* sink, PVOID context, ULONG* cookie)
    {
        if (sink == nullptr || cookie == nullptr) return E_INVALIDARG;
        *cookie = 0;
        SpinGuard guard(m_engine->SpinLock());
        if (m_gone) return E_FAIL;
        return m_sinks.Add(static_cast<IhaPluginEngineNotifySink*>(sink), context, cookie);
    }

    CFxEngine* m_engine;
    const bool m_input;
    const ULONG m_ports;
    bool m_gone = false;  // under the engine's lock, as the rest below
    BYTE m_names[kMaxEndpointPorts][kPortNameBytes] = {};
    Sinks m_sinks;
};

HRESULT CFxEngine::NewEndpoint(bool input, ULONG ports, IhaMidiEndpoint** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (ports == 0 || ports > kMaxEndpointPorts) return E_INVALIDARG;
    auto* endpoint = new CFxMidiEndpoint(this, input, ports);
    if (endpoint == nullptr) return E_OUTOFMEMORY;
    bool listed = false;
    {
        SpinGuard guard(&m_lock);
        for (ULONG i = 0; i < kMaxEndpoints && !m_shutdown && !listed; ++i)
            if (m_endpoints[i] == nullptr) {
                m_endpoints[i] = endpoint;
                listed = true;
            }
    }
    HRESULT hr = listed ? endpoint->QueryInterface(IID_ITvUnknown, reinterpret_cast<void**>(out)) : E_FAIL;
    endpoint->Release();
    return hr;
}

void CFxEngine::Forget(CFxMidiEndpoint* endpoint)
{
    ULONG kept = 0;
    for (ULONG i = 0; i < kMaxEndpoints; ++i)
        if (m_endpoints[i] != endpoint) m_endpoints[kept++] = m_endpoints[i];
    while (kept < kMaxEndpoints) m_endpoints[kept++] = nullptr;
}

void CFxEngine::RecordSent(ULONG port, ULONG message)
{
    if (m_sentCount == TVHWSIM_MIDI_SENT_KEPT) {
        ++m_sentDropped;
        return;
    }
    m_sent[m_sentCount++] = {port, message};
}

ULONG CFxEngine::LiveEndpoints(CFxMidiEndpoint** out, bool all, bool input)
{
    ULONG count = 0;
    SpinGuard guard(&m_lock);
    for (CFxMidiEndpoint* e : m_endpoints)
        if (e != nullptr && !e->Gone() && (all || e->Input() == input) && e->TryAddRef()) out[count++] = e;
    return count;
}

ULONG CFxEngine::TakeSent(TVHWSIMMIDISENT* out, ULONG capacity, ULONG* dropped)
{
    SpinGuard guard(&m_lock);
    if (dropped != nullptr) *dropped = m_sentDropped;
    if (out == nullptr) return 0;
    const ULONG n = capacity < m_sentCount ? capacity : m_sentCount;
    RtlCopyMemory(out, m_sent, n * sizeof(TVHWSIMMIDISENT));
    RtlMoveMemory(m_sent, m_sent + n, (m_sentCount - n) * sizeof(TVHWSIMMIDISENT));
    m_sentCount -= n;
    return n;
}

HRESULT CFxEngine::GetPortName(BOOL input, ULONG port, void* name)
{
    if (name == nullptr) return E_POINTER;
    RtlZeroMemory(name, kPortNameBytes);
    CFxMidiEndpoint* live[kMaxEndpoints];
    const ULONG count = LiveEndpoints(live, false, input != FALSE);
    if (count == 0) return S_FALSE;
    HRESULT hr;
    {
        SpinGuard guard(&m_lock);
        hr = live[count - 1]->PortName(port, name) ? S_OK : E_INVALIDARG;
    }
    for (ULONG i = 0; i < count; ++i) live[i]->Release();
    return hr;
}

ULONG CFxEngine::InjectMidi(ULONG message)
{
    CFxMidiEndpoint* live[kMaxEndpoints];
    const ULONG count = LiveEndpoints(live, false, true);
    ULONG told = 0;
    for (ULONG i = 0; i < count; ++i) {
        told += live[i]->Tell(TVHWSIM_ENDPOINT_MIDI, message, false);
        live[i]->Release();
    }
    return told;
}

ULONG CFxEngine::DropEndpoints()
{
    CFxMidiEndpoint* live[kMaxEndpoints];
    const ULONG count = LiveEndpoints(live, true, false);
    ULONG told = 0;
    for (ULONG i = 0; i < count; ++i) {
        told += live[i]->Tell(TVHWSIM_ENDPOINT_GONE, 0, true);
        live[i]->Release();
    }
    return told;
}

// ------------------------------------------------------------------ entries

HRESULT NewPluginEngine(CHwMgr* mgr, REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // The card has one engine: a client finds the one another holds.
    CFxEngine* shared = nullptr;
    {
        SpinGuard guard(&mgr->m_engineLock);
        if (mgr->m_engine != nullptr && mgr->m_engine->TryAddRef()) shared = mgr->m_engine;
    }
    if (shared != nullptr) {
        HRESULT hr = shared->QueryInterface(iid, out);
        static_cast<IPluginEngine*>(shared)->Release();
        return hr;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    auto* engine = new CFxEngine(mgr);
    if (engine == nullptr) return E_OUTOFMEMORY;
    {
        SpinGuard guard(&mgr->m_engineLock);
        mgr->m_engine = engine;  // replaces one on its way out
    }
    engine->Register();
    HRESULT hr = engine->QueryInterface(iid, out);
    static_cast<IPluginEngine*>(engine)->Release();
    return hr;
}

namespace {

// The manager's engine with a reference, or null while it has none.
CFxEngine* HeldEngine(CHwMgr* mgr)
{
    SpinGuard guard(&mgr->m_engineLock);
    return mgr->m_engine != nullptr && mgr->m_engine->TryAddRef() ? mgr->m_engine : nullptr;
}

}  // namespace

bool FxEngineRunning(CHwMgr* mgr)
{
    CFxEngine* engine = HeldEngine(mgr);
    if (engine == nullptr) return false;
    const bool running = engine->Running();
    static_cast<IPluginEngine*>(engine)->Release();
    return running;
}

bool FxEngineProcess(CHwMgr* mgr, ULONG slot, ULONG serial, BYTE* data, ULONG bytes, bool eightBit, ULONG channels,
                     ULONG rate)
{
    CFxEngine* engine = HeldEngine(mgr);
    if (engine == nullptr) return false;
    const bool ran = engine->ProcessPcm(slot, serial, data, bytes, eightBit, channels, rate);
    static_cast<IPluginEngine*>(engine)->Release();
    return ran;
}

HRESULT FxEngineReserve(CHwMgr* mgr, ULONG slot, ULONG channels)
{
    CFxEngine* engine = HeldEngine(mgr);
    if (engine == nullptr) return S_OK;
    const HRESULT hr = engine->ReserveForStream(slot, channels);
    static_cast<IPluginEngine*>(engine)->Release();
    return hr;
}
