// CNTSys: the math slots behind the IasMath facet and the saving of the
// floating-point state. Above DISPATCH_LEVEL the functions answer 0 (only
// GetHugeNum, finite and GetFPUBufSize answer at every level).
#include "system.h"

#include <cmath>

namespace {

bool TooHigh() { return KeGetCurrentIrql() > DISPATCH_LEVEL; }

const double kLn2 = 0.693147180559945309417232121458176568;
const double kLog10Of2 = 0.301029995663981195213738894724493027;

// Save area of SaveFPU / RestoreFPU: the FNSAVE image, then CR0.
struct FpuSaveArea {
    FNSAVE_FORMAT Image;
    ULONG Cr0;
};
static_assert(sizeof(FpuSaveArea) == 112, "floating-point save area");

// CR0 bits that make floating-point instructions trap: task switched and
// emulation; cleared while the caller works.
const ULONG CR0_FP_TRAPS = 0x0000000C;

}  // namespace

#define TV_MATH1(name, expr) \
    double CNTSys::name(double x) { return TooHigh() ? 0.0 : (expr); }

TV_MATH1(acos, std::acos(x))
TV_MATH1(atan, std::atan(x))
TV_MATH1(cos, std::cos(x))
TV_MATH1(cosh, std::cosh(x))
TV_MATH1(exp, std::exp(x))
TV_MATH1(fabs, std::fabs(x))
TV_MATH1(log, std::log2(x) * kLn2)
TV_MATH1(log10, std::log2(x) * kLog10Of2)
TV_MATH1(sin, std::sin(x))
TV_MATH1(sinh, std::sinh(x))
TV_MATH1(tan, std::tan(x))
TV_MATH1(tanh, std::tanh(x))
TV_MATH1(sqrt, std::sqrt(x))
TV_MATH1(ceil, std::ceil(x))
TV_MATH1(floor, std::floor(x))

#undef TV_MATH1

// asin through the layer's own pow and sqrt: x = +-1 gives +-pi/2.
double CNTSys::asin(double x) { return TooHigh() ? 0.0 : std::atan(x / sqrt(1.0 - pow(x, 2.0))); }
double CNTSys::atan2(double y, double x) { return TooHigh() ? 0.0 : std::atan2(y, x); }
double CNTSys::fmod(double x, double y) { return TooHigh() ? 0.0 : std::fmod(x, y); }
double CNTSys::pow(double x, double y) { return TooHigh() ? 0.0 : std::pow(x, y); }
double CNTSys::frexp(double x, int* exponent) { return TooHigh() ? 0.0 : std::frexp(x, exponent); }
double CNTSys::ldexp(double x, int exponent) { return TooHigh() ? 0.0 : std::ldexp(x, exponent); }
double CNTSys::modf(double x, double* whole) { return TooHigh() ? 0.0 : std::modf(x, whole); }
double CNTSys::GetHugeNum() { return HUGE_VAL; }
int CNTSys::finite(double x) { return std::isfinite(x) ? 1 : 0; }
int CNTSys::isnan(double x) { return !TooHigh() && std::isnan(x) ? 1 : 0; }

HRESULT CNTSys::GetFPUBufSize(ULONG* size)
{
    if (size == nullptr) return E_POINTER;
    *size = sizeof(FpuSaveArea);
    return S_OK;
}

// The x87 state and CR0 are saved into the caller's area; at DISPATCH_LEVEL
// interrupts stay off around the instruction.
HRESULT CNTSys::SaveFPU(void* area)
{
    if (TooHigh()) return TV_E_WRONG_IRQL;
    if (area == nullptr) return E_FAIL;
    auto* save = static_cast<FpuSaveArea*>(area);
    ULONG flags = TvReadEflags();
    TvDisableInterrupts();
    save->Cr0 = TvReadCr0();
    TvWriteCr0(save->Cr0 & ~CR0_FP_TRAPS);
    TvFnsave(&save->Image);
    TvWriteEflags(flags);
    return S_OK;
}

HRESULT CNTSys::RestoreFPU(void* area)
{
    if (TooHigh()) return TV_E_WRONG_IRQL;
    if (area == nullptr) return E_FAIL;
    auto* save = static_cast<FpuSaveArea*>(area);
    ULONG flags = TvReadEflags();
    TvDisableInterrupts();
    TvFrstor(&save->Image);
    TvWriteCr0(save->Cr0);
    TvWriteEflags(flags);
    return S_OK;
}
