// The ports' test adapter for the request translator's tests: a driver
// whose DriverEntry goes through the port-class routines, found by the
// plug-and-play emulation on the software card's PCI function, with the
// test-double miniports behind its subdevices:
//   "Wave"     scatter/gather wave port, miniport driving the card's DMA
//   "Topology" topology port over a small mixer
//   "MIDI"     MIDI port, external-port technology, reading and writing
//              the card's MIDI register
//   "Synth"    MIDI port, software-synthesizer technology, render only
//   "Odd"      MIDI port, a technology of nobody's
//   "Cyclic"   cyclic wave port
//   "Idle"     a subdevice without a port
// The driver loads once per test program; each test gets its own card (its
// sink, source and MIDI files) on the same function, and runs the manual
// clock, which Pump moves while a user-mode program waits.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "card_slot.h"
#include "cardmodel.h"
#include "cardregs.h"
#include "hal.h"
#include "port_doubles.h"
#include "resources_fixture.h"
#include "usermode.h"
#include "xlat.h"

namespace xlattest {

using pctest::Double;

// ---- The card as the miniports see it ------------------------------------------

struct CardLink {
    ULONG Base = 0;        // I/O base of the card's registers, 0 without a card
    BYTE* Page = nullptr;  // the card page (common buffer)
};
inline CardLink gCard;

inline void CardWrite(ULONG reg, ULONG value)
{
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR(gCard.Base + reg)), value);
}

// One wave stream run on card stream Index: every mapping the port gives
// becomes one descriptor of the card's ring, and each descriptor the card
// finished is released in order, on the adapter's 10 ms tick. Its position
// is the bytes of the descriptors finished since the stream last stopped.
class CardWaveStream : public Double<IMiniportWavePciStream> {
public:
    CardWaveStream(IPortWavePciStream* portStream, bool capture, const WAVEFORMATEX& format, IDmaChannel* channel)
        : PortStream(portStream),
          Capture(capture),
          Format(format),
          Channel(channel),
          Index(capture ? 1 : 0)
    {}

    NTSTATUS STDMETHODCALLTYPE SetFormat(KSDATAFORMAT*) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE state) override;
    NTSTATUS STDMETHODCALLTYPE GetPosition(ULONGLONG* p) override
    {
        *p = Played.load();
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE NormalizePhysicalPosition(LONGLONG*) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE GetAllocatorFraming(PVOID) override { return STATUS_SUCCESS; }
    // The card stopped at the stop before the port revokes anything.
    NTSTATUS STDMETHODCALLTYPE RevokeMappings(PVOID, PVOID, PULONG count) override
    {
        *count = 1;
        return STATUS_SUCCESS;
    }
    void STDMETHODCALLTYPE MappingAvailable() override {}
    void STDMETHODCALLTYPE Service() override {}

    // On the tick, with the adapter's lock held.
    void Tick();

    IPortWavePciStream* PortStream;
    bool Capture;
    WAVEFORMATEX Format;
    IDmaChannel* Channel;
    unsigned Index;
    bool Running = false, Started = false;
    KSSTATE State = KSSTATE_STOP;  // the last state the port set
    std::deque<PVOID> Inflight;
    ULONG Head = 0, Tail = 0, NextTag = 1;
    std::atomic<ULONG> Played{0};

protected:
    ~CardWaveStream() override;

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown}; }
};

// The adapter's timer: serves the card's streams and asks the MIDI
// stream's service group to read input.
struct Tick {
    KSPIN_LOCK Lock = 0;
    KTIMER Timer;
    KDPC Dpc;
    CardWaveStream* Streams[2] = {};
    IServiceGroup* MidiGroup = nullptr;
};
inline Tick gTick;

