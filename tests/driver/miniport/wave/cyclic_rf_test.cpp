// The wave-cyclic stream's 3D source over the real room-effects engine (its
// buffer source) on the real OS services: the length of the cyclic buffer it
// runs, the engine's source over that buffer, notifications, silence and the
// completion estimate a controller reads while the port writes; and the
// cyclic miniport choosing the source for render when 3D is on.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cyclicsoundsource.h"
#include "engine_doubles.h"
#include "layer_fixture.h"
#include "roomfx.h"
#include "roomfxbuffer.h"
#include "wave_doubles.h"
#include "wavecyclic.h"
#include "wavepci.h"

namespace {

class CyclicRfTest : public LayerTest {
protected:
    void SetUp() override
    {
        Boot();
        BootRoot();
        audio_ = std::make_unique<AudioDeviceDouble>(root);
        installer_.adapter.tvDevice = audio_.get();
        out_.caps.Voices = 32;
        out_.caps.SampleRates |= HAWAVE_RATE_11025;
    }
    void TearDown() override
    {
        if (device_ != nullptr) {
            EXPECT_EQ(device_->Release(), 0u);
        }
        device_ = nullptr;
        EXPECT_EQ(out_.refs, 1);
        EXPECT_EQ(audio_->refs, 1u);
        audio_.reset();
        LayerTest::TearDown();
    }
    // A wave device with 3D over the adapter's audio device.
    void MakeDevice()
    {
        IUnknown* unknown = nullptr;
        ASSERT_EQ(NewWavePciDevice(&unknown, IID_IWaveDevice, nullptr, NonPagedPool), STATUS_SUCCESS);
        device_ = static_cast<IWaveDevice*>(unknown);
        ASSERT_EQ(device_->Init(&installer_.adapter, &out_, &in_, nullptr, nullptr, nullptr, nullptr, 3),
                  STATUS_SUCCESS);
        ASSERT_NE(device_->GetEnvAudioDevice(), nullptr);
    }
    static void Notified(void* context) { ++static_cast<CyclicRfTest*>(context)->notifies_; }

