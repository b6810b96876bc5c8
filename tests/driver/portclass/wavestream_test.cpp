// The scatter/gather wave port and its stream: user buffers split per page
// and mapped for the bus (read back through the HAL's bus addresses), the
// state table, stop and reset, position and volume, and what failures of
// the pool, the map registers and the user address leave behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "pcvolume.h"
#include "port_doubles.h"
#include "resources_fixture.h"

namespace {

using pctest::EventTap;
using pctest::Pcm;
using pctest::WaveMiniportDouble;

// Each locked user buffer keeps pool blocks under this tag, so a count that returns to its
// baseline shows that the user's pages were given back.
constexpr ULONG kMdlTag = TV_POOL_TAG('M', 'd', 'l', ' ');

// One successful GetMapping. The tag is chosen by the caller and is the key that ReleaseMapping
// needs later; bus and virtualAddress name the same bytes, seen from the device and from the
// user's buffer.
struct Mapping {
    PVOID tag;
    PHYSICAL_ADDRESS bus;
    PVOID virtualAddress;
    ULONG bytes;
};

// The fixture builds a port, a miniport double and one stream that has no miniport stream yet. A
// test calls Acquire first, because PortStream() and States() reach through objects that exist
// only once the stream is acquired.
class WaveStreamTest : public pctest::PoolCheckedTest {
protected:
    void SetUp() override
    {
        PoolCheckedTest::SetUp();
        // The baseline is taken before the port or stream exists, so whatever MDL any of them
        // leaves shows in TearDown.
        mdls_ = TvPoolOutstandingBlocks(kMdlTag);
        miniport_ = new WaveMiniportDouble;
        ASSERT_EQ(PcNewPort(&port_, CLSID_PortWavePci), STATUS_SUCCESS);
        ASSERT_EQ(port_->Init(nullptr, nullptr, miniport_, nullptr, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(port_->QueryInterface(IID_IPortExt, reinterpret_cast<void**>(&ext_)), STATUS_SUCCESS);
        IUnknown* unknown = nullptr;
        ASSERT_EQ(ext_->NewIrpTarget(&unknown), STATUS_SUCCESS);
        ASSERT_EQ(unknown->QueryInterface(IID_IPortWavePciStreamExt, reinterpret_cast<void**>(&stream_)),
                  STATUS_SUCCESS);
        // Dropping the first reference leaves stream_ as the only one the test holds, which is why
        // TearDown can expect its Release to return 0.
        unknown->Release();
        user_ = static_cast<PUCHAR>(TvUserAlloc(kUserBytes));
        ASSERT_NE(user_, nullptr);
        // 7 * i alone repeats every 256 bytes and would make all pages alike. The i / 251 term
        // moves on by 16 or 17 per page, so no two of the 16 pages agree at the same offset and a
        // mapping of the wrong page fails the compare.
        for (ULONG i = 0; i < kUserBytes; ++i) user_[i] = UCHAR(i * 7 + i / 251);
    }
    // The order matters: the reset hands queued buffers back, then the miniport stream goes, then
    // the stream object, and only then the port. The MDL count is compared after all of them are
    // gone.
    void TearDown() override
    {
        if (stream_ != nullptr) {
            // The result is not checked, since a test that never acquired the stream gets
            // STATUS_INVALID_DEVICE_REQUEST here.
            stream_->SetState(MMEXLAT_STATE_RESET);
            stream_->ReleaseStream();
            EXPECT_EQ(stream_->Release(), 0u);
        }
        ext_->Release();
        EXPECT_EQ(port_->Release(), 0u);
        miniport_->Release();
        TvUserFree(user_);
        EXPECT_EQ(TvPoolOutstandingBlocks(kMdlTag), mdls_) << "MDLs left";
        PoolCheckedTest::TearDown();
    }

    // The default format is 16-bit stereo, 4 bytes to a sample frame. A failed assertion returns
    // from this helper only, not from the test that called it.
    void Acquire(bool capture = false, WAVEFORMATEX format = Pcm(2, 16))
    {
        ASSERT_EQ(stream_->AcquireStream(&format, capture), STATUS_SUCCESS);
    }
    IPortWavePciStream* PortStream() const { return miniport_->portStream; }
    // Returns the double's own log by reference, so a test can clear it and then see only the
    // steps of its next call.
    std::vector<KSSTATE>& States() const { return miniport_->stream->states; }

    // Asks for the next mapping as the miniport would. Any failure status gives false, and m->tag
    // is overwritten even then, so keep a tag that is still needed in another Mapping.
    bool Map(PVOID tag, Mapping* m)
    {
        m->tag = tag;
        ULONG flags = 0;
        const NTSTATUS status = PortStream()->GetMapping(tag, &m->bus, &m->virtualAddress, &m->bytes, &flags);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(flags, 1u);
        }
        return NT_SUCCESS(status);
    }
    // Every mapping available now, tagged 1, 2, ... after the first tag.
    std::vector<Mapping> MapAll(ULONG firstTag = 1)
    {
        // The size of the list supplies the next tag, so three mappings from firstTag 10 carry 10,
        // 11 and 12. The loop ends on a refused request, which leaves the stream starved: the next
        // AddBuffer will notify the miniport.
        std::vector<Mapping> all;
        Mapping m;
        while (Map(reinterpret_cast<PVOID>(ULONG_PTR(firstTag + all.size())), &m)) all.push_back(m);
        return all;
    }

    static constexpr ULONG kUserBytes = 16 * PAGE_SIZE;
    WaveMiniportDouble* miniport_ = nullptr;
    IPort* port_ = nullptr;
    IPortExt* ext_ = nullptr;
    IPortWavePciStreamExt* stream_ = nullptr;
    PUCHAR user_ = nullptr;
    EventTap tap_;
    ULONG mdls_ = 0;
};

TEST_F(WaveStreamTest, PortAnswersItsFacesAndHandsOutItsMiniport)
{
    // Each face that is answered carries a reference. One not released here would make the port's
    // last Release in TearDown return more than 0.
    for (const GUID* iid :
         {&IID_IUnknown, &IID_IPort, &IID_IPortWavePci, &IID_IPortExt, &IID_IPortWavePciExt, &IID_IPowerNotify}) {
        IUnknown* face = nullptr;
        EXPECT_EQ(port_->QueryInterface(*iid, reinterpret_cast<void**>(&face)), STATUS_SUCCESS);
        face->Release();
    }
    // Starts non-null, so the null check proves that a refused query clears the caller's pointer.
    void* none = port_;
    EXPECT_EQ(port_->QueryInterface(IID_IPortMidi, &none), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(none, nullptr);
    const PCFILTER_DESCRIPTOR* descriptor = nullptr;
    EXPECT_EQ(ext_->GetDescriptor(&descriptor), STATUS_SUCCESS);
    EXPECT_EQ(descriptor, &pctest::kWaveFilter);
    // The cast through PVOID keeps the address as it is, so this checks that the miniport was
    // given the very address the test holds.
    EXPECT_EQ(miniport_->port, static_cast<IPortWavePci*>(static_cast<PVOID>(port_)));

    // After the stop request's release no new stream can be made.
    const LONG refs = miniport_->Refs();
    EXPECT_EQ(ext_->ReleaseChildren(), STATUS_SUCCESS);
    // ReleaseChildren gives up exactly one reference on the miniport; the test's own stays valid
    // until TearDown.
    EXPECT_EQ(miniport_->Refs(), refs - 1);
    IUnknown* late = port_;
    EXPECT_EQ(ext_->NewIrpTarget(&late), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(late, nullptr);
}

TEST_F(WaveStreamTest, BufferIsSplitPerPageAndEachMappingResolvesToItsBytes)
{
    Acquire();
    EXPECT_EQ(miniport_->pin, 2u);
    EXPECT_FALSE(miniport_->capture);
    KSDATAFORMAT format;
    std::memcpy(&format, &miniport_->format.DataFormat, sizeof format);
    // 82 is the 64 bytes of KSDATAFORMAT plus the 18 of the WAVEFORMATEX that follows it.
    EXPECT_EQ(format.FormatSize, 82u);
    EXPECT_TRUE(IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    WAVEFORMATEX wave;
    std::memcpy(&wave, miniport_->format.WaveFormat, sizeof wave);
    EXPECT_EQ(wave.nChannels, 2u);
    EXPECT_EQ(wave.wBitsPerSample, 16u);
    EXPECT_EQ(miniport_->format.WaveFormat[sizeof wave], 0) << "nothing copied past the caller's record";

    // Half a page in, so that the first piece is short: 2048 bytes reach the page's end, 4096 fill
    // the next page and 3856 are left of the 10000.
    PUCHAR buffer = user_ + 0x800;
    ASSERT_EQ(stream_->AddBuffer(buffer, 10000, reinterpret_cast<PVOID>(0xC0DE), tap_.Client()), STATUS_SUCCESS);
    // No SetState was called: adding a buffer to a stopped render stream is what starts it,
    // through every step.
    EXPECT_EQ(States(), (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}));

    std::vector<Mapping> maps = MapAll();
    ASSERT_EQ(maps.size(), 3u);
    const ULONG expected[] = {2048, 4096, 3856};
    ULONG offset = 0;
    for (size_t i = 0; i < maps.size(); ++i) {
        EXPECT_EQ(maps[i].bytes, expected[i]);
        EXPECT_EQ(maps[i].virtualAddress, buffer + offset);
        const PVOID bus = TvHalBusToVirtual(maps[i].bus, maps[i].bytes);
        ASSERT_NE(bus, nullptr) << "mapping " << i;
        EXPECT_EQ(std::memcmp(bus, buffer + offset, maps[i].bytes), 0);
        offset += maps[i].bytes;
    }
    // No request had failed before the buffer came, so the stream was not starved and the miniport
    // needed no notice.
    EXPECT_EQ(miniport_->stream->mappingAvailable, 0);

    // Only the last piece completes the buffer.
    EXPECT_EQ(PortStream()->ReleaseMapping(maps[0].tag), STATUS_SUCCESS);
    EXPECT_EQ(PortStream()->ReleaseMapping(maps[1].tag), STATUS_SUCCESS);
    EXPECT_TRUE(tap_.Take().empty());
    EXPECT_EQ(PortStream()->ReleaseMapping(maps[2].tag), STATUS_SUCCESS);
    std::vector<MMEXLAT_EVENT> events = tap_.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Message, MMEXLAT_MSG_WAVE_BUFFER_DONE);
    EXPECT_EQ(events[0].Param1, 0xC0DEu);
    // The event reports the whole buffer's length, not that of the piece released last.
    EXPECT_EQ(events[0].Param2, 10000u);
    EXPECT_EQ(TvHalBusToVirtual(maps[0].bus, 1), nullptr) << "transfers are flushed with the buffer";
    // A tag is good for one release; after that the stream no longer knows it.
    EXPECT_EQ(PortStream()->ReleaseMapping(maps[2].tag), STATUS_INVALID_PARAMETER);
}

TEST_F(WaveStreamTest, StarvedStreamIsToldWhenABufferComes)
{
    Acquire();
    Mapping m;
    // The refused request is the point: it marks the stream as starved, and that is what makes the
    // next AddBuffer notify the miniport.
    EXPECT_FALSE(Map(reinterpret_cast<PVOID>(1), &m));
    ASSERT_EQ(stream_->AddBuffer(user_, 100, nullptr, tap_.Client()), STATUS_SUCCESS);
    EXPECT_EQ(miniport_->stream->mappingAvailable, 1);
    ASSERT_TRUE(Map(reinterpret_cast<PVOID>(1), &m));
    EXPECT_EQ(m.bytes, 100u);
}

TEST_F(WaveStreamTest, StatesDriveTheMiniportThroughEveryStep)
{
    using S = std::vector<KSSTATE>;
    // A row holds the states set beforehand, the state requested, the status expected and the
    // steps the miniport must see. Steps are never skipped: from RUN to STOP it sees PAUSE,
    // ACQUIRE, STOP. RUN to RUN2 sends nothing, and a state outside the table is refused before
    // the miniport hears of it.
    const struct {
        std::vector<ULONG> before;
        ULONG next;
        NTSTATUS status;
        S steps;
    } cases[] = {
        {{}, MMEXLAT_STATE_RUN, STATUS_SUCCESS, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}},
        {{}, MMEXLAT_STATE_RUN2, STATUS_SUCCESS, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}},
        {{}, MMEXLAT_STATE_PAUSE, STATUS_SUCCESS, {KSSTATE_ACQUIRE, KSSTATE_PAUSE}},
        {{}, MMEXLAT_STATE_RESET, STATUS_SUCCESS, {}},
        {{}, MMEXLAT_STATE_STOP, STATUS_SUCCESS, {}},
        {{MMEXLAT_STATE_RUN}, MMEXLAT_STATE_PAUSE, STATUS_SUCCESS, {KSSTATE_PAUSE}},
        {{MMEXLAT_STATE_RUN}, MMEXLAT_STATE_STOP, STATUS_SUCCESS, {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}},
        {{MMEXLAT_STATE_RUN}, MMEXLAT_STATE_RESET, STATUS_SUCCESS, {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}},
        {{MMEXLAT_STATE_RUN}, MMEXLAT_STATE_RUN2, STATUS_SUCCESS, {}},
        {{MMEXLAT_STATE_PAUSE}, MMEXLAT_STATE_RUN, STATUS_SUCCESS, {KSSTATE_RUN}},
        {{MMEXLAT_STATE_PAUSE}, MMEXLAT_STATE_STOP, STATUS_SUCCESS, {KSSTATE_ACQUIRE, KSSTATE_STOP}},
        {{MMEXLAT_STATE_PAUSE}, MMEXLAT_STATE_RESET, STATUS_SUCCESS, {KSSTATE_ACQUIRE, KSSTATE_STOP}},
        {{}, 0, STATUS_INVALID_PARAMETER, {}},
        {{}, 6, STATUS_INVALID_PARAMETER, {}},
    };
    EXPECT_EQ(stream_->SetState(MMEXLAT_STATE_RUN), STATUS_INVALID_DEVICE_REQUEST) << "no miniport stream yet";
    Acquire();
    for (const auto& c : cases) {
        // Rows leave the stream in different states, so each begins from a reset.
        ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_RESET), STATUS_SUCCESS);
        for (ULONG s : c.before) ASSERT_EQ(stream_->SetState(s), STATUS_SUCCESS);
        // Clears what the reset and the preparing states logged, leaving only the steps of the
        // request under test.
        States().clear();
        EXPECT_EQ(stream_->SetState(c.next), c.status) << "to " << c.next;
        EXPECT_EQ(States(), c.steps) << "to " << c.next;
    }

    // A refusal is returned and the state stays: running again sends the whole sequence.
    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_RESET), STATUS_SUCCESS);
    miniport_->stream->refuse = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(stream_->SetState(MMEXLAT_STATE_RUN), STATUS_DEVICE_NOT_READY);
    // The refusal has to be lifted before the second try. Its three steps then show that the
    // stream still counted itself as stopped.
    miniport_->stream->refuse = STATUS_SUCCESS;
    States().clear();
    EXPECT_EQ(stream_->SetState(MMEXLAT_STATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(States().size(), 3u);
}

TEST_F(WaveStreamTest, AddBufferStartsOnlyWhatShouldStart)
{
    Acquire();
    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_PAUSE), STATUS_SUCCESS);
    States().clear();
    ASSERT_EQ(stream_->AddBuffer(user_, 64, nullptr, tap_.Client()), STATUS_SUCCESS);
    EXPECT_TRUE(States().empty()) << "a paused stream stays paused";

    // ReleaseStream lets the same stream object be acquired again, this time for capture. States()
    // then reads the log through the miniport's current stream.
    stream_->SetState(MMEXLAT_STATE_RESET);
    stream_->ReleaseStream();
    Acquire(true);
    EXPECT_EQ(miniport_->pin, 0u);
    ASSERT_EQ(stream_->AddBuffer(user_, 64, nullptr, tap_.Client()), STATUS_SUCCESS);
    EXPECT_TRUE(States().empty()) << "capture that is not starved is not restarted";
    Mapping m;
    ASSERT_TRUE(Map(reinterpret_cast<PVOID>(1), &m));
    // The 64 bytes made a single mapping, so this second request finds nothing and leaves the
    // capture stream starved. Only then does the next buffer start it.
    EXPECT_FALSE(Map(reinterpret_cast<PVOID>(2), &m));
    ASSERT_EQ(stream_->AddBuffer(user_ + PAGE_SIZE, 64, nullptr, tap_.Client()), STATUS_SUCCESS);
    EXPECT_EQ(States(), (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}));
    EXPECT_EQ(miniport_->stream->mappingAvailable, 1);
}

