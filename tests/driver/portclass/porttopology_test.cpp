// The topology port's mixer model over a small topology: lines, controls
// and their ids, names from the registry, value and list-text details,
// the mux, the microphone's twinned gain controls, change events to an
// advised client, and what bad requests and bad caller arrays give.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mmeproductids.h"
#include "pcvolume.h"
#include "port_doubles.h"
#include "resources_fixture.h"

namespace {

using pctest::EventTap;

// Values the nodes hold, by node and channel, in the miniport's units.
std::map<std::pair<ULONG, ULONG>, LONG> gNodeValues;
std::vector<std::pair<ULONG, ULONG>> gSets;  // (node, channel) of each set

// Runs once, inside the next handler call: the miniport at work.
std::function<void()> gInHandler;

// Stereo nodes answer channels 0 and 1; the mux and gain nodes channel 0 only.
NTSTATUS NodeHandler(PPCPROPERTY_REQUEST r)
{
    // The hook is emptied before it is called, so a handler call made while it runs doesn't start
    // it again. It runs on the thread that makes the request, before the node's value is touched.
    if (gInHandler) std::exchange(gInHandler, nullptr)();
    const ULONG channel = *static_cast<ULONG*>(r->Instance);
    const ULONG id = r->PropertyItem->Id;
    const bool mono = id == KSPROPERTY_AUDIO_MUX_SOURCE || id == KSPROPERTY_AUDIO_AGC;
    // These refusals agree with the channel counts the line test expects: 2 for the speakers,
    // whose volume answers channels 0 and 1, and 1 for the recording line, whose mux answers
    // channel 0 alone.
    if (channel > 1 || (mono && channel != 0)) return STATUS_INVALID_PARAMETER;
    LONG* value = static_cast<LONG*>(r->Value);
    if (r->Verb == KSPROPERTY_TYPE_SET) {
        gNodeValues[{r->Node, channel}] = *value;
        // Recorded for sets that went through; reads and refused channels leave no entry. The
        // error table relies on this to show that nothing was set.
        gSets.push_back({r->Node, channel});
    } else {
        *value = gNodeValues[{r->Node, channel}];
    }
    return STATUS_SUCCESS;
}

// One handler serves both verbs of the property; it tells get from set by the request's verb.
#define ITEM(id)                                                                       \
    {                                                                                  \
        &KSPROPSETID_Audio, id, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, NodeHandler \
    }
const PCPROPERTY_ITEM kVolume[] = {ITEM(KSPROPERTY_AUDIO_VOLUMELEVEL)};
const PCPROPERTY_ITEM kMute[] = {ITEM(KSPROPERTY_AUDIO_MUTE)};
const PCPROPERTY_ITEM kAgc[] = {ITEM(KSPROPERTY_AUDIO_AGC)};
const PCPROPERTY_ITEM kMux[] = {ITEM(KSPROPERTY_AUDIO_MUX_SOURCE)};
const PCPROPERTY_ITEM kPeak[] = {ITEM(KSPROPERTY_AUDIO_PEAKMETER)};
// The item count is fixed at 1, so the array passed in must have exactly one entry.
#define TABLE(items)                                                       \
    {                                                                      \
        sizeof(PCPROPERTY_ITEM), 1, items, 0, 0, nullptr, 0, 0, nullptr, 0 \
    }
const PCAUTOMATION_TABLE kVolumeTable = TABLE(kVolume);
const PCAUTOMATION_TABLE kMuteTable = TABLE(kMute);
// Nodes 5 and 8 share this table; the handler keeps their values apart by the node number in the
// request.
const PCAUTOMATION_TABLE kAgcTable = TABLE(kAgc);
const PCAUTOMATION_TABLE kMuxTable = TABLE(kMux);
const PCAUTOMATION_TABLE kPeakTable = TABLE(kPeak);

// Names looked up under MediaCategories.
TV_DEFINE_GUID(kNameMaster, 0x7A1E0001, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
TV_DEFINE_GUID(kNameCd, 0x7A1E0002, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2);
TV_DEFINE_GUID(kNameMic, 0x7A1E0003, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3);
TV_DEFINE_GUID(kNameVolume, 0x7A1E0004, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4);
// The braces spell out the GUIDs above, so the two must change together: kNameCd, with first part
// 0x7A1E0002 and last byte 2, is the key {7A1E0002-0000-0000-0000-000000000002}.
const char kNames[] =
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\{7A1E0001-0000-0000-0000-000000000001}]"
    "\n"
    "\"Name\"=\"Speakers\"\n"
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\{7A1E0002-0000-0000-0000-000000000002}]"
    "\n"
    "\"Name\"=\"Compact Disc\"\n"
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\{7A1E0003-0000-0000-0000-000000000003}]"
    "\n"
    "\"Name\"=\"Microphone\"\n"
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\{7A1E0004-0000-0000-0000-000000000004}]"
    "\n"
    "\"Name\"=\"Volume\"\n";

#define PIN(flow, category, name)                                                                          \
    {                                                                                                      \
        0, 0, 0, nullptr,                                                                                  \
        {                                                                                                  \
            0, nullptr, 0, nullptr, 0, nullptr, flow, KSPIN_COMMUNICATION_NONE, category, name, 0, nullptr \
        }                                                                                                  \
    }
