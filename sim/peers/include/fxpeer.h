// The user-mode effects library's side of the plug-in host (namespace
// tvfx): a program that opens "\\.\ORVOFXH" and works the host's objects as
// a user-mode proxy would, one buffered device-control request per method
// call (include/fxhproxy.h), buffers in the user arena. It names the
// host's objects only by the ids the replies hand out, and fetches the
// events of what it advised from the host's callback manager.
#pragma once

#include <string>
#include <vector>

#include "fxhproxy.h"
#include "ntkern.h"
#include "tvguid.h"
#include "usermode.h"

namespace tvfx {

typedef std::vector<BYTE> Bytes;

// A request record under construction: interface code, method, object id,
// then the arguments, little-endian.
class Record {
public:
    Record(ULONG code, ULONG method, ULONG object) { U32(code).U32(method).U32(object); }
    Record& U32(ULONG value);
    Record& U16(USHORT value);
    Record& F32(float value);
    Record& Guid(const GUID& value);
    Record& Zero(size_t count);
    Record& Raw(const void* data, size_t length);
    const Bytes& Data() const { return m_bytes; }

private:
    Bytes m_bytes;
};

// What a request answered: whether the driver completed it, and the reply
// bytes it returned.
struct Answer {
    bool completed = false;
    Bytes bytes;
    ULONG Word(size_t offset) const;
    HRESULT Result() const { return HRESULT(Word(0)); }
};

struct PluginClass {
    GUID clsid;
    std::string name;  // from its information record
};

struct Engine {
    ULONG id;
    std::string name;
};

// One message of the callback manager: the advise's notify value and data.
struct Message {
    ULONG notify;
    Bytes data;
};

class EffectsClient {
public:
    EffectsClient() = default;
    ~EffectsClient() { Close(); }
    EffectsClient(const EffectsClient&) = delete;
    EffectsClient& operator=(const EffectsClient&) = delete;

    // Opens the device; the name may carry "\IDriver" after it.
    bool Open(const char* name = FXH_USER_NAME);
    void Close();
    bool IsOpen() const { return m_handle != INVALID_HANDLE_VALUE; }
    HANDLE Handle() const { return m_handle; }
    // One request with an output of outLength bytes, under a control code.
    Answer Call(const Record& in, ULONG outLength, ULONG code = IOCTL_FXH_USER_REQUEST);

    // The manager's id (0 when refused).
    ULONG Manager();
    // A new listing of the registry's plug-ins.
    bool Sync();
    std::vector<PluginClass> Available();
    std::vector<Engine> Engines();
    // A plug-in of the class loaded on the engine: its id, 0 when refused.
    ULONG Load(const GUID& clsid, ULONG engine);
    HRESULT Unload(ULONG plugin);
    // The id of another interface of an object (0: refused).
    ULONG Query(ULONG object, const GUID& iid);
    // One reference given back: the count the object reported, or E_FAIL.
    ULONG Release(ULONG object);
    HRESULT SetValue(ULONG params, ULONG index, float value);
    bool GetValue(ULONG params, ULONG index, float* value);
    // The plug-in's saved image (in a buffer of room bytes).
    bool Save(ULONG plugin, ULONG room, Bytes* image);
    // A plug-in restored from an image, its class read from the image; its
    // id, and the id of the instance-map's first entry.
    ULONG Restore(const Bytes& image, ULONG engine, ULONG* mapped);

    // Events: a client number, its callback manager, started.
    bool StartEvents();
    // An advise of a kernel client (by its GUID) on an object: its cookie's
    // id, 0 when refused.
    ULONG Advise(const GUID& client, ULONG object, ULONG notify, const Bytes& data = Bytes());
    HRESULT Unadvise(ULONG cookie);
    // The next batch of messages (waits until there is one).
    bool NextMessages(std::vector<Message>* messages);
    void StopEvents();
    ULONG ClientNumber() const { return m_client; }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    ULONG m_manager = 0;
    ULONG m_client = 0;
    ULONG m_callbacks = 0;
};

// The UTF-16 text at the start of a record, as 8-bit text ('?' above 0x7F).
std::string RecordName(const BYTE* record, size_t bytes);

}  // namespace tvfx
