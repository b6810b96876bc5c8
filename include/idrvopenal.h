// OpenAL 1.0 inside the audio driver: the device (IDrvALDevice, the ALC
// calls) and the context (IDrvALContext, the AL calls) that a user-mode
// OpenAL library reaches through the proxy channel (kinds 15 and 14), the
// published AL and ALC values they use, the driver's buffer formats, and
// the reverb-API property sets of the context.
#pragma once

#include "tvids.h"
#include "tvstatus.h"
#include "tvtypes.h"
#include "tvunknown.h"

// ALC values.
#define ALC_NO_ERROR 0UL
// The ALC and AL error codes share the numbers 0xA001 to 0xA005 with different meanings: 0xA003 is
// an invalid enum here but an invalid value in AL, and 0xA004 is an invalid value here but an
// invalid operation in AL. A code must therefore stay with the half that raised it.
#define ALC_INVALID_DEVICE 0xA001UL
#define ALC_INVALID_CONTEXT 0xA002UL
#define ALC_INVALID_ENUM 0xA003UL
#define ALC_INVALID_VALUE 0xA004UL
#define ALC_OUT_OF_MEMORY 0xA005UL
#define ALC_MAJOR_VERSION 0x1000UL
#define ALC_MINOR_VERSION 0x1001UL
#define ALC_ATTRIBUTES_SIZE 0x1002UL
#define ALC_ALL_ATTRIBUTES 0x1003UL
// This value and the next two name strings and belong to alcGetString; the four before them name
// integers and belong to alcGetIntegerv.
#define ALC_DEFAULT_DEVICE_SPECIFIER 0x1004UL
#define ALC_DEVICE_SPECIFIER 0x1005UL
#define ALC_EXTENSIONS 0x1006UL
// Keys of the attribute list given to alcCreateContext. The numbers are reused in AL, where 0x1007
// is AL_LOOPING and 0x1009 is AL_BUFFER, so a parameter can't be told apart without knowing which
// interface received it.
#define ALC_FREQUENCY 0x1007UL
#define ALC_SYNC 0x1009UL

// AL values.
#define AL_NONE 0UL
#define AL_NO_ERROR 0UL
#define AL_SOURCE_ABSOLUTE 0x201UL
#define AL_SOURCE_RELATIVE 0x202UL
#define AL_CONE_INNER_ANGLE 0x1001UL
#define AL_CONE_OUTER_ANGLE 0x1002UL
#define AL_PITCH 0x1003UL
#define AL_POSITION 0x1004UL
#define AL_DIRECTION 0x1005UL
#define AL_VELOCITY 0x1006UL
#define AL_LOOPING 0x1007UL
#define AL_BUFFER 0x1009UL
// Gains are linear amplitude factors, not decibels: 1.0 leaves the signal alone and 0.5 lowers it
// by about 6 dB.
#define AL_GAIN 0x100AUL
#define AL_MIN_GAIN 0x100DUL
#define AL_MAX_GAIN 0x100EUL
// Six floats, the "at" vector and then the "up" vector, so the three-float calls can't carry it
// and it goes through the fv forms.
#define AL_ORIENTATION 0x100FUL
#define AL_SOURCE_STATE 0x1010UL
// This value and the next three are the values AL_SOURCE_STATE reads as, not parameters of their
// own.
#define AL_INITIAL 0x1011UL
#define AL_PLAYING 0x1012UL
#define AL_PAUSED 0x1013UL
#define AL_STOPPED 0x1014UL
#define AL_BUFFERS_QUEUED 0x1015UL
// Processed buffers are still counted in AL_BUFFERS_QUEUED until they are unqueued, so this count
// never exceeds that one.
#define AL_BUFFERS_PROCESSED 0x1016UL
// In the inverse distance model the gain is reference / (reference + rolloff * (distance -
// reference)). With reference 1, rolloff 1 and distance 4 that is 1 / (1 + 3) = 0.25.
#define AL_REFERENCE_DISTANCE 0x1020UL
#define AL_ROLLOFF_FACTOR 0x1021UL
#define AL_CONE_OUTER_GAIN 0x1022UL
#define AL_MAX_DISTANCE 0x1023UL
#define AL_FORMAT_MONO8 0x1100UL
#define AL_FORMAT_MONO16 0x1101UL
#define AL_FORMAT_STEREO8 0x1102UL
#define AL_FORMAT_STEREO16 0x1103UL
#define AL_FREQUENCY 0x2001UL
#define AL_BITS 0x2002UL
#define AL_CHANNELS 0x2003UL
#define AL_SIZE 0x2004UL
#define AL_INVALID_NAME 0xA001UL
#define AL_INVALID_ENUM 0xA002UL
#define AL_INVALID_VALUE 0xA003UL
#define AL_INVALID_OPERATION 0xA004UL
#define AL_OUT_OF_MEMORY 0xA005UL
#define AL_VENDOR 0xB001UL
#define AL_VERSION 0xB002UL
#define AL_RENDERER 0xB003UL
#define AL_EXTENSIONS 0xB004UL
#define AL_DOPPLER_FACTOR 0xC000UL
#define AL_DOPPLER_VELOCITY 0xC001UL
#define AL_DISTANCE_MODEL 0xD000UL
#define AL_INVERSE_DISTANCE 0xD001UL
// As AL_INVERSE_DISTANCE, but the distance is first held between AL_REFERENCE_DISTANCE and
// AL_MAX_DISTANCE, so a source nearer than the reference gets no boost and one beyond the maximum
// fades no further.
#define AL_INVERSE_DISTANCE_CLAMPED 0xD002UL