TEST_F(WaveStreamTest, CaptureFillsTheUserBufferThroughTheBus)
{
    Acquire(true);
    // Zeroed so that a stray write just before the buffer shows at byte 99.
    std::memset(user_, 0, 3 * PAGE_SIZE);
    // From offset 100 the 6000 bytes split into 3996 up to the page's end and 2004 on the next
    // page.
    ASSERT_EQ(stream_->AddBuffer(user_ + 100, 6000, nullptr, tap_.Client()), STATUS_SUCCESS);
    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_RUN), STATUS_SUCCESS);
    ULONG written = 0;
    for (const Mapping& m : MapAll()) {
        auto* device = static_cast<PUCHAR>(TvHalBusToVirtual(m.bus, m.bytes));
        ASSERT_NE(device, nullptr);
        // The value runs on across mappings, so pieces handed out in the wrong order or
        // overlapping would break the sequence checked below.
        for (ULONG i = 0; i < m.bytes; ++i) device[i] = UCHAR(written + i);
        written += m.bytes;
        EXPECT_EQ(PortStream()->ReleaseMapping(m.tag), STATUS_SUCCESS);
    }
    EXPECT_EQ(written, 6000u);
    for (ULONG i = 0; i < 6000; ++i) ASSERT_EQ(user_[100 + i], UCHAR(i)) << i;
    EXPECT_EQ(user_[99], 0);
    // Two mappings were released but they belong to one buffer, hence one event.
    EXPECT_EQ(tap_.Take().size(), 1u);
}

