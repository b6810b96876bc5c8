// A machine description whose PCI list lacks the card: the message names
// the file to mend (devices.pci) and the card's ids, not card.cfg.
#include "machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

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
        const fs::path dir = fs::absolute(std::string("machine-") + (c.keepList ? "no-card" : "no-pci"));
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

}  // namespace
