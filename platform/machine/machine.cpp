/*
 * Takes the machine's name from the last part of its description directory's path, and counts the
 * machine as booted once that directory exists; nothing inside it is read.
 */
#include "machine.h"

#include <sys/stat.h>

namespace tvsim {

Machine::Machine(std::string descriptionDir) : dir_(std::move(descriptionDir))
{
    // "machines/foo" gives "foo"; a path without a slash is the name whole.
    size_t slash = dir_.find_last_of('/');
    name_ = slash == std::string::npos ? dir_ : dir_.substr(slash + 1);
}

bool Machine::Boot(std::string* error)
{
    struct stat st;
    if (stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error) *error = "no machine description at " + dir_;
        return false;
    }
    booted_ = true;
    return true;
}

void Machine::Describe(std::ostream& out) const
{
    out << "machine " << name_ << ": " << (booted_ ? "booted" : "not booted") << "\n"
        << "  cpu: i386 (32-bit)\n"
        << "  drivers loaded: none\n";
}

} // namespace tvsim
