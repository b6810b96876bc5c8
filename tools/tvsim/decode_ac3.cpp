// tvsim decode-ac3: the AC-3 decoder run over a file.
#include "ac3play.h"
#include "files.h"
#include "verb.h"

#include <iostream>
#include <string>

namespace {

int DecodeAc3(const tvsim::Verb& verb, const std::vector<std::string>& args)
{
    if (args.size() != 2) return tvsim::UsageError(verb);
    const char* in = args[0].c_str();
    const char* out = args[1].c_str();
    if (!tvsim::UsableFiles(in, out)) return 1;
    tvpeers::Ac3PlayResult r;
    std::string error;
    if (!tvpeers::DecodeAc3File(in, out, &r, &error)) {
        std::cerr << "tvsim: " << error << "\n";
        return 1;
    }
    std::cout << "wrote " << r.frames << " AC-3 frames as PCM to " << out << " (" << r.channels << " channels, "
              << r.sampleRate << " Hz)\n";
    std::cerr << "tvsim: " << r.clean << " frames decoded, " << r.skipped << " skipped (" << r.skippedBytes
              << " bytes), " << r.inError << " in error, " << r.partlyMuted << " partly muted\n";
    if (r.clean + r.partlyMuted == 0) {
        std::cerr << "tvsim: no frame of " << in << " decodes\n";
        return 1;
    }
    return 0;
}

}  // namespace

namespace tvsim {
extern const Verb kDecodeAc3;  // listed in main.cpp
const Verb kDecodeAc3 = {
    "decode-ac3",
    "IN.ac3 OUT.wav",
    "decodes an AC-3 file to a 16-bit WAV file; exits 1 when no frame decodes",
    "Decodes an AC-3 file to a 16-bit WAV file; on standard error it reports how\n"
    "many frames were decoded, skipped (damaged bytes passed over while looking\n"
    "for sync), in error (nothing decoded) or partly muted (blocks muted or\n"
    "repeated after an error); exits 1 when no frame decodes.\n"
    "\n"
    "It runs the AC-3 decoder library in this program (user mode), not the\n"
    "driver's path through the machine. The decoder's default surround delay is\n"
    "on: the surround pair (Ls, Rs) of a 5.1 stream comes out 5 ms (240 frames\n"
    "at 48 kHz) after the front channels.\n",
    DecodeAc3,
};
}  // namespace tvsim