// The driver's own buffer formats (alAllocBuffer): 0x1200 16-bit stereo
// at 48 kHz, 0x1201 16-bit stereo, 0x1202/0x1203 four channels, 0x1204/
// 0x1205 the back pair, 0x1206/0x1207 six channels (8 and 16 bits).
#define ALDRV_FORMAT_FIRST 0x1200UL
// Inclusive: 0x1200 to 0x1207 are eight codes, so a range check must accept this value, and a
// table indexed by format - ALDRV_FORMAT_FIRST needs eight entries.
#define ALDRV_FORMAT_LAST 0x1207UL

// Fixed sizes of the context.
#define ALDRV_SOURCES 32UL
// This bounds the number of buffers, not their memory: 4096 buffers of ALDRV_MAX_BUFFER_BYTES
// would come to 64 GB, so sample memory can run out long before the names do.
#define ALDRV_BUFFERS 4096UL
#define ALDRV_QUEUE 256UL
// The largest sample memory one buffer gets (alAllocBuffer).
#define ALDRV_MAX_BUFFER_BYTES (16UL << 20)
// The text areas of the channel (strings, extension names).
#define ALDRV_TEXT_BYTES 128UL

// Reverb-API property sets of the context (alRVBSet, alRVBGet).
TV_DEFINE_GUID(TVDSPROPSETID_RVB10_Listener, 0x4A4E6FC1, 0xC341, 0x11D1, 0xB7, 0x3A, 0x44, 0x45, 0x53, 0x54, 0x00,
               0x00);
TV_DEFINE_GUID(TVDSPROPSETID_RVB20_Listener, 0x0306A6A8, 0xB224, 0x11D2, 0x99, 0xE5, 0x00, 0x00, 0xE8, 0xD8, 0xC7,
               0x22);
TV_DEFINE_GUID(TVDSPROPSETID_RVB30_Listener, 0xA8FA6882, 0xB476, 0x11D3, 0xBD, 0xB9, 0x00, 0xC0, 0xF0, 0x2D, 0xDF,
               0x87);
