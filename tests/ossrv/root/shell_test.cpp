// The OS-services driver shell and the client links, in one process: the
// shell runs as a driver created in the test, a second test driver answers
// the handshake with a chosen version.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "drvlinks.h"
#include "iassystem.h"
#include "ossrvdrv.h"
#include "tvnew.h"

namespace {

// Exercises the driver shell through two routes: the client links, which connect, check the
// version and disconnect, and raw requests sent straight to the device so that the client count
// can be read. The fixture creates the driver before a test and deletes it afterwards, so counts
// start from zero. A second driver, defined by the Target functions, stands at the other end of
// the handshake; its two globals set the version it answers and record the loads it received.
// References to the root are released before the disconnect that ends the last connection, since
// that disconnect destroys the object.
TV_DEFINE_GUID(CLSID_Widget, 0xA1B2C3D4, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A);

// The handshake target of the version tests.
const ULONG TARGET_TYPE = 0x7777;
// The version rule test sets this before each handshake, and the control handler copies it into
// the caller's buffer.
_INTERNAL_VERSION_INFO g_targetVersion;
// Loads minus unloads seen by the target: 1 while connected, and 0 after an unload or when the
// handshake was refused before a load was sent.
LONG g_targetLoads = 0;

// Completes create, cleanup and close with success. Without it the target could not be opened,
// because IoGetDeviceObjectPointer sends a create request and dropping the file object later sends
// the other two.
NTSTATUS NTAPI TargetDefault(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Plays the driver's side of the handshake. It reads the control code and does its work before
// completing the request, because the request may be gone once IoCompleteRequest returns; for the
// same reason it returns a constant instead of reading the status back. Codes it does not know
// also succeed.
NTSTATUS NTAPI TargetControl(PDEVICE_OBJECT, PIRP irp)
{
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_SYSDRV_GET_VERSION(TARGET_TYPE))
        *static_cast<_INTERNAL_VERSION_INFO*>(irp->UserBuffer) = g_targetVersion;
    if (code == IOCTL_SYSDRV_LOAD(TARGET_TYPE)) ++g_targetLoads;
    if (code == IOCTL_SYSDRV_UNLOAD(TARGET_TYPE)) --g_targetLoads;
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI TargetEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = TargetDefault;
    driver->MajorFunction[IRP_MJ_CLOSE] = TargetDefault;
    driver->MajorFunction[IRP_MJ_CLEANUP] = TargetDefault;
    // The handshake arrives as internal device control, so a handler under the ordinary
    // device-control entry would not see it.
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = TargetControl;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\TVTARGET");
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    // Opens of a device are refused while this flag is set, so it has to be cleared before the
    // links can reach the target.
    if (NT_SUCCESS(status)) device->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

// On success the caller owns a reference to the file object, not to the device. The device pointer
// may be used until ObDereferenceObject is called on the file.
NTSTATUS OpenOssrv(PFILE_OBJECT* file, PDEVICE_OBJECT* device)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, OSSRV_DEVICE_NAME);
    return IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, file, device);
}

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Running the real entry point under the real service key makes the device exist before
        // the test body starts, so the links find it by name.
        ASSERT_EQ(TvIoCreateDriver(u"\\Driver\\TVOSSNT", DriverEntry, OSSRV_SERVICE_KEY, &driver), STATUS_SUCCESS);
    }
    void TearDown() override { TvIoDeleteDriver(driver); }

    // Sends one of the four requests straight to the device.
    NTSTATUS Send(ULONG offset, void* out, ULONG length)
    {
        PFILE_OBJECT file;
        PDEVICE_OBJECT device;
        NTSTATUS status = OpenOssrv(&file, &device);
        if (!NT_SUCCESS(status)) return status;
        // The request code is the device type in the upper 16 bits plus an offset: 4 reads the
        // version, 8 connects, 0xC disconnects and 0x44 fetches the root. The file is released
        // after the call, since the device pointer depends on it.
        status = DevIoCtlSynchronize((OSSRV_DEVICE_TYPE << 16) + offset, device, nullptr, 0, out, length, TRUE);
        ObDereferenceObject(file);
        return status;
    }
    PDRIVER_OBJECT driver = nullptr;
};

