// Bank files through `tvsim bank info`'s whole read: the bank manager's data
// parser, the SF2 tables walked as the load walks them, the load into a MIDI
// space and the sample data read. The input is written to a file first, as
// the reader takes a path.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bankinfo.h"
#include "fuzzharness.h"

namespace {

const std::string& InputPath()
{
    static std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string p = std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/fuzz-bankinfo-XXXXXX";
        const int fd = ::mkstemp(&p[0]);
        if (fd < 0) std::abort();
        ::close(fd);
        std::atexit([] { ::unlink(InputPath().c_str()); });
        return p;
    }();
    return path;
}

}  // namespace

void TvFuzzOne(const unsigned char* data, size_t size)
{
    FILE* f = std::fopen(InputPath().c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();
    tvpeers::BankFileInfo info;
    std::string error;
    if (!tvpeers::ReadBankFile(InputPath(), &info, &error) && error.empty()) std::abort();  // a refusal says why
}
