// The 9x layer's object, heaps and pool classes, spin locks, FPU ownership,
// pages, time, deferred calls, interrupts, mathematics and 16-bit pointers.
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "layer9x_fixture.h"
#include "pool9x.h"
#include "vmm.h"
#include "vpicd.h"

namespace {

using CoreTest = Layer9xTest;

TEST_F(CoreTest, InterfacesAndOneInstance)
{
    // primary marks the interfaces that share the object's main pointer. ITvExplicit has a pointer
    // of its own within the object, so a caller must use what the query returned and not cast the
    // object to it.
    struct {
        const GUID* iid;
        bool primary;
    } const faces[] = {
        {&IID_ITvUnknown, true}, {&IID_IasSystem, true}, {&IID_IasSystem2, true}, {&IID_ITvExplicit, false}};
    for (const auto& f : faces) {
        void* out = nullptr;
        ASSERT_EQ(sys->NonDelegatingQueryInterface(*f.iid, &out), S_OK);
        EXPECT_EQ(out == static_cast<IasSystem2*>(sys), f.primary);
        // Each query took a reference, and this returns it, leaving the one the fixture holds.
        EXPECT_EQ(sys->NondelegatingRelease(), 1u);
    }
    void* out = &out;
    EXPECT_EQ(sys->NonDelegatingQueryInterface(IID_IasOSSrv, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // The fixture's object is still alive, so a second request gets null.
    EXPECT_EQ(C9xSys::CreateSystemObject(nullptr), nullptr) << "one instance at a time";
}

TEST_F(CoreTest, PoolClasses)
{
    // The class is the first whose block is larger than the request.
    struct {
        // A request as large as a block goes one class up: 7 bytes fit class 0, while 8 need class
        // 1. 256 and 1023 share class 6, so there is no step at 512. From 2048 on the answer is
        // -1, meaning that no class fits.
        ULONG size;
        LONG cls;
    } const cases[] = {{1, 0},   {7, 0},    {8, 1},    {15, 1},   {16, 2},    {255, 5},
                       {256, 6}, {1023, 6}, {1024, 7}, {2047, 7}, {2048, -1}, {100000, -1}};
    for (const auto& c : cases) EXPECT_EQ(C9xPoolAllocator::ClassOf(c.size), c.cls) << c.size;

    C9xPoolAllocator* pool = C9xPoolAllocator::Create(sys, C9xPoolAllocator::Locked);
    ASSERT_NE(pool, nullptr);
    // Two requests in a row come from the same run as neighbours, so their distance gives the
    // block size of the class.
    auto* a = static_cast<BYTE*>(pool->Allocate(8));
    auto* b = static_cast<BYTE*>(pool->Allocate(8));
    EXPECT_EQ(b - a, 16) << "8 bytes come from the 16-byte class";
    EXPECT_EQ(pool->ClassRuns(1), 1u);
    EXPECT_NE(Tv9xPageLockCount(reinterpret_cast<LINADDR>(a)), 0u) << "locked kind";
    void* big = pool->Allocate(2048);
    EXPECT_EQ(pool->LargeBlocks(), 1u) << "2,048 bytes get a page run of their own";
    // A request for 0 bytes still gets a block of its own, which has to be freed like any other.
    void* none = pool->Allocate(0);
    EXPECT_NE(none, nullptr);
    EXPECT_TRUE(pool->Free(none));
    EXPECT_FALSE(pool->Free(a + 1)) << "not the start of a block";
    // The pool tells a live block from a freed one: the first free succeeds and the second is
    // refused. The run must survive both, since b is still in it.
    EXPECT_TRUE(pool->Free(a));
    EXPECT_FALSE(pool->Free(a)) << "a second free changes nothing";
    EXPECT_TRUE(pool->Free(b));
    EXPECT_EQ(pool->ClassRuns(1), 0u) << "an empty run goes back";
    EXPECT_TRUE(pool->Free(big));
    EXPECT_EQ(pool->LargeBlocks(), 0u);
    pool->Shutdown();
}

// Random allocations and frees of both heaps: every live block keeps its
// own pattern, and every page goes back at the end.
TEST_F(CoreTest, HeapsUnderRandomOperations)
{
    // The fixed seed makes each run take the same steps, so a failure can be repeated.
    std::mt19937 random(1234);
    struct Block {
        BYTE* at;
        ULONG size;
        BYTE fill;
        bool locked;
    };
    std::vector<Block> live;
    auto check = [](const Block& b) {
        for (ULONG i = 0; i < b.size; ++i)
            if (b.at[i] != b.fill) return false;
        return true;
    };
    const ULONG sizes[] = {1, 8, 16, 31, 64, 100, 255, 256, 1000, 2047, 2048, 5000, 70000};
    for (int step = 0; step < 3000; ++step) {
        // About two steps in three allocate, so the live blocks grow to around a thousand and
        // frees strike among many neighbours.
        if (live.empty() || random() % 3 != 0) {
            // Adding 0, 1 or 2 crosses the class borders: 255 also gives 256 and 257, and 2047
            // also gives 2048, which leaves the classes.
            const ULONG size = sizes[random() % (sizeof sizes / sizeof sizes[0])] + random() % 3;
            const bool locked = random() % 2 == 0;
            auto* at = static_cast<BYTE*>(locked ? sys->LockedHeapAllocate(size) : sys->HeapAllocate(size));
            ASSERT_NE(at, nullptr);
            // Blocks given out again after a free are met here too, so clearing just the new pages
            // would not pass.
            for (ULONG i = 0; i < size; ++i) ASSERT_EQ(at[i], 0) << "zero-filled";
            // The lowest bit is set so that the pattern is never 0; a block wrongly cleared by a
            // later allocation then differs from its pattern.
            const BYTE fill = static_cast<BYTE>(random() | 1);
            std::memset(at, fill, size);
            live.push_back({at, size, fill, locked});
        } else {
            const size_t i = random() % live.size();
            ASSERT_TRUE(check(live[i])) << "a block was overwritten";
            ASSERT_EQ(live[i].locked ? sys->LockedHeapFree(live[i].at) : sys->HeapFree(live[i].at), S_OK);
            // The last block takes the freed one's place, which avoids moving the rest; the order
            // of the list has no meaning.
            live[i] = live.back();
            live.pop_back();
        }
    }
    for (const Block& b : live) {
        ASSERT_TRUE(check(b));
        // The refusal must also leave the block alone, as the right heap frees it in the next
        // line.
        EXPECT_EQ(b.locked ? sys->HeapFree(b.at) : sys->LockedHeapFree(b.at), E_FAIL) << "not that heap's block";
        ASSERT_EQ(b.locked ? sys->LockedHeapFree(b.at) : sys->HeapFree(b.at), S_OK);
    }
    // The fixture counted the runs before it created the layer, so equality means that the heaps
    // hold no page at all now.
    EXPECT_EQ(Tv9xPageRuns(), pageRuns) << "every run and header page freed";
}

TEST_F(CoreTest, NestedDeviceSpinLocks)
{
    void *device = nullptr, *plain = nullptr;
    // A lock made with a device turns interrupts off, one made without does nothing. Both handles
    // are fixed values and not addresses of allocated objects, and the test destroys neither.
    ASSERT_EQ(sys->CreateSpinLock(&device, reinterpret_cast<ITvDevice*>(this)), S_OK);
    ASSERT_EQ(sys->CreateSpinLock(&plain, nullptr), S_OK);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(device), 0xABCDEFu);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(plain), 0x12345678u);

    sys->AcquireSpinLock(plain);
    EXPECT_TRUE(Tv9xInterruptsEnabled()) << "a plain lock does nothing";
    sys->ReleaseSpinLock(plain);

    void* block = sys->HeapAllocate(32);
    // Acquiring twice brings the nesting to 2. Interrupts go off with the first and come back when
    // the count returns to 0, not at the first release.
    sys->AcquireSpinLock(device);
    sys->AcquireSpinLock(device);
    EXPECT_FALSE(Tv9xInterruptsEnabled());
    // The refused free has to leave the block allocated, which the successful free after the locks
    // are gone confirms.
    EXPECT_EQ(sys->HeapFree(block), E_FAIL) << "no free inside a device lock";
    sys->ReleaseSpinLock(device);
    EXPECT_FALSE(Tv9xInterruptsEnabled()) << "the outer lock still holds";
    sys->ReleaseSpinLock(device);
    EXPECT_TRUE(Tv9xInterruptsEnabled());
    // The count stays at 0; if it fell to -1, the next acquire would bring it to 0 and not to 1.
    sys->ReleaseSpinLock(device);
    EXPECT_EQ(sys->SpinLockNesting(), 0) << "a release without an acquire changes nothing";
    EXPECT_EQ(sys->HeapFree(block), S_OK) << "the block stayed allocated";

    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(sys->DisableAllInterrupts()), 0x12345678u);
    EXPECT_FALSE(Tv9xInterruptsEnabled());
    sys->EnableAllInterrupts(nullptr);
    EXPECT_TRUE(Tv9xInterruptsEnabled());
}