// Fails with a distinctive code, so seeing E_ACCESSDENIED come out of TvCreateInstance proves that
// the registered entry was called and its result passed through.
HRESULT STDMETHODCALLTYPE WidgetEntry(REFCLSID, ULONG, ULONG*, REFIID, ITvUnknown*, void**) { return E_ACCESSDENIED; }

TEST_F(ShellTest, ConnectUseAndDisconnect)
{
    IasOSSrv* os = nullptr;
    ASSERT_EQ(OsSrv_SYS_Connect(&os, {4, 0, 0}), STATUS_SUCCESS);
    ASSERT_NE(os, nullptr);

    // The platform layer is aggregated and answered through the root.
    IasSystem* system = nullptr;
    ASSERT_EQ(os->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&system)), S_OK);
    void* block = system->LockedHeapAllocate(100);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(system->LockedHeapFree(block), S_OK);
    system->Release();
    void* facet = nullptr;
    ASSERT_EQ(os->QueryInterface(IID_IasRifx, &facet), S_OK);
    static_cast<ITvAggregatable*>(facet)->Release();

    // Class servers and published interfaces.
    ASSERT_EQ(os->RegisterServer(CLSID_Widget, &WidgetEntry), S_OK);
    void* out = nullptr;
    EXPECT_EQ(os->TvCreateInstance(CLSID_Widget, nullptr, 1, IID_ITvUnknown, &out), E_ACCESSDENIED);
    ASSERT_EQ(os->TvCreateInstance(CLSID_TvOSSrv, nullptr, 1, IID_IasOSSrv, &out), S_OK);
    EXPECT_EQ(out, os);
    // Creating the root's own class returned the existing object with one more reference. This
    // gives that one back and leaves the connect's reference in place.
    os->Release();
    ASSERT_EQ(os->RegisterExternalInterface(CLSID_Widget, os), S_OK);
    ITvUnknown* published = nullptr;
    ASSERT_EQ(os->QueryExternalInterface(CLSID_Widget, &published), S_OK);
    EXPECT_EQ(published, os);
    published->Release();
    ASSERT_EQ(os->UnregisterExternalInterface(CLSID_Widget), S_OK);
    ASSERT_EQ(os->UnregisterServer(CLSID_Widget), S_OK);

    os->Release();
    ASSERT_EQ(OsSrv_SYS_Disconnect(), STATUS_SUCCESS);
    EXPECT_EQ(OsSrv_SYS_Disconnect(), STATUS_SUCCESS) << "a second disconnect sends nothing";
    void* root = reinterpret_cast<void*>(1);
    // Asks the device directly whether a root is left. The request succeeds even when idle and
    // writes null, so the starting value of 1 shows that the buffer was filled.
    ASSERT_EQ(Send(0x44, &root, sizeof(root)), STATUS_SUCCESS);
    EXPECT_EQ(root, nullptr) << "the last disconnect destroyed the root object";
    EXPECT_EQ(TvPoolOutstandingBlocks(TV_POOL_TAG('P', 'c', 'N', 'w')), 0u);
}

// Four threads add, look up and remove entries 300 times each in the same two registries. Each
// thread uses its own key, so a failure points to damage in the shared bookkeeping and not to two
// threads fighting over one entry.
TEST_F(ShellTest, RegistriesAreSafeFromSeveralThreads)
{
    IasOSSrv* os = nullptr;
    ASSERT_EQ(OsSrv_SYS_Connect(&os, {4, 0, 0}), STATUS_SUCCESS);
    std::vector<std::thread> threads;
    // One slot per thread means that no two threads write the same element. The slots are checked
    // after the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([os, t, &failures] {
            GUID mine = CLSID_Widget;
            // Data2 becomes 0x100 to 0x103, which keeps the keys apart from each other and from
            // CLSID_Widget, whose Data2 is 2.
            mine.Data2 = USHORT(0x100 + t);
            for (int i = 0; i < 300; ++i) {
                ITvUnknown* found = nullptr;
                failures[t] += os->RegisterExternalInterface(mine, os) != S_OK;
                failures[t] += os->RegisterServer(mine, &WidgetEntry) != S_OK;
                // Adds one failure if the lookup fails or if it returns a different object; the
                // comparison and the or are evaluated before the addition.
                failures[t] += os->QueryExternalInterface(mine, &found) != S_OK || found != os;
                if (found != nullptr) found->Release();
                failures[t] += os->UnregisterServer(mine) != S_OK;
                failures[t] += os->UnregisterExternalInterface(mine) != S_OK;
            }
        });
    for (auto& t : threads) t.join();
    for (int f : failures) EXPECT_EQ(f, 0);
    ITvUnknown* found = nullptr;
    // The unmodified key was never registered here, so the lookup must fail after the threads have
    // finished.
    EXPECT_EQ(os->QueryExternalInterface(CLSID_Widget, &found), E_FAIL);
    os->Release();
    EXPECT_EQ(OsSrv_SYS_Disconnect(), STATUS_SUCCESS);
}

