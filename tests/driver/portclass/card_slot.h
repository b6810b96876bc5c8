// The software card's device model for the ports' end-to-end tests: one PCI
// function at slot 13 of bus 0, declared to the HAL once per program, and a
// card created on it with a test's description.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cardmodel.h"
#include "hal.h"

namespace pctest {

// A file of the test's build folder.
inline std::string CardOut(const std::string& name)
{
    return std::string(std::getenv("TV_BINARY_DIR")) + "/tests/driver/portclass/" + name;
}

inline void NewCard(const tvcard::CardDescription& d, tvcard::Card** card)
{
    static const char kFunction[] =
        "[0:13.0]\nvendor = 0x7A1E\ndevice = 0x0B72\ninterrupt_line = 11\n"
        "interrupt_pin = 1\nbar0 = io 0xD400 0x40\n";
    static bool declared = false;
    std::string error;
    if (!declared) {
        ASSERT_EQ(TvHalPciLoadText(kFunction, sizeof(kFunction) - 1, &error), STATUS_SUCCESS) << error;
    }
    declared = true;
    PCI_SLOT_NUMBER slot;
    slot.u.AsULONG = 0;
    slot.u.bits.DeviceNumber = 13;
    NTSTATUS status = STATUS_SUCCESS;
    *card = tvcard::Card::Create(d, 0, slot.u.AsULONG, &status);
    ASSERT_NE(*card, nullptr) << std::hex << status;
}

}  // namespace pctest
