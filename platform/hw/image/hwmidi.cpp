// The card's MIDI port: an output device whose clients write the card's
// MIDI register byte by byte, one call at a time, and an input device whose
// raw clients read what the card received (taken from the card at each
// MIDI-in interrupt); and the card's synthesizer, a wavetable MIDI-out
// device.
#include "hwsim.h"
#include "hwwavetable.h"

namespace {

const ULONG kInBytes = 256;  // a raw client's ring

HAMIDIDEVCAPS Caps()
{
    HAMIDIDEVCAPS caps = {};
    caps.Instances = 0;
    caps.Technology = HAMIDI_TECH_PORT;
    caps.Channels = 16;
    caps.Notes = 0;
    return caps;
}

// Bytes of a short message by its status byte.
ULONG MessageLength(BYTE status)
{
    // A data byte can't start a message; the 0 makes SendMsg refuse it.
    if (status < 0x80) return 0;
    // The mask puts 0xC0 to 0xDF in one group: 0xC5 and 0xD3 both give 0xC0, hence two bytes,
    // while 0x93 gives 0x80, hence three.
    if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 2 : 3;
    if (status == 0xF1 || status == 0xF3) return 2;
    if (status == 0xF2) return 3;
    // This also covers 0xF0, whose real length is open; SendMsg turns that status away by itself.
    return 1;
}

// Holds the card's MIDI-out register for one call's bytes.
class MidiOutHold {
public:
    // The lock is taken here and released by the destructor, so each return path of a sending
    // method lets it go. m_old carries the interrupt level to restore, so the object must live and
    // die on one thread's stack.
    explicit MidiOutHold(CHwMgr* mgr) : m_mgr(mgr) { m_mgr->HoldMidiOut(&m_old); }
    ~MidiOutHold() { m_mgr->LetMidiOutGo(m_old); }
    // A copy would release the spin lock a second time.
    MidiOutHold(const MidiOutHold&) = delete;
    MidiOutHold& operator=(const MidiOutHold&) = delete;

private:
    CHwMgr* m_mgr;
    KIRQL m_old;
};

// Each call's bytes go out to the MIDI register as one unit: a reset from
// one thread never lands inside a message another thread is writing.
class CMidiOutClient : public CMidiOutClientBase {
public:
    // The manager is held for the client's life, because each send goes through its registers and
    // its lock.
    explicit CMidiOutClient(CHwMgr* mgr) : m_mgr(mgr) { static_cast<IhaAudioHwMgr*>(mgr)->AddRef(); }
    ~CMidiOutClient() override { static_cast<IhaAudioHwMgr*>(m_mgr)->Release(); }
    // A short message packed status | data1 << 8 | data2 << 16.
    HRESULT STDMETHODCALLTYPE SendMsg(ULONG message, ULONG) override
    {
        if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
        ULONG length = MessageLength(BYTE(message));
        // A system-exclusive message doesn't fit in a packed ULONG; it goes through SendBuffer.
        if (length == 0 || BYTE(message) == 0xF0) return E_INVALIDARG;
        MidiOutHold hold(m_mgr);
        PutMsg(message, length);
        return S_OK;
    }
    // Sends the bytes as they are, with no check of message boundaries, and returns how many were
    // written: all of them, or 0 for a null pointer or too high an interrupt level. The output
    // lock is held for the whole buffer, so other senders spin until the last byte is out.
    ULONG STDMETHODCALLTYPE SendBuffer(const BYTE* bytes, ULONG count) override
    {
        if (bytes == nullptr || KeGetCurrentIrql() > DISPATCH_LEVEL) return 0;
        MidiOutHold hold(m_mgr);
        for (ULONG i = 0; i < count; ++i) m_mgr->WriteReg(TVC_REG_MIDI, bytes[i]);
        return count;
    }
    HRESULT STDMETHODCALLTYPE Reset() override
    {
        if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
        // All notes off on every channel.
        MidiOutHold hold(m_mgr);
        // Controller 123 is the MIDI standard's all notes off. For channel 2 the packed value is
        // 0x7BB2, sent as B2 7B 00. The 48 bytes for the 16 channels go out under one hold.
        for (ULONG channel = 0; channel < 16; ++channel) PutMsg(0xB0 | channel | (123 << 8), 3);
        return S_OK;
    }

private:
    void PutMsg(ULONG message, ULONG length)
    {
        // Sends the lowest byte first, so the status leads: 0x403C90 goes out as 90 3C 40.
        for (ULONG i = 0; i < length; ++i) m_mgr->WriteReg(TVC_REG_MIDI, (message >> (8 * i)) & 0xFF);
    }

