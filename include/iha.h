// The hardware abstraction's interfaces that the system calls, besides the
// mixer (ihamixer.h): MIDI out and in, the wavetable extension, wave-out
// devices, streams and buffers, the timer manager and its timeouts, and the
// synthesizer-parameter translator. The hardware-abstraction driver is
// outside the system; slots the system never calls are declared as
// Reserved<slot> and must not be called. Records whose layout belongs to a
// calling component are only named here.
#pragma once

#include <stddef.h>

#include "tvguid.h"
#include "tvids.h"
#include "tvstatus.h"
#include "tvtypes.h"
#include "tvunknown.h"

TV_DEFINE_GUID(IID_IhaTimerMgr, 0xB0665CE2, 0x8CA4, 0x11D3, 0x9E, 0xF0, 0x00, 0xC0, 0xF0, 0x2D, 0xD3, 0x90);
TV_DEFINE_GUID(IID_IhaWaveOutDevice, 0x9D0E5021, 0xCD7E, 0x11D2, 0xBA, 0xB5, 0x00, 0x60, 0x97, 0x76, 0x03, 0xFA);
TV_DEFINE_GUID(IID_IhaWaveOutStream, 0x9D0E5022, 0xCD7E, 0x11D2, 0xBA, 0xB5, 0x00, 0x60, 0x97, 0x76, 0x03, 0xFA);
TV_DEFINE_GUID(IID_IhaWaveOutBuffer, 0x9D0E5024, 0xCD7E, 0x11D2, 0xBA, 0xB5, 0x00, 0x60, 0x97, 0x76, 0x03, 0xFA);
// The product control component.
// {D6928720-B465-11D3-A66E-00A0C98E7B97}
TV_DEFINE_GUID(IID_IhaProductTHVivo, 0xD6928720, 0xB465, 0x11D3, 0xA6, 0x6E, 0x00, 0xA0, 0xC9, 0x8E, 0x7B, 0x97);

#pragma pack(push, 4)
// MIDI device capabilities; the system reads only the named fields.
typedef struct _HAMIDIDEVCAPS {
    BYTE Reserved0[16];
    ULONG Instances;   // 16: 0 means one client at a time
    ULONG Technology;  // 20: HAMIDI_TECH_*
    BYTE Reserved1[2];
    USHORT Channels;  // 26
    USHORT Notes;     // 28
    BYTE Reserved2[2];
} HAMIDIDEVCAPS;
static_assert(sizeof(HAMIDIDEVCAPS) == 32, "HAMIDIDEVCAPS is 32 bytes");
static_assert(offsetof(HAMIDIDEVCAPS, Instances) == 16 && offsetof(HAMIDIDEVCAPS, Technology) == 20 &&
                  offsetof(HAMIDIDEVCAPS, Channels) == 26 && offsetof(HAMIDIDEVCAPS, Notes) == 28,
              "HAMIDIDEVCAPS offsets");

// A modulator as the translator takes it (with its amount and level).
typedef struct _HAMODULATOR {
    USHORT Source;
    USHORT AmountSource;
    USHORT Destination;
    USHORT Transform;
} HAMODULATOR;
static_assert(sizeof(HAMODULATOR) == 8, "HAMODULATOR");

// Stream configuration handed to IhaWaveOutDevice::CreateStreams.
typedef struct _HAWAVESTREAMCONFIG {
    PVOID Owner;     // the creating object
    LONG Reserved1;  // -1
    ULONG SampleRate;
    ULONG SampleFormat;  // 0x20: 16-bit PCM
    ULONG Channels;      // channel count in the low byte
    ULONG Flags;
    ULONG ChannelMask;
    PVOID UserData;  // the caller's owner word, kept as the stream's user data
    ULONG Ac3;       // non-zero: AC-3 (IEC 61937) data for the software decoder
} HAWAVESTREAMCONFIG;
TV_I386_ASSERT(sizeof(HAWAVESTREAMCONFIG) == 36, "HAWAVESTREAMCONFIG is nine words");

// A buffer descriptor of a wave-out stream (80 bytes): the caller fills the
// first words and the owner/context words, AddBuffer the address and size.
typedef struct _HAWAVEOUTSTREAMBUFFER {
    ULONG Length;                             // 0: data length in bytes
    ULONG Offset;                             // 1: byte offset into the page run
    PVOID Pages;                              // 2: OS-services page-run handle
    ULONG Reserved3;                          // 3
    ULONG Flags;                              // 4: HAWOB_FLAG_*
    ULONG Reserved5;                          // 5
    PVOID Owner;                              // 6: the object that added it
    PVOID Context;                            // 7: the owner's record for it
    ULONG Reserved8;                          // 8
    struct _HAWAVEOUTSTREAMBUFFER* Next;      // 9: chain link across the interface
    PVOID Data;                               // 10: page-run address plus offset
    ULONG Size;                               // 11: copy of Length
    ULONG Consumed;                           // 12
    ULONG Credited;                           // 13
    ULONG Added;                              // 14: 1 once added
    ULONG Reserved15[2];                      // 15, 16
    ULONG State;                              // 17
    struct _HAWAVEOUTSTREAMBUFFER* ListNext;  // 18: the owner's own list links
    struct _HAWAVEOUTSTREAMBUFFER* ListPrev;  // 19
} HAWAVEOUTSTREAMBUFFER;
TV_I386_ASSERT(sizeof(HAWAVEOUTSTREAMBUFFER) == 80, "HAWAVEOUTSTREAMBUFFER is twenty words");
TV_I386_ASSERT(offsetof(HAWAVEOUTSTREAMBUFFER, Owner) == 24 && offsetof(HAWAVEOUTSTREAMBUFFER, Next) == 36 &&
                   offsetof(HAWAVEOUTSTREAMBUFFER, Added) == 56 && offsetof(HAWAVEOUTSTREAMBUFFER, State) == 68,
               "HAWAVEOUTSTREAMBUFFER offsets");

// Descriptor flag: hand the completed chain back when this buffer completes.
#define HAWOB_FLAG_NOTIFY 0x20UL
// Descriptor flag: Pages points to the caller's HAMAPPINGRECORD (memory the
// caller already mapped for the bus) instead of an OS-services page run; the
// pieces of such a buffer need not be whole sample frames.
#define HAWOB_FLAG_MAPPING 0x100UL

