// Level conversions between the hardware's linear 0..65535 and the
// kernel-streaming 1/65536 dB of amplitude.
#include <math.h>

#include "ospatches.h"
#include "topodescriptor.h"
#include "tvnew.h"

namespace {

// 20 dB of amplitude per decade, in 1/65536 dB.
const double kDbPerDecade = 1310720.0;
const double kFullScale = 65535.0;

PVOID DefaultAllocate(ULONG size) { return ExAllocatePoolWithTag(NonPagedPool, size, TV_POOL_TAG('T', 'p', 'F', 'p')); }
ULONG DefaultBufferSize() { return sizeof(KFLOATING_SAVE); }
void DefaultFree(PVOID block) { ExFreePool(block); }

const TopologyFpuHeap kDefaultHeap = {DefaultBufferSize, DefaultAllocate, DefaultFree};
const TopologyFpuHeap* g_heap = &kDefaultHeap;

// Entry i of the fallback table is (i - 63) dB: -63 dB to 0 dB.
LONG TableDb(ULONG i) { return (LONG(i) - 63) * 65536; }

LONG TableDbToLinear(LONG dB)
{
    for (ULONG i = 0; i < 64; ++i)
        if (TableDb(i) >= dB) return LONG(i * 1024);
    return 65536;
}

LONG TableLinearTodB(ULONG linear)
{
    ULONG i = linear / 1024;
    return TableDb(i < 63 ? i : 63);
}

// Runs convert(arg) with the FPU state saved around it.
template <typename Arg>
LONG WithFpu(LONG (*convert)(Arg), LONG (*fallback)(Arg), Arg arg)
{
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        KFLOATING_SAVE save;
        if (!NT_SUCCESS(KeSaveFloatingPointState(&save))) return fallback(arg);
        LONG result = convert(arg);
        KeRestoreFloatingPointState(&save);
        return result;
    }
    ULONG size = g_heap->BufferSize();
    // A save area smaller than the FNSAVE image is as good as none.
    PVOID area = size >= sizeof(KFLOATING_SAVE) ? g_heap->Allocate(size) : nullptr;
    if (area == nullptr) return fallback(arg);
    LONG result;
    if (NT_SUCCESS(KeSaveFloatingPointState(static_cast<PKFLOATING_SAVE>(area)))) {
        result = convert(arg);
        KeRestoreFloatingPointState(static_cast<PKFLOATING_SAVE>(area));
    } else {
        result = fallback(arg);
    }
    g_heap->Free(area);
    return result;
}

}  // namespace

void TopologySetFpuHeap(const TopologyFpuHeap* heap) { g_heap = heap != nullptr ? heap : &kDefaultHeap; }

LONG dBToLinear(LONG dB)
{
    double linear = pow(10.0, double(dB) / kDbPerDecade) * kFullScale;
    // Truncation toward zero; +dB beyond the 32-bit range saturates.
    if (linear >= 2147483647.0) return 0x7FFFFFFF;
    return LONG(linear);
}

LONG LinearTodB(ULONG linear)
{
    if (linear == 0) return TOPO_DB_SILENCE;
    return LONG(log10(double(linear) / kFullScale) * kDbPerDecade);
}

LONG cvtdBToLinear(LONG dB) { return WithFpu<LONG>(dBToLinear, TableDbToLinear, dB); }

LONG cvtLinearTodB(ULONG linear) { return WithFpu<ULONG>(LinearTodB, TableLinearTodB, linear); }
