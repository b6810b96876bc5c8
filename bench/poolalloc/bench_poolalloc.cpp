// Small blocks (8 to 2,048 bytes) allocated and freed in a rolling window of
// 256 live blocks: once the regions exist, the allocator makes no pool call.
#include "poolalloc.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr size_t kWindow = 256;
constexpr ULONG kTag = 0x74736542;  // 'Best'

// Range 0: sizes spread over every block class; otherwise that one size.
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

template <typename Alloc, typename Free>
void Run(benchmark::State& state, Alloc alloc, Free free)
{
    const std::vector<ULONG> sizes = Sizes(4096, ULONG(state.range(0)));
    std::vector<void*> live(kWindow, nullptr);
    size_t i = 0;
    for (auto _ : state) {
        void*& slot = live[i % kWindow];
        if (slot != nullptr) free(slot);
        slot = alloc(sizes[i % sizes.size()]);
        benchmark::DoNotOptimize(slot);
        ++i;
    }
    for (void* p : live)
        if (p != nullptr) free(p);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_PoolAllocator(benchmark::State& state)
{
    IUnknown* unknown = nullptr;
    NewPoolAllocator(&unknown, IID_IPoolAllocator, nullptr, NonPagedPool);
    auto* a = static_cast<IPoolAllocator*>(unknown);
    a->Init(NonPagedPool);
    Run(
        state, [a](ULONG size) { return a->AllocatePool(size); }, [a](void* p) { a->FreePool(p); });
    a->Release();
}
BENCHMARK(BM_PoolAllocator)->Arg(0)->Arg(8)->Arg(2048);

void BM_KernelPool(benchmark::State& state)
{
    Run(
        state, [](ULONG size) { return ExAllocatePoolWithTag(NonPagedPool, size, kTag); },
        [](void* p) { ExFreePool(p); });
}
BENCHMARK(BM_KernelPool)->Arg(0)->Arg(8)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