// A caller's mapping record: the data's system address and the bus address
// of every 4,096-byte page it touches, the first entry for the page that
// holds the data's first byte (its low twelve bits are not used). The
// descriptor's Offset is the data's offset in that first page.
typedef struct _HAMAPPINGRECORD {
    PVOID SystemAddress;
    ULONG Count;     // 1
    ULONG Count2;    // 1
    ULONG Length;    // bytes
    ULONG_PTR Lock;  // the caller's spin lock
    ULONGLONG* PageTable;
} HAMAPPINGRECORD;
TV_I386_ASSERT(sizeof(HAMAPPINGRECORD) == 24, "HAMAPPINGRECORD is six words");

// Capabilities of a wave-out or wave-in device (GetDevCaps), 56 bytes.
typedef struct _HAWAVEDEVCAPS {
    ULONG SampleRates;    // 0: bit 0 one continuous range MinRate..MaxRate, else HAWAVE_RATE_* bits
    ULONG Formats;        // 1: HAWAVE_CAPS_FORMAT_* bits
    ULONG ChannelBits;    // 2: bit 0 mono, bit 1 stereo
    ULONG MaxChannels;    // 3
    ULONG MinRate;        // 4
    ULONG MaxRate;        // 5
    ULONG Granularity;    // 6: sample frames the device moves at once (an insert's margin)
    ULONG Reserved7[4];   // 7-10
    ULONG Voices;         // 11: streams (voices) the device can run at once
    ULONG SendsPerVoice;  // 12: hardware sends per voice
    ULONG Flags;          // 13: capability flags (HAWAVECAPS_*)
} HAWAVEDEVCAPS;
static_assert(sizeof(HAWAVEDEVCAPS) == 56, "HAWAVEDEVCAPS is fourteen words");

#define HAWAVE_RATE_CONTINUOUS 0x1UL
#define HAWAVE_RATE_8000 0x2UL
#define HAWAVE_RATE_11025 0x4UL
#define HAWAVE_RATE_12000 0x8UL
#define HAWAVE_RATE_16000 0x10UL
#define HAWAVE_RATE_22000 0x20UL
#define HAWAVE_RATE_22050 0x40UL
#define HAWAVE_RATE_24000 0x80UL
#define HAWAVE_RATE_32000 0x100UL
#define HAWAVE_RATE_44100 0x200UL
#define HAWAVE_RATE_48000 0x400UL
#define HAWAVE_RATE_88200 0x800UL
#define HAWAVE_RATE_96000 0x1000UL

#define HAWAVE_CAPS_FORMAT_ADPCM4 0x1UL
#define HAWAVE_CAPS_FORMAT_ADPCM8 0x2UL
#define HAWAVE_CAPS_FORMAT_PCM8 0x4UL
#define HAWAVE_CAPS_FORMAT_PCM16 0x10UL
#define HAWAVE_CAPS_FORMAT_PCM24 0x40UL
#define HAWAVE_CAPS_FORMAT_PCM32 0x80UL
#define HAWAVE_CAPS_FORMAT_AC3 0x10000UL
#define HAWAVE_CAPS_FORMAT_EXTENSIBLE 0x40000000UL

// Messages of a wave-out stream's notification routine.
enum HAWODMESSAGETYPE : LONG {
    HAWOD_BUFFERSDONE = 1,
    HAWOD_TIMERTICK = 2,
    HAWOD_BUFFERSREVOKED = 5,
};
static_assert(sizeof(HAWODMESSAGETYPE) == 4, "HAWODMESSAGETYPE is a 32-bit word");
#pragma pack(pop)

class IhaWaveOutStream;
// Notification routine of a wave-out stream: played (1) or revoked (5)
// descriptors come back as a chain linked through Next, in playing order.
typedef void(STDMETHODCALLTYPE* HAWAVEOUTSTREAMCALLBACK)(IhaWaveOutStream* stream, HAWODMESSAGETYPE message,
                                                         HAWAVEOUTSTREAMBUFFER* chain);

#define HAMIDI_TECH_PORT 0UL
#define HAMIDI_TECH_WAVETABLE 1UL
#define HAMIDI_TECH_SOFTSYNTH 2UL
#define HAMIDI_TECH_PORT2 3UL

// Records laid out by the components that build or read them.
struct _HAWAVEFORMAT;
struct _HAWAVEBUFFERCONFIG;
struct _HASAMPLEPARAMS;
class IhaWaveOutStream;
class IhaWaveOutBuffer;
class IhaTimeout;
class IhaMidiOutClient;
class IhaMidiInRawClient;
class IhaInitTransSynthParams;

class IhaMidiOutDevice : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetDeviceCaps(HAMIDIDEVCAPS* caps) = 0;                       // 3
    virtual HRESULT STDMETHODCALLTYPE CreateClient(PVOID callback, IhaMidiOutClient** client) = 0;  // 4
};

class IhaMidiOutClient : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;                           // 3
    virtual HRESULT STDMETHODCALLTYPE SendMsg(ULONG message, ULONG second) = 0;  // 4
    // Returns the number of bytes taken.
    virtual ULONG STDMETHODCALLTYPE SendBuffer(const BYTE* bytes, ULONG count) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;                                   // 6
    virtual ULONG STDMETHODCALLTYPE IsEmpty() = 0;                                   // 7
    virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;                               // 8
    virtual void STDMETHODCALLTYPE SetMasterVolume(ULONG volume) = 0;                // 9
    virtual ULONG STDMETHODCALLTYPE GetMasterVolume() = 0;                           // 10
    virtual void STDMETHODCALLTYPE SetMasterBalance(LONG balance) = 0;               // 11
    virtual LONG STDMETHODCALLTYPE GetMasterBalance() = 0;                           // 12
    virtual void STDMETHODCALLTYPE SetUserData(PVOID data) = 0;                      // 13
    virtual PVOID STDMETHODCALLTYPE GetUserData() = 0;                               // 14
};

class IhaMidiOutDeviceWTExtensions : public ITvUnknown {
public:
    // Fills the 24-byte header of the bank manager's device registration.
    virtual HRESULT STDMETHODCALLTYPE GetSynthDeviceInfo(PVOID header) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE SetPresetSampleMgmt(ITvUnknown* management, ULONG enable,
                                                          ULONG deferred) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;                          // 5
    // The hardware's space handle passed back with every download.
    virtual ULONG STDMETHODCALLTYPE GetDownloadContext() = 0;  // 6
};

class IhaMidiInStructuredClient;
struct stHaMidiBufferTag;

