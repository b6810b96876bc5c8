// The engine device, listener and emitter on the real OS services, with a
// sound-source double whose taps record what the emitter gives them. The
// expectations are formulas evaluated here in long double: the
// inverse-distance-clamped model, classical Doppler, the cone and occlusion
// examples, and the low-pass mapping's own values.
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "engine_fixture.h"
#include "roomfx.h"
#include "roomfxemitter.h"
#include "roomfxtaplist.h"

namespace {

const long double kPi = 3.141592653589793238462643383279502884L;
const long double kFull = 4294967295.0L;

long double Db(long double g) { return 20.0L * std::log10(g); }

class TapDouble final : public CRFTap {
public:
    TapDouble(ULONG channels, ULONG select, ULONG sends) { InitChannels(channels, select, sends, nullptr); }
    void Destroy() override { delete this; }
    BOOL Commit() override
    {
        ++commits;
        m_voiceState = m_requestedVoiceState;
        return TRUE;
    }
    ULONG commits = 0;
};

// A tap of each family the engine recycles, for its free lists.
template <class Family>
class IdleTap final : public Family {
public:
    void Destroy() override { delete this; }
    BOOL Commit() override { return TRUE; }
};

class SourceDouble final : public CasRFSoundSource {
public:
    explicit SourceDouble(CasEnvAudioDevice* engine) : m_engine(engine) {}
    HRESULT Play() override { return S_OK; }
    HRESULT Pause() override { return S_OK; }
    HRESULT Stop() override { return S_OK; }
    HRESULT Commit() override
    {
        ++commits;
        m_pitch = m_requestedPitch;
        return S_OK;
    }
    HRESULT CreateTap(ULONG channels, ULONG select, ULONG flags, ULONG priority, RFCALLBACK callback, void* context,
                      CRFTap** tap) override
    {
        auto* t = new TapDouble(channels, select, m_engine->SendsPerVoice());
        t->m_priority = t->m_requestedPriority = priority;
        t->m_callback = callback;
        t->m_context = context;
        t->m_multichannel = channels > 2;
        (flags & 4 ? fast : delay) = t;
        *tap = t;
        return S_OK;
    }
    ULONG commits = 0;
    TapDouble* fast = nullptr;   // the last fast tap made
    TapDouble* delay = nullptr;  // the last delay tap made

private:
    CasEnvAudioDevice* m_engine;
};

class RoomFxEngine : public EngineFixture {
protected:
    void TearDown() override
    {
        emitter.reset();
        environment.reset();
        source.reset();
        EngineFixture::TearDown();
    }
    // A playing mono emitter in 3D at the origin's listener.
    void Emit(RFMATH::RF3DVECTOR position)
    {
        Start();
        environment = std::make_unique<CasRFEnvironment>();
        ASSERT_EQ(environment->Init(engine.get(), 0), S_OK);
        environment->m_changes |= RFENV_TELL_EMITTERS;
        environment->Commit();
        listener.Init(engine.get(), nullptr);
        source = std::make_unique<SourceDouble>(engine.get());
        emitter = std::make_unique<CasRFEmitter>();
        ASSERT_EQ(emitter->Init(engine.get(), nullptr), S_OK);
        emitter->m_source = source.get();
        emitter->m_channels = 1;
        emitter->m_select = 0x4;
        emitter->m_changes |= CasRFEmitter::F_VOICES;
        emitter->SetListener(&listener);
        emitter->SetEnvironment(environment.get());
        emitter->SetPosition(position);
        emitter->Commit();
        ASSERT_NE(Direct(), nullptr);
        Direct()->m_callback(RFCBK_TAP, 2, nullptr, Direct()->m_context);  // the voice plays
    }
    TapDouble* Direct() { return source->delay; }
    ULONG DirectAmount() { return Direct()->Channel(0)->DesiredDirect; }

