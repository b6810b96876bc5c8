// The device model alone, programmed through its registers as a driver
// would: a six-channel sink written as WAVE_FORMAT_EXTENSIBLE, streams
// placed by speaker mask, and channels the sink lacks counted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cardmodel.h"
#include "cardregs.h"
#include "hal.h"
#include "ntkern.h"

namespace {

// A fresh folder of this process's (mkdtemp), removed at its end.
std::string Folder()
{
    static const struct Made {
        Made()
        {
            std::string pattern = (std::filesystem::temp_directory_path() / "card-model-XXXXXX").string();
            if (mkdtemp(pattern.data()) != nullptr) path = pattern;
        }
        ~Made()
        {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(path, ec);
        }
        std::string path;
    } made;
    EXPECT_FALSE(made.path.empty());
    return made.path;
}

const char kFunction[] =
    "[0:12.0]\nvendor = 0x7A1E\ndevice = 0x0B72\ninterrupt_line = 10\ninterrupt_pin = 1\n"
    "bar0 = io 0xD000 0x40\n";

// The card at kFunction's slot for this description, or null.
tvcard::Card* NewCard(const tvcard::CardDescription& d)
{
    PCI_SLOT_NUMBER slot;
    slot.u.AsULONG = 0;
    slot.u.bits.DeviceNumber = 12;
    NTSTATUS status = STATUS_SUCCESS;
    tvcard::Card* card = tvcard::Card::Create(d, 0, slot.u.AsULONG, &status);
    EXPECT_NE(card, nullptr) << std::hex << status;
    return card;
}

void Out(ULONG base, ULONG reg, ULONG value)
{
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR(base + reg)), value);
}

// The card page and a page of data, in common buffers the card reaches as
// a bus master.
struct Memory {
    Memory()
    {
        DEVICE_DESCRIPTION dma{};
        dma.Master = TRUE;
        dma.Dma32BitAddresses = TRUE;
        dma.InterfaceType = PCIBus;
        dma.MaximumLength = 0x10000;
        ULONG registers = 0;
        adapter = HalGetAdapter(&dma, &registers);
        page = static_cast<BYTE*>(HalAllocateCommonBuffer(adapter, TVC_PAGE_BYTES, &pageBus, FALSE));
        data = static_cast<int16_t*>(HalAllocateCommonBuffer(adapter, 4096, &dataBus, FALSE));
        if (page != nullptr) std::memset(page, 0, TVC_PAGE_BYTES);
    }
    ~Memory()
    {
        if (page != nullptr) HalFreeCommonBuffer(adapter, TVC_PAGE_BYTES, pageBus, page, FALSE);
        if (data != nullptr) HalFreeCommonBuffer(adapter, 4096, dataBus, data, FALSE);
    }
    bool Ok() const { return page != nullptr && data != nullptr; }
    PADAPTER_OBJECT adapter = nullptr;
    PHYSICAL_ADDRESS pageBus{}, dataBus{};
    BYTE* page = nullptr;
    int16_t* data = nullptr;
};

// Runs the card over `memory`'s page and starts stream 0 (mono, at `rate`)
// on the first `descriptors` of its ring.
void StartStream(ULONG base, const Memory& memory, ULONG rate, ULONG descriptors)
{
    Out(base, TVC_REG_PAGE, memory.pageBus.LowPart);
    Out(base, TVC_REG_CTRL, TVC_CTRL_RUN);
    Out(base, TVC_REG_SCTL(0), TVC_SCTL_RUN | (rate << TVC_SCTL_RATE_SHIFT));
    Out(base, TVC_REG_SPTR(0), descriptors);
}

// The card on the function above, writing the sink given; null (and a
// test failure) when it cannot be made.
tvcard::Card* NewCard(const std::string& sink, unsigned channels)
{
    std::string error;
    if (TvHalPciLoadText(kFunction, sizeof(kFunction) - 1, &error) != STATUS_SUCCESS) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    tvcard::CardDescription d;
    d.Sink = sink;
    d.SinkChannels = channels;
    return NewCard(d);
}

