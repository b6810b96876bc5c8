// The miniports' kernel-streaming records and identifiers against the i686
// mingw-w64 headers' (ks_layout.py writes them before this test runs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "iminiport.h"

namespace {

std::map<std::string, std::vector<unsigned long>> Reference()
{
    std::map<std::string, std::vector<unsigned long>> values;
    std::ifstream in(std::string(std::getenv("TV_BINARY_DIR")) + "/tests/driver/miniport/midi/ks_layout.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        for (unsigned long v; words >> v;) values[name].push_back(v);
    }
    return values;
}

std::vector<unsigned long> Words(const GUID& g)
{
    std::vector<unsigned long> w = {g.Data1, g.Data2, g.Data3};
    for (BYTE b : g.Data4) w.push_back(b);
    return w;
}

TEST(KsLayout, RecordsAndIdentifiersMatchThePublishedHeaders)
{
    auto reference = Reference();
    ASSERT_FALSE(reference.empty()) << "ks_layout.txt";
    const std::pair<const char*, size_t> sizes[] = {
        {"KSDATARANGE_MUSIC", sizeof(KSDATARANGE_MUSIC)},
        {"KSPROPERTY_DESCRIPTION", sizeof(KSPROPERTY_DESCRIPTION)},
        {"KSPROPERTY_MEMBERSHEADER", sizeof(KSPROPERTY_MEMBERSHEADER)},
        {"KSPROPERTY_STEPPING_LONG", sizeof(KSPROPERTY_STEPPING_LONG)},
    };
    for (const auto& [name, size] : sizes) EXPECT_EQ(reference[name], std::vector<unsigned long>{size}) << name;
    const std::pair<const char*, const GUID*> guids[] = {
        {"KSMUSIC_TECHNOLOGY_PORT", &KSMUSIC_TECHNOLOGY_PORT},
        {"KSMUSIC_TECHNOLOGY_WAVETABLE", &KSMUSIC_TECHNOLOGY_WAVETABLE},
        {"KSMUSIC_TECHNOLOGY_SWSYNTH", &KSMUSIC_TECHNOLOGY_SWSYNTH},
        {"KSNODETYPE_SYNTHESIZER", &KSNODETYPE_SYNTHESIZER},
        {"KSDATAFORMAT_TYPE_MUSIC", &KSDATAFORMAT_TYPE_MUSIC},
        {"KSDATAFORMAT_SUBTYPE_MIDI", &KSDATAFORMAT_SUBTYPE_MIDI},
        {"KSDATAFORMAT_SUBTYPE_MIDI_BUS", &KSDATAFORMAT_SUBTYPE_MIDI_BUS},
        {"KSPROPTYPESETID_General", &KSPROPTYPESETID_General},
    };
    for (const auto& [name, guid] : guids) EXPECT_EQ(reference[name], Words(*guid)) << name;
}

} // namespace