// The 108-byte protected-mode FNSAVE image (x86 manual): control, status
// and tag words, instruction and operand pointers, then ST(0)..ST(7) in
// 10 bytes each; the layer puts CR0 in front of it.
TEST_F(CoreTest, FpuOwnership)
{
    ULONG size = 0;
    ASSERT_EQ(sys->GetFPUBufSize(&size), S_OK);
    ASSERT_EQ(size, 112u);
    alignas(16) BYTE a[112], b[112];
    // A known filling shows afterwards whether an area was written at all.
    std::memset(a, 0xCC, sizeof a);
    std::memset(b, 0xCC, sizeof b);
    // TS is set before the save, so that the test can see the save clear it and the restore bring
    // it back.
    Tv9xWriteCR0(TV9X_CR0_BOOT | TV9X_CR0_TS);
    // Puts the FPU in a known state, a single 1.0 on an empty stack. The memory clobber keeps the
    // compiler from moving memory accesses across it.
    asm volatile("fninit\n\tfld1" ::: "memory");
    ASSERT_EQ(sys->SaveFPU(a), S_OK);
    // The first save made A the owner. The second still reports success but writes nothing, so a
    // caller cannot tell from the result that its area was left unfilled.
    ASSERT_EQ(sys->SaveFPU(b), S_OK);
    EXPECT_EQ(b[0], 0xCC) << "only the owner's area is saved";
    DWORD cr0;
    std::memcpy(&cr0, a, 4);
    EXPECT_EQ(cr0, TV9X_CR0_BOOT | TV9X_CR0_TS);
    EXPECT_EQ(Tv9xReadCR0() & (TV9X_CR0_TS | TV9X_CR0_EM), 0u) << "TS and EM cleared while saved";
    WORD control, tags;
    std::memcpy(&control, a + 4, 2);
    // The 4 skips CR0, and the 8 skips the control and status words, which take 4 bytes each in
    // this image.
    std::memcpy(&tags, a + 4 + 8, 2);
    EXPECT_EQ(control, 0x037F) << "the control word after FNINIT";
    // Two bits describe each register, 11 for empty and 00 for a valid number. The highest pair
    // belongs to register 7, where the first load goes, and is the one at 00.
    EXPECT_EQ(tags, 0x3FFF) << "one register in use, at the top (7)";
    const BYTE one[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};  // 1.0 in extended precision
    // Seven fields of 4 bytes come before the registers, so ST(0) is at offset 28 of the image.
    EXPECT_EQ(std::memcmp(a + 4 + 28, one, 10), 0);

    ASSERT_EQ(sys->RestoreFPU(b), S_OK);
    EXPECT_EQ(Tv9xReadCR0() & TV9X_CR0_TS, 0u) << "B is not the owner: nothing restored";
    ASSERT_EQ(sys->RestoreFPU(a), S_OK);
    EXPECT_EQ(Tv9xReadCR0(), TV9X_CR0_BOOT | TV9X_CR0_TS);
    double top = 0;
    // Stores the value and pops it, so the stack is empty again for the save that follows.
    asm volatile("fstpl %0" : "=m"(top));
    EXPECT_EQ(top, 1.0) << "the saved register is back";
    ASSERT_EQ(sys->SaveFPU(b), S_OK);
    EXPECT_NE(b[0], 0xCC) << "the owner was cleared: B saves now";
    ASSERT_EQ(sys->RestoreFPU(b), S_OK);
    // Puts CR0 back as at boot, because the restore of B also brought back the CR0 saved with it.
    Tv9xWriteCR0(TV9X_CR0_BOOT);
}

