// CWaveMiniportCore: the shared part of the two wave miniports.
#include "wavemini.h"

#include "ihamixer.h"
#include "iplugin.h"
#include "tvfeatures.h"
#include "wavedetect.h"
#include "waveplatform.h"
#include "waveprops.h"

using waveprops::Steps;

namespace {

// Releases a reference if there is one and nulls the caller's pointer, so a null or already
// dropped pointer passes through harmlessly. Init relies on this to clean up every local at once,
// whichever step failed.
template <typename T>
void Drop(T*& p)
{
    if (p != nullptr) p->Release();
    p = nullptr;
}

// A component named by one of the installer's renderer features.
NTSTATUS QueryRendered(IDeviceInstaller* installer, REFGUID feature, REFIID iid, void** out)
{
    *out = nullptr;
    TvRendererReference reference = {};
    // A negative result means the installer has no such feature to give. It is turned into one
    // fixed failure, and the component query, which needs the filled-in reference, is not reached.
    if (installer->GetFeature(feature, &reference, sizeof reference) < 0) return STATUS_UNSUCCESSFUL;
    return installer->QueryComponent(reference.rendererId, reference.rendererName, reference.componentId, iid, out);
}

}  // namespace

NTSTATUS WaveProcessResources(IResourceList* resources)
{
    // The null test comes first because the counts are read through the pointer. Exactly one port
    // range is accepted but any number of interrupts from one up: 1 and 2 pass, 2 and 1 fail.
    if (resources == nullptr || resources->NumberOfEntriesOfType(CmResourceTypePort) != 1 ||
        resources->NumberOfEntriesOfType(CmResourceTypeInterrupt) < 1)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    return STATUS_SUCCESS;
}

// Each step runs only while status is still a success, so the first failure skips the rest and
// falls through to the shared cleanup at the end. Nothing returns early, which keeps the
// references balanced.
NTSTATUS CWaveMiniportCore::Init(IUnknown* unknownAdapter, IResourceList* resources, IUnknown* port,
                                 WAVE_DEVICE_CREATOR create, const char* who, void* self)
{
    PC_ASSERT_PASSIVE();
    m_self = self;
    m_port = port;
    // Taken before any step can fail, because the failure path calls Release, which gives this
    // reference back.
    if (port != nullptr) port->AddRef();
    m_speakers = 3;
    m_geometry = 20;

    IDeviceInstaller* installer = nullptr;
    IhaWaveOutDevice* waveOut = nullptr;
    IhaWaveInDevice* waveIn = nullptr;
    IhaAC3Device* ac3 = nullptr;
    NTSTATUS status = unknownAdapter == nullptr
                          ? STATUS_INVALID_PARAMETER
                          : unknownAdapter->QueryInterface(IID_IDeviceInstaller, reinterpret_cast<void**>(&installer));
    if (NT_SUCCESS(status)) status = installer->QueryAdapter(IID_IAdapterCommon, reinterpret_cast<void**>(&m_adapter));
    if (NT_SUCCESS(status)) {
        m_deviceObject = m_adapter->GetDeviceObject();
        // 1 is PowerDeviceD0. While the field is still 0, PowerChangeNotify records nothing.
        m_powerState = 1;
        status = WaveProcessResources(resources);
    }
    // Both the playback and the capture device are required. Either failure ends in the same
    // status, and the first pointer, if obtained, is dropped below.
    if (NT_SUCCESS(status) &&
        (!NT_SUCCESS(installer->QueryComponent(0, IID_IhaWaveOutDevice, reinterpret_cast<void**>(&waveOut))) ||
         !NT_SUCCESS(installer->QueryComponent(1, IID_IhaWaveInDevice, reinterpret_cast<void**>(&waveIn)))))
        status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
        // Cleared first because the result of GetFeature is not checked: if the call writes
        // nothing, no optional feature is on.
        m_flags = 0;
        installer->GetFeature(FEATUREUID_HardwareAcceleration, &m_flags, sizeof m_flags);
        // Clearing the bit here both skips the AC-3 query below and tells the wave device, through
        // the flags passed to its Init, to do without it.
        if (!DetectOsSupportForNonPcmFormats(who)) m_flags &= ~WAVE_FEATURE_AC3;
        m_voiceManagement = DetectVoiceManagementSupport();
        IUnknown* device = nullptr;
        status = create(&device, IID_IWaveDevice, nullptr, NonPagedPool);
        m_waveDevice = static_cast<IWaveDevice*>(device);
    }
    // Once the bit has survived, the AC-3 device is no longer optional: failing to get it fails
    // the whole Init.
    if (NT_SUCCESS(status) && (m_flags & WAVE_FEATURE_AC3))
        status = QueryRendered(installer, FEATUREUID_AC3MgrRndr, IID_IhaAC3Device, reinterpret_cast<void**>(&ac3));
    // 3D needs the mixer and the plug-in engine; the product control may be missing.
    IhaBMixer* mixer = nullptr;
    IPluginEngine* plugins = nullptr;
    IhaProductTHVivo* product = nullptr;
    if (NT_SUCCESS(status) && (m_flags & WAVE_FEATURE_3D)) {
        status = QueryRendered(installer, FEATUREUID_MixerRndr, IID_IhaBMixer, reinterpret_cast<void**>(&mixer));
        if (NT_SUCCESS(status))
            status = QueryRendered(installer, FEATUREUID_PluginEngineRndr, IID_IPluginEngine,
                                   reinterpret_cast<void**>(&plugins));
        // The result is not stored in status, so a failure here does not stop Init.
        if (NT_SUCCESS(status))
            QueryRendered(installer, FEATUREUID_ProductTHVivoRndr, IID_IhaProductTHVivo,
                          reinterpret_cast<void**>(&product));
    }
    // Devices whose feature bit is clear are passed as null, so the flags and the pointers
    // describe the same set.
    if (NT_SUCCESS(status))
        status = m_waveDevice->Init(m_adapter, waveOut, waveIn, ac3, mixer, plugins, product, m_flags);
    // Must follow the wave device's Init, since the sound model is built on the environment engine
    // obtained from that device.
    if (NT_SUCCESS(status) && Has3d()) status = InitSoundModel();
    // The wave device keeps its own references.
    Drop(product);
    Drop(plugins);
    Drop(mixer);
    Drop(ac3);
    Drop(waveIn);
    Drop(waveOut);
    Drop(installer);
    // Undoes the references kept in members, so a failed Init leaves none behind for the caller to
    // release.
    if (!NT_SUCCESS(status)) Release();
    return status;
}

