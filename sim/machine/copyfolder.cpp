// The machine's disks copied file by file; see copyfolder.h.
#include "copyfolder.h"
#include "shown.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tvsim {

namespace fs = std::filesystem;

namespace {

std::string IsNot(const fs::path& path, mode_t mode)
{
    return Shown(path.string()) + " is " + KindOf(mode) +
           ", not a regular file (the machine reads only regular files "
           "on its disk)";
}

// Copies `from` to `to` whole or not at all: into a file beside `to`, then
// renamed over it; a copy that fails is removed. `told` is told of the
// file beside `to`.
std::string CopyWhole(const fs::path& from, const fs::path& to, const PathTold& told)
{
    // Lies in the same folder as `to`, so the rename stays within one filesystem and replaces the
    // name in one step.
    const fs::path part = to.string() + ".tvsim-part";
    if (told) told(part, PathStep::Making);
    std::string why = CopyFile(from, part);
    std::error_code ec;
    if (why.empty() && told) told(part, PathStep::Made);
    if (why.empty()) fs::rename(part, to, ec);
    // `ec` is set here only if the rename ran and failed; a failed copy has left its reason in
    // `why` already.
    if (ec) why = ec.message();
    // `why` holds the reason by now, so the removal may overwrite `ec`.
    if (!why.empty()) fs::remove(part, ec);
    if (told) told(part, PathStep::Gone);
    return why;
}

}  // namespace

std::string KindOf(mode_t mode)
{
    return S_ISFIFO(mode)   ? "a FIFO"
           : S_ISSOCK(mode) ? "a socket"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISLNK(mode)  ? "a symbolic link"
           : S_ISDIR(mode)  ? "a folder"
                            : "a file of another kind";
}

std::string CopyFile(const fs::path& from, const fs::path& to)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. The type is then
    // checked on the descriptor, so the file checked is the file read.
    const int fd = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        // Saved first, since close may change errno.
        const int error = errno;
        if (fd >= 0) ::close(fd);
        return Shown(from.string()) + ": " + std::strerror(error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return IsNot(from, st.st_mode);
    }
    // From here the stream owns the descriptor, and fclose(in) closes both; only when fdopen fails
    // must it be closed by hand.
    std::FILE* in = ::fdopen(fd, "rb");
    if (in == nullptr) {
        const int error = errno;
        ::close(fd);
        return std::strerror(error);
    }
    // Zero means success in `failure`, so an error that left errno at 0 is reported as EIO.
    const auto reason = [] { return errno != 0 ? errno : EIO; };
    errno = 0;
    std::FILE* out = std::fopen(to.c_str(), "wb");
    int failure = out == nullptr ? reason() : 0;
    char buffer[65536];
    for (size_t n; failure == 0 && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        if (std::fwrite(buffer, 1, n, out) != n) failure = reason();
    if (failure == 0 && std::ferror(in)) failure = reason();
    // fclose writes out what is still buffered, so a full disk may show only here. An earlier
    // failure keeps its own reason.
    if (out != nullptr && std::fclose(out) != 0 && failure == 0) failure = reason();
    std::fclose(in);
    return failure != 0 ? std::strerror(failure) : "";
}

std::string CopyFolder(const fs::path& from, const fs::path& to, CopyWhat what, const std::vector<fs::path>& leave,
                       const PathTold& told)
{
    // `ec` carries the errors that end the copy; `none` takes those of the mere queries, which do
    // not.
    std::error_code ec, none;
    fs::create_directories(to, ec);
    if (ec) return ec.message();  // a read-only state: "Read-only file system"
    // The iterator's increment clears an error left in ec: each step's own
    // failure ends the loop at once.
    for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        // Worked out from the path text alone: with `from` /a and `to` /t, the entry /a/b/c goes
        // to /t/b/c.
        const fs::path copy = to / it->path().lexically_relative(from);
        std::string why;
        if (it->is_directory(none))
            fs::create_directories(copy, ec);
        else if (what == CopyWhat::Every)
            why = CopyFile(it->path(), copy);
        else if (!fs::exists(fs::symlink_status(copy, none)) &&
                 std::find(leave.begin(), leave.end(), copy) == leave.end())
            why = CopyWhole(it->path(), copy, told);
        if (ec) return ec.message();
        if (!why.empty()) return why;
    }
    // The loop also ends when the iterator cannot be opened or advanced, and that reason is
    // returned here.
    return ec ? ec.message() : "";
}

std::string Irregular(const fs::path& folder)
{
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st;
        // An entry stat cannot reach, such as a dangling link, is passed over.
        if (::stat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            return IsNot(it->path(), st.st_mode);
    }
    return "";
}

}  // namespace tvsim
