// What both wave miniports do alike: the steps of Init that bind the
// adapter, the hardware-abstraction devices and the wave device, the
// speaker settings and the power state. Each miniport embeds one.
#pragma once

#include "iport.h"
#include "parameterlist.h"
#include "pcobject.h"
#include "soundemitter.h"
#include "soundmodel.h"
#include "tvnew.h"
#include "wavedescriptor.h"
#include "wavedevice.h"

class IDeviceInstaller;
class IAdapterCommon;

// Creates a miniport's wave device object.
typedef NTSTATUS (*WAVE_DEVICE_CREATOR)(IUnknown** out, REFIID iid, IUnknown* outer, POOL_TYPE pool);

class CWaveMiniportCore {
public:
    // Init of a miniport over this port (a reference is kept); who names the
    // miniport in debugger messages.
    // self is the miniport, the key of its default listener and environment.
    NTSTATUS Init(IUnknown* unknownAdapter, IResourceList* resources, IUnknown* port, WAVE_DEVICE_CREATOR create,
                  const char* who, void* self);
    // Releases what Init kept.
    void Release();
    void PowerChangeNotify(POWER_STATE state);

    NTSTATUS SetActiveSpeakerPositions(LONG config);
    NTSTATUS GetActiveSpeakerPositions(LONG* config);
    NTSTATUS SetStereoSpeakerGeometry(LONG geometry);
    NTSTATUS GetStereoSpeakerGeometry(LONG* geometry);
    BOOL SupportVoiceManagement() const { return m_voiceManagement != 0; }

    // The sound model (feature bit 1; without it adds give
    // STATUS_INVALID_DEVICE_REQUEST, removes STATUS_INVALID_PARAMETER and
    // lookups null). The miniport's own address keys the default listener
    // and environment. Identifiers are compared, never dereferenced.
    NTSTATUS AddSoundListener(void* id);
    NTSTATUS RemoveSoundListener(void* id);
    ISoundListenerParameters* SoundListenerParameters(void* id);
    NTSTATUS AddSoundEnvironment(void* id);
    NTSTATUS RemoveSoundEnvironment(void* id);
    // The environment under id. With create, one is made when there is
    // none and, when a listener and a controller share its id, loaded with
    // presets[index] (an index past the table loads none) and handed to
    // the controller.
    ISoundEnvironmentParameters* SoundEnvironmentParameters(void* id, BOOL create, const RVB_PRESET* presets = nullptr,
                                                            ULONG index = 0, int emulationMode = 0);
    NTSTATUS AddSoundController(void* id, int kind);
    NTSTATUS RemoveSoundController(void* id);
    ISoundControllerParameters* SoundControllerParameters(void* id);
    BOOL SupportRVB(LONG level);
    bool Has3d() const { return (m_flags & WAVE_FEATURE_3D) != 0; }

    IAdapterCommon* m_adapter = nullptr;
    PDEVICE_OBJECT m_deviceObject = nullptr;
    IUnknown* m_port = nullptr;
    ULONG m_powerState = 0;
    IWaveDevice* m_waveDevice = nullptr;
    ULONG m_flags = 0;
    LONG m_speakers = 0;
    LONG m_geometry = 0;
    ULONG m_voiceManagement = 0;
    // Keys the default listener and environment: the miniport itself.
    void* m_self = nullptr;
    CSoundListenerManager m_listeners;
    CSoundEnvironmentManager m_environments;
    CSoundControllerManager m_controllers;
    CParameterList m_parameters;

private:
    NTSTATUS InitSoundModel();
    void ReleaseSoundModel();
    NTSTATUS LoadPreset(ISoundEnvironmentParameters* e, ISoundListenerParameters* l, ISoundControllerParameters* c,
                        const RVB_PRESET& preset, ULONG index, int emulationMode);
};

// A stream's part of the sound model (feature bit 1): its emitters, its
// 3D-enable word and the steps of its state changes that take voices and
// give them back. The stream's own address keys the emitter and the
// controller it makes for itself.
class CWaveStreamModel {
public:
    // The stream's source steps its state through step(context, state).
    typedef NTSTATUS (*SOURCE_STEP)(void* context, KSSTATE state);

    // Before the source's Init (which keeps &m_emitters).
    void Init(CWaveMiniportCore* miniport, void* stream, ULONG flags);
    // After it: the source, and whether the stream needs an emitter.
    void Bind(ISoundSourceParameters* source, SOURCE_STEP step, void* context, bool needsEmitter);
    // The state change from..to with the sound-model steps around the
    // source's (from != to).
    NTSTATUS SetState(KSSTATE from, KSSTATE to);
    // Before the source goes: every emitter leaves its controller and
    // source and is released.
    void Release();

    NTSTATUS AddSoundEmitter(void* id, BOOL environmental);
    ISoundEmitterParameters* SoundEmitterParameters(void* id, BOOL create);
    NTSTATUS Set3dEnable(BOOL on);
    NTSTATUS Get3dEnable(BOOL* on);

    CSoundEmitterManager m_emitters;

private:
    bool Has3d() const { return (m_flags & WAVE_FEATURE_3D) != 0; }
    NTSTATUS _AllocateResources(KSSTATE from);
    NTSTATUS _FreeResources(KSSTATE from);
    NTSTATUS _Run();
    NTSTATUS _ConnectEmitters();
    NTSTATUS _DisconnectEmitters();
    // Takes the emitter away from its controller and source.
    void Unbind(CSoundEmitter* e);

    CWaveMiniportCore* m_miniport = nullptr;
    void* m_stream = nullptr;
    ULONG m_flags = 0;
    ULONG m_3dEnable = 0;
    ISoundSourceParameters* m_source = nullptr;
    SOURCE_STEP m_step = nullptr;
    void* m_context = nullptr;
    bool m_needsEmitter = false;
};

// The resource list a wave miniport needs: one port range and an interrupt.
NTSTATUS WaveProcessResources(IResourceList* resources);

// A miniport's creation routine: zero-filled from the pool ('PcCr'), its
// Face with one reference.
template <typename Miniport, typename Face>
NTSTATUS WaveCreateMiniport(IUnknown** out, IUnknown* outer, POOL_TYPE pool)
{
    *out = nullptr;
    void* block = ExAllocatePoolWithTag(pool, sizeof(Miniport), TV_TAG_CREATE);
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(block, sizeof(Miniport));
    auto* miniport = new (block) Miniport(outer);
    miniport->NonDelegatingAddRef();
    *out = static_cast<Face*>(miniport);
    return STATUS_SUCCESS;
}

// NewStream's making of a stream: allocated from the caller's pool, Init
// with args; on success *out holds its Face with one reference, and a
// failed stream is gone.
template <typename Stream, typename Face, typename Out, typename... Args>
NTSTATUS WaveMakeStream(Out** out, IUnknown* outer, POOL_TYPE pool, Args... args)
{
    auto* s = PcNewObject<Stream>(pool, outer);
    if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    s->NonDelegatingAddRef();
    NTSTATUS status = s->Init(args...);
    if (NT_SUCCESS(status)) {
        s->NonDelegatingAddRef();
        *out = static_cast<Face*>(s);
    }
    s->NonDelegatingRelease();
    return status;
}
