// The MIDI automation output device: its class factory, feature set,
// binding to the plug-in engine and the client that sends MIDI there;
// what the endpoint receives for a byte stream is checked against the
// messages mido decoded from it (tests/data/portclass/midi_streams.txt).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "midiauto_fixture.h"

namespace {

using namespace autotest;

// The input streams of the fixture and mido's short messages in each.
struct MidoStream {
    // Bytes from successive "in" lines of one stream are joined here in file order.
    std::vector<BYTE> bytes;
    // Each message is packed with its status in the low byte: 90 3C 40 is 0x403C90, the form in
    // which the endpoint receives it.
    std::vector<ULONG> shorts;
};
// Reads the fixture line by line; the first word of a line selects what the rest means. A "stream"
// line opens a new entry and the "in" and "short" lines after it fill that entry, so a "stream"
// line must come before them. A file that can't be opened gives an empty vector, which the caller
// has to check for.
std::vector<MidoStream> MidoStreams()
{
    // Without TV_SOURCE_DIR the path is relative to the working directory, so the test then has to
    // run one level below the source root.
    const char* root = std::getenv("TV_SOURCE_DIR");
    std::ifstream file(std::string(root != nullptr ? root : "..") + "/tests/data/portclass/midi_streams.txt");
    std::vector<MidoStream> streams;
    std::string line, kind, hex;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        words >> kind;
        if (kind == "stream") streams.emplace_back();
        // An "in" line holds any number of hexadecimal bytes, while a "short" line gives one
        // message, already packed into a single word.
        if (kind == "in")
            while (words >> hex) streams.back().bytes.push_back(BYTE(std::stoul(hex, nullptr, 16)));
        if (kind == "short" && words >> hex) streams.back().shorts.push_back(ULONG(std::stoul(hex, nullptr, 16)));
    }
    return streams;
}

// Gives each test an output device that is not yet committed, so a test chooses when, and whether,
// it is bound to the engine.
class OutputTest : public AutoTest {
protected:
    void SetUp() override
    {
        AutoTest::SetUp();
        device_ = Make<IhaMidiOutDevice>(DEVICE_MIDIAutomationOutput, &features_);
    }
    // The device goes before the base fixture is torn down, the reverse of the order in SetUp.
    void TearDown() override
    {
        Drop(device_, features_);
        AutoTest::TearDown();
    }
    // Makes a client that the caller must release; the tests expect that Release to return 0, so
    // nothing else may keep a reference by then. A failed creation only records a failure and
    // still returns, with whatever the device left in the pointer. A client can be made on an
    // unbound device too, but its sends then fail.
    IhaMidiOutClient* Client()
    {
        IhaMidiOutClient* client = nullptr;
        EXPECT_EQ(device_->CreateClient(nullptr, &client), S_OK);
        return client;
    }
    // The messages the output endpoint was sent, packed.
    std::vector<ULONG> Sent() const
    {
        std::vector<ULONG> sent;
        // The endpoint records its calls in one list, so the advise, unadvise and port
        // descriptions are passed over. A sent message has its channel in args[0] and the packed
        // message in args[1].
        for (const auto& call : owner_.engine.output.calls)
            if (call.slot == "SendMessage") sent.push_back(call.args[1]);
        return sent;
    }
    IhaMidiOutDevice* device_ = nullptr;
    ITvFeatureSet* features_ = nullptr;
};

