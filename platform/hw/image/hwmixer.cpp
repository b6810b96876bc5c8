// The card's mixer: one line per line register set of the card (strip
// type, kind, channels, level, mute), with notify sinks advised per line.
// A change made through one line object reaches every sink advised on that
// line; all clients of the card share the one mixer object.
#include "hwsim.h"
#include "ihamixer.h"

namespace {

// Sinks one line can hold at once: a ninth AdviseSink gets E_OUTOFMEMORY. It also sizes the array
// Notify builds on the stack, so raising it costs stack at each change.
const ULONG kSinks = 8;
const ULONG kLines = 32;

// The default name of a line: {7A1E0B80-00ss-4E0A-9F3B-2C5A0D1E4B01}, ss
// its strip type; the short name has 0x80 set in the same word.
GUID LineName(ULONG strip, bool shortName)
{
    // Strip type 3 gives 0x0003 in the second field for the default name and 0x0083 for the short
    // one.
    GUID g = {
        0x7A1E0B80, USHORT(strip | (shortName ? 0x80 : 0)), 0x4E0A, {0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01}};
    return g;
}

class CMixer;

// One line of the card. Strip type, direction and channel count are read once in the constructor
// and then stay fixed, while level and mute are read from the card at each GetParam. The line
// takes its own reference on the manager, because a client may keep a line after the mixer that
// made it is gone.
class CMixerLine : public IhaBMixerLine, public CRefCounted {
public:
    CMixerLine(CHwMgr* mgr, ULONG index) : m_mgr(mgr), m_index(index)
    {
        static_cast<IhaAudioHwMgr*>(mgr)->AddRef();
        m_strip = Read(TVC_MIX_STRIP);
        // Bit 0 marks a source line and bits 8 to 15 hold the channel count: 0x0201 is a source
        // with two channels.
        ULONG info = Read(TVC_MIX_INFO);
        m_source = (info & 1) != 0;
        m_channels = (info >> 8) & 0xFF;
    }
    ~CMixerLine() override
    {
        // Sinks that were never unadvised still hold the reference AdviseSink took. No lock is
        // needed, since the last reference to the line is already gone.
        for (auto& s : m_sinks)
            if (s.Sink != nullptr) s.Sink->Release();
        static_cast<IhaAudioHwMgr*>(m_mgr)->Release();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(iid == IID_ITvUnknown ? static_cast<IhaBMixerLine*>(this) : nullptr, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    HRESULT STDMETHODCALLTYPE GetLineInfo(BMIXLINEINFO* info) override
    {
        if (info == nullptr) return E_INVALIDARG;
        RtlZeroMemory(info, sizeof(*info));
        info->DefaultName = LineName(m_strip, false);
        info->DefaultShortName = LineName(m_strip, true);
        info->Supported = ULONG(BMIXPARAM_LEVEL | BMIXPARAM_MUTE) |
                          (m_strip == BMIXSTRIP_RECORD ? ULONG(BMIXPARAM_RECORDSELECT) : 0UL);
        info->Mode = BMIXLINE_MODE_ORDINARY;
        info->IsSource = m_source ? 1 : 0;
        info->StripType = m_strip;
        info->Channels = m_channels;
        // Source lines name the speakers strip as their destination; a destination line reports 0.
        info->DestStrip = m_source ? BMIXSTRIP_SPEAKERS : 0;
        info->Recordable = m_source ? 1 : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetParam(ULONG param, BMIXPARAMVALUE* value) override
    {
        if (value == nullptr) return E_INVALIDARG;
        // Only Value[0] is filled in, so the rest reads as zero. An unknown parameter also leaves
        // the caller's value zeroed.
        RtlZeroMemory(value, sizeof(*value));
        if (param == BMIXPARAM_LEVEL)
            value->Value[0] = LONG(Read(TVC_MIX_LEVEL));
        else if (param == BMIXPARAM_MUTE)
            value->Value[0] = LONG(Read(TVC_MIX_MUTE));
        else
            return E_INVALIDARG;
        return S_OK;
    }
    // Checks the range, writes the card, then notifies on the calling thread before returning. The
    // sinks run after the write, so one that calls GetParam from its event reads what the card now
    // holds. They are told even if the value is the same as before.
    HRESULT STDMETHODCALLTYPE SetParam(ULONG param, BMIXPARAMVALUE value) override
    {
        if (param == BMIXPARAM_LEVEL) {
            // The value is signed, so negatives are refused before the cast to ULONG. 65535
            // passes, 65536 does not.
            if (value.Value[0] < 0 || value.Value[0] > 0xFFFF) return E_INVALIDARG;
            Write(TVC_MIX_LEVEL, ULONG(value.Value[0]));
        } else if (param == BMIXPARAM_MUTE) {
            if (value.Value[0] != 0 && value.Value[0] != 1) return E_INVALIDARG;
            Write(TVC_MIX_MUTE, ULONG(value.Value[0]));
        } else {
            return E_INVALIDARG;
        }
        Notify(BMIXEVENT_PARAM_CHANGED, param);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetParamDesc(ULONG param, BMIXPARAMDESC* desc) override
    {
        if (desc == nullptr || (param != BMIXPARAM_LEVEL && param != BMIXPARAM_MUTE)) return E_INVALIDARG;
        RtlZeroMemory(desc, sizeof(*desc));
        // The names depend on the strip type alone, so level and mute of one line get the same
        // pair.
        desc->LongName = LineName(m_strip, false);
        desc->ShortName = LineName(m_strip, true);
        return S_OK;
    }
    // Takes the first free slot and returns its index plus one, so that 0 is never a valid cookie.
    // Slots are reused: after an unadvise the same cookie can go to another sink. Bits set in
    // filterMask suppress events rather than select them.
    HRESULT STDMETHODCALLTYPE AdviseSink(IDrvBMixerNotifySink* sink, ULONG filterMask, void* context,
                                         ULONG* cookie) override
    {
        if (sink == nullptr || cookie == nullptr) return E_INVALIDARG;
        KIRQL old;
        KeAcquireSpinLock(&m_lock, &old);
        for (ULONG i = 0; i < kSinks; ++i)
            if (m_sinks[i].Sink == nullptr) {
                // Runs under the spin lock, so the sink's AddRef is called at DISPATCH_LEVEL.
                sink->AddRef();
                m_sinks[i] = {sink, filterMask, context};
                KeReleaseSpinLock(&m_lock, old);
                *cookie = i + 1;
                return S_OK;
            }
        KeReleaseSpinLock(&m_lock, old);
        return E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE UnadviseSink(ULONG cookie) override
    {
        if (cookie == 0 || cookie > kSinks) return E_INVALIDARG;
        KIRQL old;
        KeAcquireSpinLock(&m_lock, &old);
        IDrvBMixerNotifySink* sink = m_sinks[cookie - 1].Sink;
        // A null Sink is what marks a slot free; the old filter and context may stay, as nothing
        // reads them until the slot is filled again.
        m_sinks[cookie - 1].Sink = nullptr;
        KeReleaseSpinLock(&m_lock, old);
        if (sink == nullptr) return E_INVALIDARG;
        // Released outside the lock, because a last release runs the client's own cleanup code.
        sink->Release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SelectLine() override { return S_OK; }

    ULONG Strip() const { return m_strip; }

private:
    ULONG Read(ULONG reg)
    {
        m_mgr->WriteReg(TVC_REG_MIXER, (m_index << 8) | reg);
        return m_mgr->ReadReg(TVC_REG_MIXDATA);
    }
    void Write(ULONG reg, ULONG value)
    {
        m_mgr->WriteReg(TVC_REG_MIXER, (m_index << 8) | reg);
        m_mgr->WriteReg(TVC_REG_MIXDATA, value);
    }
    // Every advised sink that did not filter the event out, called without
    // the lock held.
    void Notify(ULONG event, ULONG value)
    {
        struct Call {
            IDrvBMixerNotifySink* Sink;
            void* Context;
        } calls[kSinks];
        ULONG n = 0;
        KIRQL old;
        KeAcquireSpinLock(&m_lock, &old);
        for (const auto& s : m_sinks)
            if (s.Sink != nullptr && !(s.Filter & event)) {
                // This reference keeps the sink alive if another thread unadvises it between the
                // copy and the call.
                s.Sink->AddRef();
                calls[n++] = {s.Sink, s.Context};
            }
        KeReleaseSpinLock(&m_lock, old);
        for (ULONG i = 0; i < n; ++i) {
            // With the lock dropped, a sink may advise or unadvise on this same line from its
            // event without deadlocking.
            calls[i].Sink->OnEvent(event, value, calls[i].Context);
            calls[i].Sink->Release();
        }
    }

    struct Advise {
        IDrvBMixerNotifySink* Sink;
        ULONG Filter;
        void* Context;
    };
    CHwMgr* m_mgr;
    ULONG m_index;
    ULONG m_strip = 0, m_channels = 0;
    bool m_source = false;
    // Guards m_sinks only.
    KSPIN_LOCK m_lock = 0;
    Advise m_sinks[kSinks] = {};
};

// Owns one reference to each line and holds the record selection. The line table does not change
// once Init has succeeded, so GetLine and Find read it without a lock.
class CMixer : public IhaBMixer, public CRefCounted {
public:
    explicit CMixer(CHwMgr* mgr) : m_mgr(mgr) { static_cast<IhaAudioHwMgr*>(mgr)->AddRef(); }
    ~CMixer() override
    {
        KIRQL old;
        KeAcquireSpinLock(&m_mgr->m_mixerLock, &old);
        // A newer mixer may already have taken the slot, and its entry must stay. Taking the lock
        // here also keeps this object's memory in place while NewMixer tries its count.
        if (m_mgr->m_mixer == this) {
            m_mgr->m_mixer = nullptr;
            m_mgr->m_mixerFace = nullptr;
        }
        KeReleaseSpinLock(&m_mgr->m_mixerLock, old);
        for (ULONG i = 0; i < m_count; ++i) m_lines[i]->Release();
        if (m_record != nullptr) m_record->Release();
        // Comes last, since the lock used above lives in the manager.
        static_cast<IhaAudioHwMgr*>(m_mgr)->Release();
    }
    HRESULT Init()
    {
        m_mgr->WriteReg(TVC_REG_MIXER, TVC_MIX_CARD << 8);
        ULONG count = m_mgr->ReadReg(TVC_REG_MIXDATA);
        if (count > kLines) count = kLines;
        // m_count grows only after a line was created, so after a failure the destructor releases
        // just the lines that exist.
        for (; m_count < count; ++m_count) {
            m_lines[m_count] = new CMixerLine(m_mgr, m_count);
            if (m_lines[m_count] == nullptr) return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(iid == IID_ITvUnknown || iid == IID_IhaBMixer ? static_cast<IhaBMixer*>(this) : nullptr, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    HRESULT STDMETHODCALLTYPE GetInfo(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetLine(ULONG index, IhaBMixerLine** line) override
    {
        if (line == nullptr) return E_INVALIDARG;
        *line = nullptr;
        if (index >= m_count) return E_FAIL;
        m_lines[index]->AddRef();
        *line = m_lines[index];
        return S_OK;
    }
    // Records the choice in this object without writing the card or notifying sinks. A null source
    // clears the selection. The new reference is taken before the swap and the old one dropped
    // after it, so choosing the current line again leaves its count unchanged.
    HRESULT STDMETHODCALLTYPE RecordLine(IhaBMixerLine* source, IhaBMixerLine* destination) override
    {
        CMixerLine* dest = Find(destination);
        CMixerLine* src = source == nullptr ? nullptr : Find(source);
        if (dest == nullptr || dest->Strip() != BMIXSTRIP_RECORD || (source != nullptr && src == nullptr))
            return E_INVALIDARG;
        if (src != nullptr) src->AddRef();
        KIRQL old;
        KeAcquireSpinLock(&m_recordLock, &old);
        CMixerLine* previous = m_record;
        m_record = src;
        KeReleaseSpinLock(&m_recordLock, old);
        if (previous != nullptr) previous->Release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRecordLine(IhaBMixerLine* destination, IhaBMixerLine** source) override
    {
        if (source == nullptr) return E_INVALIDARG;
        *source = nullptr;
        CMixerLine* dest = Find(destination);
        if (dest == nullptr || dest->Strip() != BMIXSTRIP_RECORD) return E_INVALIDARG;
        KIRQL old;
        KeAcquireSpinLock(&m_recordLock, &old);
        // Taken under the lock, or a concurrent RecordLine could drop the line before the caller
        // has its reference. With nothing selected the call succeeds and returns null.
        if (m_record != nullptr) m_record->AddRef();
        *source = m_record;
        KeReleaseSpinLock(&m_recordLock, old);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RecordLineAndSetParam(IhaBMixerLine*, IhaBMixerLine*, ULONG, BMIXPARAMVALUE*) override
    {
        return E_NOTIMPL;
    }

private:
    // One of this mixer's lines, or null.
    CMixerLine* Find(IhaBMixerLine* line)
    {
        // Compares pointers without using the caller's, so a line of another mixer is simply not
        // found.
        for (ULONG i = 0; i < m_count; ++i)
            if (m_lines[i] == line) return m_lines[i];
        return nullptr;
    }

    CHwMgr* m_mgr;
    CMixerLine* m_lines[kLines] = {};
    ULONG m_count = 0;
    CMixerLine* m_record = nullptr;  // under m_recordLock: clients share the mixer
    KSPIN_LOCK m_recordLock = 0;
};

}  // namespace

HRESULT NewMixer(CHwMgr* mgr, REFIID iid, void** out)
{
    // The card's mixer while a client holds it, else a new one that takes
    // the manager's slot.
    KIRQL old;
    KeAcquireSpinLock(&mgr->m_mixerLock, &old);
    // A mixer whose count has reached zero may still be in the slot until its destructor clears
    // it; TryAddRef refuses that one, and a new mixer is made.
    IhaBMixer* shared = mgr->m_mixer != nullptr && mgr->m_mixer->TryAddRef() ? mgr->m_mixerFace : nullptr;
    KeReleaseSpinLock(&mgr->m_mixerLock, old);
    if (shared != nullptr) {
        HRESULT hr = shared->QueryInterface(iid, out);
        // Must run without m_mixerLock: if the other clients have let go meanwhile, this release
        // destroys the mixer, whose destructor takes that lock.
        shared->Release();
        return hr;
    }
    auto* mixer = new CMixer(mgr);
    if (mixer == nullptr) return E_OUTOFMEMORY;
    // The lines are built before the mixer enters the slot, so no other client can get it half
    // filled.
    HRESULT hr = mixer->Init();
    if (hr >= 0) {
        KeAcquireSpinLock(&mgr->m_mixerLock, &old);
        mgr->m_mixer = mixer;  // replaces one on its way out
        mgr->m_mixerFace = mixer;
        KeReleaseSpinLock(&mgr->m_mixerLock, old);
        hr = mixer->QueryInterface(iid, out);
    }
    // Drops the creation reference, leaving the client's from QueryInterface. If Init or
    // QueryInterface failed, this destroys the mixer, and the destructor clears the slot if it was
    // taken.
    mixer->Release();
    return hr;
}
