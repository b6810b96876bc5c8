// The room-effects engine on the software card of the default machine
// (its driver image loaded through the real OS services, the manual
// clock): stream voices play a queue and return each buffer once, a
// revoke mid-queue keeps the order, a 3D emitter's levels reach the card's
// voices and, on a card with fast voices, its panned sends the card's
// speakers, a delay voice of a buffer source plays the engine's copy
// through the card's dynamic mapping and keeps its place through a format
// change, and a voice started mid-sound plays from there. The card plays
// each voice at its level and sends.
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "cardrig.h"
#include "engine_doubles.h"
#include "mono_reference.h"
#include "roomfx.h"
#include "roomfxbuffer.h"
#include "roomfxemitter.h"
#include "roomfxstream.h"

using cardtest::Rig;

namespace {

// The audio device as the engine sees it, with the card's manager.
class CardAudioDevice final : public AudioDeviceDouble {
public:
    CardAudioDevice(IasOSSrv* os, IhaAudioHwMgr* mgr) : AudioDeviceDouble(os), m_mgr(mgr) {}
    HRESULT STDMETHODCALLTYPE GetAudioHwMgr(IhaAudioHwMgr** out) override
    {
        m_mgr->AddRef();
        *out = m_mgr;
        return S_OK;
    }

private:
    IhaAudioHwMgr* m_mgr;
};

// The card's wave-out device, keeping every stream and buffer it made for
// the engine so that the test can look at the card's voices.
class RecordingWaveOut final : public IhaWaveOutDevice {
public:
    explicit RecordingWaveOut(IhaWaveOutDevice* card) : m_card(card) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return m_card->QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // The card's capabilities, with fast voices when the test asks.
    HRESULT STDMETHODCALLTYPE GetDevCaps(HAWAVEDEVCAPS* caps) override
    {
        HRESULT hr = m_card->GetDevCaps(caps);
        if (SUCCEEDED(hr) && fastVoices) caps->Flags |= HAWAVECAPS_FASTVOICES;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateStreams(ULONG count, _HAWAVESTREAMCONFIG** configs,
                                            HAWAVEOUTSTREAMCALLBACK callback, ULONG reserved,
                                            IhaWaveOutStream** stream) override
    {
        HRESULT hr = m_card->CreateStreams(count, configs, callback, reserved, stream);
        if (SUCCEEDED(hr)) streams.push_back(*stream);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG count, _HAWAVEBUFFERCONFIG** configs, PVOID callback, ULONG reserved,
                                            IhaWaveOutBuffer** buffer) override
    {
        HRESULT hr = m_card->CreateBuffers(count, configs, callback, reserved, buffer);
        if (SUCCEEDED(hr)) buffers.push_back(*buffer);
        return hr;
    }
    std::vector<IhaWaveOutStream*> streams;
    std::vector<IhaWaveOutBuffer*> buffers;
    ULONG refs = 1;
    bool fastVoices = false;

private:
    IhaWaveOutDevice* m_card;
};

// A listener and an environment with a mono 3D emitter of a source, as a
// sound model makes them.
struct Scene {
    CasRFEnvironment environment;
    CasRFListener listener;
    CasRFEmitter emitter;
    void Init(CasEnvAudioDevice* engine, CasRFSoundSource* source)
    {
        ASSERT_EQ(environment.Init(engine, 0), S_OK);
        listener.Init(engine, nullptr);
        emitter.Init(engine, nullptr);
        emitter.m_source = source;
        emitter.m_channels = 1;
        emitter.m_select = 0x4;
        emitter.m_changes |= CasRFEmitter::F_VOICES;
        emitter.SetListener(&listener);
        emitter.SetEnvironment(&environment);
    }
};

struct Returned {
    ULONG code;
    std::vector<RFSTREAMBUFFER*> chain;
};

class RoomFxCard : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tvcard::CardDescription d;
        d.Sink = cardtest::Out("roomfx_card_sink.wav");
        rig = Rig::Start(d);
        ASSERT_NE(rig->mgr, nullptr);
        ASSERT_NE(rig->waveOut, nullptr);
    }
    static void TearDownTestSuite() { Rig::Finish(); }
    void SetUp() override
    {
        device = std::make_unique<CardAudioDevice>(rig->os, rig->mgr);
        waveOut = std::make_unique<RecordingWaveOut>(rig->waveOut);
        engine = std::make_unique<CasEnvAudioDevice>();
        ASSERT_EQ(engine->Init(device.get(), waveOut.get(), nullptr, nullptr, nullptr, nullptr), S_OK);
    }
    void TearDown() override
    {
        for (CRFTap* t : taps) t->Destroy();
        if (stream != nullptr)
            for (RFSTREAMBUFFER* b : buffers) stream->ReleaseBuffer(b);
        stream.reset();
        buffer.reset();
        engine.reset();
        EXPECT_EQ(waveOut->refs, 1u);
        rig->FreeBuffers();
    }
    static void Owner(ULONG, ULONG code, void* pointer, void* context)
    {
        Returned r{code, {}};
        for (auto* b = static_cast<RFSTREAMBUFFER*>(pointer); b != nullptr; b = b->Next) r.chain.push_back(b);
        static_cast<RoomFxCard*>(context)->returned.push_back(r);
    }
    void MakeStreamSource()
    {
        stream = std::make_unique<CasRFStreamSoundSource>();
        HAWAVEFORMAT format = {48000, 32, 1, 0};
        ASSERT_EQ(stream->Init(engine.get(), &format, 0, &Owner, this), S_OK);
    }
    void Voice(CasRFSoundSource* source, ULONG flags) { taps.push_back(VoiceOn(source, flags)); }
    // n buffers of 960 mono frames (20 ms) in locked pages, queued.
    void Queue(int n)
    {
        auto pieces = rig->Buffers(std::vector<uint8_t>(size_t(n) * 1920, 3), 1920, HAWOB_FLAG_NOTIFY);
        for (auto* piece : pieces) {
            RFSTREAMBUFFER* b = stream->AcquireBuffer();
            ASSERT_NE(b, nullptr);
            b->Mapping = {piece->Length, piece->Offset, piece->Pages, 0};
            b->Word4 = piece->Flags;
            buffers.push_back(b);
            ASSERT_EQ(stream->AddBuffer(b), S_OK);
        }
    }
    // Every buffer handed back as completed, in order.
    std::vector<RFSTREAMBUFFER*> Completed() const
    {
        std::vector<RFSTREAMBUFFER*> all;
        for (const auto& r : returned)
            if (r.code == 0) all.insert(all.end(), r.chain.begin(), r.chain.end());
        return all;
    }
    std::vector<RFSTREAMBUFFER*> B(std::initializer_list<int> indexes) const
    {
        std::vector<RFSTREAMBUFFER*> v;
        for (int i : indexes) v.push_back(buffers[size_t(i)]);
        return v;
    }