TEST_F(AutoTest, FactoryMakesBothDevicesByIdOnly)
{
    struct Case {
        const GUID* id;
        HRESULT hr;
        const GUID* face;
    } cases[] = {
        {&DEVICE_MIDIAutomationOutput, S_OK, &IID_IhaMidiOutDevice},
        {&DEVICE_MIDIAutomationInput, S_OK, &IID_IhaMidiInDevice},
        {&CLSID_TvMIDIAutomation, E_FAIL, nullptr},
    };
    for (const Case& c : cases) {
        // Starts as a non-null value, so that the null expected after a refused id proves that the
        // factory wrote it.
        void* made = reinterpret_cast<void*>(1);
        ASSERT_EQ(factory_->CreateInstance(nullptr, *c.id, &made), c.hr);
        if (c.face == nullptr) {
            EXPECT_EQ(made, nullptr);
            continue;
        }
        auto* object = static_cast<ITvUnknown*>(made);
        void* face = nullptr;
        EXPECT_EQ(object->QueryInterface(*c.face, &face), S_OK);
        EXPECT_EQ(face, made) << "the primary face";
        // Gives back the reference the query added; without this the last Release below would
        // return 1 instead of 0.
        static_cast<ITvUnknown*>(face)->Release();
        // The variable still holds the pointer from the query before, so the null check after this
        // shows that a refused query clears its result.
        EXPECT_EQ(object->QueryInterface(IID_IhaPluginEngine, &face), E_NOINTERFACE);
        EXPECT_EQ(face, nullptr);
        EXPECT_EQ(object->Release(), 0u);
    }
    // The factory's own faces and its lock.
    void* face = nullptr;
    EXPECT_EQ(factory_->QueryInterface(IID_ITvClassFactory, &face), S_OK);
    EXPECT_EQ(factory_->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory_->LockServer(FALSE), S_OK);
    // Drops the reference that the successful query added. The 1 that remains is the fixture's
    // own, which shows that the pair of lock calls left no reference behind.
    EXPECT_EQ(factory_->Release(), 1u);
    EXPECT_EQ(factory_->QueryInterface(IID_IhaMidiOutDevice, &face), E_NOINTERFACE);
}

TEST_F(OutputTest, FeatureSizesFollowTheirRows)
{
    GUID feature{};
    ULONG size = 77;
    // The rows are numbered from 0 and 20 is the last, so 21 is the first index refused. The 77 is
    // a marker that would show any write to the size.
    EXPECT_EQ(features_->QuerySupport(20, feature, size), S_OK);
    EXPECT_EQ(feature, FEATUREUID_PortNameAux16);
    EXPECT_EQ(size, 77u) << "the size is not written";
    EXPECT_EQ(features_->QuerySupport(21, feature, size), E_FAIL);

    // The tag name takes at most 31 bytes when set but needs room for all 32 when read. The names
    // with a 16-byte value need at least 16 bytes either way, and a larger buffer comes back with
    // its size cut to 16, as 40 does in the PortNameAux7 row. CardDescription refuses to be set
    // even at 16 bytes. A refused call still leaves the size the feature wants: 15 becomes 16, and
    // 31 becomes 32 on a read.
    struct Case {
        const GUID* id;
        bool set;
        ULONG size;
        HRESULT hr;
        ULONG sizeAfter;
    } cases[] = {
        {&FEATUREUID_CrossRendererTagname_1, true, 31, S_OK, 31},
        {&FEATUREUID_CrossRendererTagname_1, true, 32, E_FAIL, 32},
        {&FEATUREUID_CrossRendererTagname_1, false, 31, E_FAIL, 32},
        {&FEATUREUID_CrossRendererTagname_1, false, 32, S_OK, 32},
        {&FEATUREUID_DeviceName, true, 15, E_FAIL, 16},
        {&FEATUREUID_DeviceName, true, 16, S_OK, 16},
        {&FEATUREUID_DeviceName, false, 15, E_FAIL, 16},
        {&FEATUREUID_PortNameAux7, false, 40, S_OK, 16},
        {&FEATUREUID_CardDescription, true, 16, E_FAIL, 16},
    };
    for (const Case& c : cases) {
        // As large as the largest size in the table, so a call that trusts the given size stays
        // inside the array.
        BYTE data[40] = {};
        Property_Value_Format v{c.size, 0, data, 0};
        EXPECT_EQ(c.set ? features_->SetFeature(*c.id, &v) : features_->GetFeature(*c.id, &v), c.hr)
            << c.set << " " << c.size;
        EXPECT_EQ(v.size, c.sizeAfter) << c.set << " " << c.size;
    }
    // A shorter tag name does not keep the end of a longer one, even given
    // without its terminator: the 32 bytes read back are its own, then zeros.
    char16_t longer[] = u"ABCDEFGHIJKLMN", shorter[] = {u'X', u'Y'};
    // The longer name is 14 letters and a terminator, 30 bytes and so within the limit of 31; the
    // shorter one is 4 bytes with no terminator.
    Property_Value_Format v{sizeof longer, 0, longer, 0};
    ASSERT_EQ(features_->SetFeature(FEATUREUID_CrossRendererTagname_1, &v), S_OK);
    v = {sizeof shorter, 0, shorter, 0};
    ASSERT_EQ(features_->SetFeature(FEATUREUID_CrossRendererTagname_1, &v), S_OK);
    char16_t read[16];
    // The filler tells a zero that was written from a character that was left alone: leftovers of
    // the longer name would show as letters, unwritten places as question marks.
    std::fill(std::begin(read), std::end(read), u'?');
    v = {32, 0, read, 0};
    ASSERT_EQ(features_->GetFeature(FEATUREUID_CrossRendererTagname_1, &v), S_OK);
    EXPECT_EQ(std::u16string(read, 16), std::u16string(u"XY") + std::u16string(14, u'\0'));
    GUID two[2] = {};
    // A connection is refused when it is given as two GUIDs.
    EXPECT_EQ(features_->SetConnection(two, 2), E_FAIL);
}

