// The GUID record and its registry text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include "tvtypes.h"

#include <cstring>

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID;
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef GUID* LPGUID;

// Defines a GUID constant once for every translation unit that includes it.
#define TV_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

TV_DEFINE_GUID(GUID_NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);

namespace tvguid {

// Length of the braced text form without its terminator.
constexpr int kTextLength = 38;

template <typename Ch>
inline int HexDigit(Ch c)
{
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    return -1;
}

// Parses exactly 38 characters "{8-4-4-4-12}" (upper or lower case hex).
// Returns false and leaves *out untouched on any other text.
template <typename Ch>
inline bool Parse(const Ch* text, size_t length, GUID* out)
{
    if (text == nullptr || out == nullptr || length != size_t(kTextLength)) return false;
    if (text[0] != '{' || text[37] != '}') return false;
    if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return false;
    // Byte positions of the 16 hex pairs in the text.
    static const int pos[16] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
    UCHAR b[16];
    for (int i = 0; i < 16; ++i) {
        int hi = HexDigit(text[pos[i]]);
        int lo = HexDigit(text[pos[i] + 1]);
        if (hi < 0 || lo < 0) return false;
        b[i] = UCHAR(hi * 16 + lo);
    }
    GUID g;
    g.Data1 = (ULONG(b[0]) << 24) | (ULONG(b[1]) << 16) | (ULONG(b[2]) << 8) | ULONG(b[3]);
    g.Data2 = USHORT((b[4] << 8) | b[5]);
    g.Data3 = USHORT((b[6] << 8) | b[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
    *out = g;
    return true;
}

template <typename Ch>
inline bool Parse(const Ch* text, GUID* out)
{
    if (text == nullptr) return false;
    size_t n = 0;
    while (n <= size_t(kTextLength) && text[n] != 0) ++n;
    return Parse(text, n, out);
}

// Writes the upper-case braced form and a terminator: 39 characters.
template <typename Ch>
inline void Format(REFGUID g, Ch out[kTextLength + 1])
{
    static const char hex[] = "0123456789ABCDEF";
    UCHAR b[16] = {UCHAR(g.Data1 >> 24), UCHAR(g.Data1 >> 16), UCHAR(g.Data1 >> 8), UCHAR(g.Data1),
                   UCHAR(g.Data2 >> 8),  UCHAR(g.Data2),       UCHAR(g.Data3 >> 8), UCHAR(g.Data3)};
    for (int i = 0; i < 8; ++i) b[8 + i] = g.Data4[i];
    int o = 0;
    out[o++] = '{';
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
        out[o++] = Ch(hex[b[i] >> 4]);
        out[o++] = Ch(hex[b[i] & 15]);
    }
    out[o++] = '}';
    out[o] = 0;
}

}  // namespace tvguid
