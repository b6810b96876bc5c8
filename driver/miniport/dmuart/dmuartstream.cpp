// A stream of the DirectMusic external MIDI miniport: render streams queue
// kernel events and write them to the MIDI-out client, retrying what it
// does not take 1 ms later; capture streams turn received bytes into events
// stamped with the time of the first byte of their batch.
#include "dmuartobj.h"

#include "portbase.h"

namespace {

// Hands a chain back to whoever owns it now.
void GiveBack(IMXF* owner, PDMUS_KERNEL_EVENT chain)
{
    // The whole chain passes in one PutMessage call, so the caller must not follow its links
    // afterwards. A null chain or a null owner makes this a no-op, which lets callers pass an
    // empty result unchecked.
    if (chain != nullptr && owner != nullptr) owner->PutMessage(chain);
}

}  // namespace

NTSTATUS STDMETHODCALLTYPE CMiniportDmUartStreamQ7X::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    // IUnknown and IMXF are both answered with the IMXF base, so the two ids yield one and the
    // same pointer.
    return PcAnswerQuery(static_cast<IMXF*>(this), IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMXF), out);
}

// Takes its references one at a time and, on failure, returns without undoing them: the destructor
// releases whatever was set. It must therefore run before any other method, and a stream whose
// Init failed may only be destroyed.
NTSTATUS CMiniportDmUartStreamQ7X::Init(CMiniportDmUartQ7X* miniport, DMUS_STREAM_TYPE type, IAllocatorMXF* allocator,
                                        IMasterClock* clock)
{
    m_miniport = miniport;
    // Referenced before the first failure return, because the destructor releases the miniport
    // whenever the pointer is set.
    static_cast<IMiniportDMus*>(m_miniport)->AddRef();
    if (allocator == nullptr) return STATUS_INVALID_PARAMETER;
    m_allocator = allocator;
    m_allocator->AddRef();
    // With no sink connected, captured events go straight back to the allocator. The sink pointer
    // is borrowed and never released, and its being equal to the allocator is how ConnectOutput
    // knows that the place is free.
    m_sink = m_allocator;
    m_clock = clock;
    if (m_clock != nullptr) m_clock->AddRef();
    m_queue = nullptr;
    KeInitializeSpinLock(&m_queueLock);
    KeInitializeSpinLock(&m_timeLock);
    m_state = KSSTATE_STOP;
    if (type != DMUS_STREAM_MIDI_RENDER && type != DMUS_STREAM_MIDI_CAPTURE) return STATUS_INVALID_DEVICE_REQUEST;
    m_capture = type == DMUS_STREAM_MIDI_CAPTURE;
    // Starts as a failure, so a miniport that has no device for the wanted direction falls through
    // to the refusal below.
    HRESULT hr = E_FAIL;
    if (m_capture && m_miniport->InDevice() != nullptr) {
        hr = m_miniport->InDevice()->CreateRawClient(&CaptureCallback, &m_in);
        // The callback finds its stream through this pointer and ignores a call that comes before
        // it is set.
        if (SUCCEEDED(hr) && m_in != nullptr) m_in->SetUserData(this);
    } else if (!m_capture && m_miniport->OutDevice() != nullptr) {
        hr = m_miniport->OutDevice()->CreateClient(nullptr, &m_out);
        // Only render streams have a timer and a deferred call, so the other methods test m_out
        // before touching either.
        KeInitializeDpc(&m_dpc, TimerDpc, this);
        KeInitializeTimer(&m_timer);
    }
    if (FAILED(hr) || (m_in == nullptr && m_out == nullptr)) {
        m_in = nullptr;
        m_out = nullptr;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return STATUS_SUCCESS;
}

// The timer is stopped before the queue is emptied, and the queue is emptied before the allocator
// that takes its events is released. The miniport goes last, since the clients came from its
// devices.
CMiniportDmUartStreamQ7X::~CMiniportDmUartStreamQ7X()
{
    if (m_out != nullptr) {
        KeCancelTimer(&m_timer);
        KeRemoveQueueDpc(&m_dpc);
    }
    ReturnQueue();
    PcReleaseAndClear(m_in);
    PcReleaseAndClear(m_out);
    PcReleaseAndClear(m_clock);
    PcReleaseAndClear(m_allocator);
    if (m_miniport != nullptr) static_cast<IMiniportDMus*>(m_miniport)->Release();
}

// Unwritten events go back to the allocator.
void CMiniportDmUartStreamQ7X::ReturnQueue()
{
    // This lock form raises to DISPATCH_LEVEL itself and restores the old level, so a stop or the
    // destructor may come here from a lower one. The chain is detached under the lock and handed
    // over after it is released.
    KIRQL old;
    KeAcquireSpinLock(&m_queueLock, &old);
    PDMUS_KERNEL_EVENT chain = m_queue;
    m_queue = nullptr;
    m_offset = 0;
    KeReleaseSpinLock(&m_queueLock, old);
    GiveBack(m_allocator, chain);
}

void CMiniportDmUartStreamQ7X::GetPortParams(const SYNTH_PORTPARAMS* requested, SYNTH_PORTPARAMS* granted) const
{
    *granted = *requested;
    // Only the channel group count stays marked as valid: a request with ValidParams 0x7 comes
    // back with 0x2. The other fields keep the requested values but no longer count.
    granted->ValidParams &= SYNTH_PORTPARAMS_CHANNELGROUPS;
    granted->ChannelGroups = 1;
}

// Asking for the current state does nothing. When the input client refuses to start or stop,
// m_state keeps its old value, so the same request can be made again. A pause keeps the queue and
// m_offset, and a later run goes on from there.
NTSTATUS STDMETHODCALLTYPE CMiniportDmUartStreamQ7X::SetState(KSSTATE state)
{
    if (state == m_state) return STATUS_SUCCESS;
    if (state == KSSTATE_RUN) {
        if (m_in != nullptr && FAILED(m_in->Start())) return STATUS_INVALID_DEVICE_REQUEST;
        if (m_out != nullptr) {
            // Due now: the deferred call writes whatever is queued.
            LARGE_INTEGER due;
            // Zero is an absolute time long past, so the timer expires at once; a relative delay
            // would be negative.
            due.QuadPart = 0;
            KeSetTimer(&m_timer, due, &m_dpc);
        }
    } else if (state == KSSTATE_PAUSE && m_state == KSSTATE_RUN) {
        if (m_in != nullptr) {
            m_in->Reset();
            if (FAILED(m_in->Stop())) return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (m_out != nullptr) {
            m_out->Reset();
            // The timer goes first, since it could otherwise queue the deferred call again after
            // its removal.
            KeCancelTimer(&m_timer);
            KeRemoveQueueDpc(&m_dpc);
            // The removed call would have cleared this flag. Left set, it would make PutMessage
            // wait for a retry that no longer comes.
            m_timerPending = FALSE;
        }
    } else if (state == KSSTATE_STOP && m_out != nullptr) {
        // Only a stop drops what the client has not taken.
        KeCancelTimer(&m_timer);
        KeRemoveQueueDpc(&m_dpc);
        m_timerPending = FALSE;
        ReturnQueue();
    }
    m_state = state;
    return STATUS_SUCCESS;
}

NTSTATUS STDMETHODCALLTYPE CMiniportDmUartStreamQ7X::PutMessage(PDMUS_KERNEL_EVENT chain)
{
    // On a capture stream the call is only a cue to read the input; the chain argument is not
    // looked at.
    if (m_capture) {
        SourceEvtsToPort();
        return STATUS_SUCCESS;
    }
    if (chain != nullptr) {
        KeAcquireSpinLockAtDpcLevel(&m_queueLock);
        PDMUS_KERNEL_EVENT* tail = &m_queue;
        // The offset belongs to the front event, so a chain that becomes the new front must start
        // at its first byte.
        if (*tail == nullptr) m_offset = 0;
        while (*tail != nullptr) tail = &(*tail)->pNextEvt;
        *tail = chain;
        KeReleaseSpinLockFromDpcLevel(&m_queueLock);
    }
    // With a retry armed, the new events just wait in the queue for it; otherwise they are written
    // within this call.
    if (!m_timerPending) ConsumeEvents();
    return STATUS_SUCCESS;
}

VOID NTAPI CMiniportDmUartStreamQ7X::TimerDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    static_cast<CMiniportDmUartStreamQ7X*>(context)->ConsumeEvents();
}

// Writes queued events from the front until the client takes less than it
// is given (or nothing): then a retry is armed 1 ms later and the rest waits.
void CMiniportDmUartStreamQ7X::ConsumeEvents()
{
    PDMUS_KERNEL_EVENT done = nullptr;
    PDMUS_KERNEL_EVENT* doneTail = &done;
    KeAcquireSpinLockAtDpcLevel(&m_queueLock);
    m_timerPending = FALSE;
    while (PDMUS_KERNEL_EVENT event = m_queue) {
        bool written = true;
        if (event->cbEvent != 0) {
            if (m_offset < 0) m_offset = 0;
            LONG left = LONG(event->cbEvent) - m_offset;
            if (left <= 0) left = event->cbEvent;
            if (event->usFlags & DMUS_KEF_PACKAGE_EVENT) {
                // Its events go to the end of the queue, in their order.
                PDMUS_KERNEL_EVENT inner = event->uData.peMsg;
                // Detached first, because the emptied package goes back to the allocator with the
                // written events while its contents are still queued.
                event->uData.peMsg = nullptr;
                event->cbEvent = 0;
                // The walk starts at the package's own link, so a queue of package P (holding X
                // and Y) and then A becomes A, X, Y once P is taken off.
                PDMUS_KERNEL_EVENT* tail = &event->pNextEvt;
                while (*tail != nullptr) tail = &(*tail)->pNextEvt;
                *tail = inner;
            } else {
                const BYTE* bytes =
                    event->cbEvent <= sizeof(event->uData.abData) ? event->uData.abData : event->uData.pbData;
                const ULONG took = m_out->SendBuffer(bytes + m_offset, ULONG(left));
                if (took < ULONG(left)) {
                    // If the client takes 4 bytes of a 10-byte event, the offset becomes 4 and the
                    // retry offers the remaining 6 from there.
                    m_offset += LONG(took);
                    written = false;
                }
            }
        }
        if (!written) {
            m_timerPending = TRUE;
            LARGE_INTEGER due;
            // A negative due time is relative and counts in 100 ns units.
            due.QuadPart = -10000;  // 1 ms
            KeSetTimer(&m_timer, due, &m_dpc);
            break;
        }
        m_queue = event->pNextEvt;
        event->pNextEvt = nullptr;
        *doneTail = event;
        doneTail = &event->pNextEvt;
        m_offset = 0;
    }
    KeReleaseSpinLockFromDpcLevel(&m_queueLock);
    // Called after the lock is released, so the allocator never runs under the queue lock.
    GiveBack(m_allocator, done);
}

NTSTATUS STDMETHODCALLTYPE CMiniportDmUartStreamQ7X::ConnectOutput(IMXF* sink)
{
    // A second sink is refused until the first is disconnected, and render streams take none.
    if (!m_capture || sink == nullptr || m_sink != m_allocator) return STATUS_UNSUCCESSFUL;
    m_sink = sink;
    return STATUS_SUCCESS;
}

NTSTATUS STDMETHODCALLTYPE CMiniportDmUartStreamQ7X::DisconnectOutput(IMXF* sink)
{
    // Null stands for whichever sink is connected; any other pointer must match it.
    if (!m_capture || (sink != nullptr && sink != m_sink)) return STATUS_UNSUCCESSFUL;
    m_sink = m_allocator;
    return STATUS_SUCCESS;
}

// Input arrived: the first byte's time is kept until the batch is read.
void STDMETHODCALLTYPE CMiniportDmUartStreamQ7X::CaptureCallback(IhaMidiInRawClient* client, PVOID arrived)
{
    auto* self = static_cast<CMiniportDmUartStreamQ7X*>(client->GetUserData());
    if (self == nullptr) return;
    if (arrived != nullptr) {
        KIRQL old;
        // The lock form used here does not raise the level itself, so it is done by hand.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeAcquireSpinLockAtDpcLevel(&self->m_timeLock);
        // Zero means that no time is held, so later arrivals keep the first one's time. Without a
        // clock it stays zero, and so do the stamps.
        if (self->m_pendingTime == 0 && self->m_clock != nullptr) self->m_clock->GetTime(&self->m_pendingTime);
        KeReleaseSpinLockFromDpcLevel(&self->m_timeLock);
        KeLowerIrql(old);
    }
    self->m_miniport->NotifyPort();
}

REFERENCE_TIME CMiniportDmUartStreamQ7X::SnapTimeStamp()
{
    KeAcquireSpinLockAtDpcLevel(&m_timeLock);
    m_snappedTime = m_pendingTime;
    // The time is dropped only once the input is drained. Bytes still waiting belong to the same
    // batch and keep it for the next read.
    if (m_in == nullptr || m_in->IsEmpty()) m_pendingTime = 0;
    const REFERENCE_TIME snapped = m_snappedTime;
    KeReleaseSpinLockFromDpcLevel(&m_timeLock);
    return snapped;
}

// Received bytes, four to an event, to the sink. When the allocator runs
// dry the events taken so far go back to it.
NTSTATUS CMiniportDmUartStreamQ7X::SourceEvtsToPort()
{
    if (m_in == nullptr || m_in->IsEmpty()) return STATUS_SUCCESS;
    PDMUS_KERNEL_EVENT chain = nullptr;
    PDMUS_KERNEL_EVENT* tail = &chain;
    while (!m_in->IsEmpty()) {
        PDMUS_KERNEL_EVENT event = nullptr;
        if (!NT_SUCCESS(m_allocator->GetMessage(&event)) || event == nullptr) {
            GiveBack(m_allocator, chain);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        *tail = event;
        tail = &event->pNextEvt;
        ULONG count = 0;
        m_in->Read(event->uData.abData, sizeof(event->uData.abData), &count);
        // A count larger than the buffer is treated as no data.
        event->cbEvent = USHORT(count <= sizeof(event->uData.abData) ? count : 0);
        // Ends the loop when the client reports data but delivers none; the event just added stays
        // in the chain with zero length.
        if (count == 0) break;
    }
    // Taken after the reading loop, since SnapTimeStamp decides by the emptiness of the input
    // whether the batch is over.
    const REFERENCE_TIME time = SnapTimeStamp();
    for (PDMUS_KERNEL_EVENT e = chain; e != nullptr; e = e->pNextEvt) {
        e->ullPresTime100ns = time;
        e->usChannelGroup = 1;
        // Bytes are cut at the buffer size and not at message boundaries, so one event may hold
        // only part of a MIDI message.
        e->usFlags = DMUS_KEF_EVENT_INCOMPLETE;
    }
    GiveBack(m_sink, chain);
    return STATUS_SUCCESS;
}
