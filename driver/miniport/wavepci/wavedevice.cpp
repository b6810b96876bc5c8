// CWaveDevice: IWaveDevice of both wave miniports.
#include "wavedevice.h"

#include "ihamixer.h"
#include "iplugin.h"
#include "roomfx.h"
#include "tvnew.h"
#include "wavefpu.h"
#include "waveplatform.h"
#include "waveregistry.h"

namespace {

// Keeps the device interfaces, the room-effects engine and the filter descriptor of one wave
// miniport and answers format questions from them. Init must run once before the rest is used;
// until then the getters return null. Each interface is held by a counted reference from Init to
// ReleaseDevices. The getters hand out the bare pointer without adding a reference, so a caller
// that keeps it needs one of its own.
class CWaveDevice : public IWaveDevice, public CUnknown {
public:
    CWaveDevice(IUnknown* outer, const PCNODE_DESCRIPTOR* nodes) : CUnknown(outer), m_descriptor(nodes) {}

    TV_DECLARE_STD_UNKNOWN()
    PC_POOL_DELETING_DESTRUCTOR(CWaveDevice)

    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        return PcAnswerQuery(static_cast<IWaveDevice*>(this), iid == IID_IUnknown || iid == IID_IWaveDevice, out);
    }

    NTSTATUS STDMETHODCALLTYPE Init(IAdapterCommon* adapter, IhaWaveOutDevice* waveOut, IhaWaveInDevice* waveIn,
                                    IhaAC3Device* ac3, IhaBMixer* mixer, IPluginEngine* engine,
                                    IhaProductTHVivo* product, ULONG flags) override;
    IhaWaveInDevice* STDMETHODCALLTYPE GetCaptureDevice() override { return m_waveIn; }
    IhaWaveOutDevice* STDMETHODCALLTYPE GetRenderDevice() override { return m_waveOut; }
    IhaAC3Device* STDMETHODCALLTYPE GetAC3Device() override { return m_ac3; }
    CasEnvAudioDevice* STDMETHODCALLTYPE GetEnvAudioDevice() override { return m_envDevice; }
    PCFILTER_DESCRIPTOR* STDMETHODCALLTYPE GetFilterDescription() override { return m_descriptor.Filter(); }
    NTSTATUS STDMETHODCALLTYPE ValidateFormat(ULONG pin, BOOLEAN capture, KSDATAFORMAT* format) override;
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG pin, PKSDATARANGE clientRange, PKSDATARANGE myRange,
                                                     ULONG outputLength, PVOID resultantFormat,
                                                     PULONG resultantLength) override;
    NTSTATUS STDMETHODCALLTYPE SetActiveSpeakerPositions(LONG config) override;

private:
    ~CWaveDevice() { ReleaseDevices(); }
    void ReleaseDevices();
    NTSTATUS CreateEnvDevice(IAdapterCommon* adapter, GUID* mixerLine);
    NTSTATUS RenderIntersection(const KSDATARANGE_AUDIO* client, const KSDATARANGE_AUDIO* mine, ULONG outputLength,
                                PVOID result, PULONG resultLength);
    NTSTATUS Ac3Intersection(PKSDATARANGE client, const KSDATARANGE_AUDIO* mine, ULONG outputLength, PVOID result,
                             PULONG resultLength);

    IhaWaveOutDevice* m_waveOut = nullptr;
    IhaWaveInDevice* m_waveIn = nullptr;
    IhaAC3Device* m_ac3 = nullptr;
    IhaBMixer* m_mixer = nullptr;
    IPluginEngine* m_engine = nullptr;
    CasEnvAudioDevice* m_envDevice = nullptr;  // owned; only with 3D
    IhaProductTHVivo* m_product = nullptr;
    CWaveFilterDescriptor m_descriptor;
    // 0 before Init, 2 after it, then the count of the last accepted configuration: 2, 4 or 6.
    ULONG m_speakers = 0;
};

// Overwrites the field without releasing what it held, so it suits only a field that is still
// null. An optional interface may be null and then stays absent.
template <typename T>
void Keep(T** field, T* value)
{
    *field = value;
    if (value != nullptr) value->AddRef();
}

// Leaves the field null, so a repeated call does nothing. ReleaseDevices relies on this when the
// destructor runs after a failed Init.
template <typename T>
void Drop(T** field)
{
    if (*field != nullptr) (*field)->Release();
    *field = nullptr;
}