inline VOID NTAPI TickDpc(PKDPC, PVOID, PVOID, PVOID)
{
    KeAcquireSpinLockAtDpcLevel(&gTick.Lock);
    for (CardWaveStream* s : gTick.Streams)
        if (s != nullptr && s->Running && gCard.Base != 0) s->Tick();
    KeReleaseSpinLockFromDpcLevel(&gTick.Lock);
    // The MIDI stream reads what the card received at its next deferred call.
    if (gTick.MidiGroup != nullptr && gCard.Base != 0) gTick.MidiGroup->RequestDelayedService(0);
}

inline void CardWaveStream::Tick()
{
    auto* ring = reinterpret_cast<TVC_DESC*>(gCard.Page + TVC_PAGE_RING(Index));
    while (!Inflight.empty() && (ring[Head % TVC_RING_ENTRIES].Status & (TVC_DESC_DONE | TVC_DESC_FAULT)) != 0) {
        EXPECT_EQ(ring[Head % TVC_RING_ENTRIES].Status & TVC_DESC_FAULT, 0u);
        PVOID tag = Inflight.front();
        Inflight.pop_front();
        Played += ring[Head % TVC_RING_ENTRIES].Length;
        ++Head;
        PortStream->ReleaseMapping(tag);
    }
    PHYSICAL_ADDRESS bus;
    PVOID va;
    ULONG bytes = 0, flags = 0;
    while (Inflight.size() < TVC_RING_ENTRIES) {
        PVOID tag = reinterpret_cast<PVOID>(ULONG_PTR(NextTag));
        if (!NT_SUCCESS(PortStream->GetMapping(tag, &bus, &va, &bytes, &flags))) break;
        ++NextTag;
        ring[Tail % TVC_RING_ENTRIES] = {bus.LowPart, bytes, TVC_DESC_IOC, 0};
        Inflight.push_back(tag);
        ++Tail;
    }
    CardWrite(TVC_REG_SPTR(Index), Tail & 0xFFFF);
    if (!Started && !Inflight.empty()) {
        Started = true;
        CardWrite(TVC_REG_SCTL(Index), TVC_SCTL_RUN | (Capture ? TVC_SCTL_CAPTURE : 0) |
                                           (Format.wBitsPerSample == 8 ? TVC_SCTL_8BIT : 0) |
                                           (ULONG(Format.nChannels - 1) << TVC_SCTL_CHANNELS_SHIFT) |
                                           (Format.nSamplesPerSec << TVC_SCTL_RATE_SHIFT));
    }
}

inline NTSTATUS CardWaveStream::SetState(KSSTATE state)
{
    KIRQL irql;
    KeAcquireSpinLock(&gTick.Lock, &irql);
    State = state;
    if (state == KSSTATE_RUN) {
        Running = true;
    } else if (state == KSSTATE_STOP) {
        // The card lets go of the ring before the port takes the pages back.
        if (Started && gCard.Base != 0) CardWrite(TVC_REG_SCTL(Index), 0);
        Running = Started = false;
        Inflight.clear();
        Head = Tail = 0;
        Played = 0;
    }
    KeReleaseSpinLock(&gTick.Lock, irql);
    return STATUS_SUCCESS;
}

inline CardWaveStream::~CardWaveStream()
{
    KIRQL irql;
    KeAcquireSpinLock(&gTick.Lock, &irql);
    if (gTick.Streams[Index] == this) gTick.Streams[Index] = nullptr;
    KeReleaseSpinLock(&gTick.Lock, irql);
    Channel->Release();
}

