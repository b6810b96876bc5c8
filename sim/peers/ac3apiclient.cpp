// The user-mode AC-3 API client (see ac3apiclient.h).
#include "ac3apiclient.h"

#include <cstdio>
#include <cstring>

#include "idrvproxy.h"

namespace tvac3api {

namespace {

// A proxy reply is a header holding the HRESULT, then the client's reply words from
// AC3PROXY_REPLY_DATA on.
const ULONG kReplyBytes = AC3PROXY_REPLY_DATA + AC3API_REPLY_BYTES;
// Bytes handed over per DATAFRAMES request.
const ULONG kFeedBytes = 32 * 1024;
// Completed frame nodes between the client's events.
const ULONG kEveryN = 4;
// Rounds of the pump without the position moving on before a play counts
// as played out (the client keeps its last frames queued until more come).
const ULONG kStallRounds = 40;
// Pump rounds PlayThrough allows for one event before it gives up.
const ULONG kWaitRounds = 2000;

// A block of user memory, as a caller's buffers would be.
struct UserBlock {
    // The allocation can fail, leaving bytes null, so each user tests it. Zeroing also makes a
    // block fit to serve as a fresh OVERLAPPED.
    explicit UserBlock(ULONG size) : bytes(static_cast<BYTE*>(TvUserAlloc(size))), size(size)
    {
        if (bytes != nullptr) std::memset(bytes, 0, size);
    }
    ~UserBlock()
    {
        if (bytes != nullptr) TvUserFree(bytes);
    }
    // A copy would free the same memory twice.
    UserBlock(const UserBlock&) = delete;
    UserBlock& operator=(const UserBlock&) = delete;
    BYTE* bytes;
    ULONG size;
};

// A call of the proxy that failed with the error: out of memory when the
// system refused it memory, else E_FAIL.
HRESULT FailureOf(DWORD error)
{
    return error == ERROR_NO_SYSTEM_RESOURCES || error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY
               ? E_OUTOFMEMORY
               : E_FAIL;
}

}  // namespace

Ac3ApiClient::~Ac3ApiClient() { Disconnect(); }

bool Ac3ApiClient::Connect(HRESULT* why)
{
    // An open handle is kept, so connecting twice is harmless and gives S_OK. The overlapped flag
    // lets the event wait stay pending while other requests go through the same handle.
    if (m_proxy == INVALID_HANDLE_VALUE)
        m_proxy = CreateFileA(TVPROXY_USER_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    const bool open = m_proxy != INVALID_HANDLE_VALUE;
    if (why != nullptr) *why = open ? S_OK : FailureOf(GetLastError());
    return open;
}

void Ac3ApiClient::Disconnect()
{
    // Order matters: closing the stream needs the proxy handle, and a pending wait must end before
    // that handle is closed and its memory freed.
    if (m_open) Close();
    CancelWait();
    if (m_proxy != INVALID_HANDLE_VALUE) CloseHandle(m_proxy);
    m_proxy = INVALID_HANDLE_VALUE;
}

// Returns the client's HRESULT when the proxy answered, otherwise an error of the transport. The
// reply is copied even when that HRESULT is a failure. replyWords must not exceed
// AC3API_REPLY_BYTES / 4, the room in the answer block.
HRESULT Ac3ApiClient::Request(const ULONG words[8], ULONG* reply, ULONG replyWords)
{
    if (m_proxy == INVALID_HANDLE_VALUE) return E_FAIL;
    UserBlock request(AC3API_REQUEST_BYTES), answer(kReplyBytes), status(sizeof(OVERLAPPED));
    if (request.bytes == nullptr || answer.bytes == nullptr || status.bytes == nullptr) return E_OUTOFMEMORY;
    std::memcpy(request.bytes, words, AC3API_REQUEST_BYTES);
    auto* overlapped = reinterpret_cast<OVERLAPPED*>(status.bytes);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(m_proxy, IOCTL_TVPROXY_AC3_REQUEST, request.bytes, AC3API_REQUEST_BYTES, answer.bytes,
                              kReplyBytes, &returned, overlapped);
    // Blocks until a pending request finishes, since the three blocks are freed on return and must
    // not go while the request still uses them.
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(m_proxy, overlapped, &returned, TRUE);
    if (!ok) return FailureOf(GetLastError());
    // Too short to hold the header, so there is no result to read.
    if (returned < AC3PROXY_REPLY_DATA) return E_FAIL;
    HRESULT hr;
    std::memcpy(&hr, answer.bytes + AC3PROXY_REPLY_RESULT, sizeof hr);
    if (reply != nullptr) std::memcpy(reply, answer.bytes + AC3PROXY_REPLY_DATA, replyWords * sizeof(ULONG));
    return hr;
}

// Lays out the eight request words: the command in 0, arguments[0..2] in 1 to 3, the handle in 4,
// arguments[3..5] in 5 to 7. So the index DeviceInfo puts in arguments[3] travels in word 5, and
// the mode of SetXferMode, in arguments[5], in word 7.
HRESULT Ac3ApiClient::Command(ULONG command, ULONG handle, const ULONG* arguments, ULONG* reply)
{
    ULONG words[8] = {command};
    if (arguments != nullptr) {
        words[1] = arguments[0];
        words[2] = arguments[1];
        words[3] = arguments[2];
        words[5] = arguments[3];
        words[6] = arguments[4];
        words[7] = arguments[5];
    }
    words[4] = handle;
    // Starts as zeros, so when Request fails without an answer the callers read 0 for a count or
    // for the bytes taken.
    ULONG answer[AC3API_REPLY_BYTES / 4] = {};
    HRESULT hr = Request(words, answer, AC3API_REPLY_BYTES / 4);
    if (reply != nullptr) std::memcpy(reply, answer, sizeof answer);
    return hr;
}

const char* Ac3ApiClient::OpenResultText(HRESULT hr)
{
    if (hr == AC3API_E_BUSY) return "the device's AC-3 streams are in use";
    if (hr == E_FAIL) return "no such device";
    return "";
}

HRESULT Ac3ApiClient::DeviceCount(ULONG* count)
{
    ULONG reply[AC3API_REPLY_BYTES / 4] = {};
    HRESULT hr = Command(AC3API_CMD_DEVICECOUNT, 0, nullptr, reply);
    *count = reply[0];
    return hr;
}

HRESULT Ac3ApiClient::DeviceInfo(ULONG index, AC3_DEVICEINFO* info)
{
    const ULONG arguments[6] = {0, 0, 0, index, 0, 0};
    ULONG reply[AC3API_REPLY_BYTES / 4] = {};
    HRESULT hr = Command(AC3API_CMD_DEVICEINFO, 0, arguments, reply);
    std::memcpy(info, reply, sizeof *info);
    return hr;
}

HRESULT Ac3ApiClient::Open(ULONG device)
{
    const ULONG arguments[6] = {0, 0, 0, 0, device, 0};
    ULONG reply[AC3API_REPLY_BYTES / 4] = {};
    HRESULT hr = Command(AC3API_CMD_OPEN, 0, arguments, reply);
    // The stream handle comes back in reply word 4 and goes with the later stream commands. A
    // failed open leaves m_handle and m_open as they were.
    if (SUCCEEDED(hr)) {
        m_handle = reply[4];
        m_open = true;
    }
    return hr;
}

HRESULT Ac3ApiClient::Close()
{
    HRESULT hr = Command(AC3API_CMD_CLOSE, m_handle, nullptr, nullptr);
    // Cleared whatever the result, so Disconnect does not send a second close.
    m_open = false;
    return hr;
}

HRESULT Ac3ApiClient::DataFrames(const BYTE* data, ULONG length, ULONG* taken)
{
    *taken = 0;
    // At least one byte is asked for, so a null block means only that memory ran out, even for an
    // empty feed.
    UserBlock block(length != 0 ? length : 1);
    if (block.bytes == nullptr) return E_OUTOFMEMORY;
    std::memcpy(block.bytes, data, length);
    // The request word is 32 bits wide, so the block's address has to fit in a ULONG. The client
    // may take less than length; the caller offers the rest again.
    const ULONG arguments[6] = {ULONG(ULONG_PTR(block.bytes)), length, 0, 0, 0, 0};
    ULONG reply[AC3API_REPLY_BYTES / 4] = {};
    HRESULT hr = Command(AC3API_CMD_DATAFRAMES, m_handle, arguments, reply);
    *taken = reply[3];
    return hr;
}

HRESULT Ac3ApiClient::SampleCount(ULONG* count)
{
    ULONG reply[AC3API_REPLY_BYTES / 4] = {};
    HRESULT hr = Command(AC3API_CMD_SAMPLECOUNT, m_handle, nullptr, reply);
    *count = reply[0];
    return hr;
}

HRESULT Ac3ApiClient::ByteCount(ULONG* count)
{
    ULONG reply[AC3API_REPLY_BYTES / 4] = {};
    HRESULT hr = Command(AC3API_CMD_BYTECOUNT, m_handle, nullptr, reply);
    *count = reply[0];
    return hr;
}

HRESULT Ac3ApiClient::Reset() { return Command(AC3API_CMD_RESET, m_handle, nullptr, nullptr); }
HRESULT Ac3ApiClient::Start() { return Command(AC3API_CMD_START, m_handle, nullptr, nullptr); }
HRESULT Ac3ApiClient::Stop() { return Command(AC3API_CMD_STOP, m_handle, nullptr, nullptr); }
HRESULT Ac3ApiClient::Flush() { return Command(AC3API_CMD_FLUSH, m_handle, nullptr, nullptr); }

HRESULT Ac3ApiClient::NotifyEvent(ULONG event, ULONG everyN, ULONG lowWater)
{
    const ULONG arguments[6] = {event, everyN, lowWater, 0, 0, 0};
    return Command(AC3API_CMD_NOTIFYEVENT, m_handle, arguments, nullptr);
}

HRESULT Ac3ApiClient::SetXferMode(ULONG mode)
{
    const ULONG arguments[6] = {0, 0, 0, 0, 0, mode};
    return Command(AC3API_CMD_SETXFERMODE, m_handle, arguments, nullptr);
}

// Starts one event wait and returns without waiting for it; WaitDone polls it and CancelWait ends
// it. Only one can be outstanding. The OVERLAPPED and the buffer are members because the system
// writes to them after this call has returned.
bool Ac3ApiClient::PostWait()
{
    if (m_waiting || m_proxy == INVALID_HANDLE_VALUE) return false;
    if (m_waitOverlapped == nullptr) {
        m_waitOverlapped = static_cast<OVERLAPPED*>(TvUserAlloc(sizeof(OVERLAPPED)));
        m_waitBuffer = static_cast<BYTE*>(TvUserAlloc(8));
        if (m_waitOverlapped == nullptr || m_waitBuffer == nullptr) return false;
    }
    // The blocks are reused from wait to wait, and the last one left its final status in Internal.
    std::memset(m_waitOverlapped, 0, sizeof *m_waitOverlapped);
    const ULONG command = AC3API_CMD_EVENTWAIT;
    std::memcpy(m_waitBuffer, &command, sizeof command);
    DWORD returned = 0;
    // One buffer serves both ways: the 4-byte command goes in, and up to 8 bytes come back over
    // it.
    if (DeviceIoControl(m_proxy, IOCTL_TVPROXY_AC3_REQUEST, m_waitBuffer, 4, m_waitBuffer, 8, &returned,
                        m_waitOverlapped))
        return false;  // it should pend
    m_waiting = GetLastError() == ERROR_IO_PENDING;
    return m_waiting;
}

bool Ac3ApiClient::WaitDone(NTSTATUS* status)
{
    if (!m_waiting) return false;
    // Internal holds STATUS_PENDING until the request completes, so this polls without blocking.
    // The acquire load keeps later reads from being moved ahead of it.
    const NTSTATUS now = NTSTATUS(__atomic_load_n(&m_waitOverlapped->Internal, __ATOMIC_ACQUIRE));
    if (now == STATUS_PENDING) return false;
    DWORD returned = 0;
    // The request is already complete, so this collects the result without a real wait. A wait
    // that ended in failure also returns true; the caller has to look at the status.
    GetOverlappedResult(m_proxy, m_waitOverlapped, &returned, TRUE);
    m_waiting = false;
    if (status != nullptr) *status = now;
    return true;
}

void Ac3ApiClient::CancelWait()
{
    if (m_waiting) {
        // CancelIo reaches only requests issued by the calling thread, so this must run on the
        // thread that posted the wait. It merely asks for cancellation; the blocking call after it
        // makes sure the system is done with the memory before it is freed.
        CancelIo(m_proxy);
        DWORD returned = 0;
        GetOverlappedResult(m_proxy, m_waitOverlapped, &returned, TRUE);
        m_waiting = false;
    }
    if (m_waitOverlapped != nullptr) TvUserFree(m_waitOverlapped);
    if (m_waitBuffer != nullptr) TvUserFree(m_waitBuffer);
    m_waitOverlapped = nullptr;
    m_waitBuffer = nullptr;
}

bool ReadAc3File(const std::string& path, std::vector<BYTE>* data, std::string* error)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *error = "cannot read " + path;
        return false;
    }
    data->clear();
    BYTE buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data->insert(data->end(), buffer, buffer + n);
    std::fclose(f);
    // A file without bytes counts as a failure, so on success the data holds at least one byte.
    if (data->empty()) {
        *error = path + " is empty";
        return false;
    }
    return true;
}

