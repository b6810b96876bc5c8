// The kernel routines that the OS services' shared sources (PE loader,
// module services, port-I/O object) call, as the Windows 9x build provides
// them over the VMM: pool memory from the VMM heap, a module's pages from
// the VMM, port I/O through the VMM's ports, one level (ring 0 is never
// raised here), and a stop of the machine. Only the 9x builds of those
// sources see this header.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "vmmmem.h"
#include "vmmport.h"

typedef UCHAR KIRQL;
#define PASSIVE_LEVEL 0
inline KIRQL KeGetCurrentIrql() { return PASSIVE_LEVEL; }

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };
inline PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T size, ULONG) { return _HeapAllocate(size, 0); }
inline VOID ExFreePool(PVOID block) { _HeapFree(block, 0); }
inline PVOID TvMmAllocateExecutable(SIZE_T size) { return Tv9xAllocateExecutable(size); }
inline VOID TvMmFreeExecutable(PVOID base, SIZE_T size) { Tv9xFreeExecutable(base, size); }

#define KMODE_EXCEPTION_NOT_HANDLED 0x0000001EUL
[[noreturn]] inline VOID KeBugCheckEx(ULONG code, ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d)
{
    std::fprintf(stderr, "*** STOP 0x%08lX (0x%08lX, 0x%08lX, 0x%08lX, 0x%08lX)\n", static_cast<unsigned long>(code),
                 static_cast<unsigned long>(a), static_cast<unsigned long>(b), static_cast<unsigned long>(c),
                 static_cast<unsigned long>(d));
    std::abort();
}

inline UCHAR READ_PORT_UCHAR(PUCHAR port) { return UCHAR(Tv9xPortIn(ULONG(ULONG_PTR(port)), 1)); }
inline USHORT READ_PORT_USHORT(PUSHORT port) { return USHORT(Tv9xPortIn(ULONG(ULONG_PTR(port)), 2)); }
inline ULONG READ_PORT_ULONG(PULONG port) { return Tv9xPortIn(ULONG(ULONG_PTR(port)), 4); }
inline VOID WRITE_PORT_UCHAR(PUCHAR port, UCHAR v) { Tv9xPortOut(ULONG(ULONG_PTR(port)), 1, v); }
inline VOID WRITE_PORT_USHORT(PUSHORT port, USHORT v) { Tv9xPortOut(ULONG(ULONG_PTR(port)), 2, v); }
inline VOID WRITE_PORT_ULONG(PULONG port, ULONG v) { Tv9xPortOut(ULONG(ULONG_PTR(port)), 4, v); }

inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