TEST_F(CoreTest, PageRuns)
{
    void* run = sys->AllocPages(5000, 1);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(sys->GetPageRangeSize(run), 8192u);
    // The two pages are counted before LockPages is called, so this number follows the allocation;
    // it returns to 0 with FreePages.
    EXPECT_EQ(sys->LockedPages(), 2u);
    auto* linear = static_cast<BYTE*>(sys->GetPageVirtAddr(run));
    EXPECT_EQ(sys->GetPageUserModeVirtAddr(run), linear);
    EXPECT_EQ(sys->GetPagePhysAddr(run, 0), 0u) << "no physical address before the lock";
    EXPECT_EQ(sys->UnlockPages(run), E_FAIL);
    // Locks count: after two, the first unlock leaves the physical addresses valid and the second
    // takes the lock away.
    ASSERT_EQ(sys->LockPages(run), S_OK);
    ASSERT_EQ(sys->LockPages(run), S_OK);
    // The offset within the page carries over, 5 in the second page. The two addresses are not
    // compared with each other, since the pages of an ordinary run need not be neighbours in
    // physical memory.
    const ULONG first = sys->GetPagePhysAddr(run, 0), second = sys->GetPagePhysAddr(run, 4096 + 5);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(first % 4096, 0u);
    EXPECT_EQ(second % 4096, 5u);
    EXPECT_EQ(sys->GetPagePhysAddr(run, 8192), 0u) << "past the run";
    EXPECT_NE(Tv9xPageLockCount(reinterpret_cast<LINADDR>(linear)), 0u);
    ASSERT_EQ(sys->UnlockPages(run), S_OK);
    EXPECT_NE(sys->GetPagePhysAddr(run, 0), 0u) << "one lock still there";
    ASSERT_EQ(sys->UnlockPages(run), S_OK);
    EXPECT_EQ(Tv9xPageLockCount(reinterpret_cast<LINADDR>(linear)), 0u);
    ASSERT_EQ(sys->FreePages(run), S_OK);
    EXPECT_EQ(sys->LockedPages(), 0u);

    // A contiguous run has physical addresses without being locked, and both locking and unlocking
    // are refused. One base serves the whole run: offset 9000 lies in the third page and is still
    // base + 9000.
    void* contiguous = sys->AllocContiguousPages(10000, nullptr);
    ASSERT_NE(contiguous, nullptr);
    EXPECT_EQ(sys->LockPages(contiguous), E_FAIL);
    EXPECT_EQ(sys->UnlockPages(contiguous), E_FAIL);
    const ULONG base = sys->GetPagePhysAddr(contiguous, 0);
    EXPECT_EQ(sys->GetPagePhysAddr(contiguous, 9000), base + 9000);
    EXPECT_EQ(sys->GetPageBusAddr(contiguous, 9000, nullptr), base + 9000);
    ASSERT_EQ(sys->FreePages(contiguous), S_OK);
    // A request for no pages gives null, unlike a heap request for 0 bytes.
    EXPECT_EQ(sys->AllocPages(0, 0), nullptr);
}

