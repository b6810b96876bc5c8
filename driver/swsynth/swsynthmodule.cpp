// The software synthesizer's module lock and shared wavetable set. The lock
// is a kernel mutex, made on first use: devices commit, start, stop and
// change power state at PASSIVE_LEVEL, and the owning thread may take it
// again (a failing client creation stops the device from inside it).
#include "ntkern.h"
#include "swsynthdevice.h"

KTS* gpKTS = nullptr;
ULONG g_GlobalMemRefCount = 0;

namespace {

KMUTEX gModuleMutex;
// 0: not made; 1: being made; 2: ready.
volatile LONG gModuleMutexState = 0;

}  // namespace

void SwModuleLock()
{
    // Waiting for a mutex above APC_LEVEL would stop the machine anyway.
    if (KeGetCurrentIrql() > APC_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), APC_LEVEL, 0, 0);
    if (InterlockedCompareExchange(&gModuleMutexState, 1, 0) == 0) {
        KeInitializeMutex(&gModuleMutex, 0);
        InterlockedExchange(&gModuleMutexState, 2);
    }
    while (InterlockedCompareExchange(&gModuleMutexState, 2, 2) != 2) KeStallExecutionProcessor(1);
    KeWaitForSingleObject(&gModuleMutex, Executive, KernelMode, FALSE, nullptr);
}

void SwModuleUnlock() { KeReleaseMutex(&gModuleMutex, FALSE); }

bool SwAddRefIfLive(volatile LONG* count)
{
    for (;;) {
        const LONG seen = *count;
        if (seen <= 0) return false;
        if (InterlockedCompareExchange(count, seen + 1, seen) == seen) return true;
    }
}
