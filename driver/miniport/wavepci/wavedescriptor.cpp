// CWaveFilterDescriptor: the wave filter's pins, data ranges, nodes and
// connections, built from the wave devices' capabilities and the feature
// flags.
#include "wavedescriptor.h"

#include "roomfx.h"
#include "roomfxemitter.h"
#include "tvnew.h"
#include "waveregistry.h"

namespace {

// Stands for the filter itself in the connection tables. Each row reads from node, its pin, to
// node, its pin; where the node is F, the pin number is one of the filter's pins.
constexpr ULONG F = PCFILTER_NODE;

// Each variant's connections are a prefix of one of three tables: capture,
// then the render chain, then (with the AC-3 pin) the AC-3 path.
const PCCONNECTION_DESCRIPTOR kFull3d[] = {
    {F, 1, 0, 1}, {0, 0, F, 0},                                                          // capture
    {F, 2, 4, 1}, {4, 0, 8, 1}, {8, 0, 5, 1}, {5, 0, 6, 1}, {6, 0, 7, 1}, {7, 0, 2, 1},  // render with 3D
    {2, 0, 1, 1}, {1, 0, F, 3},                                                          //
    {F, 4, 3, 1}, {3, 0, 2, 1},                                                          // AC-3
};
// Differs from the 3D table only in joining node 4 straight to node 5, leaving out node 8. The
// AC-3 rows must stay last in each table, since a shorter connection count is what drops them.
const PCCONNECTION_DESCRIPTOR kFull2d[] = {
    {F, 1, 0, 1}, {0, 0, F, 0},                                                                        // capture
    {F, 2, 4, 1}, {4, 0, 5, 1}, {5, 0, 6, 1}, {6, 0, 7, 1}, {7, 0, 2, 1}, {2, 0, 1, 1}, {1, 0, F, 3},  // render
    {F, 4, 3, 1}, {3, 0, 2, 1},                                                                        // AC-3
};
// Joins the render pin directly to the sum, so nodes 4 to 8 are not referenced and can be left out
// of the node count.
const PCCONNECTION_DESCRIPTOR kBare[] = {
    {F, 1, 0, 1}, {0, 0, F, 0},                // capture
    {F, 2, 2, 1}, {2, 0, 1, 1}, {1, 0, F, 3},  // render without the 2D nodes
    {F, 4, 3, 1}, {3, 0, 2, 1},                // AC-3
};

// The analog bridge pins' one range.
const KSDATARANGE kBridgeRange = {
    sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE};
// Static storage shared by both bridge pins, so it must never reach _FreeDataRanges, which would
// return it to the pool. The destructor visits only the stream pins for this reason.
PKSDATARANGE const kBridgeRanges[] = {const_cast<PKSDATARANGE>(&kBridgeRange)};

// Fills in the fixed part of a pin; everything else is zero. For stream pins _InitializePin adds
// data ranges and instance counts afterwards.
PCPIN_DESCRIPTOR PinTemplate(ULONG pin)
{
    PCPIN_DESCRIPTOR p = {};
    KSPIN_DESCRIPTOR& k = p.KsPinDescriptor;
    k.Category = &KSCATEGORY_AUDIO;
    switch (pin) {
    case WAVE_PIN_CAPTURE:
        // Direction is seen from the filter: captured data leaves through the stream pin and
        // enters through the bridge, and rendering is the other way round.
        k.DataFlow = KSPIN_DATAFLOW_OUT;
        k.Communication = KSPIN_COMMUNICATION_SINK;
        k.Category = &KSCATEGORY_WAVE_CAPTURE_PIN;
        k.Name = &KSPINNAME_WAVE_CAPTURE;
        break;
    case WAVE_PIN_CAPTURE_BRIDGE:
    case WAVE_PIN_RENDER_BRIDGE:
        k.DataFlow = pin == WAVE_PIN_CAPTURE_BRIDGE ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
        k.Communication = KSPIN_COMMUNICATION_NONE;
        k.DataRangesCount = 1;
        k.DataRanges = kBridgeRanges;
        break;
    default:  // render and AC-3 streams
        k.DataFlow = KSPIN_DATAFLOW_IN;
        k.Communication = KSPIN_COMMUNICATION_SINK;
        break;
    }
    return p;
}

// Rate bits of the capabilities and their rates, searched from the first.
struct RateEntry {
    ULONG Bit;
    ULONG Hz;
};
// Must stay in ascending order, as the range builder takes the first match and so lists rates from
// low to high.
const RateEntry kRates[] = {{0x2, 8000},    {0x4, 11025},   {0x8, 12000},   {0x10, 16000},
                            {0x20, 22000},  {0x40, 22050},  {0x80, 24000},  {0x100, 32000},
                            {0x200, 44100}, {0x400, 48000}, {0x800, 88200}, {0x1000, 96000}};
// Covers exactly the bits of kRates, 0x2 to 0x1000. Change the two together: the mask sets how
// many ranges are allocated, and a counted bit without a table entry would find no rate.
constexpr ULONG kRateTableBits = 0x1FFE;

// Groups of format bits that each produce their own subformat. The PCM group spans bits 2 to 8,
// the same bits PcmBits reads.
constexpr ULONG kFamilyAdpcm = 0x3;
constexpr ULONG kFamilyExtensible = 0x40000000;
constexpr ULONG kFamilyAc3 = 0x10000;
constexpr ULONG kFamilyPcm = 0x1FC;

ULONG CountBits(ULONG v)
{
    // Each step clears the lowest set bit, so 0x600 becomes 0x400 and then 0, giving 2.
    ULONG n = 0;
    for (; v != 0; v &= v - 1) ++n;
    return n;
}

// Smallest and largest sample size of the PCM bits 2-8.
void PcmBits(ULONG formats, ULONG* minimum, ULONG* maximum)
{
    // Depths rise with the bit number, so the first hit is the minimum and the last the maximum.
    // Formats 0x24, bits 2 and 5, give 8 and 16; without PCM bits both stay 0.
    static const ULONG kBits[] = {8, 8, 16, 16, 24, 32, 32};  // bits 2 to 8
    *minimum = *maximum = 0;
    for (ULONG i = 0; i < 7; ++i) {
        if (!(formats & (1UL << (i + 2)))) continue;
        if (*minimum == 0) *minimum = kBits[i];
        *maximum = kBits[i];
    }
}

}  // namespace

