// A fresh VMM with a disk, "windir" and the 9x layer on it, created before
// system initialisation is complete (so files start on the V86 back end).
// TearDown shuts the layer down as the root object does and checks that it
// left no heap block, page run, open file, key or sync object behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "configmg.h"
#include "sys9x.h"
#include "vmmfile.h"
#include "vmmmem.h"
#include "vmmtime.h"

class Layer9xTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Tv9xResetVM();
        Tv9xResetRegistry();
        Tv9xResetDevNodes();
        Tv9xSetManualClock(TRUE);
        Tv9xSetEnvironmentString("windir", "C:\\WINDOWS");
        HKEY control = 0;
        ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, TV9X_CONTROL_KEY, &control), ERROR_SUCCESS);
        RegCloseKey(control);
        char tmpl[] = "/tmp/tv9xlayerXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_EQ(std::system(("mkdir -p " + root + "/WINDOWS/SYSTEM").c_str()), 0);
        ASSERT_TRUE(Tv9xSetDiskRoot(root.c_str()));
        heapBlocks = Tv9xHeapBlocks();
        pageRuns = Tv9xPageRuns();
        syncObjects = Tv9xSyncObjects();
        sys = reinterpret_cast<C9xSys*>(reinterpret_cast<ITvAggregatable*>(C9xSys::CreateSystemObject(nullptr)));
        ASSERT_NE(sys, nullptr);
        ASSERT_EQ(sys->Init(nullptr), S_OK);
    }

    void TearDown() override
    {
        if (sys) {
            ITvExplicit* face = nullptr;
            ASSERT_EQ(sys->NonDelegatingQueryInterface(IID_ITvExplicit, reinterpret_cast<void**>(&face)), S_OK);
            EXPECT_EQ(face->Shutdown(), S_OK);
            face->Release();
            EXPECT_EQ(sys->NondelegatingRelease(), 0u);
        }
        EXPECT_EQ(Tv9xHeapBlocks(), heapBlocks);
        EXPECT_EQ(Tv9xPageRuns(), pageRuns);
        EXPECT_EQ(Tv9xSyncObjects(), syncObjects);
        EXPECT_EQ(Tv9xOpenFiles(), 0u);
        EXPECT_EQ(Tv9xOpenKeys(), 0u);
        Tv9xSetDiskRoot(nullptr);
        Tv9xSetManualClock(FALSE);
        ASSERT_EQ(std::system(("rm -rf " + root).c_str()), 0);
    }

    void WriteHostFile(const std::string& relative, const std::string& content)
    {
        std::ofstream(root + "/" + relative, std::ios::binary) << content;
    }

    std::string root;
    C9xSys* sys = nullptr;
    DWORD heapBlocks = 0, pageRuns = 0, syncObjects = 0;
};