class CardWaveMiniport : public Double<IMiniportWavePci> {
public:
    NTSTATUS STDMETHODCALLTYPE GetDescription(const PCFILTER_DESCRIPTOR** d) override
    {
        *d = &pctest::kWaveFilter;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE Init(IUnknown*, IResourceList*, IPortWavePci*, IServiceGroup** group) override
    {
        *group = nullptr;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE NewStream(IMiniportWavePciStream** out, IUnknown*, POOL_TYPE, IPortWavePciStream* ps,
                                         ULONG, BOOLEAN capture, KSDATAFORMAT* f, IDmaChannel** dma,
                                         IServiceGroup** group) override
    {
        *group = nullptr;
        const unsigned index = capture ? 1 : 0;
        if (gTick.Streams[index] != nullptr) return STATUS_INSUFFICIENT_RESOURCES;  // one per direction
        if (!NT_SUCCESS(PcNewDmaChannel(dma, nullptr, NonPagedPool, nullptr, TRUE, TRUE, FALSE, FALSE, Width32Bits,
                                        Compatible, 0x40000, 0)))
            return STATUS_INSUFFICIENT_RESOURCES;
        WAVEFORMATEX format;
        std::memcpy(&format, reinterpret_cast<KSDATAFORMAT_WAVEFORMATEX_ROOM*>(f)->WaveFormat, sizeof format);
        auto* stream = new CardWaveStream(ps, capture != FALSE, format, *dma);
        KIRQL irql;
        KeAcquireSpinLock(&gTick.Lock, &irql);
        gTick.Streams[index] = stream;
        KeReleaseSpinLock(&gTick.Lock, irql);
        *out = stream;  // the stream's one reference is the port's
        return STATUS_SUCCESS;
    }
    void STDMETHODCALLTYPE Service() override {}

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IMiniportWavePci}; }
};

// A MIDI miniport of the adapter with its filter descriptor; its streams
// read and write the card's MIDI register.
inline pctest::MidiMiniportDouble* NewMidiMiniport(const PCFILTER_DESCRIPTOR* descriptor)
{
    auto* midi = new pctest::MidiMiniportDouble;
    midi->descriptor = descriptor;
    return midi;
}

class CyclicMiniport : public Double<IMiniportWaveCyclic> {
public:
    NTSTATUS STDMETHODCALLTYPE GetDescription(const PCFILTER_DESCRIPTOR** d) override
    {
        *d = &pctest::kWaveFilter;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE Init(IUnknown*, IResourceList*, IPortWaveCyclic*) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE NewStream(IMiniportWaveCyclicStream**, IUnknown*, POOL_TYPE, ULONG, BOOLEAN,
                                         KSDATAFORMAT*, IDmaChannel**, IServiceGroup**) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IMiniportWaveCyclic}; }
};

// A port that answers a port kind's id but lacks the face its filter needs
// (IID_IPortExt, IID_IPortTopologyExt): opening it must fail cleanly.
class PortHusk : public pctest::UnusedPortMethods<IPort> {
public:
    explicit PortHusk(const GUID* kind) : Kind(kind) {}

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IPort, Kind}; }
    const GUID* Kind;
};

// ---- Descriptors -----------------------------------------------------------------------

#define XLAT_MUSIC_RANGE(name, technology, channels, notes, mask)                                        \
    inline const KSDATARANGE_MUSIC name = {{sizeof(KSDATARANGE_MUSIC), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, \
                                            KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SUBTYPE_PCM},         \
                                           technology,                                                   \
                                           channels,                                                     \
                                           notes,                                                        \
                                           mask};                                                        \
    inline const PKSDATARANGE name##List[] = {const_cast<PKSDATARANGE>(&name.DataRange)}
XLAT_MUSIC_RANGE(kPortRange, KSMUSIC_TECHNOLOGY_PORT, 0, 0, 0xFFFF);
XLAT_MUSIC_RANGE(kSynthRange, KSMUSIC_TECHNOLOGY_SWSYNTH, 32, 128, 0xFFFF);
XLAT_MUSIC_RANGE(kOddRange, KSDATAFORMAT_SUBTYPE_PCM, 4, 16, 0x000F);
XLAT_MUSIC_RANGE(kWavetableRange, KSMUSIC_TECHNOLOGY_WAVETABLE, 64, 256, 0xFFFF);

#define XLAT_PIN(flow, communication, ranges)                                                              \
    {                                                                                                      \
        0, 0, 0, nullptr,                                                                                  \
        {                                                                                                  \
            0, nullptr, 0, nullptr, 1, ranges, flow, communication, &KSCATEGORY_AUDIO, nullptr, 0, nullptr \
        }                                                                                                  \
    }
