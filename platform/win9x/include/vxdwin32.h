// Win32 programs reaching VxDs: the user-mode side (CreateFile of
// "\\.\NAME.VXD" or "\\.\NAME", DeviceIoControl, CloseHandle) and what the
// VxD gets: the W32_DEVICEIOCONTROL control message with the request's
// parameter block in ESI, and its answer in EAX (0 success, else a Win32
// error code the caller gets from GetLastError).
//
// User-mode memory is a tracked range: buffers handed to DeviceIoControl
// must come from Tv9xUserAlloc, as they would lie in the program's address
// space. The stand-in probes both buffers and the byte-count word before the
// VxD sees the request; anything else fails with ERROR_NOACCESS. A VxD may
// probe addresses it is given with Tv9xProbeUser.
//
// The user-mode functions live in namespace win32 so that a program linked
// with the NT stand-in as well keeps both.
#pragma once

#include "vxdldr.h"

#define W32_DEVICEIOCONTROL 0x23
#define DIOC_OPEN 0x00000000UL
#define DIOC_CLOSEHANDLE 0xFFFFFFFFUL

typedef struct {
    DWORD Internal1;
    DWORD VMHandle;
    DWORD Internal2;
    DWORD dwIoControlCode;
    DWORD lpvInBuffer;
    DWORD cbInBuffer;
    DWORD lpvOutBuffer;
    DWORD cbOutBuffer;
    DWORD lpcbBytesReturned;
    DWORD lpoOverlapped;
    DWORD hDevice;
    DWORD tagProcess;
} DIOCPARAMETERS;
TV_I386_ASSERT(sizeof(DIOCPARAMETERS) == 48, "DIOCPARAMETERS is 48 bytes");

#define ERROR_FILE_NOT_FOUND_W32 2UL
#define ERROR_INVALID_HANDLE_W32 6UL
#define ERROR_NOT_SUPPORTED_W32 50UL
#define ERROR_NOACCESS_W32 998UL

// Zeroed user memory (page-aligned), null for 0 bytes; freed memory fails
// every later probe.
VXDAPI PVOID Tv9xUserAlloc(DWORD size);
VXDAPI VOID Tv9xUserFree(PVOID address);
// TRUE when [address, address + length) lies in one live user block (a
// length of 0 is always accepted).
VXDAPI BOOL Tv9xProbeUser(DWORD address, DWORD length);

namespace win32 {

typedef void* HANDLE;
#define INVALID_HANDLE_VALUE_9X ((win32::HANDLE)(LONG_PTR)-1)

// "\\.\NAME.VXD" loads the VxD image of that file name (a load the close
// undoes); "\\.\NAME" opens a loaded device by its name. The VxD may refuse
// the DIOC_OPEN request. Access, sharing and flags are accepted.
__attribute__((visibility("default"))) HANDLE CreateFileA(const char* name, DWORD access, DWORD share, void* security,
                                                          DWORD disposition, DWORD flags, HANDLE templ);
__attribute__((visibility("default"))) BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize,
                                                            void* out, DWORD outSize, DWORD* returned,
                                                            void* overlapped);
__attribute__((visibility("default"))) BOOL CloseHandle(HANDLE device);
__attribute__((visibility("default"))) DWORD GetLastError();

}  // namespace win32
