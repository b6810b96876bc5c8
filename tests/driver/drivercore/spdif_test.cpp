// The S/PDIF input decoder over doubles: OS services with page runs, one
// spin lock and deferred calls the test runs; a wave-in device whose
// capture stream keeps its buffers until the test fills and hands them
// back; the software decoder's stream (the AC-3 device's) keeping what is
// forwarded; the digital input's double. The input's status decides
// whether decoding runs; the sync word starts the forwarding; the 48
// buffers keep circulating when capture descriptors run out, and input
// lost on its way to the decoder ends the decoding; switching off, D3
// and Shutdown with a check pending leave nothing behind.
#include "spdifrig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The input's state and channel status decide, at each status event,
// whether decoding starts; events while a check is pending are absorbed.
TEST_F(SpdifDecoderTest, TheInputStatusDecidesWhetherDecodingRuns)
{
    const struct {
        const char* name;
        ULONG state, status;
        bool starts;
    } cases[] = {
        {"data", kDecodable, kData, true},   {"data with other bits", kDecodable, kData | 0x4, true},
        {"PCM audio", kDecodable, 0, false}, {"no signal", kDecodable, HASPDIF_STATUS_UNAVAILABLE, false},
        {"not decodable", 0, kData, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        digital_.inputState = c.state;
        digital_.channelStatus = c.status;
        ASSERT_EQ(Make(1), S_OK);
        ASSERT_NE(digital_.sink, nullptr) << "the sink is advised at the final commit";
        EXPECT_EQ(Capture()->calls.size(), 0u) << "no check before the first event";
        ASSERT_EQ(digital_.RaiseStatusChange(), S_OK);
        ASSERT_EQ(digital_.RaiseStatusChange(), S_OK);
        EXPECT_EQ(os_.Queued(), 1u) << "one check for both events";
        os_.RunDpcs();
        EXPECT_EQ(Capture()->calls, c.starts ? std::vector<std::string>{"Start"} : std::vector<std::string>{});
        EXPECT_EQ(Capture()->queued.size(), c.starts ? kBuffers : 0u);
        EXPECT_EQ(waveIn_.lastConfig.ChannelMask, 0x2u) << "input 1";
        if (!c.starts) continue;
        // Losing the decodable state stops it at the next event; a new
        // start queues each buffer once.
        digital_.inputState = 0;
        StatusEvent();
        EXPECT_EQ(Capture()->calls.back(), "Stop");
        EXPECT_EQ(Ac3Stream()->calls.back(), "Stop");
        digital_.inputState = kDecodable;
        StatusEvent();
        EXPECT_EQ(Capture()->calls.back(), "Start");
        EXPECT_EQ(Capture()->queued.size(), kBuffers);
    }
}

// Nothing goes to the decoder before a buffer with the sync word (either
// byte order, not a 0x0B in the last byte alone); from it on every
// captured buffer is forwarded, every fourth asking for a notification,
// and the decoder's stream plays from the 16th.
TEST_F(SpdifDecoderTest, ForwardingStartsAtTheSyncWord)
{
    const struct {
        const char* name;
        std::vector<std::pair<ULONG, BYTE>> bytes;  // offset from the end when negative below
        bool syncs;
    } cases[] = {
        {"0B 77", {{100, 0x0B}, {101, 0x77}}, true},
        {"77 0B", {{100, 0x77}, {101, 0x0B}}, true},
        {"0B in the last byte alone", {{~0u, 0x0B}}, false},
        {"77 then 0B as the first byte", {{0, 0x0B}, {1, 0x00}}, false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_EQ(Make(1), S_OK);
        StatusEvent();
        Capture()->Capture(1, [&](size_t, BYTE* b, ULONG size) {
            std::memset(b, 0, size);
            for (auto [at, value] : c.bytes) b[at == ~0u ? size - 1 : at] = value;
        });
        EXPECT_EQ(Ac3Stream()->added.size(), c.syncs ? 1u : 0u);
        EXPECT_EQ(Capture()->queued.size(), c.syncs ? kBuffers - 1 : kBuffers) << "an unsynced buffer is requeued";
    }

    TearDown();
    SetUp();
    StartAndSync();
    EXPECT_EQ(Ac3Stream()->calls, std::vector<std::string>{"Pause"});
    Capture()->Capture(14, [](size_t, BYTE* b, ULONG size) { std::memset(b, 0, size); });
    EXPECT_EQ(Ac3Stream()->added.size(), 15u) << "once synced, silence is forwarded as well";
    EXPECT_EQ(Ac3Stream()->calls.back(), "Pause") << "not playing before the 16th";
    Capture()->Capture(1, [](size_t, BYTE*, ULONG) {});
    EXPECT_EQ(Ac3Stream()->calls.back(), "Play");
    for (size_t i = 0; i < Ac3Stream()->added.size(); ++i) {
        const HAWAVEOUTSTREAMBUFFER& d = Ac3Stream()->added[i];
        EXPECT_EQ(d.Flags, (i + 1) % 4 == 0 ? ULONG(HAWOB_FLAG_NOTIFY) : 0u) << "buffer " << i;
        EXPECT_EQ(d.Length, ULONG(i < 24 ? 1536 : 3072));
    }
    // Played buffers go back to capture.
    Ac3Stream()->Complete(4);
    EXPECT_EQ(Capture()->queued.size(), kBuffers - 12);
    EXPECT_EQ(InRotation(), kBuffers);
}

// Capture descriptors that cannot be had leave buffers idle for a moment,
// never out of the rotation.
TEST_F(SpdifDecoderTest, TheRotationKeepsItsBuffersWhenCaptureDescriptorsRunOut)
{
    StartAndSync();
    ASSERT_EQ(InRotation(), kBuffers);
    Capture()->Capture(16, [](size_t, BYTE*, ULONG) {});
    ASSERT_EQ(Ac3Stream()->pending.size(), 17u);
    Capture()->failAcquire = 3;
    Ac3Stream()->Complete(4);
    EXPECT_EQ(InRotation(), kBuffers) << "buffers without a capture descriptor are requeued once one can be had";
    Capture()->failAcquire = 5;
    Ac3Stream()->Complete(4);
    EXPECT_EQ(InRotation(), kBuffers - 4) << "four wait without a descriptor";
    Capture()->Capture(1, [](size_t, BYTE*, ULONG) {});
    EXPECT_EQ(InRotation(), kBuffers) << "and are queued at the next notification";
}

// A captured buffer the decoder cannot take (no descriptor for it, or its
// refusal: its memory is short) is lost: nothing more is forwarded or
// captured into, so the input counts what follows as dropped rather than
// the decoder playing past the hole, and the switch-off says out of
// memory. A start short of a capture descriptor fails, holding none.
TEST_F(SpdifDecoderTest, InputLostOnItsWayToTheDecoderEndsTheDecoding)
{
    for (bool refusedAdd : {false, true}) {
        SCOPED_TRACE(refusedAdd ? "the decoder refuses it" : "no descriptor");
        TearDown();
        SetUp();
        StartAndSync();
        if (refusedAdd)
            Ac3Stream()->addResult = E_OUTOFMEMORY;
        else
            Ac3Stream()->acquireFails = true;
        Capture()->Capture(3, [](size_t, BYTE*, ULONG) {});
        Ac3Stream()->acquireFails = false;
        Ac3Stream()->addResult = S_OK;
        EXPECT_EQ(Capture()->queued.size(), kBuffers - 4) << "the lost buffers are not captured into again";
        Capture()->Capture(2, [](size_t, BYTE*, ULONG) {});
        EXPECT_EQ(Ac3Stream()->added.size(), 1u) << "nothing more is forwarded";
        EXPECT_EQ(Capture()->queued.size(), kBuffers - 6);
        Ac3Stream()->Complete(1);
        EXPECT_EQ(Capture()->queued.size(), kBuffers - 6) << "nor what the decoder played";
        EXPECT_EQ(SetWord(FEATUREUID_SpdifInDecoderControl, 0), E_OUTOFMEMORY);
        EXPECT_EQ(SetWord(FEATUREUID_SpdifInDecoderControl, 1), S_OK);
        EXPECT_EQ(SetWord(FEATUREUID_SpdifInDecoderControl, 0), S_OK) << "a new stream lost nothing";
    }

    TearDown();
    SetUp();
    ASSERT_EQ(Make(1), S_OK);
    Capture()->failAcquire = 1;
    StatusEvent();
    EXPECT_TRUE(Capture()->calls.empty()) << "not started";
    EXPECT_EQ(Capture()->queued.size(), 0u);
    StatusEvent();
    EXPECT_EQ(Capture()->calls, std::vector<std::string>{"Start"}) << "the next check starts it";
    EXPECT_EQ(Capture()->queued.size(), kBuffers);
}

// Switching off, D3 and Shutdown, each with a status check queued: the
// stream goes with every descriptor given back, the sink is withdrawn,
// the queued check finds nothing to do. Leaving D3 starts again.
TEST_F(SpdifDecoderTest, SwitchingOffD3AndShutdownWithACheckPending)
{
    enum Action { OFF, D3, SHUTDOWN };
    for (Action action : {OFF, D3, SHUTDOWN}) {
        SCOPED_TRACE(action == OFF ? "off" : action == D3 ? "D3" : "Shutdown");
        TearDown();
        SetUp();
        StartAndSync();
        Capture()->Capture(16, [](size_t, BYTE*, ULONG) {});
        ASSERT_EQ(Ac3Stream()->calls.back(), "Play");
        ASSERT_EQ(digital_.RaiseStatusChange(), S_OK);
        ASSERT_EQ(os_.Queued(), 1u);
        if (action == OFF) {
            EXPECT_EQ(SetWord(FEATUREUID_SpdifInDecoderControl, 0), S_OK);
        }
        if (action == D3) {
            EXPECT_EQ(Face<IasPowerNotify>(IID_IasPowerNotify)->PowerChangeNotify(HAPOWER_D3), S_OK);
        }
        if (action == SHUTDOWN) {
            EXPECT_EQ(Face<ITvExplicit>(IID_ITvExplicit)->Shutdown(), S_OK);
        }
        EXPECT_EQ(digital_.sink, nullptr);
        EXPECT_EQ(Capture()->Live(), 0u);
        EXPECT_EQ(Capture()->refs, 0);
        EXPECT_EQ(Ac3Stream()->LiveDescriptors(), 0);
        EXPECT_EQ(Ac3Stream()->Refs(), 0);
        const size_t starts = waveIn_.streams.size();
        os_.RunDpcs();
        EXPECT_EQ(waveIn_.streams.size(), starts);
        if (action == SHUTDOWN) {
            EXPECT_EQ(digital_.refs, 1u) << "the digital device released at Shutdown";
        }
        if (action != D3) continue;
        EXPECT_EQ(Face<IasPowerNotify>(IID_IasPowerNotify)->PowerChangeNotify(HAPOWER_D0), S_OK);
        EXPECT_EQ(waveIn_.streams.size(), starts + 1) << "a new stream";
        EXPECT_NE(digital_.sink, nullptr);
        EXPECT_EQ(Capture()->calls, std::vector<std::string>{"Start"}) << "the status checked on leaving D3";
    }
}

// The configuration's rules: one connection id; a missing device at the
// final commit; switching on while not permitted.
TEST_F(SpdifDecoderTest, ConfigurationRules)
{
    void* made = nullptr;
    ASSERT_EQ(CreateDevice_SpdifDecoder(&device_, &os_, nullptr, &made), S_OK);
    decoder_ = static_cast<ITvFeatureSet*>(static_cast<ITvUnknown*>(made));
    GUID two[2] = {IID_IhaWaveInDevice, IID_IhaWaveOutDevice};
    EXPECT_EQ(decoder_->SetConnection(two, 2), E_FAIL);
    EXPECT_EQ(decoder_->SetConnection(two, 1), S_OK);
    ULONG shortWord = 1;
    Property_Value_Format value = {2, 4, &shortWord, 1};
    EXPECT_EQ(decoder_->SetFeature(FEATUREUID_SpdifInDecoderControl, &value), E_FAIL) << "a record short of its row";
    EXPECT_EQ(decoder_->Release(), 0u);
    decoder_ = nullptr;

    device_.components.pop_back();  // no digital device
    EXPECT_EQ(Make(1), E_FAIL);
    EXPECT_EQ(waveIn_.streams.size(), 0u) << "an uncommitted decoder never decodes";
    EXPECT_EQ(decoder_->Release(), 0u);
    decoder_ = nullptr;

    SetUp();
    ASSERT_EQ(Make(0, 0), S_OK);
    EXPECT_EQ(SetWord(FEATUREUID_SpdifInDecoderControl, 1), E_FAIL) << "not permitted";
    EXPECT_EQ(waveIn_.streams.size(), 0u);
}

// Page runs that cannot be had while the stream is made: switching on
// fails and the half-made stream goes without a trace.
TEST_F(SpdifDecoderTest, AStreamThatCannotBeMadeLeavesNothing)
{
    ASSERT_EQ(Make(0), S_OK);
    for (long nth : {1L, 24L, 48L}) {
        os_.failAllocPages = nth;
        EXPECT_EQ(SetWord(FEATUREUID_SpdifInDecoderControl, 1), E_FAIL) << "page run " << nth;
        os_.failAllocPages = 0;
        EXPECT_EQ(SetWord(FEATUREUID_SpdifInDecoderControl, 0), S_OK);
        EXPECT_EQ(os_.LiveRuns(), 0) << "page run " << nth;
    }
    EXPECT_EQ(SetWord(FEATUREUID_SpdifInDecoderControl, 1), S_OK);
    EXPECT_EQ(Capture()->calls, std::vector<std::string>{"Start"}) << "switched on, the status is checked at once";
}

}  // namespace
