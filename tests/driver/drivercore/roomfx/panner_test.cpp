// The speaker panner against the tangent law of a symmetric speaker pair
// with unit power, (gR - gL) / (gR + gL) = tan(theta) / tan(theta0),
// evaluated here in long double from the speaker angles alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "panner.h"
#include "roomfxtap.h"

namespace {

class TestTap : public CRFTap {
public:
    TestTap(ULONG channels, ULONG select) { InitChannels(channels, select, 8, nullptr); }
    ~TestTap() = default;
    void Destroy() override {}
    BOOL Commit() override { return TRUE; }
    ULONG Level(ULONG channel, ULONG send) { return Channel(channel)->Logical[send].Level; }
};

const long double kFull = 4294967295.0L;
const long double kPi = 3.141592653589793238462643383279502884L;

// Speaker azimuths (degrees, positive to the right) and their logical sends,
// in order around the listener: the default layout.
struct Speaker {
    long double azimuth;
    ULONG send;
};

// The two speakers around azimuth phi and their gains by the tangent law.
struct Expected {
    ULONG sendL, sendR;
    long double gL, gR;
};

Expected TangentLaw(const Speaker* ring, int n, long double phi)
{
    for (int i = 0; i < n; ++i) {
        long double a1 = ring[i].azimuth, a2 = ring[(i + 1) % n].azimuth;
        if (a2 <= a1) a2 += 360.0L;
        long double p = phi;
        while (p < a1) p += 360.0L;
        while (p >= a1 + 360.0L) p -= 360.0L;
        if (p > a2) continue;
        const long double mid = (a1 + a2) / 2, half = (a2 - a1) / 2;
        const long double t = std::tan((p - mid) * kPi / 180) / std::tan(half * kPi / 180);
        const long double k = 1.0L / std::sqrt((1 + t) * (1 + t) + (1 - t) * (1 - t));
        return {ring[i].send, ring[(i + 1) % n].send, (1 - t) * k, (1 + t) * k};
    }
    return {};
}

void ExpectAmount(ULONG actual, long double gain, const std::string& what)
{
    EXPECT_NEAR(double(actual), double(gain * kFull), double(kFull) * 2e-6) << what;
}

void ExpectPanned(TestTap& tap, ULONG channel, const Expected& e, const std::string& what)
{
    for (ULONG s = 0; s < 8; ++s) {
        if (s == e.sendL) {
            ExpectAmount(tap.Level(channel, s), e.gL, what + " send " + std::to_string(s));
        } else if (s == e.sendR) {
            ExpectAmount(tap.Level(channel, s), e.gR, what + " send " + std::to_string(s));
        } else {
            EXPECT_EQ(tap.Level(channel, s), 0u) << what << " send " << s;
        }
    }
}

void Place(CRFPanner& panner, long double azimuth, float distance = 2.0f, float y = 0.0f)
{
    const float x = float(std::sin(azimuth * kPi / 180) * distance);
    const float z = float(std::cos(azimuth * kPi / 180) * distance);
    panner.SetPosition({x, y, z}, std::sqrt(x * x + y * y + z * z));
    panner.Update();
}

const Speaker kDefaultRing[] = {{-30, 0}, {0, 7}, {30, 1}, {90, 3}, {150, 5}, {210, 4}, {270, 2}};

TEST(Panner, FollowsTheTangentLawWithUnitPowerOnEveryPair)
{
    TestTap tap(2, 0x3);
    CRFPanner panner;
    panner.SetTap(&tap);
    // One pass around the listener on one tap: each position also clears the
    // pair of the one before.
    for (long double phi :
         {0.0L, 10.0L, 25.0L, 45.0L, 80.0L, 120.0L, 170.0L, 180.0L, 200.0L, 260.0L, 300.0L, 345.0L, -5.0L}) {
        Place(panner, phi);
        for (ULONG c = 0; c < 2; ++c) {
            ExpectPanned(tap, c, TangentLaw(kDefaultRing, 7, phi), "azimuth " + std::to_string(double(phi)));
            EXPECT_EQ(tap.Level(c, RFPAN_SEND_OMNI), 0u);
        }
        EXPECT_EQ(panner.m_elevation, 0.0f);
        EXPECT_EQ(panner.m_changed, 0u);
    }
}

TEST(Panner, NonDirectionalShareAndElevation)
{
    const float s84 = std::sqrt(0.84f);
    const struct {
        RFMATH::RF3DVECTOR p;
        float radius;
        long double omni;       // share on send 6
        long double elevation;  // dB
    } cases[] = {
        {{0.0f, 0.0f, 3.0f}, 3.0f, 0.0L, 0.0L},           // in the plane
        {{0.0f, 0.0f, 0.05f}, 0.05f, 0.5L, 0.0L},         // half the minimum radius
        {{0.0f, -s84, 0.4f}, 1.0f, 0.6L, -10.0L * 0.6L},  // below: horizontal share 0.4
        {{0.0f, s84, 0.4f}, 1.0f, 0.6L, 0.0L},            // the same above
        {{0.0f, 0.0f, 0.0f}, 0.0f, 1.0L, 0.0L},           // at the listener
    };
    for (const auto& c : cases) {
        TestTap tap(1, 0x4);
        CRFPanner panner;
        panner.SetTap(&tap);
        panner.SetPosition(c.p, c.radius);
        panner.Update();
        ExpectAmount(tap.Level(0, RFPAN_SEND_OMNI), c.omni, "omni at radius " + std::to_string(c.radius));
        EXPECT_NEAR(panner.m_elevation, double(c.elevation), 1e-5);
        // The rest goes to the centre speaker, straight ahead.
        if (c.radius != 0.0f) ExpectAmount(tap.Level(0, 7), 1.0L - c.omni, "centre");
    }
}

TEST(Panner, CalibratedAnglesMoveOnlyTheirSpeakerAndUnsafeOnesAreRefused)
{
    CRFPanningTable table{};
    table.m_unset = -1.0f;
    table.ResetToDefaults();
    const CRFPanningTable before = table;

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // NaN, outside the quadrant, or collinear with the centre (0) or the
    // side speaker (90): the speaker keeps its angle.
    for (float bad : {nan, inf, 0.0f, 90.0f, 120.0f, -10.0f}) {
        table.ApplySpeakerAngles(0x2, &bad, 1);
        EXPECT_EQ(std::memcmp(&table, &before, sizeof(table)), 0) << bad;
    }
    // A value for speaker 1 (bit 1) moves speaker 1 only.
    const float angle = 45.0f;
    table.ApplySpeakerAngles(0x2, &angle, 1);
    for (ULONG i = 0; i < RFPAN_SPEAKERS; ++i) {
        if (i == 1) continue;
        EXPECT_EQ(std::memcmp(&table.m_speakers[i], &before.m_speakers[i], sizeof(table.m_speakers[i])), 0) << i;
    }
    EXPECT_EQ(table.m_speakers[1].angle, 45.0f);

    // Bits 0, 1, 4, 5 name speakers 0, 1, 4 and 3, values in bit order.
    const float four[] = {20.0f, 40.0f, 50.0f, 60.0f};
    table.ApplySpeakerAngles(0x33, four, 4);
    EXPECT_EQ(table.m_speakers[0].angle, 20.0f);
    EXPECT_EQ(table.m_speakers[1].angle, 40.0f);
    EXPECT_EQ(table.m_speakers[4].angle, 50.0f);
    EXPECT_EQ(table.m_speakers[3].angle, 60.0f);

    // The panner follows the calibrated geometry.
    TestTap tap(1, 0x1);
    CRFPanner panner;
    panner.UseTable(&table);
    panner.SetTap(&tap);
    const Speaker ring[] = {{-20, 0}, {0, 7}, {40, 1}, {90, 3}, {120, 5}, {230, 4}, {270, 2}};
    for (long double phi : {15.0L, 60.0L, 150.0L, 200.0L, -10.0L}) {
        Place(panner, phi);
        ExpectPanned(tap, 0, TangentLaw(ring, 7, phi), "calibrated azimuth " + std::to_string(double(phi)));
    }
}

TEST(Panner, NotANumberPositionGivesSilenceNotACrash)
{
    TestTap tap(1, 0x1);
    CRFPanner panner;
    panner.SetTap(&tap);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    panner.SetPosition({nan, nan, nan}, nan);
    panner.Update();
    for (ULONG s = 0; s < RFTAP_LOGICALSENDS; ++s) EXPECT_EQ(tap.Level(0, s), 0u) << s;
}

}  // namespace
