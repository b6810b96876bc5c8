// The sound model over the real room-effects engine on the real OS services:
// the parameter list, unit conversions, what each environment and listener
// setter writes into the engine object and which change flags it marks, the
// managers' lists and references, and the miniport's default listener and
// environment with its sound-model operations.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "engine_doubles.h"
#include "layer_fixture.h"
#include "parameterlist.h"
#include "soundmodel.h"
#include "wave_doubles.h"
#include "wavemini.h"
#include "wavepci.h"

namespace {

TEST(ParameterList, PutRemoveAndWalksStopAtItemsThatLeft)
{
    const ULONG before = TvPoolOutstandingBlocks(TV_TAG_OBJECT);
    int payloads[4] = {};
    {
        CParameterList list, other;
        CParameterListItem* items[4];
        for (int i = 0; i < 4; ++i) {
            items[i] = CParameterListItem::New(&payloads[i]);
            ASSERT_NE(items[i], nullptr);
            EXPECT_EQ(list.Put(items[i]), ULONG(i + 1));
        }
        auto walk = [&](const CParameterList& l) {
            std::vector<int> seen;
            for (CParameterListItem* it = l.First(); it != nullptr; it = l.Next(it))
                seen.push_back(int(static_cast<int*>(it->payload) - payloads));
            return seen;
        };
        EXPECT_EQ(walk(list), (std::vector<int>{0, 1, 2, 3}));
        // Head, middle and tail removals keep the rest linked.
        EXPECT_EQ(list.Remove(items[0]), 3u);
        EXPECT_EQ(list.Remove(items[2]), 2u);
        EXPECT_EQ(walk(list), (std::vector<int>{1, 3}));
        EXPECT_EQ(list.Remove(items[2]), 2u) << "an item the list does not own changes nothing";
        EXPECT_EQ(items[2]->owner, nullptr);
        // A walk standing on an item that leaves stops there.
        EXPECT_EQ(list.Next(items[0]), nullptr);
        // Put moves an item out of the list that held it.
        EXPECT_EQ(other.Put(items[3]), 1u);
        EXPECT_EQ(list.Count(), 1u);
        EXPECT_EQ(walk(list), (std::vector<int>{1}));
        EXPECT_EQ(list.Find(&payloads[1]), items[1]);
        EXPECT_EQ(list.Find(&payloads[3]), nullptr);
        EXPECT_EQ(list.Put(items[2]), 2u);
        EXPECT_EQ(walk(list), (std::vector<int>{1, 2}));
        CParameterList::DeleteItem(items[0]);
        CParameterList::DeleteItem(nullptr);
        // The destructors free the linked items (1, 2 and 3); payloads stay.
    }
    EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_OBJECT), before);
}

// The rounding rule evaluated in double precision from the float the
// engine holds: a level within 0.005 mB of the integer nearer zero goes
// there, anything else away from zero.
LONG ReferenceMb(float dB)
{
    const double v = double(dB * 100.0f);
    const double toward = std::trunc(v);
    if (std::fabs(v - toward) <= 0.005) return LONG(toward);
    return LONG(v > 0 ? std::ceil(v) : std::floor(v));
}

TEST(SoundUnits, MillibelsRoundTripAndRoundAwayFromZeroPastTheTolerance)
{
    for (LONG mB = -10000; mB <= 2000; ++mB) ASSERT_EQ(SoundDbToMb(SoundMbToDb(mB)), mB) << mB;
    struct {
        float dB;
        LONG mB;
    } cases[] = {
        {-10.00004f, -1000}, {-10.00006f, -1001}, {-10.004f, -1001}, {0.0f, 0},       {-0.0f, 0},
        {0.00004f, 0},       {-0.00004f, 0},      {0.00006f, 1},     {-0.00006f, -1}, {9.99994f, 1000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SoundDbToMb(c.dB), c.mB) << c.dB;
        EXPECT_EQ(SoundDbToMb(c.dB), ReferenceMb(c.dB)) << c.dB;
    }
    // One ulp either side of the tolerance edge, at several magnitudes.
    for (float base : {0.0f, -1.0f, 1.0f, -100.0f, 42.0f}) {
        for (float edge : {base + 0.00005f, base - 0.00005f}) {
            for (float dB : {std::nextafter(edge, -1e9f), edge, std::nextafter(edge, 1e9f)})
                EXPECT_EQ(SoundDbToMb(dB), ReferenceMb(dB)) << dB;
        }
    }
}