    static Rig* rig;
    std::unique_ptr<CardAudioDevice> device;
    std::unique_ptr<RecordingWaveOut> waveOut;
    std::unique_ptr<CasEnvAudioDevice> engine;
    std::unique_ptr<CasRFStreamSoundSource> stream;
    std::unique_ptr<CasRFBufferSoundSource> buffer;
    std::vector<CRFTap*> taps;
    std::vector<RFSTREAMBUFFER*> buffers;
    std::vector<Returned> returned;
};
Rig* RoomFxCard::rig = nullptr;

TEST_F(RoomFxCard, QueueOnTwoVoicesComesBackOnceInOrderAndARevokedRunKeepsIt)
{
    MakeStreamSource();
    Voice(stream.get(), 4);  // fast
    Voice(stream.get(), 0);  // delay
    ASSERT_EQ(waveOut->streams.size(), 2u);
    Queue(6);
    ASSERT_EQ(stream->Play(), S_OK);
    rig->Ticks(1);
    // Revoked mid-queue: the run comes back at once, the rest plays on.
    ULONG count = 0;
    ASSERT_NE(stream->RevokeBuffers(buffers[2], buffers[3], &count), nullptr);
    EXPECT_EQ(count, 2u);
    for (int i = 0; i < 20 && Completed().size() < 4; ++i) rig->Ticks(1);
    EXPECT_EQ(Completed(), B({0, 1, 4, 5}));
    std::vector<RFSTREAMBUFFER*> revoked;
    for (const auto& r : returned)
        if (r.code == 1) revoked.insert(revoked.end(), r.chain.begin(), r.chain.end());
    EXPECT_EQ(revoked, B({2, 3}));
    // Both voices counted every frame of the four buffers.
    EXPECT_GE(stream->GetSampleFrameCounter(), 4u * 960);
    stream->Stop();
}

