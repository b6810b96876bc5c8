// The kernel-streaming audio records and identifiers of the wave filters
// against the sizes, offsets and GUIDs the i686 mingw-w64 headers give them
// (ks_layout.txt, written by ks_layout.py before this test runs): the
// wave filters' data records and nodes, the DirectSound 3D and audio
// property records and ids of the node property handlers, and the reverb
// presets that are I3DL2 environments. (The DirectSound 3D defaults are
// the handler test's.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "wavedefs.h"
#include "wavehandlers.h"

namespace {

// The text has to match the GUID spelling in ks_layout.txt character for character, because the
// test compares GUIDs as plain strings. That fixes the form: braces, upper-case hex, leading zeros
// kept, and groups of 8-4-4-4-12 digits. The fourth group is the first two bytes of Data4 and the
// last group is the other six, in memory order.
std::string Text(const GUID& g)
{
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters, 39 with the terminating zero, so
    // 40 is enough. A longer format would be cut short by snprintf rather than overrun the array.
    char s[40];
    // The casts give %X the unsigned int it expects, whatever integer type Data1 has on the
    // building platform. The Data4 bytes are promoted to int by the call itself.
    std::snprintf(s, sizeof s, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return s;
}

TEST(KsLayout, RecordsAndIdsMatchTheMingwHeaders)
{
    // The path is relative, so the test has to run in the directory where the script left its
    // output.
    std::ifstream file("ks_layout.txt");
    // GTEST_SKIP returns from the test here and reports it as skipped, not failed. A file that
    // opens but is empty is not skipped: it fails the count checks at the end.
    if (!file) GTEST_SKIP() << "no ks_layout.txt: the i686 mingw compiler is missing";
    // Keys are the names as ks_layout.txt spells them, even where our type is called otherwise:
    // KSDS3D_BUFFER_ALL is measured on DS3DBUFFER_ALL. Values are text, decimal for sizes, offsets
    // and ids and braced for GUIDs, so one string comparison serves them all. An entry added here
    // needs a line of the same name in the file, and the reverse. Ids given as literals, such as
    // "3", are checked as written, so changing an id in the handlers does not change them here.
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
        {"KSDS3D_LISTENER_ALL", std::to_string(sizeof(DS3DLISTENER_ALL))},
        {"KSDS3D_LISTENER_ALL.Velocity", std::to_string(offsetof(DS3DLISTENER_ALL, vVelocity))},
        {"KSDS3D_LISTENER_ALL.OrientFront", std::to_string(offsetof(DS3DLISTENER_ALL, vOrientFront))},
        {"KSDS3D_LISTENER_ALL.OrientTop", std::to_string(offsetof(DS3DLISTENER_ALL, vOrientTop))},
        {"KSDS3D_LISTENER_ALL.DistanceFactor", std::to_string(offsetof(DS3DLISTENER_ALL, flDistanceFactor))},
        {"KSDS3D_LISTENER_ALL.RolloffFactor", std::to_string(offsetof(DS3DLISTENER_ALL, flRolloffFactor))},
        {"KSDS3D_LISTENER_ALL.DopplerFactor", std::to_string(offsetof(DS3DLISTENER_ALL, flDopplerFactor))},
        {"KSDS3D_BUFFER_ALL", std::to_string(sizeof(DS3DBUFFER_ALL))},
        {"KSDS3D_BUFFER_ALL.Velocity", std::to_string(offsetof(DS3DBUFFER_ALL, vVelocity))},
        {"KSDS3D_BUFFER_ALL.InsideConeAngle", std::to_string(offsetof(DS3DBUFFER_ALL, dwInsideConeAngle))},
        {"KSDS3D_BUFFER_ALL.OutsideConeAngle", std::to_string(offsetof(DS3DBUFFER_ALL, dwOutsideConeAngle))},
        {"KSDS3D_BUFFER_ALL.ConeOrientation", std::to_string(offsetof(DS3DBUFFER_ALL, vConeOrientation))},
        {"KSDS3D_BUFFER_ALL.ConeOutsideVolume", std::to_string(offsetof(DS3DBUFFER_ALL, lConeOutsideVolume))},
        {"KSDS3D_BUFFER_ALL.MinDistance", std::to_string(offsetof(DS3DBUFFER_ALL, flMinDistance))},
        {"KSDS3D_BUFFER_ALL.MaxDistance", std::to_string(offsetof(DS3DBUFFER_ALL, flMaxDistance))},
        {"KSDS3D_BUFFER_ALL.Mode", std::to_string(offsetof(DS3DBUFFER_ALL, dwMode))},
        {"KSDS3D_LISTENER_ORIENTATION", std::to_string(2 * sizeof(DS3DVECTOR))},
        {"KSDS3D_BUFFER_CONE_ANGLES", std::to_string(2 * sizeof(ULONG))},
        {"KSPROPERTY_DESCRIPTION", std::to_string(sizeof(KSPROPERTY_DESCRIPTION))},
        {"KSPROPERTY_MEMBERSHEADER", std::to_string(sizeof(KSPROPERTY_MEMBERSHEADER))},
        {"KSPROPERTY_STEPPING_LONG", std::to_string(sizeof(KSPROPERTY_STEPPING_LONG))},
        {"KSAUDIO_MIXLEVEL", std::to_string(sizeof(KSAUDIO_MIXLEVEL))},
        {"KSAUDIO_MIX_CAPS", std::to_string(sizeof(KSAUDIO_MIX_CAPS))},
        {"KSAUDIO_MIXCAP_TABLE.Capabilities", std::to_string(offsetof(KSAUDIO_MIXCAP_TABLE, Capabilities))},
        {"KSPROPSETID_DirectSound3DListener", Text(DSPROPSETID_DirectSound3DListener)},
        {"KSPROPSETID_DirectSound3DBuffer", Text(DSPROPSETID_DirectSound3DBuffer)},
        {"KSPROPSETID_Audio", Text(KSPROPSETID_Audio)},
        {"KSPROPTYPESETID_General", Text(KSPROPTYPESETID_General)},
        // The last id of each DirectSound 3D set, and the ids the handlers name.
        {"KSPROPERTY_DIRECTSOUND3DLISTENER_ALL", "0"},
        {"KSPROPERTY_DIRECTSOUND3DLISTENER_ORIENTATION", "3"},
        {"KSPROPERTY_DIRECTSOUND3DLISTENER_BATCH", "7"},
        {"KSPROPERTY_DIRECTSOUND3DLISTENER_ALLOCATION", "8"},
        {"KSPROPERTY_DIRECTSOUND3DBUFFER_CONEANGLES", "3"},
        {"KSPROPERTY_DIRECTSOUND3DBUFFER_MINDISTANCE", "6"},
        {"KSPROPERTY_DIRECTSOUND3DBUFFER_MODE", "8"},
        {"KSPROPERTY_AUDIO_CHANNEL_CONFIG", std::to_string(KSPROPERTY_AUDIO_CHANNEL_CONFIG)},
        {"KSPROPERTY_AUDIO_VOLUMELEVEL", std::to_string(KSPROPERTY_AUDIO_VOLUMELEVEL)},
        {"KSPROPERTY_AUDIO_SAMPLING_RATE", std::to_string(KSPROPERTY_AUDIO_SAMPLING_RATE)},
        {"KSPROPERTY_AUDIO_MIX_LEVEL_TABLE", std::to_string(KSPROPERTY_AUDIO_MIX_LEVEL_TABLE)},
        {"KSPROPERTY_AUDIO_MIX_LEVEL_CAPS", std::to_string(KSPROPERTY_AUDIO_MIX_LEVEL_CAPS)},
        {"KSPROPERTY_AUDIO_CPU_RESOURCES", std::to_string(KSPROPERTY_AUDIO_CPU_RESOURCES)},
        {"KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY", std::to_string(KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY)},
        {"KSPROPERTY_MEMBER_STEPPEDRANGES", std::to_string(KSPROPERTY_MEMBER_STEPPEDRANGES)},
        {"VT_I4", std::to_string(KS_VT_I4)},
        {"VT_ARRAY", std::to_string(KS_VT_ARRAY)},
    };
    // The reverb presets that are I3DL2 environments, field by field (the
    // I3DL2 diffusion and density are percentages of other models and are
    // not compared).
    const std::vector<int> i3dl2 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 18, 20, 22};
    size_t presets = 0;
    std::string name, value;
    size_t compared = 0;
    // Each line is a name and a value split at white space, so a value cannot contain a space.
    // That is why the preset rows are joined by commas.
    while (file >> name >> value) {
        // The handler test's.
        if (name.rfind("DS3D", 0) == 0) continue;
        // rfind with position 0 matches only at the start of the name. The same test above
        // therefore drops DS3D names but keeps the KSDS3D ones, which belong to the map.
        if (name.rfind("I3DL2.", 0) == 0) {
            // The prefix "I3DL2." is six characters, so "I3DL2.18" gives preset 18.
            const int n = std::stoi(name.substr(6));
            // Rows for presets outside the list are passed over without being counted. This also
            // bounds the index used below: n is at most 22 by the time it reaches g_RvbPresets2.
            if (std::find(i3dl2.begin(), i3dl2.end(), n) == i3dl2.end()) continue;
            std::vector<float> f;
            std::stringstream row(value);
            // An empty cell between two commas makes stof throw, which fails the test; a trailing
            // comma adds no cell.
            for (std::string cell; std::getline(row, cell, ',');) f.push_back(std::stof(cell));
            // This must stop the test rather than just record a failure, since f[11] is read
            // below.
            ASSERT_EQ(f.size(), 12u) << name;
            const RVB_PRESET& p = g_RvbPresets2[n];
            // The order is that of cells 0 to 8 in the row. Integer fields are converted to float
            // so that all nine can be compared in one loop.
            const float ours10[] = {float(p.room),      float(p.roomHF), p.roomRolloffFactor,
                                    p.decayTime,        p.decayHFRatio,  float(p.reflections),
                                    p.reflectionsDelay, float(p.reverb), p.reverbDelay};
            // The comparison is exact, with no tolerance: the decimal text must parse to the very
            // float the preset holds.
            for (int i = 0; i < 9; ++i) EXPECT_EQ(ours10[i], f[size_t(i)]) << name << " field " << i;
            // Cells 9 and 10 are the diffusion and density left out above, so the reference
            // frequency is cell 11.
            EXPECT_EQ(p.hfReference, f[11]) << name;
            ++presets;
            continue;
        }
        // The name is looked up with count first because ours[name] would insert an empty entry
        // for an unknown name and so change ours.size(), which the final check relies on.
        ASSERT_EQ(ours.count(name), 1u) << name;
        EXPECT_EQ(ours[name], value) << name;
        ++compared;
    }
    // The loop only sees names that are in the file, so this catches entries of ours that the file
    // lacks. Lines are counted, not distinct names, so a repeated line also upsets the total.
    EXPECT_EQ(compared, ours.size());
    // The list has 18 presets, 0 to 14 plus 18, 20 and 22, and each needs its row; without this a
    // file with no preset rows would pass.
    EXPECT_EQ(presets, i3dl2.size());
}

}  // namespace
