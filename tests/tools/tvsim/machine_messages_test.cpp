// What a machine says when it cannot boot: a description whose PCI list
// lacks the card names the file to mend (devices.pci) and the card's ids,
// not card.cfg; a copy of its disk that cannot be written whole names the
// system's reason.
#include "machine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A fresh folder of this process's (mkdtemp), removed at its end.
fs::path Folder()
{
    static const struct Made {
        Made()
        {
            std::string pattern = (fs::temp_directory_path() / "machine-messages-XXXXXX").string();
            if (mkdtemp(pattern.data()) != nullptr) path = pattern;
        }
        ~Made()
        {
            std::error_code ec;
            if (!path.empty()) fs::remove_all(path, ec);
        }
        std::string path;
    } made;
    EXPECT_FALSE(made.path.empty());
    return made.path;
}

TEST(MachineMessages, APciListWithoutTheCardNamesDevicesPci)
{
    struct Case {
        const char* name;
        bool keepList;  // devices.pci kept, with the card's functions taken out
        const char* begins;
    };
    const Case cases[] = {
        {"no devices.pci", false, "no devices.pci: VEN_7A1E&DEV_0B72 must be on the PCI bus"},
        {"devices.pci without the card", true, "devices.pci: no PCI function with the card's ids VEN_7A1E&DEV_0B72"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = Folder() / (std::string("machine-") + (c.keepList ? "no-card" : "no-pci"));
        fs::remove_all(dir);
        fs::copy(std::string(std::getenv("TV_SOURCE_DIR")) + "/machines/default", dir, fs::copy_options::recursive);
        fs::remove(dir / "devices.pci");
        // A bus with another function only.
        if (c.keepList) std::ofstream(dir / "devices.pci") << "[0:11.0]\nvendor = 0x1234\ndevice = 0x5678\n";
        tvsim::Machine machine(dir.string());
        std::string error;
        EXPECT_FALSE(machine.Boot(&error));
        EXPECT_EQ(0u, error.rfind(c.begins, 0)) << error;
        machine.Shutdown();
    }
}

// A machine boots on a copy of its description's disk. A file smaller than
// the copy's buffer is written only as it is closed: past a file-size
// limit (EFBIG, SIGXFSZ ignored) that close fails, and the boot with it.
TEST(MachineMessages, ADiskCopyThatCannotBeClosedWholeNamesTheReason)
{
    const fs::path dir = Folder() / "machine-small-disk";
    fs::create_directories(dir / "disk");
    std::ofstream(dir / "disk" / "notes.txt") << std::string(1000, 'x');
    const fs::path output = Folder() / "output";
    fs::create_directories(output);
    ASSERT_EQ(::setenv("TVSIM_OUTPUT", output.c_str(), 1), 0);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const struct rlimit small = {100, old.rlim_max};
    void (*was)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    bool booted;
    {
        tvsim::Machine machine(dir.string());
        booted = machine.Boot(&error);
        setrlimit(RLIMIT_FSIZE, &old);
        machine.Shutdown();
    }
    signal(SIGXFSZ, was);
    ::unsetenv("TVSIM_OUTPUT");
    EXPECT_FALSE(booted);
    EXPECT_EQ(error.rfind("cannot copy the machine's disk to " + output.string() + "/tvsim-disk-", 0), 0u) << error;
    const std::string reason = ": File too large";
    EXPECT_TRUE(error.size() > reason.size() && error.compare(error.size() - reason.size(), reason.size(), reason) == 0)
        << error;
}

}  // namespace
