// The wave device object (IWaveDevice): what a wave miniport was given of
// the hardware abstraction, its filter descriptor, and the answers about
// formats, data ranges and speakers that the miniport, its streams and
// their sound sources ask for. One class serves both miniports; each builds
// it over its own node table.
#pragma once

#include "pcobject.h"
#include "wavedescriptor.h"

class IAdapterCommon;
class IhaAC3Device;
class IhaBMixer;
class IPluginEngine;
class IhaProductTHVivo;

TV_DEFINE_GUID(IID_IWaveDevice, 0x18A55803, 0xFA13, 0x405C, 0x84, 0x52, 0x68, 0xDC, 0xED, 0xB1, 0xEA, 0x43);

class IWaveDevice : public IUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE Init(IAdapterCommon* adapter, IhaWaveOutDevice* waveOut, IhaWaveInDevice* waveIn,
                                            IhaAC3Device* ac3, IhaBMixer* mixer, IPluginEngine* engine,
                                            IhaProductTHVivo* product, ULONG flags) = 0;                      // 3
    virtual IhaWaveInDevice* STDMETHODCALLTYPE GetCaptureDevice() = 0;                                        // 4
    virtual IhaWaveOutDevice* STDMETHODCALLTYPE GetRenderDevice() = 0;                                        // 5
    virtual IhaAC3Device* STDMETHODCALLTYPE GetAC3Device() = 0;                                               // 6
    virtual CasEnvAudioDevice* STDMETHODCALLTYPE GetEnvAudioDevice() = 0;                                     // 7
    virtual PCFILTER_DESCRIPTOR* STDMETHODCALLTYPE GetFilterDescription() = 0;                                // 8
    virtual NTSTATUS STDMETHODCALLTYPE ValidateFormat(ULONG pin, BOOLEAN capture, KSDATAFORMAT* format) = 0;  // 9
    virtual NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG pin, PKSDATARANGE clientRange, PKSDATARANGE myRange,
                                                             ULONG outputLength, PVOID resultantFormat,
                                                             PULONG resultantLength) = 0;  // 10
    virtual NTSTATUS STDMETHODCALLTYPE SetActiveSpeakerPositions(LONG config) = 0;         // 11
};

// Creation routines: the object's IWaveDevice face with one reference; the
// interface id is not looked at.
NTSTATUS NewWavePciDevice(IUnknown** out, REFIID iid, IUnknown* outer, POOL_TYPE pool);
NTSTATUS NewWaveCyclicDevice(IUnknown** out, REFIID iid, IUnknown* outer, POOL_TYPE pool);
// The same over a node table of the caller's.
NTSTATUS NewWaveDevice(IUnknown** out, IUnknown* outer, POOL_TYPE pool, const PCNODE_DESCRIPTOR* nodes);

// The wave format a data format carries (after the buffer description for
// the DSOUND specifier), or null for another specifier.
const WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT* format);
// The default speaker mask of a channel count.
ULONG WaveDefaultChannelMask(ULONG channels);
