#include "complist.h"

#include "ipoolallocator.h"
#include "ntkern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A distinct component or renderer id per number.
GUID Id(ULONG n) { return GUID{0x5EED0000 + n, 0x1234, 0x4ABC, {0x80, 0, 0, 0, 0, 0, 0, UCHAR(n)}}; }

// Stand-in objects: the lists copy the pointers and never call them.
ITvUnknown* Object(ULONG n) { return reinterpret_cast<ITvUnknown*>(ULONG_PTR(0x10000 + 16 * n)); }

_cmpInfo Component(ULONG n) { return _cmpInfo{Object(n), Id(n)}; }

_rndInfo Renderer(ULONG id, const char16_t* name, ULONG flags = 0)
{
    _rndInfo r{};
    r.rendererId = Id(id);
    CopyRendererName(r.name, name);
    r.flags = flags;
    return r;
}

std::u16string Name(const _rndInfo& r) { return std::u16string(r.name); }

// Every test leaves the kernel pool as it found it and no fault pending.
class Lists : public ::testing::Test {
protected:
    void SetUp() override
    {
        blocks_ = TvPoolOutstandingBlocks(TV_TAG_OBJECT);
        bytes_ = TvPoolOutstandingBytes(TV_TAG_OBJECT);
    }
    void TearDown() override
    {
        TvPoolFailNextAllocations(0);
        EXPECT_EQ(blocks_, TvPoolOutstandingBlocks(TV_TAG_OBJECT));
    }
    // Bytes of pool that the test's lists hold now.
    SIZE_T Bytes() const { return TvPoolOutstandingBytes(TV_TAG_OBJECT) - bytes_; }
    ULONG Blocks() const { return TvPoolOutstandingBlocks(TV_TAG_OBJECT) - blocks_; }

    ULONG blocks_ = 0;
    SIZE_T bytes_ = 0;
};

void ExpectComponents(const ComponentList& l, ULONG count)
{
    ASSERT_EQ(count, l.Count());
    for (ULONG i = 0; i < count; ++i) {
        _cmpInfo c{};
        ASSERT_EQ(S_OK, l.Enum(i, &c)) << i;
        EXPECT_EQ(Object(i), c.object) << i;
        EXPECT_TRUE(IsEqualGUID(Id(i), c.componentId)) << i;
    }
    _cmpInfo past{};
    EXPECT_EQ(E_FAIL, l.Enum(count, &past));
}

TEST_F(Lists, ComponentArrayGrowsByFourWhenTheEighthIsAdded)
{
    ComponentList l;
    EXPECT_EQ(0u, l.Count());
    EXPECT_EQ(7u, l.Capacity());
    EXPECT_EQ(8 * sizeof(_cmpInfo), Bytes());
    for (ULONG i = 0; i < 7; ++i) {
        _cmpInfo c = Component(i);
        EXPECT_EQ(i, l.AddComponent(&c));
    }
    EXPECT_EQ(7u, l.Capacity());
    _cmpInfo eighth = Component(7);
    EXPECT_EQ(7u, l.AddComponent(&eighth));
    EXPECT_EQ(11u, l.Capacity());
    EXPECT_EQ(12 * sizeof(_cmpInfo), Bytes());  // one array of 12 records
    ExpectComponents(l, 8);

    _cmpInfo probe{nullptr, Id(5)};
    EXPECT_EQ(S_OK, l.Find(&probe));
    EXPECT_EQ(Object(5), probe.object);
}

TEST_F(Lists, ComponentFindTakesTheFirstMatchAndLeavesAMissUntouched)
{
    ComponentList l;
    _cmpInfo a = Component(1), b{Object(9), Id(1)};
    l.AddComponent(&a);
    l.AddComponent(&b);
    _cmpInfo probe{nullptr, Id(1)};
    EXPECT_EQ(S_OK, l.Find(&probe));
    EXPECT_EQ(Object(1), probe.object);

    _cmpInfo miss{Object(42), Id(2)};
    EXPECT_EQ(E_FAIL, l.Find(&miss));
    EXPECT_EQ(Object(42), miss.object);
}

