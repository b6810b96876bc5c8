// The shipped image configured from a feature database that tools/regdb
// made from the card's feature text (machines/default/hwfeatures.txt): the
// database reader, not the card's hard-wired manager, configures the card,
// and the subdevices are the same as the hard-wired manager's.
#include "machine.h"
#include "ntkern.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace {

const char kDatabaseKey[] =
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\DATABASE\\PRODUCT\\FEATURE]\n"
    "\"PCI&VEN_7A1E&DEV_0B72\"=\"hwfeatures.db\"\n";

std::string g_trace;

TEST(AudioImageDatabase, ConfiguresTheSameSubdevicesAsTheHardwiredManager)
{
    tvsim::Machine machine(std::string(std::getenv("TV_SOURCE_DIR")) + "/machines/default");
    std::string error;
    ASSERT_TRUE(machine.Boot(&error)) << error;
    ASSERT_EQ(TvRegLoadText(kDatabaseKey, sizeof(kDatabaseKey) - 1, &error), STATUS_SUCCESS) << error;
    char pattern[] = "/tmp/tvaudregdbXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string disk = pattern;
    std::filesystem::create_directories(disk + "/WINNT/system32");
    std::filesystem::copy_file(tvtest::BuildPath(HWFEATURES_DB), disk + "/WINNT/system32/hwfeatures.db");
    ASSERT_EQ(TvFileSetDiskRoot(disk.c_str()), STATUS_SUCCESS);
    TvDbgSetSink([](PCSTR text, PVOID) { g_trace += text; }, nullptr);

    ASSERT_TRUE(machine.StartAudioDriver(&error)) << error;
    EXPECT_EQ(g_trace.find("Using habinary"), std::string::npos) << "the database configured the card:\n" << g_trace;
    std::ostringstream account;
    EXPECT_TRUE(machine.DescribeAudio(account));
    const std::string text = account.str();
    EXPECT_NE(text.find("started, feature scale 2 (Typical)"), std::string::npos) << text;
    // Each subdevice is registered by its miniport under the audio category
    // ({6994AD04-93EF-11D0-A3CC-00A0C9223196}, KSCATEGORY_AUDIO).
    for (const std::string name : {"Topology", "Wave", "MIDI"}) {
        const size_t at = text.find("subdevice " + name + ": \\\\?\\PCI#VEN_7A1E&DEV_0B72");
        ASSERT_NE(at, std::string::npos) << text;
        const std::string line = text.substr(at, text.find('\n', at) - at);
        const std::string tail = "#{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\" + name;
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    }
    TvDbgSetSink(nullptr, nullptr);
    machine.Shutdown();
    TvFileSetDiskRoot("");
    std::filesystem::remove_all(disk);
}

}  // namespace