void CWaveMiniportCore::Release()
{
    // Comes before the wave device is dropped, because the sound model's objects use the engine
    // that device supplies.
    ReleaseSoundModel();
    Drop(m_waveDevice);
    Drop(m_adapter);
    Drop(m_port);
}

void CWaveMiniportCore::PowerChangeNotify(POWER_STATE state)
{
    // Device states count from 1 for D0 to 4 for D3. From 1, a change to 4 is stored; a following
    // 3 is ignored and the field stays 4; then 1 is stored again.
    const ULONG next = ULONG(state.DeviceState);
    // D0 to D1-D3 and back to D0 are recorded; moves between the low states are not.
    if ((m_powerState == 1 && next >= 2 && next <= 4) || (m_powerState >= 2 && m_powerState <= 4 && next == 1))
        m_powerState = next;
}

NTSTATUS CWaveMiniportCore::SetActiveSpeakerPositions(LONG config)
{
    // Stored even without a wave device, so the getter reports the latest request. Init sets the
    // field anew, so a value set before it is lost.
    m_speakers = config;
    if (m_waveDevice != nullptr) m_waveDevice->SetActiveSpeakerPositions(config);
    return STATUS_SUCCESS;
}

NTSTATUS CWaveMiniportCore::GetActiveSpeakerPositions(LONG* config)
{
    if (config == nullptr) return STATUS_INVALID_PARAMETER;
    *config = m_speakers;
    return STATUS_SUCCESS;
}

NTSTATUS CWaveMiniportCore::SetStereoSpeakerGeometry(LONG geometry)
{
    // Only remembered for the getter; unlike the speaker positions, it is not passed on to the
    // wave device.
    m_geometry = geometry;
    return STATUS_SUCCESS;
}

