// The DirectMusic external MIDI miniport over doubles of the DirectMusic
// port, its event allocator, master clock and sink, and of the MIDI
// devices, on the kernel's manual clock. Streams are called at
// DISPATCH_LEVEL, as the port calls them.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "dmus_doubles.h"
#include "midi_doubles.h"
#include "minidmuart.h"

namespace {

using namespace miditest;

// ---- Doubles ------------------------------------------------------------------------------

// A raw input client the test feeds.
class InClient : public Counted<IhaMidiInRawClient> {
public:
    // Bytes wait here oldest first. Read takes them from the front, so whatever a short read
    // leaves behind stays for the next one.
    std::deque<BYTE> ring;
    PVOID user = nullptr;
    // Set by FedInDevice::CreateRawClient. It is null on a client made any other way, which
    // Receive allows for.
    void(STDMETHODCALLTYPE* callback)(IhaMidiInRawClient*, PVOID) = nullptr;
    bool started = false;

    void Receive(const Bytes& bytes)
    {
        // The bytes go into the ring before the callback runs, so a callback that reads at once
        // finds them. Its second argument is a plain 1, not the pointer kept by SetUserData.
        ring.insert(ring.end(), bytes.begin(), bytes.end());
        if (callback != nullptr) callback(this, reinterpret_cast<PVOID>(1));
    }
    HRESULT STDMETHODCALLTYPE Start() override
    {
        started = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        started = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override
    {
        ring.clear();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Read(BYTE* buffer, ULONG length, ULONG* count) override
    {
        *count = 0;
        // Stops at the buffer's end or at an empty ring, whichever comes first. An empty ring
        // still answers S_OK with a count of 0, so a reader has to go by the count and not the
        // status.
        while (*count < length && !ring.empty()) {
            buffer[(*count)++] = ring.front();
            ring.pop_front();
        }
        return S_OK;
    }
    void STDMETHODCALLTYPE SetUserData(PVOID data) override { user = data; }
    PVOID STDMETHODCALLTYPE GetUserData() override { return user; }
    ULONG STDMETHODCALLTYPE IsEmpty() override { return ring.empty() ? 1 : 0; }
};

class FedInDevice : public Counted<IhaMidiInDevice> {
public:
    // The device's own reference to the client it made last. Tests reach the capture stream's
    // input through it, so it is valid only once a raw client has been created.
    InClient* client = nullptr;
    HRESULT STDMETHODCALLTYPE GetDeviceCaps(HAMIDIDEVCAPS* out) override
    {
        *out = {};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateRawClient(HAMIDIINCALLBACK callback, IhaMidiInRawClient** out) override
    {
        // A second call replaces the client. The earlier one loses the device's reference but
        // lives on while its user still holds one.
        if (client != nullptr) client->Release();
        client = new InClient;
        client->callback = reinterpret_cast<void(STDMETHODCALLTYPE*)(IhaMidiInRawClient*, PVOID)>(callback);
        // This reference belongs to the caller; the one from creation stays with the device until
        // it is replaced or destroyed.
        client->AddRef();
        *out = client;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateStructuredClient(HAMIDIINSTRUCTUREDCALLBACK,
                                                     IhaMidiInStructuredClient** out) override
    {
        *out = nullptr;
        // With structured clients refused, input can reach the miniport only through the raw
        // client.
        return E_NOTIMPL;
    }
    ~FedInDevice() override
    {
        if (client != nullptr) client->Release();
    }

private:
    bool Answers(REFIID iid) const override { return iid == IID_IhaMidiInDevice; }
};

// ---- The miniport and its streams -----------------------------------------------------------

class DmUartTest : public pctest::PoolCheckedTest {
protected:
    void SetUp() override
    {
        PoolCheckedTest::SetUp();
        // Switched before the miniport exists, so that its timers run on the clock the tests
        // advance. The earlier mode is kept for TearDown to restore.
        wasManual_ = TvKeSetManualClock(TRUE);
        // Index 0 is the MIDI output and index 1 the input. The installer's destructor releases
        // both, which is why TearDown has no release for out_ or in_.
        installer_->components[0] = out_;
        installer_->components[1] = in_;
        const std::u16string description = u"External MIDI";
        // The size is in bytes and takes in the terminator: 13 characters and a zero make 14 units
        // of 2 bytes, 28 in all.
        installer_->SetFeature(FEATUREUID_DeviceDescription, description.c_str(), (description.size() + 1) * 2);
        ASSERT_EQ(CreateMiniportDmUartQ7X(&miniport_, GUID_NULL, nullptr, NonPagedPool), STATUS_SUCCESS);
        IResourceList* resources = NewResources(Resources::PortAndInterrupt);
        IServiceGroup* group = nullptr;
        ASSERT_EQ(Mini()->Init(installer_, resources, port_, &group), STATUS_SUCCESS);
        resources->Release();
        // The group handed back must be the one the port was told of. The port double keeps a bare
        // pointer without a reference, so the two are compared before this reference is dropped.
        EXPECT_EQ(group, port_->registered);
        group->Release();
    }
    void TearDown() override
    {
        // Streams go first, because the miniport's count is then expected to reach 0: a reference
        // left behind by a stream or a request shows up in the next line. The doubles outlive the
        // miniport, since it may still use them while it is torn down.
        for (IMXF* s : streams_) s->Release();
        EXPECT_EQ(miniport_->Release(), 0u);
        port_->Release();
        installer_->Release();
        allocator_->Release();
        clock_->Release();
        TvKeSetManualClock(wasManual_);
        PoolCheckedTest::TearDown();
    }
    IMiniportDMus* Mini() const { return static_cast<IMiniportDMus*>(miniport_); }
    IMXF* NewStream(DMUS_STREAM_TYPE type)
    {
        IMXF* stream = nullptr;
        IServiceGroup* group = nullptr;
        // Starts at 99 so that the 0 checked below proves the miniport wrote it.
        ULONGLONG preroll = 99;
        EXPECT_EQ(
            Mini()->NewStream(&stream, nullptr, NonPagedPool, 0, type, nullptr, &group, allocator_, clock_, &preroll),
            STATUS_SUCCESS);
        EXPECT_EQ(preroll, 0u);
        // Capture needs a service group for the port to be notified through; a render stream must
        // return none.
        EXPECT_EQ(group != nullptr, type == DMUS_STREAM_MIDI_CAPTURE);
        if (group != nullptr) group->Release();
        // The fixture keeps the stream's reference and releases it in TearDown, so a test must not
        // release the stream itself.
        if (stream != nullptr) streams_.push_back(stream);
        return stream;
    }
    // PutMessage as the port calls it.
    static void Put(IMXF* stream, PDMUS_KERNEL_EVENT chain) { PutAtDispatch(stream, chain); }
    // Draws on the same pool as the capture stream, so a test's own events lower the number left
    // for input.
    PDMUS_KERNEL_EVENT Event(const Bytes& bytes) { return allocator_->Make(bytes); }

    Installer* installer_ = new Installer;
    Device* out_ = new Device;
    FedInDevice* in_ = new FedInDevice;
    PortDMus* port_ = new PortDMus;
    Allocator* allocator_ = new Allocator(16);
    Clock* clock_ = new Clock;
    IUnknown* miniport_ = nullptr;
    std::vector<IMXF*> streams_;
    BOOLEAN wasManual_ = FALSE;
};

TEST_F(DmUartTest, PartialWriteFinishesOneMillisecondLater)
{
    IMXF* stream = NewStream(DMUS_STREAM_MIDI_RENDER);
    ASSERT_NE(stream, nullptr);
    Client* client = out_->client;
    // The client takes two bytes of a send, so the three-byte note is left with one byte to go.
    client->accept = 2;
    Put(stream, Event({0x90, 0x3C, 0x40}));
    EXPECT_EQ(client->got, (Bytes{0x90, 0x3C}));
    EXPECT_TRUE(allocator_->back.empty());
    // The clock counts in units of 100 ns, so 10000 make 1 ms. Advancing 9999 stops one unit short
    // of the retry, and the single unit that follows sets it off.
    TvKeAdvanceClock(9999);
    EXPECT_EQ(client->got.size(), 2u) << "not before 1 ms";
    TvKeAdvanceClock(1);
    EXPECT_EQ(client->got, (Bytes{0x90, 0x3C, 0x40}));
    ASSERT_EQ(allocator_->back.size(), 1u) << "then the event goes back";
}

// A client that takes nothing is retried every millisecond; the events
// wait, and only a stop gives them back.
TEST_F(DmUartTest, RefusedWritesWaitUntilStop)
{
    IMXF* stream = NewStream(DMUS_STREAM_MIDI_RENDER);
    Client* client = out_->client;
    client->accept = 0;
    Put(stream, Event({0xC0, 0x05}));
    // Counted after the first attempt, so that the difference below is retries alone: two steps of
    // 1 ms, one send each.
    const ULONG first = client->sends;
    TvKeAdvanceClock(10000);
    TvKeAdvanceClock(10000);
    EXPECT_EQ(client->sends, first + 2);
    EXPECT_TRUE(allocator_->back.empty());
    // Lifts the limit, so the next retry delivers the waiting event whole.
    client->accept = 0xFFFFFFFF;
    TvKeAdvanceClock(10000);
    EXPECT_EQ(client->got, (Bytes{0xC0, 0x05}));

    client->accept = 0;
    Put(stream, Event({0x80, 0x3C, 0x00}));
    ASSERT_EQ(stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    // The first of the two is the program change delivered above; the second is the note the
    // client refused, given back unsent by the stop.
    ASSERT_EQ(allocator_->back.size(), 2u);
    EXPECT_EQ(allocator_->back[1].bytes, (Bytes{0x80, 0x3C, 0x00}));
    const ULONG sends = client->sends;
    // Five retry periods pass, so a timer still armed after the stop would raise the count of
    // sends.
    TvKeAdvanceClock(50000);
    EXPECT_EQ(client->sends, sends) << "no retry after the stop";
}

TEST_F(DmUartTest, PackageEventsAreUnpackedInOrder)
{
    IMXF* stream = NewStream(DMUS_STREAM_MIDI_RENDER);
    PDMUS_KERNEL_EVENT a = Event({0x90, 0x3C, 0x40});
    // Six bytes may be too many for the event's inline data, depending on the pointer size. Make
    // then keeps them outside and stores a pointer, and the output must be the same either way.
    PDMUS_KERNEL_EVENT b = Event({0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7});
    a->pNextEvt = b;
    PDMUS_KERNEL_EVENT package = Event({});
    package->usFlags = DMUS_KEF_PACKAGE_EVENT;
    package->cbEvent = 9;
    package->uData.peMsg = a;
    Put(stream, package);
    EXPECT_EQ(out_->client->got, (Bytes{0x90, 0x3C, 0x40, 0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}));
    ASSERT_EQ(allocator_->back.size(), 3u);
    EXPECT_EQ(allocator_->back[0].event, package);
    // The package went in with a count of 9. Flatten would take a count that large as a pointer to
    // bytes and copy from the event the package points at, so the stream has to clear it first.
    EXPECT_TRUE(allocator_->back[0].bytes.empty()) << "given back with a count of 0";
    EXPECT_EQ(allocator_->back[1].event, a);
    EXPECT_EQ(allocator_->back[2].event, b);
}

// Each batch of input carries the time its first byte arrived at.
TEST_F(DmUartTest, CaptureBatchesCarryTheTimeOfTheirFirstByte)
{
    IMXF* stream = NewStream(DMUS_STREAM_MIDI_CAPTURE);
    Sink* sink = new Sink;
    ASSERT_EQ(stream->ConnectOutput(sink), STATUS_SUCCESS);
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    InClient* client = in_->client;
    EXPECT_TRUE(client->started);
    clock_->now = 1000;
    client->Receive({0x90, 0x40, 0x7F});
    clock_->now = 2000;
    client->Receive({0x80, 0x40});
    // One notification for each Receive, although nothing has been collected yet.
    EXPECT_EQ(port_->notifies, 2);
    // A null chain has the capture stream collect its input and pass it to the sink.
    Put(stream, nullptr);
    clock_->now = 5000;
    client->Receive({0xFE});
    Put(stream, nullptr);
    ASSERT_EQ(sink->got.size(), 3u);
    // The five bytes are cut every four, not at message borders, so the second message is split
    // between two events. Both carry 1000, the time of the batch's first byte, and the 2000 of the
    // later bytes is lost. The byte received after the collection starts a new batch at 5000.
    EXPECT_EQ(sink->got[0].bytes, (Bytes{0x90, 0x40, 0x7F, 0x80}));
    EXPECT_EQ(sink->got[1].bytes, (Bytes{0x40}));
    EXPECT_EQ(sink->got[2].bytes, (Bytes{0xFE}));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sink->got[i].time, i < 2 ? 1000 : 5000) << i;
        EXPECT_EQ(sink->got[i].group, 1u);
    }
    ASSERT_EQ(stream->DisconnectOutput(sink), STATUS_SUCCESS);
    // The sink records events without returning them, so they are put on the free list here. Going
    // around PutMessage leaves the allocator's record of returns alone.
    for (const Seen& s : sink->got) allocator_->free.push_back(s.event);
    sink->Release();
}

// When the allocator runs dry, the events taken for the batch go back.
TEST_F(DmUartTest, DryAllocatorGetsItsEventsBack)
{
    IMXF* stream = NewStream(DMUS_STREAM_MIDI_CAPTURE);
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    while (allocator_->free.size() > 1) allocator_->free.pop_back();
    // Six bytes need two events of up to four bytes, and the pool holds one. The second request
    // fails, and the first event must come back, which leaves one free and one recorded. Put also
    // expects success, so the shortage is not reported to the port.
    in_->client->Receive({0x90, 0x40, 0x7F, 0x80, 0x40, 0x00});
    Put(stream, nullptr);
    EXPECT_EQ(allocator_->free.size(), 1u);
    ASSERT_EQ(allocator_->back.size(), 1u);
}

TEST_F(DmUartTest, OutputConnections)
{
    IMXF* capture = NewStream(DMUS_STREAM_MIDI_CAPTURE);
    IMXF* render = NewStream(DMUS_STREAM_MIDI_RENDER);
    Sink* a = new Sink;
    Sink* b = new Sink;
    EXPECT_EQ(render->ConnectOutput(a), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(capture->ConnectOutput(nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(capture->ConnectOutput(a), STATUS_SUCCESS);
    EXPECT_EQ(capture->ConnectOutput(b), STATUS_UNSUCCESSFUL) << "twice without a disconnect";
    EXPECT_EQ(capture->DisconnectOutput(b), STATUS_UNSUCCESSFUL) << "another sink";
    EXPECT_EQ(capture->DisconnectOutput(a), STATUS_SUCCESS);
    EXPECT_EQ(capture->ConnectOutput(b), STATUS_SUCCESS);
    // Null is accepted while b is connected, although a different sink's pointer was refused
    // above.
    EXPECT_EQ(capture->DisconnectOutput(nullptr), STATUS_SUCCESS);
    a->Release();
    b->Release();
}

// The synthesizer properties, one row each: id, verb, value bytes, stream
// as minor target; the status and the answer's length.
TEST_F(DmUartTest, SynthProperties)
{
    IMXF* render = NewStream(DMUS_STREAM_MIDI_RENDER);
    clock_->now = 123456;
    const ULONG G = KSPROPERTY_TYPE_GET, S = KSPROPERTY_TYPE_SET, B = KSPROPERTY_TYPE_BASICSUPPORT;
    const struct {
        const GUID* set;
        ULONG id, verb, valueBytes;
        bool stream;
        // PCFILTER_NODE addresses the filter itself instead of a node, which the handler must
        // refuse.
        ULONG node;
        NTSTATUS status;
        // What ValueSize must hold after the call: the size needed when the buffer is too small,
        // so 100 bytes offered for the capabilities come back as 296.
        ULONG length;
    } rows[] = {
        {&KSPROPSETID_Synth, 2, G, 296, false, 0, STATUS_SUCCESS, 296},
        {&KSPROPSETID_Synth, 2, G, 100, false, 0, STATUS_BUFFER_TOO_SMALL, 296},
        {&KSPROPSETID_Synth, 2, S, 296, false, 0, STATUS_INVALID_DEVICE_REQUEST, 296},
        {&KSPROPSETID_Synth, 3, G, 28, true, 0, STATUS_SUCCESS, 28},
        {&KSPROPSETID_Synth, 3, G, 28, false, 0, STATUS_INVALID_PARAMETER, 28},
        {&KSPROPSETID_Synth, 4, G, 4, false, 1, STATUS_SUCCESS, 4},
        {&KSPROPSETID_Synth, 5, S, 4, false, 0, STATUS_INVALID_PARAMETER, 4},
        {&KSPROPSETID_Synth, 6, G, 8, true, 0, STATUS_SUCCESS, 8},
        {&KSPROPSETID_Synth, 6, G, 8, false, 0, STATUS_INVALID_PARAMETER, 8},
        {&KSPROPSETID_Synth, 7, G, 8, false, 0, STATUS_INVALID_DEVICE_REQUEST, 8},
        {&KSPROPSETID_Synth, 2, B, 4, false, 0, STATUS_SUCCESS, 4},
        {&KSPROPSETID_Synth, 2, B, 2, false, 0, STATUS_BUFFER_TOO_SMALL, 4},
        {&KSPROPSETID_Synth, 2, G, 296, false, PCFILTER_NODE, STATUS_INVALID_PARAMETER, 296},
        {&KSPROPSETID_Synth_Dls, 3, G, 4, false, 0, STATUS_SUCCESS, 4},
        {&KSPROPSETID_Synth_Dls, 3, G, 2, false, 0, STATUS_BUFFER_TOO_SMALL, 4},
        {&KSPROPSETID_Synth_Dls, 1, S, 4, false, 0, STATUS_SUCCESS, 4},
        {&KSPROPSETID_Synth_Dls, 1, G, 4, false, 0, STATUS_INVALID_DEVICE_REQUEST, 4},
    };
    const PCFILTER_DESCRIPTOR* filter = nullptr;
    Mini()->GetDescription(&filter);
    ASSERT_EQ(filter->NodeCount, 2u);
    const PCAUTOMATION_TABLE* table = filter->Nodes[0].AutomationTable;
    for (const auto& row : rows) {
        const PCPROPERTY_ITEM* item = nullptr;
        // Matched on set and id together, since id 3 occurs in both property sets.
        for (ULONG i = 0; i < table->PropertyCount; ++i)
            if (*table->Properties[i].Set == *row.set && table->Properties[i].Id == row.id)
                item = &table->Properties[i];
        // A property missing from the table is still sent, through the first entry's handler and
        // with all three verbs allowed, so that the handler's own refusal is tested.
        const PCPROPERTY_ITEM unknown = {row.set, row.id, G | S | B, table->Properties[0].Handler};
        if (item == nullptr) item = &unknown;
        // As large as the largest row's value, and aligned for the 8-byte time read from it below.
        alignas(8) BYTE value[296] = {};
        // Asks for 32 voices and 4 channel groups with all of the low eight valid bits set. The
        // answer grants one group, marks only that field valid and leaves the voices as asked.
        SYNTH_PORTPARAMS requested = {0xFF, 32, 4, 2, 22050, 0, 0};
        PCPROPERTY_REQUEST r = {miniport_,  row.stream ? render : nullptr,
                                row.node,   item,
                                row.verb,   sizeof requested,
                                &requested, row.valueBytes,
                                value,      nullptr};
        EXPECT_EQ(item->Handler(&r), row.status) << "id " << row.id << " verb " << row.verb;
        EXPECT_EQ(r.ValueSize, row.length) << "id " << row.id << " verb " << row.verb;
        if (row.id == 2 && row.verb == G && NT_SUCCESS(row.status)) {
            const auto* caps = reinterpret_cast<const SYNTHCAPS*>(value);
            EXPECT_EQ(caps->Flags, SYNTH_PC_EXTERNAL);
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(caps->Description)), u"External MIDI");
        }
        if (*row.set == KSPROPSETID_Synth && row.id == 3 && NT_SUCCESS(row.status)) {
            const auto* granted = reinterpret_cast<const SYNTH_PORTPARAMS*>(value);
            EXPECT_EQ(granted->ValidParams, SYNTH_PORTPARAMS_CHANNELGROUPS);
            EXPECT_EQ(granted->ChannelGroups, 1u);
            EXPECT_EQ(granted->Voices, 32u);
        }
        if (row.id == 6 && NT_SUCCESS(row.status)) {
            // The time set on the master clock before the loop, so the stream's answer must come
            // from that clock.
            EXPECT_EQ(*reinterpret_cast<const REFERENCE_TIME*>(value), 123456);
        }
    }
}

}  // namespace
