// The AC-3 control object over a double of the AC-3 request handler:
// request lengths, the open's event callback, frame data locked as the user
// caller's, and event waits queued by a sender device, completed by the
// client's event and cancelled (with and without the object to take them
// back).
#include "ac3api.h"
#include "adapter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// What the handler double saw.
struct HandlerLog {
    std::vector<std::vector<UCHAR>> requests;
    HRESULT answer = S_OK;
    std::vector<UCHAR> frame;  // the frame data read through the system address
} g_handler;

}  // namespace

HRESULT CAc3ApiDispatch::Dispatch(IasOSSrv*, void* request, void* reply)
{
    const auto* bytes = static_cast<const UCHAR*>(request);
    g_handler.requests.emplace_back(bytes, bytes + AC3API_REQUEST_BYTES);
    ULONG command = 0, address = 0, length = 0;
    std::memcpy(&command, bytes, 4);
    if (command == AC3API_CMD_FRAMEDATA) {
        std::memcpy(&address, bytes + 4, 4);
        std::memcpy(&length, bytes + 8, 4);
        const auto* data = reinterpret_cast<const UCHAR*>(ULONG_PTR(address));
        g_handler.frame.assign(data, data + length);
    }
    std::memset(reply, 0x5A, 4);
    return g_handler.answer;
}

namespace {

ULONG Word(const std::vector<UCHAR>& record, ULONG index)
{
    ULONG w = 0;
    std::memcpy(&w, record.data() + 4 * index, 4);
    return w;
}

class Ac3ApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_handler = HandlerLog{};
        ITvUnknown* created = nullptr;
        ASSERT_EQ(NewAc3ApiDispatcher(&created, IID_IAc3Api, nullptr, NonPagedPool), STATUS_SUCCESS);
        ASSERT_EQ(created->QueryInterface(IID_IAc3Api, reinterpret_cast<void**>(&api_)), S_OK);
        created->Release();
        ASSERT_EQ(api_->Init(nullptr, nullptr), S_OK);
        ASSERT_EQ(api_->QueryInterface(IID_IEventControl, reinterpret_cast<void**>(&events_)), S_OK);
        ASSERT_EQ(TvIoCreateDriver(u"\\Driver\\Ac3Sender", Entry, u"", &driver_), STATUS_SUCCESS);
        g_test = this;
    }
    void TearDown() override
    {
        TvIoDeleteDriver(driver_);
        events_->Release();
        api_->Release();
    }

    // The sender's event-wait request: an IRP that the sender hands to
    // QueueEvent, as the proxy does; its file object names the object when
    // target is set.
    struct Wait {
        KEVENT done;
        IO_STATUS_BLOCK iosb;
        PIRP irp;
        NTSTATUS sent;
    };
    void Send(Wait& w, bool target)
    {
        target_ = target;
        KeInitializeEvent(&w.done, NotificationEvent, FALSE);
        w.iosb.Status = kNotCompleted;
        w.irp =
            IoBuildDeviceIoControlRequest(0x9A, driver_->DeviceObject, nullptr, 0, nullptr, 0, FALSE, &w.done, &w.iosb);
        ASSERT_NE(w.irp, nullptr);
        w.sent = IoCallDriver(driver_->DeviceObject, w.irp);
    }

    static constexpr NTSTATUS kNotCompleted = 0x0BADF00D;
    static inline Ac3ApiTest* g_test = nullptr;
    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT, PIRP irp)
    {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        g_test->file_.FsContext2 = g_test->events_;
        stack->FileObject = g_test->target_ ? &g_test->file_ : nullptr;
        NTSTATUS status = g_test->events_->QueueEvent(irp);
        if (status != STATUS_PENDING) IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    static NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
    {
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Dispatch;
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_SOUND, 0, FALSE, &device);
        if (NT_SUCCESS(status)) device->Flags &= ~DO_DEVICE_INITIALIZING;
        return status;
    }

    // The client's event as the handler double kept it from the open.
    void Signal()
    {
        ASSERT_FALSE(g_handler.requests.empty());
        const auto* callback = reinterpret_cast<const Ac3EventCallback*>(ULONG_PTR(Word(g_handler.requests[0], 4)));
        callback->Routine(0, callback->Context, 0);
    }

    IAc3Api* api_ = nullptr;
    IEventControl* events_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    FILE_OBJECT file_ = {};
    bool target_ = false;
};

