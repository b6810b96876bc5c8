// The mutation driver every harness links: seeds in, mutated inputs through
// the harness's TvFuzzOne for a bounded time, no coverage feedback.
//
//   fuzz_NAME SECONDS OUTDIR SEED...   mutate the seeds (files or folders)
//                                      for SECONDS; OUTDIR/current holds the
//                                      input being run, so a crash, an
//                                      abort or a hang leaves it behind
//   fuzz_NAME --run INPUT...           run each input once (files or
//                                      folders), as the regression tests do
//
// TV_FUZZ_SEED (environment) fixes the random sequence; it is printed.

// Folders on 64-bit file systems list under i386 only with 64-bit inodes.
#define _FILE_OFFSET_BITS 64
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzzharness.h"

namespace {

using Bytes = std::vector<unsigned char>;

bool ReadFile(const std::string& path, Bytes* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The files of a folder (sorted, not recursive), or the path itself.
void Collect(const std::string& path, std::vector<std::string>* out)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        out->push_back(path);
        return;
    }
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == ".." || n == "README.md") continue;
            std::string full = path + "/" + n;
            if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(full);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    out->insert(out->end(), names.begin(), names.end());
}

class Mutator {
public:
    explicit Mutator(unsigned seed) : rng_(seed) {}

    ULONG Below(ULONG n) { return n == 0 ? 0 : ULONG(rng_() % n); }

    void Mutate(Bytes& b, const std::vector<Bytes>& pool)
    {
        int count = 1 + int(Below(4));
        for (int i = 0; i < count; ++i) One(b, pool);
    }

private:
    void One(Bytes& b, const std::vector<Bytes>& pool)
    {
        static const ULONG kWords[] = {0,      1,      2,       0x7F,       0x80,       0xFF,       0x100,     0x7FFF,
                                       0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE};
        switch (Below(b.empty() ? 1 : 9)) {
        case 0:  // insert a few bytes
        {
            ULONG at = Below(ULONG(b.size()) + 1), n = 1 + Below(16);
            Bytes add(n);
            for (auto& x : add) x = (unsigned char)Below(256);
            b.insert(b.begin() + at, add.begin(), add.end());
            break;
        }
        case 1:
            b[Below(ULONG(b.size()))] ^= (unsigned char)(1u << Below(8));
            break;
        case 2:
            b[Below(ULONG(b.size()))] = (unsigned char)kWords[Below(sizeof(kWords) / sizeof(kWords[0]))];
            break;
        case 3:  // a 16- or 32-bit word, either byte order, or a size-like value
        {
            ULONG v = kWords[Below(sizeof(kWords) / sizeof(kWords[0]))];
            if (Below(3) == 0) v = ULONG(b.size()) + Below(64) - 32;
            int width = Below(2) ? 4 : 2;
            if (b.size() < size_t(width)) break;
            ULONG at = Below(ULONG(b.size()) - width + 1);
            bool big = Below(2);
            for (int k = 0; k < width; ++k) b[at + k] = (unsigned char)(v >> (8 * (big ? width - 1 - k : k)));
            break;
        }
        case 4:  // delete a run
        {
            ULONG at = Below(ULONG(b.size())), n = 1 + Below(ULONG(b.size() - at < 64 ? b.size() - at : 64));
            b.erase(b.begin() + at, b.begin() + at + n);
            break;
        }
        case 5:
            b.resize(Below(ULONG(b.size())));
            break;
        case 6:  // copy a run within the input
        {
            ULONG from = Below(ULONG(b.size())), to = Below(ULONG(b.size()));
            ULONG n = 1 + Below(32);
            for (ULONG k = 0; k < n && from + k < b.size() && to + k < b.size(); ++k) b[to + k] = b[from + k];
            break;
        }
        case 7:  // splice another input's tail
        {
            const Bytes& other = pool[Below(ULONG(pool.size()))];
            if (other.empty()) break;
            ULONG at = Below(ULONG(b.size())), from = Below(ULONG(other.size()));
            b.resize(at);
            b.insert(b.end(), other.begin() + from, other.end());
            break;
        }
        default:  // a few random bytes
        {
            ULONG at = Below(ULONG(b.size()));
            for (ULONG k = 0, n = 1 + Below(8); k < n && at + k < b.size(); ++k) b[at + k] = (unsigned char)Below(256);
            break;
        }
        }
    }

    std::mt19937 rng_;
};

int RunInputs(int argc, char** argv)
{
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) Collect(argv[i], &files);
    for (const std::string& f : files) {
        Bytes b;
        if (!ReadFile(f, &b)) {
            std::fprintf(stderr, "cannot read %s\n", f.c_str());
            return 1;
        }
        std::fprintf(stderr, "%s\n", f.c_str());
        TvFuzzOne(b.data(), b.size());
    }
    std::printf("%zu inputs ran\n", files.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--run") == 0) return RunInputs(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SECONDS OUTDIR SEED... | %s --run INPUT...\n", argv[0], argv[0]);
        return 2;
    }
    double seconds = std::atof(argv[1]);
    std::string outdir = argv[2];
    std::vector<std::string> files;
    for (int i = 3; i < argc; ++i) Collect(argv[i], &files);
    std::vector<Bytes> pool;
    for (const std::string& f : files) {
        Bytes b;
        if (ReadFile(f, &b)) pool.push_back(b);
    }
    if (pool.empty()) {
        std::fprintf(stderr, "no seeds\n");
        return 2;
    }
    const size_t seeds = pool.size();
    unsigned seed = getenv("TV_FUZZ_SEED") ? unsigned(std::strtoul(getenv("TV_FUZZ_SEED"), nullptr, 0))
                                           : unsigned(std::random_device()());
    std::printf("%s: %zu seeds, random seed %u, %.0f s\n", argv[0], seeds, seed, seconds);
    std::fflush(stdout);
    Mutator mutator(seed);
    const std::string current = outdir + "/current";
    auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    unsigned long runs = 0;
    while (std::chrono::steady_clock::now() < stop) {
        Bytes input = pool[mutator.Below(ULONG(pool.size()))];
        mutator.Mutate(input, pool);
        {
            std::ofstream out(current, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
        }
        TvFuzzOne(input.data(), input.size());
        ++runs;
        // Keep some inputs, so that mutations stack; the seeds stay.
        if (mutator.Below(16) == 0 && input.size() < 1u << 20) {
            if (pool.size() < seeds + 256)
                pool.push_back(input);
            else
                pool[seeds + mutator.Below(256)] = input;
        }
    }
    unlink(current.c_str());
    std::printf("%s: %lu inputs, no finding\n", argv[0], runs);
    return 0;
}