TEST_F(WaveStreamTest, StopReturnsOnlyTheCurrentBufferAndLaterOnesPlayWhole)
{
    Acquire();
    // A: two pages, B and C: one page each.
    ASSERT_EQ(stream_->AddBuffer(user_, 2 * PAGE_SIZE, reinterpret_cast<PVOID>(0xA), tap_.Client()), STATUS_SUCCESS);
    ASSERT_EQ(stream_->AddBuffer(user_ + 2 * PAGE_SIZE, PAGE_SIZE, reinterpret_cast<PVOID>(0xB), tap_.Client()),
              STATUS_SUCCESS);
    ASSERT_EQ(stream_->AddBuffer(user_ + 3 * PAGE_SIZE, PAGE_SIZE, reinterpret_cast<PVOID>(0xC), tap_.Client()),
              STATUS_SUCCESS);
    Mapping a1, a2, b1;
    ASSERT_TRUE(Map(reinterpret_cast<PVOID>(1), &a1));
    ASSERT_TRUE(Map(reinterpret_cast<PVOID>(2), &a2));
    ASSERT_TRUE(Map(reinterpret_cast<PVOID>(3), &b1));
    // With a1 given back and a2 still out, A is partly played and is the buffer the stop treats as
    // current. B is mapped too, but nothing of it has been released.
    ASSERT_EQ(PortStream()->ReleaseMapping(a1.tag), STATUS_SUCCESS);
    // The miniport's service asking for a mapping while the stop takes
    // them back gets none: C must not be handed out ahead of B.
    miniport_->stream->onRevoke = [this] {
        Mapping late;
        EXPECT_FALSE(Map(reinterpret_cast<PVOID>(9), &late));
    };

    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_STOP), STATUS_SUCCESS);
    miniport_->stream->onRevoke = nullptr;
    // Only mappings still out are revoked, oldest first; a1 was already released and must not
    // appear.
    EXPECT_EQ(miniport_->stream->revoked, (std::vector<PVOID>{a2.tag, b1.tag}));
    EXPECT_TRUE(tap_.Take().empty()) << "a stop sends no event";
    EXPECT_EQ(TvHalBusToVirtual(a2.bus, 1), nullptr) << "the current buffer went back";

    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_RUN), STATUS_SUCCESS);
    // Tags start at 10 to stay clear of those used before the stop. Two mappings, not four, show
    // that A does not come back.
    std::vector<Mapping> again = MapAll(10);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].virtualAddress, b1.virtualAddress) << "B is handed out again first";
    EXPECT_EQ(again[1].virtualAddress, user_ + 3 * PAGE_SIZE);
    for (const Mapping& m : again) EXPECT_EQ(PortStream()->ReleaseMapping(m.tag), STATUS_SUCCESS);
    std::vector<MMEXLAT_EVENT> events = tap_.Take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Param1, 0xBu);
    EXPECT_EQ(events[1].Param1, 0xCu);
}

