// The scatter/gather miniport's environmental source over the real
// room-effects engine (its stream source, a voice on a recording wave-out
// stream) on the real OS services: which mappings make one hardware buffer,
// what the buffer's page table reaches, completion and release, revocation,
// and the miniport choosing the source when 3D is on. A voice is made on
// the engine's source directly, as the stream's emitter would make it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_doubles.h"
#include "layer_fixture.h"
#include "pcisoundsource.h"
#include "roomfx.h"
#include "roomfxstream.h"
#include "soundemitter.h"
#include "wave_doubles.h"
#include "wavepci.h"

namespace {

using wavetest::RecordingStream;

// One mapping the port hands out: where it lies in the test's block (in
// bytes) and whether the port asks to hear of it.
struct Piece {
    ULONG at, length;
    bool notify;
};

// The port's stream: pieces of one page-aligned block, handed out in order
// (physical address = system address); what came back is recorded.
class MappingPort : public pctest::Double<IPortWavePciStream> {
public:
    explicit MappingPort(std::vector<Piece> list) : pieces(std::move(list))
    {
        ULONG end = 0;
        for (const Piece& p : pieces) end = std::max(end, p.at + p.length);
        block_.resize(end + 2 * PAGE_SIZE);
        base = reinterpret_cast<PUCHAR>((ULONG_PTR(block_.data()) + PAGE_SIZE - 1) & ~ULONG_PTR(PAGE_SIZE - 1));
        for (ULONG i = 0; i < end; ++i) base[i] = UCHAR(i * 13 + i / 4096);
    }
    NTSTATUS STDMETHODCALLTYPE GetMapping(PVOID tag, PPHYSICAL_ADDRESS physical, PVOID* address, PULONG length,
                                          PULONG flags) override
    {
        if (next == pieces.size() || next == limit) return STATUS_UNSUCCESSFUL;
        tags.push_back(tag);
        *address = base + pieces[next].at;
        physical->QuadPart = LONGLONG(ULONG_PTR(*address));
        *length = pieces[next].length;
        *flags = pieces[next].notify ? 1 : 0;
        ++next;
        if (onGet) std::exchange(onGet, nullptr)(tag);
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE ReleaseMapping(PVOID tag) override
    {
        released.push_back(IndexOf(tag));
        if (onRelease) std::exchange(onRelease, nullptr)();
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE TerminatePacket() override { return STATUS_SUCCESS; }
    // The piece last handed out under this tag (items are recycled).
    int IndexOf(PVOID tag) const
    {
        for (size_t i = tags.size(); i-- > 0;)
            if (tags[i] == tag) return int(i);
        return -1;
    }
    // The piece that starts at this address.
    int PieceAt(const void* address) const
    {
        for (size_t i = 0; i < pieces.size(); ++i)
            if (base + pieces[i].at == address) return int(i);
        return -1;
    }

    std::vector<Piece> pieces;
    size_t next = 0;
    std::vector<PVOID> tags;
    std::vector<int> released;
    PUCHAR base = nullptr;
    size_t limit = SIZE_MAX;           // pieces handed out before the port runs dry
    std::function<void()> onRelease;   // runs once, inside a release
    std::function<void(PVOID)> onGet;  // runs once, as a mapping is handed out

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown}; }
    std::vector<UCHAR> block_;
};

// n pieces of length bytes from at on, back to back.
std::vector<Piece> Pieces(ULONG n, ULONG at = 0, ULONG length = PAGE_SIZE)
{
    std::vector<Piece> v;
    for (ULONG i = 0; i < n; ++i) v.push_back({at + i * length, length, false});
    return v;
}

class RfSourceTest : public LayerTest {
protected:
    void SetUp() override
    {
        Boot();
        BootRoot();
        audio_ = std::make_unique<AudioDeviceDouble>(root);
        installer_.adapter.tvDevice = audio_.get();
        out_.caps.Voices = 32;
    }
    void TearDown() override
    {
        Close();
        if (device_ != nullptr) {
            EXPECT_EQ(device_->Release(), 0u);
        }
        device_ = nullptr;
        EXPECT_EQ(out_.refs, 1);
        EXPECT_EQ(audio_->refs, 1u);
        audio_.reset();
        LayerTest::TearDown();
    }

