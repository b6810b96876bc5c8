// I/O manager: buffered and direct device-control requests, completion
// routines across a device stack, pending requests, and cancellation
// racing completion.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ntkern.h"

namespace {

// The lower driver: what its device-control dispatch does.
struct LowerBehaviour {
    // Goes into the IRP and is also the dispatch routine's return value, unless the request pends.
    NTSTATUS Status = STATUS_SUCCESS;
    // For buffered requests this also limits how many bytes are copied back to the caller.
    ULONG_PTR Information = 0;
    bool Pend = false;       // mark pending and return; the test completes
    bool Queue = false;      // pend with a cancel routine installed
    // Valid only until the IRP is completed or cancelled.
    PIRP Pending = nullptr;  // the IRP left pending
    // What the dispatch saw.
    std::vector<UCHAR> SystemInput;
    // These pointers are kept for comparison after the request has ended; the tests do not read
    // through them.
    PVOID SystemBuffer = nullptr;
    PVOID UserBuffer = nullptr;
    PVOID Type3 = nullptr;
    PMDL Mdl = nullptr;
    ULONG MdlCount = 0;
    PVOID MdlVa = nullptr;
    // 0xFF stands for "no request arrived", which the shutdown tests rely on.
    UCHAR Major = 0xFF;
};
// Global because a dispatch routine gets no context argument. SetUp resets it, and tests that loop
// over cases reset it again for each one.
LowerBehaviour gLower;

// IoCancelIrp calls this with the cancel spin lock held, after taking the routine out of the IRP.
// From then on this routine owns the IRP and must complete it.
VOID NTAPI CancelQueued(PDEVICE_OBJECT, PIRP Irp)
{
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);  // the cancel spin lock is held
    // The lock goes before completion, which may run other drivers' routines. CancelIrql is the
    // level from before the lock was taken, so this also brings the canceller back to its own
    // IRQL.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Records what the request carried, fills the output in the way its transfer method allows, then
// ends in one of three ways: queued with a cancel routine, pended for the test to complete, or
// completed at once. Queue is tested first and so wins over Pend.
NTSTATUS NTAPI LowerDispatch(PDEVICE_OBJECT, PIRP Irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    gLower.Major = sp->MajorFunction;
    ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
    gLower.SystemBuffer = Irp->AssociatedIrp.SystemBuffer;
    gLower.UserBuffer = Irp->UserBuffer;
    gLower.Type3 = sp->Parameters.DeviceIoControl.Type3InputBuffer;
    gLower.Mdl = Irp->MdlAddress;
    auto* system = static_cast<UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
    // Copied before the switch, because a buffered request uses one system buffer for both
    // directions and the fill below overwrites the input. With no system buffer the range is null
    // to null, which leaves the vector empty.
    gLower.SystemInput.assign(system, system ? system + in : system);
    switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED:
        // Fills the whole output length whatever Information says, so a test can tell how much was
        // copied back from how much was written.
        for (ULONG i = 0; i < out; ++i) system[i] = static_cast<UCHAR>(0xA0 + i);
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT: {
        gLower.MdlCount = MmGetMdlByteCount(Irp->MdlAddress);
        gLower.MdlVa = MmGetMdlVirtualAddress(Irp->MdlAddress);
        // Writes go straight to the caller's pages through a system mapping, so neither
        // Information nor a copy at completion plays a part.
        auto* p = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(Irp->MdlAddress, 0));
        for (ULONG i = 0; i < gLower.MdlCount; ++i) p[i] = static_cast<UCHAR>(0xB0 + i);
        break;
    }
    // METHOD_NEITHER hands over bare caller addresses; they are recorded above and not written
    // through.
    default:
        break;
    }
    if (gLower.Queue) {
        IoMarkIrpPending(Irp);
        gLower.Pending = Irp;
        // Installed last: from here a cancel may complete the IRP on another thread, so this
        // routine must not touch it again. Marking it pending and publishing the pointer therefore
        // come first.
        IoSetCancelRoutine(Irp, CancelQueued);
        return STATUS_PENDING;
    }
    if (gLower.Pend) {
        // The mark and the STATUS_PENDING return go together; one without the other would mislead
        // the I/O manager about who finishes the request.
        IoMarkIrpPending(Irp);
        gLower.Pending = Irp;
        return STATUS_PENDING;
    }
    Irp->IoStatus.Status = gLower.Status;
    Irp->IoStatus.Information = gLower.Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Returns the saved status and does not read it from the IRP, which may be gone once
    // completed.
    return gLower.Status;
}

