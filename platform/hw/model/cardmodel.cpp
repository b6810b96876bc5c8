// The software card's device model (see cardmodel.h).
#include "cardmodel.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cardregs.h"
#include "hal.h"
#include "iec61937.h"
#include "port.h"
#include "rateconverter.h"

namespace tvcard {

namespace {

const ULONGLONG kUnitsPerSecond = 10000000ULL;  // 100 ns units
const unsigned kMaxChannels = 8;
const unsigned kFrontCentre = 2;  // speaker-mask bit
const ULONG kDrainPiece = 4096;   // frames converted at a time when a stream ends
// The S/PDIF receiver's time, in units of which a frame lasts a whole
// number at every rate it locks to (48, 44.1 and 32 kHz, halved and
// quartered) and at the card's.
const ULONGLONG kSpdifUnits = 14112000;  // per second
static_assert(kSpdifUnits % 48000 == 0 && kSpdifUnits % 44100 == 0 && kSpdifUnits % 32000 == 0 &&
                  kSpdifUnits % 12000 == 0 && kSpdifUnits % 11025 == 0 && kSpdifUnits % 8000 == 0,
              "a received frame lasts whole units at every rate");
// Read ahead of the receiver: a burst's preamble and its frame's header,
// from either word of a frame.
const size_t kSpdifLookAhead = 2 + iec61937::kBurstHeaderBytes + 6;
const size_t kSpdifReadBytes = 65536;

struct Stream {
    ULONG Control = 0;
    ULONG Head = 0;  // free-running descriptor counts
    ULONG Tail = 0;
    // The descriptor being worked on: bytes of it done.
    ULONG Offset = 0;
    ULONG FaultIn = 0;  // injected: the n-th descriptor fetched faults
    RateConverter Converter;
    unsigned ConverterChannels = 0;
    ULONG ConverterRate = 0;       // the stream's rate it converts from (or to, capturing)
    bool ConverterFed = false;     // it holds some of the stream's data still to be played
    std::vector<int16_t> Pending;  // converter input not yet taken (interleaved)
    // Frames the converter took and gave since it was cleared (silence it
    // was fed included), and where in its input the stream's data ends.
    ULONGLONG ConverterIn = 0, ConverterOut = 0, DataEnd = 0;
    std::vector<uint8_t> Carry;  // bytes of a frame split across descriptors
    int32_t Sum = 0;             // running sum of a difference stream (TVC_DESC_DELTA)
    // What the converter held of a playing stream's old rate when its rate
    // changed, converted (interleaved by the stream's channels): it plays
    // before the new rate's data.
    std::vector<int32_t> OldRate;
    bool Starved = false;

    bool Running() const { return (Control & TVC_SCTL_RUN) != 0; }
    bool Capture() const { return (Control & TVC_SCTL_CAPTURE) != 0; }
    unsigned Channels() const { return ((Control >> TVC_SCTL_CHANNELS_SHIFT) & 7) + 1; }
    unsigned Mask() const { return (Control >> TVC_SCTL_MASK_SHIFT) & 0xFF; }
    ULONG Rate() const { return Control >> TVC_SCTL_RATE_SHIFT; }
    unsigned SampleBytes() const { return (Control & TVC_SCTL_8BIT) ? 1 : 2; }
    unsigned FrameBytes() const { return Channels() * SampleBytes(); }
};

Card* g_default = nullptr;

bool HasConverter(Stream& s, unsigned ch);
void ClearConverter(Stream& s);
void ConvertRest(Stream& s, std::vector<int32_t>* out);

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool ParseUnsigned(const std::string& text, unsigned* out)
{
    if (text.empty()) return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (*end != 0 || v > 0xFFFFFFFFUL) return false;
    *out = unsigned(v);
    return true;
}

class CardImpl : public Card {
public:
    explicit CardImpl(const CardDescription& d) : description_(d) {}
    ~CardImpl() override;

    NTSTATUS Start(ULONG bus, ULONG slot);
    void Stop();

    Account GetAccountImpl() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return account_;
    }

    ULONG base_ = 0;
    ULONG irq_ = 0;
    ULONG source_ = 0;
    CardDescription description_;

    static ULONG ReadPort(PVOID context, ULONG_PTR address, ULONG width);
    static VOID WritePort(PVOID context, ULONG_PTR address, ULONG width, ULONG value);
    static VOID NTAPI TickDpc(PKDPC, PVOID context, PVOID, PVOID);

    ULONG Read(ULONG offset);
    void Write(ULONG offset, ULONG value);
    void Tick();
    // Processes the frames of a tick: all, or up to where a playing
    // stream's queued data runs out (CutPoint), the rest carried to the
    // next tick.
    void ProcessFrames(ULONG frames);
    ULONG CutPoint(ULONG frames);
    void Raise(ULONG bits);
    void UpdateLine();
    void Reset();
    bool OpenSink();
    void ArmClock(bool run);

    void* PageAddress(ULONG offset, ULONG length);
    // DMA of one stream: reads up to frames into out (interleaved int32 by
    // the stream's channels); returns the frames got before the ring ran dry
    // or the stream faulted.
    ULONG FetchPlayback(unsigned n, Stream& s, int32_t* out, ULONG frames);
    ULONG StorePlayback(unsigned n, Stream& s, const int16_t* in, ULONG frames);
    bool NextDescriptor(unsigned n, Stream& s, TVC_DESC** desc, uint8_t** data);
    void CompleteDescriptor(unsigned n, Stream& s, TVC_DESC* desc);
    void Fault(unsigned n, Stream& s, TVC_DESC* desc, ULONG address);
    // Mixes a playing stream's period into mix; the frames of it that
    // carry the stream's data (the silence it played for lack of data
    // follows them).
    ULONG MixStream(unsigned n, Stream& s, int32_t* mix, ULONG frames);
    // Sink channel(s) of each stream channel: its speaker's, both front
    // ones for a front centre the sink lacks, none (-1) for a speaker it
    // lacks.
    struct Placement {
        int first[kMaxChannels];
        int second[kMaxChannels];
    };
    Placement Place(const Stream& s) const;
    // The gains of stream n's channels on the sink's channels, from the
    // card page; false when the stream is placed by its mask instead.
    struct Gains {
        double g[kMaxChannels][TVC_GAINS_SPEAKERS];
    };
    bool ReadGains(unsigned n, Gains* gains);
    // Adds a stream's frames to the mix: routed by its gains when given,
    // else placed.
    void Accumulate(const Placement& p, const Gains* gains, unsigned ch, const int32_t* in, ULONG frames, int32_t* mix);
    // The converter's held input, converted to its end and added to the
    // sink in the periods to come; the converter starts afresh after.
    void Drain(Stream& s);
    // A period of the sink: its first `sounded` frames written, after the
    // silence held back before them; the rest, silence played for lack of
    // data, held back in turn.
    void PlaySink(const int32_t* mix, ULONG frames, ULONG sounded);
    void WriteSink(const int32_t* mix, ULONG frames);
    void WriteSinkSamples(const int16_t* samples, ULONG frames);
    void CloseSink();
    void CaptureStream(unsigned n, Stream& s, ULONG frames, const int16_t* input);
    void WriteMidi(uint8_t byte);
    void WriteMidiFile();

    mutable std::mutex lock_;
    std::recursive_mutex lineLock_;
    std::atomic<ULONG> ctrl_{0};
    std::atomic<ULONG> isr_{0};
    std::atomic<bool> held_{false};
    ULONG page_ = 0;
    ULONG timerPeriod_ = 0;
    ULONG timerLeft_ = 0;
    ULONG mixerSelect_ = 0;
    Stream streams_[TVC_STREAMS];
    uint64_t frames_ = 0;
    ULONGLONG lastTime_ = 0;
    ULONGLONG remainder_ = 0;  // frames × 10^7 not yet whole
    ULONG carried_ = 0;        // frames of past ticks still to process
    ULONG dropPeriods_ = 0;
    MidiOutHook midiOutHook_ = nullptr;  // with its context, under lock_
    void* midiOutContext_ = nullptr;
    Account account_;
    std::vector<LineState> lines_;

