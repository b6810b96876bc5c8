// IasMath: the OS services' facet with the C math functions and the saving
// of the floating-point state. Slot k (7-34) passes to IasSystem slot k + 64.
#pragma once

#include "ossrvguids.h"
#include "tvunknown.h"

// Offers drivers floating-point math and the saving of FPU state through one table, since kernel
// code can't count on a C runtime or on owning the FPU registers. A caller asks GetFPUBufSize for
// the size, provides an area that large, calls SaveFPU, does its math and hands the same area to
// RestoreFPU. Declaration order fixes the slots, and the fixed distance to IasSystem depends on
// it: sin in slot 19 reaches slot 83.
class IasMath : public ITvAggregatable {
public:
    // Slots 0-6: the aggregatable head.
    virtual double STDMETHODCALLTYPE acos(double x) = 0;                  // 7
    virtual double STDMETHODCALLTYPE asin(double x) = 0;                  // 8
    virtual double STDMETHODCALLTYPE atan(double x) = 0;                  // 9
    // y comes first, as in C; the two signs select the quadrant.
    virtual double STDMETHODCALLTYPE atan2(double y, double x) = 0;       // 10
    virtual double STDMETHODCALLTYPE cos(double x) = 0;                   // 11
    virtual double STDMETHODCALLTYPE cosh(double x) = 0;                  // 12
    virtual double STDMETHODCALLTYPE exp(double x) = 0;                   // 13
    virtual double STDMETHODCALLTYPE fabs(double x) = 0;                  // 14
    // The result takes the sign of x: fmod(-5.5, 2.0) is -1.5.
    virtual double STDMETHODCALLTYPE fmod(double x, double y) = 0;        // 15
    virtual double STDMETHODCALLTYPE log(double x) = 0;                   // 16
    virtual double STDMETHODCALLTYPE log10(double x) = 0;                 // 17
    virtual double STDMETHODCALLTYPE pow(double x, double y) = 0;         // 18
    virtual double STDMETHODCALLTYPE sin(double x) = 0;                   // 19
    virtual double STDMETHODCALLTYPE sinh(double x) = 0;                  // 20
    virtual double STDMETHODCALLTYPE tan(double x) = 0;                   // 21
    virtual double STDMETHODCALLTYPE tanh(double x) = 0;                  // 22
    virtual double STDMETHODCALLTYPE sqrt(double x) = 0;                  // 23
    virtual double STDMETHODCALLTYPE ceil(double x) = 0;                  // 24
    virtual double STDMETHODCALLTYPE floor(double x) = 0;                 // 25
    // Splits x into a fraction from 0.5 up to 1 and a power of two: 8.0 gives 0.5 and exponent 4.
    virtual double STDMETHODCALLTYPE frexp(double x, int* exponent) = 0;  // 26
    virtual double STDMETHODCALLTYPE ldexp(double x, int exponent) = 0;   // 27
    // Both parts keep the sign of x: -3.75 returns -0.75 and stores -3.0.
    virtual double STDMETHODCALLTYPE modf(double x, double* whole) = 0;   // 28
    virtual double STDMETHODCALLTYPE GetHugeNum() = 0;                    // 29
    virtual int STDMETHODCALLTYPE finite(double x) = 0;                   // 30
    virtual int STDMETHODCALLTYPE isnan(double x) = 0;                    // 31
    virtual HRESULT STDMETHODCALLTYPE GetFPUBufSize(ULONG* size) = 0;     // 32
    virtual HRESULT STDMETHODCALLTYPE SaveFPU(void* area) = 0;            // 33
    virtual HRESULT STDMETHODCALLTYPE RestoreFPU(void* area) = 0;         // 34
    // Slot 35: runs the destructor; frees the memory when flags has TV_DELETE_MEMORY.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 35
};