// In each version the buffer set's GUID differs from the listener set's only in its first word,
// which is one lower (0x4A4E6FC0 against 0x4A4E6FC1). A comparison has to cover that word to tell
// the two apart.
TV_DEFINE_GUID(TVDSPROPSETID_RVB10_Buffer, 0x4A4E6FC0, 0xC341, 0x11D1, 0xB7, 0x3A, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);
TV_DEFINE_GUID(TVDSPROPSETID_RVB20_Buffer, 0x0306A6A7, 0xB224, 0x11D2, 0x99, 0xE5, 0x00, 0x00, 0xE8, 0xD8, 0xC7, 0x22);
TV_DEFINE_GUID(TVDSPROPSETID_RVB30_Buffer, 0xA8FA6881, 0xB476, 0x11D3, 0xBD, 0xB9, 0x00, 0xC0, 0xF0, 0x2D, 0xDF, 0x87);
// The deferred bit of the 2.0 and 3.0 property ids.
#define ALDRV_RVB_DEFERRED 0x80000000UL

// Declared ahead because the device's methods take and return contexts, while the class itself
// follows below.
class IDrvALContext;

// The ALC half. Every call returns an HRESULT; a refused call stores its
// ALC error and returns E_FAIL. Device handles are the values alcOpenDevice
// wrote.
class IDrvALDevice : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE alcOpenDevice(const char* name, void** device) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE alcCloseDevice(void* device) = 0;                    // 4
    // `attributes` is a list of key and value pairs ended by a zero key, with no count passed:
    // ALC_FREQUENCY, 48000, 0 is one pair. Code that copies the list has to walk it two words at a
    // time to find its length.
    virtual HRESULT STDMETHODCALLTYPE alcCreateContext(void* device, const LONG* attributes,
                                                       IDrvALContext** context) = 0;                            // 5
    virtual HRESULT STDMETHODCALLTYPE alcMakeContextCurrent(IDrvALContext* context) = 0;                        // 6
    virtual HRESULT STDMETHODCALLTYPE alcGetCurrentContext(IDrvALContext** context) = 0;                        // 7
    virtual HRESULT STDMETHODCALLTYPE alcGetContextsDevice(IDrvALContext* context, void** device) = 0;          // 8
    virtual HRESULT STDMETHODCALLTYPE alcDestroyContext(IDrvALContext* context) = 0;                            // 9
    virtual HRESULT STDMETHODCALLTYPE alcProcessContext(IDrvALContext* context) = 0;                            // 10
    virtual HRESULT STDMETHODCALLTYPE alcSuspendContext(IDrvALContext* context) = 0;                            // 11
    virtual HRESULT STDMETHODCALLTYPE alcUpdateContext(IDrvALContext* context) = 0;                             // 12
    // The code comes back through `code` because the return value is already the HRESULT of this
    // call. E_FAIL from another call says only that it was refused; the reason is read here.
    virtual HRESULT STDMETHODCALLTYPE alcGetError(void* device, ULONG* code) = 0;                               // 13
    // No capacity is passed for `text`, so both sides have to agree on its length beforehand; the
    // channel's text areas are ALDRV_TEXT_BYTES long.
    virtual HRESULT STDMETHODCALLTYPE alcGetString(void* device, ULONG param, char* text) = 0;                  // 14
    // As in ALC, `size` counts LONGs and not bytes, so an area of 20 bytes is passed as 5.
    virtual HRESULT STDMETHODCALLTYPE alcGetIntegerv(void* device, ULONG param, ULONG size, LONG* values) = 0;  // 15
};

