// Sizes and offsets of 64 bits: an OUT past 2 GB is reserved and written whole.
#define _FILE_OFFSET_BITS 64

#include "outputfile.h"

#include "filechecks.h"
#include "gates.h"
#include "messages.h"
#include "runrecord.h"
#include "supervision.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace tvsim {

namespace {

// A file of the folder `dir` (open as `dirFd`) named prefix + six random
// characters, made (only for the caller) and registered for the remover's
// removal before it exists, and as a work file for the watcher's, under
// one hold of the lock, so that no end of the run leaves it unregistered;
// its name, or "" with errno set.
std::string MakeRegisteredFile(int dirFd, const fs::path& dir, const std::string& prefix, mode_t mode)
{
    std::lock_guard<std::mutex> lock(Shared().mutex);
    const std::string leaf = MakeFreshLocked(dir, prefix, [dirFd, mode](const std::string& name) {
        const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return errno;
        ::fchmod(fd, mode);
        ::close(fd);
        return 0;
    });
    if (!leaf.empty()) Shared().works.emplace_back(dirFd, leaf);
    return leaf;
}

// Takes a work file back from the remover and the watcher. Lock held.
void ForgetWorkLocked(int dirFd, const std::string& leaf, const std::string& path)
{
    TellLocked('-', path);
    auto& works = Shared().works;
    works.erase(std::remove(works.begin(), works.end(), std::make_pair(dirFd, leaf)), works.end());
}

// The flags (open's) of descriptor `n` of process `pid`, as the system
// gives them in its account of that descriptor; -1 with errno set.
long DescriptorFlags(long pid, int n)
{
    FILE* info = std::fopen(("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(n)).c_str(), "re");
    if (info == nullptr) return -1;
    long flags = -1;
    char line[256];
    while (flags < 0 && std::fgets(line, sizeof line, info) != nullptr)
        if (std::sscanf(line, "flags: %lo", &flags) != 1) flags = -1;
    std::fclose(info);
    if (flags < 0) errno = EIO;
    return flags;
}

// Why the descriptor `fd` (/proc/PID/fd/N, or a thread's
// /proc/PID/task/TID/fd/N) cannot be opened: its process or thread does
// not exist, or it is closed.
std::string Absent(const fs::path& fd, long pid, const std::string& named)
{
    const fs::path owner = fd.parent_path().parent_path();
    struct stat st;
    if (::stat(owner.c_str(), &st) == 0 || errno != ENOENT) return named + " is closed";
    return (owner.parent_path().filename() == "task" ? "thread " + owner.filename().string() + " of process "
                                                     : std::string("process ")) +
           std::to_string(pid) + " does not exist";
}

// Why the descriptor `named`, open with `flags` (open's), takes no data
// ("" when it does): open for reading only, or as a path alone (O_PATH),
// through which nothing is read or written.
std::string NotForWriting(const std::string& named, long flags)
{
    if ((flags & O_PATH) != 0) return named + " is open as a path alone (O_PATH), not for writing";
    return (flags & O_ACCMODE) == O_RDONLY ? named + " is open for reading only" : "";
}

// The file held as a path alone (O_PATH) opened with `flags`, as the file
// itself (through the system's link to it); -1 with errno set.
int Reopened(int pin, int flags)
{
    return ::open(("/proc/self/fd/" + std::to_string(pin)).c_str(), flags | O_CLOEXEC | O_NOCTTY);
}

// The first bytes of a file's name, cut before a character of its UTF-8
// form: a work file's name stays short whatever the name it stands for.
std::string Shortened(const std::string& name, size_t most)
{
    if (name.size() <= most) return name;
    size_t cut = most;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

// Copies the open file `in` (closed here; -1: it could not be opened, with
// errno set) into the open file `to`; false with the reason.
bool CopyInto(int in, int to, std::string* why)
{
    if (in < 0) {
        *why = std::strerror(errno);
        return false;
    }
    char buffer[65536];
    ssize_t n;
    bool ok = true;
    while (ok && (n = ::read(in, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(to, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            done += ok ? w : 0;
        }
    }
    if (!ok) *why = std::strerror(errno);
    ::close(in);
    return ok;
}

// Whether the folder `dirFd` keeps the file `st` (its name `name`) from
// being replaced by this process: a sticky folder lets only the file's
// owner, the folder's and a privileged process remove or replace a file.
// The system is asked without a change: removing a folder of that name is
// refused for the sticky bit before it finds that the name is no folder.
bool Sticky(int dirFd, const struct stat& st, const fs::path& name)
{
    struct stat folder;
    return ::fstat(dirFd, &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 && st.st_uid != ::geteuid() &&
           folder.st_uid != ::geteuid() && ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno == EPERM;
}

// The end of a commit's part outside the watcher's lock (filling the work
// file, writing through). A failure there once the watcher has taken a
// signal is its doing (it removes the work files as the run ends): the
// watcher ends the run and says so, and this thread waits for that without
// a word, so that the line stays one.
bool Outside(bool ok)
{
    if (!ok && g_signalled) {
        CommitDone();
        for (;;) ::pause();
    }
    return ok;
}

}  // namespace

OutputFile::~OutputFile()
{
    CommitDone();
    std::lock_guard<std::mutex> lock(Shared().mutex);
    auto& opened = Shared().opened;
    opened.erase(std::remove(opened.begin(), opened.end(), std::make_pair(m_out, m_target)), opened.end());
    if (!m_temp.empty()) {
        ::unlinkat(m_dir, m_leaf.c_str(), 0);
        ForgetWorkLocked(m_dir, m_leaf, m_temp);
    }
    if (m_dir >= 0) ::close(m_dir);
    if (m_held >= 0) ::close(m_held);  // closing the file lets its lock go
    if (m_pin >= 0) {
        // Another process's file, and its description of this command's own.
        ::close(m_pin);
        if (m_fd >= 0) ::close(m_fd);
    }
}

int OutputFile::OpenTemp(int flags) const { return ::openat(m_dir, m_leaf.c_str(), flags | O_CLOEXEC | O_NOFOLLOW); }

bool OutputFile::Open(const std::string& in, const std::string& out, std::string* why)
{
    *why = Unwritable(in, out);
    if (!why->empty()) return false;
    m_out = out;
    m_put = Put::Rename;
    m_mode = 0666 & ~g_umask;
    // A link's target is written and the link kept, a dangling one's target
    // made; links that loop are refused.
    if (!FollowLinks(out, &m_target, why)) {
        *why = "cannot be written: " + *why;
        return false;
    }
    *why = DescriptorFault(m_target, false);
    if (!why->empty()) return false;
    struct stat st = {};
    const int descriptor = OwnDescriptor(m_target);
    long pid = 0;
    const int other = descriptor < 0 ? ProcDescriptor(m_target, &pid) : -1;
    bool append = false;
    if (other >= 0) {
        // Another process's descriptor (/proc/PID/fd/N): the file open there,
        // as the kernel opens it, never the name its link's text reads (which
        // may be another file's by now, or a removed file's "NAME
        // (deleted)"). Held from here as a path alone, which opens nothing;
        // written as a file is, in place, appended to when that process
        // appends to it; through, when not a regular file.
        const std::string named = "descriptor " + std::to_string(other) + " of process " + std::to_string(pid);
        m_pin = ::open(m_target.c_str(), O_PATH | O_CLOEXEC);
        const long flags = m_pin < 0 ? -1 : DescriptorFlags(pid, other);
        if (flags < 0 || ::fstat(m_pin, &st) != 0) {
            *why = errno == ENOENT ? Absent(m_target, pid, named)
                                   : std::string("cannot be written: ") + std::strerror(errno);
            return false;
        }
        *why = NotForWriting(named, flags);
        if (!why->empty()) return false;
        append = (flags & O_APPEND) != 0;
    }
    const bool exists = descriptor < 0 && (m_pin >= 0 || ::stat(out.c_str(), &st) == 0);
    if (descriptor < 0 && !exists && errno != ENOENT) {
        *why = std::string("cannot be written: ") + std::strerror(errno);
        return false;
    }
    if (descriptor >= 0) {
        // A descriptor of this process (/dev/stdout, /dev/fd/N) is written
        // through itself, at its offset and in its mode (appended to under
        // `>>`): the name its file had may name another file by now, or none
        // (a file removed). Only one the command was started with: one
        // closed then may be a pipe of the run's own by now, or under
        // emulation hold the emulator's copy of the program.
        *why = ClosedAtStart(descriptor);
        if (why->empty() && ::fstat(descriptor, &st) != 0) *why = std::strerror(errno);
        if (!why->empty()) return false;
        *why = NotForWriting(DescriptorName(descriptor), ::fcntl(descriptor, F_GETFL));
        if (!why->empty()) return false;
        m_put = Put::Descriptor;
        m_fd = descriptor;
    } else if (exists) {
        if (S_ISSOCK(st.st_mode)) {
            *why = "is a socket, not a file to write";
            return false;
        }
        if (::access(out.c_str(), W_OK) != 0) {
            *why = std::string("cannot be written: ") + std::strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            m_put = Put::Through;  // a device or a FIFO: written, never replaced
            m_checked = {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_rdev), st.st_mode & S_IFMT};
        } else if ((st.st_mode & 0222) == 0) {
            *why = "is read-only; it is not replaced (make it writable or give another name)";
            return false;
        } else {
            // A file of several names is written in place, so each sees the
            // new data. Its mode is kept, less set-user-ID and set-group-ID,
            // as a copy's.
            m_mode = st.st_mode & 01777;
            if (st.st_nlink > 1 || m_pin >= 0) m_put = Put::InPlace;
            if (append) {
                // Appended to as through a descriptor of this process.
                m_put = Put::Descriptor;
                m_fd = Reopened(m_pin, O_WRONLY | O_APPEND);
                if (m_fd < 0) {
                    *why = std::string("cannot be written: ") + std::strerror(errno);
                    return false;
                }
            }
        }
    }
    // OUT is standard output (/dev/stdout, a pipe, the file it goes to):
    // the report goes to standard error, out of the data's way.
    struct stat standard;
    if ((m_put == Put::Through || m_put == Put::Descriptor || m_pin >= 0) && ::fstat(STDOUT_FILENO, &standard) == 0 &&
        standard.st_dev == st.st_dev && standard.st_ino == st.st_ino)
        std::cout.rdbuf(std::cerr.rdbuf());
    // The work file: beside the file replaced (a short name whatever OUT's,
    // so that any name that fits the folder fits it too), or for a device,
    // a FIFO or a descriptor in the temporary folder.
    fs::path dir = fs::path(m_target).parent_path();
    // (Appended: GCC 12 takes "." + a string for an overlapping copy.)
    std::string leaf = std::string(".").append(Shortened(fs::path(m_target).filename().string(), 32)) + ".tvsim-";
    const bool through = m_put == Put::Through || m_put == Put::Descriptor || m_pin >= 0;
    if (through) {
        std::error_code none;
        dir = fs::temp_directory_path(none);
        if (none) {
            *why = "cannot be written: no temporary folder for its work file (" + none.message() + ")";
            return false;
        }
        leaf = ".tvsim-out.";
    }
    // The folder held open: the work file is made, put in place and
    // removed through it, wherever it is moved meanwhile, and OUT is
    // reached through it (its whole path may be longer than the system
    // takes, PATH_MAX, where the folder's is not). The work file's path is
    // the remover's, which must take it whole.
    m_dir = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const size_t temp = dir.string().size() + 1 + leaf.size() + 6;  // the work file's path, its six characters
    int error = m_dir < 0 ? errno : temp >= PATH_MAX ? ENAMETOOLONG : 0;
    if (error == 0 && m_put == Put::InPlace) {
        // Held open and locked to the end: two commands writing one file
        // in place at once would leave a mix of both.
        m_held = m_pin >= 0 ? Reopened(m_pin, O_WRONLY)
                            : ::openat(m_dir, fs::path(m_target).filename().c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (m_held < 0 || ::flock(m_held, LOCK_EX | LOCK_NB) != 0) {
            *why = errno == EWOULDBLOCK ? "is locked by another process (a file of several names is written in "
                                          "place, under a lock, by one writer at a time); try again when that "
                                          "process lets it go"
                                        : std::string("cannot be written: ") + std::strerror(errno);
            return false;
        }
    }
    if (error == 0 && m_put == Put::Rename && exists && Sticky(m_dir, st, fs::path(m_target).filename())) {
        *why = "is another user's file in " + Shown(dir.string()) +
               ", a folder whose sticky bit forbids replacing another user's file; give another name for the output";
        return false;
    }
    if (error == 0 && (m_leaf = MakeRegisteredFile(m_dir, dir, leaf, m_mode)).empty()) error = errno;
    if (error != 0) {
        *why = std::string("cannot be written: ") +
               (through ? "its work file cannot be made in the temporary folder " : "its folder ") +
               Shown(dir.string()) + ": " + std::strerror(error);
        return false;
    }
    m_temp = (dir / m_leaf).string();
    std::lock_guard<std::mutex> lock(Shared().mutex);
    Shared().opened.emplace_back(m_out, m_target);
    return true;
}

bool OutputFile::Fill(const fs::path& from, std::string* why)
{
    why->clear();
    const int to = OpenTemp(O_WRONLY | O_TRUNC);
    const bool copied = to >= 0 && CopyInto(::open(from.c_str(), O_RDONLY | O_CLOEXEC), to, why);
    if (to < 0) *why = std::strerror(errno);
    if (to >= 0 && ::close(to) != 0 && copied) *why = std::strerror(errno);
    return Outside(copied && why->empty());
}

std::string OutputFile::Gone() const
{
    if (m_put != Put::Rename) return "";
    // A folder removed keeps no link; one made again in its place, or
    // another moved there, is not the one held.
    const fs::path folder = fs::path(m_target).parent_path();
    struct stat held, named;
    if (::fstat(m_dir, &held) == 0 && held.st_nlink != 0 && ::stat(folder.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        return "";
    return "cannot be put in place: its folder " + Shown(folder.string()) +
           " was moved or removed while the command ran";
}

bool OutputFile::Failed(std::string* why) const
{
    const std::string gone = Gone();
    if (!gone.empty()) *why = gone;
    return false;
}

bool OutputFile::Commit(const fs::path& from, std::string* why)
{
    if (HoldsAt("commit")) HoldUntilInputEnds("commit");
    if (HoldsAt("removed")) HoldForRemoval();
    if ((!from.empty() && !Fill(from, why)) || !WriteThrough(why)) return Failed(why);
    CommitDone();
    // Under the signal watcher's lock: an interrupted run leaves OUT whole
    // or as it was.
    Uninterrupted whole;
    return CommitHeld(why);
}

bool OutputFile::CommitAll(const std::vector<OutputFile*>& outputs, std::string* failed, std::string* why,
                           const std::vector<fs::path>& made)
{
    if (HoldsAt("commit")) HoldUntilInputEnds("commit");
    if (HoldsAt("removed")) HoldForRemoval();
    for (OutputFile* output : outputs)
        if (!output->WriteThrough(why)) {
            *failed = output->m_out;
            return output->Failed(why);
        }
    CommitDone();
    Uninterrupted whole;
    // The renames first, which can be put back, then the files written in
    // place, then the work files of those written through.
    std::vector<OutputFile*> order(outputs);
    const auto rank = [](const OutputFile* output) { return std::min(int(output->m_put), int(Put::Through)); };
    std::stable_sort(order.begin(), order.end(),
                     [&rank](const OutputFile* a, const OutputFile* b) { return rank(a) < rank(b); });
    std::vector<std::pair<std::string, std::string>> renames;
    OutputFile* at = nullptr;  // the output that failed
    for (OutputFile* output : order) {
        if (output->m_put != Put::Rename) continue;
        if (!output->KeepAside(why)) {
            at = output;
            break;
        }
        // Each rename, a link's target's too, is told to the remover,
        // which finishes it.
        renames.emplace_back(output->m_temp,
                             (fs::path(output->m_temp).parent_path() / fs::path(output->m_target).filename()).string());
    }
    if (at == nullptr) CommitBegunLocked(renames, made);
    // The OUTs written through or in place: nothing takes them back.
    std::string written;
    const auto wrote = [&written](const OutputFile* output) {
        written += (written.empty() ? "" : ", ") + Shown(output->m_out);
    };
    for (OutputFile* output : order)
        if (rank(output) == int(Put::Through)) wrote(output);
    for (size_t i = 0; at == nullptr && i < order.size(); ++i) {
        if (!order[i]->CommitHeld(why))
            at = order[i];
        else if (order[i]->m_put == Put::InPlace)
            wrote(order[i]);
    }
    if (at == nullptr) {
        for (OutputFile* output : order) output->DropAside(false);
        for (const fs::path& folder : made) TellLocked('-', folder);
        CommitEndedLocked();
        return true;
    }
    // Put back: told first, so that a kill in the middle leaves the remover
    // putting back the rest.
    *failed = at->m_out;
    for (OutputFile* output : order)
        if (output->m_put == Put::Rename) PutBackLocked(output->m_out);
    std::string lost;
    for (OutputFile* output : order) {
        if (output->m_put != Put::Rename) continue;
        const int error = PutBack(output->m_dir, {fs::path(output->m_target).filename(), output->m_aside, output->m_dev,
                                                  output->m_ino, output->m_asideDev, output->m_asideIno});
        if (error != 0) lost += "; " + NotPutBack(output->m_target, output->AsidePath(), error);
        output->DropAside(error != 0);
    }
    CommitEndedLocked();
    if (!lost.empty())
        *why += lost;
    else if (!written.empty())
        *why += "; nothing was changed but " + written + ", written through or in place before";
    else
        *why += "; nothing was changed";
    return false;
}

bool OutputFile::KeepAside(std::string* why)
{
    *why = Gone();
    struct stat st;
    if (!why->empty() || ::fstatat(m_dir, m_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (why->empty()) *why = std::strerror(errno);
        return false;
    }
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    const std::string name = fs::path(m_target).filename();
    const fs::path folder = fs::path(m_target).parent_path();
    int error = ::fstatat(m_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    if (error == 0 && S_ISDIR(st.st_mode)) error = EISDIR;  // the rename would fail: nothing is begun
    if (error == 0) {
        // A link of its own beside it: the name keeps the old file until
        // the rename. Where the filesystem has no links the file is moved
        // aside instead (its name then empty until the rename), unless a
        // folder has taken the name meanwhile. Told first: a worker killed
        // once it is moved has the remover put it back.
        m_aside = MakeFreshLocked(folder, m_leaf.substr(0, m_leaf.size() - 6), [&](const std::string& leaf) {
            AsideLocked(m_target, (folder / leaf).string(), m_dev, m_ino);
            if (::linkat(m_dir, name.c_str(), m_dir, leaf.c_str(), 0) == 0) return 0;
            struct stat now;
            if (errno == EEXIST || errno == ENOENT) return errno;
            if (::fstatat(m_dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno;
            if (S_ISDIR(now.st_mode)) return EISDIR;
            return ::renameat(m_dir, name.c_str(), m_dir, leaf.c_str()) == 0 ? 0 : errno;
        });
        error = m_aside.empty() ? errno : 0;
        if (error == 0 && ::fstatat(m_dir, m_aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            m_asideDev = st.st_dev;
            m_asideIno = st.st_ino;
        }
    }
    if (error != 0 && error != ENOENT) {
        *why = std::strerror(error);
        return false;
    }
    if (m_aside.empty()) AsideLocked(m_target, "", m_dev, m_ino);  // a new name
    return true;
}

void OutputFile::DropAside(bool keep)
{
    if (m_aside.empty()) return;
    // Removed only while it is the copy kept.
    struct stat st;
    if (!keep && ::fstatat(m_dir, m_aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == m_asideDev &&
        st.st_ino == m_asideIno)
        ::unlinkat(m_dir, m_aside.c_str(), 0);
    TellLocked('-', AsidePath());
    m_aside.clear();
}

std::string OutputFile::AsidePath() const
{
    return m_aside.empty() ? "" : (fs::path(m_target).parent_path() / m_aside).string();
}

bool OutputFile::WriteThrough(std::string* why)
{
    // A device, a FIFO (whose reader may come late) or a descriptor:
    // written outside the lock, so that a signal still ends a run that
    // waits on it.
    if (m_put == Put::Descriptor) return Outside(CopyInto(OpenTemp(O_RDONLY), m_fd, why));
    if (m_put != Put::Through) return true;
    const int to = OpenAsChecked(why);
    if (to < 0) return Outside(false);
    const bool written = CopyInto(OpenTemp(O_RDONLY), to, why);
    ::close(to);
    return Outside(written);
}

int OutputFile::OpenAsChecked(std::string* why) const
{
    const auto checked = [this](const struct stat& st) {
        return uint64_t(st.st_dev) == m_checked.dev && uint64_t(st.st_ino) == m_checked.ino &&
               uint64_t(st.st_rdev) == m_checked.rdev && (st.st_mode & S_IFMT) == m_checked.type;
    };
    const std::string replaced = std::string("was ") + (m_checked.type == S_IFIFO ? "a FIFO" : "a device") +
                                 " when it was checked, and another file has taken its name since; it is left as it is";
    // The name is taken as a path alone, which opens nothing (a FIFO does
    // not wait for a reader, a device is not told), and the file it names
    // is opened for writing through that descriptor only once it is the one
    // checked: a file of the user's that took the FIFO's name meanwhile is
    // never written over.
    const int path = m_pin >= 0 ? ::fcntl(m_pin, F_DUPFD_CLOEXEC, 0) : ::open(m_out.c_str(), O_PATH | O_CLOEXEC);
    struct stat st;
    int to = -1;
    if (path < 0 || ::fstat(path, &st) != 0) {
        *why = std::strerror(errno);
    } else if (!checked(st)) {
        *why = replaced;
    } else if ((to = Reopened(path, O_WRONLY)) < 0 && errno == ENOENT) {
        // No /proc: opened by its name, and let go unwritten when that
        // opened another file.
        to = ::open(m_out.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (to >= 0 && (::fstat(to, &st) != 0 || !checked(st))) {
            ::close(to);
            to = -1;
            *why = replaced;
        } else if (to < 0) {
            *why = std::strerror(errno);
        }
    } else if (to < 0) {
        *why = std::strerror(errno);
    }
    if (path >= 0) ::close(path);
    return to;
}

bool OutputFile::WriteInPlace(std::string* why)
{
    // The file opened and locked when it was checked.
    const int to = m_held;
    struct stat was, data;
    if (::fstat(to, &was) != 0 || ::fstatat(m_dir, m_leaf.c_str(), &data, AT_SYMLINK_NOFOLLOW) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    // The room for the new data is reserved before a byte of OUT changes:
    // a disk too full for it leaves OUT as it was (a reservation that
    // failed half way is cut back to OUT's length; its data is untouched).
    const int reserved = ::posix_fallocate(to, 0, data.st_size);
    if (reserved != 0) {
        *why = std::string("cannot be written in place (") +
               (m_pin >= 0 ? "it is open in another process" : "it has other names") + "): " + std::strerror(reserved);
        const int cut = ::ftruncate(to, was.st_size);
        static_cast<void>(cut);
        return false;
    }
    bool written = CopyInto(OpenTemp(O_RDONLY), to, why);
    if (written && (::ftruncate(to, data.st_size) != 0 ||
                    ((was.st_mode & (S_ISUID | S_ISGID)) != 0 && ::fchmod(to, m_mode) != 0))) {
        *why = std::strerror(errno);
        written = false;
    }
    // Closed (its lock let go) once written: a write the system reports
    // only at the close fails the run.
    m_held = -1;
    if (::close(to) != 0 && written) {
        *why = std::strerror(errno);
        written = false;
    }
    return written;
}

bool OutputFile::CommitHeld(std::string* why)
{
    if (m_put == Put::InPlace && !WriteInPlace(why)) return false;
    if (m_put == Put::Rename) {
        // The folder the work file was made in is still OUT's: a folder
        // moved or removed meanwhile is named (its work file goes with
        // the OutputFile, through the folder held open). OUT is put in
        // place through that folder: its whole path may be longer than the
        // system takes.
        *why = Gone();
        if (!why->empty()) return false;
        ::fchmodat(m_dir, m_leaf.c_str(), m_mode, 0);
        if (::renameat(m_dir, m_leaf.c_str(), m_dir, fs::path(m_target).filename().c_str()) != 0) {
            *why = std::strerror(errno);
            return Failed(why);
        }
    } else {
        ::unlinkat(m_dir, m_leaf.c_str(), 0);
    }
    ForgetWorkLocked(m_dir, m_leaf, m_temp);
    TellLocked('=', m_out);
    m_temp.clear();
    return true;
}

int OpenInOut(const std::string& in, const std::string& out, uintmax_t maxBytes, bool empty, const char* kind,
              OutputFile* output)
{
    std::string why = Unreadable(in, maxBytes, empty, kind);
    if (!why.empty()) return Fail(in, why);
    if (!output->Open(in, out, &why)) return Fail(out, why);
    return 0;
}

}  // namespace tvsim