class PortStub : public wavetest::PortDouble<IPortWavePci> {
public:
    NTSTATUS STDMETHODCALLTYPE NewMasterDmaChannel(IDmaChannel**, IUnknown*, POOL_TYPE, IResourceList*, BOOLEAN,
                                                   BOOLEAN, BOOLEAN, BOOLEAN, DMA_WIDTH, DMA_SPEED, ULONG,
                                                   ULONG) override
    {
        return STATUS_UNSUCCESSFUL;
    }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IPortWavePci}; }
};

// A miniport's shared core over the real engine device (no plug-ins).
class SoundModelTest : public LayerTest {
protected:
    void SetUp() override
    {
        Boot();
        BootRoot();
        audio_ = std::make_unique<AudioDeviceDouble>(root);
        installer_.adapter.tvDevice = audio_.get();
        out_.caps.Voices = 32;
        installer_.components[0] = static_cast<IhaWaveOutDevice*>(&out_);
        installer_.components[1] = &in_;
        installer_.mixer = &mixer_;
        installer_.plugins = &plugins_;
    }
    void TearDown() override
    {
        if (initialised_) core_->Release();
        core_.reset();
        EXPECT_EQ(port_->Refs(), 1);
        port_->Release();
        EXPECT_EQ(audio_->refs, 1u);
        audio_.reset();
        LayerTest::TearDown();
    }
    NTSTATUS Init(ULONG flags)
    {
        installer_.flags = flags;
        core_ = std::make_unique<CWaveMiniportCore>();
        IResourceList* resources = wavetest::WaveResources(0xD400, 11);
        NTSTATUS status = core_->Init(&installer_, resources, port_, NewWavePciDevice, "test", Self());
        resources->Release();
        initialised_ = NT_SUCCESS(status);
        return status;
    }
    void* Self() { return this; }
    CasEnvAudioDevice* Engine() { return core_->m_waveDevice->GetEnvAudioDevice(); }

    std::unique_ptr<AudioDeviceDouble> audio_;
    wavetest::FakeWaveOut out_;
    wavetest::FakeWaveIn in_;
    wavetest::NoLines mixer_;
    wavetest::NoPlugins plugins_;
    wavetest::FakeInstaller installer_;
    PortStub* port_ = new PortStub;
    std::unique_ptr<CWaveMiniportCore> core_;
    bool initialised_ = false;
};