    CHwMgr* m_mgr;
};

// A structured MIDI input client: the bytes received rebuilt into whole
// messages, each told to the caller with its time since Start (from the
// card's sample counter); system-exclusive messages are gathered into the
// caller's queued buffers, cut at their ends, and dropped while none is
// queued. Real-time bytes inside one are told at once.
class CMidiInStructured : public IhaMidiInStructuredClient, public CMidiInSink {
public:
    CMidiInStructured(CHwMgr* mgr, HAMIDIINSTRUCTUREDCALLBACK callback) : m_mgr(mgr), m_callback(callback)
    {
        static_cast<IhaAudioHwMgr*>(mgr)->AddRef();
    }
    ~CMidiInStructured() override
    {
        // The order matters. Detaching first means no later interrupt can find this client; Reset
        // then gives the caller its queued buffers back, and its callbacks still read the
        // manager's clock, so the manager's reference goes last.
        m_mgr->DetachMidiIn(this);
        Reset();
        static_cast<IhaAudioHwMgr*>(m_mgr)->Release();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(iid == IID_ITvUnknown || iid == IID_IhaMidiInStructuredClient
                          ? static_cast<IhaMidiInStructuredClient*>(this)
                          : nullptr,
                      out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    HRESULT STDMETHODCALLTYPE Start() override
    {
        KIRQL old;
        KeAcquireSpinLock(&m_lock, &old);
        // Forgets any half-built message and the running status, so the first bytes after a Start
        // are not read as the rest of something older. Buffers already queued stay queued.
        m_state = kIdle;
        m_running = 0;
        m_message = 0;
        m_expected = 0;
        m_start = m_mgr->Now();
        m_started = true;
        KeReleaseSpinLock(&m_lock, old);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        KIRQL old;
        KeAcquireSpinLock(&m_lock, &old);
        const bool was = m_started;
        m_started = false;
        // A head buffer that has bytes in it is handed back as partial; empty buffers stay queued
        // for the next Start. A Stop when not started finds was false and tells nothing.
        stHaMidiBufferTag* partial = was && m_head != nullptr && m_head->Used > 0 ? TakeHeadLocked() : nullptr;
        KeReleaseSpinLock(&m_lock, old);
        // Told after the lock is released, so the callback may call AddBuffer, which takes the
        // same lock.
        if (partial != nullptr) Tell(HAMIDIIN_BUFFERPARTIAL, 0, partial);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override
    {
        // Stop comes first so that no byte can enter a buffer while the queue is emptied, and so
        // that a half-filled buffer comes back as partial. The loop then returns the others one at
        // a time in the order they were queued, dropping the lock around each callback.
        Stop();
        for (;;) {
            KIRQL old;
            KeAcquireSpinLock(&m_lock, &old);
            stHaMidiBufferTag* b = m_head != nullptr ? TakeHeadLocked() : nullptr;
            KeReleaseSpinLock(&m_lock, old);
            if (b == nullptr) return S_OK;
            Tell(HAMIDIIN_BUFFERDONE, 0, b);
        }
    }
    HRESULT STDMETHODCALLTYPE AddBuffer(stHaMidiBufferTag* buffer) override
    {
        if (buffer == nullptr || buffer->Data == nullptr || buffer->Capacity == 0) return E_INVALIDARG;
        KIRQL old;
        KeAcquireSpinLock(&m_lock, &old);
        bool queued = false;
        // Queuing a buffer twice would reset its Next and cut the list or loop it, so the whole
        // queue is searched. The queue links the caller's own structures, which must therefore
        // stay valid until the callback gives them back.
        for (stHaMidiBufferTag* b = m_head; b != nullptr && !queued; b = b->Next) queued = b == buffer;
        if (!queued) {
            buffer->Next = nullptr;
            buffer->Used = 0;
            if (m_tail != nullptr)
                m_tail->Next = buffer;
            else
                m_head = buffer;
            m_tail = buffer;
        }
        KeReleaseSpinLock(&m_lock, old);
        return queued ? E_INVALIDARG : S_OK;  // a queued buffer cannot be queued again
    }
    void STDMETHODCALLTYPE SetUserData(PVOID data) override { m_user = data; }
    PVOID STDMETHODCALLTYPE GetUserData() override { return m_user; }

    void Receive(const BYTE* bytes, ULONG count) override
    {
        // The lock is taken for one byte at a time: the parser fills e under it, and the events
        // are told after it is released. A callback can thus call back into this client, and a
        // Stop takes effect between two bytes.
        for (ULONG i = 0; i < count; ++i) {
            // Two events are the most one byte gives: a status such as 0xF6 inside a
            // system-exclusive message ends the buffer and is then a whole message itself.
            Event e[2];
            ULONG n = 0;
            KIRQL old;
            KeAcquireSpinLock(&m_lock, &old);
            if (m_started) n = ProcessLocked(bytes[i], e);
            KeReleaseSpinLock(&m_lock, old);
            for (ULONG k = 0; k < n; ++k) Tell(e[k].kind, e[k].data, e[k].buffer);
        }
    }

private:
    // kFirst and kSecond wait for a message's first and second data byte. kStopped is just the
    // state before the first Start; after a Stop it is m_started that keeps bytes from the parser.
    enum : BYTE { kStopped, kIdle, kFirst, kSecond, kSysEx };
    struct Event {
        ULONG kind, data;
        stHaMidiBufferTag* buffer;
    };
    // Data bytes of a channel message by its type, 0x8n to 0xEn.
    static BYTE DataBytes(BYTE status) { return (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2; }

    // The caller holds m_lock and has checked that the queue is not empty. The buffer leaves with
    // Next cleared, and m_tail goes null with m_head so that AddBuffer starts a new list.
    stHaMidiBufferTag* TakeHeadLocked()
    {
        stHaMidiBufferTag* b = m_head;
        m_head = b->Next;
        if (m_head == nullptr) m_tail = nullptr;
        b->Next = nullptr;
        return b;
    }
    void Tell(ULONG kind, ULONG data, stHaMidiBufferTag* buffer)
    {
        if (m_callback == nullptr) return;
        // The sample counter runs at the card's rate, and TVC_RATE / 1000 is the number of samples
        // in a millisecond. At 48 samples a millisecond, 4800 samples after Start give 100. The
        // time is read when the event is told, not when the byte reached the card.
        const ULONG ms = ULONG((m_mgr->Now() - m_start) / (TVC_RATE / 1000));
        m_callback(this, kind, data, buffer, ms);
    }
    // One byte through the parser; the events it gives (at most two).
    ULONG ProcessLocked(BYTE b, Event* e)
    {
        // Called with m_lock held. The first pass may merely close what was open, and the second
        // then treats the same byte as the start of a message.
        ULONG n = 0;
        for (int pass = 0; pass < 2; ++pass) {  // a status byte may end one message and start the next
            switch (m_state) {
            case kStopped:
                return n;
            case kIdle:
                if (b == 0xF0) {
                    m_state = kSysEx;
                    // The opening 0xF0 goes through the same path as the bytes after it, so it is
                    // stored as the first byte of the buffer.
                    return n + SysExLocked(b, e + n);
                }
                if (b >= 0xF1) {
                    m_message = b;
                    // The count of data bytes still due: 0xF1 and 0xF3 have one, 0xF2 has two, and
                    // the rest none, so CompleteLocked tells those at once.
                    m_expected = b == 0xF1 || b == 0xF3 ? 1 : b == 0xF2 ? 2 : 0;
                } else if (b >= 0x80) {
                    m_message = b;
                    m_running = b;
                    m_expected = DataBytes(b);
                } else {
                    // Running status: a data byte with no status before it reuses the last channel
                    // status. After 90 3C 40, the bytes 3E 40 give a second message, 0x403E90.
                    // With no earlier channel status the byte is ignored.
                    if (m_running == 0 || m_running >= 0xF0) return n;  // a stray data byte
                    m_message = m_running;
                    m_expected = DataBytes(m_running);
                    // Set before DataLocked, which picks the byte's place in the message by this
                    // state.
                    m_state = kFirst;
                    return n + DataLocked(b, e + n);
                }
                // Set before CompleteLocked, which puts the state back to idle when no data byte
                // is due; the other order would leave the parser waiting for one.
                m_state = kFirst;
                return n + CompleteLocked(e + n);
            case kFirst:
            case kSecond:
                if (b < 0x80) return n + DataLocked(b, e + n);
                // A status byte here drops the unfinished message without an event. In 90 3C 80
                // the 0x80 goes round again from idle and opens a new message.
                m_state = kIdle;
                continue;
            case kSysEx: {
                ULONG k = SysExLocked(b, e + n);
                n += k;
                // Three cases are done with the byte: the message goes on, 0xF7 closed it, or it
                // was data. Otherwise SysExLocked has set the state to idle without storing the
                // byte, and the next pass reads it as a new status.
                if (m_state == kSysEx || b == 0xF7 || b < 0x80) return n;
                continue;  // the status byte that ended it starts the next message
            }
            }
        }
        return n;
    }
    ULONG DataLocked(BYTE b, Event* e)
    {
        // The first data byte goes to bits 8 to 15 and the second to bits 16 to 23, the packing
        // SendMsg takes. E1 00 40 becomes 0x4000E1.
        m_message |= ULONG(b) << (m_state == kFirst ? 8 : 16);
        if (m_expected > 0) --m_expected;
        m_state = kSecond;
        return CompleteLocked(e);
    }
    ULONG CompleteLocked(Event* e)
    {
        // Reached after a status byte and after each data byte, and gives no event while data is
        // still due. Going back to idle leaves m_running alone, which is what lets the next
        // message omit its status.
        if (m_expected != 0) return 0;
        m_state = kIdle;
        *e = {HAMIDIIN_SHORT, m_message, nullptr};
        return 1;
    }
    // A byte inside a system-exclusive message: stored in the head buffer,
    // which completes on 0xF7, when full, or on another status byte (not
    // stored; the state goes back to idle for it).
    ULONG SysExLocked(BYTE b, Event* e)
    {
        if (b >= 0xFA) {
            *e = {HAMIDIIN_SHORT, b, nullptr};
            return 1;
        }
        const bool status = b >= 0x80 && b != 0xF0 && b != 0xF7;
        // With no buffer queued the bytes are lost, but the end of the message is still followed,
        // so the parser returns to idle at the right byte. A buffer queued in mid-message takes
        // the bytes from there on.
        if (m_head == nullptr) {
            if (b >= 0x80 && b != 0xF0) m_state = kIdle;
            return 0;
        }
        // There is room for this byte: AddBuffer refuses a capacity of 0, and a buffer is taken
        // off the queue as soon as it fills.
        if (!status) m_head->Data[m_head->Used++] = b;
        // With a capacity of 4, the message F0 7E 00 06 01 F7 completes the first buffer at 06,
        // and 01 F7 go into the next one queued.
        if (status || b == 0xF7 || (b < 0x80 && m_head->Used >= m_head->Capacity) ||
            (b == 0xF0 && m_head->Used >= m_head->Capacity)) {
            // A full buffer leaves the state at kSysEx, so the message goes on in the next buffer;
            // just a closing byte or another status ends it.
            if (status || b == 0xF7) m_state = kIdle;
            *e = {HAMIDIIN_BUFFERDONE, 0, TakeHeadLocked()};
            return 1;
        }
        return 0;
    }

    CHwMgr* m_mgr;
    HAMIDIINSTRUCTUREDCALLBACK m_callback;
    PVOID m_user = nullptr;
    // Guards the parser's state and the buffer queue. It is never held while the callback runs.
    KSPIN_LOCK m_lock = 0;
    bool m_started = false;
    BYTE m_state = kStopped;
    BYTE m_running = 0;
    BYTE m_expected = 0;
    ULONG m_message = 0;
    // The card's sample count at the last Start, from which Tell measures its times.
    ULONGLONG m_start = 0;
    // The queue of the caller's buffers, linked through Next and filled at the head. m_tail is
    // null exactly when m_head is.
    stHaMidiBufferTag* m_head = nullptr;
    stHaMidiBufferTag* m_tail = nullptr;
};

// One class serves both directions, and m_input, fixed at creation, decides which. QueryInterface
// shows the face of that direction alone, and the create methods of the other direction return
// E_FAIL.
class CMidiDevice : public IhaMidiOutDevice, public IhaMidiInDevice, public CRefCounted {
public:
    CMidiDevice(CHwMgr* mgr, bool input) : m_mgr(mgr), m_input(input) { static_cast<IhaAudioHwMgr*>(mgr)->AddRef(); }
    ~CMidiDevice() override { static_cast<IhaAudioHwMgr*>(m_mgr)->Release(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        void* face = nullptr;
        if (m_input && (iid == IID_ITvUnknown || iid == IID_IhaMidiInDevice))
            face = static_cast<IhaMidiInDevice*>(this);
        else if (!m_input && (iid == IID_ITvUnknown || iid == IID_IhaMidiOutDevice))
            face = static_cast<IhaMidiOutDevice*>(this);
        return Answer(face, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    HRESULT STDMETHODCALLTYPE GetDeviceCaps(HAMIDIDEVCAPS* caps) override
    {
        if (caps == nullptr) return E_INVALIDARG;
        *caps = Caps();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateClient(PVOID, IhaMidiOutClient** client) override
    {
        if (client == nullptr) return E_INVALIDARG;
        *client = m_input ? nullptr : new CMidiOutClient(m_mgr);
        // A null client has two causes here, and m_input tells them apart: an input device has no
        // output clients, while on an output device the allocation failed.
        return *client == nullptr ? (m_input ? E_FAIL : E_OUTOFMEMORY) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateRawClient(HAMIDIINCALLBACK callback, IhaMidiInRawClient** client) override
    {
        if (client == nullptr) return E_INVALIDARG;
        *client = nullptr;
        if (!m_input) return E_FAIL;
        auto* c = new CMidiInClient(m_mgr, callback);
        if (c == nullptr) return E_OUTOFMEMORY;
        // A constructor can't return an error, so the client is asked whether it is usable before
        // it is attached and starts to be handed bytes.
        if (!c->Ready()) {
            c->Release();
            return E_OUTOFMEMORY;
        }
        // Attached last, since interrupts may deliver bytes from this moment. If the place is
        // taken, Release destroys the new client and leaves the attached one where it is.
        if (!m_mgr->AttachMidiIn(c)) {
            c->Release();
            return E_FAIL;  // one client at a time
        }
        *client = c;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateStructuredClient(HAMIDIINSTRUCTUREDCALLBACK callback,
                                                     IhaMidiInStructuredClient** client) override
    {
        if (client == nullptr) return E_INVALIDARG;
        *client = nullptr;
        if (!m_input) return E_FAIL;
        auto* c = new CMidiInStructured(m_mgr, callback);
        if (c == nullptr) return E_OUTOFMEMORY;
        // Raw and structured clients share the manager's one input place, so an attached client of
        // either kind keeps out the other kind too.
        if (!m_mgr->AttachMidiIn(c)) {
            c->Release();
            return E_FAIL;  // one client at a time
        }
        *client = static_cast<IhaMidiInStructuredClient*>(c);
        return S_OK;
    }

private:
    CHwMgr* m_mgr;
    bool m_input;
};

// The card's synthesizer: its engine plays the instruments of the bank
// manager whose per-device interface it is handed (hwwavetable.cpp).
class CSynthDevice : public IhaMidiOutDevice, public IhaMidiOutDeviceWTExtensions, public CRefCounted {
public:
    // Takes over the caller's reference to the engine without adding one; the destructor gives it
    // back.
    CSynthDevice(CHwMgr* mgr, CWavetable* engine) : m_mgr(mgr), m_engine(engine)
    {
        static_cast<IhaAudioHwMgr*>(mgr)->AddRef();
    }
    ~CSynthDevice() override
    {
        // The bank manager's interface is let go explicitly, so it doesn't stay held if something
        // else keeps the engine alive after this device.
        m_engine->SetManagement(nullptr, false);
        m_engine->ReleaseImpl();
        static_cast<IhaAudioHwMgr*>(m_mgr)->Release();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        void* face = nullptr;
        if (iid == IID_ITvUnknown || iid == IID_IhaMidiOutDevice)
            face = static_cast<IhaMidiOutDevice*>(this);
        else if (iid == IID_IhaMidiOutDeviceWTExtensions)
            face = static_cast<IhaMidiOutDeviceWTExtensions*>(this);
        return Answer(face, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    HRESULT STDMETHODCALLTYPE GetDeviceCaps(HAMIDIDEVCAPS* caps) override
    {
        if (caps == nullptr) return E_INVALIDARG;
        *caps = {};
        caps->Instances = 4;
        caps->Technology = HAMIDI_TECH_WAVETABLE;
        caps->Channels = 16;
        caps->Notes = CWavetable::kVoices;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateClient(PVOID, IhaMidiOutClient** client) override
    {
        return m_engine->NewClient(client);
    }
    // Words 0 to 3 stay 0; word 4 is the translator factory, word 5 the
    // audio device the card belongs to.
    HRESULT STDMETHODCALLTYPE GetSynthDeviceInfo(PVOID header) override
    {
        if (header == nullptr) return E_INVALIDARG;
        // The caller must provide room for six pointer-sized words, 48 bytes on a 64-bit system.
        // The factory in word 4 is lent without a reference, so it is good for as long as the
        // engine lives.
        auto* words = static_cast<ULONG_PTR*>(header);
        RtlZeroMemory(words, 6 * sizeof(ULONG_PTR));
        words[4] = reinterpret_cast<ULONG_PTR>(static_cast<IhaInitTransSynthParamsFactory*>(m_engine));
        words[5] = reinterpret_cast<ULONG_PTR>(m_mgr->Device());
        return S_OK;
    }
    // Keeps the per-device interface it is handed (null: lets it go).
    HRESULT STDMETHODCALLTYPE SetPresetSampleMgmt(ITvUnknown* management, ULONG enable, ULONG) override
    {
        return m_engine->SetManagement(management, enable != 0);
    }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetDownloadContext() override { return 0; }

private:
    CHwMgr* m_mgr;
    CWavetable* m_engine;
};

}  // namespace

CMidiInClient::CMidiInClient(CHwMgr* mgr, HAMIDIINCALLBACK callback) : m_mgr(mgr), m_callback(callback)
{
    static_cast<IhaAudioHwMgr*>(mgr)->AddRef();
    // A failed allocation leaves m_ring null, which Receive checks for.
    m_ring = new BYTE[kInBytes];
}

CMidiInClient::~CMidiInClient()
{
    // Must come before the ring is freed: once detached, DeliverMidi can no longer find this
    // client. A delivery under way holds a reference, so the destructor can't run in the middle of
    // Receive.
    m_mgr->DetachMidiIn(this);
    delete[] m_ring;
    static_cast<IhaAudioHwMgr*>(m_mgr)->Release();
}

HRESULT CMidiInClient::QueryInterface(REFIID iid, void** out)
{
    return Answer(
        iid == IID_ITvUnknown || iid == IID_IhaMidiInRawClient ? static_cast<IhaMidiInRawClient*>(this) : nullptr, out);
}

HRESULT CMidiInClient::Read(BYTE* buffer, ULONG length, ULONG* count)
{
    if (buffer == nullptr || count == nullptr) return E_INVALIDARG;
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    ULONG n = 0;
    // Takes the oldest bytes first and doesn't wait: an empty ring gives S_OK with a count of 0.
    // With m_head at 254 and 4 bytes held, it reads places 254, 255, 0 and 1 and leaves m_head at
    // 2.
    while (n < length && m_count > 0) {
        buffer[n++] = m_ring[m_head];
        m_head = (m_head + 1) % kInBytes;
        --m_count;
    }
    KeReleaseSpinLock(&m_lock, old);
    *count = n;
    return S_OK;
}

HRESULT CMidiInClient::Reset()
{
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    // Empties the ring without touching its bytes; the count of lost bytes in m_overrun is kept.
    m_head = m_count = 0;
    KeReleaseSpinLock(&m_lock, old);
    return S_OK;
}

void CMidiInClient::Receive(const BYTE* bytes, ULONG count)
{
    if (!m_started || m_ring == nullptr) return;
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    for (ULONG i = 0; i < count; ++i) {
        if (m_count == kInBytes) {
            ++m_overrun;  // the oldest byte stays; the new one is lost, and counted
            continue;
        }
        // The free place follows the newest byte, wrapping at the end: head 250 with 10 bytes held
        // gives 260 % 256, place 4.
        m_ring[(m_head + m_count) % kInBytes] = bytes[i];
        ++m_count;
    }
    KeReleaseSpinLock(&m_lock, old);
    // Called once for the whole block, after the lock is released, so that the routine may call
    // Read, which takes the same lock.
    if (m_callback != nullptr) m_callback(this, m_user);
}

// Gives the single input place to the first client that asks. The pointer is stored without a
// reference, so a client must call DetachMidiIn before its memory goes, as the destructors here
// do.
bool CHwMgr::AttachMidiIn(CMidiInSink* client)
{
    KIRQL old;
    KeAcquireSpinLock(&m_slotLock, &old);
    bool free = m_midiIn == nullptr;
    if (free) m_midiIn = client;
    KeReleaseSpinLock(&m_slotLock, old);
    return free;
}

void CHwMgr::DetachMidiIn(CMidiInSink* client)
{
    KIRQL old;
    KeAcquireSpinLock(&m_slotLock, &old);
    // The comparison matters because a client that AttachMidiIn refused also detaches in its
    // destructor; without it, that client would push out the one attached.
    if (m_midiIn == client) m_midiIn = nullptr;
    KeReleaseSpinLock(&m_slotLock, old);
}

void CHwMgr::ReceiveMidi()
{
    // The card is read until its ready bit clears, and the bytes go on in blocks of up to 64: 150
    // waiting bytes are delivered as 64, 64 and 22. This happens with no client attached too, so
    // old bytes don't pile up for the next one.
    BYTE bytes[64];
    ULONG count = 0;
    for (;;) {
        ULONG value = ReadReg(TVC_REG_MIDI);
        if (!(value & TVC_MIDI_IN_READY)) break;
        bytes[count++] = BYTE(value);
        if (count == sizeof(bytes)) {
            DeliverMidi(bytes, count);
            count = 0;
        }
    }
    if (count > 0) DeliverMidi(bytes, count);
}

void CHwMgr::DeliverMidi(const BYTE* bytes, ULONG count)
{
    KIRQL old;
    KeAcquireSpinLock(&m_slotLock, &old);
    // The reference is taken under the lock that DetachMidiIn needs, so the client can't go
    // between being found and being held. The lock is then dropped before Receive, which calls
    // client code.
    CMidiInSink* client = m_midiIn != nullptr && m_midiIn->TryAddRef() ? m_midiIn : nullptr;
    KeReleaseSpinLock(&m_slotLock, old);
    if (client == nullptr) return;  // nobody listens: the bytes are dropped
    client->Receive(bytes, count);
    // This may be the last reference. The destructor then runs here and takes m_slotLock in
    // DetachMidiIn, so the lock must not be held at this point.
    client->ReleaseImpl();
}

void CHwMgr::HoldMidiOut(KIRQL* old)
{
    // The count covers the holder and those waiting. A result above 1 means another call is under
    // way, so the hook runs before this thread starts to spin. The hook and its context are copied
    // under m_slotLock and called without it.
    if (InterlockedIncrement(&m_midiOutCalls) > 1) {
        KIRQL level;
        KeAcquireSpinLock(&m_slotLock, &level);
        const TVHWSIMWAITHOOK hook = m_midiOutWaitHook;
        void* const context = m_midiOutWaitContext;
        KeReleaseSpinLock(&m_slotLock, level);
        if (hook != nullptr) hook(context);
    }
    KeAcquireSpinLock(&m_midiOutLock, old);
}

void CHwMgr::LetMidiOutGo(KIRQL old)
{
    // The lock goes before the count drops, so a caller that arrives while the lock is held sees a
    // count above 1. In the other order it could count itself as first, skip the hook and still
    // have to wait.
    KeReleaseSpinLock(&m_midiOutLock, old);
    InterlockedDecrement(&m_midiOutCalls);
}

HRESULT CHwMgr::SetMidiOutWaitHook(TVHWSIMWAITHOOK hook, void* context)
{
    return SetWaitHook(&m_midiOutWaitHook, &m_midiOutWaitContext, hook, context);
}

HRESULT NewMidiDevice(CHwMgr* mgr, bool input, REFIID iid, void** out)
{
    auto* device = new CMidiDevice(mgr, input);
    if (device == nullptr) return E_OUTOFMEMORY;
    // QueryInterface adds the caller's reference and the Release below drops the one from
    // creation. If the interface is refused, that Release destroys the device and out holds
    // nothing to free.
    HRESULT hr = device->QueryInterface(iid, out);
    static_cast<IhaMidiOutDevice*>(device)->Release();
    return hr;
}

HRESULT NewSynthDevice(CHwMgr* mgr, REFIID iid, void** out)
{
    CWavetable* engine = CWavetable::Create(mgr);
    if (engine == nullptr) return E_OUTOFMEMORY;
    auto* device = new CSynthDevice(mgr, engine);
    if (device == nullptr) {
        // Until a device exists the engine's reference belongs to this function, so it is given
        // back here; afterwards the device's destructor does that, also when QueryInterface below
        // fails.
        engine->ReleaseImpl();
        return E_OUTOFMEMORY;
    }
    HRESULT hr = device->QueryInterface(iid, out);
    static_cast<IhaMidiOutDevice*>(device)->Release();
    return hr;
}
