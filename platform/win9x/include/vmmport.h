// Port I/O on the simulated machine: a VxD claims a port with
// Install_IO_Handler; ring-0 code and VMs reach ports through Tv9xPortIn and
// Tv9xPortOut, which split word and double-word accesses into byte
// accesses of consecutive ports (as Simulate_IO does for a byte handler).
// A port nobody claims reads 0xFF and ignores writes.
#pragma once

#include "vmm.h"

// write FALSE: the handler stores the byte read in *data.
typedef VOID (*IO_HANDLER)(VMHANDLE vm, DWORD port, BOOL write, BYTE* data, PVOID refData);

// FALSE when the port is above 0xFFFF or already claimed.
VXDAPI BOOL Install_IO_Handler(DWORD port, IO_HANDLER handler, PVOID refData);
VXDAPI BOOL Remove_IO_Handler(DWORD port);

// size 1, 2 or 4 bytes, little-endian across the ports.
VXDAPI DWORD Tv9xPortIn(DWORD port, DWORD size);
VXDAPI VOID Tv9xPortOut(DWORD port, DWORD size, DWORD value);