// The position is the pin number used in kWires. The two pins that flow out become destinations 0
// and 1 of the mixer; the three that flow in are where the sources start.
const PCPIN_DESCRIPTOR kPins[] = {
    PIN(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, &kNameMaster),  // 0
    PIN(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, nullptr),         // 1 wave in
    PIN(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, nullptr),          // 2 wave out
    PIN(KSPIN_DATAFLOW_IN, &KSNODETYPE_CD_PLAYER, &kNameCd),     // 3
    PIN(KSPIN_DATAFLOW_IN, &KSNODETYPE_MICROPHONE, &kNameMic),   // 4
};
// The position is the node number, used in kWires, in gNodeValues and in the events the tests
// raise. Node 9 has no wire, so no line leads to it.
const PCNODE_DESCRIPTOR kNodes[] = {
    {0, &kVolumeTable, &KSNODETYPE_VOLUME, &kNameVolume},  // 0 master volume
    {0, &kMuteTable, &KSNODETYPE_MUTE, nullptr},           // 1 master mute
    {0, nullptr, &KSNODETYPE_SUM, nullptr},                // 2 the speakers' sum
    {0, &kVolumeTable, &KSNODETYPE_VOLUME, nullptr},       // 3 wave-out volume
    {0, &kVolumeTable, &KSNODETYPE_VOLUME, nullptr},       // 4 CD volume
    {0, &kAgcTable, &KSNODETYPE_AGC, nullptr},             // 5 microphone gain, speakers
    {0, &kVolumeTable, &KSNODETYPE_VOLUME, nullptr},       // 6 microphone volume
    {0, &kMuxTable, &KSNODETYPE_MUX, nullptr},             // 7 the recording mux
    {0, &kAgcTable, &KSNODETYPE_AGC, nullptr},             // 8 microphone gain, recording
    {0, &kPeakTable, &KSNODETYPE_PEAKMETER, nullptr},      // 9 a meter nothing leads to
};
// Fields are from node, from pin, to node, to pin. PCFILTER_NODE stands for the filter itself,
// whose pin numbers index kPins; on a node, pin 0 is the output and the inputs count from 1. So
// {4, 0, 2, 2} leads the CD volume's output into the second input of the speakers' sum.
const PCCONNECTION_DESCRIPTOR kWires[] = {
    {2, 0, 1, 1},
    {1, 0, 0, 1},
    {0, 0, PCFILTER_NODE, 0},  // sum -> mute -> volume -> speakers
    {PCFILTER_NODE, 2, 3, 1},
    {3, 0, 2, 1},  // wave out
    {PCFILTER_NODE, 3, 4, 1},
    {4, 0, 2, 2},  // CD
    {PCFILTER_NODE, 4, 6, 1},
    {6, 0, 5, 1},
    {5, 0, 2, 3},  // microphone
    {7, 0, PCFILTER_NODE, 1},
    {PCFILTER_NODE, 3, 7, 1},  // mux -> wave in; CD
    {PCFILTER_NODE, 4, 8, 1},
    {8, 0, 7, 2},  // microphone
};
// The counts of 5 pins, 10 nodes and 14 wires are written by hand and must follow the arrays
// above.
const PCFILTER_DESCRIPTOR kFilter = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), 5, kPins, sizeof(PCNODE_DESCRIPTOR), 10, kNodes, 14, kWires, 0, nullptr};