// The context that a callback fills in: how often it ran, and whether interrupts were off at its
// last run.
struct Fired {
    int count = 0;
    bool interruptsOff = false;
};

void STDMETHODCALLTYPE Count(void* context)
{
    auto* f = static_cast<Fired*>(context);
    ++f->count;
    f->interruptsOff = !Tv9xInterruptsEnabled();
}

// The handler form of Count; TRUE claims the interrupt as handled.
BOOL STDMETHODCALLTYPE Claim(void* context)
{
    Count(context);
    return TRUE;
}

TEST_F(CoreTest, TimeoutsAndDeferredCalls)
{
    ULONG start = 0, now = 0;
    sys->GetSystemTime(&start);
    void *timer = nullptr, *async = nullptr, *dpc = nullptr;
    ASSERT_EQ(sys->CreateTimeout(&timer), S_OK);
    ASSERT_EQ(sys->CreateInterruptTimeout(&async), S_OK);
    ASSERT_EQ(sys->CreateDpc(&dpc), S_OK);
    Fired t, a, d;
    ASSERT_EQ(sys->ScheduleTimeout(timer, Count, &t, 10), S_OK);
    ASSERT_EQ(sys->ScheduleInterruptTimeout(async, Count, &a, 5), S_OK);
    // At 9 ms the timer due at 10 is still waiting and the interrupt timeout due at 5 has run.
    // Arming again now moves the timer's deadline to 19, so nothing fires at 18 and the next
    // millisecond brings it, 19 after the start.
    Tv9xAdvanceClock(9);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(a.count, 1);
    EXPECT_TRUE(a.interruptsOff) << "interrupt timeouts run at interrupt time";
    ASSERT_EQ(sys->ScheduleTimeout(timer, Count, &t, 10), S_OK) << "re-arms";
    Tv9xAdvanceClock(9);
    EXPECT_EQ(t.count, 0);
    Tv9xAdvanceClock(1);
    EXPECT_EQ(t.count, 1);
    EXPECT_FALSE(t.interruptsOff);
    sys->GetSystemTime(&now);
    EXPECT_EQ(now - start, 19u);

    ASSERT_EQ(sys->ScheduleDpc(dpc, Count, &d), S_OK);
    ASSERT_EQ(sys->ScheduleDpc(dpc, Count, &d), S_OK);
    Tv9xRunEvents();
    EXPECT_EQ(d.count, 1) << "a queued call runs once";
    // Both are pending when they are destroyed, the timer due in 1 ms. The clock then passes that
    // time, and the unchanged counts show that destroying cancels a call that has not run yet.
    ASSERT_EQ(sys->ScheduleDpc(dpc, Count, &d), S_OK);
    ASSERT_EQ(sys->ScheduleTimeout(timer, Count, &t, 1), S_OK);
    EXPECT_EQ(sys->DestroyDpc(dpc), S_OK);
    EXPECT_EQ(sys->DestroyTimeout(timer), S_OK);
    EXPECT_EQ(sys->DestroyInterruptTimeout(async), S_OK);
    Tv9xAdvanceClock(5);
    EXPECT_EQ(d.count, 1) << "destroyed before it ran";
    EXPECT_EQ(t.count, 1);
}

