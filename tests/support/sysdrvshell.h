// The NT shell of a driver the OS services load by class id, made as a
// driver in the test over the booted default machine: its internal load
// handshake sent as the OS services send it, and whether its DOS-device
// link stands.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "drvlinks.h"
#include "hostmem.h"
#include "iasossrv.h"
#include "machine.h"

namespace tvtest {

class SysDriverShell {
public:
    // Boots the default machine and makes the driver from its entry.
    bool Start(PDRIVER_INITIALIZE entry, PCWSTR driverName, PCWSTR serviceKey, std::string* error)
    {
        const char* source = std::getenv("TV_SOURCE_DIR");
        if (source == nullptr) return *error = "TV_SOURCE_DIR is not set", false;
        machine_ = std::make_unique<tvsim::Machine>(std::string(source) + "/machines/default");
        if (!machine_->Boot(error)) return false;
        if (TvIoCreateDriver(driverName, entry, serviceKey, &driver_) != STATUS_SUCCESS ||
            driver_->DeviceObject == nullptr)
            return *error = "the driver did not start", false;
        return true;
    }
    ~SysDriverShell()
    {
        if (driver_ != nullptr) TvIoDeleteDriver(driver_);
    }
    PDEVICE_OBJECT Device() const { return driver_->DeviceObject; }
    // An internal load or unload request; the count it writes back.
    NTSTATUS Internal(ULONG code, ULONG* count)
    {
        return DevIoCtlSynchronize(code, driver_->DeviceObject, nullptr, 0, count, sizeof(*count), TRUE);
    }
    // Whether the DOS-device link leads to a device.
    static bool Linked(PCWSTR link)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, link);
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device))) return false;
        ObDereferenceObject(file);
        return true;
    }

private:
    std::unique_ptr<tvsim::Machine> machine_;
    PDRIVER_OBJECT driver_ = nullptr;
};

// The driver made from its entry, then two loads and their unloads: the
// link stands from the first load to the last unload, which withdraws it;
// an unload at count 0 changes nothing and writes 0.
inline void ExpectLoadCountAndLink(PDRIVER_INITIALIZE entry, PCWSTR driverName, PCWSTR serviceKey, ULONG deviceType,
                                   PCWSTR link)
{
    SysDriverShell shell;
    std::string error;
    ASSERT_TRUE(shell.Start(entry, driverName, serviceKey, &error)) << error;
    ULONG count = 99;
    EXPECT_FALSE(SysDriverShell::Linked(link)) << "linked before any load";
    ASSERT_EQ(shell.Internal(IOCTL_SYSDRV_LOAD(deviceType), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(SysDriverShell::Linked(link));
    ASSERT_EQ(shell.Internal(IOCTL_SYSDRV_LOAD(deviceType), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(shell.Internal(IOCTL_SYSDRV_UNLOAD(deviceType), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(SysDriverShell::Linked(link)) << "one load still stands";
    ASSERT_EQ(shell.Internal(IOCTL_SYSDRV_UNLOAD(deviceType), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(SysDriverShell::Linked(link)) << "the last unload withdraws the link";
    count = 99;
    ASSERT_EQ(shell.Internal(IOCTL_SYSDRV_UNLOAD(deviceType), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u) << "an unload at count 0 writes 0";
    // Loaded again afresh, and linked again.
    ASSERT_EQ(shell.Internal(IOCTL_SYSDRV_LOAD(deviceType), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(SysDriverShell::Linked(link));
    ASSERT_EQ(shell.Internal(IOCTL_SYSDRV_UNLOAD(deviceType), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
}

// The driver's first load with each of its allocations refused in turn:
// it loads and publishes the external interface `published` of the OS
// services, or fails as out of memory with nothing published and no link.
inline void ExpectFirstLoadShortOfMemoryPublishesNothing(PDRIVER_INITIALIZE entry, PCWSTR driverName, PCWSTR serviceKey,
                                                         ULONG deviceType, REFGUID published, PCWSTR link)
{
    SysDriverShell shell;
    std::string error;
    ASSERT_TRUE(shell.Start(entry, driverName, serviceKey, &error)) << error;
    IasOSSrv* os = nullptr;
    ASSERT_EQ(OsSrv_SYS_Connect(&os, {4, 0, 0}), STATUS_SUCCESS);
    auto found = [os, &published] {
        ITvUnknown* object = nullptr;
        if (FAILED(os->QueryExternalInterface(published, &object)) || object == nullptr) return false;
        object->Release();
        return true;
    };
    ULONG refused = 0;
    for (ULONG n = 1; n < 500; ++n) {
        SCOPED_TRACE(::testing::Message() << "allocation " << n);
        ULONG count = 99;
        ASSERT_TRUE(TvHostMemorySimulate(std::to_string(n).c_str()));
        const NTSTATUS status = shell.Internal(IOCTL_SYSDRV_LOAD(deviceType), &count);
        const bool wasRefused = TvHostMemoryLastRefused(nullptr, 0) != 0;
        TvHostMemorySimulate(nullptr);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(count, 1u);
            EXPECT_TRUE(found());
            ASSERT_EQ(shell.Internal(IOCTL_SYSDRV_UNLOAD(deviceType), &count), STATUS_SUCCESS);
        } else {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            ++refused;
        }
        EXPECT_FALSE(found());
        EXPECT_FALSE(SysDriverShell::Linked(link));
        if (!wasRefused) break;
    }
    EXPECT_GT(refused, 0u);
    os->Release();
    OsSrv_SYS_Disconnect();
}

}  // namespace tvtest
