// What `tvsim play-ac3` and `tvsim spdif-in` share: the six-channel default
// machine booted on the virtual clock with the audio driver (which loads
// the software AC-3 decoder), moved on one card period at a time, and the
// card's sink checked and renamed over OUT once the machine has shut down.
#pragma once

#include <functional>
#include <string>

#include "harness.h"

namespace tvsim {

class Machine;

class Ac3Session {
public:
    Ac3Session() = default;
    ~Ac3Session();
    Ac3Session(const Ac3Session&) = delete;
    Ac3Session& operator=(const Ac3Session&) = delete;

    // Boots the machine; false with a message on standard error.
    bool Start();
    // One 10 ms card period of the virtual clock, with the work it queued;
    // context, when given, is a std::function<void()> called after it.
    static bool Pump(void* context = nullptr);
    // Shuts the machine down and puts what the card played in OUT when it
    // is not silent; false with one line naming IN or OUT.
    bool Finish(const std::string& in, const std::string& out, OutputFile* output);

private:
    Scratch m_scratch;
    Machine* m_machine = nullptr;
};

}  // namespace tvsim
