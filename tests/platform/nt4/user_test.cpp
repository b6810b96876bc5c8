// The user-mode side: opening a device by its DOS name, device-control
// requests with user buffers (the I/O manager's probes), overlapped
// requests, handles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "handles.h"
#include "hostmem.h"
#include "ntkern.h"
#include "testdriver.h"
#include "usermode.h"

namespace {

// CTL_CODE packs the device type, access, function and transfer method into one number: kEcho is
// 0x22 << 16 | 0x801 << 2 = 0x222004. The method decides what Dispatch receives: a system buffer
// for METHOD_BUFFERED, an MDL over the output for METHOD_OUT_DIRECT, and the caller's own pointers
// for METHOD_NEITHER.
constexpr ULONG kEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kOverflow = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kFill = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// The only code here with access bits. FILE_WRITE_ACCESS adds 0x8000, giving 0x22A014, so a handle
// opened with GENERIC_READ alone is turned away before Dispatch counts the request.
constexpr ULONG kWrite = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_BUFFERED, FILE_WRITE_ACCESS);
constexpr ULONG kPend = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Each major adds its word and a trailing space, so tests compare exact strings. The string has no
// lock: join a thread that completes requests before reading it.
std::string gTrace;          // majors seen, in order
std::atomic<int> gCalls{0};  // device-control requests seen
// A single slot that passes one IRP from Dispatch to the thread made by CompleteLater, so a test
// may have only one request pending at a time.
std::atomic<PIRP> gPending{nullptr};

