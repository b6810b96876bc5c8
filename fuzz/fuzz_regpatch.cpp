// The registry patch journal: the input as the journal file, replayed into
// a small registry on the kernel stand-in.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "fuzzharness.h"
#include "ntkern.h"
#include "regpatch.h"

namespace {

const WCHAR kJournal[] = u"\\SystemRoot\\system32\\fuzz.jnl";

std::string Disk()
{
    static std::string disk;
    if (disk.empty()) {
        char pattern[] = "/tmp/tvfuzz-regpatchXXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        disk = pattern;
        mkdir((disk + "/WINNT").c_str(), 0700);
        mkdir((disk + "/WINNT/system32").c_str(), 0700);
        TvFileSetDiskRoot(disk.c_str());
    }
    return disk;
}

}  // namespace

void TvFuzzOne(const unsigned char* data, size_t size)
{
    static const std::string disk = Disk();
    // The registry is loaded once: replays add to it, as they would on a
    // machine that boots again and again.
    static bool loaded = [] {
        TvRegReset();
        static const char kRegistry[] =
            "[\\Registry\\Machine\\Software\\Tavrel Tech]\n"
            "[\\Registry\\Machine\\Software\\Tavrel Tech\\Patched]\n";
        std::string error;
        return TvRegLoadText(kRegistry, sizeof(kRegistry) - 1, &error) == STATUS_SUCCESS;
    }();
    if (!loaded) std::abort();
    {
        std::ofstream out(disk + "/WINNT/system32/fuzz.jnl", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    RegPatchReplay(kJournal);
}
