// The platform text type. The NT build keeps text (paths, registry names) in
// UTF-16, the Windows 9x build in 8-bit characters; code shared by both is
// compiled twice, once with TV_TEXT_UTF16 and once with TV_TEXT_ANSI.
// Code that defines neither gets the NT form.
#pragma once

#include "tvtypes.h"

#if defined(TV_TEXT_UTF16) && defined(TV_TEXT_ANSI)
#error "define only one of TV_TEXT_UTF16 and TV_TEXT_ANSI"
#endif

#if defined(TV_TEXT_ANSI)
typedef CHAR TVCHAR;
#define TVTEXT(s) s
#else
typedef WCHAR TVCHAR;
#define TVTEXT(s) u##s
#endif

// The path type of the platform layer: the same character as TVCHAR.
typedef TVCHAR TVPATHCHAR;

namespace tvtext {

// Characters before the terminator.
template <typename Ch>
inline ULONG Length(const Ch* s)
{
    ULONG n = 0;
    if (s == nullptr) return 0;
    while (s[n] != 0) ++n;
    return n;
}

// 'a'..'z' folded to upper case; every other character unchanged.
template <typename Ch>
inline Ch Upper(Ch c)
{
    return (c >= 'a' && c <= 'z') ? Ch(c - 'a' + 'A') : c;
}

}  // namespace tvtext