TEST_F(RoomFxCard, EmitterLevelsReachTheCardsVoices)
{
    MakeStreamSource();
    {
        Scene scene;
        scene.Init(engine.get(), stream.get());
        CasRFEmitter& emitter = scene.emitter;
        emitter.SetPosition({0.0f, 0.0f, 3.0f});
        emitter.Commit();
        stream->Play();
        ASSERT_EQ(waveOut->streams.size(), 2u);
        for (IhaWaveOutStream* s : waveOut->streams) {
            ITvHwSimVoice* voice = nullptr;
            ASSERT_EQ(s->QueryInterface(IID_ITvHwSimVoice, reinterpret_cast<void**>(&voice)), S_OK);
            RFTAPCHANNEL record = {};
            ASSERT_EQ(voice->GetChannelRecord(&record), S_OK);
            voice->Release();
            // Inverse distance clamped at 3 for the direct voice: a third.
            if (s->GetUserData() == ULONG(ULONG_PTR(emitter.m_directTap))) {
                EXPECT_NEAR(double(record.DirectAmount), 4294967295.0 / 3, 4294967295.0 * 1e-4);
            }
            // Delay voices send to the two-channel routes at half level.
            EXPECT_EQ(record.Logical[12].Level, 0x80000000u);
            EXPECT_EQ(record.Logical[13].Level, 0x80000000u);
        }
        stream->Stop();
    }
}

// On a card with fast voices a 3D emitter's direct voice takes the
// panner's sends onto its hardware sends, and the card plays it there: a
// constant sound 4 m to the left, half a metre ahead, is heard on the left
// only; to the right, on the right only; straight ahead at 0.5 m, on both
// and louder. Its level is the inverse distance clamped at 1 m, its sends
// on this stereo card fold onto the front pair keeping their power (the
// VBAP gains of the front-left and left-side pair, normalized, sum to one
// in power on the left speaker; the front centre at half power on each
// side).
TEST_F(RoomFxCard, PannedSendsReachTheCardsSpeakers)
{
    waveOut->fastVoices = true;
    engine = std::make_unique<CasEnvAudioDevice>();
    ASSERT_EQ(engine->Init(device.get(), waveOut.get(), nullptr, nullptr, nullptr, nullptr), S_OK);
    MakeStreamSource();
    Scene scene;
    scene.Init(engine.get(), stream.get());
    CasRFEmitter& emitter = scene.emitter;
    const double sample = 0x0303;  // what Queue writes
    const double half = std::sqrt(0.5);
    const struct {
        float x, z;
        double left, right;
    } cases[] = {
        {-4.0f, 0.5f, 1 / std::hypot(4.0, 0.5), 0.0},
        {4.0f, 0.5f, 0.0, 1 / std::hypot(4.0, 0.5)},
        {0.0f, 0.5f, half, half},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "x " << c.x << ", z " << c.z);
        emitter.SetPosition({c.x, 0.0f, c.z});
        emitter.Commit();
        ASSERT_NE(emitter.m_directTap, nullptr);
        rig->card->Flush();
        Queue(3);
        ASSERT_EQ(stream->Play(), S_OK);
        const uint64_t start = rig->card->GetAccount().SinkFrames;
        rig->Ticks(4);
        stream->Stop();
        rig->card->Flush();
        unsigned ch = 0, bits = 0;
        const std::vector<uint8_t> sink = cardtest::WavData(rig->card->Description().Sink, &ch, &bits);
        ASSERT_EQ(ch, 2u);
        ASSERT_GE(sink.size(), size_t(start + 960) * 4);
        const auto* out = reinterpret_cast<const int16_t*>(sink.data()) + start * 2;
        // A frame well inside the first buffer.
        EXPECT_NEAR(out[2 * 480], sample * c.left, 2.0);
        EXPECT_NEAR(out[2 * 480 + 1], sample * c.right, 2.0);
    }
}

