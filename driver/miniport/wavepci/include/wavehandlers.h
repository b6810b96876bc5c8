// The wave filters' node property handlers: the 2D nodes (volume, pan,
// sample rate, mix tables), the speaker settings, and the 3D node's
// DirectSound 3D, voice-manager, 3D-enable and reverb-API sets over the
// sound model. They are written once; each miniport library binds them to
// its own miniport and stream through a WaveTargets record, and its node
// table (WaveNodeTable) leads to its own bound copies.
//
// Every handler runs at PASSIVE_LEVEL in the caller's thread and takes no
// lock of its own; sound-model lookups take the managers' mutexes, and
// every sound-model and sound-source call is made inside one saved
// floating-point state per request. Identifiers are the first 32-bit word
// of the instance data (at least 4 bytes of it), compared, never
// dereferenced.
#pragma once

#include "nodeprops.h"
#include "wavemini.h"

// DirectSound 3D buffer and listener, the voice manager, 3D enable.
TV_DEFINE_GUID(DSPROPSETID_DirectSound3DBuffer, 0x437B3411, 0xD060, 0x11D0, 0x85, 0x83, 0x00, 0xC0, 0x4F, 0xD9, 0xBA,
               0xF3);
TV_DEFINE_GUID(DSPROPSETID_DirectSound3DListener, 0x437B3414, 0xD060, 0x11D0, 0x85, 0x83, 0x00, 0xC0, 0x4F, 0xD9, 0xBA,
               0xF3);
TV_DEFINE_GUID(DSPROPSETID_VoiceManager, 0x62A69BAE, 0xDF9D, 0x11D1, 0x99, 0xA6, 0x00, 0xC0, 0x4F, 0xC9, 0x9D, 0x46);
TV_DEFINE_GUID(PROPSETID_3dEnable, 0x45FFAAA1, 0x6E1B, 0x11D0, 0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);
// The reverb-API sets, listener and buffer, by generation.
TV_DEFINE_GUID(DSPROPSETID_RVB10_Listener, 0x4A4E6FC1, 0xC341, 0x11D1, 0xB7, 0x3A, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);
TV_DEFINE_GUID(DSPROPSETID_RVB10_Buffer, 0x4A4E6FC0, 0xC341, 0x11D1, 0xB7, 0x3A, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);
TV_DEFINE_GUID(DSPROPSETID_RVB20_Listener, 0x0306A6A8, 0xB224, 0x11D2, 0x99, 0xE5, 0x00, 0x00, 0xE8, 0xD8, 0xC7, 0x22);
TV_DEFINE_GUID(DSPROPSETID_RVB20_Buffer, 0x0306A6A7, 0xB224, 0x11D2, 0x99, 0xE5, 0x00, 0x00, 0xE8, 0xD8, 0xC7, 0x22);
TV_DEFINE_GUID(DSPROPSETID_RVB25_Listener, 0xA94047C0, 0x1CEF, 0x11D3, 0xBD, 0xB8, 0x00, 0xC0, 0xF0, 0x2D, 0xDF, 0x87);
TV_DEFINE_GUID(DSPROPSETID_RVB30_Listener, 0xA8FA6882, 0xB476, 0x11D3, 0xBD, 0xB9, 0x00, 0xC0, 0xF0, 0x2D, 0xDF, 0x87);
TV_DEFINE_GUID(DSPROPSETID_RVB30_Buffer, 0xA8FA6881, 0xB476, 0x11D3, 0xBD, 0xB9, 0x00, 0xC0, 0xF0, 0x2D, 0xDF, 0x87);

// Audio-set ids beyond the port-class library's.
#define KSPROPERTY_AUDIO_CHANNEL_CONFIG 3UL
#define KSPROPERTY_AUDIO_SAMPLING_RATE 8UL
#define KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY 34UL

// A reverb-API id with this bit is stored without a commit.
#define RVB_DEFERRED 0x80000000UL

// The kernel-streaming type id of an array value.
#define KS_VT_ARRAY 0x2000UL

