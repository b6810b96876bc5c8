// The speaker record of the audio device's settings chooses an AC-3
// client's output layout, on the real OS services of each platform: the NT
// core with UTF-16 text and the Windows 9x core with 8-bit text, each
// reading the same registry through its own settings service.
#include <gtest/gtest.h>

#include <string>

#include "ac3client.h"
#include "ac3device.h"
#include "contract_platform.h"
#include "devicedoubles.h"
#include "fake_waveout.h"
#include "ossrv.h"

namespace {

using namespace ac3rig;

TEST(SpeakerRecord, ChoosesTheOutputLayout)
{
    // The section header for the device's speaker record. Each row appends its own values to it;
    // the first row leaves the header out too, so there the key itself is absent.
    const std::string key =
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\OrvoQ7x\\DevCon\\"
        "PCI&VEN_7A1E&DEV_0B72\\CurrentSpeakerInfo]\n";
    struct Case {
        const char* name;
        std::string registry;
        LONG outMode, lfeOut;
    } const cases[] = {
        {"no speaker record: 3/2 with LFE", "", 7, 1},
        {"2 speakers, no satellite: as six",
         key + "\"Num Speakers\"=dword:00000002\n\"Num Satellite\"=dword:00000000\n", 7, 1},
        {"2 speakers and a satellite: two channels",
         key + "\"Num Speakers\"=dword:00000002\n\"Num Satellite\"=dword:00000001\n", 0, 0},
        {"4 speakers: 2/2", key + "\"Num Speakers\"=dword:00000004\n", 6, 0},
        {"5 speakers: 3/2 with LFE", key + "\"Num Speakers\"=dword:00000005\n", 7, 1},
    };
    // Every row boots a fresh machine with its own registry and shuts it down at the end, so no
    // setting carries over to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string disk, error;
        contract::BootMachine(&disk);
        ASSERT_TRUE(contract::LoadRegistry(c.registry, &error)) << error;
        IasOSSrv* root = nullptr;
        ASSERT_EQ(OSSrvCreate(&root), S_OK);
        ASSERT_EQ(OSSrvInit(root), S_OK);
        contract::SystemUp(root);
        {
            TimerMgr timerMgr;
            // These objects live in an inner block so that they are destroyed before the services
            // they run on are closed and before the leak count is taken.
            HwMgr hwMgr{&timerMgr};
            AudioDevice device{&hwMgr};
            tvtest::FakeWaveOutDevice waveOut;
            device.components[Key(IID_IhaWaveOutDevice)] = &waveOut;
            CasSoftAC3Device* d = nullptr;
            ASSERT_EQ(NewSoftAC3Device(&device, root, &d), S_OK);
            d->AddRef();
            TvRendererReference r = ReferenceTo(IID_IhaWaveOutDevice);
            Property_Value_Format value = {sizeof r, 3, &r, 1};
            // The wave-out renderer is set and committed before a client is created from the
            // device.
            EXPECT_EQ(d->SetFeature(FEATUREUID_SWAC3WaveOutRndr, &value), S_OK);
            EXPECT_EQ(d->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
            ITvUnknown* api = nullptr;
            ASSERT_EQ(d->CreateAC3API(nullptr, nullptr, &api), S_OK);
            // The returned interface pointer is cast down in two steps, through the API interface
            // the client implements, to reach the settings it holds.
            auto* client = static_cast<CasSoftAC3Client*>(static_cast<IhaAC3Api*>(api));
            EXPECT_EQ(client->User().out_mode, c.outMode);
            EXPECT_EQ(client->User().lfe_out, c.lfeOut);
            client->Release();
            d->Release();
        }
        EXPECT_EQ(OSSrvExit(root), S_OK);
        root->Release();
        // Counted after the last reference on the root is gone, so whatever remains was leaked
        // during this row.
        EXPECT_EQ(contract::OutstandingBlocks(), 0u) << "a key, block or page run left open";
        contract::ShutdownMachine(disk);
    }
}

}  // namespace
