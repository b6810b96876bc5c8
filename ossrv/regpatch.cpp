#include "regpatch.h"

#include "system.h"

namespace {

const ULONG kPatchTag = 0x206B6444UL;  // 'Ddk '

// Largest journal replayed; a longer file is treated as damaged.
const ULONG kMaxJournalBytes = 1UL << 20;

// Longest string a record may carry (a counted string's limit).
const ULONG kMaxStringBytes = 0xFFFE;

ULONG StringBytes(PCWSTR text)
{
    ULONG n = 0;
    while (text[n] != 0) ++n;
    return (n + 1) * sizeof(WCHAR);
}

NTSTATUS OpenJournal(PCWSTR journal, ACCESS_MASK access, ULONG disposition, ULONG options, HANDLE* out)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, journal);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    return ZwCreateFile(out, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, disposition,
                        FILE_SYNCHRONOUS_IO_NONALERT | FILE_RANDOM_ACCESS | options, nullptr, 0);
}

// Appends fields at the end of the journal, one write each.
struct Appender {
    HANDLE file = nullptr;
    LARGE_INTEGER offset{};

    bool Open(PCWSTR journal)
    {
        if (!NT_SUCCESS(OpenJournal(journal, FILE_READ_DATA | FILE_WRITE_DATA, FILE_OPEN_IF, 0, &file))) return false;
        FILE_STANDARD_INFORMATION info{};
        IO_STATUS_BLOCK io{};
        if (!NT_SUCCESS(ZwQueryInformationFile(file, &io, &info, sizeof(info), FileStandardInformation))) {
            ZwClose(file);
            return false;
        }
        offset = info.EndOfFile;
        return true;
    }
    void Write(const VOID* data, ULONG length)
    {
        IO_STATUS_BLOCK io{};
        if (NT_SUCCESS(
                ZwWriteFile(file, nullptr, nullptr, nullptr, &io, const_cast<PVOID>(data), length, &offset, nullptr)))
            offset.QuadPart += io.Information;
    }
    void Number(ULONG value) { Write(&value, sizeof(value)); }
    void String(PCWSTR text)
    {
        ULONG bytes = StringBytes(text);
        Number(bytes);
        Write(text, bytes);
    }
    ~Appender()
    {
        if (file != nullptr) ZwClose(file);
    }
};

// Reads the journal's records from memory, checking each field.
struct Reader {
    const UCHAR* data;
    ULONG size;
    ULONG at = 0;

    bool Number(ULONG* out)
    {
        if (size - at < sizeof(ULONG)) return false;
        RtlCopyMemory(out, data + at, sizeof(ULONG));
        at += sizeof(ULONG);
        return true;
    }
    bool Bytes(ULONG length, const UCHAR** out)
    {
        if (size - at < length) return false;
        *out = data + at;
        at += length;
        return true;
    }
    // A counted string: even length, one terminator at its end and none
    // before it. It is copied out so that it is aligned and terminated.
    bool String(WCHAR** out)
    {
        ULONG length;
        const UCHAR* bytes;
        if (!Number(&length) || length < sizeof(WCHAR) || length > kMaxStringBytes || length % sizeof(WCHAR) != 0 ||
            !Bytes(length, &bytes))
            return false;
        auto* text = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, length, kPatchTag));
        if (text == nullptr) return false;
        RtlCopyMemory(text, bytes, length);
        const ULONG chars = length / sizeof(WCHAR);
        for (ULONG i = 0; i + 1 < chars; ++i) {
            if (text[i] == 0) {
                ExFreePool(text);
                return false;
            }
        }
        if (text[chars - 1] != 0) {
            ExFreePool(text);
            return false;
        }
        *out = text;
        return true;
    }
};

struct Record {
    ULONG type = 0;
    WCHAR* path = nullptr;
    WCHAR* name = nullptr;
    ULONG valueType = 0;
    const UCHAR* data = nullptr;
    ULONG dataLength = 0;

    ~Record()
    {
        if (path != nullptr) ExFreePool(path);
        if (name != nullptr) ExFreePool(name);
    }
};

