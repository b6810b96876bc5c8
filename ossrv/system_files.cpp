// CNTSys: raw file access by path and the path helpers. Paths are UTF-16;
// a path that starts with '\' is an NT object path, anything else is a DOS
// path below "\DosDevices\". File URLs ("FILE:///C|/dir/name") are accepted
// and turned into DOS paths by GetSystemStylePathName.
#include "system.h"

#include "tvnew.h"

namespace {

const WCHAR kDosDevices[] = u"\\DosDevices\\";
const WCHAR kFileUrl[] = u"FILE:///";
// The -1 drops the terminator, leaving 8 characters, which is also the index of the drive letter
// in a file URL.
const ULONG kFileUrlChars = sizeof(kFileUrl) / sizeof(WCHAR) - 1;
const WCHAR kDefaultDataDirectory[] = u"\\SystemRoot\\system32";
const WCHAR kDataDirectoryValue[] = u"DriverDataDirectory";

ULONG Length(const WCHAR* text)
{
    ULONG n = 0;
    while (text[n] != 0) ++n;
    return n;
}

WCHAR Upper(WCHAR c) { return (c >= u'a' && c <= u'z') ? WCHAR(c - (u'a' - u'A')) : c; }

bool IsPassive() { return KeGetCurrentIrql() == PASSIVE_LEVEL; }

// The file handle is the kernel's handle, passed through as is.
HANDLE KernelHandle(void* file) { return static_cast<HANDLE>(file); }

}  // namespace

