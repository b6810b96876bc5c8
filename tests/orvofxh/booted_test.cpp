// The plug-in host's NT driver on the booted default machine: the audio
// driver's start loads orvofxhnt by its class id through the OS services,
// which publish its manager; the "IDriver" open rule on the real device;
// and the effects peer (sim/peers/fxpeer.*) working the host from user mode
// on the card's own effects engine: list, load the gain/echo plug-in, change
// a parameter and receive its event, save, restore, unload, with forged,
// stale and wrong-kind ids and short buffers refused. One machine per
// program.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "drvlinks.h"
#include "files.h"
#include "fxpeer.h"
#include "iassystem.h"
#include "idrivercore.h"
#include "iplugin.h"
#include "itvdevice.h"
#include "machine.h"
#include "testpaths.h"
#include "tvids.h"

namespace {

namespace fs = std::filesystem;

// {9E0A1F51-3C2B-4D7A-8E61-5A2F0C7D1B01}: the gain/echo plug-in.
TV_DEFINE_GUID(CLSID_GainEcho, 0x9E0A1F51, 0x3C2B, 0x4D7A, 0x8E, 0x61, 0x5A, 0x2F, 0x0C, 0x7D, 0x1B, 0x01);
const ULONG kGain = 0;

class BootedHost : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const fs::path dir = fs::path(std::getenv("TV_BINARY_DIR")) / "tests/orvofxh/booted";
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
        fs::create_directories(dir / "disk" / "WINNT" / "System32");
        fs::copy_file(tvtest::BuildPath(FXH_GAINECHO_DLL), dir / "disk" / "WINNT" / "System32" / "tvgainfx.dll");
        ::setenv("TVSIM_OUTPUT", (dir / "out").c_str(), 1);
        machine_ = new tvsim::Machine(std::string(std::getenv("TV_SOURCE_DIR")) + "/machines/default",
                                      tvsim::Clock::DiscreteEvent);
        std::string error;
        if (!machine_->Boot(&error) || !NT_SUCCESS(TvFileSetDiskRoot((dir / "disk").c_str())) ||
            !machine_->StartAudioDriver(&error))
            ADD_FAILURE() << "the machine does not start: " << error;
    }
    static void TearDownTestSuite()
    {
        machine_->Shutdown();
        delete machine_;
        machine_ = nullptr;
    }
    static tvsim::Machine* machine_;
};
tvsim::Machine* BootedHost::machine_ = nullptr;

// The OS services as a driver connects to them, with their system face.
struct OsServices {
    OsServices()
    {
        if (!NT_SUCCESS(OsSrv_SYS_Connect(&os, {4, 0, 0})) || os == nullptr) return;
        os->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&system));
    }
    ~OsServices()
    {
        if (system != nullptr) system->Release();
        if (os != nullptr) {
            os->Release();
            OsSrv_SYS_Disconnect();
        }
    }
    // Whether CLSID_FXH is published and answers IID_IPluginManager.
    bool ManagerPublished()
    {
        ITvUnknown* found = nullptr;
        if (FAILED(os->QueryExternalInterface(CLSID_FXH, &found)) || found == nullptr) return false;
        void* manager = nullptr;
        const bool ok = SUCCEEDED(found->QueryInterface(IID_IPluginManager, &manager)) && manager != nullptr;
        if (manager != nullptr) static_cast<ITvUnknown*>(manager)->Release();
        found->Release();
        return ok;
    }
    // Whether the card's audio device is held open (by an "IDriver" open).
    bool DevicesLocked()
    {
        IAdapterMgr* manager = nullptr;
        ITvDevice* device = nullptr;
        bool locked = false;
        if (SUCCEEDED(os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager))) && manager != nullptr) {
            if (SUCCEEDED(manager->Enum(0, &device)) && device != nullptr) {
                locked = device->TestShutdownOK() != S_OK;
                device->Release();
            }
            manager->Release();
        }
        return locked;
    }
    IasOSSrv* os = nullptr;
    IasSystem* system = nullptr;
};

