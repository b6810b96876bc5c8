// The requests and records of the request translator: what the NT4
// user-mode wave, MIDI and mixer driver sends the audio driver on a handle
// of one subdevice, and the capability records it reads back. Every code is
// METHOD_BUFFERED with any access.
#pragma once

#include "mmeproductids.h"
#include "mmexlatevent.h"
#include "tvtypes.h"

// Device types: the filter of a handle, and its pin.
#define FILE_DEVICE_MMEXLAT_FILTER 0xC0FFUL
#define FILE_DEVICE_MMEXLAT_PIN 0xA1FFUL

// Filter codes.
#define IOCTL_MMEXLAT_OPEN_PIN 0xC0FF0004UL
#define IOCTL_MMEXLAT_CLOSE_PIN 0xC0FF0008UL
#define IOCTL_MMEXLAT_MIXER_GETDEVCAPS 0xC0FF0084UL
#define IOCTL_MMEXLAT_MIXER_GETLINEINFO 0xC0FF0088UL
#define IOCTL_MMEXLAT_MIXER_GETLINECONTROLS 0xC0FF008CUL
#define IOCTL_MMEXLAT_MIXER_GETCONTROLDETAILS 0xC0FF0090UL
#define IOCTL_MMEXLAT_MIXER_SETCONTROLDETAILS 0xC0FF0094UL
#define IOCTL_MMEXLAT_WAVEOUT_GETDEVCAPS 0xC0FF0104UL
#define IOCTL_MMEXLAT_WAVEIN_GETDEVCAPS 0xC0FF0108UL
#define IOCTL_MMEXLAT_MIDIOUT_GETDEVCAPS 0xC0FF0184UL
#define IOCTL_MMEXLAT_MIDIIN_GETDEVCAPS 0xC0FF0188UL

// Pin codes.
#define IOCTL_MMEXLAT_MIXER_EVENT 0xA1FF009CUL
#define IOCTL_MMEXLAT_WAVE_ACQUIRE_STREAM 0xA1FF0108UL
#define IOCTL_MMEXLAT_WAVE_SET_STATE 0xA1FF010CUL
#define IOCTL_MMEXLAT_WAVE_ADD_BUFFER 0xA1FF0110UL
#define IOCTL_MMEXLAT_WAVE_SET_PROPERTY 0xA1FF0114UL
#define IOCTL_MMEXLAT_WAVE_GET_PROPERTY 0xA1FF0118UL
#define IOCTL_MMEXLAT_WAVE_EVENT 0xA1FF011CUL
#define IOCTL_MMEXLAT_MIDI_ACQUIRE_STREAM 0xA1FF0184UL
#define IOCTL_MMEXLAT_MIDI_DATA 0xA1FF0188UL
#define IOCTL_MMEXLAT_MIDI_SET_STATE 0xA1FF018CUL
#define IOCTL_MMEXLAT_MIDI_ADD_BUFFER 0xA1FF0190UL
#define IOCTL_MMEXLAT_MIDI_SET_PROPERTY 0xA1FF0194UL
#define IOCTL_MMEXLAT_MIDI_GET_PROPERTY 0xA1FF0198UL
#define IOCTL_MMEXLAT_MIDI_EVENT 0xA1FF019CUL

// Stream properties of the get- and set-property codes (the request's
// Value; Address and Extra give the caller's data): the position answers an
// MMEXLAT_POSITION, in bytes or, when asked with MMEXLAT_TIME_SAMPLES, in
// sample frames.
#define MMEXLAT_PROPERTY_POSITION 2UL
#define MMEXLAT_PROPERTY_VOLUME 3UL
#define MMEXLAT_TIME_SAMPLES 2UL
#define MMEXLAT_TIME_BYTES 4UL

// Stream states of the set-state codes (MMEXLAT_STREAM_STATE); a
// scatter/gather wave stream also takes 5 as run.
#define MMEXLAT_STREAM_RUN 1UL
#define MMEXLAT_STREAM_STOP 2UL
#define MMEXLAT_STREAM_RESET 3UL
#define MMEXLAT_STREAM_PAUSE 4UL

