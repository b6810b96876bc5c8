// The run's scratch folder.
#include "scratch.h"

#include "gates.h"
#include "messages.h"
#include "runrecord.h"
#include "supervision.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>

namespace fs = std::filesystem;

namespace tvsim {

Scratch::~Scratch()
{
    if (m_path.empty()) return;
    // Left to the remover, which removes it once this process has ended:
    // no thread of the machine can write there any more by then.
    if (HoldsAt("end")) {
        Uninterrupted one;
        HoldWhole("end");
    }
}

bool Scratch::Make(const std::string& tag)
{
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) {
        const char* given = std::getenv("TMPDIR");
        std::cerr << "tvsim: TMPDIR " << Shown(given != nullptr ? given : "") << ": " << ec.message()
                  << "; a scratch folder cannot be made there (give a folder, or unset TMPDIR for /tmp)\n";
        return false;
    }
    // A name of its own, made fresh: a folder, file or link of any name that
    // was there before is never taken for it. Registered before it is
    // made, under one hold: no end of the run leaves it unregistered.
    std::string name;
    int error = 0;
    {
        Uninterrupted one;
        name = MakeFreshLocked(temp, "tvsim-" + tag + "-", [&temp](const std::string& leaf) {
            return ::mkdir((temp / leaf).c_str(), 0700) == 0 ? 0 : errno;
        });
        error = errno;
    }
    if (name.empty()) {
        std::cerr << "tvsim: cannot make a scratch folder in " << Shown(temp.string()) << ": " << std::strerror(error)
                  << "\n";
        return false;
    }
    m_path = temp / name;
    ::setenv("TVSIM_OUTPUT", m_path.c_str(), 1);
    return true;
}

}  // namespace tvsim