// "DataIntersection" of a pin's settings: exactly 4 non-zero bytes, of any type.
bool IsDataRangeIntersectionHandlerEnabled(ULONG pin)
{
    HANDLE key;
    // A pin without a settings key leaves the handler off, and DataRangeIntersection then answers
    // STATUS_NOT_IMPLEMENTED.
    if (!NT_SUCCESS(WaveOpenPinKey(pin, KEY_READ, &key))) return false;
    ULONG type = 0, value = 0, length = 0;
    NTSTATUS status = WaveQueryValue(key, "DataIntersection", &type, &value, &length);
    ZwClose(key);
    return NT_SUCCESS(status) && length == sizeof(ULONG) && value != 0;
}

ULONG Smaller(ULONG a, ULONG b) { return a < b ? a : b; }

}  // namespace

// Finds the wave format inside the caller's block and returns null for any specifier but these
// two. The result points into the block and its extent is not tested here, so the caller must
// compare FormatSize with the pointer's offset before reading through it, as ValidateFormat does.
const WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT* format)
{
    const auto* after = reinterpret_cast<const UCHAR*>(format) + sizeof(KSDATAFORMAT);
    if (format->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) return reinterpret_cast<const WAVEFORMATEX*>(after);
    // A DirectSound format puts its flags and control words before the wave format, so the
    // structure's own offset is added to the header's size.
    if (format->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND)
        return reinterpret_cast<const WAVEFORMATEX*>(after + offsetof(KSDSOUND_BUFFERDESC, WaveFormatEx));
    return nullptr;
}

// Gives the usual speaker positions for a channel count. Four channels are front left and right
// plus back left and right: 0x3 + 0x30 = 0x33. An unlisted count sets that many low bits: 3
// channels give (1 << 3) - 1 = 0x7, and 0 channels give 0.
ULONG WaveDefaultChannelMask(ULONG channels)
{
    switch (channels) {
    case 1:
        return 0x4;
    case 2:
        return 0x3;
    case 4:
        return 0x33;
    case 6:
        return 0x3F;
    case 8:
        return 0xFF;
    default:
        // Shifting a 32-bit value by 32 or more is undefined in C++, so such counts take all the
        // bits instead.
        return channels >= 32 ? 0xFFFFFFFF : (1UL << channels) - 1;
    }
}

// Runs from the destructor and from Init after a failure, so it has to cope with a device that is
// only partly set up.
void CWaveDevice::ReleaseDevices()
{
    Drop(&m_waveOut);
    Drop(&m_waveIn);
    Drop(&m_ac3);
    Drop(&m_mixer);
    Drop(&m_engine);
    Drop(&m_product);
    if (m_envDevice != nullptr) {
        // Kernel code must not disturb the floating-point state of the thread it runs on, so the
        // engine is taken down inside a bracket, just as it is initialized inside one.
        WaveFpuBracket fpu;
        // The engine was built by placement new in a pool block, so running its destructor and
        // freeing the block are two separate steps.
        m_envDevice->~CasEnvAudioDevice();
        ExFreePool(m_envDevice);
        m_envDevice = nullptr;
    }
}

// The room-effects engine of the wave output, over the adapter's audio device.
NTSTATUS CWaveDevice::CreateEnvDevice(IAdapterCommon* adapter, GUID* mixerLine)
{
    // The engine is handed m_waveOut, m_ac3, m_mixer and m_engine, so Init must have filled them
    // before this call. If the engine's own Init fails, m_envDevice stays set and the caller's
    // ReleaseDevices destroys it.
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(CasEnvAudioDevice), TV_TAG_OBJECT);
    if (block == nullptr) return STATUS_NO_MEMORY;
    RtlZeroMemory(block, sizeof(CasEnvAudioDevice));
    m_envDevice = new (block) CasEnvAudioDevice;
    WaveFpuBracket fpu;
    ITvDevice* device = adapter != nullptr ? adapter->GetTvDevice() : nullptr;
    if (FAILED(m_envDevice->Init(device, m_waveOut, m_ac3, m_mixer, mixerLine, m_engine))) return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// Only the wave output and input are required. The references are taken first, so a later failure
