// The NT platform layer: start-up switches from the service key, the two
// heaps' size classes (seen in the kernel pool's accounting by tag) and the
// level rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipoolallocator.h"
#include "ipowermonitor.h"
#include "system.h"
#include "tvnew.h"

namespace {

// Starts the platform layer from registry text and observes it from outside, through the kernel
// pool's byte and block counts per tag and through the interfaces it agrees to answer. Boot resets
// the registry, loads the switches, then creates and initialises the object; that order matters
// because the switches are read at start-up. The fixture holds the creation reference, and its
// teardown expects the last release to return 0 and the pool tags to be empty. A test that
// releases the object itself must therefore set the pointer to null.
const ULONG TAG_LOOKASIDE = TV_POOL_TAG('U', 'L', 'H', 'P');

class SystemTest : public ::testing::Test {
protected:
    // Takes the lines to place under the service key, so an empty string means a key with no
    // switches set. An assertion that fails here leaves this helper but does not stop the calling
    // test.
    void Boot(const std::string& values)
    {
        TvRegReset();
        std::string text = "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVOSSNT]\n" + values;
        std::string error;
        ASSERT_EQ(TvRegLoadText(text.data(), text.size(), &error), STATUS_SUCCESS) << error;
        system = reinterpret_cast<CNTSys*>(reinterpret_cast<ITvAggregatable*>(CNTSys::CreateSystemObject(nullptr)));
        ASSERT_NE(system, nullptr);
        ASSERT_EQ(system->Init(nullptr), S_OK);
    }
    void TearDown() override
    {
        // The pointer is null when a test has already released the object or never booted one.
        if (system != nullptr) {
            EXPECT_EQ(system->NondelegatingRelease(), 0u);
        }
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_DDK), 0u);
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_OBJECT), 0u);
    }
    CNTSys* system = nullptr;
};

// Each block carries a four-byte size word, and the sum picks the class. A request for 1020 makes
// 1024 and fits the smallest entry, 1021 makes 1025 and moves up to 2048, and 4093 makes 4097,
// which is beyond the largest entry and goes to the pool at its exact size.
TEST_F(SystemTest, HeapSizeClasses)
{
    Boot("");
    struct {
        ULONG size;
        ULONG lookasideBytes;  // entry taken from a list, or 0
        ULONG poolBytes;       // exact pool block, or 0
    } const cases[] = {
        {1, 1024, 0},    {1020, 1024, 0}, {1021, 2048, 0}, {2044, 2048, 0},
        {2045, 4096, 0}, {4092, 4096, 0}, {4093, 0, 4097}, {10000, 0, 10004},
    };
    for (bool locked : {false, true}) {
        // Blocks are kept until the end, so every allocation takes a new entry.
        std::vector<void*> held;
        for (const auto& c : cases) {
            // Both totals are read again before each allocation, so the differences below belong
            // to this block alone.
            SIZE_T lists = TvPoolOutstandingBytes(TAG_LOOKASIDE), pool = TvPoolOutstandingBytes(TV_TAG_DDK);
            void* block = locked ? system->LockedHeapAllocate(c.size) : system->HeapAllocate(c.size);
            ASSERT_NE(block, nullptr) << c.size;
            // The stored size includes the word itself: a request for 1 stores 5, and 10000 stores
            // 10004.
            EXPECT_EQ(reinterpret_cast<ULONG*>(block)[-1], c.size + 4) << "size word in front";
            static_cast<char*>(block)[c.size - 1] = 1;
            EXPECT_EQ(TvPoolOutstandingBytes(TAG_LOOKASIDE) - lists, c.lookasideBytes)
                << c.size << " locked " << locked;
            EXPECT_EQ(TvPoolOutstandingBytes(TV_TAG_DDK) - pool, c.poolBytes) << c.size << " locked " << locked;
            held.push_back(block);
        }
        // A block must return to the heap it came from, so the same flag chooses the free call.
        for (void* block : held) EXPECT_EQ(locked ? system->LockedHeapFree(block) : system->HeapFree(block), S_OK);
    }
    EXPECT_EQ(system->HeapAllocate(0), nullptr);
    EXPECT_EQ(system->LockedHeapAllocate(0), nullptr);
    EXPECT_EQ(system->HeapFree(nullptr), E_POINTER);
}

