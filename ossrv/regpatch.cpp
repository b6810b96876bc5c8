#include "regpatch.h"

#include "system.h"

namespace {

const ULONG kPatchTag = 0x206B6444UL;  // 'Ddk '

// Longest string a record may carry (a counted string's limit).
const ULONG kMaxStringBytes = 0xFFFE;

// Largest value data a record may carry; a longer length is damage. The
// journal itself has no limit: it is read one field at a time.
const ULONG kMaxDataBytes = 1UL << 20;

ULONG StringBytes(PCWSTR text)
{
    ULONG n = 0;
    if (text == nullptr) return sizeof(WCHAR);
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
    // A null text is the empty name, the key's default value.
    void String(PCWSTR text)
    {
        ULONG bytes = StringBytes(text);
        Number(bytes);
        Write(text != nullptr ? text : u"", bytes);
    }
    ~Appender()
    {
        if (file != nullptr) ZwClose(file);
    }
};

// Reads the journal's records from the file, one field at a time, checking
// each; any read that does not give the whole field ends the journal there.
struct Reader {
    HANDLE file;
    LARGE_INTEGER at{};

    bool Read(VOID* out, ULONG length)
    {
        IO_STATUS_BLOCK io{};
        if (!NT_SUCCESS(ZwReadFile(file, nullptr, nullptr, nullptr, &io, out, length, &at, nullptr)) ||
            io.Information != length)
            return false;
        at.QuadPart += length;
        return true;
    }
    bool Number(ULONG* out) { return Read(out, sizeof(ULONG)); }
    // length bytes into a block of paged pool (none for 0).
    bool Block(ULONG length, ULONG limit, UCHAR** out)
    {
        *out = nullptr;
        if (length == 0) return true;
        if (length > limit) return false;
        auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, length, kPatchTag));
        if (block == nullptr) return false;
        if (!Read(block, length)) {
            ExFreePool(block);
            return false;
        }
        *out = block;
        return true;
    }
    // A counted string: even length, one terminator at its end and none
    // before it.
    bool String(WCHAR** out)
    {
        ULONG length;
        UCHAR* bytes;
        if (!Number(&length) || length < sizeof(WCHAR) || length % sizeof(WCHAR) != 0 ||
            !Block(length, kMaxStringBytes, &bytes))
            return false;
        auto* text = reinterpret_cast<WCHAR*>(bytes);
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
    UCHAR* data = nullptr;
    ULONG dataLength = 0;

    ~Record()
    {
        if (path != nullptr) ExFreePool(path);
        if (name != nullptr) ExFreePool(name);
        if (data != nullptr) ExFreePool(data);
    }
};

bool ReadRecord(Reader* in, Record* record)
{
    if (!in->Number(&record->type)) return false;
    if (record->type == REGPATCH_KEY_CREATED) return in->String(&record->path);
    if (record->type != REGPATCH_VALUE_WRITTEN) return false;
    if (!in->String(&record->path) || !in->String(&record->name) || !in->Number(&record->valueType)) return false;
    if (record->valueType != REG_SZ && record->valueType != REG_BINARY && record->valueType != REG_DWORD) return false;
    return in->Number(&record->dataLength) && in->Block(record->dataLength, kMaxDataBytes, &record->data);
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
    bool ok = NT_SUCCESS(ZwSetValueKey(key, &name, 0, record.valueType, record.data, record.dataLength));
    ZwClose(key);
    return ok;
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
    // The complete records apply in order; the first damaged one (a write
    // cut short at shutdown leaves such a tail) ends the replay.
    ULONG applied = 0;
    Reader in{file};
    for (;;) {
        Record record;
        if (!ReadRecord(&in, &record)) break;
        if (Apply(record)) ++applied;
    }
    ZwClose(file);
    // No journal survives a replay, whatever it held.
    if (NT_SUCCESS(OpenJournal(journal, FILE_WRITE_DATA | DELETE, FILE_OVERWRITE, FILE_DELETE_ON_CLOSE, &file)))
        ZwClose(file);
    return applied;
}

HRESULT CNTSys::PostBootInit()
{
    if (m_EnableRegistryPatch) RegPatchReplay(m_RegistryPatchFileName);
    return S_OK;
}