// Notification routine of a raw MIDI input client: bytes arrived. The word
// is the device's own: the card passes the client's user data, the MIDI
// automation input the byte count of the message it queued.
typedef void(STDMETHODCALLTYPE* HAMIDIINCALLBACK)(IhaMidiInRawClient* client, PVOID word);
// Notification routine of a structured MIDI input client (HAMIDIIN_*
// kinds below); time: milliseconds since Start.
typedef void(STDMETHODCALLTYPE* HAMIDIINSTRUCTUREDCALLBACK)(IhaMidiInStructuredClient* client, ULONG kind, ULONG data,
                                                            stHaMidiBufferTag* buffer, ULONG time);

class IhaMidiInDevice : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetDeviceCaps(HAMIDIDEVCAPS* caps) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE CreateRawClient(HAMIDIINCALLBACK callback,
                                                      IhaMidiInRawClient** client) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE CreateStructuredClient(HAMIDIINSTRUCTUREDCALLBACK callback,
                                                             IhaMidiInStructuredClient** client) = 0;  // 5
};

class IhaMidiInRawClient : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;                                         // 3
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;                                          // 4
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;                                         // 5
    virtual HRESULT STDMETHODCALLTYPE Read(BYTE* buffer, ULONG length, ULONG* count) = 0;  // 6
    virtual void STDMETHODCALLTYPE SetUserData(PVOID data) = 0;                            // 7
    virtual PVOID STDMETHODCALLTYPE GetUserData() = 0;                                     // 8
    virtual ULONG STDMETHODCALLTYPE IsEmpty() = 0;                                         // 9
};

// Voices play the caller's data with sends it places (and need the send
// estimator's calibration).
#define HAWAVECAPS_FASTVOICES 0x4UL

class IhaWaveOutDevice : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetDevCaps(HAWAVEDEVCAPS* caps) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;                      // 4
    virtual HRESULT STDMETHODCALLTYPE CreateStreams(ULONG count, _HAWAVESTREAMCONFIG** configs,
                                                    HAWAVEOUTSTREAMCALLBACK callback, ULONG reserved,
                                                    IhaWaveOutStream** stream) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG count, _HAWAVEBUFFERCONFIG** configs, PVOID callback,
                                                    ULONG reserved, IhaWaveOutBuffer** buffer) = 0;  // 6
};

// Slots 3 to 20, shared by the stream and the buffer.
class IhaWaveOutCommon : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Play() = 0;                            // 3
    virtual HRESULT STDMETHODCALLTYPE Pause() = 0;                           // 4
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;                            // 5
    virtual HRESULT STDMETHODCALLTYPE SetFormat(_HAWAVEFORMAT* format) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE GetFormat(_HAWAVEFORMAT* format) = 0;  // 7
    virtual HRESULT STDMETHODCALLTYPE SetSampleRate(ULONG rate) = 0;         // 8
    virtual ULONG STDMETHODCALLTYPE GetSampleRate() = 0;                     // 9
    virtual ULONG STDMETHODCALLTYPE GetBufferIndex() = 0;                    // 10
    virtual HRESULT STDMETHODCALLTYPE SetPriority(ULONG priority) = 0;       // 11
    virtual ULONG STDMETHODCALLTYPE GetPriority() = 0;                       // 12
    virtual HRESULT STDMETHODCALLTYPE SetUserData(ULONG_PTR data) = 0;       // 13
    virtual ULONG_PTR STDMETHODCALLTYPE GetUserData() = 0;                   // 14
    // Routes send `send` of the voice's channel to bus `bus` (a wave-out
    // channel of the card); HASEND_UNROUTED takes the send off.
    virtual HRESULT STDMETHODCALLTYPE SetSendRouting(ULONG channel, ULONG send, ULONG bus) = 0;  // 15
    virtual HRESULT STDMETHODCALLTYPE SetSendLevel(ULONG send, ULONG left, ULONG right) = 0;     // 16
    virtual HRESULT STDMETHODCALLTYPE SetSendRouting2(ULONG send, ULONG bus) = 0;                // 17
    virtual HRESULT STDMETHODCALLTYPE SetChannelVolume(ULONG left, ULONG right) = 0;             // 18
    virtual ULONG STDMETHODCALLTYPE GetChannelVolume() = 0;                                      // 19
    virtual HRESULT STDMETHODCALLTYPE SetSoundParams(PVOID params) = 0;                          // 20
};

class IhaWaveOutStream : public IhaWaveOutCommon {
public:
    virtual ULONG STDMETHODCALLTYPE GetBufferState(PVOID buffer) = 0;                            // 21
    virtual PVOID STDMETHODCALLTYPE AcquireBuffer() = 0;                                         // 22
    virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(PVOID buffer) = 0;                           // 23
    virtual HRESULT STDMETHODCALLTYPE AddBuffer(PVOID buffer) = 0;                               // 24
    virtual HRESULT STDMETHODCALLTYPE RevokeBuffers(PVOID first, PVOID last, ULONG* count) = 0;  // 25
    virtual ULONG STDMETHODCALLTYPE GetSampleFrameCounter() = 0;                                 // 26
    virtual HRESULT STDMETHODCALLTYPE SetSoundParams2(ULONG channel, PVOID params) = 0;          // 27
    virtual void STDMETHODCALLTYPE SetLoopMode(ULONG mode) = 0;                                  // 28
    virtual PVOID STDMETHODCALLTYPE GetCurrentBuffer(ULONG* credited) = 0;                       // 29
    virtual ULONG STDMETHODCALLTYPE GetBufferState2(PVOID buffer) = 0;                           // 30
    virtual PVOID STDMETHODCALLTYPE DequeueCompletedBuffers() = 0;                               // 31
};