// The array index is the node number used in the connection tables, so reordering the nodes would
// rewire the filter. All nine entries are filled whatever the variant, and the node count decides
// how many are exposed.
void WaveBuildNodes(const WaveNodeAutomation& a, PCNODE_DESCRIPTOR (&nodes)[WAVE_NODE_COUNT])
{
    nodes[0] = {0, nullptr, &KSNODETYPE_ADC, nullptr};
    nodes[1] = {0, a.Dac, &KSNODETYPE_DAC, nullptr};
    nodes[2] = {0, nullptr, &KSNODETYPE_SUM, &KSAUDFNAME_WAVE_OUT_MIX};
    nodes[3] = {0, a.Spdif, &KSNODETYPE_SPDIF_INTERFACE, nullptr};
    nodes[4] = {0, a.Volume, &KSNODETYPE_VOLUME, &KSAUDFNAME_WAVE_VOLUME};
    nodes[5] = {0, a.Supermix, &KSNODETYPE_SUPERMIX, &KSAUDFNAME_WAVE_MUTE};
    // Volume and pan are both plain volume nodes with the same name; only their automation tables
    // tell them apart.
    nodes[6] = {0, a.Pan, &KSNODETYPE_VOLUME, &KSAUDFNAME_WAVE_VOLUME};
    nodes[7] = {0, a.Src, &KSNODETYPE_SRC, nullptr};
    nodes[8] = {0, a.Effects3d, &KSNODETYPE_3D_EFFECTS, nullptr};
}

