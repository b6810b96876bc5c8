// An engine on the real OS services over the audio-device and wave-out
// doubles; the references it took are checked back at the end.
#pragma once

#include <memory>

#include "engine_doubles.h"
#include "layer_fixture.h"
#include "roomfx.h"

class EngineFixture : public LayerTest {
protected:
    void SetUp() override
    {
        Boot();
        BootRoot();
        device = std::make_unique<AudioDeviceDouble>(root);
        waveOut.caps.Voices = 64;
        waveOut.caps.SendsPerVoice = 8;
    }
    // Derived fixtures drop their engine objects first.
    void TearDown() override
    {
        engine.reset();
        EXPECT_EQ(device->refs, 1u);
        EXPECT_EQ(device->HwRefs(), 1u);
        EXPECT_EQ(device->timer.refs, 1u);
        EXPECT_EQ(waveOut.refs, 1u);
        for (auto& s : waveOut.streams) EXPECT_EQ(s->refs, 0u);
        for (auto& b : waveOut.buffers) EXPECT_EQ(b->refs, 0u);
        for (auto& t : device->timer.timeouts) EXPECT_EQ(t->refs, 0u);
        device.reset();
        LayerTest::TearDown();
    }
    void Start()
    {
        engine = std::make_unique<CasEnvAudioDevice>();
        ASSERT_EQ(engine->Init(device.get(), &waveOut, nullptr, nullptr, nullptr, nullptr), S_OK);
    }

    std::unique_ptr<AudioDeviceDouble> device;
    WaveOutDouble waveOut;
    std::unique_ptr<CasEnvAudioDevice> engine;
};
