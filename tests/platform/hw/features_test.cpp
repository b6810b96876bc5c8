// The card's built-in feature manager against the same content as a
// database: machines/default/hwfeatures.txt (and, for a card that renders
// 3D, machines/default-3d/hwfeatures.txt), made into a database file by
// tools/regdb before this program runs, is read by the driver core's
// database reader on the real OS services, and both managers must give the
// same answer to every question of the configuration walk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cardregs.h"
#include "emulatedcard.h"
#include "featuremgr.h"
#include "featurewalk.h"
#include "hwfeatures.h"
#include "hwreg.h"
#include "ossrv.h"
#include "pnp.h"
#include "system.h"
#include "testpaths.h"

namespace {

const char kRegistry[] =
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVOSSNT]\n"
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech]\n"
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\DATABASE\\PRODUCT\\FEATURE]\n"
    "\"PCI&VEN_7A1E&DEV_0B72\"=\"hwfeatures.db\"\n"
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI]\n";

// The default machine's audio function.
PCI_COMMON_CONFIG CardConfig()
{
    PCI_COMMON_CONFIG config{};
    config.VendorID = 0x7A1E;
    config.DeviceID = 0x0B72;
    config.u.type0.SubSystemID = 0x0021;
    config.u.type0.SubVendorID = 0x7A1E;
    config.RevisionID = 0x01;
    return config;
}

class HwFeaturesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TvRegReset();
        std::string error;
        ASSERT_EQ(TvRegLoadText(kRegistry, sizeof(kRegistry) - 1, &error), STATUS_SUCCESS) << error;
        char pattern[] = "/tmp/tvhwfeaturesXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        disk = pattern;
        std::filesystem::create_directories(disk + "/WINNT/system32");
        ASSERT_EQ(TvFileSetDiskRoot(disk.c_str()), STATUS_SUCCESS);
        ASSERT_EQ(OSSrvCreate(&root), S_OK);
        OSSrvFactory::pCreateSystem = &CNTSys::CreateSystemObject;
        OSSrvFactory::pCreateHWReg = &hwReg::CreateHwRegObject;
        ASSERT_EQ(OSSrvInit(root), S_OK);
        ASSERT_EQ(card.WriteProperties(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (root != nullptr) {
            EXPECT_EQ(OSSrvExit(root), S_OK);
            root->Release();
        }
        TvFileSetDiskRoot("");
        std::filesystem::remove_all(disk);
    }

    tvtest::EmulatedCard card{CardConfig(), 0, 10, 0};
    std::string disk;
    IasOSSrv* root = nullptr;

    // The card's database file: the content's text made by tools/regdb.
    void UseDatabase(const std::string& file)
    {
        std::filesystem::copy_file(file, disk + "/WINNT/system32/hwfeatures.db",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // Both managers walked: the database reader's answers, and the built-in
    // manager's for a card of these options.
    void Walk(ULONG options, std::string* expected, std::string* walked)
    {
        SettingRetMgr* database = nullptr;
        ASSERT_EQ(NewSettingRetMgr(&database, root, &card.fdo, 0), S_OK);
        ITvFeatureMgr* builtIn = nullptr;
        ASSERT_EQ(NewHwFeatureMgr(&builtIn, options), S_OK);
        *expected = cardtest::Walk(database);
        *walked = cardtest::Walk(builtIn);
        EXPECT_EQ(database->Release(), 0u);
        EXPECT_EQ(builtIn->Release(), 0u);
    }
};

TEST_F(HwFeaturesTest, DatabaseTextGivesTheSameAnswers)
{
    UseDatabase(tvtest::BuildPath(HWFEATURES_DB));
    std::string expected, walked;
    Walk(0, &expected, &walked);
    EXPECT_EQ(walked, expected);
    // The walk saw the content, not two empty managers.
    for (const char* seen : {"renderer Topology {5B1C0A01-7A1E-4B72-9C00-000000000001} \"Topology\" flags=1",
                             "component Port {36D244F8-7392-4C35-8C03-AD10B709861D} class "
                             "{A57B2434-26BD-4B30-8BA3-2C4739D8A2C2} connections 1: "
                             "{605C3970-DF48-42E0-A3DB-BC9051345444}",
                             "renderer MIDI", "mode 0 scale 2: prepared", "mode 1 scale 2: fails",
                             "component SWSynth {12130C82-53E9-11D3-AD63-00AA004B8021} class "
                             "{B7888961-A90B-11D4-B0A0-00A00C43A3C3} connections 1: "
                             "{9D0E5021-CD7E-11D2-BAB5-0060977603FA}",
                             "renderer Synth {5B1C0A01-7A1E-4B72-9C00-000000000005} \"Synth\" flags=1"})
        EXPECT_NE(expected.find(seen), std::string::npos) << seen << "\n" << expected;
    EXPECT_EQ(expected.find("feature {5D0105A1-C467-11D3-82D2-0050DA0D96CA}: 00000000"), std::string::npos)
        << "no wave mixer renderer without 3D";
}

// A card that renders 3D: the wave miniport's acceleration bits 0 and 1 and
// its mixer (the Topology renderer's) beside the plug-in engine, with the
// scatter/gather or the cyclic port and miniport.
TEST_F(HwFeaturesTest, ThreeDContentGivesTheSameAnswers)
{
    UseDatabase(tvtest::BuildPath(HWFEATURES_3D_DB));
    std::string expected, walked;
    Walk(TVC_OPTION_WAVE3D, &expected, &walked);
    EXPECT_EQ(walked, expected);
    const std::string acceleration =
        "feature {EF580A3D-8B2E-4B17-8434-D94210545151}: 00000000 found=1 size=4 type=4 "
        "data=03000000";
    const std::string mixer =
        "feature {5D0105A1-C467-11D3-82D2-0050DA0D96CA}: 00000000 found=1 size=96 type=3 "
        "data=010a1c5b1e7a724b9c00000000000001";
    EXPECT_NE(expected.find(acceleration), std::string::npos) << expected;
    EXPECT_NE(expected.find(mixer), std::string::npos) << expected;
    // The cyclic card differs only in the Wave renderer's port and miniport.
    std::string cyclic, unused;
    Walk(TVC_OPTION_WAVE3D | TVC_OPTION_WAVE_CYCLIC, &unused, &cyclic);
    auto swap = [](std::string text, const std::string& from, const std::string& to) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    const std::string pciPort = "{36D244F8-7392-4C35-8C03-AD10B709861D}",
                      cyclicPort = "{91821901-A292-45F1-9647-C754192F8B1E}";
    const std::string pciMiniport = "{605C3970-DF48-42E0-A3DB-BC9051345444}",
                      cyclicMiniport = "{6F6A9D0E-E52B-4147-A96F-76EA95A4B647}";
    EXPECT_EQ(swap(swap(cyclic, cyclicPort, pciPort), cyclicMiniport, pciMiniport), walked);
    EXPECT_NE(cyclic.find("component Miniport " + cyclicMiniport), std::string::npos) << cyclic;
}

TEST_F(HwFeaturesTest, BadHandlesAndRecordsAreRefused)
{
    ITvFeatureMgr* m = nullptr;
    ASSERT_EQ(NewHwFeatureMgr(&m), S_OK);
    void* key = nullptr;
    EXPECT_EQ(m->Open(nullptr, nullptr, &key), E_FAIL) << "nothing prepared";
    ASSERT_EQ(m->Prepare(FEATUREMODE_PRODUCT_FEATURE, FEATURESCALE_TYPICAL), S_OK);
    ASSERT_EQ(m->Prepare(FEATUREMODE_PRODUCT_FEATURE, FEATURESCALE_TYPICAL), S_OK);
    EXPECT_EQ(m->Unprepare(), S_OK);
    ASSERT_EQ(m->Open(nullptr, nullptr, &key), S_OK) << "still prepared after one of two";
    int foreign = 0;
    void* out = &foreign;
    EXPECT_EQ(m->Open(&foreign, u"Wave", &out), E_FAIL) << "a handle it never gave";
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(m->Open(key, u"nothing", &out), E_FAIL);
    EXPECT_EQ(m->Open(key, u"wave", &out), S_OK) << "names compare without case";
    EXPECT_EQ(m->GetFeature(out, FEATUREUID_SubDeviceName, nullptr), E_INVALIDARG);
    Property_Value_Format noData{64, 0, nullptr, 0};
    void* port = nullptr;
    ASSERT_EQ(m->Open(out, u"PORT", &port), S_OK);
    EXPECT_EQ(m->GetFeature(port, FEATUREUID_SubDeviceName, &noData), E_INVALIDARG);
    EXPECT_EQ(m->Close(&foreign), E_FAIL);
    EXPECT_EQ(m->EnumRenderer(key, 0, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(m->Unprepare(), S_OK);
    BYTE data[64];
    Property_Value_Format value{sizeof(data), 0, data, 0};
    EXPECT_EQ(m->GetFeature(port, FEATUREUID_SubDeviceName, &value), E_FAIL) << "handles end with the preparation";
    EXPECT_EQ(m->Release(), 0u);
}

}  // namespace