TEST_F(WaveStreamTest, ResetReturnsEveryBufferWithoutEvents)
{
    Acquire();
    // Each buffer of 3000 bytes lies within its own page, so there are three buffers of one
    // mapping each: one will be handed out and two stay queued when the reset comes.
    for (ULONG i = 0; i < 3; ++i)
        ASSERT_EQ(stream_->AddBuffer(user_ + i * PAGE_SIZE, 3000, nullptr, tap_.Client()), STATUS_SUCCESS);
    Mapping m;
    ASSERT_TRUE(Map(reinterpret_cast<PVOID>(1), &m));
    // A mapping asked for during the reset's revoke would escape it.
    miniport_->stream->onRevoke = [this] {
        Mapping late;
        EXPECT_FALSE(Map(reinterpret_cast<PVOID>(9), &late));
    };
    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_RESET), STATUS_SUCCESS);
    miniport_->stream->onRevoke = nullptr;
    EXPECT_EQ(PortStream()->ReleaseMapping(m.tag), STATUS_INVALID_PARAMETER) << "revoked by the reset";
    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_RUN), STATUS_SUCCESS);
    // The stream runs again but finds nothing, so the two buffers that were never mapped went back
    // as well.
    EXPECT_FALSE(Map(reinterpret_cast<PVOID>(2), &m));
    EXPECT_TRUE(tap_.Take().empty());
    EXPECT_EQ(TvPoolOutstandingBlocks(kMdlTag), mdls_);
}

