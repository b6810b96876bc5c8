// The user-mode AC-3 API client of the simulated machine: what an AC-3
// playing program does through the proxy driver ("\\.\TVPROXY",
// IOCTL_TVPROXY_AC3_REQUEST) to the audio driver's AC-3 control object. It
// counts and describes the AC-3 capable devices, opens a client on one,
// feeds it AC-3 syncframes with DATAFRAMES (the data in user memory), starts
// and stops it, asks its position and waits for its events.
#pragma once

#include <string>
#include <vector>

#include "iac3api.h"
#include "ntkern.h"
#include "usermode.h"

namespace tvac3api {

class Ac3ApiClient {
public:
    Ac3ApiClient() = default;
    ~Ac3ApiClient();
    Ac3ApiClient(const Ac3ApiClient&) = delete;
    Ac3ApiClient& operator=(const Ac3ApiClient&) = delete;

    // Opens the proxy; false when it cannot be opened, with *why (when
    // given) E_OUTOFMEMORY when the open was refused memory, else E_FAIL.
    bool Connect(HRESULT* why = nullptr);
    // Closes the client (when open) and the proxy.
    void Disconnect();

    // Each request's result as the handler gave it, or E_FAIL when the
    // proxy refused the request (E_OUTOFMEMORY when for want of memory).
    HRESULT DeviceCount(ULONG* count);
    HRESULT DeviceInfo(ULONG index, AC3_DEVICEINFO* info);
    // AC3API_E_BUSY when the device's AC-3 streams are in use (this
    // program's share of them, or the card's), E_FAIL when there is no
    // such device.
    HRESULT Open(ULONG device);
    HRESULT Close();
    // Hands the bytes to the client; *taken the bytes it took.
    HRESULT DataFrames(const BYTE* data, ULONG length, ULONG* taken);
    HRESULT SampleCount(ULONG* count);
    HRESULT Reset();
    HRESULT Start();
    HRESULT Stop();
    HRESULT Flush();
    HRESULT NotifyEvent(ULONG event, ULONG everyN, ULONG lowWater);
    HRESULT ByteCount(ULONG* count);
    HRESULT SetXferMode(ULONG mode);
    // Any command with the current handle (for tests of refused requests).
    HRESULT Command(ULONG command, ULONG handle, const ULONG* arguments, ULONG* reply);

    // An event wait: sent, it pends until the client's event is due; Done
    // tells whether it ended (and how: its NTSTATUS).
    bool PostWait();
    bool WaitDone(NTSTATUS* status);
    bool WaitPending() const { return m_waiting; }
    // Cancels a pending wait and collects it.
    void CancelWait();

    ULONG Handle() const { return m_handle; }
    // What Open's result means for a program's user: "in use" for
    // AC3API_E_BUSY, "no such device" for E_FAIL, else empty.
    static const char* OpenResultText(HRESULT hr);
    // The proxy handle: a process's end closes it from outside the program.
    HANDLE ProxyHandle() const { return m_proxy; }

private:
    HRESULT Request(const ULONG words[8], ULONG* reply, ULONG replyWords);

    HANDLE m_proxy = INVALID_HANDLE_VALUE;
    ULONG m_handle = 0;
    bool m_open = false;
    // The event wait in flight (user memory).
    OVERLAPPED* m_waitOverlapped = nullptr;
    BYTE* m_waitBuffer = nullptr;
    bool m_waiting = false;
};

// Reads a file of AC-3 syncframes; false with a message when it cannot.
bool ReadAc3File(const std::string& path, std::vector<BYTE>* data, std::string* error);

// One play of AC-3 data from start to end through an open client: it feeds
// what the client takes, starts once the client holds data, and feeds more
// as the client's events come (every 4 completed frame nodes), until the
// data is taken and the position has reached its end or stopped moving.
// `pump` moves the machine on (its clock) between steps and returns false
// to give up.
struct Ac3PlayStats {
    ULONG bytes = 0;         // the data's size
    ULONG fed = 0;           // bytes the client took
    ULONG position = 0;      // the last ByteCount
    ULONG events = 0;        // events that woke the player
    bool backwards = false;  // ByteCount ever went down
};
HRESULT PlayThrough(Ac3ApiClient* client, const std::vector<BYTE>& data, bool (*pump)(void* context), void* context,
                    Ac3PlayStats* stats);

}  // namespace tvac3api