    std::unique_ptr<CasRFEnvironment> environment;
    CasRFListener listener;
    std::unique_ptr<SourceDouble> source;
    std::unique_ptr<CasRFEmitter> emitter;
};

TEST_F(RoomFxEngine, InitFailuresKeepTheirReferencesForTheDestructor)
{
    {
        CasEnvAudioDevice e;
        EXPECT_EQ(e.Init(device.get(), nullptr, nullptr, nullptr, nullptr, nullptr), E_FAIL);
        EXPECT_EQ(device->refs, 2u);
    }
    EXPECT_EQ(device->refs, 1u);
    device->audio = false;
    {
        CasEnvAudioDevice e;
        EXPECT_EQ(e.Init(device.get(), &waveOut, nullptr, nullptr, nullptr, nullptr), E_FAIL);
    }
    EXPECT_EQ(waveOut.refs, 1u);
    device->audio = true;
    // No plug-in host: the engine runs without plug-ins and sends per voice
    // stop at the eight a channel record holds.
    waveOut.caps.SendsPerVoice = 9;
    Start();
    EXPECT_EQ(engine->Finder(), nullptr);
    EXPECT_FALSE(engine->IsRVBSupport(-1));
    EXPECT_EQ(engine->PanningTable(), nullptr);
    EXPECT_EQ(engine->SendsPerVoice(), 8u);
    TapDouble tap(1, 1, engine->SendsPerVoice());
    EXPECT_EQ(tap.Channel(0)->FreeHwSends, 0xFFu);
}

TEST_F(RoomFxEngine, SendLevelEstimateFollowsTheRampOnceCalibrated)
{
    Start();
    EXPECT_TRUE(engine->IsCalibrated());  // no fast voices: nothing to calibrate
    EXPECT_EQ(engine->EstimateSendLevel(CasTime(), 100, 900), 900u);
    engine.reset();

    waveOut.caps.Flags = HAWAVECAPS_FASTVOICES;
    Start();
    EXPECT_FALSE(engine->IsCalibrated());
    device->timer.counter = device->timer.counter + 99;  // too soon
    CasRFEmitter early;
    early.Init(engine.get(), nullptr);
    EXPECT_FALSE(engine->IsCalibrated());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    device->timer.counter = device->timer.counter + 1;
    CasRFEmitter later;
    later.Init(engine.get(), nullptr);
    ASSERT_TRUE(engine->IsCalibrated());
    const ULONG step = engine->EstimatorStep();
    ASSERT_GT(step, 100u);
    const struct {
        long double steps;
        ULONG from, to;
        long double expected;
    } cases[] = {
        {0.6L, 1000, 5000, 1000},  {3.5L, 1000, 5000, 1000 + 4000 * 0.43L}, {3.5L, 5000, 1000, 5000 - 4000 * 0.43L},
        {16.0L, 1000, 5000, 5000}, {40.0L, 0, 0xFFFFFFFF, 0xFFFFFFFF},      {15.5L, 0, 0xFFFFFFFF, 0.94L * kFull},
    };
    for (const auto& c : cases) {
        const ULONGLONG elapsed = ULONGLONG(c.steps * step);
        const ULONG got =
            engine->EstimateSendLevel(CasTime(HATIME{ULONG(elapsed), ULONG(elapsed >> 32)}), c.from, c.to);
        EXPECT_NEAR(double(got), double(c.expected), 1.0 + double(c.expected) * 1e-7) << double(c.steps);
    }
}

// The free lists keep the tap kinds apart, for stream and buffer taps
// alike: a tap handed back as a delay tap (kind 1) goes only to a request
// for kind 1, once; a request for a fast tap (0) or for a kind past the two
// gets none.
TEST_F(RoomFxEngine, ADelayTapHandedBackGoesOnlyToAKindOneRequest)
{
    Start();
    const auto check = [&](auto* tap) {
        RFRecycleTap(engine.get(), tap, 1);
        for (ULONG kind : {0UL, 2UL}) EXPECT_EQ(RFFreeTap(engine.get(), kind, tap), nullptr) << kind;
        EXPECT_EQ(RFFreeTap(engine.get(), 1, tap), tap);
        EXPECT_EQ(RFFreeTap(engine.get(), 1, tap), nullptr) << "handed out once";
        tap->Destroy();
    };
    check(static_cast<StreamTap*>(new IdleTap<StreamTap>));
    check(static_cast<BufferTap*>(new IdleTap<BufferTap>));
}

TEST_F(RoomFxEngine, BusyVoiceGivesANewSendTheQuietestReleasedOne)
{
    waveOut.caps.Flags = HAWAVECAPS_FASTVOICES;
    waveOut.caps.SendsPerVoice = 2;
    Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    device->timer.counter = device->timer.counter + 100;
    engine->_calibrateEstimateSendLevel();
    const ULONGLONG step = engine->EstimatorStep();
    ASSERT_GT(step, 100u);

    TapDouble tap(1, 0x1, engine->SendsPerVoice());
    RFTAPCHANNEL* ch = tap.Channel(0);
    ULONGLONG now = 1000 * step;
    auto update = [&](ULONGLONG at) { ASSERT_EQ(tap.UpdateChannel(0, engine.get(), at), ch); };
    tap.SetSend(0, 0, RFTAP_FULL);
    tap.SetSend(0, 1, RFTAP_FULL);
    update(now);
    EXPECT_EQ(ch->Logical[0].HwSend, 0u);
    EXPECT_EQ(ch->Logical[1].HwSend, 1u);
    EXPECT_EQ(ch->FreeHwSends, 0u);
    // Both hardware sends carry live logical sends: the new one waits.
    tap.SetSend(0, 8, 0x10000000);
    update(now + step);
    EXPECT_EQ(ch->Logical[8].HwSend, RFTAP_UNPLACED);

    // Logical 1 falls to 0 first, logical 0 ten steps later; two steps
    // after that hardware send 1 has ramped down 90 %, send 0 only 31 %.
    now += 100 * step;
    tap.SetSend(0, 1, 0);
    update(now);
    tap.SetSend(0, 0, 0);
    update(now + 10 * step);
    EXPECT_NEAR(double(ch->Ramp[0].Level), double(kFull), double(kFull) * 1e-6);
    tap.SetSend(0, 8, 0x20000000);
    update(now + 12 * step);
    EXPECT_EQ(ch->Logical[8].HwSend, 1u);
    EXPECT_EQ(ch->HwLogical[1], 8u);
    EXPECT_EQ(ch->Logical[1].HwSend, RFTAP_UNPLACED);
    EXPECT_EQ(ch->Logical[0].HwSend, 0u);
    EXPECT_EQ(ch->HwTarget[1], 0x20000000u);
    // The ramp starts where the released send had got to.
    EXPECT_NEAR(double(ch->Ramp[1].Level), double(kFull * (1 - 0.90L)), double(kFull) * 1e-6);
}

TEST_F(RoomFxEngine, MaxCountDividesTheVoicesAmongTheEmittersVoices)
{
    Start();
    const struct {
        ULONG flags, expected;
    } cases[] = {{0x1, 0xFFFFFFFF}, {0xE, 32}, {0x5, 32}, {0x8, 64}, {0xD, 16}};
    for (const auto& c : cases) EXPECT_EQ(CasRFEmitter::MaxCount(engine.get(), c.flags), c.expected) << c.flags;
}

TEST_F(RoomFxEngine, InverseDistanceClampedWithHysteresis)
{
    Emit({0.0f, 0.0f, 3.0f});
    EXPECT_NEAR(emitter->m_distanceAttenuation, double(-Db(3)), 1e-4);
    EXPECT_NEAR(double(DirectAmount()), double(kFull / 3), double(kFull) * 1e-4);
    // 3.1 changes the gain by 3.3 %, under the 6 % hysteresis.
    const ULONG before = DirectAmount();
    emitter->SetPosition({0.0f, 0.0f, 3.1f});
    emitter->Commit();
    EXPECT_EQ(DirectAmount(), before);
    // Past it, and clamped at the maximum distance, as the model says:
    // gain = ref / (ref + rolloff * (clamp(d, ref, max) - ref)).
    emitter->m_maxDistance = 10.0f;
    emitter->m_changes |= 0x100;
    for (float d : {5.0f, 10.0f, 40.0f}) {
        emitter->SetPosition({d, 0.0f, 0.0f});
        emitter->Commit();
        const long double clamped = std::min<long double>(d, 10);
        EXPECT_NEAR(emitter->m_distanceAttenuation, double(-Db(clamped)), 1e-4) << d;
    }
}

TEST_F(RoomFxEngine, DopplerIsTheClassicalRatio)
{
    Emit({0.0f, 0.0f, 10.0f});
    const struct {
        RFMATH::RF3DVECTOR listenerVelocity, sourceVelocity;
    } cases[] = {
        {{0, 0, 10}, {0, 0, 0}},      {{0, 0, 0}, {0, 0, -20}}, {{0, 0, -15}, {0, 0, 30}},
        {{3, 0, 4}, {-2, 1, 0}},      {{0, 0, 0}, {0, 0, 400}},  // receding faster than sound
        {{0, 0, 0}, {0, 0, -400}},                               // approaching faster than sound: clamped
        {{0, 0, 0}, {0, 0, -343.3f}},
    };
    for (const auto& c : cases) {
        listener.m_velocity = c.listenerVelocity;
        listener.Commit();
        emitter->SetVelocity(c.sourceVelocity);
        emitter->Commit();
        // f' / f = (c + vL·u) / (c + vS·u), u from the listener to the source.
        const long double speed = 343.3f;  // the engine's own figure, as a float
        long double ratio = (speed + (long double)c.listenerVelocity.z) / (speed + (long double)c.sourceVelocity.z);
        if (speed + (long double)c.sourceVelocity.z == 0) ratio = 1;
        ratio = std::clamp(ratio, 0.0L, 4.0L);
        EXPECT_NEAR(source->m_requestedPitch, double(ratio), 1e-4 * std::max(1.0, double(ratio)));
    }
}

TEST_F(RoomFxEngine, ConeAndOcclusionExamples)
{
    Emit({0.0f, 0.0f, 0.0f});
    emitter->m_insideAngle = 90;
    emitter->m_outsideAngle = 180;
    emitter->m_coneOutsideLevel = -6.0f;
    emitter->m_changes |= 0x80;
    const long double off = 67.5L * kPi / 180;
    const struct {
        RFMATH::RF3DVECTOR listenerAt;
        long double expected;
    } cases[] = {
        {{0.0f, 0.0f, -3.0f}, -6.0L},                                                           // behind, on the axis
        {{float(3 * std::sin(off)), 0.0f, float(3 * std::cos(off))}, -6.0L * (135 - 90) / 90},  // 135° full cone
        {{0.0f, 0.0f, 3.0f}, 0.0L},                                                             // in front
    };
    for (const auto& c : cases) {
        listener.m_position = c.listenerAt;
        listener.Commit();
        emitter->Commit();
        EXPECT_NEAR(emitter->m_coneAttenuation, double(c.expected), 1e-3);
    }
    emitter->m_insideAngle = 360;
    emitter->m_changes |= 0x80;
    emitter->Commit();
    EXPECT_EQ(emitter->m_coneActive, 0u);
    EXPECT_EQ(emitter->m_coneAttenuation, 0.0f);

    emitter->m_occlusion = -10.0f;
    emitter->m_changes |= 0x1000;
    emitter->Commit();
    EXPECT_NEAR(emitter->m_directOcclusion, -2.5, 1e-5);
    EXPECT_NEAR(emitter->m_directOcclusionHF, -7.5, 1e-5);
}

TEST_F(RoomFxEngine, LowPassValuesAndTheIdentityAt5kHz)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float level;
        ULONG raw;
    } cases[] = {{0.0f, 0xFFFF},  {3.0f, 0xFFFF}, {-3.0f, 58998}, {-6.0f, 52461},
                 {-30.0f, 31905}, {-67.25f, 0},   {-100.0f, 0},   {nan, 0}};
    for (const auto& c : cases) EXPECT_EQ(CasRFEmitter::Convert5kHzToRawQ7xLPFilter(c.level), c.raw) << c.level;
    Emit({0.0f, 0.0f, 2.0f});
    for (float x : {0.0f, -3.0f, -20.0f}) EXPECT_EQ(emitter->ConvertHFto5kHz(x), x);
}

