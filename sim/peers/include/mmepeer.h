// The NT4 user-mode wave, MIDI and mixer driver of the simulated machine:
// it finds the audio driver's subdevices in the device-interface registry,
// opens one handle per subdevice and talks to the request translator with
// DeviceIoControl only. Every buffer the driver sees lies in the user arena;
// event requests are overlapped and kept pending.
//
// Failures come back as Win32 error codes (0 for success).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mmemixer.h"
#include "mmexlat.h"
#include "ntkern.h"
#include "usermode.h"

namespace tvmme {

// A subdevice the driver registered: its name (the interface's reference
// string, "Wave", "Topology", "MIDI") and the path that opens it.
struct Subdevice {
    std::u16string Name;
    std::u16string Path;
};
// Every audio subdevice in the registry, in registry order.
std::vector<Subdevice> FindSubdevices();
// The path of the first subdevice of that name, or empty.
std::u16string FindSubdevice(const std::u16string& name);

// A block of user memory, freed with the object.
class UserBuffer {
public:
    explicit UserBuffer(size_t bytes);
    ~UserBuffer();
    UserBuffer(const UserBuffer&) = delete;
    UserBuffer& operator=(const UserBuffer&) = delete;
    BYTE* Data() const { return m_data; }
    ULONG Address() const { return ULONG(reinterpret_cast<uintptr_t>(m_data)); }
    size_t Size() const { return m_size; }

private:
    BYTE* m_data;
    size_t m_size;
};

// One pending event request: its record, OVERLAPPED and event live in
// user memory until it completes.
class EventRequest {
public:
    EventRequest();
    ~EventRequest();
    EventRequest(const EventRequest&) = delete;
    EventRequest& operator=(const EventRequest&) = delete;

    // Sends the request: 0 when it pends (or completed at once).
    DWORD Send(HANDLE handle, ULONG code);
    // Waits for it: 0 and the record, or the request's error.
    DWORD Wait(HANDLE handle, DWORD milliseconds, MMEXLAT_EVENT* record, DWORD* bytes = nullptr);
    bool Pending() const { return m_sent; }

private:
    UserBuffer m_memory;  // the record, then the OVERLAPPED
    HANDLE m_event;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    bool m_sent = false;
};

// A handle on one subdevice: its filter, and at most one pin.
class Filter {
public:
    Filter() = default;
    ~Filter() { Close(); }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    DWORD Open(const std::u16string& path);
    // Cancels this thread's pending requests, then closes the handle. The
    // pin, if any, goes with it.
    void Close();
    HANDLE Handle() const { return m_handle; }

    // One request with copies of the caller's bytes in user memory.
    DWORD Control(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength, DWORD* returned = nullptr);
    // A request whose input is an MMEXLAT_REQUEST.
    DWORD Request(ULONG code, ULONG value, ULONG address = 0, ULONG extra = 0);
    DWORD OpenPin() { return Control(IOCTL_MMEXLAT_OPEN_PIN, nullptr, 0, nullptr, 0); }
    DWORD ClosePin() { return Control(IOCTL_MMEXLAT_CLOSE_PIN, nullptr, 0, nullptr, 0); }
    template <typename Caps>
    DWORD Capabilities(ULONG code, Caps* caps)
    {
        DWORD returned = 0;
        DWORD error = Control(code, nullptr, 0, caps, sizeof(Caps), &returned);
        return error == 0 && returned != sizeof(Caps) ? ERROR_INVALID_DATA : error;
    }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

// ---- Mixer ----------------------------------------------------------------------

struct MixerLine {
    MIXERLINEW Line;
    std::vector<MIXERCONTROLW> Controls;
};

class Mixer {
public:
    DWORD Open(const std::u16string& path);
    void Close() { m_filter.Close(); }
    DWORD Caps(MIXERCAPSW* caps) { return m_filter.Capabilities(IOCTL_MMEXLAT_MIXER_GETDEVCAPS, caps); }
    // Every destination and its sources, each with its controls.
    DWORD Lines(std::vector<MixerLine>* lines);
    // Values of a control, one per channel (or one for all).
    DWORD GetValues(ULONG controlId, ULONG channels, std::vector<ULONG>* values);
    DWORD SetValues(ULONG controlId, const std::vector<ULONG>& values);
    // Values of a control with one value per item (a list such as the
    // record source's: nonzero for the items chosen).
    DWORD GetItems(ULONG controlId, ULONG items, std::vector<ULONG>* values);
    DWORD SetItems(ULONG controlId, const std::vector<ULONG>& values);
    // Change events: StartWatch sends an event request, WaitChange takes
    // its record (the control id in Param2) and sends the next.
    DWORD StartWatch();
    DWORD WaitChange(DWORD milliseconds, MMEXLAT_EVENT* record);

private:
    DWORD LineInfo(ULONG flags, MIXERLINEW* line);
    DWORD LineControls(const MIXERLINEW& line, std::vector<MIXERCONTROLW>* controls);
    DWORD Details(ULONG code, ULONG controlId, ULONG channels, ULONG items, std::vector<ULONG>* values);

