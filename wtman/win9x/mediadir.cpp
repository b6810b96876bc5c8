/*
 * Builds a terminated media path from the Windows directory, or leaves an empty string.
 */
#include "mediadir.h"

#include <cstring>

bool WtmsMediaDirectory(const char* windir, char* out, ULONG room)
{
    static const char kMedia[] = "\\MEDIA\\";
    if (out == nullptr || room == 0) return false;
    out[0] = 0;
    const size_t length = windir != nullptr ? std::strlen(windir) : 0;
    // sizeof(kMedia) counts the terminator, so a result of exactly room bytes fits.
    if (windir == nullptr || length + sizeof(kMedia) > room) return false;
    std::memcpy(out, windir, length);
    std::memcpy(out + length, kMedia, sizeof(kMedia));
    return true;
}
