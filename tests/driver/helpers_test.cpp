/*
 * Checks the driver's basic helpers: a linked list with a cursor, the zero-filling allocation
 * functions, and a reference-counted base object that can be aggregated. They meet in the pool:
 * list nodes and the objects made here are blocks tagged TV_TAG_OBJECT, so comparing the
 * outstanding count before and after shows leaks. Allocation failures are armed just before the
 * call that should meet them. The allocation test also swaps the global PoolAllocator and must put
 * null back before its fake goes away.
 */
#include "clinklist.h"
#include "cunknown.h"
#include "ipoolallocator.h"
#include "ntkern.h"
#include "tvnew.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The list's record as the system lays it out: cursor, head, tail, count.
struct ListWords {
    const void* cur;
    const CLinkListItem* head;
    const CLinkListItem* end;
    ULONG count;
};
// The cast works only while CLinkList starts with these four fields in this order. The result is a
// live view, so later reads through it see later changes.
const ListWords& Words(const CLinkList& l) { return *reinterpret_cast<const ListWords*>(&l); }

// The walk uses the list's own cursor and leaves it past the last item, so a test that needs a
// position afterwards has to call Top again.
std::vector<int> Walk(CLinkList& l)
{
    std::vector<int> v;
    for (l.Top(); !l.End(); l.Next()) v.push_back(*static_cast<int*>(l.GetCurItem()));
    return v;
}

class LinkList : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = TvPoolOutstandingBlocks(TV_TAG_OBJECT); }
    void TearDown() override { EXPECT_EQ(baseline_, TvPoolOutstandingBlocks(TV_TAG_OBJECT)); }
    int items_[5] = {10, 11, 12, 13, 14};
    ULONG baseline_ = 0;
};

TEST_F(LinkList, WalksInInsertionOrderAndCursorStaysOnInsert)
{
    CLinkList l;
    EXPECT_TRUE(l.End());
    EXPECT_EQ(nullptr, l.GetCurItem());
    l.Insert(&items_[0]);
    // Insertion does not place the cursor, so Top is needed before an item can be read.
    l.Top();
    l.Insert(&items_[1]);
    l.Insert(&items_[2]);
    EXPECT_EQ(&items_[0], l.GetCurItem());  // cursor did not move
    EXPECT_EQ((std::vector<int>{10, 11, 12}), Walk(l));
    EXPECT_EQ(3u, l.Count());
    // An item costs exactly one pool block, its node. The list object itself is on the stack.
    EXPECT_EQ(3u * 1, TvPoolOutstandingBlocks(TV_TAG_OBJECT) - baseline_);
}

TEST_F(LinkList, RemoveOnlyItemClearsEveryField)
{
    CLinkList l;
    l.Insert(&items_[0]);
    l.Top();
    EXPECT_EQ(&items_[0], l.RemoveCurItem());
    const ListWords& w = Words(l);
    EXPECT_EQ(nullptr, w.cur);
    EXPECT_EQ(nullptr, w.head);
    EXPECT_EQ(nullptr, w.end);
    EXPECT_EQ(0u, w.count);
    EXPECT_EQ(nullptr, l.RemoveCurItem());  // null cursor
}

TEST_F(LinkList, RemoveTailLeavesCursorAtEndAndTailOnPredecessor)
{
    CLinkList l;
    for (int i = 0; i < 3; ++i) l.Insert(&items_[i]);
    l.Top();
    l.Next();
    // The cursor is on the middle node here. Its address is kept so that it can be compared with
    // the tail once the last node is gone.
    const CLinkListItem* middle = Words(l).head->mpNext;
    l.Next();
    EXPECT_EQ(&items_[2], l.RemoveCurItem());
    EXPECT_TRUE(l.End());
    EXPECT_EQ(middle, Words(l).end);
    EXPECT_EQ(nullptr, middle->mpNext);
    // Insertion after removals keeps the order.
    l.Insert(&items_[3]);
    l.Top();
    // The list holds 10, 11 and 13 at this point. Removing 10 makes 11 the head, whose back link
    // must become null.
    EXPECT_EQ(&items_[0], l.RemoveCurItem());  // head removal moves to the successor
    EXPECT_EQ(&items_[1], l.GetCurItem());
    EXPECT_EQ(nullptr, Words(l).head->mpPrev);
    l.Insert(&items_[4]);
    EXPECT_EQ((std::vector<int>{11, 13, 14}), Walk(l));
}

TEST_F(LinkList, DestructorFreesNodesNotItemsAndFailedInsertDoesNothing)
{
    {
        CLinkList l;
        l.Insert(&items_[0]);
        // The armed failure hits the node of the second insertion. The count and the walk show
        // that the list was not left half linked.
        TvPoolFailNextAllocations(1);
        l.Insert(&items_[1]);
        EXPECT_EQ(1u, l.Count());
        EXPECT_EQ((std::vector<int>{10}), Walk(l));
    }
    EXPECT_EQ(10, items_[0]);
    EXPECT_EQ(11, items_[1]);
}

// An allocator that hands out dirty memory and counts its calls.
class FakeAllocator : public IPoolAllocator {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return STATUS_NOT_IMPLEMENTED; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    NTSTATUS STDMETHODCALLTYPE Init(POOL_TYPE) override { return STATUS_SUCCESS; }
    void* STDMETHODCALLTYPE AllocatePool(ULONG size) override
    {
        ++allocs;
        void* p = ::operator new(size);
        // The 0xCC fill means that zeros seen by a caller must have been written by TvDriverNew,
        // not found in fresh memory.
        std::memset(p, 0xCC, size);
        return p;
    }
    void STDMETHODCALLTYPE FreePool(void* p) override
    {
        ++frees;
        ::operator delete(p);
    }
    int allocs = 0, frees = 0;
};

