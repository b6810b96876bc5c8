// A folder copied file by file, for the machine's disks.
#pragma once

#include <filesystem>
#include <string>

namespace tvsim {

// Copies the folder `from` into `to` (made), keeping the system's reason
// for a failure (a full disk, a file-size limit), which the library's copy
// gives as an I/O error; "" when the copy is whole. What it made stays:
// the caller removes it.
std::string CopyFolder(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tvsim