// Gives each test a fresh port over kFilter, with its mixer interface and one page of user memory
// for the arrays a caller passes in.
class TopologyTest : public pctest::PoolCheckedTest {
protected:
    void SetUp() override
    {
        gNodeValues.clear();
        gSets.clear();
        // The two channels differ so that the tests can tell which one was read, and which is the
        // louder.
        gNodeValues[{0, 0}] = PcLevelToDb(40000);
        gNodeValues[{0, 1}] = PcLevelToDb(50000);
        // The mux holds the number of an input pin, and these start at 1, so this selects its
        // first source, the CD.
        gNodeValues[{7, 0}] = 1;
        TvRegReset();
        // Loaded before the port is made, so that the names are there when it looks them up. The
        // size leaves out the string's closing zero.
        ASSERT_EQ(TvRegLoadText(kNames, sizeof kNames - 1, nullptr), STATUS_SUCCESS);
        // What is made after this call is given back in TearDown before the base class's TearDown
        // runs.
        PoolCheckedTest::SetUp();
        miniport_ = new pctest::TopologyMiniportDouble(&kFilter);
        ASSERT_EQ(PcNewPort(&port_, CLSID_PortTopology), STATUS_SUCCESS);
        ASSERT_EQ(port_->Init(nullptr, nullptr, miniport_, nullptr, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(port_->QueryInterface(IID_IPortTopologyExt, reinterpret_cast<void**>(&mixer_)), STATUS_SUCCESS);
        user_ = static_cast<PUCHAR>(TvUserAlloc(PAGE_SIZE));
    }
    void TearDown() override
    {
        // The mixer interface holds a reference of the port and has to go first, or the count of 0
        // expected below would not be reached. The fixture's own reference to the miniport goes
        // after the port.
        mixer_->Release();
        EXPECT_EQ(port_->Release(), 0u);
        miniport_->Release();
        TvUserFree(user_);
        PoolCheckedTest::TearDown();
    }

    // Puts a into every field that can be a search key; flags decide which one the port reads: 0
    // destination, 1 destination and source (a and b), 2 line id, 3 component type, 4 target type.
    // The line is returned even when the call is expected to fail.
    MIXERLINEW Line(ULONG flags, ULONG a, ULONG b = 0, NTSTATUS expected = STATUS_SUCCESS)
    {
        MIXERLINEW line{};
        line.cbStruct = sizeof line;
        line.dwDestination = a;
        line.dwSource = b;
        line.dwLineID = a;
        line.dwComponentType = a;
        line.Target.dwType = a;
        EXPECT_EQ(mixer_->GetLineInfo(&line, flags), expected) << flags << " " << a;
        return line;
    }
    // Asks for all controls of a line, so count should be the line's own number of controls; the
    // error table shows 4 refused on a line of 3. The result is a copy, because later calls reuse
    // the user page.
    std::vector<MIXERCONTROLW> Controls(ULONG lineId, ULONG count)
    {
        MIXERLINECONTROLSW request{sizeof request, lineId, {0}, count, sizeof(MIXERCONTROLW), Address(user_)};
        EXPECT_EQ(mixer_->GetLineControls(&request, 0), STATUS_SUCCESS);
        auto* out = reinterpret_cast<MIXERCONTROLW*>(user_);
        return std::vector<MIXERCONTROLW>(out, out + count);
    }
    // items is 0 for a plain control and the number of entries for the mux. The size of one entry
    // is left 0 in these requests.
    NTSTATUS Details(bool set, ULONG id, ULONG channels, ULONG items, ULONG flags, ULONG address)
    {
        MIXERCONTROLDETAILS d{sizeof d, id, channels, {items}, 0, address};
        return set ? mixer_->SetControlDetails(&d, flags) : mixer_->GetControlDetails(&d, flags);
    }
    // The mixer structures carry addresses in 32 bits, so the memory passed in has to lie where
    // the cut to ULONG loses nothing.
    static ULONG Address(const void* p) { return ULONG(reinterpret_cast<ULONG_PTR>(p)); }
    ULONG* Values() { return reinterpret_cast<ULONG*>(user_); }

    pctest::TopologyMiniportDouble* miniport_ = nullptr;
    IPort* port_ = nullptr;
    IPortTopologyExt* mixer_ = nullptr;
    PUCHAR user_ = nullptr;
};

TEST_F(TopologyTest, LinesFollowTheTopology)
{
    const MIXERLINEW speakers = Line(0, 0);
    // Ten 4-byte fields make 40 bytes, the two names 32 and 128, the target 80: together 280.
    EXPECT_EQ(speakers.cbStruct, 280u);
    // The high word of a line id is the destination, the low word the source, with 0xFFFF for the
    // destination line itself. Source 1 of destination 1 is thus 0x00010001.
    EXPECT_EQ(speakers.dwLineID, 0x0000FFFFu);
    EXPECT_EQ(speakers.dwSource, 0xFFFFFFFFu);
    EXPECT_EQ(speakers.dwComponentType, 4u);
    EXPECT_EQ(speakers.cChannels, 2u);
    // One connection for each input of the sum: wave out, CD and microphone. The three controls
    // are volume, mute and the sum, which counts as a custom control.
    EXPECT_EQ(speakers.cConnections, 3u);
    EXPECT_EQ(speakers.cControls, 3u);
    EXPECT_EQ(speakers.fdwLine, 1u);
    EXPECT_EQ(std::u16string(speakers.szName), u"Speakers");
    // Until a connection names it, a line's target is the mixer itself.
    EXPECT_EQ(speakers.Target.dwType, 0u);
    EXPECT_EQ(speakers.Target.dwDeviceID, 0u);
    EXPECT_EQ(speakers.Target.wMid, TV_MM_MANUFACTURER_ID);
    EXPECT_EQ(speakers.Target.wPid, TV_MM_PRODUCT_MIXER);
    EXPECT_EQ(speakers.Target.vDriverVersion, 0x400u);
    EXPECT_EQ(std::u16string(speakers.Target.szPname), u"THVivo 2k Mixer Driver");

    // Component types are the MME ones: 0x1008 wave out, 0x1005 compact disc, 0x1003 microphone.
    // The microphone has two controls, since both its gain and its volume node lie on the way to
    // the sum.
    const struct {
        ULONG source, lineId, component, controls, channels;
    } sources[] = {{0, 0x0000, 0x1008, 1, 2}, {1, 0x0001, 0x1005, 1, 2}, {2, 0x0002, 0x1003, 2, 2}};
    for (const auto& s : sources) {
        const MIXERLINEW line = Line(1, 0, s.source);
        EXPECT_EQ(line.dwLineID, s.lineId);
        EXPECT_EQ(line.dwComponentType, s.component);
        EXPECT_EQ(line.cControls, s.controls);
        EXPECT_EQ(line.cChannels, s.channels);
        const MIXERLINEW byId = Line(2, s.lineId);
        // The two requests start with different values in their key fields, so equal bytes also
        // show that the port overwrites what the caller left there.
        EXPECT_EQ(std::memcmp(&byId, &line, sizeof line), 0) << "by line id";
    }
    EXPECT_EQ(std::u16string(Line(1, 0, 1).szName), u"Compact Disc");

    const MIXERLINEW waveIn = Line(0, 1);
    // Type 7 is the MME wave-in destination. Its two connections are the mux inputs, CD and
    // microphone.
    EXPECT_EQ(waveIn.dwComponentType, 7u);
    EXPECT_EQ(waveIn.cChannels, 1u);
    EXPECT_EQ(waveIn.cConnections, 2u);
    EXPECT_EQ(Line(1, 1, 1).dwLineID, 0x00010001u);

    EXPECT_EQ(Line(3, 0x1003).dwLineID, 0x0002u) << "the speakers' microphone comes first";
    // A type no line has is merely not found, with a status of its own. The calls after it name a
    // destination, a source, a line id and a kind of query that do not exist, and get the
    // invalid-line status.
    Line(3, 0x1009, 0, STATUS_UNSUCCESSFUL);
    Line(0, 2, 0, STATUS_MIXER_INVALID_LINE);
    Line(1, 0, 3, STATUS_MIXER_INVALID_LINE);
    Line(2, 0x00050000, 0, STATUS_MIXER_INVALID_LINE);
    Line(7, 0, 0, STATUS_MIXER_INVALID_LINE);
}

TEST_F(TopologyTest, ControlsInWalkOrder)
{
    // The walk goes from the destination pin back towards the sources, so the volume next to the
    // speakers comes first, then the mute, then the sum. A control id holds the destination in its
    // top byte, the source or 0xFF in the next and the position on the line in the low word:
    // 0x00FF0001 is the second control of destination 0.
    const std::vector<MIXERCONTROLW> master = Controls(0x0000FFFF, 3);
    const struct {
        ULONG id, type, flags, maximum, steps;
    } expected[] = {
        {0x00FF0000, 0x50030001, 0, 65535, 63}, {0x00FF0001, 0x20010002, 1, 1, 1}, {0x00FF0002, 0, 1, 0, 0}};
    for (size_t i = 0; i < 3; ++i) {
        // Five 4-byte fields make 20 bytes, the names 160, bounds and metrics 24 each: together
        // 228.
        EXPECT_EQ(master[i].cbStruct, 228u);
        EXPECT_EQ(master[i].dwControlID, expected[i].id);
        EXPECT_EQ(master[i].dwControlType, expected[i].type);
        EXPECT_EQ(master[i].fdwControl, expected[i].flags);
        EXPECT_EQ(master[i].Bounds.dwMaximum, expected[i].maximum);
        EXPECT_EQ(master[i].Metrics.cSteps, expected[i].steps);
    }
    EXPECT_EQ(std::u16string(master[0].szName), u"Volume");
    EXPECT_EQ(std::u16string(master[2].szName), u"Custom") << "a node without automation";
    EXPECT_EQ(std::u16string(master[2].szShortName), u"Custom");

    const std::vector<MIXERCONTROLW> mux = Controls(0x0001FFFF, 1);
    // Destination 1, no source, first control. Its flags of 3 are the MME ones for uniform and
    // multiple, as the mux has one value per source and none per channel.
    EXPECT_EQ(mux[0].dwControlID, 0x01FF0000u);
    EXPECT_EQ(mux[0].dwControlType, 0x70010001u);
    EXPECT_EQ(mux[0].cMultipleItems, 2u);
    EXPECT_EQ(mux[0].fdwControl, 3u);
    EXPECT_EQ(mux[0].Bounds.dwMaximum, 1u);
    EXPECT_EQ(mux[0].Metrics.cSteps, 2u);

    // Flag 1 looks a control up by its id. The line id goes in as 0 and comes back as the
    // control's line. On the microphone's way back from the sum the gain comes first, so position
    // 1 is the volume.
    MIXERLINECONTROLSW one{sizeof one, 0, {0x00020001}, 1, sizeof(MIXERCONTROLW), Address(user_)};
    ASSERT_EQ(mixer_->GetLineControls(&one, 1), STATUS_SUCCESS);
    EXPECT_EQ(one.dwLineID, 0x0002u);
    EXPECT_EQ(reinterpret_cast<MIXERCONTROLW*>(user_)->dwControlType, 0x50030001u);
    // Flag 2 looks for a type on the line named. The type shares its storage with the id, so
    // setting it replaces the id of the last request.
    one.dwLineID = 0x0000FFFF;
    one.dwControlType = 0x20010002;
    ASSERT_EQ(mixer_->GetLineControls(&one, 2), STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<MIXERCONTROLW*>(user_)->dwControlID, 0x00FF0001u);

    // In order: an unknown line, more controls than the line has, an id past its last control, a
    // type the line lacks, an unknown query, a wrong record size, an array with room for one of
    // three records before the page ends, and an address that is not the caller's memory.
    const struct {
        ULONG flags, lineId, control, count, size, address;
        NTSTATUS status;
    } errors[] = {
        {0, 0x00050000, 0, 1, 228, Address(user_), STATUS_MIXER_INVALID_LINE},
        {0, 0x0000FFFF, 0, 4, 228, Address(user_), STATUS_MIXER_INVALID_CONTROL},
        {1, 0, 0x00FF0007, 1, 228, Address(user_), STATUS_MIXER_INVALID_CONTROL},
        {2, 0x0000FFFF, 0x70010001, 1, 228, Address(user_), STATUS_MIXER_INVALID_CONTROL},
        {5, 0x0000FFFF, 0, 1, 228, Address(user_), STATUS_MIXER_INVALID_LINE},
        {0, 0x0000FFFF, 0, 1, 100, Address(user_), STATUS_INVALID_PARAMETER},
        {0, 0x0000FFFF, 0, 3, 228, Address(user_ + PAGE_SIZE - 228), STATUS_INVALID_PARAMETER},
        {0, 0x0000FFFF, 0, 1, 228, 0x1000, STATUS_INVALID_PARAMETER},
    };
    for (const auto& e : errors) {
        // A fill other than zero, so that even zeros written to the start of the page would show.
        std::memset(user_, 0xA5, PAGE_SIZE);
        MIXERLINECONTROLSW r{sizeof r, e.lineId, {e.control}, e.count, e.size, e.address};
        EXPECT_EQ(mixer_->GetLineControls(&r, e.flags), e.status) << e.flags << " " << std::hex << e.lineId;
        EXPECT_EQ(user_[0], 0xA5) << "nothing written";
    }
}

// Every kind of node the mixer knows, in one chain to the speakers: each
// makes the control of its kind (the MME control types), a node without
// automation a custom control, a property the mixer does not know none.
const PCPROPERTY_ITEM kBass[] = {ITEM(KSPROPERTY_AUDIO_BASS)};
// Bass and treble nodes are both of the tone type; what sets them apart is the property in their
// automation table.
const PCPROPERTY_ITEM kTreble[] = {ITEM(KSPROPERTY_AUDIO_TREBLE)};
const PCAUTOMATION_TABLE kBassTable = TABLE(kBass);
const PCAUTOMATION_TABLE kTrebleTable = TABLE(kTreble);
const PCNODE_DESCRIPTOR kKindNodes[] = {
    {0, &kVolumeTable, &KSNODETYPE_VOLUME, nullptr}, {0, &kMuteTable, &KSNODETYPE_MUTE, nullptr},
    {0, &kAgcTable, &KSNODETYPE_AGC, nullptr},       {0, &kBassTable, &KSNODETYPE_TONE, nullptr},
    {0, &kTrebleTable, &KSNODETYPE_TONE, nullptr},   {0, &kPeakTable, &KSNODETYPE_PEAKMETER, nullptr},
    {0, nullptr, &KSNODETYPE_SUM, nullptr},
};
// Node 0 sits next to the speakers and each node is fed by the next one, down to the sum at node
// 6, which gets the wave-out pin. Walked back from the speakers, the nodes come in the order of
// their numbers.
const PCCONNECTION_DESCRIPTOR kKindWires[] = {
    {0, 0, PCFILTER_NODE, 0}, {1, 0, 0, 1}, {2, 0, 1, 1}, {3, 0, 2, 1}, {4, 0, 3, 1}, {5, 0, 4, 1}, {6, 0, 5, 1},
    {PCFILTER_NODE, 2, 6, 1},
};
// Takes the first 3 entries of kPins, so the CD and microphone pins don't exist in this filter.
const PCFILTER_DESCRIPTOR kKindFilter = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), 3, kPins, sizeof(PCNODE_DESCRIPTOR), 7, kKindNodes, 8, kKindWires,
    0, nullptr};