bool AllZero(const void* p, size_t n)
{
    const auto* b = static_cast<const UCHAR*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

TEST(DriverNew, ZeroFilledFromAllocatorOrKernelPool)
{
    ULONG before = TvPoolOutstandingBlocks(TV_TAG_OBJECT);
    EXPECT_EQ(nullptr, TvDriverNew(0));
    void* p = TvDriverNew(10);
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(AllZero(p, 10));
    EXPECT_EQ(before + 1, TvPoolOutstandingBlocks(TV_TAG_OBJECT));
    TvDriverDelete(p);
    TvDriverDelete(nullptr);
    EXPECT_EQ(before, TvPoolOutstandingBlocks(TV_TAG_OBJECT));

    TvPoolFailNextAllocations(1);
    // A refused allocation returns null rather than throwing, so callers must test the pointer.
    EXPECT_EQ(nullptr, TvDriverNew(16));

    FakeAllocator fake;
    // From here on requests go to the fake. The block q must also be deleted before the pointer is
    // reset, because the delete has to reach the allocator that supplied it.
    PoolAllocator = &fake;
    EXPECT_EQ(nullptr, TvDriverNew(0));
    void* q = TvDriverNew(10);
    ASSERT_NE(nullptr, q);
    EXPECT_TRUE(AllZero(q, 10));
    TvDriverDelete(q);
    PoolAllocator = nullptr;
    // A count of one shows that the request for 0 bytes was answered without asking the allocator.
    EXPECT_EQ(1, fake.allocs);
    EXPECT_EQ(1, fake.frees);
    EXPECT_EQ(before, TvPoolOutstandingBlocks(TV_TAG_OBJECT));
}

// A derived object that releases itself again from its destructor, as code
// running there might; the count reset keeps it from a second deletion.
class Probe : public CUnknown {
public:
    Probe(int* destroyed) : CUnknown(nullptr), destroyed_(destroyed) {}
    TV_DELETING_DESTRUCTOR(Probe)
    LONG Count() const { return m_lRefCount; }

    ~Probe()
    {
        // The count goes up before the extra reference pair, so a second deletion would show as 2.
        ++*destroyed_;
        NonDelegatingAddRef();
        NonDelegatingRelease();
    }

private:
    int* destroyed_;
};

TEST(CUnknownBase, QueryInterfaceAndReleaseAtZero)
{
    ULONG before = TvPoolOutstandingBlocks(TV_TAG_OBJECT);
    int destroyed = 0;
    // The object is built in memory from TvDriverNew because the release that reaches zero hands
    // the block back to the same pool.
    auto* mem = TvDriverNew(sizeof(Probe));
    ASSERT_NE(nullptr, mem);
    Probe* p = new (mem) Probe(&destroyed);
    EXPECT_EQ(0, p->Count());
    EXPECT_EQ(1u, p->NonDelegatingAddRef());

    // The pointer starts non-null so that the failed query can be seen to clear it.
    void* out = &destroyed;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, p->NonDelegatingQueryInterface(IID_IRealUnknown, &out));
    EXPECT_EQ(nullptr, out);
    // IID_IUnknown yields the non-delegating interface and adds a reference, taking the count from
    // 1 to 2.
    EXPECT_EQ(STATUS_SUCCESS, p->NonDelegatingQueryInterface(IID_IUnknown, &out));
    EXPECT_EQ(static_cast<INonDelegatingUnknown*>(p), out);
    EXPECT_EQ(2, p->Count());

    // Not aggregated: the outer object is the object itself.
    IUnknown* outer = p->GetOuterUnknown();
    EXPECT_EQ(3u, outer->AddRef());
    EXPECT_EQ(2u, outer->Release());

    EXPECT_EQ(1u, p->NonDelegatingRelease());
    EXPECT_EQ(0u, p->NonDelegatingRelease());
    EXPECT_EQ(1, destroyed);
    EXPECT_EQ(before, TvPoolOutstandingBlocks(TV_TAG_OBJECT));
}

TEST(CUnknownBase, AggregatedObjectDelegatesToOuter)
{
    int destroyed = 0;
    Probe outerProbe(&destroyed);  // a stack object: never released to 0
    // With a count of 1, the pair in the destructor goes to 2 and back to 1, so the stack object
    // is not deleted through the pool.
    outerProbe.NonDelegatingAddRef();
    IUnknown* outer = outerProbe.GetOuterUnknown();
    auto* mem = TvDriverNew(sizeof(Probe));
    ASSERT_NE(nullptr, mem);
    class Inner : public CUnknown {
    public:
        explicit Inner(IUnknown* o) : CUnknown(o) {}
        TV_DELETING_DESTRUCTOR(Inner)
    };
    Inner* inner = new (mem) Inner(outer);
    EXPECT_EQ(outer, inner->GetOuterUnknown());
    EXPECT_EQ(1u, inner->NonDelegatingAddRef());
    EXPECT_EQ(0u, inner->NonDelegatingRelease());
    // The inner object counted its own references and was deleted at zero, while the outer count
    // stayed at 1: aggregation takes no reference on the outer object.
    EXPECT_EQ(1, outerProbe.Count());
}

}  // namespace
