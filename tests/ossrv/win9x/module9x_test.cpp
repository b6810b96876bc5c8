// The 8-bit build of the PE loader behind the 9x layer: a mingw-built module
// loads from the driver data directory ("windir" + "\SYSTEM") by its bare
// name and by a full path, runs with its imports bound to the module
// services, and unloads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "contract_platform.h"
#include "iaskernelmodule.h"
#include "modservices.h"
#include "ossrv.h"
#include "testpaths.h"

namespace {

// Loads a PE module through the kernel module interface and calls its exports, on a machine booted
// afresh for the test. SetUp boots, creates and initialises the services root, brings the system
// up, then queries the two interfaces; TearDown undoes this and checks that no memory block is
// left. Module services must be started before a load, since the module's imports bind to them.
typedef int(__attribute__((stdcall)) * IntCall)();
typedef int(__attribute__((stdcall)) * IntArgCall)(int);

class Module9xTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        contract::BootMachine(&disk);
        // The copy has to follow BootMachine, which fills in the disk directory.
        std::filesystem::copy_file(tvtest::BuildPath(PE_MODULE_DIR "/basic.dll"), disk + "/WINDOWS/SYSTEM/basic.dll");
        ASSERT_EQ(OSSrvCreate(&root), S_OK);
        ASSERT_EQ(OSSrvInit(root), S_OK);
        contract::SystemUp(root);
        ASSERT_EQ(root->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&sys)), S_OK);
        dllservicesinit(sys, 0);
        ASSERT_EQ(root->QueryInterface(IID_IasKernelModule, reinterpret_cast<void**>(&modules)), S_OK);
    }
    void TearDown() override
    {
        // Interfaces are released before the root exits, and sys outlives the module services that
        // were started with it. Blocks are counted after the last release, when none may remain.
        modules->Release();
        dllservicesexit();
        sys->Release();
        EXPECT_EQ(OSSrvExit(root), S_OK);
        root->Release();
        EXPECT_EQ(contract::OutstandingBlocks(), 0u);
        contract::ShutdownMachine(disk);
    }
    template <class F>
    F Proc(void* module, const char* name)
    {
        void* f = nullptr;
        EXPECT_EQ(modules->GetProcAddress(module, const_cast<char*>(name), &f), S_OK) << name;
        return reinterpret_cast<F>(f);
    }
    std::string disk;
    IasOSSrv* root = nullptr;
    IasSystem* sys = nullptr;
    IasKernelModule* modules = nullptr;
};

TEST_F(Module9xTest, LoadsByNameAndPathRunsAndUnloads)
{
    void *byName = nullptr, *byPath = nullptr;
    char name[] = "basic.dll", path[] = "C:\\WINDOWS\\SYSTEM\\BASIC.DLL", missing[] = "none.dll";
    ASSERT_EQ(modules->LoadModule(name, &byName), S_OK);
    ASSERT_EQ(modules->LoadModule(path, &byPath), S_OK);
    // The bare name and the upper-case full path must resolve to one loaded module. Its count is
    // then 2, so two unloads succeed and the third fails.
    EXPECT_EQ(byName, byPath) << "one module, counted";
    EXPECT_EQ(Proc<IntCall>(byName, "SumTable")(), 100);
    EXPECT_EQ(Proc<IntArgCall>(byName, "UseHeap")(10), 45) << "the locked heap through the module services";
    void* f = nullptr;
    char unknown[] = "NoSuchExport";
    EXPECT_EQ(modules->GetProcAddress(byName, unknown, &f), E_FAIL);
    void* none = nullptr;
    EXPECT_LT(modules->LoadModule(missing, &none), 0);
    EXPECT_EQ(modules->UnloadModule(byPath), S_OK);
    EXPECT_EQ(modules->UnloadModule(byName), S_OK);
    EXPECT_LT(modules->UnloadModule(byName), 0) << "unloaded";
}

}  // namespace
