// The MIDI and topology miniports' kernel-streaming records, identifiers and
// property numbers, and the request translator's music technologies, against
// the i686 mingw-w64 headers' (ks_layout.py writes them before this test
// runs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dmusks.h"
#include "iminiport.h"
#include "ks_layout_xlat.h"
#include "midipins.h"
#include "minitopo.h"
#include "pcdescriptors.h"

namespace {

// Reads the reference file into a map from name to numbers. A line is a name followed by its
// values, separated by blanks: one number for a size or a constant, eleven for a GUID. A file that
// can't be opened gives an empty map, which the test checks for first.
std::map<std::string, std::vector<unsigned long>> Reference()
{
    std::map<std::string, std::vector<unsigned long>> values;
    // TV_BINARY_DIR must be set in the environment, because a std::string can't be built from a
    // null pointer.
    std::ifstream in(std::string(std::getenv("TV_BINARY_DIR")) + "/tests/driver/miniport/midi/ks_layout.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        // Numbers are read as decimal, and the first word that isn't one ends the line. A name
        // without numbers gets no entry at all, and a name that appears twice collects the values
        // of both lines, which then fails the comparison by its length.
        for (unsigned long v; words >> v;) values[name].push_back(v);
    }
    return values;
}

// Spells a GUID the way the reference file does: the three leading fields as one number each, then
// the eight bytes singly. {00000001-0002-0003-0405-060708090A0B} becomes 1, 2, 3, 4, 5 and so on
// up to 11. Comparing fields instead of raw memory keeps byte order out of it.
std::vector<unsigned long> Words(const GUID& g)
{
    std::vector<unsigned long> w = {g.Data1, g.Data2, g.Data3};
    for (BYTE b : g.Data4) w.push_back(b);
    return w;
}

TEST(KsLayout, RecordsAndIdentifiersMatchThePublishedHeaders)
{
    // A modifiable copy, because the lookups below use operator[]. A name the file lacks yields an
    // empty list there, which equals none of the expected ones, so a missing line fails under its
    // own name instead of being passed over.
    auto reference = Reference();
    // Stops the test here, so that a missing file is reported once and not as a mismatch for every
    // name below.
    ASSERT_FALSE(reference.empty()) << "ks_layout.txt";
    // Sizes catch a record whose fields or padding differ from the i686 layout. They don't show
    // two fields of equal size that have changed places.
    const std::pair<const char*, size_t> sizes[] = {
        {"KSDATARANGE_MUSIC", sizeof(KSDATARANGE_MUSIC)},
        {"KSPROPERTY_DESCRIPTION", sizeof(KSPROPERTY_DESCRIPTION)},
        {"KSPROPERTY_MEMBERSHEADER", sizeof(KSPROPERTY_MEMBERSHEADER)},
        {"KSPROPERTY_STEPPING_LONG", sizeof(KSPROPERTY_STEPPING_LONG)},
    };
    // The braces matter: they make a list holding the one value, where parentheses would make a
    // list of that many zeros.
    for (const auto& [name, size] : sizes) EXPECT_EQ(reference[name], std::vector<unsigned long>{size}) << name;
    // The string is the key in the reference file and the second member is the value this build
    // compiles in, so a new constant needs a row here and a line in the file.
    const std::pair<const char*, unsigned long> numbers[] = {
        {"KSPROPERTY_AUDIO_VOLUMELEVEL", KSPROPERTY_AUDIO_VOLUMELEVEL},
        {"KSPROPERTY_AUDIO_MIX_LEVEL_TABLE", KSPROPERTY_AUDIO_MIX_LEVEL_TABLE},
        {"KSPROPERTY_AUDIO_MIX_LEVEL_CAPS", KSPROPERTY_AUDIO_MIX_LEVEL_CAPS},
        {"KSPROPERTY_AUDIO_MUX_SOURCE", KSPROPERTY_AUDIO_MUX_SOURCE},
        {"KSPROPERTY_AUDIO_MUTE", KSPROPERTY_AUDIO_MUTE},
        {"KSPROPERTY_AUDIO_BASS", KSPROPERTY_AUDIO_BASS},
        {"KSPROPERTY_AUDIO_MID", KSPROPERTY_AUDIO_MID},
        {"KSPROPERTY_AUDIO_TREBLE", KSPROPERTY_AUDIO_TREBLE},
        {"KSPROPERTY_AUDIO_EQ_LEVEL", KSPROPERTY_AUDIO_EQ_LEVEL},
        {"KSPROPERTY_AUDIO_AGC", KSPROPERTY_AUDIO_AGC},
        {"KSPROPERTY_AUDIO_CPU_RESOURCES", KSPROPERTY_AUDIO_CPU_RESOURCES},
        {"KSPROPERTY_AUDIO_PEAKMETER", KSPROPERTY_AUDIO_PEAKMETER},
        {"KSPROPERTY_TYPE_GET", KSPROPERTY_TYPE_GET},
        {"KSPROPERTY_TYPE_SET", KSPROPERTY_TYPE_SET},
        {"KSPROPERTY_TYPE_BASICSUPPORT", KSPROPERTY_TYPE_BASICSUPPORT},
        {"KSEVENT_TYPE_ENABLE", KSEVENT_TYPE_ENABLE},
        {"KSEVENT_TYPE_ONESHOT", KSEVENT_TYPE_ONESHOT},
        {"KSEVENT_TYPE_BASICSUPPORT", KSEVENT_TYPE_BASICSUPPORT},
        {"KSPROPERTY_MEMBER_RANGES", KSPROPERTY_MEMBER_RANGES},
        {"KSPROPERTY_MEMBER_STEPPEDRANGES", KSPROPERTY_MEMBER_STEPPEDRANGES},
    };
    for (const auto& [name, value] : numbers) EXPECT_EQ(reference[name], std::vector<unsigned long>{value}) << name;
    // Held by pointer, so the table refers to the GUIDs the miniports link against. The key is the
    // published name, which need not be the local one: TOPO_NAME_WAVE_OUT_MIX is looked up as
    // KSAUDFNAME_WAVE_OUT_MIX.
    const std::pair<const char*, const GUID*> guids[] = {
        {"KSMUSIC_TECHNOLOGY_PORT", &KSMUSIC_TECHNOLOGY_PORT},
        {"KSMUSIC_TECHNOLOGY_WAVETABLE", &KSMUSIC_TECHNOLOGY_WAVETABLE},
        {"KSMUSIC_TECHNOLOGY_SWSYNTH", &KSMUSIC_TECHNOLOGY_SWSYNTH},
        {"KSNODETYPE_SYNTHESIZER", &KSNODETYPE_SYNTHESIZER},
        {"KSDATAFORMAT_TYPE_MUSIC", &KSDATAFORMAT_TYPE_MUSIC},
        {"KSDATAFORMAT_SUBTYPE_MIDI", &KSDATAFORMAT_SUBTYPE_MIDI},
        {"KSDATAFORMAT_SUBTYPE_MIDI_BUS", &KSDATAFORMAT_SUBTYPE_MIDI_BUS},
        {"KSPROPTYPESETID_General", &KSPROPTYPESETID_General},
        {"KSAUDFNAME_MIDI", &KSAUDFNAME_MIDI},
        {"KSPROPSETID_Audio", &KSPROPSETID_Audio},
        {"KSEVENTSETID_AudioControlChange", &KSEVENTSETID_AudioControlChange},
        {"KSCATEGORY_AUDIO", &KSCATEGORY_AUDIO},
        {"KSCATEGORY_RENDER", &KSCATEGORY_RENDER},
        {"KSCATEGORY_CAPTURE", &KSCATEGORY_CAPTURE},
        {"KSCATEGORY_TOPOLOGY", &KSCATEGORY_TOPOLOGY},
        {"KSNODETYPE_VOLUME", &KSNODETYPE_VOLUME},
        {"KSNODETYPE_MUTE", &KSNODETYPE_MUTE},
        {"KSNODETYPE_AGC", &KSNODETYPE_AGC},
        {"KSNODETYPE_TONE", &KSNODETYPE_TONE},
        {"KSNODETYPE_EQUALIZER", &KSNODETYPE_EQUALIZER},
        {"KSNODETYPE_MUX", &KSNODETYPE_MUX},
        {"KSNODETYPE_SUM", &KSNODETYPE_SUM},
        {"KSNODETYPE_SUPERMIX", &KSNODETYPE_SUPERMIX},
        {"KSNODETYPE_PEAKMETER", &KSNODETYPE_PEAKMETER},
        {"KSAUDFNAME_PEAKMETER", &KSAUDFNAME_PEAKMETER},
        {"KSNODETYPE_SPEAKER", &KSNODETYPE_SPEAKER},
        {"KSNODETYPE_MICROPHONE", &KSNODETYPE_MICROPHONE},
        {"KSNODETYPE_PHONE_LINE", &KSNODETYPE_PHONE_LINE},
        {"KSNODETYPE_ANALOG_CONNECTOR", &KSNODETYPE_ANALOG_CONNECTOR},
        {"KSNODETYPE_LINE_CONNECTOR", &KSNODETYPE_LINE_CONNECTOR},
        {"KSNODETYPE_DIGITAL_AUDIO_INTERFACE", &KSNODETYPE_DIGITAL_AUDIO_INTERFACE},
        {"KSNODETYPE_LEGACY_AUDIO_CONNECTOR", &KSNODETYPE_LEGACY_AUDIO_CONNECTOR},
        {"KSNODETYPE_SPDIF_INTERFACE", &KSNODETYPE_SPDIF_INTERFACE},
        {"KSNODETYPE_CD_PLAYER", &KSNODETYPE_CD_PLAYER},
        {"KSDATAFORMAT_TYPE_AUDIO", &KSDATAFORMAT_TYPE_AUDIO},
        {"KSDATAFORMAT_SUBTYPE_ANALOG", &KSDATAFORMAT_SUBTYPE_ANALOG},
        {"KSDATAFORMAT_SPECIFIER_NONE", &KSDATAFORMAT_SPECIFIER_NONE},
        {"KSAUDFNAME_WAVE_OUT_MIX", &TOPO_NAME_WAVE_OUT_MIX},
        {"KSPROPSETID_Synth", &KSPROPSETID_Synth},
        {"KSDATAFORMAT_SUBTYPE_DIRECTMUSIC", &KSDATAFORMAT_SUBTYPE_DIRECTMUSIC},
        {"GUID_DMUS_PROP_GM_Hardware", &GUID_DMUS_PROP_GM_Hardware},
        {"GUID_DMUS_PROP_GS_Hardware", &GUID_DMUS_PROP_GS_Hardware},
        {"GUID_DMUS_PROP_XG_Hardware", &GUID_DMUS_PROP_XG_Hardware},
        {"GUID_DMUS_PROP_DLS1", &GUID_DMUS_PROP_DLS1},
        {"GUID_DMUS_PROP_DLS2", &GUID_DMUS_PROP_DLS2},
        {"GUID_DMUS_PROP_INSTRUMENT2", &GUID_DMUS_PROP_INSTRUMENT2},
        {"GUID_DMUS_PROP_XG_Capable", &GUID_DMUS_PROP_XG_Capable},
        {"GUID_DMUS_PROP_GS_Capable", &GUID_DMUS_PROP_GS_Capable},
        {"GUID_DMUS_PROP_Effects", &GUID_DMUS_PROP_Effects},
    };
    for (const auto& [name, guid] : guids) EXPECT_EQ(reference[name], Words(*guid)) << name;
    // The request translator brings its own table of names and values, checked against the same
    // file. The prefix in the message tells a wrong value there from one in the table above.
    for (unsigned i = 0; i < kXlatGuidCount; ++i)
        EXPECT_EQ(reference[kXlatGuids[i].Name], Words(kXlatGuids[i].Value)) << "translator's " << kXlatGuids[i].Name;
}

}  // namespace
