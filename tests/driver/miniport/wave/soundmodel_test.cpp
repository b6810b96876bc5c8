// The sound model over the real room-effects engine on the real OS services:
// the parameter list, unit conversions, what each environment and listener
// setter writes into the engine object and which change flags it marks, the
// managers' lists and references, and the miniport's default listener and
// environment with its sound-model operations.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "engine_doubles.h"
#include "layer_fixture.h"
#include "parameterlist.h"
#include "roomfxtap.h"
#include "soundemitter.h"
#include "soundmodel.h"
#include "wave_doubles.h"
#include "wavemini.h"
#include "wavepci.h"

namespace {

// The block count is taken outside an inner scope, so both lists are destroyed before the last
// check. Anything that Remove, Put or the destructors failed to free would leave the count above
// its starting value.
TEST(ParameterList, PutRemoveAndWalksStopAtItemsThatLeft)
{
    // Only the difference matters: blocks that were outstanding under this tag before the test are
    // part of the baseline and don't disturb the result.
    const ULONG before = TvPoolOutstandingBlocks(TV_TAG_OBJECT);
    int payloads[4] = {};
    {
        // At the closing brace, list still links items 1 and 2, other links item 3, and item 0 has
        // been freed by hand. Each of the four is therefore freed exactly once.
        CParameterList list, other;
        CParameterListItem* items[4];
        for (int i = 0; i < 4; ++i) {
            items[i] = CParameterListItem::New(&payloads[i]);
            ASSERT_NE(items[i], nullptr);
            EXPECT_EQ(list.Put(items[i]), ULONG(i + 1));
        }
        // Payloads are the addresses of array elements, so subtracting the array's start turns
        // each one back into its index. The result shows the order of the walk as well as its
        // members.
        auto walk = [&](const CParameterList& l) {
            std::vector<int> seen;
            for (CParameterListItem* it = l.First(); it != nullptr; it = l.Next(it))
                seen.push_back(int(static_cast<int*>(it->payload) - payloads));
            return seen;
        };
        EXPECT_EQ(walk(list), (std::vector<int>{0, 1, 2, 3}));
        // Head, middle and tail removals keep the rest linked.
        EXPECT_EQ(list.Remove(items[0]), 3u);
        // Remove returns how many items are left: four items become 3 after the head goes and 2
        // after this one from the middle.
        EXPECT_EQ(list.Remove(items[2]), 2u);
        EXPECT_EQ(walk(list), (std::vector<int>{1, 3}));
        // For an item without a place in this list, the return value is just the unchanged count,
        // so a caller can't tell from it that nothing was removed.
        EXPECT_EQ(list.Remove(items[2]), 2u) << "an item the list does not own changes nothing";
        EXPECT_EQ(items[2]->owner, nullptr);
        // A walk standing on an item that leaves stops there.
        EXPECT_EQ(list.Next(items[0]), nullptr);
        // Put moves an item out of the list that held it.
        EXPECT_EQ(other.Put(items[3]), 1u);
        // The list held items 1 and 3. Moving item 3 to the other list leaves one, with no call to
        // Remove beforehand.
        EXPECT_EQ(list.Count(), 1u);
        EXPECT_EQ(walk(list), (std::vector<int>{1}));
        EXPECT_EQ(list.Find(&payloads[1]), items[1]);
        // Find compares payload addresses within its own list. Payload 3 still has an item, but
        // that item now belongs to the other list.
        EXPECT_EQ(list.Find(&payloads[3]), nullptr);
        // An item that was removed can be linked again. It goes to the tail, whatever its earlier
        // position was.
        EXPECT_EQ(list.Put(items[2]), 2u);
        EXPECT_EQ(walk(list), (std::vector<int>{1, 2}));
        // Item 0 is in no list, so no destructor would free it and it has to be deleted here. The
        // next line shows that a null item is accepted.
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
    // The product is taken from float operands and widened afterwards, because the rule applies to
    // the float the engine holds. Only the comparison with the tolerance is done in double.
    const double v = double(dB * 100.0f);
    const double toward = std::trunc(v);
    // For -10.00004 dB the product is about -1000.004. Truncation gives -1000, the distance is
    // 0.004, and the result is -1000. For -10.00006 dB the distance is about 0.006, so this line
    // doesn't apply.
    if (std::fabs(v - toward) <= 0.005) return LONG(toward);
    // Away from zero means up for positive values and down for negative ones: -1000.006 becomes
    // -1001, and 999.994 becomes 1000. The second case truncates to 999, which is 0.994 away and
    // so far outside the tolerance.
    return LONG(v > 0 ? std::ceil(v) : std::floor(v));
}

TEST(SoundUnits, MillibelsRoundTripAndRoundAwayFromZeroPastTheTolerance)
{
    // Every whole millibel in the range must survive the trip through float decibels, although
    // most hundredths have no exact binary form. ASSERT stops at the first mismatch, so a broken
    // conversion doesn't print thousands of failures.
    for (LONG mB = -10000; mB <= 2000; ++mB) ASSERT_EQ(SoundDbToMb(SoundMbToDb(mB)), mB) << mB;
    // Expected values are written out by hand, in pairs on either side of the tolerance and of
    // zero. The row for -10.004 dB is -1000.4 mB, well past the tolerance, and so gives -1001
    // where rounding to nearest would give -1000.
    struct {
        float dB;
        LONG mB;
    } cases[] = {
        {-10.00004f, -1000}, {-10.00006f, -1001}, {-10.004f, -1001}, {0.0f, 0},       {-0.0f, 0},
        {0.00004f, 0},       {-0.00004f, 0},      {0.00006f, 1},     {-0.00006f, -1}, {9.99994f, 1000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SoundDbToMb(c.dB), c.mB) << c.dB;
        // The reference is checked against the same hand-written values, which is what allows the
        // sweep below to use it without a table.
        EXPECT_EQ(SoundDbToMb(c.dB), ReferenceMb(c.dB)) << c.dB;
    }
    // One ulp either side of the tolerance edge, at several magnitudes.
    for (float base : {0.0f, -1.0f, 1.0f, -100.0f, 42.0f}) {
        // 0.00005 dB is 0.005 mB, the tolerance itself. Near 100 neighbouring floats are about
        // 0.0000076 apart, so the edge is still a different float from the whole number it belongs
        // to.
        for (float edge : {base + 0.00005f, base - 0.00005f}) {
            // Which side of the tolerance each neighbour falls on depends on float rounding at
            // that magnitude, so the expected value is computed by the reference and not listed.
            for (float dB : {std::nextafter(edge, -1e9f), edge, std::nextafter(edge, 1e9f)})
                EXPECT_EQ(SoundDbToMb(dB), ReferenceMb(dB)) << dB;
        }
    }
}

// A port for the miniport to be initialised with. It counts references, which the fixture checks
// at the end of each test, and it gives out no DMA channels.
class PortStub : public wavetest::PortDouble<IPortWavePci> {
public:
    NTSTATUS STDMETHODCALLTYPE NewMasterDmaChannel(IDmaChannel**, IUnknown*, POOL_TYPE, IResourceList*, BOOLEAN,
                                                   BOOLEAN, BOOLEAN, BOOLEAN, DMA_WIDTH, DMA_SPEED, ULONG,
                                                   ULONG) override
    {
        // A request for a channel fails. The tests expect Init to succeed all the same, so none of
        // them may come to depend on a channel from this port.
        return STATUS_UNSUCCESSFUL;
    }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IPortWavePci}; }
};