// Feeds until the client takes no more, starts the stream once, then alternates between waiting
// for room and feeding. When all is fed it only pumps and watches the position. The pump runs
// between polls to let the rest of the machine advance; when it returns false the play ends with
// E_FAIL.
HRESULT PlayThrough(Ac3ApiClient* client, const std::vector<BYTE>& data, bool (*pump)(void* context), void* context,
                    Ac3PlayStats* stats)
{
    *stats = Ac3PlayStats{};
    stats->bytes = ULONG(data.size());
    HRESULT hr = client->NotifyEvent(1, kEveryN, 0);
    if (FAILED(hr)) return hr;
    bool started = false;
    ULONG lastPosition = 0, still = 0;
    for (;;) {
        // Feed what the client takes.
        while (stats->fed < stats->bytes) {
            const ULONG left = stats->bytes - stats->fed;
            ULONG taken = 0;
            // With 70000 bytes and a client that takes everything, the feeds are 32768, 32768 and
            // 4464 bytes.
            hr = client->DataFrames(data.data() + stats->fed, left < kFeedBytes ? left : kFeedBytes, &taken);
            if (FAILED(hr)) return hr;
            stats->fed += taken;
            // Nothing taken means the client is full; a partial take moves fed on and tries again.
            if (taken == 0) break;
        }
        if (!started) {
            // Started only after the first feed, so data has been offered before the stream runs.
            hr = client->Start();
            if (FAILED(hr)) return hr;
            started = true;
        }
        if (stats->fed < stats->bytes) {
            // Full: wait for the client's event, then feed again.
            if (!client->WaitPending() && !client->PostWait()) return E_FAIL;
            ULONG rounds = 0;
            NTSTATUS status = STATUS_PENDING;
            while (!client->WaitDone(&status)) {
                // The pump runs at most 2000 times for one event; the next round cancels the wait
                // and fails.
                if (++rounds > kWaitRounds || !pump(context)) {
                    client->CancelWait();
                    return E_FAIL;
                }
            }
            if (status != STATUS_SUCCESS) return E_FAIL;
            ++stats->events;
        } else if (!pump(context)) {
            return E_FAIL;
        }
        ULONG position = 0;
        hr = client->ByteCount(&position);
        if (FAILED(hr)) return hr;
        // Recorded for the caller to judge; the play goes on.
        if (position < lastPosition) stats->backwards = true;
        // A position that only creeps on (4 bytes a call) stands still.
        if (stats->fed == stats->bytes) still = position > lastPosition + 4 ? 0 : still + 1;
        lastPosition = position;
        stats->position = position;
        // Ends when the position reaches the byte total or after 40 still rounds in a row. From a
        // last position of 1000, 1004 counts as still, while 1005 sets the count back to 0.
        if (stats->fed == stats->bytes && (position >= stats->bytes || still >= kStallRounds)) break;
    }
    // Frees the wait's memory, and ends a wait the caller may have posted before the play.
    client->CancelWait();
    return S_OK;
}

}  // namespace tvac3api
