// Vector and level arithmetic of the room-effects engine, on 32-bit floats.
// The transcendental functions go through the OS services' math facet that
// the engine installs in CasRFMath::m_gpMath; without one (the native
// benchmark build) the C library's are used.
#pragma once

#include "tvtypes.h"

class IasMath;

namespace RFMATH {

struct RF3DVECTOR {
    float x, y, z;
};
static_assert(sizeof(RF3DVECTOR) == 12, "RF3DVECTOR is three floats");

// Rows: right, top, front.
struct RF3DMATRIX {
    RF3DVECTOR row[3];
};

class CasRFMath {
public:
    static IasMath* m_gpMath;
    static double Sqrt(double x);
    static double Sin(double x);
    static double Cos(double x);
    static double Acos(double x);
    static double Atan2(double y, double x);
    static double Exp(double x);
    static double Log(double x);
    static double Pow(double x, double y);
};

// 20·log10(g) with a floor of -100 dB; the level's amplitude; 10·log10(p)
// with the same floor; the level's power ratio.
float Amp2dB(float g);
float dB2Amp(float level);
float dB2Pow(float level);
float Pow2dB(float p);

float Magnitude(const RF3DVECTOR& v);
float Dot(const RF3DVECTOR& a, const RF3DVECTOR& b);
RF3DVECTOR CrossProduct(const RF3DVECTOR& a, const RF3DVECTOR& b);
RF3DVECTOR Rotate(const RF3DMATRIX& m, const RF3DVECTOR& v);
inline bool Equal(const RF3DVECTOR& a, const RF3DVECTOR& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Saves the floating-point state through the math facet for its lifetime
// (calls from plug-in notifications and hardware callbacks).
class FpuState {
public:
    FpuState();
    ~FpuState();
    FpuState(const FpuState&) = delete;
    FpuState& operator=(const FpuState&) = delete;

private:
    alignas(16) BYTE m_area[1024];
    bool m_saved = false;
};

// A 32-bit hardware level from a linear gain: 0 at or below 0 (and for NaN),
// 0xFFFFFFFF at or above 1.
ULONG Amount(float v);

}  // namespace RFMATH