TEST_F(SoundModelTest, EnvironmentSettersWriteTheEngineAndMarkTheirFlags)
{
    ASSERT_EQ(Init(3), STATUS_SUCCESS);
    int key = 0;
    ISoundEnvironmentParameters* e = core_->SoundEnvironmentParameters(&key, TRUE);
    ASSERT_NE(e, nullptr);
    CasRFEnvironment* engine = static_cast<CSoundEnvironment*>(e)->GetRFEnvironmentObject();
    RFENVREVERBPARAM& p = engine->m_params;
    const ULONG W = RFENV_WRITE_PLUGIN, WT = RFENV_WRITE_PLUGIN | RFENV_TELL_EMITTERS;
    // Each setter with a value the engine does not hold yet: the field it
    // writes (in the engine's units), the flags, and the size-reference
    // slot it refreshes (-1: none).
    struct Case {
        const char* what;
        std::function<NTSTATUS()> set;
        float* field;
        float stored;
        ULONG flags;
        int sizeRef;
    } cases[] = {
        {"room", [&] { return e->SetRoom(-1100); }, &p.room, -11.0f, W, -1},
        {"room HF", [&] { return e->SetRoomHF(-250); }, &p.roomHF, -2.5f, W, -1},
        {"room LF", [&] { return e->SetRoomLF(-300); }, &p.roomLF, -3.0f, W, -1},
        {"decay time", [&] { return e->SetDecayTime(2.5f); }, &p.decayTime, 2.5f, WT, 0},
        {"decay HF ratio", [&] { return e->SetDecayHFRatio(0.5f); }, &p.decayHFRatio, 0.5f, WT, -1},
        {"decay LF ratio", [&] { return e->SetDecayLFRatio(1.5f); }, &p.decayLFRatio, 1.5f, W, -1},
        {"reflections", [&] { return e->SetReflections(-1200); }, &p.reflections, -12.0f, W, 1},
        {"reflections delay", [&] { return e->SetReflectionsDelay(0.02f); }, &p.reflectionsDelay, 0.02f, W, 2},
        {"reverb", [&] { return e->SetReverb(150); }, &p.reverb, 1.5f, W, 3},
        {"reverb delay", [&] { return e->SetReverbDelay(0.03f); }, &p.reverbDelay, 0.03f, W, 4},
        {"diffusion", [&] { return e->SetEnvironmentDiffusion(0.5f); }, &p.environmentDiffusion, 0.5f, W, -1},
        {"air absorption", [&] { return e->SetAirAbsorptionHF(-5.0f); }, &p.airAbsorptionHF, -5.0f * 0.01f, WT, -1},
        {"HF reference", [&] { return e->SetHFReference(4000.0f); }, &p.hfReference, 4000.0f, WT, -1},
        {"LF reference", [&] { return e->SetLFReference(100.0f); }, &p.lfReference, 100.0f, W, -1},
        {"echo depth", [&] { return e->SetEchoDepth(0.5f); }, &p.echoDepth, 0.5f, W, -1},
        {"echo time", [&] { return e->SetEchoTime(0.1f); }, &p.echoTime, 0.1f, W, 5},
        {"modulation depth", [&] { return e->SetModulationDepth(0.5f); }, &p.modulationDepth, 0.5f, W, -1},
        {"modulation time", [&] { return e->SetModulationTime(1.0f); }, &p.modulationTime, 1.0f, W, 6},
    };
    p.environmentSize = 9.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine->m_changes = 0;
        if (c.sizeRef >= 0) engine->m_sizeRef[c.sizeRef] = {0.0f, 0.0f};
        EXPECT_EQ(c.set(), STATUS_SUCCESS);
        EXPECT_EQ(*c.field, c.stored);
        EXPECT_EQ(engine->m_changes, c.flags);
        if (c.sizeRef >= 0) {
            EXPECT_EQ(engine->m_sizeRef[c.sizeRef].value, c.stored);
            EXPECT_EQ(engine->m_sizeRef[c.sizeRef].size, 9.0f);
        }
        // The same value again: no flag, but the size reference is refreshed.
        engine->m_changes = 0;
        if (c.sizeRef >= 0) engine->m_sizeRef[c.sizeRef] = {0.0f, 0.0f};
        EXPECT_EQ(c.set(), STATUS_SUCCESS);
        EXPECT_EQ(engine->m_changes, 0u);
        if (c.sizeRef >= 0) {
            EXPECT_EQ(engine->m_sizeRef[c.sizeRef].value, c.stored);
        }
    }
    LONG mB = 0;
    EXPECT_EQ(e->GetRoom(&mB), STATUS_SUCCESS);
    EXPECT_EQ(mB, -1100);
    p.room = -10.00006f;
    EXPECT_EQ(e->GetRoom(&mB), STATUS_SUCCESS);
    EXPECT_EQ(mB, -1001);
    float air = 0.0f;
    EXPECT_EQ(e->GetAirAbsorptionHF(&air), STATUS_SUCCESS);
    EXPECT_FLOAT_EQ(air, -5.0f) << "stored decibels times 100, not rounded";

    // Integer switches, the preset number and the emulation mode.
    engine->m_changes = 0;
    EXPECT_EQ(e->SetDecayHFLimit(5), STATUS_SUCCESS);
    int value = 0;
    EXPECT_EQ(e->GetDecayHFLimit(&value), STATUS_SUCCESS);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(engine->m_changes, WT);
    engine->m_changes = 0;
    EXPECT_EQ(e->SetEnvironmentPreset(7), STATUS_SUCCESS);
    ULONG preset = 0;
    EXPECT_EQ(e->GetEnvironmentPreset(&preset), STATUS_SUCCESS);
    EXPECT_EQ(preset, 7u);
    EXPECT_EQ(engine->m_changes, 0u) << "the preset number is not the engine's";
    EXPECT_EQ(engine->m_preset, 0u);
    EXPECT_EQ(e->SetEmulationMode(2), STATUS_SUCCESS);
    EXPECT_EQ(engine->m_changes, RFENV_TELL_EMITTERS);
    EXPECT_EQ(e->SetReverbScale(0), STATUS_SUCCESS);
    EXPECT_EQ(e->GetReverbScale(&value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0);
    // Pans are the engine's: a long one is kept at unit length.
    EXPECT_EQ(e->SetReflectionsPan({0.0f, 0.0f, 2.0f}), STATUS_SUCCESS);
    DS3DVECTOR pan = {};
    EXPECT_EQ(e->GetReflectionsPan(&pan), STATUS_SUCCESS);
    EXPECT_EQ(pan.z, 1.0f);
    // A size change rescales within the limits and reads back.
    EXPECT_EQ(e->SetDecayTimeScale(1), STATUS_SUCCESS);
    EXPECT_EQ(e->SetEnvironmentSize(100.0f), STATUS_SUCCESS);
    float f = 0.0f;
    EXPECT_EQ(e->GetEnvironmentSize(&f), STATUS_SUCCESS);
    EXPECT_EQ(f, 100.0f);
    EXPECT_EQ(e->GetDecayTime(&f), STATUS_SUCCESS);
    EXPECT_EQ(f, 20.0f) << "2.5 s at 9 m scaled to 100 m is held at the 20 s maximum";
    EXPECT_EQ(e->Commit(), STATUS_SUCCESS);
    float* nothing = nullptr;
    EXPECT_EQ(e->GetDecayTime(nothing), STATUS_INVALID_PARAMETER);
}