TEST_F(TopologyTest, EachNodeKindMakesItsControl)
{
    // A second port beside the fixture's, with references of its own, which the test gives back at
    // its end in the same order as TearDown.
    auto* miniport = new pctest::TopologyMiniportDouble(&kKindFilter);
    IPort* port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
    ASSERT_EQ(port->Init(nullptr, nullptr, miniport, nullptr, nullptr), STATUS_SUCCESS);
    IPortTopologyExt* mixer = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IPortTopologyExt, reinterpret_cast<void**>(&mixer)), STATUS_SUCCESS);

    // Listed in walk order without the peak meter. Positions count controls and not nodes, so the
    // sum, node 6, is expected at position 5 with the id 0x00FF0005.
    const struct {
        const char* kind;
        ULONG type, flags, maximum, steps;
    } expected[] = {
        {"volume", 0x50030001, 0, 65535, 63}, {"mute", 0x20010002, 1, 1, 1},        {"AGC", 0x20010001, 1, 1, 1},
        {"bass", 0x50030002, 1, 65535, 63},   {"treble", 0x50030003, 1, 65535, 63}, {"sum", 0, 1, 0, 0},
    };
    const ULONG count = sizeof expected / sizeof expected[0];
    MIXERLINEW line{};
    line.cbStruct = sizeof line;
    line.dwDestination = 0;
    ASSERT_EQ(mixer->GetLineInfo(&line, 0), STATUS_SUCCESS);
    EXPECT_EQ(line.cControls, count) << "the peak meter makes no control";
    MIXERLINECONTROLSW request{sizeof request, 0x0000FFFF, {0}, count, sizeof(MIXERCONTROLW), Address(user_)};
    ASSERT_EQ(mixer->GetLineControls(&request, 0), STATUS_SUCCESS);
    const auto* controls = reinterpret_cast<const MIXERCONTROLW*>(user_);
    for (ULONG i = 0; i < count; ++i) {
        SCOPED_TRACE(expected[i].kind);
        EXPECT_EQ(controls[i].dwControlID, 0x00FF0000u | i);
        EXPECT_EQ(controls[i].dwControlType, expected[i].type);
        EXPECT_EQ(controls[i].fdwControl, expected[i].flags);
        EXPECT_EQ(controls[i].Bounds.dwMinimum, 0u);
        EXPECT_EQ(controls[i].Bounds.dwMaximum, expected[i].maximum);
        EXPECT_EQ(controls[i].Metrics.cSteps, expected[i].steps);
        EXPECT_EQ(controls[i].cMultipleItems, 0u);
    }
    mixer->Release();
    EXPECT_EQ(port->Release(), 0u);
    miniport->Release();
}