    // A wave device of this feature value over the adapter's audio device.
    NTSTATUS MakeDevice(ULONG flags)
    {
        IUnknown* unknown = nullptr;
        EXPECT_EQ(NewWavePciDevice(&unknown, IID_IWaveDevice, nullptr, NonPagedPool), STATUS_SUCCESS);
        device_ = static_cast<IWaveDevice*>(unknown);
        return device_->Init(&installer_.adapter, &out_, &in_, nullptr, nullptr, nullptr, nullptr, flags);
    }
    // A wave device with 3D and an environmental source of it at this
    // format; with emitters, one emitter under key for the source.
    void Open(USHORT channels, USHORT bits, std::vector<Piece> pieces, ULONG rate = 48000,
              CSoundEmitterManager* emitters = nullptr, void* key = nullptr)
    {
        ASSERT_EQ(MakeDevice(3), STATUS_SUCCESS);
        ASSERT_NE(device_->GetEnvAudioDevice(), nullptr);
        if (emitters != nullptr) {
            emitters->Init(device_->GetEnvAudioDevice());
            ASSERT_EQ(emitters->AddEmitter(key, FALSE), STATUS_SUCCESS);
        }
        port_ = new MappingPort(std::move(pieces));
        source_ = NewPciSoundSourceRF();
        ASSERT_NE(source_, nullptr);
        source_->NonDelegatingAddRef();
        KSDATAFORMAT_WAVEFORMATEX format = wavetest::DataFormat(1, channels, bits, rate);
        ASSERT_EQ(source_->Init(device_, WAVE_PIN_RENDER, FALSE, &format.DataFormat, port_, nullptr, &Notified, this,
                                emitters),
                  STATUS_SUCCESS);
        ASSERT_EQ(source_->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
        MakeVoice(channels);
    }
    // The voice the stream's emitter would make on the engine's source.
    void MakeVoice(ULONG channels)
    {
        engine_ = static_cast<CasRFStreamSoundSource*>(source_->GetRFSoundSourceObject());
        ASSERT_NE(engine_, nullptr);
        ASSERT_EQ(engine_->CreateTap(channels, 0, 4, 0, nullptr, nullptr, &tap_), S_OK);
        tap_->m_requestedVoiceState = RFTAP_VOICE_ON;
        ASSERT_TRUE(tap_->Commit());
        hw_ = out_.maker.Last();
        ASSERT_NE(hw_, nullptr);
    }
    // The bytes of these pieces, in this order.
    std::string BytesOf(std::initializer_list<int> which) const
    {
        std::string bytes;
        for (int i : which) {
            const Piece& p = port_->pieces[size_t(i)];
            bytes.append(reinterpret_cast<const char*>(port_->base + p.at), p.length);
        }
        return bytes;
    }
    static std::string Played(const RecordingStream* stream)
    {
        return std::string(stream->played.begin(), stream->played.end());
    }
    void Close()
    {
        if (source_ == nullptr) return;
        for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE}) source_->SetState(s);
        if (tap_ != nullptr) tap_->Destroy();
        tap_ = nullptr;
        source_->SetState(KSSTATE_STOP);
        source_->Release();
        source_ = nullptr;
        EXPECT_EQ(port_->Refs(), 1);
        port_->Release();
        port_ = nullptr;
    }
    void Start()
    {
        for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(source_->SetState(s), STATUS_SUCCESS);
    }
    static void Notified(void* context) { ++static_cast<RfSourceTest*>(context)->notifies_; }