TEST(CardModel, SixChannelSinkPlacesStreamsByMask)
{
    TvKeSetManualClock(TRUE);
    const std::string sink = std::string(std::getenv("TV_BINARY_DIR")) + "/tests/platform/hw/model_sink.wav";
    tvcard::Card* card = NewCard(sink, 6);
    ASSERT_NE(card, nullptr);
    const ULONG base = card->BasePort();
    EXPECT_EQ(READ_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR(base + TVC_REG_ID))), TVC_ID);

    Memory memory;
    ASSERT_TRUE(memory.Ok());
    BYTE* page = memory.page;
    int16_t* data = memory.data;
    const PHYSICAL_ADDRESS pageBus = memory.pageBus, dataBus = memory.dataBus;
    // 480 stereo frames: left 1000 + n, right -1000 - n.
    for (int n = 0; n < 480; ++n) {
        data[2 * n] = int16_t(1000 + n);
        data[2 * n + 1] = int16_t(-1000 - n);
    }
    // Stream 0 on the back speakers (mask 0x30), stream 1 on two speakers
    // the sink lacks (mask 0xC0); both read the same data.
    for (ULONG n = 0; n < 2; ++n) {
        auto* ring = reinterpret_cast<TVC_DESC*>(page + TVC_PAGE_RING(n));
        ring[0] = {ULONG(dataBus.LowPart), 480 * 4, TVC_DESC_IOC, 0};
    }
    Out(base, TVC_REG_PAGE, pageBus.LowPart);
    Out(base, TVC_REG_CTRL, TVC_CTRL_RUN);
    const ULONG common = TVC_SCTL_RUN | (1UL << TVC_SCTL_CHANNELS_SHIFT) | (48000UL << TVC_SCTL_RATE_SHIFT);
    Out(base, TVC_REG_SCTL(0), common | (0x30UL << TVC_SCTL_MASK_SHIFT));
    Out(base, TVC_REG_SCTL(1), common | (0xC0UL << TVC_SCTL_MASK_SHIFT));
    Out(base, TVC_REG_SPTR(0), 1);
    Out(base, TVC_REG_SPTR(1), 1);
    TvKeAdvanceClock(100000);  // one tick: 480 frames
    tvcard::Account a = card->GetAccount();
    EXPECT_EQ(a.SinkFrames, 480u);
    EXPECT_EQ(a.MissingChannelFrames, 960u) << "two channels of 480 frames had no speaker";
    EXPECT_EQ(reinterpret_cast<TVC_DESC*>(page + TVC_PAGE_RING(0))[0].Status, TVC_DESC_DONE | 1920);
    EXPECT_EQ(READ_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR(base + TVC_REG_ISR))),
              TVC_ISR_STREAM(0) | TVC_ISR_STREAM(1));
    Out(base, TVC_REG_CTRL, TVC_CTRL_RESET);
    tvcard::Card::Destroy(card);
    TvKeSetManualClock(FALSE);

    // Python's wave module refuses WAVE_FORMAT_EXTENSIBLE; struct reads it.
    std::string check = std::string(CARD_PYTHON3) +
                        " -c \"import struct,sys\n"
                        "b=open(sys.argv[1],'rb').read()\n"
                        "i=b.index(b'fmt ')\n"
                        "tag,ch,rate=struct.unpack('<HHI',b[i+8:i+16])\n"
                        "mask=struct.unpack('<I',b[i+28:i+32])[0]\n"
                        "j=b.index(b'data')\n"
                        "n=struct.unpack('<I',b[j+4:j+8])[0]\n"
                        "riff=struct.unpack('<I',b[4:8])[0]\n"
                        "s=struct.unpack('<%dh'%(n//2),b[j+8:j+8+n])\n"
                        "ok=tag==0xFFFE and ch==6 and rate==48000 and mask==0x3F and riff==len(b)-8 and n==480*12\n"
                        "ok=ok and all(s[6*k:6*k+6]==(0,0,0,0,1000+k,-1000-k) for k in range(480))\n"
                        "sys.exit(0 if ok else 1)\" " +
                        sink;
    EXPECT_EQ(std::system(check.c_str()), 0);
}

ULONG In(ULONG base, ULONG reg) { return READ_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR(base + reg))); }

