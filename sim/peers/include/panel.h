// The control panel's side of the proxy channel: a user-mode program that
// opens "\\.\TVPROXY", names the driver's objects by the ids the replies
// hand out, and walks what the audio driver shows user mode: devices
// (kinds 6 and 2), each device's profile, renderers and components (kind
// 8), their feature sets (kind 13), the mixer's lines (kinds 5, 9, 10), and
// the callback manager through which changes come back (kinds 3 and 7).
// Every call is one DeviceIoControl with buffers in the user arena.
#pragma once

#include <string>
#include <vector>

#include "idrvproxy.h"
#include "ihamixer.h"
#include "ntkern.h"
#include "usermode.h"

namespace tvpanel {

typedef std::vector<BYTE> Bytes;

// A request record under construction.
class Request {
public:
    Request(ULONG kind, ULONG method, ULONG object) { Word(kind).Word(method).Word(object); }
    Request& Word(ULONG value);
    Request& Guid(const GUID& value);
    Request& Raw(const void* data, size_t length);
    const Bytes& Record() const { return m_bytes; }

private:
    Bytes m_bytes;
};

// A reply record.
struct Reply {
    Bytes Bytes_;
    ULONG Word(size_t offset) const;
    HRESULT Result() const { return HRESULT(Word(0)); }
};

// The channel of one program (one handle).
class ProxyChannel {
public:
    ProxyChannel() = default;
    ~ProxyChannel() { Close(); }
    ProxyChannel(const ProxyChannel&) = delete;
    ProxyChannel& operator=(const ProxyChannel&) = delete;

    bool Open();
    void Close();
    // Sends the record; the reply has outLength bytes. False when the
    // proxy refuses the request (no driver, no room for a result).
    bool Call(const Request& request, ULONG outLength, Reply* reply);
    // The proxy handle: a process's end closes it from outside the program.
    HANDLE Handle() const { return m_handle; }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

struct ComponentInfo {
    GUID Id;
    ULONG Object;  // id of the component (kind 3)
};
struct RendererInfo {
    GUID Id;
    std::u16string Name;
    std::vector<ComponentInfo> Components;
};
struct DeviceInfo {
    ULONG Device;   // IDrvDevice (kind 5)
    ULONG Profile;  // IDrvProfile (kind 8)
    _stDrvProfile Record;
    std::vector<RendererInfo> Renderers;
};
struct LineInfo {
    ULONG Line;  // kind 10
    BMIXLINEINFO Info;
};

class ControlPanel {
public:
    explicit ControlPanel(ProxyChannel* channel) : m_channel(channel) {}

    // Every enabled audio device with its profile, renderers and components.
    // E_FAIL: no device (or no driver); E_OUTOFMEMORY: the driver has no
    // room for what it would hand this program (other programs hold its
    // table), with what the walk was handed so far in *devices.
    HRESULT Walk(std::vector<DeviceInfo>* devices);
    // Gives back what a walk was handed: each device's components, profile
    // (its device handle, interrupt-sync and renderer ids go with it) and
    // device, and the root the walk started from. A program that keeps
    // only what it found leaves the driver's hand-out table as it was.
    void ReleaseWalk(const std::vector<DeviceInfo>& devices);
    // A component's feature (kind 3 query for its feature set, then kind
    // 13): at most 512 bytes.
    HRESULT ReadFeature(ULONG component, const GUID& feature, Bytes* value);
    // The lines of a device's mixer.
    HRESULT MixerLines(ULONG device, std::vector<LineInfo>* lines);
    HRESULT GetParam(ULONG line, ULONG param, BMIXPARAMVALUE* value);
    HRESULT SetParam(ULONG line, ULONG param, const BMIXPARAMVALUE& value);

    // The callback side: a client number, its manager, started.
    HRESULT StartCallbacks();
    // Advises the line's changes; *cookie for UnadviseLine.
    HRESULT AdviseLine(ULONG line, ULONG notify, ULONG* cookie);
    HRESULT UnadviseLine(ULONG cookie);
    // Blocks until messages are queued (or the manager stops); each
    // message's data is appended to `messages` with its notify value.
    HRESULT Fetch(std::vector<std::pair<ULONG, Bytes>>* messages);
    HRESULT StopCallbacks();
    ULONG ClientNumber() const { return m_client; }
    ULONG Manager() const { return m_manager; }

    // Gives back a reference user mode holds (kind 3).
    HRESULT Release(ULONG object);

private:
    ProxyChannel* m_channel;
    ULONG m_root = 0;  // the last walk's root, one reference per walk
    ULONG m_roots = 0;
    ULONG m_client = 0;
    ULONG m_manager = 0;
};

}  // namespace tvpanel