// Reads fill the caller's buffer with 0xC0+i, through whatever the
// device's I/O flags gave the driver.
NTSTATUS NTAPI LowerRead(PDEVICE_OBJECT Device, PIRP Irp)
{
    ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
    auto* p = static_cast<UCHAR*>(Device->Flags & DO_BUFFERED_IO ? Irp->AssociatedIrp.SystemBuffer
                                  : Device->Flags & DO_DIRECT_IO ? MmGetSystemAddressForMdlSafe(Irp->MdlAddress, 0)
                                                                 : Irp->UserBuffer);
    for (ULONG i = 0; i < length; ++i) p[i] = static_cast<UCHAR>(0xC0 + i);
    // Recorded before completion, after which the IRP must not be read.
    gLower.SystemBuffer = Irp->AssociatedIrp.SystemBuffer;
    gLower.Mdl = Irp->MdlAddress;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = length;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Sets up a driver with one unnamed device, which the fixture finds as the driver's DeviceObject.
// Shutdown shares LowerDispatch so that its arrival shows in gLower.Major.
NTSTATUS NTAPI LowerEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING)
{
    Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = LowerDispatch;
    Driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = LowerDispatch;
    Driver->MajorFunction[IRP_MJ_SHUTDOWN] = LowerDispatch;
    Driver->MajorFunction[IRP_MJ_READ] = LowerRead;
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(Driver, 16, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    // The device pointer is set only on success, so the flag is cleared under that check.
    if (NT_SUCCESS(status)) device->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

// The filter above it forwards every request with a completion routine.
struct Completion {
    // Passed to IoSetCompletionRoutine by FilterDispatch, so a test must set them before it sends
    // the request.
    BOOLEAN OnSuccess = TRUE, OnError = TRUE, OnCancel = TRUE;
    NTSTATUS Result = STATUS_SUCCESS;  // what the routine returns
    int Calls = 0;
    PDEVICE_OBJECT Device = nullptr;  // the device the routine was given
    // A copy of the IRP's flag as the routine saw it, since the IRP may be freed by the time the
    // test looks.
    BOOLEAN PendingReturned = FALSE;
    PIRP Irp = nullptr;
};
// Handed to FilterCompletion as its context.
Completion gCompletion;

NTSTATUS NTAPI FilterCompletion(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
    auto* c = static_cast<Completion*>(Context);
    ++c->Calls;
    c->Device = Device;
    c->Irp = Irp;
    c->PendingReturned = Irp->PendingReturned;
    // FilterDispatch returns the lower driver's status, so when that was STATUS_PENDING the
    // filter's own stack location must be marked too. With STATUS_MORE_PROCESSING_REQUIRED
    // completion stops here and the mark is not passed up.
    if (c->Result != STATUS_MORE_PROCESSING_REQUIRED && Irp->PendingReturned) IoMarkIrpPending(Irp);
    return c->Result;
}

NTSTATUS NTAPI FilterDispatch(PDEVICE_OBJECT Device, PIRP Irp)
{
    // The device extension holds one pointer, the device below, stored by AttachFilter.
    auto* lower = *static_cast<PDEVICE_OBJECT*>(Device->DeviceExtension);
    // The copy must come before the completion routine is set: both write the next stack location,
    // and the copy would wipe out the routine. Skipping the location instead of copying it would
    // leave the filter no place for a routine of its own.
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, FilterCompletion, &gCompletion, gCompletion.OnSuccess, gCompletion.OnError,
                           gCompletion.OnCancel);
    // Returned as it is, STATUS_PENDING included; FilterCompletion relies on this when it passes
    // the pending mark on.
    return IoCallDriver(lower, Irp);
}

// Creates no device; AttachFilter does that after the driver exists.
NTSTATUS NTAPI FilterEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING)
{
    Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FilterDispatch;
    return STATUS_SUCCESS;
}

