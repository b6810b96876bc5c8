// CPciSoundSourceRF: the scatter/gather stream's environmental source. The
// port's mappings collect in the active list; runs of them that are
// adjacent in memory become one hardware buffer (an item of the
// hardware-buffer list whose page table lists the pages of all its
// mappings), queued to the room-effects engine's stream source. A run ends
// at a mapping the port (or the stereo rule below) wants to hear about, at a
// break in the addresses, or before its pages overflow the page table.
//
// Lock order: the hardware-buffer list, the active list, the free list.
// The engine's calls and the port's GetMapping made under them take only
// their own locks. The engine's done notices come on other threads; a
// notice walks its chain of descriptors, so none of them goes back to the
// engine before its notice came, unless the engine source itself goes.
#include "pcisoundsource.h"
#include "roomfx.h"
#include "roomfxstream.h"
#include "soundemitter.h"
#include "tvnew.h"
#include "wavefpu.h"

namespace {

const ULONG kPageTableEntries = 64;
// Unfinished hardware buffers the engine holds at most.
const ULONG kMaxPendingBuffers = 7;

ULONG_PTR PageOf(const void* address) { return ULONG_PTR(address) & ~ULONG_PTR(PAGE_SIZE - 1); }
const UCHAR* EndOf(const CMapListItem* item)
{
    return static_cast<const UCHAR*>(item->Record.SystemAddress) + item->Record.Length;
}
// Pages an item touches.
ULONG PagesOf(const CMapListItem* item)
{
    return ULONG(((ULONG_PTR(item->Record.SystemAddress) & (PAGE_SIZE - 1)) + PAGE_SIZE - 1 + item->Record.Length) /
                 PAGE_SIZE);
}
// Pages it adds to a run whose previous item is prev: the page both share
// is listed once.
ULONG NewPagesOf(const CMapListItem* prev, const CMapListItem* item)
{
    ULONG pages = PagesOf(item);
    if (prev != nullptr && item->Record.Length != 0 && (ULONG_PTR(EndOf(prev)) & (PAGE_SIZE - 1)) != 0 &&
        PageOf(EndOf(prev)) == PageOf(item->Record.SystemAddress))
        --pages;
    return pages;
}

class CPciSoundSourceRF final : public CPciSoundSource {
public:
    explicit CPciSoundSourceRF(IUnknown* outer) : CPciSoundSource(outer, false) {}

    NTSTATUS STDMETHODCALLTYPE SetSampleRate(ULONG rate) override { return EngineSetSampleRate(m_engineSource, rate); }
    NTSTATUS STDMETHODCALLTYPE Commit() override { return EngineCommit(m_engineSource, m_emitters); }
    ULONGLONG STDMETHODCALLTYPE EstimatedTimeToCompletion() override;
    CasRFSoundSource* STDMETHODCALLTYPE GetRFSoundSourceObject() override { return m_engineSource; }

    NTSTATUS Init(IWaveDevice* device, ULONG pin, BOOLEAN capture, KSDATAFORMAT* format, IPortWavePciStream* portStream,
                  IDmaChannel* master, WAVE_NOTIFICATION_ROUTINE notify, void* context,
                  CSoundEmitterManager* emitters) override
    {
        m_emitters = emitters;
        return CPciSoundSource::Init(device, pin, capture, format, portStream, master, notify, context, emitters);
    }
    BOOLEAN RequireEmitter() override { return TRUE; }
    NTSTATUS GetPosition(ULONGLONG* position) override;
    NTSTATUS GetAllocatorFraming(KSALLOCATOR_FRAMING* framing) override { return Framing(framing, false); }
    NTSTATUS RevokeMappings(PVOID firstTag, PVOID lastTag, ULONG* revoked) override;
    void Service() override
    {
        ProcessUsedMappingsRF();
        ProcessNewMappingsRF();
    }