#pragma pack(push, 4)
// DirectSound 3D records as the sets carry them.
typedef struct {
    DS3DVECTOR vPosition, vVelocity, vOrientFront, vOrientTop;
    float flDistanceFactor, flRolloffFactor, flDopplerFactor;
} DS3DLISTENER_ALL;
static_assert(sizeof(DS3DLISTENER_ALL) == 60, "listener all");
typedef struct {
    DS3DVECTOR vPosition, vVelocity;
    ULONG dwInsideConeAngle, dwOutsideConeAngle;
    DS3DVECTOR vConeOrientation;
    LONG lConeOutsideVolume;
    float flMinDistance, flMaxDistance;
    ULONG dwMode;
} DS3DBUFFER_ALL;
static_assert(sizeof(DS3DBUFFER_ALL) == 60, "buffer all");
// The mix level table's entries and the capabilities record.
typedef struct {
    BOOL Mute;
    LONG Level;
} KSAUDIO_MIXLEVEL;
static_assert(sizeof(KSAUDIO_MIXLEVEL) == 8, "mix level");
typedef struct {
    BOOL Mute;
    LONG Minimum, Maximum, Reset;
} KSAUDIO_MIX_CAPS;
typedef struct {
    ULONG InputChannels, OutputChannels;
    KSAUDIO_MIX_CAPS Capabilities[4];
} KSAUDIO_MIXCAP_TABLE;
static_assert(sizeof(KSAUDIO_MIXCAP_TABLE) == 72, "two channels each way");
#pragma pack(pop)

// Reverb preset table 1, of the 1.0 sets; table 2, of the later sets, is
// g_RvbPresets2 (rvbpresets.h), shared with OpenAL.
extern const RVB_PRESET g_RvbPresets1[RVB_PRESET_COUNT];

// The range checks of the reverb-API sets. A float within one part in 2^23
// past a bound is taken as the bound; with clamp any value outside becomes
// the bound. NaN is refused.
NTSTATUS BOUNDSCHECK(int clamp, float minimum, float maximum, float* value);
// A vector: refused when a component is NaN.
NTSTATUS BOUNDSCHECK(int clamp, DS3DVECTOR* vector);
// STATUS_SUCCESS when a and b are equal within one part in 2^23.
NTSTATUS ISEQUAL(float a, float b);
// Preset n of table 1 (GetPresetRVB10) or 2; n >= 26: STATUS_INVALID_PARAMETER.
NTSTATUS GetPresetRVB10(ULONG n, RVB_PRESET* preset);
NTSTATUS GetPresetRVB20(ULONG n, RVB_PRESET* preset);
NTSTATUS GetPresetRVB25(ULONG n, RVB_PRESET* preset);
NTSTATUS GetPresetRVB30(ULONG n, RVB_PRESET* preset);
// STATUS_SUCCESS when the environment and listener hold preset n of table 2.
NTSTATUS MatchPresetRVB30(ISoundEnvironmentParameters* environment, ISoundListenerParameters* listener, ULONG n);

// How a miniport library reaches its miniport's core and its stream's
// sound model and source from a request's targets (null for null).
struct WaveTargets {
    CWaveMiniportCore* (*Miniport)(IUnknown* majorTarget);
    CWaveStreamModel* (*Model)(IUnknown* minorTarget);
    ISoundSourceParameters* (*Source)(IUnknown* minorTarget);
};

// The targets of a miniport M, which the port names by its face MF, and
// of its stream S, named by SF: M::Core(), S::Model() and
// S::SoundSourceParameters().
template <typename M, typename MF, typename S, typename SF>
struct WaveTargetsOf {
    static CWaveMiniportCore* Miniport(IUnknown* major)
    {
        return major != nullptr ? &static_cast<M*>(static_cast<MF*>(major))->Core() : nullptr;
    }
    static S* Stream(IUnknown* minor) { return static_cast<S*>(static_cast<SF*>(minor)); }
    static CWaveStreamModel* Model(IUnknown* minor) { return minor != nullptr ? &Stream(minor)->Model() : nullptr; }
    static ISoundSourceParameters* Source(IUnknown* minor)
    {
        return minor != nullptr ? Stream(minor)->SoundSourceParameters() : nullptr;
    }
    static constexpr WaveTargets kTargets = {Miniport, Model, Source};
};

typedef NTSTATUS (*WAVE_PROPERTY_HANDLER)(const WaveTargets& targets, PPCPROPERTY_REQUEST request);

