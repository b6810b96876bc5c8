// The real OS services (root object, platform layer, facets, and the
// routines bound to loaded modules' imports) on a fresh machine of the
// platform the program is built for (contract_nt.cpp or contract_9x.cpp):
// registry text in the NT form, drive C: on a temporary folder. TearDown
// takes everything down and checks that no driver memory, key or file was
// left behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "contract_platform.h"
#include "modservices.h"
#include "ossrv.h"

class OsServicesTest : public ::testing::Test {
protected:
    void Boot(const std::string& registry = "")
    {
        contract::BootMachine(&disk);
        std::string error;
        ASSERT_TRUE(contract::LoadRegistry(registry, &error)) << error;
        ASSERT_EQ(OSSrvCreate(&root), S_OK);
        ASSERT_EQ(OSSrvInit(root), S_OK);
        contract::SystemUp(root);
        ASSERT_EQ(root->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&sys)), S_OK);
        dllservicesinit(sys, 0);
    }
    void TearDown() override
    {
        if (root != nullptr) {
            dllservicesexit();
            if (sys != nullptr) sys->Release();
            EXPECT_EQ(OSSrvExit(root), S_OK);
            root->Release();
            EXPECT_EQ(contract::OutstandingBlocks(), 0u);
        }
        if (!disk.empty()) contract::ShutdownMachine(disk);
    }
    std::string disk;
    IasOSSrv* root = nullptr;
    IasSystem* sys = nullptr;
};
