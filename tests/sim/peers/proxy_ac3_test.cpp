// A user-mode program's AC-3 requests reach the audio driver's AC-3 control
// object through the proxy driver image: the driver's code is linked here
// and started on the default machine as the image's entry starts it, with
// a recording double in place of the AC-3 request handler. Request lengths
// are checked before the handler sees a record; event waits pend until the
// client's event, CancelIo or the closing of the handle ends them; no
// kernel address that the handler is given comes back to user mode.
#include "ac3api.h"
#include "ac3apiclient.h"
#include "audiomachine.h"
#include "idrvproxy.h"
#include "usermode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const ULONG kHandle = 0x11;  // the client handle the double gives back

// What the handler double saw.
struct HandlerLog {
    std::vector<std::vector<UCHAR>> requests;
    std::vector<UCHAR> frame;  // frame data read through the address it was given
    const Ac3EventCallback* callback = nullptr;
} g_handler;

ULONG WordAt(const UCHAR* bytes, ULONG index)
{
    ULONG w = 0;
    std::memcpy(&w, bytes + 4 * index, 4);
    return w;
}

}  // namespace

// The double: an open gives a handle id and keeps the event callback,
// frame data is read and counted, every other command succeeds.
HRESULT CAc3ApiDispatch::Dispatch(IasOSSrv*, void* request, void* reply)
{
    const auto* bytes = static_cast<const UCHAR*>(request);
    g_handler.requests.emplace_back(bytes, bytes + AC3API_REQUEST_BYTES);
    auto* out = static_cast<UCHAR*>(reply);
    switch (WordAt(bytes, 0)) {
    case AC3API_CMD_OPEN:
        g_handler.callback = reinterpret_cast<const Ac3EventCallback*>(ULONG_PTR(WordAt(bytes, 4)));
        std::memcpy(out + 16, &kHandle, 4);
        break;
    case AC3API_CMD_FRAMEDATA: {
        const auto* data = reinterpret_cast<const UCHAR*>(ULONG_PTR(WordAt(bytes, 1)));
        const ULONG length = WordAt(bytes, 2);
        g_handler.frame.assign(data, data + length);
        std::memcpy(out + 12, &length, 4);
        break;
    }
    }
    return S_OK;
}

namespace {

const ULONG kFileTag = 'P' | 'x' << 8 | 'F' << 16 | 'l' << 24;
const ULONG kWaitTag = 'P' | 'x' << 8 | 'W' << 16 | 't' << 24;

// A buffer in the user arena.
struct UserBuffer {
    explicit UserBuffer(ULONG size) : bytes(static_cast<UCHAR*>(TvUserAlloc(size))), size(size)
    {
        std::memset(bytes, 0, size);
    }
    ~UserBuffer() { TvUserFree(bytes); }
    UserBuffer(const UserBuffer&) = delete;
    UserBuffer& operator=(const UserBuffer&) = delete;
    UCHAR* bytes;
    ULONG size;
};

// An event wait in flight on an overlapped handle.
struct Wait {
    Wait() : overlapped(static_cast<OVERLAPPED*>(TvUserAlloc(sizeof(OVERLAPPED)))), request(4), reply(8)
    {
        std::memset(overlapped, 0, sizeof *overlapped);
        const ULONG command = AC3API_CMD_EVENTWAIT;
        std::memcpy(request.bytes, &command, 4);
    }
    ~Wait() { TvUserFree(overlapped); }
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    NTSTATUS Status() const { return NTSTATUS(__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE)); }
    OVERLAPPED* overlapped;
    UserBuffer request, reply;
};

