// A frame probe for code that plug-ins call back: tests/orvofxh and its
// core's tests.
#pragma once

#include "tvtypes.h"

namespace fxhtest {

// Whether the frame of this call is off the 16-byte alignment the i386 ABI
// promises: a local that asks for 16 bytes gets no realignment of its own
// in code built for the ABI, so its address shows the stack as it came.
// The compiler takes that address to be aligned and would fold the test to
// 0: the address goes through an empty asm it cannot see into.
__attribute__((noinline)) inline ULONG MisalignedFrame()
{
    alignas(16) volatile BYTE probe[16];
    probe[0] = 0;
    ULONG_PTR at = reinterpret_cast<ULONG_PTR>(&probe[0]);
    __asm__ volatile("" : "+r"(at));
    return (at & 15) != 0;
}

}  // namespace fxhtest
