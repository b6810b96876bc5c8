// Privileged processor state, per thread: CR0 and the interrupt flag are
// modelled; the FPU image is the real x87 state of the thread.
#include "kecpu.h"

namespace {

constexpr ULONG kCr0Writable = TV_CR0_MP | TV_CR0_EM | TV_CR0_TS;
constexpr ULONG kEflagsFixed = 0x00000002UL;

thread_local ULONG cr0 = TV_CR0_DEFAULT;
thread_local bool interruptsEnabled = true;

}  // namespace

extern "C" {

ULONG NTAPI TvReadCr0(void) { return cr0; }

VOID NTAPI TvWriteCr0(ULONG value) { cr0 = (TV_CR0_DEFAULT & ~kCr0Writable) | (value & kCr0Writable); }

VOID NTAPI TvDisableInterrupts(void) { interruptsEnabled = false; }

VOID NTAPI TvEnableInterrupts(void) { interruptsEnabled = true; }

ULONG NTAPI TvReadEflags(void) { return kEflagsFixed | (interruptsEnabled ? TV_EFLAGS_IF : 0); }

VOID NTAPI TvWriteEflags(ULONG flags) { interruptsEnabled = (flags & TV_EFLAGS_IF) != 0; }

BOOLEAN NTAPI TvInterruptsEnabled(void) { return interruptsEnabled; }

VOID NTAPI TvFnsave(PVOID area)
{
    __asm__ __volatile__("fwait\n\tfnsave %0" : "=m"(*static_cast<FNSAVE_FORMAT*>(area)) : : "memory");
}

VOID NTAPI TvFrstor(const VOID* area)
{
    __asm__ __volatile__("frstor %0" : : "m"(*static_cast<const FNSAVE_FORMAT*>(area)) : "memory");
}

ULONG NTAPI TvReadMxcsr(void)
{
    ULONG value;
    __asm__ __volatile__("stmxcsr %0" : "=m"(value));
    return value;
}

VOID NTAPI TvWriteMxcsr(ULONG value) { __asm__ __volatile__("ldmxcsr %0" : : "m"(value)); }

}  // extern "C"