// A miniport that gives its mappings back as it stops: during a reset the
// buffer goes back without an event (the client takes it back itself),
// during a stop it was played and its event is sent.
TEST_F(WaveStreamTest, MappingsReleasedAsTheMiniportStopsFollowTheRequest)
{
    const struct {
        ULONG state;
        size_t events;
    } cases[] = {{MMEXLAT_STATE_RESET, 0}, {MMEXLAT_STATE_STOP, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        if (c.state == MMEXLAT_STATE_STOP) {
            // The first case leaves the stream acquired; it must be released before Acquire can be
            // called for the second.
            ASSERT_EQ(stream_->ReleaseStream(), STATUS_SUCCESS);
        }
        Acquire();
        ASSERT_EQ(stream_->AddBuffer(user_, 3000, reinterpret_cast<PVOID>(0xD), tap_.Client()), STATUS_SUCCESS);
        Mapping m;
        ASSERT_TRUE(Map(reinterpret_cast<PVOID>(1), &m));
        // A value the release is not expected to return, so a callback that never ran fails the
        // check below.
        NTSTATUS released = STATUS_PENDING;
        // The callback holds references to this pass's locals. It is cleared below before they go
        // out of scope, since the reset in TearDown would otherwise call it.
        miniport_->stream->onState = [&](KSSTATE s) {
            // KSSTATE_STOP is the last step of both requests from a running stream, so the mapping
            // comes back while SetState is still at work.
            if (s == KSSTATE_STOP) released = PortStream()->ReleaseMapping(m.tag);
        };
        ASSERT_EQ(stream_->SetState(c.state), STATUS_SUCCESS);
        miniport_->stream->onState = nullptr;
        EXPECT_EQ(released, STATUS_SUCCESS);
        const std::vector<MMEXLAT_EVENT> events = tap_.Take();
        ASSERT_EQ(events.size(), c.events);
        if (c.events != 0) {
            EXPECT_EQ(events[0].Param1, 0xDu);
        }
        EXPECT_EQ(TvPoolOutstandingBlocks(kMdlTag), mdls_) << "the buffer's pages were unlocked";
    }
}

// The miniport refuses the reset that comes before the stream is released:
// the buffer still queued keeps the channel that mapped it until the stream
// gives it back, and its map registers come back with it.
TEST_F(WaveStreamTest, ReleaseWithABufferQueuedGivesItsMapRegistersBack)
{
    const ULONG registers = TvHalMapRegisterBlocks();
    Acquire();
    ASSERT_EQ(stream_->AddBuffer(user_, 5000, nullptr, tap_.Client()), STATUS_SUCCESS);
    // The 5000 bytes span two pages but take one block of map registers for the whole buffer.
    EXPECT_EQ(TvHalMapRegisterBlocks(), registers + 1);
    // A refused reset does not return the buffers, which leaves one queued for ReleaseStream to
    // deal with.
    miniport_->stream->refuse = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(stream_->SetState(MMEXLAT_STATE_RESET), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stream_->ReleaseStream(), STATUS_SUCCESS);
    EXPECT_EQ(stream_->Release(), 0u);
    // Tells TearDown that the stream is already gone.
    stream_ = nullptr;
    EXPECT_EQ(TvHalMapRegisterBlocks(), registers) << "map registers left with the stream";
    EXPECT_TRUE(tap_.Take().empty()) << "given back unplayed, without an event";
}

TEST_F(WaveStreamTest, PositionAndVolume)
{
    Acquire();
    // The 77 must be overwritten, so a call that succeeds without filling in the value is caught.
    MMTIME_POSITION position{TIME_SAMPLES, 77};
    ASSERT_EQ(stream_->GetProperty(PCSTREAM_PROPERTY_POSITION, &position, sizeof position), STATUS_SUCCESS);
    EXPECT_EQ(position.Value, 0u) << "a stopped stream is at 0";
    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_RUN), STATUS_SUCCESS);
    miniport_->stream->position = 4000;
    position = {TIME_SAMPLES, 0};
    ASSERT_EQ(stream_->GetProperty(PCSTREAM_PROPERTY_POSITION, &position, sizeof position), STATUS_SUCCESS);
    EXPECT_EQ(position.wType, TIME_SAMPLES);
    // The miniport reports bytes: 4000 divided by 2 channels of 2 bytes each is 1000 samples.
    EXPECT_EQ(position.Value, 1000u) << "16-bit stereo";
    // Asked for a type other than samples, the stream answers in bytes and changes wType to say
    // so.
    position = {1, 0};
    ASSERT_EQ(stream_->GetProperty(PCSTREAM_PROPERTY_POSITION, &position, sizeof position), STATUS_SUCCESS);
    EXPECT_EQ(position.wType, TIME_BYTES);
    EXPECT_EQ(position.Value, 4000u);
    ULONG small = 0x5A5A5A5A;
    EXPECT_EQ(stream_->GetProperty(PCSTREAM_PROPERTY_POSITION, &small, sizeof small), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, 0x5A5A5A5Au) << "nothing written";
    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_STOP), STATUS_SUCCESS);
    position = {1, 77};
    ASSERT_EQ(stream_->GetProperty(PCSTREAM_PROPERTY_POSITION, &position, sizeof position), STATUS_SUCCESS);
    EXPECT_EQ(position.Value, 0u) << "stopped after playing: 0 whatever the miniport's position";

    // Left at full level, right at 0x8000: the level table's 32768 row (-394557).
    pctest::gVolume = {};
    // The low word is the left channel and the high word the right. Levels are in 1/65536 dB:
    // 0xFFFF gives 0, and 20 * log10(32768 / 65535) * 65536 comes to -394557.
    ULONG volume = 0x8000FFFF;
    ASSERT_EQ(stream_->SetProperty(PCSTREAM_PROPERTY_VOLUME, &volume, sizeof volume), STATUS_SUCCESS);
    ASSERT_EQ(pctest::gVolume.calls.size(), 2u);
    EXPECT_EQ(pctest::gVolume.calls[0].channel, 0u);
    EXPECT_EQ(pctest::gVolume.calls[0].level, 0);
    EXPECT_EQ(pctest::gVolume.calls[1].level, -394557);
    EXPECT_EQ(pctest::gVolume.calls[1].node, 1u) << "the volume node's index";
    EXPECT_EQ(pctest::gVolume.calls[1].minorTarget, miniport_->stream);
    ULONG readBack = 0;
    ASSERT_EQ(stream_->GetProperty(PCSTREAM_PROPERTY_VOLUME, &readBack, sizeof readBack), STATUS_SUCCESS);
    EXPECT_EQ(readBack, 0x8000FFFFu);
    EXPECT_EQ(stream_->SetProperty(PCSTREAM_PROPERTY_POSITION, &volume, sizeof volume), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(stream_->GetProperty(9, &volume, sizeof volume), STATUS_NOT_SUPPORTED);
}