    // The hardware buffers queued on the voice, each as the pieces it
    // spans; every buffer's page table must reach exactly its bytes.
    std::vector<std::vector<int>> Buffers()
    {
        std::vector<std::vector<int>> runs;
        for (HAWAVEOUTSTREAMBUFFER* d : hw_->queued) {
            const auto* record = static_cast<const HAMAPPINGRECORD*>(d->Pages);
            std::vector<int> run;
            ULONG covered = 0;
            for (int i = port_->PieceAt(record->SystemAddress); i >= 0 && covered < d->Length; ++i) {
                run.push_back(i);
                covered += port_->pieces[size_t(i)].length;
            }
            EXPECT_EQ(covered, d->Length);
            EXPECT_EQ(d->Offset, ULONG_PTR(record->SystemAddress) & (PAGE_SIZE - 1));
            // The bytes as a bus master reads them: page by page from the table.
            std::string read;
            for (ULONG at = d->Offset, page = 0; read.size() < d->Length; ++page, at = 0) {
                EXPECT_LT(page, 64u);
                if (page >= 64) break;
                const auto* bytes = reinterpret_cast<const char*>(ULONG_PTR(record->PageTable[page] & ~0xFFFULL));
                read.append(bytes + at, std::min<size_t>(PAGE_SIZE - at, d->Length - read.size()));
            }
            EXPECT_EQ(read, std::string(static_cast<const char*>(record->SystemAddress), d->Length));
            runs.push_back(run);
        }
        return runs;
    }
    // Plays every queued buffer and serves, until the port has nothing left.
    void Drain()
    {
        for (int i = 0; i < 200; ++i) {
            hw_->Complete(hw_->queued.size());
            source_->Service();
            if (hw_->queued.empty() && port_->next == port_->pieces.size()) break;
        }
        source_->Service();
    }

    std::unique_ptr<AudioDeviceDouble> audio_;
    wavetest::FakeWaveOut out_;
    wavetest::FakeWaveIn in_;
    wavetest::FakeInstaller installer_;
    IWaveDevice* device_ = nullptr;
    MappingPort* port_ = nullptr;
    CPciSoundSource* source_ = nullptr;
    CasRFStreamSoundSource* engine_ = nullptr;
    CRFTap* tap_ = nullptr;
    RecordingStream* hw_ = nullptr;
    int notifies_ = 0;
};

