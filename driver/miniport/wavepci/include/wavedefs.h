// Kernel-streaming records and identifiers of the wave filters: audio data
// ranges and formats, the wave format records they carry, allocator framing,
// the node types, pin categories and names of the wave filter descriptor,
// and the wave miniports' interface ids. Layouts and values are those of the
// Windows 2000 kernel-streaming audio interfaces for 32-bit x86.
#pragma once

#include <stddef.h>

#include "iminiport.h"
#include "iport.h"
#include "pcdescriptors.h"

#ifndef STATUS_NO_MATCH
#define STATUS_NO_MATCH ((NTSTATUS)0xC0000272L)
#endif
#ifndef STATUS_DEVICE_CONFIGURATION_ERROR
#define STATUS_DEVICE_CONFIGURATION_ERROR ((NTSTATUS)0xC0000182L)
#endif

// The scatter/gather stream interface (IID_IMiniport is iminiport.h's).
TV_DEFINE_GUID(IID_IMiniportWavePciStream, 0xB4C90A53, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);

// Data formats.
TV_DEFINE_GUID(KSDATAFORMAT_SPECIFIER_DSOUND, 0x518590A2, 0xA184, 0x11D0, 0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA,
               0xF3);
TV_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_ADPCM, 0x00000002, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
TV_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_EXTENSIBLE, 0x0000FFFE, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
               0x71);
TV_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, 0x00000092, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38,
               0x9B, 0x71);

// Node types of the wave filter (the others are in pcdescriptors.h).
TV_DEFINE_GUID(KSNODETYPE_ADC, 0x4D837FE0, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
TV_DEFINE_GUID(KSNODETYPE_DAC, 0x507AE360, 0xC554, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
TV_DEFINE_GUID(KSNODETYPE_SRC, 0x9DB7B9E0, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
TV_DEFINE_GUID(KSNODETYPE_3D_EFFECTS, 0x55515860, 0xC559, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
// Function names of nodes 2 (wave-out mix), 4 and 6 (wave volume), 5 (wave
// mute's neighbour, the mixing node).
TV_DEFINE_GUID(KSAUDFNAME_WAVE_OUT_MIX, 0x185FEE00, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
TV_DEFINE_GUID(KSAUDFNAME_WAVE_VOLUME, 0x185FEDE5, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
TV_DEFINE_GUID(KSAUDFNAME_WAVE_MUTE, 0x185FEDE6, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
// The capture pin's category and name.
TV_DEFINE_GUID(KSCATEGORY_WAVE_CAPTURE_PIN, 0xFB6C4281, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
TV_DEFINE_GUID(KSPINNAME_WAVE_CAPTURE, 0x132842CF, 0x6422, 0x4BC4, 0xAA, 0xE4, 0xA9, 0xCB, 0xE0, 0x25, 0xD2, 0xD6);

#define WAVE_FORMAT_PCM 0x0001
#define WAVE_FORMAT_ADPCM 0x0002
#define WAVE_FORMAT_DOLBY_AC3_SPDIF 0x0092
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

#pragma pack(push, 4)
typedef struct {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
    ULONG Padding;  // the header's 8-byte alignment rounds the record up
} KSDATARANGE_AUDIO;
static_assert(sizeof(KSDATARANGE_AUDIO) == 0x58, "KSDATARANGE_AUDIO");

typedef struct {
    ULONG RequirementsFlags;
    ULONG PoolType;
    ULONG Frames;
    ULONG FrameSize;
    ULONG FileAlignment;
    ULONG Reserved;
} KSALLOCATOR_FRAMING;
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24, "KSALLOCATOR_FRAMING");
#pragma pack(pop)

#pragma pack(push, 1)
typedef struct {
    WAVEFORMATEX Format;
    USHORT wValidBitsPerSample;
    ULONG dwChannelMask;
    GUID SubFormat;
} WAVEFORMATEXTENSIBLE;
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE");

typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX;
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEX) == 0x52, "KSDATAFORMAT_WAVEFORMATEX");

typedef struct {
    ULONG Flags;
    ULONG Control;
    WAVEFORMATEX WaveFormatEx;
} KSDSOUND_BUFFERDESC;

typedef struct {
    KSDATAFORMAT DataFormat;
    KSDSOUND_BUFFERDESC BufferDesc;
} KSDATAFORMAT_DSOUND;
static_assert(sizeof(KSDATAFORMAT_DSOUND) == 0x5A, "KSDATAFORMAT_DSOUND");
#pragma pack(pop)

// The size of a data format that carries a whole extensible wave format.
#define WAVE_EXTENSIBLE_FORMAT_SIZE (sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE))
static_assert(WAVE_EXTENSIBLE_FORMAT_SIZE == 0x68, "header and extensible format");