class IhaWaveOutBuffer : public IhaWaveOutCommon {
public:
    virtual ULONG STDMETHODCALLTYPE GetChannelAtten() = 0;  // 21
    // Where the buffer plays (or goes on playing) from, in bytes.
    virtual HRESULT STDMETHODCALLTYPE SetPlaybackPosition(ULONG offset) = 0;       // 22
    virtual ULONG STDMETHODCALLTYPE GetPlaybackPosition() = 0;                     // 23
    virtual HRESULT STDMETHODCALLTYPE SetSampleFrameCounter(ULONG frames) = 0;     // 24
    virtual ULONG STDMETHODCALLTYPE GetSampleFrameCounter() = 0;                   // 25
    virtual HRESULT STDMETHODCALLTYPE SetNotificationFrequency(ULONG frames) = 0;  // 26
    virtual HRESULT STDMETHODCALLTYPE Unsupported27() = 0;                         // 27
    virtual HRESULT STDMETHODCALLTYPE Unsupported28() = 0;                         // 28
    // The loop's first byte: a looping buffer goes on from here at the loop end.
    virtual HRESULT STDMETHODCALLTYPE SetRegionStart(ULONG offset) = 0;  // 29
    virtual ULONG STDMETHODCALLTYPE GetEndOffset() = 0;                  // 30
    // The byte after the loop's last (while looping).
    virtual HRESULT STDMETHODCALLTYPE SetLoopEnd(ULONG offset) = 0;  // 31
    virtual ULONG STDMETHODCALLTYPE Query32() = 0;                   // 32
    // The byte after the last one a buffer that does not loop plays.
    virtual HRESULT STDMETHODCALLTYPE SetPlayEnd(ULONG offset) = 0;                  // 33
    virtual ULONG STDMETHODCALLTYPE Query34() = 0;                                   // 34
    virtual HRESULT STDMETHODCALLTYPE SetLoopState(ULONG state) = 0;                 // 35
    virtual ULONG STDMETHODCALLTYPE GetLoopState() = 0;                              // 36
    virtual HRESULT STDMETHODCALLTYPE UpdateBuffer(ULONG offset, ULONG length) = 0;  // 37
    virtual HRESULT STDMETHODCALLTYPE SetSoundParams2(ULONG channel, PVOID params) = 0;  // 38
};

// A wave-out buffer that can be told to play from other pages: the delay
// voices point it at the word holding their copy's page-run handle, so that
// the buffer follows when the copy gets new pages.
// {B7E575C1-17A8-11D4-B26B-00A0D218281E}
TV_DEFINE_GUID(IID_IhaBufferDynamicMapping, 0xB7E575C1, 0x17A8, 0x11D4, 0xB2, 0x6B, 0x00, 0xA0, 0xD2, 0x18, 0x28, 0x1E);
// SetSendRouting's bus of a send routed nowhere.
#define HASEND_UNROUTED 0xFFFF0001UL
// Configuration flag of a looping buffer whose Mapping.Pages is an
// OS-services page-run handle (locked) instead of a HAMAPPINGRECORD.
#define HABUFFER_FLAG_PAGERUN 0x2UL
#define HABUFFER_MAPPING_PAGERUN 1UL  // SetMapping kind: pages points to a page-run handle word
class IhaBufferDynamicMapping : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE SetMapping(ULONG kind, PVOID* pages) = 0;  // 3
};

// The software AC-3 decoder's (or the pass-through) device: streams and
// buffers created as on the wave-out device.
// {992105E2-D72F-11D4-AD63-00AA004B8021}
TV_DEFINE_GUID(IID_IhaAC3Device, 0x992105E2, 0xD72F, 0x11D4, 0xAD, 0x63, 0x00, 0xAA, 0x00, 0x4B, 0x80, 0x21);
class IhaAC3Device : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE CreateStreams(ULONG count, _HAWAVESTREAMCONFIG** configs,
                                                    HAWAVEOUTSTREAMCALLBACK callback, ULONG events,
                                                    IhaWaveOutStream** stream) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG count, _HAWAVEBUFFERCONFIG** configs, PVOID callback,
                                                    ULONG events, IhaWaveOutBuffer** buffer) = 0;         // 4
    virtual HRESULT STDMETHODCALLTYPE CreateAC3API(PVOID callback, PVOID context, ITvUnknown** api) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE SetDestDevice(ULONG device) = 0;                                    // 6
};

// The AC-3 stream client of an AC-3 device (CreateAC3API): raw AC-3 frames
// fed by the caller, decoded and played while it runs.
// {992105E3-D72F-11D4-AD63-00AA004B8021}
TV_DEFINE_GUID(IID_IhaAC3Api, 0x992105E3, 0xD72F, 0x11D4, 0xAD, 0x63, 0x00, 0xAA, 0x00, 0x4B, 0x80, 0x21);

// What an AC-3 client's event callback is told: the pending event is due,
// or it is given back unsignalled.
enum NOTIFY_MSG : LONG {
    NOTIFY_MSG_SIGNAL = 0,
    NOTIFY_MSG_RELEASE = 1,
};
static_assert(sizeof(NOTIFY_MSG) == 4, "NOTIFY_MSG is a 32-bit word");
typedef void(STDMETHODCALLTYPE* HAAC3NOTIFYCALLBACK)(NOTIFY_MSG message, void* context, ULONG event);

// Where an AC-3 client's input comes from.
enum AC3_MODE : LONG {
    AC3_MODE_AC3API = 0,      // raw frames through DataFrames
    AC3_MODE_WAVESTREAM = 1,  // IEC 61937 buffers through the stream face
    AC3_MODE_WAVEBUFFER = 2,  // a cyclic IEC 61937 buffer through the buffer face
};
static_assert(sizeof(AC3_MODE) == 4, "AC3_MODE is a 32-bit word");

// An AC-3 client's state word (GetState).
#define AC3STATE_RUNNING 0x01UL
#define AC3STATE_OPEN 0x02UL
#define AC3STATE_PAUSED 0x40UL
#define AC3STATE_STARTPENDING 0x80UL  // started; the output waits for its queue to fill

// Notification routine of a wave-out buffer (a cyclic buffer's timer tick).
typedef void(STDMETHODCALLTYPE* HAWAVEOUTBUFFERCALLBACK)(IhaWaveOutBuffer* buffer, HAWODMESSAGETYPE message);

