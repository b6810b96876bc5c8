// Object namespace: device names, symbolic links, opening a device by name
// and the lifetime of device and file objects.
#include <gtest/gtest.h>

#include <string>

#include "ntkern.h"

namespace {

// Loads a small driver with one named device and checks how names, links and references lead to
// it. Entry creates the device and points create, cleanup and close at Dispatch, which counts them
// in gLog, so a test can tell what reached the driver. The fixture starts every test with a
// cleared log and a new driver, and afterwards compares the pool block count with the one taken
// before loading. An open resolves the name, sends a create and at once a cleanup; the close comes
// when the last reference to the file object is dropped.
struct DeviceLog {
    int Creates = 0, Cleanups = 0, Closes = 0;
    std::u16string FileName;  // of the last create
};
DeviceLog gLog;

NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT, PIRP Irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    switch (sp->MajorFunction) {
    case IRP_MJ_CREATE:
        ++gLog.Creates;
        // Length counts bytes, so it is divided to get characters: \Wave is 10 bytes, 5
        // characters. A null Buffer is replaced by an empty literal, as assign needs a valid
        // pointer.
        gLog.FileName.assign(sp->FileObject->FileName.Buffer ? sp->FileObject->FileName.Buffer : u"",
                             sp->FileObject->FileName.Length / sizeof(WCHAR));
        break;
    case IRP_MJ_CLEANUP:
        ++gLog.Cleanups;
        break;
    case IRP_MJ_CLOSE:
        ++gLog.Closes;
        break;
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Returns the constant rather than reading it from the Irp, which may be gone once it has been
    // completed.
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI Entry(PDRIVER_OBJECT Driver, PUNICODE_STRING)
{
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) Driver->MajorFunction[major] = Dispatch;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\ObTest");
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(Driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    // An open fails with STATUS_NO_SUCH_DEVICE while this flag is set, so the tests could not
    // reach the device without this.
    if (NT_SUCCESS(status)) device->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

NTSTATUS Link(const char16_t* link, const char16_t* target)
{
    UNICODE_STRING l, t;
    RtlInitUnicodeString(&l, link);
    RtlInitUnicodeString(&t, target);
    return IoCreateSymbolicLink(&l, &t);
}

NTSTATUS Unlink(const char16_t* link)
{
    UNICODE_STRING l;
    RtlInitUnicodeString(&l, link);
    return IoDeleteSymbolicLink(&l);
}

// On success the caller holds a reference to the file object and must drop it with
// ObDereferenceObject. The device pointer carries none of its own.
NTSTATUS Open(const char16_t* name, PFILE_OBJECT* file, PDEVICE_OBJECT* device)
{
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    return IoGetDeviceObjectPointer(&n, FILE_ALL_ACCESS, file, device);
}

class ObTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gLog = DeviceLog();
        // Taken before the driver is loaded, so the comparison in TearDown also covers the driver,
        // its devices, links and file objects.
        blocks_ = TvPoolTotalBlocks();
        ASSERT_EQ(TvIoCreateDriver(u"\\Driver\\ObTest", Entry, u"", &driver_), STATUS_SUCCESS);
        device_ = driver_->DeviceObject;
    }
    void TearDown() override
    {
        // Most tests do not create both links, so the status is ignored. They must go before the
        // blocks are counted.
        Unlink(u"\\DosDevices\\OBTEST");
        Unlink(u"\\??\\OBTEST2");
        // driver_ is null if loading failed. Tests leave additional devices on the driver, and the
        // count below matches only if they go with it.
        if (driver_) TvIoDeleteDriver(driver_);
        EXPECT_EQ(TvPoolTotalBlocks(), blocks_);
    }
    ULONG blocks_ = 0;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

TEST_F(ObTest, NamesResolveThroughLinksWithoutRegardToCase)
{
    ASSERT_EQ(Link(u"\\DosDevices\\OBTEST", u"\\Device\\ObTest"), STATUS_SUCCESS);
    ASSERT_EQ(Link(u"\\??\\OBTEST2", u"\\DosDevices\\ObTest"), STATUS_SUCCESS);  // a link to a link
    struct Case {
        const char16_t* Name;
        NTSTATUS Status;
        const char16_t* FileName;  // what the driver's create sees
    } cases[] = {
        {u"\\Device\\ObTest", STATUS_SUCCESS, u""},
        {u"\\DEVICE\\OBTEST", STATUS_SUCCESS, u""},
        {u"\\??\\OBTEST", STATUS_SUCCESS, u""},
        {u"\\DosDevices\\obtest", STATUS_SUCCESS, u""},
        {u"\\??\\obtest\\Wave", STATUS_SUCCESS, u"\\Wave"},
        {u"\\??\\OBTEST2\\a\\b", STATUS_SUCCESS, u"\\a\\b"},
        {u"\\??\\OBTES", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        {u"\\Device\\ObTestX", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        {u"ObTest", STATUS_OBJECT_NAME_INVALID, nullptr},
    };
    for (const auto& c : cases) {
        // Narrows the name one character at a time, which works because the names are plain ASCII.
        SCOPED_TRACE(std::string(c.Name, c.Name + std::char_traits<char16_t>::length(c.Name)));
        // The log keeps counting across the cases, so each one is measured against a copy taken
        // before its open.
        DeviceLog before = gLog;
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        ASSERT_EQ(Open(c.Name, &file, &device), c.Status);
        if (!NT_SUCCESS(c.Status)) {
            EXPECT_EQ(gLog.Creates, before.Creates);
            continue;
        }
        EXPECT_EQ(device, device_);
        EXPECT_EQ(file->DeviceObject, device_);
        EXPECT_EQ(gLog.FileName, c.FileName);
        EXPECT_EQ(gLog.Creates, before.Creates + 1);
        EXPECT_EQ(gLog.Cleanups, before.Cleanups + 1) << "the handle is closed at once";
        EXPECT_EQ(gLog.Closes, before.Closes);
        ObDereferenceObject(file);
        EXPECT_EQ(gLog.Closes, before.Closes + 1) << "the last reference sends the close";
    }
}

TEST_F(ObTest, LinksCollideAndDelete)
{
    EXPECT_EQ(Link(u"\\DosDevices\\OBTEST", u"\\Device\\ObTest"), STATUS_SUCCESS);
    EXPECT_EQ(Link(u"\\??\\obtest", u"\\Device\\Other"), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(Link(u"\\Device\\ObTest", u"\\Device\\Other"), STATUS_OBJECT_NAME_COLLISION) << "a device's name";
    EXPECT_EQ(Unlink(u"\\Device\\ObTest"), STATUS_OBJECT_NAME_NOT_FOUND) << "not a link";
    EXPECT_EQ(Unlink(u"\\??\\OBTEST"), STATUS_SUCCESS);
    EXPECT_EQ(Unlink(u"\\??\\OBTEST"), STATUS_OBJECT_NAME_NOT_FOUND);
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    EXPECT_EQ(Open(u"\\??\\OBTEST", &file, &device), STATUS_OBJECT_NAME_NOT_FOUND);
    // A link may name what does not exist; following it fails.
    EXPECT_EQ(Link(u"\\??\\OBTEST", u"\\Device\\Nothing"), STATUS_SUCCESS);
    EXPECT_EQ(Open(u"\\??\\OBTEST", &file, &device), STATUS_OBJECT_NAME_NOT_FOUND);
    // A cycle of links ends.
    EXPECT_EQ(Link(u"\\??\\OBTEST2", u"\\??\\OBTEST2"), STATUS_SUCCESS);
    // The link names itself, so the lookup has to give up rather than follow it forever.
    EXPECT_EQ(Open(u"\\??\\OBTEST2", &file, &device), STATUS_OBJECT_NAME_NOT_FOUND);
}

// A deleted device loses its name at once but lives while a file object
// holds it; the file's close still reaches the driver.
TEST_F(ObTest, DeletedDeviceLivesWhileReferenced)
{
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    ASSERT_EQ(Open(u"\\Device\\ObTest", &file, &device), STATUS_SUCCESS);
    // file still holds the device, so the object stays until the dereference below; device_ must
    // not be used after that.
    IoDeleteDevice(device_);
    EXPECT_EQ(driver_->DeviceObject, nullptr);
    PFILE_OBJECT second;
    EXPECT_EQ(Open(u"\\Device\\ObTest", &second, &device), STATUS_OBJECT_NAME_NOT_FOUND);
    // Deleting the device sends no close by itself; that waits for the file's last reference.
    EXPECT_EQ(gLog.Closes, 0);
    ObDereferenceObject(file);
    EXPECT_EQ(gLog.Closes, 1);
    // The name is free again.
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\ObTest");
    PDEVICE_OBJECT again;
    EXPECT_EQ(IoCreateDevice(driver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &again), STATUS_SUCCESS);
    PDEVICE_OBJECT clash;
    EXPECT_EQ(IoCreateDevice(driver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &clash), STATUS_OBJECT_NAME_COLLISION);
    // clash was never initialized, so null here shows that the failed create wrote to it.
    EXPECT_EQ(clash, nullptr);
}

TEST_F(ObTest, ObjectNamesCanBeQueried)
{
    // 128 bytes, aligned for the structure, with room for the header and the 30 bytes of the name
    // and its terminator.
    ULONG buffer[32];
    auto* info = reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer);
    ULONG needed = 0;
    const std::u16string name = u"\\Device\\ObTest";
    ULONG full = sizeof(OBJECT_NAME_INFORMATION) + (name.size() + 1) * sizeof(WCHAR);
    // There is room for the header but not the name: the call fails, yet reports the full size so
    // that a caller can retry with enough.
    EXPECT_EQ(ObQueryNameString(device_, info, sizeof(OBJECT_NAME_INFORMATION), &needed), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(needed, full);
    ASSERT_EQ(ObQueryNameString(device_, info, sizeof(buffer), &needed), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(info->Name.Buffer, info->Name.Length / sizeof(WCHAR)), name);
    PDEVICE_OBJECT unnamed;
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &unnamed), STATUS_SUCCESS);
    ASSERT_EQ(ObQueryNameString(unnamed, info, sizeof(buffer), &needed), STATUS_SUCCESS);
    // A device without a name is no error: the name is empty and only the header is needed, with
    // no terminator counted.
    EXPECT_EQ(info->Name.Length, 0);
    EXPECT_EQ(needed, sizeof(OBJECT_NAME_INFORMATION));
}

// A device still initializing cannot be opened.
TEST_F(ObTest, InitializingDeviceCannotBeOpened)
{
    // Entry had cleared the flag; setting it again puts the finished device back into the
    // initializing state. The open must fail before a create reaches the driver.
    device_->Flags |= DO_DEVICE_INITIALIZING;
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    EXPECT_EQ(Open(u"\\Device\\ObTest", &file, &device), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(gLog.Creates, 0);
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
}

}  // namespace
