// The machine's disk as the VMM's file services see it: drive C: is a host
// folder. Two ways in:
//
// - Nested V86 execution: a VxD saves the current VM's client registers
//   (Begin_Nest_V86_Exec), loads them, runs a software interrupt in the VM
//   (Exec_Int) and restores them (End_Nest_Exec). INT 21h answers the DOS
//   file calls 3Dh open, 3Eh close, 3Fh read, 40h write, 42h seek and 7160h
//   full path name, with their buffers in the VM's guest memory (checked).
// - IFSMgr_Ring0_FileIO: ring-0 open/create, read and write at an offset,
//   size and close, with buffers in ring-0 memory.
//
// Paths are 8-bit, "C:\dir\name" (either slash; "." and ".." resolved,
// never above the root). Names match without regard to case; a name whose
// host entry leads outside the disk (a link) is refused.
#pragma once

#include "vmm.h"
#include "vxdldr.h"

// A VM's client registers: what the VM sees in its registers when a VxD
// runs code in it. Carry is bit 0 of Client_EFlags.
typedef struct {
    DWORD Client_EAX, Client_EBX, Client_ECX, Client_EDX, Client_ESI, Client_EDI;
    WORD Client_DS, Client_ES;
    DWORD Client_EFlags;
} CLIENT_STRUCT;
#define CF_MASK 0x00000001UL

// The client registers of a live VM, or null.
VXDAPI CLIENT_STRUCT* Tv9xClientRegs(VMHANDLE vm);

// On the current VM. Nests may be nested; each Begin is matched by one End.
VXDAPI VOID Begin_Nest_V86_Exec(void);
// Runs interrupt intNum in the current VM on its client registers. Outside a
// nest, or for an interrupt nobody answers, the carry is set with AX = 1.
VXDAPI VOID Exec_Int(DWORD intNum);
VXDAPI VOID End_Nest_Exec(void);

// IFSMgr_Ring0_FileIO functions (EAX) and open actions (EDX).
#define R0_OPENCREATFILE 0xD500UL
#define R0_READFILE 0xD600UL
#define R0_WRITEFILE 0xD601UL
#define R0_CLOSEFILE 0xD700UL
#define R0_GETFILESIZE 0xD800UL
#define ACTION_OPENEXISTING 0x01UL
#define ACTION_REPLACEEXISTING 0x02UL
#define ACTION_CREATENEW 0x10UL
#define ACTION_OPENALWAYS 0x11UL
#define ACTION_CREATEALWAYS 0x12UL
// Access in the low bits of the open mode (EBX).
#define ACCESS_READONLY 0x0000UL
#define ACCESS_WRITEONLY 0x0001UL
#define ACCESS_READWRITE 0x0002UL

// DOS error codes (EAX with carry, or AX with the client's carry).
#define DOS_ERROR_INVALID_FUNCTION 1
#define DOS_ERROR_FILE_NOT_FOUND 2
#define DOS_ERROR_PATH_NOT_FOUND 3
#define DOS_ERROR_TOO_MANY_OPEN_FILES 4
#define DOS_ERROR_ACCESS_DENIED 5
#define DOS_ERROR_INVALID_HANDLE 6
#define DOS_ERROR_INVALID_ACCESS 12
#define DOS_ERROR_INVALID_DATA 13

// Open/create: EBX open mode, EDX action, ESI path; EAX handle, ECX the
// action taken (1 opened, 2 replaced, 3 created). Read/write: EBX handle,
// ECX count, EDX offset, ESI buffer; EAX bytes moved. Size: EBX handle;
// EAX size. Close: EBX handle. Failure: carry set, EAX a DOS error.
VXDAPI VOID IFSMgr_Ring0_FileIO(VXD_REGS* regs);

// Machine side: the host folder that is drive C: (null or empty detaches
// the disk). Closes every open file.
VXDAPI BOOL Tv9xSetDiskRoot(const char* hostPath);
// Files open through either way in (tests, leak accounting).
VXDAPI DWORD Tv9xOpenFiles(void);
