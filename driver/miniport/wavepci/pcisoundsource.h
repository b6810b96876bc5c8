// The scatter/gather sound sources: each port mapping becomes one buffer
// descriptor of a hardware-abstraction wave stream (the card's wave-out or
// wave-in stream, or a stream of the AC-3 device) and goes back to the port
// once the hardware has played or filled it.
//
// Rule: a mapping the port handed out is given back exactly once, either
// by ReleaseMapping after it completed or by being counted in
// RevokeMappings; ReleaseMapping is called with no lock held.
#pragma once

#include "iport.h"
#include "soundsource.h"

class CSoundEmitterManager;
class IhaAC3Device;
struct RFSTREAMBUFFER;

// One port mapping (or, for the environmental source, one coalesced buffer).
struct CMapListItem {
    CMapListItem* Older;
    CMapListItem* Newer;
    HAMAPPINGRECORD Record;
    ULONGLONG Pages[64];
    ULONG Flags;                        // MAPITEM_*
    HAWAVEOUTSTREAMBUFFER* Descriptor;  // the hardware's descriptor, or null
    // The environmental source's: a mapping's hardware buffer; a hardware
    // buffer's engine descriptor and the mappings it spans.
    CMapListItem* Buffer;
    RFSTREAMBUFFER* RfDescriptor;
    CMapListItem* First;
    CMapListItem* Last;
    ULONG ItemCount;
};
#define MAPITEM_NOTIFY 0x1UL
#define MAPITEM_DONE 0x2UL
#define MAPITEM_COALESCED 0x8UL
// A hardware buffer the engine has played whose done notice has not come yet.
#define MAPITEM_NOTICE_DUE 0x10UL

// A list of items from the oldest to the newest, with its own spin lock.
class CMapList {
public:
    ~CMapList() { FreeAll(); }
    static CMapListItem* NewItem();
    void Put(CMapListItem* item);
    bool Remove(CMapListItem* item);
    bool IsItemInList(const CMapListItem* item) const;
    CMapListItem* TakeOldest();
    void FreeAll();
    void Lock() { KeAcquireSpinLock(&m_lock, &m_irql); }
    void Unlock() { KeReleaseSpinLock(&m_lock, m_irql); }

    CMapListItem* Newest = nullptr;
    CMapListItem* Oldest = nullptr;
    ULONG Count = 0;

private:
    KSPIN_LOCK m_lock = 0;
    KIRQL m_irql = PASSIVE_LEVEL;
};

class CPciSoundSource : public CSoundSource {
public:
    // ac3: the AC-3 pin's source (AC-3 device, deeper queue, one notification per batch).
    CPciSoundSource(IUnknown* outer, bool ac3);

    PC_POOL_DELETING_DESTRUCTOR(CPciSoundSource)
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;

    NTSTATUS STDMETHODCALLTYPE SetSampleRate(ULONG rate) override;

    virtual NTSTATUS Init(IWaveDevice* device, ULONG pin, BOOLEAN capture, KSDATAFORMAT* format,
                          IPortWavePciStream* portStream, IDmaChannel* master, WAVE_NOTIFICATION_ROUTINE notify,
                          void* context, CSoundEmitterManager* emitters);
    virtual BOOLEAN RequireEmitter() { return FALSE; }
    virtual NTSTATUS SetFormat(KSDATAFORMAT* format) { return ApplyFormat(format); }
    virtual NTSTATUS SetState(KSSTATE state) { return StepState(state); }
    virtual NTSTATUS GetPosition(ULONGLONG* position);
    virtual NTSTATUS GetAllocatorFraming(KSALLOCATOR_FRAMING* framing);
    virtual NTSTATUS RevokeMappings(PVOID firstTag, PVOID lastTag, ULONG* revoked);
    virtual void MappingAvailable() { Service(); }
    virtual void Service();

