#include "harness.h"

#include "ketimer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// What a signal removes, and the lock that keeps a commit and the removal
// apart.
struct Leftovers {
    std::mutex mutex;
    std::vector<fs::path> paths;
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

void Watch()
{
    sigset_t set = EndingSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {}
    Leftovers& s = Shared();
    s.mutex.lock();  // held to the end: no commit runs after this
    std::error_code ec;
    for (const fs::path& p : s.paths) fs::remove_all(p, ec);
    // A progress line on a terminal is ended first.
    std::fprintf(stderr, "%stvsim: interrupted\n", g_progressShown && ::isatty(STDERR_FILENO) ? "\n" : "");
    std::_Exit(128 + signal);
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

std::string Unwritable(const std::string& in, const std::string& out)
{
    std::error_code ec;
    if (fs::is_directory(out, ec)) return "is a folder, not a file to write";
    if (!in.empty() && fs::equivalent(out, in, ec)) return "is the input file; give another name for the output";
    return "";
}

void CatchInterrupts()
{
    sigset_t set = EndingSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    static std::once_flag started;
    std::call_once(started, [] { std::thread(Watch).detach(); });
}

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
    const fs::path path(out);
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string leaf = ".";
    leaf += path.filename().string();
    leaf += ".tvsim-XXXXXX";
    std::string temp = (dir / leaf).string();
    const int fd = ::mkstemp(&temp[0]);
    if (fd < 0) {
        *why = std::string("cannot be written: ") + std::strerror(errno);
        return false;
    }
    ::close(fd);
    m_temp = temp;
    m_out = out;
    RemoveOnInterrupt(m_temp);
    return true;
}

bool OutputFile::Commit(const fs::path& from, std::string* why)
{
    // Under the signal watcher's lock: an interrupted run leaves OUT whole
    // or as it was.
    std::lock_guard<std::mutex> lock(Shared().mutex);
    return CommitHeld(from, why);
}

bool OutputFile::CommitAll(const std::vector<OutputFile*>& outputs, std::string* failed, std::string* why)
{
    std::lock_guard<std::mutex> lock(Shared().mutex);
    for (OutputFile* output : outputs) {
        const std::string out = output->m_out;
        if (!output->CommitHeld("", why)) {
            *failed = out;
            return false;
        }
    }
    return true;
}

bool OutputFile::CommitHeld(const fs::path& from, std::string* why)
{
    std::error_code ec;
    if (!from.empty()) fs::copy_file(from, m_temp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(m_temp, m_out, ec);
    if (ec) {
        *why = ec.message();
        return false;
    }
    auto& paths = Shared().paths;
    paths.erase(std::remove(paths.begin(), paths.end(), fs::path(m_temp)), paths.end());
    m_temp.clear();
    return true;
}

Scratch::~Scratch()
{
    if (m_path.empty()) return;
    std::error_code ec;
    fs::remove_all(m_path, ec);
    Forget(m_path);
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
    const fs::path path = fs::temp_directory_path(ec) / ("tvsim-" + tag + "-" + std::to_string(::getpid()));
    if (!ec) fs::create_directories(path, ec);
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
    if (first && std::getenv("TVSIM_HOLD_AT_PROGRESS") != nullptr)
        for (;;) ::pause();
}

}  // namespace tvsim
