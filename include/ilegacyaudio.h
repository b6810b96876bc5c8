// The legacy-audio interface that the Windows 9x audio driver publishes for
// the emulation of the legacy card: its device (CD volume and output, MIDI
// out, PCM streams), its streams and its MIDI-out object. Methods are in the
// slot order of their tables; the slots the emulation never calls are kept
// as placeholders so that the later slots stay where the driver has them.
#pragma once

#include "tvunknown.h"

// The published object's id in the OS services' registry of external
// interfaces.
TV_DEFINE_GUID(IID_ILegacyAudioDevice, 0x97CB0581, 0x0943, 0x11D3, 0xAD, 0x63, 0x00, 0xAA, 0x00, 0x4B, 0x80, 0x21);

#pragma pack(push, 1)
// Format of a stream over a buffer in linear memory.
struct LEGACYSTREAMFORMAT {
    ULONG BufferLinear;  // linear address of the buffer
    ULONG BufferBytes;   // its size in bytes
    ULONG SampleRate;    // Hz
    ULONG Stereo;        // 1: two interleaved channels
    ULONG Bits16;        // 1: signed 16-bit samples; 0: unsigned 8-bit
};
#pragma pack(pop)
static_assert(sizeof(LEGACYSTREAMFORMAT) == 20, "LEGACYSTREAMFORMAT is 20 bytes");

class ILegacyAudioStream;

// Called by a stream every notification interval with the stream and the
// context given to OpenStream. The result is the caller's own (1: the
// context no longer runs a transfer on this stream).
typedef ULONG(STDMETHODCALLTYPE* LEGACYSTREAMCALLBACK)(ILegacyAudioStream* stream, PVOID context);

class ILegacyAudioStream : public ITvUnknown {
public:
    // 1: loop over the buffer; 0: play it once. Playback starts at the
    // buffer's beginning; a stream paused by Stop(0) continues where it was.
    virtual HRESULT STDMETHODCALLTYPE Start(ULONG loop) = 0;  // 3
    // 0: stop at once; 1: stop when the buffer has played to its end.
    virtual HRESULT STDMETHODCALLTYPE Stop(ULONG atEnd) = 0;  // 4
    // Play offset in bytes within the buffer.
    virtual ULONG STDMETHODCALLTYPE GetPosition() = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE Unused6() = 0;    // 6
    // ((right << 16) + left) << 8, each side 8 bits; 0 mutes.
    virtual HRESULT STDMETHODCALLTYPE SetVolume(ULONG volume) = 0;  // 7
};

class ILegacyMidiOut : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;  // 3
    // Status in bits 0-7, first data byte in bits 8-15, second in 16-23.
    virtual HRESULT STDMETHODCALLTYPE SendShortMsg(ULONG message) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE Open(LONG device) = 0;            // 5
};

class ILegacyAudioDevice : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Unused3() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused4() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused5() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused6() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused7() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused8() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused9() = 0;
    // Each side: the 8-bit volume times 256.
    virtual HRESULT STDMETHODCALLTYPE SetCdVolume(ULONG left, ULONG right) = 0;  // 10
    virtual HRESULT STDMETHODCALLTYPE SetCdOutput(ULONG on) = 0;                 // 11
    // A negative result means there is no MIDI out; otherwise *out is filled.
    virtual HRESULT STDMETHODCALLTYPE GetMidiOut(ILegacyMidiOut** out) = 0;  // 12
    // 0 is success and fills *out; any other value leaves nothing open.
    virtual HRESULT STDMETHODCALLTYPE OpenStream(const LEGACYSTREAMFORMAT* format, LEGACYSTREAMCALLBACK callback,
                                                 PVOID context, ULONG notifyBytes,
                                                 ILegacyAudioStream** out) = 0;  // 13
};
