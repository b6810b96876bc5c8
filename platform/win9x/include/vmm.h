// Virtual machines, their guest memory, the simulated interrupt flag, the
// system init state, the global V86 data area and flat selector mapping.
//
// Each VM owns the first megabyte (plus the high memory area) of its V86
// address space. Guest memory is reached only through Tv9xGuestPointer,
// which checks the whole range against the VM's memory; ranges inside the
// global V86 data area resolve to one store shared by every VM, as the area
// is mapped into every VM.
#pragma once

#include "vmmbase.h"

// Size of a VM's V86 address space: 1 MB and the high memory area.
#define TV9X_V86_SPACE 0x110000UL

VXDAPI VMHANDLE Get_Sys_VM_Handle(void);
VXDAPI VMHANDLE Get_Cur_VM_Handle(void);
// TRUE when the handle names a live VM.
VXDAPI BOOL Test_VM_Handle(VMHANDLE vm);

// Control messages of a VM's life. EBX: the VM; VM_Not_Executeable's EDX
// says why the VM stopped running (VNE_ flags).
#define Create_VM 0x07
#define VM_Init 0x09
#define VM_Not_Executeable 0x0B
#define Destroy_VM 0x0C
#define VNE_Crashed 0x01
#define VNE_Closed 0x20

// Machine side: creates a DOS VM with its own zeroed guest memory (the
// loaded VxDs get Create_VM and VM_Init); makes a VM current; destroys a
// DOS VM closed by its user (VM_Not_Executeable with VNE_Closed, then
// Destroy_VM; the system VM stays).
VXDAPI VMHANDLE Tv9xCreateVM(void);
VXDAPI BOOL Tv9xDestroyVM(VMHANDLE vm);
VXDAPI BOOL Tv9xSetCurrentVM(VMHANDLE vm);

// A host pointer to `length` bytes of the VM's V86 memory at `linear`, or
// null when any byte lies outside it or the range straddles the edge of the
// global V86 data area.
VXDAPI PVOID Tv9xGuestPointer(VMHANDLE vm, DWORD linear, DWORD length);

// The simulated interrupt flag (one processor). Tv9xDisableInterrupts
// clears it and returns its previous state for Tv9xRestoreInterrupts.
VXDAPI BOOL Tv9xDisableInterrupts(void);
VXDAPI VOID Tv9xRestoreInterrupts(BOOL enabled);
VXDAPI BOOL Tv9xInterruptsEnabled(void);

// The processor's CR0 (one simulated processor): protected mode, paging,
// native FPU errors; TS and EM clear at boot.
#define TV9X_CR0_BOOT 0x80050033UL
#define TV9X_CR0_EM 0x00000004UL
#define TV9X_CR0_TS 0x00000008UL
VXDAPI DWORD Tv9xReadCR0(void);
VXDAPI VOID Tv9xWriteCR0(DWORD value);

// Set once system initialisation is complete.
#define SYSSTATE_INIT_COMPLETE 0x40000000UL
VXDAPI DWORD VMM_GetSystemInitState(void);
VXDAPI VOID Tv9xSetSystemInitState(DWORD state);

// Allocates `nBytes` of the global V86 data area, mapped into every VM,
// and returns its V86 linear address; 0 after system initialisation, for
// 0 bytes or when the area is full. Flag bit 0x200 asks for a
// paragraph-aligned start (every block is paragraph-aligned here).
#define TV9X_V86_AREA_BASE 0x90000UL
#define TV9X_V86_AREA_SIZE 0x10000UL
VXDAPI DWORD _Allocate_Global_V86_Data_Area(DWORD nBytes, DWORD flags);

// Selectors of the system VM's descriptor table. The machine creates them;
// _SelectorMapFlat returns the base, or (LINADDR)-1 for a selector that is
// not valid.
VXDAPI WORD Tv9xCreateSelector(LINADDR base, DWORD limit);
VXDAPI BOOL Tv9xFreeSelector(WORD selector);
VXDAPI LINADDR _SelectorMapFlat(VMHANDLE vm, WORD selector, DWORD flags);

// Puts the VMM back in its boot state (tests and the machine): DOS VMs,
// selectors, the V86 data area, the init state and the interrupt flag.
VXDAPI VOID Tv9xResetVM(void);