TEST_F(TopologyTest, ValueDetailsCrossBetweenUnits)
{
    // Stereo volume asked for one channel: the louder.
    ASSERT_EQ(Details(false, 0x00FF0000, 1, 0, 0, Address(user_)), STATUS_SUCCESS);
    // The channels start at 40000 and 50000, so a single value must be the greater of the two and
    // not the first or their mean.
    EXPECT_EQ(Values()[0], 50000u);
    ASSERT_EQ(Details(false, 0x00FF0000, 2, 0, 0, Address(user_)), STATUS_SUCCESS);
    EXPECT_EQ(Values()[0], 40000u);
    EXPECT_EQ(Values()[1], 50000u);

    Values()[0] = 32768;
    Values()[1] = 65535;
    ASSERT_EQ(Details(true, 0x00FF0000, 2, 0, 0, Address(user_)), STATUS_SUCCESS);
    // Node values are in 1/65536 dB: half of the full level is about -6.02 dB, and -394557 / 65536
    // gives just that. The full level, 65535, is 0 dB.
    EXPECT_EQ((gNodeValues[{0, 0}]), -394557) << "the level table's 32768 row";
    EXPECT_EQ((gNodeValues[{0, 1}]), 0);
    Values()[0] = 0;
    // A single value given to a stereo control is written to both of its channels, so the right
    // one must fall silent too.
    ASSERT_EQ(Details(true, 0x00FF0000, 1, 0, 0, Address(user_)), STATUS_SUCCESS);
    EXPECT_EQ((gNodeValues[{0, 0}]), PC_LEVEL_SILENCE) << "one value for every channel";
    EXPECT_EQ((gNodeValues[{0, 1}]), PC_LEVEL_SILENCE);

    // The mute passes its value unchanged.
    Values()[0] = 1;
    ASSERT_EQ(Details(true, 0x00FF0001, 1, 0, 0, Address(user_)), STATUS_SUCCESS);
    EXPECT_EQ((gNodeValues[{1, 0}]), 1);
    // A value the card changed without an event is read afresh.
    gNodeValues[{1, 0}] = gNodeValues[{1, 1}] = 0;
    // The last value set through the port was 1, so a remembered value would show here as 1
    // instead of 0.
    ASSERT_EQ(Details(false, 0x00FF0001, 1, 0, 0, Address(user_)), STATUS_SUCCESS);
    EXPECT_EQ(Values()[0], 0u);

    // Reads with a wrong channel count, item count or query flag get a status that tells what was
    // wrong, while the two sets with a bad flag or item count get the general failure. Of the last
    // two rows, the first has room for one of two values before the page ends; the second points
    // outside the caller's memory.
    const struct {
        bool set;
        ULONG id, channels, items, flags, address;
        NTSTATUS status;
    } errors[] = {
        {false, 0x00FF0009, 1, 0, 0, Address(user_), STATUS_MIXER_INVALID_CONTROL},
        {false, 0x00FF0000, 3, 0, 0, Address(user_), STATUS_MIXER_INVALID_VALUE},
        {false, 0x00FF0000, 1, 2, 0, Address(user_), STATUS_MIXER_INVALID_VALUE},
        {false, 0x00FF0000, 1, 0, 1, Address(user_), STATUS_MIXER_INVALID_VALUE},
        {false, 0x00FF0000, 1, 0, 2, Address(user_), STATUS_MIXER_INVALID_CONTROL},
        {true, 0x00FF0000, 1, 0, 1, Address(user_), STATUS_UNSUCCESSFUL},
        {true, 0x00FF0000, 1, 2, 0, Address(user_), STATUS_UNSUCCESSFUL},
        {false, 0x00FF0000, 2, 0, 0, Address(user_ + PAGE_SIZE - 4), STATUS_INVALID_PARAMETER},
        {true, 0x00FF0000, 2, 0, 0, 0x2000, STATUS_INVALID_PARAMETER},
    };
    for (const auto& e : errors) {
        std::memset(user_, 0xA5, PAGE_SIZE);
        // Cleared for each row, so that a set made by an earlier one can't count against it.
        gSets.clear();
        EXPECT_EQ(Details(e.set, e.id, e.channels, e.items, e.flags, e.address), e.status) << std::hex << e.id;
        EXPECT_EQ(user_[0], 0xA5) << "nothing written";
        EXPECT_TRUE(gSets.empty()) << "nothing set";
    }
}