    Filter m_filter;
    EventRequest m_watch;
};

// ---- Wave ---------------------------------------------------------------------------

// A PCM WAV file's format and samples. A channel mask marks a
// WAVE_FORMAT_EXTENSIBLE file (PCM sub-format); 0 a plain PCM one.
struct WavData {
    USHORT Channels = 0;
    ULONG Rate = 0;
    USHORT Bits = 0;
    ULONG ChannelMask = 0;
    std::vector<BYTE> Samples;
    USHORT BlockAlign() const { return USHORT(Channels * Bits / 8); }
    ULONG Frames() const { return BlockAlign() ? ULONG(Samples.size() / BlockAlign()) : 0; }
};
// Reads an 8- or 16-bit PCM WAV file, plain or extensible, of 1 to 18
// channels. Every header field is checked before it is used: block align
// and average bytes per second must follow from channels, bits and rate, an
// extensible file's valid bits fill its samples and its channel mask (if
// any) names one speaker per channel, one format chunk comes before one data
// chunk, and every chunk lies within the file except a data chunk of length
// 0xFFFFFFFF (written to a pipe), whose samples run to the end of the file.
// Gives 0; ERROR_FILE_NOT_FOUND (or ERROR_READ_FAULT, ERROR_NOT_ENOUGH_MEMORY)
// when the file does not read; ERROR_BAD_FORMAT when it is not such a file.
// *why, when given, then tells what is wrong, naming the chunk and field.
DWORD ReadWav(const std::string& path, WavData* wav, std::string* why = nullptr);
// The same over a file's bytes.
DWORD ParseWav(const BYTE* bytes, size_t size, WavData* wav, std::string* why = nullptr);
// A WAV file checked as ReadWav checks it, whose samples are read a block
// at a time as they are needed: a file of any size up to what its data
// chunk counts is never held whole.
class WavFile {
public:
    WavFile() = default;
    ~WavFile();
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;
    // Opens and checks the file: ReadWav's codes and reasons, *format
    // without samples.
    DWORD Open(const std::string& path, WavData* format, std::string* why = nullptr);
    ULONGLONG Size() const { return m_size; }
    // The bytes of samples the data chunk holds.
    ULONG DataBytes() const { return m_bytes; }
    // `bytes` bytes of samples from `offset`: false (errno telling why) when
    // the file does not give them all.
    bool ReadSamples(ULONG offset, BYTE* out, ULONG bytes) const;

private:
    bool Read(ULONGLONG at, BYTE* out, size_t bytes) const;

