// A file or a folder copied file by file, for the machine's disks, and the
// check that a disk holds only what the machine may read.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tvsim {

// What a file is that is neither a regular file nor, where the caller takes
// none, a folder: "a FIFO", "a socket", "a symbolic link", ...
std::string KindOf(mode_t mode);

// Copies the regular file `from` to `to` (made, or cut and written again):
// "" when whole, else why, with the system's reason (a full disk: "No
// space left on device"). `from` is opened without blocking and checked to
// be a regular file before it is read.
std::string CopyFile(const std::filesystem::path& from, const std::filesystem::path& to);

// What CopyFolder copies: every file, each straight to its place (the
// caller removes what a failed copy made), or only the files missing at
// `to`, each copied beside its place and renamed into it, so that none is
// ever left cut short (a file there is never replaced).
enum class CopyWhat { Every, Missing };

// A path made for a change, as it goes: about to be made, made, and gone
// (put in place or removed). Whoever removes what a command that ends
// leaves behind is told of each.
enum class PathStep { Making, Made, Gone };
using PathTold = std::function<void(const std::filesystem::path& path, PathStep step)>;

// Copies the folder `from` into `to` (made), stopping at the first failure:
// "" when the copy is whole, else why, with the system's reason (a full
// disk, a file-size limit), which the library's copy gives as an I/O
// error. A file of `from` that is not a regular one (a FIFO) is named and
// never opened for reading, which could wait for ever. With
// CopyWhat::Missing, a missing file whose place is in `leave` stays missing,
// and `told` (when set) is told of each file it makes beside its place.
std::string CopyFolder(const std::filesystem::path& from, const std::filesystem::path& to,
                       CopyWhat what = CopyWhat::Every, const std::vector<std::filesystem::path>& leave = {},
                       const PathTold& told = nullptr);

// "" when everything below `folder` (links followed) is a folder or a
// regular file, else the first that is not, named with what it is ("PATH
// is a FIFO").
std::string Irregular(const std::filesystem::path& folder);

}  // namespace tvsim