    SNDFILE* sink_ = nullptr;
    // Silence the card played for lack of data after the sink's last sound:
    // written only once sound follows, so that the sink ends where its data
    // does (frames).
    ULONGLONG sinkSilence_ = 0;
    // Frames the sink's data should hold: all written unless a write failed
    // (account_.SinkError), after which nothing more is.
    ULONGLONG sinkHeld_ = 0;
    // Sink samples (interleaved) still to be added from the next period on:
    // the converted ends of streams that stopped.
    std::vector<int32_t> drain_;
    // Working buffers of a period (under lock_), kept between periods so
    // that a period allocates nothing: the mix, a stream's samples, its
    // converter's input and output, the bytes DMA gathers, the sink's
    // samples, the inputs read for capture and what a capture stores.
    struct Scratch {
        std::vector<int32_t> Mix, Stream, ConverterIn;
        std::vector<float> ConverterOut;
        std::vector<uint8_t> Fetched, Captured;
        std::vector<int16_t> Sink, Input, Digital, Converted, SourceRaw;
    } scratch_;
    SNDFILE* source_file_ = nullptr;
    unsigned sourceChannels_ = 0;
    bool sourceEnded_ = false;
    // The S/PDIF input: the received words come from a file, zeros past its
    // end, while a signal is plugged in, at the rate the receiver locked to.
    std::FILE* spdif_ = nullptr;
    bool spdifLocked_ = false;
    uint32_t spdifStatus_ = 0;
    ULONG spdifRate_ = TVC_RATE;
    ULONGLONG spdifTime_ = 0;          // time not yet taken by a received frame (kSpdifUnits)
    std::vector<uint8_t> spdifAhead_;  // the file's bytes read, from spdifAt_ on not yet received
    size_t spdifAt_ = 0;
    void PlugSpdif(std::FILE* file, uint32_t channelStatus);
    bool SpdifAhead(size_t bytes);
    ULONG ReadSpdif(ULONG frames, std::vector<int16_t>& out);
    std::deque<uint8_t> midiIn_;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> midiEvents_;
    bool midiOpen_ = false;  // the last event still takes data bytes
    bool midiSysex_ = false;

    KTIMER timer_;
    KDPC dpc_;
    bool timerArmed_ = false;
    std::atomic<int> ticking_{0};
    std::atomic<bool> stopping_{false};
    bool portsClaimed_ = false;
};

CardImpl::~CardImpl() { Stop(); }

NTSTATUS CardImpl::Start(ULONG bus, ULONG slot)
{
    PCI_COMMON_CONFIG config;
    if (HalGetBusData(PCIConfiguration, bus, slot, &config, sizeof(config)) < PCI_COMMON_HDR_LENGTH ||
        config.VendorID == PCI_INVALID_VENDORID)
        return STATUS_NO_SUCH_DEVICE;
    ULONG bar = config.u.type0.BaseAddresses[0];
    if ((bar & PCI_ADDRESS_IO_SPACE) == 0) return STATUS_INVALID_PARAMETER;
    base_ = bar & PCI_ADDRESS_IO_ADDRESS_MASK;
    irq_ = config.u.type0.InterruptLine;
    PCI_SLOT_NUMBER s;
    s.u.AsULONG = slot;
    source_ = s.u.bits.DeviceNumber;
    NTSTATUS status = TvHalClaimPorts(base_, 0x40, ReadPort, WritePort, this);
    if (!NT_SUCCESS(status)) return status;
    portsClaimed_ = true;

    for (const auto& line : description_.MixerLines) lines_.push_back({line.Level, line.Mute});
    if (!description_.Source.empty()) {
        SF_INFO info = {};
        source_file_ = sf_open(description_.Source.c_str(), SFM_READ, &info);
        if (source_file_ == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
        sourceChannels_ = unsigned(info.channels);
    }
    for (uint8_t b : description_.MidiIn) midiIn_.push_back(b);

    KeInitializeTimerEx(&timer_, SynchronizationTimer);
    KeInitializeDpc(&dpc_, TickDpc, this);
    return STATUS_SUCCESS;
}

// True when the card has its sink open, or has none to write.
bool CardImpl::OpenSink()
{
    if (sink_ != nullptr || description_.Sink.empty()) return true;
    SF_INFO info = {};
    info.samplerate = TVC_RATE;
    info.channels = int(description_.SinkChannels);
    info.format = (description_.SinkChannels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    errno = 0;
    sink_ = sf_open(description_.Sink.c_str(), SFM_WRITE, &info);
    if (sink_ == nullptr) {
        // Every playback format is refused meanwhile; why is kept as a
        // failed write's is, so that what plays can name it (a full disk).
        if (account_.SinkError == 0) account_.SinkError = errno != 0 ? errno : EIO;
        return false;
    }
    if (description_.SinkChannels == 6) {
        int map[6] = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
                      SF_CHANNEL_MAP_LFE,  SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
        sf_command(sink_, SFC_SET_CHANNEL_MAP_INFO, map, sizeof(map));
    }
    // The RIFF sizes stay valid while the file grows.
    sf_command(sink_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    return true;
}

// The clock's timer runs only while the card's clock does.
void CardImpl::ArmClock(bool run)
{
    if (run && !timerArmed_) {
        LARGE_INTEGER due;
        LONG periodMs = LONG(std::max<ULONGLONG>(1, ULONGLONG(description_.PeriodFrames) * 1000 / TVC_RATE));
        due.QuadPart = -LONGLONG(periodMs) * 10000;
        lastTime_ = KeQueryInterruptTime();
        remainder_ = 0;
        carried_ = 0;
        KeSetTimerEx(&timer_, due, periodMs, &dpc_);
        timerArmed_ = true;
    } else if (!run && timerArmed_) {
        KeCancelTimer(&timer_);
        KeRemoveQueueDpc(&dpc_);
        timerArmed_ = false;
    }
}

void CardImpl::Stop()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        ArmClock(false);
        stopping_ = true;
    }
    // A tick the threaded clock already started ends before the card goes.
    while (ticking_ != 0) std::this_thread::yield();
    if (portsClaimed_) {
        TvHalReleasePorts(base_);
        portsClaimed_ = false;
    }
    TvHalSetInterruptLine(irq_, source_, FALSE);
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& s : streams_) s.Converter.Reset();
    // The last partial period: what stopped streams still had to play.
    if (!drain_.empty() && sink_ != nullptr) {
        const ULONG frames = ULONG(drain_.size() / description_.SinkChannels);
        PlaySink(drain_.data(), frames, frames);
    }
    drain_.clear();
    CloseSink();
    if (source_file_ != nullptr) sf_close(source_file_);
    source_file_ = nullptr;
    PlugSpdif(nullptr, 0);
    WriteMidiFile();
}

ULONG CardImpl::ReadPort(PVOID context, ULONG_PTR address, ULONG width)
{
    auto* card = static_cast<CardImpl*>(context);
    ULONG offset = ULONG(address) - card->base_;
    // Registers are 32-bit; narrower reads take the addressed bytes.
    ULONG value = card->Read(offset & ~3UL) >> (8 * (offset & 3));
    return width == 4 ? value : value & ((1UL << (8 * width)) - 1);
}

VOID CardImpl::WritePort(PVOID context, ULONG_PTR address, ULONG width, ULONG value)
{
    auto* card = static_cast<CardImpl*>(context);
    ULONG offset = ULONG(address) - card->base_;
    if (width != 4 || (offset & 3) != 0) return;  // the card decodes dword writes only
    card->Write(offset, value);
}

ULONG CardImpl::Read(ULONG offset)
{
    std::lock_guard<std::mutex> guard(lock_);
    switch (offset) {
    case TVC_REG_CTRL:
        return ctrl_;
    case TVC_REG_ISR:
        return isr_;
    case TVC_REG_PAGE:
        return page_;
    case TVC_REG_TIMER:
        return timerPeriod_;
    case TVC_REG_MIDI: {
        if (midiIn_.empty()) return 0;
        ULONG b = midiIn_.front();
        midiIn_.pop_front();
        ++account_.MidiInBytes;
        return TVC_MIDI_IN_READY | b;
    }
    case TVC_REG_MIXER:
        return mixerSelect_;
    case TVC_REG_MIXDATA: {
        ULONG line = (mixerSelect_ >> 8) & 0xFF, reg = mixerSelect_ & 0xFF;
        if (line == TVC_MIX_CARD)
            return reg == 0                  ? ULONG(lines_.size())
                   : reg == TVC_MIX_SPEAKERS ? (1UL << description_.SinkChannels) - 1
                   : reg == TVC_MIX_OPTIONS  ? ULONG(description_.Options)
                                             : 0;
        if (line == TVC_MIX_SPDIF) {
            if (reg == TVC_SPDIF_STATE) return spdifLocked_ ? TVC_SPDIF_LOCKED : 0;
            if (reg == TVC_SPDIF_STATUS) return spdifLocked_ ? spdifStatus_ : 0xFFFFFFFF;
            return 0;
        }
        if (line >= lines_.size()) return 0xFFFFFFFF;
        const auto& d = description_.MixerLines[line];
        switch (reg) {
        case TVC_MIX_LEVEL:
            return lines_[line].Level;
        case TVC_MIX_MUTE:
            return lines_[line].Mute ? 1 : 0;
        case TVC_MIX_STRIP:
            return d.StripType;
        case TVC_MIX_INFO:
            return (d.Source ? 1UL : 0UL) | (ULONG(d.Channels) << 8);
        default:
            return 0;
        }
    }
    case TVC_REG_ID:
        return TVC_ID;
    default:
        if (offset >= TVC_REG_SCTL(0) && offset < TVC_REG_SCTL(TVC_STREAMS)) {
            const Stream& s = streams_[(offset - TVC_REG_SCTL(0)) / 8];
            return (offset & 4) ? ((s.Head & 0xFFFF) | (s.Tail << 16)) : s.Control;
        }
        return 0xFFFFFFFF;
    }
}

void CardImpl::Write(ULONG offset, ULONG value)
{
    MidiOutHook midiOutHook = nullptr;
    void* midiOutContext = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        switch (offset) {
        case TVC_REG_CTRL:
            if (value & TVC_CTRL_RESET) Reset();
            // The clock does not count the time it stood still.
            ArmClock((value & TVC_CTRL_RUN) != 0);
            ctrl_ = value & (TVC_CTRL_RUN | TVC_CTRL_IRQ);
            break;
        case TVC_REG_ISR:
            isr_ &= ~value;
            break;
        case TVC_REG_PAGE:
            page_ = value & ~ULONG(TVC_PAGE_BYTES - 1);
            break;
        case TVC_REG_TIMER:
            timerPeriod_ = value;
            timerLeft_ = value;
            break;
        case TVC_REG_MIDI:
            WriteMidi(uint8_t(value));
            midiOutHook = midiOutHook_;
            midiOutContext = midiOutContext_;
            break;
        case TVC_REG_SYNC:
            // Between two ticks: every stream named starts (or stops) on the
            // same frame.
            for (unsigned n = 0; n < TVC_STREAMS; ++n) {
                Stream& s = streams_[n];
                ULONG rate = s.Rate();
                if ((value & (1UL << n)) && !s.Running() && rate >= TVC_MIN_RATE && rate <= TVC_MAX_RATE) {
                    s.Control |= TVC_SCTL_RUN;
                    ++account_.StreamsStarted;
                }
                if ((value & (0x100UL << n)) && s.Running()) {
                    Drain(s);
                    s.Control &= ~TVC_SCTL_RUN;
                }
            }
            break;
        case TVC_REG_MIXER:
            mixerSelect_ = value;
            break;
        case TVC_REG_MIXDATA: {
            ULONG line = (mixerSelect_ >> 8) & 0xFF, reg = mixerSelect_ & 0xFF;
            if (line < lines_.size()) {
                if (reg == TVC_MIX_LEVEL) lines_[line].Level = value & 0xFFFF;
                if (reg == TVC_MIX_MUTE) lines_[line].Mute = value != 0;
            }
            break;
        }
        default:
            if (offset >= TVC_REG_SCTL(0) && offset < TVC_REG_SCTL(TVC_STREAMS)) {
                unsigned n = (offset - TVC_REG_SCTL(0)) / 8;
                Stream& s = streams_[n];
                if (offset & 4) {
                    // The driver may not hand over more than a ring holds;
                    // a tail equal to the head takes the ring back.
                    value &= 0xFFFF;
                    if (value == s.Head) {
                        s.Offset = 0;
                        s.Carry.clear();
                    }
                    if (((value - s.Head) & 0xFFFF) <= TVC_RING_ENTRIES) s.Tail = value;
                } else {
                    // A playback format needs the sink: one that cannot
                    // be opened refuses the format (the control reads
                    // back 0), so that nothing plays into nowhere.
                    if ((value & ~TVC_SCTL_RUN) != 0 && !(value & TVC_SCTL_CAPTURE) && !OpenSink()) value = 0;
                    if ((value & TVC_SCTL_RUN) && !s.Running()) {
                        ++account_.StreamsStarted;
                        s.Starved = false;
                    }
                    // A stopping stream plays out what its converter holds.
                    if (s.Running() && !(value & TVC_SCTL_RUN)) Drain(s);
                    // A new format resets the converter. A playing stream's
                    // new rate (a source that changed its rate, a voice's
                    // pitch) first plays out what the converter holds of
                    // the old one, so that nothing of it is lost.
                    const ULONG changed = value ^ s.Control;
                    if ((changed & ~TVC_SCTL_RUN) != 0) {
                        if (s.Running() && (value & TVC_SCTL_RUN) && !s.Capture() &&
                            (changed & ((1UL << TVC_SCTL_RATE_SHIFT) - 1)) == 0)
                            ConvertRest(s, &s.OldRate);
                        ClearConverter(s);
                    }
                    ULONG rate = value >> TVC_SCTL_RATE_SHIFT;
                    if (rate < TVC_MIN_RATE || rate > TVC_MAX_RATE) value &= ~TVC_SCTL_RUN;
                    s.Control = value;
                }
            }
            break;
        }
    }
    if (midiOutHook != nullptr) midiOutHook(midiOutContext, uint8_t(value));
    UpdateLine();
}

