// The wave peer's play when a position request is refused: the request
// fails for want of memory, and so does the play, rather than going on with
// no position. The peer plays to a small driver of the test's own that
// answers the request translator's wave requests at once (every buffer done
// as it is added, the position the bytes added), and that has the request
// after the stream's start refused as the host would refuse its IRP.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "mmepeer.h"
#include "ntkern.h"
#include "testdriver.h"
#include "usermode.h"

namespace {

constexpr ULONG kIrpTag = 'I' | 'r' << 8 | 'p' << 16 | ' ' << 24;

struct FakeWave {
    std::deque<MMEXLAT_EVENT> Done;  // buffer-done records not yet taken
    PIRP Waiting = nullptr;          // an event request left pending
    ULONG Bytes = 0;                 // bytes added: the stream's position
    bool RefuseAfterRun = false;     // the request after the start is refused
};
FakeWave gWave;

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Completes an event request with the oldest buffer-done record.
NTSTATUS GiveEvent(PIRP irp)
{
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &gWave.Done.front(), sizeof(MMEXLAT_EVENT));
    gWave.Done.pop_front();
    return Complete(irp, STATUS_SUCCESS, sizeof(MMEXLAT_EVENT));
}

VOID NTAPI CancelWaiting(PDEVICE_OBJECT, PIRP irp)
{
    gWave.Waiting = nullptr;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED);
}

NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->MajorFunction != IRP_MJ_DEVICE_CONTROL) return Complete(irp, STATUS_SUCCESS);
    MMEXLAT_REQUEST request = {};
    if (sp->Parameters.DeviceIoControl.InputBufferLength >= sizeof request)
        std::memcpy(&request, irp->AssociatedIrp.SystemBuffer, sizeof request);
    switch (sp->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_MMEXLAT_WAVE_ADD_BUFFER:
        gWave.Bytes += request.Value;
        gWave.Done.push_back({MMEXLAT_MSG_WAVE_BUFFER_DONE, request.Extra, request.Value, 0});
        if (gWave.Waiting != nullptr) {
            KIRQL irql;
            IoAcquireCancelSpinLock(&irql);
            PIRP waiting = gWave.Waiting;
            gWave.Waiting = nullptr;
            IoSetCancelRoutine(waiting, nullptr);
            IoReleaseCancelSpinLock(irql);
            GiveEvent(waiting);
        }
        return Complete(irp, STATUS_SUCCESS);
    case IOCTL_MMEXLAT_WAVE_EVENT:
        if (!gWave.Done.empty()) return GiveEvent(irp);
        IoMarkIrpPending(irp);
        gWave.Waiting = irp;
        IoSetCancelRoutine(irp, CancelWaiting);
        return STATUS_PENDING;
    case IOCTL_MMEXLAT_WAVE_GET_PROPERTY: {
        if (request.Value != MMEXLAT_PROPERTY_POSITION || request.Extra < sizeof(MMEXLAT_POSITION))
            return Complete(irp, STATUS_INVALID_PARAMETER);
        const MMEXLAT_POSITION position = {MMEXLAT_TIME_BYTES, gWave.Bytes};
        std::memcpy(reinterpret_cast<void*>(ULONG_PTR(request.Address)), &position, sizeof position);
        return Complete(irp, STATUS_SUCCESS);
    }
    case IOCTL_MMEXLAT_WAVE_SET_STATE:
        if (gWave.RefuseAfterRun && request.Value == MMEXLAT_STREAM_RUN) TvPoolFailNextAllocationsWithTag(kIrpTag, 1);
        return Complete(irp, STATUS_SUCCESS);
    default:  // pin open and close, acquire
        return Complete(irp, STATUS_SUCCESS);
    }
}

NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    return tvtest::StartTestDriver(driver, Dispatch, u"\\Device\\FakeWave", u"\\DosDevices\\FAKEWAVE");
}

class WaveRefusedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gWave = FakeWave();
        ASSERT_EQ(TvIoCreateDriver(u"\\Driver\\FakeWave", Entry, u"", &driver_), STATUS_SUCCESS);
        ASSERT_EQ(wave_.Open(u"\\\\.\\FAKEWAVE"), 0u);
        wave_.WaitLimit = INFINITE;
        wav_.Channels = 2;
        wav_.Bits = 16;
        wav_.Rate = 48000;
        wav_.Samples.assign(4 * 4800, 0x11);  // four buffers of 4,800 bytes
    }
    void TearDown() override
    {
        TvPoolFailNextAllocationsWithTag(0, 0);
        wave_.Close();
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, u"\\DosDevices\\FAKEWAVE");
        IoDeleteSymbolicLink(&link);
        TvIoDeleteDriver(driver_);
    }
    PDRIVER_OBJECT driver_ = nullptr;
    tvmme::WaveDevice wave_;
    tvmme::WavData wav_;
};

TEST_F(WaveRefusedTest, PlayGoesToItsEndWithEveryPosition)
{
    tvmme::WaveReport report;
    ASSERT_EQ(wave_.Play(wav_, 2, 4800, 1, &report), 0u);
    EXPECT_EQ(report.Buffers, 4u);
    EXPECT_TRUE(report.PositionsInOrder);
    EXPECT_EQ(report.Position, wav_.Samples.size());
}

TEST_F(WaveRefusedTest, RefusedPositionRequestFailsThePlay)
{
    gWave.RefuseAfterRun = true;
    tvmme::WaveReport report;
    EXPECT_EQ(wave_.Play(wav_, 2, 4800, 1, &report), DWORD(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_EQ(TvPoolPendingFailures(), 0u) << "the position request's IRP was the one refused";
    EXPECT_EQ(report.Buffers, 1u) << "the play stopped at the position it could not read";
}

}  // namespace