// The output's speakers read back through the card's mixer registers; a
// front centre on a stereo output is heard on both front speakers; and a
// playback format the card cannot write its sink for is refused when it is
// programmed (its control reads back 0), the system's reason kept in the
// account, while capture still takes one.
TEST(CardModel, PlaybackNeedsItsSinkAndFindsItsSpeakers)
{
    TvKeSetManualClock(TRUE);
    const std::string dir = std::string(std::getenv("TV_BINARY_DIR")) + "/tests/platform/hw/";
    const struct {
        const char* sink;
        unsigned channels;
        ULONG speakers;
        bool plays;
    } cases[] = {
        {"model_centre.wav", 2, 0x3, true},
        {"model_centre6.wav", 6, 0x3F, true},
        {"no-such-folder/model_sink.wav", 2, 0x3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sink);
        tvcard::Card* card = NewCard(dir + c.sink, c.channels);
        ASSERT_NE(card, nullptr);
        const ULONG base = card->BasePort();
        Out(base, TVC_REG_MIXER, (TVC_MIX_CARD << 8) | TVC_MIX_SPEAKERS);
        EXPECT_EQ(In(base, TVC_REG_MIXDATA), c.speakers);

        Memory memory;
        ASSERT_TRUE(memory.Ok());
        BYTE* page = memory.page;
        int16_t* data = memory.data;
        for (int n = 0; n < 480; ++n) data[n] = int16_t(100 + n);
        reinterpret_cast<TVC_DESC*>(page + TVC_PAGE_RING(0))[0] = {ULONG(memory.dataBus.LowPart), 480 * 2, TVC_DESC_IOC,
                                                                   0};
        Out(base, TVC_REG_PAGE, memory.pageBus.LowPart);
        Out(base, TVC_REG_CTRL, TVC_CTRL_RUN);
        // Mono on the front centre (mask 0x4).
        const ULONG mono = (0x4UL << TVC_SCTL_MASK_SHIFT) | (48000UL << TVC_SCTL_RATE_SHIFT);
        Out(base, TVC_REG_SCTL(0), mono);
        EXPECT_EQ(In(base, TVC_REG_SCTL(0)), c.plays ? mono : 0u);
        EXPECT_EQ(card->GetAccount().SinkError, c.plays ? 0 : ENOENT);
        const ULONG capture = TVC_SCTL_CAPTURE | (1UL << TVC_SCTL_CHANNELS_SHIFT) | (48000UL << TVC_SCTL_RATE_SHIFT);
        Out(base, TVC_REG_SCTL(1), capture);
        EXPECT_EQ(In(base, TVC_REG_SCTL(1)), capture);
        Out(base, TVC_REG_SCTL(1), 0);
        if (c.plays) {
            Out(base, TVC_REG_SCTL(0), mono | TVC_SCTL_RUN);
            Out(base, TVC_REG_SPTR(0), 1);
            TvKeAdvanceClock(100000);  // one tick: 480 frames
            EXPECT_EQ(card->GetAccount().SinkFrames, 480u);
            EXPECT_EQ(card->GetAccount().MissingChannelFrames, 0u);
        }
        Out(base, TVC_REG_CTRL, TVC_CTRL_RESET);
        tvcard::Card::Destroy(card);
        if (!c.plays) continue;
        // The centre: both front speakers of a stereo output, the centre
        // speaker of a six-channel one (struct reads the extensible file).
        const std::string check =
            std::string(CARD_PYTHON3) +
            " -c \"import struct,sys\n"
            "b=open(sys.argv[1],'rb').read()\n"
            "ch=struct.unpack('<H',b[b.index(b'fmt ')+10:][:2])[0]\n"
            "j=b.index(b'data')\n"
            "n=struct.unpack('<I',b[j+4:j+8])[0]\n"
            "s=struct.unpack('<%dh'%(n//2),b[j+8:j+8+n])\n"
            "want=lambda k:(100+k,100+k) if ch==2 else (0,0,100+k,0,0,0)\n"
            "sys.exit(0 if n==480*2*ch and all(s[ch*k:ch*k+ch]==want(k) for k in range(480)) else 1)\" " +
            dir + c.sink;
        EXPECT_EQ(std::system(check.c_str()), 0);
    }
    TvKeSetManualClock(FALSE);
}

