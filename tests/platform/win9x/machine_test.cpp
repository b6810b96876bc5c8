// Booting a Windows 9x machine description: the driver that devnodes name
// through MMDEVLDR is loaded once, however many devnodes name it, and told
// of each of them; the shutdown sends the system's exit messages, then gives
// that one load back.
#include "vmmmachine.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "buildpaths.h"
#include "vmmmem.h"
#include "vxdclass.h"
#include "vxdldr.h"

namespace {

constexpr DWORD kDevice = 0x7A51;  // the test VxD

// The control messages the test VxD has logged so far.
std::vector<DWORD> Messages()
{
    std::vector<DWORD> out;
    for (DWORD i = 0;; ++i) {
        VXD_REGS r{};
        r.ECX = i;
        if (!Tv9xVxDCall(kDevice, 2, &r) || r.Carry) return out;
        out.push_back(r.EAX);
    }
}

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

void Write(const std::string& file, const std::string& text) { std::ofstream(file) << text; }

TEST(Win9xMachine, ADevnodeDriverIsLoadedOnceAndToldOfEachDevnode)
{
    struct Row {
        const char* what;
        const char* listed;  // vxds.txt
        std::vector<std::string> devnodes;
        size_t told;
    };
    const Row rows[] = {
        {"two devnodes name it", "", {"VIRTUAL\\TV_ONE", "VIRTUAL\\TV_TWO"}, 2},
        {"listed and named by a devnode", "TVTEST.VXD\n", {"VIRTUAL\\TV_ONE"}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        char pattern[] = "/tmp/tvmachineXXXXXX";
        const std::string dir = mkdtemp(pattern);
        std::string reg = "REGEDIT4\n", devnodes;
        for (const std::string& id : row.devnodes) {
            reg += "[HKEY_LOCAL_MACHINE\\Enum\\" + id + "]\n\"Driver\"=\"MEDIA\\\\0001\"\n";
            devnodes += id + " io=300:8\n";
        }
        reg +=
            "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\MEDIA\\0001]\n"
            "\"DevLoader\"=\"mmdevldr.vxd\"\n\"Driver\"=\"tvtest.vxd\"\n";
        Write(dir + "/system.reg", reg);
        Write(dir + "/devnodes.txt", devnodes);
        Write(dir + "/vxds.txt", row.listed);

        std::ostringstream account;
        std::string error;
        ASSERT_TRUE(tv9x::BootMachine(dir, tvsim::kImagesDir, account, &error)) << error << "\n" << account.str();
        // The log outlives unloads: this boot's part starts at its device init.
        const std::vector<DWORD> messages = Messages();
        size_t told = 0;
        for (auto m = messages.rbegin(); m != messages.rend() && *m != Sys_Dynamic_Device_Init; ++m)
            told += *m == PNP_NEW_DEVNODE;
        EXPECT_EQ(told, row.told) << account.str();

        std::ostringstream down;
        tv9x::ShutdownMachine(down);
        EXPECT_EQ(Occurrences(down.str(), "VxD TVTEST: unloaded"), 1u) << down.str();
        EXPECT_EQ(Tv9xFindDevice("TVTEST"), nullptr) << "no load is left";
        std::filesystem::remove_all(dir);
    }
}

// Each number of a devnodes.txt line is checked whole and against its
// field: a base, length, IRQ or channel that is not one is refused with
// the word that holds it, never read in part, as 0 or cut to its field.
TEST(Win9xMachine, DevnodeResourcesAreWholeNumbersThatFitTheirFields)
{
    struct Row {
        const char* words;
        const char* refused;  // the word named, or nullptr: it boots
    };
    const Row rows[] = {
        {"io=300:8 irq=5 dma=1", nullptr},
        {"io=220 io=388:4 irq=10 dma=0", nullptr},
        {"io=3G0:8", "io=3G0:8"},
        {"io=300:8x", "io=300:8x"},
        {"io=300:", "io=300:"},
        {"io=:8", "io=:8"},
        {"io=10000:8", "io=10000:8"},
        {"irq=", "irq="},
        {"irq=5a", "irq=5a"},
        {"irq=256", "irq=256"},
        {"dma=-1", "dma=-1"},
        {"dma= 1", "dma="},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.words);
        char pattern[] = "/tmp/tvmachineXXXXXX";
        const std::string dir = mkdtemp(pattern);
        Write(dir + "/devnodes.txt", std::string("VIRTUAL\\TV_ONE ") + row.words + "\n");
        std::ostringstream account;
        std::string error;
        const bool booted = tv9x::BootMachine(dir, tvsim::kImagesDir, account, &error);
        if (row.refused == nullptr) {
            EXPECT_TRUE(booted) << error;
        } else {
            EXPECT_FALSE(booted);
            EXPECT_EQ(error, dir + "/devnodes.txt: a number in " + row.refused);
        }
        std::ostringstream down;
        tv9x::ShutdownMachine(down);
        std::filesystem::remove_all(dir);
    }
}

// The shutdown tells the loaded VxDs that the system exits, System_Exit2
// then System_Exit, before it unloads them. A second load by the test keeps
// the test VxD (and its log) past the machine's unload.
TEST(Win9xMachine, TheShutdownSendsTheExitMessagesBeforeTheUnloads)
{
    char pattern[] = "/tmp/tvmachineXXXXXX";
    const std::string dir = mkdtemp(pattern);
    Write(dir + "/vxds.txt", "TVTEST.VXD\n");
    std::ostringstream account;
    std::string error;
    ASSERT_TRUE(tv9x::BootMachine(dir, tvsim::kImagesDir, account, &error)) << error << "\n" << account.str();
    ASSERT_EQ(VXDLDR_LoadDevice("TVTEST.VXD", 1, nullptr), 0u);
    std::ostringstream down;
    tv9x::ShutdownMachine(down);
    std::vector<DWORD> since;  // this boot's messages, from its device init
    const std::vector<DWORD> messages = Messages();
    for (auto m = messages.rbegin(); m != messages.rend() && *m != Sys_Dynamic_Device_Init; ++m)
        since.insert(since.begin(), *m);
    EXPECT_EQ(since, (std::vector<DWORD>{System_Exit2, System_Exit})) << down.str();
    EXPECT_EQ(VXDLDR_UnloadDevice(kDevice, nullptr), 0u);
    EXPECT_EQ(Tv9xFindDevice("TVTEST"), nullptr);
    std::filesystem::remove_all(dir);
}

// A boot and shutdown of the Windows 9x machine with the client VxDs (bank
// manager, plug-in host, AC-3 decoder) over the OS services gives back every
// VMM heap block and page run the VxDs took.
TEST(Win9xMachine, ABootAndShutdownGiveBackEveryHeapBlockAndPageRun)
{
    char pattern[] = "/tmp/tvmachineXXXXXX";
    const std::string dir = mkdtemp(pattern);
    std::filesystem::copy(std::string(tvsim::kMachinesDir) + "/win9x", dir, std::filesystem::copy_options::recursive);
    const DWORD blocks = Tv9xHeapBlocks(), runs = Tv9xPageRuns();
    std::ostringstream account;
    std::string error;
    ASSERT_TRUE(tv9x::BootMachine(dir, tvsim::kImagesDir, account, &error)) << error << "\n" << account.str();
    for (const char* device : {"TVOSSRV", "TVWTMAN", "ORVOFXH", "TVAC3"})
        EXPECT_NE(Tv9xFindDevice(device), nullptr) << device << "\n" << account.str();
    std::ostringstream down;
    tv9x::ShutdownMachine(down);
    EXPECT_EQ(Tv9xHeapBlocks(), blocks) << down.str();
    EXPECT_EQ(Tv9xPageRuns(), runs) << down.str();
    std::filesystem::remove_all(dir);
}

}  // namespace
