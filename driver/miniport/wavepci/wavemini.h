// What both wave miniports do alike: the steps of Init that bind the
// adapter, the hardware-abstraction devices and the wave device, the
// speaker settings and the power state. Each miniport embeds one.
#pragma once

#include "iport.h"
#include "wavedevice.h"

class IDeviceInstaller;
class IAdapterCommon;

// Creates a miniport's wave device object.
typedef NTSTATUS (*WAVE_DEVICE_CREATOR)(IUnknown** out, REFIID iid, IUnknown* outer, POOL_TYPE pool);

class CWaveMiniportCore {
public:
    // Init of a miniport over this port (a reference is kept); who names the
    // miniport in debugger messages.
    NTSTATUS Init(IUnknown* unknownAdapter, IResourceList* resources, IUnknown* port, WAVE_DEVICE_CREATOR create,
                  const char* who);
    // Releases what Init kept.
    void Release();
    void PowerChangeNotify(POWER_STATE state);

    NTSTATUS SetActiveSpeakerPositions(LONG config);
    NTSTATUS GetActiveSpeakerPositions(LONG* config);
    NTSTATUS SetStereoSpeakerGeometry(LONG geometry);
    NTSTATUS GetStereoSpeakerGeometry(LONG* geometry);
    BOOL SupportVoiceManagement() const { return m_voiceManagement != 0; }

    IAdapterCommon* m_adapter = nullptr;
    PDEVICE_OBJECT m_deviceObject = nullptr;
    IUnknown* m_port = nullptr;
    ULONG m_powerState = 0;
    IWaveDevice* m_waveDevice = nullptr;
    ULONG m_flags = 0;
    LONG m_speakers = 0;
    LONG m_geometry = 0;
    ULONG m_voiceManagement = 0;
};

// The resource list a wave miniport needs: one port range and an interrupt.
NTSTATUS WaveProcessResources(IResourceList* resources);
