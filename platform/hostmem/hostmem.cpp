// The count of what the stand-ins take of the host, the low-resources
// simulation that refuses by it, and the record of the last refusal.
#include "hostmem.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr char kVariable[] = "TVSIM_LOW_RESOURCES";

enum class Mode { Off, Count, One, From };

// Set by the library's constructor, before any allocation (or by a test).
std::atomic<Mode> g_mode{Mode::Off};
std::atomic<unsigned long long> g_first{0};  // the N of N or N+

std::atomic<unsigned long long> g_counted{0};
std::atomic<unsigned long long> g_refused{0};
std::atomic<bool> g_reported{false};

// The name is copied, cut to 63 characters, so the caller's string need not outlive the call.
// Bytes is 0 while no refusal is recorded.
struct Refusal {
    std::mutex Lock;
    TvHostMemoryKind Kind = TvHostPool;
    size_t Bytes = 0;
    char Name[64] = {};
    bool Simulated = false;
};
Refusal g_last;

// "N", "N+" (N a decimal number from 1) or "count".
bool Parse(const char* text, Mode* mode, unsigned long long* first)
{
    // The outputs may already be written when this returns false, as for "3x"; callers parse into
    // locals and drop them on failure.
    if (std::strcmp(text, "count") == 0) {
        *mode = Mode::Count;
        return true;
    }
    unsigned long long n = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Tested before the multiplication, so that n * 10 + 9 still fits in 64 bits. The largest
        // N accepted is 18446744073709551609; one more has the prefix 1844674407370955161, which
        // is over the limit.
        if (n > (~0ULL - 9) / 10) return false;
        n = n * 10 + unsigned(*p - '0');
    }
    // Refuses text without a leading digit, such as "+", and the number 0, since counting starts
    // at 1.
    if (p == text || n == 0) return false;
    *mode = *p == '+' ? Mode::From : Mode::One;
    if (*p == '+') ++p;
    *first = n;
    // Anything left after the number or its plus sign makes the value invalid: "3+" passes, "3+1"
    // does not.
    return *p == 0;
}

void AtExit() { TvHostMemoryReport(); }

// Read before the libraries that count run their own initializers (they
// depend on this one). A value that is none of the forms stops the process:
// a run that was meant to refuse must not silently refuse nothing.
__attribute__((constructor)) void ReadSetting()
{
    const char* value = std::getenv(kVariable);
    if (value == nullptr) return;
    Mode mode = Mode::Off;
    unsigned long long first = 0;
    if (!Parse(value, &mode, &first)) {
        std::fprintf(stderr,
                     "%s: %s is \"%.40s\": it takes N (refuse the Nth allocation of the machine), N+ (the Nth and "
                     "every later one) or count (refuse none), N a whole number from 1\n",
                     program_invocation_short_name, kVariable, value);
        std::_Exit(1);
    }
    g_mode = mode;
    g_first = first;
    // Registered only when the variable is set; a simulation started by TvHostMemorySimulate alone
    // prints nothing at exit.
    std::atexit(AtExit);
}

const char* Base(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void Words(char* words, size_t size, const char* what, const char* why, bool host)
{
    if (words == nullptr || size == 0) return;
    std::snprintf(words, size, "the machine's memory could not be reserved (%s: %s)%s", what, why,
                  host ? "; the process needs more memory than it may have (ulimit -v)" : "");
}

}  // namespace

