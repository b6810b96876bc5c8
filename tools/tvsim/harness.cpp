// Sizes and offsets of 64 bits: a file past 2 GB is named with its size.
#define _FILE_OFFSET_BITS 64

#include "harness.h"

#include "ketimer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace tvsim {

namespace {

// What a signal removes, the outputs already put in place, the files the
// verb reads, and the lock that keeps a commit and the removal apart.
struct Leftovers {
    std::mutex mutex;
    std::vector<fs::path> paths;
    std::vector<std::string> committed;
    std::vector<std::string> inputs;
};
Leftovers& Shared()
{
    static Leftovers* s = new Leftovers;  // the watcher may outlive main's objects
    return *s;
}

sigset_t EndingSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

bool g_progressShown = false;
std::atomic<bool> g_signalled{false};
mode_t g_umask = 022;

void Watch()
{
    sigset_t set = EndingSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {}
    g_signalled = true;
    Leftovers& s = Shared();
    s.mutex.lock();  // held to the end: no commit runs after this
    std::error_code ec;
    for (const fs::path& p : s.paths) fs::remove_all(p, ec);
    std::string written;
    for (const std::string& out : s.committed) written += (written.empty() ? "" : ", ") + out;
    // A progress line on a terminal is ended first.
    std::fprintf(stderr, "%stvsim: interrupted%s%s%s\n", g_progressShown && ::isatty(STDERR_FILENO) ? "\n" : "",
                 written.empty() ? "" : " (", written.c_str(), written.empty() ? "" : " was written whole before)");
    std::_Exit(128 + signal);
}

// The tests' gate (TVSIM_HOLD_AT_PROGRESS): "end" holds where the run's
// scratch folder is removed, once its outputs are in place; any other value
// at the first progress line.
bool HoldsAt(bool end)
{
    const char* at = std::getenv("TVSIM_HOLD_AT_PROGRESS");
    return at != nullptr && (std::strcmp(at, "end") == 0) == end;
}

// Copies the file `from` into the open file `to`; false with the reason.
bool CopyInto(const std::string& from, int to, std::string* why)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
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

}  // namespace

int Fail(const std::string& file, const std::string& why)
{
    std::cerr << "tvsim: " << file << ": " << why << "\n";
    return 1;
}

std::string StatusWords(long status)
{
    // clang-format off
    static const struct { unsigned long code; const char* words; } kWords[] = {
        {0xC0000001, "failed"},
        {0xC0000002, "not implemented"},
        {0xC0000008, "an invalid handle"},
        {0xC000000D, "an invalid parameter"},
        {0xC000000E, "no such device"},
        {0xC0000010, "a request the device does not take"},
        {0xC0000017, "out of memory"},
        {0xC0000022, "access denied"},
        {0xC0000034, "not found"},
        {0xC000003A, "a path that does not exist"},
        {0xC000007B, "not a driver image of this machine"},
        {0xC000009A, "out of resources"},
        {0xC00000BB, "not supported"},
        {0xC000010E, "already loaded"},
        {0xC0000135, "an image it needs is missing"},
        {0xC0000139, "an entry point it needs is missing"},
        {0xC0000182, "the device's configuration is wrong"},
        {0xC0000185, "a device error"},
        {0x00000102, "timed out"},
    };
    // clang-format on
    char code[32];
    std::snprintf(code, sizeof code, "status 0x%08lX", static_cast<unsigned long>(status));
    for (const auto& w : kWords)
        if (w.code == static_cast<unsigned long>(status)) return std::string(w.words) + " (" + code + ")";
    return code;
}

int MachineFailed(const std::string& name, const std::string& error)
{
    std::string text;
    const std::string kStatus = "status 0x";
    size_t from = 0;
    for (size_t at; (at = error.find(kStatus, from)) != std::string::npos;) {
        const size_t digits = at + kStatus.size();
        size_t end = digits;
        while (end < error.size() && end - digits < 8 && std::isxdigit(static_cast<unsigned char>(error[end]))) ++end;
        text += error.substr(from, at - from);
        if (end - digits == 8)
            text += StatusWords(long(std::stoul(error.substr(digits, 8), nullptr, 16)));
        else
            text += error.substr(at, end - at);
        from = end;
    }
    text += error.substr(from);
    std::cerr << "tvsim: machine " << name << ": " << text << "\n";
    return 1;
}

std::string Unreadable(const std::string& path, uintmax_t maxBytes, bool empty, const char* kind)
{
    // Opened without blocking: a FIFO with no writer is refused, not waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    struct stat st;
    std::string why;
    if (::fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        why = std::string("is a folder, not a ") + kind;
    else if (!S_ISREG(st.st_mode))
        why = "is not a regular file (a device or a pipe); give a file";
    else if (!empty && st.st_size == 0)
        why = "is empty";
    else if (maxBytes != 0 && uintmax_t(st.st_size) > maxBytes)
        why = "holds " + std::to_string(uintmax_t(st.st_size)) + " bytes, more than the " + std::to_string(maxBytes) +
              " this verb reads";
    ::close(fd);
    return why;
}

bool ReadInput(const std::string& path, uintmax_t maxBytes, std::vector<unsigned char>* data, std::string* why)
{
    *why = Unreadable(path, maxBytes);
    if (!why->empty()) return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    data->clear();
    unsigned char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && (maxBytes == 0 || data->size() + n <= maxBytes))
        data->insert(data->end(), buffer, buffer + n);
    const bool bad = std::ferror(f) != 0 || n != 0;
    std::fclose(f);
    if (bad) *why = "cannot be read to its end";
    return !bad;
}

