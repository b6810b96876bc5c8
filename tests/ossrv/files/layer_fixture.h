// A platform layer booted on a registry text and a temporary disk folder,
// optionally with the OS-services root object around it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "hwreg.h"
#include "modservices.h"
#include "ossrv.h"
#include "system.h"
#include "tvnew.h"

class LayerTest : public ::testing::Test {
protected:
    void Boot(const std::string& registry = "")
    {
        TvRegReset();
        std::string text =
            "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVOSSNT]\n"
            "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech]\n" +
            registry;
        std::string error;
        ASSERT_EQ(TvRegLoadText(text.data(), text.size(), &error), STATUS_SUCCESS) << error;
        char pattern[] = "/tmp/tvfilesXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        disk = pattern;
        ASSERT_EQ(TvFileSetDiskRoot(disk.c_str()), STATUS_SUCCESS);
        system = reinterpret_cast<CNTSys*>(reinterpret_cast<ITvAggregatable*>(CNTSys::CreateSystemObject(nullptr)));
        ASSERT_NE(system, nullptr);
        ASSERT_EQ(system->Init(nullptr), S_OK);
    }
    // The root object with the layer and the facets aggregated.
    void BootRoot()
    {
        ASSERT_EQ(OSSrvCreate(&root), S_OK);
        OSSrvFactory::pCreateSystem = &CNTSys::CreateSystemObject;
        OSSrvFactory::pCreateHWReg = &hwReg::CreateHwRegObject;
        ASSERT_EQ(OSSrvInit(root), S_OK);
    }
    void TearDown() override
    {
        if (root != nullptr) {
            EXPECT_EQ(OSSrvExit(root), S_OK);
            root->Release();
        }
        if (system != nullptr) {
            EXPECT_EQ(system->NondelegatingRelease(), 0u);
        }
        TvFileSetDiskRoot("");
        if (!disk.empty()) std::filesystem::remove_all(disk);
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_DDK), 0u);
    }
    std::string disk;
    CNTSys* system = nullptr;
    IasOSSrv* root = nullptr;
};

// The root object with the routines bound to loaded modules' imports ready
// on its platform layer, for tests that load PE modules.
class ModuleLayerTest : public LayerTest {
protected:
    void BootForModules(const std::string& registry = "")
    {
        Boot(registry);
        BootRoot();
        ASSERT_EQ(root->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&sys)), S_OK);
        dllservicesinit(sys, 0);
    }
    void TearDown() override
    {
        dllservicesexit();
        if (sys != nullptr) sys->Release();
        sys = nullptr;
        LayerTest::TearDown();
    }
    IasSystem* sys = nullptr;
};

// Runs a call at a raised level and lowers it again.
template <class Call>
auto AtLevel(KIRQL level, Call call)
{
    KIRQL old;
    KeRaiseIrql(level, &old);
    auto result = call();
    KeLowerIrql(old);
    return result;
}
