// The bass-management patch on the real OS services, plug-in manager,
// librarian and call guard, with plug-ins built by the i686 mingw compiler
// (plugins/bassplugins.c): the plug-in with bass-management information on
// the client's engine (also inside a container) drives the patch through
// its parameters and change events. The filter is held to scipy's bilinear
// transform of the two RC sections (bass_reference.py).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fxhwrap.h"
#include "layer_fixture.h"
#include "peloader.h"
#include "pluginmgr.h"
#include "prologic.h"
#include "stubtvdevice.h"
#include "testpaths.h"

namespace {

const std::string kControl = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech";

// These three must equal the classes built by OURS in the plug-in library, in the order B1, B2,
// B3.
TV_DEFINE_GUID(kBass, 0xF4F4F4F4, 0x0004, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB1);
TV_DEFINE_GUID(kNest, 0xF4F4F4F4, 0x0004, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB2);
TV_DEFINE_GUID(kPlain, 0xF4F4F4F4, 0x0004, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB3);

// The same numbers the library hands out in words 2, 4 and 5 of its extra information.
const ULONG kLevel = 2, kEnable = 4, kFrequency = 5;

std::string Text(REFGUID g)
{
    char text[tvguid::kTextLength + 1];
    tvguid::Format(g, text);
    return text;
}

// One registry section per class, naming the library that holds it. The path needs doubled
// backslashes in the registry text and so four in the literal; once read it is
// C:\fx\bassplugins.dll, the place where SetUp puts the file.
std::string Registry()
{
    std::string text;
    for (const GUID* c : {&kBass, &kNest, &kPlain})
        text += "[" + kControl + "\\OrvoFXH\\Public\\CLSID\\" + Text(*c) +
                "]\n\"Library\"=\"C:\\\\fx\\\\bassplugins.dll\"\n";
    return text;
}

// A do-nothing engine that lives inside the fixture, so Release counts down without deleting. The
// count starts at 1 for the fixture itself, and TearDown expects it back at 1, which shows that
// every reference taken on the engine was returned.
class Engine : public IPluginEngine {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = nullptr;
        if (iid != IID_IPluginEngine && iid != IID_IUnknown) return E_NOINTERFACE;
        AddRef();
        *out = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetInfo(_ENGINE_INFO* info) override
    {
        std::memset(info, 0, sizeof(*info));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetExtraInfo(GUID, ULONG, BYTE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Lock() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Unlock() override { return S_OK; }
    ULONG refs = 1;
};

// scipy's view of the filter for one crossover frequency.
struct Reference {
    // The coefficients of the second-order section, then the filter's gain at 20 Hz and at 1000
    // Hz, the two tones the low-pass test plays.
    double b0, b1, b2, a1, a2, gain20, gain1k;
};

// The frequencies the tests ask about, computed in one run of the script.
const double kFrequencies[] = {80, 150, 40, 10, 12};

// The first call runs the script for all of kFrequencies and keeps the results; later calls are
// lookups. Keys are compared exactly as doubles, so a new frequency must be added to that list and
// must survive being printed with the six decimals of std::to_string.
Reference Scipy(double frequency)
{
    static std::map<double, Reference> computed;
    if (computed.empty()) {
        std::string command = std::string(PATCH_PYTHON3) + " " + std::getenv("TV_SOURCE_DIR") +
                              "/tests/tvac3/tvac3core/bass_reference.py";
        for (double f : kFrequencies) command += " " + std::to_string(f);
        FILE* pipe = popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        if (pipe == nullptr) return {};
        double f = 0;
        Reference r = {};
        // Reads one line of eight numbers per frequency and stops at the first that doesn't fit.
        // If nothing was read the map stays empty and the next call starts the script again.
        while (std::fscanf(pipe, "%lf %lf %lf %lf %lf %lf %lf %lf", &f, &r.b0, &r.b1, &r.b2, &r.a1, &r.a2, &r.gain20,
                           &r.gain1k) == 8)
            computed[f] = r;
        pclose(pipe);
    }
    auto found = computed.find(frequency);
    EXPECT_NE(found, computed.end()) << frequency << " Hz was not computed";
    return found != computed.end() ? found->second : Reference{};
}

// A file that can't be opened gives an empty vector, which SetUp catches with its own assertion.
std::vector<char> ReadHost(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Six-channel PCM with a tone in both surround channels (and the LFE slot
// holding a marker the patch must replace or leave).
std::vector<SHORT> SurroundTone(double hz, double amplitude, ULONG frames)
{
    std::vector<SHORT> pcm(frames * 6, 0);
    for (ULONG i = 0; i < frames; ++i) {
        const SHORT s = SHORT(std::lrint(amplitude * std::sin(2 * M_PI * hz * i / 48000.0)));
        pcm[i * 6 + 0] = 11;
        pcm[i * 6 + 3] = 1234;
        pcm[i * 6 + 4] = s;
        pcm[i * 6 + 5] = s;
    }
    return pcm;
}

// Leaves out the first half so that the filter's start-up transient does not count. Of 48000
// frames it looks at 24000 to 47999, half a second at 48 kHz.
double PeakOfSecondHalf(const std::vector<SHORT>& pcm, unsigned channel)
{
    double peak = 0;
    const size_t frames = pcm.size() / 6;
    for (size_t i = frames / 2; i < frames; ++i) peak = std::max(peak, std::fabs(double(pcm[i * 6 + channel])));
    return peak;
}

class PatchTest : public ModuleLayerTest {
protected:
    // The registry has to exist before the services start, and the library has to be on the
    // emulated disk before a plug-in is loaded from it. Both engines are made known to the
    // manager, but the patch is given ours alone, so foreign stands for another client's engine.
    void SetUp() override
    {
        BootForModules(Registry());
        ASSERT_EQ(WrapperInitialize(root), S_OK);
        std::filesystem::path host = disk + "/fx/bassplugins.dll";
        std::filesystem::create_directories(host.parent_path());
        const std::vector<char> dll = ReadHost(tvtest::BuildPath(BASS_PLUGINS_DLL));
        ASSERT_FALSE(dll.empty());
        std::ofstream(host, std::ios::binary).write(dll.data(), dll.size());
        lib = new DPluginLibrarian(root);
        ASSERT_EQ(NewPluginManager(nullptr, root, lib, nullptr, &mgr), S_OK);
        ASSERT_EQ(mgr->AddPluginEngine(&ours), S_OK);
        ASSERT_EQ(mgr->AddPluginEngine(&foreign), S_OK);
        ITvUnknown* face = nullptr;
        // The patch is constructed with the root and not with the manager, so the manager's
        // interface is registered on the root under CLSID_FXH. The reference taken by this query
        // is dropped again after registering.
        ASSERT_EQ(static_cast<IPluginManager*>(mgr)->QueryInterface(IID_ITvUnknown, reinterpret_cast<void**>(&face)),
                  S_OK);
        ASSERT_EQ(root->RegisterExternalInterface(CLSID_FXH, face), S_OK);
        face->Release();
    }
    // The order matters: the patch goes first so that it can unadvise, the parameter sets are
    // released next, and the sink count is read while the plug-ins still keep the library loaded.
    // The engines' counts are checked once the manager is gone.
    void TearDown() override
    {
        if (patch != nullptr) patch->Destroy();
        patch = nullptr;
        for (IPluginParameterSet* s : sets) s->Release();
        sets.clear();
        if (mgr != nullptr) {
            EXPECT_EQ(Call<long>("AdvisedSinks"), 0) << "the patch unadvised";
            // The comma makes both calls the body of the loop: the manager unloads the plug-in,
            // then the fixture gives up the reference it got from LoadPlugin.
            for (IPlugin* p : loaded) mgr->UnloadPlugin(p), p->Release();
            root->UnregisterExternalInterface(CLSID_FXH);
            mgr->DeletePluginEngine(&ours);
            mgr->DeletePluginEngine(&foreign);
            EXPECT_EQ(static_cast<IFXHDriver*>(mgr)->Release(), 0u);
        }
        EXPECT_EQ(ours.refs, 1u);
        EXPECT_EQ(foreign.refs, 1u);
        GUID clsid;
        PLUGIN_ATTRIB attribute;
        lib->EnumPluginCLSIDs(0, &clsid, &attribute);
        delete lib;
        // One unload may leave the module in place, so it is repeated until the lookup fails, with
        // a limit of four so that a module that stays can't hang the run.
        for (int i = 0; i < 4 && Library() != nullptr; ++i) sys->UnloadModule(Library());
        WrapperExit();
        ModuleLayerTest::TearDown();
    }
    static tCPEMODULEDATABASE* Library() { return CPELDR_FindModule(u"BASSPLUGINS.DLL"); }
    // Calls an export that takes no arguments. If the library is not loaded or lacks the name the
    // result is -1, so a comparison with 0 fails instead of passing by accident.
    template <class R>
    R Call(const char* name)
    {
        void* entry = Library() != nullptr ? CPELDR_GetAddress(Library(), name) : nullptr;
        return entry != nullptr ? reinterpret_cast<R(__attribute__((stdcall))*)()>(entry)() : R(-1);
    }
    IPlugin* Load(REFGUID clsid, IPluginEngine* on)
    {
        IPlugin* plugin = nullptr;
        EXPECT_EQ(mgr->LoadPlugin(clsid, PLUGIN_ATTRIB_PUBLIC, on, &plugin), S_OK) << Text(clsid);
        if (plugin != nullptr) loaded.push_back(plugin);
        return plugin;
    }
    // The patch is kept even when Init fails, because an inert patch is tested too and must still
    // be destroyed.
    HRESULT NewPatch(IPluginEngine* engine)
    {
        patch = new CPrologicPatch(&device, root, engine);
        return patch->Init();
    }
    // The bass manager's parameter set of the loaded plug-in (nested or not).
    IPluginParameterSet* Set(IPlugin* plugin)
    {
        IPluginContainer* container = nullptr;
        if (SUCCEEDED(plugin->QueryInterface(IID_IPluginContainer, reinterpret_cast<void**>(&container)))) {
            IPlugin* member = nullptr;
            EXPECT_EQ(container->GetPlugins(0, &member), S_OK);
            container->Release();
            plugin = member;
        } else {
            // Takes an extra reference to match the one GetPlugins returns in the other branch, so
            // the single Release below is right for both.
            plugin->AddRef();
        }
        IPluginParameterSet* set = nullptr;
        EXPECT_EQ(plugin->QueryInterface(IID_IPluginParameterSet, reinterpret_cast<void**>(&set)), S_OK);
        plugin->Release();
        // Kept so that TearDown can release it; callers of Set must not release it themselves.
        sets.push_back(set);
        return set;
    }
    static HRESULT SetFloat(IPluginParameterSet* set, ULONG index, float value)
    {
        PARAM_VALUE v;
        v.f = value;
        return set->SetValue(index, v);
    }
    void ExpectFilterOf(double frequency, double level)
    {
        const Reference r = Scipy(frequency);
        const CPrologicPatch::Coefficients c = patch->GetCoefficients();
        // The difference equation doubles b1 and a1 (b1 = b0 = b2 there).
        EXPECT_NEAR(c.b0, r.b0, 1e-12 + r.b0 * 1e-9) << frequency;
        EXPECT_NEAR(2 * c.b1, r.b1, 1e-12 + r.b1 * 1e-9) << frequency;
        EXPECT_NEAR(c.b2, r.b2, 1e-12 + r.b2 * 1e-9) << frequency;
        EXPECT_NEAR(2 * c.a1, r.a1, 1e-12) << frequency;
        EXPECT_NEAR(c.a2, r.a2, 1e-12) << frequency;
        // The level is in decibels and the gain is negative: -8 dB gives 10^(-0.4), about 0.3981,
        // and so a gain of about -0.3166.
        EXPECT_NEAR(c.gain, -0.7952707287671164 * std::pow(10.0, level / 20), 1e-12) << level;
    }

    Engine ours, foreign;
    StubTvDevice device;
    DPluginLibrarian* lib = nullptr;
    PluginManager* mgr = nullptr;
    std::vector<IPlugin*> loaded;
    std::vector<IPluginParameterSet*> sets;
    CPrologicPatch* patch = nullptr;
};

// Each row loads its plug-ins, builds a patch and takes everything down again, so no plug-in from
// one row can be found in the next. In the container row a bass manager also sits on the foreign
// engine and must not keep the nested one from being found.
TEST_F(PatchTest, TheBassManagerIsFoundOnTheClientsEngineOnly)
{
    const struct {
        const char* name;
        std::vector<std::pair<const GUID*, bool>> plugins;  // class, on the foreign engine
        bool engine;
        bool hooked;
    } cases[] = {
        {"no engine", {{&kBass, false}}, false, false},
        {"no bass-management information", {{&kPlain, false}}, true, false},
        {"a bass manager on another engine", {{&kBass, true}, {&kPlain, false}}, true, false},
        {"a bass manager", {{&kPlain, false}, {&kBass, false}}, true, true},
        {"a bass manager inside a container", {{&kBass, true}, {&kNest, false}}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& p : c.plugins) Load(*p.first, p.second ? &foreign : &ours);
        EXPECT_EQ(SUCCEEDED(NewPatch(c.engine ? &ours : nullptr)), c.hooked);
        EXPECT_EQ(patch->Hooked(), c.hooked);
        EXPECT_EQ(patch->Active(), c.hooked);
        if (c.hooked) {
            EXPECT_EQ(patch->LevelIndex(), kLevel);
            EXPECT_EQ(patch->EnableIndex(), kEnable);
            EXPECT_EQ(patch->FrequencyIndex(), kFrequency);
            ExpectFilterOf(80, -8);
        }
        // An inert patch leaves the PCM as it is.
        std::vector<SHORT> pcm = SurroundTone(20, 8000, 4800);
        const std::vector<SHORT> before = pcm;
        // The length is in bytes, two per sample: 4800 frames of six channels are 57600 bytes.
        patch->DoPrologicPatch(pcm.data(), ULONG(pcm.size() * 2));
        if (!c.hooked) {
            EXPECT_EQ(pcm, before);
        }
        patch->Destroy();
        patch = nullptr;
        EXPECT_EQ(Call<long>("AdvisedSinks"), 0);
        for (IPlugin* p : loaded) mgr->UnloadPlugin(p), p->Release();
        loaded.clear();
    }
}

TEST_F(PatchTest, CoefficientsFollowTheParametersAsScipyComputesThem)
{
    IPluginParameterSet* set = Set(Load(kNest, &ours));
    ASSERT_EQ(NewPatch(&ours), S_OK);
    ExpectFilterOf(80, -8);
    // A crossover of 9 Hz or below takes the set the formula gives for 12 Hz.
    for (float hz : {150.0f, 40.0f, 10.0f, 9.0f, 3.0f}) {
        ASSERT_EQ(SetFloat(set, kFrequency, hz), S_OK);
        // 10 Hz is still above the limit and has coefficients of its own, while 9 and 3 both
        // expect those of 12 Hz.
        ExpectFilterOf(hz > 9 ? hz : 12, -8);
    }
    ASSERT_EQ(SetFloat(set, kFrequency, 80), S_OK);
    ASSERT_EQ(SetFloat(set, kLevel, -3), S_OK);
    // The patch is never initialized again in this test, so the new values can reach it just
    // through the change events. At -3 dB the gain has a magnitude of about 0.563.
    ExpectFilterOf(80, -3);
    // A change of another parameter is not read.
    const long reads = Call<long>("GetValueCalls");
    // Parameters 0 and 3 start at zero, so writing 7 is a real change and does send an event;
    // writing the value already held would send none and prove nothing.
    ASSERT_EQ(SetFloat(set, 0, 7), S_OK);
    ASSERT_EQ(SetFloat(set, 3, 7), S_OK);
    EXPECT_EQ(Call<long>("GetValueCalls"), reads);
    // Switched off, the PCM passes unchanged.
    PARAM_VALUE off;
    // The switch is an integer parameter, so it is written through l and not with SetFloat.
    off.l = 0;
    ASSERT_EQ(set->SetValue(kEnable, off), S_OK);
    EXPECT_FALSE(patch->Active());
    std::vector<SHORT> pcm = SurroundTone(20, 8000, 4800);
    const std::vector<SHORT> before = pcm;
    patch->DoPrologicPatch(pcm.data(), ULONG(pcm.size() * 2));
    EXPECT_EQ(pcm, before);
}

TEST_F(PatchTest, TonesInTheSurroundPairReachTheLfeSlotThroughTheLowPass)
{
    Load(kBass, &ours);
    ASSERT_EQ(NewPatch(&ours), S_OK);
    const Reference r = Scipy(80);
    const double gain = 0.7952707287671164 * std::pow(10.0, -8.0 / 20);  // about 0.3166
    // One tone lies well below the 80 Hz crossover and one well above it, so both the pass band
    // and the roll-off are measured.
    for (double hz : {20.0, 1000.0}) {
        std::vector<SHORT> pcm = SurroundTone(hz, 8000, 48000);
        const std::vector<SHORT> before = pcm;
        patch->DoPrologicPatch(pcm.data(), ULONG(pcm.size() * 2));
        // Both surround channels carry the same tone, so they add up to 16000. Times 0.3166 this
        // is about 5066 before the filter's own gain at that frequency. The sign of the gain does
        // not matter, since the peak is taken from absolute values.
        const double expected = gain * 2 * 8000 * (hz == 20 ? r.gain20 : r.gain1k);
        EXPECT_NEAR(PeakOfSecondHalf(pcm, 3), expected, 0.005 * expected + 2) << hz << " Hz";
        // Only the LFE slot changes.
        for (size_t i = 0; i < pcm.size(); ++i) {
            if (i % 6 == 3) continue;
            ASSERT_EQ(pcm[i], before[i]) << i;
        }
    }
}

TEST_F(PatchTest, ALoudSurroundPairClipsTheLfeSlotInsteadOfWrappingIt)
{
    IPluginParameterSet* set = Set(Load(kBass, &ours));
    ASSERT_EQ(NewPatch(&ours), S_OK);
    // At +10 dB the gain has a magnitude of about 2.51, and the two channels at 32767 add up to
    // 65534, so the product is far beyond 16 bits.
    ASSERT_EQ(SetFloat(set, kLevel, 10), S_OK);
    std::vector<SHORT> pcm(6 * 4800, 0);
    for (size_t i = 0; i < pcm.size(); i += 6) pcm[i + 4] = pcm[i + 5] = 32767;
    patch->DoPrologicPatch(pcm.data(), ULONG(pcm.size() * 2));
    // The LFE slot of the last frame, by which time the filter has had 4800 frames of constant
    // input to settle.
    EXPECT_EQ(pcm[pcm.size() - 6 + 3], 32767);
    // With a constant positive input, a negative sample would be the sign of a value that wrapped
    // round.
    for (size_t i = 3; i < pcm.size(); i += 6) ASSERT_GE(pcm[i], 0) << "frame " << i / 6;
}

}  // namespace