TEST_F(SoundModelTest, ListenerSettersStoreTheEngineFieldsUnconverted)
{
    ASSERT_EQ(Init(3), STATUS_SUCCESS);
    ISoundListenerParameters* l = core_->SoundListenerParameters(Self());
    ASSERT_NE(l, nullptr);
    CasRFListener* engine = static_cast<CSoundListener*>(l)->GetRFListenerObject();
    DS3DVECTOR v = {};
    // The engine's defaults: facing +z with +y up.
    ASSERT_EQ(l->GetFrontOrientation(&v), STATUS_SUCCESS);
    EXPECT_EQ((std::vector<float>{v.x, v.y, v.z}), (std::vector<float>{0, 0, 1}));
    ASSERT_EQ(l->GetTopOrientation(&v), STATUS_SUCCESS);
    EXPECT_EQ((std::vector<float>{v.x, v.y, v.z}), (std::vector<float>{0, 1, 0}));
    struct {
        NTSTATUS (STDMETHODCALLTYPE ISoundListenerParameters::*set)(float);
        NTSTATUS (STDMETHODCALLTYPE ISoundListenerParameters::*get)(float*);
        float* field;
    } floats[] = {
        {&ISoundListenerParameters::SetDistanceFactor, &ISoundListenerParameters::GetDistanceFactor,
         &engine->m_distanceFactor},
        {&ISoundListenerParameters::SetDopplerFactor, &ISoundListenerParameters::GetDopplerFactor,
         &engine->m_dopplerFactor},
        {&ISoundListenerParameters::SetDopplerVelocity, &ISoundListenerParameters::GetDopplerVelocity,
         &engine->m_dopplerVelocity},
        {&ISoundListenerParameters::SetLevel, &ISoundListenerParameters::GetLevel, &engine->m_level},
        {&ISoundListenerParameters::SetRolloffFactor, &ISoundListenerParameters::GetRolloffFactor,
         &engine->m_rolloffFactor},
        {&ISoundListenerParameters::SetRoomRolloffFactor, &ISoundListenerParameters::GetRoomRolloffFactor,
         &engine->m_roomRolloffFactor},
    };
    float value = 1.25f;
    for (const auto& c : floats) {
        value += 1.0f;
        EXPECT_EQ((l->*c.set)(value), STATUS_SUCCESS);
        EXPECT_EQ(*c.field, value);
        float back = 0.0f;
        EXPECT_EQ((l->*c.get)(&back), STATUS_SUCCESS);
        EXPECT_EQ(back, value);
    }
    struct {
        NTSTATUS (STDMETHODCALLTYPE ISoundListenerParameters::*set)(DS3DVECTOR);
        NTSTATUS (STDMETHODCALLTYPE ISoundListenerParameters::*get)(DS3DVECTOR*);
        RFMATH::RF3DVECTOR* field;
    } vectors[] = {
        {&ISoundListenerParameters::SetPosition, &ISoundListenerParameters::GetPosition, &engine->m_position},
        {&ISoundListenerParameters::SetVelocity, &ISoundListenerParameters::GetVelocity, &engine->m_velocity},
        {&ISoundListenerParameters::SetFrontOrientation, &ISoundListenerParameters::GetFrontOrientation,
         &engine->m_front},
        {&ISoundListenerParameters::SetTopOrientation, &ISoundListenerParameters::GetTopOrientation, &engine->m_top},
    };
    for (const auto& c : vectors) {
        value += 1.0f;
        EXPECT_EQ((l->*c.set)({value, -value, 0.5f}), STATUS_SUCCESS);
        EXPECT_EQ(c.field->x, value);
        EXPECT_EQ(c.field->y, -value);
        DS3DVECTOR back = {};
        EXPECT_EQ((l->*c.get)(&back), STATUS_SUCCESS);
        EXPECT_EQ(back.y, -value);
    }
    int batch = 0;
    EXPECT_EQ(l->SetBatch(1), STATUS_SUCCESS);
    EXPECT_EQ(l->GetBatch(&batch), STATUS_SUCCESS);
    EXPECT_EQ(batch, 1);
    // Commit rebuilds the orientation from a front and top that are usable.
    EXPECT_EQ(l->SetFrontOrientation({1, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(l->SetTopOrientation({0, 1, 0}), STATUS_SUCCESS);
    EXPECT_EQ(l->Commit(), STATUS_SUCCESS);
    EXPECT_EQ(engine->m_c.front.x, 1.0f);
}

TEST_F(SoundModelTest, ManagersKeepOneReferencePerObjectAndFindTheOldest)
{
    ASSERT_EQ(Init(3), STATUS_SUCCESS);
    CSoundListenerManager manager;
    ASSERT_EQ(manager.Init(Engine()), STATUS_SUCCESS);
    int a = 0, b = 0;
    ASSERT_EQ(manager.AddListener(&a), STATUS_SUCCESS);
    ISoundListenerParameters* first = manager.FindListener(&a);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(manager.AddListener(&a), STATUS_SUCCESS) << "adds do not look for an existing object";
    ASSERT_EQ(manager.AddListener(&b), STATUS_SUCCESS);
    EXPECT_EQ(manager.Count(), 3u);
    EXPECT_EQ(manager.FindListener(&a), first);
    EXPECT_EQ(manager.FindListener(nullptr), nullptr);
    // The interface answers: the object's start for IUnknown and its own id.
    void* out = nullptr;
    ASSERT_EQ(first->QueryInterface(IID_IUnknown, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, static_cast<void*>(first));
    EXPECT_EQ(out, static_cast<void*>(static_cast<CSoundListener*>(first)));
    first->Release();
    out = &a;
    EXPECT_EQ(first->QueryInterface(IID_ISoundEnvironmentParameters, &out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out, nullptr);
    // Removal takes the oldest under the identifier; unknown ids fail.
    first->AddRef();
    EXPECT_EQ(manager.RemoveListener(&a), STATUS_SUCCESS);
    EXPECT_NE(manager.FindListener(&a), first);
    EXPECT_NE(manager.FindListener(&a), nullptr);
    EXPECT_EQ(manager.RemoveListener(&manager), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(first->Release(), 0u) << "the manager dropped its one reference";
    // A destroyed manager releases each object once, links cleared first.
    ISoundListenerParameters* kept = manager.FindListener(&b);
    kept->AddRef();
    manager.ReleaseAll();
    EXPECT_EQ(manager.Count(), 0u);
    EXPECT_EQ(manager.FindListener(&b), nullptr);
    EXPECT_EQ(static_cast<CSoundListener*>(kept)->m_older, nullptr);
    EXPECT_EQ(kept->Release(), 0u);
}

TEST_F(SoundModelTest, MiniportKeepsADefaultListenerAndEnvironmentOnlyWith3d)
{
    const ULONG before = TvPoolOutstandingBlocks(TV_TAG_OBJECT);
    ASSERT_EQ(Init(3), STATUS_SUCCESS);
    ASSERT_NE(core_->SoundListenerParameters(Self()), nullptr);
    ISoundEnvironmentParameters* primary = core_->SoundEnvironmentParameters(Self(), FALSE);
    ASSERT_NE(primary, nullptr);
    EXPECT_EQ(static_cast<CSoundEnvironment*>(primary)->GetRFEnvironmentObject()->m_primary, 1);
    int key = 0;
    EXPECT_EQ(core_->SoundEnvironmentParameters(&key, FALSE), nullptr) << "no create: nothing made";
    EXPECT_EQ(core_->RemoveSoundListener(&key), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(core_->RemoveSoundEnvironment(&key), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(core_->AddSoundListener(&key), STATUS_SUCCESS);
    EXPECT_EQ(core_->AddSoundListener(&key), STATUS_SUCCESS) << "an existing id is kept";
    EXPECT_EQ(core_->m_listeners.Count(), 2u);
    ISoundEnvironmentParameters* made = core_->SoundEnvironmentParameters(&key, TRUE);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(static_cast<CSoundEnvironment*>(made)->GetRFEnvironmentObject()->m_primary, 0);
    EXPECT_EQ(core_->SoundEnvironmentParameters(&key, TRUE), made);
    EXPECT_EQ(core_->RemoveSoundListener(&key), STATUS_SUCCESS);
    EXPECT_EQ(core_->SoundListenerParameters(&key), nullptr);
    EXPECT_FALSE(core_->SupportRVB(0x30)) << "no reverb plug-in runs";
    // The environment under key is left registered: the miniport's release
    // takes it while the engine device still exists.
    core_->Release();
    initialised_ = false;
    EXPECT_EQ(core_->m_environments.Count(), 0u);
    EXPECT_EQ(core_->m_listeners.Count(), 0u);
    EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_OBJECT), before);

    // Without 3D the operations refuse.
    core_.reset();
    ASSERT_EQ(Init(1), STATUS_SUCCESS);
    struct {
        const char* what;
        NTSTATUS status, expected;
    } refused[] = {
        {"add listener", core_->AddSoundListener(&key), STATUS_INVALID_DEVICE_REQUEST},
        {"add environment", core_->AddSoundEnvironment(&key), STATUS_INVALID_DEVICE_REQUEST},
        {"remove listener", core_->RemoveSoundListener(Self()), STATUS_INVALID_PARAMETER},
        {"remove environment", core_->RemoveSoundEnvironment(Self()), STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : refused) EXPECT_EQ(c.status, c.expected) << c.what;
    EXPECT_EQ(core_->SoundListenerParameters(Self()), nullptr);
    EXPECT_EQ(core_->SoundEnvironmentParameters(Self(), TRUE), nullptr);
    EXPECT_FALSE(core_->SupportRVB(-1));
}

}  // namespace
