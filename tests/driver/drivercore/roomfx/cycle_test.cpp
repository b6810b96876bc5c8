// The buffer cycle on the real OS services, checked against a first
// difference of the mono mix computed here: d[i] = mono(i + 1) - mono(i),
// the last entry mono(first) - mono(last). 8-bit unsigned mono is scaled
// by 128 (the 16-bit range); 16-bit values are halved, stereo averaged.
#include <cmath>
#include <cstring>
#include <vector>

#include "layer_fixture.h"
#include "mono_reference.h"
#include "roomfxcycle.h"

namespace {

class RoomFxCycle : public LayerTest {
protected:
    void SetUp() override
    {
        Boot();
        BootRoot();
    }
    void Start(Sound& s, ULONG seed)
    {
        s.Fill(seed);
        ASSERT_EQ(cycle.Create(root, ULONG(s.bytes.size())), S_OK);
        ASSERT_EQ(cycle.SetSound(s.bytes.data(), s.frames, s.FrameSize(), s.format, s.channels), S_OK);
        ASSERT_TRUE(cycle.NeedsPages());
        ASSERT_EQ(cycle.InitializePages(), S_OK);
    }
    std::vector<int16_t> Entries() const
    {
        const SHORT* e = cycle.Entries();
        return e == nullptr ? std::vector<int16_t>() : std::vector<int16_t>(e, e + cycle.Frames());
    }
    void TearDown() override
    {
        cycle.Destroy();
        LayerTest::TearDown();
    }

    RFCycleCopy cycle;
};

TEST_F(RoomFxCycle, PageWalkCopiesTheWholeSoundWithTheWrap)
{
    struct Case {
        Sound sound;
        ULONG pages;
    } cases[] = {
        {{32, 2, 5000, {}}, 3},  // 16-bit stereo: two full pages and 904 frames
        {{4, 1, 4096, {}}, 2},   // 8-bit mono: the last page full, with the wrap
        {{32, 1, 1, {}}, 1},     // one frame: its only entry is first - last
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.sound.frames);
        Start(c.sound, c.sound.frames);
        EXPECT_EQ(cycle.Cycle()->InUse, c.pages);
        EXPECT_FALSE(cycle.FullyCopied());
        EXPECT_EQ(Entries(), std::vector<int16_t>(c.sound.frames, 0)) << "new pages are silent";
        cycle.CopyPages(c.pages - 1, c.pages);  // from the last page, wrapping to page 0
        EXPECT_EQ(Entries(), c.sound.Differences());
        EXPECT_TRUE(cycle.FullyCopied());
        cycle.Destroy();
    }
}

TEST_F(RoomFxCycle, RewrittenRangesReachTheCopy)
{
    Sound s{32, 2, 6000, {}};
    Start(s, 7);
    cycle.CopyPages(0, 3);
    const ULONG f = s.FrameSize();
    struct Range {
        ULONG offset, length;
    } ranges[] = {
        {100 * f, 100 * f},  // inside: entries 99..199
        {0, 10 * f},         // from frame 0: the wrap entry first
        {5990 * f, 10 * f},  // to the end: closes the loop again
        {2047 * f + 1, f},   // not on frame boundaries, across a page
        {0, 6000 * f},       // the whole sound
    };
    ULONG seed = 11;
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.offset);
        for (ULONG i = r.offset; i < r.offset + r.length; ++i) s.bytes[i] = (unsigned char)(seed += 77);
        ASSERT_EQ(cycle.CopyRange(r.offset, r.length), S_OK);
        EXPECT_EQ(Entries(), s.Differences());
    }
    // Ranges outside the sound change nothing.
    EXPECT_EQ(cycle.CopyRange(6000 * f, 1), E_INVALIDARG);
    EXPECT_EQ(cycle.CopyRange(1, 0xFFFFFFFFu), E_INVALIDARG);
    EXPECT_EQ(cycle.MarkRange(6000 * f + 1, 0), E_INVALIDARG);
}

// A rewrite that is not copied at once (no delay voice playing) is kept for
// the page walk; the walk converts only pages behind the sound.
TEST_F(RoomFxCycle, MarkedPagesWaitForTheWalk)
{
    Sound s{4, 1, 5000, {}};
    Start(s, 3);
    cycle.CopyPages(0, 3);
    ASSERT_TRUE(cycle.FullyCopied());
    s.bytes[10] ^= 0x55;  // not told: the walk leaves the copy as it is
    cycle.CopyPages(0, 3);
    EXPECT_NE(Entries(), s.Differences());
    s.bytes[0] ^= 0x0F;  // frame 0: page 0 and the wrap entry on page 2
    ASSERT_EQ(cycle.MarkRange(0, 11), S_OK);
    EXPECT_FALSE(cycle.FullyCopied());
    cycle.CopyPages(2, 1);
    EXPECT_FALSE(cycle.FullyCopied());
    cycle.CopyPages(0, 1);
    EXPECT_TRUE(cycle.FullyCopied());
    EXPECT_EQ(Entries(), s.Differences());
    // A new layout drops the pages until they are made again.
    ASSERT_EQ(cycle.SetSound(s.bytes.data(), 2500, 2, 4, 2), S_OK);
    EXPECT_TRUE(cycle.NeedsPages());
    EXPECT_EQ(cycle.CopyRange(0, 2), S_FALSE);
    EXPECT_TRUE(cycle.FullyCopied());
}

TEST_F(RoomFxCycle, CreationRefusesAnEmptySound)
{
    EXPECT_EQ(cycle.Create(root, 0), E_FAIL);
    EXPECT_EQ(cycle.Create(nullptr, 100), E_FAIL);
    ASSERT_EQ(cycle.Create(root, 1000), S_OK);
    EXPECT_EQ(cycle.Cycle()->Repeat, 4u);
    EXPECT_EQ(cycle.Cycle()->Link[0], cycle.Cycle());
    EXPECT_EQ(cycle.InitializePages(), E_FAIL) << "no sound given";
    // Sounds the cycle was not made for are refused, and with them every
    // range (no generation word beyond the cycle's is touched).
    std::vector<unsigned char> bytes(6000);
    EXPECT_EQ(cycle.SetSound(bytes.data(), 1000, 0, 4, 1), E_INVALIDARG);
    EXPECT_EQ(cycle.SetSound(bytes.data(), 6000, 1, 4, 1), E_INVALIDARG);
    EXPECT_EQ(cycle.MarkRange(0, 10), E_INVALIDARG);
    EXPECT_EQ(cycle.InitializePages(), E_FAIL);
    EXPECT_EQ(cycle.SetSound(bytes.data(), 1000, 1, 4, 1), S_OK);
}

TEST(RoomFxCycleWalk, LooksATenthOfASecondAheadOfThePosition)
{
    // Pages covering the frames from the position's page start to a tenth
    // of a second past the position.
    for (ULONG rate : {8000u, 44100u, 48000u, 192000u})
        for (ULONG position : {0u, 1u, 2047u, 2048u, 100000u}) {
            const long double frames = (position % 2048) + std::floor(rate / 10.0L);
            EXPECT_EQ(RFCycleCopy::LookAheadPages(rate, position), ULONG(std::ceil(frames / 2048.0L)))
                << rate << " " << position;
        }
}

}  // namespace
