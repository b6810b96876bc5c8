// Identifiers and records the miniports share beyond the port-class
// library's: the IMiniport id, the kernel-streaming property description
// that answers a basic-support request, and the MIDI data range.
#pragma once

#include "iadaptercommon.h"
#include "pcdescriptors.h"
#include "pcobject.h"
#include "tvguid.h"
#include "tvtypes.h"

// {B4C90A24-5791-11D0-86F9-00A0C911B544}
TV_DEFINE_GUID(IID_IMiniport, 0xB4C90A24, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
// The property type set of a description.
TV_DEFINE_GUID(KSPROPTYPESETID_General, 0x97E99BA0, 0xBDEA, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);

// MIDI data formats and synthesizer technologies.
TV_DEFINE_GUID(KSDATAFORMAT_TYPE_MUSIC, 0xE725D360, 0x62CC, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
TV_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_MIDI, 0x1D262760, 0xE957, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
TV_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_MIDI_BUS, 0x2CA15FA0, 0x6CFE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00,
               0x00);
TV_DEFINE_GUID(KSMUSIC_TECHNOLOGY_PORT, 0x86C92E60, 0x62E8, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
TV_DEFINE_GUID(KSMUSIC_TECHNOLOGY_WAVETABLE, 0x394EC7C0, 0x62E9, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00,
               0x00);
TV_DEFINE_GUID(KSMUSIC_TECHNOLOGY_SWSYNTH, 0x37407736, 0x3620, 0x11D1, 0x85, 0xD3, 0x00, 0x00, 0xF8, 0x75, 0x43, 0x80);

// A miniport refuses resources it cannot work with.
#ifndef STATUS_DEVICE_CONFIGURATION_ERROR
#define STATUS_DEVICE_CONFIGURATION_ERROR ((NTSTATUS)0xC0000182L)
#endif

#define KSPROPERTY_MEMBER_RANGES 1UL
#define KSPROPERTY_MEMBER_STEPPEDRANGES 2UL
#define KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU 0UL
#define KS_VT_I4 3UL
#define KS_VT_BOOL 11UL

#pragma pack(push, 4)
typedef struct {
    ULONG AccessFlags;
    ULONG DescriptionSize;
    GUID PropTypeSet;
    ULONG PropTypeId;  // a VARIANT type
    ULONG PropTypeFlags;
    ULONG MembersListCount;
    ULONG Reserved;
} KSPROPERTY_DESCRIPTION;
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40, "KSPROPERTY_DESCRIPTION");

typedef struct {
    ULONG MembersFlags;
    ULONG MembersSize;
    ULONG MembersCount;
    ULONG Flags;
} KSPROPERTY_MEMBERSHEADER;
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16, "KSPROPERTY_MEMBERSHEADER");

typedef struct {
    ULONG SteppingDelta;
    ULONG Reserved;
    LONG SignedMinimum;
    LONG SignedMaximum;
} KSPROPERTY_STEPPING_LONG;
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16, "KSPROPERTY_STEPPING_LONG");
// A MIDI stream pin's data range.
typedef struct {
    KSDATARANGE DataRange;
    GUID Technology;
    ULONG Channels;
    ULONG Notes;
    ULONG ChannelMask;
    ULONG Padding;  // the 8-byte alignment of the data range
} KSDATARANGE_MUSIC;
static_assert(sizeof(KSDATARANGE_MUSIC) == 96, "KSDATARANGE_MUSIC");
#pragma pack(pop)

// The creation routine of a miniport: a zero-filled T from the pool type
// asked for, tag 'PcCr', returned as its primary face with one reference.
// STATUS_INSUFFICIENT_RESOURCES when the pool is out.
template <typename T, typename Face>
NTSTATUS PcCreateMiniport(IUnknown** unknown, IUnknown* outer, POOL_TYPE poolType)
{
    *unknown = nullptr;
    void* block = ExAllocatePoolWithTag(poolType, sizeof(T), TV_TAG_CREATE);
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(block, sizeof(T));
    Face* face = new (block) T(outer);
    *unknown = face;
    face->AddRef();
    return STATUS_SUCCESS;
}

// Runs steps(installer) with the device installer of the adapter unknown a
// miniport's Init receives; the status of the query or of the steps.
template <typename Steps>
NTSTATUS PcWithDeviceInstaller(IUnknown* unknownAdapter, Steps steps)
{
    IDeviceInstaller* installer = nullptr;
    NTSTATUS status = unknownAdapter->QueryInterface(IID_IDeviceInstaller, reinterpret_cast<void**>(&installer));
    if (!NT_SUCCESS(status)) return status;
    status = steps(installer);
    installer->Release();
    return status;
}