// When growing fails the capacity stays with the array really allocated: the
// record that filled the array is kept, the next addition grows first and is
// dropped when that fails too. Under the sanitizer any write past the array
// would stop the test.
TEST_F(Lists, ComponentGrowthFailureDropsRatherThanOverruns)
{
    ComponentList l;
    for (ULONG i = 0; i < 7; ++i) {
        _cmpInfo c = Component(i);
        l.AddComponent(&c);
    }
    TvPoolFailNextAllocations(1);
    _cmpInfo c7 = Component(7);
    EXPECT_EQ(7u, l.AddComponent(&c7));  // written into the last free slot
    EXPECT_EQ(7u, l.Capacity());
    EXPECT_EQ(8 * sizeof(_cmpInfo), Bytes());

    TvPoolFailNextAllocations(1);
    _cmpInfo extra{Object(99), Id(99)};
    EXPECT_EQ(LIST_ADD_FAILED, l.AddComponent(&extra));
    EXPECT_EQ(7u, l.Capacity());
    ExpectComponents(l, 8);

    _cmpInfo c8 = Component(8);  // memory is back: grows, then adds
    EXPECT_EQ(8u, l.AddComponent(&c8));
    EXPECT_EQ(11u, l.Capacity());
    EXPECT_EQ(12 * sizeof(_cmpInfo), Bytes());
    ExpectComponents(l, 9);
}

TEST_F(Lists, ListsWithoutAnArrayStayEmpty)
{
    TvPoolFailNextAllocations(1);
    ComponentList components;
    TvPoolFailNextAllocations(1);
    RendererList renderers;
    EXPECT_EQ(0u, Blocks());
    EXPECT_EQ(0u, components.Capacity());
    EXPECT_EQ(0u, renderers.Capacity());

    _cmpInfo c = Component(0);
    EXPECT_EQ(LIST_ADD_FAILED, components.AddComponent(&c));
    _rndInfo r = Renderer(0, u"Main");
    EXPECT_EQ(LIST_ADD_FAILED, renderers.AddRenderer(&r));
    _rndInfo out{};
    EXPECT_EQ(E_FAIL, renderers.Enum(0, &out));
    EXPECT_EQ(E_FAIL, components.Enum(0, &c));
    EXPECT_EQ(0u, Blocks());

    TvPoolFailNextAllocations(1);
    EXPECT_EQ(nullptr, RendererList::Create());
    TvPoolFailNextAllocations(1);
    EXPECT_EQ(nullptr, ComponentList::Create());
    EXPECT_EQ(0u, Blocks());
}

// The driver's pool allocator, failing its n-th allocation (counted from 1);
// blocks come from the kernel pool with the object tag.
class FailingAllocator : public IPoolAllocator {
public:
    explicit FailingAllocator(ULONG failAt) : failAt_(failAt) { PoolAllocator = this; }
    ~FailingAllocator() { PoolAllocator = nullptr; }
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    NTSTATUS STDMETHODCALLTYPE Init(POOL_TYPE) override { return STATUS_SUCCESS; }
    void* STDMETHODCALLTYPE AllocatePool(ULONG size) override
    {
        if (++calls_ == failAt_) return nullptr;
        return ExAllocatePoolWithTag(NonPagedPool, size, TV_TAG_OBJECT);
    }
    void STDMETHODCALLTYPE FreePool(void* block) override { ExFreePool(block); }

private:
    ULONG failAt_;
    ULONG calls_ = 0;
};

// A list object whose array cannot be allocated is not handed out, and a
// renderer whose component list gets no array has no component list.
TEST_F(Lists, ListWithoutItsArrayIsFreedAndNotHandedOut)
{
    {
        FailingAllocator second(2);
        EXPECT_EQ(nullptr, RendererList::Create());
    }
    {
        FailingAllocator second(2);
        EXPECT_EQ(nullptr, ComponentList::Create());
    }
    EXPECT_EQ(0u, Blocks());

    RendererList l;
    FailingAllocator second(2);
    _rndInfo r = Renderer(0, u"Main");
    EXPECT_EQ(0u, l.AddRenderer(&r));
    ASSERT_EQ(S_OK, l.Find(&r));
    EXPECT_EQ(nullptr, r.componentList);
}

