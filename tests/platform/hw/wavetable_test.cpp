// The card's synthesizer ("Synth") as the MIDI synthesizer miniport and a
// bank manager drive it: zones made through its translator factory, a
// per-device interface double that hands them out at note time and counts
// what comes back, and the notes heard in the card's sink: the pitch by
// numpy against the SF2 rule, the sample itself at unity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cardrig.h"
#include "iwtmdevreg.h"
#include "wtmsobjects.h"

using cardtest::Rig;

namespace {

// A preset of the double: the zones it hands out and how many are out.
struct PresetDouble {
    std::vector<ASPRESETZONE> zones;
    LONG out = 0;
};

class BankDouble;

class NavDouble : public IasWTNavigate {
public:
    explicit NavDouble(BankDouble* bank) : bank(bank) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = iid == IID_ITvUnknown || iid == IID_IasWTNavigate ? this : nullptr;
        if (*out == nullptr) return E_NOINTERFACE;
        ++refs;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE SetCallbackFunction(WTNAVCALLBACK function, PVOID data) override
    {
        callback = function;
        context = data;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMIDISpaceInstanceHandle(ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PreparePreset(ASMIDIINDEX* location, ULONG channel, ASPRESETOBJECT** preset) override;
    HRESULT STDMETHODCALLTYPE GetPresetZones(ASPRESETOBJECT* preset, ULONG key, ULONG velocity, ASPRESETZONE** zones,
                                             ULONG* count) override;
    HRESULT STDMETHODCALLTYPE ReleasePreset(ASPRESETOBJECT* preset) override;
    HRESULT STDMETHODCALLTYPE ReleaseAllPresets() override;
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}

    BankDouble* bank;
    LONG refs = 1;
    bool bound = true;
    WTNAVCALLBACK callback = nullptr;
    PVOID context = nullptr;
};

// The per-device interface: one MIDI space (handle 5) whose presets sit at
// program numbers of bank word 0 (others by the test), navigators bound to
// it, and every call in order.
class BankDouble : public IasWTPresetSampleMgmt {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = iid == IID_ITvUnknown || iid == IID_IasWTPresetSampleMgmt ? this : nullptr;
        if (*out == nullptr) return E_NOINTERFACE;
        ++refs;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE SetCallbackFunction(WTPSMCALLBACK function, PVOID data) override
    {
        callback = function;
        context = data;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCacheMode(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetMIDISynthMode(ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateMIDISpaceInstance(ULONG* space) override
    {
        calls.push_back("CreateMIDISpaceInstance");
        *space = 5;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DestroyMIDISpaceInstance(ULONG space) override
    {
        calls.push_back("DestroyMIDISpaceInstance " + std::to_string(space));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SaveMIDISpaceInstance(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Bind(ULONG space, IasWTNavigate** navigator) override
    {
        calls.push_back("Bind " + std::to_string(space));
        navs.push_back(std::make_unique<NavDouble>(this));
        *navigator = navs.back().get();
        return S_FALSE;  // bound, some samples not locked: still a navigator
    }
    HRESULT STDMETHODCALLTYPE ReBind(IasWTNavigate*, ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnBind(IasWTNavigate* navigator) override
    {
        calls.push_back("UnBind");
        static_cast<NavDouble*>(navigator)->bound = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DownloadWaveform(ASSPOBJECTPROPERTIES*, ULONG, ULONG, PVOID, ULONG*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DownloadPreset(ASSPOBJECTPROPERTIES*, ULONG, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ParseAndDownloadObject(ASSPOBJECTPROPERTIES*, ULONG, ULONG*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnloadObject(ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnloadMIDISpaceLocation(ULONG, ASMIDIINDEX*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetObjectProperties(ASSPOBJECTPROPERTIES*, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SendControlData(ULONG, ULONG, IasWTNavigate*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddWTPathInfo(ULONG, const TVCHAR*, PVOID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteWTPathInfo(ULONG, PVOID) override { return E_NOTIMPL; }
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}

    // A preset at bank word 0, this program.
    PresetDouble& At(ULONG program, ULONG bank = 0)
    {
        presets.emplace_back();
        where.push_back({bank, program});
        return presets.back();
    }
    LONG Out() const
    {
        LONG n = 0;
        for (const PresetDouble& p : presets) n += p.out;
        return n;
    }

    LONG refs = 1;
    std::vector<std::string> calls;
    WTPSMCALLBACK callback = nullptr;  // the device callback the engine set
    PVOID context = nullptr;
    std::deque<PresetDouble> presets;
    std::vector<ASMIDIINDEX> where;
    std::vector<std::unique_ptr<NavDouble>> navs;
};

HRESULT NavDouble::PreparePreset(ASMIDIINDEX* location, ULONG channel, ASPRESETOBJECT** preset)
{
    bank->calls.push_back("PreparePreset " + std::to_string(location->bank) + " " + std::to_string(location->program) +
                          " " + std::to_string(channel));
    *preset = nullptr;
    EXPECT_TRUE(bound) << "asked through an unbound navigator";
    for (size_t i = bank->where.size(); i-- > 0;)
        if (bank->where[i].bank == location->bank && bank->where[i].program == location->program) {
            *preset = reinterpret_cast<ASPRESETOBJECT*>(&bank->presets[i]);
            break;
        }
    return S_OK;
}

HRESULT NavDouble::GetPresetZones(ASPRESETOBJECT* preset, ULONG key, ULONG velocity, ASPRESETZONE** zones, ULONG* count)
{
    bank->calls.push_back("GetPresetZones " + std::to_string(key) + " " + std::to_string(velocity));
    auto* p = reinterpret_cast<PresetDouble*>(preset);
    ULONG n = 0;
    for (ASPRESETZONE& z : p->zones)
        if (n < *count) zones[n++] = &z;
    *count = n;
    p->out += LONG(n);
    return S_OK;
}

HRESULT NavDouble::ReleasePreset(ASPRESETOBJECT* preset)
{
    auto* p = reinterpret_cast<PresetDouble*>(preset);
    EXPECT_GT(p->out, 0) << "a zone given back twice";
    --p->out;
    return S_OK;
}

HRESULT NavDouble::ReleaseAllPresets()
{
    bank->calls.push_back("ReleaseAllPresets");
    return S_OK;
}

// A sample as the sample manager places it: with an offset, its first
// bytes end a page and the rest start a second run.
struct PlacedSample {
    PlacedSample(Rig* rig, const std::vector<int16_t>& data, ULONG rate, ULONG pageOffset) : rig(rig)
    {
        const ULONG bytes = ULONG(data.size() * 2);
        const ULONG first = pageOffset != 0 ? std::min<ULONG>(bytes, 4096 - pageOffset) : bytes;
        object.firstRun = rig->os->AllocPages(pageOffset != 0 ? 4096 : bytes, 2);
        EXPECT_EQ(rig->os->LockPages(object.firstRun), S_OK);
        auto* raw = reinterpret_cast<const uint8_t*>(data.data());
        std::memcpy(static_cast<uint8_t*>(rig->os->GetPageVirtAddr(object.firstRun)) + pageOffset, raw, first);
        if (first < bytes) {
            object.secondRun = rig->os->AllocPages(bytes - first, 2);
            EXPECT_EQ(rig->os->LockPages(object.secondRun), S_OK);
            std::memcpy(rig->os->GetPageVirtAddr(object.secondRun), raw + first, bytes - first);
        }
        object.pageOffset = pageOffset;
        object.dataSize = object.committedSize = bytes;
        object.format = ASSAMPLE_FORMAT_16BIT;
        object.channel = 1;
        object.sampleRate = rate;
    }
    ~PlacedSample()
    {
        for (void* run : {object.firstRun, object.secondRun})
            if (run != nullptr) rig->os->FreePages(run);
    }
    Rig* rig;
    ASSAMPLEOBJECT object{};
};

// A generator of a zone: operator, amount, level (0 instrument, 1 preset).
struct Gen {
    USHORT op;
    LONG amount;
    ULONG level;
};

const USHORT kCoarse = 51, kFine = 52, kModes = 54, kScale = 56, kRootKey = 58;

class WavetableTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tvcard::CardDescription d;
        d.Sink = cardtest::Out("wavetable_sink.wav");
        rig = Rig::Start(d);
        ASSERT_NE(rig->mgr, nullptr);
        ASSERT_EQ(rig->mgr->CreateComponent(IID_IhaMidiOutDevice, u"Synth", IID_IhaMidiOutDevice,
                                            reinterpret_cast<void**>(&synth)),
                  S_OK);
        ASSERT_EQ(synth->QueryInterface(IID_IhaMidiOutDeviceWTExtensions, reinterpret_cast<void**>(&wt)), S_OK);
        OSENGDEVHEADER header{};
        ASSERT_EQ(wt->GetSynthDeviceInfo(&header), S_OK);
        factory = static_cast<IhaInitTransSynthParamsFactory*>(header.TranslatorFactory);
        ASSERT_NE(factory, nullptr);
        ASSERT_EQ(factory->CreateTransSynthParams(&translator), S_OK);
    }
    static void TearDownTestSuite()
    {
        if (translator != nullptr) translator->Release();
        if (wt != nullptr) wt->Release();
        if (synth != nullptr) {
            EXPECT_EQ(synth->Release(), 0u);
        }
        Rig::Finish();
    }
    void SetUp() override { ASSERT_NE(translator, nullptr); }

    // A zone of an SF2 bank: the sample's header, the generators.
    static ULONG Zone(HASAMPLEPARAMS params, const std::vector<Gen>& gens)
    {
        EXPECT_EQ(translator->BeginZone(GUID_Wavetome2TransType, &params, 0), 0);
        for (const Gen& g : gens) EXPECT_EQ(translator->SetGenerator(g.op, g.amount, g.level), S_OK);
        ULONG handle = 0;
        EXPECT_EQ(translator->EndZone(&handle), 0);
        EXPECT_NE(handle, 0u);
        return handle;
    }
    static IhaMidiOutClient* Client()
    {
        IhaMidiOutClient* client = nullptr;
        EXPECT_EQ(synth->CreateClient(nullptr, &client), S_OK);
        return client;
    }
    static uint64_t SinkFrames() { return rig->card->GetAccount().SinkFrames; }
    // The sink's first channel from a frame on (the card's headers written).
    static std::vector<int16_t> Sink(uint64_t from, unsigned channel = 0)
    {
        rig->card->Flush();
        unsigned channels = 0, bits = 0;
        std::vector<uint8_t> bytes = cardtest::WavData(cardtest::Out("wavetable_sink.wav"), &channels, &bits);
        std::vector<int16_t> out;
        for (size_t i = size_t(from) * channels * 2 + channel * 2; i + 1 < bytes.size(); i += channels * 2)
            out.push_back(int16_t(bytes[i] | bytes[i + 1] << 8));
        return out;
    }

    static Rig* rig;
    static IhaMidiOutDevice* synth;
    static IhaMidiOutDeviceWTExtensions* wt;
    static IhaInitTransSynthParamsFactory* factory;
    static IhaInitTransSynthParams* translator;
};
Rig* WavetableTest::rig = nullptr;
IhaMidiOutDevice* WavetableTest::synth = nullptr;
IhaMidiOutDeviceWTExtensions* WavetableTest::wt = nullptr;
IhaInitTransSynthParamsFactory* WavetableTest::factory = nullptr;
IhaInitTransSynthParams* WavetableTest::translator = nullptr;

// One cycle of a 440 Hz sine per 100 frames (440 Hz at 44,000 Hz), 44
// cycles, looped from the second.
std::vector<int16_t> Sine()
{
    std::vector<int16_t> data(4400);
    for (size_t n = 0; n < data.size(); ++n) data[n] = int16_t(std::lround(12000 * std::sin(2 * M_PI * n / 100.0)));
    return data;
}

// The sample header of Sine() at this rate, its root key 69: looped from
// the second cycle to the end.
HASAMPLEPARAMS SineParams(ULONG rate)
{
    HASAMPLEPARAMS params{};
    params.end = 4400;
    params.startLoop = 100;
    params.endLoop = 4400;
    params.sampleRate = rate;
    params.originalPitch = 69;
    return params;
}

// A held note sounds at the pitch the SF2 rule gives from its key, the root
// key (the sample's or the zone's override), the scale tuning, coarse and
// fine tune at both levels, the sample's correction and its rate. The
// sample header's points are absolute (the sample starts at frame 5000 of
// its bank), as an SF2 bank gives them.
TEST_F(WavetableTest, NotesSoundAtTheKeysPitch)
{
    struct Row {
        const char* what;
        ULONG key;
        ULONG rate;
        SHORT correction;
        std::vector<Gen> gens;
        LONG root, scale, cents;  // what the rule takes (for numpy)
    };
    const std::vector<Row> rows = {
        {"at the root key", 69, 44000, 0, {}, 69, 100, 0},
        {"an octave down", 57, 44000, 0, {}, 69, 100, 0},
        {"a fifth up", 76, 44000, 0, {}, 69, 100, 0},
        {"root key overridden", 72, 44000, 0, {{kRootKey, 60, 0}}, 60, 100, 0},
        {"coarse and fine tune", 69, 44000, 0, {{kCoarse, 2, 0}, {kFine, -30, 0}}, 69, 100, 170},
        {"the sample's correction", 64, 44000, 40, {}, 69, 100, 40},
        {"fine tune at both levels", 69, 44000, 0, {{kFine, 10, 0}, {kFine, 15, 1}}, 69, 100, 25},
        {"half the scale tuning", 81, 44000, 0, {{kScale, 50, 0}}, 69, 50, 0},
        {"a root key override at the preset level is not one", 69, 44000, 0, {{kRootKey, 57, 1}}, 69, 100, 0},
        {"the sample at half the rate", 69, 22000, 0, {}, 69, 100, 0},
    };
    PlacedSample sine(rig, Sine(), 44000, 0);
    BankDouble bank;
    ASSERT_EQ(wt->SetPresetSampleMgmt(&bank, 1, 0), S_OK);
    IhaMidiOutClient* client = Client();
    std::ostringstream windows;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        HASAMPLEPARAMS params{};
        params.start = 5000;
        params.end = 9400;
        params.startLoop = 5100;
        params.endLoop = 9400;
        params.sampleRate = r.rate;
        params.originalPitch = 69;
        params.pitchCorrection = r.correction;
        std::vector<Gen> gens = r.gens;
        gens.push_back({kModes, 1, 0});
        bank.At(ULONG(i)).zones.push_back({Zone(params, gens), &sine.object});
        EXPECT_EQ(client->SendMsg(0xC0 | ULONG(i) << 8, 0), S_OK);
        const uint64_t at = SinkFrames();
        EXPECT_EQ(client->SendMsg(0x640090 | r.key << 8, 0), S_OK);
        rig->Ticks(30);
        EXPECT_EQ(bank.Out(), 1) << r.what << ": the held note's zone is out";
        EXPECT_EQ(client->SendMsg(0x000080 | r.key << 8, 0), S_OK);
        EXPECT_EQ(bank.Out(), 0) << r.what;
        rig->Ticks(4);
        windows << " " << at + 4096 << ":8192:" << r.key << ":" << r.root << ":" << r.scale << ":" << r.cents << ":"
                << r.rate;
    }
    client->Release();
    rig->card->Flush();
    EXPECT_EQ(cardtest::Check("pitch " + cardtest::Out("wavetable_sink.wav") + windows.str()), 0);
    ASSERT_EQ(wt->SetPresetSampleMgmt(nullptr, 0, 0), S_OK);
    EXPECT_EQ(bank.refs, 1);
}

// At its root key and the card's rate, at full velocity, volume and
// expression, the sample plays unchanged but for the SF2 pan law, which
// sends a centred note at half level to each side: once to its end, where the voice ends by
// itself and its zone goes back; or from its start into the loop until the
// note ends. The sample crosses from a shared page into a second run at an
// odd byte.
TEST_F(WavetableTest, AtUnityTheSampleItselfPlays)
{
    const std::string fixture =
        cardtest::MakeWav("wt_noise.wav", "--rate 48000 --channels 1 --frames 6000 --kind noise --seed 3");
    unsigned channels = 0, bits = 0;
    std::vector<uint8_t> raw = cardtest::WavData(fixture, &channels, &bits);
    ASSERT_EQ(channels, 1u);
    std::vector<int16_t> data(raw.size() / 2);
    std::memcpy(data.data(), raw.data(), data.size() * 2);
    PlacedSample noise(rig, data, 48000, 3001);
    ASSERT_NE(noise.object.secondRun, nullptr);

    BankDouble bank;
    ASSERT_EQ(wt->SetPresetSampleMgmt(&bank, 1, 0), S_OK);
    IhaMidiOutClient* client = Client();
    HASAMPLEPARAMS params{};
    params.end = 6000;
    params.startLoop = 1000;
    params.endLoop = 3000;
    params.sampleRate = 48000;
    params.originalPitch = 60;
    bank.At(0).zones.push_back({Zone(params, {}), &noise.object});
    bank.At(1).zones.push_back({Zone(params, {{kModes, 1, 0}}), &noise.object});

    struct Row {
        const char* what;
        ULONG program;
        bool loops;
    };
    EXPECT_EQ(client->SendMsg(0x7F07B0, 0), S_OK);
    for (const Row& r : {Row{"once", 0, false}, Row{"looped", 1, true}}) {
        EXPECT_EQ(client->SendMsg(0xC0 | r.program << 8, 0), S_OK);
        const uint64_t at = SinkFrames();
        EXPECT_EQ(client->SendMsg(0x7F3C90, 0), S_OK);
        rig->Ticks(40);
        EXPECT_EQ(bank.Out(), r.loops ? 1 : 0) << r.what;
        EXPECT_EQ(client->SendMsg(0x003C80, 0), S_OK);
        EXPECT_EQ(bank.Out(), 0) << r.what;
        rig->Ticks(4);
        for (unsigned ch = 0; ch < 2; ++ch) {
            std::vector<int16_t> sink = Sink(at, ch);
            size_t start = 0;
            while (start < sink.size() && sink[start] == 0) ++start;
            size_t first = 0;
            while ((data[first] >> 1) == 0) ++first;
            ASSERT_GE(start, first) << r.what;
            start -= first;
            const size_t frames = r.loops ? 12000 : 6000;
            ASSERT_GE(sink.size(), start + frames + 100) << r.what;
            for (size_t i = 0; i < frames; ++i) {
                const int16_t want = (!r.loops || i < 3000 ? data[i] : data[1000 + (i - 3000) % 2000]) >> 1;
                ASSERT_EQ(sink[start + i], want) << r.what << ", channel " << ch << ", frame " << i;
            }
            if (!r.loops) {
                for (size_t i = frames; i < frames + 100; ++i) ASSERT_EQ(sink[start + i], 0) << r.what << ": ended";
            }
        }
    }
    client->Release();
    ASSERT_EQ(wt->SetPresetSampleMgmt(nullptr, 0, 0), S_OK);
}

// Every zone handed out at note time goes back exactly once, whatever ends
// the note, and a zone that cannot play goes back at once.
TEST_F(WavetableTest, EveryZoneHandedOutGoesBackOnce)
{
    std::vector<int16_t> data = Sine();
    PlacedSample sine(rig, data, 44000, 0);
    PlacedSample unplaced(rig, data, 44000, 0);
    unplaced.object.committedSize = 0;  // its pages not placed yet
    const HASAMPLEPARAMS params = SineParams(44000);
    const ULONG looped = Zone(params, {{kModes, 1, 0}});
    const ULONG freed = Zone(params, {});
    EXPECT_EQ(translator->FreeZoneParams(freed), S_OK);
    EXPECT_EQ(translator->FreeZoneParams(freed), E_INVALIDARG) << "freed already";
    EXPECT_EQ(translator->FreeZoneParams(looped ^ 0x10000), E_INVALIDARG) << "another generation's handle";

    struct Row {
        const char* what;
        std::vector<ASPRESETZONE> zones;
        std::vector<ULONG> messages;  // after the note-on
        LONG outWhileHeld, outAfter;
    };
    const std::vector<Row> rows = {
        {"note off", {{looped, &sine.object}}, {0x003C80}, 1, 0},
        {"note on at velocity 0", {{looped, &sine.object}}, {0x003C90}, 1, 0},
        {"all notes off", {{looped, &sine.object}}, {0x007BB0}, 1, 0},
        {"all sound off", {{looped, &sine.object}}, {0x0078B0}, 1, 0},
        {"another key's note off", {{looped, &sine.object}}, {0x003D80}, 1, 1},
        {"another channel's note off", {{looped, &sine.object}}, {0x003C81}, 1, 1},
        {"a freed zone", {{freed, &sine.object}}, {}, 0, 0},
        {"a forged zone", {{looped + 1, &sine.object}}, {}, 0, 0},
        {"a sample not placed", {{looped, &unplaced.object}}, {}, 0, 0},
        {"no sample", {{looped, nullptr}}, {}, 0, 0},
        {"two zones, one bad", {{looped, &sine.object}, {freed, &sine.object}}, {0x003C80}, 1, 0},
    };
    BankDouble bank;
    ASSERT_EQ(wt->SetPresetSampleMgmt(&bank, 1, 0), S_OK);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        bank.At(ULONG(i)).zones = r.zones;
        IhaMidiOutClient* client = Client();
        EXPECT_EQ(client->SendMsg(0xC0 | ULONG(i) << 8, 0), S_OK);
        EXPECT_EQ(client->SendMsg(0x643C90, 0), S_OK);
        rig->Ticks(3);
        EXPECT_EQ(bank.Out(), r.outWhileHeld) << r.what;
        for (ULONG m : r.messages) EXPECT_EQ(client->SendMsg(m, 0), S_OK) << r.what;
        rig->Ticks(3);
        EXPECT_EQ(bank.Out(), r.outAfter) << r.what;
        client->Release();  // a note still sounding goes back with the client
        EXPECT_EQ(bank.Out(), 0) << r.what;
    }

    // The 33rd note takes the oldest voice; the client's reset ends the rest.
    bank.At(0).zones = {{looped, &sine.object}};
    IhaMidiOutClient* client = Client();
    EXPECT_EQ(client->SendMsg(0x00C0, 0), S_OK);
    for (ULONG key = 30; key < 63; ++key) EXPECT_EQ(client->SendMsg(0x640090 | key << 8, 0), S_OK);
    EXPECT_EQ(bank.Out(), 32);
    EXPECT_EQ(client->SendMsg(0x001E80, 0), S_OK) << "key 30's voice was taken";
    EXPECT_EQ(bank.Out(), 32);
    // A note released before it sounded plays its first block first.
    EXPECT_EQ(client->SendMsg(0x001F80, 0), S_OK);
    EXPECT_EQ(bank.Out(), 32);
    rig->Ticks(3);
    EXPECT_EQ(bank.Out(), 31);
    EXPECT_EQ(client->Reset(), S_OK);
    EXPECT_EQ(bank.Out(), 0);
    client->Release();
    ASSERT_EQ(wt->SetPresetSampleMgmt(nullptr, 0, 0), S_OK);
    for (const auto& nav : bank.navs) EXPECT_EQ(nav->refs, 0) << "every navigator released";
}

// The per-device interface's life: a space made when it is handed over, a
// navigator bound for each client (those already there too), unbound and
// released as a client goes or the interface is taken back, which also
// ends the notes and destroys the space; the reference given back last.
TEST_F(WavetableTest, SpacesAndNavigatorsFollowTheInterfaceAndTheClients)
{
    std::vector<int16_t> data = Sine();
    PlacedSample sine(rig, data, 44000, 0);
    const HASAMPLEPARAMS params = SineParams(44000);
    BankDouble bank;
    bank.At(0).zones = {{Zone(params, {{kModes, 1, 0}}), &sine.object}};

    IhaMidiOutClient* first = Client();
    EXPECT_EQ(first->SendMsg(0x643C90, 0), S_OK) << "no interface yet: nothing to ask";
    ASSERT_EQ(wt->SetPresetSampleMgmt(&bank, 1, 0), S_OK);
    EXPECT_EQ(bank.refs, 2);
    IhaMidiOutClient* second = Client();
    EXPECT_EQ(bank.calls, (std::vector<std::string>{"CreateMIDISpaceInstance", "Bind 5", "Bind 5"}));
    bank.calls.clear();
    EXPECT_EQ(first->SendMsg(0x643C90, 0), S_OK);
    EXPECT_EQ(second->SendMsg(0x643E91, 0), S_OK);
    EXPECT_EQ(bank.Out(), 2);
    EXPECT_EQ(first->Release(), 0u);
    EXPECT_EQ(bank.Out(), 1);
    EXPECT_EQ(bank.navs[0]->refs, 0);
    EXPECT_FALSE(bank.navs[0]->bound);
    ASSERT_EQ(wt->SetPresetSampleMgmt(&bank, 0, 0), S_OK) << "disabled";
    EXPECT_EQ(bank.Out(), 0);
    EXPECT_EQ(bank.navs[1]->refs, 0);
    EXPECT_EQ(bank.refs, 1);
    EXPECT_EQ(bank.calls,
              (std::vector<std::string>{"PreparePreset 0 0 0", "GetPresetZones 60 100", "PreparePreset 0 0 1",
                                        "GetPresetZones 62 100", "ReleaseAllPresets", "UnBind", "ReleaseAllPresets",
                                        "UnBind", "DestroyMIDISpaceInstance 5"}));
    bank.calls.clear();
    EXPECT_EQ(second->SendMsg(0x643C90, 0), S_OK);
    EXPECT_TRUE(bank.calls.empty()) << "taken back: nothing asked";
    ASSERT_EQ(wt->SetPresetSampleMgmt(&bank, 1, 0), S_OK);
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_EQ(bank.calls,
              (std::vector<std::string>{"CreateMIDISpaceInstance", "Bind 5", "ReleaseAllPresets", "UnBind"}));
    ASSERT_EQ(wt->SetPresetSampleMgmt(nullptr, 0, 0), S_OK);
    EXPECT_EQ(bank.refs, 1);
}

// The bank editor's client channel: the engine sets the device callback
// with its space and a callback on every navigator it binds, so the
// editor's open finds one that takes it; asked with no client bound, it
// binds one on its own space (once), and lets it go with the interface.
TEST_F(WavetableTest, TheEditorsClientOpenReachesANavigatorOfTheEngine)
{
    BankDouble bank;
    IhaMidiOutClient* client = Client();
    ASSERT_EQ(wt->SetPresetSampleMgmt(&bank, 1, 0), S_OK);
    ASSERT_NE(bank.callback, nullptr);
    ASSERT_EQ(bank.navs.size(), 1u);
    EXPECT_NE(bank.navs[0]->callback, nullptr) << "a client's navigator takes the editor's open";
    EXPECT_EQ(client->Release(), 0u);
    bank.calls.clear();
    ULONG other = 6, space = 5;
    bank.callback(bank.context, WTPSM_MSG_OPENCLIENT, &other);
    EXPECT_TRUE(bank.calls.empty()) << "not the engine's space";
    bank.callback(bank.context, WTPSM_MSG_OPENCLIENT, &space);
    bank.callback(bank.context, WTPSM_MSG_OPENCLIENT, &space);
    EXPECT_EQ(bank.calls, (std::vector<std::string>{"Bind 5"}));
    ASSERT_EQ(bank.navs.size(), 2u);
    NavDouble* editor = bank.navs[1].get();
    ASSERT_NE(editor->callback, nullptr);
    WTNAVCONTROLDATA control = {16, 0x55};
    editor->callback(editor->context, WTNAV_MSG_CONTROLDATA, &control);
    bank.calls.clear();
    ASSERT_EQ(wt->SetPresetSampleMgmt(&bank, 0, 0), S_OK);
    EXPECT_EQ(bank.callback, nullptr);
    EXPECT_FALSE(editor->bound);
    EXPECT_EQ(editor->refs, 0);
    EXPECT_EQ(bank.calls, (std::vector<std::string>{"UnBind", "DestroyMIDISpaceInstance 5"}));
    ASSERT_EQ(wt->SetPresetSampleMgmt(nullptr, 0, 0), S_OK);
}

// All Sound Off (120) ends the channel's notes at once, even one struck
// within the block being rendered, which is then never heard; All Notes
// Off (123) and the channel-mode messages (124 to 127), which MIDI 1.0 has
// act as All Notes Off, release them as a note-off does: a note not yet
// sounded plays its first block (1,024 frames), one sounding ends.
TEST_F(WavetableTest, AllSoundOffEndsNotesAtOnceAndTheModeMessagesReleaseThem)
{
    PlacedSample sine(rig, Sine(), 44000, 0);
    const HASAMPLEPARAMS params = SineParams(44000);
    BankDouble bank;
    bank.At(0).zones = {{Zone(params, {{kModes, 1, 0}}), &sine.object}};
    ASSERT_EQ(wt->SetPresetSampleMgmt(&bank, 1, 0), S_OK);
    IhaMidiOutClient* client = Client();
    const size_t block = 1024;  // the engine's half buffer
    for (ULONG controller : {120u, 123u, 124u, 125u, 126u, 127u}) {
        for (bool sounded : {false, true}) {
            const std::string what =
                "controller " + std::to_string(controller) + (sounded ? ", sounding" : ", at once");
            const uint64_t at = SinkFrames();
            EXPECT_EQ(client->SendMsg(0x644590, 0), S_OK);
            if (sounded) rig->Ticks(10);
            const uint64_t sent = SinkFrames();
            EXPECT_EQ(client->SendMsg(0xB0 | controller << 8, 0), S_OK);
            rig->Ticks(20);
            EXPECT_EQ(bank.Out(), 0) << what;
            const std::vector<int16_t> sink = Sink(at);
            ASSERT_GE(sink.size(), size_t(sent - at) + 4 * block) << what;
            size_t first = sink.size(), last = 0;
            for (size_t i = 0; i < sink.size(); ++i)
                if (sink[i] != 0) first = std::min(first, i), last = i;
            if (!sounded && controller == 120) {
                EXPECT_EQ(first, sink.size()) << what << ": heard";
            } else if (!sounded) {
                ASSERT_LT(first, sink.size()) << what << ": never heard";
                EXPECT_LT(last - first, block) << what << ": more than its first block";
                EXPECT_GT(last - first, block - 100) << what << ": less than its first block";
            } else {
                // Ended, after what was rendered ahead of the message.
                EXPECT_LT(last, size_t(sent - at) + 3 * block) << what << ": still heard";
            }
        }
    }
    client->Release();
    ASSERT_EQ(wt->SetPresetSampleMgmt(nullptr, 0, 0), S_OK);
}

// The bytes of a stream: bank select and program change pick the preset's
// location, running status carries on, real-time bytes inside a message
// pass, and a system-exclusive message is dropped whole along with the
// running status it ends.
TEST_F(WavetableTest, BytesPickTheLocationUnderRunningStatus)
{
    BankDouble bank;
    ASSERT_EQ(wt->SetPresetSampleMgmt(&bank, 1, 0), S_OK);
    IhaMidiOutClient* client = Client();
    const std::vector<uint8_t> bytes = {0xB2, 0x00, 0x01, 0x20, 0x02, 0xC2, 0x05, 0x92, 0x3C, 0x64, 0x3E, 0x65,
                                        0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x40, 0x64, 0x93, 0x41, 0xF8, 0x50};
    EXPECT_EQ(client->SendBuffer(bytes.data(), ULONG(bytes.size())), bytes.size());
    EXPECT_EQ(client->SendMsg(0x3C, 0), E_INVALIDARG) << "not a status byte";
    EXPECT_EQ(client->SendMsg(0xF0, 0), E_INVALIDARG);
    EXPECT_EQ(bank.calls, (std::vector<std::string>{"CreateMIDISpaceInstance", "Bind 5", "PreparePreset 130 5 2",
                                                    "PreparePreset 130 5 2", "PreparePreset 0 0 3"}))
        << "no preset there: no zones asked";
    client->Release();
    ASSERT_EQ(wt->SetPresetSampleMgmt(nullptr, 0, 0), S_OK);
}

// A held note's level on each side as the SF2 text sets it, evaluated
// here: 10^(-A/200) for the initialAttenuation A of both levels added and
// held to the generator's range, 0 to 1440 cB (the bank manager's copy of
// 0.4 of it, set after it read the sum back, does not count), (v/127)^2
// each for velocity, volume (7) and expression (11), and the linear pan law
// of the pan generator and MIDI pan (10, its full swing -50 % to +50 %):
// the left side (500 - pan) / 1000, the right (500 + pan) / 1000.
// Controllers reach a note already sounding.
TEST_F(WavetableTest, LevelsFollowTheSf2Text)
{
    const USHORT kAtten = 48, kPan = 17;
    struct Row {
        const char* what;
        std::vector<Gen> gens;
        bool readBack;  // the bank manager reads attenuation back and sets 0.4 of it
        ULONG velocity, volume, expression, pan;
        double attenuation, panTenths;  // what the text gives
    };
    const std::vector<Row> rows = {
        {"nothing attenuates", {}, false, 127, 127, 127, 64, 0, 0},
        {"both levels add", {{kAtten, 60, 0}, {kAtten, 140, 1}}, true, 127, 127, 127, 64, 200, 0},
        {"velocity 100 and volume 100", {{kAtten, 140, 1}}, true, 100, 100, 127, 64, 140, 0},
        {"a negative sum is none", {{kAtten, 0, 0}, {kAtten, -100, 1}}, true, 127, 127, 127, 64, 0, 0},
        {"expression 64", {}, false, 127, 127, 64, 64, 0, 0},
        {"panned by the generator", {{kPan, -250, 0}}, false, 127, 127, 127, 64, 0, -250},
        {"and by MIDI pan", {{kPan, 100, 1}}, false, 127, 127, 127, 96, 0, 350},
        {"past the right", {{kPan, 400, 0}}, false, 127, 127, 127, 127, 0, 500},
    };
    PlacedSample sine(rig, Sine(), 44000, 0);
    BankDouble bank;
    ASSERT_EQ(wt->SetPresetSampleMgmt(&bank, 1, 0), S_OK);
    IhaMidiOutClient* client = Client();
    HASAMPLEPARAMS params = SineParams(48000);
    const double full = 12000 / std::sqrt(2.0);  // the sine's RMS
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        std::vector<Gen> gens = r.gens;
        gens.push_back({kModes, 1, 0});
        ASSERT_EQ(translator->BeginZone(GUID_Wavetome2TransType, &params, 0), 0);
        for (const Gen& g : gens) EXPECT_EQ(translator->SetGenerator(g.op, g.amount, g.level), S_OK);
        if (r.readBack) {
            LONG sum = 0;
            ULONG level = 1, further = 0;
            EXPECT_EQ(translator->GetGenerator(kAtten, &sum, &level, &further), S_OK);
            EXPECT_EQ(translator->SetGenerator(kAtten, sum * 4 / 10, 0), S_OK);
        }
        ULONG handle = 0;
        ASSERT_EQ(translator->EndZone(&handle), 0);
        bank.At(ULONG(i)).zones.push_back({handle, &sine.object});
        EXPECT_EQ(client->SendMsg(0xC0 | ULONG(i) << 8, 0), S_OK);
        EXPECT_EQ(client->SendMsg(0x07B0 | r.volume << 16, 0), S_OK);
        EXPECT_EQ(client->SendMsg(0x0BB0 | r.expression << 16, 0), S_OK);
        EXPECT_EQ(client->SendMsg(0x0AB0 | 64 << 16, 0), S_OK);
        const uint64_t at = SinkFrames();
        EXPECT_EQ(client->SendMsg(0x4590 | r.velocity << 16, 0), S_OK);
        EXPECT_EQ(client->SendMsg(0x0AB0 | r.pan << 16, 0), S_OK) << "pan moves the sounding note";
        rig->Ticks(30);
        EXPECT_EQ(client->SendMsg(0x004580, 0), S_OK);
        rig->Ticks(4);
        const double gain = std::pow(10.0, -r.attenuation / 200) * std::pow(r.velocity / 127.0, 2) *
                            std::pow(r.volume / 127.0, 2) * std::pow(r.expression / 127.0, 2);
        for (unsigned ch = 0; ch < 2; ++ch) {
            const std::vector<int16_t> sink = Sink(at, ch);
            ASSERT_GE(sink.size(), 12288u);
            double power = 0;
            for (size_t n = 4096; n < 12288; ++n) power += double(sink[n]) * sink[n];
            const double rms = std::sqrt(power / 8192);
            const double side = ch == 0 ? (500 - r.panTenths) / 1000 : (500 + r.panTenths) / 1000;
            const double want = full * gain * side;
            EXPECT_NEAR(rms, want, want * 0.01 + 1) << r.what << ", channel " << ch;
        }
    }
    client->Release();
    ASSERT_EQ(wt->SetPresetSampleMgmt(nullptr, 0, 0), S_OK);
}

// The translator's combined value: the preset level adds to the
// instrument's, except for the generators only an instrument sets. A zone
// needs a sample header, and GUID_NULL ends a load.
TEST_F(WavetableTest, TranslatorCombinesLevels)
{
    HASAMPLEPARAMS params{};
    params.end = 10;
    params.sampleRate = 44100;
    ASSERT_EQ(translator->BeginZone(GUID_Wavetome2TransType, &params, 0), 0);
    struct Row {
        USHORT op;
        std::vector<Gen> gens;
        LONG value;
    };
    const std::vector<Row> rows = {
        {48, {{48, 200, 0}, {48, 30, 1}}, 230},
        {kFine, {{kFine, -5, 1}}, -5},
        {kScale, {}, 100},
        {kScale, {{kScale, 0, 0}}, 0},
        {kRootKey, {{kRootKey, 60, 0}, {kRootKey, 61, 1}}, 60},
        {kModes, {{kModes, 3, 1}}, 0},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(translator->BeginZone(GUID_Wavetome2TransType, &params, 0), 0);
        for (const Gen& g : r.gens) translator->SetGenerator(g.op, g.amount, g.level);
        LONG value = 12345;
        ULONG level = 1, further = 7;
        EXPECT_EQ(translator->GetGenerator(r.op, &value, &level, &further), S_OK);
        EXPECT_EQ(value, r.value) << "generator " << r.op;
        EXPECT_EQ(further, 0u);
    }
    ULONG handle = 7;
    ASSERT_EQ(translator->BeginZone(GUID_DLS2TransType, nullptr, 0), 0);
    EXPECT_LT(translator->EndZone(&handle), 0) << "no sample header";
    EXPECT_EQ(handle, 0u);
    ASSERT_EQ(translator->BeginZone(GUID_NULL, nullptr, 0), 0);
    EXPECT_LT(translator->EndZone(&handle), 0) << "the load ended";
    EXPECT_EQ(translator->SetGenerator(61, 1, 0), E_INVALIDARG);
    EXPECT_EQ(translator->SetGenerator(kFine, 1, 2), E_INVALIDARG);
}

}  // namespace
