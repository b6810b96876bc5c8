// The built-in feature manager: the content of a product feature database
// held as a fixed tree. Key handles are pointers to the tree's nodes; only
// handles this object gave out are accepted.
#include "hwfeatures.h"

#include "hwsim.h"
#include "ihamixer.h"

namespace {

struct Feature {
    const GUID* id;
    ULONG type;  // the database's type word: 3 bytes, 4 a 32-bit word
    const void* data;
    ULONG size;
};

// A key: the profile, a renderer (id and configuration name) or a
// component (id and class id).
struct Node {
    const WCHAR* name;
    const GUID* id;
    const GUID* classId;
    const WCHAR* configName;
    ULONG flags;
    const GUID* const* connections;
    ULONG connectionCount;
    const Feature* features;
    ULONG featureCount;
    const Node* children;
    ULONG childCount;
};

#define COUNT(a) ULONG(sizeof(a) / sizeof((a)[0]))

const ULONG kOne = 1;
const ULONG kZero = 0;
// Sub-device names: 32 UTF-16 characters, zero-padded.
const WCHAR kTopologyName[32] = u"Topology";
const WCHAR kWaveName[32] = u"Wave";
const WCHAR kMidiName[32] = u"MIDI";
const WCHAR kSwSynthName[32] = u"SWSynth";
const WCHAR kSynthName[32] = u"Synth";
// The software synthesizer's voices, and its name (a string id).
const ULONG kSwSynthVoices = 128;
const GUID kSwSynthNameId = {0x7A1E0B81, 0x0001, 0x4E0A, {0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01}};

const Feature kTopologyPort[] = {
    {&FEATUREUID_SubDeviceName, 3, kTopologyName, sizeof(kTopologyName)},
    {&FEATUREUID_IsDefaultMixer, 4, &kOne, sizeof(kOne)},
};

// The wave port and the wavetable synthesizer's MIDI port are wired to the
// topology port: each names it by a physical connection (a renderer
// reference and 4 bytes nobody reads), so the mixer's wave-out, wave-in
// and synthesizer lines name their devices as targets. The target's name
// is the subdevice's "FriendlyName", which the port installer writes on
// the interfaces of the proxy class ids: its description, a unit text of
// the card's base address.
struct PhysicalConnection {
    TvRendererReference to;
    ULONG unused;
};
static_assert(sizeof(PhysicalConnection) == 100, "a physical connection is 100 bytes");
const PhysicalConnection kToTopologyPort = {{HWSIM_RENDERER_Topology, u"Topology", DEVICE_PortTopology}, 0};
// KSCATEGORY_AUDIO, the interface class the topology port reads the name from.
const GUID kAudioInterface = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
#define PORT_DESCRIPTION(n)                                                       \
    {                                                                             \
        0x7A1E0B83, n, 0x4E0A, { 0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01 } \
    }
const GUID kWaveDescription = PORT_DESCRIPTION(0x0001);
const GUID kSynthDescription = PORT_DESCRIPTION(0x0003);
#undef PORT_DESCRIPTION
#define WIRED_TO_TOPOLOGY(description)                                                       \
    {&FEATUREUID_DeviceDescription, 3, &description, sizeof(GUID)},                          \
        {&FEATUREUID_ProxyClsidCount, 4, &kOne, sizeof(kOne)},                               \
        {&FEATUREUID_ProxyClsidList, 3, &kAudioInterface, sizeof(GUID)},                     \
        {&FEATUREUID_PhysicalConnectionCount, 4, &kOne, sizeof(kOne)},                       \
    {                                                                                        \
        &FEATUREUID_PhysicalConnectionList, 3, &kToTopologyPort, sizeof(kToTopologyPort)     \
    }
const Feature kWavePort[] = {
    {&FEATUREUID_SubDeviceName, 3, kWaveName, sizeof(kWaveName)},
    {&FEATUREUID_IsDefaultAudioPlayback, 4, &kOne, sizeof(kOne)},
    {&FEATUREUID_IsDefaultAudioRecord, 4, &kOne, sizeof(kOne)},
    WIRED_TO_TOPOLOGY(kWaveDescription),
};
const Feature kMidiPort[] = {
    {&FEATUREUID_SubDeviceName, 3, kMidiName, sizeof(kMidiName)},
    {&FEATUREUID_IsDefaultMIDIPlayback, 4, &kOne, sizeof(kOne)},
    {&FEATUREUID_IsDefaultMIDIRecord, 4, &kOne, sizeof(kOne)},
};
const Feature kSwSynthPort[] = {
    {&FEATUREUID_SubDeviceName, 3, kSwSynthName, sizeof(kSwSynthName)},
};
const Feature kSynthPort[] = {
    {&FEATUREUID_SubDeviceName, 3, kSynthName, sizeof(kSynthName)},
    WIRED_TO_TOPOLOGY(kSynthDescription),
};
#undef WIRED_TO_TOPOLOGY
const Feature kSwSynthDevice[] = {
    {&FEATUREUID_DeviceName, 3, &kSwSynthNameId, sizeof(kSwSynthNameId)},
    {&FEATUREUID_MIDIMaxVoices, 4, &kSwSynthVoices, sizeof(kSwSynthVoices)},
};

// The mixer state a first start stores (big-endian RIFF): one 'mmxl' list per
// recordable source, each an 'mxid' chunk (the line's default name, fields
// big-endian, and its record state) and an empty 'mmxm' list; the wave
// output (strip 1) is recorded, the synthesizer (3) and the CD (11) are not.
#define MMXL(strip, state)                                                                                            \
    'L', 'I', 'S', 'T', 0, 0, 0, 0x2C, 'm', 'm', 'x', 'l', 'm', 'x', 'i', 'd', 0, 0, 0, 0x14, 0x7A, 0x1E, 0x0B, 0x80, \
        0, strip, 0x4E, 0x0A, 0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01, 0, 0, 0, state, 'L', 'I', 'S', 'T', 0,  \
        0, 0, 4, 'm', 'm', 'x', 'm'
const BYTE kMixerDefaultState[] = {'L', 'I', 'S', 'T', 0,          0,          0,          0xA0,
                                   'M', 'M', 'X', 'S', MMXL(1, 1), MMXL(3, 0), MMXL(11, 0)};
#undef MMXL
const Feature kTopologyMiniport[] = {
    {&FEATUREUID_MixerDefaultState, 3, kMixerDefaultState, sizeof(kMixerDefaultState)},
};

// The effects plug-in engine is a device of the Wave renderer; the wave
// miniport finds it by its renderer reference.
const TvRendererReference kPluginEngineRef = {HWSIM_RENDERER_Wave, u"Wave", IID_IhaPluginEngine};
const Feature kWaveMiniport[] = {
    {&FEATUREUID_PluginEngineRndr, 3, &kPluginEngineRef, sizeof(kPluginEngineRef)},
};
// A card that renders 3D: the wave miniport offers the 2D and 3D nodes
// (acceleration bits 0 and 1; the 3D node needs both) and its room-effects
// engine takes the card's mixer (a device of the Topology renderer) and
// plug-in engine.
const ULONG kWave2d3d = 3;
const TvRendererReference kMixerRef = {HWSIM_RENDERER_Topology, u"Topology", IID_IhaBMixer};
const Feature kWaveMiniport3d[] = {
    {&FEATUREUID_PluginEngineRndr, 3, &kPluginEngineRef, sizeof(kPluginEngineRef)},
    {&FEATUREUID_MixerRndr, 3, &kMixerRef, sizeof(kMixerRef)},
    {&FEATUREUID_HardwareAcceleration, 4, &kWave2d3d, sizeof(kWave2d3d)},
};

// AC-3 on the Wave renderer: the AC-3 manager chooses between the card's
// pass-through device and the software decoder (a component of the decoder
// driver, CLSID_TvSoftAc3) by the product control; the S/PDIF decoder
// forwards what the digital input receives to the software decoder: it is
// permitted, and switched on at run time (its control feature starts at 0,
// so that it holds no stream of the card until it is wanted). The software
// decoder plays on the wave output and takes the effects engine, whose
// bass-management plug-in it follows.
// Renderer references name components of the Wave renderer.
#define WAVE_REFERENCE(component)               \
    {                                           \
        HWSIM_RENDERER_Wave, u"Wave", component \
    }
const TvRendererReference kProductRef = WAVE_REFERENCE(IID_IhaProductTHVivo);
const TvRendererReference kPassThruRef = WAVE_REFERENCE(IID_IhaAC3Device);
const TvRendererReference kSoftAc3Ref = WAVE_REFERENCE(HWSIM_COMPONENT_SoftAc3);
const TvRendererReference kDigitalRef = WAVE_REFERENCE(IID_IhaDigitalDevice);
const TvRendererReference kWaveOutRef = WAVE_REFERENCE(IID_IhaWaveOutDevice);
const Feature kAc3Manager[] = {
    {&FEATUREUID_ProductTHVivoRndr, 3, &kProductRef, sizeof(kProductRef)},
    {&FEATUREUID_AC3PassThruRndr, 3, &kPassThruRef, sizeof(kPassThruRef)},
    {&FEATUREUID_AC3SoftDecodeRndr, 3, &kSoftAc3Ref, sizeof(kSoftAc3Ref)},
};
const Feature kSoftAc3[] = {
    {&FEATUREUID_SWAC3WaveOutRndr, 3, &kWaveOutRef, sizeof(kWaveOutRef)},
    {&FEATUREUID_PluginEngineRndr, 3, &kPluginEngineRef, sizeof(kPluginEngineRef)},
};
const Feature kSpdifDecoder[] = {
    {&FEATUREUID_SWAC3Rndr, 3, &kSoftAc3Ref, sizeof(kSoftAc3Ref)},
    {&FEATUREUID_DigitalDevRndr, 3, &kDigitalRef, sizeof(kDigitalRef)},
    {&FEATUREUID_ProductTHVivoRndr, 3, &kProductRef, sizeof(kProductRef)},
    {&FEATUREUID_WaveOutRndr, 3, &kWaveOutRef, sizeof(kWaveOutRef)},
    {&FEATUREUID_SpdifInDecoderControl, 4, &kZero, sizeof(kZero)},
    {&FEATUREUID_EnableSPDIFInSWAC3Decode, 4, &kOne, sizeof(kOne)},
};
// The S/PDIF decoder captures through the Wave renderer's wave-in device.
const GUID* const kSpdifCapture[] = {&IID_IhaWaveInDevice};
// The OpenAL component plays into the wave output through its own engine,
// on the AC-3 manager, the card's effects plug-in engine and mixer; the
// mixer line it watches is the wave line.
const TvRendererReference kAc3ManagerRef = WAVE_REFERENCE(DEVICE_AC3Mgr);
const GUID kWaveLine = {0x7A1E0B80, 0x0001, 0x4E0A, {0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01}};
const Feature kOpenAL[] = {
    {&FEATUREUID_DSoundBMixerLine, 3, &kWaveLine, sizeof(kWaveLine)},
    {&FEATUREUID_DSoundBMixerRndr, 3, &kMixerRef, sizeof(kMixerRef)},
    {&FEATUREUID_AC3MgrRndr, 3, &kAc3ManagerRef, sizeof(kAc3ManagerRef)},
    {&FEATUREUID_PluginEngineRndr, 3, &kPluginEngineRef, sizeof(kPluginEngineRef)},
};
const GUID* const kOpenALOutput[] = {&IID_IhaWaveOutDevice};
#undef WAVE_REFERENCE

// Each port is connected to its miniport.
const GUID* const kToTopologyMiniport[] = {&DEVICE_MiniportTopology};
const GUID* const kToWaveMiniport[] = {&DEVICE_MiniportWavePci};
const GUID* const kToWaveCyclicMiniport[] = {&DEVICE_MiniportWaveCyclic};
const GUID* const kToMidiMiniport[] = {&DEVICE_MiniportMidiUart};
const GUID* const kToSynthMiniport[] = {&DEVICE_MiniportMidiSynth};

// Each miniport is connected to the card's devices it drives, in the order
// the miniport asks for them.
const GUID* const kTopologyDevices[] = {&IID_IhaBMixer};
const GUID* const kWaveDevices[] = {&IID_IhaWaveOutDevice, &IID_IhaWaveInDevice};
const GUID* const kMidiDevices[] = {&IID_IhaMidiOutDevice, &IID_IhaMidiInDevice};
// The synthesizer miniport plays on one MIDI-out device; the software
// synthesizer renders into the card's wave output.
const GUID* const kSwSynthDevices[] = {&DEVICE_MIDISwSynth};
const GUID* const kSynthDevices[] = {&IID_IhaMidiOutDevice};
const GUID* const kSwSynthOutput[] = {&IID_IhaWaveOutDevice};

#define PORT(id, to, features)                                                                            \
    {                                                                                                     \
        u"Port", &id, &CLSID_PortDevice, nullptr, 0, to, COUNT(to), features, COUNT(features), nullptr, 0 \
    }
#define MINIPORT(id, to)                                                                           \
    {                                                                                              \
        u"Miniport", &id, &CLSID_MiniportDevice, nullptr, 0, to, COUNT(to), nullptr, 0, nullptr, 0 \
    }
#define MINIPORT_FEATURES(id, to, features)                                                                       \
    {                                                                                                             \
        u"Miniport", &id, &CLSID_MiniportDevice, nullptr, 0, to, COUNT(to), features, COUNT(features), nullptr, 0 \
    }
// A device of the card, made by its hardware manager.
#define DEVICE(key, id)                                                              \
    {                                                                                \
        key, &id, &IID_IhaAudioHwMgr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0 \
    }

const Node kTopology[] = {PORT(DEVICE_PortTopology, kToTopologyMiniport, kTopologyPort),
                          MINIPORT_FEATURES(DEVICE_MiniportTopology, kTopologyDevices, kTopologyMiniport),
                          DEVICE(u"Mixer", IID_IhaBMixer)};
// A component the driver core or another driver makes (class id given).
#define COMPONENT(key, id, classId, to, features)                                            \
    {                                                                                        \
        key, &id, &classId, nullptr, 0, to, COUNT(to), features, COUNT(features), nullptr, 0 \
    }
#define COMPONENT_FEATURES(key, id, classId, features)                                    \
    {                                                                                     \
        key, &id, &classId, nullptr, 0, nullptr, 0, features, COUNT(features), nullptr, 0 \
    }
// The Wave renderer: its port and miniport (scatter/gather or cyclic, with
// or without 3D, as the card is built), then the same devices and
// components.
#define WAVE_RENDERER(port, toMiniport, miniport, miniportFeatures)                                         \
    PORT(port, toMiniport, kWavePort), MINIPORT_FEATURES(miniport, kWaveDevices, miniportFeatures),         \
        DEVICE(u"WaveOut", IID_IhaWaveOutDevice), DEVICE(u"WaveIn", IID_IhaWaveInDevice),                   \
        DEVICE(u"PluginEngine", IID_IhaPluginEngine), DEVICE(u"AC3", IID_IhaAC3Device),                     \
        DEVICE(u"Product", IID_IhaProductTHVivo), DEVICE(u"Digital", IID_IhaDigitalDevice),                 \
        COMPONENT_FEATURES(u"SoftAC3", HWSIM_COMPONENT_SoftAc3, CLSID_TvSoftAc3, kSoftAc3),                 \
        COMPONENT_FEATURES(u"AC3Mgr", DEVICE_AC3Mgr, CLSID_TvAudioDevice, kAc3Manager),                     \
        COMPONENT(u"SPDIFDecoder", DEVICE_SPDIFDecoder, CLSID_TvAudioDevice, kSpdifCapture, kSpdifDecoder), \
        COMPONENT(u"OpenAL", DEVICE_OpenAL, CLSID_TvOpenAL, kOpenALOutput, kOpenAL)
const Node kWave[] = {WAVE_RENDERER(DEVICE_PortWavePci, kToWaveMiniport, DEVICE_MiniportWavePci, kWaveMiniport)};
const Node kWave3d[] = {WAVE_RENDERER(DEVICE_PortWavePci, kToWaveMiniport, DEVICE_MiniportWavePci, kWaveMiniport3d)};
const Node kWaveCyclic[] = {
    WAVE_RENDERER(DEVICE_PortWaveCyclic, kToWaveCyclicMiniport, DEVICE_MiniportWaveCyclic, kWaveMiniport)};
const Node kWaveCyclic3d[] = {
    WAVE_RENDERER(DEVICE_PortWaveCyclic, kToWaveCyclicMiniport, DEVICE_MiniportWaveCyclic, kWaveMiniport3d)};
#undef WAVE_RENDERER
#undef COMPONENT
#undef COMPONENT_FEATURES
const Node kMidi[] = {PORT(DEVICE_PortMidi, kToMidiMiniport, kMidiPort),
                      MINIPORT(DEVICE_MiniportMidiUart, kMidiDevices), DEVICE(u"MidiOut", IID_IhaMidiOutDevice),
                      DEVICE(u"MidiIn", IID_IhaMidiInDevice)};
// The software synthesizer comes first: the port starts its miniport at
// the first commit, which must find the synthesizer committed.
const Node kSwSynth[] = {{u"SWSynth", &DEVICE_MIDISwSynth, &CLSID_TvAudioDevice, nullptr, 0, kSwSynthOutput,
                          COUNT(kSwSynthOutput), kSwSynthDevice, COUNT(kSwSynthDevice), nullptr, 0},
                         DEVICE(u"WaveOut", IID_IhaWaveOutDevice),
                         PORT(DEVICE_PortMidi, kToSynthMiniport, kSwSynthPort),
                         MINIPORT(DEVICE_MiniportMidiSynth, kSwSynthDevices)};
const Node kSynth[] = {PORT(DEVICE_PortMidi, kToSynthMiniport, kSynthPort),
                       MINIPORT(DEVICE_MiniportMidiSynth, kSynthDevices), DEVICE(u"MidiOut", IID_IhaMidiOutDevice)};

// ASIO: the driver core's component on the card's wave output and input,
// its names as string ids: the driver name a unit format of the card's
// base address, the first two channels of each side named, the others from
// the generic ids (which have no text: the component numbers them).
#define ASIO_NAME(n)                                                              \
    {                                                                             \
        0x7A1E0B82, n, 0x4E0A, { 0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01 } \
    }
const GUID kAsioNames[] = {ASIO_NAME(0x0000), ASIO_NAME(0x0001), ASIO_NAME(0x0002), ASIO_NAME(0x0011),
                           ASIO_NAME(0x0012), ASIO_NAME(0x0021), ASIO_NAME(0x0022)};
#undef ASIO_NAME
const Feature kAsioDevice[] = {
    {&FEATUREUID_AsioDriverName, 3, &kAsioNames[0], sizeof(GUID)},
    {&FEATUREUID_AsioInputChannelName, 3, &kAsioNames[1], sizeof(GUID)},
    {&FEATUREUID_AsioOutputChannelName, 3, &kAsioNames[2], sizeof(GUID)},
    {&FEATUREUID_AsioInputChannel1, 3, &kAsioNames[3], sizeof(GUID)},
    {&FEATUREUID_AsioInputChannel2, 3, &kAsioNames[4], sizeof(GUID)},
    {&FEATUREUID_AsioOutputChannel1, 3, &kAsioNames[5], sizeof(GUID)},
    {&FEATUREUID_AsioOutputChannel2, 3, &kAsioNames[6], sizeof(GUID)},
};
const GUID* const kAsioDevices[] = {&IID_IhaWaveOutDevice, &IID_IhaWaveInDevice};
const Node kAsio[] = {{u"ASIO", &IID_IasAsioDevice, &CLSID_TvAsio, nullptr, 0, kAsioDevices, COUNT(kAsioDevices),
                       kAsioDevice, COUNT(kAsioDevice), nullptr, 0},
                      DEVICE(u"WaveOut", IID_IhaWaveOutDevice),
                      DEVICE(u"WaveIn", IID_IhaWaveInDevice)};

// MIDI automation: the external MIDI miniport on the driver core's two
// automation devices, which bind to the card's plug-in engine (a device of
// this renderer, named by their cross-renderer features) at their commit;
// their names are string ids. The engine comes first and the devices
// before the port, whose commit starts the miniport on them.
#define MIDIAUTO_NAME(n)                                                          \
    {                                                                             \
        0x7A1E0B46, n, 0x4E0A, { 0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01 } \
    }
// clang-format off
const GUID kMidiAutoNames[] = {
    MIDIAUTO_NAME(0x00), MIDIAUTO_NAME(0x01), MIDIAUTO_NAME(0x02), MIDIAUTO_NAME(0x03),
    MIDIAUTO_NAME(0x10), MIDIAUTO_NAME(0x11), MIDIAUTO_NAME(0x12), MIDIAUTO_NAME(0x13),
    MIDIAUTO_NAME(0x14), MIDIAUTO_NAME(0x15), MIDIAUTO_NAME(0x16), MIDIAUTO_NAME(0x17),
    MIDIAUTO_NAME(0x18), MIDIAUTO_NAME(0x19), MIDIAUTO_NAME(0x1A), MIDIAUTO_NAME(0x1B),
    MIDIAUTO_NAME(0x1C), MIDIAUTO_NAME(0x1D), MIDIAUTO_NAME(0x1E), MIDIAUTO_NAME(0x1F)};
// clang-format on
#undef MIDIAUTO_NAME
const WCHAR kMidiAutoName[32] = u"MidiAutoFx";
// The tag name feature is below 32 bytes: the name and its terminator.
const ULONG kMidiAutoTagBytes = sizeof(u"MidiAutoFx");
#define MIDIAUTO_PORT(n, feature)                         \
    {                                                     \
        &feature, 3, &kMidiAutoNames[4 + n], sizeof(GUID) \
    }
#define MIDIAUTO_DEVICE(name)                                                          \
    {&FEATUREUID_DeviceName, 3, &kMidiAutoNames[name], sizeof(GUID)},                  \
        {&FEATUREUID_ChannelName1, 3, &kMidiAutoNames[2], sizeof(GUID)},               \
        {&FEATUREUID_AudioGenreName, 3, &kMidiAutoNames[3], sizeof(GUID)},             \
        {&FEATUREUID_CrossRendererRID_1, 3, &HWSIM_RENDERER_MidiAutoFx, sizeof(GUID)}, \
    {                                                                                  \
        &FEATUREUID_CrossRendererTagname_1, 3, kMidiAutoName, kMidiAutoTagBytes        \
    }
// clang-format off
const Feature kMidiAutoOut[] = {
    MIDIAUTO_DEVICE(0),
    MIDIAUTO_PORT(0, FEATUREUID_PortNameAux1), MIDIAUTO_PORT(1, FEATUREUID_PortNameAux2),
    MIDIAUTO_PORT(2, FEATUREUID_PortNameAux3), MIDIAUTO_PORT(3, FEATUREUID_PortNameAux4),
    MIDIAUTO_PORT(4, FEATUREUID_PortNameAux5), MIDIAUTO_PORT(5, FEATUREUID_PortNameAux6),
    MIDIAUTO_PORT(6, FEATUREUID_PortNameAux7), MIDIAUTO_PORT(7, FEATUREUID_PortNameAux8),
    MIDIAUTO_PORT(8, FEATUREUID_PortNameAux9), MIDIAUTO_PORT(9, FEATUREUID_PortNameAux10),
    MIDIAUTO_PORT(10, FEATUREUID_PortNameAux11), MIDIAUTO_PORT(11, FEATUREUID_PortNameAux12),
    MIDIAUTO_PORT(12, FEATUREUID_PortNameAux13), MIDIAUTO_PORT(13, FEATUREUID_PortNameAux14),
    MIDIAUTO_PORT(14, FEATUREUID_PortNameAux15), MIDIAUTO_PORT(15, FEATUREUID_PortNameAux16),
};
const Feature kMidiAutoIn[] = {MIDIAUTO_DEVICE(1), MIDIAUTO_PORT(0, FEATUREUID_PortNameAux1)};
// clang-format on
#undef MIDIAUTO_DEVICE
#undef MIDIAUTO_PORT
const Feature kMidiAutoPort[] = {
    {&FEATUREUID_SubDeviceName, 3, kMidiAutoName, sizeof(kMidiAutoName)},
};
const GUID* const kToPluginEngine[] = {&IID_IhaPluginEngine};
const GUID* const kToMidiAutoMiniport[] = {&DEVICE_MiniportMidiAutoFx};
const GUID* const kMidiAutoDevices[] = {&DEVICE_MIDIAutomationOutput, &DEVICE_MIDIAutomationInput};
const Node kMidiAuto[] = {DEVICE(u"PluginEngine", IID_IhaPluginEngine),
                          {u"MidiAutoOut", &DEVICE_MIDIAutomationOutput, &CLSID_TvMIDIAutomation, nullptr, 0,
                           kToPluginEngine, COUNT(kToPluginEngine), kMidiAutoOut, COUNT(kMidiAutoOut), nullptr, 0},
                          {u"MidiAutoIn", &DEVICE_MIDIAutomationInput, &CLSID_TvMIDIAutomation, nullptr, 0,
                           kToPluginEngine, COUNT(kToPluginEngine), kMidiAutoIn, COUNT(kMidiAutoIn), nullptr, 0},
                          PORT(DEVICE_PortMidi, kToMidiAutoMiniport, kMidiAutoPort),
                          MINIPORT(DEVICE_MiniportMidiAutoFx, kMidiAutoDevices)};

#define RENDERER(key, id, children)                                                     \
    {                                                                                   \
        key, &id, nullptr, key, 0x01, nullptr, 0, nullptr, 0, children, COUNT(children) \
    }
#define RENDERERS(wave)                                                                                            \
    {                                                                                                              \
        RENDERER(u"Topology", HWSIM_RENDERER_Topology, kTopology), RENDERER(u"Wave", HWSIM_RENDERER_Wave, wave),   \
            RENDERER(u"MIDI", HWSIM_RENDERER_Midi, kMidi), RENDERER(u"SWSynth", HWSIM_RENDERER_SwSynth, kSwSynth), \
            RENDERER(u"Synth", HWSIM_RENDERER_Synth, kSynth), RENDERER(u"ASIO", HWSIM_RENDERER_Asio, kAsio),       \
            RENDERER(u"MidiAutoFx", HWSIM_RENDERER_MidiAutoFx, kMidiAuto),                                         \
    }
const Node kRenderers[] = RENDERERS(kWave);
const Node kRenderers3d[] = RENDERERS(kWave3d);
const Node kRenderersCyclic[] = RENDERERS(kWaveCyclic);
const Node kRenderersCyclic3d[] = RENDERERS(kWaveCyclic3d);
#undef RENDERERS

// The profiles: the custom one, which the audio device reads for the
// card's name, is empty; every other scale holds the renderers, by the
// card's options (TVC_OPTION_WAVE3D, TVC_OPTION_WAVE_CYCLIC).
#define PROFILE(renderers)                                                                     \
    {                                                                                          \
        u"", nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, renderers, COUNT(renderers) \
    }
const Node kProfiles[4] = {PROFILE(kRenderers), PROFILE(kRenderers3d), PROFILE(kRenderersCyclic),
                           PROFILE(kRenderersCyclic3d)};
#undef PROFILE
static_assert(TVC_OPTION_WAVE3D == 1 && TVC_OPTION_WAVE_CYCLIC == 2, "the profiles are indexed by the options");
const Node kCustomProfile = {u"", nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};

WCHAR Fold(WCHAR c) { return c >= u'a' && c <= u'z' ? WCHAR(c - u'a' + u'A') : c; }

bool SameName(const WCHAR* a, const WCHAR* b)
{
    for (; *a != 0 && Fold(*a) == Fold(*b); ++a, ++b) {}
    return Fold(*a) == Fold(*b);
}

// Copies text into a buffer of `chars` characters, cut to fit.
void CopyName(WCHAR* out, ULONG chars, const WCHAR* text)
{
    ULONG i = 0;
    for (; i + 1 < chars && text[i] != 0; ++i) out[i] = text[i];
    out[i] = 0;
}

class CHwFeatureMgr final : public ITvFeatureMgr, public CRefCounted {
public:
    explicit CHwFeatureMgr(ULONG options) : m_content(&kProfiles[options & 3]) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(iid == IID_ITvUnknown || iid == IID_ITvFeatureMgr ? static_cast<ITvFeatureMgr*>(this) : nullptr,
                      out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    enFMgrInitialState STDMETHODCALLTYPE GetInitCount() override { return FMGR_STATE_INITIAL_DEFAULT; }

    // Only the product feature database exists, as a generic one for the
    // card's vendor and device: every scale but the custom one reads the
    // same profile. Nested preparations count.
    HRESULT STDMETHODCALLTYPE Prepare(FEATUREMODE mode, FEATURESCALE scale) override
    {
        if (mode != FEATUREMODE_PRODUCT_FEATURE) return E_FAIL;
        m_profile = scale == FEATURESCALE_CUSTOMPDT ? &kCustomProfile : m_content;
        ++m_prepared;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unprepare() override
    {
        if (m_prepared > 0 && --m_prepared == 0) m_profile = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Open(void* parent, const WCHAR* name, void** out) override
    {
        if (out == nullptr) return E_INVALIDARG;
        *out = nullptr;
        const Node* node = Key(parent);
        if (node == nullptr) return E_FAIL;
        if (parent != nullptr) {
            if (name == nullptr) return E_FAIL;
            node = Child(node, name);
            if (node == nullptr) return E_FAIL;
        }
        *out = const_cast<Node*>(node);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close(void* key) override
    {
        return key == nullptr || Key(key) != nullptr ? S_OK : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE GetFeature(void* key, REFGUID feature, Property_Value_Format* value) override
    {
        if (key == nullptr || m_profile == nullptr) return E_FAIL;
        if (value == nullptr) return E_INVALIDARG;
        const Node* node = Key(key);
        if (node == nullptr) return E_FAIL;
        value->found = 1;
        const Feature* f = nullptr;
        for (ULONG i = 0; i < node->featureCount && f == nullptr; ++i)
            if (*node->features[i].id == feature) f = &node->features[i];
        if (f == nullptr) {
            value->found = 0;
            return E_FAIL;
        }
        value->type = f->type;
        const ULONG capacity = value->size;
        value->size = f->size;
        if (f->size > capacity || value->data == nullptr) return E_INVALIDARG;
        RtlCopyMemory(value->data, f->data, f->size);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumRenderer(void* key, ULONG index, WCHAR* name, GUID* renderer, WCHAR* configName,
                                           ULONG* flags) override
    {
        if (name == nullptr || renderer == nullptr || configName == nullptr || flags == nullptr) return E_INVALIDARG;
        const Node* node = Key(key);
        if (node == nullptr || index >= node->childCount) return E_FAIL;
        const Node& r = node->children[index];
        if (r.configName == nullptr) return E_FAIL;  // not a renderer
        CopyName(name, TVFMGR_KEY_NAME_CHARS, r.name);
        *renderer = *r.id;
        CopyName(configName, TVFMGR_CONFIG_NAME_CHARS, r.configName);
        *flags = r.flags;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumComponent(void* key, ULONG index, WCHAR* name, GUID* component, GUID* classId,
                                            GUID* connections, ULONG* count, ULONG*) override
    {
        if (name == nullptr || component == nullptr || classId == nullptr || connections == nullptr || count == nullptr)
            return E_INVALIDARG;
        const Node* node = Key(key);
        if (node == nullptr || index >= node->childCount) return E_FAIL;
        const Node& c = node->children[index];
        if (c.classId == nullptr) return E_FAIL;  // not a component
        CopyName(name, TVFMGR_KEY_NAME_CHARS, c.name);
        *component = *c.id;
        *classId = *c.classId;
        if (c.connectionCount <= TV_MAX_CONNECTIONS)
            for (ULONG i = 0; i < c.connectionCount; ++i) connections[i] = *c.connections[i];
        *count = c.connectionCount;
        return S_OK;
    }
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override
    {
        this->~CHwFeatureMgr();
        if (flags & TV_DELETE_MEMORY) operator delete(this);
    }

private:
    // The node a handle names while prepared (null: the profile), or null.
    const Node* Key(void* handle) const
    {
        if (m_profile == nullptr) return nullptr;
        if (handle == nullptr) return m_profile;
        return Within(m_profile, static_cast<const Node*>(handle)) ? static_cast<const Node*>(handle) : nullptr;
    }
    static bool Within(const Node* root, const Node* node)
    {
        if (root == node) return true;
        for (ULONG i = 0; i < root->childCount; ++i)
            if (Within(&root->children[i], node)) return true;
        return false;
    }
    static const Node* Child(const Node* node, const WCHAR* name)
    {
        for (ULONG i = 0; i < node->childCount; ++i)
            if (SameName(node->children[i].name, name)) return &node->children[i];
        return nullptr;
    }

    const Node* m_content;  // the profile of every scale but the custom one
    const Node* m_profile = nullptr;
    ULONG m_prepared = 0;
};

}  // namespace

HRESULT NewHwFeatureMgr(ITvFeatureMgr** out, ULONG options)
{
    if (out == nullptr) return E_POINTER;
    *out = new CHwFeatureMgr(options);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}
