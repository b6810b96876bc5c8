/*
 * Maps file, heap, clock and text calls onto the platform's service objects: m_os for files,
 * memory and time, m_sys for character conversion. Callers get a handle from CreateFile, pass it
 * to the read, write and seek calls and give it back through CloseFileHandle. Platform failures
 * come back as FALSE, zero or an invalid handle. Error codes are also turned into texts here, and
 * signalled errors are recorded and passed to the handler's hooks.
 */
#include "porting.h"

namespace {

// Indexed directly by error code, so the order of the texts must follow the numbering of the
// codes.
const char* const kErrorTexts[VBDERR_COUNT] = {
    "No exception reported",
    "File not ready (failed or closed file)",
    "Could not write to file",
    "Trying to write to a read-only file",
    "Trying to use a closed file",
    "Error creating file",
    "Error opening file",
    "Error closing file",
    "Error seeking in file",
    "Error reading from file",
    "Error writing to file",
    "Unexpected end of file",
    "Wrong file type",
    "File corrupted",
    "File already exists",
    "No such file exists",
    "Invalid path",
    "Dangling 'reference counted pointer'",
    "Accessing a null pointer",
    "Cache full",
    "Stack full",
    "Stack empty",
    "Assertion failed",
    "No database open",
    "Object already exists",
    "Bad Object Address",
    "Bad Reference",
    "Divide By Zero Error",
    "Math overflow error",
    "Math under-flow error",
    "Parse error",
    "No objects exist",
    "Wrong object type",
    "Synchronization Error",
    "Access Violation",
};

}  // namespace

// ULONG is unsigned, so this single upper bound covers the whole range of codes.
const char* VbdErrorText(ULONG code) { return code < VBDERR_COUNT ? kErrorTexts[code] : "Unknown error"; }

HANDLE Porting::CreateFile(const TVCHAR* path, DWORD access, DWORD, void*, DWORD, DWORD, HANDLE)
{
    TVFILEIO_MODE mode;
    // The access word must equal one of three combinations exactly; an extra bit leads to the
    // invalid handle.
    if (access == TV_GENERIC_READ) {
        mode = TVFILEIO_READBINARY;
    } else if (access == TV_GENERIC_WRITE) {
        mode = TVFILEIO_WRITEBINARY;
    } else if (access == (TV_GENERIC_READ | TV_GENERIC_WRITE)) {
        mode = TVFILEIO_READWRITEBINARY;
    } else {
        return TV_INVALID_HANDLE;
    }
    void* file = nullptr;
    if (m_os == nullptr || FAILED(m_os->OpenFile(const_cast<TVCHAR*>(path), mode, &file)) || file == nullptr)
        return TV_INVALID_HANDLE;
    return file;
}

BOOL Porting::CloseFileHandle(HANDLE h) { return SUCCEEDED(m_os->CloseFile(h)) ? TRUE : FALSE; }

BOOL Porting::FlushFileBuffers(HANDLE) { return TRUE; }

BOOL Porting::ReadFile(HANDLE h, void* buffer, DWORD n, DWORD* done, void*)
{
    // An element size of one makes the count a number of bytes. A negative result becomes zero,
    // and a short read fails but still reports its count: 10 bytes asked and 4 read give 4 and
    // FALSE.
    LONG got = m_os->ReadFile(h, buffer, 1, LONG(n));
    if (got < 0) got = 0;
    if (done != nullptr) *done = DWORD(got);
    return DWORD(got) == n ? TRUE : FALSE;
}

BOOL Porting::WriteFile(HANDLE h, const void* buffer, DWORD n, DWORD* done, void*)
{
    LONG put = m_os->WriteFile(h, buffer, 1, LONG(n));
    if (put < 0) put = 0;
    if (done != nullptr) *done = DWORD(put);
    return DWORD(put) == n ? TRUE : FALSE;
}

DWORD Porting::SetFilePointer(HANDLE h, LONG distance, LONG*, DWORD method)
{
    // The result is a success flag, not the new position, so callers must not use it as an offset.
    return SUCCEEDED(m_os->SeekFile(h, distance, TVFILEIO_SEEK(method))) ? TRUE : FALSE;
}

DWORD Porting::GetFileSize(HANDLE h, DWORD*)
{
    // The size is the position after a seek to the end. The handle stays there, so a caller must
    // seek again before reading.
    if (FAILED(m_os->SeekFile(h, 0, TVFILEIO_SEEKEND))) return 0xFFFFFFFFUL;
    return DWORD(m_os->TellFile(h));
}

void* Porting::OSmalloc(ULONG size) { return m_os->LockedHeapAlloc(size); }

void Porting::OSfree(void* p)
{
    if (p != nullptr) m_os->LockedHeapFree(p);
}

DWORD Porting::time(DWORD* out)
{
    DWORD t = m_os->GetSystemTime();
    if (out != nullptr) *out = t;
    return t;
}

#if defined(TV_TEXT_ANSI)
namespace {

// 8-bit platform text is stored as it is.
ULONG CopyText(char* out, const char* in, ULONG size)
{
    ULONG n = tvtext::Length(in);
    if (n + 1 > size) return 0;
    for (ULONG i = 0; i <= n; ++i) out[i] = in[i];
    return n + 1;
}

}  // namespace
#endif

ULONG Porting::ToANSIFormat(char* out, const TVCHAR* in, ULONG size, ULONG)
{
    // Zero means failure. A successful 8-bit copy counts the terminator, so "abc" gives 4.
    if (out == nullptr || in == nullptr) return 0;
#if defined(TV_TEXT_ANSI)
    return CopyText(out, in, size);
#else
    if (m_sys == nullptr || FAILED(m_sys->WideCharPathtoASCII(out, in, &size, FALSE))) return 0;
    return size;
#endif
}

ULONG Porting::ToUnicodeFormat(TVCHAR* out, const char* in, ULONG size, ULONG)
{
    if (out == nullptr || in == nullptr) return 0;
#if defined(TV_TEXT_ANSI)
    return CopyText(out, in, size);
#else
    if (m_sys == nullptr || FAILED(m_sys->ASCIIPathToWideChar(out, in, &size, FALSE))) return 0;
    return size;
#endif
}

int lstrlen(const void* text) { return text == nullptr ? 0 : int(tvtext::Length(static_cast<const char*>(text))); }

void EHandler::SignalException(ULONG code, ULONG severity, ULONG flag)
{
    // The code is stored before the hooks run, so a hook already finds it in m_last.
    m_last = code;
    if (flag != 0) OnSignal();
    if (severity != VBD_SEVERITY_ERROR && severity != VBD_SEVERITY_EMPTY_READ) OnUnusualSeverity();
}
