// The MME mixer records against the sizes and offsets the i686 mingw-w64
// headers give them (mme_layout.txt, written by mme_layout.py before this
// test runs).
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <string>

#include "mmemixer.h"

namespace {

// Compares the record layouts this build compiles with a text file of name and value pairs. A
// table built from sizeof and offsetof holds this side's numbers, and each pair read from the file
// is looked up in it by name. The final count makes the check work both ways: a name only the file
// has fails inside the loop, and a file with too few pairs fails after it.
TEST(MmeLayout, RecordsMatchTheMingwHeaders)
{
    // The path is relative, so the test must run in the directory that holds the file.
    std::ifstream file("mme_layout.txt");
    if (!file) GTEST_SKIP() << "no mme_layout.txt: the i686 mingw compiler is missing";
    // A bare record name maps to its size, a dotted name to that member's byte offset. The names
    // must match the file's spelling exactly.
    std::map<std::string, size_t> ours = {
        {"MIXERLINEW", sizeof(MIXERLINEW)},
        {"MIXERLINEW.dwComponentType", offsetof(MIXERLINEW, dwComponentType)},
        {"MIXERLINEW.cChannels", offsetof(MIXERLINEW, cChannels)},
        {"MIXERLINEW.cControls", offsetof(MIXERLINEW, cControls)},
        {"MIXERLINEW.szShortName", offsetof(MIXERLINEW, szShortName)},
        {"MIXERLINEW.szName", offsetof(MIXERLINEW, szName)},
        {"MIXERLINEW.Target", offsetof(MIXERLINEW, Target)},
        {"MIXERLINEW.Target.wMid", offsetof(MIXERLINEW, Target.wMid)},
        {"MIXERLINEW.Target.vDriverVersion", offsetof(MIXERLINEW, Target.vDriverVersion)},
        {"MIXERLINEW.Target.szPname", offsetof(MIXERLINEW, Target.szPname)},
        {"MIXERCONTROLW", sizeof(MIXERCONTROLW)},
        {"MIXERCONTROLW.cMultipleItems", offsetof(MIXERCONTROLW, cMultipleItems)},
        {"MIXERCONTROLW.szShortName", offsetof(MIXERCONTROLW, szShortName)},
        {"MIXERCONTROLW.szName", offsetof(MIXERCONTROLW, szName)},
        {"MIXERCONTROLW.Bounds", offsetof(MIXERCONTROLW, Bounds)},
        {"MIXERCONTROLW.Metrics", offsetof(MIXERCONTROLW, Metrics)},
        {"MIXERLINECONTROLSW", sizeof(MIXERLINECONTROLSW)},
        {"MIXERLINECONTROLSW.dwControlID", offsetof(MIXERLINECONTROLSW, dwControlID)},
        {"MIXERLINECONTROLSW.cControls", offsetof(MIXERLINECONTROLSW, cControls)},
        {"MIXERLINECONTROLSW.cbmxctrl", offsetof(MIXERLINECONTROLSW, cbmxctrl)},
        {"MIXERLINECONTROLSW.pamxctrl", offsetof(MIXERLINECONTROLSW, pamxctrl)},
        {"MIXERCONTROLDETAILS", sizeof(MIXERCONTROLDETAILS)},
        {"MIXERCONTROLDETAILS.cChannels", offsetof(MIXERCONTROLDETAILS, cChannels)},
        {"MIXERCONTROLDETAILS.cMultipleItems", offsetof(MIXERCONTROLDETAILS, cMultipleItems)},
        {"MIXERCONTROLDETAILS.cbDetails", offsetof(MIXERCONTROLDETAILS, cbDetails)},
        {"MIXERCONTROLDETAILS.paDetails", offsetof(MIXERCONTROLDETAILS, paDetails)},
        {"MIXERCONTROLDETAILS_LISTTEXTW", sizeof(MIXERCONTROLDETAILS_LISTTEXTW)},
        {"MIXERCONTROLDETAILS_LISTTEXTW.dwParam2", offsetof(MIXERCONTROLDETAILS_LISTTEXTW, dwParam2)},
        {"MIXERCONTROLDETAILS_LISTTEXTW.szName", offsetof(MIXERCONTROLDETAILS_LISTTEXTW, szName)},
    };
    std::string name;
    size_t value = 0;
    size_t compared = 0;
    // Extraction stops at the end of the file or at a value that is not a number.
    while (file >> name >> value) {
        // This must come before the lookup below: operator[] would insert an unknown name with
        // value 0 and so also raise ours.size().
        ASSERT_EQ(ours.count(name), 1u) << name;
        // A mismatch does not end the loop, so one run reports every differing member.
        EXPECT_EQ(ours[name], value) << name;
        ++compared;
    }
    // An empty file gives 0 against the table's 29 entries and fails here instead of passing with
    // nothing compared.
    EXPECT_EQ(compared, ours.size());
}

}  // namespace
