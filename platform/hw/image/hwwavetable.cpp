// The card's wavetable synthesizer: the zone table, the translator that
// fills it, the engine and its MIDI clients (hwwavetable.h).
#include "hwwavetable.h"

#include "iwtmdevreg.h"
#include "wtmsobjects.h"

namespace {

const ULONG kPage = 4096;
const ULONG kOutputBytes = 2 * CWavetable::kHalfBytes;
const ULONG kZonesPerNote = 8;
const ULONG kFraction = 24;  // fraction bits of a voice's position and step

// SF2 generators the translator keeps.
const USHORT kGenPan = 17;
const USHORT kGenAttenuation = 48;
const USHORT kGenCoarseTune = 51;
const USHORT kGenFineTune = 52;
const USHORT kGenSampleModes = 54;
const USHORT kGenScaleTuning = 56;
const USHORT kGenRootKey = 58;
const USHORT kGenerators = 61;

// 2^(n/12) for n = 0..11 and 2^(n/1200) for n = 0..99, 30 fraction bits,
// made once from 2^(1/12) and 2^(1/1200); and the gain of n centibels of
// attenuation, 10^(-n/200) for n = 0..199, from 10^(-1/200) (the rest of
// a level is whole powers of ten).
ULONG g_semitones[12];
ULONG g_cents[100];
ULONG g_centibels[200];

void MakeTables()
{
    if (g_semitones[0] != 0) return;
    const ULONGLONG one = 1ULL << 30;
    ULONGLONG s = one, c = one, a = one;
    for (ULONG i = 0; i < 12; ++i, s = (s * 1137589835ULL + (one >> 1)) >> 30) g_semitones[i] = ULONG(s);
    for (ULONG i = 0; i < 100; ++i, c = (c * 1074362221ULL + (one >> 1)) >> 30) g_cents[i] = ULONG(c);
    for (ULONG i = 0; i < 200; ++i, a = (a * 1061450803ULL + (one >> 1)) >> 30) g_centibels[i] = ULONG(a);
}

// Levels as the SF2 text sets them. Attenuation is in centibels (the
// generator's range, 0 to 1440); the default modulators of velocity, MIDI
// volume (7) and expression (11) each add a concave 960 cB:
// -200 log10((v / 127)^2), a gain of (v / 127)^2, 960 cB at 0. Pan, in
// tenths of a percent, is the generator plus MIDI pan (10) as a linear
// bipolar source; the text's pan law is linear: -25 % sends 75 % to the
// left and 25 % to the right, the centre half to each.
const ULONG kMaxAttenuation = 1440;
const ULONG kSourceFloor = 960;
const LONG kPanAmount = 500;  // the controller's full swing: -50 % at 0, centre at 64
const ULONG kLevelBits = 30;
const ULONG kGainBits = 24;  // fraction bits of a voice's gains

// The gain of an attenuation, kLevelBits fraction bits.
ULONGLONG Attenuated(ULONG centibels)
{
    if (centibels > kMaxAttenuation) centibels = kMaxAttenuation;
    ULONGLONG gain = g_centibels[centibels % 200];
    for (ULONG decades = centibels / 200; decades > 0; --decades) gain /= 10;
    return gain;
}

// A gain scaled by a concave source of 7-bit value v.
ULONGLONG Concave(ULONGLONG gain, ULONG v)
{
    if (v == 0) return (gain * Attenuated(kSourceFloor)) >> kLevelBits;
    return gain * v * v / (127 * 127);
}

// The vibrato of the SF2 default modulators: channel pressure and the
// modulation wheel (1) each up to 50 cents, on a triangle LFO at the
// default rate (0 absolute cents, 8.176 Hz) and delay (1 ms), its value
// stepped once a block of kLfoBlock frames as FluidSynth steps it: 0 in
// the first block, then rising from 0.
const ULONG kLfoBlock = 64;
const ULONG kLfoStep = 46819718;  // one block of 8.176 Hz at 48 kHz, of 2^32
const LONG kVibratoCents = 50;

// The LFO's value in block `block` of a note, 15 fraction bits (-1 to 1).
LONG Lfo(ULONG block)
{
    const ULONG q = (block * kLfoStep) >> 15;  // a cycle is 2^17
    return q < 0x8000 ? LONG(q) : q < 0x18000 ? 0x10000 - LONG(q) : LONG(q) - 0x20000;
}

// The step through a sample of this rate at 48 kHz: frames per output
// frame with kFraction fraction bits.
ULONGLONG RateStep(ULONG rate) { return (ULONGLONG(rate) << kFraction) / TVC_RATE; }

// A rate's step (RateStep) transposed by cents, at most 256 frames; no
// division of 64 bits, which a 32-bit build calls out for, so that a
// vibrato can take it every block.
ULONGLONG Step(ULONGLONG step, LONG cents)
{
    if (cents > 12 * 1200) cents = 12 * 1200;
    if (cents < -24 * 1200) cents = -24 * 1200;
    LONG octave = cents >= 0 ? cents / 1200 : -((-cents + 1199) / 1200);
    const ULONG rest = ULONG(cents - octave * 1200);
    step = (step * g_semitones[rest / 100]) >> 30;
    step = (step * g_cents[rest % 100]) >> 30;
    step = octave >= 0 ? step << octave : step >> -octave;
    const ULONGLONG most = 256ULL << kFraction;
    if (step > most) step = most;
    return step != 0 ? step : 1;
}

// The zone one translator is making.
class CTranslator : public IhaInitTransSynthParams, public CRefCounted {
public:
    explicit CTranslator(CZoneTable* table) : m_table(table) { m_table->AddRefImpl(); }
    ~CTranslator() override { m_table->ReleaseImpl(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(iid == IID_ITvUnknown ? static_cast<IhaInitTransSynthParams*>(this) : nullptr, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    // A new zone of this model (GUID_NULL: the load ended), with its sample
    // or none yet.
    HRESULT STDMETHODCALLTYPE BeginZone(REFGUID model, _HASAMPLEPARAMS* sample, ULONG) override
    {
        if (model == GUID_Wavetome2TransType)
            m_model = Model::Sf2;
        else if (model == GUID_DLS2TransType)
            m_model = Model::Dls;
        else if (model == GUID_NULL)
            m_model = Model::None;
        else
            return E_INVALIDARG;
        Clear();
        if (sample != nullptr) SetZoneSample(sample, 0);
        return 0;
    }
    HRESULT STDMETHODCALLTYPE SetZoneSample(_HASAMPLEPARAMS* sample, ULONG) override
    {
        if (sample == nullptr) return E_INVALIDARG;
        m_sample = *sample;
        m_hasSample = true;
        return S_OK;
    }
    // Level 0: the instrument's, 1: the preset's, added to it.
    HRESULT STDMETHODCALLTYPE SetGenerator(USHORT op, LONG amount, ULONG level) override
    {
        if (op >= kGenerators || level > 1) return E_INVALIDARG;
        // The bank manager reads the combined attenuation back and sets
        // 0.4 of it at the instrument level, as engines that scale
        // attenuation take it; the card attenuates by the SF2 text, by
        // the value it combined.
        if (op == kGenAttenuation && level == 0 && m_attenuationRead) return S_OK;
        m_gen[level][op] = amount;
        m_set[level][op] = true;
        return S_OK;
    }
    // Modulators play no part here: the default ones are the engine's.
    HRESULT STDMETHODCALLTYPE AddModulator(HAMODULATOR, LONG, ULONG) override { return 0; }
    HRESULT STDMETHODCALLTYPE EndZone(ULONG* zoneParams) override
    {
        if (zoneParams == nullptr) return E_POINTER;
        *zoneParams = 0;
        if (m_model == Model::None || !m_hasSample) return E_FAIL;
        const HASAMPLEPARAMS& s = m_sample;
        WtZone z{};
        z.length = s.end > s.start ? s.end - s.start : 0;
        z.rate = s.sampleRate;
        z.rootKey = s.originalPitch <= 127 ? s.originalPitch : 60;
        z.cents = s.pitchCorrection;
        z.scale = 100;
        bool loop = s.startLoop != 0xFFFFFFFFUL;
        if (m_model == Model::Sf2) {
            const LONG modes = Combined(kGenSampleModes) & 3;
            loop = modes == 1 || modes == 3;
            if (m_set[0][kGenRootKey] && m_gen[0][kGenRootKey] >= 0 && m_gen[0][kGenRootKey] <= 127)
                z.rootKey = m_gen[0][kGenRootKey];
            z.cents += Combined(kGenCoarseTune) * 100 + Combined(kGenFineTune);
            z.scale = Combined(kGenScaleTuning);
            const LONG attenuation = Combined(kGenAttenuation);
            z.attenuation = attenuation < 0 ? 0 : attenuation > LONG(kMaxAttenuation) ? kMaxAttenuation : attenuation;
            const LONG pan = Combined(kGenPan);
            z.pan = pan < -500 ? -500 : pan > 500 ? 500 : pan;
        }
        if (loop && s.startLoop >= s.start && s.endLoop >= s.start) {
            z.loopStart = s.startLoop - s.start;
            z.loopEnd = s.endLoop - s.start;
        }
        if (z.loopEnd <= z.loopStart || z.loopEnd > z.length) z.loopStart = z.loopEnd = 0;
        const HRESULT hr = m_table->Add(z, zoneParams);
        return hr >= 0 ? 0 : hr;
    }
    HRESULT STDMETHODCALLTYPE FreeZoneParams(ULONG zoneParams) override
    {
        return m_table->Remove(zoneParams) ? S_OK : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }
    // The zone's value so far: the levels added (the instrument's alone for
    // the generators a preset may not change).
    HRESULT STDMETHODCALLTYPE GetGenerator(USHORT op, LONG* value, ULONG* level, ULONG* further) override
    {
        if (value == nullptr || op >= kGenerators) return E_INVALIDARG;
        *value = Combined(op);
        if (op == kGenAttenuation) m_attenuationRead = true;
        if (level != nullptr) *level = m_set[1][op] ? 1 : 0;
        if (further != nullptr) *further = 0;
        return S_OK;
    }

private:
    enum class Model { None, Sf2, Dls };
    void Clear()
    {
        RtlZeroMemory(m_gen, sizeof(m_gen));
        RtlZeroMemory(m_set, sizeof(m_set));
        m_hasSample = false;
        m_attenuationRead = false;
    }
    LONG Combined(USHORT op) const
    {
        LONG value = m_set[0][op] ? m_gen[0][op] : (op == kGenScaleTuning ? 100 : 0);
        if (op != kGenSampleModes && op != kGenRootKey && m_set[1][op]) value += m_gen[1][op];
        return value;
    }

    CZoneTable* m_table;
    Model m_model = Model::None;
    HASAMPLEPARAMS m_sample = {};
    bool m_hasSample = false;
    LONG m_gen[2][kGenerators] = {};
    bool m_set[2][kGenerators] = {};
    bool m_attenuationRead = false;  // GetGenerator handed out the combined attenuation
};

}  // namespace

// ---- Zone table ---------------------------------------------------------------------------------

CZoneTable::~CZoneTable()
{
    for (ULONG i = 0; i < m_chunkCount; ++i) delete[] m_chunks[i];
}

CZoneTable::Entry* CZoneTable::EntryLocked(ULONG handle)
{
    const ULONG index = (handle & 0xFFFF) - 1;
    if ((handle & 0xFFFF) == 0 || index / kChunk >= m_chunkCount) return nullptr;
    Entry* e = &m_chunks[index / kChunk][index % kChunk];
    return e->used && e->generation == handle >> 16 ? e : nullptr;
}

HRESULT CZoneTable::Add(const WtZone& zone, ULONG* handle)
{
    *handle = 0;
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    bool room = m_free != 0;
    const ULONG chunks = m_chunkCount;
    KeReleaseSpinLock(&m_lock, old);
    Entry* fresh = nullptr;
    if (!room) {
        if (chunks == kChunks) return E_OUTOFMEMORY;
        fresh = new Entry[kChunk];
        if (fresh == nullptr) return E_OUTOFMEMORY;
        RtlZeroMemory(fresh, sizeof(Entry) * kChunk);
    }
    KeAcquireSpinLock(&m_lock, &old);
    if (m_free == 0 && fresh != nullptr && m_chunkCount < kChunks) {
        // Indexes end at 0xFFFE, so that index + 1 fits the handle's low word.
        const ULONG base = m_chunkCount * kChunk;
        const ULONG count = base + kChunk > 0xFFFF ? 0xFFFF - base : kChunk;
        for (ULONG i = count; i > 0; --i) {
            fresh[i - 1].nextFree = m_free;
            m_free = base + i;
        }
        m_chunks[m_chunkCount++] = fresh;
        fresh = nullptr;
    }
    HRESULT hr = E_OUTOFMEMORY;
    if (m_free != 0) {
        const ULONG index = m_free - 1;
        Entry& e = m_chunks[index / kChunk][index % kChunk];
        m_free = e.nextFree;
        e.zone = zone;
        e.used = 1;
        e.generation = USHORT(e.generation % 0x7FFF + 1);
        *handle = ULONG(e.generation) << 16 | (index + 1);
        hr = S_OK;
    }
    KeReleaseSpinLock(&m_lock, old);
    delete[] fresh;  // another zone's chunk came first
    return hr;
}

bool CZoneTable::Find(ULONG handle, WtZone* zone)
{
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    Entry* e = EntryLocked(handle);
    if (e != nullptr) *zone = e->zone;
    KeReleaseSpinLock(&m_lock, old);
    return e != nullptr;
}

bool CZoneTable::Remove(ULONG handle)
{
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    Entry* e = EntryLocked(handle);
    if (e != nullptr) {
        e->used = 0;
        e->nextFree = m_free;
        m_free = (handle & 0xFFFF);
    }
    KeReleaseSpinLock(&m_lock, old);
    return e != nullptr;
}

// ---- Clients -----------------------------------------------------------------------------------

// A MIDI client: its channels' bank and program, and the bytes of a
// message not yet whole (running status kept). Its notes play on the
// engine through its navigator, while it has one.
class CWtClient : public CMidiOutClientBase {
public:
    explicit CWtClient(CWavetable* engine) : m_engine(engine)
    {
        m_engine->AddRefImpl();
        for (ULONG c = 0; c < 16; ++c) {
            m_volume[c] = 100;
            m_expression[c] = 127;
            m_pan[c] = 64;
        }
    }
    ~CWtClient() override
    {
        m_engine->ClientGone(this);
        m_engine->ReleaseImpl();
    }
    // A short message packed status | data1 << 8 | data2 << 16.
    HRESULT STDMETHODCALLTYPE SendMsg(ULONG message, ULONG) override
    {
        if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
        const ULONG status = message & 0xFF;
        if (status < 0x80 || status == 0xF0) return E_INVALIDARG;
        KIRQL old;
        m_engine->Lock(&old);
        if (status < 0xF0) m_engine->Play(this, status, (message >> 8) & 0x7F, (message >> 16) & 0x7F);
        m_engine->Unlock(old);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE SendBuffer(const BYTE* bytes, ULONG count) override
    {
        if (bytes == nullptr || KeGetCurrentIrql() > DISPATCH_LEVEL) return 0;
        KIRQL old;
        m_engine->Lock(&old);
        for (ULONG i = 0; i < count; ++i) Take(bytes[i]);
        m_engine->Unlock(old);
        return count;
    }
    HRESULT STDMETHODCALLTYPE Reset() override
    {
        KIRQL old;
        m_engine->Lock(&old);
        m_engine->StopClientVoicesLocked(this, -1, -1);
        m_status = m_count = 0;
        m_sysex = false;
        m_engine->Unlock(old);
        return S_OK;
    }

    // Under the engine's lock.
    IasWTNavigate* m_nav = nullptr;
    UCHAR m_bankMsb[16] = {}, m_bankLsb[16] = {}, m_program[16] = {};
    UCHAR m_volume[16], m_expression[16], m_pan[16];   // controllers 7, 11 and 10
    UCHAR m_modulation[16] = {}, m_pressure[16] = {};  // controller 1, channel pressure
    // Under the engine's setup mutex.
    CWtClient* m_next = nullptr;

private:
    // One byte of a stream: real-time bytes pass, system-exclusive and
    // system-common messages are dropped whole.
    void Take(BYTE b)
    {
        if (b >= 0xF8) return;
        if (b >= 0x80) {
            m_sysex = b == 0xF0;
            m_status = b < 0xF0 ? b : 0;
            m_count = 0;
            return;
        }
        if (m_sysex || m_status == 0) return;
        m_data[m_count++] = b;
        const ULONG need = (m_status & 0xE0) == 0xC0 ? 1 : 2;
        if (m_count < need) return;
        m_count = 0;
        m_engine->Play(this, m_status, m_data[0], need == 2 ? m_data[1] : 0);
    }

    CWavetable* m_engine;
    ULONG m_status = 0, m_count = 0;
    BYTE m_data[2] = {};
    bool m_sysex = false;
};

// ---- Engine ------------------------------------------------------------------------------------

CWavetable* CWavetable::Create(CHwMgr* mgr)
{
    MakeTables();
    auto* engine = new CWavetable(mgr);
    if (engine == nullptr) return nullptr;
    engine->m_table = new CZoneTable;
    if (engine->m_table == nullptr) {
        engine->ReleaseImpl();
        return nullptr;
    }
    return engine;
}

CWavetable::CWavetable(CHwMgr* mgr) : m_mgr(mgr)
{
    static_cast<IhaAudioHwMgr*>(mgr)->AddRef();
    KeInitializeMutex(&m_setup, 0);
}

CWavetable::~CWavetable()
{
    if (m_held != nullptr) DetachManagement();
    if (m_table != nullptr) m_table->ReleaseImpl();
    static_cast<IhaAudioHwMgr*>(m_mgr)->Release();
}

HRESULT CWavetable::QueryInterface(REFIID iid, void** out)
{
    return Answer(iid == IID_ITvUnknown ? static_cast<IhaInitTransSynthParamsFactory*>(this) : nullptr, out);
}

HRESULT CWavetable::CreateTransSynthParams(IhaInitTransSynthParams** translator)
{
    if (translator == nullptr) return E_POINTER;
    *translator = new CTranslator(m_table);
    return *translator != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CWavetable::SetManagement(ITvUnknown* management, bool enable)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    SetupLock();
    DetachManagementLocked();
    if (enable && management != nullptr) {
        IasWTPresetSampleMgmt* mgmt = nullptr;
        if (management->QueryInterface(IID_IasWTPresetSampleMgmt, reinterpret_cast<void**>(&mgmt)) >= 0 &&
            mgmt != nullptr) {
            m_held = mgmt;
            m_mgmt = mgmt;
            ULONG space = 0;
            if (m_mgmt->CreateMIDISpaceInstance(&space) >= 0) {
                m_space = space;
                m_hasSpace = true;
                // The bank manager's requests for an editor's client on
                // that space come here.
                m_mgmt->SetCallbackFunction(&CWavetable::OnDevice, this);
                for (CWtClient* c = m_clients; c != nullptr; c = c->m_next) BindClient(c);
            }
        } else {
            // Kept as it was handed, though nothing here can use it.
            management->AddRef();
            m_held = management;
        }
    }
    SetupUnlock();
    return S_OK;
}

void CWavetable::DetachManagement()
{
    SetupLock();
    DetachManagementLocked();
    SetupUnlock();
}

void CWavetable::DetachManagementLocked()
{
    if (m_mgmt != nullptr) m_mgmt->SetCallbackFunction(nullptr, nullptr);
    for (CWtClient* c = m_clients; c != nullptr; c = c->m_next) UnbindClient(c);
    if (auto* editor = static_cast<IasWTNavigate*>(InterlockedExchangePointer(
            reinterpret_cast<PVOID volatile*>(const_cast<IasWTNavigate**>(&m_editorNav)), nullptr))) {
        m_mgmt->UnBind(editor);
        editor->Release();
    }
    if (m_hasSpace) m_mgmt->DestroyMIDISpaceInstance(m_space);
    m_hasSpace = false;
    m_space = 0;
    m_mgmt = nullptr;
    if (m_held != nullptr) m_held->Release();
    m_held = nullptr;
}

void CWavetable::BindClient(CWtClient* client)
{
    if (m_mgmt == nullptr || !m_hasSpace) return;
    IasWTNavigate* nav = nullptr;
    // S_FALSE: bound, though not every sample could be locked.
    if (m_mgmt->Bind(m_space, &nav) < 0 || nav == nullptr) return;
    nav->SetCallbackFunction(&CWavetable::OnNavigator, this);
    KIRQL old;
    Lock(&old);
    client->m_nav = nav;
    Unlock(old);
}

void CWavetable::UnbindClient(CWtClient* client)
{
    KIRQL old;
    Lock(&old);
    StopClientVoicesLocked(client, -1, -1);
    IasWTNavigate* nav = client->m_nav;
    client->m_nav = nullptr;
    Unlock(old);
    if (nav == nullptr) return;
    nav->ReleaseAllPresets();
    if (m_mgmt != nullptr) m_mgmt->UnBind(nav);
    nav->Release();
}

void STDMETHODCALLTYPE CWavetable::OnDevice(PVOID context, ULONG message, PVOID data)
{
    auto* self = static_cast<CWavetable*>(context);
    if (message != WTPSM_MSG_OPENCLIENT || data == nullptr || self->m_mgmt == nullptr || !self->m_hasSpace ||
        *static_cast<ULONG*>(data) != self->m_space || self->m_editorNav != nullptr)
        return;
    IasWTNavigate* nav = nullptr;
    if (self->m_mgmt->Bind(self->m_space, &nav) < 0 || nav == nullptr) return;
    nav->SetCallbackFunction(&CWavetable::OnNavigator, self);
    if (InterlockedCompareExchangePointer(
            reinterpret_cast<PVOID volatile*>(const_cast<IasWTNavigate**>(&self->m_editorNav)), nav, nullptr) !=
        nullptr) {
        self->m_mgmt->UnBind(nav);
        nav->Release();
    }
}

// The editor's close goes to the navigator its open went to: when that is
// the one bound for the editor, it is unbound (its samples' locks and the
// device's bound count go with it). Called outside the bank manager's
// registry lock, with the navigator referenced for the call.
void STDMETHODCALLTYPE CWavetable::OnNavigator(PVOID context, ULONG message, PVOID)
{
    auto* self = static_cast<CWavetable*>(context);
    if (message != WTNAV_MSG_CLOSECLIENT || self == nullptr) return;
    if (auto* editor = static_cast<IasWTNavigate*>(InterlockedExchangePointer(
            reinterpret_cast<PVOID volatile*>(const_cast<IasWTNavigate**>(&self->m_editorNav)), nullptr))) {
        if (self->m_mgmt != nullptr) self->m_mgmt->UnBind(editor);
        editor->Release();
    }
}

HRESULT CWavetable::NewClient(IhaMidiOutClient** out)
{
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    SetupLock();
    HRESULT hr = m_clients == nullptr ? StartOutput() : S_OK;
    CWtClient* client = nullptr;
    if (hr >= 0) {
        client = new CWtClient(this);
        if (client == nullptr) {
            if (m_clients == nullptr) StopOutput();
            hr = E_OUTOFMEMORY;
        }
    }
    if (client != nullptr) {
        client->m_next = m_clients;
        m_clients = client;
        BindClient(client);
    }
    SetupUnlock();
    *out = client;
    return hr;
}

void CWavetable::ClientGone(CWtClient* client)
{
    SetupLock();
    UnbindClient(client);
    for (CWtClient** p = &m_clients; *p != nullptr; p = &(*p)->m_next) {
        if (*p != client) continue;
        *p = client->m_next;
        break;
    }
    if (m_clients == nullptr) StopOutput();
    SetupUnlock();
}

HRESULT CWavetable::StartOutput()
{
    IasOSSrv* os = m_mgr->Os();
    m_pages = os->AllocContiguousPages(kOutputBytes, m_mgr->Device());
    if (m_pages == nullptr) return E_OUTOFMEMORY;
    m_output = static_cast<BYTE*>(os->GetPageVirtAddr(m_pages));
    m_bus = os->GetPageBusAddr(m_pages, 0, m_mgr->Device());
    if (m_output == nullptr || m_bus == 0) {
        os->FreePages(m_pages);
        m_pages = nullptr;
        m_output = nullptr;
        return E_FAIL;
    }
    RtlZeroMemory(m_output, kOutputBytes);
    m_mapping = {m_output, 1, 1, kOutputBytes, 0, &m_bus};
    HAWAVEBUFFERCONFIG config = {};
    config.Owner = this;
    config.Reserved1 = -1;
    config.SampleRate = TVC_RATE;
    config.SampleFormat = HAWAVE_FORMAT_PCM16;
    config.Channels = 2;
    config.UserData = this;
    config.Mapping = {kOutputBytes, 0, &m_mapping, 0};
    HAWAVEBUFFERCONFIG* configs[1] = {&config};
    IhaWaveOutBuffer* buffer = nullptr;
    HRESULT hr = NewWaveOutBuffer(m_mgr, 1, configs, reinterpret_cast<PVOID>(Tick), &buffer, false);
    if (hr < 0 || buffer == nullptr) {
        os->FreePages(m_pages);
        m_pages = nullptr;
        m_output = nullptr;
        return hr < 0 ? hr : E_FAIL;
    }
    buffer->SetUserData(ULONG(ULONG_PTR(this)));
    buffer->SetNotificationFrequency(kHalfFrames / 2);
    buffer->SetLoopState(1);
    KIRQL old;
    Lock(&old);
    m_buffer = buffer;
    // Both halves hold what sounds before the card starts on the first.
    RenderLocked(0);
    RenderLocked(1);
    m_lastHalf = 1;
    Unlock(old);
    hr = buffer->Play();
    if (hr < 0) {
        StopOutput();
        return hr;
    }
    return S_OK;
}

void CWavetable::StopOutput()
{
    KIRQL old;
    Lock(&old);
    IhaWaveOutBuffer* buffer = m_buffer;
    m_buffer = nullptr;
    Unlock(old);
    // A notification that comes after this finds no buffer and renders
    // nothing: the pages can go once the buffer is stopped.
    if (buffer != nullptr) {
        buffer->Stop();
        buffer->Release();
    }
    if (m_pages != nullptr) m_mgr->Os()->FreePages(m_pages);
    m_pages = nullptr;
    m_output = nullptr;
}

void STDMETHODCALLTYPE CWavetable::Tick(IhaWaveOutBuffer* buffer, HAWODMESSAGETYPE message)
{
    if (message != HAWOD_TIMERTICK || buffer == nullptr) return;
    auto* engine = reinterpret_cast<CWavetable*>(ULONG_PTR(buffer->GetUserData()));
    if (engine == nullptr) return;
    KIRQL old;
    engine->Lock(&old);
    if (engine->m_buffer == buffer) {
        // The half the card is not playing is filled once per pass.
        const ULONG playing = buffer->GetPlaybackPosition() < kHalfBytes ? 0 : 1;
        if (1 - playing != engine->m_lastHalf) {
            engine->RenderLocked(1 - playing);
            engine->m_lastHalf = 1 - playing;
        }
    }
    engine->Unlock(old);
}

void CWavetable::Play(CWtClient* client, ULONG status, ULONG data1, ULONG data2)
{
    const ULONG channel = status & 0x0F;
    switch (status & 0xF0) {
    case 0x80:
        StopClientVoicesLocked(client, LONG(channel), LONG(data1), true);
        break;
    case 0x90:
        if (data2 == 0)
            StopClientVoicesLocked(client, LONG(channel), LONG(data1), true);
        else
            NoteOn(client, channel, data1, data2);
        break;
    case 0xB0:
        if (data1 == 0) client->m_bankMsb[channel] = UCHAR(data2);
        if (data1 == 32) client->m_bankLsb[channel] = UCHAR(data2);
        if (data1 == 1) client->m_modulation[channel] = UCHAR(data2);
        // All Sound Off ends the channel's notes at once; All Notes Off and
        // the channel-mode messages (omni off and on, mono and poly on),
        // which MIDI 1.0 has act as All Notes Off, release them.
        if (data1 == 120 || data1 >= 123) StopClientVoicesLocked(client, LONG(channel), -1, data1 != 120);
        if (data1 == 121) {
            // Reset all controllers, as General MIDI sets it: expression
            // full, modulation and pressure none; volume, pan, bank and
            // program kept.
            client->m_expression[channel] = 127;
            client->m_modulation[channel] = client->m_pressure[channel] = 0;
        }
        if (data1 == 7 || data1 == 10 || data1 == 11) {
            UCHAR* controller = data1 == 7 ? client->m_volume : data1 == 10 ? client->m_pan : client->m_expression;
            controller[channel] = UCHAR(data2);
        }
        if (data1 == 7 || data1 == 10 || data1 == 11 || data1 == 121) {
            // Sounding notes follow their channel's level and pan.
            for (Voice& v : m_voices)
                if (v.client == client && v.channel == channel) SetGainsLocked(v);
        }
        break;
    case 0xC0:
        client->m_program[channel] = UCHAR(data1);
        break;
    case 0xD0:
        client->m_pressure[channel] = UCHAR(data1);
        break;
    default:
        break;  // key pressure, pitch bend: not played here
    }
}

void CWavetable::NoteOn(CWtClient* client, ULONG channel, ULONG key, ULONG velocity)
{
    IasWTNavigate* nav = client->m_nav;
    if (nav == nullptr) return;
    ASMIDIINDEX where = {ULONG(client->m_bankMsb[channel]) << 7 | client->m_bankLsb[channel],
                         client->m_program[channel]};
    ASPRESETOBJECT* preset = nullptr;
    if (nav->PreparePreset(&where, channel, &preset) < 0 || preset == nullptr) return;
    ASPRESETZONE* zones[kZonesPerNote] = {};
    ULONG count = kZonesPerNote;
    if (nav->GetPresetZones(preset, key, velocity, zones, &count) < 0) return;
    if (count > kZonesPerNote) count = kZonesPerNote;
    // Every zone handed out is given back once: when its voice ends, or
    // now when it cannot play.
    for (ULONG i = 0; i < count; ++i) {
        const bool started = zones[i] != nullptr &&
                             StartVoice(client, preset, zones[i]->zoneParams, zones[i]->sample, channel, key, velocity);
        if (!started) nav->ReleasePreset(preset);
    }
}

bool CWavetable::StartVoice(CWtClient* client, ASPRESETOBJECT* preset, ULONG zoneParams, ASSAMPLEOBJECT* sample,
                            ULONG channel, ULONG key, ULONG velocity)
{
    WtZone zone;
    if (sample == nullptr || !m_table->Find(zoneParams, &zone) || zone.rate == 0) return false;
    // The sample's bytes as the sample manager placed them: from the page
    // offset of the first run, the rest at the start of the second.
    const ULONG bytes = sample->dataSize;
    if (sample->firstRun == nullptr || sample->committedSize != bytes || bytes == 0) return false;
    IasOSSrv* os = m_mgr->Os();
    auto* first = static_cast<const BYTE*>(os->GetPageVirtAddr(sample->firstRun));
    if (first == nullptr) return false;
    ULONG firstBytes;
    if (sample->pageOffset != 0)
        firstBytes = sample->pageOffset < kPage ? kPage - sample->pageOffset : 0;
    else
        firstBytes = os->GetPageRangeSize(sample->firstRun);
    if (firstBytes > bytes) firstBytes = bytes;
    const BYTE* second = nullptr;
    if (firstBytes < bytes) {
        second =
            sample->secondRun != nullptr ? static_cast<const BYTE*>(os->GetPageVirtAddr(sample->secondRun)) : nullptr;
        if (second == nullptr || os->GetPageRangeSize(sample->secondRun) < bytes - firstBytes) return false;
    }
    const bool eightBit = sample->format == ASSAMPLE_FORMAT_8BIT;
    if (!eightBit && sample->format != ASSAMPLE_FORMAT_16BIT) return false;
    const ULONG channels = sample->channel > 1 ? sample->channel : 1;
    const ULONG frameBytes = channels * (eightBit ? 1 : 2);
    const ULONG frames = bytes / frameBytes;
    ULONG length = zone.length < frames ? zone.length : frames;
    if (length == 0) return false;
    const bool loop = zone.loopEnd > zone.loopStart && zone.loopEnd <= length;

    // A free voice, or the oldest.
    Voice* v = nullptr;
    for (Voice& candidate : m_voices) {
        if (candidate.client == nullptr) {
            v = &candidate;
            break;
        }
        if (v == nullptr || LONG(candidate.serial - v->serial) < 0) v = &candidate;
    }
    if (v->client != nullptr) StopVoiceLocked(*v);
    v->client = client;
    v->preset = preset;
    v->channel = channel;
    v->key = key;
    v->serial = ++m_serial;
    v->first = first + sample->pageOffset;
    v->firstBytes = firstBytes;
    v->second = second;
    v->bytes = bytes;
    v->frameBytes = frameBytes;
    v->eightBit = eightBit;
    v->length = length;
    v->loop = loop;
    v->loopStart = loop ? zone.loopStart : 0;
    v->loopEnd = loop ? zone.loopEnd : 0;
    v->position = 0;
    v->rateStep = RateStep(zone.rate);
    v->cents = (LONG(key) - zone.rootKey) * zone.scale + zone.cents;
    v->step = v->baseStep = Step(v->rateStep, v->cents);
    v->blocks = 0;
    v->sounded = v->released = false;
    v->velocity = velocity;
    v->attenuation = zone.attenuation;
    v->pan = zone.pan;
    SetGainsLocked(*v);
    return true;
}

void CWavetable::SetGainsLocked(Voice& v)
{
    ULONGLONG gain = Attenuated(ULONG(v.attenuation));
    gain = Concave(gain, v.velocity);
    gain = Concave(gain, v.client->m_volume[v.channel]);
    gain = Concave(gain, v.client->m_expression[v.channel]);
    LONG pan = v.pan + (LONG(v.client->m_pan[v.channel]) - 64) * kPanAmount / 64;
    pan = pan < -500 ? -500 : pan > 500 ? 500 : pan;
    v.left = LONG((gain * ULONG(500 - pan) / 1000) >> (kLevelBits - kGainBits));
    v.right = LONG((gain * ULONG(500 + pan) / 1000) >> (kLevelBits - kGainBits));
}

void CWavetable::StopVoiceLocked(Voice& voice)
{
    if (voice.client == nullptr) return;
    if (voice.client->m_nav != nullptr) voice.client->m_nav->ReleasePreset(voice.preset);
    voice.client = nullptr;
    voice.preset = nullptr;
}

void CWavetable::StopClientVoicesLocked(CWtClient* client, LONG channel, LONG key, bool release)
{
    for (Voice& v : m_voices) {
        if (v.client != client || (channel >= 0 && v.channel != ULONG(channel)) || (key >= 0 && v.key != ULONG(key)))
            continue;
        // A note struck and released within one block still sounds: a
        // drum hit of one tick.
        if (release && !v.sounded)
            v.released = true;
        else
            StopVoiceLocked(v);
    }
}

// The first channel of a frame, as a 16-bit value.
LONG CWavetable::Frame(const Voice& v, ULONG frame) const
{
    const ULONG at = frame * v.frameBytes;
    auto byte = [&](ULONG i) -> LONG { return i < v.firstBytes ? v.first[i] : v.second[i - v.firstBytes]; };
    if (v.eightBit) return (byte(at) - 128) * 256;
    return SHORT(USHORT(byte(at) | byte(at + 1) << 8));
}

// Mixes `frames` frames of a voice; false when it played to its end. It
// works on a copy, which the mix's stores cannot touch, so the voice's
// fields stay in registers.
bool CWavetable::MixLocked(Voice& voice, LONG* mix, ULONG frames)
{
    Voice v = voice;
    for (ULONG n = 0; n < frames; ++n) {
        const ULONG i = ULONG(v.position >> kFraction);
        ULONG next = i + 1;
        if (v.loop && next == v.loopEnd) next = v.loopStart;
        const LONG a = Frame(v, i);
        const LONG b = next < v.length ? Frame(v, next) : a;
        const LONG fraction = LONG((v.position >> (kFraction - 15)) & 0x7FFF);
        const LONG sample = a + (((b - a) * fraction) >> 15);
        mix[2 * n] += LONG((LONGLONG(sample) * v.left) >> kGainBits);
        mix[2 * n + 1] += LONG((LONGLONG(sample) * v.right) >> kGainBits);
        v.position += v.step;
        if (v.loop) {
            const ULONGLONG end = ULONGLONG(v.loopEnd) << kFraction;
            const ULONGLONG span = ULONGLONG(v.loopEnd - v.loopStart) << kFraction;
            while (v.position >= end) v.position -= span;
        } else if ((v.position >> kFraction) >= v.length) {
            StopVoiceLocked(voice);  // played to its end
            return false;
        }
    }
    voice.position = v.position;
    return true;
}

void CWavetable::RenderLocked(ULONG half)
{
    auto* out = reinterpret_cast<SHORT*>(m_output + half * kHalfBytes);
    LONG* mix = m_mix;
    RtlZeroMemory(mix, sizeof(m_mix));
    // Each voice adds at most its sample's peak to a channel (its gains
    // are at most 1 and add up to at most 1), so 32 of them stay far
    // inside 32 bits; the mix saturates to 16 bits.
    for (Voice& v : m_voices) {
        if (v.client == nullptr) continue;
        // The vibrato's depth, in 1/127 cents.
        const LONG depth =
            kVibratoCents * (LONG(v.client->m_pressure[v.channel]) + LONG(v.client->m_modulation[v.channel]));
        bool playing;
        if (depth == 0) {
            v.step = v.baseStep;
            playing = MixLocked(v, mix, kHalfFrames);
            v.blocks += kHalfFrames / kLfoBlock;
        } else {
            playing = true;
            for (ULONG at = 0; playing && at < kHalfFrames; at += kLfoBlock, ++v.blocks) {
                v.step = Step(v.rateStep, v.cents + depth * Lfo(v.blocks) / (127 << 15));
                playing = MixLocked(v, mix + 2 * at, kLfoBlock);
            }
        }
        if (!playing) continue;
        v.sounded = true;
        if (v.released) StopVoiceLocked(v);
    }
    for (ULONG n = 0; n < 2 * kHalfFrames; ++n)
        out[n] = SHORT(mix[n] > 32767 ? 32767 : mix[n] < -32768 ? -32768 : mix[n]);
}
