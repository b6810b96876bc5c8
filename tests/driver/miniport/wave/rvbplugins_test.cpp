// A reverb-API request reaching the reverb plug-in: a wave miniport's
// sound model on an engine whose plug-in engine holds the mingw-built test
// mixer and reverb (tests/driver/drivercore/roomfx/plugins), loaded by the
// real plug-in manager. A 3.0 environment set loads a preset whose values
// the reverb then holds, in the plug-in's own units.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine_doubles.h"
#include "fxhwrap.h"
#include "layer_fixture.h"
#include "peloader.h"
#include "pluginmgr.h"
#include "rvbplugin_check.h"
#include "testpaths.h"
#include "wave_doubles.h"
#include "wavehandlers.h"
#include "wavepci.h"

namespace {

// Single backslashes once compiled, because registry key paths in the boot text are written
// unescaped, unlike the quoted values beneath them.
const std::string kControl = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech";
// The test library's mixer (its class as the library names it).
TV_DEFINE_GUID(kMixer, 0xF3F3F3F3, 0x0003, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA1);

// Formats into a stack buffer with one extra char for the terminator; the return converts it to a
// std::string, so the caller gets its own copy.
std::string Text(REFGUID g)
{
    char text[tvguid::kTextLength + 1];
    tvguid::Format(g, text);
    return text;
}

// Stands in for the engine that owns the plug-ins. It answers only its own interface and IUnknown,
// reports an all-zero info block, and its locks do nothing, so it gives no mutual exclusion.
class Engine : public wavetest::Counted<IPluginEngine> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = nullptr;
        if (iid != IID_IPluginEngine && iid != IID_IUnknown) return E_NOINTERFACE;
        // The caller receives a counted reference and must release it; TearDown checks that the
        // count is back to 1.
        AddRef();
        *out = this;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInfo(_ENGINE_INFO* info) override
    {
        std::memset(info, 0, sizeof(*info));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetExtraInfo(GUID, ULONG, BYTE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Lock() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Unlock() override { return S_OK; }
};

// Where a request's identifier points the handlers: the test's core.
CWaveMiniportCore* g_core = nullptr;
// The major target is tested for null and otherwise ignored, so a request carrying the port still
// resolves to the fixture's core.
CWaveMiniportCore* Core(IUnknown* major) { return major != nullptr ? g_core : nullptr; }
CWaveStreamModel* NoModel(IUnknown*) { return nullptr; }
ISoundSourceParameters* NoSource(IUnknown*) { return nullptr; }
constexpr WaveTargets kTargets = {Core, NoModel, NoSource};

class RvbPlugins : public ModuleLayerTest {
protected:
    // The order matters: registry and library file first, then the manager, then the loaded
    // plug-ins, and the core last, on top of the engine that holds them.
    void SetUp() override
    {
        std::string registry;
        // The value text needs two levels of escaping: four backslashes here become two in the
        // registry text, which stand for one in the path C:\fx\roomfxplugins.dll.
        for (const GUID* c : {&CLSID_ReverbRvb3, &kMixer})
            registry += "[" + kControl + "\\OrvoFXH\\Public\\CLSID\\" + Text(*c) +
                        "]\n\"Library\"=\"C:\\\\fx\\\\roomfxplugins.dll\"\n";
        BootForModules(registry);
        ASSERT_EQ(WrapperInitialize(root), S_OK);
        std::filesystem::path host = disk + "/fx/roomfxplugins.dll";
        std::filesystem::create_directories(host.parent_path());
        std::ifstream in(tvtest::BuildPath(ROOMFX_PLUGINS_DLL), std::ios::binary);
        const std::vector<char> dll((std::istreambuf_iterator<char>(in)), {});
        ASSERT_FALSE(dll.empty());
        // The temporary stream closes at the end of this statement, so the whole library is on
        // disk before LoadPlugin looks for it.
        std::ofstream(host, std::ios::binary).write(dll.data(), std::streamsize(dll.size()));
        lib_ = new DPluginLibrarian(root);
        ASSERT_EQ(NewPluginManager(nullptr, root, lib_, nullptr, &mgr_), S_OK);
        ASSERT_EQ(mgr_->AddPluginEngine(&engine_), S_OK);
        ITvUnknown* face = nullptr;
        ASSERT_EQ(static_cast<IPluginManager*>(mgr_)->QueryInterface(IID_ITvUnknown, reinterpret_cast<void**>(&face)),
                  S_OK);
        ASSERT_EQ(root->RegisterExternalInterface(CLSID_FXH, face), S_OK);
        // Gives back the reference QueryInterface handed out; one kept here would stop the
        // manager's count reaching 0 in TearDown.
        face->Release();
        for (const GUID* c : {&kMixer, &CLSID_ReverbRvb3}) {
            IPlugin* plugin = nullptr;
            ASSERT_EQ(mgr_->LoadPlugin(*c, PLUGIN_ATTRIB_PUBLIC, &engine_, &plugin), S_OK) << Text(*c);
            loaded_.push_back(plugin);
        }
        audio_ = std::make_unique<AudioDeviceDouble>(root);
        installer_.adapter.tvDevice = audio_.get();
        out_.caps.Voices = 32;
        installer_.components[0] = static_cast<IhaWaveOutDevice*>(&out_);
        installer_.components[1] = &in_;
        installer_.mixer = &lines_;
        // The same engine object the plug-ins were loaded under, which ties the core to that mixer
        // and reverb.
        installer_.plugins = &engine_;
        installer_.flags = 3;
        core_ = std::make_unique<CWaveMiniportCore>();
        IResourceList* resources = wavetest::WaveResources(0xD400, 11);
        ASSERT_EQ(core_->Init(&installer_, resources, port_, NewWavePciDevice, "test", core_.get()), STATUS_SUCCESS);
        resources->Release();
        g_core = core_.get();
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when an ASSERT ends SetUp early, hence the null checks
        // here and on the manager. The core goes before the port, audio device and plug-ins it was
        // built on.
        if (core_ != nullptr) core_->Release();
        core_.reset();
        port_->Release();
        audio_.reset();
        if (mgr_ != nullptr) {
            // Plug-in references are dropped first, then the plug-ins unloaded, the manager
            // unregistered and its engine removed, so that the final Release is the last reference
            // and returns 0.
            for (IPlugin* p : loaded_) p->Release();
            mgr_->UnloadAllPlugins(&engine_);
            root->UnregisterExternalInterface(CLSID_FXH);
            mgr_->DeletePluginEngine(&engine_);
            EXPECT_EQ(static_cast<IFXHDriver*>(mgr_)->Release(), 0u);
        }
        EXPECT_EQ(engine_.refs, 1);
        delete lib_;
        // Each pass unloads once and looks the module up again, stopping when it is gone; the cap
        // of four keeps a module that stays loaded from looping forever.
        for (int i = 0; i < 4 && CPELDR_FindModule(u"ROOMFXPLUGINS.DLL") != nullptr; ++i)
            sys->UnloadModule(CPELDR_FindModule(u"ROOMFXPLUGINS.DLL"));
        WrapperExit();
        ModuleLayerTest::TearDown();
    }

    Engine engine_;
    DPluginLibrarian* lib_ = nullptr;
    PluginManager* mgr_ = nullptr;
    std::vector<IPlugin*> loaded_;
    std::unique_ptr<AudioDeviceDouble> audio_;
    wavetest::FakeWaveOut out_;
    wavetest::FakeWaveIn in_;
    wavetest::NoLines lines_;
    wavetest::FakeInstaller installer_;
    wavetest::PciPortDouble* port_ = new wavetest::PciPortDouble;
    std::unique_ptr<CWaveMiniportCore> core_;
};

TEST_F(RvbPlugins, AReverb30PresetReachesThePluginsParameters)
{
    ASSERT_TRUE(core_->SupportRVB(0x30));
    CasEnvAudioDevice* engine = core_->m_waveDevice->GetEnvAudioDevice();
    IPluginParameterSet* reverb = nullptr;
    ASSERT_EQ(engine->Finder()->GetParameterSet(CLSID_ReverbRvb3, &reverb), S_OK);
    const PCNODE_DESCRIPTOR* nodes = WaveNodeTable<kTargets>();
    const PCPROPERTY_ITEM* allocation = nullptr;
    const PCPROPERTY_ITEM* environment = nullptr;
    const PCAUTOMATION_TABLE* table = nodes[8].AutomationTable;
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        const PCPROPERTY_ITEM& item = table->Properties[i];
        // Both set and id must match, since ids are only unique within a property set.
        if (*item.Set == DSPROPSETID_DirectSound3DListener && item.Id == 8) allocation = &item;
        if (*item.Set == DSPROPSETID_RVB30_Listener && item.Id == 2) environment = &item;
    }
    ASSERT_TRUE(allocation != nullptr && environment != nullptr);
    ULONG key = 0x5EED;
    const auto send = [&](const PCPROPERTY_ITEM* item, ULONG v) {
        // A set request on node 8, the node whose table was searched, with a 4-byte instance key
        // and a 4-byte value. The key is the same in every call, so all of them address one
        // instance.
        PCPROPERTY_REQUEST r = {port_, nullptr, 8, item, KSPROPERTY_TYPE_SET, 4, &key, 4, &v, nullptr};
        return item->Handler(&r);
    };
    // The instance is allocated before any preset is sent, and freed by the matching 0 at the end.
    ASSERT_EQ(send(allocation, 1), STATUS_SUCCESS);
    // Two presets in a row show that the second replaces the first. As an example of the units, an
    // echo time of 0.25 would be expected as a rate of 4.
    for (ULONG preset : {7UL, 14UL}) {
        ASSERT_EQ(send(environment, preset), STATUS_SUCCESS);
        ExpectReverbHoldsPreset(reverb, preset);
    }
    EXPECT_EQ(send(allocation, 0), STATUS_SUCCESS);
}

}  // namespace
