// Level conversions against values Python computed from the published
// formulas (linear = 10^(dB/20) x 65535, truncated; dB = 20 log10(l/65535),
// in 1/65536 dB, truncated), and the 1 dB table fallback at DISPATCH_LEVEL.
#include <gtest/gtest.h>

#include "iha.h"  // compiled here so its declarations stay valid
#include "ntkern.h"
#include "topodescriptor.h"

namespace {

const LONG kDb = 65536;

struct DbCase {
    LONG dB;
    LONG linear;
};
struct LinearCase {
    ULONG linear;
    LONG dB;
};

// python3: int(10 ** (d / 1310720) * 65535), int(math.log10(l / 65535) * 1310720)
const DbCase kExactDb[] = {{0, 65535},       {-20 * kDb, 6553}, {-6 * kDb, 32845}, {-10 * kDb, 20723},
                           {-40 * kDb, 655}, {kDb, 73531},      {-32768, 61869},   {LONG(0x80000000), 0}};
const LinearCase kExactLinear[] = {{65535, 0},    {0, LONG(0x80000000)}, {32768, -394557}, {6553, -1310763},
                                   {1, -6313047}, {70000, 37519},        {100, -3691607}};

// The table: entry i is (i - 63) dB; dB to linear gives i x 1024 for the
// first entry at or above the value, linear to dB entry min(l / 1024, 63).
const DbCase kTableDb[] = {{-63 * kDb, 0}, {-100 * kDb, 0}, {-125 * kDb / 2, 1024},
                           {0, 64512},     {kDb, 65536},    {-kDb / 2, 64512}};
const LinearCase kTableLinear[] = {{0, -63 * kDb}, {1023, -63 * kDb},  {1024, -62 * kDb}, {64512, 0},
                                   {65535, 0},     {32768, -31 * kDb}, {0xFFFFFFFF, 0}};

void ExpectExact(const char* where)
{
    for (const DbCase& c : kExactDb) {
        EXPECT_EQ(dBToLinear(c.dB), c.linear) << where << " dB " << c.dB;
        EXPECT_EQ(cvtdBToLinear(c.dB), c.linear) << where << " dB " << c.dB;
    }
    for (const LinearCase& c : kExactLinear) {
        EXPECT_EQ(LinearTodB(c.linear), c.dB) << where << " linear " << c.linear;
        EXPECT_EQ(cvtLinearTodB(c.linear), c.dB) << where << " linear " << c.linear;
    }
}

// A locked heap the test controls.
struct Heap {
    static inline int allocations = 0;
    static inline int frees = 0;
    static inline bool fail = false;
    static ULONG Size() { return 112; }
    static PVOID Allocate(ULONG size)
    {
        if (fail) return nullptr;
        ++allocations;
        return ::operator new(size);
    }
    static void Free(PVOID block)
    {
        ++frees;
        ::operator delete(block);
    }
};
const TopologyFpuHeap kHeap = {Heap::Size, Heap::Allocate, Heap::Free};

class AtDispatch {
public:
    AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old_); }
    ~AtDispatch() { KeLowerIrql(old_); }

private:
    KIRQL old_;
};

TEST(TopologyConvert, ExactBelowDispatchLevel) { ExpectExact("passive"); }

TEST(TopologyConvert, ExactAtDispatchLevelWithASaveArea)
{
    TopologySetFpuHeap(&kHeap);
    Heap::fail = false;
    Heap::allocations = Heap::frees = 0;
    {
        AtDispatch dispatch;
        for (const DbCase& c : kExactDb) EXPECT_EQ(cvtdBToLinear(c.dB), c.linear) << c.dB;
        for (const LinearCase& c : kExactLinear) EXPECT_EQ(cvtLinearTodB(c.linear), c.dB) << c.linear;
    }
    TopologySetFpuHeap(nullptr);
    EXPECT_GT(Heap::allocations, 0);
    EXPECT_EQ(Heap::allocations, Heap::frees);
}

TEST(TopologyConvert, TableWhenNoSaveAreaAtDispatchLevel)
{
    TopologySetFpuHeap(&kHeap);
    Heap::fail = true;
    {
        AtDispatch dispatch;
        for (const DbCase& c : kTableDb) EXPECT_EQ(cvtdBToLinear(c.dB), c.linear) << c.dB;
        for (const LinearCase& c : kTableLinear) EXPECT_EQ(cvtLinearTodB(c.linear), c.dB) << c.linear;
    }
    Heap::fail = false;
    TopologySetFpuHeap(nullptr);
    // The default save area comes from nonpaged pool.
    {
        AtDispatch dispatch;
        EXPECT_EQ(cvtdBToLinear(-20 * kDb), 6553);
    }
}

}  // namespace
