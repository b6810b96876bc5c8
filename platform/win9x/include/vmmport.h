// Port I/O on the simulated machine. A VxD claims a port with
// Install_IO_Handler; from then on every VM's access to it reaches the
// handler, with the access's type, until the VxD turns trapping off for a
// VM (Disable_Local_Trapping): that VM then reaches the port itself. A
// handler that serves bytes only passes word, double-word and string
// accesses to Simulate_IO, which splits them into byte accesses of
// consecutive ports (string accesses into elements read from or written to
// the VM's memory) and sends each through the ports' trapping again. A port
// that no handler serves for a VM is the machine's own: nothing answers it,
// so it reads 0xFF and writes are dropped.
#pragma once

#include "vmm.h"

// The type of an access (the VMM's I/O type word). Output accesses have
// bit 2 set; the width is in bits 3-4.
#define BYTE_INPUT 0x000UL
#define BYTE_OUTPUT 0x004UL
#define WORD_INPUT 0x008UL
#define WORD_OUTPUT 0x00CUL
#define DWORD_INPUT 0x010UL
#define DWORD_OUTPUT 0x014UL
#define OUTPUT 0x004UL
#define WORD_IO 0x008UL
#define DWORD_IO 0x010UL
// INS/OUTS: *data is a TV9X_STRING_IO; REVERSE_IO walks memory downwards.
#define STRING_IO 0x020UL
#define REP_IO 0x040UL
#define REVERSE_IO 0x100UL

// The operands of a string access: the VM's linear address of the first
// element and the count of elements (1 without REP_IO).
typedef struct {
    DWORD linear;
    DWORD count;
} TV9X_STRING_IO;

// Called for every trapped access. For an input the handler stores the
// value read in *data (as many bytes as the access is wide); for an output
// *data holds the value written. For a string access data points to its
// TV9X_STRING_IO.
typedef VOID (*IO_HANDLER)(VMHANDLE vm, DWORD port, DWORD ioType, DWORD* data, PVOID refData);

// FALSE when the port is above 0xFFFF, the handler is null or the port is
// already claimed. A new claim is trapped in every VM.
VXDAPI BOOL Install_IO_Handler(DWORD port, IO_HANDLER handler, PVOID refData);
VXDAPI BOOL Remove_IO_Handler(DWORD port);

// Trapping of a claimed port in one VM; FALSE for a VM that is not live or a
// port nobody claims.
VXDAPI BOOL Enable_Local_Trapping(VMHANDLE vm, DWORD port);
VXDAPI BOOL Disable_Local_Trapping(VMHANDLE vm, DWORD port);

// Performs an access the way the VMM's default handling does: word and
// double-word accesses become byte accesses of consecutive ports, string
// accesses become one access per element, each sent through trapping; a
// byte access reaches the machine's port. FALSE when a string's elements
// leave the VM's memory (the elements before stay done).
VXDAPI BOOL Simulate_IO(VMHANDLE vm, DWORD port, DWORD ioType, DWORD* data);

// The machine side: an I/O instruction of a VM. Tv9xVMPortIo performs a
// byte, word or double-word access and returns the value an input read (0
// for an output); Tv9xVMPortString performs INS/OUTS with `count` elements
// at `linear` (FALSE when the VM is not live or memory runs out).
VXDAPI DWORD Tv9xVMPortIo(VMHANDLE vm, DWORD port, DWORD ioType, DWORD value);
VXDAPI BOOL Tv9xVMPortString(VMHANDLE vm, DWORD port, DWORD ioType, DWORD linear, DWORD count);

// Accesses of the current VM: size 1, 2 or 4 bytes, little-endian across the
// ports.
VXDAPI DWORD Tv9xPortIn(DWORD port, DWORD size);
VXDAPI VOID Tv9xPortOut(DWORD port, DWORD size, DWORD value);
