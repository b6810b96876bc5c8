// CCyclicSoundSource: the PCM and AC-3 sources of the wave-cyclic stream.
#include "cyclicsoundsource.h"

#include "tvnew.h"
#include "waveplatform.h"

// Runs one looping buffer that the port and the hardware share. Init applies the format, then
// sizes and allocates the buffer on the master channel; acquiring opens a hardware buffer over
// that memory, running sets the notification interval and starts it, and stopping halts and
// releases it. The port's writes pass through CopyTo and Silence, which report the changed range
// where needed. Hardware notices return through the static routines to Notify.
ULONG CCyclicSoundSource::BufferSizeFor(ULONG frame, ULONG rate)
{
    // The first multiple of 4096 that is whole frames and holds 25 ms.
    ULONG size = 0;
    // For 4-byte frames at 48000 Hz, 25 ms is 4800 bytes: 4096 is too small, so 8192 is returned.
    // For 6-byte frames the first whole-frame multiple is 12288, which covers the 7200 needed. The
    // search ends at k = frame, where the size is certain to be whole frames; a frame of 0 gives
    // 0.
    for (ULONG k = 1; k <= frame; ++k) {
        size = k * 4096;
        if (size % frame == 0 && ULONGLONG(size) >= ULONGLONG(frame) * rate / 40) return size;
    }
    return size;
}

CCyclicSoundSource::~CCyclicSoundSource()
{
    // Both calls skip null buffers, so a source that was already stopped passes through unchanged.
    HwStop();
    HwClose();
}

NTSTATUS STDMETHODCALLTYPE CCyclicSoundSource::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    // IDmaChannel is a separate base and needs its own cast. IUnknown is answered through
    // ISoundSourceParameters, so the object shows one identity.
    if (iid == IID_IDmaChannel) return PcAnswerQuery(static_cast<IDmaChannel*>(this), true, out);
    return PcAnswerQuery(static_cast<ISoundSourceParameters*>(this),
                         iid == IID_IUnknown || iid == IID_ISoundSourceParameters, out);
}

NTSTATUS CCyclicSoundSource::Init(IWaveDevice* device, ULONG pin, BOOLEAN capture, KSDATAFORMAT* format,
                                  IDmaChannel* master, WAVE_NOTIFICATION_ROUTINE notify, void* context,
                                  CSoundEmitterManager*)
{
    m_waveDevice = device;
    device->AddRef();
    m_master = master;
    master->AddRef();
    m_state = KSSTATE_STOP;
    m_pin = pin;
    m_capture = capture;
    TakeInitialFormat(format);
    m_notify = notify;
    m_context = context;
    NTSTATUS status = SetFormat(format);
    // The AC-3 source keeps this fixed 24576 bytes; PCM replaces it with a size worked out from
    // the format.
    ULONG size = 0x6000;
    if (NT_SUCCESS(status) && !m_ac3Source) {
        // A zero frame size would yield a zero-length buffer.
        if (FrameBytes() == 0)
            status = STATUS_INVALID_DEVICE_REQUEST;
        else
            size = BufferSizeFor(FrameBytes(), m_sampleRate);
    }
    // Follows SetFormat because the size depends on the accepted frame size and rate.
    if (NT_SUCCESS(status)) status = m_master->AllocateBuffer(size, nullptr);
    if (NT_SUCCESS(status)) {
        m_mapping.Count = 1;
        m_mapping.Count2 = 1;
        // Points at a member, so the mapping record is valid only while this source exists.
        // PrepareConfig fills in the page's address.
        m_mapping.PageTable = &m_page;
    } else {
        // Undoes the references taken above. The cleared m_master is also what GetPosition tests.
        m_waveDevice->Release();
        m_waveDevice = nullptr;
        m_master->Release();
        m_master = nullptr;
    }
    return status;
}

HRESULT CCyclicSoundSource::HwSetFormat(HAWAVEFORMAT* format)
{
    // With no hardware buffer open this succeeds without doing anything, as during Init.
    if (m_render != nullptr) return m_render->SetFormat(format);
    return m_captureBuffer != nullptr ? m_captureBuffer->SetFormat(format) : S_OK;
}

NTSTATUS STDMETHODCALLTYPE CCyclicSoundSource::SetSampleRate(ULONG rate)
{
    // Works only on an open render buffer, and m_sampleRate changes only once the hardware has
    // accepted the rate.
    if (m_render == nullptr || m_render->SetSampleRate(rate) < 0) return STATUS_INVALID_DEVICE_REQUEST;
    m_sampleRate = rate;
    return STATUS_SUCCESS;
}

