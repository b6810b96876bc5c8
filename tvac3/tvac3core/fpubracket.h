// The floating-point state saved around the decoder's and the patch's work
// (IasMath::SaveFPU into an area on the stack, RestoreFPU at the end).
#pragma once

#include "iasmath.h"

// The largest save area the OS services may ask for that the bracket keeps.
#define AC3_FPU_AREA_BYTES 512UL

class FpuBracket {
public:
    FpuBracket(IasMath* math, ULONG size) : m_math(math)
    {
        m_saved = m_math != nullptr && size <= sizeof(m_area) && SUCCEEDED(m_math->SaveFPU(m_area));
    }
    ~FpuBracket()
    {
        if (m_saved) m_math->RestoreFPU(m_area);
    }
    FpuBracket(const FpuBracket&) = delete;
    FpuBracket& operator=(const FpuBracket&) = delete;

private:
    IasMath* m_math;
    bool m_saved;
    alignas(16) BYTE m_area[AC3_FPU_AREA_BYTES];
};