bool ReadRecord(Reader* in, Record* record)
{
    if (!in->Number(&record->type)) return false;
    if (record->type == REGPATCH_KEY_CREATED) return in->String(&record->path);
    if (record->type != REGPATCH_VALUE_WRITTEN) return false;
    if (!in->String(&record->path) || !in->String(&record->name) || !in->Number(&record->valueType)) return false;
    if (record->valueType != REG_SZ && record->valueType != REG_BINARY && record->valueType != REG_DWORD) return false;
    return in->Number(&record->dataLength) && in->Bytes(record->dataLength, &record->data);
}

bool Apply(const Record& record)
{
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, record.path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (record.type == REGPATCH_KEY_CREATED) {
        ULONG disposition = 0;
        if (!NT_SUCCESS(
                ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition)))
            return false;
        ZwClose(key);
        return true;
    }
    if (record.dataLength == 0) return false;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes))) return false;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, record.name);
    bool ok =
        NT_SUCCESS(ZwSetValueKey(key, &name, 0, record.valueType, const_cast<UCHAR*>(record.data), record.dataLength));
    ZwClose(key);
    return ok;
}

// The journal's contents, or null (with *size 0) when it cannot be read
// whole or is too long.
UCHAR* ReadJournal(HANDLE file, ULONG* size)
{
    *size = 0;
    FILE_STANDARD_INFORMATION info{};
    IO_STATUS_BLOCK io{};
    if (!NT_SUCCESS(ZwQueryInformationFile(file, &io, &info, sizeof(info), FileStandardInformation))) return nullptr;
    if (info.EndOfFile.QuadPart <= 0 || info.EndOfFile.QuadPart > LONGLONG(kMaxJournalBytes)) return nullptr;
    const ULONG length = ULONG(info.EndOfFile.QuadPart);
    auto* data = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, length, kPatchTag));
    if (data == nullptr) return nullptr;
    LARGE_INTEGER offset{};
    if (!NT_SUCCESS(ZwReadFile(file, nullptr, nullptr, nullptr, &io, data, length, &offset, nullptr)) ||
        io.Information != length) {
        ExFreePool(data);
        return nullptr;
    }
    *size = length;
    return data;
}

}  // namespace

VOID RegPatchAppendKey(PCWSTR journal, PCWSTR keyPath)
{
    Appender out;
    if (!out.Open(journal)) return;
    out.Number(REGPATCH_KEY_CREATED);
    out.String(keyPath);
}

VOID RegPatchAppendValue(PCWSTR journal, PCWSTR keyPath, PCWSTR valueName, ULONG type, const VOID* data,
                         ULONG dataLength)
{
    Appender out;
    if (!out.Open(journal)) return;
    out.Number(REGPATCH_VALUE_WRITTEN);
    out.String(keyPath);
    out.String(valueName);
    out.Number(type);
    out.Number(dataLength);
    out.Write(data, dataLength);
}

ULONG RegPatchReplay(PCWSTR journal)
{
    HANDLE file = nullptr;
    if (!NT_SUCCESS(
            OpenJournal(journal, FILE_READ_DATA | FILE_WRITE_DATA | DELETE, FILE_OPEN, FILE_DELETE_ON_CLOSE, &file)))
        return 0;
    ULONG size;
    UCHAR* data = ReadJournal(file, &size);
    ZwClose(file);
    // No journal survives a replay, whatever it held.
    if (NT_SUCCESS(OpenJournal(journal, FILE_WRITE_DATA | DELETE, FILE_OVERWRITE, FILE_DELETE_ON_CLOSE, &file)))
        ZwClose(file);
    if (data == nullptr) return 0;

    // First pass: every record must be whole and well-formed.
    Reader check{data, size};
    bool good = true;
    while (good && check.at < size) {
        Record record;
        good = ReadRecord(&check, &record);
    }
    ULONG applied = 0;
    Reader in{data, size};
    while (good && in.at < size) {
        Record record;
        if (!ReadRecord(&in, &record)) break;
        if (Apply(record)) ++applied;
    }
    ExFreePool(data);
    return applied;
}

HRESULT CNTSys::PostBootInit()
{
    if (m_EnableRegistryPatch) RegPatchReplay(m_RegistryPatchFileName);
    return S_OK;
}
