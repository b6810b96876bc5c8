// Files and folders known by device and inode; see knownfiles.h. Inodes of
// 64 bits: a file whose number does not fit 32 bits is known too.
#define _FILE_OFFSET_BITS 64

#include "knownfiles.h"

#include <sys/stat.h>

#include <system_error>

namespace tvsim {

namespace fs = std::filesystem;

// Records the identity of path and, with below, of what lies under it. stat follows symbolic
// links, so a link is entered under its target's device and inode; a path that cannot be read is
// skipped silently.
void KnownFiles::Add(const fs::path& path, size_t place, bool below)
{
    const auto add = [this, place](const fs::path& each) {
        struct stat st;
        if (::stat(each.c_str(), &st) == 0)
            known_.emplace(std::make_pair(uint64_t(st.st_dev), uint64_t(st.st_ino)),
                           std::make_pair(each.string(), place));
    };
    add(path);
    if (!below) return;
    std::error_code ec;
    // The walk does not descend into linked folders, and an error ends it quietly, as when path is
    // no folder.
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
        add(it->path());
}

namespace {

bool Stat(const fs::path& path, uint64_t* dev, uint64_t* ino)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

}  // namespace

// Tries path, then each parent, so a file not yet created is found through its folder: with /a/b
// known, /a/b/c/new matches at /a/b with itself false.
bool KnownFiles::Find(const fs::path& path, Found* found, Identity identity) const
{
    if (identity == nullptr) identity = Stat;
    bool itself = true;
    for (fs::path up = path; !up.empty(); up = up.parent_path(), itself = false) {
        uint64_t dev = 0, ino = 0;
        if (identity(up, &dev, &ino)) {
            const auto it = known_.find(std::make_pair(dev, ino));
            if (it != known_.end()) {
                *found = {it->second.first, it->second.second, itself};
                return true;
            }
        }
        // The parent of a root is that root, so without this the loop would not end.
        if (up == up.root_path()) break;
    }
    return false;
}

}  // namespace tvsim