TEST_F(Lists, RendererArrayGrowsByEightWhenTheSixtyFourthIsAdded)
{
    RendererList* l = RendererList::Create();
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(63u, l->Capacity());
    EXPECT_EQ(sizeof(RendererList) + 64 * sizeof(_rndInfo), Bytes());
    for (ULONG i = 0; i < 64; ++i) {
        _rndInfo r = Renderer(i, u"R");
        EXPECT_EQ(i, l->AddRenderer(&r));
    }
    EXPECT_EQ(71u, l->Capacity());
    // The list, its array of 72 records and 64 component lists of 8 records.
    EXPECT_EQ(sizeof(RendererList) + 72 * sizeof(_rndInfo) + 64 * (sizeof(ComponentList) + 8 * sizeof(_cmpInfo)),
              Bytes());
    for (ULONG i = 0; i < 64; ++i) {
        _rndInfo r{};
        ASSERT_EQ(S_OK, l->Enum(i, &r));
        EXPECT_TRUE(IsEqualGUID(Id(i), r.rendererId));
        ASSERT_NE(nullptr, r.componentList);
        EXPECT_EQ(0u, r.componentList->Count());
    }
    _rndInfo past{};
    EXPECT_EQ(E_FAIL, l->Enum(64, &past));
    delete l;  // the component lists go with it (checked by the fixture)
}

TEST_F(Lists, RendererGrowthFailureDropsRatherThanOverruns)
{
    RendererList l;
    for (ULONG i = 0; i < 63; ++i) {
        _rndInfo r = Renderer(i, u"R");
        l.AddRenderer(&r);
    }
    // The 64th: its component list and then the growth fail; it is kept
    // without a component list.
    TvPoolFailNextAllocations(2);
    _rndInfo r63 = Renderer(63, u"R");
    EXPECT_EQ(63u, l.AddRenderer(&r63));
    EXPECT_EQ(0u, TvPoolPendingFailures());
    EXPECT_EQ(63u, l.Capacity());
    _rndInfo out{};
    ASSERT_EQ(S_OK, l.Enum(63, &out));
    EXPECT_EQ(nullptr, out.componentList);

    // The array is full and cannot grow: dropped, and no component list is
    // made for it.
    const ULONG blocks = Blocks();
    TvPoolFailNextAllocations(1);
    _rndInfo extra = Renderer(99, u"R");
    EXPECT_EQ(LIST_ADD_FAILED, l.AddRenderer(&extra));
    EXPECT_EQ(blocks, Blocks());
    EXPECT_EQ(64u, l.Count());
    EXPECT_EQ(E_FAIL, l.Find(&extra));

    _rndInfo r64 = Renderer(64, u"R");
    EXPECT_EQ(64u, l.AddRenderer(&r64));
    EXPECT_EQ(71u, l.Capacity());
    for (ULONG i = 0; i < 65; ++i) {
        ASSERT_EQ(S_OK, l.Enum(i, &out));
        EXPECT_TRUE(IsEqualGUID(Id(i), out.rendererId)) << i;
    }
}

TEST_F(Lists, RendererIsItsIdAndItsNameTogether)
{
    RendererList l;
    _rndInfo front = Renderer(1, u"Front", 0x01), rear = Renderer(1, u"Rear", 0x03), other = Renderer(2, u"Front");
    EXPECT_EQ(0u, l.AddRenderer(&front));
    EXPECT_EQ(1u, l.AddRenderer(&rear));
    EXPECT_EQ(2u, l.AddRenderer(&other));

    struct Case {
        ULONG id;
        const char16_t* name;
        HRESULT result;
        ULONG index;
    };
    const Case cases[] = {
        {1, u"Front", S_OK, 0},  {1, u"Rear", S_OK, 1},     {2, u"Front", S_OK, 2},   {1, u"Side", E_FAIL, 0},
        {1, u"Fron", E_FAIL, 0}, {1, u"Front2", E_FAIL, 0}, {3, u"Front", E_FAIL, 0},
    };
    for (const Case& c : cases) {
        _rndInfo probe = Renderer(c.id, c.name);
        probe.index = 77;
        EXPECT_EQ(c.result, l.Find(&probe)) << "case " << (&c - cases);
        if (c.result != S_OK) {
            EXPECT_EQ(77u, probe.index);
            continue;
        }
        EXPECT_EQ(c.index, probe.index);
        _rndInfo stored{};
        ASSERT_EQ(S_OK, l.Enum(c.index, &stored));
        EXPECT_EQ(stored.componentList, probe.componentList);
    }

    // Each renderer has a list of its own.
    _rndInfo a = Renderer(1, u"Front"), b = Renderer(1, u"Rear");
    ASSERT_EQ(S_OK, l.Find(&a));
    ASSERT_EQ(S_OK, l.Find(&b));
    ASSERT_NE(nullptr, a.componentList);
    EXPECT_NE(a.componentList, b.componentList);
    _cmpInfo c = Component(0);
    a.componentList->AddComponent(&c);
    EXPECT_EQ(0u, b.componentList->Count());

    _rndInfo stored{};
    ASSERT_EQ(S_OK, l.Enum(1, &stored));
    EXPECT_EQ(0x03u, stored.flags);
    EXPECT_EQ(u"Rear", Name(stored));
}

