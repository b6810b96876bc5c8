// The adapter's entry on the booted default machine when a step after the
// driver core's start fails: the core is stopped again, so that none of
// its class servers or aggregated objects (which point into the failed
// image) stays with the OS services, and a later entry starts it afresh;
// the failed entry, and a load and unload, leave the OS services' root with
// the references it had, so that it goes at its last disconnect.
// The port-class library's initialisation is wrapped at link time
// (--wrap) so that the test can make it fail. Then the locked-heap free
// the wave miniports call: what its callers see of a free the OS services
// refuse.
#include "adapter.h"
#include "drivercore.h"
#include "drvlinks.h"
#include "machine.h"
#include "pcdriver.h"
#include "tvids.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "keirql.h"

namespace {

NTSTATUS g_initFailure = STATUS_SUCCESS;  // what the wrapped initialisation answers instead

NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) { return AdapterDriverEntry(driver, path); }

}  // namespace

// The linker sends the adapter's call here (the C++ name, as --wrap sees it).
NTSTATUS RealPcInitializeAdapterDriver(PDRIVER_OBJECT, PUNICODE_STRING, PDRIVER_ADD_DEVICE) __asm__(
    "__real__Z25PcInitializeAdapterDriverP14_DRIVER_OBJECTP15_UNICODE_STRINGPU7stdcallFlS0_P14_DEVICE_OBJECTE");
NTSTATUS WrapPcInitializeAdapterDriver(PDRIVER_OBJECT, PUNICODE_STRING, PDRIVER_ADD_DEVICE) __asm__(
    "__wrap__Z25PcInitializeAdapterDriverP14_DRIVER_OBJECTP15_UNICODE_STRINGPU7stdcallFlS0_P14_DEVICE_OBJECTE");
NTSTATUS WrapPcInitializeAdapterDriver(PDRIVER_OBJECT driver, PUNICODE_STRING path, PDRIVER_ADD_DEVICE add)
{
    if (!NT_SUCCESS(g_initFailure)) return g_initFailure;
    return RealPcInitializeAdapterDriver(driver, path, add);
}

namespace {

// The driver core is started exactly when the OS services answer its
// aggregated adapter manager. The answer is an aggregated object's
// interface: its Release gives the OS services' reference back (slot 2 of
// the aggregatable head is the object's own, non-delegating count).
bool CoreAnswers(IasOSSrv* os)
{
    IAdapterMgr* manager = nullptr;
    const bool aggregated =
        SUCCEEDED(os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager))) && manager != nullptr;
    if (aggregated) manager->Release();
    return aggregated;
}

// The references the OS services' root holds now. A root that keeps one
// past its last disconnect is never destroyed, and the next machine's OS
// services start without their system layer.
ULONG RootReferences(IasOSSrv* os)
{
    const ULONG held = os->AddRef();
    os->Release();
    return held - 1;
}

// Every free the system layer refuses reaches the caller as one NTSTATUS
// failure, STATUS_UNSUCCESSFUL, not as the layer's own HRESULT (E_POINTER,
// the wrong-level code); before the entry and after the unload there is no
// layer to ask.
TEST(AdapterEntry, ARefusedLockedHeapFreeIsUnsuccessful)
{
    tvsim::Machine machine(std::string(std::getenv("TV_SOURCE_DIR")) + "/machines/default");
    std::string error;
    ASSERT_TRUE(machine.Boot(&error)) << error;
    EXPECT_EQ(LockedHeapFree(nullptr), STATUS_UNSUCCESSFUL) << "before the entry";

    const PCWSTR path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVAUDNT";
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(TvIoCreateDriver(u"\\Driver\\TVAUDNT3", Entry, path, &driver), STATUS_SUCCESS);
    void* block = LockedHeapAllocate(64);
    ASSERT_NE(block, nullptr);
    struct Case {
        const char* name;
        void* block;
        KIRQL level;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"no block: the layer answers E_POINTER", nullptr, PASSIVE_LEVEL, STATUS_UNSUCCESSFUL},
        {"above dispatch level: the layer refuses the level", block, PROFILE_LEVEL, STATUS_UNSUCCESSFUL},
        {"a live block at passive level", block, PASSIVE_LEVEL, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KIRQL old = PASSIVE_LEVEL;
        if (c.level != PASSIVE_LEVEL) KeRaiseIrql(c.level, &old);
        const NTSTATUS status = LockedHeapFree(c.block);
        if (c.level != PASSIVE_LEVEL) KeLowerIrql(old);
        EXPECT_EQ(status, c.expected);
    }

    DriverUnload(driver);
    TvIoDeleteDriver(driver);
    EXPECT_EQ(LockedHeapFree(nullptr), STATUS_UNSUCCESSFUL) << "after the unload";
    machine.Shutdown();
}

TEST(AdapterEntry, AFailureAfterTheCoreStartedStopsTheCore)
{
    tvsim::Machine machine(std::string(std::getenv("TV_SOURCE_DIR")) + "/machines/default");
    std::string error;
    ASSERT_TRUE(machine.Boot(&error)) << error;
    IasOSSrv* os = nullptr;
    ASSERT_EQ(OsSrv_SYS_Connect(&os, {4, 0, 0}), STATUS_SUCCESS);
    ASSERT_FALSE(CoreAnswers(os));
    const ULONG references = RootReferences(os);

    const PCWSTR path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVAUDNT";
    PDRIVER_OBJECT driver = nullptr;
    g_initFailure = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(TvIoCreateDriver(u"\\Driver\\TVAUDNT", Entry, path, &driver), STATUS_INSUFFICIENT_RESOURCES)
        << "the failing step's status";
    EXPECT_EQ(driver, nullptr);
    EXPECT_FALSE(CoreAnswers(os)) << "the core went with the failed entry";
    ITvUnknown* server = nullptr;
    EXPECT_TRUE(FAILED(os->TvCreateInstance(CLSID_PortDevice, nullptr, 1, IID_ITvUnknown,
                                            reinterpret_cast<void**>(&server))))
        << "the installers' class server is withdrawn";
    EXPECT_EQ(RootReferences(os), references) << "the failed entry gave back every reference";

    // A later entry starts the core again.
    g_initFailure = STATUS_SUCCESS;
    ASSERT_EQ(TvIoCreateDriver(u"\\Driver\\TVAUDNT2", Entry, path, &driver), STATUS_SUCCESS);
    EXPECT_TRUE(CoreAnswers(os));
    EXPECT_TRUE(CoreAnswers(os));
    DriverUnload(driver);
    EXPECT_FALSE(CoreAnswers(os));
    TvIoDeleteDriver(driver);
    EXPECT_EQ(RootReferences(os), references) << "the load and unload gave back every reference";

    os->Release();
    OsSrv_SYS_Disconnect();
    machine.Shutdown();
}

}  // namespace
