// Requests on one AC-3 API client are served one at a time: while one
// request is held inside a client double, a second request on the same
// handle waits for it (the handler's busy hook tells the test it waits)
// and never meets it in the client; a request on another client is not
// held up. The double notes any call that enters while another is inside.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ac3apidouble.h"
#include "coreinternal.h"
#include "iac3api.h"
#include "iha.h"
#include "low32.h"
#include "ntkern.h"

namespace {

const ULONG kProcess = 0x300;

void EnterProcess() { TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(kProcess))); }

// What the test waits for: the first call held inside a double, a second
// request waiting at its client, a call entering a double, the gate.
struct Stage {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool open = false;
    ULONG busy = 0;     // requests that found their client busy
    ULONG entered = 0;  // calls that entered a double
    std::vector<std::string> log;

    template <class Predicate>
    void WaitFor(Predicate done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, done);
    }
    void Note(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(what);
        ++entered;
        changed.notify_all();
    }
} * g_stage;

void Busy(ULONG)
{
    std::lock_guard<std::mutex> lock(g_stage->mutex);
    ++g_stage->busy;
    g_stage->changed.notify_all();
}

// A client double: DataFrames of first byte 0xAA holds at the gate; every
// call is logged with "(overlap)" when another call of the same double is
// inside.
class SerialApi final : public Ac3ApiDouble<IhaAC3Api> {
public:
    explicit SerialApi(std::string name) : m_name(std::move(name)) {}
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_refs); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const LONG left = InterlockedDecrement(&m_refs);
        if (left == 0) {
            g_stage->Note(m_name + " gone");
            delete this;
        }
        return ULONG(left);
    }

private:
    HRESULT Called(const std::string& what) override
    {
        const bool overlap = InterlockedIncrement(&m_inside) != 1;
        const std::string call = what.substr(0, what.find(' '));
        g_stage->Note(m_name + " " + call + (overlap ? " (overlap)" : ""));
        if (what.rfind("DataFrames 170 ", 0) == 0) {
            std::unique_lock<std::mutex> lock(g_stage->mutex);
            g_stage->held = true;
            g_stage->changed.notify_all();
            g_stage->changed.wait(lock, [] { return g_stage->open; });
        }
        InterlockedDecrement(&m_inside);
        return S_OK;
    }
    std::string m_name;
    LONG m_refs = 1;
    LONG m_inside = 0;
};

// One request on a handle; the byte 0xAA in DATAFRAMES holds at the gate.
HRESULT Send(ULONG command, ULONG handle, BYTE firstByte = 0)
{
    EnterProcess();
    const tvtest::Low32<std::array<BYTE, 4>> frames(std::array<BYTE, 4>{firstByte});
    ULONG words[8] = {command};
    ULONG reply[AC3API_REPLY_BYTES / 4] = {};
    if (command == AC3API_CMD_DATAFRAMES) {
        words[1] = frames.Word();
        words[2] = ULONG(frames->size());
    }
    words[4] = handle;
    return CAc3ApiDispatch::Dispatch(nullptr, words, reply);
}

class Ac3Serial : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_stage = &stage_;
        g_ac3ClientBusyHook = Busy;
        EnterProcess();
    }
    void TearDown() override
    {
        g_ac3ClientBusyHook = nullptr;
        Ac3ClientsReleaseOwner(kProcess);
        TvPsSetCurrentProcessId(nullptr);
        g_stage = nullptr;
    }
    static ULONG HandOut(const char* name)
    {
        ULONG id = 0;
        EXPECT_EQ(Ac3ClientHandOut(new SerialApi(name), &id), S_OK);
        return id;
    }
    // Starts a DATAFRAMES request on the handle and waits until it is held
    // inside its client.
    std::thread Hold(ULONG handle, HRESULT* result)
    {
        std::thread held([handle, result] { *result = Send(AC3API_CMD_DATAFRAMES, handle, 0xAA); });
        stage_.WaitFor([this] { return stage_.held; });
        return held;
    }
    void OpenGate()
    {
        std::lock_guard<std::mutex> lock(stage_.mutex);
        stage_.open = true;
        stage_.changed.notify_all();
    }
    Stage stage_;
};

}  // namespace

TEST_F(Ac3Serial, ASecondRequestOnOneClientWaitsForTheFirst)
{
    struct Case {
        const char* name;
        ULONG command;
        const char* call;  // what the second request calls in the client
    } const cases[] = {
        {"frame data", AC3API_CMD_DATAFRAMES, "DataFrames"},
        {"stop", AC3API_CMD_STOP, "StopA"},
        {"reset", AC3API_CMD_RESET, "Reset"},
        {"flush", AC3API_CMD_FLUSH, "Flush"},
        {"notification settings", AC3API_CMD_NOTIFYEVENT, "NotifyEvent"},
        {"byte count", AC3API_CMD_BYTECOUNT, "ByteCount"},
        {"close", AC3API_CMD_CLOSE, nullptr},
    };
    for (const Case& c : cases) {
        stage_.held = stage_.open = false;
        stage_.busy = stage_.entered = 0;
        stage_.log.clear();
        const ULONG handle = HandOut("client");
        HRESULT first = E_UNEXPECTED, second = E_UNEXPECTED;
        std::thread held = Hold(handle, &first);
        bool returned = false;
        std::thread other([&] {
            second = Send(c.command, handle);
            std::lock_guard<std::mutex> lock(stage_.mutex);
            returned = true;
            stage_.changed.notify_all();
        });
        // The second request either waits at its client or (unserialized)
        // enters the client, or returns, while the first is inside.
        stage_.WaitFor([&] { return stage_.busy != 0 || stage_.entered > 1 || returned; });
        EXPECT_EQ(stage_.busy, 1u) << c.name << ": the second request waits for the first";
        OpenGate();
        held.join();
        other.join();
        EXPECT_EQ(first, S_OK) << c.name;
        EXPECT_EQ(second, S_OK) << c.name;
        std::vector<std::string> expected = {"client DataFrames"};
        if (c.call != nullptr) expected.push_back(std::string("client ") + c.call);
        if (c.command == AC3API_CMD_CLOSE) expected.push_back("client gone");
        EXPECT_EQ(stage_.log, expected) << c.name;
        EXPECT_EQ(Send(AC3API_CMD_START, handle), c.command == AC3API_CMD_CLOSE ? E_FAIL : S_OK) << c.name;
        Ac3ClientsReleaseOwner(kProcess);
    }
}

TEST_F(Ac3Serial, ARequestOnAnotherClientIsNotHeldUp)
{
    const ULONG held = HandOut("held");
    const ULONG free = HandOut("free");
    HRESULT first = E_UNEXPECTED;
    std::thread holding = Hold(held, &first);
    // On this thread: it would never return if it waited for the held one.
    EXPECT_EQ(Send(AC3API_CMD_DATAFRAMES, free), S_OK);
    EXPECT_EQ(Send(AC3API_CMD_CLOSE, free), S_OK);
    EXPECT_EQ(stage_.busy, 0u);
    OpenGate();
    holding.join();
    EXPECT_EQ(first, S_OK);
    EXPECT_EQ(stage_.log, (std::vector<std::string>{"held DataFrames", "free DataFrames", "free gone"}));
}