// How the card is built: card.cfg's wave3d and wave_port keys, read back
// by its driver through the card line's options register; a later key
// overrides an earlier one, a bad value names the key.
TEST(CardModel, OptionsOfTheDescriptionReadBackThroughTheCardLine)
{
    std::string error;
    ASSERT_EQ(TvHalPciLoadText(kFunction, sizeof(kFunction) - 1, &error), STATUS_SUCCESS) << error;
    const struct {
        const char* text;
        ULONG options;  // ~0: refused
        const char* why;
    } cases[] = {
        {"", 0, ""},
        {"wave3d = on\n", TVC_OPTION_WAVE3D, ""},
        {"wave3d = on\nwave_port = cyclic\n", TVC_OPTION_WAVE3D | TVC_OPTION_WAVE_CYCLIC, ""},
        {"wave_port = cyclic\nwave_port = pci\nwave3d = on\nwave3d = off\n", 0, ""},
        {"wave3d = yes\n", ~0UL, "line 1: wave3d is on or off"},
        {"wave3d = on\nwave_port = isa\n", ~0UL, "line 2: wave_port is pci or cyclic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        tvcard::CardDescription d;
        error.clear();
        const bool parsed = tvcard::ParseDescription(c.text, "/", &d, &error);
        EXPECT_EQ(parsed, c.options != ~0UL);
        EXPECT_EQ(error, c.why);
        if (!parsed) continue;
        tvcard::Card* card = NewCard(d);
        ASSERT_NE(card, nullptr);
        Out(card->BasePort(), TVC_REG_MIXER, (TVC_MIX_CARD << 8) | TVC_MIX_OPTIONS);
        EXPECT_EQ(In(card->BasePort(), TVC_REG_MIXDATA), c.options);
        tvcard::Card::Destroy(card);
    }
}

// The description's files lie in the machine's output folder: a name that
// is absolute, holds "..", or leads out through a link is refused, naming
// the key and the line (such a sink wrote over another machine's state);
// one that names the folder itself is refused as that, not as outside it.
TEST(CardModel, DescriptionFilesStayInTheOutputFolder)
{
    namespace fs = std::filesystem;
    const fs::path base = fs::path(Folder()) / "output";
    fs::create_directories(base / "inner");
    fs::create_directory_symlink("..", base / "up");
    fs::create_directory_symlink(".", base / "here");
    fs::create_symlink("/etc/passwd", base / "out.wav");
    fs::create_symlink("inner", base / "in");
    const std::string outside = "names a file outside the machine's output folder";
    const std::string itself = "names the machine's output folder itself, not a file in it";
    const struct {
        const char* text;
        std::string file;  // the sink's, source's or MIDI file's path; "line N: KEY" refused
        std::string why;   // what the refusal says
    } cases[] = {
        {"sink = card-sink.wav\n", (base / "card-sink.wav").string(), ""},
        {"source = inner/s.wav\n", (base / "inner/s.wav").string(), ""},
        {"midi_out = in/m.mid\n", (base / "in/m.mid").string(), ""},
        {"sink = .hidden.wav\n", (base / ".hidden.wav").string(), ""},
        {"sink =\n", "", ""},
        {"period = 480\nsink = ../../default/disk/WINNT/system32/DEFAULT.KTS\n", "line 2: sink", outside},
        {"sink = /tmp/x.wav\n", "line 1: sink", outside},
        {"source = inner/../../x.wav\n", "line 1: source", outside},
        {"midi_out = up/x.mid\n", "line 1: midi_out", outside},
        {"sink = out.wav\n", "line 1: sink", outside},
        {"sink = .\n", "line 1: sink = . " + itself, itself},
        {"sink = ./\n", "line 1: sink = ./ " + itself, itself},
        {"midi_out = here\n", "line 1: midi_out = here " + itself, itself},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        tvcard::CardDescription d;
        std::string error;
        const bool refused = c.file.compare(0, 5, "line ") == 0;
        EXPECT_EQ(tvcard::ParseDescription(c.text, base.string(), &d, &error), !refused);
        if (refused) {
            EXPECT_EQ(error.compare(0, c.file.size(), c.file), 0) << error;
            EXPECT_NE(error.find(c.why), std::string::npos) << error;
            if (c.why == itself) {
                EXPECT_EQ(error.find(outside), std::string::npos) << error;
            }
            continue;
        }
        const std::string got = !d.Sink.empty() ? d.Sink : !d.Source.empty() ? d.Source : d.MidiOut;
        EXPECT_EQ(fs::path(got).lexically_normal(), fs::path(c.file).lexically_normal());
    }
}

// Pieces of first differences (a delay copy) sound as their running sum:
// started where a piece says, carried on into the next piece that does not,
// saturated at 16 bits. Python sums the differences again.
TEST(CardModel, DifferencePiecesSoundTheirRunningSum)
{
    TvKeSetManualClock(TRUE);
    const std::string sink = std::string(std::getenv("TV_BINARY_DIR")) + "/tests/platform/hw/model_delta.wav";
    tvcard::Card* card = NewCard(sink, 2);
    ASSERT_NE(card, nullptr);
    const ULONG base = card->BasePort();
    Memory memory;
    ASSERT_TRUE(memory.Ok());
    // Three pieces of 160 differences: +3 from 100; -5 going on; +1 from
    // 32700, which saturates.
    const struct {
        int16_t step;
        ULONG control;
    } pieces[3] = {
        {3, TVC_DESC_DELTA | TVC_DESC_SUM_SET | (100UL << TVC_DESC_SUM_SHIFT)},
        {-5, TVC_DESC_DELTA},
        {1, TVC_DESC_DELTA | TVC_DESC_SUM_SET | (32700UL << TVC_DESC_SUM_SHIFT)},
    };
    auto* ring = reinterpret_cast<TVC_DESC*>(memory.page + TVC_PAGE_RING(0));
    for (ULONG p = 0; p < 3; ++p) {
        for (ULONG n = 0; n < 160; ++n) memory.data[160 * p + n] = pieces[p].step;
        ring[p] = {ULONG(memory.dataBus.LowPart) + 320 * p, 320, pieces[p].control, 0};
    }
    ring[2].Control |= TVC_DESC_IOC;
    Out(base, TVC_REG_PAGE, memory.pageBus.LowPart);
    Out(base, TVC_REG_CTRL, TVC_CTRL_RUN);
    // Mono on the front centre: both front speakers of the stereo sink.
    Out(base, TVC_REG_SCTL(0), TVC_SCTL_RUN | (0x4UL << TVC_SCTL_MASK_SHIFT) | (48000UL << TVC_SCTL_RATE_SHIFT));
    Out(base, TVC_REG_SPTR(0), 3);
    TvKeAdvanceClock(100000);  // one tick: 480 frames
    EXPECT_EQ(card->GetAccount().SinkFrames, 480u);
    Out(base, TVC_REG_CTRL, TVC_CTRL_RESET);
    tvcard::Card::Destroy(card);
    TvKeSetManualClock(FALSE);
    const std::string check = std::string(CARD_PYTHON3) +
                              " -c \"import struct,sys\n"
                              "b=open(sys.argv[1],'rb').read()\n"
                              "j=b.index(b'data')\n"
                              "s=struct.unpack('<960h',b[j+8:j+8+1920])\n"
                              "want=[]\n"
                              "for start,step in ((100,3),(None,-5),(32700,1)):\n"
                              "  v=v if start is None else start\n"
                              "  for k in range(160):\n"
                              "    want.append(v)\n"
                              "    v=max(-32768,min(32767,v+step))\n"
                              "sys.exit(0 if list(s[0::2])==want and list(s[1::2])==want else 1)\" " +
                              sink;
    EXPECT_EQ(std::system(check.c_str()), 0);
}

// The account's first underrun is the sink frame where the stream's data
// ran out: its length at 48 kHz (rounded up), also when the stream's rate
// changed as its last descriptor was taken, so that what the converter held
// of the old rate played first in the period of the underrun.
TEST(CardModel, TheFirstUnderrunIsWhereTheDataRanOut)
{
    const struct {
        ULONG rate, frames, newRate;
    } cases[] = {{48000, 700, 0}, {44100, 1000, 0}, {44100, 1000, 32000}, {22050, 1500, 11025}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames, then " +
                     std::to_string(c.newRate));
        TvKeSetManualClock(TRUE);
        const std::string sink = Folder() + "/underrun.wav";
        tvcard::Card* card = NewCard(sink, 2);
        ASSERT_NE(card, nullptr);
        const ULONG base = card->BasePort();
        Memory memory;
        ASSERT_TRUE(memory.Ok());
        for (ULONG n = 0; n < c.frames; ++n) memory.data[n] = int16_t(1000 + n);
        auto* ring = reinterpret_cast<volatile TVC_DESC*>(memory.page + TVC_PAGE_RING(0));
        ring[0].Address = ULONG(memory.dataBus.LowPart);
        ring[0].Length = c.frames * 2;
        ring[0].Control = TVC_DESC_IOC;
        StartStream(base, memory, c.rate, 1);
        for (int tick = 0; tick < 10 && (ring[0].Status & TVC_DESC_DONE) == 0; ++tick) TvKeAdvanceClock(100000);
        ASSERT_NE(ring[0].Status & TVC_DESC_DONE, 0u);
        EXPECT_LT(card->GetAccount().FirstUnderrunSinkFrame, 0) << "not yet: the data has not run out";
        if (c.newRate != 0) Out(base, TVC_REG_SCTL(0), TVC_SCTL_RUN | (c.newRate << TVC_SCTL_RATE_SHIFT));
        for (int tick = 0; tick < 3; ++tick) TvKeAdvanceClock(100000);
        EXPECT_EQ(card->GetAccount().FirstUnderrunSinkFrame, int64_t((c.frames * 48000ULL + c.rate - 1) / c.rate));
        Out(base, TVC_REG_CTRL, TVC_CTRL_RESET);
        tvcard::Card::Destroy(card);
        TvKeSetManualClock(FALSE);
    }
}

