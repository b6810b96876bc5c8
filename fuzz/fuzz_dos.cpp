// Scripts through `tvsim dos`'s interpreter of DOS programs: each input runs
// as a DOS program in a new DOS session of the Windows 9x machine (booted
// once, with the legacy card's emulation and the audio driver's
// legacy-audio device), its port I/O, guest memory, DMA programming and
// waits reaching the emulation. A refused line says which and why.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dospeers.h"
#include "fuzzharness.h"

namespace {

std::string& OutDir()
{
    static std::string dir;
    return dir;
}

void Shutdown()
{
    std::ostringstream account;
    std::vector<std::string> files;
    tvdos::ShutdownDosMachine(account, &files);
    std::error_code ec;
    std::filesystem::remove_all(OutDir(), ec);
}

void Boot()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/fuzz-dos-XXXXXX";
    if (::mkdtemp(&dir[0]) == nullptr) std::abort();
    OutDir() = dir;
    std::ostringstream account;
    std::string error;
    if (!tvdos::BootDosMachine(std::string(TV_MACHINES_DIR) + "/win9x", TV_VXD_DIR, dir, account, &error)) {
        std::fprintf(stderr, "the Windows 9x machine does not boot: %s\n%s", error.c_str(), account.str().c_str());
        std::abort();
    }
    std::atexit(Shutdown);
}

}  // namespace

void TvFuzzOne(const unsigned char* data, size_t size)
{
    static const bool booted = (Boot(), true);
    (void)booted;
    const std::string text(reinterpret_cast<const char*>(data), size);
    tvdos::DosSession session;
    std::string error;
    int line = 0;
    if (!session.RunScript(text, &error, &line)) {
        // A refusal names its line: "line N: why".
        if (line < 1 ||
            error.compare(0, 5 + std::to_string(line).size() + 2, "line " + std::to_string(line) + ": ") != 0)
            std::abort();
    }
    if (session.Running()) std::abort();  // the program ends either way
}
