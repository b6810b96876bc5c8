/*
 * Finds why an input path cannot be read or an output path cannot be written, an empty string
 * meaning no objection, and prints the first reason found to standard error.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <utility>

namespace tvsim {

std::string Unreadable(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat st;
    std::string why;
    if (::fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        why = "is a folder, not a file";
    else if (!S_ISREG(st.st_mode))
        why = "is not a regular file";
    ::close(fd);
    return why;
}

std::string Unwritable(const std::string& in, const std::string& out)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory(out, ec)) return "is a folder, not a file to write";
    // Compares the files, not their names, so a link to the input is refused too; an output not
    // there yet gives false with ec set, and passes.
    if (fs::equivalent(out, in, ec)) return "is the input file; give another name for the output";
    return "";
}

bool UsableFiles(const std::string& in, const std::string& out)
{
    // Both checks run before the loop looks at either result; when both paths are bad, only the
    // input's reason is printed.
    for (const auto& [file, why] : {std::pair{&in, Unreadable(in)}, std::pair{&out, Unwritable(in, out)}}) {
        if (!why.empty()) {
            std::cerr << "tvsim: " << *file << ": " << why << "\n";
            return false;
        }
    }
    return true;
}

}  // namespace tvsim
