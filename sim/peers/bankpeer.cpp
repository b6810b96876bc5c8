/*
 * Drives a wavetable bank device from user mode by packing requests into little-endian byte
 * records, sending them with DeviceIoControl and decoding the reply bytes. Record builds the
 * input, Call carries it through user-arena buffers, and Answer reads words and strings back with
 * bounds checks. Open must come first, then Connect, whose m_api goes into the object API and
 * event requests. Advise sets up the manager that NextEvents polls and Unadvise releases. The
 * legacy calls put no object ids from Connect into their records.
 */
#include "bankpeer.h"

#include <cstring>

#include "idrvproxy.h"
#include "tvids.h"

namespace tvbank {

// Low byte first, so 0x1234 is stored as 34 12. U32 builds on this by sending its low half first:
// 0x12345678 becomes 78 56 34 12.
Record& Record::U16(USHORT value)
{
    m_bytes.push_back(BYTE(value));
    m_bytes.push_back(BYTE(value >> 8));
    return *this;
}

Record& Record::U32(ULONG value) { return U16(USHORT(value)).U16(USHORT(value >> 16)); }
Record& Record::Guid(const GUID& value) { return Raw(&value, sizeof(value)); }

// Writes the text with its terminator, then zeros up to field bytes: "ab" with field 8 gives three
// bytes and five zeros. Longer text is written whole, not cut to the field.
Record& Record::Text(const std::string& text, size_t field)
{
    Raw(text.c_str(), text.size() + 1);
    for (size_t n = text.size() + 1; n < field; ++n) m_bytes.push_back(0);
    return *this;
}

Record& Record::Raw(const void* data, size_t length)
{
    const auto* p = static_cast<const BYTE*>(data);
    m_bytes.insert(m_bytes.end(), p, p + length);
    return *this;
}

// A read that would pass the end yields 0 instead of failing, so a short reply looks like zero
// words. Where zero also means success, callers must check the size or another word.
ULONG Answer::Word(size_t at) const
{
    if (at + 4 > bytes.size()) return 0;
    return ULONG(bytes[at]) | ULONG(bytes[at + 1]) << 8 | ULONG(bytes[at + 2]) << 16 | ULONG(bytes[at + 3]) << 24;
}

USHORT Answer::Half(size_t at) const { return at + 2 <= bytes.size() ? USHORT(bytes[at] | bytes[at + 1] << 8) : 0; }

// Stops at the first zero byte or at the end of the reply, so an unterminated string is still
// bounded.
std::string Answer::Text(size_t at) const
{
    std::string text;
    while (at < bytes.size() && bytes[at] != 0) text += char(bytes[at++]);
    return text;
}

// Share mode 0 asks for exclusive access. If a handle is already open, name is ignored and the
// call succeeds.
bool BankEditor::Open(const char* name)
{
    if (m_handle != INVALID_HANDLE_VALUE) return true;
    m_handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return m_handle != INVALID_HANDLE_VALUE;
}

void BankEditor::Close()
{
    if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
    // These ids came from requests on the closed handle, so Connect has to run again after a new
    // Open.
    m_service = m_api = m_manager = m_cookie = 0;
}

Answer BankEditor::Call(ULONG code, const Record& in, ULONG outLength)
{
    Answer answer;
    const Bytes& record = in.Data();
    // Buffers handed to the I/O manager live in the user arena.
    BYTE* input = record.empty() ? nullptr : static_cast<BYTE*>(TvUserAlloc(record.size()));
    BYTE* output = outLength != 0 ? static_cast<BYTE*>(TvUserAlloc(outLength)) : nullptr;
    // Either allocation may fail alone, so whichever one succeeded is freed before giving up.
    if ((input == nullptr && !record.empty()) || (output == nullptr && outLength != 0)) {
        if (input != nullptr) TvUserFree(input);
        if (output != nullptr) TvUserFree(output);
        return answer;
    }
    if (input != nullptr) std::memcpy(input, record.data(), record.size());
    DWORD returned = 0;
    answer.completed =
        DeviceIoControl(m_handle, code, input, DWORD(record.size()), output, outLength, &returned, nullptr) != FALSE;
    // Keeps just the bytes the driver reported, not the full outLength, so size checks on the
    // answer reflect the real reply.
    if (answer.completed && output != nullptr) answer.bytes.assign(output, output + returned);
    if (input != nullptr) TvUserFree(input);
    if (output != nullptr) TvUserFree(output);
    return answer;
}

// ---- Object API --------------------------------------------------------------------------------

bool BankEditor::Connect()
{
    Answer service = Proxy(Record().U32(WTMS_SVC_SERVICE).U32(0));
    if (!service.completed || service.Word(0) == 0) return false;
    m_service = service.Word(0);
    Answer api = Proxy(Record().U32(WTMS_SVC_OBJECTS).U32(0).U32(m_service).Guid(IID_IWtmsMgr).U32(0).U32(0));
    // The word at 4 is tested as well because a reply too short to hold a status would also read
    // as status 0.
    if (!api.completed || api.Word(0) != 0 || api.Word(4) == 0) return false;
    m_api = api.Word(4);
    return true;
}

bool BankEditor::OpenSpace(ULONG device, ULONG* handle)
{
    Answer open = Proxy(Record().U32(WTMS_SVC_API).U32(WTMS_API_OPEN).U32(m_api).U32(device));
    if (!open.completed || open.Word(0) != 0) return false;
    *handle = open.Word(4);
    return true;
}

// Sends eight header words (32 bytes) followed by the caller's data. True means only that the
// request went through with a non-negative first word; the outcome of the operation is in
// result->status, which callers must test themselves.
bool BankEditor::Api(ULONG method, ULONG handle, ULONG type, ULONG subtype, const Record& data, WTRESULT* result,
                     Bytes* out)
{
    Record in;
    in.U32(WTMS_SVC_API).U32(method).U32(m_api).U32(handle).U32(type).U32(subtype).U32(0).U32(0);
    in.Raw(data.Data().data(), data.Data().size());
    Answer answer = Proxy(in, 4096);
    if (!answer.completed || answer.bytes.size() < WTMS_API_REPLY_DATA || LONG(answer.Word(0)) < 0) return false;
    *result = {answer.Word(4), answer.Word(8), answer.Word(12)};
    if (out != nullptr) out->assign(answer.bytes.begin() + WTMS_API_REPLY_DATA, answer.bytes.end());
    return true;
}

// The new bank's id is the first four reply bytes, hence the size check before indexing them
// directly.
bool BankEditor::LoadBank(ULONG handle, const std::string& path, ULONG index, ULONG* bank)
{
    WTRESULT r;
    Bytes out;
    if (!Api(WTMS_API_LOAD, handle, WTMS_T_FILEBANK, 0, Record().U32(index).U32(0).Text(path), &r, &out) ||
        r.status != WTMS_RS_OK || out.size() < 4)
        return false;
    *bank = ULONG(out[0]) | ULONG(out[1]) << 8 | ULONG(out[2]) << 16 | ULONG(out[3]) << 24;
    return true;
}

bool BankEditor::UnloadBank(ULONG handle, ULONG bank)
{
    WTRESULT r;
    return Api(WTMS_API_UNLOAD, handle, WTMS_T_BANK, 12, Record().U32(bank), &r, nullptr) && r.status == WTMS_RS_OK;
}

bool BankEditor::Presets(ULONG handle, ULONG bank, std::vector<Preset>* presets)
{
    presets->clear();
    // Subtype 14 starts the walk and 15 continues it. The request carries only the bank, never a
    // position, so the sequence must not be reordered.
    for (ULONG sub = 14;; sub = 15) {
        WTRESULT r;
        Bytes out;
        if (!Api(WTMS_API_QUERY, handle, WTMS_T_PRESET, sub, Record().U32(bank), &r, &out)) return false;
        if (r.status == WTMS_RS_PRESETQUERY) return true;  // the end of the bank
        // Nine bytes is the smallest entry: two words plus at least one byte of name at offset 8.
        if (r.status != WTMS_RS_OK || out.size() < 9) return false;
        Answer a;
        a.bytes = out;
        presets->push_back({a.Word(0), a.Word(4), a.Text(8)});
    }
}

// Passes handle 0, so no space has to be opened first, though m_api from Connect is still sent.
bool BankEditor::Device(ULONG index, std::string* name)
{
    WTRESULT r;
    Bytes out;
    if (!Api(WTMS_API_QUERY, 0, WTMS_T_PROPERTY, 1, Record().U32(index), &r, &out) || r.status != WTMS_RS_OK)
        return false;
    Answer a;
    a.bytes = out;
    *name = a.Text(24);
    return true;
}

// ---- Events -----------------------------------------------------------------------------------

bool BankEditor::Advise()
{
    const GUID manager = IID_ICallbackManager;
    // The first request obtains a number, and the second passes it back to create the manager
    // object whose id the later callback requests use.
    Answer number = Proxy(Record()
                              .U32(WTMS_SVC_OBJECTS)
                              .U32(0)
                              .U32(PROXY_NEW_CLIENT_TAG << 16)
                              .Guid(manager)
                              .U32(0)
                              .U32(IFACE_CALLBACKMANAGER));
    if (!number.completed) return false;
    Answer made = Proxy(
        Record().U32(WTMS_SVC_OBJECTS).U32(0).U32(number.Word(4)).Guid(manager).U32(0).U32(IFACE_CALLBACKMANAGER));
    if (!made.completed || made.Word(0) != 0) return false;
    m_manager = made.Word(4);
    // Advise data: 16 bytes, word 12 bit 0 asks for delivery; the context
    // is the API object, the notify word comes back with each record.
    Record advise;
    advise.U32(WTMS_SVC_CALLBACK).U32(0).U32(m_manager).Guid(IID_IWtmsMgr).U32(16);
    advise.U32(0).U32(0).U32(0).U32(1).U32(m_api).U32(m_api);
    Answer advised = Proxy(advise);
    if (!advised.completed || advised.Word(0) != 0) return false;
    m_cookie = advised.Word(4);
    Answer start = Proxy(Record().U32(WTMS_SVC_CALLBACK).U32(5).U32(m_manager));
    return start.completed && start.Word(0) == 0;
}

// Appends to events without clearing it, so the caller owns emptying the list between polls.
bool BankEditor::NextEvents(std::vector<Event>* events)
{
    Answer batch = Proxy(Record().U32(WTMS_SVC_CALLBACK).U32(3).U32(m_manager), 1024);
    if (!batch.completed || batch.Word(0) != 0) return false;
    // Records from byte 12: {length, notify} and the data, every stride
    // length + 12.
    const ULONG count = batch.Word(4);
    size_t at = 12;
    for (ULONG i = 0; i < count && at + 8 <= batch.bytes.size(); ++i) {
        const ULONG length = batch.Word(at);
        // Data starts 8 bytes into a record. With length 8 at offset 12, the two words are read at
        // 20 and 24 and the next record begins at 32. Shorter records are skipped but still
        // stepped over.
        if (length >= 8) events->push_back({batch.Word(at + 8), batch.Word(at + 12)});
        at += length + 12;
    }
    return true;
}

// The last two requests go out even if the first fails, and the ids are cleared regardless; the
// result reports the first request alone. Call it before Close, which zeroes both ids.
bool BankEditor::Unadvise()
{
    Answer un = Proxy(Record().U32(WTMS_SVC_CALLBACK).U32(1).U32(m_manager).U32(m_cookie));
    Proxy(Record().U32(WTMS_SVC_CALLBACK).U32(4).U32(m_manager));
    Proxy(Record().U32(WTMS_SVC_OBJECTS).U32(2).U32(m_manager).U32(IFACE_CALLBACKMANAGER));
    m_cookie = m_manager = 0;
    return un.completed && un.Word(0) == 0;
}

// ---- Legacy -----------------------------------------------------------------------------------

bool BankEditor::LegacyLoadBank(ULONG handle, USHORT index, const std::string& path, ULONG* bank)
{
    // The index takes two bytes, so the path field starts at byte 6, unaligned, and is padded to
    // its fixed size.
    Answer a = Legacy(WTMS_HLX_LOADBANK, Record().U32(handle).U16(index).Text(path, WTMS_LEGACY_PATH_BYTES));
    if (!a.completed || a.Word(0) != WTMS_LS_OK) return false;
    *bank = a.Word(4);
    return true;
}

bool BankEditor::LegacyPresets(ULONG handle, ULONG bank, std::vector<Preset>* presets)
{
    presets->clear();
    for (ULONG code = WTMS_HLX_GETFIRSTPRESETINFO;; code = WTMS_HLX_GETNEXTPRESETINFO) {
        Answer a = Legacy(code, Record().U32(handle).U32(bank));
        if (!a.completed) return false;
        if (a.Word(0) != WTMS_LS_OK) return true;
        // Here the two numbers are 16-bit halves at 4 and 6, where Presets reads full words at 0
        // and 4.
        presets->push_back({a.Half(4), a.Half(6), a.Text(8)});
    }
}

bool BankEditor::LegacyUnloadBank(ULONG handle, ULONG bank)
{
    Answer a = Legacy(WTMS_HLX_UNLOADBANK, Record().U32(handle).U32(bank));
    return a.completed && a.Word(0) == WTMS_LS_OK;
}

// Returns 0 both when the call fails and when the status is not WTMS_LS_OK.
ULONG BankEditor::LegacyFirstInstance()
{
    Answer a = Legacy(WTMS_HLX_GETFIRSTINSTANCE, Record());
    return a.completed && a.Word(0) == WTMS_LS_OK ? a.Word(4) : 0;
}

}  // namespace tvbank