NTSTATUS CWaveMiniportCore::GetStereoSpeakerGeometry(LONG* geometry)
{
    if (geometry == nullptr) return STATUS_INVALID_PARAMETER;
    *geometry = m_geometry;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The sound model

NTSTATUS CWaveMiniportCore::InitSoundModel()
{
    WaveFpuBracket fpu;
    CasEnvAudioDevice* engine = m_waveDevice->GetEnvAudioDevice();
    m_listeners.Init(engine);
    // The miniport's own object pointer serves as the key of its listener and environment;
    // ReleaseSoundModel removes both by the same key.
    NTSTATUS status = m_listeners.AddListener(m_self);
    if (NT_SUCCESS(status)) {
        m_environments.Init(engine);
        status = m_environments.AddEnvironment(m_self, 1);
    }
    // Done whether or not the steps above succeeded; the returned status is theirs.
    m_controllers.Init();
    return status;
}

void CWaveMiniportCore::ReleaseSoundModel()
{
    if (!Has3d()) return;
    {
        // The inner block limits the bracket to the two removals; it has ended before the lists
        // are emptied.
        WaveFpuBracket fpu;
        m_listeners.RemoveListener(m_self);
        m_environments.RemoveEnvironment(m_self);
    }
    // Whatever the handlers left registered goes now, while the engine
    // device that its engine objects point to still exists; controllers
    // first, as they hold their emitters.
    m_controllers.ReleaseAll();
    m_environments.ReleaseAll();
    m_listeners.ReleaseAll();
}

NTSTATUS CWaveMiniportCore::AddSoundListener(void* id)
{
    if (!Has3d()) return STATUS_INVALID_DEVICE_REQUEST;
    // Adding a known id succeeds without a second entry, so repeated adds are not counted.
    if (m_listeners.FindListener(id) != nullptr) return STATUS_SUCCESS;
    return m_listeners.AddListener(id);
}

NTSTATUS CWaveMiniportCore::RemoveSoundListener(void* id)
{
    // Removal is stricter than adding: an unknown id is an error, and so is a call without 3D,
    // with a different status from the one the add gives.
    if (!Has3d() || m_listeners.FindListener(id) == nullptr) return STATUS_INVALID_PARAMETER;
    return m_listeners.RemoveListener(id);
}

ISoundListenerParameters* CWaveMiniportCore::SoundListenerParameters(void* id)
{
    return Has3d() ? m_listeners.FindListener(id) : nullptr;
}

NTSTATUS CWaveMiniportCore::AddSoundEnvironment(void* id)
{
    if (!Has3d()) return STATUS_INVALID_DEVICE_REQUEST;
    if (m_environments.FindEnvironment(id) != nullptr) return STATUS_SUCCESS;
    // Passes 0 where InitSoundModel passes 1 for the miniport's own environment.
    return m_environments.AddEnvironment(id, 0);
}

NTSTATUS CWaveMiniportCore::RemoveSoundEnvironment(void* id)
{
    if (!Has3d() || m_environments.FindEnvironment(id) == nullptr) return STATUS_INVALID_PARAMETER;
    return m_environments.RemoveEnvironment(id);
}

ISoundEnvironmentParameters* CWaveMiniportCore::SoundEnvironmentParameters(void* id, BOOL create,
                                                                           const RVB_PRESET* presets, ULONG index,
                                                                           int emulationMode)
{
    if (!Has3d()) return nullptr;
    ISoundEnvironmentParameters* environment = m_environments.FindEnvironment(id);
    // An existing environment is returned as it is, even with create set, so a preset is loaded
    // only into one made by this call.
    if (environment != nullptr || !create) return environment;
    WaveFpuBracket fpu;
    AddSoundEnvironment(id);
    // The result of the add is not checked; this second lookup decides, and yields null if nothing
    // was added.
    environment = m_environments.FindEnvironment(id);
    ISoundListenerParameters* listener = m_listeners.FindListener(id);
    ISoundControllerParameters* controller = m_controllers.FindController(id);
    // The preset needs a listener and a controller already registered under the same id. If either
    // is absent, or the index is out of range, the new environment is still returned, without a
    // preset. The index test also guards the array access.
    if (environment != nullptr && listener != nullptr && controller != nullptr && presets != nullptr &&
        index < RVB_PRESET_COUNT)
        LoadPreset(environment, listener, controller, presets[index], index, emulationMode);
    // A failed preset load is not reported: the caller gets the environment either way.
    return environment;
}

NTSTATUS CWaveMiniportCore::LoadPreset(ISoundEnvironmentParameters* e, ISoundListenerParameters* l,
                                       ISoundControllerParameters* c, const RVB_PRESET& p, ULONG index,
                                       int emulationMode)
{
    // The order matters: values are written and committed before the controller is pointed at the
    // environment. If the listener's commit fails, for instance, the emulation mode and everything
    // after it are skipped and that failure is returned; values already written are not rolled
    // back.
    Steps ok;
    (ok(SoundWriteEnvironment(e, l, RvbValuesOfPreset(p, index), true)) && ok(l->Commit()) &&
     ok(e->SetEmulationMode(emulationMode)) && ok(e->Commit()) &&
     ok(static_cast<CSoundController*>(c)->SetSoundEnvironment(e)) && ok(c->Commit()));
    return ok.Status();
}

NTSTATUS CWaveMiniportCore::AddSoundController(void* id, int kind)
{
    if (!Has3d()) return STATUS_INVALID_DEVICE_REQUEST;
    // For a known id the kind is ignored: a controller added with kind 1 and added again with kind
    // 2 is left as it was.
    if (m_controllers.FindController(id) != nullptr) return STATUS_SUCCESS;
    return m_controllers.AddController(id, kind);
}

NTSTATUS CWaveMiniportCore::RemoveSoundController(void* id)
{
    if (!Has3d() || m_controllers.FindController(id) == nullptr) return STATUS_INVALID_PARAMETER;
    return m_controllers.RemoveController(id);
}

ISoundControllerParameters* CWaveMiniportCore::SoundControllerParameters(void* id)
{
    return Has3d() ? m_controllers.FindController(id) : nullptr;
}

BOOL CWaveMiniportCore::SupportRVB(LONG level)
{
    // Tests the engine pointer rather than Has3d, so the question can be asked before Init or
    // after Release and is then answered FALSE.
    CasEnvAudioDevice* engine = m_waveDevice != nullptr ? m_waveDevice->GetEnvAudioDevice() : nullptr;
    return engine != nullptr ? engine->IsRVBSupport(level) : FALSE;
}