TEST_F(RfSourceTest, ThreeDVariantsPutTheEffectsNodeBeforeTheMixer)
{
    // Feature value: pins, nodes, connections, and whether node 8 (3D
    // effects) sits between the volume node 4 and the supermix node 5.
    struct Case {
        ULONG flags, pins, nodes, connections;
        bool effects;
    } cases[] = {{2, 4, 3, 5, false}, {3, 4, 9, 10, true}, {6, 5, 3, 5, false}, {7, 5, 9, 12, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        ASSERT_EQ(MakeDevice(c.flags), STATUS_SUCCESS);
        EXPECT_NE(device_->GetEnvAudioDevice(), nullptr);
        const PCFILTER_DESCRIPTOR* f = device_->GetFilterDescription();
        EXPECT_EQ(f->PinCount, c.pins);
        EXPECT_EQ(f->NodeCount, c.nodes);
        EXPECT_EQ(f->ConnectionCount, c.connections);
        auto has = [f](ULONG from, ULONG fromPin, ULONG to, ULONG toPin) {
            for (ULONG i = 0; i < f->ConnectionCount; ++i) {
                const PCCONNECTION_DESCRIPTOR& k = f->Connections[i];
                if (k.FromNode == from && k.FromNodePin == fromPin && k.ToNode == to && k.ToNodePin == toPin)
                    return true;
            }
            return false;
        };
        EXPECT_EQ(has(4, 0, 8, 1) && has(8, 0, 5, 1), c.effects);
        EXPECT_FALSE(has(4, 0, 5, 1));
        if (c.effects) {
            EXPECT_EQ(*f->Nodes[8].Type, KSNODETYPE_3D_EFFECTS);
        }
        // The render pin's voices: half the card's, a direct and a room
        // voice each.
        EXPECT_EQ(f->Pins[WAVE_PIN_RENDER].MaxFilterInstanceCount, out_.caps.Voices / 2);
        EXPECT_EQ(device_->Release(), 0u);
        device_ = nullptr;
    }
}

TEST_F(RfSourceTest, MappingsCoalesceIntoHardwareBuffers)
{
    // The port's pieces with their notification flags, and the runs that
    // become hardware buffers (the last ones once the port has run dry).
    auto flagged = [](std::vector<Piece> v, std::initializer_list<int> notify) {
        for (int i : notify) v[size_t(i)].notify = true;
        return v;
    };
    auto gapAfter = [](std::vector<Piece> v, size_t i) {
        for (size_t k = i + 1; k < v.size(); ++k) v[k].at += PAGE_SIZE;
        return v;
    };
    std::vector<int> first64, rest;
    for (int i = 0; i < 64; ++i) first64.push_back(i);
    for (int i = 64; i < 70; ++i) rest.push_back(i);
    struct Case {
        const char* what;
        USHORT channels, bits;
        std::vector<Piece> pieces;
        std::vector<std::vector<int>> runs;
    } cases[] = {
        {"stereo 16-bit: the first and the third ask back", 2, 16, Pieces(6), {{0}, {1, 2}, {3, 4, 5}}},
        {"stereo with the port's flag", 2, 16, flagged(Pieces(6), {4}), {{0}, {1, 2}, {3, 4}, {5}}},
        {"six channels: runs end at the port's flags", 6, 16, flagged(Pieces(6), {2, 5}), {{0, 1, 2}, {3, 4, 5}}},
        {"a gap ends a run before the flagged piece", 6, 16, flagged(gapAfter(Pieces(5), 1), {4}), {{0, 1}, {2, 3, 4}}},
        {"a run stops short of 65 pages", 6, 16, flagged(Pieces(70), {69}), {first64, rest}},
        {"pieces sharing pages list each page once", 6, 16, flagged(Pieces(5, 0x200, 0x900), {4}), {{0, 1, 2, 3, 4}}},
        {"six channels without any flag cannot stall", 6, 16, Pieces(3), {{0, 1, 2}}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Open(c.channels, c.bits, c.pieces);
        Start();
        EXPECT_EQ(Buffers(), c.runs);
        // Everything plays back in order and goes back to the port once.
        Drain();
        std::vector<int> all;
        for (size_t i = 0; i < c.pieces.size(); ++i) all.push_back(int(i));
        EXPECT_EQ(port_->released, all);
        std::string expect;
        for (const Piece& p : c.pieces) expect.append(reinterpret_cast<const char*>(port_->base + p.at), p.length);
        EXPECT_EQ(std::string(hw_->played.begin(), hw_->played.end()), expect);
        Close();
        if (device_ != nullptr) device_->Release();
        device_ = nullptr;
    }
}

TEST_F(RfSourceTest, NotificationsFollowTheNotifyingMappings)
{
    // Six channels: only the port's flags ask back; seven hardware buffers
    // at most wait in the engine.
    std::vector<Piece> pieces = Pieces(10);
    for (Piece& p : pieces) p.notify = true;
    Open(6, 16, pieces);
    Start();
    EXPECT_EQ(hw_->queued.size(), 7u);
    EXPECT_EQ(port_->next, 7u) << "no mapping taken while seven buffers wait";
    const int before = notifies_;
    hw_->Complete(2);
    EXPECT_EQ(notifies_ - before, 2);
    EXPECT_TRUE(port_->released.empty()) << "mappings go back only when the port serves";
    source_->Service();
    EXPECT_EQ(port_->released, (std::vector<int>{0, 1}));
    EXPECT_EQ(hw_->queued.size(), 7u) << "service tops the engine up again";
}

TEST_F(RfSourceTest, RevokedMappingsAreCountedAndTheRestReplayed)
{
    std::vector<Piece> pieces = Pieces(8);
    for (int i : {1, 3, 5, 7}) pieces[size_t(i)].notify = true;
    Open(6, 16, pieces);
    Start();
    hw_->Complete(1);  // pieces 0 and 1 played
    ASSERT_EQ(hw_->queued.size(), 3u);
    // The port cancels pieces 2 to 5: counted, never released; the engine's
    // buffers are rebuilt from what is left.
    ULONG revoked = 0;
    ASSERT_EQ(source_->RevokeMappings(port_->tags[2], port_->tags[5], &revoked), STATUS_SUCCESS);
    EXPECT_EQ(revoked, 4u);
    EXPECT_EQ(Buffers(), (std::vector<std::vector<int>>{{6, 7}}));
    EXPECT_TRUE(hw_->running) << "the voice plays on";
    // Tags no longer listed: nothing happens.
    EXPECT_EQ(source_->RevokeMappings(port_->tags[2], port_->tags[3], &revoked), STATUS_SUCCESS);
    EXPECT_EQ(revoked, 0u);
    Drain();
    EXPECT_EQ(port_->released, (std::vector<int>{0, 1, 6, 7}));
    EXPECT_EQ(hw_->outstanding, 0) << "every descriptor given back once";
}

TEST_F(RfSourceTest, StopKeepsMappingsForTheNextEngineSource)
{
    std::vector<Piece> pieces = Pieces(4);
    pieces[1].notify = pieces[3].notify = true;
    Open(6, 16, pieces);
    Start();
    ASSERT_EQ(hw_->queued.size(), 2u);
    // STOP takes every buffer back from the engine; the port keeps its
    // mappings and the next ACQUIRE queues them on the new engine source.
    tap_->Destroy();
    tap_ = nullptr;
    for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) ASSERT_EQ(source_->SetState(s), STATUS_SUCCESS);
    EXPECT_EQ(source_->GetRFSoundSourceObject(), nullptr);
    EXPECT_EQ(hw_->outstanding, 0);
    EXPECT_TRUE(port_->released.empty());
    ASSERT_EQ(source_->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    MakeVoice(6);
    EXPECT_EQ(Buffers(), (std::vector<std::vector<int>>{{0, 1}, {2, 3}}));
    Start();
    Drain();
    EXPECT_EQ(port_->released, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(RfSourceTest, StopRacingTheServiceLeavesNoDescriptor)
{
    const auto stop = [this] {
        for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP})
            EXPECT_EQ(source_->SetState(s), STATUS_SUCCESS);
    };
    struct Case {
        const char* name;
        bool stopInService;  // else the service runs inside the engine source's stop
    } cases[] = {{"stop while mappings go back", true}, {"service while the engine source stops", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ten notifying pieces: seven hardware buffers wait in the engine.
        std::vector<Piece> pieces = Pieces(10);
        for (Piece& p : pieces) p.notify = true;
        Open(6, 16, pieces);
        Start();
        RecordingStream* first = hw_;
        first->Complete(3);
        if (c.stopInService) {
            port_->onRelease = stop;
            source_->Service();
        } else {
            first->onStop = [this] { source_->Service(); };
            stop();
        }
        tap_ = nullptr;  // the voice went with the engine source
        EXPECT_EQ(source_->GetRFSoundSourceObject(), nullptr);
        EXPECT_TRUE(first->queued.empty()) << "nothing queued on the stopped engine source";
        EXPECT_EQ(first->outstanding, 0) << "every descriptor of the stopped voice given back";
        EXPECT_EQ(port_->next, 7u) << "a stopped stream takes no mapping its port is taking back";
        // The next engine source plays the rest, each piece once.
        ASSERT_EQ(source_->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
        MakeVoice(6);
        Start();
        Drain();
        EXPECT_EQ(port_->released, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_TRUE(Played(first) + Played(hw_) == BytesOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}))
            << "nothing lost, nothing played twice";
        Close();
        device_->Release();
        device_ = nullptr;
    }
}

TEST_F(RfSourceTest, RevokeOfAMappingBeingTakenFindsIt)
{
    // The port revokes a mapping from another thread just as the service
    // takes it: the revoke finds it, counts it, and it never plays.
    Open(6, 16, Pieces(2));
    port_->limit = 0;
    Start();
    port_->limit = 2;
    ULONG revoked = 0;
    std::atomic<bool> finished{false};
    std::thread revoker;
    port_->onGet = [&](PVOID tag) {
        revoker = std::thread([&, tag] {
            EXPECT_EQ(source_->RevokeMappings(tag, tag, &revoked), STATUS_SUCCESS);
            finished = true;
        });
        // Time for the revoke to run into the window, if there is one.
        for (int i = 0; i < 200 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    source_->Service();
    revoker.join();
    EXPECT_EQ(revoked, 1u);
    Drain();
    EXPECT_EQ(port_->released, (std::vector<int>{1}));
    EXPECT_TRUE(Played(hw_) == BytesOf({1})) << "the revoked piece never plays";
}

// Holds the engine's done notice between the engine taking a played run off
// its queue and the source hearing of it, and runs step there, as a revoke
// on another thread would.
class HeldNotice {
public:
    HeldNotice(CasRFSoundSource* engine, std::function<void()> run)
        : step(std::move(run)),
          engine_(engine),
          callback_(engine->m_callback),
          context_(engine->m_context)
    {
        engine->m_callback = &Hook;
        engine->m_context = this;
    }
    ~HeldNotice()
    {
        engine_->m_callback = callback_;
        engine_->m_context = context_;
    }
    std::function<void()> step;

private:
    static void Hook(ULONG type, ULONG code, void* pointer, void* context)
    {
        auto* self = static_cast<HeldNotice*>(context);
        if (type == RFCBK_SOURCE && code == 0 && self->step) std::exchange(self->step, nullptr)();
        self->callback_(type, code, pointer, self->context_);
    }
    CasRFSoundSource* engine_;
    RFCALLBACK callback_;
    void* context_;
};

TEST_F(RfSourceTest, RevokeMeetingADoneNoticePlaysEachPieceOnce)
{
    // Runs {0,1} {2,3} {4,5} {6,7}; the port revokes 4 and 5 while the
    // engine's notice of {0,1} is on its way.
    std::vector<Piece> pieces = Pieces(8);
    for (int i : {1, 3, 5, 7}) pieces[size_t(i)].notify = true;
    Open(6, 16, pieces);
    Start();
    ASSERT_EQ(Buffers(), (std::vector<std::vector<int>>{{0, 1}, {2, 3}, {4, 5}, {6, 7}}));
    HeldNotice held(engine_, [this] {
        ULONG revoked = 0;
        EXPECT_EQ(source_->RevokeMappings(port_->tags[4], port_->tags[5], &revoked), STATUS_SUCCESS);
        EXPECT_EQ(revoked, 2u);
    });
    hw_->Complete(1);
    EXPECT_FALSE(held.step) << "the revoke ran inside the notice";
    EXPECT_EQ(Buffers(), (std::vector<std::vector<int>>{{2, 3}, {6, 7}})) << "the played run is not queued again";
    Drain();
    EXPECT_EQ(port_->released, (std::vector<int>{0, 1, 2, 3, 6, 7}));
    EXPECT_TRUE(Played(hw_) == BytesOf({0, 1, 2, 3, 6, 7})) << "each piece played once, in order";
}

TEST_F(RfSourceTest, RateFramingAndEstimate)
{
    out_.caps.SampleRates |= HAWAVE_RATE_11025;
    Open(1, 8, Pieces(2), 11025);
    // A rate of 0 would stop the engine's clock: refused, nothing changes.
    EXPECT_EQ(source_->SetSampleRate(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(source_->SetSampleRate(22050), STATUS_SUCCESS);
    EXPECT_EQ(engine_->m_rate, 11025u) << "applied at the next commit";
    EXPECT_EQ(source_->Commit(), STATUS_SUCCESS);
    EXPECT_EQ(engine_->m_rate, 22050u);
    ULONG rate = 0;
    EXPECT_EQ(source_->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 22050u);
    // 10 ms of whole frames, without the PCM source's 1 KB floor.
    KSALLOCATOR_FRAMING framing = {};
    ASSERT_EQ(source_->GetAllocatorFraming(&framing), STATUS_SUCCESS);
    EXPECT_EQ(framing.FrameSize, 220u);
    EXPECT_EQ(framing.Frames, 2u);
    // Not starved: no estimate. Starved with 8192 bytes queued: their time.
    EXPECT_EQ(source_->EstimatedTimeToCompletion(), ~0ULL);
    Start();
    EXPECT_EQ(source_->EstimatedTimeToCompletion(), 8192ULL * 10000000 / 22050);
}

TEST_F(RfSourceTest, VolumeAndPanBecomeTheEngineSourceGains)
{
    Open(2, 16, Pieces(1));
    // -6 dB on the left channel (1/65536 dB): 10^(-6/20).
    ASSERT_EQ(source_->SetVolumeLevel(0, -6 * 65536), STATUS_SUCCESS);
    EXPECT_NEAR(engine_->m_gains[0], std::pow(10.0, -6.0 / 20.0), 1e-6);
    EXPECT_NEAR(engine_->m_gains[1], 1.0, 1e-6);
    EXPECT_EQ(engine_->m_gainsChanged, 1u);
    ASSERT_EQ(source_->SetPanLevel(1, -20 * 65536), STATUS_SUCCESS);
    EXPECT_NEAR(engine_->m_gains[1], 0.1, 1e-6);
    EXPECT_EQ(source_->Commit(), STATUS_SUCCESS);
    EXPECT_EQ(engine_->m_gainsChanged, 0u);
}

// One channel: the louder side is the engine source's gain, and the
// difference of the sides over it each emitter's stereo balance.
TEST_F(RfSourceTest, OneChannelSourceGivesItsEmittersTheBalance)
{
    CSoundEmitterManager emitters;
    int key = 0;
    Open(1, 16, Pieces(1), 48000, &emitters, &key);
    auto* e = static_cast<CSoundEmitter*>(emitters.FindEmitter(&key));
    ASSERT_NE(e, nullptr);
    const double half = std::pow(10.0, -6.0 / 20.0), quarter = std::pow(10.0, -12.0 / 20.0);
    struct Case {
        LONG left, right, volume;  // 1/65536 dB
        double gain, balance;
    } cases[] = {
        {0, -6 * 65536, 0, 1.0, half - 1.0},
        {-12 * 65536, 0, -6 * 65536, half, (half - half * quarter) / half},
        {0, 0, -200 * 65536, 1e-10, 0.0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(source_->SetPanLevel(0, c.left), STATUS_SUCCESS);
        ASSERT_EQ(source_->SetPanLevel(1, c.right), STATUS_SUCCESS);
        ASSERT_EQ(source_->SetVolumeLevel(0, c.volume), STATUS_SUCCESS);
        EXPECT_NEAR(engine_->m_gains[0], c.gain, 1e-6 * c.gain);
        float balance = 7.0f;
        EXPECT_EQ(e->GetBalance(&balance), STATUS_SUCCESS);
        EXPECT_NEAR(balance, c.balance, 1e-6) << c.left << " " << c.right;
    }
    Close();
    emitters.ReleaseAll();
}

TEST_F(RfSourceTest, MiniportWith3dNeedsMixerAndPluginsAndPlaysRenderThroughTheEngine)
{
    wavetest::NoLines mixer;
    wavetest::NoPlugins plugins;
    installer_.components[0] = static_cast<IhaWaveOutDevice*>(&out_);
    installer_.components[1] = &in_;
    installer_.flags = 3;
    // What Init and the streams come to, by what the installer resolves.
    struct Case {
        const char* what;
        bool mixer, plugins;
        NTSTATUS init;
    } cases[] = {
        {"no mixer", false, true, STATUS_INVALID_PARAMETER},
        {"no plug-in engine", true, false, STATUS_INVALID_PARAMETER},
        {"both", true, true, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        installer_.mixer = c.mixer ? &mixer : nullptr;
        installer_.plugins = c.plugins ? &plugins : nullptr;
        IUnknown* unknown = nullptr;
        ASSERT_EQ(CreateMiniportWavePciQ7X(&unknown, GUID_NULL, nullptr, NonPagedPool), STATUS_SUCCESS);
        IMiniportWavePci* miniport = nullptr;
        ASSERT_EQ(unknown->QueryInterface(IID_IMiniportWavePci, reinterpret_cast<void**>(&miniport)), STATUS_SUCCESS);
        unknown->Release();
        auto* port = new wavetest::PciPortDouble;
        IResourceList* resources = wavetest::WaveResources(0xD400, 11);
        IServiceGroup* none = nullptr;
        EXPECT_EQ(miniport->Init(&installer_, resources, port, &none), c.init);
        resources->Release();
        if (NT_SUCCESS(c.init)) {
            // The render pin's voices: half the card's, one direct and one
            // room voice each.
            const PCFILTER_DESCRIPTOR* filter = nullptr;
            ASSERT_EQ(miniport->GetDescription(&filter), STATUS_SUCCESS);
            EXPECT_EQ(filter->Pins[WAVE_PIN_RENDER].MaxFilterInstanceCount, out_.caps.Voices / 2);
            EXPECT_EQ(filter->NodeCount, 9u);
            // Render gets the environmental source (10 ms of 8-bit mono is
            // below the PCM source's 1 KB floor), capture the PCM source.
            struct Stream {
                ULONG pin;
                BOOLEAN capture;
                USHORT channels, bits;
                ULONG rate;
                ULONG frameSize;
            } streams[] = {{WAVE_PIN_RENDER, FALSE, 1, 8, 44100, 441}, {WAVE_PIN_CAPTURE, TRUE, 2, 16, 48000, 1920}};
            for (const Stream& s : streams) {
                MappingPort* portStream = new MappingPort(Pieces(1));
                KSDATAFORMAT_WAVEFORMATEX format = wavetest::DataFormat(1, s.channels, s.bits, s.rate);
                IMiniportWavePciStream* stream = nullptr;
                IDmaChannel* dma = nullptr;
                IServiceGroup* group = nullptr;
                ASSERT_EQ(miniport->NewStream(&stream, nullptr, NonPagedPool, portStream, s.pin, s.capture,
                                              &format.DataFormat, &dma, &group),
                          STATUS_SUCCESS);
                KSALLOCATOR_FRAMING framing = {};
                ASSERT_EQ(stream->GetAllocatorFraming(&framing), STATUS_SUCCESS);
                EXPECT_EQ(framing.FrameSize, s.frameSize);
                if (!s.capture) {
                    for (KSSTATE st : {KSSTATE_ACQUIRE, KSSTATE_STOP}) {
                        EXPECT_EQ(stream->SetState(st), STATUS_SUCCESS);
                    }
                }
                EXPECT_EQ(stream->Release(), 0u);
                group->Release();
                EXPECT_EQ(portStream->Refs(), 1);
                portStream->Release();
            }
        }
        EXPECT_EQ(miniport->Release(), 0u);
        EXPECT_EQ(port->Refs(), 1);
        port->Release();
        EXPECT_EQ(mixer.refs, 1);
        EXPECT_EQ(plugins.refs, 1);
    }
}

}  // namespace