class ProxyAc3Test : public ::testing::Test {
protected:
    // The default machine's version texts agree: the entry publishes the
    // AC-3 control object and connects to the proxy.
    static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(machine_.Start(false)); }
    static void TearDownTestSuite() { machine_.Shutdown(); }
    void SetUp() override
    {
        g_handler = HandlerLog{};
        handle_ = Open();
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
        files_ = TvPoolOutstandingBlocks(kFileTag);
    }
    void TearDown() override
    {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        EXPECT_EQ(TvPoolOutstandingBlocks(kWaitTag), 0u);
        EXPECT_EQ(TvIoPendingUserRequests(), 0u);
    }

    static HANDLE Open()
    {
        return CreateFileA(TVPROXY_USER_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    }

    // One request on the handle, waited for; false when the proxy refuses it.
    bool Call(const UserBuffer& request, ULONG inLength, UserBuffer& reply, ULONG outLength, DWORD* returned)
    {
        OVERLAPPED* overlapped = static_cast<OVERLAPPED*>(TvUserAlloc(sizeof(OVERLAPPED)));
        std::memset(overlapped, 0, sizeof *overlapped);
        BOOL ok = DeviceIoControl(handle_, IOCTL_TVPROXY_AC3_REQUEST, request.bytes, inLength, reply.bytes, outLength,
                                  returned, overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(handle_, overlapped, returned, TRUE);
        TvUserFree(overlapped);
        return ok != FALSE;
    }

    void Send(Wait& wait, HANDLE handle)
    {
        DWORD returned = 0;
        EXPECT_FALSE(DeviceIoControl(handle, IOCTL_TVPROXY_AC3_REQUEST, wait.request.bytes, 4, wait.reply.bytes, 8,
                                     &returned, wait.overlapped));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    }

    void OpenClient()
    {
        UserBuffer request(32), reply(4 + AC3API_REPLY_BYTES);
        DWORD returned = 0;
        ASSERT_TRUE(Call(request, 32, reply, reply.size, &returned));
        ASSERT_NE(g_handler.callback, nullptr);
    }

    // The AC-3 client's event, as the client would signal it.
    static void Signal() { g_handler.callback->Routine(0, g_handler.callback->Context, 0); }

    static tvtest::AudioMachine machine_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    ULONG files_ = 0;
};
tvtest::AudioMachine ProxyAc3Test::machine_;

// A client whose proxy open, or whose request, is refused memory (the
// proxy's file record, the request's IRP) says out of memory, not that
// the proxy or the device is missing; with memory it opens and asks.
TEST_F(ProxyAc3Test, AClientRefusedMemorySaysOutOfMemory)
{
    tvac3api::Ac3ApiClient client;
    HRESULT why = S_OK;
    TvPoolFailNextAllocationsWithTag(kFileTag, 1);
    EXPECT_FALSE(client.Connect(&why));
    EXPECT_EQ(TvPoolPendingFailures(), 0u);
    TvPoolFailNextAllocationsWithTag(0, 0);
    EXPECT_EQ(why, E_OUTOFMEMORY);
    ASSERT_TRUE(client.Connect(&why));
    EXPECT_EQ(why, S_OK);

    const ULONG kIrpTag = 'I' | 'r' << 8 | 'p' << 16 | ' ' << 24;
    ULONG count = 0;
    TvPoolFailNextAllocationsWithTag(kIrpTag, 1);
    EXPECT_EQ(client.DeviceCount(&count), E_OUTOFMEMORY);
    EXPECT_EQ(TvPoolPendingFailures(), 0u);
    TvPoolFailNextAllocationsWithTag(0, 0);
    EXPECT_EQ(client.DeviceCount(&count), S_OK);
    client.Disconnect();
}

TEST_F(ProxyAc3Test, RequestLengthsAreCheckedBeforeTheHandlerReadsARecord)
{
    struct Case {
        const char* name;
        ULONG command;
        ULONG inLength, outLength;
        bool accepted;  // the proxy answers with a result word
        HRESULT result;
        bool reachesHandler;
        DWORD returned;
    } const cases[] = {
        {"no request", 7, 0, 132, true, E_INVALIDARG, false, 4},
        {"half a command word", 7, 2, 132, true, E_INVALIDARG, false, 4},
        {"a bare sample-count command", AC3API_CMD_PING, 4, 132, true, S_OK, false, 4},
        {"a sample-count command short of the record", AC3API_CMD_PING, 8, 132, true, E_INVALIDARG, false, 132},
        {"a record one byte short", 7, 31, 132, true, E_INVALIDARG, false, 132},
        {"a whole record", 7, 32, 132, true, S_OK, true, 132},
        {"a record with more behind it", 7, 40, 132, true, S_OK, true, 132},
        {"a reply area shorter than the handler's", 7, 32, 12, true, S_OK, true, 12},
        {"no room for the result word", 7, 32, 3, false, S_OK, false, 0},
    };
    for (const Case& c : cases) {
        g_handler.requests.clear();
        UserBuffer request(40), reply(200);
        const ULONG words[] = {c.command, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        std::memcpy(request.bytes, words, sizeof words);
        std::memset(reply.bytes, 0xEE, reply.size);
        DWORD returned = 0;
        EXPECT_EQ(Call(request, c.inLength, reply, c.outLength, &returned), c.accepted) << c.name;
        EXPECT_EQ(g_handler.requests.size(), c.reachesHandler ? 1u : 0u) << c.name;
        if (!c.accepted) continue;
        EXPECT_EQ(returned, c.returned) << c.name;
        EXPECT_EQ(HRESULT(WordAt(reply.bytes, 0)), c.result) << c.name;
        for (ULONG i = returned; i < reply.size; ++i) ASSERT_EQ(reply.bytes[i], 0xEE) << c.name << " byte " << i;
    }
}

TEST_F(ProxyAc3Test, NoKernelAddressComesBackToUserMode)
{
    // An open: the handler gets the address of the event callback, the
    // caller only the handle it gives back.
    UserBuffer open(32), openReply(4 + AC3API_REPLY_BYTES);
    DWORD returned = 0;
    ASSERT_TRUE(Call(open, 32, openReply, openReply.size, &returned));
    ASSERT_EQ(g_handler.requests.size(), 1u);
    EXPECT_EQ(WordAt(openReply.bytes, 0), ULONG(S_OK));
    EXPECT_EQ(WordAt(openReply.bytes, 1 + 4), kHandle);

    // Frame data: the handler reads it through the address it is given.
    const UCHAR data[6] = {0x0B, 0x77, 1, 2, 3, 4};
    UserBuffer frames(sizeof data), frameRequest(32), frameReply(4 + AC3API_REPLY_BYTES);
    std::memcpy(frames.bytes, data, sizeof data);
    const ULONG words[] = {AC3API_CMD_FRAMEDATA, ULONG(ULONG_PTR(frames.bytes)), sizeof data, 0, kHandle};
    std::memcpy(frameRequest.bytes, words, sizeof words);
    ASSERT_TRUE(Call(frameRequest, 32, frameReply, frameReply.size, &returned));
    ASSERT_EQ(g_handler.requests.size(), 2u);
    EXPECT_EQ(g_handler.frame, std::vector<UCHAR>(data, data + sizeof data));
    EXPECT_EQ(WordAt(frameReply.bytes, 1 + 3), sizeof data) << "the count the client reports";
    EXPECT_EQ(WordAt(frameRequest.bytes, 1), ULONG(ULONG_PTR(frames.bytes))) << "the caller's record is its own";

    // The kernel-side words the handler was given appear nowhere in what
    // the caller holds.
    std::vector<ULONG> kernel = {WordAt(g_handler.requests[0].data(), 4), WordAt(g_handler.requests[1].data(), 1),
                                 ULONG(ULONG_PTR(g_handler.callback->Context)),
                                 ULONG(ULONG_PTR(g_handler.callback->Routine))};
    for (const UserBuffer* b : {&open, &openReply, &frameRequest, &frameReply}) {
        for (ULONG i = 0; i + 4 <= b->size; ++i) {
            ULONG w;
            std::memcpy(&w, b->bytes + i, 4);
            for (ULONG k : kernel) {
                if (k != ULONG(ULONG_PTR(frames.bytes))) {
                    ASSERT_NE(w, k) << "offset " << i;
                }
            }
        }
    }

    // A kernel address is not the caller's: nothing reaches the handler,
    // and the debugger hears of it.
    static UCHAR inKernel[6];
    const ULONG bad[] = {AC3API_CMD_FRAMEDATA, ULONG(ULONG_PTR(inKernel)), sizeof inKernel, 0, kHandle};
    std::memcpy(frameRequest.bytes, bad, sizeof bad);
    std::string debugger;
    PTV_DBG_SINK previous =
        TvDbgSetSink([](PCSTR text, PVOID context) { *static_cast<std::string*>(context) += text; }, &debugger);
    ASSERT_TRUE(Call(frameRequest, 32, frameReply, frameReply.size, &returned));
    TvDbgSetSink(previous, nullptr);
    EXPECT_EQ(HRESULT(WordAt(frameReply.bytes, 0)), E_FAIL);
    EXPECT_EQ(g_handler.requests.size(), 2u);
    EXPECT_EQ(debugger, "[CAc3Api::Dispatch] - lock failed\n");
}

// Event waits on one handle: each event completes the oldest wait, CancelIo
// cancels the caller's, closing the handle cancels what is left.
TEST_F(ProxyAc3Test, EventWaitsEndByEventCancelOrClose)
{
    enum End { kNothing, kCancelIo, kClose };
    struct Case {
        const char* name;
        int waits;
        int events;
        End end;
        std::vector<NTSTATUS> expected;  // each wait's final status, in sending order
    } const cases[] = {
        {"one wait, one event", 1, 1, kNothing, {STATUS_SUCCESS}},
        {"two waits, one event, then CancelIo", 2, 1, kCancelIo, {STATUS_SUCCESS, STATUS_CANCELLED}},
        {"CancelIo with two waits", 2, 0, kCancelIo, {STATUS_CANCELLED, STATUS_CANCELLED}},
        {"closed with two waits pending", 2, 0, kClose, {STATUS_CANCELLED, STATUS_CANCELLED}},
        {"closed after an event", 3, 1, kClose, {STATUS_SUCCESS, STATUS_CANCELLED, STATUS_CANCELLED}},
    };
    OpenClient();
    for (const Case& c : cases) {
        HANDLE handle = Open();
        ASSERT_NE(handle, INVALID_HANDLE_VALUE) << c.name;
        std::vector<Wait> waits(c.waits);
        for (Wait& w : waits) Send(w, handle);
        for (const Wait& w : waits) EXPECT_EQ(w.Status(), STATUS_PENDING) << c.name;
        for (int e = 0; e < c.events; ++e) Signal();
        if (c.end == kCancelIo) {
            EXPECT_TRUE(CancelIo(handle));
        } else if (c.end == kClose) {
            EXPECT_TRUE(CloseHandle(handle));
        }
        for (int i = 0; i < c.waits; ++i) EXPECT_EQ(waits[i].Status(), c.expected[i]) << c.name << " wait " << i;
        if (c.end != kClose) {
            EXPECT_TRUE(CloseHandle(handle));
        }
        EXPECT_EQ(TvPoolOutstandingBlocks(kWaitTag), 0u) << c.name;
        EXPECT_EQ(TvPoolOutstandingBlocks(kFileTag), files_) << c.name << ": the file is closed";
        Signal();  // an event with no wait queued is lost
    }
    // A wait sent on a handle already being closed by another thread is
    // not taken (covered by the cleanup's flag); a new handle waits again.
    Wait again;
    Send(again, handle_);
    Signal();
    EXPECT_EQ(again.Status(), STATUS_SUCCESS);
}

// A kernel-mode sender's wait has no file object to name the queue; the
// object still takes it back when it is cancelled, and completes it when
// an event comes first.
TEST_F(ProxyAc3Test, AKernelSendersWaitWithoutAFileIsCompletedOrCancelled)
{
    OpenClient();
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\TVPROXY");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device), STATUS_SUCCESS);
    for (bool cancel : {true, false}) {
        ULONG command = AC3API_CMD_EVENTWAIT, reply = 0;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_TVPROXY_AC3_REQUEST, device, &command, 4, &reply, 4, FALSE,
                                                 &done, &iosb);
        ASSERT_NE(irp, nullptr);
        ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
        if (cancel)
            EXPECT_TRUE(IoCancelIrp(irp));
        else
            Signal();
        EXPECT_EQ(KeReadStateEvent(&done), 1) << cancel;
        EXPECT_EQ(iosb.Status, cancel ? STATUS_CANCELLED : STATUS_SUCCESS) << cancel;
    }
    ObDereferenceObject(file);
}

}  // namespace
