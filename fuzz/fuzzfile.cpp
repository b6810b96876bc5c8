// The input as a file, for harnesses of readers that take a path.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzzharness.h"

namespace {

std::string Temporary(const std::string& tag)
{
    const char* dir = std::getenv("TMPDIR");
    std::string p = std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/fuzz-" + tag + "-XXXXXX";
    // mkstemp overwrites the six X's in place, so p then holds the real name of a file that
    // already exists.
    const int fd = ::mkstemp(&p[0]);
    if (fd < 0) std::abort();
    ::close(fd);
    return p;
}

std::string& InputPath()
{
    static std::string path;
    return path;
}

std::string& OutputPath()
{
    static std::string path;
    return path;
}

void RemoveFiles()
{
    for (const std::string* p : {&InputPath(), &OutputPath()})
        if (!p->empty()) ::unlink(p->c_str());
}

void Make(std::string* path, const std::string& tag)
{
    // Later calls keep the first path, so a different tag then has no effect.
    if (!path->empty()) return;
    // Both paths are empty only before the first file, so this registers once. The test also
    // constructs both strings before atexit, so they are destroyed only after RemoveFiles has run.
    if (InputPath().empty() && OutputPath().empty()) std::atexit(RemoveFiles);
    *path = Temporary(tag);
}

}  // namespace

const std::string& TvFuzzWriteInput(const char* tag, const unsigned char* data, size_t size)
{
    Make(&InputPath(), tag);
    // Truncates, so a shorter input keeps no tail of the previous one.
    FILE* f = std::fopen(InputPath().c_str(), "wb");
    // Buffered bytes may fail to reach the disk until fclose, so its result counts too.
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();
    return InputPath();
}

const std::string& TvFuzzOutputPath(const char* tag)
{
    Make(&OutputPath(), std::string(tag) + "-out");
    return OutputPath();
}
