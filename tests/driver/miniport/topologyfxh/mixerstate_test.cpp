// The mixer state record, written through the OS services' RIFX facet and
// read back here byte by byte, and applied to the same and to other cards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "card.h"
#include "fake_ossrv.h"
#include "rifx.h"

using namespace topotest;

namespace {

ULONG Be32(const BYTE* p) { return (ULONG(p[0]) << 24) | (ULONG(p[1]) << 16) | (ULONG(p[2]) << 8) | p[3]; }
std::string Code(const BYTE* p) { return std::string(reinterpret_cast<const char*>(p), 4); }

// A GUID as the record stores it: Data1, Data2, Data3 big-endian, Data4 as is.
GUID BeGuid(const BYTE* p)
{
    GUID g;
    g.Data1 = Be32(p);
    g.Data2 = USHORT((p[4] << 8) | p[5]);
    g.Data3 = USHORT((p[6] << 8) | p[7]);
    std::memcpy(g.Data4, p + 8, 8);
    return g;
}

class MixerStateTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(d.Initialize(&card.mixer), STATUS_SUCCESS); }
    void TearDown() override { rifx->NondelegatingRelease(); }

    std::vector<BYTE> Save(CMixerFilterDescriptor& from, ULONG room = 0x4000)
    {
        std::vector<BYTE> buffer(room + 16, 0xEE);
        ULONG length = room;
        EXPECT_EQ(from.ReadState(rifx, buffer.data(), &length), STATUS_SUCCESS);
        EXPECT_LE(length, room);
        // Nothing past the room given is touched.
        for (size_t i = room; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
        buffer.resize(length);
        return buffer;
    }

    tvfake::FakeOsSrv os;
    Rifx* rifx = new Rifx(&os);
    CardA card;
    CMixerFilterDescriptor d;
};