TEST_F(ShellTest, ClientCountAndVersion)
{
    _INTERNAL_VERSION_INFO version = {};
    ASSERT_EQ(Send(4, &version, sizeof(version)), STATUS_SUCCESS);
    EXPECT_EQ(version.MajorVersion, 4u);
    EXPECT_EQ(version.MinorVersion, 0u);
    EXPECT_EQ(version.BuildNumber, 0u);
    // The value 99 cannot be mistaken for an answer, so reading 0 shows that an idle disconnect
    // reports a count and does not go below zero.
    ULONG count = 99;
    ASSERT_EQ(Send(0xC, &count, sizeof(count)), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u) << "a disconnect while idle";

    for (ULONG i = 1; i <= 3; ++i) {
        ASSERT_EQ(Send(8, &count, sizeof(count)), STATUS_SUCCESS);
        EXPECT_EQ(count, i);
    }
    IasOSSrv* first = nullptr;
    ASSERT_EQ(Send(0x44, &first, sizeof(first)), STATUS_SUCCESS);
    ASSERT_NE(first, nullptr);
    // The fetched reference is returned at once. The object lives on because three clients are
    // connected, and the pointer is kept for the comparison below.
    first->Release();
    // Starting from three clients, two disconnects leave 2 and then 1, so the root must still be
    // there for the next fetch.
    for (ULONG left : {2u, 1u}) {
        ASSERT_EQ(Send(0xC, &count, sizeof(count)), STATUS_SUCCESS);
        EXPECT_EQ(count, left);
    }
    IasOSSrv* still = nullptr;
    ASSERT_EQ(Send(0x44, &still, sizeof(still)), STATUS_SUCCESS);
    EXPECT_EQ(still, first) << "the same root while a client remains";
    still->Release();
    ASSERT_EQ(Send(0xC, &count, sizeof(count)), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);

    // Short output buffers are never written.
    ULONG small[2] = {7, 7};
    EXPECT_EQ(Send(4, small, sizeof(small)), STATUS_SUCCESS) << "completes with the status it came with";
    EXPECT_EQ(small[0], 7u);
}

TEST_F(ShellTest, OtherRequestsCompleteWithoutData)
{
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    ASSERT_EQ(OpenOssrv(&file, &device), STATUS_SUCCESS);
    for (ULONG major : {IRP_MJ_READ, IRP_MJ_WRITE}) {
        char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        LARGE_INTEGER offset = {};
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io = {};
        // A start value of 77 makes the zero below meaningful: completion must have overwritten
        // it.
        io.Information = 77;
        PIRP irp = IoBuildSynchronousFsdRequest(major, device, data, sizeof(data), &offset, &event, &io);
        ASSERT_NE(irp, nullptr);
        // The I/O manager frees this kind of request on completion, so it is not touched after the
        // call. The returned status is already final, so the event needs no wait.
        EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS) << major;
        EXPECT_EQ(io.Information, 0u) << major;
    }
    // Device-control requests (user mode's, and unknown internal codes)
    // complete with the status they came with.
    for (BOOLEAN internal : {FALSE, TRUE}) {
        ULONG word = 5;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io = {};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SYSDRV_GET_VERSION(OSSRV_DEVICE_TYPE) + (internal ? 0x10 : 0),
                                                 device, nullptr, 0, &word, sizeof(word), internal, &event, &io);
        ASSERT_NE(irp, nullptr);
        // Set before the call so that the driver's habit of completing with the status already in
        // the request becomes visible.
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_PARAMETER) << int(internal);
        EXPECT_EQ(word, 5u);
    }
    ObDereferenceObject(file);
}

