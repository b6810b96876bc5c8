// The capability records against the sizes and offsets the i686 mingw-w64
// headers give them (caps_layout.txt, written by
// tests/driver/portclass/mme_layout.py before this test runs).
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <string>

#include "mmexlat.h"

namespace {

// Stringizing builds the dotted key the text file is matched by: FIELD(MIXERCAPSW, szPname) gives
// "MIXERCAPSW.szPname" with its offset. A bare type name is the key of a size.
#define FIELD(type, field)                      \
    {                                           \
#type "." #field, offsetof(type, field) \
    }

TEST(CapsLayout, RecordsMatchTheMingwHeaders)
{
    std::ifstream file("caps_layout.txt");
    if (!file) GTEST_SKIP() << "no caps_layout.txt: the i686 mingw compiler is missing";
    std::map<std::string, size_t> ours = {
        {"MIXERCAPSW", sizeof(MIXERCAPSW)},   FIELD(MIXERCAPSW, vDriverVersion),
        FIELD(MIXERCAPSW, szPname),           FIELD(MIXERCAPSW, fdwSupport),
        FIELD(MIXERCAPSW, cDestinations),     {"WAVEOUTCAPSW", sizeof(WAVEOUTCAPSW)},
        FIELD(WAVEOUTCAPSW, szPname),         FIELD(WAVEOUTCAPSW, dwFormats),
        FIELD(WAVEOUTCAPSW, wChannels),       FIELD(WAVEOUTCAPSW, dwSupport),
        {"WAVEINCAPSW", sizeof(WAVEINCAPSW)}, FIELD(WAVEINCAPSW, dwFormats),
        FIELD(WAVEINCAPSW, wChannels),        {"MIDIOUTCAPSW", sizeof(MIDIOUTCAPSW)},
        FIELD(MIDIOUTCAPSW, wTechnology),     FIELD(MIDIOUTCAPSW, wVoices),
        FIELD(MIDIOUTCAPSW, wNotes),          FIELD(MIDIOUTCAPSW, wChannelMask),
        FIELD(MIDIOUTCAPSW, dwSupport),       {"MIDIINCAPSW", sizeof(MIDIINCAPSW)},
        FIELD(MIDIINCAPSW, dwSupport),
    };
    std::string name;
    size_t value = 0;
    size_t compared = 0;
    // Reading stops at the end of the file or at a value that is no number; the count below then
    // shows what went unread.
    while (file >> name >> value) {
        // This must come before ours[name], which would insert a zero entry for an unknown name
        // and so raise ours.size().
        ASSERT_EQ(ours.count(name), 1u) << name;
        EXPECT_EQ(ours[name], value) << name;
        ++compared;
    }
    // The loop sees only the names the file has. This catches those it leaves out: an empty file
    // gives 0 against 21.
    EXPECT_EQ(compared, ours.size());
}

}  // namespace