void DeclareInput(const std::string& path)
{
    Leftovers& s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.inputs.push_back(path);
}

std::string Unwritable(const std::string& in, const std::string& out)
{
    std::error_code ec;
    if (fs::is_directory(out, ec)) return "is a folder, not a file to write";
    if (!in.empty() && fs::equivalent(out, in, ec)) return "is the input file; give another name for the output";
    std::vector<std::string> inputs;
    {
        std::lock_guard<std::mutex> lock(Shared().mutex);
        inputs = Shared().inputs;
    }
    for (const std::string& input : inputs)
        if (fs::equivalent(out, input, ec))
            return "is " + input + ", a file this command reads; give another name for the output";
    return "";
}

void CatchInterrupts()
{
    sigset_t set = EndingSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    static std::once_flag started;
    std::call_once(started, [] {
        // Read once while the process has one thread: umask has no reader
        // that leaves it alone.
        g_umask = ::umask(022);
        ::umask(g_umask);
        std::thread(Watch).detach();
    });
}

int Finish(int rc)
{
    // Kept to the exit: a signal from here on waits for it. The watcher
    // marks a signal before it takes the lock, so one that came first wins.
    Shared().mutex.lock();
    if (g_signalled) {
        Shared().mutex.unlock();
        for (;;) ::pause();
    }
    std::fflush(stdout);
    std::cout.flush();
    return rc;
}

Uninterrupted::Uninterrupted() { Shared().mutex.lock(); }

Uninterrupted::~Uninterrupted() { Shared().mutex.unlock(); }

void RemoveOnInterrupt(const fs::path& path)
{
    Leftovers& s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.paths.push_back(path);
}

void Forget(const fs::path& path)
{
    Leftovers& s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.paths.erase(std::remove(s.paths.begin(), s.paths.end(), path), s.paths.end());
}

OutputFile::~OutputFile()
{
    if (m_temp.empty()) return;
    ::unlink(m_temp.c_str());
    Forget(m_temp);
}

bool OutputFile::Open(const std::string& in, const std::string& out, std::string* why)
{
    *why = Unwritable(in, out);
    if (!why->empty()) return false;
    m_out = m_target = out;
    m_put = Put::Rename;
    m_mode = 0666 & ~g_umask;
    std::error_code ec;
    struct stat st, link;
    if (::stat(out.c_str(), &st) == 0) {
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
            // OUT is standard output (/dev/stdout, a pipe): the report goes
            // to standard error, out of the data's way.
            struct stat standard;
            if (::fstat(STDOUT_FILENO, &standard) == 0 && standard.st_dev == st.st_dev && standard.st_ino == st.st_ino)
                std::cout.rdbuf(std::cerr.rdbuf());
        } else if ((st.st_mode & 0222) == 0) {
            *why = "is read-only; it is not replaced (make it writable or give another name)";
            return false;
        } else {
            // A link's target is written and the link kept; a file of
            // several names is written in place, so each sees the new data.
            m_target = fs::canonical(out, ec).string();
            if (ec) m_target = out;
            m_mode = st.st_mode & 07777;
            if (st.st_nlink > 1) m_put = Put::InPlace;
        }
    } else if (::lstat(out.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // A link to a file yet to be made: its target (through a chain of
        // links) is made.
        fs::path target = out;
        for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(target, ec)); ++hops) {
            const fs::path next = fs::read_symlink(target, ec);
            if (ec) break;
            target = next.is_absolute() ? next : target.parent_path() / next;
        }
        m_target = target.string();
    }
    // The work file: beside the file replaced, or for a device or a FIFO in
    // the temporary folder.
    const fs::path path(m_target);
    fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (m_put == Put::Through) {
        std::error_code none;
        dir = fs::temp_directory_path(none);
        if (none) {
            *why = "cannot be written: no temporary folder (" + none.message() + ")";
            return false;
        }
    }
    std::string leaf = ".";
    leaf += m_put == Put::Through ? std::string("tvsim-out") : path.filename().string();
    leaf += ".tvsim-XXXXXX";
    std::string temp = (dir / leaf).string();
    const int fd = ::mkstemp(&temp[0]);
    if (fd < 0) {
        *why = std::string("cannot be written: ") + std::strerror(errno);
        return false;
    }
    ::fchmod(fd, m_mode);
    ::close(fd);
    m_temp = temp;
    RemoveOnInterrupt(m_temp);
    return true;
}

