// Per-thread IRQL with the raise/lower rules checked.
#include "keirql.h"
#include "keinternal.h"

namespace {
thread_local KIRQL currentIrql = PASSIVE_LEVEL;
}

extern "C" KIRQL NTAPI KeGetCurrentIrql(void) { return currentIrql; }

extern "C" VOID NTAPI KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql)
{
    const KIRQL old = currentIrql;
    // Raising to the level already held is allowed; only a lower level or one above HIGH_LEVEL
    // stops here, such as APC_LEVEL asked for at DISPATCH_LEVEL.
    if (newIrql < old || newIrql > HIGH_LEVEL) KeBugCheckEx(IRQL_NOT_GREATER_OR_EQUAL, old, newIrql, 0, 0);
    currentIrql = newIrql;
    *oldIrql = old;
}

extern "C" VOID NTAPI KeLowerIrql(KIRQL newIrql)
{
    const KIRQL old = currentIrql;
    if (newIrql > old) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, old, newIrql, 0, 0);
    // Runs while the thread still reports the old level, since currentIrql changes only on the
    // next line.
    tvke::CheckLowerIrql(newIrql);
    currentIrql = newIrql;
}

extern "C" KIRQL NTAPI KeRaiseIrqlToDpcLevel(void)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}