// A miniport's shared core over the real engine device (no plug-ins).
class SoundModelTest : public LayerTest {
protected:
    // Puts together everything Init needs without calling it, since each test picks its own
    // feature flags. The installer receives plain pointers to members of the fixture, so these
    // must stay in place for as long as the core is in use.
    void SetUp() override
    {
        // The order counts: the audio device double is built on the root, so the system services
        // and the root come up first.
        Boot();
        BootRoot();
        audio_ = std::make_unique<AudioDeviceDouble>(root);
        installer_.adapter.tvDevice = audio_.get();
        out_.caps.Voices = 32;
        // The cast decides which base's address goes into the slot. Slot 0 carries the output
        // device and slot 1 the input device.
        installer_.components[0] = static_cast<IhaWaveOutDevice*>(&out_);
        installer_.components[1] = &in_;
        installer_.mixer = &mixer_;
        installer_.plugins = &plugins_;
    }
    // Takes the setup down in reverse and checks references on the way. The core goes first,
    // because the port and the audio device can only be back at one reference once the core has
    // let go of them.
    void TearDown() override
    {
        // Release undoes a successful Init, while the reset below frees the object's memory. A
        // test that calls Release itself must clear the flag, or the core would be released a
        // second time here.
        if (initialised_) core_->Release();
        core_.reset();
        EXPECT_EQ(port_->Refs(), 1);
        port_->Release();
        // One reference is the double's own. A higher count would mean that the core kept the
        // device beyond its Release.
        EXPECT_EQ(audio_->refs, 1u);
        audio_.reset();
        LayerTest::TearDown();
    }
    // Brings up a new core with the given feature flags. The tests use 3 for a miniport with 3D
    // sound and 1 for one without it. A second call within a test needs the earlier core released
    // first.
    NTSTATUS Init(ULONG flags)
    {
        // The flags travel inside the installer, so they have to be in place before Init is handed
        // its address.
        installer_.flags = flags;
        core_ = std::make_unique<CWaveMiniportCore>();
        IResourceList* resources = wavetest::WaveResources(0xD400, 11);
        NTSTATUS status = core_->Init(&installer_, resources, port_, NewWavePciDevice, "test", Self());
        // The local reference is dropped whether or not Init succeeded, so no path through here
        // leaks the resource list.
        resources->Release();
        // Records whether TearDown owes the core a Release. After a failed Init only the memory is
        // freed.
        initialised_ = NT_SUCCESS(status);
        return status;
    }
    // The fixture's address, used purely as an identifier. Init receives it as its last argument,
    // and the tests then find the default listener and environment under it.
    void* Self() { return this; }
    // Follows the core's wave device, so it may be called only between a successful Init and the
    // core's Release.
    CasEnvAudioDevice* Engine() { return core_->m_waveDevice->GetEnvAudioDevice(); }

    std::unique_ptr<AudioDeviceDouble> audio_;
    wavetest::FakeWaveOut out_;
    wavetest::FakeWaveIn in_;
    wavetest::NoLines mixer_;
    wavetest::NoPlugins plugins_;
    wavetest::FakeInstaller installer_;
    // Held by a plain pointer because its lifetime is counted: it starts with one reference, which
    // TearDown gives back after checking that no other is left.
    PortStub* port_ = new PortStub;
    std::unique_ptr<CWaveMiniportCore> core_;
    bool initialised_ = false;
};

