// AC-3 files through `tvsim decode-ac3`'s framing (sync search, frame sizes,
// the layout the first frame fixes) and the decoder: the counts it reports
// add up to the file, and the WAV it writes holds one block of PCM per
// frame decoded.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "ac3play.h"
#include "fuzzharness.h"

void TvFuzzOne(const unsigned char* data, size_t size)
{
    const std::string& in = TvFuzzWriteInput("decodeac3", data, size);
    const std::string& out = TvFuzzOutputPath("decodeac3");
    tvpeers::Ac3PlayResult r;
    std::string error;
    if (!tvpeers::DecodeAc3File(in, out, &r, &error)) {
        if (error.empty()) std::abort();  // a refusal says why
        return;
    }
    if (r.frames != r.clean + r.partlyMuted + r.inError || r.skippedBytes > size || r.skipped > r.skippedBytes ||
        (r.channels != 2 && r.channels != 6) ||
        (r.sampleRate != 48000 && r.sampleRate != 44100 && r.sampleRate != 32000))
        std::abort();
    struct stat st;
    if (::stat(out.c_str(), &st) != 0 || ULONGLONG(st.st_size) != 68 + ULONGLONG(r.frames) * 1536 * r.channels * 2)
        std::abort();
}
