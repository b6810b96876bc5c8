// Resource lists: copies of a start request's lists, sublists carved from
// them, lookups by type and index, and the object's lifetime.
#include "resources_fixture.h"

#include "resourcelist.h"

#include <cstring>

namespace {

using pctest::Descriptor;
using pctest::NewList;
using pctest::RefCount;
using pctest::ResourceBuilder;

class ResourceListTest : public pctest::PoolCheckedTest {
protected:
    // A card's raw and translated resources: two port ranges, an interrupt,
    // a memory range and a DMA channel.
    ResourceListTest()
    {
        // Both lists hold their entries in the same order: port 0, interrupt 1, port 2, memory 3,
        // DMA 4. One position therefore describes a descriptor in either list.
        raw_.Port(0xE000, 0x40).Interrupt(11, 11, 0).Port(0xE800, 0x10).Memory(0xF4000000, 0x1000).Dma(1, 0);
        // The interrupt is the one entry that differs, with vector 0x3B here and 11 in the raw
        // list, so it shows which list an answer came from.
        translated_.Port(0xE000, 0x40).Interrupt(16, 0x3B, 1).Port(0xE800, 0x10).Memory(0xF4000000, 0x1000).Dma(1, 0);
    }

    // The test framework builds a new fixture for each test, so a test may change these sources
    // without affecting the others.
    ResourceBuilder raw_{PCIBus, 2};
    ResourceBuilder translated_{PCIBus, 2};
};

TEST_F(ResourceListTest, CopiesBothListsAndFindsEntriesByTypeAndIndex)
{
    IResourceList* list = NewList(translated_, raw_);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(RefCount(list), 1u);

    // Byte-exact copies that do not follow later changes of the sources.
    PCM_RESOURCE_LIST copy = list->TranslatedList();
    // A different address shows that the object holds its own block and not a pointer to the
    // caller's list.
    ASSERT_NE(copy, translated_.List());
    EXPECT_EQ(std::memcmp(copy, translated_.List(), translated_.Size()), 0);
    EXPECT_EQ(std::memcmp(list->UntranslatedList(), raw_.List(), raw_.Size()), 0);
    // This must follow the comparisons above, since it changes the source they compare against.
    Descriptor(translated_.List(), 0)->Type = CmResourceTypeNull;
    EXPECT_EQ(Descriptor(copy, 0)->Type, CmResourceTypePort);

    EXPECT_EQ(list->NumberOfEntries(), 5u);
    const struct {
        CM_RESOURCE_TYPE type;
        ULONG count;
    } counts[] = {{CmResourceTypePort, 2},
                  {CmResourceTypeInterrupt, 1},
                  {CmResourceTypeMemory, 1},
                  {CmResourceTypeDma, 1},
                  {CmResourceTypeDeviceSpecific, 0}};
    for (const auto& c : counts) EXPECT_EQ(list->NumberOfEntriesOfType(c.type), c.count) << int(c.type);

    // Index counts descriptors of the type only; each list answers from its own copy.
    const struct {
        CM_RESOURCE_TYPE type;
        ULONG index;
        int position;  // in the lists, -1 for none
    } finds[] = {{CmResourceTypePort, 0, 0},      {CmResourceTypePort, 1, 2},       {CmResourceTypePort, 2, -1},
                 {CmResourceTypeInterrupt, 0, 1}, {CmResourceTypeInterrupt, 1, -1}, {CmResourceTypeDma, 0, 4},
                 {CmResourceTypeNull, 0, -1}};
    for (const auto& f : finds) {
        SCOPED_TRACE(testing::Message() << int(f.type) << "/" << f.index);
        PCM_PARTIAL_RESOURCE_DESCRIPTOR t = list->FindTranslatedEntry(f.type, f.index);
        PCM_PARTIAL_RESOURCE_DESCRIPTOR u = list->FindUntranslatedEntry(f.type, f.index);
        if (f.position < 0) {
            EXPECT_EQ(t, nullptr);
            EXPECT_EQ(u, nullptr);
            continue;
        }
        // Compares addresses, not contents: a lookup returns a pointer into the list's own block,
        // so it must not be used after the list has been released.
        EXPECT_EQ(t, Descriptor(copy, f.position));
        EXPECT_EQ(u, Descriptor(list->UntranslatedList(), f.position));
    }
    EXPECT_EQ(list->FindTranslatedEntry(CmResourceTypeInterrupt, 0)->u.Interrupt.Vector, 0x3Bu);
    EXPECT_EQ(list->FindUntranslatedEntry(CmResourceTypeInterrupt, 0)->u.Interrupt.Vector, 11u);

    // A list made from its own lists is full.
    EXPECT_EQ(list->AddEntryFromParent(list, CmResourceTypePort, 0), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(list->Release(), 0u);
}

TEST_F(ResourceListTest, OnePortListHasNoSecondPort)
{
    ResourceBuilder one;
    one.Port(0x220, 0x10);
    // The same builder serves as both the translated and the raw source.
    IResourceList* list = NewList(one, one);
    ASSERT_NE(list, nullptr);
    EXPECT_NE(list->FindTranslatedEntry(CmResourceTypePort, 0), nullptr);
    // Index 1 equals the number of descriptors, so the search has to stop at the count and not
    // read past the block.
    EXPECT_EQ(list->FindTranslatedEntry(CmResourceTypePort, 1), nullptr);
    list->Release();
}

TEST_F(ResourceListTest, SublistTakesAsManyEntriesAsTheParentHolds)
{
    ResourceBuilder raw(Isa, 3), translated(Isa, 3);
    raw.Port(0x220, 0x10).Interrupt(5, 5, 0).Dma(1, 0);
    translated.Port(0x220, 0x10).Interrupt(22, 0x35, 1).Dma(1, 0);
    IResourceList* parent = NewList(translated, raw);
    ASSERT_NE(parent, nullptr);

    IResourceList* sub = nullptr;
    // The maximum passed is 1, yet three entries are accepted below and the fourth is refused.
    ASSERT_EQ(PcNewResourceSublist(&sub, nullptr, NonPagedPool, parent, 1), STATUS_SUCCESS)
        << "the capacity is the parent's, whatever the maximum asked";
    // The capacity is reserved at creation, but the count starts at 0 and grows with each entry
    // added.
    EXPECT_EQ(sub->NumberOfEntries(), 0u);
    // The headers come from the parent, with no descriptors yet.
    for (PCM_RESOURCE_LIST l : {sub->TranslatedList(), sub->UntranslatedList()}) {
        EXPECT_EQ(l->Count, 1u);
        EXPECT_EQ(l->List[0].InterfaceType, Isa);
        EXPECT_EQ(l->List[0].BusNumber, 3u);
        EXPECT_EQ(l->List[0].PartialResourceList.Version, 1);
        EXPECT_EQ(l->List[0].PartialResourceList.Revision, 1);
        EXPECT_EQ(l->List[0].PartialResourceList.Count, 0u);
    }

    // Something the parent does not hold adds nothing.
    EXPECT_EQ(sub->AddEntryFromParent(parent, CmResourceTypeMemory, 0), STATUS_INVALID_PARAMETER);
    // The type exists in the parent but has no second entry, so this is a bad parameter and not a
    // full list.
    EXPECT_EQ(sub->AddEntryFromParent(parent, CmResourceTypePort, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sub->AddEntryFromParent(nullptr, CmResourceTypePort, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sub->NumberOfEntries(), 0u);

    // In the order added, from both of the parent's lists.
    EXPECT_EQ(sub->AddEntryFromParent(parent, CmResourceTypeDma, 0), STATUS_SUCCESS);
    EXPECT_EQ(sub->AddEntryFromParent(parent, CmResourceTypeInterrupt, 0), STATUS_SUCCESS);
    // AddEntry takes the translated descriptor first and the raw one second; AddEntryFromParent
    // looks up the same pair by type and index.
    EXPECT_EQ(sub->AddEntry(parent->FindTranslatedEntry(CmResourceTypePort, 0),
                            parent->FindUntranslatedEntry(CmResourceTypePort, 0)),
              STATUS_SUCCESS);
    // The parent holds this interrupt, so the call fails because three of three places are taken.
    EXPECT_EQ(sub->AddEntryFromParent(parent, CmResourceTypeInterrupt, 0), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sub->NumberOfEntries(), 3u);
    EXPECT_EQ(sub->TranslatedList()->List[0].PartialResourceList.Count, 3u);
    // DMA is at position 2 in the parent and 0 here. The address lies inside the sublist, so the
    // descriptor was copied and not shared with the parent.
    EXPECT_EQ(sub->FindTranslatedEntry(CmResourceTypeDma, 0), Descriptor(sub->TranslatedList(), 0));
    EXPECT_EQ(sub->FindTranslatedEntry(CmResourceTypeInterrupt, 0)->u.Interrupt.Vector, 0x35u);
    EXPECT_EQ(sub->FindUntranslatedEntry(CmResourceTypeInterrupt, 0)->u.Interrupt.Vector, 5u);
    EXPECT_EQ(sub->FindUntranslatedEntry(CmResourceTypePort, 0)->u.Port.Start.QuadPart, 0x220);

    sub->Release();
    parent->Release();
}

// Lists of different lengths: every entry the translated side accepts fits
// the untranslated side too.
TEST_F(ResourceListTest, SublistOfUnevenListsStaysInsideItsBlocks)
{
    ResourceBuilder longer, shorter;
    longer.Port(0x220, 0x10).Port(0x330, 2).Port(0x388, 4);
    shorter.Port(0x220, 0x10);
    // The longer list is the translated side; the number of entries follows it and not the single
    // raw descriptor.
    IResourceList* parent = NewList(longer, shorter);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->NumberOfEntries(), 3u);
    IResourceList* sub = nullptr;
    ASSERT_EQ(PcNewResourceSublist(&sub, nullptr, PagedPool, parent, 0), STATUS_SUCCESS);
    for (ULONG i = 0; i < 3; ++i) {
        // The one raw port is added three times to match three translated ports. A raw block sized
        // for the parent's own raw list would have room for just the first.
        EXPECT_EQ(sub->AddEntry(Descriptor(longer.List(), i), parent->FindUntranslatedEntry(CmResourceTypePort, 0)),
                  STATUS_SUCCESS);
    }
    EXPECT_EQ(sub->NumberOfEntries(), 3u);
    EXPECT_EQ(sub->UntranslatedList()->List[0].PartialResourceList.Count, 3u);
    sub->Release();
    parent->Release();

    // A source without a full descriptor is an empty list.
    CM_RESOURCE_LIST none{};
    IResourceList* empty = nullptr;
    // The source has a list count of 0 and there is no raw list at all; creation still succeeds.
    ASSERT_EQ(PcNewResourceList(&empty, nullptr, PagedPool, &none, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(empty->NumberOfEntries(), 0u);
    EXPECT_EQ(empty->FindTranslatedEntry(CmResourceTypePort, 0), nullptr);
    // Even an empty list has a first header that can be read, with a descriptor count of 0.
    EXPECT_EQ(empty->TranslatedList()->List[0].PartialResourceList.Count, 0u);
    empty->Release();
}

TEST_F(ResourceListTest, AnswersItsInterfacesOnly)
{
    IResourceList* list = NewList(translated_, raw_);
    ASSERT_NE(list, nullptr);
    pctest::ExpectQueryRule(list, {&IID_IUnknown, &IID_IResourceList}, IID_IRealUnknown);
    // A count of 0 here also shows that the queries above left no reference behind.
    EXPECT_EQ(list->Release(), 0u);
}

// An aggregated list hands its IUnknown methods to the outer object.
TEST_F(ResourceListTest, AggregatedListDelegatesToItsOuterObject)
{
    // Counts the calls and does nothing else. AddRef and Release return running totals, not a
    // reference count, and the object lives on the stack, so nothing ever deletes it.
    struct Outer : IUnknown {
        int queries = 0, addRefs = 0, releases = 0;
        NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
        {
            ++queries;
            *out = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++addRefs); }
        ULONG STDMETHODCALLTYPE Release() override { return ULONG(++releases); }
    } outer;
    IResourceList* list = nullptr;
    ASSERT_EQ(PcNewResourceList(&list, &outer, NonPagedPool, translated_.List(), raw_.List()), STATUS_SUCCESS);
    void* out;
    // The result is ignored, as what matters is that the call reaches the outer object.
    list->QueryInterface(IID_IResourceList, &out);
    list->AddRef();
    list->Release();
    // Exactly one call of each kind also means that creating the list did not call the outer
    // object's methods.
    EXPECT_EQ(outer.queries, 1);
    EXPECT_EQ(outer.addRefs, 1);
    EXPECT_EQ(outer.releases, 1);
    // The creator's reference is on the inner object's own count.
    EXPECT_EQ(static_cast<CResourceList*>(list)->NonDelegatingRelease(), 0u);
}

TEST_F(ResourceListTest, AllocationFailuresLeaveNothingBehind)
{
    // With one failure under the DDK tag, a later allocation with that tag can still succeed and
    // then has to be given back; with two, both fail.
    const struct {
        ULONG tag;
        ULONG failures;  // allocations of the tag that fail in a row
        NTSTATUS status;
    } cases[] = {{TV_TAG_OBJECT, 1, STATUS_UNSUCCESSFUL},
                 {TV_TAG_DDK, 1, STATUS_INSUFFICIENT_RESOURCES},
                 {TV_TAG_DDK, 2, STATUS_INSUFFICIENT_RESOURCES}};
    // Created before any failure is armed, so its own allocations succeed. It serves as the parent
    // in every sublist round.
    IResourceList* parent = NewList(translated_, raw_);
    ASSERT_NE(parent, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.tag << " x" << c.failures);
        for (bool sublist : {false, true}) {
            // A marker that must survive the call, set again in each round.
            IResourceList* list = reinterpret_cast<IResourceList*>(1);
            TvPoolFailNextAllocationsWithTag(c.tag, c.failures);
            NTSTATUS status = sublist ? PcNewResourceSublist(&list, nullptr, PagedPool, parent, 5)
                                      : PcNewResourceList(&list, nullptr, PagedPool, translated_.List(), raw_.List());
            // Disarmed right after the call, so a failure that was not used up cannot reach the
            // next round.
            TvPoolFailNextAllocationsWithTag(0, 0);
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(list, reinterpret_cast<IResourceList*>(1)) << "no result on failure";
        }
    }
    parent->Release();
}

}  // namespace
