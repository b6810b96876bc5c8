// The wave filter descriptor: the pins, data ranges, nodes and connections a
// wave miniport gives its port. It is built once from the capabilities the
// hardware abstraction's wave devices report and from the feature flags
// (bit 0 the 2D nodes, bit 1 3D, bit 2 the AC-3 pin). One code serves both
// miniports; each passes its own node table, whose automation tables lead
// to its own property handlers.
#pragma once

#include "iha.h"
#include "wavedefs.h"

class CasEnvAudioDevice;

// Feature flags of FEATUREUID_HardwareAcceleration.
#define WAVE_FEATURE_2D 0x1UL
#define WAVE_FEATURE_3D 0x2UL
#define WAVE_FEATURE_AC3 0x4UL

// Pins of the wave filter.
#define WAVE_PIN_CAPTURE 0
#define WAVE_PIN_CAPTURE_BRIDGE 1
#define WAVE_PIN_RENDER 2
#define WAVE_PIN_RENDER_BRIDGE 3
#define WAVE_PIN_AC3 4
#define WAVE_PIN_COUNT 5

#define WAVE_NODE_COUNT 9

// The registry key of a pin's settings: this, then the pin number as eight
// upper-case hexadecimal digits.
#define WAVE_PIN_SETTINGS_KEY_PREFIX \
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\OrvoQ7x\\DriverSettings\\Wave\\Pin#"

class CWaveFilterDescriptor {
public:
    // nodes: this miniport's nine node records.
    explicit CWaveFilterDescriptor(const PCNODE_DESCRIPTOR* nodes) : m_nodes(nodes) {}
    ~CWaveFilterDescriptor();
    CWaveFilterDescriptor(const CWaveFilterDescriptor&) = delete;
    CWaveFilterDescriptor& operator=(const CWaveFilterDescriptor&) = delete;

    NTSTATUS Initialize(IhaWaveOutDevice* waveOut, IhaWaveInDevice* waveIn, CasEnvAudioDevice* engine, ULONG flags);
    PCFILTER_DESCRIPTOR* Filter() { return &m_filter; }

    static void _FreeDataRanges(PKSDATARANGE* array, ULONG count);
    static bool _IsBridgePin(ULONG pin) { return pin == WAVE_PIN_CAPTURE_BRIDGE || pin == WAVE_PIN_RENDER_BRIDGE; }
    // The data ranges the capabilities yield, format-major, rates ascending
    // (null and 0 when they yield none); STATUS_INSUFFICIENT_RESOURCES, with
    // nothing kept, when they cannot be allocated.
    static NTSTATUS _AllocInitDataRanges(const HAWAVEDEVCAPS& caps, PKSDATARANGE** ranges, ULONG* count);
    // The value of a pin's "DSMaxInstanceCount", or 0.
    static ULONG _GetPinMaxInstanceCount(ULONG pin);

private:
    NTSTATUS _InitializePin(ULONG pin);
    NTSTATUS _GetPinCaps(ULONG pin, HAWAVEDEVCAPS* caps);

    PCPIN_DESCRIPTOR m_pins[WAVE_PIN_COUNT] = {};
    PCFILTER_DESCRIPTOR m_filter = {};
    IhaWaveOutDevice* m_waveOut = nullptr;
    IhaWaveInDevice* m_waveIn = nullptr;
    CasEnvAudioDevice* m_engine = nullptr;
    ULONG m_flags = 0;
    const PCNODE_DESCRIPTOR* m_nodes;
};

// A node table of the wave filter, with the given automation tables (null
// entries: none) for nodes 1 and 3 to 8.
struct WaveNodeAutomation {
    const PCAUTOMATION_TABLE* Dac;
    const PCAUTOMATION_TABLE* Spdif;
    const PCAUTOMATION_TABLE* Volume;
    const PCAUTOMATION_TABLE* Supermix;
    const PCAUTOMATION_TABLE* Pan;
    const PCAUTOMATION_TABLE* Src;
    const PCAUTOMATION_TABLE* Effects3d;
};
void WaveBuildNodes(const WaveNodeAutomation& automation, PCNODE_DESCRIPTOR (&nodes)[WAVE_NODE_COUNT]);

// The filter variant of a feature value: node and connection count and the
// connection table.
struct WaveFilterVariant {
    ULONG NodeCount;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
};
WaveFilterVariant WaveVariantOf(ULONG flags);
