// The MIDI automation input device and its two clients: the engine's input
// endpoint hands them packed messages; the raw client queues each complete
// message's bytes for the miniport to read, the structured client rebuilds
// time-stamped messages and gathers system-exclusive bytes into the
// miniport's buffers. The engine's events come on the engine's thread at
// DISPATCH_LEVEL while the miniport reads the ring or adds and takes back
// buffers on its own: a spin lock of each client guards its ring or its
// queue (and its endpoint, midiauto.h), and the miniport's callback runs
// outside it (it may add buffers).
#include <string.h>

#include "midiauto.h"

void (*g_midiInQueueHook)() = nullptr;

namespace {

using SpinHold = MidiAutoSpinHold;

// What both input clients share: the advise for input and the engine's
// MIDI events.
template <class Face>
class CasMidiAutomationInputClient : public CasMidiAutomationClient<Face> {
public:
    // The endpoint's sink: MIDI (2) is taken; endpoint-gone (3) drops the
    // endpoint. The context is not needed: the sink is the client.
    HRESULT STDMETHODCALLTYPE OnEngineEvent(ULONG event, ULONG message, PVOID) override
    {
        if (event == MIDIAUTO_ENDPOINT_GONE)
            this->Drop();
        else if (event == MIDIAUTO_ENDPOINT_MIDI)
            Take(message);
        return S_OK;
    }

protected:
    CasMidiAutomationInputClient(IasOSSrv* os, IhaMidiEndpoint* endpoint, const GUID& iid)
        : CasMidiAutomationClient<Face>(os, endpoint, iid)
    {}

    HRESULT AdviseInput() { return this->Advise(true, this, this); }
    virtual void Take(ULONG message) = 0;
};

class CasMidiAutomationInputRawClient final : public CasMidiAutomationInputClient<IhaMidiInRawClient> {
public:
    CasMidiAutomationInputRawClient(IasOSSrv* os, IhaMidiEndpoint* endpoint, HAMIDIINCALLBACK callback)
        : CasMidiAutomationInputClient(os, endpoint, IID_IhaMidiInRawClient),
          m_callback(callback)
    {}
    ~CasMidiAutomationInputRawClient() override { Stop(); }

    bool Ready() const { return m_ring.m_Buffer != nullptr && m_parser.m_Buffer != nullptr && HasLock(); }

    HRESULT STDMETHODCALLTYPE Start() override { return AdviseInput(); }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        Unadvise();
        if (m_lock != nullptr) {
            SpinHold hold(m_os, m_lock);
            m_ring.Reset();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override { return Stop(); }
    HRESULT STDMETHODCALLTYPE Read(BYTE* buffer, ULONG length, ULONG* count) override
    {
        if (count != nullptr) *count = 0;
        SpinHold hold(m_os, m_lock);
        if (m_ring.m_Count == 0) return E_FAIL;
        if (buffer == nullptr || count == nullptr) return E_POINTER;
        ULONG taken = 0;
        while (taken < length && m_ring.GetQueue(&buffer[taken]) != QueueClass::QueueEmpty) ++taken;
        *count = taken;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE IsEmpty() override { return 1; }

private:
    // Queues the first complete message of the event, status and data. The
    // ring holds whole messages only: to make room for one, the oldest
    // whole messages leave it (the byte queue itself would overwrite its
    // oldest byte, and a read would then start inside a message). So the
    // miniport's reads start at a status byte, unless its previous read
    // stopped inside a message. A system-exclusive message longer than
    // the ring cannot be held whole and is not queued.
    void Take(ULONG message) override
    {
        const UCHAR status = m_parser.Parse(message);
        ULONG queued = 0;
        if (status == 0xF0) {
            // The parser's ring kept the last bytes of a longer message,
            // its opening 0xF0 overwritten.
            queued = m_parser.m_Count;
            if (queued == 0 || m_parser.m_Buffer[(m_parser.m_ReadIndex + 1) & m_parser.m_Mask] != 0xF0) return;
        } else if (status != 0) {
            queued = 1 + MidiAutoDataBytes(status);
        } else {
            return;
        }
        m_os->AcquireSpinLock(m_lock);
        while (m_ring.m_Count != 0 && ULONG(m_ring.m_Mask) + 1 - m_ring.m_Count < queued) DropOldestMessage();
        if (status == 0xF0) {
            unsigned char byte = 0;
            while (m_parser.GetQueue(&byte) != QueueClass::QueueEmpty) m_ring.PutQueue(byte);
        } else {
            m_ring.PutQueue(UCHAR(status | UCHAR(m_parser.m_Channel)));
            m_ring.PutQueue(m_parser.m_Data[0]);
            if (queued == 3) m_ring.PutQueue(m_parser.m_Data[1]);
        }
        m_os->ReleaseSpinLock(m_lock);
        if (m_callback != nullptr) m_callback(this, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(queued)));
    }
    // Takes the oldest message off the ring, under the lock: its status
    // byte and what follows up to the next message's (data bytes, and the
    // 0xF7 that closes a system-exclusive message).
    void DropOldestMessage()
    {
        unsigned char byte = 0;
        if (m_ring.GetQueue(&byte) == QueueClass::QueueEmpty) return;
        while (m_ring.m_Count != 0) {
            const UCHAR next = m_ring.m_Buffer[(m_ring.m_ReadIndex + 1) & m_ring.m_Mask];
            if (next >= 0x80 && next != 0xF7) return;
            m_ring.GetQueue(&byte);
        }
    }

    QueueClass m_ring;
    MIDIParser m_parser;
    HAMIDIINCALLBACK m_callback;
};

class CasMidiAutomationInputStructuredClient final : public CasMidiAutomationInputClient<IhaMidiInStructuredClient> {
public:
    CasMidiAutomationInputStructuredClient(IasOSSrv* os, IhaMidiEndpoint* endpoint, HAMIDIINSTRUCTUREDCALLBACK callback)
        : CasMidiAutomationInputClient(os, endpoint, IID_IhaMidiInStructuredClient),
          m_callback(callback)
    {}
    ~CasMidiAutomationInputStructuredClient() override { Reset(); }