// Bit 1 brings in the 2D nodes, and bit 2 adds the 3D node but counts only together with bit 1.
// Node counts cut the list from the end: 9 includes node 8, 8 stops at the sample rate converter,
// and 4 or 3 keeps or drops the S/PDIF node. For flags 3, 10 connections are the 12 of kFull3d
// without its two AC-3 rows.
WaveFilterVariant WaveVariantOf(ULONG flags)
{
    // Values above 7 choose the variant of their three low bits.
    switch (flags & 7) {
    case 7:
        return {9, 12, kFull3d};
    case 3:
        return {9, 10, kFull3d};
    case 5:
        return {8, 11, kFull2d};
    case 1:
        return {8, 9, kFull2d};
    case 4:
        return {4, 7, kBare};
    default:
        return {3, 5, kBare};  // 0, 2, 6
    }
}

// Also cleans up after an Initialize that failed halfway: pins finished before the failure have
// their ranges freed here.
CWaveFilterDescriptor::~CWaveFilterDescriptor()
{
    for (ULONG pin : {WAVE_PIN_CAPTURE, WAVE_PIN_RENDER, WAVE_PIN_AC3}) {
        KSPIN_DESCRIPTOR& k = m_pins[pin].KsPinDescriptor;
        _FreeDataRanges(const_cast<PKSDATARANGE*>(k.DataRanges), k.DataRangesCount);
        k.DataRanges = nullptr;
        k.DataRangesCount = 0;
    }
    if (m_waveOut != nullptr) m_waveOut->Release();
    if (m_waveIn != nullptr) m_waveIn->Release();
}

// Accepts a null array and null entries. Each range is its own pool block, so the entries must go
// before the array that points to them.
void CWaveFilterDescriptor::_FreeDataRanges(PKSDATARANGE* array, ULONG count)
{
    if (array == nullptr) return;
    for (ULONG i = 0; i < count; ++i)
        if (array[i] != nullptr) ExFreePool(array[i]);
    ExFreePool(array);
}

// Call once per object, since a second call would overwrite the device references and data ranges
// without releasing them. The wave devices are referenced, but the engine is only borrowed and
// must outlive its use here.
NTSTATUS CWaveFilterDescriptor::Initialize(IhaWaveOutDevice* waveOut, IhaWaveInDevice* waveIn,
                                           CasEnvAudioDevice* engine, ULONG flags)
{
    m_waveOut = waveOut;
    if (waveOut != nullptr) waveOut->AddRef();
    m_waveIn = waveIn;
    if (waveIn != nullptr) waveIn->AddRef();
    m_engine = engine;
    m_flags = flags;
    // AC-3 is the last pin, so its number serves as the pin count when the feature is off.
    const ULONG pins = (flags & WAVE_FEATURE_AC3) ? WAVE_PIN_COUNT : WAVE_PIN_AC3;
    for (ULONG pin = 0; pin < pins; ++pin) {
        NTSTATUS status = _InitializePin(pin);
        if (!NT_SUCCESS(status)) return status;
    }
    const WaveFilterVariant variant = WaveVariantOf(flags);
    m_filter = {};
    m_filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
    m_filter.PinCount = pins;
    // The filter descriptor refers to m_pins and m_nodes by pointer, so both must stay in place
    // for as long as it is used.
    m_filter.Pins = m_pins;
    m_filter.NodeSize = sizeof(PCNODE_DESCRIPTOR);
    m_filter.NodeCount = variant.NodeCount;
    m_filter.Nodes = m_nodes;
    m_filter.ConnectionCount = variant.ConnectionCount;
    m_filter.Connections = variant.Connections;
    return STATUS_SUCCESS;
}