// True when text, from start on, begins with prefix (an empty prefix always
// matches). With ignoreCase, 'a'-'z' are folded to upper case on both sides.
static BOOLEAN PrefixUnicodeString(const WCHAR* prefix, const WCHAR* text, ULONG start, BOOLEAN ignoreCase)
{
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return FALSE;
    ULONG prefixLength = Length(prefix);
    ULONG textLength = Length(text);
    // Testing start first keeps the unsigned subtraction from wrapping when start lies past the
    // end of text.
    if (textLength < start || textLength - start < prefixLength) return FALSE;
    for (ULONG i = 0; i < prefixLength; ++i) {
        WCHAR a = prefix[i], b = text[start + i];
        if (ignoreCase) {
            a = Upper(a);
            b = Upper(b);
        }
        if (a != b) return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------
// Files

HRESULT CNTSys::OpenCreateFile(USHORT mode, TVCHAR* path, void** out)
{
    if (!IsPassive()) return TV_E_WRONG_IRQL;
    if (path == nullptr) return E_INVALIDARG;
    if (out == nullptr) return E_POINTER;
    *out = nullptr;

    const bool objectPath = path[0] == u'\\';
    // The prefix is 12 characters without its terminator, so "C:\a.txt" (8) gets a buffer of 12 +
    // 8 + 1 = 21 characters. An object path is copied without a prefix.
    const ULONG prefixChars = objectPath ? 0 : sizeof(kDosDevices) / sizeof(WCHAR) - 1;
    const ULONG pathChars = Length(path);
    // A UNICODE_STRING holds at most 0xFFFE bytes.
    if (prefixChars + pathChars > 0x7FFE) return E_FAIL;
    auto* name = static_cast<WCHAR*>(
        ExAllocatePoolWithTag(NonPagedPool, (prefixChars + pathChars + 1) * sizeof(WCHAR), TV_TAG_DDK));
    if (name == nullptr) return E_FAIL;
    for (ULONG i = 0; i < prefixChars; ++i) name[i] = kDosDevices[i];
    // The loop includes index pathChars, so the terminator is copied too; RtlInitUnicodeString
    // needs it to find the length.
    for (ULONG i = 0; i <= pathChars; ++i) name[prefixChars + i] = path[i];

    // FILE_SYNCHRONOUS_IO_NONALERT below requires SYNCHRONIZE. It makes reads and writes on the
    // handle finish before they return, and Transfer depends on that for the status block on its
    // stack.
    ACCESS_MASK access = SYNCHRONIZE;
    if (mode & 1) access |= FILE_READ_DATA;
    if (mode & 2) access |= FILE_WRITE_DATA;
    ULONG disposition = FILE_OPEN;
    // The access bits are tested singly, but the disposition looks at the whole value: 2 empties
    // or creates the file, 3 opens or creates it with its contents kept, and anything else needs
    // an existing file.
    if (mode == 2) disposition = FILE_OVERWRITE_IF;
    if (mode == 3) disposition = FILE_OPEN_IF;

    UNICODE_STRING fileName;
    RtlInitUnicodeString(&fileName, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &fileName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK status{};
    HANDLE handle = nullptr;
    NTSTATUS result = ZwCreateFile(&handle, access, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, disposition,
                                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_RANDOM_ACCESS, nullptr, 0);
    ExFreePool(name);
    if (!NT_SUCCESS(result)) return E_FAIL;
    *out = handle;
    return S_OK;
}

// Gives the low 32 bits of the end-of-file position, the same width as the offsets Transfer takes;
// *size becomes 0 when the query fails.
HRESULT CNTSys::GetFileSize(ULONG* size, void* file)
{
    if (!IsPassive()) return TV_E_WRONG_IRQL;
    if (size == nullptr) return E_POINTER;
    if (file == nullptr) return E_HANDLE;
    FILE_STANDARD_INFORMATION info{};
    IO_STATUS_BLOCK status{};
    if (!NT_SUCCESS(
            ZwQueryInformationFile(KernelHandle(file), &status, &info, sizeof(info), FileStandardInformation))) {
        *size = 0;
        return E_FAIL;
    }
    *size = ULONG(info.EndOfFile.QuadPart & 0xFFFFFFFFull);
    return S_OK;
}

namespace {

// One synchronous transfer at a byte offset; *done is what the kernel moved.
HRESULT Transfer(bool write, ULONG bytes, ULONG offset, BYTE* buffer, void* file, ULONG* done)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    if (file == nullptr) return E_HANDLE;
    if (done == nullptr) return E_POINTER;
    *done = 0;
    // A zero-byte transfer succeeds before the buffer is looked at, so a null buffer is accepted
    // there.
    if (bytes == 0) return S_OK;
    if (buffer == nullptr) return E_POINTER;
    IO_STATUS_BLOCK status{};
    LARGE_INTEGER position;
    position.QuadPart = offset;
    // A read that runs into the end of the file succeeds with *done below bytes: asking for 100
    // bytes 40 before the end gives 40. One that starts at the end fails, with *done left at 0.
    NTSTATUS result =
        write ? ZwWriteFile(KernelHandle(file), nullptr, nullptr, nullptr, &status, buffer, bytes, &position, nullptr)
              : ZwReadFile(KernelHandle(file), nullptr, nullptr, nullptr, &status, buffer, bytes, &position, nullptr);
    if (!NT_SUCCESS(result)) return E_FAIL;
    *done = ULONG(status.Information);
    return S_OK;
}

}  // namespace

HRESULT CNTSys::WriteFile(ULONG bytes, ULONG offset, const BYTE* buffer, void* file, ULONG* done)
{
    return Transfer(true, bytes, offset, const_cast<BYTE*>(buffer), file, done);
}

HRESULT CNTSys::ReadFile(ULONG bytes, ULONG offset, BYTE* buffer, void* file, ULONG* done)
{
    return Transfer(false, bytes, offset, buffer, file, done);
}

HRESULT CNTSys::CloseFile(void* file)
{
    if (!IsPassive()) return TV_E_WRONG_IRQL;
    if (file == nullptr) return E_HANDLE;
    ZwClose(KernelHandle(file));
    return S_OK;
}

// ---------------------------------------------------------------------------
// Paths

ULONG CNTSys::GetPathLength(TVCHAR* path)
{
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL || path == nullptr) return 0;
    return Length(path);
}

BOOL CNTSys::IsFullPath(TVCHAR* path)
{
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return FALSE;
    if (path == nullptr) return BOOL(E_POINTER);
    // path[0] is tested first so that an empty string is not read past its terminator. Any
    // character in front of the colon counts as a drive.
    if (path[0] != 0 && path[1] == u':') return TRUE;
    if (path[0] == u'\\') return TRUE;
    return PrefixUnicodeString(kFileUrl, path, 0, TRUE) ? TRUE : FALSE;
}

BOOL CNTSys::ArePathsIdentical(TVCHAR* a, TVCHAR* b)
{
    if (!IsPassive() || a == nullptr || b == nullptr) return FALSE;
    ULONG lengthA = Length(a), lengthB = Length(b);
    // A UNICODE_STRING keeps its length as a 16-bit byte count, so longer text could not be
    // compared in full.
    if (lengthA > 0x7FFE || lengthB > 0x7FFE) return FALSE;
    UNICODE_STRING first, second;
    RtlInitUnicodeString(&first, a);
    RtlInitUnicodeString(&second, b);
    // The comparison ignores case but not the kind of separator: "C:/A" and "C:\A" count as
    // different.
    return RtlEqualUnicodeString(&first, &second, TRUE) ? TRUE : FALSE;
}

// Folds a-z to upper case in place; a path that is not a file URL comes back with its forward
// slashes kept. The result never grows, so the caller's buffer is large enough.
TVCHAR* CNTSys::GetSystemStylePathName(TVCHAR* path, ULONG* length)
{
    if (!IsPassive() || path == nullptr || length == nullptr) return nullptr;
    for (ULONG i = 0; path[i] != 0; ++i) path[i] = Upper(path[i]);
    if (!PrefixUnicodeString(kFileUrl, path, 0, TRUE)) return path;

    // "FILE:///C|/..." (or "FILE:///C:/...") names drive C; any other file
    // URL keeps the slash in front of its path.
    ULONG from = kFileUrlChars - 1;
    ULONG to = 0;
    if (path[kFileUrlChars] != 0 && (path[kFileUrlChars + 1] == u'|' || path[kFileUrlChars + 1] == u':')) {
        path[0] = path[kFileUrlChars];
        path[1] = u':';
        to = 2;
        from = kFileUrlChars + 2;
    }
    // to starts and stays below from, so copying front to back never overwrites a character that
    // is still to be read.
    for (; path[from] != 0; ++from, ++to) path[to] = path[from] == u'/' ? WCHAR(u'\\') : path[from];
    path[to] = 0;
    return path;
}

// capacity is in bytes. Any failure to open the key or read the value leads to the default
// directory, which needs 42 bytes with its terminator; the error is returned only when buffer is
// null or too small for that.
HRESULT CNTSys::GetDriverDataDirectory(TVCHAR* buffer, ULONG capacity)
{
    if (!IsPassive()) return TV_E_WRONG_IRQL;
    void* key = nullptr;
    HRESULT hr = OpenKey(nullptr, const_cast<TVCHAR*>(TVOSSNT_SERVICE_KEY), &key);
    if (hr >= 0) {
        ISYSASSET_TYPE type = ISYSASSET_SZ;
        ULONG size = capacity;
        hr = QueryValue(key, const_cast<TVCHAR*>(kDataDirectoryValue), &type, buffer, &size);
        CloseKey(key);
    }
    if (hr >= 0) return S_OK;
    if (buffer == nullptr || capacity < sizeof(kDefaultDataDirectory)) return hr;
    RtlZeroMemory(buffer, capacity);
    RtlCopyMemory(buffer, kDefaultDataDirectory, sizeof(kDefaultDataDirectory));
    return S_OK;
}

HRESULT CNTSys::GetDriverPreferenceDirectory(TVCHAR* buffer, ULONG capacity)
{
    return GetDriverDataDirectory(buffer, capacity);
}

HRESULT CNTSys::ASCIIPathToWideChar(WCHAR* out, const char* path, ULONG* size, BOOL normalise)
{
    if (!IsPassive()) return TV_E_WRONG_IRQL;
    if (out == nullptr || path == nullptr || size == nullptr) return E_POINTER;
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, path);
    UNICODE_STRING wide{};
    if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE))) {
        *size = 0;
        return E_FAIL;
    }
    // wide.Length leaves out the terminator: four characters make 8 + 2 = 10 bytes. *size receives
    // this figure on success and also when the buffer is too small, so the caller can retry with
    // enough room.
    const ULONG needed = ULONG(wide.Length) + sizeof(WCHAR);
    HRESULT hr = S_OK;
    if (*size < needed) {
        hr = E_FAIL;
    } else {
        RtlCopyMemory(out, wide.Buffer, wide.Length);
        out[wide.Length / sizeof(WCHAR)] = 0;
        if (normalise) {
            ULONG ignored = 0;
            GetSystemStylePathName(out, &ignored);
        }
    }
    *size = needed;
    RtlFreeUnicodeString(&wide);
    return hr;
}

