// The OS services' formatted output engine: printf-style formatting of
// UTF-16 text for every driver, reached through IasOSSrv::vsprintf. It
// follows the C conversions with a few differences of its own that callers
// see: %g keeps leading fraction zeros as digits ("0.001235"), a negative
// value that rounds to zero prints no sign ("0.000000"), infinities and NaNs
// print as "Inf" and "NaN", precisions above 39 are cut (e, E and f pad the
// rest with zeros), 'l', 'll' and 'L' do not widen the arguments, %p prints
// bare lower-case hexadecimal and %n stores nothing.
//
// Arguments are taken as 32-bit words; a double takes two. Floating digits
// come from the platform layer's modf.
#pragma once

#include <cstdarg>

#include "iassystem.h"
#include "tvtypes.h"

// Characters of the work area a number is built in. Its first position is
// kept free for a rounding carry.
#define PRINTF_WORK_CHARS 296
// Precisions above this are cut; e, E and f print the rest as zeros.
#define PRINTF_MAX_PRECISION 39

// Formats into buffer, terminates it and returns the characters written
// without the terminator. The buffer must be large enough for the output.
int va_sprintf(IasSystem* system, WCHAR* buffer, const WCHAR* format, va_list arguments);

// The engine: writes through *cursor and advances it; returns the count.
// The output is not bounded and no terminator is written.
int doprnt(IasSystem* system, const WCHAR* format, va_list arguments, WCHAR** cursor);

// The first of count characters equal to value, or null.
const WCHAR* MEMCHR(const WCHAR* text, WCHAR value, ULONG count);

namespace tvprintf {

// The text of a finite, non-negative floating value as the engine lays it
// out: integer digits, then intZeros zeros that are not stored (the digits of
// values above 2^65 end in zeros), an optional point, fraction digits and an
// exponent. digits points into the work area.
struct FloatText {
    const WCHAR* digits;
    ULONG intDigits;   // stored digits before the point
    ULONG intZeros;    // zeros after them, before the point
    ULONG fracDigits;  // stored digits after the point
    bool point;
    bool allZero;       // every digit printed is 0
    WCHAR exponent[8];  // "e+05"; empty for f-style
    ULONG exponentChars;
};

// Builds the text of value (finite, >= 0) for conversion e, E, f, g or G
// with a precision of at most PRINTF_MAX_PRECISION into area, which has
// capacity characters. Nothing is written at or past area[capacity]; false
// when the digits do not fit.
bool ConvertFloat(IasSystem* system, double value, WCHAR conversion, ULONG precision, bool alternate, WCHAR* area,
                  ULONG capacity, FloatText* out);

}  // namespace tvprintf