    static void RFSoundSourceCallbackRoutine(ULONG type, ULONG code, void* pointer, void* context);

protected:
    ~CPciSoundSourceRF() { HwCloseRF(); }
    IhaWaveOutCommon* LevelTarget() override { return nullptr; }
    HRESULT HwSetFormat(HAWAVEFORMAT* format) override { return EngineSetFormat(m_engineSource, format); }
    void ApplySendLevel(ULONG position, ULONG, LONGLONG level) override
    {
        ApplyEngineLevel(m_engineSource, position, level, m_emitters);
    }
    NTSTATUS OnAcquire() override;
    void OnStop() override;
    NTSTATUS OnRun() override;
    void OnPause() override;

private:
    void LockAll()
    {
        m_hw.Lock();
        m_active.Lock();
        m_free.Lock();
    }
    void UnlockAll()
    {
        m_free.Unlock();
        m_active.Unlock();
        m_hw.Unlock();
    }
    NTSTATUS HwOpenRF();
    void HwCloseRF();
    NTSTATUS HwStartRF();
    void HwPauseRF();
    void ProcessNewMappingsRF();
    void ProcessUsedMappingsRF();
    bool IsReadyToCoalesce() const;
    // With the three lists locked: finds the next run of mappings that make
    // one hardware buffer and builds it. starved: the port has nothing
    // more, so mappings that wait for a notifying one form a run as well.
    bool CoalesceNextRun(bool starved);
    void CoalesceRuns(bool starved)
    {
        while (CoalesceNextRun(starved)) {}
    }
    bool CoalesceItems(CMapListItem* first, CMapListItem* last, bool notify);
    // Gives a hardware buffer's descriptor back to the engine and recycles
    // the buffer, lists locked.
    void DropHwBuffer(CMapListItem* buffer);
    // With the lists locked: takes every hardware buffer back from the
    // engine and frees the unplayed mappings for coalescing again.
    // closing: the engine source goes, so no descriptor is kept for a
    // notice still due.
    void TakeBackHwBuffers(bool closing);
    // Marks a played buffer and its mappings done, lists locked.
    void MarkPlayed(CMapListItem* buffer);
    void Completed(RFSTREAMBUFFER* chain);