// Builds the lower driver afresh for each test and compares the pool block count before and after,
// so a test must finish or free each IRP it starts. Send covers the usual build, call and wait;
// tests that need to look at the IRP in between build their own.
class IoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gLower = LowerBehaviour();
        gCompletion = Completion();
        // Counted before the driver is created, so that the driver's own blocks must be gone again
        // at the end.
        poolBlocks_ = TvPoolTotalBlocks();
        ASSERT_EQ(TvIoCreateDriver(u"\\Driver\\IoLower", LowerEntry, u"", &lowerDriver_), STATUS_SUCCESS);
        lower_ = lowerDriver_->DeviceObject;
    }

    void TearDown() override
    {
        // Null unless the test called AttachFilter. The filter goes first, as it sits above the
        // lower device.
        if (filterDriver_) TvIoDeleteDriver(filterDriver_);
        TvIoDeleteDriver(lowerDriver_);
        EXPECT_EQ(TvPoolTotalBlocks(), poolBlocks_) << "pool blocks leaked";
    }

    // A filter device attached over the lower device.
    PDEVICE_OBJECT AttachFilter()
    {
        EXPECT_EQ(TvIoCreateDriver(u"\\Driver\\IoFilter", FilterEntry, u"", &filterDriver_), STATUS_SUCCESS);
        PDEVICE_OBJECT filter;
        EXPECT_EQ(
            IoCreateDevice(filterDriver_, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter),
            STATUS_SUCCESS);
        // Returns the device that was on top until now; with a single filter that is the lower
        // device itself.
        PDEVICE_OBJECT below = IoAttachDeviceToDeviceStack(filter, lower_);
        EXPECT_EQ(below, lower_);
        *static_cast<PDEVICE_OBJECT*>(filter->DeviceExtension) = below;
        // Cleared once the extension holds the device to which FilterDispatch forwards.
        filter->Flags &= ~DO_DEVICE_INITIALIZING;
        return filter;
    }

    // Sends a kernel-built device-control request to the top of the stack
    // and waits for it.
    NTSTATUS Send(ULONG code, PVOID in, ULONG inLength, PVOID out, ULONG outLength, IO_STATUS_BLOCK* iosb,
                  BOOLEAN internal = FALSE)
    {
        // The event lives on this stack frame and completion signals it, so Send must not return
        // while the request is still pending.
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // The request is built for the top of the stack, so the IRP has a stack location for each
        // device it passes through.
        PDEVICE_OBJECT top = IoGetAttachedDevice(lower_);
        PIRP irp = IoBuildDeviceIoControlRequest(code, top, in, inLength, out, outLength, internal, &event, iosb);
        if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
        NTSTATUS status = IoCallDriver(top, irp);
        // After IoCallDriver the IRP belongs to the I/O manager and is not touched again. A pended
        // request leaves its final status in the status block, written before the event is
        // signalled.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb->Status;
        }
        return status;
    }

    ULONG poolBlocks_ = 0;
    PDRIVER_OBJECT lowerDriver_ = nullptr;
    PDRIVER_OBJECT filterDriver_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
};

// Buffer handling by method. The output starts as 0xEE; the driver writes
// 0xA0+i into the system buffer (buffered) or 0xB0+i through the MDL.
struct MethodCase {
    const char* Name;
    ULONG Method;
    ULONG InLength, OutLength;
    NTSTATUS Status;
    // Reaches the caller unchanged, even when it is larger than the output buffer.
    ULONG_PTR Information;
    ULONG Copied;  // leading output bytes the caller sees changed
};

// With Information 3 the caller sees 0xA0 to 0xA2 and then 0xEE; with 100 the copy stops at the 8
// bytes of output. A warning status still copies, an error status does not. The direct rows report
// 0 bytes and yet change 8, because the driver wrote into the caller's memory itself.
const MethodCase kMethodCases[] = {
    {"buffered, all output", METHOD_BUFFERED, 4, 8, STATUS_SUCCESS, 8, 8},
    {"buffered, Information bounds the copy", METHOD_BUFFERED, 4, 8, STATUS_SUCCESS, 3, 3},
    {"buffered, Information beyond the output length", METHOD_BUFFERED, 4, 8, STATUS_SUCCESS, 100, 8},
    {"buffered, input longer than output", METHOD_BUFFERED, 12, 2, STATUS_SUCCESS, 2, 2},
    {"buffered, warning status still copies", METHOD_BUFFERED, 4, 8, STATUS_BUFFER_OVERFLOW, 8, 8},
    {"buffered, error status copies nothing", METHOD_BUFFERED, 4, 8, STATUS_INVALID_PARAMETER, 8, 0},
    {"out direct writes through the MDL", METHOD_OUT_DIRECT, 4, 8, STATUS_SUCCESS, 0, 8},
    {"in direct writes through the MDL", METHOD_IN_DIRECT, 4, 8, STATUS_SUCCESS, 0, 8},
    {"neither passes the addresses", METHOD_NEITHER, 4, 8, STATUS_SUCCESS, 8, 0},
};