// A table drives each setter through the public interface and looks at the engine object behind
// it, first with a new value and then with the same value again. Later parts build on the values
// the table leaves behind, so the order of the sections matters.
TEST_F(SoundModelTest, EnvironmentSettersWriteTheEngineAndMarkTheirFlags)
{
    ASSERT_EQ(Init(3), STATUS_SUCCESS);
    // Identifiers are compared as addresses, so any local variable will do. TRUE asks for an
    // environment to be made when none exists under the key.
    int key = 0;
    ISoundEnvironmentParameters* e = core_->SoundEnvironmentParameters(&key, TRUE);
    ASSERT_NE(e, nullptr);
    CasRFEnvironment* engine = static_cast<CSoundEnvironment*>(e)->GetRFEnvironmentObject();
    RFENVREVERBPARAM& p = engine->m_params;
    // Two flag patterns cover the table: a change that concerns only the reverb plug-in, and one
    // that the emitters must hear about as well.
    const ULONG W = RFENV_WRITE_PLUGIN, WT = RFENV_WRITE_PLUGIN | RFENV_TELL_EMITTERS;
    // Each setter with a value the engine does not hold yet: the field it
    // writes (in the engine's units), the flags, and the size-reference
    // slot it refreshes (-1: none).
    struct Case {
        const char* what;
        // The call is wrapped in a function so that it runs inside the loop, after the flags and
        // the size reference were cleared, and can be run twice.
        std::function<NTSTATUS()> set;
        float* field;
        // Levels are stored in decibels, a hundredth of the millibels passed in: -1100 becomes
        // -11. Times, ratios and frequencies are stored as given. Air absorption is written as a
        // product, so that the exact comparison sees the same float rounding.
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
    // Written straight into the field and not through the setter, so no rescaling takes place. The
    // unusual size of 9 m is then easy to recognise in the size references.
    p.environmentSize = 9.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before each call, so that the flags seen afterwards come from this setter alone.
        engine->m_changes = 0;
        // Zeroing the slot proves that the setter wrote both halves, the value and the size it was
        // set at.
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
        // Cleared once more, because the slot already holds the right value from the first call
        // and a missing refresh would go unnoticed.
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
    // The setter takes whole millibels and can't produce this level, so it is put into the engine
    // directly. The getter then has to round: about -1000.006 mB becomes -1001.
    p.room = -10.00006f;
    EXPECT_EQ(e->GetRoom(&mB), STATUS_SUCCESS);
    EXPECT_EQ(mB, -1001);
    float air = 0.0f;
    EXPECT_EQ(e->GetAirAbsorptionHF(&air), STATUS_SUCCESS);
    // Multiplying by 0.01 and then by 100 may change the last bits of the float, hence the
    // comparison with a small tolerance here.
    EXPECT_FLOAT_EQ(air, -5.0f) << "stored decibels times 100, not rounded";

    // Integer switches, the preset number and the emulation mode.
    engine->m_changes = 0;
    EXPECT_EQ(e->SetDecayHFLimit(5), STATUS_SUCCESS);
    int value = 0;
    EXPECT_EQ(e->GetDecayHFLimit(&value), STATUS_SUCCESS);
    // The switch comes back as 5 and is not reduced to 0 or 1, unlike the emitter's automatic
    // delay switch further down.
    EXPECT_EQ(value, 5);
    EXPECT_EQ(engine->m_changes, WT);
    engine->m_changes = 0;
    EXPECT_EQ(e->SetEnvironmentPreset(7), STATUS_SUCCESS);
    ULONG preset = 0;
    EXPECT_EQ(e->GetEnvironmentPreset(&preset), STATUS_SUCCESS);
    EXPECT_EQ(preset, 7u);
    EXPECT_EQ(engine->m_changes, 0u) << "the preset number is not the engine's";
    // The number read back as 7 while the engine's own field stayed 0, so it is kept on the
    // interface's side and doesn't load a preset into the engine.
    EXPECT_EQ(engine->m_preset, 0u);
    EXPECT_EQ(e->SetEmulationMode(2), STATUS_SUCCESS);
    // Only the emitters are told. The mode is not a reverb parameter, so no write to the plug-in
    // is requested.
    EXPECT_EQ(engine->m_changes, RFENV_TELL_EMITTERS);
    // The reverb level's own scale switch is set to 0, and the level is not among the values read
    // back after the size change.
    EXPECT_EQ(e->SetReverbScale(0), STATUS_SUCCESS);
    EXPECT_EQ(e->GetReverbScale(&value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0);
    // Pans are the engine's: a long one is kept at unit length.
    EXPECT_EQ(e->SetReflectionsPan({0.0f, 0.0f, 2.0f}), STATUS_SUCCESS);
    DS3DVECTOR pan = {};
    EXPECT_EQ(e->GetReflectionsPan(&pan), STATUS_SUCCESS);
    EXPECT_EQ(pan.z, 1.0f);
    // A size change rescales the times set above at 9 m within their
    // listener ranges and reads back.
    for (auto scale :
         {&ISoundEnvironmentParameters::SetDecayTimeScale, &ISoundEnvironmentParameters::SetReflectionsDelayScale,
          &ISoundEnvironmentParameters::SetReverbDelayScale, &ISoundEnvironmentParameters::SetEchoTimeScale,
          &ISoundEnvironmentParameters::SetModulationTimeScale})
        EXPECT_EQ((e->*scale)(1), STATUS_SUCCESS);
    // The values were set at 9 m, so this multiplies them by 100/9, about 11.1. All five switches
    // above must be on beforehand, since the rescaling happens within this call.
    EXPECT_EQ(e->SetEnvironmentSize(100.0f), STATUS_SUCCESS);
    float f = 0.0f;
    EXPECT_EQ(e->GetEnvironmentSize(&f), STATUS_SUCCESS);
    EXPECT_EQ(f, 100.0f);
    // Worked through: decay 2.5 s would become 27.8 and is held at 20, reverb delay 0.03 would
    // become 0.33 and is held at 0.1, echo time 0.1 would become 1.1 and is held at 0.25,
    // modulation time 1 would become 11.1 and is held at 4. The reflections delay reaches 0.222,
    // below its limit, and shows the plain factor.
    const struct {
        const char* what;
        NTSTATUS (STDMETHODCALLTYPE ISoundEnvironmentParameters::*get)(float*);
        float expected;
    } scaled[] = {
        {"decay time 2.5 s, held at 20 s", &ISoundEnvironmentParameters::GetDecayTime, 20.0f},
        {"reflections delay 0.02 s, within 0.3 s", &ISoundEnvironmentParameters::GetReflectionsDelay,
         0.02f * 100.0f / 9.0f},
        {"reverb delay 0.03 s, held at 0.1 s", &ISoundEnvironmentParameters::GetReverbDelay, 0.1f},
        {"echo time 0.1 s, held at 0.25 s", &ISoundEnvironmentParameters::GetEchoTime, 0.25f},
        {"modulation time 1 s, held at 4 s", &ISoundEnvironmentParameters::GetModulationTime, 4.0f},
    };
    for (const auto& c : scaled) {
        EXPECT_EQ((e->*c.get)(&f), STATUS_SUCCESS);
        EXPECT_FLOAT_EQ(f, c.expected) << c.what;
    }
    EXPECT_EQ(e->Commit(), STATUS_SUCCESS);
    float* nothing = nullptr;
    // A null result pointer is refused with a status and is not written through.
    EXPECT_EQ(e->GetDecayTime(nothing), STATUS_INVALID_PARAMETER);
}

// The listener works in the engine's own units, so what goes in must be found bit for bit in the
// field and come back the same. Exact comparison is possible for that reason.
TEST_F(SoundModelTest, ListenerSettersStoreTheEngineFieldsUnconverted)
{
    ASSERT_EQ(Init(3), STATUS_SUCCESS);
    // Init has already made this listener under the fixture's identifier, so nothing needs to be
    // added first.
    ISoundListenerParameters* l = core_->SoundListenerParameters(Self());
    ASSERT_NE(l, nullptr);
    CasRFListener* engine = static_cast<CSoundListener*>(l)->GetRFListenerObject();
    DS3DVECTOR v = {};
    // The engine's defaults: facing +z with +y up.
    ASSERT_EQ(l->GetFrontOrientation(&v), STATUS_SUCCESS);
    EXPECT_EQ((std::vector<float>{v.x, v.y, v.z}), (std::vector<float>{0, 0, 1}));
    ASSERT_EQ(l->GetTopOrientation(&v), STATUS_SUCCESS);
    EXPECT_EQ((std::vector<float>{v.x, v.y, v.z}), (std::vector<float>{0, 1, 0}));
    // Each row ties a setter and a getter to the engine field they must share. Checking the field
    // as well as the getter catches a pair that agrees with itself but uses the wrong field.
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
        // Each row gets a value of its own, from 2.25 up to 7.25, so a setter that writes a
        // neighbour's field can't pass by chance. These numbers are exact in binary.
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
        // Counting goes on from the floats, so the vectors use 8.25 to 11.25. The opposite signs
        // of x and y show up swapped components.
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
    // The loop left front at (10.25, -10.25, 0.5) and top at (11.25, -11.25, 0.5), which are
    // nearly parallel. Two perpendicular unit vectors replace them to give Commit a proper basis.
    EXPECT_EQ(l->SetTopOrientation({0, 1, 0}), STATUS_SUCCESS);
    EXPECT_EQ(l->Commit(), STATUS_SUCCESS);
    // This is the derived orientation and not the field the setter wrote, so it shows that Commit
    // did the rebuilding.
    EXPECT_EQ(engine->m_c.front.x, 1.0f);
}

// Follows reference counts through a manager of the test's own. The identifiers are addresses of
// locals, and each object carries one reference from the manager until it is removed or the
// manager lets everything go.
TEST_F(SoundModelTest, ManagersKeepOneReferencePerObjectAndFindTheOldest)
{
    ASSERT_EQ(Init(3), STATUS_SUCCESS);
    // Separate from the miniport's own listener manager but on the same engine device, so the
    // count starts at zero and doesn't include the default listener.
    CSoundListenerManager manager;
    ASSERT_EQ(manager.Init(Engine()), STATUS_SUCCESS);
    int a = 0, b = 0;
    ASSERT_EQ(manager.AddListener(&a), STATUS_SUCCESS);
    // The pointer found is borrowed: the count worked through below comes out only if a lookup
    // adds no reference. A caller that wants to keep it past a removal must take its own.
    ISoundListenerParameters* first = manager.FindListener(&a);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(manager.AddListener(&a), STATUS_SUCCESS) << "adds do not look for an existing object";
    ASSERT_EQ(manager.AddListener(&b), STATUS_SUCCESS);
    EXPECT_EQ(manager.Count(), 3u);
    // Two objects now share this identifier, and the lookup keeps returning the older one.
    EXPECT_EQ(manager.FindListener(&a), first);
    EXPECT_EQ(manager.FindListener(nullptr), nullptr);
    // The interface answers: the object's start for IUnknown and its own id.
    void* out = nullptr;
    ASSERT_EQ(first->QueryInterface(IID_IUnknown, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, static_cast<void*>(first));
    // The interface pointer and the object pointer have the same address, which is what lets the
    // interface be cast back to the object in these tests.
    EXPECT_EQ(out, static_cast<void*>(static_cast<CSoundListener*>(first)));
    // Gives back the reference that the successful QueryInterface added.
    first->Release();
    // Set to something other than null first, so the check below proves that a failed query clears
    // the result.
    out = &a;
    EXPECT_EQ(first->QueryInterface(IID_ISoundEnvironmentParameters, &out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out, nullptr);
    // Removal takes the oldest under the identifier; unknown ids fail.
    first->AddRef();
    // The extra reference just taken keeps the removed object alive, so its address can still be
    // compared and its count read. With two references held, removal leaves one.
    EXPECT_EQ(manager.RemoveListener(&a), STATUS_SUCCESS);
    EXPECT_NE(manager.FindListener(&a), first);
    EXPECT_NE(manager.FindListener(&a), nullptr);
    // The manager's own address was never used as an identifier, so it serves as an unknown one.
    EXPECT_EQ(manager.RemoveListener(&manager), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(first->Release(), 0u) << "the manager dropped its one reference";
    // A destroyed manager releases each object once, links cleared first.
    ISoundListenerParameters* kept = manager.FindListener(&b);
    // Taken so that the object outlives ReleaseAll and its link can be inspected. It was added
    // after the remaining object under the other identifier, so it did have an older neighbour.
    kept->AddRef();
    manager.ReleaseAll();
    EXPECT_EQ(manager.Count(), 0u);
    EXPECT_EQ(manager.FindListener(&b), nullptr);
    EXPECT_EQ(static_cast<CSoundListener*>(kept)->m_older, nullptr);
    EXPECT_EQ(kept->Release(), 0u);
}

// Runs the miniport twice, first with 3D and then without, and checks the pool in between. The
// miniport's operations are stricter than the managers beneath them: they look for an existing
// object before they add one.
TEST_F(SoundModelTest, MiniportKeepsADefaultListenerAndEnvironmentOnlyWith3d)
{
    // Taken before Init, so the defaults that Init makes are counted too and must be gone after
    // Release.
    const ULONG before = TvPoolOutstandingBlocks(TV_TAG_OBJECT);
    ASSERT_EQ(Init(3), STATUS_SUCCESS);
    ASSERT_NE(core_->SoundListenerParameters(Self()), nullptr);
    ISoundEnvironmentParameters* primary = core_->SoundEnvironmentParameters(Self(), FALSE);
    ASSERT_NE(primary, nullptr);
    // The environment under the miniport's own identifier is the primary one. The one made for a
    // client's key further down must not be.
    EXPECT_EQ(static_cast<CSoundEnvironment*>(primary)->GetRFEnvironmentObject()->m_primary, 1);
    int key = 0;
    EXPECT_EQ(core_->SoundEnvironmentParameters(&key, FALSE), nullptr) << "no create: nothing made";
    // An unknown identifier gives a different status here than from the manager itself, which
    // answers STATUS_INVALID_DEVICE_REQUEST.
    EXPECT_EQ(core_->RemoveSoundListener(&key), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(core_->RemoveSoundEnvironment(&key), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(core_->AddSoundListener(&key), STATUS_SUCCESS);
    EXPECT_EQ(core_->AddSoundListener(&key), STATUS_SUCCESS) << "an existing id is kept";
    // The default listener plus one for the key. The repeated add succeeded without making a
    // second object, whereas the manager alone would have made one.
    EXPECT_EQ(core_->m_listeners.Count(), 2u);
    ISoundEnvironmentParameters* made = core_->SoundEnvironmentParameters(&key, TRUE);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(static_cast<CSoundEnvironment*>(made)->GetRFEnvironmentObject()->m_primary, 0);
    // With an environment already under the key, the create flag changes nothing and the same
    // object is returned.
    EXPECT_EQ(core_->SoundEnvironmentParameters(&key, TRUE), made);
    EXPECT_EQ(core_->RemoveSoundListener(&key), STATUS_SUCCESS);
    EXPECT_EQ(core_->SoundListenerParameters(&key), nullptr);
    EXPECT_FALSE(core_->SupportRVB(0x30)) << "no reverb plug-in runs";
    // The environment under key is left registered: the miniport's release
    // takes it while the engine device still exists.
    core_->Release();
    // Tells TearDown that this Release has been done. The next Init sets the flag again.
    initialised_ = false;
    // Reading members after Release works because it doesn't free the core: the memory belongs to
    // the fixture's pointer until the reset below.
    EXPECT_EQ(core_->m_environments.Count(), 0u);
    EXPECT_EQ(core_->m_listeners.Count(), 0u);
    EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_OBJECT), before);

    // Without 3D the operations refuse.
    core_.reset();
    // Init must succeed without the 3D feature too. What differs is that no default objects exist
    // afterwards.
    ASSERT_EQ(Init(1), STATUS_SUCCESS);
    // The operations run while the table is being filled, in the order of the rows, and the loop
    // below only compares the results. Adding and removing fail with different statuses.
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
    // Even a request to create returns nothing when the miniport has no 3D.
    EXPECT_EQ(core_->SoundEnvironmentParameters(Self(), TRUE), nullptr);
    EXPECT_FALSE(core_->SupportRVB(-1));
}

// A tap the test owns, standing for a voice the engine gave an emitter.
class StubTap : public CRFTap {
public:
    // Does nothing, because these taps are locals of a test and must not be freed by the engine.
    void Destroy() override {}
    BOOL Commit() override { return TRUE; }
};

// A playing source of a known estimated time to completion.
class TimedSource : public wavetest::Counted<ISoundSourceParameters> {
public:
    // The time is a public member, so a test can change how close a source is to its end while an
    // emitter is already using it.
    explicit TimedSource(ULONGLONG t) : time(t) {}
    // Clears the result before it refuses, so no caller is left with an old pointer.
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, void** o) override { return *o = nullptr, STATUS_NOT_SUPPORTED; }
    NTSTATUS STDMETHODCALLTYPE SetSampleRate(ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE GetSampleRate(ULONG*) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE SetVolumeLevel(LONG, LONG) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE GetVolumeLevel(LONG, LONG*) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE SetPanLevel(LONG, LONG) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE GetPanLevel(LONG, LONG*) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE Commit() override { return STATUS_SUCCESS; }
    ULONG STDMETHODCALLTYPE NumChannels() override { return 1; }
    ULONG STDMETHODCALLTYPE ChannelMask() override { return 4; }
    // Reports itself as playing at all times, so the remaining time is what distinguishes one
    // source from another.
    BOOL STDMETHODCALLTYPE IsActive() override { return TRUE; }
    ULONGLONG STDMETHODCALLTYPE EstimatedTimeToCompletion() override { return time; }
    // There is no engine source behind this object. The stream test relies on that to get an
    // emitter that receives no voice.
    CasRFSoundSource* STDMETHODCALLTYPE GetRFSoundSourceObject() override { return nullptr; }
    ULONGLONG time;
};

// Adds an emitter manager and a controller manager of its own on top of the running miniport. The
// miniport has controllers too, and the stream tests at the end use those, because a stream model
// asks the miniport.
class EmitterTest : public SoundModelTest {
protected:
    void SetUp() override
    {
        SoundModelTest::SetUp();
        ASSERT_EQ(Init(3), STATUS_SUCCESS);
        emitters_.Init(Engine());
        controllers_.Init();
    }
    void TearDown() override
    {
        // The stub voices go before the engine emitters that point to them.
        for (int i = 0; i < 4; ++i) {
            // The lookup gives null for a key the test never used or has already removed. For the
            // others the tap pointers must be cleared, since the taps were locals of the test body
            // and are gone by now.
            if (auto* e = static_cast<CSoundEmitter*>(emitters_.FindEmitter(&keys_[i]))) {
                e->GetRFEmitterObject()->m_directTap = nullptr;
                e->GetRFEmitterObject()->m_roomTap = nullptr;
            }
        }
        // Controllers go before the emitters connected to them, and both go before the base class
        // releases the miniport with the engine device they were made on.
        controllers_.ReleaseAll();
        emitters_.ReleaseAll();
        SoundModelTest::TearDown();
    }
    // Makes an emitter under key i and returns it without an extra reference. Using the same i
    // again requires removing the first emitter, as the last test does after each case.
    CSoundEmitter* Emitter(int i, int environmental)
    {
        EXPECT_EQ(emitters_.AddEmitter(&keys_[i], environmental), STATUS_SUCCESS);
        return static_cast<CSoundEmitter*>(emitters_.FindEmitter(&keys_[i]));
    }
    // Gives the emitter live voices (the engine's tests of a voice).
    void Voice(CSoundEmitter* e, StubTap* direct, StubTap* room)
    {
        CasRFEmitter* engine = e->GetRFEmitterObject();
        // A live voice is recorded in two places, in the tap and in the emitter's state for each
        // path. Both have to be set, because the voice test below shows that each can end the
        // voice on its own.
        for (StubTap* t : {direct, room}) t->m_voiceState = RFTAP_VOICE_ON;
        engine->m_directTap = direct;
        engine->m_roomTap = room;
        engine->m_directState = engine->m_roomState = CasRFEmitter::VOICE_ON;
    }

    CSoundEmitterManager emitters_;
    CSoundControllerManager controllers_;
    int keys_[4] = {};
};

// Steps through the modes with a listener already given, then checks how values cross into the
// engine emitter.
TEST_F(EmitterTest, ModesAttachAndDetachTheListener)
{
    CSoundEmitter* e = Emitter(0, TRUE);
    ISoundListenerParameters* listener = core_->SoundListenerParameters(Self());
    ASSERT_EQ(e->SetSoundListener(listener), STATUS_SUCCESS);
    ULONG mode = 9;
    // The refused mode 3 leaves the mode at 0. The remaining steps pass between 1 and 2 both
    // directly and by way of 0, and end in 1, where the listener must be attached.
    struct {
        ULONG set;
        NTSTATUS status;
        ULONG mode;
    } steps[] = {{3, STATUS_INVALID_PARAMETER, 0}, {1, STATUS_SUCCESS, 1}, {2, STATUS_SUCCESS, 2},
                 {0, STATUS_SUCCESS, 0},           {2, STATUS_SUCCESS, 2}, {1, STATUS_SUCCESS, 1}};
    for (const auto& s : steps) {
        EXPECT_EQ(e->SetMode(s.set), s.status) << s.set;
        EXPECT_EQ(e->GetMode(&mode), STATUS_SUCCESS);
        EXPECT_EQ(mode, s.mode) << "after " << s.set;
    }
    EXPECT_EQ(e->GetRFEmitterObject()->m_listener, static_cast<CSoundListener*>(listener)->GetRFListenerObject());
    // A source already null marks nothing.
    e->GetRFEmitterObject()->m_changes = 0;
    EXPECT_EQ(e->SetSoundSource(nullptr), STATUS_SUCCESS);
    EXPECT_EQ(e->GetRFEmitterObject()->m_changes, 0u);
    // Levels cross in millibels; switches are kept as 0 or 1.
    EXPECT_EQ(e->SetRoom(-10000), STATUS_SUCCESS);
    EXPECT_EQ(e->GetRFEmitterObject()->m_room, -100.0f);
    // The change flags were cleared above and the null source added none, so the room flag has to
    // stand alone.
    EXPECT_EQ(e->GetRFEmitterObject()->m_changes, ULONG(CasRFEmitter::F_ROOM));
    EXPECT_EQ(e->SetDelayAuto(7), STATUS_SUCCESS);
    int on = 0;
    EXPECT_EQ(e->GetDelayAuto(&on), STATUS_SUCCESS);
    // Any value other than zero would do as input. 7 shows that it is reduced to 1 and not stored
    // as given.
    EXPECT_EQ(on, 1);
    LONG mB = 0;
    EXPECT_EQ(e->SetObstruction(-1234), STATUS_SUCCESS);
    EXPECT_EQ(e->GetObstruction(&mB), STATUS_SUCCESS);
    EXPECT_EQ(mB, -1234);
}

// Priorities depend on the mode, the allocation state, the level and a count of releases. The
// steps share one emitter and each starts from the state the previous one left, so they can't be
// reordered.
TEST_F(EmitterTest, PrioritiesFollowTheModeAndTheEmittersOwnCount)
{
    CSoundEmitter* e = Emitter(0, TRUE);
    CasRFEmitter* engine = e->GetRFEmitterObject();
    // Thresholds: the saved -2^127 with a mode, -FLT_MAX in mode 0.
    EXPECT_EQ(engine->m_directOn, -1.7014118e38f);
    EXPECT_EQ(engine->m_roomOff, -1.7014118e38f);
    EXPECT_EQ(e->SetDynamicAllocationMode(0), STATUS_SUCCESS);
    // Mode 0 replaces the thresholds with the lowest finite float. The return to mode 1 below must
    // bring back the saved ones, so switching modes may not lose them.
    EXPECT_EQ(engine->m_directOn, -FLT_MAX);
    EXPECT_EQ(engine->m_roomOn, -FLT_MAX);
    EXPECT_EQ(e->SetDynamicAllocationMode(1), STATUS_SUCCESS);
    EXPECT_EQ(engine->m_directOff, -1.7014118e38f);
    EXPECT_EQ(engine->m_roomOff, -1.7014118e38f);

    struct Step {
        const char* what;
        std::function<NTSTATUS()> call;
        NTSTATUS status;
        // In mode 1 an allocated emitter has 0xFFFFFFFF. Each release gives 0xF0000000 plus the
        // number of releases so far, hence 0xF0000001 and then 0xF0000002. A refused call leaves
        // the priority as it was.
        ULONG priority;
    } steps[] = {
        {"allocated in mode 1", [&] { return e->SetDynamicAllocationState(1); }, STATUS_SUCCESS, 0xFFFFFFFF},
        {"released once", [&] { return e->SetDynamicAllocationState(0); }, STATUS_SUCCESS, 0xF0000001},
        {"allocated again", [&] { return e->SetDynamicAllocationState(1); }, STATUS_SUCCESS, 0xFFFFFFFF},
        {"released twice", [&] { return e->SetDynamicAllocationState(0); }, STATUS_SUCCESS, 0xF0000002},
        {"bad state from 0", [&] { return e->SetDynamicAllocationState(2); }, STATUS_INVALID_DEVICE_REQUEST,
         0xF0000002},
        {"mode 3, level 5, allocated",
         [&] {
             // In mode 3 the priority falls as the level rises. Level 5 gives 0xFFFFFFF8, which is
             // 0xFFFFFFFD minus 5. The same subtraction for level 0xFFFFFFFE would wrap around,
             // and the expected result is 0 instead.
             e->SetDynamicAllocationMode(3);
             e->SetPriorityLevel(5);
             return e->SetDynamicAllocationState(1);
         },
         STATUS_SUCCESS, 0xFFFFFFF8},
        {"bad state from 1", [&] { return e->SetDynamicAllocationState(5); }, STATUS_INVALID_PARAMETER, 0xFFFFFFF8},
        {"level 0xFFFFFFFE", [&] { return e->SetPriorityLevel(0xFFFFFFFE); }, STATUS_SUCCESS, 0},
        {"mode 2 counts apart",
         [&] {
             // Two releases were counted in mode 1, yet the first release here gives 0xF0000001,
             // so mode 2 doesn't carry on from that count.
             e->SetDynamicAllocationMode(2);
             e->SetDynamicAllocationState(1);
             return e->SetDynamicAllocationState(0);
         },
         STATUS_SUCCESS, 0xF0000001},
        {"mode 0",
         [&] {
             e->SetDynamicAllocationMode(0);
             return e->SetDynamicAllocationState(1);
         },
         STATUS_SUCCESS, 0xFFFFFFFF},
        {"unknown mode",
         [&] {
             // The refusal that counts is the one from the priority call. Both priorities must
             // keep the value from the step before.
             e->SetDynamicAllocationMode(7);
             return e->SetInternalPriorityLevel(0);
         },
         STATUS_INVALID_PARAMETER, 0xFFFFFFFF},
        {"priority level in an unknown mode", [&] { return e->SetPriorityLevel(1); }, STATUS_INVALID_PARAMETER,
         0xFFFFFFFF},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.call(), s.status) << s.what;
        EXPECT_EQ(engine->m_directPriority, s.priority) << s.what;
        // The direct and the room path are given the same priority at every step.
        EXPECT_EQ(engine->m_roomPriority, s.priority) << s.what;
    }
    ULONG level = 0;
    EXPECT_EQ(e->GetPriorityLevel(&level), STATUS_SUCCESS);
    EXPECT_EQ(level, 0xFFFFFFFEu) << "a refused level is not stored";
}

// Follows one emitter from silence through a lost voice to a failed one. A loss is remembered even
// when the engine later reports the voice as running.
TEST_F(EmitterTest, VoiceStateLatchesALostVoice)
{
    StubTap direct, room;
    CSoundEmitter* e = Emitter(0, TRUE);
    CasRFEmitter* engine = e->GetRFEmitterObject();
    // Begins at a value that isn't expected, so an unchanged variable can't pass for an answer.
    ULONG state = 9;
    EXPECT_EQ(e->GetVoiceState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, SOUND_VOICE_SILENT);
    EXPECT_FALSE(e->ResourceAllocated());
    Voice(e, &direct, &room);
    EXPECT_TRUE(e->ResourceAllocated());
    e->SetVoiceState(SOUND_VOICE_PLAYING);
    EXPECT_EQ(e->GetVoiceState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, SOUND_VOICE_PLAYING);
    // The direct path still has its voice. Losing one of the two is enough to report the emitter
    // as ripped off.
    engine->m_roomState = CasRFEmitter::VOICE_TAKEN;
    EXPECT_EQ(e->GetVoiceState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, SOUND_VOICE_RIPPED_OFF);
    engine->m_roomState = CasRFEmitter::VOICE_ON;
    EXPECT_EQ(e->GetVoiceState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, SOUND_VOICE_RIPPED_OFF) << "kept until the state is set again";
    // Setting the state again is what clears the remembered loss, so the next result comes from
    // the taps alone.
    e->SetVoiceState(SOUND_VOICE_PLAYING);
    room.m_voiceState = RFTAP_VOICE_MONITOR;
    EXPECT_EQ(e->GetVoiceState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, SOUND_VOICE_PLAY_FAILED) << "not attached";
    // One tap without a live voice is enough for this to be false, although the direct tap is
    // still on.
    EXPECT_FALSE(e->ResourceAllocated());
}

// Four emitters with known remaining times show which one gives up its voice. Emitters 0 and 1 are
// on the shared controller, 2 is on the stream's own, and 3 has everything except a connection.
TEST_F(EmitterTest, ControllersConnectOnceAndRipOffTheEmitterClosestToCompletion)
{
    int ids[2] = {};
    // The last argument is the controller's kind: 0 for a stream's own and 1 for a shared one.
    // RipoffResources takes a mask with one bit for each kind, so 2 means kind 1 only and 3 means
    // both.
    ASSERT_EQ(controllers_.AddController(&ids[0], 0), STATUS_SUCCESS);
    ASSERT_EQ(controllers_.AddController(&ids[1], 1), STATUS_SUCCESS);
    auto* own = static_cast<CSoundController*>(controllers_.FindController(&ids[0]));
    auto* shared = static_cast<CSoundController*>(controllers_.FindController(&ids[1]));
    TimedSource sources[] = {TimedSource(300), TimedSource(200), TimedSource(0), TimedSource(100)};
    StubTap taps[4][2];
    CSoundEmitter* e[4];
    for (int i = 0; i < 4; ++i) {
        e[i] = Emitter(i, FALSE);
        e[i]->SetSoundSource(&sources[i]);
        Voice(e[i], &taps[i][0], &taps[i][1]);
        // Mode 1 together with an allocated state and live voices makes an emitter a candidate
        // once it is connected.
        ASSERT_EQ(e[i]->SetDynamicAllocationMode(1), STATUS_SUCCESS);
        ASSERT_EQ(e[i]->SetDynamicAllocationState(1), STATUS_SUCCESS);
    }
    EXPECT_EQ(shared->Connect(e[0]), STATUS_SUCCESS);
    EXPECT_EQ(shared->Connect(e[0]), STATUS_SUCCESS) << "already connected: no change";
    EXPECT_EQ(shared->ConnectedCount(), 1u);
    EXPECT_EQ(shared->Connect(e[1]), STATUS_SUCCESS);
    // Emitter 1 is connected, but to the other controller, so this one has nothing to disconnect.
    EXPECT_EQ(own->Disconnect(e[1]), STATUS_NOT_FOUND);
    EXPECT_EQ(own->Connect(e[2]), STATUS_SUCCESS);
    ULONG state = 0;
    // The voices of released emitters go to whoever asked (the engine's part).
    auto handOver = [&] {
        // Turning off the direct tap of a released emitter ends its claim to a voice. Without this
        // step it would still look like a holder of voices in the next round.
        for (int i = 0; i < 4; ++i) {
            e[i]->GetDynamicAllocationState(&state);
            if (state == 0) taps[i][0].m_voiceState = RFTAP_VOICE_MONITOR;
        }
    };
    // Kind 1 only: 300 and 200, the second is chosen.
    EXPECT_EQ(controllers_.RipoffResources(2), STATUS_SUCCESS);
    // Emitter 2 has no time left at all and is still untouched, because its controller is of kind
    // 0 and the mask left that kind out.
    for (int i = 0; i < 3; ++i) {
        e[i]->GetDynamicAllocationState(&state);
        EXPECT_EQ(state, i == 1 ? 0u : 1u) << i;
    }
    handOver();
    // Kind 0 as well: the finished one of the stream's own controller goes
    // at once, and a finished one of the other is chosen after it.
    sources[0].time = 0;
    // A single call releases two emitters here: 2 under kind 0, and 0 under kind 1, whose time was
    // just set to zero.
    EXPECT_EQ(controllers_.RipoffResources(3), STATUS_SUCCESS);
    for (int i : {0, 2}) {
        e[i]->GetDynamicAllocationState(&state);
        EXPECT_EQ(state, 0u) << i;
    }
    handOver();
    // Nobody eligible (no mode 1, or not connected): nothing changes.
    e[3]->SetDynamicAllocationState(1);
    // Emitter 3 has voices, mode 1 and 100 left to play, but no controller leads to it. The other
    // three have already been released.
    EXPECT_EQ(controllers_.RipoffResources(3), STATUS_INSUFFICIENT_RESOURCES);
    e[3]->GetDynamicAllocationState(&state);
    EXPECT_EQ(state, 1u);

    // The shared mode reaches every connected emitter and returns to 0 with
    // the last controller; removal detaches the listener.
    ISoundListenerParameters* listener = core_->SoundListenerParameters(Self());
    EXPECT_EQ(shared->SetSoundListener(listener), STATUS_SUCCESS);
    EXPECT_NE(e[0]->GetRFEmitterObject()->m_listener, nullptr);
    EXPECT_EQ(shared->SetDynamicAllocationMode(3), STATUS_SUCCESS);
    // The mode is held by the manager and not by one controller, which is why it outlives the
    // removal of the shared controller below.
    EXPECT_EQ(controllers_.Mode(), 3u);
    ULONG mode = 0;
    EXPECT_EQ(e[1]->GetDynamicAllocationMode(&mode), STATUS_SUCCESS);
    EXPECT_EQ(mode, 3u);
    EXPECT_EQ(controllers_.RemoveController(&ids[1]), STATUS_SUCCESS);
    EXPECT_EQ(e[0]->GetRFEmitterObject()->m_listener, nullptr);
    EXPECT_EQ(controllers_.Mode(), 3u);
    EXPECT_EQ(controllers_.RemoveController(&ids[1]), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(controllers_.RemoveController(&ids[0]), STATUS_SUCCESS);
    EXPECT_EQ(controllers_.Mode(), 0u);
    for (int i = 0; i < 4; ++i) {
        // Release returns the new count, so this pair reads the count without changing it. A
        // result of 1 shows that the controllers gave back their references when they were
        // removed.
        e[i]->AddRef();
        EXPECT_EQ(e[i]->Release(), 1u) << "only the manager's reference is left";
        // The sources are locals of this test, so the emitters must drop them before the body
        // ends. The last line confirms that each is back to its own single reference.
        e[i]->SetSoundSource(nullptr);
    }
    for (auto& s : sources) EXPECT_EQ(s.refs, 1);
}

// A stream's sound model over a source that only records its steps.
TEST_F(EmitterTest, StreamsTakeAnEmitterAndAControllerOfTheirOwnOnAcquire)
{
    TimedSource source(100);
    std::vector<KSSTATE> steps;
    // A lambda without captures can be passed as a plain function, so the list of steps travels
    // through the context pointer. It agrees to every state, which means that a refusal below
    // comes from the model itself.
    auto step = [](void* context, KSSTATE state) {
        static_cast<std::vector<KSSTATE>*>(context)->push_back(state);
        return STATUS_SUCCESS;
    };
    int stream = 0;
    CWaveStreamModel model;
    // The stream is identified by the address of a local. The last argument carries the feature
    // flags, and the flat model at the end gets 1 to show the behaviour without 3D.
    model.Init(core_.get(), &stream, 3);
    model.Bind(&source, step, &steps, true);
    // Mode 0: an emitter that gets no voice (this source has no engine
    // source) fails the acquire and leaves nothing behind.
    EXPECT_EQ(model.SetState(KSSTATE_STOP, KSSTATE_ACQUIRE), STATUS_INSUFFICIENT_RESOURCES);
    // The source had already accepted ACQUIRE when the emitter failed to get a voice, so the model
    // takes it back to STOP before it reports the failure.
    EXPECT_EQ((steps), (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_STOP}));
    EXPECT_EQ(model.m_emitters.Count(), 0u);
    EXPECT_EQ(core_->SoundControllerParameters(&stream), nullptr);
    // Mode 1 (a listener's controller sets the shared mode): the emitter
    // stays without a voice, keyed by the stream, with no room sound.
    int listener = 0;
    // The miniport's own controllers are used here, because that is where the stream model looks
    // for the shared mode.
    ASSERT_EQ(core_->AddSoundController(&listener, 1), STATUS_SUCCESS);
    core_->SoundControllerParameters(&listener)->SetDynamicAllocationMode(1);
    steps.clear();
    EXPECT_EQ(model.SetState(KSSTATE_STOP, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    auto* emitter = static_cast<CSoundEmitter*>(model.m_emitters.FindEmitter(&stream));
    ASSERT_NE(emitter, nullptr);
    LONG room = 0;
    EXPECT_EQ(emitter->GetRoom(&room), STATUS_SUCCESS);
    // -10000 mB is -100 dB, so a stream's own emitter starts with its room path silent.
    EXPECT_EQ(room, -10000);
    ULONG mode = 0;
    emitter->GetDynamicAllocationMode(&mode);
    // The emitter took over the mode that was set through another controller, before the stream
    // had one of its own.
    EXPECT_EQ(mode, 1u);
    auto* own = static_cast<CSoundController*>(core_->SoundControllerParameters(&stream));
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->Kind(), 0);
    EXPECT_EQ(own->ConnectedCount(), 1u);
    // Pause is the source's own step.
    EXPECT_EQ(model.SetState(KSSTATE_ACQUIRE, KSSTATE_PAUSE), STATUS_SUCCESS);
    // Stop gives the controller back and detaches the emitter from the source.
    EXPECT_EQ(model.SetState(KSSTATE_ACQUIRE, KSSTATE_STOP), STATUS_SUCCESS);
    // The controller is gone but the emitter is not: it stays in the model's list and is used
    // again below.
    EXPECT_EQ(core_->SoundControllerParameters(&stream), nullptr);
    // Starts out pointing at the source, so a null afterwards must have been written by the
    // getter.
    ISoundSourceParameters* bound = &source;
    emitter->GetSoundSource(&bound);
    EXPECT_EQ(bound, nullptr);
    EXPECT_EQ((steps), (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_STOP}));
    // 3D enable needs feature bit 1.
    BOOL on = TRUE;
    EXPECT_EQ(model.Set3dEnable(TRUE), STATUS_SUCCESS);
    EXPECT_EQ(model.Get3dEnable(&on), STATUS_SUCCESS);
    EXPECT_EQ(on, TRUE);
    // This getter accepts a null pointer and reports success, unlike the environment getters,
    // which refuse it.
    EXPECT_EQ(model.Get3dEnable(nullptr), STATUS_SUCCESS);
    // An environmental emitter under the client's id takes the stream's own.
    EXPECT_EQ(model.AddSoundEmitter(&keys_[3], TRUE), STATUS_SUCCESS);
    // The stream's existing emitter is found under the client's key and the count stays at one, so
    // it was given the new identifier and not copied.
    EXPECT_EQ(model.m_emitters.FindEmitter(&keys_[3]), emitter);
    EXPECT_EQ(model.m_emitters.Count(), 1u);
    model.Release();
    // After Release the model and its emitter no longer hold the source, which is a local and is
    // about to go out of scope.
    EXPECT_EQ(source.refs, 1);
    CWaveStreamModel flat;
    // Without the 3D feature the enable switch and the emitter request fail with different
    // statuses, and asking for an emitter to be created gives null.
    flat.Init(core_.get(), &stream, 1);
    EXPECT_EQ(flat.Set3dEnable(TRUE), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(flat.Get3dEnable(&on), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(flat.AddSoundEmitter(&stream, FALSE), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(flat.SoundEmitterParameters(&stream, TRUE), nullptr);
}

// RUN refused for lack of voices frees one voice of another emitter and
// tries again: after any failed retry the next rung follows (3, 2, 3 for a
// 3D stream; 3 once for a 2D one), and a rung that finds no voice ends it.
TEST_F(EmitterTest, RunClimbsTheRipOffLadderAfterAnyFailedRetry)
{
    // Only this status starts the ladder. Any other failure of the first RUN is returned as it is,
    // though after the start a retry may fail with any status and the climb goes on.
    constexpr NTSTATUS kShort = STATUS_INSUFFICIENT_RESOURCES;
    // Victims: 0 under a controller of kind 0 (closest to completion),
    // 1 and 2 under a shared one of kind 1.
    struct Case {
        const char* what;
        BOOL threeD;
        ULONG mode;                  // the shared dynamic allocation mode
        int victims;                 // how many of the three hold voices
        // The first entry answers the original RUN and each further one answers a retry, so the
        // length of the list also says how many rungs were tried.
        std::vector<NTSTATUS> runs;  // the source's answers, in order
        NTSTATUS result;
        ULONG ripped;  // bit i: victim i gave its voices up
    };
    // clang-format off
    const Case cases[] = {
        {"3D, retry fails otherwise",   TRUE,  1, 3, {kShort, STATUS_UNSUCCESSFUL, STATUS_SUCCESS},  STATUS_SUCCESS,      0x3},
        {"3D, last rung after a fault", TRUE,  1, 3, {kShort, kShort, STATUS_UNSUCCESSFUL, STATUS_SUCCESS}, STATUS_SUCCESS, 0x7},
        {"3D, every rung in vain",      TRUE,  1, 3, {kShort, kShort, kShort, kShort},               kShort,              0x7},
        {"3D, no voice of kind 1",      TRUE,  1, 1, {kShort, kShort},                               kShort,              0x1},
        {"2D, one rung",                FALSE, 1, 3, {kShort, STATUS_UNSUCCESSFUL},                  STATUS_UNSUCCESSFUL, 0x1},
        {"other failure: no ladder",    TRUE,  1, 3, {STATUS_UNSUCCESSFUL},                          STATUS_UNSUCCESSFUL, 0x0},
        {"mode 0: no ladder",           TRUE,  0, 3, {kShort},                                       kShort,              0x0},
    };
    // clang-format on
    for (const Case& c : cases) {
        // First case traced: RUN is refused, mask 3 takes victim 0 with 100 left, and the retry
        // fails. Mask 2 then takes victim 1 with 200 left, ahead of victim 2 with 300, and the
        // retry succeeds. Victims 0 and 1 give the bits 0x3.
        SCOPED_TRACE(c.what);
        int ids[2] = {};
        ASSERT_EQ(core_->AddSoundController(&ids[0], 0), STATUS_SUCCESS);
        ASSERT_EQ(core_->AddSoundController(&ids[1], 1), STATUS_SUCCESS);
        // For the case with mode 0 nothing is set, and that relies on the shared mode having gone
        // back to 0 when the previous case removed its controllers.
        if (c.mode != 0) core_->SoundControllerParameters(&ids[1])->SetDynamicAllocationMode(c.mode);
        TimedSource sources[] = {TimedSource(100), TimedSource(200), TimedSource(300)};
        StubTap taps[3][2];
        CSoundEmitter* e[3] = {};
        for (int i = 0; i < 3; ++i) {
            e[i] = Emitter(i, FALSE);
            e[i]->SetSoundSource(&sources[i]);
            // Victims past this number stay connected and allocated but have no voices to give, so
            // a rung has to pass over them. With one victim, the second rung finds nobody and the
            // climb ends.
            if (i < c.victims) Voice(e[i], &taps[i][0], &taps[i][1]);
            ASSERT_EQ(core_->SoundControllerParameters(&ids[i == 0 ? 0 : 1])->Connect(e[i]), STATUS_SUCCESS);
            // Set after connecting, so every victim is in mode 1 even where the shared mode is 0.
            // In that case it is the shared mode alone that prevents the ladder.
            ASSERT_EQ(e[i]->SetDynamicAllocationMode(1), STATUS_SUCCESS);
            ASSERT_EQ(e[i]->SetDynamicAllocationState(1), STATUS_SUCCESS);
        }
        // The source answers RUN from the script; the voices of released
        // emitters have gone to it by then (the engine's part).
        struct Script {
            // The step function can't capture anything, so it reaches the case, the victims and
            // their taps through this record.
            const Case* c;
            size_t calls;
            CSoundEmitter** e;
            StubTap (*taps)[2];
        } script = {&c, 0, e, taps};
        auto step = [](void* context, KSSTATE state) {
            auto* s = static_cast<Script*>(context);
            // Other states succeed without using up an answer, so the script lines up with the RUN
            // attempts only.
            if (state != KSSTATE_RUN) return STATUS_SUCCESS;
            for (int i = 0; i < 3; ++i) {
                ULONG allocated = 1;
                s->e[i]->GetDynamicAllocationState(&allocated);
                // Done at the start of each RUN, so a victim released by the rung just before no
                // longer counts as a holder of voices when the next rung looks for one.
                if (allocated == 0) s->taps[i][0].m_voiceState = s->taps[i][1].m_voiceState = RFTAP_VOICE_MONITOR;
            }
            const size_t n = s->calls++;
            // Past the end of the script the answer is a failure and the call is still counted, so
            // one retry too many shows up in the comparison of counts below.
            return n < s->c->runs.size() ? s->c->runs[n] : STATUS_UNSUCCESSFUL;
        };
        int stream = 0;
        TimedSource own(0);
        CWaveStreamModel model;
        model.Init(core_.get(), &stream, 3);
        model.Bind(&own, step, &script, true);
        // The model has the 3D feature in every case. This switch alone selects the longer or the
        // shorter ladder.
        ASSERT_EQ(model.Set3dEnable(c.threeD), STATUS_SUCCESS);

        // Going straight from PAUSE to RUN leaves out ACQUIRE, the step on which a stream takes
        // its own emitter and controller, so the only candidates are the three victims.
        EXPECT_EQ(model.SetState(KSSTATE_PAUSE, KSSTATE_RUN), c.result);
        EXPECT_EQ(script.calls, c.runs.size()) << "every answer asked for, no more";
        ULONG ripped = 0;
        for (int i = 0; i < 3; ++i) {
            ULONG allocated = 1;
            e[i]->GetDynamicAllocationState(&allocated);
            // A victim counts as ripped when its allocation state has dropped to 0. Comparing the
            // whole mask also shows that no other victim was touched.
            if (allocated == 0) ripped |= 1u << i;
        }
        EXPECT_EQ(ripped, c.ripped);

        // The model is done before the victims are taken apart, since it works on the same
        // miniport and controllers.
        model.Release();
        for (int i = 0; i < 3; ++i) {
            core_->SoundControllerParameters(&ids[i == 0 ? 0 : 1])->Disconnect(e[i]);
            // The sources and taps belong to this pass of the loop, so the emitters must let go of
            // both before the closing brace.
            e[i]->SetSoundSource(nullptr);
            e[i]->GetRFEmitterObject()->m_directTap = nullptr;
            e[i]->GetRFEmitterObject()->m_roomTap = nullptr;
            // Frees the key, so the next case can make a new emitter under it and doesn't find
            // this one.
            ASSERT_EQ(emitters_.RemoveEmitter(&keys_[i]), STATUS_SUCCESS);
        }
        // Removing both controllers also returns the shared mode to 0, so each case starts from
        // the same state.
        ASSERT_EQ(core_->RemoveSoundController(&ids[0]), STATUS_SUCCESS);
        ASSERT_EQ(core_->RemoveSoundController(&ids[1]), STATUS_SUCCESS);
    }
}

}  // namespace