// can end in one ReleaseDevices call that undoes whatever was done. The first failing step sets
// status, and the steps after it are skipped.
NTSTATUS CWaveDevice::Init(IAdapterCommon* adapter, IhaWaveOutDevice* waveOut, IhaWaveInDevice* waveIn,
                           IhaAC3Device* ac3, IhaBMixer* mixer, IPluginEngine* engine, IhaProductTHVivo* product,
                           ULONG flags)
{
    PC_ASSERT_PASSIVE();
    if (waveOut == nullptr || waveIn == nullptr) return STATUS_INVALID_PARAMETER;
    Keep(&m_waveOut, waveOut);
    Keep(&m_waveIn, waveIn);
    Keep(&m_ac3, ac3);
    Keep(&m_mixer, mixer);
    Keep(&m_engine, engine);
    Keep(&m_product, product);
    m_speakers = 2;

    ITvFeatureSet* features = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    GUID line = {};
    if (waveOut->QueryInterface(IID_ITvFeatureSet, reinterpret_cast<void**>(&features)) < 0 || features == nullptr) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        // The mixer line that carries the wave output (the engine's input).
        Property_Value_Format value = {sizeof line, 0, &line, 0};
        if (features->GetFeature(FEATUREUID_ChannelName1, &value) < 0) status = STATUS_UNSUCCESSFUL;
        features->Release();
    }
    if (NT_SUCCESS(status) && (flags & WAVE_FEATURE_3D)) status = CreateEnvDevice(adapter, &line);
    // The descriptor is given the engine pointer, which is null without 3D, so it has to be built
    // after CreateEnvDevice.
    if (NT_SUCCESS(status)) status = m_descriptor.Initialize(waveOut, waveIn, m_envDevice, flags);
    if (!NT_SUCCESS(status)) ReleaseDevices();
    return status;
}

