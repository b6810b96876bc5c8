// tvsim decode-ac3: the AC-3 decoder run over a file.
#include "ac3play.h"
#include "ac3session.h"
#include "harness.h"
#include "verb.h"

#include <filesystem>
#include <iostream>
#include <string>

namespace {

// The decoder writes to the session's temporary path, and the result is judged from the counts and
// flags in r. Only a decode that passes each check reaches session.Put, so a failure on the way
// returns before OUT is put in place.
int DecodeAc3(const tvsim::Verb& verb, const tvsim::Args& args)
{
    if (args.operands.size() != 2) return tvsim::UsageError(verb);
    const std::string& in = args.operands[0];
    const std::string& out = args.operands[1];
    tvsim::Ac3Session session(in, out);
    // Open gives the exit code itself: 0 goes on, and any other value is returned as it stands.
    if (int rc = session.Open()) return rc;
    std::string why;
    tvpeers::Ac3PlayResult r;
    std::error_code ec;
    // The error_code form of file_size does not throw if IN cannot be sized at this moment. The
    // size is only the total for the progress display; the bound on the read is kLargestAc3,
    // passed to the decoder below.
    tvsim::Progress progress("decoding " + tvsim::Shown(in), std::filesystem::file_size(in, ec), "bytes");
    // Never read past the bound IN was checked against: it may grow meanwhile.
    if (!tvpeers::DecodeAc3File(
            in, session.Temp(), &r, &why, [&progress](size_t done, size_t) { progress(done); }, tvsim::kLargestAc3))
        return session.DecoderFailed(why);
    // Printed before the result is judged, so a stream refused below still shows its counts. A
    // decode that itself failed has returned by now without them.
    std::cerr << "tvsim: " << r.clean << " frames decoded, " << r.skipped << " skipped (" << r.skippedBytes
              << " bytes), " << r.inError << " in error, " << r.partlyMuted << " partly muted\n";
    // An empty reason means the result can be used; why is reused here, as the decode's own
    // failure has already returned.
    why = tvpeers::Unplayable(r);
    if (!why.empty()) return tvsim::Fail(in, why);
    // Judged as it was decoded: OUT is not read back (its PCM may run to 4 GiB).
    if (!r.sounds) return tvsim::Fail(in, "decodes to silence only");
    // This must stay after the checks above and before the line on standard output, which then
    // reports only a file that is in place.
    if (!session.Put("")) return 1;
    std::cout << "wrote " << r.frames << " AC-3 frames as PCM to " << tvsim::Shown(out) << " (" << r.channels
              << " channels, " << r.sampleRate << " Hz)\n";
    return 0;
}

}  // namespace

namespace tvsim {
extern const Verb kDecodeAc3;  // listed in main.cpp
const Verb kDecodeAc3 = {
    "decode-ac3",
    "IN.ac3 OUT.wav",
    "decodes an AC-3 file to a 16-bit WAV file; exits 1 when no frame decodes cleanly",
    "Decodes an AC-3 file to a 16-bit WAV file; on standard error it reports how\n"
    "many frames were decoded, skipped (damaged bytes passed over while looking\n"
    "for sync), in error (nothing decoded) or partly muted (blocks muted or\n"
    "repeated after an error). Shows the bytes decoded on standard error.\n"
    "OUT.wav is written beside itself and renamed into\n"
    "place only when at least one frame decoded cleanly and the PCM is not all\n"
    "silence; otherwise it exits 1 with one line naming the file. IN is read\n"
    "whole, at most 128 MB of it (a file that grows past that as it is read is\n"
    "refused). A stream whose frames would decode to more PCM than a WAV file\n"
    "holds (4 GB) is refused before the decode. A stream whose rate changes\n"
    "(frames of 48, 44.1 and 32 kHz) is refused at the first frame that decodes\n"
    "at another rate than the frames before it, which the line names: a WAV\n"
    "file holds one rate (play-ac3 and spdif-in play such a stream, each frame\n"
    "at its rate).\n"
    "\n"
    "It runs the AC-3 decoder library in this program (user mode), not the\n"
    "driver's path through the machine. The decoder's default surround delay is\n"
    "on: the surround pair (Ls, Rs) of a 5.1 stream comes out 5 ms (240 frames\n"
    "at 48 kHz) after the front channels.\n",
    DecodeAc3,
};
}  // namespace tvsim
