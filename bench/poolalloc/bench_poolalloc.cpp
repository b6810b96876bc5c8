// Small blocks (8 to 2,048 bytes) allocated and freed in a rolling window of
// 256 live blocks: once the regions exist, the allocator makes no pool call.
// The pool allocator and the kernel pool it stands in front of run the same
// pattern in alternating passes (bench/support/alternate.h).
#include "poolalloc.h"

#include <cstdio>
#include <functional>
#include <vector>

#include "alternate.h"

namespace {

constexpr size_t kWindow = 256;
constexpr size_t kOps = 200000;     // allocations (and as many frees) a pass
constexpr ULONG kTag = 0x74736542;  // 'Best'

#if defined(POOLALLOC_BENCH_EMULATED)
const char kBuild[] = "i386 under emulation: absolute times and ratios are distorted";
#else
const char kBuild[] = "i386";
#endif

// fixed 0: sizes spread over every block class; otherwise that one size.
std::vector<ULONG> Sizes(size_t n, ULONG fixed)
{
    std::vector<ULONG> sizes(n, fixed);
    ULONG seed = 12345;
    for (ULONG& s : sizes) {
        if (fixed != 0) break;
        seed = seed * 1103515245 + 12345;
        s = 8UL << ((seed >> 16) % 9);
        s -= (seed >> 8) % (s / 2);
    }
    return sizes;
}

// One pass: kOps allocations through the window, then the window freed, so
// every pass starts and ends with nothing live.
void Pass(const std::vector<ULONG>& sizes, const std::function<void*(ULONG)>& alloc,
          const std::function<void(void*)>& free)
{
    std::vector<void*> live(kWindow, nullptr);
    for (size_t i = 0; i < kOps; ++i) {
        void*& slot = live[i % kWindow];
        if (slot != nullptr) free(slot);
        slot = alloc(sizes[i % sizes.size()]);
        tvbench::Keep(slot);
    }
    for (void* p : live)
        if (p != nullptr) free(p);
}

}  // namespace

int main(int argc, char** argv)
{
    IUnknown* unknown = nullptr;
    if (NewPoolAllocator(&unknown, IID_IPoolAllocator, nullptr, NonPagedPool) != S_OK) {
        std::printf("the pool allocator did not start\n");
        return 1;
    }
    auto* a = static_cast<IPoolAllocator*>(unknown);
    a->Init(NonPagedPool);
    const int rounds = tvbench::Rounds(argc, argv, 15);
    tvbench::Timing timing;
    timing.build = kBuild;
    for (ULONG fixed : {0UL, 8UL, 2048UL}) {
        const std::vector<ULONG> sizes = Sizes(4096, fixed);
        std::vector<tvbench::Side> sides = {
            {"pool allocator", "blocks from its regions",
             [&] { Pass(sizes, [a](ULONG n) { return a->AllocatePool(n); }, [a](void* p) { a->FreePool(p); }); }},
            {"kernel pool", "ExAllocatePoolWithTag / ExFreePool", [&] {
                 Pass(sizes, [](ULONG n) { return ExAllocatePoolWithTag(NonPagedPool, n, kTag); },
                      [](void* p) { ExFreePool(p); });
             }},
        };
        char title[64], work[96];
        std::snprintf(title, sizeof(title), fixed == 0 ? "Small blocks, 8 to 2048 bytes" : "Small blocks, %lu bytes",
                      static_cast<unsigned long>(fixed));
        std::snprintf(work, sizeof(work), "%zu allocations and frees, %zu live at a time", kOps, kWindow);
        tvbench::Compare(title, work, double(kOps), "alloc", sides, rounds, timing);
        std::printf("\n");
    }
    a->Release();
    return 0;
}