TEST_F(CoreTest, Interrupts)
{
    Fired f;
    void* interrupt = nullptr;
    EXPECT_EQ(sys->RegisterInterrupt(&interrupt, reinterpret_cast<IInterruptSync*>(16), Claim, &f), E_FAIL);
    ASSERT_EQ(sys->RegisterInterrupt(&interrupt, reinterpret_cast<IInterruptSync*>(9), Claim, &f), S_OK);
    EXPECT_FALSE(Tv9xAssertIrq(9)) << "masked until started";
    ASSERT_EQ(sys->StartInterrupt(interrupt), S_OK);
    EXPECT_TRUE(Tv9xAssertIrq(9));
    EXPECT_TRUE(f.interruptsOff);
    EXPECT_FALSE(Tv9xAssertIrq(9)) << "until acknowledged";
    // A delivered interrupt holds its line until it is acknowledged. Of the four asserted in this
    // test two get through, one before this and one after.
    ASSERT_EQ(sys->AckInterrupt(interrupt), S_OK);
    EXPECT_TRUE(Tv9xAssertIrq(9));
    EXPECT_EQ(f.count, 2);
    // The second interrupt has not been acknowledged here, and unregistering must give the line
    // back all the same.
    ASSERT_EQ(sys->UnregisterInterrupt(interrupt), S_OK);
    EXPECT_EQ(Tv9xVirtualizedIrqs(), 0u);
}