// A bridge pin first: only sink pins count.
inline const PCPIN_DESCRIPTOR kPortPins[] = {
    XLAT_PIN(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BRIDGE, kSynthRangeList),
    XLAT_PIN(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, kPortRangeList),
    XLAT_PIN(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, kPortRangeList),
};
inline const PCPIN_DESCRIPTOR kSynthPins[] = {XLAT_PIN(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, kSynthRangeList)};
inline const PCPIN_DESCRIPTOR kWavetablePins[] = {
    XLAT_PIN(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, kWavetableRangeList)};
inline const PCPIN_DESCRIPTOR kOddPins[] = {XLAT_PIN(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, kOddRangeList),
                                            XLAT_PIN(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, kOddRangeList)};
#define XLAT_MIDI_FILTER(name, pins)                                         \
    inline const PCFILTER_DESCRIPTOR name = {0,                              \
                                             nullptr,                        \
                                             sizeof(PCPIN_DESCRIPTOR),       \
                                             sizeof(pins) / sizeof(pins[0]), \
                                             pins,                           \
                                             sizeof(PCNODE_DESCRIPTOR),      \
                                             0,                              \
                                             nullptr,                        \
                                             0,                              \
                                             nullptr,                        \
                                             0,                              \
                                             nullptr}
XLAT_MIDI_FILTER(kPortFilter, kPortPins);
XLAT_MIDI_FILTER(kSynthFilter, kSynthPins);
XLAT_MIDI_FILTER(kOddFilter, kOddPins);
XLAT_MIDI_FILTER(kWavetableFilter, kWavetablePins);

// The mixer: wave out -> sum -> volume -> speakers, and microphone ->
// volume -> wave in. Both volumes keep their levels here, by node.
inline LONG gMixerLevels[3][2] = {};
inline NTSTATUS MixerVolume(PPCPROPERTY_REQUEST r)
{
    const ULONG channel = *static_cast<ULONG*>(r->Instance);
    if (channel > 1) return STATUS_INVALID_PARAMETER;
    LONG* value = static_cast<LONG*>(r->Value);
    if (r->Verb == KSPROPERTY_TYPE_SET)
        gMixerLevels[r->Node % 3][channel] = *value;
    else
        *value = gMixerLevels[r->Node % 3][channel];
    return STATUS_SUCCESS;
}
inline const PCPROPERTY_ITEM kMixerVolumeItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, MixerVolume}};
inline const PCAUTOMATION_TABLE kMixerVolumeTable = {
    sizeof(PCPROPERTY_ITEM), 1, kMixerVolumeItems, 0, 0, nullptr, 0, 0, nullptr, 0};
inline const PCPIN_DESCRIPTOR kMixerPins[] = {
    PCTEST_TOPOLOGY_PIN(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER),    // 0 speakers
    PCTEST_TOPOLOGY_PIN(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO),      // 1 wave in
    PCTEST_TOPOLOGY_PIN(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO),       // 2 wave out
    PCTEST_TOPOLOGY_PIN(KSPIN_DATAFLOW_IN, &KSNODETYPE_MICROPHONE),  // 3 microphone
};
// Master volume (0) after the wave's sum (1); the microphone's volume (2)
// feeds the wave-in pin.
inline const PCNODE_DESCRIPTOR kMixerNodes[] = {{0, &kMixerVolumeTable, &KSNODETYPE_VOLUME, nullptr},
                                                {0, nullptr, &KSNODETYPE_SUM, nullptr},
                                                {0, &kMixerVolumeTable, &KSNODETYPE_VOLUME, nullptr}};
inline const PCCONNECTION_DESCRIPTOR kMixerWires[] = {{PCFILTER_NODE, 2, 1, 1},
                                                      {1, 0, 0, 1},
                                                      {0, 0, PCFILTER_NODE, 0},
                                                      {PCFILTER_NODE, 3, 2, 1},
                                                      {2, 0, PCFILTER_NODE, 1}};