// Both IoStatus fields are filled in before IoCompleteRequest, because the IRP may be gone once
// that call is made. That is also why the return value comes from the parameter and not from the
// IRP.
NTSTATUS Complete(PIRP Irp, NTSTATUS status, ULONG_PTR information)
{
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// Create, cleanup and close return early, so gCalls counts device-control requests alone. The
// tests use that count to tell a refusal by the driver from one made before it ran.
NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT, PIRP Irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    switch (sp->MajorFunction) {
    case IRP_MJ_CREATE:
        gTrace += "create ";
        return Complete(Irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLEANUP:
        gTrace += "cleanup ";
        return Complete(Irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
        gTrace += "close ";
        return Complete(Irp, STATUS_SUCCESS, 0);
    default:
        break;
    }
    ++gCalls;
    ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
    auto* system = static_cast<UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
    switch (sp->Parameters.DeviceIoControl.IoControlCode) {
    case kEcho:
    case kWrite:
        // With METHOD_BUFFERED one system buffer serves both directions, so the input already lies
        // where the output is copied from and nothing has to be moved. Information is the number
        // of bytes to copy back and must not exceed the output length: 16 in and 64 out gives 16.
        return Complete(Irp, STATUS_SUCCESS, in < out ? in : out);
    case kOverflow:
        std::memset(system, 0x77, out);
        // This status is a warning, not an error, so the data still goes back to the caller:
        // DeviceIoControl returns FALSE with ERROR_MORE_DATA, yet reports 8 bytes for an 8-byte
        // buffer.
        return Complete(Irp, STATUS_BUFFER_OVERFLOW, out);
    case kNeither: {
        // The driver must check user addresses itself.
        PVOID input = sp->Parameters.DeviceIoControl.Type3InputBuffer;
        if (Irp->RequestorMode == UserMode) {
            // The probe reports a bad range as a status, which becomes the request's result. The
            // caller then sees ERROR_NOACCESS as it would for a buffered request, but gCalls has
            // already gone up.
            NTSTATUS status = TvProbeForRead(input, in, 1);
            if (!NT_SUCCESS(status)) return Complete(Irp, status, 0);
        }
        return Complete(Irp, STATUS_SUCCESS, 0);
    }
    case kFill: {
        // The MDL describes the caller's own pages, so the fill lands there directly with no copy
        // back. The length comes from the MDL too, which keeps the write within the pages it
        // describes.
        auto* p = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(Irp->MdlAddress, 0));
        std::memset(p, 0x42, MmGetMdlByteCount(Irp->MdlAddress));
        return Complete(Irp, STATUS_SUCCESS, MmGetMdlByteCount(Irp->MdlAddress));
    }
    case kPend:
        // The IRP is marked before it is stored in gPending. Once stored, the completing thread
        // may finish it at any moment, so nothing after the store may touch it.
        IoMarkIrpPending(Irp);
        gPending = Irp;
        return STATUS_PENDING;
    }
    return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // The tests use both names: CreateFile reaches the device through the DOS link as
    // \\.\USERTEST, while IoGetDeviceObjectPointer takes the \Device name.
    return tvtest::StartTestDriver(driver, Dispatch, u"\\Device\\UserTest", u"\\DosDevices\\USERTEST");
}

// Completes the request left pending, from another thread, once it is.
std::thread CompleteLater(ULONG_PTR information)
{
    // The thread polls, so it may start before or after the request is sent, and the exchange
    // empties the slot as it takes the IRP. Keep `information` within the system buffer, as 12 and
    // 5 are for 16-byte outputs. The caller must join the returned thread before it is destroyed.
    return std::thread([information] {
        PIRP irp;
        while (!(irp = gPending.exchange(nullptr))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::memset(irp->AssociatedIrp.SystemBuffer, 0x33, information);
        Complete(irp, STATUS_SUCCESS, information);
    });
}

// Gives each test a freshly created driver and cleared globals, then checks that the test left no
// handle or pool block behind.
class UserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gTrace.clear();
        gCalls = 0;
        gPending = nullptr;
        // The baselines are read before the driver exists, so they can be compared only after the
        // link and the driver are gone. TearDown therefore checks the counts last, and a test must
        // free whatever it allocated before it ends.
        blocks_ = TvPoolTotalBlocks();
        handles_ = TvHandleCount();
        ASSERT_EQ(TvIoCreateDriver(u"\\Driver\\UserTest", Entry, u"", &driver_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, u"\\DosDevices\\USERTEST");
        IoDeleteSymbolicLink(&link);
        TvIoDeleteDriver(driver_);
        EXPECT_EQ(TvHandleCount(), handles_);
        EXPECT_EQ(TvPoolTotalBlocks(), blocks_);
    }
    ULONG blocks_ = 0, handles_ = 0;
    PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(UserTest, OpenAndCloseReachTheDriver)
{
    // The lower-case name opens a link created as USERTEST, so the lookup has to ignore case.
    HANDLE h = CreateFileA("\\\\.\\usertest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(gTrace, "create ");
    EXPECT_TRUE(CloseHandle(h));
    // Cleanup marks the last handle going and close the last reference. Nothing else holds this
    // file, so both arrive within the one CloseHandle call.
    EXPECT_EQ(gTrace, "create cleanup close ");
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    EXPECT_EQ(CreateFileW(u"\\\\.\\NOSUCH", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The device exists, so it is the creation disposition that must be refused: 9 lies outside
    // the defined values 1 to 5.
    EXPECT_EQ(CreateFileA("\\\\.\\USERTEST", GENERIC_READ, 0, nullptr, 9, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    DWORD bytes;
    EXPECT_FALSE(DeviceIoControl(reinterpret_cast<HANDLE>(0x1234), kEcho, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A file's cleanup and close cannot fail: they reach the driver with every
// IRP refused, by the pool's fault hook or the low-resources simulation,
// from a user handle's close and from a kernel open's release alike.
TEST_F(UserTest, CleanupAndCloseReachTheDriverWhateverMemoryStands)
{
    // The tag is packed low byte first, so 'I' (0x49) is the lowest byte and the value is
    // 0x20707249.
    const ULONG kIrpTag = 'I' | 'r' << 8 | 'p' << 16 | ' ' << 24;
    struct Case {
        const char* name;
        // Plain function pointers accept only lambdas without captures. The bodies can still name
        // kIrpTag because it is a constant with a constant initializer.
        void (*refuse)();
        void (*restore)();
    } const cases[] = {
        {"the fault hook", [] { TvPoolFailNextAllocationsWithTag(kIrpTag, 1000); },
         [] { TvPoolFailNextAllocationsWithTag(0, 0); }},
        {"the low-resources simulation", [] { ASSERT_TRUE(TvHostMemorySimulate("1+")); },
         [] { TvHostMemorySimulate(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gTrace.clear();
        HANDLE h = CreateFileA("\\\\.\\USERTEST", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\UserTest");
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
        // The first create is the user handle's. The second create and its cleanup come from
        // IoGetDeviceObjectPointer, which closes its handle and keeps only a file reference, so
        // that file's close is still owed.
        EXPECT_EQ(gTrace, "create create cleanup ");
        c.refuse();
        DWORD bytes = 0;
        // This request shows that the refusal is in force: it fails for want of an IRP, so the
        // closes below succeed under the same shortage.
        EXPECT_FALSE(DeviceIoControl(h, kEcho, nullptr, 0, nullptr, 0, &bytes, nullptr)) << "refused";
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
        EXPECT_TRUE(CloseHandle(h));
        ObDereferenceObject(file);
        c.restore();
        // CloseHandle adds "cleanup close " and the dereference adds the last "close ". Both have
        // to happen before restore, or they would run with memory available again.
        EXPECT_EQ(gTrace, "create create cleanup cleanup close close ");
    }
}

// The I/O manager probes what it copies; METHOD_NEITHER leaves the probe to
// the driver; the control code's access bits need the handle's access.
TEST_F(UserTest, DeviceControlProbesUserBuffers)
{
    auto* in = static_cast<UCHAR*>(TvUserAlloc(64));
    auto* out = static_cast<UCHAR*>(TvUserAlloc(64));
    auto* readOnly = static_cast<UCHAR*>(TvUserAlloc(64));
    auto* freed = static_cast<UCHAR*>(TvUserAlloc(64));
    ASSERT_TRUE(in && out && readOnly && freed);
    TvUserProtect(readOnly, TRUE);
    // Freed early on purpose, to keep an address whose memory is gone. No TvUserAlloc follows in
    // this test that could hand the same address out again.
    TvUserFree(freed);
    // An ordinary array, not memory from TvUserAlloc, so it stands for a kernel address in the
    // cases below.
    static UCHAR kernel[64];
    for (int i = 0; i < 64; ++i) in[i] = static_cast<UCHAR>(i);

    HANDLE rw = CreateFileA("\\\\.\\USERTEST", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE ro = CreateFileA("\\\\.\\USERTEST", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(rw, INVALID_HANDLE_VALUE);
    ASSERT_NE(ro, INVALID_HANDLE_VALUE);
    // DriverCalled separates the two kinds of refusal: false means that the request was stopped
    // before Dispatch, true that the driver chose the status. Bytes is compared only when the
    // driver ran.
    struct Case {
        const char* Name;
        HANDLE Handle;
        ULONG Code;
        PVOID In;
        ULONG InLength;
        PVOID Out;
        ULONG OutLength;
        BOOL Result;
        DWORD Error;
        DWORD Bytes;
        bool DriverCalled;
    } cases[] = {
        {"buffered", rw, kEcho, in, 16, out, 64, TRUE, ERROR_SUCCESS, 16, true},
        {"buffered, kernel input", rw, kEcho, kernel, 16, out, 64, FALSE, ERROR_NOACCESS, 0, false},
        {"buffered, freed input", rw, kEcho, freed, 16, out, 64, FALSE, ERROR_NOACCESS, 0, false},
        {"buffered, read-only output", rw, kEcho, in, 16, readOnly, 64, FALSE, ERROR_NOACCESS, 0, false},
        {"buffered, output past its page", rw, kEcho, in, 16, out + 64, PAGE_SIZE, FALSE, ERROR_NOACCESS, 0, false},
        {"warning status", rw, kOverflow, nullptr, 0, out, 8, FALSE, ERROR_MORE_DATA, 8, true},
        {"neither, user input", rw, kNeither, in, 16, nullptr, 0, TRUE, ERROR_SUCCESS, 0, true},
        {"neither, kernel input", rw, kNeither, kernel, 16, nullptr, 0, FALSE, ERROR_NOACCESS, 0, true},
        {"out direct", rw, kFill, nullptr, 0, out, 32, TRUE, ERROR_SUCCESS, 32, true},
        {"out direct, freed output", rw, kFill, nullptr, 0, freed, 32, FALSE, ERROR_NOACCESS, 0, false},
        {"out direct, kernel output", rw, kFill, nullptr, 0, kernel, 32, FALSE, ERROR_NOACCESS, 0, false},
        {"write access on a write handle", rw, kWrite, in, 4, out, 4, TRUE, ERROR_SUCCESS, 4, true},
        {"write access on a read handle", ro, kWrite, in, 4, out, 4, FALSE, ERROR_ACCESS_DENIED, 0, false},
        {"unknown code", rw, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x8FF, 0, 0), nullptr, 0, nullptr, 0, FALSE,
         ERROR_INVALID_FUNCTION, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::memset(out, 0xEE, 64);
        int calls = gCalls;
        DWORD bytes = 0xFFFF;
        // A value no case expects, so a successful call has to set the last error to ERROR_SUCCESS
        // rather than leave it alone.
        SetLastError(0xDEAD);
        BOOL result = DeviceIoControl(c.Handle, c.Code, c.In, c.InLength, c.Out, c.OutLength, &bytes, nullptr);
        EXPECT_EQ(result, c.Result);
        EXPECT_EQ(GetLastError(), c.Error);
        if (c.DriverCalled) {
            EXPECT_EQ(bytes, c.Bytes);
        }
        EXPECT_EQ(gCalls - calls, c.DriverCalled ? 1 : 0);
        if (c.Out == out && c.Result) {
            // Echoed bytes must equal the input pattern and filled ones 0x42. For the 16-byte
            // echo, out[0] to out[15] hold 0 to 15 and out[16] keeps its 0xEE, so Bytes has to
            // stay below 64 in such rows.
            UCHAR expected = c.Code == kFill ? 0x42 : 0;
            for (DWORD i = 0; i < c.Bytes; ++i) ASSERT_EQ(out[i], c.Code == kFill ? expected : in[i]) << i;
            EXPECT_EQ(out[c.Bytes], 0xEE) << "nothing beyond the bytes returned";
        }
    }
    CloseHandle(rw);
    CloseHandle(ro);
    TvUserFree(in);
    TvUserFree(out);
    TvUserFree(readOnly);
}

// Overlapped: the request pends, the event and the OVERLAPPED (in user
// memory) report its end; closing the handle meanwhile defers the close.
TEST_F(UserTest, OverlappedRequestCompletesLater)
{
    HANDLE h = CreateFileA("\\\\.\\USERTEST", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto* ov = static_cast<OVERLAPPED*>(TvUserAlloc(sizeof(OVERLAPPED)));
    auto* out = static_cast<UCHAR*>(TvUserAlloc(16));
    // A manual-reset event stays signalled after completion, so the wait further down does not use
    // the signal up.
    ov->hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(ov->hEvent, nullptr);
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, out, 16, &bytes, ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(GetOverlappedResult(h, ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_EQ(WaitForSingleObject(ov->hEvent, 0), WAIT_TIMEOUT);

    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(gTrace, "create cleanup ") << "the pending request holds the file";
    // Started only now, so that the checks above cannot race with completion: until this thread
    // runs, nothing takes the IRP out of gPending.
    std::thread completer = CompleteLater(12);
    EXPECT_EQ(WaitForSingleObject(ov->hEvent, INFINITE), WAIT_OBJECT_0);
    // The join comes before gTrace is read, because the deferred close may be sent from the
    // completing thread after the event is set.
    completer.join();
    // The handle is already closed here. The result comes from the OVERLAPPED and its event, which
    // must therefore outlive the request.
    EXPECT_TRUE(GetOverlappedResult(h, ov, &bytes, TRUE));
    EXPECT_EQ(bytes, 12u);
    EXPECT_EQ(out[11], 0x33);
    EXPECT_EQ(gTrace, "create cleanup close ");

    // An OVERLAPPED outside user memory is refused before the driver runs.
    h = CreateFileA("\\\\.\\USERTEST", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    OVERLAPPED kernelOv = {};
    int calls = gCalls;
    EXPECT_FALSE(DeviceIoControl(h, kEcho, nullptr, 0, out, 16, &bytes, &kernelOv));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    EXPECT_EQ(gCalls, calls);
    CloseHandle(h);
    CloseHandle(ov->hEvent);
    TvUserFree(ov);
    TvUserFree(out);
}

// On a synchronous handle the call waits for a pending request.
TEST_F(UserTest, SynchronousHandleWaits)
{
    HANDLE h = CreateFileA("\\\\.\\USERTEST", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    auto* out = static_cast<UCHAR*>(TvUserAlloc(16));
    // The completing thread has to exist before the call below, which blocks this thread until the
    // IRP is completed.
    std::thread completer = CompleteLater(5);
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(h, kPend, nullptr, 0, out, 16, &bytes, nullptr));
    completer.join();
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(out[4], 0x33);
    // Five bytes came back, not the 16 asked for: out[4] is the last one written, and out[5] still
    // has the zero that the fresh buffer is expected to hold.
    EXPECT_EQ(out[5], 0);
    CloseHandle(h);
    TvUserFree(out);
}

TEST_F(UserTest, HandlesNameTheirObjects)
{
    HANDLE file = CreateFileA("\\\\.\\USERTEST", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    PVOID object = nullptr;
    // A successful call adds a reference that the test has to drop, or the file would outlive its
    // handle. GENERIC_READ grants FILE_READ_DATA but not FILE_WRITE_DATA, which is why the same
    // call with write access is denied.
    EXPECT_EQ(ObReferenceObjectByHandle(file, FILE_READ_DATA, *IoFileObjectType, UserMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(static_cast<PFILE_OBJECT>(object)->DeviceObject, driver_->DeviceObject);
    ObDereferenceObject(object);
    EXPECT_EQ(ObReferenceObjectByHandle(file, FILE_WRITE_DATA, *IoFileObjectType, UserMode, &object, nullptr),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(ObReferenceObjectByHandle(event, 0, *IoFileObjectType, UserMode, &object, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(ObReferenceObjectByHandle(event, 0, *ExEventObjectType, UserMode, &object, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(object);
    CloseHandle(file);
    // A null type and KernelMode leave only the handle itself to be found wrong. `object` still
    // holds the event's address from the call before, so the null check shows that failure clears
    // it.
    EXPECT_EQ(ObReferenceObjectByHandle(file, 0, nullptr, KernelMode, &object, nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(object, nullptr);
    // A synchronization event lets one wait through per signal.
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "named"), nullptr);
}

}  // namespace
