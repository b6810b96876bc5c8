// CPciSoundSource: the PCM and AC-3 sources of the scatter/gather stream.
// Lock order: the source lock, then the active list's, then the free
// list's. Items are recycled through the free list and freed only with the
// source.
#include "pcisoundsource.h"

#include "tvnew.h"
#include "waveplatform.h"

// ---- CMapList -----------------------------------------------------------------

CMapListItem* CMapList::NewItem()
{
    auto* item = static_cast<CMapListItem*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CMapListItem), TV_TAG_OBJECT));
    if (item != nullptr) RtlZeroMemory(item, sizeof *item);
    return item;
}

void CMapList::Put(CMapListItem* item)
{
    item->Newer = nullptr;
    item->Older = Newest;
    if (Newest != nullptr)
        Newest->Newer = item;
    else
        Oldest = item;
    Newest = item;
    ++Count;
}

bool CMapList::IsItemInList(const CMapListItem* item) const
{
    for (const CMapListItem* i = Oldest; i != nullptr; i = i->Newer)
        if (i == item) return true;
    return false;
}

bool CMapList::Remove(CMapListItem* item)
{
    if (item == nullptr || !IsItemInList(item)) return false;
    if (item->Older != nullptr)
        item->Older->Newer = item->Newer;
    else
        Oldest = item->Newer;
    if (item->Newer != nullptr)
        item->Newer->Older = item->Older;
    else
        Newest = item->Older;
    item->Older = item->Newer = nullptr;
    --Count;
    return true;
}

CMapListItem* CMapList::TakeOldest()
{
    CMapListItem* item = Oldest;
    if (item != nullptr) Remove(item);
    return item;
}

void CMapList::FreeAll()
{
    while (CMapListItem* item = TakeOldest()) ExFreePool(item);
}

// ---- CPciSoundSource --------------------------------------------------------------

CPciSoundSource::CPciSoundSource(IUnknown* outer, bool ac3) : CSoundSource(outer), m_ac3Source(ac3)
{
    KeInitializeSpinLock(&m_sourceLock);
    KeInitializeTimer(&m_retryTimer);
    KeInitializeDpc(&m_retryDpc, RetryDpc, this);
}

CPciSoundSource::~CPciSoundSource()
{
    HwClose();
    // The hardware stream is gone and starts no notice; one it had already
    // started (on the card's deferred call) ends before the source does.
    while (InterlockedCompareExchange(&m_completing, 0, 0) != 0) KeStallExecutionProcessor(1);
    if (m_portStream != nullptr) m_portStream->Release();
}

NTSTATUS STDMETHODCALLTYPE CPciSoundSource::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    return PcAnswerQuery(static_cast<ISoundSourceParameters*>(this),
                         iid == IID_IUnknown || iid == IID_ISoundSourceParameters, out);
}

NTSTATUS CPciSoundSource::Init(IWaveDevice* device, ULONG pin, BOOLEAN capture, KSDATAFORMAT* format,
                               IPortWavePciStream* portStream, IDmaChannel* master, WAVE_NOTIFICATION_ROUTINE notify,
                               void* context, CSoundEmitterManager*)
{
    m_waveDevice = device;
    device->AddRef();
    m_portStream = portStream;
    portStream->AddRef();
    m_master = master;
    if (master != nullptr) master->AddRef();
    m_pin = pin;
    m_capture = capture;
    m_notify = notify;
    m_context = context;
    TakeInitialFormat(format);
    m_state = KSSTATE_STOP;
    m_running = 0;
    NTSTATUS status = SetFormat(format);
    // A frame of no bytes could never be played or positioned.
    if (NT_SUCCESS(status) && FrameBytes() == 0) status = STATUS_INVALID_DEVICE_REQUEST;
    if (!NT_SUCCESS(status)) {
        m_waveDevice->Release();
        m_waveDevice = nullptr;
        m_portStream->Release();
        m_portStream = nullptr;
        if (m_master != nullptr) m_master->Release();
        m_master = nullptr;
    }
    return status;
}

HRESULT CPciSoundSource::HwSetFormat(HAWAVEFORMAT* format)
{
    if (m_render != nullptr) return m_render->SetFormat(format);
    if (m_captureStream != nullptr) return m_captureStream->SetFormat(format);
    return S_OK;
}

