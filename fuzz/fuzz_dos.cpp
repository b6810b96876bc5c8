// Scripts through `tvsim dos`'s interpreter of DOS programs: each input runs
// as a DOS program in a new DOS session of the Windows 9x machine (booted
// once, with the legacy card's emulation and the audio driver's
// legacy-audio device), its port I/O, guest memory, DMA programming and
// waits reaching the emulation. A refused line says which and why; an
// in, inw, out or outw line that ran made exactly one access of its width,
// to a port of the I/O space with a value that fits.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "buildpaths.h"
#include "dospeers.h"
#include "fuzzharness.h"
#include "vmmport.h"

namespace {

std::string& OutDir()
{
    static std::string dir;
    return dir;
}

void Shutdown()
{
    std::ostringstream account;
    tvdos::ShutdownDosMachine(account, nullptr);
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
    if (!tvdos::BootDosMachine(std::string(tvsim::kMachinesDir) + "/win9x", tvsim::kImagesDir, dir, account, &error)) {
        std::fprintf(stderr, "the Windows 9x machine does not boot: %s\n%s", error.c_str(), account.str().c_str());
        std::abort();
    }
    std::atexit(Shutdown);
}

// The instruction of a script line: its first word, comments aside.
std::string Instruction(const std::string& line)
{
    std::istringstream in(line);
    std::string word;
    return in >> word && word[0] != '#' ? word : std::string();
}

}  // namespace

void TvFuzzOne(const unsigned char* data, size_t size)
{
    static const bool booted = (Boot(), true);
    (void)booted;
    const std::string text(reinterpret_cast<const char*>(data), size);
    tvdos::DosSession session;
    std::vector<tvdos::PortAccess> accesses;
    session.WatchPorts([&accesses](const tvdos::PortAccess& a) { accesses.push_back(a); });
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::string error;
    int line = 0;
    const auto ran = [&](int number) {
        const std::string op = Instruction(lines.at(size_t(number - 1)));
        const bool word = op == "inw" || op == "outw";
        if (op == "in" || op == "inw" || op == "out" || op == "outw") {
            const DWORD type = (op[0] == 'o' ? BYTE_OUTPUT : BYTE_INPUT) | (word ? WORD_INPUT : 0);
            if (accesses.size() != 1 || accesses[0].Type != type || accesses[0].Port > 0xFFFF ||
                accesses[0].Value > (word ? 0xFFFFu : 0xFFu))
                std::abort();
        }
        accesses.clear();
    };
    if (!session.RunScript(text, &error, &line, ran)) {
        // A refusal names its line: "line N: why".
        if (line < 1 ||
            error.compare(0, 5 + std::to_string(line).size() + 2, "line " + std::to_string(line) + ": ") != 0)
            std::abort();
    }
    if (session.Running()) std::abort();  // the program ends either way
}