TEST_F(TopologyTest, TheMuxListsAndSelectsItsSources)
{
    // Flag 1 asks for the texts of the entries instead of their values.
    ASSERT_EQ(Details(false, 0x01FF0000, 1, 2, 1, Address(user_)), STATUS_SUCCESS);
    auto* text = reinterpret_cast<MIXERCONTROLDETAILS_LISTTEXTW*>(user_);
    // Param1 is the id of the source's line, here destination 1 and source 0; Param2 is its
    // component type, the compact disc.
    EXPECT_EQ(text[0].dwParam1, 0x00010000u);
    EXPECT_EQ(text[0].dwParam2, 0x1005u);
    EXPECT_EQ(std::u16string(text[0].szName), u"Compact Disc");
    EXPECT_EQ(text[1].dwParam1, 0x00010001u);
    EXPECT_EQ(std::u16string(text[1].szName), u"Microphone");
    EXPECT_EQ(Details(false, 0x01FF0000, 1, 3, 1, Address(user_)), STATUS_MIXER_INVALID_VALUE);
    EXPECT_EQ(Details(false, 0x00FF0000, 1, 0, 1, Address(user_)), STATUS_MIXER_INVALID_VALUE) << "not a mux";

    // The mux takes one truth value per entry, in the order of the list.
    Values()[0] = FALSE;
    Values()[1] = TRUE;
    ASSERT_EQ(Details(true, 0x01FF0000, 1, 2, 0, Address(user_)), STATUS_SUCCESS);
    // Entries count from 0 and the mux's input pins from 1, so entry 1, the microphone, is stored
    // as pin 2.
    EXPECT_EQ((gNodeValues[{7, 0}]), 2) << "the mux's input pin of source 1";
    // Cleared first, so that the TRUE read below has to come from the port and not from the set
    // above.
    std::memset(user_, 0, 8);
    ASSERT_EQ(Details(false, 0x01FF0000, 1, 2, 0, Address(user_)), STATUS_SUCCESS);
    EXPECT_EQ(Values()[0], ULONG(FALSE));
    EXPECT_EQ(Values()[1], ULONG(TRUE));
}