    HRESULT STDMETHODCALLTYPE Start() override
    {
        if (!HasLock()) return E_FAIL;
        m_state = kIdle;
        m_running = 0;
        m_message = 0;
        m_expected = 0;
        m_start = m_os->GetSystemTime();
        return AdviseInput();
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        if (Unadvise()) HandBack(HAMIDIIN_BUFFERPARTIAL, kIfUsed);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override
    {
        Stop();
        if (m_lock == nullptr) return S_OK;
        while (HandBack(HAMIDIIN_BUFFERDONE, kAlways)) {}
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddBuffer(stHaMidiBufferTag* buffer) override
    {
        if (buffer == nullptr) return E_POINTER;
        buffer->Next = nullptr;
        buffer->Used = 0;
        SpinHold hold(m_os, m_lock);
        stHaMidiBufferTag* const tail = m_tail;
        if (g_midiInQueueHook != nullptr) g_midiInQueueHook();
        if (tail != nullptr)
            tail->Next = buffer;
        else
            m_head = buffer;
        m_tail = buffer;
        return S_OK;
    }

private:
    enum : UCHAR { kStopped = 0, kIdle = 1, kFirstData = 2, kSecondData = 3, kSysEx = 4 };

    // Every byte of the event, lowest first, up to the end of the first
    // complete message.
    void Take(ULONG message) override
    {
        for (int i = 0; i < 4; ++i) {
            if (ProcessByte(UCHAR(message >> (8 * i)))) break;
        }
    }

    ULONG Elapsed() { return m_os->GetSystemTime() - m_start; }
    void Notify(ULONG kind, ULONG data, stHaMidiBufferTag* buffer)
    {
        if (m_callback != nullptr) m_callback(this, kind, data, buffer, Elapsed());
    }
    // Which head buffer HandBack takes: any, one holding bytes, a full one.
    enum Which : UCHAR { kAlways, kIfUsed, kIfFull };

    // Takes the head buffer off the queue, under the lock; null when it is
    // not to be taken.
    stHaMidiBufferTag* Unlink(Which which)
    {
        stHaMidiBufferTag* const buffer = m_head;
        if (buffer == nullptr) return nullptr;
        if (which == kIfUsed && buffer->Used == 0) return nullptr;
        if (which == kIfFull && buffer->Used < buffer->Capacity) return nullptr;
        stHaMidiBufferTag* const next = buffer->Next;
        if (g_midiInQueueHook != nullptr) g_midiInQueueHook();
        m_head = next;
        if (next == nullptr) m_tail = nullptr;
        buffer->Next = nullptr;
        return buffer;
    }
    // Hands the head buffer back to the miniport (outside the lock: its
    // callback may add buffers); true when one went.
    bool HandBack(ULONG kind, Which which)
    {
        stHaMidiBufferTag* buffer;
        {
            SpinHold hold(m_os, m_lock);
            buffer = Unlink(which);
        }
        if (buffer == nullptr) return false;
        Notify(kind, 0, buffer);
        return true;
    }
    // A short message is complete when no data byte is expected; true then.
    bool Check()
    {
        if (m_expected != 0) return false;
        Notify(HAMIDIIN_SHORT, m_message, nullptr);
        m_state = kIdle;
        return true;
    }
    // Stores a system-exclusive byte; a buffer goes back when full, and
    // none is written past its capacity.
    void Store(UCHAR b)
    {
        while (HandBack(HAMIDIIN_BUFFERDONE, kIfFull)) {}
        stHaMidiBufferTag* done = nullptr;
        {
            SpinHold hold(m_os, m_lock);
            if (m_head == nullptr) return;
            m_head->Data[m_head->Used++] = b;
            if (b == 0xF7 || m_head->Used >= m_head->Capacity) done = Unlink(kAlways);
        }
        if (done != nullptr) Notify(HAMIDIIN_BUFFERDONE, 0, done);
    }

    // One byte through the parser; true when it completed a message.
    bool ProcessByte(UCHAR b)
    {
        switch (m_state) {
        case kStopped:
            return false;
        case kIdle:
            if (b == 0xF0) {
                m_running = 0xF0;
                m_state = kSysEx;
                Store(b);
                return false;
            }
            if (b >= 0xF1) {
                m_message = b;
                m_expected = b == 0xF1 || b == 0xF3 ? 1 : b == 0xF2 ? 2 : 0;
                m_state = kFirstData;
                return Check();
            }
            if (b >= 0x80) {
                m_message = b;
                m_running = b;
                m_expected = UCHAR(MidiAutoDataBytes(b));
                m_state = kFirstData;
                return Check();
            }
            // A data byte under running status; none after Start or a
            // system-exclusive message.
            if (m_running < 0x80 || m_running >= 0xF0) return false;
            m_message = m_running;
            m_expected = UCHAR(MidiAutoDataBytes(m_running));
            m_state = kFirstData;
            return ProcessByte(b);
        case kFirstData:
        case kSecondData:
            if (b >= 0xF8) {
                // Real-time bytes may come between a message's bytes.
                Notify(HAMIDIIN_SHORT, b, nullptr);
                return false;
            }
            if (b >= 0x80) {
                m_state = kIdle;
                return ProcessByte(b);
            }
            m_message |= ULONG(b) << (m_state == kFirstData ? 8 : 16);
            --m_expected;
            m_state = kSecondData;
            return Check();
        default:
            return SysExByte(b);
        }
    }

    bool SysExByte(UCHAR b)
    {
        if (b >= 0xF8) {
            // Real-time bytes are reported at once; the message goes on.
            Notify(HAMIDIIN_SHORT, b, nullptr);
            return false;
        }
        if (b < 0x80) {
            Store(b);
            return false;
        }
        if (b == 0xF7) {
            Store(b);
            m_state = kIdle;
            return true;
        }
        // Any other status ends the message unstored and starts the next.
        HandBack(HAMIDIIN_BUFFERDONE, kIfUsed);
        m_state = kIdle;
        return ProcessByte(b);
    }

    HAMIDIINSTRUCTUREDCALLBACK m_callback;
    UCHAR m_state = kStopped;
    UCHAR m_running = 0;
    ULONG m_message = 0;
    UCHAR m_expected = 0;
    ULONG m_start = 0;
    stHaMidiBufferTag* m_head = nullptr;
    stHaMidiBufferTag* m_tail = nullptr;
};

}  // namespace

HRESULT STDMETHODCALLTYPE CasMidiAutomationInputDevice::GetDeviceCaps(HAMIDIDEVCAPS* caps) { return PrepareCaps(caps); }

HRESULT STDMETHODCALLTYPE CasMidiAutomationInputDevice::CreateRawClient(HAMIDIINCALLBACK callback,
                                                                        IhaMidiInRawClient** client)
{
    if (client == nullptr) return E_POINTER;
    *client = nullptr;
    if (m_os == nullptr) return E_FAIL;
    IhaMidiEndpoint* const endpoint = HoldEndpoint();
    auto* made = new CasMidiAutomationInputRawClient(m_os, endpoint, callback);
    if (endpoint != nullptr) endpoint->Release();
    if (made == nullptr) return E_OUTOFMEMORY;
    made->AddRef();
    if (!made->Ready()) {
        made->Release();
        return E_OUTOFMEMORY;
    }
    *client = made;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CasMidiAutomationInputDevice::CreateStructuredClient(HAMIDIINSTRUCTUREDCALLBACK callback,
                                                                               IhaMidiInStructuredClient** client)
{
    if (client == nullptr) return E_POINTER;
    *client = nullptr;
    if (m_os == nullptr) return E_FAIL;
    IhaMidiEndpoint* const endpoint = HoldEndpoint();
    auto* made = new CasMidiAutomationInputStructuredClient(m_os, endpoint, callback);
    if (endpoint != nullptr) endpoint->Release();
    if (made == nullptr) return E_OUTOFMEMORY;
    made->AddRef();
    if (!made->HasLock()) {
        made->Release();
        return E_OUTOFMEMORY;
    }
    *client = made;
    return S_OK;
}
