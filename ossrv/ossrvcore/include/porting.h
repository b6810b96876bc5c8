// The small Win32-style set of file, memory, time and text calls that the
// block container and the registry database are written against, mapped onto
// the OS services' checked file handles and heaps; and the error handler that
// the block container reports to.
#pragma once

#include "iasossrv.h"
#include "iassystem.h"
#include "tvchar.h"

#define TV_GENERIC_READ 0x80000000UL
#define TV_GENERIC_WRITE 0x40000000UL
#define TV_INVALID_HANDLE ((HANDLE)(LONG_PTR)-1)

// Codes recorded by EHandler::SignalException.
enum VbdError : ULONG {
    VBDERR_NONE = 0,
    VBDERR_NOT_READY = 1,
    VBDERR_WRITE_REFUSED = 2,
    VBDERR_READ_ONLY = 3,
    VBDERR_CLOSED = 4,
    VBDERR_CREATE = 5,
    VBDERR_OPEN = 6,
    VBDERR_CLOSE = 7,
    VBDERR_SEEK = 8,
    VBDERR_READ = 9,
    VBDERR_WRITE = 10,
    VBDERR_EOF = 11,
    VBDERR_WRONG_TYPE = 12,
    VBDERR_CORRUPT = 13,
    VBDERR_STILL_REFERENCED = 17,
    VBDERR_BAD_MAGIC = 33,
    VBDERR_NO_BYTES = 34,
    VBDERR_COUNT = 35,
};

// Severities passed with a code.
#define VBD_SEVERITY_ERROR 16UL
#define VBD_SEVERITY_EMPTY_READ 32UL

// Text of an error code; "Unknown error" outside the table.
const char* VbdErrorText(ULONG code);

class Porting {
public:
    void Init(IasOSSrv* os, IasSystem* sys)
    {
        m_os = os;
        m_sys = sys;
    }
    IasOSSrv* OS() const { return m_os; }

    HANDLE CreateFile(const TVCHAR* path, DWORD access, DWORD share, void* security, DWORD disposition, DWORD flags,
                      HANDLE templ);
    BOOL CloseFileHandle(HANDLE h);
    BOOL FlushFileBuffers(HANDLE h);
    BOOL ReadFile(HANDLE h, void* buffer, DWORD n, DWORD* done, void* overlapped);
    BOOL WriteFile(HANDLE h, const void* buffer, DWORD n, DWORD* done, void* overlapped);
    // Returns TRUE or FALSE, not a position.
    DWORD SetFilePointer(HANDLE h, LONG distance, LONG* high, DWORD method);
    // Leaves the position at the end; 0xFFFFFFFF on failure.
    DWORD GetFileSize(HANDLE h, DWORD* high);
    void* OSmalloc(ULONG size);
    void OSfree(void* p);
    DWORD time(DWORD* out);
    // Platform text to stored 8-bit text (size: capacity of out in bytes).
    // Returns the size written with the terminator, 0 on failure.
    ULONG ToANSIFormat(char* out, const TVCHAR* in, ULONG size, ULONG unused);
    // Stored 8-bit text to platform text (size: capacity of out in bytes).
    // Returns the bytes written with the terminator, 0 on failure.
    ULONG ToUnicodeFormat(TVCHAR* out, const char* in, ULONG size, ULONG unused);

private:
    IasOSSrv* m_os = nullptr;
    IasSystem* m_sys = nullptr;
};

int lstrlen(const void* text);

class EHandler {
public:
    virtual ~EHandler() {}                                                 // slot 0
    virtual void DisplayException(ULONG code) {}                           // slot 1
    virtual void OnSignal() {}                                             // slot 2
    virtual void SignalException(ULONG code, ULONG severity, ULONG flag);  // slot 3
    virtual void Message(const char* a, const char* b, const char* c) {}   // slot 4
    virtual void OnUnusualSeverity() {}                                    // slot 5

    ULONG LastError() const { return m_last; }

private:
    ULONG m_last = 0;
};
