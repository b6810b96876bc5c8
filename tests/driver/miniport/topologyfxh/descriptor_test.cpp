// The topology built from a fake mixer: pins, nodes in the fixed chain
// order and connections, node values in both directions, and line
// notifications.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include "card.h"

#include "ntkern.h"
#include "topohandlers.h"

using namespace topotest;

namespace {

const ULONG F = PCFILTER_NODE;

class CardATest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(d->Initialize(&card.mixer), STATUS_SUCCESS);
        d->SetEventHandler(EventLog::Handler, &log);
    }
    void TearDown() override
    {
        d.reset();
        // Every reference and advise the descriptor took is given back.
        EXPECT_EQ(card.mixer.refs, 1);
        for (auto& line : card.mixer.lines) {
            EXPECT_EQ(line->refs, 1) << "line " << line->id;
            EXPECT_EQ(line->sink, nullptr) << "line " << line->id;
        }
    }

    PoolCheck pool;
    CardA card;
    std::unique_ptr<CMixerFilterDescriptor> d = std::make_unique<CMixerFilterDescriptor>();
    EventLog log;
};

// Worked out by hand from the chain table: the speakers' own chain
// (mute, channel volume, sum), the CD's and the wave's chains into the sum,
// the recording destination's multiplexer and the CD's record level.
TEST_F(CardATest, BuildsPinsNodesAndConnectionsInFixedOrder)
{
    ASSERT_EQ(d->PinCount(), 4u);
    ASSERT_EQ(d->NodeCount(), 9u);
    ASSERT_EQ(d->ConnectionCount(), 12u);

    const KSTOPOLOGY_CONNECTION expected[] = {
        {kSpkMute, 0, F, 2},   {kSpkVolume, 0, kSpkMute, 1},  {kSpkSum, 0, kSpkVolume, 1},
        {F, 1, kCdLevels, 1},  {kCdLevels, 0, kCdMute, 1},    {kCdMute, 0, kSpkSum, 1},
        {F, 0, kWaveLevel, 1}, {kWaveLevel, 0, kWaveMute, 1}, {kWaveMute, 0, kSpkSum, 2},
        {kRecMux, 0, F, 3},    {F, 1, kCdRecordLevel, 1},     {kCdRecordLevel, 0, kRecMux, 1},
    };
    for (ULONG i = 0; i < 12; ++i) {
        const KSTOPOLOGY_CONNECTION& c = d->Connections()[i];
        EXPECT_EQ(c.FromNode, expected[i].FromNode) << i;
        EXPECT_EQ(c.FromNodePin, expected[i].FromNodePin) << i;
        EXPECT_EQ(c.ToNode, expected[i].ToNode) << i;
        EXPECT_EQ(c.ToNodePin, expected[i].ToNodePin) << i;
    }

    struct NodeRow {
        const GUID* type;
        PCPFNPROPERTY_HANDLER handler;  // null: no automation table
        ULONG propertyId;
    };
    const NodeRow nodes[] = {
        {&KSNODETYPE_MUTE, PropertyHandler_OnOff, KSPROPERTY_AUDIO_MUTE},
        {&KSNODETYPE_VOLUME, PropertyHandler_Level, KSPROPERTY_AUDIO_VOLUMELEVEL},
        {&KSNODETYPE_SUM, nullptr, 0},
        {&KSNODETYPE_VOLUME, PropertyHandler_Level, KSPROPERTY_AUDIO_VOLUMELEVEL},
        {&KSNODETYPE_MUTE, PropertyHandler_OnOff, KSPROPERTY_AUDIO_MUTE},
        {&KSNODETYPE_VOLUME, PropertyHandler_Level, KSPROPERTY_AUDIO_VOLUMELEVEL},
        {&KSNODETYPE_MUTE, PropertyHandler_OnOff, KSPROPERTY_AUDIO_MUTE},
        {&KSNODETYPE_MUX, PropertyHandler_Mux, KSPROPERTY_AUDIO_MUX_SOURCE},
        {&KSNODETYPE_VOLUME, PropertyHandler_Level, KSPROPERTY_AUDIO_VOLUMELEVEL},
    };
    for (ULONG i = 0; i < 9; ++i) {
        const PCNODE_DESCRIPTOR& n = d->Nodes()[i];
        EXPECT_EQ(*n.Type, *nodes[i].type) << i;
        if (nodes[i].handler == nullptr) {
            EXPECT_EQ(n.AutomationTable, nullptr) << i;
            continue;
        }
        ASSERT_NE(n.AutomationTable, nullptr) << i;
        const PCAUTOMATION_TABLE& t = *n.AutomationTable;
        ASSERT_EQ(t.PropertyCount, 2u);
        EXPECT_EQ(t.PropertyItemSize, 16u);
        EXPECT_EQ(*t.Properties[0].Set, KSPROPSETID_Audio);
        EXPECT_EQ(t.Properties[0].Id, nodes[i].propertyId) << i;
        EXPECT_EQ(t.Properties[0].Handler, nodes[i].handler) << i;
        EXPECT_EQ(t.Properties[1].Id, KSPROPERTY_AUDIO_CPU_RESOURCES);
        EXPECT_EQ(t.Properties[1].Flags, 0x201u);
        EXPECT_EQ(t.Properties[1].Handler, PropertyHandler_CpuResources);
        ASSERT_EQ(t.EventCount, 1u);
        EXPECT_EQ(*t.Events[0].Set, KSEVENTSETID_AudioControlChange);
        EXPECT_EQ(t.Events[0].Flags, 0x201u);
        EXPECT_EQ(t.Events[0].Handler, EventHandler_Control);
        EXPECT_EQ(t.MethodCount, 0u);
    }

    // Pins: wave 0, CD 1, speakers 2, recording 3.
    struct PinRow {
        const GUID* category;
        KSPIN_DATAFLOW flow;
        GUID name;
    };
    const PinRow pins[] = {{&KSCATEGORY_AUDIO, KSPIN_DATAFLOW_IN, kWaveName},
                           {&KSNODETYPE_CD_PLAYER, KSPIN_DATAFLOW_IN, kCdName},
                           {&KSNODETYPE_SPEAKER, KSPIN_DATAFLOW_OUT, kSpeakerName},
                           {&KSCATEGORY_AUDIO, KSPIN_DATAFLOW_OUT, kRecordName}};
    for (ULONG i = 0; i < 4; ++i) {
        const KSPIN_DESCRIPTOR& k = d->Pins()[i].KsPinDescriptor;
        EXPECT_EQ(*k.Category, *pins[i].category) << i;
        EXPECT_EQ(k.DataFlow, pins[i].flow) << i;
        EXPECT_EQ(*k.Name, pins[i].name) << i;
        EXPECT_EQ(k.Communication, KSPIN_COMMUNICATION_NONE);
        ASSERT_EQ(k.DataRangesCount, 1u);
        EXPECT_EQ(k.DataRanges[0]->FormatSize, 64u);
        EXPECT_EQ(k.DataRanges[0]->MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
        EXPECT_EQ(k.DataRanges[0]->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
        EXPECT_EQ(d->Pins()[i].MaxFilterInstanceCount, 0u);
    }

    // Node names: from the line that supports the bit (the recording line's
    // channel levels for the record level), fixed for the multiplexer.
    GUID name, shortName;
    ASSERT_EQ(d->GetNodeNames(kCdLevels, &name, &shortName), STATUS_SUCCESS);
    EXPECT_EQ(name, card.cd->NameOf(BMIXPARAM_CHANNELLEVELS, 0));
    EXPECT_EQ(shortName, card.cd->NameOf(BMIXPARAM_CHANNELLEVELS, 1));
    ASSERT_EQ(d->GetNodeNames(kCdRecordLevel, &name, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(name, card.record->NameOf(BMIXPARAM_CHANNELLEVELS, 0));
    ASSERT_EQ(d->GetNodeNames(kRecMux, &name, &shortName), STATUS_SUCCESS);
    EXPECT_EQ(name, TVLOCSTR_RecordSelectLongName);
    EXPECT_EQ(shortName, TVLOCSTR_RecordSelectShortName);
    EXPECT_EQ(*d->Nodes()[kCdLevels].Name, card.cd->NameOf(BMIXPARAM_CHANNELLEVELS, 0));
    EXPECT_EQ(d->GetNodeNames(9, &name, &shortName), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(d->GetPinNames(4, &name, &shortName), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(d->GetPinNames(1, &name, &shortName), STATUS_SUCCESS);
    EXPECT_EQ(name, kCdName);
    EXPECT_EQ(shortName, card.cd->info.DefaultShortName);
}

TEST_F(CardATest, LevelNodeTakesChannelZeroOrAll)
{
    card.wave->writes.clear();
    EXPECT_EQ(SetNode(*d, kWaveLevel, 0xFFFFFFFF, -6 * kDb), STATUS_SUCCESS);
    ASSERT_EQ(card.wave->writes.size(), 1u);
    EXPECT_EQ(card.wave->writes[0].param, ULONG(BMIXPARAM_LEVEL));
    EXPECT_EQ(card.wave->writes[0].value.Value[0], 32845);  // 10^(-6/20) x 65535

    // Channel 1 is refused and changes nothing.
    EXPECT_EQ(SetNode(*d, kWaveLevel, 1, -20 * kDb), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(card.wave->writes.size(), 1u);
    EXPECT_EQ(GetNode(*d, kWaveLevel, 0), -6 * kDb);
    NTSTATUS status;
    GetNode(*d, kWaveLevel, 1, &status);
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);

    // The edges of the scale.
    const struct {
        LONG dB;
        LONG linear;
    } edges[] = {{0, 65535}, {TOPO_DB_SILENCE, 0}, {-20 * kDb, 6553}, {6 * kDb, 130759}};
    for (const auto& e : edges) {
        EXPECT_EQ(SetNode(*d, kWaveLevel, 0, e.dB), STATUS_SUCCESS);
        EXPECT_EQ(card.wave->writes.back().value.Value[0], e.linear) << e.dB;
    }
}

TEST_F(CardATest, ChannelLevelsSpreadToEightWords)
{
    EXPECT_EQ(SetNode(*d, kCdLevels, 0xFFFFFFFF, -10 * kDb), STATUS_SUCCESS);
    for (ULONG c = 0; c < 8; ++c) EXPECT_EQ(GetNode(*d, kCdLevels, c), -10 * kDb) << c;
    EXPECT_EQ(SetNode(*d, kCdLevels, 1, -20 * kDb), STATUS_SUCCESS);
    const LONG expected[8] = {-10, -20, -10, -20, -10, -10, -10, -20};
    for (ULONG c = 0; c < 8; ++c) EXPECT_EQ(GetNode(*d, kCdLevels, c), expected[c] * kDb) << c;
    const FakeLine::Write& last = card.cd->writes.back();
    EXPECT_EQ(last.param, ULONG(BMIXPARAM_CHANNELLEVELS));
    EXPECT_EQ(last.value.Value[0], 20723);
    EXPECT_EQ(last.value.Value[1], 6553);
    EXPECT_EQ(last.value.Value[4], 20723);

    EXPECT_EQ(SetNode(*d, kCdLevels, 2, 0), STATUS_INVALID_DEVICE_REQUEST);
    NTSTATUS status;
    GetNode(*d, kCdLevels, 8, &status);
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(CardATest, MuteReadsBackFromTheHardware)
{
    card.wave->Set(BMIXPARAM_MUTE, 7);
    EXPECT_EQ(GetNode(*d, kWaveMute, 0), 1);
    card.wave->Set(BMIXPARAM_MUTE, 0);
    EXPECT_EQ(GetNode(*d, kWaveMute, 1), 0);
    NTSTATUS status;
    GetNode(*d, kWaveMute, 2, &status);  // the wave line has two channels
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(SetNode(*d, kWaveMute, 2, 1), STATUS_INVALID_DEVICE_REQUEST);

    EXPECT_EQ(SetNode(*d, kWaveMute, 0, 5), STATUS_SUCCESS);
    EXPECT_EQ(card.wave->writes.back().param, ULONG(BMIXPARAM_MUTE));
    EXPECT_EQ(card.wave->writes.back().value.Value[0], 1);
}

TEST_F(CardATest, MalformedRequestsAreRefused)
{
    EXPECT_EQ(SetNode(*d, 9, 0, 0), STATUS_INVALID_PARAMETER);
    NTSTATUS status;
    GetNode(*d, 0xFFFFFFFF, 0, &status);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);

    Request shortValue(kWaveLevel, 0, 0);
    shortValue.pc.ValueSize = 3;
    EXPECT_EQ(d->Set(&shortValue.pc), STATUS_INVALID_PARAMETER);
    Request noInstance(kWaveLevel, 0, 0);
    noInstance.pc.Instance = nullptr;
    EXPECT_EQ(d->Get(&noInstance.pc), STATUS_INVALID_PARAMETER);
    Request shortInstance(kWaveLevel, 0, 0);
    shortInstance.pc.InstanceSize = 2;
    EXPECT_EQ(d->Set(&shortInstance.pc), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(d->Set(nullptr), STATUS_INVALID_PARAMETER);

    // The sum carries no value.
    EXPECT_EQ(SetNode(*d, kSpkSum, 0, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(CardATest, RecordSelectAndRecordLevel)
{
    // Not recorded yet: the record level only changes the cache.
    card.record->writes.clear();
    EXPECT_EQ(SetNode(*d, kCdRecordLevel, 0xFFFFFFFF, -3 * kDb), STATUS_SUCCESS);
    EXPECT_TRUE(card.record->writes.empty());
    EXPECT_EQ(GetNode(*d, kCdRecordLevel, 0), -3 * kDb);

    // Reading the selection with nothing recorded selects the first
    // connected input, which carries the record level to the line.
    EXPECT_EQ(GetNode(*d, kRecMux, 0), 1);
    ASSERT_EQ(card.mixer.recordCalls.size(), 1u);
    EXPECT_EQ(card.mixer.recordCalls[0], card.cd);
    ASSERT_EQ(card.record->writes.size(), 1u);
    EXPECT_EQ(card.record->writes[0].param, ULONG(BMIXPARAM_CHANNELLEVELS));
    EXPECT_EQ(card.record->writes[0].value.Value[0], 46395);  // 10^(-3/20) x 65535
    EXPECT_EQ(GetNode(*d, kRecMux, 0), 1);
    EXPECT_EQ(card.mixer.recordCalls.size(), 1u);

    // Now recorded: a record level reaches the recording line.
    EXPECT_EQ(SetNode(*d, kCdRecordLevel, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(card.record->writes.size(), 2u);

    // Input 2 has no connection, 7 does not exist.
    EXPECT_EQ(SetNode(*d, kRecMux, 0, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetNode(*d, kRecMux, 0, 7), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetNode(*d, kRecMux, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(card.mixer.recordCalls.size(), 2u);
}

TEST_F(CardATest, ParameterChangeRefreshesTheNodeAndRaisesItsEvent)
{
    card.cd->Set(BMIXPARAM_CHANNELLEVELS, 65535, 6553);
    card.cd->Notify(BMIXEVENT_PARAM_CHANGED, BMIXPARAM_CHANNELLEVELS);
    ASSERT_EQ(log.events.size(), 1u);
    const MIXEREVENT_REQUEST& e = log.events[0];
    EXPECT_EQ(e.Context, &log);
    EXPECT_EQ(e.Set, nullptr);
    EXPECT_EQ(e.EventId, 0u);
    EXPECT_EQ(e.PinEvent, 0u);
    EXPECT_EQ(e.PinId, 0xFFFFFFFFu);
    EXPECT_EQ(e.NodeEvent, 1u);
    EXPECT_EQ(e.NodeId, ULONG(kCdLevels));
    EXPECT_EQ(GetNode(*d, kCdLevels, 0), 0);
    EXPECT_EQ(GetNode(*d, kCdLevels, 1), -1310763);  // log10(6553/65535) x 1310720

    // Other events and bits the pin has no node for are ignored.
    card.cd->Notify(7, BMIXPARAM_CHANNELLEVELS);
    card.cd->Notify(BMIXEVENT_PARAM_CHANGED, BMIXPARAM_TREBLE);
    EXPECT_EQ(log.events.size(), 1u);
}

TEST_F(CardATest, OwnWriteIsNotReadBackAsAChange)
{
    card.cd->echoWrites = true;
    card.cd->failReads = true;  // a read-back would now give silence
    EXPECT_EQ(SetNode(*d, kCdLevels, 0xFFFFFFFF, -10 * kDb), STATUS_SUCCESS);
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(GetNode(*d, kCdLevels, 1), -10 * kDb);
}

TEST_F(CardATest, SupportChangesDisableAndEnableTheNode)
{
    card.wave->info.Supported &= ~ULONG(BMIXPARAM_LEVEL);
    card.wave->Notify(BMIXEVENT_SUPPORT_CHANGED, BMIXPARAM_LEVEL);
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].NodeId, ULONG(kWaveLevel));

    // Disabled: the cache answers, the hardware is not written.
    card.wave->writes.clear();
    EXPECT_EQ(SetNode(*d, kWaveLevel, 0, -1 * kDb), STATUS_SUCCESS);
    EXPECT_TRUE(card.wave->writes.empty());
    EXPECT_EQ(GetNode(*d, kWaveLevel, 0), -1 * kDb);

    card.wave->info.Supported |= BMIXPARAM_LEVEL;
    card.wave->Notify(BMIXEVENT_SUPPORT_CHANGED, BMIXPARAM_LEVEL);
    card.wave->Notify(BMIXEVENT_SUPPORT_CHANGED, BMIXPARAM_LEVEL);  // already enabled: no event
    EXPECT_EQ(log.events.size(), 2u);
    EXPECT_EQ(SetNode(*d, kWaveLevel, 0, -1 * kDb), STATUS_SUCCESS);
    EXPECT_EQ(card.wave->writes.size(), 1u);
}

TEST_F(CardATest, LineThatGoesAwayIsReleased)
{
    card.wave->Notify(BMIXEVENT_LINE_STATE, BMIXLINE_STATE_REMOVED);
    EXPECT_EQ(card.wave->refs, 1);
    EXPECT_EQ(card.wave->sink, nullptr);
    card.wave->writes.clear();
    EXPECT_EQ(SetNode(*d, kWaveMute, 0, 1), STATUS_SUCCESS);
    EXPECT_TRUE(card.wave->writes.empty());
}

// Line events come from the hardware's own context while property calls run
// (the miniport at PASSIVE_LEVEL, events at DISPATCH_LEVEL): the hardware
// sees one call at a time, every change is refreshed and raised, and the
// values written stay consistent.
TEST_F(CardATest, LineEventsDuringPropertyCallsAreSerialized)
{
    constexpr int kRounds = 400;
    card.mixer.overlap.widen = true;
    card.cd->echoWrites = true;
    std::atomic<bool> stop{false};
    std::atomic<int> fired{0};
    std::thread hardware([&] {
        while (!stop) {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            card.cd->Notify(BMIXEVENT_PARAM_CHANGED, BMIXPARAM_MUTE);
            card.wave->Notify(BMIXEVENT_PARAM_CHANGED, BMIXPARAM_LEVEL);
            card.speakers->Notify(BMIXEVENT_SUPPORT_CHANGED, BMIXPARAM_MUTE);
            KeLowerIrql(old);
            ++fired;
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(SetNode(*d, kCdLevels, 0xFFFFFFFF, -(i % 40) * kDb), STATUS_SUCCESS);
        EXPECT_EQ(GetNode(*d, kCdLevels, 1), -(i % 40) * kDb);
        EXPECT_EQ(SetNode(*d, kCdMute, 0, i & 1), STATUS_SUCCESS);
        GetNode(*d, kCdMute, 0);
        GetNode(*d, kWaveLevel, 0);
    }
    while (fired < 10) std::this_thread::yield();
    stop = true;
    hardware.join();
    EXPECT_EQ(card.mixer.overlap.overlaps, 0);
    EXPECT_FALSE(log.events.empty());
}

// Lines that get no pin, and lines that share a pin by name; a shared link
// identifier keeps the second line from being written.
TEST(TopologyBuild, DropsAndGroupsLines)
{
    const struct {
        ULONG linkB;
        size_t writesB;
        ULONG maskB;
    } cases[] = {{0, 1, 0}, {9, 0, ACCESSOR_FILTER_LINKED}};
    for (const auto& c : cases) {
        PoolCheck pool;
        FakeMixer mixer;
        mixer.Add(1, true, BMIXPARAM_LEVEL);
        mixer.Add(2, true, BMIXPARAM_LEVEL, 2, 17, false, BMIXLINE_MODE_PASSIVE);
        mixer.Add(3, true, BMIXPARAM_LEVEL, 2, 0);  // feeds no destination
        mixer.Add(40, true, BMIXPARAM_LEVEL);       // unknown strip type
        mixer.Add(17, true, BMIXPARAM_LEVEL);       // a destination strip as a source
        FakeLine* a = mixer.Add(17, false, BMIXPARAM_MUTE, 2, 0, false, 0, kSpeakerName, 9);
        FakeLine* b = mixer.Add(17, false, BMIXPARAM_MUTE, 1, 0, false, 0, kSpeakerName, c.linkB);
        {
            CMixerFilterDescriptor d;
            ASSERT_EQ(d.Initialize(&mixer), STATUS_SUCCESS);
            EXPECT_EQ(d.PinCount(), 2u);
            for (size_t i = 1; i <= 4; ++i) EXPECT_EQ(mixer.lines[i]->refs, 1) << i;
            EXPECT_EQ(a->filterMask, 0u);
            EXPECT_EQ(b->filterMask, c.maskB);
            // The speakers' own mute is the node next to the pin.
            EXPECT_EQ(SetNode(d, 0, 0, 1), STATUS_SUCCESS);
            EXPECT_EQ(a->writes.size(), 1u);
            EXPECT_EQ(b->writes.size(), c.writesB);
            // The pin's channel count is its lines' smallest: one.
            EXPECT_EQ(SetNode(d, 0, 1, 1), STATUS_INVALID_DEVICE_REQUEST);
        }
        EXPECT_EQ(a->refs, 1);
        EXPECT_EQ(b->refs, 1);
        EXPECT_EQ(mixer.refs, 1);
    }
}

TEST(TopologyBuild, NumbersTheFirstStripOneSourceFirst)
{
    const struct {
        std::vector<ULONG> sourceStrips;
        std::vector<ULONG> lineOfPin;  // line index behind pin 0, 1, ...
    } cases[] = {
        {{11, 13}, {0, 1, 2, 3}},
        {{11, 1, 13, 1}, {1, 0, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        FakeMixer mixer;
        for (ULONG strip : c.sourceStrips) mixer.Add(strip, true, BMIXPARAM_LEVEL);
        mixer.Add(20, false, 0);
        mixer.Add(17, false, 0);
        CMixerFilterDescriptor d;
        ASSERT_EQ(d.Initialize(&mixer), STATUS_SUCCESS);
        ASSERT_EQ(d.PinCount(), c.lineOfPin.size());
        // Destinations follow the sources, the recording destination last.
        std::vector<ULONG> expected = c.lineOfPin;
        std::swap(expected[expected.size() - 1], expected[expected.size() - 2]);
        for (ULONG pin = 0; pin < d.PinCount(); ++pin) {
            GUID name;
            ASSERT_EQ(d.GetPinNames(pin, &name, nullptr), STATUS_SUCCESS);
            EXPECT_EQ(name, mixer.lines[expected[pin]]->info.DefaultName) << pin;
        }
    }
}

TEST(TopologyBuild, BoostNodeIsSharedByTheSourcesChains)
{
    FakeMixer mixer;
    mixer.Add(13, true, BMIXPARAM_BOOST | BMIXPARAM_LEVEL, 1, 17, true);
    mixer.Add(17, false, 0);
    mixer.Add(20, false, 0);
    CMixerFilterDescriptor d;
    ASSERT_EQ(d.Initialize(&mixer), STATUS_SUCCESS);
    // Speakers: volume 0, sum 1; the mic: boost 2, level 3; recording: mux 4;
    // the mic's record level 5 behind the same boost node.
    ASSERT_EQ(d.NodeCount(), 6u);
    EXPECT_EQ(*d.Nodes()[2].Type, KSNODETYPE_AGC);
    ULONG agc = 0;
    for (ULONG i = 0; i < d.NodeCount(); ++i) agc += *d.Nodes()[i].Type == KSNODETYPE_AGC;
    EXPECT_EQ(agc, 1u);
    std::vector<ULONG> fromBoost;
    ULONG intoBoost = 0;
    for (ULONG i = 0; i < d.ConnectionCount(); ++i) {
        const KSTOPOLOGY_CONNECTION& c = d.Connections()[i];
        if (c.FromNode == 2) {
            EXPECT_EQ(c.FromNodePin, 0u);
            fromBoost.push_back(c.ToNode);
        }
        if (c.ToNode == 2) ++intoBoost;
    }
    EXPECT_EQ(intoBoost, 1u);
    EXPECT_EQ(fromBoost, (std::vector<ULONG>{3, 5}));
}

// Unmuting a multiplexed line that still reads as muted selects it first.
TEST(TopologyBuild, UnmutingAMultiplexedLineSelectsIt)
{
    FakeMixer mixer;
    FakeLine* mic = mixer.Add(13, true, BMIXPARAM_MUTE, 1, 17, false, BMIXLINE_MODE_MULTIPLEXED);
    mixer.Add(17, false, 0);
    CMixerFilterDescriptor d;
    ASSERT_EQ(d.Initialize(&mixer), STATUS_SUCCESS);
    // Speakers: volume 0, sum 1; the mic's mute 2.
    ASSERT_EQ(d.NodeCount(), 3u);
    EXPECT_EQ(SetNode(d, 2, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(mic->selects, 1);
    ASSERT_FALSE(mic->writes.empty());
    EXPECT_EQ(mic->writes.back().param, ULONG(BMIXPARAM_MUTE));
    EXPECT_EQ(mic->writes.back().value.Value[0], 0);
}

// Selecting a recording path copies the source's values on that path to the
// recording line; parameters whose values are not carried (the equalizer)
// are not written with zeros.
TEST(TopologyBuild, RecordPathCopiesCarriedValuesToTheRecordingLine)
{
    FakeMixer mixer;
    FakeLine* mic = mixer.Add(13, true, BMIXPARAM_TREBLE | BMIXPARAM_EQ, 1, 20, true);
    mic->Set(BMIXPARAM_TREBLE, 65535);
    FakeLine* record = mixer.Add(20, false, 0);
    CMixerFilterDescriptor d;
    ASSERT_EQ(d.Initialize(&mixer), STATUS_SUCCESS);
    // Recording: mux 0; the mic: record level 1, treble 2, equalizer 3.
    ASSERT_EQ(d.NodeCount(), 4u);
    EXPECT_EQ(*d.Nodes()[3].Type, KSNODETYPE_EQUALIZER);
    EXPECT_EQ(SetNode(d, 0, 0, 1), STATUS_SUCCESS);
    ASSERT_EQ(record->writes.size(), 2u);
    EXPECT_EQ(record->writes[0].param, ULONG(BMIXPARAM_CHANNELLEVELS));
    EXPECT_EQ(record->writes[1].param, ULONG(BMIXPARAM_TREBLE));
    EXPECT_EQ(record->writes[1].value.Value[0], 65535);
    // The equalizer carries no value either way.
    EXPECT_EQ(SetNode(d, 3, 0, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(mic->writes.empty());
}

// The configuration may give the strip-26 source its own category; a value
// that is not a GUID string leaves the template's.
TEST(TopologyBuild, AnalogMixCategoryFromTheRegistry)
{
    // {12345678-9ABC-DEF0-0102-030405060708}
    const GUID configured = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    const struct {
        const char* value;  // registry text of the value, or null for none
        const GUID* category;
    } cases[] = {
        {nullptr, &KSNODETYPE_LINE_CONNECTOR},
        {"\"{12345678-9abc-def0-0102-030405060708}\"", &configured},
        {"dword:00000001", &KSNODETYPE_LINE_CONNECTOR},
        {"\"12345678-9abc-def0-0102-030405060708\"", &KSNODETYPE_LINE_CONNECTOR},
    };
    for (const auto& c : cases) {
        TvRegReset();
        std::string text =
            "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\OrvoQ7x\\"
            "DriverSettings\\Mixer]\n";
        if (c.value != nullptr) text += std::string("\"AnalogMixComponentType\"=") + c.value + "\n";
        ASSERT_EQ(TvRegLoadText(text.data(), text.size(), nullptr), STATUS_SUCCESS);
        FakeMixer mixer;
        mixer.Add(26, true, BMIXPARAM_LEVEL, 2, 20, true);
        mixer.Add(23, true, BMIXPARAM_LEVEL);
        mixer.Add(20, false, 0);
        CMixerFilterDescriptor d;
        ASSERT_EQ(d.Initialize(&mixer), STATUS_SUCCESS);
        ASSERT_EQ(d.PinCount(), 3u);
        EXPECT_EQ(*d.Pins()[0].KsPinDescriptor.Category, *c.category) << (c.value ? c.value : "none");
        // The strip-23 source shares the line-connector category, untouched.
        EXPECT_EQ(*d.Pins()[1].KsPinDescriptor.Category, KSNODETYPE_LINE_CONNECTOR);
    }
    TvRegReset();
}

TEST(TopologyBuild, ArrayAllocationFailureFailsInitialize)
{
    PoolCheck pool;
    CardA card;
    {
        CMixerFilterDescriptor d;
        TvPoolFailNextAllocationsWithTag(TV_TAG_DDK, 1);
        EXPECT_EQ(d.Initialize(&card.mixer), STATUS_INSUFFICIENT_RESOURCES);
    }
    EXPECT_EQ(card.mixer.refs, 1);
}

}  // namespace
