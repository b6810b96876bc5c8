// The kernel-streaming audio records and identifiers of the wave filters
// against the sizes, offsets and GUIDs the i686 mingw-w64 headers give them
// (ks_layout.txt, written by ks_layout.py before this test runs).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "wavedefs.h"

namespace {

std::string Text(const GUID& g)
{
    char s[40];
    std::snprintf(s, sizeof s, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return s;
}

TEST(KsLayout, RecordsAndIdsMatchTheMingwHeaders)
{
    std::ifstream file("ks_layout.txt");
    if (!file) GTEST_SKIP() << "no ks_layout.txt: the i686 mingw compiler is missing";
    std::map<std::string, std::string> ours = {
        {"KSDATARANGE", std::to_string(sizeof(KSDATARANGE))},
        {"KSDATARANGE_AUDIO", std::to_string(sizeof(KSDATARANGE_AUDIO))},
        {"KSDATARANGE_AUDIO.MaximumChannels", std::to_string(offsetof(KSDATARANGE_AUDIO, MaximumChannels))},
        {"KSDATARANGE_AUDIO.MinimumBitsPerSample", std::to_string(offsetof(KSDATARANGE_AUDIO, MinimumBitsPerSample))},
        {"KSDATARANGE_AUDIO.MaximumBitsPerSample", std::to_string(offsetof(KSDATARANGE_AUDIO, MaximumBitsPerSample))},
        {"KSDATARANGE_AUDIO.MinimumSampleFrequency",
         std::to_string(offsetof(KSDATARANGE_AUDIO, MinimumSampleFrequency))},
        {"KSDATARANGE_AUDIO.MaximumSampleFrequency",
         std::to_string(offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency))},
        {"KSDATAFORMAT_WAVEFORMATEX", std::to_string(sizeof(KSDATAFORMAT_WAVEFORMATEX))},
        {"KSDATAFORMAT_DSOUND", std::to_string(sizeof(KSDATAFORMAT_DSOUND))},
        {"KSDATAFORMAT_DSOUND.BufferDesc", std::to_string(offsetof(KSDATAFORMAT_DSOUND, BufferDesc))},
        {"KSDSOUND_BUFFERDESC.WaveFormatEx", std::to_string(offsetof(KSDSOUND_BUFFERDESC, WaveFormatEx))},
        {"WAVEFORMATEXTENSIBLE", std::to_string(sizeof(WAVEFORMATEXTENSIBLE))},
        {"WAVEFORMATEXTENSIBLE.Samples", std::to_string(offsetof(WAVEFORMATEXTENSIBLE, wValidBitsPerSample))},
        {"WAVEFORMATEXTENSIBLE.dwChannelMask", std::to_string(offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask))},
        {"WAVEFORMATEXTENSIBLE.SubFormat", std::to_string(offsetof(WAVEFORMATEXTENSIBLE, SubFormat))},
        {"KSALLOCATOR_FRAMING", std::to_string(sizeof(KSALLOCATOR_FRAMING))},
        {"KSALLOCATOR_FRAMING.FrameSize", std::to_string(offsetof(KSALLOCATOR_FRAMING, FrameSize))},
        {"KSALLOCATOR_FRAMING.FileAlignment", std::to_string(offsetof(KSALLOCATOR_FRAMING, FileAlignment))},
        {"KSDATAFORMAT_TYPE_AUDIO", Text(KSDATAFORMAT_TYPE_AUDIO)},
        {"KSDATAFORMAT_SUBTYPE_PCM", Text(KSDATAFORMAT_SUBTYPE_PCM)},
        {"KSDATAFORMAT_SUBTYPE_ADPCM", Text(KSDATAFORMAT_SUBTYPE_ADPCM)},
        {"KSDATAFORMAT_SUBTYPE_EXTENSIBLE", Text(KSDATAFORMAT_SUBTYPE_EXTENSIBLE)},
        {"KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF", Text(KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF)},
        {"KSDATAFORMAT_SUBTYPE_ANALOG", Text(KSDATAFORMAT_SUBTYPE_ANALOG)},
        {"KSDATAFORMAT_SPECIFIER_WAVEFORMATEX", Text(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)},
        {"KSDATAFORMAT_SPECIFIER_DSOUND", Text(KSDATAFORMAT_SPECIFIER_DSOUND)},
        {"KSDATAFORMAT_SPECIFIER_NONE", Text(KSDATAFORMAT_SPECIFIER_NONE)},
        {"KSCATEGORY_AUDIO", Text(KSCATEGORY_AUDIO)},
        {"KSNODETYPE_ADC", Text(KSNODETYPE_ADC)},
        {"KSNODETYPE_DAC", Text(KSNODETYPE_DAC)},
        {"KSNODETYPE_SUM", Text(KSNODETYPE_SUM)},
        {"KSNODETYPE_SPDIF_INTERFACE", Text(KSNODETYPE_SPDIF_INTERFACE)},
        {"KSNODETYPE_VOLUME", Text(KSNODETYPE_VOLUME)},
        {"KSNODETYPE_SUPERMIX", Text(KSNODETYPE_SUPERMIX)},
        {"KSNODETYPE_SRC", Text(KSNODETYPE_SRC)},
        {"KSNODETYPE_3D_EFFECTS", Text(KSNODETYPE_3D_EFFECTS)},
        {"KSAUDFNAME_WAVE_OUT_MIX", Text(KSAUDFNAME_WAVE_OUT_MIX)},
        {"KSAUDFNAME_WAVE_VOLUME", Text(KSAUDFNAME_WAVE_VOLUME)},
        {"KSAUDFNAME_WAVE_MUTE", Text(KSAUDFNAME_WAVE_MUTE)},
    };
    std::string name, value;
    size_t compared = 0;
    while (file >> name >> value) {
        ASSERT_EQ(ours.count(name), 1u) << name;
        EXPECT_EQ(ours[name], value) << name;
        ++compared;
    }
    EXPECT_EQ(compared, ours.size());
}

}  // namespace
