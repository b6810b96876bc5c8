/*
 * Recognises file URLs and rewrites them as system paths; the delimiter decides how many leading
 * slashes survive.
 */
#include "tvurl.h"

bool TvURL::IsURLPath(const TVCHAR* text)
{
    if (text == nullptr) return false;
    static const char scheme[] = "FILE:///";
    for (int i = 0; i < 8; ++i) {
        const TVCHAR c = i < 4 ? tvtext::Upper(text[i]) : text[i];
        // A short text stops here: its terminator never matches the scheme, so nothing beyond it
        // is read.
        if (c != TVCHAR(scheme[i])) return false;
        if (c == 0) return false;
    }
    return true;
}

bool TvURL::URLPathToSystemPath(const TVCHAR* url, TVCHAR* output, ULONG length, TVCHAR delimiter)
{
    if (url == nullptr || output == nullptr || length < 10 || !IsURLPath(url)) return false;
    ULONG in = 0;
    ULONG out = 0;
    if (delimiter == '\\' && url[8] != 0 && url[9] == '|') {
        // "file:///C|/x": the drive letter and a colon.
        output[out++] = url[8];
        output[out++] = ':';
        in = 10;
    } else if (delimiter == '\\') {
        in = 6;
    } else if (delimiter == ':') {
        in = 8;
    } else {
        in = 7;
    }
    while (url[in] != 0 && out < length - 1) {
        output[out++] = url[in] == '/' ? delimiter : url[in];
        ++in;
    }
    output[out] = 0;
    return true;
}