TEST_F(Lists, RemovingARendererClosesTheGapInOrder)
{
    const char16_t* names[] = {u"A", u"B", u"C"};
    for (ULONG removed = 0; removed < 3; ++removed) {
        SCOPED_TRACE(removed);
        RendererList l;
        for (ULONG i = 0; i < 3; ++i) {
            _rndInfo r = Renderer(i, names[i], i);
            l.AddRenderer(&r);
        }
        const ULONG blocks = Blocks();
        _rndInfo victim = Renderer(removed, names[removed]);
        EXPECT_EQ(S_OK, l.RemoveRenderer(&victim));
        EXPECT_EQ(blocks - 2, Blocks());  // its component list and array
        EXPECT_EQ(2u, l.Count());

        std::vector<std::u16string> left;
        for (ULONG i = 0; i < 2; ++i) {
            _rndInfo r{};
            ASSERT_EQ(S_OK, l.Enum(i, &r));
            left.push_back(Name(r));
            _rndInfo probe = Renderer(r.rendererId.Data4[7], r.name);
            ASSERT_EQ(S_OK, l.Find(&probe));
            EXPECT_EQ(i, probe.index);
            EXPECT_EQ(r.componentList, probe.componentList);
        }
        std::vector<std::u16string> expected;
        for (ULONG i = 0; i < 3; ++i)
            if (i != removed) expected.push_back(names[i]);
        EXPECT_EQ(expected, left);
        _rndInfo r{};
        EXPECT_EQ(E_FAIL, l.Enum(2, &r));

        EXPECT_EQ(E_FAIL, l.RemoveRenderer(&victim));  // already gone
        EXPECT_EQ(2u, l.Count());
    }
}

// Names longer than the field are cut to 31 characters and a terminator,
// the same way when stored and when looked up; a 32-character name without
// a terminator (a renderer reference's field) finds the same renderer and is
// never read past its field.
TEST_F(Lists, LongNamesAreCutToFitTheField)
{
    const std::u16string longName = u"Speakers and headphones of the front panel";  // 42 characters
    ASSERT_GT(longName.size(), 32u);

    RendererList l;
    _rndInfo r = Renderer(1, longName.c_str());
    EXPECT_EQ(longName.substr(0, 31), Name(r));
    for (ULONG i = 31; i < TV_RENDERER_NAME_CHARS; ++i) EXPECT_EQ(0, r.name[i]);
    l.AddRenderer(&r);

    TvRendererReference ref{};
    ref.rendererId = Id(1);
    for (ULONG i = 0; i < TV_RENDERER_NAME_CHARS; ++i) ref.rendererName[i] = longName[i];
    _rndInfo probe{};
    probe.rendererId = ref.rendererId;
    std::copy(ref.rendererName, ref.rendererName + TV_RENDERER_NAME_CHARS, probe.name);
    EXPECT_EQ(S_OK, l.Find(&probe));

    // A record whose field is full is stored with a terminator.
    _rndInfo full{};
    full.rendererId = Id(2);
    for (ULONG i = 0; i < TV_RENDERER_NAME_CHARS; ++i) full.name[i] = u'x';
    EXPECT_EQ(1u, l.AddRenderer(&full));
    _rndInfo out{};
    ASSERT_EQ(S_OK, l.Enum(1, &out));
    EXPECT_EQ(0, out.name[TV_RENDERER_NAME_CHARS - 1]);
    EXPECT_EQ(std::u16string(31, u'x'), Name(out));

    _rndInfo empty{};
    CopyRendererName(empty.name, nullptr);
    EXPECT_EQ(u"", Name(empty));
}

}  // namespace
