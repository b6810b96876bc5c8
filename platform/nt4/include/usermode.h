// The user-mode side: what user-mode programs of the simulated machine call
// to reach drivers. Every request goes through the I/O manager as an IRP
// with RequestorMode UserMode.
//
// User-mode memory is the user arena of mm.h: buffers handed to
// DeviceIoControl and OVERLAPPED records must come from TvUserAlloc, as
// they would lie in the caller's address space on NT. A buffer elsewhere
// fails the I/O manager's probes (ERROR_NOACCESS) or a driver's.
//
// "\\.\NAME" (or "\\?\NAME") opens the device that the link "\??\NAME" names; anything
// after the device's name is handed to the driver as the file name.
// Closing the last handle of a file sends IRP_MJ_CLEANUP, and IRP_MJ_CLOSE
// follows when no request holds the file any more.
#pragma once

#include "ntbase.h"

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

typedef DWORD* PDWORD;

// CreateFile.
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_OVERLAPPED 0x40000000

// Waits.
#define INFINITE 0xFFFFFFFFUL
#define WAIT_OBJECT_0 0x00000000UL
#define WAIT_TIMEOUT 0x00000102UL
#define WAIT_FAILED 0xFFFFFFFFUL

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    PVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Internal receives the request's status (STATUS_PENDING while it runs),
// InternalHigh its byte count.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;
TV_I386_ASSERT(sizeof(OVERLAPPED) == 20, "OVERLAPPED");

extern "C" {

// Opens a device. Without FILE_FLAG_OVERLAPPED the handle is synchronous:
// DeviceIoControl waits for the request even when given an OVERLAPPED.
NTKERNELAPI HANDLE WINAPI CreateFileA(PCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                      LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                      DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
NTKERNELAPI HANDLE WINAPI CreateFileW(PCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                      LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                      DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Sends IRP_MJ_DEVICE_CONTROL. On an overlapped handle with an OVERLAPPED,
// a request that pends returns FALSE with ERROR_IO_PENDING and completes
// into the OVERLAPPED, signalling hEvent (or the file when hEvent is null).
// A warning status (STATUS_BUFFER_OVERFLOW) returns FALSE with the data.
NTKERNELAPI BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, PVOID lpInBuffer, DWORD nInBufferSize,
                                        PVOID lpOutBuffer, DWORD nOutBufferSize, PDWORD lpBytesReturned,
                                        LPOVERLAPPED lpOverlapped);
// ERROR_IO_INCOMPLETE while the request runs and bWait is FALSE.
NTKERNELAPI BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, PDWORD lpNumberOfBytesTransferred,
                                            BOOL bWait);
// Cancels the overlapped requests the calling thread sent on the handle
// that still pend; each completes with its driver's cancel status.
NTKERNELAPI BOOL WINAPI CancelIo(HANDLE hFile);
NTKERNELAPI BOOL WINAPI CloseHandle(HANDLE hObject);

NTKERNELAPI DWORD WINAPI GetLastError(void);
NTKERNELAPI VOID WINAPI SetLastError(DWORD dwErrCode);

// Unnamed events only (a name gives ERROR_INVALID_PARAMETER).
NTKERNELAPI HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                       PCSTR lpName);
NTKERNELAPI HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                       PCWSTR lpName);
NTKERNELAPI BOOL WINAPI SetEvent(HANDLE hEvent);
NTKERNELAPI BOOL WINAPI ResetEvent(HANDLE hEvent);
// Waits on an event handle: WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
NTKERNELAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// Test hook: the overlapped requests of user-mode programs not completed yet.
NTKERNELAPI ULONG TvIoPendingUserRequests(void);

// The Win32 error code of a status, as NT maps it.
NTKERNELAPI ULONG NTAPI RtlNtStatusToDosError(NTSTATUS Status);

}  // extern "C"

#ifdef UNICODE
#define CreateFile CreateFileW
#define CreateEvent CreateEventW
#else
#define CreateFile CreateFileA
#define CreateEvent CreateEventA
#endif
