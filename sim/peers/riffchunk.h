// RIFF chunks as the peers' readers of RIFF files (play's WAV reader, the
// bank lister) name them in a one-line message.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>

namespace tvpeers {

// A chunk id in single quotes, a byte that is not printable as \xNN.
inline std::string ChunkId(const unsigned char* id)
{
    std::string text = "'";
    for (int i = 0; i < 4; ++i) {
        if (id[i] >= 0x20 && id[i] < 0x7F && id[i] != '\'') {
            text += char(id[i]);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", id[i]);
            text += hex;
        }
    }
    return text + "'";
}

// Whether a chunk id is four printable characters, as every id is.
inline bool Printable(const unsigned char* id)
{
    return std::all_of(id, id + 4, [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
}

// A writer that left out the pad byte after an odd-sized chunk: the header
// read where the pad byte should have been taken is a byte late (an id of
// other than printable characters, or a size past its room), and the next
// chunk, `early`, begins at byte `at` - 1. `odd` names the odd chunk and
// its size.
inline std::string NoPadAfter(const std::string& odd, const unsigned char* early, unsigned long long at)
{
    return odd + ": an odd size, with no pad byte after it: the next chunk, " + ChunkId(early) + ", begins at byte " +
           std::to_string(at - 1) + ", not " + std::to_string(at);
}

}  // namespace tvpeers
