/*
 * Drives an effects driver from user mode by building byte records, sending them through
 * DeviceIoControl and picking the outputs out of the replies at fixed offsets. A request carries
 * its arguments from byte 12 on, with zeroed room for the outputs; the reply starts with a result
 * word and the outputs follow at byte 4. Open has to come first, since every request goes through
 * Call on the one handle. Objects are plain ULONG ids: Manager caches the one that the plug-in
 * requests name, and StartEvents obtains the one that Advise, Unadvise and NextMessages need.
 */
#include "fxpeer.h"

#include <cstring>

#include "icallbackmanager.h"
#include "iplugin.h"

namespace tvfx {

namespace {

// Reply bytes of a fetch of the callback manager's messages.
const ULONG kFetchReply = 4096;

}  // namespace

Record& Record::U32(ULONG value)
{
    // Low byte first: 0x1234 is appended as 34 12 00 00.
    for (int i = 0; i < 4; ++i) m_bytes.push_back(BYTE(value >> (8 * i)));
    return *this;
}
Record& Record::U16(USHORT value) { return Raw(&value, 2); }
Record& Record::F32(float value) { return Raw(&value, 4); }
Record& Record::Guid(const GUID& value) { return Raw(&value, sizeof(value)); }
Record& Record::Zero(size_t count)
{
    m_bytes.insert(m_bytes.end(), count, 0);
    return *this;
}
Record& Record::Raw(const void* data, size_t length)
{
    const BYTE* p = static_cast<const BYTE*>(data);
    m_bytes.insert(m_bytes.end(), p, p + length);
    return *this;
}

// A word that does not lie wholly inside the reply reads as 0, so a failed or short reply gives
// callers the same 0 they use for no object.
ULONG Answer::Word(size_t offset) const
{
    ULONG v = 0;
    if (offset + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// Reads 16-bit little-endian characters up to a zero or the end of the field, so an unterminated
// name is still bounded. Each unit past ASCII becomes one question mark: 41 00 E9 00 00 00 gives
// "A?".
std::string RecordName(const BYTE* record, size_t bytes)
{
    std::string name;
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        const unsigned c = record[i] | record[i + 1] << 8;
        if (c == 0) break;
        name.push_back(c < 0x80 ? char(c) : '?');
    }
    return name;
}

bool EffectsClient::Open(const char* name)
{
    // A second Open keeps the present handle and ignores the name.
    if (m_handle != INVALID_HANDLE_VALUE) return true;
    m_handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return m_handle != INVALID_HANDLE_VALUE;
}

void EffectsClient::Close()
{
    if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
    // The ids are forgotten without a request to the driver, so StopEvents has to run before Close
    // if the callback manager is to be released. A zero m_manager makes Manager ask again after
    // the next Open.
    m_manager = m_client = m_callbacks = 0;
}

Answer EffectsClient::Call(const Record& in, ULONG outLength, ULONG code)
{
    Answer answer;
    const Bytes& record = in.Data();
    // Buffers handed to the I/O manager live in the user arena.
    BYTE* request = static_cast<BYTE*>(TvUserAlloc(record.size()));
    BYTE* reply = outLength != 0 ? static_cast<BYTE*>(TvUserAlloc(outLength)) : nullptr;
    if (request != nullptr && (reply != nullptr || outLength == 0)) {
        std::memcpy(request, record.data(), record.size());
        DWORD returned = 0;
        answer.completed = DeviceIoControl(m_handle, code, request, DWORD(record.size()), reply, outLength, &returned,
                                           nullptr) != FALSE;
        // Only the bytes the driver returned are kept, not the whole buffer, so the callers' size
        // checks see how much really came.
        if (answer.completed && reply != nullptr) answer.bytes.assign(reply, reply + returned);
    }
    if (request != nullptr) TvUserFree(request);
    if (reply != nullptr) TvUserFree(reply);
    return answer;
}

ULONG EffectsClient::Manager()
{
    // Zero means not fetched yet, so a failed fetch is tried again at the next call.
    if (m_manager == 0) m_manager = Call(Record(IFACE_FXHSERV, FXHSERV_MANAGER, 0), 4).Word(0);
    return m_manager;
}

bool EffectsClient::Sync() { return Call(Record(IFACE_FXHSERV, FXHSERV_SYNC, 0), 4).completed; }

std::vector<PluginClass> EffectsClient::Available()
{
    std::vector<PluginClass> classes;
    for (ULONG index = 0;; ++index) {
        // index +12, class +16, information +32 (2472 bytes).
        Answer a = Call(Record(IFACE_PLUGINMANAGER, 2, Manager()).U32(index).Zero(16 + sizeof(_PLUGIN_INFO)),
                        4 + 16 + sizeof(_PLUGIN_INFO));
        // The list has no count: the first index that is refused ends it. The size test covers the
        // result, the class at 4 and the information at 20, which are copied below.
        if (!a.completed || a.Result() != S_OK || a.bytes.size() < 20 + sizeof(_PLUGIN_INFO)) break;
        PluginClass c;
        std::memcpy(&c.clsid, a.bytes.data() + 4, sizeof(GUID));
        c.name = RecordName(a.bytes.data() + 20, sizeof(_PLUGIN_INFO));
        classes.push_back(c);
    }
    return classes;
}

std::vector<Engine> EffectsClient::Engines()
{
    std::vector<Engine> engines;
    for (ULONG index = 0;; ++index) {
        // index +12, information +16 (2176 bytes), engine +2192.
        Answer a = Call(Record(IFACE_PLUGINMANAGER, 0, Manager()).U32(index).Zero(sizeof(_ENGINE_INFO) + 4),
                        4 + sizeof(_ENGINE_INFO) + 4);
        if (!a.completed || a.Result() != S_OK) break;
        // The reply lacks the request's 12 leading bytes, so the engine at 2192 there is at 4 +
        // 2176 = 2180 here.
        engines.push_back({a.Word(4 + sizeof(_ENGINE_INFO)), RecordName(a.bytes.data() + 4, sizeof(_ENGINE_INFO))});
    }
    return engines;
}

ULONG EffectsClient::Load(const GUID& clsid, ULONG engine)
{
    Answer a =
        Call(Record(IFACE_PLUGINMANAGER, 3, Manager()).Guid(clsid).U32(PLUGIN_ATTRIB_PUBLIC).U32(engine).U32(0), 8);
    return a.Result() == S_OK ? a.Word(4) : 0;
}

HRESULT EffectsClient::Unload(ULONG plugin)
{
    Answer a = Call(Record(IFACE_PLUGINMANAGER, 4, Manager()).U32(plugin), 4);
    return a.completed ? a.Result() : E_FAIL;
}

ULONG EffectsClient::Query(ULONG object, const GUID& iid)
{
    Answer a = Call(Record(IFACE_FXHR0PROXYMGR, 0, object).Guid(iid).Zero(4).U32(0), 8);
    return a.Result() == S_OK ? a.Word(4) : 0;
}

ULONG EffectsClient::Release(ULONG object)
{
    Answer a = Call(Record(IFACE_FXHR0PROXYMGR, 2, object).U32(0), 4);
    // A request that did not complete gives 0x80004005, so a nonzero return is not always a count.
    return a.completed ? a.Word(0) : ULONG(E_FAIL);
}

HRESULT EffectsClient::SetValue(ULONG params, ULONG index, float value)
{
    Answer a = Call(Record(IFACE_PLUGINPARAMETERSET, 10, params).U32(index).F32(value), 4);
    return a.completed ? a.Result() : E_FAIL;
}

bool EffectsClient::GetValue(ULONG params, ULONG index, float* value)
{
    Answer a = Call(Record(IFACE_PLUGINPARAMETERSET, 9, params).U32(index).Zero(4), 8);
    if (a.Result() != S_OK || a.bytes.size() < 8) return false;
    std::memcpy(value, a.bytes.data() + 4, 4);
    return true;
}

bool EffectsClient::Save(ULONG plugin, ULONG room, Bytes* image)
{
    // plug-in +12, size +16, buffer +20, two outputs after it.
    Answer a = Call(Record(IFACE_PLUGINMANAGER, 6, Manager()).U32(plugin).U32(room).Zero(room + 8), room + 12);
    if (a.Result() != S_OK || a.bytes.size() < room + 12) return false;
    // The first output is the size used, stored big-endian.
    const ULONG big = a.Word(4 + room);
    // Swaps the four bytes: 00 00 01 2C loads as 0x2C010000 and becomes 0x12C, 300 bytes.
    const ULONG used = (big >> 24) | ((big >> 8) & 0xFF00) | ((big << 8) & 0xFF0000) | (big << 24);
    // Checked before the copy, which would otherwise run past the room; the caller's image stays
    // as it was.
    if (used > room) return false;
    image->assign(a.bytes.begin() + 4, a.bytes.begin() + 4 + used);
    return true;
}

ULONG EffectsClient::Restore(const Bytes& image, ULONG engine, ULONG* mapped)
{
    // class +12 (none: from the image), attribute +28, engine +32, length
    // +36, image +40, out +40+d, count +44+d; one map entry.
    Record r(IFACE_PLUGINMANAGER, 7, Manager());
    r.Zero(16).U32(PLUGIN_ATTRIB_PUBLIC).U32(engine).U32(ULONG(image.size())).Raw(image.data(), image.size());
    r.U32(0).U32(1);
    Answer a = Call(r, 16);
    // Written even when the restore fails, and 0 when the reply is too short.
    if (mapped != nullptr) *mapped = a.Word(12);
    return a.Result() == S_OK ? a.Word(4) : 0;
}

bool EffectsClient::StartEvents()
{
    // Two queries in order: the first makes a client, and the second asks that client for the
    // callback manager.
    Answer a = Call(Record(IFACE_FXHR0PROXYMGR, 0, FXH_NEW_CLIENT).Guid(IID_ICallbackManager).Zero(4).U32(0), 8);
    m_client = a.Word(4);
    if (!a.completed || m_client == 0) return false;
    a = Call(Record(IFACE_FXHR0PROXYMGR, 0, m_client).Guid(IID_ICallbackManager).Zero(4).U32(0), 8);
    if (a.Result() != S_OK) return false;
    // Stored before the last request, so StopEvents can still release it if that request fails.
    m_callbacks = a.Word(4);
    return Call(Record(IFACE_CALLBACKMANAGER, 5, m_callbacks), 4).Result() == S_OK;
}

ULONG EffectsClient::Advise(const GUID& client, ULONG object, ULONG notify, const Bytes& data)
{
    // GUID +12, n +28, data +32, object +32+n, notify +36+n.
    Record r(IFACE_CALLBACKMANAGER, 0, m_callbacks);
    // The data sits in the middle and shifts what follows: with 8 bytes of it, object is at 40 and
    // notify at 44.
    r.Guid(client).U32(ULONG(data.size())).Raw(data.data(), data.size()).U32(object).U32(notify);
    Answer a = Call(r, 8);
    return a.Result() == S_OK ? a.Word(4) : 0;
}

HRESULT EffectsClient::Unadvise(ULONG cookie)
{
    Answer a = Call(Record(IFACE_CALLBACKMANAGER, 1, m_callbacks).U32(cookie), 4);
    return a.completed ? a.Result() : E_FAIL;
}

bool EffectsClient::NextMessages(std::vector<Message>* messages)
{
    messages->clear();
    Answer a = Call(Record(IFACE_CALLBACKMANAGER, 3, m_callbacks), kFetchReply);
    if (a.Result() != S_OK) return false;
    // Result, count, bytes, then records {length, notify, data, 4 more}.
    const ULONG count = a.Word(4);
    size_t at = 12;
    for (ULONG i = 0; i < count; ++i) {
        const ULONG length = a.Word(at);
        // A record that runs past the reply ends the parse with false, but messages already read
        // stay in the vector.
        if (at + 8 + length > a.bytes.size()) return false;
        messages->push_back(
            {a.Word(at + 4), Bytes(a.bytes.begin() + long(at + 8), a.bytes.begin() + long(at + 8 + length))});
        // The overhead has to cover the length, the notify and the 4 bytes after the data, or the
        // next record is read from the wrong place.
        at += length + CALLBACK_RECORD_OVERHEAD;
    }
    return true;
}

void EffectsClient::StopEvents()
{
    // Request 4 goes out while the id is still held, then the release. With no callback manager
    // nothing is sent, so a repeated call does no harm.
    if (m_callbacks != 0) {
        Call(Record(IFACE_CALLBACKMANAGER, 4, m_callbacks), 4);
        Release(m_callbacks);
    }
    m_callbacks = m_client = 0;
}

}  // namespace tvfx