TEST_F(TopologyTest, ChangesReachAdvisedClients)
{
    EventTap tap;
    ASSERT_EQ(mixer_->Advise(tap.Client()), STATUS_SUCCESS);

    // The microphone's gain controls move together: two events.
    Values()[0] = 1;
    // This is node 5, the microphone's gain on the way to the speakers. The port has to carry the
    // value to node 8 as well, the same gain on the way to the recording mux, whose control is
    // 0x01010000.
    ASSERT_EQ(Details(true, 0x00020000, 1, 0, 0, Address(user_)), STATUS_SUCCESS);
    EXPECT_EQ((gNodeValues[{5, 0}]), 1);
    EXPECT_EQ((gNodeValues[{8, 0}]), 1);
    std::vector<MMEXLAT_EVENT> events = tap.Take();
    ASSERT_EQ(events.size(), 2u);
    // 977 is 0x3D1, the MME message for a changed mixer control; Param2 carries the control's id.
    EXPECT_EQ(events[0].Message, 977u);
    EXPECT_EQ(events[0].Param2, 0x00020000u);
    EXPECT_EQ(events[1].Param2, 0x01010000u);
    std::memset(user_, 0, 4);
    ASSERT_EQ(Details(false, 0x01010000, 1, 0, 0, Address(user_)), STATUS_SUCCESS);
    EXPECT_EQ(Values()[0], 1u);

    // A change on the card: the miniport reports the node.
    IPortEvents* portEvents = nullptr;
    ASSERT_EQ(port_->QueryInterface(IID_IPortEvents, reinterpret_cast<void**>(&portEvents)), STATUS_SUCCESS);
    // Changes the value behind the port's back, as the card would; the port learns of it by the
    // event on the next line.
    gNodeValues[{6, 1}] = PcLevelToDb(1000);
    portEvents->GenerateEventList(nullptr, 0, FALSE, 0, TRUE, 6);
    events = tap.Take();
    // One event here and not two: the microphone's volume lies on the way to the speakers alone
    // and has no twin.
    ASSERT_EQ(events.size(), 1u);
    // Node 6 comes second on the microphone's line, behind the gain, hence position 1.
    EXPECT_EQ(events[0].Param2, 0x00020001u);
    ASSERT_EQ(Details(false, 0x00020001, 2, 0, 0, Address(user_)), STATUS_SUCCESS);
    EXPECT_EQ(Values()[1], 1000u);

    // Nodes without a control, pin events and nodes out of range say nothing.
    portEvents->GenerateEventList(nullptr, 0, FALSE, 0, TRUE, 9);
    // A pin event, although the node number that comes with it, 0, is that of a node with a
    // control.
    portEvents->GenerateEventList(nullptr, 0, TRUE, 1, FALSE, 0);
    portEvents->GenerateEventList(nullptr, 0, FALSE, 0, TRUE, 99);
    EXPECT_TRUE(tap.Take().empty());
    portEvents->Release();

    ASSERT_EQ(mixer_->UnAdvise(tap.Client()), STATUS_SUCCESS);
    // The set itself must still work; it is just no longer told to the client.
    ASSERT_EQ(Details(true, 0x00FF0001, 1, 0, 0, Address(user_)), STATUS_SUCCESS);
    EXPECT_TRUE(tap.Take().empty());
}

// A wave port whose device-interface key is a plain key of the test's.
class NamedPortDouble : public pctest::Double<IPort> {
public:
    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT, PIRP, IUnknown*, IUnknown*, IResourceList*) override
    {
        return STATUS_SUCCESS;
    }
    // Gives the port no device property to take a name from, so the friendly name has to come from
    // the registry key below.
    NTSTATUS STDMETHODCALLTYPE GetDeviceProperty(ULONG, ULONG, PVOID, PULONG) override { return STATUS_NOT_FOUND; }
    // Opens the same fixed path whatever kind of key or attributes are asked for; outer, access,
    // options and disposition are passed through. It fails as long as opening that path does.
    NTSTATUS STDMETHODCALLTYPE NewRegistryKey(IRegistryKey** key, IUnknown* outer, ULONG, ACCESS_MASK access,
                                              POBJECT_ATTRIBUTES, ULONG options, PULONG disposition) override
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Registry\\Machine\\System\\WaveInterface");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        return PcNewRegistryKey(key, outer, GeneralRegistryKey, access, nullptr, nullptr, &attributes, options,
                                disposition);
    }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IPort}; }
};

