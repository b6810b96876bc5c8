// What the three AC-3 verbs share: their opening (IN and OUT checked
// before any work, the decoder's failure as one line naming the file) and,
// for `tvsim play-ac3` and `tvsim spdif-in`, the six-channel default
// machine booted on the virtual clock with the audio driver (which loads
// the software AC-3 decoder), moved on one card period at a time, and the
// card's sink checked and renamed over OUT once the machine has shut down.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "harness.h"

namespace tvsim {

class Machine;

class Ac3Session {
public:
    Ac3Session(const std::string& in, const std::string& out) : m_in(in), m_out(out) {}
    ~Ac3Session();
    Ac3Session(const Ac3Session&) = delete;
    Ac3Session& operator=(const Ac3Session&) = delete;

    // IN (not empty, at most kLargestAc3 bytes) and OUT checked before any
    // work, OUT opened beside itself: 0, else 1 with one line naming the
    // file.
    int Open();
    // The file beside OUT, which a decoder may write.
    const std::string& Temp() const { return m_output.Temp(); }
    // The decoder's failure ("FILE: what is wrong", FILE being IN or the
    // file beside OUT, which is OUT to the user) as one line naming the file
    // as every failure names one (a write that failed by the system's
    // reason alone, as every verb names one); 1.
    int DecoderFailed(const std::string& why) const;
    // Boots the machine; false with a message on standard error.
    bool Start();
    // One 10 ms card period of the virtual clock, with the work it queued;
    // context, when given, is a std::function<void()> called after it.
    static bool Pump(void* context = nullptr);
    // Shuts the machine down and puts what the card played in OUT when it
    // is not silent; false with one line naming IN or OUT (the card's output
    // that could not be written first).
    bool Finish();
    // Puts `from` (when not empty, else the file beside OUT as written) in
    // OUT; false with one line naming OUT.
    bool Put(const std::filesystem::path& from);

private:
    const std::string m_in, m_out;
    OutputFile m_output;
    Scratch m_scratch;
    Machine* m_machine = nullptr;
};

}  // namespace tvsim
