#include "ospatches.h"

// Bits of CR0 that make floating-point instructions trap: task switched and
// emulation.
#define FP_CR0_CLEAR_TRAPS 0xFFFFFFF3UL

// The stand-in kernel has no floating-point save routine of its own, so the
// state is saved the same way at every level: CR0 after the FNSAVE image,
// with the trap bits cleared for the caller's floating-point work.
static void SaveState(PKFLOATING_SAVE FloatSave)
{
    FloatSave->Cr0 = TvReadCr0();
    TvWriteCr0(FloatSave->Cr0 & FP_CR0_CLEAR_TRAPS);
    TvFnsave(&FloatSave->Image);
}

static void RestoreState(PKFLOATING_SAVE FloatSave)
{
    TvFrstor(&FloatSave->Image);
    TvWriteCr0(FloatSave->Cr0);
}

// Below DISPATCH_LEVEL the thread's own context keeps the state; at and
// above it, interrupts are disabled around the work and the flags restored.
static NTSTATUS AtAnyLevel(void (*work)(PKFLOATING_SAVE), PKFLOATING_SAVE FloatSave)
{
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        work(FloatSave);
        return STATUS_SUCCESS;
    }
    ULONG flags = TvReadEflags();
    TvDisableInterrupts();
    work(FloatSave);
    TvWriteEflags(flags);
    return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS NTAPI KeSaveFloatingPointState(PKFLOATING_SAVE FloatSave)
{
    return AtAnyLevel(SaveState, FloatSave);
}

NTKERNELAPI NTSTATUS NTAPI KeRestoreFloatingPointState(PKFLOATING_SAVE FloatSave)
{
    return AtAnyLevel(RestoreState, FloatSave);
}