TEST_F(MixerStateTest, RecordLayout)
{
    // The CD is recorded and muted towards the speakers, its record level
    // at -3 dB on the left and -9 dB on the right.
    ASSERT_EQ(SetNode(d, kRecMux, 0, 1), STATUS_SUCCESS);
    ASSERT_EQ(SetNode(d, kCdMute, 0, 1), STATUS_SUCCESS);
    ASSERT_EQ(SetNode(d, kCdRecordLevel, 0, -3 * kDb), STATUS_SUCCESS);
    ASSERT_EQ(SetNode(d, kCdRecordLevel, 1, -9 * kDb), STATUS_SUCCESS);

    std::vector<BYTE> r = Save(d);
    // LIST MMXS { LIST mmxl { mxid[20], LIST mmxm { ctrl[52] } } }: the
    // wave source does not reach the recording destination.
    ASSERT_EQ(r.size(), 124u);
    EXPECT_EQ(Code(&r[0]), "LIST");
    EXPECT_EQ(Be32(&r[4]), 116u);
    EXPECT_EQ(Code(&r[8]), "MMXS");
    EXPECT_EQ(Code(&r[12]), "LIST");
    EXPECT_EQ(Be32(&r[16]), 104u);
    EXPECT_EQ(Code(&r[20]), "mmxl");
    EXPECT_EQ(Code(&r[24]), "mxid");
    EXPECT_EQ(Be32(&r[28]), 20u);
    EXPECT_EQ(BeGuid(&r[32]), kCdName);
    EXPECT_EQ(Be32(&r[48]), 2u);  // recorded, muted towards the speakers
    EXPECT_EQ(Code(&r[52]), "LIST");
    EXPECT_EQ(Be32(&r[56]), 64u);
    EXPECT_EQ(Code(&r[60]), "mmxm");
    EXPECT_EQ(Code(&r[64]), "ctrl");
    EXPECT_EQ(Be32(&r[68]), 52u);
    EXPECT_EQ(Be32(&r[72]), 0x80u);  // the record level, stored as channel levels
    // 10^(-3/20) x 65535 and 10^(-9/20) x 65535, then words 2 to 7.
    const ULONG words[12] = {46395, 23252, 46395, 23252, 46395, 46395, 46395, 23252, 0, 0, 0, 0};
    for (ULONG i = 0; i < 12; ++i) EXPECT_EQ(Be32(&r[76 + 4 * i]), words[i]) << i;

    // Unmuted, the state is 1; a source that is not recorded has state 0.
    ASSERT_EQ(SetNode(d, kCdMute, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(Be32(&Save(d)[48]), 1u);
    card.mixer.recorded.clear();
    EXPECT_EQ(Be32(&Save(d)[48]), 0u);
}

// Saved muted (state 2) or not (state 1), the recorded source's mute
// towards the speakers comes back as it was saved, whatever it is now.
TEST_F(MixerStateTest, RoundTripRestoresTheRecordingSide)
{
    for (LONG muted : {1, 0}) {
        SCOPED_TRACE(muted ? "saved muted" : "saved unmuted");
        ASSERT_EQ(SetNode(d, kRecMux, 0, 1), STATUS_SUCCESS);
        ASSERT_EQ(SetNode(d, kCdMute, 0, muted), STATUS_SUCCESS);
        ASSERT_EQ(SetNode(d, kCdRecordLevel, 0xFFFFFFFF, -12 * kDb), STATUS_SUCCESS);
        std::vector<BYTE> saved = Save(d);
        ASSERT_EQ(Be32(&saved[48]), muted ? 2u : 1u);

        // A new start: another descriptor on the same card, nothing
        // recorded, the mute the other way.
        card.mixer.recorded.clear();
        card.cd->Set(BMIXPARAM_MUTE, 1 - muted);
        CMixerFilterDescriptor again;
        ASSERT_EQ(again.Initialize(&card.mixer), STATUS_SUCCESS);
        ASSERT_EQ(GetNode(again, kCdMute, 0), 1 - muted);
        card.record->writes.clear();
        card.cd->writes.clear();
        card.mixer.recordCalls.clear();
        EXPECT_EQ(again.WriteState(rifx, saved.data(), ULONG(saved.size())), STATUS_SUCCESS);

        // Through the linear unit and back: log10(16461 / 65535) x 1310720.
        EXPECT_EQ(GetNode(again, kCdRecordLevel, 0), -786454);
        ASSERT_EQ(card.mixer.recordCalls.size(), 1u);
        EXPECT_EQ(card.mixer.recordCalls[0], card.cd);
        ASSERT_FALSE(card.record->writes.empty());
        EXPECT_EQ(card.record->writes[0].param, ULONG(BMIXPARAM_CHANNELLEVELS));
        EXPECT_EQ(card.record->writes[0].value.Value[0], 16461);  // 10^(-12/20) x 65535
        ASSERT_FALSE(card.cd->writes.empty());
        EXPECT_EQ(card.cd->writes.back().param, ULONG(BMIXPARAM_MUTE));
        EXPECT_EQ(card.cd->writes.back().value.Value[0], muted);
        EXPECT_EQ(GetNode(again, kCdMute, 0), muted);
    }
}

TEST_F(MixerStateTest, SourceNotRecordedRestoresOnlyTheCache)
{
    ASSERT_EQ(SetNode(d, kCdRecordLevel, 0xFFFFFFFF, -6 * kDb), STATUS_SUCCESS);
    std::vector<BYTE> saved = Save(d);
    ASSERT_EQ(Be32(&saved[48]), 0u);
    ASSERT_EQ(SetNode(d, kCdRecordLevel, 0xFFFFFFFF, 0), STATUS_SUCCESS);
    card.record->writes.clear();
    EXPECT_EQ(d.WriteState(rifx, saved.data(), ULONG(saved.size())), STATUS_SUCCESS);
    EXPECT_EQ(GetNode(d, kCdRecordLevel, 1), -393221);  // log10(32845 / 65535) x 1310720
    EXPECT_TRUE(card.record->writes.empty());
    EXPECT_TRUE(card.mixer.recordCalls.empty());
}

TEST_F(MixerStateTest, RecordOfAnotherCardChangesNothing)
{
    ASSERT_EQ(SetNode(d, kRecMux, 0, 1), STATUS_SUCCESS);
    std::vector<BYTE> saved = Save(d);

    FakeMixer other;
    const GUID otherCd = {0xC0C0C0C1, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    FakeLine* cd = other.Add(11, true, BMIXPARAM_CHANNELLEVELS | BMIXPARAM_MUTE, 2, 17, true, 0, otherCd);
    other.Add(17, false, BMIXPARAM_MUTE);
    FakeLine* record = other.Add(20, false, BMIXPARAM_CHANNELLEVELS);
    CMixerFilterDescriptor d2;
    ASSERT_EQ(d2.Initialize(&other), STATUS_SUCCESS);
    EXPECT_EQ(d2.WriteState(rifx, saved.data(), ULONG(saved.size())), STATUS_SUCCESS);
    EXPECT_TRUE(other.recordCalls.empty());
    EXPECT_TRUE(cd->writes.empty());
    EXPECT_TRUE(record->writes.empty());
}

TEST_F(MixerStateTest, MixerWithoutRecordingDestinationWritesAnEmptyList)
{
    FakeMixer playback;
    playback.Add(1, true, BMIXPARAM_LEVEL, 2, 17, true);
    playback.Add(17, false, BMIXPARAM_MUTE);
    CMixerFilterDescriptor p;
    ASSERT_EQ(p.Initialize(&playback), STATUS_SUCCESS);
    std::vector<BYTE> r = Save(p);
    ASSERT_EQ(r.size(), 12u);
    EXPECT_EQ(Code(&r[0]), "LIST");
    EXPECT_EQ(Be32(&r[4]), 4u);
    EXPECT_EQ(Code(&r[8]), "MMXS");
    // And applies nothing.
    std::vector<BYTE> cardRecord = Save(d);
    EXPECT_EQ(p.WriteState(rifx, cardRecord.data(), ULONG(cardRecord.size())), STATUS_SUCCESS);
    EXPECT_TRUE(playback.recordCalls.empty());
}

TEST_F(MixerStateTest, SmallBufferLeavesElementsOut)
{
    ASSERT_EQ(SetNode(d, kRecMux, 0, 1), STATUS_SUCCESS);
    // Room for the root, the source list and its id, not for the controls.
    std::vector<BYTE> r = Save(d, 60);
    ASSERT_EQ(r.size(), 52u);
    EXPECT_EQ(Be32(&r[4]), 44u);
    EXPECT_EQ(Be32(&r[16]), 32u);
    EXPECT_EQ(Code(&r[24]), "mxid");

    // The short record still applies what it holds.
    card.mixer.recorded.clear();
    card.mixer.recordCalls.clear();
    EXPECT_EQ(d.WriteState(rifx, r.data(), ULONG(r.size())), STATUS_SUCCESS);
    EXPECT_EQ(card.mixer.recordCalls.size(), 1u);

    // No room for the root itself.
    std::vector<BYTE> tiny(11);
    ULONG length = ULONG(tiny.size());
    EXPECT_EQ(d.ReadState(rifx, tiny.data(), &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(d.ReadState(rifx, nullptr, &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(d.WriteState(rifx, nullptr, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(MixerStateTest, DamagedRecordsApplyNothingUnsafe)
{
    ASSERT_EQ(SetNode(d, kRecMux, 0, 1), STATUS_SUCCESS);
    std::vector<BYTE> good = Save(d);

    struct Damage {
        const char* what;
        size_t offset;
        ULONG value;  // big-endian word written at offset
        size_t keep;  // bytes handed over (0: all)
        size_t recordCalls;
    };
    const Damage cases[] = {
        {"wrong list type", 8, 0x4D4D5859, 0, 0},
        {"root larger than the buffer", 4, 0x4000, 0, 0},
        {"buffer cut inside the root", 0, 0, 100, 0},
        {"source list larger than the root", 16, 0x1000, 0, 0},
        {"id chunk too short for its fields", 28, 12, 0, 0},
        {"control chunk larger than its list", 68, 0x100, 0, 1},
    };
    for (const Damage& c : cases) {
        std::vector<BYTE> r = good;
        if (c.keep == 0) {
            for (int i = 0; i < 4; ++i) r[c.offset + i] = BYTE(c.value >> (24 - 8 * i));
        }
        size_t length = c.keep != 0 ? c.keep : r.size();
        card.mixer.recorded.clear();
        card.mixer.recordCalls.clear();
        card.record->writes.clear();
        EXPECT_EQ(d.WriteState(rifx, r.data(), ULONG(length)), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(card.mixer.recordCalls.size(), c.recordCalls) << c.what;
    }
}

}  // namespace