// Sends load and fetch as raw requests from four threads at once, so that several first connects
// can race to create the root. Equal pointers show that one creation won.
TEST_F(ShellTest, ConcurrentFirstConnectsMakeOneRoot)
{
    std::vector<IasOSSrv*> roots(4, nullptr);
    std::vector<std::thread> threads;
    for (auto& r : roots)
        threads.emplace_back([&r] {
            ULONG count = 0;
            PFILE_OBJECT file;
            PDEVICE_OBJECT device;
            if (!NT_SUCCESS(OpenOssrv(&file, &device))) return;
            // The count is not checked here, because the order in which the threads arrive is not
            // fixed.
            DevIoCtlSynchronize(IOCTL_SYSDRV_LOAD(OSSRV_DEVICE_TYPE), device, nullptr, 0, &count, 4, TRUE);
            DevIoCtlSynchronize(IOCTL_SYSDRV_GET_INTERFACE(OSSRV_DEVICE_TYPE), device, nullptr, 0, &r, 4, TRUE);
            ObDereferenceObject(file);
        });
    for (auto& t : threads) t.join();
    for (IasOSSrv* r : roots) {
        EXPECT_EQ(r, roots[0]);
        // Each fetch took its own reference, so each thread's result is released separately. Later
        // comparisons use the pointer value alone.
        if (r != nullptr) r->Release();
    }
    ULONG count = 0;
    // Four disconnects match the four loads. The variable keeps the last answer, so 0 means that
    // the final client has gone.
    for (int i = 0; i < 4; ++i) Send(0xC, &count, sizeof(count));
    EXPECT_EQ(count, 0u);
}

TEST(DriverLinks, VersionRule)
{
    PDRIVER_OBJECT target;
    ASSERT_EQ(TvIoCreateDriver(u"\\Driver\\TVTARGET", TargetEntry, u"\\Registry\\Machine\\X", &target), STATUS_SUCCESS);
    struct {
        _INTERNAL_VERSION_INFO required, answer;
        bool connects;
    } const cases[] = {
        {{4, 0, 0}, {4, 0, 0}, true}, {{4, 0, 0}, {3, 99, 99}, false}, {{4, 1, 0}, {4, 0, 9}, false},
        {{4, 1, 0}, {5, 0, 0}, true}, {{4, 1, 2}, {4, 1, 1}, false},   {{4, 1, 2}, {4, 2, 0}, true},
    };
    for (const auto& c : cases) {
        g_targetVersion = c.answer;
        g_targetLoads = 0;
        NTSTATUS status = OsLoadSysDriver(u"\\Registry\\Machine\\X", u"\\Device\\TVTARGET", TARGET_TYPE, c.required);
        EXPECT_EQ(status, c.connects ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL) << c.answer.MajorVersion;
        EXPECT_EQ(g_targetLoads, c.connects ? 1 : 0) << "no connect is sent to a target too old";
        if (c.connects) {
            // An unload is sent only after an accepted handshake. It takes the load count from 1
            // back to 0, and a refused case is already at 0.
            EXPECT_EQ(OsUnloadSysDriver(nullptr, u"\\Device\\TVTARGET", TARGET_TYPE), STATUS_SUCCESS);
        }
        EXPECT_EQ(g_targetLoads, 0);
    }
    TvIoDeleteDriver(target);
}

TEST(DriverLinks, MissingServiceFailsWithTheLoadersStatus)
{
    // Emptying the registry removes the service key, so the loader has nothing to start and its
    // own status must reach the caller unchanged.
    TvRegReset();
    IasOSSrv* os = reinterpret_cast<IasOSSrv*>(1);
    EXPECT_EQ(OsSrv_SYS_Connect(&os, {4, 0, 0}), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(os, nullptr);
    // A failed connect leaves nothing to undo, so the disconnect succeeds.
    EXPECT_EQ(OsSrv_SYS_Disconnect(), STATUS_SUCCESS);
}

}  // namespace
