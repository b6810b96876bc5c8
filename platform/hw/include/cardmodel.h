// The software card's device model: the hardware behind the registers of
// cardregs.h, living in the simulated machine.
//
// A Card sits at one PCI function: it decodes the I/O range of the
// function's BAR0, drives the function's interrupt line (level-sensitive,
// asserted while an enabled status bit is set) and reaches host memory only
// as a bus master, through TvHalBusToVirtual. Its 48 kHz sample clock is a
// periodic kernel timer: each tick turns the time since the last tick into
// sample frames (the remainder carried), so with the manual clock the frames
// follow virtual time exactly and DMA, interrupts and the driver's deferred
// work all run in the thread that pumps the clock; with the threaded clock
// the periods are paced in real time.
//
// Playback streams are mixed in 32 bits, saturated to 16, into a WAV sink;
// a stream at 48 kHz and unity passes sample for sample, other rates go
// through the card's own converter. Capture streams read a WAV source
// (its first two channels, taken as 48 kHz), converted likewise.
// Everything odd (underruns, DMA faults, dropped periods, channels the sink
// lacks, capture past the source's end, a failed write of its files) is
// counted in the account.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ntkern.h"

namespace tvcard {

struct CardDescription {
    std::string Sink;             // WAV file the card plays into ("" none)
    std::string Source;           // WAV file the card captures from ("" silence)
    std::string MidiOut;          // Standard MIDI File of the MIDI output ("" none)
    std::vector<uint8_t> MidiIn;  // bytes the MIDI input receives, one per tick
    unsigned SinkChannels = 2;    // 2, or 6 (written as WAVE_FORMAT_EXTENSIBLE)
    unsigned PeriodFrames = 480;  // frames per clock tick
    unsigned Options = 0;         // TVC_OPTION_* (cardregs.h), read by the card's driver
    struct MixerLine {
        std::string Name;
        unsigned StripType = 0;
        bool Source = false;
        unsigned Channels = 2;
        unsigned Level = 0xFFFF;
        bool Mute = false;
    };
    std::vector<MixerLine> MixerLines;
};

// Reads a description: "key = value" lines, '#' comments; keys sink,
// source, midi_out, midi_in (hex bytes), channels, period, wave3d (on or
// off), wave_port (pci or cyclic), and "line = name, strip,
// source|dest, channels". A key given twice takes the later value.
// The files of sink, source and midi_out are named below baseDir (the
// machine's output folder): a name that is absolute, holds a "..", or
// leads out of baseDir through a link is refused. False and *error on the
// first bad line.
bool ParseDescription(const std::string& text, const std::string& baseDir, CardDescription* out, std::string* error);

struct Account {
    uint64_t Frames = 0;  // sample clock
    // Frames played into the sink: written, but for silence played for lack
    // of data after its last sound, which is written only once sound
    // follows (so that the sink ends with its data).
    uint64_t SinkFrames = 0;
    // The error (errno) of the sink's first failed write, 0 while none
    // failed: the card writes no more, and the file's header claims every
    // frame played, so that its readers find it cut.
    int SinkError = 0;
    int MidiOutError = 0;         // the same of the MIDI output's file
    uint64_t UnderrunFrames = 0;  // stream-frames of silence played for lack of data
    int64_t FirstUnderrunSinkFrame = -1;
    uint64_t MissingChannelFrames = 0;  // stream samples for channels the sink lacks
    uint64_t CaptureFrames = 0;
    uint64_t CaptureSilenceFrames = 0;  // captured past the source's end
    uint64_t DroppedPeriods = 0;
    uint64_t DmaFaults = 0;
    uint64_t Interrupts = 0;  // status bits raised
    uint64_t StreamsStarted = 0;
    uint64_t MidiOutBytes = 0;
    uint64_t MidiInBytes = 0;
    uint64_t SpdifFrames = 0;         // frames captured from the S/PDIF input's file
    uint64_t SpdifZeroFrames = 0;     // captured from it past the file's end
    uint64_t SpdifStatusChanges = 0;  // status interrupts of the S/PDIF receiver
    uint64_t SpdifDroppedFrames = 0;  // received on it when no capture buffer was there to take them
    uint32_t SpdifRate = 0;           // the rate its receiver is locked to (0 without a signal)
    uint32_t LastFaultAddress = 0;
    uint32_t LastFaultStream = 0;
};

class Card {
public:
    // Claims the I/O range and the interrupt line of PCI function
    // (bus, slot) as the HAL reports them. *status tells why it failed.
    static Card* Create(const CardDescription& description, ULONG bus, ULONG slot, NTSTATUS* status);
    // Stops the clock, releases the ports and the line, closes the files.
    static void Destroy(Card* card);

    // The card the machine booted, or null.
    static Card* Default();
    static void SetDefault(Card* card);

    Account GetAccount() const;
    ULONG BasePort() const;
    ULONG Irq() const;
    const CardDescription& Description() const;

    // Writes the sink's and the MIDI file's headers as they stand.
    void Flush();

    // Test hooks.
    // The n-th descriptor the stream fetches from now on (1 = the next)
    // does not resolve on the bus.
    void InjectDmaFault(ULONG stream, ULONG nth);
    // Holds the interrupt line asserted whatever the status says.
    void HoldLine(bool held);
    // The next count clock ticks are lost (their frames are not processed).
    void DropPeriods(ULONG count);
    // Calls hook with each byte written to the MIDI output once the card
    // took it, on the writing thread, outside the card's lock (so that the
    // hook may hold that thread); null takes it off.
    typedef void (*MidiOutHook)(void* context, uint8_t byte);
    void SetMidiOutHook(MidiOutHook hook, void* context);
    // Queues bytes for the MIDI input.
    void ReceiveMidi(const uint8_t* bytes, size_t count);
    // Plugs a signal into the S/PDIF input: the file's 16-bit little-endian
    // stereo frames, received with the given channel status word, followed
    // by zero words once the file ends; the receiver locks and raises its
    // status interrupt. The frames come at their source's rate, not the
    // card's: 48 kHz until an IEC 61937 burst of AC-3 data carries a frame
    // of another rate, and that rate from the burst on. False when the file
    // cannot be read.
    bool ConnectSpdifInput(const std::string& file, uint32_t channelStatus);
    // Unplugs it: the receiver loses lock and raises its status interrupt.
    void DisconnectSpdifInput();
    // Mixer lines as the card's registers hold them (level, mute).
    struct LineState {
        unsigned Level;
        bool Mute;
    };
    std::vector<LineState> MixerState() const;

    virtual ~Card() = default;

protected:
    Card() = default;
};

}  // namespace tvcard