#pragma pack(push, 1)
// The input record of the mixer line and control codes and of the pin
// codes. Address is a user-mode pointer of the caller's.
typedef struct _MMEXLAT_REQUEST {
    ULONG Value;
    ULONG Address;
    ULONG Extra;
} MMEXLAT_REQUEST, *PMMEXLAT_REQUEST;

// The input of IOCTL_MMEXLAT_WAVE_ACQUIRE_STREAM: a wave format (its 18
// bytes and cbSize more, at most 40 in all), then the capture flag.
typedef struct _MMEXLAT_ACQUIRE_WAVE {
    UCHAR WaveFormat[40];
    ULONG Capture;
} MMEXLAT_ACQUIRE_WAVE, *PMMEXLAT_ACQUIRE_WAVE;

// The MME capability records (UTF-16 forms), as the 32-bit multimedia API
// lays them out.
#define MMEXLAT_PNAME_CHARS 32
typedef struct _MMEXLAT_MIXERCAPSW {
    USHORT wMid;
    USHORT wPid;
    ULONG vDriverVersion;
    WCHAR szPname[MMEXLAT_PNAME_CHARS];
    ULONG fdwSupport;
    ULONG cDestinations;
} MIXERCAPSW;
typedef struct _MMEXLAT_WAVEOUTCAPSW {
    USHORT wMid;
    USHORT wPid;
    ULONG vDriverVersion;
    WCHAR szPname[MMEXLAT_PNAME_CHARS];
    ULONG dwFormats;
    USHORT wChannels;
    USHORT wReserved1;
    ULONG dwSupport;
} WAVEOUTCAPSW;
typedef struct _MMEXLAT_WAVEINCAPSW {
    USHORT wMid;
    USHORT wPid;
    ULONG vDriverVersion;
    WCHAR szPname[MMEXLAT_PNAME_CHARS];
    ULONG dwFormats;
    USHORT wChannels;
    USHORT wReserved1;
} WAVEINCAPSW;
typedef struct _MMEXLAT_MIDIOUTCAPSW {
    USHORT wMid;
    USHORT wPid;
    ULONG vDriverVersion;
    WCHAR szPname[MMEXLAT_PNAME_CHARS];
    USHORT wTechnology;
    USHORT wVoices;
    USHORT wNotes;
    USHORT wChannelMask;
    ULONG dwSupport;
} MIDIOUTCAPSW;
typedef struct _MMEXLAT_MIDIINCAPSW {
    USHORT wMid;
    USHORT wPid;
    ULONG vDriverVersion;
    WCHAR szPname[MMEXLAT_PNAME_CHARS];
    ULONG dwSupport;
} MIDIINCAPSW;
typedef struct _MMEXLAT_POSITION {
    ULONG wType;
    ULONG Value;
} MMEXLAT_POSITION;
#pragma pack(pop)

static_assert(sizeof(MMEXLAT_REQUEST) == 12, "MMEXLAT_REQUEST");
static_assert(sizeof(MMEXLAT_POSITION) == 8, "MMEXLAT_POSITION");
static_assert(sizeof(MMEXLAT_ACQUIRE_WAVE) == 44, "wave format room and capture flag");
static_assert(sizeof(MIXERCAPSW) == 80, "MIXERCAPSW");
static_assert(sizeof(WAVEOUTCAPSW) == 84, "WAVEOUTCAPSW");
static_assert(sizeof(WAVEINCAPSW) == 80, "WAVEINCAPSW");
static_assert(sizeof(MIDIOUTCAPSW) == 84, "MIDIOUTCAPSW");
static_assert(sizeof(MIDIINCAPSW) == 76, "MIDIINCAPSW");

// MIDIOUTCAPSW technologies and support bits.
#define MOD_MIDIPORT 1
#define MOD_SYNTH 2
#define MIDICAPS_VOLUME 0x0001UL
#define MIDICAPS_LRVOLUME 0x0002UL
// WAVEOUTCAPSW support bits.
#define WAVECAPS_VOLUME 0x0004UL
#define WAVECAPS_LRVOLUME 0x0008UL
#define WAVECAPS_SAMPLEACCURATE 0x0020UL
