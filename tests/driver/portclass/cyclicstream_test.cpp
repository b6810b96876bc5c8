// The wave-cyclic port's streams and the service groups their miniport
// streams hand back: the port holds each group while the stream is acquired
// and a notice services the streams of its group only.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "port_doubles.h"
#include "resources_fixture.h"

namespace {

using pctest::Double;
using pctest::Pcm;

// A cyclic stream whose card stands where the test says; counts how often
// the port looks.
class CyclicStreamDouble : public Double<IMiniportWaveCyclicStream> {
public:
    int looks = 0;

    NTSTATUS STDMETHODCALLTYPE SetFormat(KSDATAFORMAT*) override { return STATUS_SUCCESS; }
    ULONG STDMETHODCALLTYPE SetNotificationFreq(ULONG interval, PULONG framing) override
    {
        *framing = 0;
        return interval;
    }
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG position) override
    {
        ++looks;
        *position = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE NormalizePhysicalPosition(LONGLONG*) override { return STATUS_SUCCESS; }
    void STDMETHODCALLTYPE Silence(PVOID buffer, ULONG count) override { std::memset(buffer, 0, count); }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IMiniportWaveCyclicStream}; }
};

// Each new stream comes with a cyclic buffer and, when withGroup, a service
// group of its own; the test keeps a reference to every group.
class CyclicMiniportDouble : public Double<IMiniportWaveCyclic> {
public:
    bool withGroup = true;
    std::vector<CyclicStreamDouble*> streams;
    std::vector<IServiceGroup*> groups;  // null where a stream came without one

    NTSTATUS STDMETHODCALLTYPE GetDescription(const PCFILTER_DESCRIPTOR** d) override
    {
        *d = &pctest::kWaveFilter;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE Init(IUnknown*, IResourceList*, IPortWaveCyclic*) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE NewStream(IMiniportWaveCyclicStream** out, IUnknown*, POOL_TYPE, ULONG, BOOLEAN,
                                         KSDATAFORMAT*, IDmaChannel** dma, IServiceGroup** group) override
    {
        EXPECT_EQ(PcNewDmaChannel(dma, nullptr, NonPagedPool, nullptr, TRUE, TRUE, FALSE, FALSE, Width32Bits, TypeF,
                                  0x10000, 0),
                  STATUS_SUCCESS);
        EXPECT_EQ((*dma)->AllocateBuffer(0x1000, nullptr), STATUS_SUCCESS);
        *group = nullptr;
        if (withGroup) {
            EXPECT_EQ(PcNewServiceGroup(group, nullptr), STATUS_SUCCESS);
            (*group)->AddRef();
        }
        groups.push_back(*group);
        auto* s = new CyclicStreamDouble;
        s->AddRef();
        streams.push_back(s);
        *out = s;
        return STATUS_SUCCESS;
    }

protected:
    ~CyclicMiniportDouble() override
    {
        for (CyclicStreamDouble* s : streams) s->Release();
        for (IServiceGroup* g : groups)
            if (g != nullptr) g->Release();
    }
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IMiniportWaveCyclic}; }
};

class CyclicStreamTest : public pctest::PoolCheckedTest {
protected:
    void SetUp() override
    {
        PoolCheckedTest::SetUp();
        miniport_ = new CyclicMiniportDouble;
        ASSERT_EQ(PcNewPort(&port_, CLSID_PortWaveCyclic), STATUS_SUCCESS);
        ASSERT_EQ(port_->Init(nullptr, nullptr, miniport_, nullptr, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(port_->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<void**>(&cyclic_)), STATUS_SUCCESS);
        ASSERT_EQ(port_->QueryInterface(IID_IPortExt, reinterpret_cast<void**>(&ext_)), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        for (IPortWavePciStreamExt* s : streams_) {
            s->SetState(MMEXLAT_STATE_RESET);
            s->ReleaseStream();
            EXPECT_EQ(s->Release(), 0u);
        }
        cyclic_->Release();
        ext_->Release();
        EXPECT_EQ(port_->Release(), 0u);
        miniport_->Release();
        PoolCheckedTest::TearDown();
    }
    // A running render stream of the port.
    void Open(bool withGroup)
    {
        miniport_->withGroup = withGroup;
        IUnknown* unknown = nullptr;
        ASSERT_EQ(ext_->NewIrpTarget(&unknown), STATUS_SUCCESS);
        IPortWavePciStreamExt* s = nullptr;
        ASSERT_EQ(unknown->QueryInterface(IID_IPortWavePciStreamExt, reinterpret_cast<void**>(&s)), STATUS_SUCCESS);
        unknown->Release();
        streams_.push_back(s);
        const WAVEFORMATEX format = Pcm(2, 16);
        ASSERT_EQ(s->AcquireStream(&format, FALSE), STATUS_SUCCESS);
        ASSERT_EQ(s->SetState(MMEXLAT_STATE_RUN), STATUS_SUCCESS);
    }
    std::vector<int> Looks()
    {
        std::vector<int> looks;
        for (CyclicStreamDouble* s : miniport_->streams) {
            looks.push_back(s->looks);
            s->looks = 0;
        }
        return looks;
    }

    CyclicMiniportDouble* miniport_ = nullptr;
    IPort* port_ = nullptr;
    IPortWaveCyclic* cyclic_ = nullptr;
    IPortExt* ext_ = nullptr;
    std::vector<IPortWavePciStreamExt*> streams_;
};

TEST_F(CyclicStreamTest, ANoticeServicesTheStreamsOfItsGroup)
{
    Open(true);
    Open(true);
    Open(false);  // a miniport stream that names no group
    Looks();
    IServiceGroup* a = miniport_->groups[0];
    IServiceGroup* b = miniport_->groups[1];
    struct Case {
        IServiceGroup* group;
        std::vector<int> looks;  // per stream: 1 when the notice serviced it
    } cases[] = {
        {a, {1, 0, 1}},
        {b, {0, 1, 1}},
        {nullptr, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        cyclic_->Notify(c.group);
        EXPECT_EQ(Looks(), c.looks) << "group " << (c.group == a ? "a" : c.group == b ? "b" : "none");
    }
}

TEST_F(CyclicStreamTest, ThePortHoldsTheStreamsGroupUntilItsRelease)
{
    Open(true);
    IServiceGroup* group = miniport_->groups[0];
    // The miniport's reference and the port's.
    group->AddRef();
    EXPECT_EQ(group->Release(), 2u);
    ASSERT_EQ(streams_[0]->SetState(MMEXLAT_STATE_RESET), STATUS_SUCCESS);
    ASSERT_EQ(streams_[0]->ReleaseStream(), STATUS_SUCCESS);
    group->AddRef();
    EXPECT_EQ(group->Release(), 1u) << "the port let its reference go";
    // A stream acquired again takes the group of its new miniport stream.
    const WAVEFORMATEX format = Pcm(2, 16);
    ASSERT_EQ(streams_[0]->AcquireStream(&format, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(miniport_->groups.size(), 2u);
    group = miniport_->groups[1];
    group->AddRef();
    EXPECT_EQ(group->Release(), 2u);
}

}  // namespace