struct stHaMappingTag;
class IhaAC3Api : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Open(AC3_MODE mode) = 0;                                     // 3
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;                                                 // 4
    virtual HRESULT STDMETHODCALLTYPE DataFrames(BYTE* data, ULONG length, ULONG* taken) = 0;      // 5
    virtual HRESULT STDMETHODCALLTYPE SampleCount(ULONG* count) = 0;                               // 6
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;                                                 // 7
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;                                                 // 8
    virtual HRESULT STDMETHODCALLTYPE StopA() = 0;                                                 // 9: pause
    virtual HRESULT STDMETHODCALLTYPE Flush() = 0;                                                 // 10
    virtual HRESULT STDMETHODCALLTYPE NotifyEvent(ULONG event, ULONG everyN, ULONG lowWater) = 0;  // 11
    virtual HRESULT STDMETHODCALLTYPE ByteCount(ULONG* count) = 0;                                 // 12
    virtual HRESULT STDMETHODCALLTYPE SetXferMode(ULONG mode) = 0;                                 // 13
    virtual HRESULT STDMETHODCALLTYPE Reserved14(ULONG value) = 0;                                 // 14
    virtual ULONG STDMETHODCALLTYPE GetState() = 0;                                                // 15
    virtual HRESULT STDMETHODCALLTYPE RegisterEventCallback(HAAC3NOTIFYCALLBACK callback, void* context) = 0;  // 16
    virtual HRESULT STDMETHODCALLTYPE RegisterStreamCallback(HAWAVEOUTSTREAMCALLBACK callback) = 0;            // 17
    virtual HRESULT STDMETHODCALLTYPE RegisterBufferCallback(HAWAVEOUTBUFFERCALLBACK callback) = 0;            // 18
    // The cyclic buffer of mode 2: its size, offset and the caller's
    // HAMAPPINGRECORD in Pages (the memory the cyclic sources describe).
    virtual HRESULT STDMETHODCALLTYPE SetBuffer(stHaMappingTag* mapping) = 0;  // 19
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;         // 20
};

// The product control: control calls by code with an input and an output.
// Code 10 reads the AC-3 decode choice (a 32-bit word, 1: decode in
// software); code 15 tells the speaker count (a 32-bit word).
#define HAPRODUCT_CTL_AC3DECODE 10UL
#define HAPRODUCT_CTL_SPEAKERS 15UL
#define HAPRODUCT_AC3_SOFTWARE 1UL
class IhaProductTHVivo : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Control(ULONG code, ULONG inputSize, PVOID input, PVOID output,
                                              ULONG outputSize) = 0;  // 3
};

class IhaTimerMgr : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;  // 3
    // A 64-bit count of 48,000 Hz sample frames that keeps running.
    virtual volatile ULONGLONG* STDMETHODCALLTYPE GetSampleCounter() = 0;       // 4
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;                          // 5
    virtual HRESULT STDMETHODCALLTYPE CreateTimeout(IhaTimeout** timeout) = 0;  // 6
};

class IhaTimeout : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;      // 3
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;       // 4
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;  // 6
    // Period in sample frames at rate, and a third value.
    virtual HRESULT STDMETHODCALLTYPE SetPeriod(ULONG frames, ULONG rate, ULONG third) = 0;       // 7
    virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;                                            // 8
    virtual HRESULT STDMETHODCALLTYPE SetCallback(PVOID routine, ULONG flag, PVOID context) = 0;  // 9
};

class IhaInitTransSynthParamsFactory : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE CreateTransSynthParams(IhaInitTransSynthParams** translator) = 0;  // 3
};

class IhaInitTransSynthParams : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;  // 3
    // 0 on success.
    virtual HRESULT STDMETHODCALLTYPE BeginZone(REFGUID model, _HASAMPLEPARAMS* sample, ULONG stereo) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE SetZoneSample(_HASAMPLEPARAMS* sample, ULONG reserved) = 0;           // 5
    virtual HRESULT STDMETHODCALLTYPE SetGenerator(USHORT op, LONG amount, ULONG level) = 0;                // 6
    // Non-negative on success.
    virtual HRESULT STDMETHODCALLTYPE AddModulator(HAMODULATOR modulator, LONG amount, ULONG level) = 0;  // 7
    // 0 on success; stores the zone's parameter handle.
    virtual HRESULT STDMETHODCALLTYPE EndZone(ULONG* zoneParams) = 0;                                          // 8
    virtual HRESULT STDMETHODCALLTYPE FreeZoneParams(ULONG zoneParams) = 0;                                    // 9
    virtual HRESULT STDMETHODCALLTYPE Reserved10() = 0;                                                        // 10
    virtual HRESULT STDMETHODCALLTYPE GetGenerator(USHORT op, LONG* value, ULONG* level, ULONG* further) = 0;  // 11
};

// {26E0D88E-F279-11D2-9EEF-00C0F02DD390}
TV_DEFINE_GUID(IID_IhaSyncHandlerFactory, 0x26E0D88E, 0xF279, 0x11D2, 0x9E, 0xEF, 0x00, 0xC0, 0xF0, 0x2D, 0xD3, 0x90);

class IhaSyncHandler;

// Makes the handlers that start, stop and refill several hardware streams
// together, sample-synchronously.
class IhaSyncHandlerFactory : public ITvUnknown {
public:
    // Non-zero when this factory can serve the client.
    virtual BOOL STDMETHODCALLTYPE CanServeClient(ITvUnknown* client) = 0;  // 3
    // A new handler with a reference.
    virtual HRESULT STDMETHODCALLTYPE CreateSyncHandler(IhaSyncHandler** out) = 0;  // 4
};

class IhaSyncHandler : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE AddClient(ITvUnknown* client) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;                    // 4 (not called here)
    // Non-zero when the client may join this handler.
    virtual BOOL STDMETHODCALLTYPE CanAddClient(ITvUnknown* client) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;                        // 6
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;                         // 7
    virtual HRESULT STDMETHODCALLTYPE FlushBuffers() = 0;                 // 8
};

// ---------------------------------------------------------------------------
// The hardware manager, its power face and capture (the audio device's start,
// configuration and power; capture clients).

// {26E0D881-F279-11D2-9EEF-00C0F02DD390}
TV_DEFINE_GUID(IID_IhaAudioHwMgr, 0x26E0D881, 0xF279, 0x11D2, 0x9E, 0xEF, 0x00, 0xC0, 0xF0, 0x2D, 0xD3, 0x90);
// {61E18230-2D2B-434A-931F-E09BB8F0C7FF}
TV_DEFINE_GUID(IID_IhaPowerMgmt, 0x61E18230, 0x2D2B, 0x434A, 0x93, 0x1F, 0xE0, 0x9B, 0xB8, 0xF0, 0xC7, 0xFF);
// {9D0E5026-CD7E-11D2-BAB5-0060977603FA}
TV_DEFINE_GUID(IID_IhaWaveInDevice, 0x9D0E5026, 0xCD7E, 0x11D2, 0xBA, 0xB5, 0x00, 0x60, 0x97, 0x76, 0x03, 0xFA);
// {9D0E5027-CD7E-11D2-BAB5-0060977603FA}
TV_DEFINE_GUID(IID_IhaWaveInStream, 0x9D0E5027, 0xCD7E, 0x11D2, 0xBA, 0xB5, 0x00, 0x60, 0x97, 0x76, 0x03, 0xFA);