void CardImpl::Reset()
{
    for (unsigned n = 0; n < TVC_STREAMS; ++n) {
        Stream& s = streams_[n];
        s.Control = 0;
        s.Head = s.Tail = 0;
        s.Offset = 0;
        ClearConverter(s);
        s.OldRate.clear();
        s.Carry.clear();
        s.Sum = 0;
    }
    drain_.clear();
    isr_ = 0;
    timerPeriod_ = timerLeft_ = 0;
}

VOID NTAPI CardImpl::TickDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* card = static_cast<CardImpl*>(context);
    ++card->ticking_;
    if (!card->stopping_) card->Tick();
    --card->ticking_;
}

void CardImpl::Tick()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        ULONGLONG now = KeQueryInterruptTime();
        ULONGLONG elapsed = now - lastTime_;
        lastTime_ = now;
        if (!(ctrl_ & TVC_CTRL_RUN)) return;
        ULONGLONG scaled = elapsed * TVC_RATE + remainder_;
        ULONG frames = ULONG(scaled / kUnitsPerSecond) + carried_;
        remainder_ = scaled % kUnitsPerSecond;
        if (dropPeriods_ > 0) {
            --dropPeriods_;
            ++account_.DroppedPeriods;
            carried_ = 0;
            frames_ += frames;
            account_.Frames = frames_;
        } else if (frames > 0) {
            ProcessFrames(frames);
        }
    }
    UpdateLine();
}

void* CardImpl::PageAddress(ULONG offset, ULONG length)
{
    if (page_ == 0) return nullptr;
    PHYSICAL_ADDRESS bus;
    bus.QuadPart = LONGLONG(page_) + offset;
    return TvHalBusToVirtual(bus, length);
}

// Where a tick's processing stops short: at the frame where a playing
// stream's queued data runs out (its ring empties) inside the tick, when a
// descriptor of it asks for an interrupt. The card raises it there and takes
// the rest of the tick's frames at the next tick, after the driver served
// it: a card whose interrupt comes at a descriptor's end lets its driver
// queue more, or change the stream's rate, before the data runs out, so
// that what it queues follows at once. With a converter the data runs out
// where the converter needs input past it: what it holds of its end is
// still to come. Once only: frames carried from the last tick are not cut
// again, so that the card never runs more than a tick late.
ULONG CardImpl::CutPoint(ULONG frames)
{
    ULONG cut = frames;
    if (carried_ != 0) return cut;
    for (unsigned n = 0; n < TVC_STREAMS; ++n) {
        Stream& s = streams_[n];
        if (!s.Running() || s.Capture() || s.Head == s.Tail) continue;
        ULONGLONG bytes = s.Carry.size();
        bool interrupts = false;
        for (ULONG h = s.Head; h != s.Tail; h = (h + 1) & 0xFFFF) {
            const auto* d = static_cast<const TVC_DESC*>(
                PageAddress(TVC_PAGE_RING(n) + (h % TVC_RING_ENTRIES) * sizeof(TVC_DESC), sizeof(TVC_DESC)));
            if (d == nullptr) return frames;  // a fault is raised where DMA meets it
            bytes += d->Length - (h == s.Head ? std::min(s.Offset, d->Length) : 0);
            interrupts |= (d->Control & TVC_DESC_IOC) != 0;
        }
        if (!interrupts) continue;
        const unsigned ch = s.Channels();
        const ULONG held = ULONG(std::min<size_t>(frames, s.OldRate.size() / ch));
        const ULONGLONG queued = bytes / s.FrameBytes();
        ULONGLONG lasts = held + queued;
        if (s.Rate() != TVC_RATE) {
            if (!HasConverter(s, ch)) continue;
            // The most frames the converter gives of what is queued.
            const size_t have = s.Pending.size() / ch + size_t(queued);
            size_t low = 0, high = frames - held;
            while (low < high) {
                const size_t mid = (low + high + 1) / 2;
                if (s.Converter.Needs(mid) <= have)
                    low = mid;
                else
                    high = mid - 1;
            }
            lasts = held + low;
        }
        if (lasts != 0 && lasts < cut) cut = ULONG(lasts);
    }
    return cut;
}