// The handlers' bodies, one per property handler.
NTSTATUS WaveChannelConfiguration(const WaveTargets&, PPCPROPERTY_REQUEST);
NTSTATUS WaveStereoSpeakerGeometry(const WaveTargets&, PPCPROPERTY_REQUEST);
NTSTATUS WaveVolumeLevel(const WaveTargets&, PPCPROPERTY_REQUEST);
NTSTATUS WavePanLevel(const WaveTargets&, PPCPROPERTY_REQUEST);
NTSTATUS WaveSuperMixCaps(const WaveTargets&, PPCPROPERTY_REQUEST);
NTSTATUS WaveSuperMixTable(const WaveTargets&, PPCPROPERTY_REQUEST);
NTSTATUS WaveSampleRateConverter(const WaveTargets&, PPCPROPERTY_REQUEST);
NTSTATUS WaveDirectSound3DBuffer(const WaveTargets&, PPCPROPERTY_REQUEST);
NTSTATUS WaveDirectSound3DListener(const WaveTargets&, PPCPROPERTY_REQUEST);
NTSTATUS WaveVoiceManager(const WaveTargets&, PPCPROPERTY_REQUEST);
NTSTATUS Wave3dEnable(const WaveTargets&, PPCPROPERTY_REQUEST);
NTSTATUS WaveRVB10Listener(const WaveTargets&, PPCPROPERTY_REQUEST);
NTSTATUS WaveRVB20Listener(const WaveTargets&, PPCPROPERTY_REQUEST);
NTSTATUS WaveRVB25Listener(const WaveTargets&, PPCPROPERTY_REQUEST);
NTSTATUS WaveRVB30Listener(const WaveTargets&, PPCPROPERTY_REQUEST);
NTSTATUS WaveRVB10Buffer(const WaveTargets&, PPCPROPERTY_REQUEST);
NTSTATUS WaveRVB20Buffer(const WaveTargets&, PPCPROPERTY_REQUEST);
NTSTATUS WaveRVB30Buffer(const WaveTargets&, PPCPROPERTY_REQUEST);

// Basic-support answers of the 2D and voice-manager properties.
NTSTATUS BasicSupportHandler_SampleRateConverter(PPCPROPERTY_REQUEST request);
NTSTATUS BasicSupportHandler_SuperMixCaps(PPCPROPERTY_REQUEST request);
NTSTATUS BasicSupportHandler_SuperMixTable(PPCPROPERTY_REQUEST request);
NTSTATUS BasicSupportHandler_VoiceManager(PPCPROPERTY_REQUEST request);

// One miniport library's copy of the handlers, bound to its targets.
template <const WaveTargets& T>
class CWaveStream3DPropertyHandlers {
public:
    template <WAVE_PROPERTY_HANDLER H>
    static NTSTATUS Bound(PPCPROPERTY_REQUEST request)
    {
        return H(T, request);
    }
    static constexpr PCPFNPROPERTY_HANDLER PropertyHandler_ChannelConfiguration = Bound<WaveChannelConfiguration>;
    static constexpr PCPFNPROPERTY_HANDLER PropertyHandler_StereoSpeakerGeometry = Bound<WaveStereoSpeakerGeometry>;
    static constexpr PCPFNPROPERTY_HANDLER PropertyHandler_VolumeLevel = Bound<WaveVolumeLevel>;
    static constexpr PCPFNPROPERTY_HANDLER PropertyHandler_PanLevel = Bound<WavePanLevel>;
    static constexpr PCPFNPROPERTY_HANDLER PropertyHandler_SuperMixCaps = Bound<WaveSuperMixCaps>;
    static constexpr PCPFNPROPERTY_HANDLER PropertyHandler_SuperMixTable = Bound<WaveSuperMixTable>;
    static constexpr PCPFNPROPERTY_HANDLER PropertyHandler_SampleRateConverter = Bound<WaveSampleRateConverter>;
    static constexpr PCPFNPROPERTY_HANDLER PropertyHandler_DirectSound3DBuffer = Bound<WaveDirectSound3DBuffer>;
    static constexpr PCPFNPROPERTY_HANDLER PropertyHandler_DirectSound3DListener = Bound<WaveDirectSound3DListener>;
    static constexpr PCPFNPROPERTY_HANDLER PropertyHandler_VoiceManager = Bound<WaveVoiceManager>;
    static constexpr PCPFNPROPERTY_HANDLER PropertyHandler_3dEnable = Bound<Wave3dEnable>;
    static constexpr PCPFNPROPERTY_HANDLER PropertyHandler_RVB10_Listener = Bound<WaveRVB10Listener>;
    static constexpr PCPFNPROPERTY_HANDLER PropertyHandler_RVB20_Listener = Bound<WaveRVB20Listener>;
    static constexpr PCPFNPROPERTY_HANDLER PropertyHandler_RVB25_Listener = Bound<WaveRVB25Listener>;
    static constexpr PCPFNPROPERTY_HANDLER PropertyHandler_RVB30_Listener = Bound<WaveRVB30Listener>;
    static constexpr PCPFNPROPERTY_HANDLER PropertyHandler_RVB10_Buffer = Bound<WaveRVB10Buffer>;
    static constexpr PCPFNPROPERTY_HANDLER PropertyHandler_RVB20_Buffer = Bound<WaveRVB20Buffer>;
    static constexpr PCPFNPROPERTY_HANDLER PropertyHandler_RVB30_Buffer = Bound<WaveRVB30Buffer>;
};