bool OutputFile::Commit(const fs::path& from, std::string* why)
{
    if (!from.empty()) {
        const int to = ::open(m_temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        const bool copied = to >= 0 && CopyInto(from.string(), to, why);
        if (to < 0) *why = std::strerror(errno);
        if (to >= 0 && ::close(to) != 0 && copied) *why = std::strerror(errno);
        if (!copied || !why->empty()) return false;
    }
    if (!WriteThrough(why)) return false;
    // Under the signal watcher's lock: an interrupted run leaves OUT whole
    // or as it was.
    Uninterrupted whole;
    return CommitHeld(why);
}

bool OutputFile::CommitAll(const std::vector<OutputFile*>& outputs, std::string* failed, std::string* why)
{
    for (OutputFile* output : outputs)
        if (!output->WriteThrough(why)) {
            *failed = output->m_out;
            return false;
        }
    Uninterrupted whole;
    for (OutputFile* output : outputs) {
        const std::string out = output->m_out;
        if (!output->CommitHeld(why)) {
            *failed = out;
            return false;
        }
    }
    return true;
}

bool OutputFile::WriteThrough(std::string* why)
{
    if (m_put != Put::Through) return true;
    // A device or a FIFO (whose reader may come late): written outside the
    // lock, so that a signal still ends a run that waits on it.
    const int to = ::open(m_out.c_str(), O_WRONLY | O_CLOEXEC);
    if (to < 0) {
        *why = std::strerror(errno);
        return false;
    }
    const bool written = CopyInto(m_temp, to, why);
    ::close(to);
    return written;
}

bool OutputFile::CommitHeld(std::string* why)
{
    if (m_put == Put::InPlace) {
        const int to = ::open(m_target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        const bool written = to >= 0 && CopyInto(m_temp, to, why);
        if (to < 0) *why = std::strerror(errno);
        if (to >= 0) ::close(to);
        if (!written) return false;
    }
    if (m_put == Put::Rename) {
        ::chmod(m_temp.c_str(), m_mode);
        if (::rename(m_temp.c_str(), m_target.c_str()) != 0) {
            *why = std::strerror(errno);
            return false;
        }
    } else {
        ::unlink(m_temp.c_str());
    }
    auto& paths = Shared().paths;
    paths.erase(std::remove(paths.begin(), paths.end(), fs::path(m_temp)), paths.end());
    Shared().committed.push_back(m_out);
    m_temp.clear();
    return true;
}

Scratch::~Scratch()
{
    if (m_path.empty()) return;
    // Taken off the watcher's list and removed under its lock: a signal
    // meanwhile waits, and finds nothing of it to remove.
    Uninterrupted one;
    if (HoldsAt(true)) {
        std::fprintf(stderr, "tvsim: held at the end\n");
        while (!g_signalled) std::this_thread::yield();
    }
    auto& paths = Shared().paths;
    paths.erase(std::remove(paths.begin(), paths.end(), m_path), paths.end());
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

int OpenInOut(const std::string& in, const std::string& out, uintmax_t maxBytes, bool empty, const char* kind,
              OutputFile* output)
{
    std::string why = Unreadable(in, maxBytes, empty, kind);
    if (!why.empty()) return Fail(in, why);
    if (!output->Open(in, out, &why)) return Fail(out, why);
    return 0;
}

bool Scratch::Make(const std::string& tag)
{
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) {
        const char* given = std::getenv("TMPDIR");
        std::cerr << "tvsim: TMPDIR " << (given != nullptr ? given : "") << ": " << ec.message()
                  << "; a scratch folder cannot be made there (give a folder, or unset TMPDIR for /tmp)\n";
        return false;
    }
    const fs::path path = temp / ("tvsim-" + tag + "-" + std::to_string(::getpid()));
    fs::create_directories(path, ec);
    if (ec) {
        std::cerr << "tvsim: cannot make a scratch folder " << path.string() << ": " << ec.message() << "\n";
        return false;
    }
    m_path = path;
    RemoveOnInterrupt(m_path);
    ::setenv("TVSIM_OUTPUT", m_path.c_str(), 1);
    return true;
}

Progress::Progress(std::string what, uint64_t total, std::string unit)
    : m_what(std::move(what)),
      m_unit(std::move(unit)),
      m_total(total),
      m_terminal(::isatty(STDERR_FILENO) != 0)
{
    // A machine that stops making progress names the job in its message.
    TvKeSetStallNote(("tvsim: " + m_what).c_str());
}

Progress::~Progress()
{
    if (m_terminal && m_shown) std::cerr << "\n";
}

void Progress::operator()(uint64_t done)
{
    done = std::min(done, m_total);
    const uint64_t tenths = m_total ? done * 10 / m_total : 10;
    if (m_shown && !m_terminal && tenths == m_tenths) return;
    m_tenths = tenths;
    const bool first = !m_shown;
    m_shown = g_progressShown = true;
    std::cerr << (m_terminal ? "\r" : "") << m_what << ": " << done << " of " << m_total << " " << m_unit << " ("
              << (m_total ? done * 100 / m_total : 100) << "%)" << (m_terminal ? "" : "\n") << std::flush;
    // A test's gate: the run holds at its first progress line, its files in
    // place, until a signal ends it.
    if (first && HoldsAt(false))
        for (;;) ::pause();
}

}  // namespace tvsim
