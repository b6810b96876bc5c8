// Privileged x86 operations of the processor the calling thread stands for.
//
// Each thread has its own CR0 and interrupt flag. CR0 starts as
// TV_CR0_DEFAULT (protected mode, paging, native FPU errors, TS/EM clear);
// only its MP, EM and TS bits can be changed. The interrupt flag starts set;
// clearing it models cli in the calling thread only.
//
// The FPU image is the 108-byte record of the FNSAVE instruction; TvFnsave
// and TvFrstor really save and restore the x87 state of the thread (FNSAVE
// also reinitialises the FPU, as the instruction does). The SSE control
// word is read and written with TvReadMxcsr/TvWriteMxcsr.
#pragma once

#include "ntbase.h"

#define TV_CR0_PE 0x00000001UL
#define TV_CR0_MP 0x00000002UL
#define TV_CR0_EM 0x00000004UL
#define TV_CR0_TS 0x00000008UL
#define TV_CR0_ET 0x00000010UL
#define TV_CR0_NE 0x00000020UL
#define TV_CR0_WP 0x00010000UL
#define TV_CR0_PG 0x80000000UL
#define TV_CR0_DEFAULT (TV_CR0_PG | TV_CR0_WP | TV_CR0_NE | TV_CR0_ET | TV_CR0_MP | TV_CR0_PE)
// EFLAGS interrupt flag.
#define TV_EFLAGS_IF 0x00000200UL

#pragma pack(push, 1)
typedef struct _FNSAVE_FORMAT {
    ULONG ControlWord;
    ULONG StatusWord;
    ULONG TagWord;
    ULONG ErrorOffset;
    ULONG ErrorSelector;
    ULONG DataOffset;
    ULONG DataSelector;
    UCHAR RegisterArea[80];
} FNSAVE_FORMAT, *PFNSAVE_FORMAT;
#pragma pack(pop)
static_assert(sizeof(FNSAVE_FORMAT) == 108, "FNSAVE image");

NTKERNELAPI ULONG NTAPI TvReadCr0(void);
NTKERNELAPI VOID NTAPI TvWriteCr0(ULONG Value);

// cli / sti / pushfd / popfd: only the interrupt flag is modelled; the
// flags value carries TV_EFLAGS_IF and the fixed bit 1.
NTKERNELAPI VOID NTAPI TvDisableInterrupts(void);
NTKERNELAPI VOID NTAPI TvEnableInterrupts(void);
NTKERNELAPI ULONG NTAPI TvReadEflags(void);
NTKERNELAPI VOID NTAPI TvWriteEflags(ULONG Flags);
NTKERNELAPI BOOLEAN NTAPI TvInterruptsEnabled(void);

// fwait; fnsave [Area] and frstor [Area]. Area holds 108 bytes, any alignment.
NTKERNELAPI VOID NTAPI TvFnsave(PVOID Area);
NTKERNELAPI VOID NTAPI TvFrstor(const VOID* Area);
NTKERNELAPI ULONG NTAPI TvReadMxcsr(void);
NTKERNELAPI VOID NTAPI TvWriteMxcsr(ULONG Value);