// Every write of the card's files is checked. The sink's first failed write
// (here a file size limit: EFBIG, with SIGXFSZ ignored) is kept in the
// account and the card touches the sink no more until it closes it, not
// even once the limit is lifted (no frame lands after the hole, and the
// header is not rewritten to claim frames the file does not hold); at the
// close the header claims every frame played, so that a reader (Python's
// wave) finds the file cut. The MIDI output's file likewise.
TEST(CardModel, AFailedWriteIsKeptAndTheFileShowsItWasCut)
{
    TvKeSetManualClock(TRUE);
    const std::string sink = Folder() + "/cut.wav";
    tvcard::CardDescription d;
    d.Sink = sink;
    d.MidiOut = Folder() + "/cut.mid";
    std::string error;
    ASSERT_EQ(TvHalPciLoadText(kFunction, sizeof(kFunction) - 1, &error), STATUS_SUCCESS) << error;
    tvcard::Card* card = NewCard(d);
    ASSERT_NE(card, nullptr);
    const ULONG base = card->BasePort();
    Memory memory;
    ASSERT_TRUE(memory.Ok());
    // Ten periods of a mono stream on the stereo sink (1,920 bytes each).
    for (ULONG n = 0; n < 480; ++n) memory.data[n] = int16_t(1000 + n);
    auto* ring = reinterpret_cast<TVC_DESC*>(memory.page + TVC_PAGE_RING(0));
    for (ULONG p = 0; p < 10; ++p) ring[p] = {ULONG(memory.dataBus.LowPart), 960, TVC_DESC_IOC, 0};
    StartStream(base, memory, 48000UL, 10);
    for (int i = 0; i < 4000; ++i)
        for (const ULONG byte : {0x90UL, 0x40UL, 0x40UL}) Out(base, TVC_REG_MIDI, byte);

    const long limit = 10000;  // the header and five periods, and a part of the sixth
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = {rlim_t(limit), old.rlim_max};
    void (*was)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int tick = 0; tick < 7; ++tick) TvKeAdvanceClock(100000);
    card->Flush();  // writes the MIDI file
    const auto bytes = [&sink] {
        std::ifstream in(sink, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string failed = bytes();
    // The limit lifted while the stream still plays three periods.
    setrlimit(RLIMIT_FSIZE, &old);
    for (int tick = 7; tick < 12; ++tick) TvKeAdvanceClock(100000);
    EXPECT_TRUE(bytes() == failed) << "the sink was written after its failed write";
    const tvcard::Account a = card->GetAccount();
    Out(base, TVC_REG_CTRL, TVC_CTRL_RESET);
    tvcard::Card::Destroy(card);
    signal(SIGXFSZ, was);
    TvKeSetManualClock(FALSE);

    EXPECT_EQ(a.SinkError, EFBIG);
    EXPECT_EQ(a.MidiOutError, EFBIG);
    EXPECT_EQ(a.SinkFrames, 12u * 480) << "the periods played";
    EXPECT_LE(std::filesystem::file_size(sink), uintmax_t(limit));
    const std::string check = std::string(CARD_PYTHON3) +
                              " -c \"import os,sys,wave\n"
                              "w=wave.open(sys.argv[1])\n"
                              "n=w.getnframes()\n"
                              "print('header', n, 'frames, the file', os.path.getsize(sys.argv[1]), 'bytes')\n"
                              "sys.exit(0 if n==4800 and os.path.getsize(sys.argv[1])<44+4*n else 1)\" " +
                              sink;
    EXPECT_EQ(std::system(check.c_str()), 0);
}

// A tick stops short where a stream's data runs out only when a descriptor
// of it asks for an interrupt (so that its driver can queue more before it
// runs out); without one the card takes the whole tick, its underrun
// counted, as hardware that raises no interrupt goes on.
TEST(CardModel, ATickStopsWhereTheDataRunsOutOnlyForAnInterrupt)
{
    const struct {
        ULONG control;
        uint64_t frames;  // of the clock after one tick
    } cases[] = {{TVC_DESC_IOC, 100}, {0, 480}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        TvKeSetManualClock(TRUE);
        tvcard::Card* card = NewCard(Folder() + "/cut-point.wav", 2);
        ASSERT_NE(card, nullptr);
        const ULONG base = card->BasePort();
        Memory memory;
        ASSERT_TRUE(memory.Ok());
        for (ULONG n = 0; n < 100; ++n) memory.data[n] = int16_t(1000 + n);
        auto* ring = reinterpret_cast<TVC_DESC*>(memory.page + TVC_PAGE_RING(0));
        ring[0] = {ULONG(memory.dataBus.LowPart), 100 * 2, c.control, 0};
        StartStream(base, memory, 48000UL, 1);
        TvKeAdvanceClock(100000);  // one tick: 480 frames
        EXPECT_EQ(card->GetAccount().Frames, c.frames);
        Out(base, TVC_REG_CTRL, TVC_CTRL_RESET);
        tvcard::Card::Destroy(card);
        TvKeSetManualClock(FALSE);
    }
}

// A stream at another rate is converted as the card plays it: DMA takes no
// more of it ahead of its sound than the converter's filter looks ahead
// (half its span, 92 frames of the lower rate: a position further ahead
// makes a synthesizer that renders as the card takes its buffer sound
// late by as much), and a click sounds at its own time at 48 kHz (Python
// finds the sink's loudest frame at the click's frame times 48,000 / rate).
TEST(CardModel, ConvertedStreamsAreTakenNoFurtherAheadThanTheFilterLooks)
{
    const ULONG click = 600, frames = 2048;  // a mono page of 16-bit samples
    for (const ULONG rate : {11025UL, 22050UL, 32000UL, 44100UL}) {
        SCOPED_TRACE(rate);
        TvKeSetManualClock(TRUE);
        const std::string sink = std::string(std::getenv("TV_BINARY_DIR")) + "/tests/platform/hw/model_lead_" +
                                 std::to_string(rate) + ".wav";
        tvcard::Card* card = NewCard(sink, 2);
        ASSERT_NE(card, nullptr);
        const ULONG base = card->BasePort();
        Memory memory;
        ASSERT_TRUE(memory.Ok());
        for (ULONG n = 0; n < frames; ++n) memory.data[n] = n == click ? 16000 : 0;
        auto* ring = reinterpret_cast<TVC_DESC*>(memory.page + TVC_PAGE_RING(0));
        ring[0] = {ULONG(memory.dataBus.LowPart), frames * 2, TVC_DESC_IOC, 0};
        auto* position = reinterpret_cast<volatile ULONG*>(memory.page + TVC_PAGE_POSITION(0));
        StartStream(base, memory, rate, 1);
        // Periods while the page lasts beyond the look-ahead.
        for (ULONG period = 1; (period * 480 * rate + 47999) / 48000 + 92 < frames; ++period) {
            TvKeAdvanceClock(100000);  // one tick: 480 frames
            const double sounded = period * 480.0 * rate / 48000;
            EXPECT_GE(*position, sounded) << "period " << period;
            EXPECT_LE(*position, sounded + 93) << "period " << period;
        }
        Out(base, TVC_REG_CTRL, TVC_CTRL_RESET);
        tvcard::Card::Destroy(card);
        TvKeSetManualClock(FALSE);
        const std::string check = std::string(CARD_PYTHON3) +
                                  " -c \"import struct,sys\n"
                                  "b=open(sys.argv[1],'rb').read()\n"
                                  "j=b.index(b'data')\n"
                                  "n=struct.unpack('<I',b[j+4:j+8])[0]//2\n"
                                  "s=struct.unpack('<%dh'%n,b[j+8:j+8+2*n])[0::2]\n"
                                  "peak=max(range(len(s)),key=lambda i:abs(s[i]))\n"
                                  "sys.exit(0 if peak==round(" +
                                  std::to_string(click) + "*48000/" + std::to_string(rate) + ") else 1)\" " + sink;
        EXPECT_EQ(std::system(check.c_str()), 0) << sink;
    }
}

}  // namespace
