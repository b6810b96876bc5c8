// The real OS services and their NT layer, brought up once for a test
// program on the kernel's manual clock over a registry that holds only the
// OS-services driver's keys.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "hwreg.h"
#include "ketimer.h"
#include "ossrv.h"
#include "registry.h"
#include "system.h"

class RealOsSrvTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static const char kBaseRegistry[] =
            "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVOSSNT]\n"
            "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech]\n";
        TvRegReset();
        std::string error;
        ASSERT_EQ(TvRegLoadText(kBaseRegistry, sizeof(kBaseRegistry) - 1, &error), STATUS_SUCCESS) << error;
        wasManual = TvKeSetManualClock(TRUE);
        ASSERT_EQ(OSSrvCreate(&root), S_OK);
        OSSrvFactory::pCreateSystem = &CNTSys::CreateSystemObject;
        OSSrvFactory::pCreateHWReg = &hwReg::CreateHwRegObject;
        ASSERT_EQ(OSSrvInit(root), S_OK);
    }
    static void TearDownTestSuite()
    {
        if (root != nullptr) {
            EXPECT_EQ(OSSrvExit(root), S_OK);
            root->Release();
            root = nullptr;
        }
        TvKeSetManualClock(wasManual);
    }

    static inline IasOSSrv* root = nullptr;
    static inline BOOLEAN wasManual = FALSE;
};
