// The readers of a Windows 9x machine description: the registry text of its
// *.reg files (REGEDIT4), and its environment.txt and devnodes.txt, read by
// a boot of a folder holding the input as that file (no VxD listed, so
// nothing is loaded). Byte 0 of the input picks the reader (its value
// modulo 3: registry, environment, devnodes); the rest is the file. A
// refusal says why.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "fuzzharness.h"
#include "vmmmachine.h"
#include "vmmreg.h"

namespace {

// Made at the first call, removed at exit (the string outlives the removal).
const std::string& MachineDir()
{
    static const std::string* dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        auto* d = new std::string(std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/fuzz-machine9x-XXXXXX");
        if (::mkdtemp(&(*d)[0]) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(MachineDir(), ec);
        });
        return d;
    }();
    return *dir;
}

}  // namespace

void TvFuzzOne(const unsigned char* data, size_t size)
{
    if (size == 0) return;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string why;
    const unsigned reader = data[0] % 3;
    if (reader == 0) {
        Tv9xResetRegistry();
        if (!tv9x::LoadRegistryText(text, &why) && why.empty()) std::abort();
        return;
    }
    const std::string dir = MachineDir();
    for (const char* name : {"environment.txt", "devnodes.txt"}) std::remove((dir + "/" + name).c_str());
    FILE* f = std::fopen((dir + (reader == 1 ? "/environment.txt" : "/devnodes.txt")).c_str(), "wb");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) std::abort();
    std::ostringstream account, down;
    if (!tv9x::BootMachine(dir, dir, account, &why) && why.empty()) std::abort();
    tv9x::ShutdownMachine(down);
}