TEST_F(WaveStreamTest, PositionInSamplesWithoutASampleSizeIsInBytes)
{
    // With 0 bits per sample there is no frame size to divide by, so the position stays in bytes.
    // A caller has to read wType back rather than assume it got what it asked for.
    Acquire(false, Pcm(2, 0));
    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_RUN), STATUS_SUCCESS);
    miniport_->stream->position = 4000;
    MMTIME_POSITION position{TIME_SAMPLES, 0};
    ASSERT_EQ(stream_->GetProperty(PCSTREAM_PROPERTY_POSITION, &position, sizeof position), STATUS_SUCCESS);
    EXPECT_EQ(position.wType, TIME_BYTES);
    EXPECT_EQ(position.Value, 4000u);
}

TEST_F(WaveStreamTest, RefusedBuffersLeaveNothingBehind)
{
    Acquire();
    // Counted after Acquire, over all tags, so only blocks left by the refused AddBuffer calls can
    // change it.
    const ULONG blocks = TvPoolTotalBlocks();
    EXPECT_EQ(stream_->AddBuffer(user_, 0, nullptr, tap_.Client()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream_->AddBuffer(user_ + kUserBytes, 100, nullptr, tap_.Client()), STATUS_NO_MEMORY)
        << "past the user pages";
    EXPECT_EQ(stream_->AddBuffer(reinterpret_cast<PVOID>(0x1000), 100, nullptr, tap_.Client()), STATUS_NO_MEMORY);
    // The first 10 bytes are valid and the other 90 are not; the buffer is refused whole, not cut
    // short.
    EXPECT_EQ(stream_->AddBuffer(user_ + kUserBytes - 10, 100, nullptr, tap_.Client()), STATUS_NO_MEMORY)
        << "running off the end";

    // No MDL, or no header: nothing is locked or queued.
    TvPoolFailNextAllocationsWithTag(kMdlTag, 1);
    EXPECT_EQ(stream_->AddBuffer(user_, 3 * PAGE_SIZE, nullptr, tap_.Client()), STATUS_NO_MEMORY);
    TvPoolFailNextAllocationsWithTag(TV_TAG_DDK, 1);
    // The status tells the two shortages apart: a missing MDL gives STATUS_NO_MEMORY, a missing
    // header STATUS_INSUFFICIENT_RESOURCES.
    EXPECT_EQ(stream_->AddBuffer(user_, 3 * PAGE_SIZE, nullptr, tap_.Client()), STATUS_INSUFFICIENT_RESOURCES);
    TvPoolFailNextAllocationsWithTag(0, 0);
    EXPECT_EQ(TvPoolTotalBlocks(), blocks);
    Mapping m;
    EXPECT_FALSE(Map(reinterpret_cast<PVOID>(1), &m)) << "nothing was queued";
}

// Each allocation on a buffer's way, from AddBuffer to its completion,
// refused in turn: the buffer is refused whole, or it completes with its
// event; no completion is lost for want of memory.
TEST_F(WaveStreamTest, AnAcceptedBufferNeverLosesItsEvent)
{
    Acquire();
    ULONG refusals = 0;
    for (ULONG pass = 0; pass < 50; ++pass) {
        const ULONG blocks = TvPoolTotalBlocks();
        // A context per pass, so an event left over from an earlier buffer cannot pass for this
        // one's.
        const PVOID context = reinterpret_cast<PVOID>(ULONG_PTR(0x100 + pass));
        TvPoolFailAllocationAfter(TV_TAG_DDK, pass);
        const NTSTATUS added = stream_->AddBuffer(user_, 3 * PAGE_SIZE, context, tap_.Client());
        if (NT_SUCCESS(added)) {
            // The refusal is still armed while mappings are taken and released, so an allocation
            // made on the completion path would be hit too.
            for (const Mapping& m : MapAll()) EXPECT_EQ(PortStream()->ReleaseMapping(m.tag), STATUS_SUCCESS);
        }
        // Zero pending means the armed refusal was used up. It has to be read before the next line
        // disarms it.
        const bool refused = TvPoolPendingFailures() == 0;
        TvPoolFailNextAllocations(0);
        const std::vector<MMEXLAT_EVENT> events = tap_.Take();
        if (NT_SUCCESS(added)) {
            ASSERT_EQ(events.size(), 1u) << "allocation " << pass;
            EXPECT_EQ(events[0].Param1, ULONG(ULONG_PTR(context)));
        } else {
            ++refusals;
            EXPECT_EQ(added, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << pass;
            EXPECT_TRUE(events.empty()) << "allocation " << pass;
        }
        EXPECT_EQ(TvPoolTotalBlocks(), blocks) << "allocation " << pass;
        // Once a pass ends with its refusal unused, every allocation on the way has had its turn.
        // The 50 is only an upper bound.
        if (!refused) break;
    }
    EXPECT_GE(refusals, 4u) << "the event's record, three headers and the map-register request";
}

// KeepObject leaves the adapter channel allocated after the callback returns, so later requests
// must wait until IoFreeAdapterChannel is called.
IO_ALLOCATION_ACTION NTAPI HoldAdapter(PDEVICE_OBJECT, PIRP, PVOID, PVOID) { return KeepObject; }

TEST_F(WaveStreamTest, MapRegistersNotGrantedAtOnceFailTheBufferAndComeBackLater)
{
    Acquire();
    PADAPTER_OBJECT adapter = miniport_->channels.back()->GetAdapterObject();
    KIRQL irql;
    // IoAllocateAdapterChannel and IoFreeAdapterChannel must both be called at DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    ASSERT_EQ(IoAllocateAdapterChannel(adapter, nullptr, 1, HoldAdapter, nullptr), STATUS_SUCCESS);
    KeLowerIrql(irql);

    const ULONG blocks = TvPoolTotalBlocks();
    EXPECT_EQ(stream_->AddBuffer(user_, 5000, nullptr, tap_.Client()), STATUS_INSUFFICIENT_RESOURCES);
    Mapping m;
    EXPECT_FALSE(Map(reinterpret_cast<PVOID>(1), &m)) << "nothing queued";
    EXPECT_EQ(TvPoolTotalBlocks(), blocks + 1) << "the request waits in pool for its grant";
    // The late grant finds the request given up and returns its registers.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    // Freeing the channel grants the waiting request within this call, which is why the pool count
    // can be compared right after it.
    IoFreeAdapterChannel(adapter);
    KeLowerIrql(irql);
    EXPECT_EQ(TvPoolTotalBlocks(), blocks) << "the request went with the grant";
    ASSERT_EQ(stream_->AddBuffer(user_, 5000, nullptr, tap_.Client()), STATUS_SUCCESS) << "registers are free again";
}

TEST_F(WaveStreamTest, MappingRaceAtDispatchLevelLosesNothing)
{
    Acquire();
    std::atomic<bool> done{false};
    std::atomic<ULONG> released{0};
    std::thread consumer([&] {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        ULONG tag = 1;
        while (!done.load()) {
            Mapping m;
            // The tag moves on even when nothing was mapped, so no tag is used twice.
            if (!Map(reinterpret_cast<PVOID>(ULONG_PTR(tag++)), &m)) continue;
            // Failure is allowed here: a stop or reset on the other thread may have revoked the
            // mapping since it was taken.
            if (PortStream()->ReleaseMapping(m.tag) == STATUS_SUCCESS) released.fetch_add(1);
        }
        KeLowerIrql(irql);
    });
    for (ULONG round = 0; round < 40; ++round) {
        // Each buffer has two pages to itself and starts 100 bytes in, so its 5000 bytes make two
        // mappings, of 3996 and 1004 bytes.
        for (ULONG i = 0; i < 4; ++i)
            ASSERT_EQ(stream_->AddBuffer(user_ + i * 2 * PAGE_SIZE + 100, 5000, reinterpret_cast<PVOID>(ULONG_PTR(i)),
                                         tap_.Client()),
                      STATUS_SUCCESS);
        // Even rounds reset and odd ones stop. A stop returns only the current buffer, so later
        // ones can still be queued when the next round adds its four.
        ASSERT_EQ(stream_->SetState(round % 2 ? MMEXLAT_STATE_STOP : MMEXLAT_STATE_RESET), STATUS_SUCCESS);
    }
    done = true;
    consumer.join();
    // The last round, 39, ends with a stop that may leave buffers queued. This reset returns them
    // before the MDLs are counted, and it follows the join so that no mapping is taken meanwhile.
    stream_->SetState(MMEXLAT_STATE_RESET);
    // How many events arrived depends on the timing of the two threads, so they are dropped
    // unchecked.
    tap_.Take();
    EXPECT_EQ(TvPoolOutstandingBlocks(kMdlTag), mdls_);
}

}  // namespace
