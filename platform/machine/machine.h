// The simulated machine: brings up the stand-in platform from a machine
// description under machines/<name>/ and reports what it booted.
#pragma once

#include <ostream>
#include <string>

namespace tvsim {

class Machine {
public:
    explicit Machine(std::string descriptionDir);

    // Brings the machine up. Returns false and fills *error when it cannot.
    bool Boot(std::string* error);

    // A short account of the booted machine.
    void Describe(std::ostream& out) const;

    const std::string& Name() const { return name_; }

private:
    std::string dir_;
    std::string name_;
    bool booted_ = false;
};

} // namespace tvsim
