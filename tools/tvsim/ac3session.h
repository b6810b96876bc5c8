// What `tvsim play-ac3` and `tvsim spdif-in` share: the six-channel default
// machine booted on the virtual clock with the audio driver (which loads
// the software AC-3 decoder), moved on one card period at a time, and the
// card's sink copied out once the machine has shut down.
#pragma once

#include <filesystem>
#include <string>

namespace tvsim {

class Machine;

class Ac3Session {
public:
    Ac3Session();
    ~Ac3Session();
    Ac3Session(const Ac3Session&) = delete;
    Ac3Session& operator=(const Ac3Session&) = delete;

    // Boots the machine; false with a message on standard error.
    bool Start();
    // One 10 ms card period of the virtual clock, with the work it queued.
    static bool Pump(void* = nullptr);
    // Shuts the machine down and copies what the card played to out;
    // false with a message.
    bool Finish(const std::string& out);

private:
    std::filesystem::path m_scratch;
    Machine* m_machine = nullptr;
};

}  // namespace tvsim
