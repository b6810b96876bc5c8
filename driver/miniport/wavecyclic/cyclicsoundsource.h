// The cyclic sound sources: one cyclic buffer on the port's master DMA
// channel, played or recorded in a loop through a hardware-abstraction
// buffer (the card's wave-out or wave-in device, or the AC-3 device). Each
// source is also the IDmaChannel the wave-cyclic port writes through, so
// that every write into the buffer reaches the hardware.
#pragma once

#include "idmachannel.h"
#include "soundsource.h"

class CSoundEmitterManager;

class CCyclicSoundSource : public CSoundSource, public IDmaChannel {
public:
    // ac3: the AC-3 pin's source (AC-3 device, fixed buffer size).
    CCyclicSoundSource(IUnknown* outer, bool ac3) : CSoundSource(outer), m_ac3Source(ac3)
    {
        KeInitializeSpinLock(&m_bufferLock);
    }

    TV_DECLARE_STD_UNKNOWN()
    PC_POOL_DELETING_DESTRUCTOR(CCyclicSoundSource)
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;

    NTSTATUS STDMETHODCALLTYPE SetSampleRate(ULONG rate) override;

    virtual NTSTATUS Init(IWaveDevice* device, ULONG pin, BOOLEAN capture, KSDATAFORMAT* format, IDmaChannel* master,
                          WAVE_NOTIFICATION_ROUTINE notify, void* context, CSoundEmitterManager* emitters);
    virtual BOOLEAN RequireEmitter() { return FALSE; }
    virtual NTSTATUS SetFormat(KSDATAFORMAT* format) { return ApplyFormat(format); }
    virtual ULONG SetNotificationFreq(ULONG interval, ULONG* framingSize);
    virtual NTSTATUS SetState(KSSTATE state) { return StepState(state); }
    virtual NTSTATUS GetPosition(ULONG* position);
    virtual void Silence(PVOID buffer, ULONG byteCount);

    // IDmaChannel: the master channel's, but writes reach the hardware.
    NTSTATUS STDMETHODCALLTYPE AllocateBuffer(ULONG size, PPHYSICAL_ADDRESS constraint) override
    {
        return m_master->AllocateBuffer(size, constraint);
    }
    void STDMETHODCALLTYPE FreeBuffer() override { m_master->FreeBuffer(); }
    ULONG STDMETHODCALLTYPE TransferCount() override { return m_master->TransferCount(); }
    ULONG STDMETHODCALLTYPE MaximumBufferSize() override { return m_master->MaximumBufferSize(); }
    ULONG STDMETHODCALLTYPE AllocatedBufferSize() override { return m_master->AllocatedBufferSize(); }
    ULONG STDMETHODCALLTYPE BufferSize() override { return m_master->BufferSize(); }
    void STDMETHODCALLTYPE SetBufferSize(ULONG size) override { m_master->SetBufferSize(size); }
    PVOID STDMETHODCALLTYPE SystemAddress() override { return m_master->SystemAddress(); }
    PHYSICAL_ADDRESS STDMETHODCALLTYPE PhysicalAddress() override { return m_master->PhysicalAddress(); }
    PADAPTER_OBJECT STDMETHODCALLTYPE GetAdapterObject() override { return m_master->GetAdapterObject(); }
    void STDMETHODCALLTYPE CopyTo(PVOID destination, PVOID source, ULONG byteCount) override;
    void STDMETHODCALLTYPE CopyFrom(PVOID destination, PVOID source, ULONG byteCount) override
    {
        m_master->CopyFrom(destination, source, byteCount);
    }

    static void STDMETHODCALLTYPE WaveOutNotificationRoutine(IhaWaveOutBuffer* buffer, HAWODMESSAGETYPE message);
    static void STDMETHODCALLTYPE WaveInNotificationRoutine(IhaWaveInBuffer* buffer);

    // The cyclic buffer's size for a format (at least 25 ms, whole frames).
    static ULONG BufferSizeFor(ULONG frame, ULONG rate);

protected:
    ~CCyclicSoundSource();
    IhaWaveOutCommon* LevelTarget() override { return m_render; }
    HRESULT HwSetFormat(HAWAVEFORMAT* format) override;
    NTSTATUS OnAcquire() override { return HwOpen(); }
    void OnStop() override;
    NTSTATUS OnRun() override;
    void OnPause() override { HwPause(); }

    // Fills a buffer's configuration; the mapping record describes the cyclic buffer.
    void PrepareConfig(_HAWAVEBUFFERCONFIG* config);
    ULONG m_interval = 0;
    HAMAPPINGRECORD m_mapping = {};

private:
    NTSTATUS HwOpen();
    void HwClose();
    NTSTATUS HwStart();
    void HwPause();
    void HwStop();
    NTSTATUS HwSetNotificationFreq();
    void Changed(PVOID at, ULONG count);

    bool m_ac3Source;
    // The port serves every stream of its port from any stream's notice, so
    // positions and writes of this stream may come while it stops: they
    // reach the hardware buffer only under m_bufferLock, and the buffer
    // leaves under it before it is released.
    KSPIN_LOCK m_bufferLock = 0;
    IhaWaveOutBuffer* m_render = nullptr;
    IhaWaveInBuffer* m_captureBuffer = nullptr;
    ULONGLONG m_page = 0;
};

CCyclicSoundSource* NewCyclicSoundSourcePCM();
CCyclicSoundSource* NewCyclicSoundSourceAC3();
// The 3D render source over the room-effects engine's buffer source.
CCyclicSoundSource* NewCyclicSoundSourceRF();
