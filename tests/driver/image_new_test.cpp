// A driver image is a shared object that exports only DriverEntry and binds
// its own operator new (zero-filling, kernel pool tag 'PcNw') inside itself.
#include "ntkern.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include "testpaths.h"

namespace {

struct NewProbe {
    ULONG size;
    void* block;
    ULONG allZero;
    ULONG deleted;
};
typedef NTSTATUS(NTAPI* Entry)(void*, void*);

const ULONG kTagPcNw = 'P' | ('c' << 8) | ('N' << 16) | ('w' << 24);

TEST(DriverImage, OwnOperatorNewAndOnlyDriverEntryExported)
{
    void* image = dlopen(tvtest::BuildPath(TEST_IMAGE).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, image) << dlerror();
    auto entry = reinterpret_cast<Entry>(dlsym(image, "DriverEntry"));
    ASSERT_NE(nullptr, entry);
    // dlsym also searches the image's dependencies (the C++ runtime has its
    // own operator new): whatever it finds must not come from the image.
    Dl_info self{};
    ASSERT_NE(0, dladdr(reinterpret_cast<void*>(entry), &self));
    for (const char* hidden : {"_Znwj", "_Znaj", "_ZdlPv", "TvDriverNew", "PoolAllocator"}) {
        void* sym = dlsym(image, hidden);
        Dl_info where{};
        if (sym != nullptr && dladdr(sym, &where) != 0) {
            EXPECT_NE(self.dli_fbase, where.dli_fbase) << hidden << " is exported by the image";
        }
    }

    ULONG before = TvPoolOutstandingBlocks(kTagPcNw);
    NewProbe keep{10, nullptr, 0, 0};
    ASSERT_EQ(STATUS_SUCCESS, entry(&keep, nullptr));
    ASSERT_NE(nullptr, keep.block);
    EXPECT_EQ(1u, keep.allZero);
    EXPECT_EQ(before + 1, TvPoolOutstandingBlocks(kTagPcNw));  // from the kernel pool

    NewProbe freed{32, nullptr, 0, 1};
    ASSERT_EQ(STATUS_SUCCESS, entry(&freed, nullptr));
    EXPECT_EQ(1u, freed.allZero);
    EXPECT_EQ(before + 1, TvPoolOutstandingBlocks(kTagPcNw));

    NewProbe none{0, &keep, 0, 0};
    entry(&none, nullptr);
    EXPECT_EQ(nullptr, none.block);  // a size of 0 gives null

    TvPoolFailNextAllocations(1);
    NewProbe failed{8, &keep, 0, 0};
    entry(&failed, nullptr);
    EXPECT_EQ(nullptr, failed.block);
    ExFreePool(keep.block);
    EXPECT_EQ(before, TvPoolOutstandingBlocks(kTagPcNw));
}

}  // namespace