#pragma pack(push, 4)
// One host-memory requirement of the hardware manager (32 bytes).
typedef struct _HAMEMREQUIREMENT {
    GUID Kind;  // GUID_XTRAM for the delay memory, else the manager's own kind
    ULONG MinimumSize;
    ULONG Size;
    ULONG Reserved;    // not read by the audio device
    ULONG Contiguous;  // non-zero: one physically contiguous DMA buffer of this device
} HAMEMREQUIREMENT;
static_assert(sizeof(HAMEMREQUIREMENT) == 32, "HAMEMREQUIREMENT is 32 bytes");

// Power states: 1..4 = D0..D3.
typedef LONG HAPOWERSTATE;
#define HAPOWER_D0 1
#define HAPOWER_D1 2
#define HAPOWER_D2 3
#define HAPOWER_D3 4

// Power information (20 bytes).
struct HAPOWERINFO {
    ULONG CurrentState;  // HAPOWERSTATE
    ULONG Supported;     // bit 0 D0, bit 1 D1, bit 2 D2, bit 3 D3
    ULONG Reserved[3];
};
static_assert(sizeof(HAPOWERINFO) == 20, "HAPOWERINFO is 20 bytes");

// A hardware-dependent renderer: {renderer GUID, configuration name}; a
// table of them ends with a null GUID pointer.
typedef struct _HAHWDEPRENDERER {
    const GUID* Renderer;
    const WCHAR* Name;
} HAHWDEPRENDERER;
TV_I386_ASSERT(sizeof(HAHWDEPRENDERER) == 8, "HAHWDEPRENDERER is two words");

// Wave format of a stream or buffer (SetFormat/GetFormat): the first three
// words as the callers keep them, then the channel layout.
typedef struct _HAWAVEFORMAT {
    ULONG SampleRate;
    ULONG SampleFormat;  // HAWAVE_FORMAT_*
    ULONG Channels;      // channel count in the low byte
    ULONG ChannelMask;   // speaker bits, 0: the card's channels in order
} HAWAVEFORMAT;
static_assert(sizeof(HAWAVEFORMAT) == 16, "HAWAVEFORMAT is four words");

#define HAWAVE_FORMAT_PCM8 0x04UL
#define HAWAVE_FORMAT_PCM16 0x20UL

// A cyclic buffer's memory: size, offset, OS-services page-run handle, one
// more word.
typedef struct stHaMappingTag {
    ULONG Size;
    ULONG Offset;
    PVOID Pages;
    ULONG Reserved;
} stHaMappingTag;
TV_I386_ASSERT(sizeof(stHaMappingTag) == 16, "stHaMappingTag is four words");

// Configuration of a cyclic buffer (CreateBuffers), thirteen words.
typedef struct _HAWAVEBUFFERCONFIG {
    PVOID Owner;             // 0
    LONG Reserved1;          // 1: -1
    ULONG SampleRate;        // 2
    ULONG SampleFormat;      // 3: HAWAVE_FORMAT_*
    ULONG Channels;          // 4: count in the low byte
    ULONG Flags;             // 5
    ULONG ChannelMask;       // 6
    PVOID UserData;          // 7
    stHaMappingTag Mapping;  // 8-11 (the callers' size, system address, page run, 0)
    ULONG Ac3;               // 12: non-zero for AC-3 data
} HAWAVEBUFFERCONFIG;
TV_I386_ASSERT(sizeof(HAWAVEBUFFERCONFIG) == 52, "HAWAVEBUFFERCONFIG is thirteen words");
#pragma pack(pop)

class IhaInsertSource;

class IhaAudioHwMgr : public ITvUnknown {
public:
    // Requirement index (0, 1, ...); E_FAIL past the last.
    virtual HRESULT STDMETHODCALLTYPE GetMemoryRequirement(HAMEMREQUIREMENT* requirement, ULONG index) = 0;  // 3
    // Hands over a page run for a requirement; the manager owns it from then on.
    virtual HRESULT STDMETHODCALLTYPE SetMemory(HAMEMREQUIREMENT* requirement, PVOID pages) = 0;   // 4
    virtual HRESULT STDMETHODCALLTYPE GetHwDependentRenderers(const HAHWDEPRENDERER** table) = 0;  // 5
    // Non-zero when the pending interrupt is the card's (and takes it).
    virtual ULONG STDMETHODCALLTYPE IsInterruptPending() = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE ServiceInterrupt() = 0;  // 7
    virtual HRESULT STDMETHODCALLTYPE ProcessDeferred() = 0;   // 8
    virtual HRESULT STDMETHODCALLTYPE Reserved9() = 0;         // 9
    virtual HRESULT STDMETHODCALLTYPE Reserved10() = 0;        // 10
    virtual HRESULT STDMETHODCALLTYPE Reserved11() = 0;        // 11
    // A component by the feature database's component id and configuration name.
    virtual HRESULT STDMETHODCALLTYPE CreateComponent(REFGUID component, const WCHAR* configName, REFIID iid,
                                                      void** out) = 0;  // 12
    virtual HRESULT STDMETHODCALLTYPE Reserved13() = 0;                 // 13
    virtual HRESULT STDMETHODCALLTYPE Reserved14() = 0;                 // 14
    virtual HRESULT STDMETHODCALLTYPE Reserved15() = 0;                 // 15
    virtual HRESULT STDMETHODCALLTYPE Reserved16() = 0;                 // 16
    // 1: the card may interrupt; 0: it may not.
    virtual HRESULT STDMETHODCALLTYPE Enable(ULONG enable) = 0;  // 17
    // The card's insert source with a reference; E_NOTIMPL when it has none.
    virtual HRESULT STDMETHODCALLTYPE GetInsertSource(IhaInsertSource** source) = 0;  // 18
};

class IhaPowerMgmt : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetPowerInfo(HAPOWERINFO* info) = 0;        // 3
    virtual HRESULT STDMETHODCALLTYPE TestPowerChangeOk(HAPOWERSTATE state) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE SetPowerState(HAPOWERSTATE state) = 0;      // 5
};

class IhaWaveInStream;
// Notification routine of a capture stream: filled descriptors come back
// as a chain linked through Next, in capture order.
typedef void(STDMETHODCALLTYPE* HAWAVEINSTREAMCALLBACK)(IhaWaveInStream* stream, HAWODMESSAGETYPE message,
                                                        HAWAVEOUTSTREAMBUFFER* chain);