TEST_F(IoTest, BuffersFollowTheMethod)
{
    for (const auto& c : kMethodCases) {
        SCOPED_TRACE(c.Name);
        gLower = LowerBehaviour();
        gLower.Status = c.Status;
        gLower.Information = c.Information;
        UCHAR in[16], out[16];
        // Input bytes run from 1 to 16, so they cannot be mistaken for the 0xEE filler or the
        // driver's 0xA0 and 0xB0 patterns.
        for (ULONG i = 0; i < sizeof(in); ++i) in[i] = static_cast<UCHAR>(i + 1);
        std::memset(out, 0xEE, sizeof(out));
        IO_STATUS_BLOCK iosb = {};
        ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, c.Method, FILE_ANY_ACCESS);
        EXPECT_EQ(Send(code, in, c.InLength, out, c.OutLength, &iosb), c.Status);
        EXPECT_EQ(iosb.Status, c.Status);
        EXPECT_EQ(iosb.Information, c.Information);
        EXPECT_EQ(gLower.Major, IRP_MJ_DEVICE_CONTROL);
        // The caller's output address is in the IRP for each method, even where the driver is
        // meant to use another buffer.
        EXPECT_EQ(gLower.UserBuffer, out);
        // Only here does the driver get the raw input address; the other methods copy the input
        // into a system buffer.
        if (c.Method == METHOD_NEITHER) {
            EXPECT_EQ(gLower.Type3, in);
            EXPECT_EQ(gLower.SystemBuffer, nullptr);
        } else {
            EXPECT_EQ(gLower.SystemInput, std::vector<UCHAR>(in, in + c.InLength))
                << "input copied to the system buffer";
        }
        if (c.Method == METHOD_IN_DIRECT || c.Method == METHOD_OUT_DIRECT) {
            EXPECT_EQ(gLower.MdlVa, out);
            EXPECT_EQ(gLower.MdlCount, c.OutLength);
        }
        UCHAR base = c.Method == METHOD_BUFFERED ? 0xA0 : 0xB0;
        // Walks the whole array and not only OutLength bytes, so a write past the requested output
        // fails as well. For the METHOD_NEITHER row Copied is 0 and base goes unused.
        for (ULONG i = 0; i < sizeof(out); ++i) {
            UCHAR expected = i < c.Copied ? static_cast<UCHAR>(base + i) : 0xEE;
            ASSERT_EQ(out[i], expected) << "output byte " << i;
        }
    }
}

TEST_F(IoTest, InternalRequestsUseTheirOwnMajorFunction)
{
    IO_STATUS_BLOCK iosb;
    ULONG version[3] = {};
    // The low two bits of 0x91100004 are 0, so the request is buffered and gets a system buffer
    // for its 12 output bytes although it has no input.
    EXPECT_EQ(Send(0x91100004, nullptr, 0, version, sizeof(version), &iosb, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(gLower.Major, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(gLower.SystemBuffer != nullptr, true);
}

// Which completion routines run, by the lower driver's status and the
// routine's invoke flags; the routine gets the filter's device.
TEST_F(IoTest, CompletionRoutineRunsByItsFlags)
{
    struct Case {
        NTSTATUS Status;
        BOOLEAN OnSuccess, OnError;
        int Calls;
    } cases[] = {
        {STATUS_SUCCESS, TRUE, FALSE, 1},           {STATUS_SUCCESS, FALSE, TRUE, 0},
        {STATUS_BUFFER_OVERFLOW, FALSE, TRUE, 1},  // a warning is not a success
        {STATUS_INVALID_PARAMETER, FALSE, TRUE, 1}, {STATUS_INVALID_PARAMETER, TRUE, FALSE, 0},
    };
    // Attached once for all cases; only the flags and the lower status change between them.
    PDEVICE_OBJECT filter = AttachFilter();
    // One stack location for the lower device and one for the filter.
    EXPECT_EQ(filter->StackSize, 2);
    EXPECT_EQ(IoGetAttachedDevice(lower_), filter);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << std::hex << c.Status);
        gCompletion = Completion();
        gCompletion.OnSuccess = c.OnSuccess;
        gCompletion.OnError = c.OnError;
        // Off, so that only the success and error flags decide whether the routine runs.
        gCompletion.OnCancel = FALSE;
        gLower.Status = c.Status;
        IO_STATUS_BLOCK iosb = {};
        EXPECT_EQ(Send(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, 0), nullptr, 0, nullptr, 0, &iosb), c.Status);
        EXPECT_EQ(iosb.Status, c.Status);
        EXPECT_EQ(gCompletion.Calls, c.Calls);
        // Device stays null when the routine was not called, so it is checked only after a call.
        if (c.Calls) {
            EXPECT_EQ(gCompletion.Device, filter);
        }
    }
}