    std::unique_ptr<AudioDeviceDouble> audio_;
    wavetest::FakeWaveOut out_;
    wavetest::FakeWaveIn in_;
    wavetest::FakeInstaller installer_;
    IWaveDevice* device_ = nullptr;
    int notifies_ = 0;
};

TEST_F(CyclicRfTest, PlaysItsCyclicBufferThroughTheEngine)
{
    // Format, the cyclic buffer the source allocates and the length it runs
    // over: 25 ms in whole frames, but from 22050 Hz on no more than the
    // buffer and below it no less.
    struct Case {
        USHORT channels, bits;
        ULONG rate, allocated, used;
    } cases[] = {{2, 16, 44100, 8192, 4412}, {1, 8, 11025, 4096, 4096}, {2, 16, 48000, 8192, 4800}};
    MakeDevice();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        notifies_ = 0;
        IDmaChannel* master = nullptr;
        ASSERT_EQ(PcNewDmaChannel(&master, nullptr, NonPagedPool, nullptr, FALSE, TRUE, FALSE, FALSE, Width32Bits,
                                  TypeF, 0x10000, 0),
                  STATUS_SUCCESS);
        CCyclicSoundSource* source = NewCyclicSoundSourceRF();
        ASSERT_NE(source, nullptr);
        source->NonDelegatingAddRef();
        KSDATAFORMAT_WAVEFORMATEX format = wavetest::DataFormat(1, c.channels, c.bits, c.rate);
        ASSERT_EQ(source->Init(device_, WAVE_PIN_RENDER, FALSE, &format.DataFormat, master, &Notified, this, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(master->AllocatedBufferSize(), c.allocated);
        EXPECT_TRUE(source->RequireEmitter());
        EXPECT_EQ(source->GetRFSoundSourceObject(), nullptr);
        EXPECT_EQ(source->SetSampleRate(0), STATUS_INVALID_PARAMETER);
        ASSERT_EQ(source->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
        EXPECT_EQ(master->BufferSize(), c.used);
        auto* engine = static_cast<CasRFBufferSoundSource*>(source->GetRFSoundSourceObject());
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(engine->SoundBytes(), c.used);
        EXPECT_EQ(engine->Looping(), 1u);

        // The engine's position notification reaches the port.
        source->SetNotificationFreq(10, nullptr);
        for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(source->SetState(s), STATUS_SUCCESS);
        engine->_handleFrequencyNotify();
        EXPECT_EQ(notifies_, 1);

        // The port writes 1000 bytes, then silence; pausing then leaves the
        // estimate at what was written since: nothing. 400 more bytes after
        // the next run leave 600 to play.
        auto* base = static_cast<PUCHAR>(master->SystemAddress());
        std::vector<UCHAR> data(1000, 0x11);
        EXPECT_EQ(source->EstimatedTimeToCompletion(), ~0ULL);
        IDmaChannel* dma = nullptr;
        ASSERT_EQ(source->NonDelegatingQueryInterface(IID_IDmaChannel, reinterpret_cast<void**>(&dma)), STATUS_SUCCESS);
        dma->CopyTo(base, data.data(), 1000);
        EXPECT_EQ(base[999], 0x11);
        source->Silence(base + 1000, 100);
        EXPECT_EQ(base[1000], c.bits == 8 ? 0x7F : 0x00);
        EXPECT_EQ(base[1099], c.bits == 8 ? 0x7F : 0x00);
        ASSERT_EQ(source->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        EXPECT_EQ(source->EstimatedTimeToCompletion(), 0u);
        ASSERT_EQ(source->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        dma->CopyTo(base, data.data(), 400);
        // 600 bytes in 100 ns units: bytes / frame / rate seconds.
        const double frame = c.channels * c.bits / 8.0;
        EXPECT_NEAR(double(source->EstimatedTimeToCompletion()), 600 / frame / c.rate * 1e7, 1.0);
        dma->Release();
        for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) ASSERT_EQ(source->SetState(s), STATUS_SUCCESS);
        EXPECT_EQ(source->GetRFSoundSourceObject(), nullptr);
        EXPECT_EQ(source->EstimatedTimeToCompletion(), ~0ULL);
        EXPECT_EQ(source->Release(), 0u);
        EXPECT_EQ(master->Release(), 0u);
    }
}

TEST_F(CyclicRfTest, ServiceWhileTheEngineSourceGoesReachesNothing)
{
    MakeDevice();
    IDmaChannel* master = nullptr;
    ASSERT_EQ(PcNewDmaChannel(&master, nullptr, NonPagedPool, nullptr, FALSE, TRUE, FALSE, FALSE, Width32Bits, TypeF,
                              0x10000, 0),
              STATUS_SUCCESS);
    CCyclicSoundSource* source = NewCyclicSoundSourceRF();
    ASSERT_NE(source, nullptr);
    source->NonDelegatingAddRef();
    KSDATAFORMAT_WAVEFORMATEX format = wavetest::DataFormat(1, 2, 16, 48000);
    ASSERT_EQ(source->Init(device_, WAVE_PIN_RENDER, FALSE, &format.DataFormat, master, &Notified, this, nullptr),
              STATUS_SUCCESS);
    ASSERT_EQ(source->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    // A voice on the engine's source, as the stream's emitter would make it.
    auto* engine = static_cast<CasRFBufferSoundSource*>(source->GetRFSoundSourceObject());
    ASSERT_NE(engine, nullptr);
    CRFTap* tap = nullptr;
    ASSERT_EQ(engine->CreateTap(2, 0, 4, 0, nullptr, nullptr, &tap), S_OK);
    tap->m_requestedVoiceState = RFTAP_VOICE_ON;
    ASSERT_TRUE(tap->Commit());
    wavetest::RecordingBuffer* voice = out_.buffers.Last();
    ASSERT_NE(voice, nullptr);
    for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(source->SetState(s), STATUS_SUCCESS);

    // The port's service, on another thread, writes while the stream
    // stops; here it runs as the engine source lets its voice go.
    auto* base = static_cast<PUCHAR>(master->SystemAddress());
    const std::vector<UCHAR> data(16, 0x11);
    bool ran = false;
    voice->onRelease = [&] {
        ran = true;
        source->CopyTo(base, const_cast<UCHAR*>(data.data()), ULONG(data.size()));
        source->Silence(base + 16, 16);
    };
    for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) ASSERT_EQ(source->SetState(s), STATUS_SUCCESS);
    EXPECT_TRUE(ran);
    EXPECT_NE(base[0], 0x11) << "no write went through an engine source that is going";
    EXPECT_EQ(source->Release(), 0u);
    EXPECT_EQ(master->Release(), 0u);
}
TEST_F(CyclicRfTest, MiniportWith3dPlaysRenderThroughTheEngine)
{
    wavetest::NoLines mixer;
    wavetest::NoPlugins plugins;
    installer_.components[0] = static_cast<IhaWaveOutDevice*>(&out_);
    installer_.components[1] = &in_;
    installer_.flags = 3;
    installer_.mixer = &mixer;
    installer_.plugins = &plugins;
    IUnknown* unknown = nullptr;
    ASSERT_EQ(CreateMiniportWaveCyclicQ7X(&unknown, GUID_NULL, nullptr, NonPagedPool), STATUS_SUCCESS);
    IMiniportWaveCyclic* miniport = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<void**>(&miniport)), STATUS_SUCCESS);
    unknown->Release();
    auto* port = new wavetest::CyclicPortDouble;
    IResourceList* resources = wavetest::WaveResources(0xD400, 11);
    ASSERT_EQ(miniport->Init(&installer_, resources, port), STATUS_SUCCESS);
    resources->Release();
    // Render runs the engine's buffer source over 25 ms; capture keeps the
    // PCM source over the whole cyclic buffer.
    struct Stream {
        ULONG pin;
        BOOLEAN capture;
        ULONG rate;
        bool engine;
        ULONG used;
    } streams[] = {{WAVE_PIN_RENDER, FALSE, 44100, true, 4412}, {WAVE_PIN_CAPTURE, TRUE, 48000, false, 8192}};
    for (const Stream& s : streams) {
        SCOPED_TRACE(s.pin);
        KSDATAFORMAT_WAVEFORMATEX format = wavetest::DataFormat(1, 2, 16, s.rate);
        IMiniportWaveCyclicStream* stream = nullptr;
        IDmaChannel* dma = nullptr;
        IServiceGroup* group = nullptr;
        ASSERT_EQ(
            miniport->NewStream(&stream, nullptr, NonPagedPool, s.pin, s.capture, &format.DataFormat, &dma, &group),
            STATUS_SUCCESS);
        ASSERT_NE(group, nullptr);
        group->Release();
        ISoundSourceParameters* source = nullptr;
        ASSERT_EQ(dma->QueryInterface(IID_ISoundSourceParameters, reinterpret_cast<void**>(&source)), STATUS_SUCCESS);
        if (s.engine) {
            EXPECT_EQ(stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
        }
        EXPECT_EQ(source->GetRFSoundSourceObject() != nullptr, s.engine);
        EXPECT_EQ(dma->BufferSize(), s.used);
        if (s.engine) {
            EXPECT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        }
        source->Release();
        dma->Release();
        EXPECT_EQ(stream->Release(), 0u);
    }
    EXPECT_EQ(miniport->Release(), 0u);
    EXPECT_EQ(port->Refs(), 1);
    port->Release();
    EXPECT_EQ(mixer.refs, 1);
    EXPECT_EQ(plugins.refs, 1);
}

}  // namespace