// Accepts a format when one data range of the pin covers it. The pin must be a sink with data
// ranges, and its direction must match capture: a capture pin has data flow out, because its data
// leaves the filter.
NTSTATUS CWaveDevice::ValidateFormat(ULONG pin, BOOLEAN capture, KSDATAFORMAT* format)
{
    const PCFILTER_DESCRIPTOR* filter = m_descriptor.Filter();
    if (format == nullptr || pin >= filter->PinCount) return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR& k = filter->Pins[pin].KsPinDescriptor;
    if (k.DataFlow != (capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN) ||
        k.Communication != KSPIN_COMMUNICATION_SINK || k.DataRangesCount == 0 || k.DataRanges == nullptr)
        return STATUS_INVALID_PARAMETER;

    // The wave format, read only as far as FormatSize reaches.
    const WAVEFORMATEX* wave = WaveFormatOf(format);
    if (wave == nullptr) return STATUS_INVALID_PARAMETER;
    // The offset depends on the specifier, since the wave format starts further in for DirectSound
    // than for a plain wave format.
    const ULONG waveOffset = ULONG(reinterpret_cast<const UCHAR*>(wave) - reinterpret_cast<const UCHAR*>(format));
    if (format->FormatSize < waveOffset + sizeof(WAVEFORMATEX)) return STATUS_INVALID_PARAMETER;
    // Works in whole bytes, so a width below 8 bits counts as 0 and is refused: 4 / 8 * 2 = 0.
    if (wave->nChannels == 0 || wave->nSamplesPerSec == 0 || (wave->wBitsPerSample / 8) * wave->nChannels == 0)
        return STATUS_INVALID_PARAMETER;
    // The check above covers only WAVEFORMATEX; the extensible tag promises 22 bytes more.
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->FormatSize < waveOffset + sizeof(WAVEFORMATEXTENSIBLE))
        return STATUS_INVALID_PARAMETER;

    for (ULONG i = 0; i < k.DataRangesCount; ++i) {
        const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(k.DataRanges[i]);
        if (range == nullptr || range->DataRange.MajorFormat != format->MajorFormat ||
            range->DataRange.Specifier != format->Specifier)
            continue;
        // A range that does not fit is passed over rather than ending the search, since a later
        // one may still match. The limits are inclusive: a range of 8 to 16 bits takes both 8 and
        // 16.
        if (wave->nChannels > range->MaximumChannels || wave->wBitsPerSample < range->MinimumBitsPerSample ||
            wave->wBitsPerSample > range->MaximumBitsPerSample ||
            wave->nSamplesPerSec < range->MinimumSampleFrequency ||
            wave->nSamplesPerSec > range->MaximumSampleFrequency)
            continue;
        // A format within the limits is still refused unless it carries one of these three tags.
        if (wave->wFormatTag == WAVE_FORMAT_PCM || wave->wFormatTag == WAVE_FORMAT_DOLBY_AC3_SPDIF ||
            wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE)
            return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

// PortCls calls this to get one concrete format out of two ranges and uses its own default when
// the answer is STATUS_NOT_IMPLEMENTED. A render request therefore reaches RenderIntersection only
// for an audio range of wave formats, and only with the pin's registry setting on.
NTSTATUS CWaveDevice::DataRangeIntersection(ULONG pin, PKSDATARANGE clientRange, PKSDATARANGE myRange,
                                            ULONG outputLength, PVOID result, PULONG resultLength)
{
    if (clientRange == nullptr || myRange == nullptr || resultLength == nullptr) return STATUS_INVALID_PARAMETER;
    const auto* mine = reinterpret_cast<const KSDATARANGE_AUDIO*>(myRange);
    if (pin == WAVE_PIN_RENDER) {
        if (clientRange->MajorFormat != KSDATAFORMAT_TYPE_AUDIO ||
            clientRange->Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX ||
            !IsDataRangeIntersectionHandlerEnabled(WAVE_PIN_RENDER))
            return STATUS_NOT_IMPLEMENTED;
        // A range too short to hold its limits offers nothing to match.
        if (clientRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
        return RenderIntersection(reinterpret_cast<const KSDATARANGE_AUDIO*>(clientRange), mine, outputLength, result,
                                  resultLength);
    }
    // The AC-3 pin needs no registry setting; Ac3Intersection makes its own checks on the client's
    // range.
    if (pin == WAVE_PIN_AC3) return Ac3Intersection(clientRange, mine, outputLength, result, resultLength);
    return STATUS_NOT_IMPLEMENTED;
}

// Builds an extensible PCM format from the smaller of the two maxima for channels, rate and width.
// A length of 0 asks for the size and gets it with STATUS_BUFFER_OVERFLOW. Two ranges that both
// reach 6 channels, 48000 Hz and 16 bits give blocks of 6 * 16 / 8 = 12 bytes and 576000 bytes a
// second.
NTSTATUS CWaveDevice::RenderIntersection(const KSDATARANGE_AUDIO* client, const KSDATARANGE_AUDIO* mine,
                                         ULONG outputLength, PVOID result, PULONG resultLength)
{
    if (outputLength == 0) {
        *resultLength = WAVE_EXTENSIBLE_FORMAT_SIZE;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (outputLength < WAVE_EXTENSIBLE_FORMAT_SIZE || result == nullptr) return STATUS_BUFFER_TOO_SMALL;
    auto* header = static_cast<KSDATAFORMAT*>(result);
    auto* wave = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(header + 1);
    *header = mine->DataRange;
    // The header was copied from the pin's range, where the size describes the range, so it is
    // replaced by the size of the format.
    header->FormatSize = WAVE_EXTENSIBLE_FORMAT_SIZE;
    ULONG channels = Smaller(client->MaximumChannels, mine->MaximumChannels);
    ULONG mask;
    switch (channels) {
    case 1:
        mask = 0x4;
        break;
    case 2:
        mask = 0x3;
        break;
    case 4:
        mask = 0x33;
        break;
    case 6:
        mask = 0x3F;
        break;
    // A count without a layout here, such as 3, 5 or 8, falls back to stereo, which keeps the
    // channel count and the mask in agreement.
    default:
        channels = 2;
        mask = 0x3;
        break;
    }
    const ULONG rate = Smaller(client->MaximumSampleFrequency, mine->MaximumSampleFrequency);
    const ULONG bits = Smaller(client->MaximumBitsPerSample, mine->MaximumBitsPerSample);
    RtlZeroMemory(wave, sizeof *wave);
    wave->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave->Format.nChannels = USHORT(channels);
    wave->Format.nSamplesPerSec = rate;
    wave->Format.wBitsPerSample = USHORT(bits);
    // The bytes that the extensible form adds to WAVEFORMATEX: 40 - 18 = 22.
    wave->Format.cbSize = 22;
    wave->Format.nBlockAlign = USHORT(channels * bits / 8);
    wave->Format.nAvgBytesPerSec = wave->Format.nBlockAlign * rate;
    wave->wValidBitsPerSample = USHORT(bits);
    wave->dwChannelMask = mask;
    wave->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header->SampleSize = wave->Format.nBlockAlign;
    *resultLength = WAVE_EXTENSIBLE_FORMAT_SIZE;
    return STATUS_SUCCESS;
}

// Answers in the specifier the client used, DirectSound or wave format, and treats a length of 0
// as a question for the size. A client range without a specifier is handed back as it came, before
// its major format and sub-format are looked at.
NTSTATUS CWaveDevice::Ac3Intersection(PKSDATARANGE client, const KSDATARANGE_AUDIO* mine, ULONG outputLength,
                                      PVOID result, PULONG resultLength)
{
    if (client->Specifier == KSDATAFORMAT_SPECIFIER_NONE) {
        if (outputLength == 0) {
            *resultLength = sizeof(KSDATARANGE);
            return STATUS_BUFFER_OVERFLOW;
        }
        if (outputLength < sizeof(KSDATARANGE) || result == nullptr) return STATUS_BUFFER_TOO_SMALL;
        RtlCopyMemory(result, client, sizeof(KSDATARANGE));
        *resultLength = sizeof(KSDATARANGE);
        return STATUS_SUCCESS;
    }
    if (client->MajorFormat != KSDATAFORMAT_TYPE_AUDIO) return STATUS_INVALID_PARAMETER;
    if (client->SubFormat != KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF) return STATUS_NO_MATCH;
    const bool dsound = client->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND;
    const ULONG size = dsound ? sizeof(KSDATAFORMAT_DSOUND) : sizeof(KSDATAFORMAT_WAVEFORMATEX);
    if (outputLength == 0) {
        *resultLength = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (!dsound && client->Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) return STATUS_NOT_IMPLEMENTED;
    if (outputLength < size || result == nullptr) return STATUS_BUFFER_TOO_SMALL;
    // From here on the client's range is read as an audio range, so it has to be long enough to
    // hold the maxima used below.
    if (client->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
    const auto* c = reinterpret_cast<const KSDATARANGE_AUDIO*>(client);
    auto* header = static_cast<KSDATAFORMAT*>(result);
    // The result repeats the client's major format, sub-format and specifier; the size and the
    // sample size are replaced afterwards.
    RtlCopyMemory(header, client, sizeof(KSDATAFORMAT));
    header->FormatSize = size;
    WAVEFORMATEX* wave;
    if (dsound) {
        auto* d = static_cast<KSDATAFORMAT_DSOUND*>(result);
        d->BufferDesc.Flags = 0;
        d->BufferDesc.Control = 0;
        wave = &d->BufferDesc.WaveFormatEx;
    } else {
        wave = &static_cast<KSDATAFORMAT_WAVEFORMATEX*>(result)->WaveFormatEx;
    }
    const ULONG channels = Smaller(c->MaximumChannels, mine->MaximumChannels);
    const ULONG rate = Smaller(c->MaximumSampleFrequency, mine->MaximumSampleFrequency);
    const ULONG bits = Smaller(c->MaximumBitsPerSample, mine->MaximumBitsPerSample);
    wave->wFormatTag = WAVE_FORMAT_DOLBY_AC3_SPDIF;
    wave->nChannels = USHORT(channels);
    wave->nSamplesPerSec = rate;
    wave->wBitsPerSample = USHORT(bits);
    wave->nBlockAlign = USHORT(channels * bits / 8);
    // The rate is counted as for PCM: 2 channels of 16 bits at 48000 Hz give blocks of 4 bytes and
    // 192000 bytes a second.
    wave->nAvgBytesPerSec = wave->nBlockAlign * rate;
    wave->cbSize = 0;
    header->SampleSize = wave->nBlockAlign;
    *resultLength = size;
    return STATUS_SUCCESS;
}

// Maps a speaker mask to 2, 4 or 6 speakers and tells the product only when that count changes.
// Going from 0x33 to 0x107 stays at 4 and sends nothing, and so does a first call with 3 or 4,
// because Init starts at 2. A mask outside the six listed is refused and the stored count stays as
// it was.
NTSTATUS CWaveDevice::SetActiveSpeakerPositions(LONG config)
{
    ULONG count, mask;
    switch (config) {
    case 3:
    case 4:
        count = 2;
        mask = 0x40;
        break;
    case 0x33:
    case 0x107:
        count = 4;
        mask = 0xC0;
        break;
    case 0x3F:
    case 0xFF:
        count = 6;
        mask = 0xE0;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if (count != m_speakers && m_product != nullptr) {
        ULONG value[6] = {8, 1, mask, 0, 0, 0};
        m_product->Control(0xF, sizeof value, value, nullptr, 0);
    }
    m_speakers = count;
    return STATUS_SUCCESS;
}

// Creates the device in the pool the caller names. The device holds no interfaces yet, so Init
// must follow before it is used.
NTSTATUS NewWaveDevice(IUnknown** out, IUnknown* outer, POOL_TYPE pool, const PCNODE_DESCRIPTOR* nodes)
{
    *out = nullptr;
    void* block = ExAllocatePoolWithTag(pool, sizeof(CWaveDevice), TV_TAG_CREATE);
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(block, sizeof(CWaveDevice));
    auto* device = new (block) CWaveDevice(outer, nodes);
    // This is the reference the caller receives through out and has to release.
    device->NonDelegatingAddRef();
    *out = static_cast<IWaveDevice*>(device);
    return STATUS_SUCCESS;
}
