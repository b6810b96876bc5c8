// Text of tests that are built twice, against the NT build (UTF-16 text) and
// the Windows 9x build (8-bit text): literals in the platform's form, and the
// few expectations that depend on the width of a character.
#pragma once

#include <string>

#include "tvchar.h"

// A literal in the platform text: u"..." on NT, "..." on Windows 9x.
#define TX(s) TVTEXT(s)

namespace tvtest {

using TvString = std::basic_string<TVCHAR>;

// True in the Windows 9x build.
constexpr bool kNarrowText = sizeof(TVCHAR) == 1;
// Bytes of a count of platform characters (sizes passed in bytes).
constexpr ULONG TextBytes(ULONG chars) { return chars * ULONG(sizeof(TVCHAR)); }

// The expectation of the build under test.
template <class T>
constexpr const T& PerText(const T& nt, const T& win9x)
{
    return kNarrowText ? win9x : nt;
}

}  // namespace tvtest
