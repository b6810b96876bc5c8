/*
 * Supplies the maths for the panning code, through the IasMath interface when m_gpMath is set and
 * the standard library otherwise. The decibel conversions and vector helpers build on these
 * wrappers, FpuState brackets floating-point work with a save and restore, and Amount converts a
 * gain to a 32-bit send level.
 */
#include "rfmath.h"

#include <cmath>

#include "iasmath.h"

namespace RFMATH {

IasMath* CasRFMath::m_gpMath = nullptr;

double CasRFMath::Sqrt(double x) { return m_gpMath != nullptr ? m_gpMath->sqrt(x) : std::sqrt(x); }
double CasRFMath::Sin(double x) { return m_gpMath != nullptr ? m_gpMath->sin(x) : std::sin(x); }
double CasRFMath::Cos(double x) { return m_gpMath != nullptr ? m_gpMath->cos(x) : std::cos(x); }
double CasRFMath::Acos(double x) { return m_gpMath != nullptr ? m_gpMath->acos(x) : std::acos(x); }
double CasRFMath::Atan2(double y, double x) { return m_gpMath != nullptr ? m_gpMath->atan2(y, x) : std::atan2(y, x); }
double CasRFMath::Exp(double x) { return m_gpMath != nullptr ? m_gpMath->exp(x) : std::exp(x); }
double CasRFMath::Log(double x) { return m_gpMath != nullptr ? m_gpMath->log(x) : std::log(x); }
double CasRFMath::Pow(double x, double y) { return m_gpMath != nullptr ? m_gpMath->pow(x, y) : std::pow(x, y); }

// The floor applies unless the argument is strictly above it (NaN too).
float Amp2dB(float g) { return 8.68589f * float(CasRFMath::Log(g > 1e-5f ? g : 1e-5f)); }
// The factor is ln(10) / 20, so -20 gives about 0.1; dB2Pow uses ln(10) / 10 and reaches 0.1 at
// -10.
float dB2Amp(float level) { return float(CasRFMath::Exp(level * 0.11513f)); }
float dB2Pow(float level) { return float(CasRFMath::Exp(level * 0.23026f)); }
// The floor keeps zero, negative and NaN powers out of the logarithm and limits the result to
// about -100 dB.
float Pow2dB(float p) { return 4.34294f * float(CasRFMath::Log(p > 1e-10f ? p : 1e-10f)); }

float Magnitude(const RF3DVECTOR& v) { return float(CasRFMath::Sqrt(v.x * v.x + v.y * v.y + v.z * v.z)); }

float Dot(const RF3DVECTOR& a, const RF3DVECTOR& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

RF3DVECTOR CrossProduct(const RF3DVECTOR& a, const RF3DVECTOR& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

RF3DVECTOR Rotate(const RF3DMATRIX& m, const RF3DVECTOR& v)
{
    return {Dot(m.row[0], v), Dot(m.row[1], v), Dot(m.row[2], v)};
}

FpuState::FpuState()
{
    IasMath* math = CasRFMath::m_gpMath;
    ULONG size = 0;
    // The state is saved only if it fits m_area; otherwise m_saved keeps its earlier value.
    if (math != nullptr && math->GetFPUBufSize(&size) == S_OK && size <= sizeof(m_area))
        m_saved = math->SaveFPU(m_area) == S_OK;
}

FpuState::~FpuState()
{
    // Uses the global pointer again, so m_gpMath must stay set while a saved state is alive.
    if (m_saved) CasRFMath::m_gpMath->RestoreFPU(m_area);
}

ULONG Amount(float v)
{
    // Written negated so that NaN gives 0 as well as negative gains; 0.5 comes out as 2147483647.
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 0xFFFFFFFFUL;
    // Exact in double; the float product could round up to 2^32.
    double scaled = double(v) * 4294967295.0;
    return scaled >= 4294967295.0 ? 0xFFFFFFFFUL : ULONG(scaled);
}

}  // namespace RFMATH