TEST_F(SystemTest, HeapLevels)
{
    Boot("");
    void* paged = system->HeapAllocate(16);
    ASSERT_NE(paged, nullptr);
    KIRQL old;
    // At DISPATCH_LEVEL page faults cannot be served, so the pageable heap refuses both to
    // allocate and to free, while the locked heap keeps working.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(system->HeapAllocate(16), nullptr);
    EXPECT_EQ(system->HeapFree(paged), TV_E_WRONG_IRQL);
    void* locked = system->LockedHeapAllocate(16);
    EXPECT_NE(locked, nullptr);
    EXPECT_EQ(system->LockedHeapFree(locked), S_OK);
    // The refused release reports the unchanged count of 1, which leaves the reference for
    // teardown to drop at PASSIVE_LEVEL.
    EXPECT_EQ(system->NondelegatingRelease(), 1u) << "count unchanged above PASSIVE_LEVEL";
    KeLowerIrql(old);
    // The earlier refusal left the block allocated, so it can still be freed here.
    EXPECT_EQ(system->HeapFree(paged), S_OK);
}

TEST_F(SystemTest, SwitchesDecideWhatIsAnswered)
{
    struct {
        const char* values;
        bool registryPatch, allocators, powerMonitor;
    } const cases[] = {
        {"", false, false, false},
        {"\"EnableRegistryPatch\"=dword:00000001\n", true, false, false},
        {"\"UseFastPoolAllocator\"=dword:00000001\n", false, true, false},
        {"\"EnablePowerMonitor\"=dword:00000001\n\"UseFastPoolAllocator\"=dword:00000000\n", false, false, true},
        {"\"EnableRegistryPatch\"=\"1\"\n", false, false, false},  // not a 32-bit value
    };
    for (const auto& c : cases) {
        Boot(c.values);
        struct {
            const GUID* iid;
            bool expected;
        } const answers[] = {{&IID_IasSystem, true},
                             {&IID_IasSystem2, true},
                             {&IID_IRegistryPatch, c.registryPatch},
                             {&IID_INonPagedPoolAllocator, c.allocators},
                             {&IID_IPagedPoolAllocator, c.allocators},
                             {&IID_IPowerMonitor, c.powerMonitor},
                             {&IID_IPoolAllocator, false}};
        for (const auto& a : answers) {
            // A non-null start value shows that a refused query clears the out pointer.
            void* out = reinterpret_cast<void*>(1);
            HRESULT hr = system->NonDelegatingQueryInterface(*a.iid, &out);
            EXPECT_EQ(hr >= 0, a.expected) << c.values << " iid " << a.iid->Data1;
            if (!a.expected) {
                EXPECT_EQ(hr, E_NOINTERFACE);
                EXPECT_EQ(out, nullptr);
            } else if (*a.iid == IID_IasSystem || *a.iid == IID_IasSystem2 || *a.iid == IID_IRegistryPatch) {
                // These three interfaces count on the layer object itself, so the reference goes
                // back through its own counter. The others are released through the pointer
                // returned. Either way the count must reach 0 at the end of the case.
                system->NondelegatingRelease();
            } else {
                static_cast<IUnknown*>(out)->Release();
            }
        }
        if (c.powerMonitor) {
            IPowerMonitor* monitor = nullptr;
            ASSERT_EQ(system->NonDelegatingQueryInterface(IID_IPowerMonitor, reinterpret_cast<void**>(&monitor)), S_OK);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            // The first argument, 4, must come back from PowerAction. Sending it at DISPATCH_LEVEL
            // shows that the notification does not need PASSIVE_LEVEL, and reading it after the
            // release shows that the layer keeps the value.
            monitor->NotifyCallbacks(reinterpret_cast<PVOID>(4), nullptr);
            KeLowerIrql(old);
            monitor->Release();
            EXPECT_EQ(system->PowerAction(), 4u);
        }
        EXPECT_EQ(system->NondelegatingRelease(), 0u);
        // Stops teardown from releasing the object a second time.
        system = nullptr;
    }
}

TEST_F(SystemTest, NotCreatedAbovePassiveLevel)
{
    KIRQL old;
    // APC_LEVEL is the first step above PASSIVE_LEVEL, so the refusal is tested right at its
    // limit. Nothing is booted here, and teardown finds a null pointer.
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_EQ(CNTSys::CreateSystemObject(nullptr), nullptr);
    KeLowerIrql(old);
}

}  // namespace