HRESULT CNTSys::WideCharPathtoASCII(char* out, const WCHAR* path, ULONG* size, BOOL normalise)
{
    if (!IsPassive()) return TV_E_WRONG_IRQL;
    if (out == nullptr || path == nullptr || size == nullptr) return E_POINTER;
    const ULONG chars = Length(path);
    if (chars > 0x7FFE) {
        *size = 0;
        return E_FAIL;
    }
    // The caller's source stays as it is: it is put into system style in a
    // copy before the conversion.
    auto* source = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, (chars + 1) * sizeof(WCHAR), TV_TAG_DDK));
    if (source == nullptr) {
        *size = 0;
        return E_FAIL;
    }
    RtlCopyMemory(source, path, (chars + 1) * sizeof(WCHAR));
    if (normalise) {
        ULONG ignored = 0;
        GetSystemStylePathName(source, &ignored);
    }
    UNICODE_STRING wide;
    RtlInitUnicodeString(&wide, source);
    ANSI_STRING ansi{};
    HRESULT hr = S_OK;
    if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&ansi, &wide, TRUE))) {
        *size = 0;
        hr = E_FAIL;
    } else {
        const ULONG needed = ULONG(ansi.Length) + 1;
        if (*size < needed) {
            hr = E_FAIL;
        } else {
            RtlCopyMemory(out, ansi.Buffer, ansi.Length);
            out[ansi.Length] = 0;
        }
        *size = needed;
        RtlFreeAnsiString(&ansi);
    }
    // wide points into source, so the copy is freed only after the conversion; success and failure
    // both pass through here.
    ExFreePool(source);
    return hr;
}