// The audio driver's start loaded the host by class; further loads and
// unloads through the OS services count, and while one load stands the
// manager stays published and user mode is served.
TEST_F(BootedHost, LoadedByClassPublishesTheManager)
{
    OsServices services;
    ASSERT_NE(services.system, nullptr);
    EXPECT_TRUE(services.ManagerPublished()) << "the audio driver's start loaded the host";
    ASSERT_EQ(services.system->LoadDriver(CLSID_FXH, FEATURESCALE_TYPICAL), S_OK);
    ASSERT_EQ(services.system->LoadDriver(CLSID_FXH, FEATURESCALE_TYPICAL), S_OK);
    EXPECT_TRUE(services.ManagerPublished());
    EXPECT_EQ(services.system->UnloadDriver(CLSID_FXH), S_OK);
    EXPECT_EQ(services.system->UnloadDriver(CLSID_FXH), S_OK);
    EXPECT_TRUE(services.ManagerPublished()) << "the audio driver's load still stands";
    tvfx::EffectsClient fx;
    ASSERT_TRUE(fx.Open());
    EXPECT_NE(fx.Manager(), 0u);
}

// Opens without a name always succeed; a named one must be "IDriver"
// exactly, and holds the card's devices until its close.
TEST_F(BootedHost, IDriverOpenRule)
{
    OsServices services;
    ASSERT_NE(services.os, nullptr);
    ASSERT_FALSE(services.DevicesLocked());
    struct Case {
        const char* name;
        DWORD error;  // 0: opens
    };
    // clang-format off
    const Case cases[] = {
        {FXH_USER_NAME,                 0},
        {FXH_USER_NAME "\\IDriver",     0},
        {FXH_USER_NAME "\\idriver",     ERROR_NOT_SUPPORTED},
        {FXH_USER_NAME "\\IDriverX",    ERROR_NOT_SUPPORTED},
        {FXH_USER_NAME "\\IDrive",      ERROR_NOT_SUPPORTED},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tvfx::EffectsClient fx;
        SetLastError(0);
        EXPECT_EQ(fx.Open(c.name), c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        EXPECT_EQ(services.DevicesLocked(), c.error == 0 && std::strchr(c.name + 4, '\\') != nullptr);
        if (fx.IsOpen()) {
            EXPECT_NE(fx.Manager(), 0u) << "the open is served";
        }
        fx.Close();
        EXPECT_FALSE(services.DevicesLocked()) << "the close unlocks";
    }
}

// Writes a request record into a user buffer of inLength bytes (zero
// padded) and sends it with an output of outLength bytes followed by guard
// bytes: whether it completed, the reply, and whether the guard held.
struct RawAnswer {
    BOOL completed;
    DWORD returned;
    std::vector<BYTE> reply;
    bool guardHeld;
};
RawAnswer Raw(HANDLE handle, ULONG code, const std::vector<BYTE>& record, ULONG outLength)
{
    const ULONG kGuard = 32;
    BYTE* in = static_cast<BYTE*>(TvUserAlloc(record.size() + 1));
    BYTE* out = static_cast<BYTE*>(TvUserAlloc(outLength + kGuard));
    std::memcpy(in, record.data(), record.size());
    std::memset(out, 0xCD, outLength + kGuard);
    RawAnswer a = {};
    a.completed = DeviceIoControl(handle, code, in, DWORD(record.size()), out, outLength, &a.returned, nullptr);
    a.reply.assign(out, out + outLength);
    a.guardHeld = true;
    for (ULONG i = outLength; i < outLength + kGuard; ++i) a.guardHeld = a.guardHeld && out[i] == 0xCD;
    TvUserFree(in);
    TvUserFree(out);
    return a;
}

// The effects library's round trip on the card's engine, the events of an
// advised parameter set, and the refusals.
TEST_F(BootedHost, EffectsPeerRoundTrip)
{
    tvfx::EffectsClient fx;
    ASSERT_TRUE(fx.Open());
    const std::vector<tvfx::PluginClass> classes = fx.Available();
    ASSERT_EQ(classes.size(), 1u);
    EXPECT_EQ(classes[0].clsid, CLSID_GainEcho);
    EXPECT_EQ(classes[0].name, "Gain/echo");
    const std::vector<tvfx::Engine> engines = fx.Engines();
    ASSERT_EQ(engines.size(), 1u);
    EXPECT_EQ(engines[0].name, "Software card effects engine");

    const ULONG plugin = fx.Load(CLSID_GainEcho, engines[0].id);
    ASSERT_NE(plugin, 0u);
    const ULONG params = fx.Query(plugin, IID_IPluginParameterSet);
    ASSERT_NE(params, 0u);
    float value = 0;
    ASSERT_TRUE(fx.GetValue(params, kGain, &value));
    EXPECT_EQ(value, 0.8f);

    // A change reaches user mode as the 12-byte event {0x30000000, index,
    // 0} under the advise's notify value.
    ASSERT_TRUE(fx.StartEvents());
    const ULONG cookie = fx.Advise(IID_IPluginParameterSet, params, 0x51);
    ASSERT_NE(cookie, 0u);
    ASSERT_EQ(fx.SetValue(params, kGain, 0.5f), S_OK);
    std::vector<tvfx::Message> messages;
    ASSERT_TRUE(fx.NextMessages(&messages));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].notify, 0x51u);
    EXPECT_EQ(messages[0].data, (tvfx::Bytes{0, 0, 0, 0x30, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(fx.Unadvise(cookie), S_OK);
    EXPECT_EQ(fx.Unadvise(cookie), E_FAIL) << "a cookie's id is gone with its advise";

    // Refusals: a forged id, an id of another kind, a short reply, a
    // request that is not buffered; nothing is written past the output.
    EXPECT_EQ(fx.SetValue(plugin, kGain, 0.1f), E_FAIL) << "a plug-in named as a parameter set";
    EXPECT_EQ(fx.SetValue(params ^ 0x00010000, kGain, 0.1f), E_FAIL) << "forged";
    tvfx::Record getValue(IFACE_PLUGINPARAMETERSET, 9, params);
    getValue.U32(kGain).Zero(4);
    RawAnswer shortReply = Raw(fx.Handle(), IOCTL_FXH_USER_REQUEST, getValue.Data(), 6);
    EXPECT_FALSE(shortReply.completed);
    EXPECT_EQ(shortReply.returned, 0u);
    EXPECT_TRUE(shortReply.guardHeld);
    RawAnswer direct = Raw(fx.Handle(), IOCTL_FXH_USER_REQUEST | 2, getValue.Data(), 8);
    EXPECT_FALSE(direct.completed);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION)) << "only buffered codes";
    RawAnswer fits = Raw(fx.Handle(), IOCTL_FXH_USER_REQUEST, getValue.Data(), 8);
    ASSERT_TRUE(fits.completed);
    EXPECT_EQ(fits.returned, 8u);
    EXPECT_TRUE(fits.guardHeld);
    EXPECT_EQ(fx.Release(params), 0u) << "the query's reference back";

    // Save, unload (the id goes stale), restore from the image.
    tvfx::Bytes image;
    ASSERT_TRUE(fx.Save(plugin, 256, &image));
    EXPECT_EQ(fx.Unload(plugin), S_OK);
    EXPECT_EQ(fx.Unload(plugin), E_FAIL) << "no longer loaded";
    EXPECT_NE(fx.Release(plugin), ULONG(E_FAIL)) << "the load's reference back";
    EXPECT_EQ(fx.Query(plugin, IID_IPluginParameterSet), 0u) << "stale";
    EXPECT_EQ(fx.Release(plugin), ULONG(E_FAIL)) << "stale";
    ULONG mapped = 0;
    const ULONG restored = fx.Restore(image, engines[0].id, &mapped);
    ASSERT_NE(restored, 0u);
    EXPECT_NE(mapped, 0u);
    const ULONG again = fx.Query(restored, IID_IPluginParameterSet);
    ASSERT_TRUE(fx.GetValue(again, kGain, &value));
    EXPECT_EQ(value, 0.5f) << "the saved gain came back";
    EXPECT_EQ(fx.Unload(restored), S_OK);
    fx.StopEvents();

    // Another handle's ids are not this one's.
    tvfx::EffectsClient other;
    ASSERT_TRUE(other.Open());
    EXPECT_EQ(other.SetValue(again, kGain, 0.1f), E_FAIL);
}

}  // namespace