void CardImpl::ProcessFrames(ULONG frames)
{
    const ULONG cut = CutPoint(frames);
    carried_ = frames - cut;
    frames = cut;
    std::vector<int32_t>& mix = scratch_.Mix;
    mix.assign(size_t(frames) * description_.SinkChannels, 0);
    // The ends of stopped streams come first.
    const size_t drained = std::min(mix.size(), drain_.size());
    for (size_t i = 0; i < drained; ++i) mix[i] = drain_[i];
    drain_.erase(drain_.begin(), drain_.begin() + ptrdiff_t(drained));
    bool playing = drained != 0;
    ULONG sounded = ULONG(drained / description_.SinkChannels);  // frames that carry data
    std::vector<int16_t>& input = scratch_.Input;
    std::vector<int16_t>& digital = scratch_.Digital;
    input.clear();
    digital.clear();
    bool capturing = false, capturingDigital = false;
    ULONG received = 0;  // frames of the S/PDIF input this period
    for (auto& s : streams_) {
        const bool fromDigital = TVC_DIGITAL_CAPTURE(s.Mask(), s.Channels());
        capturing |= s.Running() && s.Capture() && !fromDigital;
        capturingDigital |= s.Running() && s.Capture() && fromDigital;
    }
    // One read of the S/PDIF input serves every stream that captures it.
    if (capturingDigital) received = ReadSpdif(frames, digital);
    if (capturing) {
        // One read of the source serves every capture stream.
        input.assign(size_t(frames) * 2, 0);
        std::vector<int16_t>& raw = scratch_.SourceRaw;
        raw.resize(size_t(frames) * std::max(1u, sourceChannels_));
        sf_count_t got =
            source_file_ != nullptr && !sourceEnded_ ? sf_readf_short(source_file_, raw.data(), frames) : 0;
        if (got < sf_count_t(frames)) sourceEnded_ = true;
        for (sf_count_t i = 0; i < got; ++i) {
            input[size_t(i) * 2] = raw[size_t(i) * sourceChannels_];
            input[size_t(i) * 2 + 1] = raw[size_t(i) * sourceChannels_ + (sourceChannels_ > 1 ? 1 : 0)];
        }
        account_.CaptureFrames += frames;
        account_.CaptureSilenceFrames += frames - ULONG(got);
    }
    for (unsigned n = 0; n < TVC_STREAMS; ++n) {
        Stream& s = streams_[n];
        if (!s.Running()) continue;
        if (s.Capture()) {
            if (TVC_DIGITAL_CAPTURE(s.Mask(), s.Channels()))
                CaptureStream(n, s, received, digital.data());
            else
                CaptureStream(n, s, frames, input.data());
        } else {
            playing = true;
            sounded = std::max(sounded, MixStream(n, s, mix.data(), frames));
        }
    }
    if (playing && OpenSink() && sink_ != nullptr) PlaySink(mix.data(), frames, sounded);
    frames_ += frames;
    account_.Frames = frames_;
    if (auto* counter = static_cast<uint64_t*>(PageAddress(TVC_PAGE_COUNTER, sizeof(uint64_t)))) *counter = frames_;
    if (timerPeriod_ != 0) {
        ULONG left = frames;
        bool fired = false;
        while (left >= timerLeft_) {
            left -= timerLeft_;
            timerLeft_ = timerPeriod_;
            fired = true;
        }
        timerLeft_ -= left;
        if (fired) Raise(TVC_ISR_TIMER);
    }
    if (!midiIn_.empty()) Raise(TVC_ISR_MIDI_IN);
}

// A new signal (or none, for a null file): the receiver locks to it at
// 48 kHz until a burst names another rate.
void CardImpl::PlugSpdif(std::FILE* file, uint32_t channelStatus)
{
    if (spdif_ != nullptr) std::fclose(spdif_);
    spdif_ = file;
    spdifLocked_ = file != nullptr;
    spdifStatus_ = channelStatus;
    spdifRate_ = TVC_RATE;
    spdifTime_ = 0;
    spdifAhead_.clear();
    spdifAt_ = 0;
    account_.SpdifRate = spdifLocked_ ? spdifRate_ : 0;
}

// True when at least `bytes` of the file are read ahead of the receiver
// (fewer only where the file ends).
bool CardImpl::SpdifAhead(size_t bytes)
{
    if (spdifAhead_.size() - spdifAt_ >= bytes) return true;
    if (spdif_ == nullptr) return false;
    spdifAhead_.erase(spdifAhead_.begin(), spdifAhead_.begin() + ptrdiff_t(spdifAt_));
    spdifAt_ = 0;
    const size_t have = spdifAhead_.size();
    spdifAhead_.resize(have + kSpdifReadBytes);
    const size_t got = std::fread(spdifAhead_.data() + have, 1, kSpdifReadBytes, spdif_);
    spdifAhead_.resize(have + got);
    return spdifAhead_.size() >= bytes;
}

// The frames the S/PDIF input received in the card's last `frames` frames,
// into out: as many as the time holds at the rate the receiver is locked
// to, which is its source's, not the card's clock. The file holds the
// received 16-bit words as they came, little-endian; an IEC 61937 burst
// of AC-3 data carries its source's rate in its frame's header (fscod,
// halved for a bsid of 9 or 10), and the receiver takes that rate from the
// burst's first frame on, so that a source that changes its rate in
// mid-stream is followed. Without a signal the input gives zeros at the
// card's rate.
ULONG CardImpl::ReadSpdif(ULONG frames, std::vector<int16_t>& out)
{
    out.clear();
    if (!spdifLocked_) {
        out.assign(size_t(frames) * 2, 0);
        return frames;
    }
    spdifTime_ += ULONGLONG(frames) * (kSpdifUnits / TVC_RATE);
    ULONG received = 0;
    for (;;) {
        // A burst begins in this frame, in its first or second word.
        if (SpdifAhead(kSpdifLookAhead)) {
            for (const uint8_t* p = spdifAhead_.data() + spdifAt_; p <= spdifAhead_.data() + spdifAt_ + 2; p += 2) {
                ULONG payload = 0;
                if (p[0] != 0x72 || !iec61937::BurstHeader(p, &payload)) continue;
                const uint8_t* frame = p + iec61937::kBurstHeaderBytes;
                const ULONG rate = iec61937::PayloadBegins(frame, payload) ? iec61937::SampleRate(frame, payload) : 0;
                if (rate != 0) spdifRate_ = rate;
            }
        }
        const ULONGLONG cost = kSpdifUnits / spdifRate_;
        if (spdifTime_ < cost) break;
        spdifTime_ -= cost;
        int16_t word[2] = {0, 0};
        if (SpdifAhead(4)) {
            std::memcpy(word, spdifAhead_.data() + spdifAt_, 4);
            spdifAt_ += 4;
            ++account_.SpdifFrames;
        } else {
            ++account_.SpdifZeroFrames;
        }
        out.push_back(word[0]);
        out.push_back(word[1]);
        ++received;
    }
    account_.SpdifRate = spdifRate_;
    return received;
}

bool CardImpl::NextDescriptor(unsigned n, Stream& s, TVC_DESC** desc, uint8_t** data)
{
    if (s.Head == s.Tail) return false;
    auto* d = static_cast<TVC_DESC*>(
        PageAddress(TVC_PAGE_RING(n) + (s.Head % TVC_RING_ENTRIES) * sizeof(TVC_DESC), sizeof(TVC_DESC)));
    if (d == nullptr) {
        Fault(n, s, nullptr, page_ + TVC_PAGE_RING(n));
        return false;
    }
    PHYSICAL_ADDRESS bus;
    bus.QuadPart = d->Address;
    void* p = nullptr;
    bool inject = s.FaultIn != 0 && s.Offset == 0 && --s.FaultIn == 0;
    if (!inject && d->Length != 0) p = TvHalBusToVirtual(bus, d->Length);
    if (p == nullptr) {
        Fault(n, s, d, d->Address);
        return false;
    }
    *desc = d;
    *data = static_cast<uint8_t*>(p);
    return true;
}

