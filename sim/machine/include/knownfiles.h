// Files and folders known by identity (device and inode), so that a path is
// found to be one of them, or to lie in one, under any name: a hard link, a
// symlink, a bind mount of it or of a folder above it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

namespace tvsim {

class KnownFiles {
public:
    // Knows `path` (links followed) as a part of place `place` and, with
    // `below`, every file and folder under it (links there not followed, a
    // folder that cannot be read passed over). A file known already keeps
    // the name and place it was first known by.
    void Add(const std::filesystem::path& path, size_t place, bool below = true);

    struct Found {
        std::string path;  // the name it was known by
        size_t place;
        bool itself;  // the path given is it, rather than lying in it
    };
    // Device and inode of a path, links followed; false when it has none.
    using Identity = bool (*)(const std::filesystem::path& path, uint64_t* dev, uint64_t* ino);

    // What `path` is, or else the nearest folder above it that is known;
    // false when neither is. Its names are taken as they are: the caller
    // follows the links along it first. `identity` (stat when null) lets a
    // caller reach a path longer than the system takes whole.
    bool Find(const std::filesystem::path& path, Found* found, Identity identity = nullptr) const;

private:
    // By device and inode, each 64 bits whatever the includer's dev_t and
    // ino_t are.
    std::map<std::pair<uint64_t, uint64_t>, std::pair<std::string, size_t>> known_;
};

}  // namespace tvsim
