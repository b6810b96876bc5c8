// A user-mode program reaches the driver core through the proxy driver
// stand-in on the default machine: the test plays the audio driver (it
// connects to the OS services image, starts the core and adds a card whose
// device objects are doubles) and runs the control panel's code in user
// threads of one process. One thread waits in the callback manager's fetch
// while another sets a mixer line; the change comes back to the first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "coretest.h"
#include "drvlinks.h"
#include "machine.h"
#include "notifysink.h"
#include "panel.h"

using namespace dctest;

namespace {

const ULONG kPanelProcess = 0x500;

void EnterPanelProcess() { TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(kPanelProcess))); }

}  // namespace

TEST(ProxyChannel, PanelReachesTheCoreAndReceivesChanges)
{
    tvsim::Machine machine(std::string(std::getenv("TV_SOURCE_DIR")) + "/machines/default");
    std::string error;
    ASSERT_TRUE(machine.Boot(&error)) << error;
    ASSERT_EQ(Proxy_SYS_Connect({4, 0, 0}), STATUS_SUCCESS);
    IasOSSrv* os = nullptr;
    ASSERT_EQ(OsSrv_SYS_Connect(&os, {4, 0, 0}), STATUS_SUCCESS);
    {
        // Before the audio driver starts there is no dispatcher to reach.
        tvpanel::ProxyChannel early;
        ASSERT_TRUE(early.Open());
        tvpanel::Reply reply;
        EXPECT_FALSE(early.Call(tvpanel::Request(IFACE_DRIVERSRV, 0, 0), 4, &reply));
        EXPECT_EQ(GetLastError(), RtlNtStatusToDosError(STATUS_DEVICE_NOT_READY));
    }
    InitDriverCallbacks(os);
    _stDriverCoreInit init{os, 1};
    ASSERT_EQ(InitDriverCore(&init), S_OK);
    {
        Function audio(kAudioB, 2, 5, 0);
        IAdapterMgr* manager = nullptr;
        ASSERT_EQ(os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager)), S_OK);
        ASSERT_EQ(manager->AddDevice(audio.Handle()), S_OK);
        manager->Release();
        FakeDevice* card = gDevices.back();
        ASSERT_NE(card, nullptr);

        EnterPanelProcess();
        tvpanel::ProxyChannel channel;
        ASSERT_TRUE(channel.Open());
        tvpanel::ControlPanel panel(&channel);
        std::vector<tvpanel::DeviceInfo> devices;
        ASSERT_EQ(panel.Walk(&devices), S_OK);
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].Record.DeviceId, kAudioB);
        EXPECT_EQ(std::string(devices[0].Record.DeviceKey), "{FAKE-KEY}");
        ASSERT_EQ(devices[0].Renderers.size(), 2u);
        EXPECT_EQ(devices[0].Renderers[1].Name, u"R1");
        ASSERT_EQ(devices[0].Renderers[1].Components.size(), 2u);
        EXPECT_EQ(devices[0].Renderers[1].Components[1].Id, FakeDevice::Component(1, 1));
        tvpanel::Bytes feature;
        GUID featureId{0x21, 0, 0, {0}};
        ASSERT_EQ(panel.ReadFeature(devices[0].Renderers[1].Components[1].Object, featureId, &feature), S_OK);
        ASSERT_EQ(feature.size(), 40u);
        EXPECT_EQ(feature[39], 0x21 + 39);

        std::vector<tvpanel::LineInfo> lines;
        ASSERT_EQ(panel.MixerLines(devices[0].Device, &lines), S_OK);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(reinterpret_cast<const BYTE*>(&lines[2].Info)[0], 32);

        ASSERT_EQ(panel.StartCallbacks(), S_OK);
        EXPECT_EQ(panel.ClientNumber(), 1u);
        ULONG cookie = 0;
        ASSERT_EQ(panel.AdviseLine(lines[1].Line, 0xABCD, &cookie), S_OK);

        // The fetch blocks in its own thread until the other thread's change.
        std::promise<void> waiting;
        auto fetched = std::async(std::launch::async, [&]() {
            EnterPanelProcess();
            tvpanel::ProxyChannel own;
            std::vector<std::pair<ULONG, tvpanel::Bytes>> messages;
            if (!own.Open()) return messages;
            waiting.set_value();
            // The same process's manager, named by its id.
            tvpanel::Reply reply;
            if (!own.Call(tvpanel::Request(IFACE_CALLBACKMANAGER, 3, panel.Manager()), 4096, &reply)) return messages;
            if (reply.Word(4) == 1)
                messages.emplace_back(reply.Word(16),
                                      tvpanel::Bytes(reply.Bytes_.begin() + 20, reply.Bytes_.begin() + 36));
            return messages;
        });
        waiting.get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(fetched.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
            << "the fetch waits for an event";
        BMIXPARAMVALUE value{};
        value.Value[0] = 42;
        ASSERT_EQ(panel.SetParam(lines[1].Line, BMIXPARAM_LEVEL, value), S_OK) << "another thread is not held up";
        auto messages = fetched.get();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].first, 0xABCDu);
        ULONG event[2];
        memcpy(event, messages[0].second.data(), sizeof(event));
        EXPECT_EQ(event[0], BMIXEVENT_PARAM_CHANGED);
        EXPECT_EQ(event[1], BMIXPARAM_LEVEL);
        EXPECT_EQ(card->mixer->lines[1]->lastValue.Value[0], 42);

        EXPECT_EQ(panel.UnadviseLine(cookie), S_OK);
        EXPECT_EQ(panel.StopCallbacks(), S_OK);
        channel.Close();
        TvPsSetCurrentProcessId(nullptr);
        EXPECT_EQ(ExitDriverCore(), S_OK);
    }
    ExitDriverCallbacks();
    EXPECT_EQ(gLiveObjects, 0);
    os->Release();
    OsSrv_SYS_Disconnect();
    Proxy_SYS_Disconnect();
    machine.Shutdown();
}