TEST_F(RoomFxCard, DelayVoiceOfABufferSourcePlaysTheCopyThroughTheDynamicMapping)
{
    std::vector<uint8_t> sound(4000 * 4);
    for (size_t i = 0; i < sound.size(); ++i) sound[i] = uint8_t(i * 37);
    HAMAPPINGRECORD record = {sound.data(), 1, 1, ULONG(sound.size()), 0, nullptr};
    stHaMappingTag mapping = {ULONG(sound.size()), 0, &record, 0};
    HAWAVEFORMAT format = {48000, 32, 2, 0};
    buffer = std::make_unique<CasRFBufferSoundSource>();
    ASSERT_EQ(buffer->Init(engine.get(), &format, &mapping, 0, FALSE, nullptr, nullptr), S_OK);
    buffer->SetLoopState(TRUE);
    Voice(buffer.get(), 0);
    // A delay voice's sends are fixed: both two-channel routes at half level.
    taps.back()->SetSend(0, 12, RFTAP_FULL);
    ASSERT_TRUE(taps.back()->Commit());
    ASSERT_EQ(waveOut->buffers.size(), 1u);
    IhaWaveOutBuffer* card = waveOut->buffers[0];
    EXPECT_EQ(card->Play(), E_FAIL);  // no memory before the mapping
    card->Stop();
    ASSERT_EQ(buffer->Play(), S_OK);
    // The card plays the copy: its counter, which the source follows, runs
    // on a tick at a time (480 frames) and the position stays in the loop.
    for (ULONG tick = 1; tick <= 12; ++tick) {
        rig->Ticks(1);
        EXPECT_EQ(buffer->GetSampleFrameCounter(), card->GetSampleFrameCounter());
    }
    EXPECT_GE(card->GetSampleFrameCounter(), 10u * 480);
    EXPECT_EQ(buffer->GetPlaybackPosition(), card->GetPlaybackPosition() / 2 * 4);
    EXPECT_LT(buffer->GetPlaybackPosition(), sound.size());
    // A refused mapping leaves the buffer as it was.
    IhaBufferDynamicMapping* dynamic = nullptr;
    ASSERT_EQ(card->QueryInterface(IID_IhaBufferDynamicMapping, reinterpret_cast<void**>(&dynamic)), S_OK);
    void* none = nullptr;
    EXPECT_EQ(dynamic->SetMapping(HABUFFER_MAPPING_PAGERUN, &none), E_INVALIDARG);
    EXPECT_EQ(dynamic->SetMapping(2, &none), E_INVALIDARG);
    dynamic->Release();

    // The owner's layout becomes 8-bit stereo: the voice moves onto the new
    // copy (twice as long) and goes on from the same byte of the sound. The
    // copy holds the first differences of the new layout's mono mix, which
    // the card sounds as their running sum: from there on, the mono mix
    // less its first frame, computed here, at the voice's half level.
    const ULONG at = buffer->GetPlaybackPosition();
    buffer->m_requestedFormat = 4;
    ASSERT_EQ(buffer->Commit(), S_OK);
    ASSERT_EQ(waveOut->buffers.size(), 1u) << "the voice keeps its buffer";
    EXPECT_EQ(buffer->GetPlaybackPosition(), at);
    EXPECT_EQ(card->GetPlaybackPosition(), at / 2 * 2);
    Sound eight{4, 2, 8000, sound};
    rig->card->Flush();
    const uint64_t start = rig->card->GetAccount().SinkFrames;
    const ULONG heard = 6 * 480;
    rig->Ticks(6);
    EXPECT_EQ(buffer->GetPlaybackPosition(), (at / 2 + heard) % 8000 * 2);
    buffer->Stop();
    rig->card->Flush();
    unsigned ch = 0, bits = 0;
    const std::vector<uint8_t> sink = cardtest::WavData(rig->card->Description().Sink, &ch, &bits);
    ASSERT_GE(sink.size(), size_t(start + heard) * 4);
    const auto* out = reinterpret_cast<const int16_t*>(sink.data()) + start * 2;
    for (ULONG n = 0; n < heard; ++n) {
        const ULONG frame = (at / 2 + n) % 8000;
        const auto want = int16_t(std::lrint(0.5 * (eight.Mono(frame) - eight.Mono(0))));
        ASSERT_EQ(out[2 * n], want) << "sink frame " << n;
        ASSERT_EQ(out[2 * n + 1], want) << "sink frame " << n;
    }
}