TEST_F(TopologyTest, ConnectionsNameTheLinesTargets)
{
    auto* wave = new NamedPortDouble;
    // The same call with the same pin is made again below and must then succeed, so the failed try
    // may not leave anything behind that gets in its way.
    EXPECT_NE(mixer_->RegisterConnection(wave, 2, 0), STATUS_SUCCESS) << "no friendly name yet";
    const char names[] =
        "[\\Registry\\Machine\\System\\WaveInterface\\Device Parameters]\n"
        "\"FriendlyName\"=\"Vivo Wave\"\n";
    ASSERT_EQ(TvRegLoadText(names, sizeof names - 1, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(mixer_->RegisterConnection(wave, 2, 0), STATUS_SUCCESS);
    ASSERT_EQ(mixer_->RegisterConnection(wave, 1, 0), STATUS_SUCCESS);
    const MIXERLINEW waveOut = Line(1, 0, 0);
    // Target type 1 is wave out and 2, further down, wave in, as MME numbers them.
    EXPECT_EQ(waveOut.Target.dwType, 1u);
    EXPECT_EQ(waveOut.Target.wPid, TV_MM_PRODUCT_WAVEOUT);
    EXPECT_EQ(std::u16string(waveOut.Target.szPname), u"Vivo Wave");
    const MIXERLINEW waveIn = Line(0, 1);
    EXPECT_EQ(waveIn.Target.dwType, 2u);
    EXPECT_EQ(waveIn.Target.wPid, TV_MM_PRODUCT_WAVEIN);
    // Of the target, the request fills in the type and leaves the name and product ids zero, so
    // the type is all there is to search by.
    EXPECT_EQ(Line(4, 2).dwLineID, 0x0001FFFFu) << "found by its target type";
    EXPECT_EQ(Line(1, 0, 1).Target.dwType, 0u) << "the CD line keeps the mixer as its target";
    wave->Release();
}

TEST_F(TopologyTest, AStoppedPortKeepsItsModel)
{
    // The card changes both channels of the master volume and says so: the
    // event reads every channel, and the stopped port reports what it read.
    gNodeValues[{0, 0}] = PcLevelToDb(20000);
    gNodeValues[{0, 1}] = PcLevelToDb(30000);
    IPortEvents* portEvents = nullptr;
    ASSERT_EQ(port_->QueryInterface(IID_IPortEvents, reinterpret_cast<void**>(&portEvents)), STATUS_SUCCESS);
    // Raised for node 0 while the miniport is still there: this is the last chance for the port to
    // read the new levels.
    portEvents->GenerateEventList(nullptr, 0, FALSE, 0, TRUE, 0);
    portEvents->Release();
    EXPECT_EQ(mixer_->ReleaseChildren(), STATUS_SUCCESS);
    // The handler can't be asked any more after ReleaseChildren, so these levels come from what
    // the port kept.
    ASSERT_EQ(Details(false, 0x00FF0000, 2, 0, 0, Address(user_)), STATUS_SUCCESS);
    EXPECT_EQ(Values()[0], 20000u);
    EXPECT_EQ(Values()[1], 30000u);
    EXPECT_EQ(Line(0, 0).cControls, 3u);
    // Starts out non-null, so that the null found afterwards shows that the failing call cleared
    // it. No reference is taken on the port for this.
    IUnknown* stream = port_;
    EXPECT_EQ(mixer_->NewIrpTarget(&stream), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stream, nullptr);
}

// A stop lets the miniport go (ReleaseChildren) while its event path may be
// inside one of its handlers on another thread: the release waits until the
// handler returned. The handler holds on until it sees the release waiting
// (the wait is all that moves the manual clock).
TEST_F(TopologyTest, StopWaitsForAHandlerCallOfTheEventPath)
{
    // With the manual clock on, time stands still unless a wait moves it. That turns a change of
    // the interrupt time into the sign that the release is waiting. The old setting is put back at
    // the end.
    const BOOLEAN wasManual = TvKeSetManualClock(TRUE);
    IPortEvents* portEvents = nullptr;
    ASSERT_EQ(port_->QueryInterface(IID_IPortEvents, reinterpret_cast<void**>(&portEvents)), STATUS_SUCCESS);
    // Shared by the two threads. entered says that the handler is running, left that it is about
    // to return, and giveUp frees it if the release never waits.
    std::atomic<bool> entered{false}, giveUp{false}, sawWait{false}, left{false};
    // The hook holds references to the locals of this test, so the thread that runs it has to be
    // joined before the test ends.
    gInHandler = [&] {
        entered = true;
        const ULONGLONG start = KeQueryInterruptTime();
        while (KeQueryInterruptTime() == start && !giveUp) std::this_thread::yield();
        // The loop ends for one of two reasons; without giveUp it was the clock that moved, so the
        // release did wait.
        sawWait = !giveUp;
        left = true;
    };
    std::thread card([&] {
        KIRQL irql;
        // Reports the change at the raised level at which a driver's deferred procedures run, so
        // the handler is called at that level too.
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        portEvents->GenerateEventList(nullptr, 0, FALSE, 0, TRUE, 6);
        KeLowerIrql(irql);
    });
    while (!entered) std::this_thread::yield();
    // Called after entered was seen, so the handler is certain to be inside its call when the
    // release starts.
    EXPECT_EQ(mixer_->ReleaseChildren(), STATUS_SUCCESS);
    // left is set as the hook's last step, so finding it unset here would mean that the release
    // returned too early.
    EXPECT_TRUE(left) << "the miniport went while its handler ran";
    // If the release did not wait, the handler is still spinning; without this the join below
    // would hang instead of letting the test fail.
    giveUp = true;
    card.join();
    EXPECT_TRUE(sawWait);
    portEvents->Release();
    TvKeSetManualClock(wasManual);
}

}  // namespace