// STATUS_MORE_PROCESSING_REQUIRED stops completion: the caller hears
// nothing until the filter completes the IRP again.
TEST_F(IoTest, MoreProcessingRequiredStopsCompletion)
{
    AttachFilter();
    gCompletion.Result = STATUS_MORE_PROCESSING_REQUIRED;
    gLower.Status = STATUS_SUCCESS;
    gLower.Information = 5;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Starts as STATUS_PENDING so that a write during the first, stopped completion would show.
    IO_STATUS_BLOCK iosb = {STATUS_PENDING, 0};
    PDEVICE_OBJECT top = IoGetAttachedDevice(lower_);
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, 0), top, nullptr, 0,
                                             nullptr, 0, FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    // The lower driver's return value still comes back through the filter, although the IRP is not
    // finished.
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);
    EXPECT_EQ(gCompletion.Calls, 1);
    EXPECT_EQ(iosb.Status, STATUS_PENDING) << "the status block must wait for the second completion";
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    // The filter owns the IRP again, at its own stack location.
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, top);
    // Changed from the lower driver's 5 to 7, so the final status block shows which completion
    // filled it.
    irp->IoStatus.Information = 7;
    // Completion resumes above the filter's stack location, writes the status block, sets the
    // event and frees the IRP, which must not be used afterwards.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 7u);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
}

// A request that pends in the lower driver and completes from another
// thread: the routine sees PendingReturned and the caller gets
// STATUS_PENDING, then the final status through the event.
TEST_F(IoTest, PendingRequestCompletesFromAnotherThread)
{
    AttachFilter();
    gLower.Pend = true;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    UCHAR out[4] = {};
    PDEVICE_OBJECT top = IoGetAttachedDevice(lower_);
    // Buffered with 4 output bytes: LowerDispatch fills the system buffer before it pends, and the
    // copy to out happens only at completion. That is why out[3] ends as 0xA0 + 3 = 0xA3.
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, 0), top, nullptr, 0, out,
                                             sizeof(out), FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
    std::thread completer([] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);  // as from a DPC
        gLower.Pending->IoStatus.Status = STATUS_SUCCESS;
        gLower.Pending->IoStatus.Information = 4;
        IoCompleteRequest(gLower.Pending, IO_NO_INCREMENT);
        // Back to the old level before the thread ends.
        KeLowerIrql(old);
    });
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The event may be signalled while the thread is still inside IoCompleteRequest, so join
    // before leaving its stack frame. A std::thread destroyed while joinable would end the
    // process.
    completer.join();
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 4u);
    EXPECT_TRUE(gCompletion.PendingReturned);
    EXPECT_EQ(out[3], 0xA3);
}

// A queued IRP is cancelled when its cancel routine is still installed; an
// IRP whose routine the driver already took back is not.
TEST_F(IoTest, CancelCallsTheRoutineOnlyWhileInstalled)
{
    for (bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "routine taken back" : "routine installed");
        gLower = LowerBehaviour();
        gLower.Queue = true;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        // Built for and sent to the lower device directly; no filter is attached in this test.
        PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, 0), lower_, nullptr,
                                                 0, nullptr, 0, FALSE, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        ASSERT_EQ(IoCallDriver(lower_, irp), STATUS_PENDING);
        if (taken) {
            // Swapping in null returns the old routine, which means the driver has claimed the IRP
            // and must complete it itself.
            ASSERT_EQ(IoSetCancelRoutine(irp, nullptr), CancelQueued);
        }
        EXPECT_EQ(IoCancelIrp(irp), taken ? FALSE : TRUE);
        // Holds on both paths: CancelQueued gives the spin lock back when it runs, and IoCancelIrp
        // does so when there is no routine to call.
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        if (taken) {
            // The flag is set even when nothing could be called. Reading the IRP is allowed only
            // in this branch, since in the other one CancelQueued has already completed it.
            EXPECT_TRUE(irp->Cancel);
            EXPECT_EQ(KeReadStateEvent(&event), 0);
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        EXPECT_EQ(iosb.Status, taken ? STATUS_SUCCESS : STATUS_CANCELLED);
    }
}

