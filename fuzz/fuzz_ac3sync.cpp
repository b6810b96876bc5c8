// The AC-3 clients' frame and IEC 61937 burst recognition over plain bytes
// (`tvac3/tvac3core/ac3sync.*`): every call on an exactly sized copy of the
// input, at every offset, so that a read past the count it is given shows;
// what it finds lies inside the input and within the A/52 frame sizes.
#include <cstdlib>
#include <vector>

#include "ac3sync.h"
#include "fuzzharness.h"

void TvFuzzOne(const unsigned char* data, size_t size)
{
    const std::vector<BYTE> bytes(data, data + size);
    const BYTE* p = bytes.data();
    const ULONG count = ULONG(size);
    for (ULONG start = 0; start < count;) {
        ULONG at = start, frameBytes = 0;
        if (!ac3sync::FindRawFrame(p, count, &at, &frameBytes)) break;
        if (at + 1 < start || at >= count || frameBytes < 128 || frameBytes > 3840) std::abort();
        start = at + 2;
    }
    for (ULONG i = 0; i < count; ++i) {
        const ULONG left = count - i;
        ULONG frameBytes = 0;
        if (left >= ac3sync::kBurstHeaderBytes) {
            if (ac3sync::BurstHeader(p + i, &frameBytes) && (frameBytes == 0 || frameBytes > 3840)) std::abort();
        } else {
            (void)ac3sync::PreambleBegins(p + i, left);
        }
        const ULONG rate = ac3sync::SampleRate(p + i, left);
        if (rate != 0 && rate != 48000 && rate != 44100 && rate != 32000 && rate != 24000 && rate != 22050 &&
            rate != 16000 && rate != 12000 && rate != 11025 && rate != 8000)
            std::abort();
        if (ac3sync::Acmod(p + i, left) > 7) std::abort();
    }
}