class IhaWaveInDevice : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetDevCaps(HAWAVEDEVCAPS* caps) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE CreateStreams(_HAWAVESTREAMCONFIG* config, HAWAVEINSTREAMCALLBACK callback,
                                                    IhaWaveInStream** stream) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE CreateBuffers(_HAWAVEBUFFERCONFIG* config, ULONG_PTR reserved,
                                                    ITvUnknown** buffer) = 0;  // 5
};

// A capture stream; its descriptors are those of the wave-out stream.
class IhaWaveInStream : public ITvUnknown {
public:
    virtual PVOID STDMETHODCALLTYPE AcquireBuffer() = 0;                     // 3
    virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(PVOID buffer) = 0;       // 4
    virtual HRESULT STDMETHODCALLTYPE SetFormat(_HAWAVEFORMAT* format) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE GetFormat(_HAWAVEFORMAT* format) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE AddBuffer(PVOID buffer) = 0;           // 7
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;                           // 8
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;                            // 9
    // Stops filling and keeps the queued buffers and the frame counter.
    virtual HRESULT STDMETHODCALLTYPE Pause() = 0;                                               // 10
    virtual HRESULT STDMETHODCALLTYPE RevokeBuffers(PVOID first, PVOID last, ULONG* count) = 0;  // 11
    virtual ULONG STDMETHODCALLTYPE GetSampleFrameCounter() = 0;                                 // 12
    virtual HRESULT STDMETHODCALLTYPE Reserved13() = 0;                                          // 13
    virtual HRESULT STDMETHODCALLTYPE SetUserData(ULONG_PTR data) = 0;                           // 14
    virtual ULONG_PTR STDMETHODCALLTYPE GetUserData() = 0;                                       // 15
};

// ---------------------------------------------------------------------------
// Looping capture buffers of the wave-in device: the card fills the
// caller's buffer over and over, as the wave-out device's looping buffers
// play it.

// {9D0E5028-CD7E-11D2-BAB5-0060977603FA}
TV_DEFINE_GUID(IID_IhaWaveInBuffer, 0x9D0E5028, 0xCD7E, 0x11D2, 0xBA, 0xB5, 0x00, 0x60, 0x97, 0x76, 0x03, 0xFA);

class IhaWaveInBuffer;
// Notification routine of a looping capture buffer: the notification
// frequency's frames were captured since the last call.
typedef void(STDMETHODCALLTYPE* HAWAVEINBUFFERCALLBACK)(IhaWaveInBuffer* buffer);

class IhaWaveInBuffer : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE SetFormat(_HAWAVEFORMAT* format) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;                           // 4
    virtual HRESULT STDMETHODCALLTYPE Pause() = 0;                           // 5
    // Stops and starts again from the buffer's beginning on the next Start.
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;  // 6
    // The byte offset in the buffer the card writes next.
    virtual ULONG STDMETHODCALLTYPE GetPosition() = 0;  // 7
    // Where the card writes next (bytes, whole frames), as a stopped
    // buffer starts again.
    virtual HRESULT STDMETHODCALLTYPE SetPosition(ULONG offset) = 0;  // 8
    virtual HRESULT STDMETHODCALLTYPE Reserved9() = 0;                // 9
    virtual HRESULT STDMETHODCALLTYPE Reserved10() = 0;               // 10
    // Sample frames between notifications; 0: none.
    virtual HRESULT STDMETHODCALLTYPE SetNotificationFrequency(ULONG frames) = 0;  // 11
    virtual HRESULT STDMETHODCALLTYPE Reserved12() = 0;                            // 12
    virtual HRESULT STDMETHODCALLTYPE Reserved13() = 0;                            // 13
    virtual HRESULT STDMETHODCALLTYPE Reserved14() = 0;                            // 14
    virtual HRESULT STDMETHODCALLTYPE Reserved15() = 0;                            // 15
    // The configuration's user data.
    virtual ULONG_PTR STDMETHODCALLTYPE GetUserData() = 0;  // 16
    // The input channels a mono buffer records: bit n the card's input
    // channel n (the first word is 0). Not while it runs.
    virtual HRESULT STDMETHODCALLTYPE SelectChannels(ULONG reserved, ULONG mask) = 0;  // 17
};

// IhaWaveInDevice::CreateBuffers (slot 5) with its arguments typed: the
// configuration (its mapping a caller's HAMAPPINGRECORD of contiguous
// memory), the notification routine (or null) in the second word, and the
// capture buffer's face.
inline HRESULT HaCreateCaptureBuffer(IhaWaveInDevice* device, _HAWAVEBUFFERCONFIG* config,
                                     HAWAVEINBUFFERCALLBACK callback, IhaWaveInBuffer** buffer)
{
    if (buffer == nullptr) return E_INVALIDARG;
    ITvUnknown* made = nullptr;
    HRESULT hr = device->CreateBuffers(config, reinterpret_cast<ULONG_PTR>(callback), &made);
    *buffer = static_cast<IhaWaveInBuffer*>(made);
    return hr;
}

// ---------------------------------------------------------------------------
// Components whose first real callers come later: the card's digital (S/PDIF)
// input, its effects plug-in engine and the insert source. The platform's
// recording doubles of them are in platform/hw/include/hwdoubles.h.

// {3DCCA4C1-9FAC-11D4-8FA9-00C0F02D1FAA}
TV_DEFINE_GUID(IID_IhaDigitalDevice, 0x3DCCA4C1, 0x9FAC, 0x11D4, 0x8F, 0xA9, 0x00, 0xC0, 0xF0, 0x2D, 0x1F, 0xAA);
// {CE7B07E0-192E-11D3-8683-0000E84E5B10}
TV_DEFINE_GUID(IID_IhaPluginEngine, 0xCE7B07E0, 0x192E, 0x11D3, 0x86, 0x83, 0x00, 0x00, 0xE8, 0x4E, 0x5B, 0x10);

// Told by the digital device whenever an input's status changes; the
// arguments carry nothing its callers read.
class ISpdifStatusChangeNotifySink : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE OnEvent(ULONG first, ULONG second, PVOID data) = 0;  // 3
};

// Channel status (GetChannelStatus): the input carries data, not PCM
// audio (IEC 60958); all ones: not available.
#define HASPDIF_STATUS_DATA 0x2UL
#define HASPDIF_STATUS_UNAVAILABLE 0xFFFFFFFFUL
// Input state (GetInputState): the bit decoding needs.
#define HASPDIF_STATE_DECODABLE 0x01000000UL

