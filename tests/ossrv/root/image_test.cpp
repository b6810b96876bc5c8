// End to end on the default machine: a client driver's links load the
// tvossnt image by its service key (the device is missing at first), check
// its version, obtain the root interface, use it and disconnect.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "drvlinks.h"
#include "ipoolallocator.h"
#include "machine.h"

namespace {

// Takes one client through its whole life on a booted machine: load on demand, version check,
// shared root object, published interfaces, counted disconnects, a failed start and the allocator
// switch. The stages share one test and build on each other, because the device stays present
// after the first connect and a later stage opens it directly. Pool block counts taken by tag
// before a stage are compared with those after the disconnect, so an object left behind shows up
// as a difference.
TV_DEFINE_GUID(CLSID_Published, 0x5EEDF00D, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0B);

TEST(OssrvImage, LoadedByServiceKeyOnFirstConnect)
{
    const char* source = std::getenv("TV_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    tvsim::Machine machine(std::string(source) + "/machines/default");
    std::string error;
    ASSERT_TRUE(machine.Boot(&error)) << error;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, OSSRV_DEVICE_NAME);
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    ASSERT_FALSE(NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device)))
        << "the OS services are loaded on demand, not at boot";

    IasOSSrv* os = nullptr;
    ASSERT_EQ(OsSrv_SYS_Connect(&os, {4, 0, 0}), STATUS_SUCCESS);
    ASSERT_NE(os, nullptr);
    IasOSSrv* first = os;
    // Asking for build 1 when the driver answers build 0 is enough to be refused. The out pointer
    // still holds the root from the first connect, so finding it null shows that a failed connect
    // clears it.
    EXPECT_EQ(OsSrv_SYS_Connect(&os, {4, 0, 1}), STATUS_UNSUCCESSFUL) << "a newer version is required";
    EXPECT_EQ(os, nullptr);
    ASSERT_EQ(OsSrv_SYS_Connect(&os, {4, 0, 0}), STATUS_SUCCESS) << "the image is loaded once; the device answers";
    EXPECT_EQ(os, first) << "one root object for every client";
    // Each successful connect hands out its own reference. Both variables hold the same pointer,
    // so this drops one of two references and os stays usable below.
    first->Release();

    ASSERT_EQ(os->RegisterExternalInterface(CLSID_Published, os), S_OK);
    ITvUnknown* found = nullptr;
    ASSERT_EQ(os->QueryExternalInterface(CLSID_Published, &found), S_OK);
    EXPECT_EQ(found, os);
    found->Release();
    ASSERT_EQ(os->UnregisterExternalInterface(CLSID_Published), S_OK);
    void* system = nullptr;
    ASSERT_EQ(os->QueryInterface(IID_IasSystem2, &system), S_OK);
    static_cast<ITvAggregatable*>(system)->Release();

    os->Release();
    // Two connects succeeded, so two disconnects are owed. The refused one in between added
    // nothing to undo.
    EXPECT_EQ(OsSrv_SYS_Disconnect(), STATUS_SUCCESS);
    EXPECT_EQ(OsSrv_SYS_Disconnect(), STATUS_SUCCESS);
    EXPECT_EQ(OsSrv_SYS_Disconnect(), STATUS_SUCCESS) << "nothing left to disconnect";

    // A first connect that cannot start the OS services (the platform layer
    // is not created above PASSIVE_LEVEL) fails and leaves nothing behind.
    const ULONG objectTag = 'P' | 'c' << 8 | 'N' << 16 | 'w' << 24;
    // The baseline is taken while no client is connected, so it can be compared again after the
    // failure and after the last disconnect.
    ULONG objects = TvPoolOutstandingBlocks(objectTag);
    // The device is opened before the level is raised, because IoGetDeviceObjectPointer must run
    // at PASSIVE_LEVEL. The file reference keeps the device pointer valid until it is dropped
    // further down.
    ASSERT_TRUE(NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device)));
    ULONG count = 99;
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    NTSTATUS status =
        DevIoCtlSynchronize(IOCTL_SYSDRV_LOAD(OSSRV_DEVICE_TYPE), device, nullptr, 0, &count, sizeof(count), TRUE);
    KeLowerIrql(old);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count, 99u) << "no count is written on failure";
    EXPECT_EQ(TvPoolOutstandingBlocks(objectTag), objects) << "the failed root object was freed";
    // Starting from 1 proves that the request really wrote the null.
    IasOSSrv* none = reinterpret_cast<IasOSSrv*>(1);
    ASSERT_EQ(DevIoCtlSynchronize(IOCTL_SYSDRV_GET_INTERFACE(OSSRV_DEVICE_TYPE), device, nullptr, 0, &none,
                                  sizeof(none), TRUE),
              STATUS_SUCCESS);
    EXPECT_EQ(none, nullptr) << "still idle";
    ObDereferenceObject(file);
    ASSERT_EQ(OsSrv_SYS_Connect(&os, {4, 0, 0}), STATUS_SUCCESS) << "a later connect starts them";
    os->Release();
    EXPECT_EQ(OsSrv_SYS_Disconnect(), STATUS_SUCCESS);
    EXPECT_EQ(TvPoolOutstandingBlocks(objectTag), objects);

    // With the fast pool allocator switched on, the driver's objects come
    // from it while connected, and everything is given back at the end.
    const ULONG allocatorTag = 'P' | 'c' << 8 | 'C' << 16 | 'r' << 24;
    ULONG allocators = TvPoolOutstandingBlocks(allocatorTag);
    // The switch is loaded while no client is connected, so that the next connect starts a
    // platform layer that sees it.
    std::string fast =
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVOSSNT]\n"
        "\"UseFastPoolAllocator\"=dword:00000001\n";
    ASSERT_EQ(TvRegLoadText(fast.data(), fast.size(), &error), STATUS_SUCCESS) << error;
    ASSERT_EQ(OsSrv_SYS_Connect(&os, {4, 0, 0}), STATUS_SUCCESS);
    void* allocator = nullptr;
    ASSERT_EQ(os->QueryInterface(IID_INonPagedPoolAllocator, &allocator), S_OK);
    void* block = static_cast<IPoolAllocator*>(allocator)->AllocatePool(40);
    EXPECT_NE(block, nullptr);
    // The block goes back to the allocator before the allocator's reference is dropped, and both
    // happen before the disconnect, so the two tag counts can return to their baselines.
    static_cast<IPoolAllocator*>(allocator)->FreePool(block);
    static_cast<IPoolAllocator*>(allocator)->Release();
    ASSERT_EQ(os->RegisterExternalInterface(CLSID_Published, os), S_OK);
    ASSERT_EQ(os->UnregisterExternalInterface(CLSID_Published), S_OK);
    os->Release();
    EXPECT_EQ(OsSrv_SYS_Disconnect(), STATUS_SUCCESS);
    EXPECT_EQ(TvPoolOutstandingBlocks(objectTag), objects);
    EXPECT_EQ(TvPoolOutstandingBlocks(allocatorTag), allocators);
    machine.Shutdown();
}

}  // namespace
