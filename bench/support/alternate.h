// Times implementations of the same work in alternating passes (ours, peer
// 1, peer 2, ..., ours, ...) on one pinned core, so that drifts of clock
// and cache touch every side alike, and prints each side's median pass time
// and its ratio to the first side's.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace tvbench {

struct Side {
    std::string name;
    std::string counts;          // what this side does: voices, channels, output format
    std::function<void()> pass;  // one pass over the whole work
    std::vector<double> seconds;
};

// Keeps the compiler from dropping work whose result is not otherwise used.
inline void Keep(const void* p) { __asm__ volatile("" : : "g"(p) : "memory"); }

inline double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounds from "--rounds N" on the command line, else `fallback`.
inline int Rounds(int argc, char** argv, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0) return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

inline void PinToThisCore()
{
    int cpu = sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

// One warm-up pass each, then `rounds` alternating rounds. `work` names the
// work of one pass and `units` how many units (frames, blocks) it holds.
inline void Compare(const char* title, const char* work, double units, const char* unit, std::vector<Side>& sides,
                    int rounds)
{
    PinToThisCore();
    for (Side& s : sides) s.pass();
    for (int r = 0; r < rounds; ++r) {
        for (Side& s : sides) {
            auto t0 = std::chrono::steady_clock::now();
            s.pass();
            s.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    std::printf("== %s (native x86-64)\n   work per pass: %s; median of %d alternating passes\n", title, work, rounds);
    std::printf("   %-24s %12s %14s %10s  %s\n", "side", "ms/pass", (std::string("us/") + unit).c_str(), "time/ours",
                "counts");
    const double ours = Median(sides.front().seconds);
    for (const Side& s : sides) {
        double m = Median(s.seconds);
        std::printf("   %-24s %12.3f %14.3f %10.2f  %s\n", s.name.c_str(), m * 1e3, m * 1e6 / units,
                    ours > 0 ? m / ours : 0.0, s.counts.c_str());
    }
    std::fflush(stdout);
}

}  // namespace tvbench