NTSTATUS STDMETHODCALLTYPE CPciSoundSource::SetSampleRate(ULONG rate)
{
    if (m_render == nullptr || m_render->SetSampleRate(rate) < 0) return STATUS_INVALID_DEVICE_REQUEST;
    m_sampleRate = rate;
    return STATUS_SUCCESS;
}

NTSTATUS CPciSoundSource::HwOpen()
{
    _HAWAVESTREAMCONFIG config = {};
    FillHwConfig(config);
    HRESULT hr;
    if (m_capture) {
        IhaWaveInDevice* device = m_waveDevice->GetCaptureDevice();
        hr = device == nullptr ? E_FAIL : device->CreateStreams(&config, WaveInNotificationRoutine, &m_captureStream);
    } else {
        _HAWAVESTREAMCONFIG* configs[1] = {&config};
        if (m_ac3Source || m_ac3) {
            IhaAC3Device* device = m_waveDevice->GetAC3Device();
            hr = device == nullptr ? E_FAIL
                                   : device->CreateStreams(1, configs, WaveOutNotificationRoutine, 0xC, &m_render);
        } else {
            IhaWaveOutDevice* device = m_waveDevice->GetRenderDevice();
            hr = device == nullptr ? E_FAIL
                                   : device->CreateStreams(1, configs, WaveOutNotificationRoutine, 0xC, &m_render);
        }
    }
    if (hr < 0) {
        m_render = nullptr;
        m_captureStream = nullptr;
        // A stream the card has no memory for says so.
        return hr == E_OUTOFMEMORY ? STATUS_INSUFFICIENT_RESOURCES : STATUS_INVALID_DEVICE_REQUEST;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CPciSoundSource::HwStart()
{
    HRESULT hr = E_FAIL;
    if (m_render != nullptr)
        hr = m_render->Play();
    else if (m_captureStream != nullptr)
        hr = m_captureStream->Start();
    if (hr < 0) return STATUS_INVALID_DEVICE_REQUEST;
    m_running = 1;
    return STATUS_SUCCESS;
}

void CPciSoundSource::HwPause()
{
    if (m_render != nullptr)
        m_render->Pause();
    else if (m_captureStream != nullptr)
        m_captureStream->Pause();
    m_running = 0;
}

// Called with the active list locked.
NTSTATUS CPciSoundSource::HwAddBuffer(CMapListItem* item)
{
    if (m_render == nullptr && m_captureStream == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    PVOID acquired = m_render != nullptr ? m_render->AcquireBuffer() : m_captureStream->AcquireBuffer();
    auto* d = static_cast<HAWAVEOUTSTREAMBUFFER*>(acquired);
    if (d == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    d->Length = item->Record.Length;
    d->Offset = ULONG(ULONG_PTR(item->Record.SystemAddress) & 0xFFF);
    d->Pages = &item->Record;
    d->Reserved3 = 0;
    d->Flags = HAWOB_FLAG_MAPPING | ((m_capture || (item->Flags & MAPITEM_NOTIFY)) ? HAWOB_FLAG_NOTIFY : 0);
    d->Owner = this;
    d->Context = item;
    d->Next = nullptr;
    HRESULT hr = m_render != nullptr ? m_render->AddBuffer(d) : m_captureStream->AddBuffer(d);
    if (hr < 0) {
        if (m_render != nullptr)
            m_render->ReleaseBuffer(d);
        else
            m_captureStream->ReleaseBuffer(d);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    item->Descriptor = d;
    return STATUS_SUCCESS;
}

void CPciSoundSource::HwReleaseBuffer(CMapListItem* item)
{
    if (item->Descriptor == nullptr) return;
    if (m_render != nullptr)
        m_render->ReleaseBuffer(item->Descriptor);
    else if (m_captureStream != nullptr)
        m_captureStream->ReleaseBuffer(item->Descriptor);
    item->Descriptor = nullptr;
}

NTSTATUS CPciSoundSource::ProcessNewMappings(bool retryLater)
{
    for (;;) {
        NTSTATUS status = STATUS_SUCCESS;
        CMapListItem* item = nullptr;
        m_active.Lock();
        // Without an open hardware stream no mapping is taken: the stream
        // is stopping or reset, and its port is taking its mappings back.
        const bool open = m_render != nullptr || m_captureStream != nullptr;
        if (open) status = RestoreMappings();
        if (open && NT_SUCCESS(status) && m_active.Count < QueueLimit()) {
            m_free.Lock();
            item = m_free.TakeOldest();
            m_free.Unlock();
            if (item == nullptr) item = CMapList::NewItem();
            if (item == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
        }
        // Taken and listed under one hold: a revoke of the mapping finds it.
        // One whose descriptor cannot be had waits in the list for it.
        const bool taken = item != nullptr && TakeMapping(item);
        if (taken) {
            status = HwAddBuffer(item);
            m_active.Put(item);
        }
        // A shortage that no completion will follow.
        const bool stalled = !NT_SUCCESS(status) && !NotifyingInFlight();
        if (stalled && retryLater) RetryLater();
        m_active.Unlock();
        if (taken && NT_SUCCESS(status)) continue;
        if (item != nullptr && !taken) {
            m_free.Lock();
            m_free.Put(item);
            m_free.Unlock();
        }
        return stalled ? status : STATUS_SUCCESS;
    }
}

bool CPciSoundSource::NotifyingInFlight() const
{
    for (const CMapListItem* i = m_active.Oldest; i != nullptr; i = i->Newer)
        if (i->Descriptor != nullptr && !(i->Flags & MAPITEM_DONE) && (m_capture || (i->Flags & MAPITEM_NOTIFY)))
            return true;
    return false;
}

void CPciSoundSource::RetryLater()
{
    LARGE_INTEGER due;
    due.QuadPart = -100000;  // 10 ms, relative
    KeSetTimer(&m_retryTimer, due, &m_retryDpc);
}

VOID NTAPI CPciSoundSource::RetryDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    static_cast<CPciSoundSource*>(context)->Notify();
}

void CPciSoundSource::CancelRetry()
{
    KeCancelTimer(&m_retryTimer);
    KeRemoveQueueDpc(&m_retryDpc);
    TvKeWaitForDpc(&m_retryDpc);
}

bool CPciSoundSource::TakeMapping(CMapListItem* item)
{
    PHYSICAL_ADDRESS physical = {};
    PVOID virtualAddress = nullptr;
    ULONG length = 0, flags = 0;
    if (!NT_SUCCESS(m_portStream->GetMapping(item, &physical, &virtualAddress, &length, &flags))) return false;
    item->Record.SystemAddress = virtualAddress;
    item->Record.Count = 1;
    item->Record.Count2 = 1;
    item->Record.Length = length;
    item->Record.Lock = 0;
    item->Record.PageTable = item->Pages;
    item->Pages[0] = ULONGLONG(physical.QuadPart);
    item->Flags = flags != 0 ? MAPITEM_NOTIFY : 0;
    item->Descriptor = nullptr;
    item->Buffer = nullptr;
    item->RfDescriptor = nullptr;
    item->First = item->Last = nullptr;
    item->ItemCount = 0;
    return true;
}

void CPciSoundSource::ProcessUsedMappings()
{
    m_active.Lock();
    for (CMapListItem* i = m_active.Oldest; i != nullptr;) {
        CMapListItem* next = i->Newer;
        if (i->Flags & MAPITEM_DONE) {
            // Given back while listed: a stop that comes meanwhile finds
            // every descriptor either here or on the active list.
            HwReleaseBuffer(i);
            m_active.Remove(i);
            m_releasing.Put(i);
        }
        i = next;
    }
    // The port completes client buffers as their last mappings come back,
    // so one thread hands mappings back at a time, oldest first: a service
    // on another thread (the card's deferred call, a new buffer's) leaves
    // what it found to the one at it now.
    if (m_releaser != nullptr || m_releasing.Oldest == nullptr) {
        m_active.Unlock();
        return;
    }
    m_releaser = KeGetCurrentThread();
    for (;;) {
        CMapList batch;
        while (CMapListItem* i = m_releasing.TakeOldest()) batch.Put(i);
        m_active.Unlock();
        // The port may complete client buffers here: no lock is held.
        for (CMapListItem* i = batch.Oldest; i != nullptr; i = i->Newer) m_portStream->ReleaseMapping(i);
        m_free.Lock();
        while (CMapListItem* i = batch.TakeOldest()) m_free.Put(i);
        m_free.Unlock();
        m_active.Lock();
        if (m_releasing.Oldest == nullptr) break;
    }
    m_releaser = nullptr;
    m_active.Unlock();
}

void CPciSoundSource::HwClose()
{
    // The items stay listed without descriptors; the port keeps its
    // mappings and they go to the next hardware stream. Descriptors are
    // made and given back under the active list's lock, and the hardware
    // stream leaves under the same hold: the service can neither give it a
    // mapping once its descriptors went back nor reach it while it goes.
    m_active.Lock();
    for (CMapListItem* i = m_active.Oldest; i != nullptr; i = i->Newer) {
        if (i->Descriptor == nullptr) continue;
        if (!(i->Flags & MAPITEM_DONE)) {
            ULONG count = 0;
            if (m_render != nullptr)
                m_render->RevokeBuffers(i->Descriptor, i->Descriptor, &count);
            else if (m_captureStream != nullptr)
                m_captureStream->RevokeBuffers(i->Descriptor, i->Descriptor, &count);
        }
        // Descriptors of finished items go too: the stream that made them closes.
        HwReleaseBuffer(i);
    }
    IhaWaveOutStream* render = m_render;
    IhaWaveInStream* capture = m_captureStream;
    m_render = nullptr;
    m_captureStream = nullptr;
    m_active.Unlock();
    // A retry armed before the stream closed has nothing left to serve.
    CancelRetry();
    KIRQL irql;
    KeAcquireSpinLock(&m_sourceLock, &irql);
    if (render != nullptr)
        render->Stop();
    else if (capture != nullptr)
        capture->Stop();
    m_running = 0;
    KeReleaseSpinLock(&m_sourceLock, irql);
    if (render != nullptr) {
        if (m_ac3Source) render->Stop();
        render->Release();
    }
    if (capture != nullptr) capture->Release();
}

NTSTATUS CPciSoundSource::RestoreMappings()
{
    for (CMapListItem* i = m_active.Oldest; i != nullptr; i = i->Newer) {
        if (i->Descriptor != nullptr || (i->Flags & MAPITEM_DONE)) continue;
        const NTSTATUS status = HwAddBuffer(i);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CPciSoundSource::OnAcquire()
{
    NTSTATUS status = HwOpen();
    if (!NT_SUCCESS(status)) return status;
    // Items the stream cannot take now wait for the run.
    m_active.Lock();
    RestoreMappings();
    m_active.Unlock();
    return STATUS_SUCCESS;
}

void CPciSoundSource::OnStop() { HwClose(); }

NTSTATUS CPciSoundSource::OnRun()
{
    ProcessUsedMappings();
    // Nothing to play and nothing that memory allows: the run fails.
    const NTSTATUS shortage = ProcessNewMappings(false);
    if (!NT_SUCCESS(shortage)) return shortage;
    KIRQL irql;
    KeAcquireSpinLock(&m_sourceLock, &irql);
    NTSTATUS status = HwStart();
    KeReleaseSpinLock(&m_sourceLock, irql);
    return status;
}

void CPciSoundSource::OnPause()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_sourceLock, &irql);
    HwPause();
    KeReleaseSpinLock(&m_sourceLock, irql);
    ProcessUsedMappings();
}

void CPciSoundSource::Service()
{
    ProcessUsedMappings();
    ProcessNewMappings(true);
}

// Marks the items of a completed chain done and asks for service: the PCM
// source for every notifying item, the AC-3 source once per chain.
void CPciSoundSource::Completed(HAWAVEOUTSTREAMBUFFER* chain, bool takeFreeLock)
{
    InterlockedIncrement(&m_completing);
    bool notify = false;
    m_active.Lock();
    if (takeFreeLock) m_free.Lock();
    for (HAWAVEOUTSTREAMBUFFER* d = chain; d != nullptr; d = d->Next) {
        auto* item = static_cast<CMapListItem*>(d->Context);
        if (!m_active.IsItemInList(item) || item->Descriptor != d) continue;
        item->Flags |= MAPITEM_DONE;
        if (!(item->Flags & MAPITEM_NOTIFY) && !m_capture) continue;
        if (m_ac3Source)
            notify = true;
        else
            Notify();
    }
    if (takeFreeLock) m_free.Unlock();
    m_active.Unlock();
    if (notify) Notify();
    InterlockedDecrement(&m_completing);  // the last touch of the source
}

void STDMETHODCALLTYPE CPciSoundSource::WaveOutNotificationRoutine(IhaWaveOutStream* stream, HAWODMESSAGETYPE message,
                                                                   HAWAVEOUTSTREAMBUFFER* chain)
{
    // Only played buffers: revoked ones come back while the revoker holds the list.
    if (message != HAWOD_BUFFERSDONE || stream == nullptr) return;
    auto* source = WaveSourceOf<CPciSoundSource>(stream->GetUserData());
    if (source != nullptr) source->Completed(chain, true);
}

void STDMETHODCALLTYPE CPciSoundSource::WaveInNotificationRoutine(IhaWaveInStream* stream, HAWODMESSAGETYPE message,
                                                                  HAWAVEOUTSTREAMBUFFER* chain)
{
    if (message != HAWOD_BUFFERSDONE || stream == nullptr) return;
    auto* source = WaveSourceOf<CPciSoundSource>(stream->GetUserData());
    if (source != nullptr) source->Completed(chain, false);
}

NTSTATUS CPciSoundSource::RevokeMappings(PVOID firstTag, PVOID lastTag, ULONG* revoked)
{
    ULONG count = 0;
    auto* first = static_cast<CMapListItem*>(firstTag);
    auto* last = static_cast<CMapListItem*>(lastTag);
    KIRQL irql;
    KeAcquireSpinLock(&m_sourceLock, &irql);
    m_active.Lock();
    bool listed = m_active.IsItemInList(first) && m_active.IsItemInList(last);
    m_active.Unlock();
    if (listed) {
        const ULONG wasRunning = m_running;
        if (wasRunning) HwPause();
        m_active.Lock();
        m_free.Lock();
        for (CMapListItem* i = first; i != nullptr && m_active.IsItemInList(i);) {
            CMapListItem* next = i->Newer;
            if (i->Descriptor != nullptr && !(i->Flags & MAPITEM_DONE)) {
                ULONG n = 0;
                if (m_render != nullptr)
                    m_render->RevokeBuffers(i->Descriptor, i->Descriptor, &n);
                else if (m_captureStream != nullptr)
                    m_captureStream->RevokeBuffers(i->Descriptor, i->Descriptor, &n);
            }
            HwReleaseBuffer(i);
            m_active.Remove(i);
            m_free.Put(i);
            ++count;
            if (i == last) break;
            i = next;
        }
        m_free.Unlock();
        m_active.Unlock();
        if (wasRunning) HwStart();
    }
    KeReleaseSpinLock(&m_sourceLock, irql);
    if (revoked != nullptr) *revoked = count;
    return STATUS_SUCCESS;
}

NTSTATUS CPciSoundSource::GetAllocatorFraming(KSALLOCATOR_FRAMING* framing)
{
    if (!m_ac3Source) return Framing(framing, true);
    if (framing == nullptr) return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(framing, sizeof *framing);
    framing->RequirementsFlags = 0x80000002;
    framing->FileAlignment = 3;
    framing->Frames = 4;
    framing->FrameSize = 0xC00;
    return STATUS_SUCCESS;
}

NTSTATUS CPciSoundSource::Framing(KSALLOCATOR_FRAMING* framing, bool clamp)
{
    if (framing == nullptr) return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(framing, sizeof *framing);
    framing->RequirementsFlags = 0x80000002;
    framing->PoolType = 0;
    framing->FileAlignment = 3;
    framing->Frames = 2;
    ULONG size = FrameBytes() * m_sampleRate / 100;  // 10 ms
    if (clamp && size < 0x400) size = 0x400;
    if (clamp && size > 0x1000) size = 0x1000;
    if (FrameBytes() != 0) size -= size % FrameBytes();
    framing->FrameSize = size;
    return STATUS_SUCCESS;
}

NTSTATUS CPciSoundSource::GetPosition(ULONGLONG* position)
{
    if (position == nullptr) return STATUS_INVALID_PARAMETER;
    *position = 0;
    if (m_master == nullptr) return STATUS_SUCCESS;
    ULONG frames = 0;
    if (m_render != nullptr)
        frames = m_render->GetSampleFrameCounter();
    else if (m_captureStream != nullptr)
        frames = m_captureStream->GetSampleFrameCounter();
    *position = ULONGLONG(frames) * FrameBytes();
    return STATUS_SUCCESS;
}

CPciSoundSource* NewPciSoundSourcePCM() { return PcNewObject<CPciSoundSource>(NonPagedPool, nullptr, false); }
CPciSoundSource* NewPciSoundSourceAC3() { return PcNewObject<CPciSoundSource>(NonPagedPool, nullptr, true); }