    // Hardware notification routines.
    static void STDMETHODCALLTYPE WaveOutNotificationRoutine(IhaWaveOutStream* stream, HAWODMESSAGETYPE message,
                                                             HAWAVEOUTSTREAMBUFFER* chain);
    static void STDMETHODCALLTYPE WaveInNotificationRoutine(IhaWaveInStream* stream, HAWODMESSAGETYPE message,
                                                            HAWAVEOUTSTREAMBUFFER* chain);

    // How many port mappings the hardware queue holds at most.
    ULONG QueueLimit() const { return m_ac3Source ? 25 : 17; }
    ULONG ActiveCount() const { return m_active.Count; }

protected:
    ~CPciSoundSource();
    IhaWaveOutCommon* LevelTarget() override { return m_render; }
    HRESULT HwSetFormat(HAWAVEFORMAT* format) override;
    NTSTATUS OnAcquire() override;
    void OnStop() override;
    NTSTATUS OnRun() override;
    void OnPause() override;
    // 10 ms of whole frames; clamped to 1-4 KB when clamp is set.
    NTSTATUS Framing(KSALLOCATOR_FRAMING* framing, bool clamp);
    // Takes the port's next mapping into item (notify flag from the port's
    // flags); false when the port has none.
    bool TakeMapping(CMapListItem* item);
    // Gives every finished mapping back to the port.
    void ProcessUsedMappings();

    NTSTATUS HwOpen();
    // Takes every descriptor back, stops the hardware stream and closes it.
    void HwClose();
    NTSTATUS HwStart();
    void HwPause();
    // Gives the item a descriptor of the open stream and queues it there:
    // STATUS_INSUFFICIENT_RESOURCES when the stream has no descriptor to
    // give, another failure when it refuses the buffer (the item then waits
    // without one).
    NTSTATUS HwAddBuffer(CMapListItem* item);
    void HwReleaseBuffer(CMapListItem* item);
    // Takes the port's mappings while the hardware queue has room. A mapping
    // is taken only once an item and every older item's descriptor are
    // there: what memory cannot be had for stays with the port, and nothing
    // plays ahead of a mapping that waits. A shortage with no mapping in
    // flight, whose completion would serve the stream again, is returned
    // (else success), after arming a retry when retryLater is set.
    NTSTATUS ProcessNewMappings(bool retryLater);
    // With the active list locked: descriptors for the listed items that
    // wait for one, oldest first, up to the first that cannot have one.
    NTSTATUS RestoreMappings();
    // With the active list locked: whether a queued mapping will notify
    // its completion (and so bring the next service).
    bool NotifyingInFlight() const;
    // A shortage that no completion will follow: the stream is served again
    // one frame (10 ms) later.
    void RetryLater();
    static VOID NTAPI RetryDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
    // Disarms the retry and waits for one that runs.
    void CancelRetry();
    void Completed(HAWAVEOUTSTREAMBUFFER* chain, bool takeFreeLock);

    bool m_ac3Source;
    IPortWavePciStream* m_portStream = nullptr;
    IhaWaveOutStream* m_render = nullptr;
    IhaWaveInStream* m_captureStream = nullptr;
    CMapList m_active;
    CMapList m_free;
    // Finished items on their way back to the port, in the order they
    // finished, and the thread handing them back; under m_active's lock.
    CMapList m_releasing;
    PKTHREAD m_releaser = nullptr;
    ULONG m_running = 0;
    KSPIN_LOCK m_sourceLock = 0;
    // Completion notices running on other threads: the source is not freed
    // before they end.
    LONG volatile m_completing = 0;
    KTIMER m_retryTimer = {};
    KDPC m_retryDpc = {};
};

// Creation of the kinds (zero-filled, non-paged pool): PCM, AC-3 and the
// environmental source over the room-effects engine.
CPciSoundSource* NewPciSoundSourcePCM();
CPciSoundSource* NewPciSoundSourceAC3();
CPciSoundSource* NewPciSoundSourceRF();