// The handlers one node table names, in the order of WaveBuildAutomation.
struct WaveHandlerSet {
    PCPFNPROPERTY_HANDLER ChannelConfiguration, StereoSpeakerGeometry, VolumeLevel, PanLevel, SuperMixCaps,
        SuperMixTable, SampleRateConverter, DirectSound3DBuffer, DirectSound3DListener, VoiceManager, ThreeDEnable,
        RVB10Listener, RVB20Listener, RVB25Listener, RVB30Listener, RVB10Buffer, RVB20Buffer, RVB30Buffer;
};

// The 3D node's items: the DirectSound 3D sets (18), speakers (2), voice
// manager (3), reverb 1.0 (7), the later reverb sets plain and deferred
// (204), 3D enable and processor load.
#define WAVE_3D_ITEM_COUNT 236

// The seven automation tables of one miniport library and their items.
struct WaveAutomationTables {
    PCPROPERTY_ITEM cpu[1];
    PCPROPERTY_ITEM dac[3];
    PCPROPERTY_ITEM volume[2];
    PCPROPERTY_ITEM pan[2];
    PCPROPERTY_ITEM supermix[3];
    PCPROPERTY_ITEM src[2];
    PCPROPERTY_ITEM effects3d[WAVE_3D_ITEM_COUNT];
    PCAUTOMATION_TABLE tables[7];
};
// Fills tables with the handlers and gives the nodes' automation.
WaveNodeAutomation WaveBuildAutomation(const WaveHandlerSet& handlers, WaveAutomationTables* tables);

// A miniport library's node table, built once, with its own handlers.
template <const WaveTargets& T>
PCNODE_DESCRIPTOR* WaveNodeTable()
{
    using H = CWaveStream3DPropertyHandlers<T>;
    static PCNODE_DESCRIPTOR nodes[WAVE_NODE_COUNT];
    static WaveAutomationTables tables;
    static bool built = false;
    if (!built) {
        const WaveHandlerSet handlers = {
            H::PropertyHandler_ChannelConfiguration,
            H::PropertyHandler_StereoSpeakerGeometry,
            H::PropertyHandler_VolumeLevel,
            H::PropertyHandler_PanLevel,
            H::PropertyHandler_SuperMixCaps,
            H::PropertyHandler_SuperMixTable,
            H::PropertyHandler_SampleRateConverter,
            H::PropertyHandler_DirectSound3DBuffer,
            H::PropertyHandler_DirectSound3DListener,
            H::PropertyHandler_VoiceManager,
            H::PropertyHandler_3dEnable,
            H::PropertyHandler_RVB10_Listener,
            H::PropertyHandler_RVB20_Listener,
            H::PropertyHandler_RVB25_Listener,
            H::PropertyHandler_RVB30_Listener,
            H::PropertyHandler_RVB10_Buffer,
            H::PropertyHandler_RVB20_Buffer,
            H::PropertyHandler_RVB30_Buffer,
        };
        WaveBuildNodes(WaveBuildAutomation(handlers, &tables), nodes);
        built = true;
    }
    return nodes;
}