TEST_F(Ac3ApiTest, RequestLengthsAndCommands)
{
    struct Case {
        ULONG command;
        ULONG length;
        HRESULT result;
        bool reachesHandler;
        bool writesReturned;
    } const cases[] = {
        {AC3API_CMD_PING, 4, S_OK, false, false},
        {AC3API_CMD_PING, 8, E_INVALIDARG, false, true},  // too short for the handler's record
        {AC3API_CMD_PING, 32, S_OK, true, true},
        {7, 32, S_OK, true, true},
        {7, 31, E_INVALIDARG, false, true},
        {AC3API_CMD_EVENTWAIT, 4, HRESULT(0x8000000A), false, true},
        {0, 2, E_INVALIDARG, false, false},
    };
    for (const Case& c : cases) {
        g_handler.requests.clear();
        ULONG request[8] = {c.command, 1, 2, 3, 4, 5, 6, 7};
        UCHAR reply[16] = {};
        ULONG returned = 0xFFFF;
        EXPECT_EQ(api_->Dispatch(request, reply, c.length, sizeof reply, &returned), c.result) << c.command;
        EXPECT_EQ(g_handler.requests.size(), c.reachesHandler ? 1u : 0u) << c.command << " " << c.length;
        EXPECT_EQ(returned, c.writesReturned ? sizeof reply : 0xFFFFu) << c.command << " " << c.length;
    }
}

TEST_F(Ac3ApiTest, OpenHandsTheHandlerACallbackWithoutWritingTheCallersRecord)
{
    ULONG request[8] = {AC3API_CMD_OPEN, 0, 0, 0, 0, 0, 0, 0};
    UCHAR reply[16] = {};
    ULONG returned = 0;
    EXPECT_EQ(api_->Dispatch(request, reply, sizeof request, sizeof reply, &returned), S_OK);
    EXPECT_EQ(request[4], 0u) << "no kernel address goes back to the caller";
    ASSERT_EQ(g_handler.requests.size(), 1u);
    EXPECT_NE(Word(g_handler.requests[0], 4), 0u);
}

TEST_F(Ac3ApiTest, FrameDataIsLockedAsTheUserCallers)
{
    const UCHAR data[6] = {0x0B, 0x77, 1, 2, 3, 4};
    auto* user = static_cast<UCHAR*>(TvUserAlloc(sizeof data));
    std::memcpy(user, data, sizeof data);
    ULONG request[8] = {AC3API_CMD_FRAMEDATA, ULONG(ULONG_PTR(user)), sizeof data, 0, 0, 0, 0, 0};
    UCHAR reply[16] = {};
    ULONG returned = 0;
    EXPECT_EQ(api_->Dispatch(request, reply, sizeof request, sizeof reply, &returned), S_OK);
    ASSERT_EQ(g_handler.requests.size(), 1u);
    EXPECT_EQ(g_handler.frame, std::vector<UCHAR>(data, data + sizeof data));
    EXPECT_EQ(request[1], ULONG(ULONG_PTR(user))) << "the caller's record keeps its own address";
    TvUserFree(user);

    // A kernel address is not the user caller's: nothing reaches the handler.
    static UCHAR kernel[6];
    g_handler.requests.clear();
    ULONG bad[8] = {AC3API_CMD_FRAMEDATA, ULONG(ULONG_PTR(kernel)), sizeof kernel, 0, 0, 0, 0, 0};
    EXPECT_EQ(api_->Dispatch(bad, reply, sizeof bad, sizeof reply, &returned), E_FAIL);
    EXPECT_TRUE(g_handler.requests.empty());
}

TEST_F(Ac3ApiTest, EventsCompleteWaitsInOrderAndCancelledWaitsLeave)
{
    ULONG open[8] = {AC3API_CMD_OPEN, 0, 0, 0, 0, 0, 0, 0};
    UCHAR reply[16] = {};
    ULONG returned = 0;
    ASSERT_EQ(api_->Dispatch(open, reply, sizeof open, sizeof reply, &returned), S_OK);

    Wait first, second;
    Send(first, true);
    Send(second, true);
    EXPECT_EQ(first.sent, STATUS_PENDING);
    EXPECT_EQ(second.sent, STATUS_PENDING);

    Signal();
    EXPECT_EQ(first.iosb.Status, STATUS_SUCCESS) << "the first queued wait completes";
    EXPECT_EQ(second.iosb.Status, kNotCompleted) << "the second stays pending";

    EXPECT_TRUE(IoCancelIrp(second.irp));
    EXPECT_EQ(second.iosb.Status, STATUS_CANCELLED);
    Signal();  // an event with an empty queue is lost

    // A wait whose file object names no object is still completed as
    // cancelled, with the cancel lock released.
    Wait lone;
    Send(lone, false);
    EXPECT_EQ(lone.sent, STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(lone.irp));
    EXPECT_EQ(lone.iosb.Status, STATUS_CANCELLED);
    Wait after;
    Send(after, true);  // the cancel lock is free again
    Signal();
    EXPECT_EQ(after.iosb.Status, STATUS_SUCCESS);
}

}  // namespace