void CardImpl::CompleteDescriptor(unsigned n, Stream& s, TVC_DESC* desc)
{
    desc->Status = TVC_DESC_DONE | desc->Length;
    s.Head = (s.Head + 1) & 0xFFFF;
    s.Offset = 0;
    if (desc->Control & TVC_DESC_IOC) Raise(TVC_ISR_STREAM(n));
}

void CardImpl::Fault(unsigned n, Stream& s, TVC_DESC* desc, ULONG address)
{
    if (desc != nullptr) desc->Status = TVC_DESC_FAULT;
    s.Control &= ~TVC_SCTL_RUN;
    ++account_.DmaFaults;
    account_.LastFaultAddress = address;
    account_.LastFaultStream = n;
    if (auto* fault = static_cast<ULONG*>(PageAddress(TVC_PAGE_FAULT, sizeof(ULONG)))) *fault = address;
    Raise(TVC_ISR_FAULT(n));
}

// Replaces the 16-bit differences of a piece by their running sum, which
// saturates at 16 bits (a valid copy never reaches the bounds).
void Integrate(Stream& s, uint8_t* p, ULONG bytes)
{
    for (ULONG i = 0; i + 1 < bytes; i += 2) {
        const int32_t difference = int16_t(USHORT(p[i] | (p[i + 1] << 8)));
        const auto sounded = USHORT(int16_t(s.Sum));
        p[i] = uint8_t(sounded);
        p[i + 1] = uint8_t(sounded >> 8);
        s.Sum = std::clamp<int32_t>(s.Sum + difference, -32768, 32767);
    }
}

ULONG CardImpl::FetchPlayback(unsigned n, Stream& s, int32_t* out, ULONG frames)
{
    const unsigned ch = s.Channels(), bytes = s.SampleBytes(), frameBytes = s.FrameBytes();
    // Bytes are gathered across descriptors: a frame may straddle two.
    std::vector<uint8_t>& raw = scratch_.Fetched;
    raw.assign(s.Carry.begin(), s.Carry.end());
    s.Carry.clear();
    const size_t want = size_t(frames) * frameBytes;
    while (raw.size() < want && s.Running()) {
        TVC_DESC* d;
        uint8_t* data;
        if (!NextDescriptor(n, s, &d, &data)) break;
        ULONG take = ULONG(std::min<size_t>(d->Length - s.Offset, want - raw.size()));
        raw.insert(raw.end(), data + s.Offset, data + s.Offset + take);
        if ((d->Control & TVC_DESC_DELTA) != 0 && ch == 1 && bytes == 2) {
            if (s.Offset == 0 && (d->Control & TVC_DESC_SUM_SET) != 0)
                s.Sum = int16_t(USHORT(d->Control >> TVC_DESC_SUM_SHIFT));
            Integrate(s, raw.data() + raw.size() - take, take);
        }
        s.Offset += take;
        if (s.Offset >= d->Length) CompleteDescriptor(n, s, d);
    }
    ULONG got = ULONG(raw.size() / frameBytes);
    s.Carry.assign(raw.begin() + size_t(got) * frameBytes, raw.end());
    const uint8_t* p = raw.data();
    const size_t count = size_t(got) * ch;
    if (bytes == 1) {
        for (size_t i = 0; i < count; ++i) out[i] = (int32_t(p[i]) - 128) << 8;
    } else {
        for (size_t i = 0; i < count; ++i) out[i] = int16_t(p[2 * i] | (p[2 * i + 1] << 8));
    }
    if (auto* pos = static_cast<ULONG*>(PageAddress(TVC_PAGE_POSITION(n), sizeof(ULONG)))) *pos += got;
    return got;
}

// The card's converter (rateconverter.h), made for the stream's channels
// and rate (from, or to when capturing, the card's 48 kHz); false when it
// cannot be had.
bool HasConverter(Stream& s, unsigned ch)
{
    if (s.Converter.Ready() && s.ConverterChannels == ch && s.ConverterRate == s.Rate()) return true;
    s.ConverterFed = false;
    // A new converter (a voice's new rate) takes on the input still pending.
    s.ConverterIn = s.ConverterOut = 0;
    s.DataEnd = s.Pending.size() / ch;
    const ULONG rate = s.Rate();
    s.ConverterChannels = ch;
    s.ConverterRate = rate;
    return s.Converter.Init(s.Capture() ? TVC_RATE : rate, s.Capture() ? rate : TVC_RATE, ch);
}

void ClearConverter(Stream& s)
{
    s.Pending.clear();
    s.Converter.Clear();
    s.ConverterFed = false;
    s.ConverterIn = s.ConverterOut = s.DataEnd = 0;
}

// The frames of output the stream's data makes: those whose time lies
// within it, its input frames at the card's rate rounded up (as the
// converter ends its output).
ULONGLONG DataOut(const Stream& s) { return (s.DataEnd * TVC_RATE + s.ConverterRate - 1) / s.ConverterRate; }

// Converts what the stream has pending into out (room frames); the input
// used leaves the pending samples. With end, the converter is told the
// input ends, and gives out what it held back. The frames made.
ULONG Convert(Stream& s, unsigned ch, float* out, ULONG room, bool end = false)
{
    size_t used = 0, made = 0;
    s.Converter.Process(s.Pending.data(), s.Pending.size() / ch, &used, out, room, &made, end);
    s.Pending.erase(s.Pending.begin(), s.Pending.begin() + ptrdiff_t(used * ch));
    s.ConverterIn += used;
    s.ConverterOut += made;
    return ULONG(made);
}

// A converter sample as a 16-bit one: scaled, rounded to nearest (ties to
// even) and clamped. cvtss2si rounds as lrintf does in the default mode and
// gives the same 0x80000000 for what lies outside 32 bits, without the call.
int32_t ToSample(float v)
{
#if defined(__SSE2__)
    const int32_t rounded = _mm_cvtss_si32(_mm_set_ss(v * 32768.0f));
#else
    const auto rounded = int32_t(std::lrint(v * 32768.0f));
#endif
    return std::clamp<int32_t>(rounded, -32768, 32767);
}

// 16-bit samples (held in any integer) added to the converter's input.
template <typename Sample>
void AppendPending(Stream& s, const Sample* in, size_t count)
{
    const size_t at = s.Pending.size();
    s.Pending.resize(at + count);
    for (size_t i = 0; i < count; ++i) s.Pending[at + i] = int16_t(in[i]);
}

// 32-bit samples saturated to 16 bits; packssdw saturates as the clamp does.
void Saturate(const int32_t* in, size_t count, int16_t* out)
{
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= count; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(a, b));
    }
#endif
    for (; i < count; ++i) out[i] = int16_t(std::clamp<int32_t>(in[i], -32768, 32767));
}

// ToSample over a run, eight at a time: cvtps2dq rounds as cvtss2si does,
// packssdw clamps, and the halves widen back with their signs.
void ToSamples(const float* in, size_t count, int32_t* out)
{
    size_t i = 0;
#if defined(__SSE2__)
    const __m128 scale = _mm_set1_ps(32768.0f);
    for (; i + 8 <= count; i += 8) {
        const __m128i a = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(in + i), scale));
        const __m128i b = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(in + i + 4), scale));
        const __m128i packed = _mm_packs_epi32(a, b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_srai_epi32(_mm_unpacklo_epi16(packed, packed), 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4),
                         _mm_srai_epi32(_mm_unpackhi_epi16(packed, packed), 16));
    }
#endif
    for (; i < count; ++i) out[i] = ToSample(in[i]);
}

CardImpl::Placement CardImpl::Place(const Stream& s) const
{
    const unsigned ch = s.Channels(), sinkCh = description_.SinkChannels;
    const unsigned mask = s.Mask();
    Placement p;
    unsigned bit = 0;
    for (unsigned c = 0; c < ch; ++c) {
        p.second[c] = -1;
        if (mask == 0) {
            p.first[c] = c < sinkCh ? int(c) : -1;
            continue;
        }
        while (bit < 8 && !(mask & (1u << bit))) ++bit;
        p.first[c] = bit < sinkCh ? int(bit) : -1;
        if (bit == kFrontCentre && sinkCh == 2) {
            // No centre speaker: the centre is heard between the front pair.
            p.first[c] = 0;
            p.second[c] = 1;
        }
        ++bit;
    }
    return p;
}

bool CardImpl::ReadGains(unsigned n, Gains* gains)
{
    // The driver writes these words on its own threads.
    auto* words = static_cast<ULONG*>(PageAddress(TVC_PAGE_GAINS(n), TVC_GAINS_BYTES));
    if (words == nullptr || __atomic_load_n(&words[0], __ATOMIC_ACQUIRE) == 0) return false;
    for (unsigned c = 0; c < kMaxChannels; ++c)
        for (unsigned k = 0; k < TVC_GAINS_SPEAKERS; ++k)
            gains->g[c][k] =
                double(__atomic_load_n(&words[1 + c * TVC_GAINS_SPEAKERS + k], __ATOMIC_RELAXED)) / TVC_GAIN_UNITY;
    return true;
}