ULONG CCyclicSoundSource::SetNotificationFreq(ULONG interval, ULONG* framingSize)
{
    // Only stored here; the hardware gets it when the stream next runs.
    m_interval = interval;
    // The bytes in one interval: 16-bit stereo at 48000 Hz and 10 ms gives 2 * 48000 * 2 * 10 /
    // 1000 = 1920. The product is 64 bits wide so that it does not overflow before the division.
    if (framingSize != nullptr)
        *framingSize = ULONG(ULONGLONG(m_bitsPerSample / 8) * m_sampleRate * m_channels * interval / 1000);
    return interval;
}

void CCyclicSoundSource::PrepareConfig(_HAWAVEBUFFERCONFIG* config)
{
    FillHwConfig(*config);
    // Read from the master channel at each open, because SetBufferSize may have changed the length
    // since Init.
    config->Mapping.Size = m_master->BufferSize();
    config->Mapping.Pages = &m_mapping;
    m_mapping.SystemAddress = m_master->SystemAddress();
    m_mapping.Length = m_master->BufferSize();
    // The single page entry holds the physical start of the whole buffer.
    m_page = ULONGLONG(m_master->PhysicalAddress().QuadPart);
}

NTSTATUS CCyclicSoundSource::HwOpen()
{
    _HAWAVEBUFFERCONFIG config = {};
    PrepareConfig(&config);
    if (m_capture) {
        // The card records round the cyclic buffer.
        IhaWaveInDevice* device = m_waveDevice->GetCaptureDevice();
        HRESULT hr = device == nullptr
                         ? E_FAIL
                         : HaCreateCaptureBuffer(device, &config, WaveInNotificationRoutine, &m_captureBuffer);
        // Success without a buffer is treated as a failure as well.
        if (hr < 0 || m_captureBuffer == nullptr) {
            m_captureBuffer = nullptr;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        return STATUS_SUCCESS;
    }
    _HAWAVEBUFFERCONFIG* configs[1] = {&config};
    HRESULT hr = E_FAIL;
    // A PCM source whose format turned out to be AC-3 also plays through the AC-3 device.
    if (m_ac3Source || m_ac3) {
        IhaAC3Device* device = m_waveDevice->GetAC3Device();
        if (device != nullptr)
            hr = device->CreateBuffers(1, configs, reinterpret_cast<PVOID>(WaveOutNotificationRoutine), 0xC, &m_render);
    } else {
        IhaWaveOutDevice* device = m_waveDevice->GetRenderDevice();
        if (device != nullptr)
            hr = device->CreateBuffers(1, configs, reinterpret_cast<PVOID>(WaveOutNotificationRoutine), 0xC, &m_render);
    }
    if (hr < 0 || m_render == nullptr) {
        m_render = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_render->SetLoopState(1);  // the buffer loops over the cyclic buffer
    return STATUS_SUCCESS;
}

void CCyclicSoundSource::HwClose()
{
    KIRQL irql;
    // Whoever holds the lock finishes with the buffer first, and later callers find null. The
    // releases wait until the lock is dropped, so they do not run at the raised IRQL.
    KeAcquireSpinLock(&m_bufferLock, &irql);
    IhaWaveOutBuffer* render = m_render;
    IhaWaveInBuffer* capture = m_captureBuffer;
    m_render = nullptr;
    m_captureBuffer = nullptr;
    KeReleaseSpinLock(&m_bufferLock, irql);
    if (render != nullptr) render->Release();
    if (capture != nullptr) capture->Release();
}

NTSTATUS CCyclicSoundSource::HwStart()
{
    HRESULT hr;
    if (m_render != nullptr)
        hr = m_render->Play();
    else if (m_captureBuffer != nullptr)
        hr = m_captureBuffer->Start();
    else
        return STATUS_INVALID_DEVICE_REQUEST;
    // A negative result from either direction becomes the same status.
    return hr < 0 ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

void CCyclicSoundSource::HwPause()
{
    if (m_render != nullptr) m_render->Pause();
    if (m_captureBuffer != nullptr) m_captureBuffer->Pause();
}

void CCyclicSoundSource::HwStop()
{
    if (m_render != nullptr) m_render->Stop();
    if (m_captureBuffer != nullptr) m_captureBuffer->Stop();
}

NTSTATUS CCyclicSoundSource::HwSetNotificationFreq()
{
    // The frame size is a divisor below, so zero has to be turned away here.
    if ((m_render == nullptr && m_captureBuffer == nullptr) || FrameBytes() == 0) return STATUS_INVALID_DEVICE_REQUEST;
    // Milliseconds become frames: 10 ms at 44100 Hz is 441. The cap keeps the interval from
    // exceeding one pass of the buffer.
    ULONG frames = ULONG(ULONGLONG(m_interval) * m_sampleRate / 1000);
    const ULONG bufferFrames = m_master->BufferSize() / FrameBytes();
    if (frames > bufferFrames) frames = bufferFrames;
    const HRESULT hr = m_render != nullptr ? m_render->SetNotificationFrequency(frames)
                                           : m_captureBuffer->SetNotificationFrequency(frames);
    return hr < 0 ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
}

void CCyclicSoundSource::OnStop()
{
    // Must precede HwClose, which clears the pointers HwStop works on.
    HwStop();
    HwClose();
}

NTSTATUS CCyclicSoundSource::OnRun()
{
    // The result is not checked, so a refused interval does not keep the stream from starting;
    // with no open buffer HwStart fails by itself.
    HwSetNotificationFreq();
    return HwStart();
}

NTSTATUS CCyclicSoundSource::GetPosition(ULONG* position)
{
    if (position == nullptr) return STATUS_INVALID_PARAMETER;
    *position = 0;
    if (m_master == nullptr) return STATUS_SUCCESS;
    KIRQL irql;
    // Keeps HwClose from taking the buffer away during the query. With no buffer open the position
    // stays 0 and the call still succeeds.
    KeAcquireSpinLock(&m_bufferLock, &irql);
    if (m_render != nullptr)
        *position = m_render->GetPlaybackPosition();
    else if (m_captureBuffer != nullptr)
        *position = m_captureBuffer->GetPosition();
    KeReleaseSpinLock(&m_bufferLock, irql);
    return STATUS_SUCCESS;
}

// Tells the hardware a changed range of the buffer: the PCM source only
// for more than two channels, the AC-3 source always. Buffer locked.
void CCyclicSoundSource::Changed(PVOID at, ULONG count)
{
    // The hardware wants an offset from the start of the buffer, so the address must lie inside
    // the master's buffer. m_render must not be null.
    if (m_ac3Source || m_channels > 2)
        m_render->UpdateBuffer(ULONG(static_cast<PUCHAR>(at) - static_cast<PUCHAR>(m_master->SystemAddress())), count);
}

void CCyclicSoundSource::Silence(PVOID buffer, ULONG byteCount)
{
    // Silence written into a capture buffer would overwrite recorded data.
    if (m_capture) return;
    KIRQL irql;
    KeAcquireSpinLock(&m_bufferLock, &irql);
    if (m_render != nullptr) {
        // 8-bit silence is 0x7F here, as the hardware expects it.
        RtlFillMemory(buffer, byteCount, m_bitsPerSample == 8 ? 0x7F : 0x00);
        Changed(buffer, byteCount);
    }
    KeReleaseSpinLock(&m_bufferLock, irql);
}

void STDMETHODCALLTYPE CCyclicSoundSource::CopyTo(PVOID destination, PVOID source, ULONG byteCount)
{
    KIRQL irql;
    // Held across both the copy and the report, so the buffer cannot close between them. The copy
    // therefore runs at DISPATCH_LEVEL, and neither address may be pageable. Without a render
    // buffer the data is dropped.
    KeAcquireSpinLock(&m_bufferLock, &irql);
    if (m_render != nullptr) {
        m_master->CopyTo(destination, source, byteCount);
        Changed(destination, byteCount);
    }
    KeReleaseSpinLock(&m_bufferLock, irql);
}

void STDMETHODCALLTYPE CCyclicSoundSource::WaveOutNotificationRoutine(IhaWaveOutBuffer* buffer,
                                                                      HAWODMESSAGETYPE message)
{
    // Other messages than the timer tick do not concern the port.
    if (message != HAWOD_TIMERTICK || buffer == nullptr) return;
    auto* source = WaveSourceOf<CCyclicSoundSource>(buffer->GetUserData());
    if (source != nullptr) source->Notify();
}

void STDMETHODCALLTYPE CCyclicSoundSource::WaveInNotificationRoutine(IhaWaveInBuffer* buffer)
{
    if (buffer == nullptr) return;
    // The source comes from the buffer's user data; a null one ends the notice here.
    auto* source = WaveSourceOf<CCyclicSoundSource>(buffer->GetUserData());
    if (source != nullptr) source->Notify();
}

// Nonpaged because the object contains its spin lock and is used while that lock is held.
CCyclicSoundSource* NewCyclicSoundSourcePCM() { return PcNewObject<CCyclicSoundSource>(NonPagedPool, nullptr, false); }
CCyclicSoundSource* NewCyclicSoundSourceAC3() { return PcNewObject<CCyclicSoundSource>(NonPagedPool, nullptr, true); }
