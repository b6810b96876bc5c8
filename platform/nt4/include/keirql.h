// Per-thread IRQL. Each thread starts at PASSIVE_LEVEL.
#pragma once

#include "ntbase.h"

NTKERNELAPI KIRQL NTAPI KeGetCurrentIrql(void);
// Raising to a level below the current one, or lowering to a level above it,
// is a bug check (IRQL_NOT_GREATER_OR_EQUAL / IRQL_NOT_LESS_OR_EQUAL).
NTKERNELAPI VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
NTKERNELAPI VOID NTAPI KeLowerIrql(KIRQL NewIrql);
NTKERNELAPI KIRQL NTAPI KeRaiseIrqlToDpcLevel(void);