    CMapList m_hw;  // hardware buffers, oldest first
    ULONG m_starved = 0;
    CasRFStreamSoundSource* m_engineSource = nullptr;
    CSoundEmitterManager* m_emitters = nullptr;  // not owned
};

// ---- Engine source ------------------------------------------------------------

NTSTATUS CPciSoundSourceRF::HwOpenRF()
{
    CasEnvAudioDevice* engine = m_waveDevice->GetEnvAudioDevice();
    if (engine == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(CasRFStreamSoundSource), TV_TAG_OBJECT);
    if (block == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    RtlZeroMemory(block, sizeof(CasRFStreamSoundSource));
    auto* source = new (block) CasRFStreamSoundSource;
    HAWAVEFORMAT format = {m_sampleRate, WaveDeriveSampleFormat(m_bitsPerSample) | (m_ac3 ? 0x10000UL : 0), m_channels,
                           0};
    WaveFpuBracket fpu;
    if (FAILED(source->Init(engine, &format, m_extensible ? 0x80 : 0, RFSoundSourceCallbackRoutine,
                            static_cast<ISoundSourceParameters*>(this)))) {
        source->~CasRFStreamSoundSource();
        ExFreePool(block);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    source->Commit();
    m_engineSource = source;
    return STATUS_SUCCESS;
}

void CPciSoundSourceRF::HwCloseRF()
{
    // The hardware buffers go back and the engine source leaves under one
    // hold of the lists: the service can neither queue a buffer on the
    // source once they went back nor reach it while it goes.
    LockAll();
    TakeBackHwBuffers(true);
    CasRFStreamSoundSource* source = m_engineSource;
    m_engineSource = nullptr;
    m_running = 0;
    UnlockAll();
    if (source == nullptr) return;
    WaveFpuBracket fpu;
    source->Stop();
    SoundEmittersRelease(m_emitters);
    source->~CasRFStreamSoundSource();
    ExFreePool(source);
}

// The stream's emitters are allocated voices before the engine source
// plays, and must report them playing after.
NTSTATUS CPciSoundSourceRF::HwStartRF()
{
    if (m_engineSource == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    {
        WaveFpuBracket fpu;
        NTSTATUS status = SoundEmittersStart(m_emitters, m_engineSource);
        if (!NT_SUCCESS(status)) return status;
    }
    m_running = 1;
    // The port serves the stream at once.
    Notify();
    return STATUS_SUCCESS;
}

void CPciSoundSourceRF::HwPauseRF()
{
    if (m_engineSource != nullptr) {
        WaveFpuBracket fpu;
        m_engineSource->Pause();
        SoundEmittersRelease(m_emitters);
    }
    m_running = 0;
}

NTSTATUS CPciSoundSourceRF::GetPosition(ULONGLONG* position)
{
    if (position == nullptr) return STATUS_INVALID_PARAMETER;
    *position = 0;
    if (m_master == nullptr || m_engineSource == nullptr) return STATUS_SUCCESS;
    *position = ULONGLONG(m_engineSource->GetSampleFrameCounter()) * FrameBytes();
    return STATUS_SUCCESS;
}

ULONGLONG STDMETHODCALLTYPE CPciSoundSourceRF::EstimatedTimeToCompletion()
{
    m_hw.Lock();
    LONGLONG bytes = 0;
    const bool starved = m_starved != 0;
    for (CMapListItem* b = m_hw.Oldest; b != nullptr; b = b->Newer)
        if (!(b->Flags & MAPITEM_DONE)) bytes += b->Record.Length;
    m_hw.Unlock();
    if (!starved) return ~0ULL;
    NormalizePhysicalPosition(&bytes);
    return ULONGLONG(bytes);
}

// ---- States ----------------------------------------------------------------------

NTSTATUS CPciSoundSourceRF::OnAcquire()
{
    NTSTATUS status = HwOpenRF();
    if (!NT_SUCCESS(status)) return status;
    LockAll();
    CoalesceRuns(m_starved != 0);
    UnlockAll();
    return STATUS_SUCCESS;
}

void CPciSoundSourceRF::OnStop() { HwCloseRF(); }

NTSTATUS CPciSoundSourceRF::OnRun()
{
    ProcessUsedMappingsRF();
    ProcessNewMappingsRF();
    return HwStartRF();
}

void CPciSoundSourceRF::OnPause()
{
    HwPauseRF();
    ProcessUsedMappingsRF();
}

// ---- Mappings and hardware buffers ---------------------------------------------

bool CPciSoundSourceRF::IsReadyToCoalesce() const
{
    ULONG pending = 0;
    for (const CMapListItem* b = m_hw.Oldest; b != nullptr; b = b->Newer)
        if (!(b->Flags & MAPITEM_DONE)) ++pending;
    return pending < kMaxPendingBuffers;
}

void CPciSoundSourceRF::ProcessNewMappingsRF()
{
    LockAll();
    // Without an engine source no mapping is taken: the stream is stopping
    // or reset, and its port is taking its mappings back.
    while (m_engineSource != nullptr && IsReadyToCoalesce()) {
        CMapListItem* item = m_free.TakeOldest();
        if (item == nullptr) item = CMapList::NewItem();
        if (item == nullptr) break;
        // Taken and listed under one hold: a revoke of the mapping finds it.
        if (!TakeMapping(item)) {
            m_free.Put(item);
            m_starved = 1;
            // Nothing more is coming now: what waits for a notifying
            // mapping is played as it is.
            CoalesceRuns(true);
            break;
        }
        m_starved = 0;
        // Small formats are asked back early: the first mapping and the one
        // added while two wait.
        if (m_channels < 3 && m_bitsPerSample < 17 && (m_active.Count == 0 || m_active.Count == 2))
            item->Flags |= MAPITEM_NOTIFY;
        m_active.Put(item);
        CoalesceRuns(false);
    }
    UnlockAll();
}

bool CPciSoundSourceRF::CoalesceNextRun(bool starved)
{
    CMapListItem* newest = m_active.Newest;
    if (newest == nullptr || (newest->Flags & MAPITEM_COALESCED)) return false;
    // The oldest mapping not yet in a hardware buffer.
    CMapListItem* first = newest;
    while (first->Older != nullptr && !(first->Older->Flags & MAPITEM_COALESCED)) first = first->Older;

    // The run reaches the nearest notifying mapping, and ends early at a
    // break in the addresses or before the page table overflows.
    CMapListItem* last = first;
    ULONG pages = PagesOf(first);
    bool reachedNotify = (first->Flags & MAPITEM_NOTIFY) != 0;
    bool full = false;
    while (!reachedNotify && last->Newer != nullptr) {
        CMapListItem* next = last->Newer;
        if (next->Record.SystemAddress != EndOf(last)) break;
        const ULONG more = NewPagesOf(last, next);
        full = pages + more > kPageTableEntries;
        if (full) break;
        last = next;
        pages += more;
        reachedNotify = (next->Flags & MAPITEM_NOTIFY) != 0;
    }
    if (reachedNotify) return CoalesceItems(first, last, true);
    // A full page table makes a buffer as it is.
    if (full) return CoalesceItems(first, last, false);
    // A run cut short still ends before a notifying mapping further on.
    for (CMapListItem* i = last->Newer; i != nullptr; i = i->Newer)
        if (i->Flags & MAPITEM_NOTIFY) return CoalesceItems(first, last, false);
    // Without one the mappings wait for more, unless the port has run dry:
    // then they play as they are and ask to be heard back, so that nothing
    // waits for a mapping that is not coming.
    if (!starved) return false;
    last->Flags |= MAPITEM_NOTIFY;
    return CoalesceItems(first, last, true);
}

bool CPciSoundSourceRF::CoalesceItems(CMapListItem* first, CMapListItem* last, bool notify)
{
    if (m_engineSource == nullptr) return false;
    CMapListItem* buffer = m_free.TakeOldest();
    if (buffer == nullptr) buffer = CMapList::NewItem();
    if (buffer == nullptr) return false;

    ULONG length = 0, count = 0, entry = 0;
    const CMapListItem* prev = nullptr;
    for (CMapListItem* i = first;; i = i->Newer) {
        // Pages from the mapping's physical address on, the page it shares
        // with the previous mapping listed once.
        const ULONG skip = PagesOf(i) - NewPagesOf(prev, i);
        const ULONGLONG base = i->Pages[0] & ~ULONGLONG(PAGE_SIZE - 1);
        for (ULONG p = skip; p < PagesOf(i) && entry < kPageTableEntries; ++p)
            buffer->Pages[entry++] = base + p * PAGE_SIZE;
        length += i->Record.Length;
        ++count;
        prev = i;
        if (i == last) break;
    }
    buffer->Record.SystemAddress = first->Record.SystemAddress;
    buffer->Record.Count = 1;
    buffer->Record.Count2 = 1;
    buffer->Record.Length = length;
    buffer->Record.Lock = 0;
    buffer->Record.PageTable = buffer->Pages;
    buffer->Flags = notify ? MAPITEM_NOTIFY : 0;
    buffer->First = first;
    buffer->Last = last;
    buffer->ItemCount = count;
    buffer->Descriptor = nullptr;
    buffer->Buffer = nullptr;

    RFSTREAMBUFFER* d = m_engineSource->AcquireBuffer();
    if (d == nullptr) {
        // The mappings wait for the next attempt.
        m_free.Put(buffer);
        return false;
    }
    d->Mapping.Size = length;
    d->Mapping.Offset = ULONG(ULONG_PTR(first->Record.SystemAddress) & (PAGE_SIZE - 1));
    d->Mapping.Pages = &buffer->Record;
    d->Mapping.Reserved = 0;
    d->Word4 = HAWOB_FLAG_MAPPING | (notify ? HAWOB_FLAG_NOTIFY : 0);
    d->Word5 = ULONG(ULONG_PTR(buffer));
    buffer->RfDescriptor = d;
    for (CMapListItem* i = first;; i = i->Newer) {
        i->Flags |= MAPITEM_COALESCED;
        i->Buffer = buffer;
        if (i == last) break;
    }
    m_hw.Put(buffer);
    m_engineSource->AddBuffer(d);
    return true;
}

void CPciSoundSourceRF::DropHwBuffer(CMapListItem* buffer)
{
    if (buffer->RfDescriptor != nullptr && m_engineSource != nullptr)
        m_engineSource->ReleaseBuffer(buffer->RfDescriptor);
    buffer->RfDescriptor = nullptr;
    m_hw.Remove(buffer);
    m_free.Put(buffer);
}

void CPciSoundSourceRF::TakeBackHwBuffers(bool closing)
{
    for (CMapListItem* b = m_hw.Oldest; b != nullptr;) {
        CMapListItem* next = b->Newer;
        if (!(b->Flags & MAPITEM_DONE) && b->RfDescriptor != nullptr && m_engineSource != nullptr) {
            // The engine returns a revoked run and reports it to the
            // callback too; it is taken back here, once.
            ULONG count = 0;
            if (m_engineSource->RevokeBuffers(b->RfDescriptor, b->RfDescriptor, &count) == nullptr) {
                // No longer queued: the engine has played it and its done
                // notice is on its way. Its mappings are done; the notice
                // walks the descriptor, so it stays ours until then.
                MarkPlayed(b);
                b->Flags |= MAPITEM_NOTICE_DUE;
                b->First = b->Last = nullptr;
            }
        }
        if (closing || !(b->Flags & MAPITEM_NOTICE_DUE)) DropHwBuffer(b);
        b = next;
    }
    for (CMapListItem* i = m_active.Oldest; i != nullptr; i = i->Newer) {
        if (i->Flags & MAPITEM_DONE) continue;
        i->Flags &= ~MAPITEM_COALESCED;
        i->Buffer = nullptr;
    }
}

void CPciSoundSourceRF::ProcessUsedMappingsRF()
{
    m_hw.Lock();
    m_free.Lock();
    for (CMapListItem* b = m_hw.Oldest; b != nullptr;) {
        CMapListItem* next = b->Newer;
        if ((b->Flags & (MAPITEM_DONE | MAPITEM_NOTICE_DUE)) == MAPITEM_DONE) DropHwBuffer(b);
        b = next;
    }
    m_free.Unlock();
    m_hw.Unlock();
    ProcessUsedMappings();
}

void CPciSoundSourceRF::MarkPlayed(CMapListItem* buffer)
{
    buffer->Flags |= MAPITEM_DONE;
    for (CMapListItem* i = buffer->First; i != nullptr && m_active.IsItemInList(i); i = i->Newer) {
        i->Flags |= MAPITEM_DONE;
        if (i->Flags & MAPITEM_NOTIFY) Notify();
        if (i == buffer->Last) break;
    }
}

void CPciSoundSourceRF::Completed(RFSTREAMBUFFER* chain)
{
    LockAll();
    for (RFSTREAMBUFFER* d = chain; d != nullptr; d = d->Next) {
        CMapListItem* buffer = nullptr;
        for (CMapListItem* b = m_hw.Oldest; b != nullptr && buffer == nullptr; b = b->Newer)
            if (b->RfDescriptor == d) buffer = b;
        if (buffer == nullptr) continue;
        if (buffer->Flags & MAPITEM_NOTICE_DUE) {
            // Its mappings were counted when it was taken back; now the
            // descriptor may go.
            buffer->Flags &= ~MAPITEM_NOTICE_DUE;
            continue;
        }
        MarkPlayed(buffer);
    }
    UnlockAll();
}

void CPciSoundSourceRF::RFSoundSourceCallbackRoutine(ULONG type, ULONG code, void* pointer, void* context)
{
    // Completed runs only: revoked ones are handled by whoever revoked them.
    if (type != RFCBK_SOURCE || code != 0 || context == nullptr) return;
    auto* source = static_cast<CPciSoundSourceRF*>(static_cast<ISoundSourceParameters*>(context));
    source->Completed(static_cast<RFSTREAMBUFFER*>(pointer));
}

NTSTATUS CPciSoundSourceRF::RevokeMappings(PVOID firstTag, PVOID lastTag, ULONG* revoked)
{
    ULONG count = 0;
    auto* first = static_cast<CMapListItem*>(firstTag);
    auto* last = static_cast<CMapListItem*>(lastTag);
    LockAll();
    if (m_active.IsItemInList(first) && m_active.IsItemInList(last)) {
        const ULONG wasRunning = m_running;
        if (wasRunning && m_engineSource != nullptr) {
            WaveFpuBracket fpu;
            m_engineSource->Pause();
        }
        // The hardware buffers are rebuilt from what is left; played
        // mappings stay as they are until the port takes them back. They
        // are taken back first, so that a buffer the engine played
        // meanwhile still finds its mappings.
        TakeBackHwBuffers(false);
        for (CMapListItem* i = first; i != nullptr && m_active.IsItemInList(i);) {
            CMapListItem* next = i->Newer;
            m_active.Remove(i);
            m_free.Put(i);
            ++count;
            if (i == last) break;
            i = next;
        }
        CoalesceRuns(m_starved != 0);
        if (wasRunning && m_engineSource != nullptr) {
            WaveFpuBracket fpu;
            m_engineSource->Play();
        }
    }
    UnlockAll();
    if (revoked != nullptr) *revoked = count;
    return STATUS_SUCCESS;
}

}  // namespace

CPciSoundSource* NewPciSoundSourceRF() { return PcNewObject<CPciSoundSourceRF>(NonPagedPool, nullptr); }