// Cancel against completion on two threads: whoever takes the cancel
// routine finishes the IRP, exactly once. The IRP is the test's own and is
// kept (STATUS_MORE_PROCESSING_REQUIRED) so that a late IoCancelIrp is safe.
NTSTATUS NTAPI KeepIrp(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    // Counts completions through the context, so a second one would show as 2.
    static_cast<std::atomic<int>*>(Context)->fetch_add(1);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IoTest, CancelRacingCompletionFinishesOnce)
{
    int cancelled = 0, completed = 0;
    for (int round = 0; round < 200; ++round) {
        gLower = LowerBehaviour();
        gLower.Queue = true;
        std::atomic<int> completions{0};
        // Allocated directly, so no event or status block is involved and the test frees it
        // itself.
        PIRP irp = IoAllocateIrp(lower_->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        // The IRP starts above its first stack location, so the sender fills the next one, which
        // becomes current in the lower driver.
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        sp->Parameters.DeviceIoControl.IoControlCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, 0);
        // All three flags are on, so the routine holds the IRP back for the cancelled ending as
        // well as the successful one.
        IoSetCompletionRoutine(irp, KeepIrp, &completions, TRUE, TRUE, TRUE);
        ASSERT_EQ(IoCallDriver(lower_, irp), STATUS_PENDING);
        std::atomic<bool> go{false};
        std::thread canceller([&] {
            // Spins until released, so that both sides reach the IRP at nearly the same time.
            while (!go) {}
            IoCancelIrp(irp);
        });
        go = true;
        // The swap decides the race. A non-null result means this thread completes the IRP; null
        // means IoCancelIrp took the routine first and CancelQueued completes it.
        if (IoSetCancelRoutine(irp, nullptr)) {
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        // Both the final status and the free must wait for this: the canceller may still be using
        // the IRP even when this thread completed it.
        canceller.join();
        ASSERT_EQ(completions.load(), 1) << "round " << round;
        (irp->IoStatus.Status == STATUS_CANCELLED ? cancelled : completed)++;
        IoFreeIrp(irp);
    }
    // Only the sum is checked, as the split between the two outcomes depends on timing.
    EXPECT_EQ(cancelled + completed, 200);
}

// Synchronous reads follow the device's buffered or direct I/O flag.
TEST_F(IoTest, ReadFollowsTheDeviceIoFlags)
{
    for (ULONG flag : {ULONG(DO_BUFFERED_IO), ULONG(DO_DIRECT_IO), ULONG(0)}) {
        SCOPED_TRACE(testing::Message() << "flags " << flag);
        gLower = LowerBehaviour();
        // Clears both bits before setting one, because the same device is used for all three
        // passes. With flag 0 the driver gets the caller's bare address.
        lower_->Flags = (lower_->Flags & ~(DO_BUFFERED_IO | DO_DIRECT_IO)) | flag;
        UCHAR buffer[10] = {};
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        LARGE_INTEGER offset = {};
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, lower_, buffer, sizeof(buffer), &offset, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(IoCallDriver(lower_, irp), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, sizeof(buffer));
        // 0xC0 + 9, so the last byte arrived whichever way the buffer was passed.
        EXPECT_EQ(buffer[9], 0xC9);
        EXPECT_EQ(gLower.SystemBuffer != nullptr, flag == DO_BUFFERED_IO);
        EXPECT_EQ(gLower.Mdl != nullptr, flag == DO_DIRECT_IO);
    }
}

// Shutdown requests reach the devices registered for them, once.
TEST_F(IoTest, ShutdownReachesRegisteredDevices)
{
    EXPECT_EQ(IoRegisterShutdownNotification(lower_), STATUS_SUCCESS);
    TvIoShutdownSystem();
    EXPECT_EQ(gLower.Major, IRP_MJ_SHUTDOWN);
    // Back to the "nothing arrived" value, so that a second delivery could be seen.
    gLower.Major = 0xFF;
    TvIoShutdownSystem();
    EXPECT_EQ(gLower.Major, 0xFF) << "a device hears the shutdown once";
    IoRegisterShutdownNotification(lower_);
    IoUnregisterShutdownNotification(lower_);
    TvIoShutdownSystem();
    EXPECT_EQ(gLower.Major, 0xFF);
}

// A device whose shutdown request cannot be allocated makes the shutdown
// fail; the devices after it still hear theirs.
TEST_F(IoTest, ShutdownThatCannotReachADeviceFails)
{
    // The tag's characters are packed first one lowest, giving 0x20707249.
    const ULONG kIrpTag = 'I' | 'r' << 8 | 'p' << 16 | ' ' << 24;
    PDEVICE_OBJECT filter = AttachFilter();
    EXPECT_EQ(IoRegisterShutdownNotification(lower_), STATUS_SUCCESS);
    EXPECT_EQ(IoRegisterShutdownNotification(filter), STATUS_SUCCESS);  // the newest: told first
    // Refuses one allocation, which hits the filter's request because that device is told first.
    TvPoolFailNextAllocationsWithTag(kIrpTag, 1);
    EXPECT_EQ(TvIoShutdownSystem(), STATUS_INSUFFICIENT_RESOURCES);
    // Ends the simulated refusal before the second shutdown.
    TvPoolFailNextAllocationsWithTag(0, 0);
    EXPECT_EQ(gLower.Major, IRP_MJ_SHUTDOWN) << "the other device was told";
    // The failed device is not kept for a retry: the second call finds no registrations and
    // succeeds.
    EXPECT_EQ(TvIoShutdownSystem(), STATUS_SUCCESS) << "nothing left to tell";
    IoDetachDevice(lower_);
}

// Detaching the filter sends requests straight to the lower device again.
TEST_F(IoTest, DetachedFilterIsBypassed)
{
    PDEVICE_OBJECT filter = AttachFilter();
    // This variant takes a reference on the device it returns, which the ObDereferenceObject below
    // gives back.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(lower_);
    EXPECT_EQ(top, filter);
    ObDereferenceObject(top);
    // Takes the device below, not the filter that is being removed from it.
    IoDetachDevice(lower_);
    EXPECT_EQ(IoGetAttachedDevice(lower_), lower_);
    IO_STATUS_BLOCK iosb;
    // Send looks up the top of the stack again, which is now the lower device, so FilterCompletion
    // is not called.
    EXPECT_EQ(Send(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, 0), nullptr, 0, nullptr, 0, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(gCompletion.Calls, 0);
}

// Misuse stops the machine, as on NT.
TEST(IoDeathTest, MisuseIsABugCheck)
{
    struct Case {
        const char* Name;
        // Lambdas without captures convert to this plain function pointer. EXPECT_DEATH runs each
        // in a child process, so what it allocates does not reach the other tests.
        void (*Run)();
        const char* Stop;
    } cases[] = {
        {"completing with a cancel routine",
         [] {
             PIRP irp = IoAllocateIrp(1, FALSE);
             // Moves the IRP onto its one stack location, so that completion has a location to
             // finish and stops for the reason under test.
             IoSetNextIrpStackLocation(irp);
             IoSetCancelRoutine(irp, CancelQueued);
             IoCompleteRequest(irp, 0);
         },
         "0x00000048"},
        {"no stack location left",
         [] {
             PDRIVER_OBJECT driver;
             TvIoCreateDriver(u"\\Driver\\IoDeath", LowerEntry, u"", &driver);
             PIRP irp = IoAllocateIrp(1, FALSE);
             // Uses up the only location, so IoCallDriver has none left for the lower device.
             IoSetNextIrpStackLocation(irp);
             IoCallDriver(driver->DeviceObject, irp);
         },
         "0x00000035"},
        {"completing with the status still pending",
         [] {
             PIRP irp = IoAllocateIrp(1, FALSE);
             IoSetNextIrpStackLocation(irp);
             // STATUS_PENDING is 0x00000103, which the expected stop line shows as its second
             // parameter.
             irp->IoStatus.Status = STATUS_PENDING;
             IoCompleteRequest(irp, 0);
         },
         "STOP: 0x00000044 \\(0x[0-9A-F]+,0x00000103,0x00000000,0x00000000\\) MULTIPLE_IRP_COMPLETE_REQUESTS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_DEATH(c.Run(), c.Stop);
    }
}

}  // namespace