inline const PCFILTER_DESCRIPTOR kMixerFilter = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), 4, kMixerPins, sizeof(PCNODE_DESCRIPTOR), 3, kMixerNodes, 5, kMixerWires,
    0, nullptr};
// The same pins without a node: a mixer with no destination.
inline const PCFILTER_DESCRIPTOR kBareMixerFilter = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), 4, kMixerPins, sizeof(PCNODE_DESCRIPTOR), 0, nullptr, 0, nullptr, 0, nullptr};

// ---- The adapter -------------------------------------------------------------------------

struct Subdevice {
    const char16_t* Name;
    const GUID* PortClass;
    IUnknown* Miniport;
    const char16_t* FriendlyName;  // null: none in the registry
    IPort* Port = nullptr;         // registered as it is when PortClass is null
};

struct Adapter {
    PDEVICE_OBJECT Fdo = nullptr;
    pctest::MidiMiniportDouble* Midi = nullptr;  // the "MIDI" subdevice's
    tvcard::Card* Card = nullptr;
    std::vector<Subdevice> Subdevices;
    std::vector<IPort*> Ports;
};
inline Adapter gAdapter;

inline NTSTATUS NTAPI StartAdapter(PDEVICE_OBJECT fdo, PIRP irp, IResourceList* resources)
{
    for (Subdevice& s : gAdapter.Subdevices) {
        IPort* port = s.Port;
        if (s.PortClass != nullptr) {
            EXPECT_EQ(PcNewPort(&port, *s.PortClass), STATUS_SUCCESS);
            EXPECT_EQ(port->Init(fdo, irp, s.Miniport, nullptr, resources), STATUS_SUCCESS);
        }
        EXPECT_EQ(PcRegisterSubdevice(fdo, s.Name, port), STATUS_SUCCESS);
        gAdapter.Ports.push_back(port);
    }
    return STATUS_SUCCESS;
}

inline NTSTATUS NTAPI AddAdapter(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    const NTSTATUS status = PcAddAdapterDevice(driver, pdo, StartAdapter, 16, 0);
    gAdapter.Fdo = driver->DeviceObject;
    return status;
}

// The subdevice's "Device Parameters\FriendlyName".
inline void SetFriendlyName(IPort* port, const char16_t* name)
{
    IRegistryKey* key = nullptr;
    ASSERT_EQ(port->NewRegistryKey(&key, nullptr, DeviceInterfaceRegistryKey, KEY_ALL_ACCESS, nullptr, 0, nullptr),
              STATUS_SUCCESS);
    IRegistryKey* parameters = nullptr;
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, u"Device Parameters");
    ASSERT_EQ(key->NewSubKey(&parameters, nullptr, KEY_ALL_ACCESS, &text, 0, nullptr), STATUS_SUCCESS);
    RtlInitUnicodeString(&text, u"FriendlyName");
    ASSERT_EQ(parameters->SetValueKey(&text, REG_SZ, const_cast<char16_t*>(name),
                                      ULONG((std::char_traits<char16_t>::length(name) + 1) * sizeof(WCHAR))),
              STATUS_SUCCESS);
    parameters->Release();
    key->Release();
}

// Loads the driver once: the card's function, the registry it needs, the
// subdevices and their names.
void LoadAdapter();

// The files OutFile named for the running test.
inline std::vector<std::string> gOutFiles;

// Every test: its own card, the manual clock, the pool as it found it.
class XlatTest : public pctest::PoolCheckedTest {
protected:
    void SetUp() override
    {
        LoadAdapter();
        PoolCheckedTest::SetUp();
        blocks_ = TvPoolTotalBlocks();
    }
    void TearDown() override
    {
        CloseCard();
        // Kept for a look when the test failed.
        if (!HasFailure())
            for (const std::string& path : gOutFiles) std::remove(path.c_str());
        gOutFiles.clear();
        EXPECT_EQ(TvIoPendingUserRequests(), 0u) << "requests left pending";
        EXPECT_EQ(TvPoolTotalBlocks(), blocks_) << "pool blocks left behind";
        PoolCheckedTest::TearDown();
    }

