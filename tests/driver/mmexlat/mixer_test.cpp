// The mixer through real requests: the user-mode driver lists the
// topology's lines and controls, sets a volume, and every handle watching
// with a pending mixer event request hears of the change.
#include "mmepeer.h"
#include "pcvolume.h"
#include "xlat_adapter.h"

namespace {

using namespace xlattest;

constexpr ULONG kVolumeType = 0x50030001;  // MIXERCONTROL_CONTROLTYPE_VOLUME

class MixerTest : public XlatTest {
protected:
    void SetUp() override
    {
        XlatTest::SetUp();
        ASSERT_EQ(mixer_.Open(tvmme::FindSubdevice(u"Topology")), 0u);
    }
    void TearDown() override
    {
        mixer_.Close();
        XlatTest::TearDown();
    }
    tvmme::Mixer mixer_;
};

TEST_F(MixerTest, LinesAndControlsFollowTheTopology)
{
    std::vector<tvmme::MixerLine> lines;
    ASSERT_EQ(mixer_.Lines(&lines), 0u);
    // Speakers (master volume, and the wave's sum as a custom control) with
    // the wave source; wave in, whose only path is the microphone's volume.
    ASSERT_EQ(lines.size(), 3u);
    const struct {
        ULONG destination, source, component, channels, connections;
        std::vector<ULONG> controls;
    } expected[] = {
        {0, 0xFFFFFFFF, 4, 2, 1, {kVolumeType, 0}}, {0, 0, 0x1008, 2, 0, {}}, {1, 0xFFFFFFFF, 7, 1, 0, {kVolumeType}}};
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        const MIXERLINEW& line = lines[i].Line;
        EXPECT_EQ(line.cbStruct, sizeof(MIXERLINEW));
        EXPECT_EQ(line.dwDestination, expected[i].destination);
        EXPECT_EQ(line.dwSource, expected[i].source);
        EXPECT_EQ(line.dwComponentType, expected[i].component);
        EXPECT_EQ(line.cChannels, expected[i].channels);
        EXPECT_EQ(line.cConnections, expected[i].connections);
        std::vector<ULONG> types;
        for (const MIXERCONTROLW& control : lines[i].Controls) {
            EXPECT_EQ(control.cbStruct, sizeof(MIXERCONTROLW));
            types.push_back(control.dwControlType);
            if (control.dwControlType == kVolumeType) {
                EXPECT_EQ(control.Bounds.dwMaximum, 65535u);
            }
        }
        EXPECT_EQ(types, expected[i].controls);
    }
}

// One control asked for by type on its line, or by id alone (which names
// its line back): the request's flags reach the topology port.
TEST_F(MixerTest, OneControlIsFoundByTypeOrById)
{
    std::vector<tvmme::MixerLine> lines;
    ASSERT_EQ(mixer_.Lines(&lines), 0u);
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_EQ(lines[0].Controls.size(), 2u);
    ASSERT_EQ(lines[2].Controls.size(), 1u);
    const MIXERCONTROLW& custom = lines[0].Controls[1];  // second on its line
    const MIXERCONTROLW& input = lines[2].Controls[0];   // on another line than the first
    constexpr ULONG kOneById = 1, kOneByType = 2;        // MIXER_GETLINECONTROLSF_*
    const struct {
        const char* what;
        ULONG flags, line, idOrType;
        const MIXERCONTROLW& want;
        ULONG wantLine;
    } cases[] = {
        {"by type", kOneByType, lines[0].Line.dwLineID, custom.dwControlType, custom, lines[0].Line.dwLineID},
        {"by id", kOneById, lines[0].Line.dwLineID, input.dwControlID, input, lines[2].Line.dwLineID},
    };
    tvmme::Filter filter;
    ASSERT_EQ(filter.Open(tvmme::FindSubdevice(u"Topology")), 0u);
    tvmme::UserBuffer memory(sizeof(MIXERLINECONTROLSW) + sizeof(MIXERCONTROLW));
    auto* request = reinterpret_cast<MIXERLINECONTROLSW*>(memory.Data());
    auto* control = reinterpret_cast<MIXERCONTROLW*>(memory.Data() + sizeof *request);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(control, 0, sizeof *control);
        const ULONG array = ULONG(reinterpret_cast<uintptr_t>(control));
        *request = {sizeof *request, c.line, {c.idOrType}, 1, sizeof(MIXERCONTROLW), array};
        ASSERT_EQ(filter.Request(IOCTL_MMEXLAT_MIXER_GETLINECONTROLS, 0, memory.Address(), c.flags), 0u);
        EXPECT_EQ(control->dwControlID, c.want.dwControlID);
        EXPECT_EQ(control->dwControlType, c.want.dwControlType);
        EXPECT_EQ(request->dwLineID, c.wantLine);
    }
}

TEST_F(MixerTest, ASetVolumeReachesEveryWatchingHandle)
{
    std::vector<tvmme::MixerLine> lines;
    ASSERT_EQ(mixer_.Lines(&lines), 0u);
    ASSERT_FALSE(lines.empty());
    ASSERT_FALSE(lines[0].Controls.empty());
    ASSERT_EQ(lines[0].Controls[0].dwControlType, kVolumeType);
    const ULONG master = lines[0].Controls[0].dwControlID;

    tvmme::Mixer watcher;
    ASSERT_EQ(watcher.Open(tvmme::FindSubdevice(u"Topology")), 0u);
    ASSERT_EQ(watcher.StartWatch(), 0u);
    ASSERT_EQ(mixer_.StartWatch(), 0u);
    EXPECT_EQ(TvIoPendingUserRequests(), 2u);

    ASSERT_EQ(mixer_.SetValues(master, {32768, 65535}), 0u);
    EXPECT_EQ(gMixerLevels[0][0], PcLevelToDb(32768));
    EXPECT_EQ(gMixerLevels[0][1], 0) << "full level is 0 dB";
    for (tvmme::Mixer* m : {&mixer_, &watcher}) {
        MMEXLAT_EVENT record{};
        ASSERT_EQ(m->WaitChange(INFINITE, &record), 0u);
        EXPECT_EQ(record.Message, MM_MIXM_CONTROL_CHANGE);
        EXPECT_EQ(record.Param2, master);
    }
    std::vector<ULONG> values;
    ASSERT_EQ(mixer_.GetValues(master, 2, &values), 0u);
    EXPECT_EQ(values, (std::vector<ULONG>{32768, 65535}));

    // A closed watcher is told nothing more; the other still is.
    watcher.Close();
    ASSERT_EQ(mixer_.SetValues(master, {65535, 65535}), 0u);
    MMEXLAT_EVENT record{};
    ASSERT_EQ(mixer_.WaitChange(INFINITE, &record), 0u);
    EXPECT_EQ(record.Param2, master);
}

}  // namespace