TEST_F(CoreTest, MutexesAndSemaphores)
{
    void *mutex = nullptr, *sem = nullptr;
    ASSERT_EQ(sys->CreateMutex(&mutex), S_OK);
    EXPECT_EQ(sys->WaitMutex(mutex), S_OK);
    EXPECT_EQ(sys->AcquireMutex(mutex), S_OK);
    EXPECT_EQ(sys->ReleaseMutex(mutex), S_OK);
    EXPECT_EQ(sys->DeleteMutex(mutex), S_OK);
    // With a starting count of 1 the first wait passes at once, and the signal supplies the count
    // for the second. A wait at 0 would block this test.
    ASSERT_EQ(sys->CreateSemaphore(&sem, 1), S_OK);
    EXPECT_EQ(sys->WaitSemaphore(sem), S_OK);
    EXPECT_EQ(sys->SignalSemaphore(sem), S_OK);
    EXPECT_EQ(sys->WaitSemaphore(sem), S_OK);
    EXPECT_EQ(sys->DestroySemaphore(sem), S_OK);
    EXPECT_EQ(sys->SignalSemaphore(sem), E_FAIL) << "destroyed";
    LONG counter = 5;
    EXPECT_EQ(sys->InterlockedIncrement(&counter), 6);
    EXPECT_EQ(sys->InterlockedDecrement(&counter), 5);
}

// The math slots against C99's classification and glibc's libm.
TEST_F(CoreTest, Mathematics)
{
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    // Covers both zeros, a number close to the largest, the smallest subnormal, and both signs of
    // infinity and NaN.
    for (double x : {0.0, -0.0, 1.5, -3.25, 1e308, 4.9e-324, inf, -inf, nan, -nan}) {
        // Just zero or not zero is compared, as the two sides may use different values for true.
        EXPECT_EQ(sys->finite(x) != 0, std::isfinite(x) != 0) << x;
        EXPECT_EQ(sys->isnan(x) != 0, std::isnan(x) != 0) << x;
    }
    EXPECT_TRUE(std::isinf(sys->GetHugeNum()) && sys->GetHugeNum() > 0);
    EXPECT_EQ(sys->pow(2.0, 10.0), std::pow(2.0, 10.0));
    EXPECT_EQ(sys->atan2(1.0, -1.0), std::atan2(1.0, -1.0));
    EXPECT_EQ(sys->fmod(7.5, 2.0), std::fmod(7.5, 2.0));
    int e1 = 0, e2 = 0;
    // 48 is 0.75 times 2 to the 6th, so both should give 0.75 with exponent 6.
    EXPECT_EQ(sys->frexp(48.0, &e1), std::frexp(48.0, &e2));
    EXPECT_EQ(e1, e2);
    double w1 = 0, w2 = 0;
    // Both parts keep the sign: -2.75 splits into -0.75 and -2.
    EXPECT_EQ(sys->modf(-2.75, &w1), std::modf(-2.75, &w2));
    EXPECT_EQ(w1, w2);
    EXPECT_EQ(sys->ldexp(0.75, 4), 12.0);
    EXPECT_EQ(sys->log10(1000.0), std::log10(1000.0));
}

TEST_F(CoreTest, FlatPointers)
{
    static BYTE memory[64];
    // The limit of a selector is its last valid offset and not its size, here 63.
    const WORD selector = Tv9xCreateSelector(reinterpret_cast<LINADDR>(memory), sizeof memory - 1);
    ASSERT_NE(selector, 0);
    ULONG flat = 1;
    // The selector is in the high word and the offset in the low one, so this names byte 16 of the
    // array.
    ASSERT_EQ(sys->MapFlat16BitPointer((ULONG(selector) << 16) | 0x10, &flat), S_OK);
    EXPECT_EQ(flat, reinterpret_cast<ULONG>(memory + 0x10));
    // No selector 0x1234 was created, so the call fails; it also sets the result to 0, so that the
    // address from the call before cannot be used by mistake.
    EXPECT_EQ(sys->MapFlat16BitPointer(0x12340000, &flat), E_FAIL);
    EXPECT_EQ(flat, 0u);
    // The fixture's teardown does not count selectors, so the test has to free its own.
    Tv9xFreeSelector(selector);
}

}  // namespace