    // A card with these files on the adapter's function.
    void OpenCard(const tvcard::CardDescription& d)
    {
        CloseCard();
        pctest::NewCard(d, &card_);
        ASSERT_NE(card_, nullptr);
        DEVICE_DESCRIPTION dma{};
        dma.Master = TRUE;
        dma.Dma32BitAddresses = TRUE;
        dma.InterfaceType = PCIBus;
        dma.MaximumLength = TVC_PAGE_BYTES;
        ULONG registers = 0;
        dmaAdapter_ = HalGetAdapter(&dma, &registers);
        page_ = static_cast<BYTE*>(HalAllocateCommonBuffer(dmaAdapter_, TVC_PAGE_BYTES, &pageBus_, FALSE));
        ASSERT_NE(page_, nullptr);
        std::memset(page_, 0, TVC_PAGE_BYTES);
        KIRQL irql;
        KeAcquireSpinLock(&gTick.Lock, &irql);
        gCard.Base = card_->BasePort();
        gCard.Page = page_;
        KeReleaseSpinLock(&gTick.Lock, irql);
        gAdapter.Midi->cardBase = gCard.Base;
        CardWrite(TVC_REG_PAGE, pageBus_.LowPart);
        CardWrite(TVC_REG_CTRL, TVC_CTRL_RUN);
    }
    // Stops the card and closes its files.
    void CloseCard()
    {
        if (card_ == nullptr) return;
        CardWrite(TVC_REG_CTRL, TVC_CTRL_RESET);
        KIRQL irql;
        KeAcquireSpinLock(&gTick.Lock, &irql);
        gCard = CardLink{};
        KeReleaseSpinLock(&gTick.Lock, irql);
        gAdapter.Midi->cardBase = 0;
        tvcard::Card::Destroy(card_);
        card_ = nullptr;
        HalFreeCommonBuffer(dmaAdapter_, TVC_PAGE_BYTES, pageBus_, page_, FALSE);
        page_ = nullptr;
    }
    tvcard::Account Account() const { return card_->GetAccount(); }

    // Runs `program` in a thread of its own, as a user-mode program, and
    // moves the clock on 10 ms at a time while it waits with `pending`
    // event requests out (or fewer once it has finished).
    template <typename Program>
    void RunProgram(ULONG pending, Program program)
    {
        std::atomic<bool> done{false};
        std::thread user([&] {
            program();
            done = true;
        });
        for (int steps = 0; !done && steps < 20000;) {
            if (TvIoPendingUserRequests() >= pending) {
                TvKeAdvanceClock(100000);
                ++steps;
            } else {
                std::this_thread::yield();
            }
        }
        user.join();
    }

    tvcard::Card* card_ = nullptr;

private:
    PADAPTER_OBJECT dmaAdapter_ = nullptr;
    BYTE* page_ = nullptr;
    PHYSICAL_ADDRESS pageBus_{};
    ULONG blocks_ = 0;
};

// Python's wave module and the card's checks.
inline std::string SourceDir() { return std::getenv("TV_SOURCE_DIR"); }
inline int Python(const std::string& args) { return std::system((std::string(XLAT_PYTHON3) + " " + args).c_str()); }
// A file in the build folder of this program's own: copies of a test
// program that run side by side write files of their own.
inline std::string OutFile(const std::string& name)
{
    gOutFiles.push_back(std::string(std::getenv("TV_BINARY_DIR")) + "/tests/driver/mmexlat/" +
                        std::to_string(getpid()) + "_" + name);
    return gOutFiles.back();
}

}  // namespace xlattest
