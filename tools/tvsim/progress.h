// Progress of long work on standard error.
#pragma once

#include <cstdint>
#include <string>

namespace tvsim {

// Work done against the whole on standard error: on a terminal one line
// rewritten in place, otherwise a plain line at every tenth. The line reads
// "WHAT: DONE of TOTAL UNIT (P%)"; "tvsim: WHAT" also begins the kernel's
// message should the machine stop making progress.
class Progress {
public:
    Progress(std::string what, uint64_t total, std::string unit);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void operator()(uint64_t done);

private:
    const std::string m_what, m_unit;
    const uint64_t m_total;
    const bool m_terminal;
    uint64_t m_tenths = 0;
    bool m_shown = false;
};

}  // namespace tvsim