void CardImpl::Accumulate(const Placement& p, const Gains* gains, unsigned ch, const int32_t* in, ULONG frames,
                          int32_t* mix)
{
    const unsigned sinkCh = description_.SinkChannels;
    if (gains != nullptr) {
        for (unsigned c = 0; c < ch; ++c) {
            for (unsigned k = 0; k < sinkCh && k < TVC_GAINS_SPEAKERS; ++k) {
                const double g = gains->g[c][k];
                if (g == 0) continue;
                for (ULONG f = 0; f < frames; ++f)
                    mix[size_t(f) * sinkCh + k] += int32_t(std::lrint(in[size_t(f) * ch + c] * g));
            }
        }
        return;
    }
    bool same = ch == sinkCh;  // each channel on its own speaker, in order
    for (unsigned c = 0; c < ch; ++c) same = same && p.first[c] == int(c) && p.second[c] < 0;
    if (same) {
        for (size_t i = 0; i < size_t(frames) * ch; ++i) mix[i] += in[i];
        return;
    }
    for (unsigned c = 0; c < ch; ++c) {
        if (p.first[c] < 0) {
            account_.MissingChannelFrames += frames;
            continue;
        }
        for (const int to : {p.first[c], p.second[c]}) {
            if (to < 0) continue;
            for (ULONG f = 0; f < frames; ++f) mix[size_t(f) * sinkCh + unsigned(to)] += in[size_t(f) * ch + c];
        }
    }
}

// What the converter holds of the stream's data, converted to the data's
// end (not the silence it was fed after it, when the data ran out) and
// appended to out, interleaved by the converter's channels.
void ConvertRest(Stream& s, std::vector<int32_t>* out)
{
    if (s.Capture() || !s.Converter.Ready() || !s.ConverterFed) return;
    const unsigned ch = s.ConverterChannels;
    std::vector<float> piece(size_t(kDrainPiece) * ch);
    const ULONGLONG end = DataOut(s);
    for (int round = 0; round < 64 && s.ConverterOut < end; ++round) {
        const ULONGLONG before = s.ConverterOut;
        ULONG made = Convert(s, ch, piece.data(), kDrainPiece, s.Pending.empty());
        if (made == 0 && s.Pending.empty()) break;
        made = ULONG(std::min<ULONGLONG>(made, end - before));
        const size_t at = out->size();
        out->resize(at + size_t(made) * ch);
        ToSamples(piece.data(), size_t(made) * ch, out->data() + at);
    }
}

void CardImpl::Drain(Stream& s)
{
    std::vector<int32_t> rest;
    rest.swap(s.OldRate);
    ConvertRest(s, &rest);
    ClearConverter(s);
    const unsigned ch = s.Channels(), sinkCh = description_.SinkChannels;
    const ULONG frames = ULONG(rest.size() / ch);
    if (frames == 0) return;
    if (drain_.size() < size_t(frames) * sinkCh) drain_.resize(size_t(frames) * sinkCh, 0);
    Gains gains;
    const bool routed = ReadGains(unsigned(&s - streams_), &gains);
    Accumulate(Place(s), routed ? &gains : nullptr, ch, rest.data(), frames, drain_.data());
}

void CardImpl::PlaySink(const int32_t* mix, ULONG frames, ULONG sounded)
{
    account_.SinkFrames += frames;
    if (sounded != 0) {
        const std::vector<int16_t> silence(size_t(std::min<ULONGLONG>(sinkSilence_, kDrainPiece)) *
                                           description_.SinkChannels);
        for (; sinkSilence_ != 0; sinkSilence_ -= std::min<ULONGLONG>(sinkSilence_, kDrainPiece))
            WriteSinkSamples(silence.data(), ULONG(std::min<ULONGLONG>(sinkSilence_, kDrainPiece)));
        WriteSink(mix, sounded);
    }
    sinkSilence_ += frames - sounded;
}

void CardImpl::WriteSink(const int32_t* mix, ULONG frames)
{
    const size_t count = size_t(frames) * description_.SinkChannels;
    std::vector<int16_t>& out = scratch_.Sink;
    out.resize(count);
    Saturate(mix, count, out.data());
    WriteSinkSamples(out.data(), frames);
}

// Every write is checked: the first that fails (a full disk, a file size
// limit) is kept in the account, and the card writes nothing more, so that
// no later frame lands after a hole; the header then claims every frame
// the sink should hold, so that the file shows it was cut.
void CardImpl::WriteSinkSamples(const int16_t* samples, ULONG frames)
{
    sinkHeld_ += frames;
    if (account_.SinkError != 0) return;
    errno = 0;
    if (sf_writef_short(sink_, samples, frames) != sf_count_t(frames)) account_.SinkError = errno != 0 ? errno : EIO;
}

// The RIFF and data chunk sizes of a WAV file set for `bytes` of data, in
// place (the file is not made longer). False when they cannot be.
bool ClaimWavData(const std::string& path, ULONGLONG bytes)
{
    // The large-file call: a long play's sink passes 2 GiB in this 32-bit
    // process (its header lies at the start).
    std::FILE* f = fopen64(path.c_str(), "r+b");
    if (f == nullptr) return false;
    auto le32 = [](const uint8_t* p) { return ULONG(p[0] | p[1] << 8 | p[2] << 16 | ULONG(p[3]) << 24); };
    auto put = [f](long at, ULONGLONG value) {
        const ULONG v = ULONG(std::min<ULONGLONG>(value, 0xFFFFFFFF));
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        return std::fseek(f, at, SEEK_SET) == 0 && std::fwrite(b, 1, 4, f) == 4;
    };
    uint8_t chunk[12];
    bool ok = std::fread(chunk, 1, 12, f) == 12 && std::memcmp(chunk, "RIFF", 4) == 0;
    long at = 12;
    while (ok && std::fseek(f, at, SEEK_SET) == 0 && std::fread(chunk, 1, 8, f) == 8) {
        if (std::memcmp(chunk, "data", 4) == 0) {
            ok = put(at + 4, bytes) && put(4, ULONGLONG(at) + 8 + bytes - 8);
            return std::fclose(f) == 0 && ok;
        }
        at += 8 + long(le32(chunk + 4)) + long(le32(chunk + 4) & 1);
    }
    std::fclose(f);
    return false;
}

void CardImpl::CloseSink()
{
    if (sink_ == nullptr) return;
    if (sf_close(sink_) != 0 && account_.SinkError == 0) account_.SinkError = EIO;
    sink_ = nullptr;
    if (account_.SinkError != 0)
        ClaimWavData(description_.Sink, sinkHeld_ * description_.SinkChannels * sizeof(int16_t));
}