HRESULT CNTSys::ASCIIPathToTVPATH(TVCHAR* out, const char* path, ULONG* size, BOOL normalise)
{
    if (!IsPassive()) return TV_E_WRONG_IRQL;
    if (out == nullptr || path == nullptr || size == nullptr) return E_POINTER;
    return ASCIIPathToWideChar(out, path, size, normalise);
}

HRESULT CNTSys::WideCharPathToTVPATH(TVCHAR* out, const WCHAR* path, ULONG* size, BOOL normalise)
{
    if (!IsPassive()) return TV_E_WRONG_IRQL;
    if (out == nullptr || path == nullptr || size == nullptr) return E_POINTER;
    const ULONG bytes = Length(path) * sizeof(WCHAR);
    const ULONG needed = bytes + sizeof(WCHAR);
    if (*size < needed) {
        *size = needed;
        return E_FAIL;
    }
    // RtlMoveMemory allows out and path to overlap, so a path may be converted within its own
    // buffer. The terminator is written separately because bytes leaves it out.
    RtlMoveMemory(out, path, bytes);
    out[bytes / sizeof(WCHAR)] = 0;
    *size = needed;
    if (normalise) {
        ULONG ignored = 0;
        GetSystemStylePathName(out, &ignored);
    }
    return S_OK;
}