// The AL half: one context's listener, sources, buffers and state.
class IDrvALContext : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE alListeneri(ULONG param, LONG value) = 0;                                  // 3
    virtual HRESULT STDMETHODCALLTYPE alListenerf(ULONG param, float value) = 0;                                 // 4
    virtual HRESULT STDMETHODCALLTYPE alListener3f(ULONG param, float x, float y, float z) = 0;                  // 5
    // The number of floats follows from `param` and isn't passed: one for AL_GAIN, three for
    // AL_POSITION or AL_VELOCITY, six for AL_ORIENTATION. Code that copies `values` must settle
    // the count from `param` before it reads them.
    virtual HRESULT STDMETHODCALLTYPE alListenerfv(ULONG param, const float* values) = 0;                        // 6
    virtual HRESULT STDMETHODCALLTYPE alGetListeneri(ULONG param, LONG* value) = 0;                              // 7
    virtual HRESULT STDMETHODCALLTYPE alGetListenerf(ULONG param, float* value) = 0;                             // 8
    virtual HRESULT STDMETHODCALLTYPE alGetListener3f(ULONG param, float* x, float* y, float* z) = 0;            // 9
    virtual HRESULT STDMETHODCALLTYPE alGetListenerfv(ULONG param, float* values) = 0;                           // 10
    // `names` receives n words, so it must have room for all of them. A context has ALDRV_SOURCES
    // sources, and a request for more than are free can't be met.
    virtual HRESULT STDMETHODCALLTYPE alGenSources(ULONG n, ULONG* names) = 0;                                   // 11
    virtual HRESULT STDMETHODCALLTYPE alDeleteSources(ULONG n, const ULONG* names) = 0;                          // 12
    virtual HRESULT STDMETHODCALLTYPE alIsSource(ULONG name, BYTE* out) = 0;                                     // 13
    // With AL_BUFFER the value is a buffer name that travels as a signed LONG; in AL, name 0
    // detaches the source's buffer.
    virtual HRESULT STDMETHODCALLTYPE alSourcei(ULONG name, ULONG param, LONG value) = 0;                        // 14
    virtual HRESULT STDMETHODCALLTYPE alSourcef(ULONG name, ULONG param, float value) = 0;                       // 15
    virtual HRESULT STDMETHODCALLTYPE alSource3f(ULONG name, ULONG param, float x, float y, float z) = 0;        // 16
    virtual HRESULT STDMETHODCALLTYPE alSourcefv(ULONG name, ULONG param, const float* values) = 0;              // 17
    virtual HRESULT STDMETHODCALLTYPE alGetSourcei(ULONG name, ULONG param, LONG* value) = 0;                    // 18
    virtual HRESULT STDMETHODCALLTYPE alGetSourcef(ULONG name, ULONG param, float* value) = 0;                   // 19
    virtual HRESULT STDMETHODCALLTYPE alGetSource3f(ULONG name, ULONG param, float* x, float* y, float* z) = 0;  // 20
    virtual HRESULT STDMETHODCALLTYPE alGetSourcefv(ULONG name, ULONG param, float* values) = 0;                 // 21
    // The four array forms take slots 22 to 25, ahead of their single-source forms in 26 to 29.
    // The two groups have the same order, so each single form lies four slots after its array
    // form.
    virtual HRESULT STDMETHODCALLTYPE alSourcePlayv(ULONG n, const ULONG* names) = 0;                            // 22
    virtual HRESULT STDMETHODCALLTYPE alSourcePausev(ULONG n, const ULONG* names) = 0;                           // 23
    virtual HRESULT STDMETHODCALLTYPE alSourceStopv(ULONG n, const ULONG* names) = 0;                            // 24
    // In AL a rewound source goes back to AL_INITIAL, whereas a stopped one ends in AL_STOPPED.
    virtual HRESULT STDMETHODCALLTYPE alSourceRewindv(ULONG n, const ULONG* names) = 0;                          // 25
    virtual HRESULT STDMETHODCALLTYPE alSourcePlay(ULONG name) = 0;                                              // 26
    virtual HRESULT STDMETHODCALLTYPE alSourcePause(ULONG name) = 0;                                             // 27
    virtual HRESULT STDMETHODCALLTYPE alSourceStop(ULONG name) = 0;                                              // 28
    virtual HRESULT STDMETHODCALLTYPE alSourceRewind(ULONG name) = 0;                                            // 29
    virtual HRESULT STDMETHODCALLTYPE alGenBuffers(ULONG n, ULONG* names) = 0;                                   // 30
    virtual HRESULT STDMETHODCALLTYPE alDeleteBuffers(ULONG n, const ULONG* names) = 0;                          // 31
    virtual HRESULT STDMETHODCALLTYPE alIsBuffer(ULONG name, BYTE* out) = 0;                                     // 32
    // Takes no sample pointer, unlike AL's alBufferData: the call hands back an address through
    // `address` instead. One second of 16-bit stereo at 48 kHz is 192000 bytes, so the
    // ALDRV_MAX_BUFFER_BYTES limit holds about 87 seconds of it.
    virtual HRESULT STDMETHODCALLTYPE alAllocBuffer(ULONG name, ULONG format, ULONG size, ULONG frequency,
                                                    void** address) = 0;                                    // 33
    virtual HRESULT STDMETHODCALLTYPE alGetBufferi(ULONG name, ULONG param, LONG* value) = 0;               // 34
    virtual HRESULT STDMETHODCALLTYPE alGetBufferf(ULONG name, ULONG param, float* value) = 0;              // 35
    virtual HRESULT STDMETHODCALLTYPE alSourceQueueBuffers(ULONG source, ULONG n, const ULONG* names) = 0;  // 36
    // `names` is an output here, unlike in alSourceQueueBuffers. AL lets go only of processed
    // buffers, oldest first: with four queued and two processed, n may be at most 2.
    virtual HRESULT STDMETHODCALLTYPE alSourceUnqueueBuffers(ULONG source, ULONG n, ULONG* names) = 0;      // 37
    virtual HRESULT STDMETHODCALLTYPE alDistanceModel(ULONG model) = 0;                                     // 38
    // A factor of 0 turns the Doppler shift off and 1 leaves it at its natural strength.
    virtual HRESULT STDMETHODCALLTYPE alDopplerFactor(float value) = 0;                                     // 39
    virtual HRESULT STDMETHODCALLTYPE alDopplerVelocity(float value) = 0;                                   // 40
    virtual HRESULT STDMETHODCALLTYPE alGetError(ULONG* code) = 0;                                          // 41
    // Not among the published AL calls. Codes are those of the AL list, so an ALC code passed here
    // would be read back with another meaning.
    virtual HRESULT STDMETHODCALLTYPE alSetError(ULONG code) = 0;                                           // 42
    virtual HRESULT STDMETHODCALLTYPE alGetBooleanv(ULONG param, BYTE* value) = 0;                          // 43
    virtual HRESULT STDMETHODCALLTYPE alGetIntegerv(ULONG param, LONG* value) = 0;                          // 44
    virtual HRESULT STDMETHODCALLTYPE alGetFloatv(ULONG param, float* value) = 0;                           // 45
    // The four getters differ in the width of what they write: one byte, a 4-byte LONG, a 4-byte
    // float and here an 8-byte double. The caller's area must match the getter chosen.
    virtual HRESULT STDMETHODCALLTYPE alGetDoublev(ULONG param, double* value) = 0;                         // 46
    virtual HRESULT STDMETHODCALLTYPE alGetString(ULONG param, char* text) = 0;                             // 47
    virtual HRESULT STDMETHODCALLTYPE alIsEnabled(ULONG capability, BYTE* out) = 0;                         // 48
    virtual HRESULT STDMETHODCALLTYPE alEnable(ULONG capability) = 0;                                       // 49
    virtual HRESULT STDMETHODCALLTYPE alDisable(ULONG capability) = 0;                                      // 50
    virtual HRESULT STDMETHODCALLTYPE alIsExtensionPresent(const char* name, BYTE* out) = 0;                // 51
    // For the 2.0 and 3.0 sets `id` can carry ALDRV_RVB_DEFERRED in its top bit: property 2
    // deferred arrives as 0x80000002, so the bit has to be split off before the id is compared.
    // `source` matters to the buffer sets; a listener set concerns no single source.
    virtual HRESULT STDMETHODCALLTYPE alRVBSet(const GUID* set, ULONG id, ULONG source, void* value,
                                               ULONG size) = 0;  // 52
    // Same argument order as alRVBSet, but `value` is filled rather than read, so `size` is the
    // room the caller offers.
    virtual HRESULT STDMETHODCALLTYPE alRVBGet(const GUID* set, ULONG id, ULONG source, void* value,
                                               ULONG size) = 0;  // 53
};