// A voice that comes on while its source has played a while without one
// starts where the source got to, with the source's counter: the card's
// output is the owner's sound from that frame on.
TEST_F(RoomFxCard, AVoiceStartedMidSoundPlaysFromThere)
{
    const ULONG frames = 6000, size = frames * 4;
    void* run = rig->os->AllocContiguousPages(size, &rig->device);
    ASSERT_NE(run, nullptr);
    auto* samples = static_cast<int16_t*>(rig->os->GetPageVirtAddr(run));
    for (ULONG i = 0; i < frames; ++i) {  // frame i holds (i, -i - 1)
        samples[2 * i] = int16_t(i);
        samples[2 * i + 1] = int16_t(-LONG(i) - 1);
    }
    ULONGLONG page = rig->os->GetPageBusAddr(run, 0, &rig->device);
    HAMAPPINGRECORD record = {samples, 1, 1, size, 0, &page};
    stHaMappingTag mapping = {size, 0, &record, 0};
    HAWAVEFORMAT format = {48000, 32, 2, 0};
    buffer = std::make_unique<CasRFBufferSoundSource>();
    ASSERT_EQ(buffer->Init(engine.get(), &format, &mapping, 0, FALSE, nullptr, nullptr), S_OK);
    buffer->SetLoopState(TRUE);
    ASSERT_EQ(buffer->Play(), S_OK);
    rig->Ticks(3);
    const ULONG from = buffer->GetPlaybackPosition() / 4;
    const ULONG counter = buffer->GetSampleFrameCounter();
    EXPECT_EQ(from, 3u * 480);

    // A fast stereo voice on the owner's memory, each channel on its side.
    rig->card->Flush();
    const uint64_t start = rig->card->GetAccount().SinkFrames;
    CRFTap* tap = nullptr;
    ASSERT_EQ(buffer->CreateTap(2, 0x3, 4, 7, nullptr, nullptr, &tap), S_OK);
    taps.push_back(tap);
    tap->SetSend(0, 12, RFTAP_FULL);
    tap->SetSend(1, 13, RFTAP_FULL);
    tap->m_requestedVoiceState = RFTAP_VOICE_ON;
    ASSERT_TRUE(tap->Commit());
    ASSERT_EQ(waveOut->buffers.size(), 1u);
    IhaWaveOutBuffer* card = waveOut->buffers[0];
    EXPECT_EQ(card->GetPlaybackPosition(), from * 4);
    EXPECT_EQ(card->GetSampleFrameCounter(), counter);
    const ULONG ticks = 6, heard = ticks * 480;
    rig->Ticks(ticks);
    EXPECT_EQ(buffer->GetSampleFrameCounter(), counter + heard);
    EXPECT_EQ(buffer->GetPlaybackPosition(), (from + heard) % frames * 4);
    buffer->Stop();
    rig->card->Flush();
    unsigned ch = 0, bits = 0;
    const std::vector<uint8_t> sink = cardtest::WavData(rig->card->Description().Sink, &ch, &bits);
    ASSERT_EQ(ch, 2u);
    ASSERT_GE(sink.size(), size_t(start + heard) * 4);
    const auto* out = reinterpret_cast<const int16_t*>(sink.data()) + start * 2;
    for (ULONG n = 0; n < heard; ++n) {
        const ULONG f = (from + n) % frames;
        ASSERT_EQ(out[2 * n], int16_t(f)) << "sink frame " << n;
        ASSERT_EQ(out[2 * n + 1], int16_t(-LONG(f) - 1)) << "sink frame " << n;
    }
    for (CRFTap* t : taps) t->Destroy();
    taps.clear();
    buffer.reset();
    rig->os->FreePages(run);
}

}  // namespace
