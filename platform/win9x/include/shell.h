// SHELL: application time in the system VM and the calls a VxD makes into
// 16-bit Windows code there. Application time is available once the
// machine's shell runs; calls asked for before then wait and run, in
// order, when it becomes available. _SHELL_CallDll knows one function,
// KERNEL's "WritePrivateProfileString", which writes the machine's INI
// files on drive C:.
#pragma once

#include "vmm.h"

typedef VOID (*APPY_CALLBACK)(DWORD refData, DWORD flags);

VXDAPI BOOL _SHELL_QueryAppyTimeAvailable(void);
// A handle (0 when callback is null); the call runs at application time.
VXDAPI DWORD _SHELL_CallAtAppyTime(APPY_CALLBACK callback, DWORD refData, DWORD flags, DWORD timeout);

// The system VM's local heap: a 16:16 pointer (selector in the high word)
// to `size` bytes, or 0 when the heap is full. LMEM_STRING copies the
// terminated string at `init` (size is then its length with terminator);
// LMEM_ZEROINIT zero-fills.
#define LMEM_ZEROINIT 0x00000040UL
#define LMEM_STRING 0x00010000UL
VXDAPI DWORD _SHELL_LocalAllocEx(DWORD flags, DWORD size, const void* init);
// Nonzero when the block was freed.
VXDAPI DWORD _SHELL_LocalFree(DWORD pointer);

// Calls `procedure` of the 16-bit module `dll` with the Pascal argument
// block (the last argument first); its result. "WritePrivateProfileString"
// of "KERNEL" takes {file, value, key, section} as 16:16 pointers into the
// local heap and gives 1 when written, 0 when not (a pointer outside the
// heap, an unknown drive or folder). A null value removes the key, a null
// key the section. Unknown functions give 0.
VXDAPI DWORD _SHELL_CallDll(const char* dll, const char* procedure, DWORD argBytes, const void* args);

// Machine side: application time on or off; turning it on runs what waits.
VXDAPI VOID Tv9xSetAppyTime(BOOL available);
// Blocks of the local heap in use (tests, leak accounting).
VXDAPI DWORD Tv9xLocalHeapBlocks(void);