ULONG CardImpl::MixStream(unsigned n, Stream& s, int32_t* mix, ULONG frames)
{
    const unsigned ch = s.Channels();
    Gains gains;
    const bool routed = ReadGains(n, &gains);
    // What the stream's old rate left in the converter plays first.
    const ULONG held = ULONG(std::min<size_t>(frames, s.OldRate.size() / ch));
    if (held != 0) {
        Accumulate(Place(s), routed ? &gains : nullptr, ch, s.OldRate.data(), held, mix);
        s.OldRate.erase(s.OldRate.begin(), s.OldRate.begin() + ptrdiff_t(size_t(held) * ch));
        mix += size_t(held) * description_.SinkChannels;
        frames -= held;
    }
    std::vector<int32_t>& buffer = scratch_.Stream;
    buffer.assign(size_t(frames) * ch, 0);
    ULONG got, played;  // frames made; those of them the stream's data gave
    if (s.Rate() == TVC_RATE) {
        got = played = FetchPlayback(n, s, buffer.data(), frames);
    } else {
        // The card's converter, fed from DMA as it needs: no more than the
        // period's frames need, so that the stream's position leads its
        // sound by no more than the converter's look-ahead.
        if (!HasConverter(s, ch)) return held;
        std::vector<float>& out = scratch_.ConverterOut;
        out.assign(size_t(frames) * ch, 0.0f);
        const ULONGLONG before = s.ConverterOut;
        const size_t need = s.Converter.Needs(frames), have = s.Pending.size() / ch;
        bool dry = false;
        if (have < need) {
            const ULONG wanted = ULONG(need - have);
            std::vector<int32_t>& raw = scratch_.ConverterIn;
            raw.assign(size_t(wanted) * ch, 0);
            const ULONG fetched = FetchPlayback(n, s, raw.data(), wanted);
            AppendPending(s, raw.data(), size_t(fetched) * ch);
            dry = fetched < wanted;
            if (fetched != 0) {
                s.ConverterFed = true;
                s.DataEnd = s.ConverterIn + s.Pending.size() / ch;
            }
        }
        got = Convert(s, ch, out.data(), frames);
        if (dry && got < frames && s.ConverterFed && s.Pending.empty()) {
            // The data ran out: the card plays silence for what it lacks.
            // The silence goes through the converter as well, so that what
            // it held back of the data comes out first, in time, and later
            // data follows the silence.
            s.Pending.assign(s.Converter.Needs(frames - got) * ch, 0);
            got += Convert(s, ch, out.data() + size_t(got) * ch, frames - got);
            s.Pending.clear();
        }
        // Of what it gave, the frames up to the data's end are the data's;
        // after them the card plays silence, as the converter ends its
        // output at a stop (not its filter's ringing past the end).
        const ULONGLONG end = DataOut(s);
        played = ULONG(std::min<ULONGLONG>(got, end > before ? end - before : 0));
        std::fill(out.begin() + ptrdiff_t(played * ch), out.begin() + ptrdiff_t(got * ch), 0.0f);
        // All of the data out: nothing is left to play at a stop.
        if (s.ConverterOut >= end) s.ConverterFed = false;
        ToSamples(out.data(), size_t(got) * ch, buffer.data());
    }
    Accumulate(Place(s), routed ? &gains : nullptr, ch, buffer.data(), got, mix);
    if (played < frames && s.Running()) {
        if (account_.FirstUnderrunSinkFrame < 0)
            account_.FirstUnderrunSinkFrame = int64_t(account_.SinkFrames + held + played);
        account_.UnderrunFrames += frames - played;
    }
    return held + played;
}

void CardImpl::CaptureStream(unsigned n, Stream& s, ULONG frames, const int16_t* input)
{
    const unsigned ch = s.Channels(), bytes = s.SampleBytes();
    // The card's converter takes the input pair from 48 kHz to the
    // stream's rate, as for playback.
    std::vector<int16_t>& converted = scratch_.Converted;
    converted.clear();
    if (s.Rate() != TVC_RATE) {
        if (!HasConverter(s, 2)) return;
        AppendPending(s, input, size_t(frames) * 2);
        const double ratio = double(s.Rate()) / TVC_RATE;
        const ULONG room = ULONG(std::ceil(frames * ratio)) + 16;
        std::vector<float>& out = scratch_.ConverterOut;
        out.assign(size_t(room) * 2, 0.0f);
        frames = Convert(s, 2, out.data(), room);
        converted.resize(size_t(frames) * 2);
        for (size_t i = 0; i < converted.size(); ++i) converted[i] = int16_t(ToSample(out[i]));
        input = converted.data();
    }
    std::vector<uint8_t>& raw = scratch_.Captured;
    raw.resize(size_t(frames) * s.FrameBytes());
    // A stream's mask picks the input channels it records (bit 0 the left,
    // bit 1 the right), in order; without one it takes them in turn, as
    // the S/PDIF input's pair always is.
    const unsigned mask = TVC_DIGITAL_CAPTURE(s.Mask(), ch) ? 0 : s.Mask();
    unsigned pick[8];
    for (unsigned c = 0, bit = 0; c < ch; ++c) {
        while (bit < 2 && !(mask & (1u << bit))) ++bit;
        pick[c] = mask != 0 && bit < 2 ? bit++ : (c & 1);
    }
    uint8_t* to = raw.data();
    for (ULONG f = 0; f < frames; ++f)
        for (unsigned c = 0; c < ch; ++c) {
            const int16_t v = input[size_t(f) * 2 + pick[c]];
            if (bytes == 1) {
                *to++ = uint8_t((v >> 8) + 128);
            } else {
                *to++ = uint8_t(v & 0xFF);
                *to++ = uint8_t((uint16_t(v) >> 8) & 0xFF);
            }
        }
    // Frames may straddle descriptors; what finds no descriptor is lost.
    size_t done = 0;
    while (done < raw.size() && s.Running()) {
        TVC_DESC* d;
        uint8_t* data;
        if (!NextDescriptor(n, s, &d, &data)) break;
        ULONG put = ULONG(std::min<size_t>(d->Length - s.Offset, raw.size() - done));
        std::memcpy(data + s.Offset, raw.data() + done, put);
        done += put;
        s.Offset += put;
        if (s.Offset >= d->Length) CompleteDescriptor(n, s, d);
    }
    ULONG framesDone = ULONG(done / s.FrameBytes());
    if (auto* pos = static_cast<ULONG*>(PageAddress(TVC_PAGE_POSITION(n), sizeof(ULONG)))) *pos += framesDone;
    if (framesDone < frames && s.Running()) {
        account_.UnderrunFrames += frames - framesDone;
        // What the S/PDIF input received and no buffer took is lost.
        if (TVC_DIGITAL_CAPTURE(s.Mask(), ch)) account_.SpdifDroppedFrames += frames - framesDone;
    }
}

void CardImpl::Raise(ULONG bits)
{
    isr_ |= bits;
    ++account_.Interrupts;
}

void CardImpl::UpdateLine()
{
    // The line follows the status; one lock orders the changes so that the
    // last one the HAL sees is the current one.
    std::lock_guard<std::recursive_mutex> guard(lineLock_);
    bool asserted = held_ || ((ctrl_ & TVC_CTRL_IRQ) && isr_ != 0);
    TvHalSetInterruptLine(irq_, source_, asserted ? TRUE : FALSE);
}

