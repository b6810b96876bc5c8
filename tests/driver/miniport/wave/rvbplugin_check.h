// What the room-effects test library's 30-parameter reverb holds once a
// 3.0 environment preset reached it, in the plug-in's own units: seconds as
// they are, delays in milliseconds, diffusion in percent, echo time as a
// rate.
#pragma once

#include <gtest/gtest.h>

#include "iplugin.h"
#include "wavehandlers.h"

inline void ExpectReverbHoldsPreset(IPluginParameterSet* reverb, ULONG preset)
{
    SCOPED_TRACE(preset);
    const RVB_PRESET& p = g_RvbPresets2[preset];
    PARAM_VALUE v;
    ASSERT_EQ(reverb->GetValue(1, &v), S_OK);
    EXPECT_NEAR(v.f, p.decayTime, 1e-5);
    ASSERT_EQ(reverb->GetValue(4, &v), S_OK);
    EXPECT_NEAR(v.f, p.reflectionsDelay * 1000.0, 1e-3);
    ASSERT_EQ(reverb->GetValue(8, &v), S_OK);
    EXPECT_NEAR(v.f, p.environmentDiffusion * 100.0, 1e-3);
    ASSERT_EQ(reverb->GetValue(20, &v), S_OK);
    EXPECT_NEAR(v.f, 1.0 / p.echoTime, 1e-3);
}
