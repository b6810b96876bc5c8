/*
 * Drives the audio driver from user mode through the proxy device. Request builds a byte record,
 * ProxyChannel::Call sends it with one control code, and Reply holds the bytes that came back;
 * ControlPanel's methods are built on that round trip. Objects are known here only as 32-bit ids
 * that the driver hands out, and they are given back through Release. The channel has to be open
 * before a call is made, and StartCallbacks has to succeed before lines are advised or messages
 * fetched, since those calls use the manager id it stores.
 */
#include "panel.h"

#include <cstring>

#include "icallbackmanager.h"

namespace tvpanel {

namespace {

// Reply bytes of the callback manager's fetch.
const ULONG kFetchReply = 4096;

// Copies the GUID out because its offset in the reply need not be aligned for one. The caller must
// know that the reply reaches offset + 16.
GUID GuidAt(const Reply& reply, size_t offset)
{
    GUID g;
    memcpy(&g, reply.Bytes_.data() + offset, sizeof(g));
    return g;
}

}  // namespace

// Appends the value low byte first, whatever the record's current length: 0x12345678 goes in as 78
// 56 34 12. Returning the request lets fields be chained in the order they take in the record.
Request& Request::Word(ULONG value)
{
    for (int i = 0; i < 4; ++i) m_bytes.push_back(BYTE(value >> (8 * i)));
    return *this;
}
Request& Request::Guid(const GUID& value) { return Raw(&value, sizeof(value)); }
Request& Request::Raw(const void* data, size_t length)
{
    const BYTE* p = static_cast<const BYTE*>(data);
    m_bytes.insert(m_bytes.end(), p, p + length);
    return *this;
}

// Reads past the end give 0 instead of failing, so a zero can also mean a short reply. With 6
// bytes held, Word(0) reads a value and Word(4) gives 0.
ULONG Reply::Word(size_t offset) const
{
    ULONG v = 0;
    if (offset + 4 <= Bytes_.size()) memcpy(&v, Bytes_.data() + offset, 4);
    return v;
}

// Calling it again on an open channel keeps the existing handle.
bool ProxyChannel::Open()
{
    if (m_handle != INVALID_HANDLE_VALUE) return true;
    m_handle = CreateFileA(TVPROXY_USER_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return m_handle != INVALID_HANDLE_VALUE;
}

// Can be repeated, as the handle is reset. When this was the process's last open file on the
// device, the proxy has the dispatcher release what it handed out to the process.
void ProxyChannel::Close()
{
    if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
}

// Returns whether the transport worked; the called method's own result travels inside the reply
// and has to be checked separately.
bool ProxyChannel::Call(const Request& request, ULONG outLength, Reply* reply)
{
    const Bytes& record = request.Record();
    // Buffers handed to the I/O manager live in the user arena.
    BYTE* in = static_cast<BYTE*>(TvUserAlloc(record.size()));
    BYTE* out = static_cast<BYTE*>(TvUserAlloc(outLength));
    bool ok = in != nullptr && out != nullptr;
    if (!ok) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    if (ok) {
        memcpy(in, record.data(), record.size());
        DWORD returned = 0;
        // No OVERLAPPED is passed, so the calling thread stays here until the driver completes the
        // request.
        ok = DeviceIoControl(m_handle, IOCTL_TVPROXY_USER_REQUEST, in, DWORD(record.size()), out, outLength, &returned,
                             nullptr) != FALSE;
        // Only the bytes the driver reported are kept, so a reply can be shorter than outLength; a
        // failed call leaves it empty.
        reply->Bytes_.assign(out, out + (ok ? returned : 0));
    }
    if (in != nullptr) TvUserFree(in);
    if (out != nullptr) TvUserFree(out);
    return ok;
}

// Goes down from the root through devices, their profiles, renderers and components, storing ids
// as it goes. A failed device or profile step ends the whole walk, while a failed renderer or
// component call merely ends that list, unless the driver is out of room. ReleaseWalk is due after
// a failure too.
HRESULT ControlPanel::Walk(std::vector<DeviceInfo>* devices)
{
    devices->clear();
    Reply reply;
    if (!m_channel->Call(Request(IFACE_DRIVERSRV, 0, 0), 4, &reply)) return E_FAIL;
    ULONG root = reply.Word(0);
    if (root == 0 || root == PROXYREPLY_UNSERVED) return E_FAIL;
    // A failure in place of the root (no id has bit 31 set): the driver has
    // no room for what it would hand this program.
    if (FAILED(HRESULT(root))) return HRESULT(root);
    m_root = root;
    // Each walk that gets a root adds one here, and ReleaseWalk sends that many releases for it.
    ++m_roots;
    // The driver's table of handed-out objects is full: no room for this
    // program, not the end of a list. What the walk was handed so far is in
    // *devices, for ReleaseWalk.
    auto noRoom = [&reply] { return reply.Result() == E_OUTOFMEMORY; };
    for (ULONG index = 0;; ++index) {
        if (!m_channel->Call(Request(IFACE_DRVADAPTERMGR, 1, root).Word(index).Word(0), 8, &reply)) return E_FAIL;
        if (noRoom()) return E_OUTOFMEMORY;
        if (FAILED(reply.Result())) break;
        // The entry joins the list before it is filled, so an early return still leaves the device
        // id where ReleaseWalk finds it.
        devices->push_back({});
        DeviceInfo& device = devices->back();
        device.Device = reply.Word(4);
        if (!m_channel->Call(Request(IFACE_R0PROXYMGR, 0, device.Device).Guid(IID_IDrvProfile).Word(0).Word(5), 8,
                             &reply))
            return E_FAIL;
        if (FAILED(reply.Result())) return noRoom() ? E_OUTOFMEMORY : E_FAIL;
        device.Profile = reply.Word(4);
        _stDrvProfile blank{};
        if (!m_channel->Call(Request(IFACE_DRVPROFILE, 0, device.Profile).Raw(&blank, sizeof(blank)),
                             4 + sizeof(_stDrvProfile), &reply))
            return E_FAIL;
        if (FAILED(reply.Result())) return noRoom() ? E_OUTOFMEMORY : E_FAIL;
        memcpy(&device.Record, reply.Bytes_.data() + 4, sizeof(device.Record));
        for (ULONG r = 0;; ++r) {
            // The 88 bytes are the result (4), the renderer's GUID (16), a name of 32 UTF-16 units
            // (64) and a handle (4), which puts the name at 20 and the handle at 84.
            if (!m_channel->Call(Request(IFACE_DRVPROFILE, 1, device.Profile).Word(r), 88, &reply)) break;
            if (noRoom()) return E_OUTOFMEMORY;
            if (FAILED(reply.Result())) break;
            device.Renderers.push_back({});
            RendererInfo& renderer = device.Renderers.back();
            renderer.Id = GuidAt(reply, 4);
            const char16_t* name = reinterpret_cast<const char16_t*>(reply.Bytes_.data() + 20);
            // The bound of 32 covers a name that fills its field with no terminator.
            for (int i = 0; i < 32 && name[i] != 0; ++i) renderer.Name.push_back(name[i]);
            ULONG handle = reply.Word(84);
            for (ULONG c = 0;; ++c) {
                if (!m_channel->Call(Request(IFACE_DRVPROFILE, 2, device.Profile).Word(handle).Word(c), 24, &reply))
                    break;
                if (noRoom()) return E_OUTOFMEMORY;
                if (FAILED(reply.Result())) break;
                renderer.Components.push_back({GuidAt(reply, 4), reply.Word(20)});
            }
        }
    }
    return devices->empty() ? E_FAIL : S_OK;
}

// Releases what was obtained last first: components, then profile, then device, and the root at
// the end.
void ControlPanel::ReleaseWalk(const std::vector<DeviceInfo>& devices)
{
    for (const DeviceInfo& device : devices) {
        for (const RendererInfo& renderer : device.Renderers)
            for (const ComponentInfo& component : renderer.Components) Release(component.Object);
        Release(device.Profile);
        Release(device.Device);
    }
    for (; m_roots > 0; --m_roots) Release(m_root);
}

HRESULT ControlPanel::ReadFeature(ULONG component, const GUID& feature, Bytes* value)
{
    Reply reply;
    if (!m_channel->Call(Request(IFACE_R0PROXYMGR, 0, component).Guid(IID_IDrvFeatureSet).Word(0).Word(3), 8, &reply))
        return E_FAIL;
    if (FAILED(reply.Result())) return reply.Result();
    ULONG features = reply.Word(4);
    HRESULT hr = E_FAIL;
    if (m_channel->Call(Request(IFACE_DRVFEATURESET, 0, features).Guid(feature).Word(512), 24 + 512, &reply)) {
        hr = reply.Result();
        // The size at offset 20 is capped to the 512 bytes asked for: a reported 700 copies 512, a
        // reported 40 copies 40.
        ULONG size = reply.Word(20) < 512 ? reply.Word(20) : 512;
        value->assign(reply.Bytes_.begin() + 24, reply.Bytes_.begin() + 24 + size);
    }
    Release(features);
    return hr;
}

// Any failure while indexing ends the list, so a mixer without lines gives S_OK and an empty
// vector. The line ids stay held for the caller; only the mixer is released here.
HRESULT ControlPanel::MixerLines(ULONG device, std::vector<LineInfo>* lines)
{
    lines->clear();
    Reply reply;
    if (!m_channel->Call(Request(IFACE_DRVDEVICE, 0, device).Guid(IID_IhaBMixer).Word(0), 8, &reply)) return E_FAIL;
    if (FAILED(reply.Result())) return reply.Result();
    ULONG mixer = reply.Word(4);
    for (ULONG index = 0;; ++index) {
        if (!m_channel->Call(Request(IFACE_DRVBMIXER, 0, mixer).Word(index).Word(0), 8, &reply) ||
            FAILED(reply.Result()))
            break;
        LineInfo line{reply.Word(4), {}};
        BMIXLINEINFO blank{};
        // A line whose information cannot be read is still listed, with Info left zeroed.
        if (m_channel->Call(Request(IFACE_DRVBMIXERLINE, 0, line.Line).Raw(&blank, sizeof(blank)),
                            4 + sizeof(BMIXLINEINFO), &reply) &&
            SUCCEEDED(reply.Result()))
            memcpy(&line.Info, reply.Bytes_.data() + 4, sizeof(line.Info));
        lines->push_back(line);
    }
    Release(mixer);
    return S_OK;
}

HRESULT ControlPanel::GetParam(ULONG line, ULONG param, BMIXPARAMVALUE* value)
{
    Reply reply;
    if (!m_channel->Call(Request(IFACE_DRVBMIXERLINE, 1, line).Word(param).Word(0), 4 + sizeof(*value), &reply))
        return E_FAIL;
    memcpy(value, reply.Bytes_.data() + 4, sizeof(*value));
    return reply.Result();
}

HRESULT ControlPanel::SetParam(ULONG line, ULONG param, const BMIXPARAMVALUE& value)
{
    Reply reply;
    if (!m_channel->Call(Request(IFACE_DRVBMIXERLINE, 2, line).Word(param).Raw(&value, sizeof(value)), 4, &reply))
        return E_FAIL;
    return reply.Result();
}

HRESULT ControlPanel::StartCallbacks()
{
    Reply reply;
    // The first answer carries the new client number with E_FAIL.
    if (!m_channel->Call(Request(IFACE_R0PROXYMGR, 0, PROXY_NEW_CLIENT_TAG << 16)
                             .Guid(IID_ICallbackManager)
                             .Word(0)
                             .Word(IFACE_CALLBACKMANAGER),
                         8, &reply))
        return E_FAIL;
    m_client = reply.Word(4);
    // The same query again, now addressed to the client number just received; this time the result
    // must succeed and the reply carries the manager's id.
    if (!m_channel->Call(
            Request(IFACE_R0PROXYMGR, 0, m_client).Guid(IID_ICallbackManager).Word(0).Word(IFACE_CALLBACKMANAGER), 8,
            &reply) ||
        FAILED(reply.Result()))
        return E_FAIL;
    m_manager = reply.Word(4);
    if (!m_channel->Call(Request(IFACE_CALLBACKMANAGER, 5, m_manager), 4, &reply)) return E_FAIL;
    return reply.Result();
}

// The cookie returned is what UnadviseLine takes to end this registration.
HRESULT ControlPanel::AdviseLine(ULONG line, ULONG notify, ULONG* cookie)
{
    // The advise data: sixteen bytes; the line reports every parameter.
    ULONG data[4] = {0, 0, 0, 0xFFFFFFFF};
    Reply reply;
    if (!m_channel->Call(Request(IFACE_CALLBACKMANAGER, 0, m_manager)
                             .Guid(IID_IDrvBMixerLine)
                             .Word(sizeof(data))
                             .Raw(data, sizeof(data))
                             .Word(line)
                             .Word(notify),
                         8, &reply))
        return E_FAIL;
    *cookie = reply.Word(4);
    return reply.Result();
}

HRESULT ControlPanel::UnadviseLine(ULONG cookie)
{
    Reply reply;
    if (!m_channel->Call(Request(IFACE_CALLBACKMANAGER, 1, m_manager).Word(cookie), 4, &reply)) return E_FAIL;
    return reply.Result();
}

// Appends to messages without clearing it. Each record is a length, a context and then the data,
// the first at offset 12: with length 16 its data spans 20 to 35, and the next record starts at 28
// + CALLBACK_RECORD_OVERHEAD.
HRESULT ControlPanel::Fetch(std::vector<std::pair<ULONG, Bytes>>* messages)
{
    Reply reply;
    if (!m_channel->Call(Request(IFACE_CALLBACKMANAGER, 3, m_manager), kFetchReply, &reply)) return E_FAIL;
    if (FAILED(reply.Result())) return reply.Result();
    ULONG count = reply.Word(4);
    size_t offset = 12;
    for (ULONG i = 0; i < count; ++i) {
        ULONG length = reply.Word(offset);
        ULONG context = reply.Word(offset + 4);
        // A record running past the reply ends the fetch with E_FAIL; those already appended stay
        // in messages.
        if (offset + 8 + length > reply.Bytes_.size()) return E_FAIL;
        const BYTE* data = reply.Bytes_.data() + offset + 8;
        messages->emplace_back(context, Bytes(data, data + length));
        offset += length + CALLBACK_RECORD_OVERHEAD;
    }
    return S_OK;
}

HRESULT ControlPanel::StopCallbacks()
{
    Reply reply;
    if (!m_channel->Call(Request(IFACE_CALLBACKMANAGER, 4, m_manager), 4, &reply)) return E_FAIL;
    return reply.Result();
}

// Reports only whether the request got through; the driver's own answer is not looked at.
HRESULT ControlPanel::Release(ULONG object)
{
    Reply reply;
    if (!m_channel->Call(Request(IFACE_R0PROXYMGR, 2, object).Word(3), 4, &reply)) return E_FAIL;
    return S_OK;
}

}  // namespace tvpanel
