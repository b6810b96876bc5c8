// The recording doubles of the components the card does not build yet:
// called through their interface tables, each records the call with its
// arguments, answers what was set, and calls back what it was given.
#include <gtest/gtest.h>

#include "hwdoubles.h"

namespace {

using hwdoubles::Call;

// Each test drives its double from two sides: through the interface pointer, as a client would,
// and through the double's own members, where it sets the answers and reads what was recorded.
// Sink is the listener for the tests that raise events and keeps what a raise brings back. Slots
// reduces the recorded calls to their names, so one comparison covers their number and order. The
// insert source calls a plain function instead of an object, so that test collects its results in
// two globals.
class Sink : public ISpdifStatusChangeNotifySink, public IhaPluginEngineNotifySink {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // AddRef and Release return fixed numbers and count nothing: the sinks here live on the test's
    // stack and must not be deleted by a release.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnEvent(ULONG, ULONG, PVOID data) override
    {
        // Keeps only the context pointer, which the test compares with the address it gave to
        // AdviseSink.
        contexts.push_back(data);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnEngineEvent(ULONG event, ULONG parameter, PVOID) override
    {
        // Packs both values into one word, the event in the high half: event 2 with parameter 5 is
        // kept as 0x20005. The parameter must stay below 0x10000 or it would run into the event.
        events.push_back(event << 16 | parameter);
        return S_OK;
    }
    std::vector<PVOID> contexts;
    std::vector<ULONG> events;
};

std::vector<std::string> Slots(const std::vector<Call>& calls)
{
    std::vector<std::string> names;
    for (const Call& c : calls) names.push_back(c.slot);
    return names;
}

TEST(HwDoubles, DigitalDeviceAnswersItsInputAndTellsItsSink)
{
    hwdoubles::DigitalDevice device;
    device.channelStatus = HASPDIF_STATUS_DATA;
    IhaDigitalDevice* face = nullptr;
    // The reference taken here is not given back within the test, so the final check of refs
    // counts it.
    ASSERT_EQ(device.QueryInterface(IID_IhaDigitalDevice, reinterpret_cast<void**>(&face)), S_OK);
    Sink sink;
    ULONG cookie = 0, status = 0, state = 0;
    int context = 0;
    ASSERT_EQ(face->AdviseSink(&sink, &context, &cookie), S_OK);
    EXPECT_EQ(face->GetChannelStatus(1, &status), S_OK);
    EXPECT_EQ(status, HASPDIF_STATUS_DATA);
    EXPECT_EQ(face->GetInputState(1, &state), S_OK);
    // Masked, so that other state bits may be set without failing the check.
    EXPECT_EQ(state & HASPDIF_STATE_DECODABLE, HASPDIF_STATE_DECODABLE);
    EXPECT_EQ(device.RaiseStatusChange(), S_OK);
    ASSERT_EQ(sink.contexts.size(), 1u);
    EXPECT_EQ(sink.contexts[0], &context);
    EXPECT_EQ(face->UnadviseSink(cookie), S_OK);
    EXPECT_EQ(device.RaiseStatusChange(), S_FALSE) << "withdrawn, the sink hears nothing";
    // From here the double answers with a failure but still records: the second GetChannelStatus
    // is in the list below. QueryInterface and RaiseStatusChange are not in it.
    device.answer = E_FAIL;
    EXPECT_EQ(face->GetChannelStatus(0, &status), E_FAIL);
    EXPECT_EQ(Slots(device.calls), (std::vector<std::string>{"AdviseSink", "GetChannelStatus", "GetInputState",
                                                             "UnadviseSink", "GetChannelStatus"}));
    EXPECT_EQ(device.calls[1].args[0], 1u);
    EXPECT_EQ(device.calls[3].args[0], cookie);
    EXPECT_EQ(device.refs, 2u);
}

TEST(HwDoubles, PluginEngineHandsOutEndpointsThatRecordMidi)
{
    hwdoubles::PluginEngine engine;
    // A plain conversion to the base, which takes no reference, unlike QueryInterface.
    IhaPluginEngine* face = &engine;
    BYTE record[104] = {};
    IhaMidiEndpoint* out = nullptr;
    IhaMidiEndpoint* in = nullptr;
    ASSERT_EQ(face->CreateOutputEndpoint(nullptr, nullptr, 1, record, &out), S_OK);
    ASSERT_EQ(face->CreateInputEndpoint(nullptr, nullptr, 2, record, &in), S_OK);
    // The endpoints are members of the engine, so the pointers handed out are valid only as long
    // as it lives.
    EXPECT_EQ(out, &engine.output);
    EXPECT_EQ(in, &engine.input);
    ULONG port[18] = {1};
    ULONG word = 7, cookie = 0;
    EXPECT_EQ(out->DescribePort(0, port, &word), S_OK);
    EXPECT_EQ(out->SendMessage(3, 0x7F3C90), S_OK);
    // The null sink is accepted, and the cookie that comes back must be the one recorded when
    // Unadvise follows.
    EXPECT_EQ(in->AdviseInput(0, nullptr, &engine, &cookie), S_OK);
    EXPECT_EQ(in->Unadvise(cookie), S_OK);
    EXPECT_EQ(Slots(engine.output.calls), (std::vector<std::string>{"DescribePort", "SendMessage"}));
    EXPECT_EQ(engine.output.calls[0].args[1], 1u) << "the port record's first word";
    EXPECT_EQ(engine.output.calls[1].args[0], 3u);
    EXPECT_EQ(engine.output.calls[1].args[1], 0x7F3C90u);
    EXPECT_EQ(engine.input.calls[1].args[0], cookie);

    Sink sink;
    ULONG engineCookie = 0;
    ASSERT_EQ(face->Advise(&sink, nullptr, &engineCookie), S_OK);
    EXPECT_EQ(engine.RaiseEvent(2, 5), S_OK);
    EXPECT_EQ(sink.events, std::vector<ULONG>{0x20005});
    EXPECT_EQ(face->Unadvise(engineCookie), S_OK);
    EXPECT_EQ(engine.RaiseEvent(2, 6), S_FALSE);
    engine.answer = E_OUTOFMEMORY;
    // Starts as a non-null value, so the null check below proves that the failing call cleared it.
    // That call must add no reference to the output endpoint either.
    IhaMidiEndpoint* none = reinterpret_cast<IhaMidiEndpoint*>(1);
    EXPECT_EQ(face->CreateOutputEndpoint(nullptr, nullptr, 1, record, &none), E_OUTOFMEMORY);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(engine.output.refs, 2u) << "one reference for the one endpoint handed out";
}

TEST(HwDoubles, WavetableExtensionKeepsTheManagementFaceUntilNull)
{
    hwdoubles::WtExtensions wt;
    // Fills the header with 1 to 24, no byte of it zero, so the first and last bytes checked below
    // can't be mistaken for the zeros of the receiving buffer.
    for (BYTE i = 0; i < 24; ++i) wt.header[i] = BYTE(i + 1);
    wt.downloadContext = 0x1234;
    IhaMidiOutDeviceWTExtensions* face = &wt;
    BYTE header[24] = {};
    EXPECT_EQ(face->GetSynthDeviceInfo(header), S_OK);
    EXPECT_EQ(header[0], 1);
    EXPECT_EQ(header[23], 24);
    Sink management;
    // Sink has two interface bases at different addresses. The cast picks one of them, and the
    // check of kept has to name the same one.
    EXPECT_EQ(face->SetPresetSampleMgmt(static_cast<ISpdifStatusChangeNotifySink*>(&management), 1, 0), S_OK);
    EXPECT_EQ(wt.kept, static_cast<ISpdifStatusChangeNotifySink*>(&management));
    EXPECT_EQ(face->GetDownloadContext(), 0x1234u);
    EXPECT_EQ(face->SetPresetSampleMgmt(nullptr, 0, 0), S_OK);
    EXPECT_EQ(wt.kept, nullptr);
    EXPECT_EQ(Slots(wt.calls), (std::vector<std::string>{"GetSynthDeviceInfo", "SetPresetSampleMgmt",
                                                         "GetDownloadContext", "SetPresetSampleMgmt"}));
    // Entry 1 is the first SetPresetSampleMgmt, after GetSynthDeviceInfo; its args[1] is the
    // second argument.
    EXPECT_EQ(wt.calls[1].args[1], 1u);
}

std::vector<SHORT> g_delivered;
PVOID g_client = nullptr;
void STDMETHODCALLTYPE Delivered(PVOID client, SHORT* data, ULONG bytes)
{
    g_client = client;
    // The length comes in bytes and the samples are 16 bits wide: 6 bytes give 3 samples. They are
    // copied, so the check doesn't depend on the caller's block.
    g_delivered.assign(data, data + bytes / 2);
}

TEST(HwDoubles, InsertSourceDeliversToItsRoutine)
{
    hwdoubles::InsertSource source;
    IhaInsertSource* face = &source;
    HAWAVEFORMAT format{};
    EXPECT_EQ(face->GetFormat(&format), S_OK);
    EXPECT_EQ(format.SampleRate, 48000u);
    EXPECT_EQ(format.Channels, 1u);
    SHORT block[3] = {1, -2, 3};
    EXPECT_FALSE(source.Deliver(block, sizeof block)) << "no routine yet";
    int client = 0;
    EXPECT_EQ(face->SetDataCallback(Delivered, &client), S_OK);
    EXPECT_EQ(face->Resynchronize(), S_OK);
    EXPECT_TRUE(source.Deliver(block, sizeof block));
    EXPECT_EQ(g_client, &client);
    EXPECT_EQ(g_delivered, (std::vector<SHORT>{1, -2, 3}));
    // A null routine withdraws the earlier one, so the next Deliver is refused as it was before
    // any was set. Deliver itself leaves no entry in the calls.
    EXPECT_EQ(face->SetDataCallback(nullptr, nullptr), S_OK);
    EXPECT_FALSE(source.Deliver(block, sizeof block));
    EXPECT_EQ(Slots(source.calls),
              (std::vector<std::string>{"GetFormat", "SetDataCallback", "Resynchronize", "SetDataCallback"}));
}

}  // namespace
