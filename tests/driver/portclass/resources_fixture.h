// Shared by the tests of the port-class resource objects: resource lists
// built by hand, and a fixture that checks that every object and block of
// the library went back to the pool.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "pcobject.h"
#include "portcls.h"

namespace pctest {

// The index-th partial descriptor of a list's first full descriptor.
inline PCM_PARTIAL_RESOURCE_DESCRIPTOR Descriptor(PCM_RESOURCE_LIST list, ULONG index)
{
    return reinterpret_cast<PCM_PARTIAL_RESOURCE_DESCRIPTOR>(
               reinterpret_cast<PUCHAR>(list) +
               FIELD_OFFSET(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors)) +
           index;
}

// A resource list with one full descriptor, built descriptor by descriptor.
class ResourceBuilder {
public:
    explicit ResourceBuilder(INTERFACE_TYPE interfaceType = PCIBus, ULONG busNumber = 0)
    {
        bytes_.resize(FIELD_OFFSET(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors));
        List()->Count = 1;
        List()->List[0].InterfaceType = interfaceType;
        List()->List[0].BusNumber = busNumber;
        List()->List[0].PartialResourceList.Version = 1;
        List()->List[0].PartialResourceList.Revision = 1;
    }

    ResourceBuilder& Port(ULONG start, ULONG length)
    {
        CM_PARTIAL_RESOURCE_DESCRIPTOR d = Make(CmResourceTypePort, CM_RESOURCE_PORT_IO);
        d.u.Port.Start.QuadPart = start;
        d.u.Port.Length = length;
        return Add(d);
    }
    ResourceBuilder& Memory(ULONG start, ULONG length)
    {
        CM_PARTIAL_RESOURCE_DESCRIPTOR d = Make(CmResourceTypeMemory, CM_RESOURCE_MEMORY_READ_WRITE);
        d.u.Memory.Start.QuadPart = start;
        d.u.Memory.Length = length;
        return Add(d);
    }
    ResourceBuilder& Interrupt(ULONG level, ULONG vector, KAFFINITY affinity)
    {
        CM_PARTIAL_RESOURCE_DESCRIPTOR d = Make(CmResourceTypeInterrupt, CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE);
        d.u.Interrupt.Level = level;
        d.u.Interrupt.Vector = vector;
        d.u.Interrupt.Affinity = affinity;
        return Add(d);
    }
    ResourceBuilder& Dma(ULONG channel, ULONG port)
    {
        CM_PARTIAL_RESOURCE_DESCRIPTOR d = Make(CmResourceTypeDma, 0);
        d.u.Dma.Channel = channel;
        d.u.Dma.Port = port;
        return Add(d);
    }

    PCM_RESOURCE_LIST List() { return reinterpret_cast<PCM_RESOURCE_LIST>(bytes_.data()); }
    size_t Size() const { return bytes_.size(); }

private:
    static CM_PARTIAL_RESOURCE_DESCRIPTOR Make(UCHAR type, USHORT flags)
    {
        CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
        d.Type = type;
        d.ShareDisposition = CmResourceShareDeviceExclusive;
        d.Flags = flags;
        return d;
    }
    ResourceBuilder& Add(const CM_PARTIAL_RESOURCE_DESCRIPTOR& d)
    {
        const UCHAR* p = reinterpret_cast<const UCHAR*>(&d);
        bytes_.insert(bytes_.end(), p, p + sizeof d);
        ++List()->List[0].PartialResourceList.Count;
        return *this;
    }

    std::vector<UCHAR> bytes_;
};

// A translated and an untranslated list made into a resource list object.
inline IResourceList* NewList(ResourceBuilder& translated, ResourceBuilder& untranslated)
{
    IResourceList* list = nullptr;
    EXPECT_EQ(PcNewResourceList(&list, nullptr, PagedPool, translated.List(), untranslated.List()), STATUS_SUCCESS);
    return list;
}

// The object's reference count, read by taking and dropping one.
inline ULONG RefCount(IUnknown* object)
{
    object->AddRef();
    return object->Release();
}

// The query rule of the port-class objects: each known id gives the object
// itself with a reference, any other null and STATUS_INVALID_PARAMETER.
// The object is left with the one reference it had.
inline void ExpectQueryRule(IUnknown* object, std::initializer_list<const GUID*> known, const GUID& unknown)
{
    ASSERT_EQ(RefCount(object), 1u);
    for (const GUID* iid : known) {
        void* out = nullptr;
        EXPECT_EQ(object->QueryInterface(*iid, &out), STATUS_SUCCESS);
        EXPECT_EQ(out, object);
        EXPECT_EQ(RefCount(object), 2u);
        object->Release();
    }
    void* out = object;
    EXPECT_EQ(object->QueryInterface(unknown, &out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(RefCount(object), 1u);
}

// Every test leaves the library's pool as it found it: its objects ('PcNw'),
// its resource lists ('Ddk ') and its registry handles.
class PoolCheckedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        objects_ = TvPoolOutstandingBlocks(TV_TAG_OBJECT);
        lists_ = TvPoolOutstandingBlocks(TV_TAG_DDK);
        handles_ = TvHandleCount();
    }
    void TearDown() override
    {
        TvPoolFailNextAllocations(0);
        TvPoolFailNextAllocationsWithTag(0, 0);
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_OBJECT), objects_) << "objects left in pool";
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_DDK), lists_) << "resource lists left in pool";
        EXPECT_EQ(TvHandleCount(), handles_) << "handles left open";
    }

private:
    ULONG objects_ = 0;
    ULONG lists_ = 0;
    ULONG handles_ = 0;
};

}  // namespace pctest
