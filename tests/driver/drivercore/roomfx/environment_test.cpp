// Environments on their own: size scaling, pan vectors and the HF decay
// time, against levels evaluated here (20·log10 in long double).
#include <gtest/gtest.h>

#include <cmath>

#include "roomfx.h"

namespace {

long double Db(long double ratio) { return 20.0L * std::log10(ratio); }

CasRFEnvironment::RFENVPARAMMAXMIN Generous()
{
    CasRFEnvironment::RFENVPARAMMAXMIN limits;
    for (int k = 0; k < 7; ++k) {
        limits.v[2 * k] = 1000.0f;
        limits.v[2 * k + 1] = -1000.0f;
    }
    return limits;
}

TEST(Environment, SizeScalesTheParametersThatFollowIt)
{
    const struct {
        bool decayScaled;
        ULONG expectedBits;
        long double decay, reflections, reflectionsDelay, reverb, reverbDelay;
    } cases[] = {
        // The reverb falls 1 dB per dB of size while the decay time grows
        // with it, 1.5 dB when it does not.
        {true, 0x1F, 1.49L * 2, -26.02L - Db(2), 0.007L * 2, 2.0L - Db(2), 0.011L * 2},
        {false, 0x1E, 1.49L, -26.02L - Db(2), 0.007L * 2, 2.0L - 1.5L * Db(2), 0.011L * 2},
    };
    for (const auto& c : cases) {
        CasRFEnvironment env;
        env.SetDecayTimeScale(c.decayScaled ? 1 : 0);
        const auto limits = Generous();
        ULONG selection = 0x7F;
        float results[7] = {};
        env.SetEnvironmentSize(15.0f, &selection, &limits, results);
        EXPECT_EQ(selection, c.expectedBits);
        EXPECT_NEAR(env.m_params.decayTime, double(c.decay), 1e-5);
        EXPECT_NEAR(env.m_params.reflections, double(c.reflections), 1e-3);
        EXPECT_NEAR(env.m_params.reflectionsDelay, double(c.reflectionsDelay), 1e-6);
        EXPECT_NEAR(env.m_params.reverb, double(c.reverb), 1e-3);
        EXPECT_NEAR(env.m_params.reverbDelay, double(c.reverbDelay), 1e-6);
        EXPECT_NEAR(results[3], double(c.reverb), 1e-3);
        // Echo and modulation times have their scale flags clear.
        EXPECT_EQ(env.m_params.echoTime, 0.25f);
        EXPECT_EQ(env.m_params.modulationTime, 0.25f);
        EXPECT_EQ(env.m_params.environmentSize, 15.0f);
        EXPECT_NE(env.m_changes & RFENV_WRITE_PLUGIN, 0u);
    }
}

TEST(Environment, ClampedDecayMovesTheReverbReference)
{
    // Decay held at 2.235 s from size 11.25 on: from 7.5 to 15 the reverb
    // falls 1 dB per dB of size to 11.25, then 1.5.
    CasRFEnvironment env;
    auto limits = Generous();
    limits.v[0] = 2.235f;
    ULONG selection = 0x7F;
    env.SetEnvironmentSize(15.0f, &selection, &limits, nullptr);
    EXPECT_NEAR(env.m_params.decayTime, 2.235, 1e-5);
    const long double crossing = 2.235L * 7.5L / 1.49L;
    EXPECT_NEAR(env.m_sizeRef[3].size, double(crossing), 1e-4);
    EXPECT_NEAR(env.m_params.reverb, double(2.0L - Db(crossing / 7.5L) - 1.5L * Db(15.0L / crossing)), 1e-3);
}

TEST(Environment, PanVectorsGiveAngleAndSpread)
{
    CasRFEnvironment env;
    env.SetReflectionsPan({3.0f, 0.0f, 4.0f});
    EXPECT_NEAR(env.m_params.reflectionsPanAngle, double(std::atan2(0.6L, 0.8L) * 180 / 3.141592653589793L), 1e-4);
    EXPECT_NEAR(env.m_params.reflectionsPanSpread, 0.0, 1e-6);
    // A move of less than 0.05 changes nothing.
    env.m_changes = 0;
    env.SetReflectionsPan({0.62f, 0.0f, 0.78f});
    EXPECT_NEAR(env.m_params.reflectionsPanAngle, 36.87, 1e-2);
    EXPECT_EQ(env.m_changes, 0u);
    // Straight up projects to the centre: no direction at all.
    env.SetReverbPan({0.0f, 1.0f, 0.0f});
    env.SetReverbPan({0.3f, 0.0f, 0.0f});
    env.SetReverbPan({0.0f, 1.0f, 0.0f});
    EXPECT_EQ(env.m_params.reverbPanAngle, 90.0f);
    EXPECT_EQ(env.m_params.reverbPanSpread, 1.0f);
}

TEST(Environment, CommitLimitsTheHighFrequencyDecay)
{
    const struct {
        float airAbsorption;
        LONG limit;
        long double expected;
    } cases[] = {
        {-0.05f, 1, 1.49L * 0.83L},  // the limit, 360 s, is far away
        {-0.05f, 0, 1.49L * 0.83L},
        {-20.0f, 1, 18.0L / 20.0L},  // 0.9 s
        {-20.0f, 0, 1.49L * 0.83L},
    };
    for (const auto& c : cases) {
        CasRFEnvironment env;
        env.m_params.airAbsorptionHF = c.airAbsorption;
        env.m_params.decayHFLimit = c.limit;
        env.m_changes = RFENV_TELL_EMITTERS;
        EXPECT_TRUE(env.Commit());
        EXPECT_NEAR(env.m_hfDecayTime, double(c.expected), 1e-5);
        EXPECT_EQ(env.m_changeCounter, 1u);
        EXPECT_EQ(env.m_changes, 0u);
    }
}

}  // namespace