TEST_F(RoomFxEngine, DirectVoiceSwitchesWithSixDecibelsOfHysteresis)
{
    Emit({0.0f, 0.0f, 1.0f});
    const struct {
        float level;
        bool on;
    } steps[] = {{-80, true}, {-93, true}, {-97, false}, {-92, false}, {-90, true}};
    for (const auto& s : steps) {
        emitter->SetDirect(s.level);
        emitter->Commit();
        EXPECT_EQ(emitter->m_directState == CasRFEmitter::VOICE_ON, s.on) << s.level;
        EXPECT_EQ(DirectAmount() != 0, s.on) << s.level;
    }
}

TEST_F(RoomFxEngine, FirstLevelReverbMixFollowsTheDistance)
{
    Emit({0.0f, 0.0f, 1.0f});
    environment->m_emulation = 1;
    environment->m_changes |= RFENV_TELL_EMITTERS;
    environment->Commit();
    emitter->Commit();
    // At the reference distance with rolloff 1: m = 1.55 / 5.
    const long double m = 0.31L;
    EXPECT_NEAR(emitter->m_roomDecay, double(Db(m / (1 - m))), 1e-3);
    EXPECT_EQ(emitter->m_roomHFDecay, 0.0f);
}

TEST_F(RoomFxEngine, AtTheListenerEverythingIsNonDirectional)
{
    Emit({0.0f, 0.0f, 0.0f});
    EXPECT_EQ(Direct()->Channel(0)->Logical[RFPAN_SEND_OMNI].Level, RFTAP_FULL);
    for (ULONG s : {0UL, 1UL, 7UL}) EXPECT_EQ(Direct()->Channel(0)->Logical[s].Level, 0u);
    EXPECT_EQ(emitter->m_distanceGain, 1.0f);
    EXPECT_EQ(source->m_requestedPitch, 1.0f);
    // The room voice feeds the reverb send.
    EXPECT_EQ(source->delay != nullptr, true);
}

TEST_F(RoomFxEngine, ListenerOrientationRotatesOnlyThePanning)
{
    Emit({3.0f, 0.0f, 0.0f});
    EXPECT_EQ(listener.m_c.identity, 1u);
    // Straight to the right: the right side speaker (send 3).
    EXPECT_EQ(Direct()->Channel(0)->Logical[3].Level, RFTAP_FULL);
    // Facing right, the source is straight ahead: the centre (send 7).
    listener.m_front = {1.0f, 0.0f, 0.0f};
    listener.Commit();
    EXPECT_EQ(listener.m_c.identity, 0u);
    const RFMATH::RF3DVECTOR right = listener.m_c.orientation.row[0];
    EXPECT_EQ(right.x, 0.0f);
    EXPECT_EQ(right.z, -1.0f);
    emitter->Commit();
    EXPECT_GT(Direct()->Channel(0)->Logical[7].Level, 0xFFFF0000u);
    EXPECT_EQ(Direct()->Channel(0)->Logical[3].Level, 0u);
    // Distance terms stay those of the world.
    EXPECT_NEAR(emitter->m_distanceAttenuation, double(-Db(3)), 1e-4);
}

}  // namespace