void CardImpl::WriteMidi(uint8_t byte)
{
    ++account_.MidiOutBytes;
    if (description_.MidiOut.empty()) return;
    // Real-time bytes are events of their own and do not end a message.
    if (byte >= 0xF8) {
        midiEvents_.push_back({frames_, {byte}});
        return;
    }
    if (byte & 0x80) {
        if (midiSysex_ && byte == 0xF7) {
            midiEvents_.back().second.push_back(byte);
            midiSysex_ = false;
            midiOpen_ = false;
            return;
        }
        midiEvents_.push_back({frames_, {byte}});
        midiSysex_ = byte == 0xF0;
        midiOpen_ = true;
        return;
    }
    if (!midiOpen_ || midiEvents_.empty()) return;  // a data byte without status is dropped
    auto& event = midiEvents_.back().second;
    uint8_t status = event[0];
    size_t need = midiSysex_                                                                               ? SIZE_MAX
                  : (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 || status == 0xF1 || status == 0xF3 ? 2
                  : status == 0xF6                                                                         ? 1
                                                                                                           : 3;
    if (event.size() >= need) {
        // Running status: a new event with the same status.
        midiEvents_.push_back({frames_, {status, byte}});
        return;
    }
    event.push_back(byte);
}

void PutVarLen(std::vector<uint8_t>& out, uint32_t value)
{
    uint8_t bytes[5];
    int n = 0;
    do {
        bytes[n++] = value & 0x7F;
        value >>= 7;
    } while (value != 0);
    while (n-- > 0) out.push_back(uint8_t(bytes[n] | (n > 0 ? 0x80 : 0)));
}

void CardImpl::WriteMidiFile()
{
    if (description_.MidiOut.empty() || midiEvents_.empty()) return;
    // One track, 960 ticks a second (division 480 at the default 120 bpm).
    std::vector<uint8_t> track;
    uint64_t last = 0;
    for (const auto& [frame, bytes] : midiEvents_) {
        bool complete = true;
        uint8_t status = bytes[0];
        if (status == 0xF0)
            complete = bytes.back() == 0xF7;
        else if (status < 0xF0)
            complete = bytes.size() == (((status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0) ? 2u : 3u);
        else if (status == 0xF1 || status == 0xF3)
            complete = bytes.size() == 2;
        else if (status == 0xF2)
            complete = bytes.size() == 3;
        if (!complete || (status >= 0xF1 && status != 0xF0 && status < 0xF8)) continue;  // not storable
        uint64_t tick = frame * 960 / TVC_RATE;
        PutVarLen(track, uint32_t(tick - last));
        last = tick;
        if (status == 0xF0) {
            track.push_back(0xF0);
            PutVarLen(track, uint32_t(bytes.size() - 1));
            track.insert(track.end(), bytes.begin() + 1, bytes.end());
        } else if (status >= 0xF8) {
            // Real-time bytes have no place in a file; keep them as escapes.
            track.push_back(0xF7);
            PutVarLen(track, 1);
            track.push_back(status);
        } else {
            track.insert(track.end(), bytes.begin(), bytes.end());
        }
    }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    errno = 0;
    FILE* f = std::fopen(description_.MidiOut.c_str(), "wb");
    const uint8_t header[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
    uint32_t size = uint32_t(track.size());
    const uint8_t length[] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
    // Every write checked; a cut file keeps its track's full length, so
    // that its readers find it cut.
    bool ok = f != nullptr && std::fwrite(header, 1, sizeof(header), f) == sizeof(header) &&
              std::fwrite(length, 1, 4, f) == 4 && std::fwrite(track.data(), 1, track.size(), f) == track.size();
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
    if (!ok && account_.MidiOutError == 0) account_.MidiOutError = errno != 0 ? errno : EIO;
}

// Why `name`, taken below `folder`, does not name a file inside it ("" when
// it does): a relative path without a ".." part that stays inside once the
// links along it that exist are followed, and is not the folder itself.
// The card writes its sink and MIDI file there as it plays: a name that
// led out wrote over whatever it named (another machine's state).
std::string NotInsideFolder(const std::string& folder, const std::string& name)
{
    namespace fs = std::filesystem;
    const std::string outside =
        "names a file outside the machine's output folder (an absolute path, a '..' or a link that leads out)";
    const fs::path given(name);
    if (given.is_absolute()) return outside;
    for (const fs::path& part : given)
        if (part == "..") return outside;
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec) return outside;
    const fs::path file = fs::weakly_canonical(base / given, ec);
    if (ec) return outside;
    const auto rel = file.lexically_relative(base);
    if (rel == ".") return "names the machine's output folder itself, not a file in it";
    return !rel.empty() && *rel.begin() != ".." ? "" : outside;
}

}  // namespace

bool ParseDescription(const std::string& text, const std::string& baseDir, CardDescription* out, std::string* error)
{
    CardDescription d;
    size_t pos = 0;
    unsigned lineNo = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        line = Trim(line);
        if (line.empty()) continue;
        size_t eq = line.find('=');
        auto fail = [&](const char* what) {
            *error = "line " + std::to_string(lineNo) + ": " + what;
            return false;
        };
        if (eq == std::string::npos) return fail("expected key = value");
        std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        unsigned number = 0;
        if (key == "sink" || key == "source" || key == "midi_out") {
            std::string& file = key == "sink" ? d.Sink : key == "source" ? d.Source : d.MidiOut;
            file = value.empty() ? value : baseDir + "/" + value;
            const std::string why = value.empty() ? "" : NotInsideFolder(baseDir, value);
            if (!why.empty()) {
                *error = "line " + std::to_string(lineNo) + ": " + key + " = " + value + " " + why +
                         "; give a name inside it, such as card-sink.wav";
                return false;
            }
        } else if (key == "midi_in") {
            size_t p = 0;
            while (p < value.size()) {
                size_t q = value.find(' ', p);
                if (q == std::string::npos) q = value.size();
                std::string byte = value.substr(p, q - p);
                p = q + 1;
                if (byte.empty()) continue;
                char* e = nullptr;
                unsigned long b = std::strtoul(byte.c_str(), &e, 16);
                if (*e != 0 || b > 0xFF) return fail("midi_in takes hexadecimal bytes");
                d.MidiIn.push_back(uint8_t(b));
            }
        } else if (key == "channels") {
            if (!ParseUnsigned(value, &number) || (number != 2 && number != 6)) return fail("channels is 2 or 6");
            d.SinkChannels = number;
        } else if (key == "period") {
            if (!ParseUnsigned(value, &number) || number < 48 || number > 48000)
                return fail("period is 48 to 48000 frames");
            d.PeriodFrames = number;
        } else if (key == "wave3d" || key == "wave_port") {
            const bool wave3d = key == "wave3d";
            const char* on = wave3d ? "on" : "cyclic";
            const char* off = wave3d ? "off" : "pci";
            const unsigned bit = wave3d ? TVC_OPTION_WAVE3D : TVC_OPTION_WAVE_CYCLIC;
            if (value != on && value != off) return fail(wave3d ? "wave3d is on or off" : "wave_port is pci or cyclic");
            d.Options = value == on ? d.Options | bit : d.Options & ~bit;
        } else if (key == "line") {
            // name, strip type, source|dest, channels
            std::vector<std::string> f;
            size_t p = 0;
            while (true) {
                size_t q = value.find(',', p);
                f.push_back(Trim(value.substr(p, q == std::string::npos ? std::string::npos : q - p)));
                if (q == std::string::npos) break;
                p = q + 1;
            }
            CardDescription::MixerLine l;
            if (f.size() != 4 || f[0].empty() || !ParseUnsigned(f[1], &l.StripType) || l.StripType < 1 ||
                l.StripType > 27 || (f[2] != "source" && f[2] != "dest") || !ParseUnsigned(f[3], &l.Channels) ||
                l.Channels < 1 || l.Channels > 8)
                return fail("line = name, strip type 1-27, source|dest, channels 1-8");
            l.Name = f[0];
            l.Source = f[2] == "source";
            d.MixerLines.push_back(l);
        } else {
            return fail("unknown key");
        }
    }
    *out = d;
    return true;
}

Card* Card::Create(const CardDescription& description, ULONG bus, ULONG slot, NTSTATUS* status)
{
    auto* card = new CardImpl(description);
    NTSTATUS s = card->Start(bus, slot);
    if (status != nullptr) *status = s;
    if (!NT_SUCCESS(s)) {
        delete card;
        return nullptr;
    }
    return card;
}

void Card::Destroy(Card* card)
{
    if (card == g_default) g_default = nullptr;
    delete card;
}

Card* Card::Default() { return g_default; }
void Card::SetDefault(Card* card) { g_default = card; }

Account Card::GetAccount() const { return static_cast<const CardImpl*>(this)->GetAccountImpl(); }
ULONG Card::BasePort() const { return static_cast<const CardImpl*>(this)->base_; }
ULONG Card::Irq() const { return static_cast<const CardImpl*>(this)->irq_; }
const CardDescription& Card::Description() const { return static_cast<const CardImpl*>(this)->description_; }

void Card::Flush()
{
    auto* c = static_cast<CardImpl*>(this);
    std::lock_guard<std::mutex> guard(c->lock_);
    if (c->sink_ != nullptr) sf_write_sync(c->sink_);
    c->WriteMidiFile();
}

void Card::InjectDmaFault(ULONG stream, ULONG nth)
{
    auto* c = static_cast<CardImpl*>(this);
    std::lock_guard<std::mutex> guard(c->lock_);
    if (stream < TVC_STREAMS) c->streams_[stream].FaultIn = nth;
}

void Card::HoldLine(bool held)
{
    auto* c = static_cast<CardImpl*>(this);
    c->held_ = held;
    c->UpdateLine();
}

void Card::DropPeriods(ULONG count)
{
    auto* c = static_cast<CardImpl*>(this);
    std::lock_guard<std::mutex> guard(c->lock_);
    c->dropPeriods_ += count;
}

void Card::SetMidiOutHook(MidiOutHook hook, void* context)
{
    auto* c = static_cast<CardImpl*>(this);
    std::lock_guard<std::mutex> guard(c->lock_);
    c->midiOutHook_ = hook;
    c->midiOutContext_ = context;
}

void Card::ReceiveMidi(const uint8_t* bytes, size_t count)
{
    auto* c = static_cast<CardImpl*>(this);
    std::lock_guard<std::mutex> guard(c->lock_);
    c->midiIn_.insert(c->midiIn_.end(), bytes, bytes + count);
}

bool Card::ConnectSpdifInput(const std::string& file, uint32_t channelStatus)
{
    auto* c = static_cast<CardImpl*>(this);
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return false;
    {
        std::lock_guard<std::mutex> guard(c->lock_);
        c->PlugSpdif(f, channelStatus);
        ++c->account_.SpdifStatusChanges;
        c->Raise(TVC_ISR_SPDIF);
    }
    c->UpdateLine();
    return true;
}

void Card::DisconnectSpdifInput()
{
    auto* c = static_cast<CardImpl*>(this);
    {
        std::lock_guard<std::mutex> guard(c->lock_);
        const bool locked = c->spdifLocked_;
        c->PlugSpdif(nullptr, 0);
        if (!locked) return;
        ++c->account_.SpdifStatusChanges;
        c->Raise(TVC_ISR_SPDIF);
    }
    c->UpdateLine();
}

std::vector<Card::LineState> Card::MixerState() const
{
    auto* c = static_cast<const CardImpl*>(this);
    std::lock_guard<std::mutex> guard(c->lock_);
    return c->lines_;
}

}  // namespace tvcard