class IhaDigitalDevice : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE AdviseSink(ISpdifStatusChangeNotifySink* sink, PVOID context,
                                                 ULONG* cookie) = 0;                     // 4
    virtual HRESULT STDMETHODCALLTYPE UnadviseSink(ULONG cookie) = 0;                    // 5
    virtual HRESULT STDMETHODCALLTYPE GetChannelStatus(ULONG input, ULONG* status) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE GetInputState(ULONG input, ULONG* state) = 0;      // 7
};

// Told by the plug-in engine of its events.
class IhaPluginEngineNotifySink : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE OnEngineEvent(ULONG event, ULONG parameter, PVOID data) = 0;  // 3
};

// A MIDI endpoint of the plug-in engine: its ports, MIDI sent to it, and
// sinks for what it receives or sends.
class IhaMidiEndpoint : public ITvUnknown {
public:
    // port: a 72-byte record (word 0 = 1, words 1-4 the port's name feature).
    virtual HRESULT STDMETHODCALLTYPE DescribePort(ULONG index, PVOID port, ULONG* word) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;                                         // 4
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;                                         // 5
    virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;                                         // 6
    virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;                                         // 7
    virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;                                         // 8
    virtual HRESULT STDMETHODCALLTYPE Reserved9() = 0;                                         // 9
    virtual HRESULT STDMETHODCALLTYPE Reserved10() = 0;                                        // 10
    virtual HRESULT STDMETHODCALLTYPE Reserved11() = 0;                                        // 11
    virtual HRESULT STDMETHODCALLTYPE Reserved12() = 0;                                        // 12
    virtual HRESULT STDMETHODCALLTYPE Reserved13() = 0;                                        // 13
    virtual HRESULT STDMETHODCALLTYPE SendMessage(ULONG channel, ULONG message) = 0;           // 14
    virtual HRESULT STDMETHODCALLTYPE AdviseInput(ULONG zero, ITvUnknown* sink, PVOID context,
                                                  ULONG* cookie) = 0;                                    // 15
    virtual HRESULT STDMETHODCALLTYPE Reserved16() = 0;                                                  // 16
    virtual HRESULT STDMETHODCALLTYPE AdviseOutput(ITvUnknown* sink, PVOID context, ULONG* cookie) = 0;  // 17
    virtual HRESULT STDMETHODCALLTYPE Unadvise(ULONG cookie) = 0;                                        // 18
};

class IhaPluginEngine : public ITvUnknown {
public:
    // endpoint record: 104 bytes.
    virtual HRESULT STDMETHODCALLTYPE CreateOutputEndpoint(PVOID firstName, PVOID secondName, ULONG ports, PVOID record,
                                                           IhaMidiEndpoint** endpoint) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE CreateInputEndpoint(PVOID firstName, PVOID secondName, ULONG ports, PVOID record,
                                                          IhaMidiEndpoint** endpoint) = 0;                        // 4
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;                                                            // 5
    virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;                                                            // 6
    virtual HRESULT STDMETHODCALLTYPE Advise(IhaPluginEngineNotifySink* sink, PVOID context, ULONG* cookie) = 0;  // 7
    virtual HRESULT STDMETHODCALLTYPE Unadvise(ULONG cookie) = 0;                                                 // 8
};

// The insert source: a mono input stream the card hands to a client block
// by block (the hardware manager's slot 18 gives it).
// The client may write its return over the data.
typedef void(STDMETHODCALLTYPE* HAINSERTCALLBACK)(PVOID client, SHORT* data, ULONG bytes);
class IhaInsertSource : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;                       // 3
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;                       // 4
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;                       // 5
    virtual HRESULT STDMETHODCALLTYPE GetFormat(_HAWAVEFORMAT* format) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;                       // 7
    virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;                       // 8
    virtual HRESULT STDMETHODCALLTYPE Reserved9() = 0;                       // 9
    virtual HRESULT STDMETHODCALLTYPE Reserved10() = 0;                      // 10
    virtual HRESULT STDMETHODCALLTYPE Reserved11() = 0;                      // 11
    virtual HRESULT STDMETHODCALLTYPE Reserved12() = 0;                      // 12
    virtual HRESULT STDMETHODCALLTYPE Reserved13() = 0;                      // 13
    virtual HRESULT STDMETHODCALLTYPE Reserved14() = 0;                      // 14
    virtual HRESULT STDMETHODCALLTYPE Reserved15() = 0;                      // 15
    virtual HRESULT STDMETHODCALLTYPE Reserved16() = 0;                      // 16
    // Null routine: no more calls.
    virtual HRESULT STDMETHODCALLTYPE SetDataCallback(HAINSERTCALLBACK routine, PVOID client) = 0;  // 17
    // Takes up the source's blocks afresh from its current position.
    virtual HRESULT STDMETHODCALLTYPE Resynchronize() = 0;  // 18
};

// ---------------------------------------------------------------------------
// Structured MIDI input: whole messages, time-stamped, and system-exclusive
// messages gathered into the caller's buffers.

class IhaMidiInStructuredClient;

// A buffer the caller queues for system-exclusive bytes (16 bytes).
typedef struct stHaMidiBufferTag {
    BYTE* Data;
    ULONG Capacity;                  // bytes
    ULONG Used;                      // bytes stored, written by the client
    struct stHaMidiBufferTag* Next;  // queue link, written by the client
} stHaMidiBufferTag;
TV_I386_ASSERT(sizeof(stHaMidiBufferTag) == 16, "stHaMidiBufferTag is four words");

// Kinds of the structured client's notification: a short message or one
// system byte (data: the packed message, status | data1 << 8 | data2 << 16),
// a buffer completed, a partly filled buffer handed back by Stop.
#define HAMIDIIN_SHORT 1UL
#define HAMIDIIN_BUFFERDONE 2UL
#define HAMIDIIN_BUFFERPARTIAL 3UL

class IhaMidiInStructuredClient : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;  // 3
    // Hands back the head buffer when it holds bytes.
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;  // 4
    // Stop, then every queued buffer comes back completed.
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;                               // 5
    virtual HRESULT STDMETHODCALLTYPE AddBuffer(stHaMidiBufferTag* buffer) = 0;  // 6
    virtual void STDMETHODCALLTYPE SetUserData(PVOID data) = 0;                  // 7
    virtual PVOID STDMETHODCALLTYPE GetUserData() = 0;                           // 8
};