TEST_F(OutputTest, CommitBindsTheEngineOnceWithNamedPorts)
{
    // The names given to the engine and its ports.
    for (ULONG i = 0; i < 18; ++i) {
        GUID feature{};
        ULONG size = 0;
        // Maps 18 names onto the feature rows: 0 and 1 give rows 1 and 2, and 2 to 17 give rows 5
        // to 20, the last being PortNameAux16. Rows 0, 3 and 4 are left out.
        ASSERT_EQ(features_->QuerySupport(i == 0 ? 1 : i == 1 ? 2 : i + 3, feature, size), S_OK);
        // The first field differs for each name, from 0xA0000000 to 0xA0000011, so no two rows are
        // given the same value.
        GUID value = {0xA0000000 + i, 0, 0, {}};
        Property_Value_Format v{16, 0, &value, 0};
        ASSERT_EQ(features_->SetFeature(feature, &v), S_OK);
    }
    HAMIDIDEVCAPS caps;
    EXPECT_EQ(device_->GetDeviceCaps(&caps), E_FAIL) << "no engine yet";
    EXPECT_EQ(features_->CommitFeature(FMGR_STATE_FINAL), S_OK);
    EXPECT_TRUE(owner_.engine.calls.empty()) << "the final state binds nothing";

    ASSERT_EQ(features_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    EXPECT_EQ(owner_.asked.renderer, kRenderer);
    EXPECT_EQ(owner_.asked.component, kConnection);
    EXPECT_EQ(owner_.asked.name, u"FxEngine");
    // Exactly two calls in this order: the device advises its sink on the engine first and only
    // then asks for the endpoint. A failure of the second step therefore happens with a sink
    // already advised.
    ASSERT_EQ(owner_.engine.calls.size(), 2u);
    EXPECT_EQ(owner_.engine.calls[0].slot, "Advise");
    EXPECT_EQ(owner_.engine.calls[1].slot, "CreateOutputEndpoint");
    EXPECT_EQ(owner_.engine.calls[1].args[0], 16u);
    const auto& ports = owner_.engine.output.calls;
    // One description for each of the 16 ports requested, made during the commit and in port
    // order; the loop below relies on this count to index the list.
    ASSERT_EQ(ports.size(), 16u);
    for (ULONG i = 0; i < 16; ++i) {
        EXPECT_EQ(ports[i].slot, "DescribePort");
        EXPECT_EQ(ports[i].args[0], i);
        EXPECT_EQ(ports[i].args[1], 1u) << "word 0 of the port record";
    }
    EXPECT_EQ(os_.host.refs, 1u) << "the host is released at once";

    // A second commit keeps the binding.
    EXPECT_EQ(features_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    // Still the two calls of the first commit: no second advise, which would need an unadvise of
    // its own, and no second endpoint.
    EXPECT_EQ(owner_.engine.calls.size(), 2u);

    EXPECT_EQ(device_->GetDeviceCaps(&caps), S_OK) << "bound";
    EXPECT_EQ(device_->GetDeviceCaps(nullptr), E_POINTER);
}

// A bound device's capabilities set only their named words to 0 (bytes 16
// to 23, instances and technology, and the output's 16-bit voices and notes
// at 26 and 28); every other byte stays as the caller filled it.
TEST_F(AutoTest, CapsSetOnlyTheirNamedWords)
{
    struct Case {
        const char* what;
        bool input;
        // The end of a range is not part of it. For the output, {16, 24} and {26, 30} leave bytes
        // 24, 25, 30 and 31 to the caller.
        std::vector<std::pair<ULONG, ULONG>> zeroed;  // byte ranges [from, to)
    } cases[] = {
        {"output", false, {{16, 24}, {26, 30}}},
        {"input", true, {{16, 24}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ITvFeatureSet* features = nullptr;
        // Held as ITvUnknown so that one variable serves both kinds of device; the casts further
        // down must follow the same flag that chose the id here.
        auto* device = Make<ITvUnknown>(c.input ? DEVICE_MIDIAutomationInput : DEVICE_MIDIAutomationOutput, &features);
        ASSERT_EQ(features->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
        BYTE record[32];
        static_assert(sizeof record == sizeof(HAMIDIDEVCAPS), "the record's size");
        // A non-zero filler is needed, since over a zeroed record a word set to 0 would look the
        // same as one never written.
        std::memset(record, 0xCD, sizeof record);
        auto* caps = reinterpret_cast<HAMIDIDEVCAPS*>(record);
        EXPECT_EQ(c.input ? static_cast<IhaMidiInDevice*>(device)->GetDeviceCaps(caps)
                          : static_cast<IhaMidiOutDevice*>(device)->GetDeviceCaps(caps),
                  S_OK);
        // Checks the record byte by byte, so a write into the gaps between the named words is
        // caught as well as a missing one.
        for (ULONG i = 0; i < sizeof record; ++i) {
            bool zero = false;
            for (const auto& range : c.zeroed) zero = zero || (i >= range.first && i < range.second);
            EXPECT_EQ(record[i], zero ? 0 : 0xCD) << "byte " << i;
        }
        Drop(device, features);
    }
}

TEST_F(OutputTest, FailedCommitsLeaveTheDeviceAnsweringTheirError)
{
    // The two flags and two answers make the commit fail one step later in each row: finding the
    // host, getting the engine, advising on it, creating the endpoint. The last two pass on the
    // engine's own error; the first two give E_FAIL.
    struct Case {
        const char* what;
        bool published, engine;
        HRESULT advise, create;
        HRESULT hr;
    } cases[] = {
        {"no plug-in host", false, true, S_OK, S_OK, E_FAIL},
        {"no engine", true, false, S_OK, S_OK, E_FAIL},
        {"advise refused", true, true, E_ACCESSDENIED, S_OK, E_ACCESSDENIED},
        {"no endpoint", true, true, S_OK, E_OUTOFMEMORY, E_OUTOFMEMORY},
    };
    for (const Case& c : cases) {
        // Each row needs a device of its own, because a failed commit leaves its error on the
        // device.
        ITvFeatureSet* features = nullptr;
        auto* device = Make<IhaMidiOutDevice>(DEVICE_MIDIAutomationOutput, &features);
        os_.published = c.published;
        owner_.hasEngine = c.engine;
        owner_.engine.answer = c.advise;
        owner_.engine.createAnswer = c.create;
        EXPECT_EQ(features->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), c.hr) << c.what;
        EXPECT_EQ(features->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), c.hr) << c.what << ": the device is bad";
        HAMIDIDEVCAPS caps{};
        // The capabilities answer with the commit's own error, E_ACCESSDENIED for a refused
        // advise, while a client's SendMsg below answers E_FAIL in every row.
        EXPECT_EQ(device->GetDeviceCaps(&caps), c.hr) << c.what;
        IhaMidiOutClient* client = nullptr;
        ASSERT_EQ(device->CreateClient(nullptr, &client), S_OK);
        EXPECT_EQ(client->SendMsg(0x403C90, 0), E_FAIL) << c.what;
        const BYTE note[] = {0x90, 0x3C, 0x40};
        // SendBuffer reports the number of bytes taken and has no error code, so 0 is how its
        // caller learns of the failure.
        EXPECT_EQ(client->SendBuffer(note, 3), 0u) << c.what << ": nothing taken";
        EXPECT_EQ(client->Release(), 0u);
        // The fake engine and host are shared by the rows, so their working state is put back
        // before the next device is made.
        owner_.engine.answer = S_OK;
        owner_.engine.createAnswer = S_OK;
        os_.published = true;
        owner_.hasEngine = true;
        Drop(device, features);
        // Matters most in the "no endpoint" row, where the advise had succeeded before the
        // creation failed and so had to be undone.
        EXPECT_EQ(owner_.engine.sink, nullptr) << c.what << ": nothing stays advised";
    }
}

TEST_F(OutputTest, ClientSendsMidosChannelMessages)
{
    ASSERT_EQ(features_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    const std::vector<MidoStream> streams = MidoStreams();
    // Stops the test when the fixture was not found or not parsed; with no streams the loop would
    // pass without checking anything.
    ASSERT_GE(streams.size(), 2u);
    for (const MidoStream& stream : streams) {
        IhaMidiOutClient* client = Client();
        owner_.engine.output.calls.clear();
        // In two pieces: the parser's state carries over.
        const ULONG half = ULONG(stream.bytes.size() / 2);
        // The cut falls wherever the middle byte is, possibly inside a message: 7 bytes are sent
        // as 3 and then 4. The client has to keep an unfinished message and the running status
        // between the calls, and still reports every byte of a piece as taken.
        EXPECT_EQ(client->SendBuffer(stream.bytes.data(), half), half);
        EXPECT_EQ(client->SendBuffer(stream.bytes.data() + half, ULONG(stream.bytes.size()) - half),
                  ULONG(stream.bytes.size()) - half);
        // Channel messages only: system messages and system exclusive send
        // nothing; the parser keeps omni on/off (controllers 0x7C, 0x7D)
        // to itself.
        std::vector<ULONG> want;
        for (ULONG m : stream.shorts) {
            // The narrowing casts pick bytes out of the packed word: 0x007CB1 gives status 0xB1
            // and controller 0x7C, which the second test below leaves out.
            const UCHAR status = UCHAR(m), controller = UCHAR(m >> 8);
            if (status >= 0xF0) continue;
            // The mask removes the channel, so controllers 0x7C and 0x7D are left out on all 16
            // channels. The other controllers are still expected.
            if ((status & 0xF0) == 0xB0 && (controller == 0x7C || controller == 0x7D)) continue;
            want.push_back(m);
        }
        EXPECT_EQ(Sent(), want);
        EXPECT_EQ(client->Release(), 0u);
    }
}

TEST_F(OutputTest, ClientMessagesAndFixedAnswers)
{
    ASSERT_EQ(features_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    IhaMidiOutClient* client = Client();
    // A reference to the endpoint's own list, so it follows the clears and the new calls below.
    const auto& calls = owner_.engine.output.calls;
    // Making a client on a bound device advises it on the endpoint at once; an output client has
    // no separate start.
    ASSERT_EQ(calls.back().slot, "AdviseOutput");
    EXPECT_EQ(calls.back().args[1], reinterpret_cast<ULONG_PTR>(client)) << "the client as context";
    owner_.engine.output.calls.clear();

    // 90 3C 40 is sent as 0x403C90. 3E 00 reuses status 0x90 and is sent as 0x003E90, still a
    // note-on with velocity 0 and not turned into a note-off. F0 to F7 sends nothing, yet its
    // bytes count as taken. C3 05 has one data byte and is sent as 0x05C3 on channel 3.
    const BYTE notes[] = {0x90, 0x3C, 0x40, 0x3E, 0x00, 0xF0, 0x01, 0x02, 0xF7, 0xC3, 0x05};
    EXPECT_EQ(client->SendBuffer(notes, sizeof notes), ULONG(sizeof notes));
    EXPECT_EQ(Sent(), (std::vector<ULONG>{0x403C90, 0x003E90, 0x05C3}));
    EXPECT_EQ(calls.back().args[0], 3u) << "the channel";

    EXPECT_EQ(client->SendMsg(0x7F07B5, 9), S_OK);
    // The channel is the low four bits of the status byte 0xB5.
    EXPECT_EQ(calls.back().args[0], 5u);
    EXPECT_EQ(calls.back().args[1], 0x7F07B5u) << "the message as given";

    EXPECT_EQ(client->GetMasterVolume(), 0x7FFFu);
    EXPECT_EQ(client->IsEmpty(), 1u);
    EXPECT_EQ(client->GetMasterBalance(), 0);
    // The client stores the pointer and hands the same one back; the local variable only supplies
    // an address.
    int user = 0;
    client->SetUserData(&user);
    EXPECT_EQ(client->GetUserData(), &user);

    owner_.engine.output.calls.clear();
    EXPECT_EQ(client->Release(), 0u);
    EXPECT_EQ(owner_.engine.output.Last(), "Unadvise") << "the client's advise ends with it";
}

TEST_F(OutputTest, EndpointGoneAndEngineShutdownLeaveErrors)
{
    ASSERT_EQ(features_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    IhaMidiOutClient* client = Client();
    // A copy and not a reference, because the calls made below are appended to the same list and
    // may move its elements.
    const auto advise = owner_.engine.output.calls.back();
    ASSERT_EQ(advise.slot, "AdviseOutput");
    auto* sink = reinterpret_cast<IhaPluginEngineNotifySink*>(ULONG_PTR(advise.args[0]));
    // Event 3 tells the client that its endpoint is going. The context is the one the client gave
    // when it advised, and the client answers by unadvising before the call returns.
    EXPECT_EQ(sink->OnEngineEvent(3, 0, reinterpret_cast<PVOID>(ULONG_PTR(advise.args[1]))), S_OK);
    EXPECT_EQ(owner_.engine.output.Last(), "Unadvise");
    EXPECT_EQ(client->SendMsg(0x403C90, 0), E_FAIL);
    const BYTE note[] = {0x90, 0x3C, 0x40};
    EXPECT_EQ(client->SendBuffer(note, 3), 0u);
    EXPECT_EQ(client->Release(), 0u);

    // The engine's shutdown unbinds the device.
    ASSERT_NE(owner_.engine.sink, nullptr);
    EXPECT_EQ(owner_.engine.RaiseEvent(0x200, 0), S_OK);
    EXPECT_EQ(owner_.engine.sink, nullptr) << "unadvised";
    HAMIDIDEVCAPS caps{};
    EXPECT_EQ(device_->GetDeviceCaps(&caps), E_FAIL);
    // A device that lost its engine still makes clients, and only their sends fail.
    client = Client();
    EXPECT_EQ(client->SendMsg(0x403C90, 0), E_FAIL);
    EXPECT_EQ(client->Release(), 0u);
}

// The endpoint goes and the engine shuts down, on the engine's thread,
// while the miniport's send is inside the endpoint: the send holds the
// endpoint until it returns (the client's reference and the device's are
// gone by then), later sends fail, and each cookie is unadvised once.
TEST_F(OutputTest, EndpointGoingDuringASendLeavesTheSendItsReference)
{
    const BYTE note[] = {0x90, 0x3C, 0x40};
    // SendMsg reports success by its result code and SendBuffer by its byte count; each row
    // reduces that to one boolean, so both paths go through the same checks.
    struct Case {
        const char* what;
        std::function<bool(IhaMidiOutClient*)> send;  // true when it went
    } cases[] = {
        {"SendMsg", [](IhaMidiOutClient* c) { return c->SendMsg(0x403C90, 0) == S_OK; }},
        {"SendBuffer", [&note](IhaMidiOutClient* c) { return c->SendBuffer(note, 3) == 3; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The shutdown unbinds the device, so each row makes and binds its own.
        ITvFeatureSet* features = nullptr;
        auto* device = Make<IhaMidiOutDevice>(DEVICE_MIDIAutomationOutput, &features);
        ASSERT_EQ(features->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
        IhaMidiOutClient* client = nullptr;
        ASSERT_EQ(device->CreateClient(nullptr, &client), S_OK);
        Endpoint& endpoint = owner_.engine.output;
        // Read directly after the client was made, while its advise is still the last call on the
        // endpoint.
        auto* sink = reinterpret_cast<IhaPluginEngineNotifySink*>(ULONG_PTR(endpoint.calls.back().args[0]));
        // Runs inside the endpoint's call and joins the thread before returning, so both events
        // are over while the send is still in progress. A send that held a lock those events need
        // would hang here.
        endpoint.during = [&](ITvUnknown*) {
            std::thread engine([&] {
                EXPECT_EQ(sink->OnEngineEvent(3, 0, nullptr), S_OK);
                EXPECT_EQ(owner_.engine.RaiseEvent(0x200, 0), S_OK);
            });
            engine.join();
        };
        // The send already under way counts as successful, although the endpoint went during it;
        // the next one has to fail.
        EXPECT_TRUE(c.send(client));
        EXPECT_EQ(endpoint.unheldCalls, 0) << "the endpoint was called with no reference of the caller's";
        EXPECT_FALSE(c.send(client)) << "the endpoint is gone";
        EXPECT_EQ(client->Release(), 0u);
        EXPECT_TRUE(endpoint.open.empty());
        EXPECT_EQ(endpoint.strayUnadvises, 0);
        Drop(device, features);
    }
}

// The same two threads running free, for ThreadSanitizer (make check-tsan):
// sends on the miniport's thread while the endpoint goes and the engine
// shuts down on the engine's. Whatever the interleaving, no send goes
// after one failed, and no call reaches an endpoint its caller let go.
TEST_F(OutputTest, SendsRunBesideTheEndpointGoing)
{
    ASSERT_EQ(features_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    IhaMidiOutClient* client = Client();
    Endpoint& endpoint = owner_.engine.output;
    auto* sink = reinterpret_cast<IhaPluginEngineNotifySink*>(ULONG_PTR(endpoint.calls.back().args[0]));
    std::atomic<bool> go{false};
    // A plain bool is enough: only the miniport's thread writes it, and it is read after that
    // thread was joined.
    bool wentAfterAFailure = false;
    std::thread miniport([&] {
        while (!go) std::this_thread::yield();
        bool failed = false;
        for (int i = 0; i < 2000; ++i) {
            const bool went = client->SendMsg(0x403C90, 0) == S_OK;
            // Evaluated before this round's result is added to the flag, so only a success after
            // an earlier failure counts. Swapping the two lines would not do harm to the logic,
            // but this order keeps the two rounds apart.
            wentAfterAFailure |= went && failed;
            failed |= !went;
        }
    });
    std::thread engine([&] {
        // Releases the miniport's loop just before the events, so that the sends and the shutdown
        // overlap and do not run one after the other.
        go = true;
        EXPECT_EQ(sink->OnEngineEvent(3, 0, nullptr), S_OK);
        EXPECT_EQ(owner_.engine.RaiseEvent(0x200, 0), S_OK);
    });
    miniport.join();
    engine.join();
    EXPECT_FALSE(wentAfterAFailure);
    EXPECT_EQ(client->SendMsg(0x403C90, 0), E_FAIL);
    EXPECT_EQ(endpoint.unheldCalls, 0);
    EXPECT_EQ(client->Release(), 0u);
    EXPECT_TRUE(endpoint.open.empty());
    EXPECT_EQ(endpoint.strayUnadvises, 0);
}

// The engine shuts down, on the engine's thread, while the miniport makes a
// client (at the client's first reference, before it takes the endpoint's):
// each device hands its client the endpoint with a reference taken while
// the device still held its own, never one the shutdown had let go.
TEST_F(AutoTest, EngineShutdownWhileAClientIsMadeHandsItAHeldEndpoint)
{
    // The input rows pass a null callback, which is enough because no event is fed to these
    // clients.
    struct Case {
        const char* what;
        const GUID* id;
        bool input;
        std::function<HRESULT(ITvUnknown*, ITvUnknown**)> make;
    } cases[] = {
        {"output", &DEVICE_MIDIAutomationOutput, false,
         [](ITvUnknown* d, ITvUnknown** c) {
             return static_cast<IhaMidiOutDevice*>(d)->CreateClient(nullptr, reinterpret_cast<IhaMidiOutClient**>(c));
         }},
        {"raw input", &DEVICE_MIDIAutomationInput, true,
         [](ITvUnknown* d, ITvUnknown** c) {
             return static_cast<IhaMidiInDevice*>(d)->CreateRawClient(nullptr,
                                                                      reinterpret_cast<IhaMidiInRawClient**>(c));
         }},
        {"structured input", &DEVICE_MIDIAutomationInput, true,
         [](ITvUnknown* d, ITvUnknown** c) {
             return static_cast<IhaMidiInDevice*>(d)->CreateStructuredClient(
                 nullptr, reinterpret_cast<IhaMidiInStructuredClient**>(c));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ITvFeatureSet* features = nullptr;
        auto* device = Make<ITvUnknown>(*c.id, &features);
        ASSERT_EQ(features->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
        Endpoint& endpoint = c.input ? owner_.engine.input : owner_.engine.output;
        // Set after the commit, so that the shutdown meets the making of the client and not the
        // binding of the device. The join makes the shutdown complete before the client's first
        // reference returns.
        os_.onAddRef = [this] {
            std::thread engine([this] { EXPECT_EQ(owner_.engine.RaiseEvent(0x200, 0), S_OK); });
            engine.join();
        };
        ITvUnknown* client = nullptr;
        ASSERT_EQ(c.make(device, &client), S_OK);
        // The hook is empty once it has run; without this check the test could pass with no
        // shutdown in the middle.
        EXPECT_EQ(os_.onAddRef, nullptr) << "the shutdown came";
        EXPECT_EQ(endpoint.unheldCalls, 0) << "the client took a reference the device no longer held";
        // The client was made although the engine had gone, and releasing it must also end any
        // advise it made, as the empty list of open cookies then shows.
        EXPECT_EQ(client->Release(), 0u);
        EXPECT_TRUE(endpoint.open.empty());
        Drop(device, features);
    }
}

// The engine shuts down, on the engine's thread, while a commit binds a
// device (inside the engine's advise, or inside the endpoint's creation):
// the commit leaves the device unbound, as the shutdown right after it
// would, with nothing advised and nothing of the engine held; the next
// commit binds it again.
TEST_F(AutoTest, EngineShutdownDuringACommitLeavesTheDeviceUnbound)
{
    struct Case {
        const char* what;
        bool input;
        const char* slot;
    } cases[] = {
        {"output, during the advise", false, "Advise"},
        {"output, during the endpoint's creation", false, "CreateOutputEndpoint"},
        {"input, during the advise", true, "Advise"},
        {"input, during the endpoint's creation", true, "CreateInputEndpoint"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ITvFeatureSet* features = nullptr;
        auto* device = Make<ITvUnknown>(c.input ? DEVICE_MIDIAutomationInput : DEVICE_MIDIAutomationOutput, &features);
        // Asking for the capabilities serves as the probe for the binding: S_OK when bound, E_FAIL
        // when not.
        auto caps = [&] {
            HAMIDIDEVCAPS record{};
            return c.input ? static_cast<IhaMidiInDevice*>(device)->GetDeviceCaps(&record)
                           : static_cast<IhaMidiOutDevice*>(device)->GetDeviceCaps(&record);
        };
        // Names the engine call during which the shutdown is raised. During the advise there is no
        // endpoint yet; during the creation the sink is already advised, so more has to be undone.
        owner_.engine.duringSlot = c.slot;
        owner_.engine.during = [this] {
            std::thread engine([this] { EXPECT_EQ(owner_.engine.RaiseEvent(0x200, 0), S_OK); });
            engine.join();
        };
        // The commit reports success even though the device ends up unbound; the shutdown is not
        // treated as a failure of the commit.
        EXPECT_EQ(features->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
        EXPECT_FALSE(owner_.engine.during) << "the shutdown came";
        EXPECT_EQ(owner_.engine.sink, nullptr) << "nothing stays advised";
        // The 1 is the fake's own reference; a higher count would mean that the interrupted commit
        // kept one.
        EXPECT_EQ(owner_.engine.refs, 1u) << "the engine is let go";
        EXPECT_EQ((c.input ? owner_.engine.input : owner_.engine.output).refs, 1u) << "the endpoint is let go";
        EXPECT_EQ(caps(), E_FAIL) << "unbound";
        // The interrupted commit leaves no error on the device, so with the hook used up this one
        // goes through the whole binding again.
        EXPECT_EQ(features->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
        EXPECT_EQ(caps(), S_OK) << "bound again";
        Drop(device, features);
    }
}

}  // namespace
