// Times implementations of the same work in alternating passes (ours, peer
// 1, peer 2, ..., ours, ...) on one pinned core, so that drifts of clock,
// load and cache touch every side alike. Each pass is timed by the wall
// clock and by a CPU clock (which a preempted pass does not inflate): the
// thread's, or the process's where a side works on threads of its own
// (threads started after the pinning inherit its core). Prints each side's median pass time and its time relative to
// ours: the median of the per-round ratios with their quartiles, so that a
// round in which the machine was busier compares like with like.
#pragma once

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tvbench {

struct Side {
    Side(std::string n, std::string c, std::function<void()> p, std::function<void()> r = nullptr,
         std::string u = std::string())
        : name(std::move(n)),
          counts(std::move(c)),
          pass(std::move(p)),
          reset(std::move(r)),
          unlike(std::move(u))
    {}
    std::string name;
    std::string counts;             // what this side does: voices, channels, output format
    std::function<void()> pass;     // one pass over the whole work
    std::function<void()> reset;    // untimed, before every pass: the same start state
    std::string unlike;             // set where this side does other work than ours: how it differs
    std::vector<double> wall, cpu;  // seconds per timed pass
};

// Keeps the compiler from dropping work whose result is not otherwise used.
inline void Keep(const void* p) { __asm__ volatile("" : : "g"(p) : "memory"); }

// The q-quantile (0 to 1) of v, linearly interpolated.
inline double Quantile(std::vector<double> v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const double x = q * double(v.size() - 1);
    const size_t i = size_t(x);
    const double f = x - double(i);
    return i + 1 < v.size() ? v[i] * (1 - f) + v[i + 1] * f : v[i];
}
inline double Median(const std::vector<double>& v) { return Quantile(v, 0.5); }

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

// The one-minute load average, or -1.
inline double LoadAverage()
{
    double load = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1;
        std::fclose(f);
    }
    return load;
}

inline double CpuSeconds(clockid_t clock = CLOCK_THREAD_CPUTIME_ID)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// side / first side in each round.
inline std::vector<double> Ratios(const std::vector<double>& side, const std::vector<double>& ours)
{
    std::vector<double> r;
    for (size_t i = 0; i < side.size() && i < ours.size(); ++i)
        if (ours[i] > 0) r.push_back(side[i] / ours[i]);
    return r;
}

// How a comparison is built and timed: the build its title names, and the
// CPU clock (CLOCK_THREAD_CPUTIME_ID or CLOCK_PROCESS_CPUTIME_ID).
struct Timing {
    const char* build = "native x86-64";
    clockid_t cpuClock = CLOCK_THREAD_CPUTIME_ID;
};

// One warm-up pass each, then `rounds` alternating rounds. `work` names the
// work of one pass and `units` how many units (frames, blocks) it holds.
inline void Compare(const char* title, const char* work, double units, const char* unit, std::vector<Side>& sides,
                    int rounds, const Timing& timing = Timing())
{
    PinToThisCore();
    const double loadBefore = LoadAverage();
    for (Side& s : sides) {
        if (s.reset) s.reset();
        s.pass();
    }
    for (int r = 0; r < rounds; ++r) {
        for (Side& s : sides) {
            if (s.reset) s.reset();
            const double c0 = CpuSeconds(timing.cpuClock);
            const auto t0 = std::chrono::steady_clock::now();
            s.pass();
            const auto t1 = std::chrono::steady_clock::now();
            s.cpu.push_back(CpuSeconds(timing.cpuClock) - c0);
            s.wall.push_back(std::chrono::duration<double>(t1 - t0).count());
        }
    }
    const bool process = timing.cpuClock == CLOCK_PROCESS_CPUTIME_ID;
    std::printf("== %s (%s)\n   work per pass: %s\n", title, timing.build, work);
    std::printf("   %d alternating rounds on one core; load average %.1f before, %.1f after\n", rounds, loadBefore,
                LoadAverage());
    std::printf("   time/ours: median of the per-round ratios [quartiles]; > 1 means ours is faster\n");
    std::printf("   %-22s %9s %11s %20s %20s  %s\n", "side", "ms/pass", (std::string("us/") + unit).c_str(),
                "time/ours (wall)", process ? "time/ours (proc cpu)" : "time/ours (cpu)", "what it does");
    for (const Side& s : sides) {
        const double m = Median(s.wall);
        const std::vector<double> rw = Ratios(s.wall, sides.front().wall), rc = Ratios(s.cpu, sides.front().cpu);
        char wall[40], cpu[40];
        std::snprintf(wall, sizeof(wall), "%.2f [%.2f-%.2f]", Median(rw), Quantile(rw, 0.25), Quantile(rw, 0.75));
        std::snprintf(cpu, sizeof(cpu), "%.2f [%.2f-%.2f]", Median(rc), Quantile(rc, 0.25), Quantile(rc, 0.75));
        std::printf("   %-22s %9.3f %11.3f %20s %20s  %s\n", (s.unlike.empty() ? s.name : s.name + " *").c_str(),
                    m * 1e3, m * 1e6 / units, wall, cpu, s.counts.c_str());
    }
    for (const Side& s : sides) {
        if (!s.unlike.empty())
            std::printf("   * %s: not like for like, its ratio is no measure of ours: %s\n", s.name.c_str(),
                        s.unlike.c_str());
    }
    std::fflush(stdout);
}

}  // namespace tvbench