NTSTATUS CWaveFilterDescriptor::_InitializePin(ULONG pin)
{
    // Bridge pins need no capabilities, and their template is already complete.
    if (_IsBridgePin(pin)) {
        m_pins[pin] = PinTemplate(pin);
        return STATUS_SUCCESS;
    }
    HAWAVEDEVCAPS caps;
    NTSTATUS status = _GetPinCaps(pin, &caps);
    if (!NT_SUCCESS(status)) return status;
    m_pins[pin] = PinTemplate(pin);
    PKSDATARANGE* ranges = nullptr;
    ULONG count = 0;
    status = _AllocInitDataRanges(caps, &ranges, &count);
    if (!NT_SUCCESS(status)) return status;
    // From here the pin owns the ranges and the destructor frees them. A device with no usable
    // format or rate succeeds with a null array and a count of 0.
    m_pins[pin].KsPinDescriptor.DataRanges = ranges;
    m_pins[pin].KsPinDescriptor.DataRangesCount = count;
    ULONG instances = 1;
    // Without any feature flag every stream pin allows one instance. Otherwise the configured
    // count wins, and 0 there means to use the number of voices.
    if (m_flags != 0) {
        instances = _GetPinMaxInstanceCount(pin);
        if (instances == 0) instances = caps.Voices;
    }
    m_pins[pin].MaxGlobalInstanceCount = instances;
    m_pins[pin].MaxFilterInstanceCount = instances;
    m_pins[pin].MinFilterInstanceCount = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CWaveFilterDescriptor::_GetPinCaps(ULONG pin, HAWAVEDEVCAPS* caps)
{
    RtlZeroMemory(caps, sizeof *caps);
    // Relies on the capture pins being numbered before the render pins. Capture always offers a
    // single voice, whatever the device reports.
    if (pin <= WAVE_PIN_CAPTURE_BRIDGE) {
        if (m_waveIn == nullptr || m_waveIn->GetDevCaps(caps) < 0) return STATUS_UNSUCCESSFUL;
        caps->Voices = 1;
        return STATUS_SUCCESS;
    }
    if (m_waveOut == nullptr || m_waveOut->GetDevCaps(caps) < 0) return STATUS_UNSUCCESSFUL;
    if (pin == WAVE_PIN_AC3) {
        // The AC-3 pin does not use the device's own formats: it has two channels, one voice and
        // rate bit 0x400, which kRates lists as 48000 Hz.
        caps->MaxChannels = 2;
        caps->Formats = kFamilyAc3;
        caps->SampleRates = 0x400;
        caps->Voices = 1;
        return STATUS_SUCCESS;
    }
    if (caps->MaxChannels > 6) caps->MaxChannels = 6;
    // With 3D as many voices as the engine has emitters for.
    if (m_engine != nullptr) caps->Voices = CasRFEmitter::MaxCount(m_engine, 0xE);
    return STATUS_SUCCESS;
}

// Builds one range for each pair of format and rate. PCM counts once and every other family twice,
// for its WAVEFORMATEX and DSOUND specifiers. Formats 0x40000024 with rates 0x600 give 3 * 2 = 6
// ranges: extensible twice, then PCM, each at 44100 and 48000 Hz. The outputs are set only on
// success, and the caller then owns the array.
NTSTATUS CWaveFilterDescriptor::_AllocInitDataRanges(const HAWAVEDEVCAPS& caps, PKSDATARANGE** out, ULONG* outCount)
{
    *out = nullptr;
    *outCount = 0;
    // Bit 0 marks a device that takes any rate between its limits, so one range per format is
    // enough.
    const bool continuous = (caps.SampleRates & 1) != 0;
    // Only the rate table's bits make ranges.
    const ULONG rates = continuous ? 1 : CountBits(caps.SampleRates & kRateTableBits);
    const ULONG f = caps.Formats;
    const ULONG formats = ((f & kFamilyPcm) ? 1 : 0) + ((f & kFamilyAdpcm) ? 2 : 0) +
                          ((f & kFamilyExtensible) ? 2 : 0) + ((f & kFamilyAc3) ? 2 : 0);
    const ULONG n = formats * rates;
    if (n == 0) return STATUS_SUCCESS;
    auto* array = static_cast<PKSDATARANGE*>(ExAllocatePoolWithTag(NonPagedPool, n * sizeof(PKSDATARANGE), TV_TAG_DDK));
    if (array == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(array, n * sizeof(PKSDATARANGE));
    for (ULONG i = 0; i < n; ++i) {
        array[i] =
            static_cast<PKSDATARANGE>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KSDATARANGE_AUDIO), TV_TAG_DDK));
        if (array[i] == nullptr) {
            // Only the first i entries have been allocated, and they are freed along with the
            // array.
            _FreeDataRanges(array, i);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }

    ULONG pcmMin, pcmMax;
    PcmBits(f, &pcmMin, &pcmMax);
    ULONG remaining = f;
    bool secondVisit = false;
    // Each pass takes the first family still in remaining. The number of passes was counted from
    // the same bits, so the final else is reached only when PCM is left.
    for (ULONG format = 0; format < formats; ++format) {
        const GUID* sub;
        const GUID* specifier = &KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        ULONG minBits = pcmMin, maxBits = pcmMax, channels = caps.MaxChannels;
        ULONG family;
        if (remaining & kFamilyAdpcm) {
            family = kFamilyAdpcm;
            sub = &KSDATAFORMAT_SUBTYPE_ADPCM;
            // Bit 0 stands for 4-bit and bit 1 for 8-bit samples: f = 1 gives 4 to 4, and 3 gives
            // 4 to 8.
            minBits = (f & 1) ? 4 : 8;
            maxBits = (f & 2) ? 8 : 4;
            channels = (caps.ChannelBits & 2) ? 2 : (caps.ChannelBits & 1) ? 1 : 0;
        } else if (remaining & kFamilyExtensible) {
            family = kFamilyExtensible;
            sub = &KSDATAFORMAT_SUBTYPE_EXTENSIBLE;
        } else if (remaining & kFamilyAc3) {
            family = kFamilyAc3;
            sub = &KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF;
            minBits = maxBits = 16;
        } else {
            family = kFamilyPcm;
            sub = &KSDATAFORMAT_SUBTYPE_PCM;
        }
        // PCM gets a single range, so its bits are cleared on the first visit. The other families
        // keep theirs until secondVisit shows that both specifiers are done.
        if (family == kFamilyPcm) {
            remaining &= ~kFamilyPcm;
        } else if (secondVisit) {
            // The family's DSOUND range, and the family is done.
            specifier = &KSDATAFORMAT_SPECIFIER_DSOUND;
            remaining &= ~family;
            secondVisit = false;
        } else {
            secondVisit = true;
        }
        // A fresh copy for each format, because the search below clears every bit it uses so that
        // the next round finds the next higher rate.
        ULONG rateBits = caps.SampleRates;
        for (ULONG rate = 0; rate < rates; ++rate) {
            ULONG low = caps.MinRate, high = caps.MaxRate;
            if (!continuous) {
                for (const RateEntry& e : kRates)
                    if (rateBits & e.Bit) {
                        low = high = e.Hz;
                        rateBits &= ~e.Bit;
                        break;
                    }
            }
            // The entries are typed as plain KSDATARANGE pointers but were allocated at the larger
            // audio size, which FormatSize declares to readers.
            auto* r = reinterpret_cast<KSDATARANGE_AUDIO*>(array[format * rates + rate]);
            RtlZeroMemory(r, sizeof *r);
            r->DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
            r->DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
            r->DataRange.SubFormat = *sub;
            r->DataRange.Specifier = *specifier;
            r->MaximumChannels = channels;
            r->MinimumBitsPerSample = minBits;
            r->MaximumBitsPerSample = maxBits;
            r->MinimumSampleFrequency = low;
            r->MaximumSampleFrequency = high;
        }
    }
    *out = array;
    *outCount = n;
    return STATUS_SUCCESS;
}

// A result of 0 makes _InitializePin fall back to the voice count from the capabilities.
ULONG CWaveFilterDescriptor::_GetPinMaxInstanceCount(ULONG pin) { return WaveReadPinDword(pin, "DSMaxInstanceCount"); }
