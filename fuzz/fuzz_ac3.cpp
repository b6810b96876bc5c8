// AC-3 frames through the decoder's frame-decoding entry: the input is cut
// into frames at every sync word (a frame runs to the next one), each
// decoded into a buffer as large as any output format needs, as it is and,
// where it holds a whole syncframe, again with its CRCs repaired, so that
// mutations reach the audio blocks past the CRC check.
#include <cstring>
#include <vector>

#include "ac3crc.h"
#include "ac3dec.h"
#include "fuzzharness.h"

void TvFuzzOne(const unsigned char* data, size_t size)
{
    IAC3Dec* dec = nullptr;
    if (FAILED(IAC3Dec::CreateObj(&dec)) || dec == nullptr) return;
    AC3_USER_T user;
    std::memset(&user, 0, sizeof(user));
    dec->init_ac3(&user);
    std::vector<unsigned char> out(a52::kFrameSamples * 8 * 4 + 64);
    size_t start = 0;
    while (start < size) {
        size_t next = start + 2;
        while (next + 1 < size &&
               !((data[next] == 0x0B && data[next + 1] == 0x77) || (data[next] == 0x77 && data[next + 1] == 0x0B)))
            ++next;
        if (next + 1 >= size) next = size;
        std::vector<unsigned char> frame(data + start, data + next);
        dec->ac3_decode(frame.data(), ULONG(frame.size()), out.data());
        std::vector<unsigned char> repaired = frame;
        if (tvfuzz::RepairAc3Crcs(repaired.data(), repaired.size()) && repaired != frame)
            dec->ac3_decode(repaired.data(), ULONG(repaired.size()), out.data());
        start = next;
    }
    IAC3Dec::DestroyObj(dec);
}
