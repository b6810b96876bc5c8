// The bank editor's side of the bank manager (namespace tvbank): a
// user-mode program that opens "\\.\TVWTMNT" and drives the bank manager
// with device-control requests, buffers in the user arena: the legacy
// request table (wtmsapi.h) and the object API over the proxy services,
// whose change events come back through the callback manager. It names
// the driver's objects only by the ids the replies hand out.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "ntkern.h"
#include "usermode.h"
#include "wtmsapi.h"

namespace tvbank {

typedef std::vector<BYTE> Bytes;

// A little-endian request record under construction.
class Record {
public:
    Record& U16(USHORT value);
    Record& U32(ULONG value);
    Record& Guid(const GUID& value);
    // Text and its terminator, padded with zeros to field bytes (0: none).
    Record& Text(const std::string& text, size_t field = 0);
    Record& Raw(const void* data, size_t length);
    const Bytes& Data() const { return m_bytes; }

private:
    Bytes m_bytes;
};

// What one request answered.
struct Answer {
    bool completed = false;  // false: the driver failed the request
    Bytes bytes;             // what it returned
    ULONG Word(size_t offset) const;
    USHORT Half(size_t offset) const;
    std::string Text(size_t offset) const;
};

struct Preset {
    ULONG bank;  // ASMIDIINDEX form
    ULONG program;
    std::string name;
};

struct Event {
    ULONG event, kind;
};

class BankEditor {
public:
    BankEditor() = default;
    ~BankEditor() { Close(); }
    BankEditor(const BankEditor&) = delete;
    BankEditor& operator=(const BankEditor&) = delete;

    // Opens the device (the name may carry "\IDriver" after it).
    bool Open(const char* name = WTMS_USER_NAME);
    void Close();
    // One request with an output of outLength bytes.
    Answer Call(ULONG code, const Record& in, ULONG outLength = 1024);
    Answer Legacy(ULONG code, const Record& in, ULONG outLength = 1024) { return Call(code, in, outLength); }
    Answer Proxy(const Record& in, ULONG outLength = 1024) { return Call(WTMS_IOCTL_PROXY, in, outLength); }

    // ---- The object API (proxy services 1, 2 and 3).
    // The service object and a new API object; false when refused.
    bool Connect();
    // The instance handle of the index-th device's first space.
    bool OpenSpace(ULONG device, ULONG* handle);
    // The result record and its data of a load, unload or query.
    bool Api(ULONG method, ULONG handle, ULONG type, ULONG subtype, const Record& data, WTRESULT* result, Bytes* out);
    // A bank file (an 8-bit path the driver can open) at a bank index; its
    // bank id.
    bool LoadBank(ULONG handle, const std::string& path, ULONG index, ULONG* bank);
    bool UnloadBank(ULONG handle, ULONG bank);
    // The presets of a loaded bank, as the space holds them; false when a
    // request of the walk fails (not at its end).
    bool Presets(ULONG handle, ULONG bank, std::vector<Preset>* presets);
    // The device count and the index-th device's name.
    bool Device(ULONG index, std::string* name);
    ULONG ApiObject() const { return m_api; }

    // ---- Change events (proxy services 2 and 7).
    // A callback-manager client advised for the API object's changes.
    bool Advise();
    // Waits for the next batch and appends its events.
    bool NextEvents(std::vector<Event>* events);
    bool Unadvise();

    // ---- The same through the legacy table.
    bool LegacyLoadBank(ULONG handle, USHORT index, const std::string& path, ULONG* bank);
    bool LegacyPresets(ULONG handle, ULONG bank, std::vector<Preset>* presets);
    bool LegacyUnloadBank(ULONG handle, ULONG bank);
    // The handle of the first MIDI space, 0 when there is none.
    ULONG LegacyFirstInstance();

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    ULONG m_service = 0;
    ULONG m_api = 0;
    ULONG m_manager = 0;
    ULONG m_cookie = 0;
};

}  // namespace tvbank