extern "C" {

int TvHostMemoryGranted(void)
{
    const Mode mode = g_mode.load(std::memory_order_relaxed);
    if (mode == Mode::Off) return 1;
    // fetch_add returns the old count, so the first allocation is number 1, and concurrent callers
    // each get a number of their own. With N = 3, One refuses the third alone, while From refuses
    // the third, the fourth and so on. With the mode off nothing is counted.
    const unsigned long long n = g_counted.fetch_add(1, std::memory_order_relaxed) + 1;
    const unsigned long long first = g_first.load(std::memory_order_relaxed);
    const bool refuse = (mode == Mode::One && n == first) || (mode == Mode::From && n >= first);
    if (!refuse) return 1;
    // Counts the simulation's refusals only; those of the host reach just the record of the last
    // refusal.
    g_refused.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void TvHostMemoryRefused(TvHostMemoryKind kind, size_t bytes, const char* name, int simulated)
{
    std::lock_guard<std::mutex> guard(g_last.Lock);
    g_last.Kind = kind;
    g_last.Bytes = bytes != 0 ? bytes : 1;  // never 0, which says none was refused
    std::snprintf(g_last.Name, sizeof g_last.Name, "%s", name != nullptr ? name : "");
    g_last.Simulated = simulated != 0;
}

size_t TvHostMemoryLastRefused(char* words, size_t size)
{
    std::lock_guard<std::mutex> guard(g_last.Lock);
    if (g_last.Bytes == 0) {
        if (words != nullptr && size != 0) words[0] = 0;
        return 0;
    }
    // Indexed by TvHostMemoryKind, whose values start at 1, hence the empty first entry. A new
    // kind needs its words here at the same position. A pages refusal of 4096 bytes reads "4096
    // bytes of pages".
    static const char* const kOf[] = {"",         "of its pool",       "of a common buffer",
                                      "of pages", "of the VMM's heap", "of the image"};
    char what[128];
    std::snprintf(what, sizeof what, "%lu bytes %s%s%s", static_cast<unsigned long>(g_last.Bytes), kOf[g_last.Kind],
                  g_last.Name[0] != 0 ? " " : "", g_last.Name);
    Words(words, size, what, g_last.Simulated ? "refused by the low-resources simulation" : std::strerror(ENOMEM),
          !g_last.Simulated);
    return g_last.Bytes;
}

void TvHostMemoryNoRoom(char* words, size_t size, const char* what, int error)
{
    Words(words, size, what, std::strerror(error), true);
}

void* TvHostMemoryLoadImage(const char* path, int* noMemory)
{
    *noMemory = 0;
    // Takes one number in the count whether or not the load then succeeds; when it is refused, the
    // loader is not called at all.
    const bool granted = TvHostMemoryGranted() != 0;
    void* image = granted ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (image != nullptr) return image;
    // The loader says why in words, with the system's error at their end.
    const char* error = granted ? dlerror() : nullptr;
    // Want of memory is recognised by finding the system's ENOMEM text in the loader's message.
    // Any other failure returns null with *noMemory still 0 and leaves the last refusal as it was.
    if (granted && (error == nullptr || std::strstr(error, std::strerror(ENOMEM)) == nullptr)) return nullptr;
    struct stat st;
    // If the file's size cannot be read, 0 is passed, which the record stores as 1 byte.
    TvHostMemoryRefused(TvHostImage, stat(path, &st) == 0 ? size_t(st.st_size) : 0, Base(path), !granted);
    *noMemory = 1;
    return nullptr;
}

void* TvHostMemoryMapExecutable(size_t bytes)
{
    // An empty request is turned away before it is counted, so it does not shift the numbering.
    if (bytes == 0) return nullptr;
    const bool granted = TvHostMemoryGranted() != 0;
    void* p = granted ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : MAP_FAILED;
    if (p != MAP_FAILED) return p;
    // errno is looked at only when mmap was really called. A failure other than ENOMEM returns
    // null without being recorded as a refusal.
    if (!granted || errno == ENOMEM) TvHostMemoryRefused(TvHostPages, bytes, nullptr, !granted);
    return nullptr;
}

void TvHostMemoryUnmapExecutable(void* base, size_t bytes)
{
    if (base != nullptr) munmap(base, bytes);
}

int TvHostMemorySimulate(const char* value)
{
    Mode mode = Mode::Off;
    unsigned long long first = 0;
    // Parsed into locals first, so a bad value leaves the running simulation untouched. Null skips
    // the parse and stores Off.
    if (value != nullptr && !Parse(value, &mode, &first)) return 0;
    g_mode = mode;
    g_first = first;
    // The settings and counters are stored one after another, not as a unit, so an allocation
    // running at the same time could be judged by a mixture of old and new.
    g_counted = 0;
    g_refused = 0;
    g_reported = false;
    std::lock_guard<std::mutex> guard(g_last.Lock);
    g_last.Bytes = 0;
    return 1;
}

unsigned long long TvHostMemoryCounted(void) { return g_counted.load(); }

void TvHostMemoryReport(void)
{
    // The exchange lets only the first caller print, so a call made before exit is not repeated by
    // the exit handler. With the mode off the test stops earlier and the flag stays clear.
    if (g_mode == Mode::Off || g_reported.exchange(true)) return;
    std::fprintf(stderr, "%s: low-resources simulation: %llu allocations counted, %llu refused\n",
                 program_invocation_short_name, g_counted.load(), g_refused.load());
    std::fflush(stderr);
}

}  // extern "C"