    int m_fd = -1;
    ULONGLONG m_size = 0, m_at = 0;
    ULONG m_bytes = 0;
};
DWORD WriteWav(const std::string& path, const WavData& wav);
// The wave format record of that format as the driver takes it (18 bytes, or
// 40 for an extensible one); returns its length.
ULONG WaveFormatOf(const WavData& wav, BYTE (&format)[40]);

// What a run of a wave stream saw.
struct WaveReport {
    ULONG Buffers = 0;             // buffer-done events
    ULONG Bytes = 0;               // bytes they reported
    bool InOrder = true;           // events came in the order the buffers went
    ULONG Position = 0;            // the stream's position in bytes once every buffer was done
    bool PositionsInOrder = true;  // positions read after each event never went back
};

class WaveDevice {
public:
    DWORD Open(const std::u16string& path);
    void Close() { m_filter.Close(); }
    Filter& Handle() { return m_filter; }
    DWORD OutCaps(WAVEOUTCAPSW* caps) { return m_filter.Capabilities(IOCTL_MMEXLAT_WAVEOUT_GETDEVCAPS, caps); }
    DWORD InCaps(WAVEINCAPSW* caps) { return m_filter.Capabilities(IOCTL_MMEXLAT_WAVEIN_GETDEVCAPS, caps); }
    // Plays the samples with `buffers` buffers of bufferBytes in flight and
    // `events` event requests pending, then closes the pin.
    DWORD Play(const WavData& wav, ULONG buffers, ULONG bufferBytes, ULONG events, WaveReport* report);
    // Plays `bytes` bytes of samples of the format (its own Samples unused),
    // each buffer filled by source(offset, to, bytes) as it goes out, in
    // order; a source that gives false ends the play with ERROR_READ_FAULT.
    using Source = std::function<bool(ULONG offset, BYTE* to, ULONG bytes)>;
    DWORD Play(const WavData& format, ULONG bytes, const Source& source, ULONG buffers, ULONG bufferBytes, ULONG events,
               WaveReport* report);
    // Records `frames` frames in that format with `buffers` buffers.
    DWORD Record(WavData* wav, ULONG frames, ULONG buffers, ULONG bufferBytes, WaveReport* report);
    // The pin's stream of the format, for callers that drive it themselves;
    // AcquireFormat sends a format record as it is (at most 40 bytes).
    DWORD Acquire(const WavData& format, bool capture);
    DWORD AcquireFormat(const void* format, ULONG bytes, bool capture);
    DWORD SetState(ULONG state) { return m_filter.Request(IOCTL_MMEXLAT_WAVE_SET_STATE, state); }
    // Sends one buffer of user memory; the event record gives back context.
    DWORD AddBuffer(const UserBuffer& memory, ULONG offset, ULONG bytes, ULONG context)
    {
        return m_filter.Request(IOCTL_MMEXLAT_WAVE_ADD_BUFFER, bytes, memory.Address() + offset, context);
    }
    // The stream's position in bytes.
    DWORD Position(ULONG* bytes);

    // How long Play and Record wait for one buffer (INFINITE where a test
    // moves a manual clock, on which a timed wait ends at once).
    DWORD WaitLimit = 20000;
    // Called by Play and Record after each buffer comes back, with the
    // report so far (progress for a caller that shows it).
    std::function<void(const WaveReport&)> OnBuffer;

private:
    // Plays or records `total` bytes, each buffer's bytes moved to or from
    // the caller by move(offset, buffer, bytes).
    DWORD Run(const WavData& format, ULONG total, bool capture, const Source& move, ULONG buffers, ULONG bufferBytes,
              ULONG events, WaveReport* report);

    Filter m_filter;
};

// ---- MIDI -----------------------------------------------------------------------------

class MidiDevice {
public:
    DWORD Open(const std::u16string& path);
    // Closes the handle; input buffers still queued are freed after it.
    void Close();
    DWORD OutCaps(MIDIOUTCAPSW* caps) { return m_filter.Capabilities(IOCTL_MMEXLAT_MIDIOUT_GETDEVCAPS, caps); }
    DWORD InCaps(MIDIINCAPSW* caps) { return m_filter.Capabilities(IOCTL_MMEXLAT_MIDIIN_GETDEVCAPS, caps); }
    // Opens the pin's stream for output or input and runs it, with an event
    // request kept pending for the stream's records.
    DWORD Start(bool capture);
    // Sends one packed short message.
    DWORD Send(ULONG message) { return m_filter.Request(IOCTL_MMEXLAT_MIDI_DATA, message); }
    // Sends a long message (system exclusive, or short messages one after
    // another) from a buffer of user memory, written whole before the call
    // returns. On an output stream that Start ran, the buffer's done record
    // (MOM_DONE with its context) is taken then, as a player takes its
    // buffer back: the records of a long play do not pile up in the driver.
    DWORD SendLong(const std::vector<BYTE>& bytes, ULONG context = 0);
    // Queues an input buffer of `bytes` bytes of user memory for long
    // messages, known by its context.
    DWORD AddInputBuffer(ULONG bytes, ULONG context);
    // The next input event (MIM_DATA: the packed message in Param2;
    // MIM_LONGDATA and MIM_LONGERROR: the buffer's context in Param1, the
    // bytes it holds in Param2).
    DWORD Receive(DWORD milliseconds, MMEXLAT_EVENT* record);
    // The first `count` bytes of the input buffer of that context, which the
    // driver gave back; the buffer is freed. Empty for an unknown context.
    std::vector<BYTE> TakeInputBuffer(ULONG context, ULONG count);
    // Resets the stream and closes the pin; input buffers are freed.
    DWORD Stop();

private:
    Filter m_filter;
    EventRequest m_input;  // input events, or an output stream's done records
    bool m_output = false;
    std::map<ULONG, std::unique_ptr<UserBuffer>> m_inputBuffers;
};

}  // namespace tvmme
