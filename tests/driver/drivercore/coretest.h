// The driver core on the real OS services (root object, NT layer, facets)
// over the stand-in kernel's registry, with the card's functions as
// emulated PDOs and the device objects as test doubles (fakedevice.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "drivercore.h"
#include "emulatedcard.h"
#include "fakedevice.h"

namespace dctest {

// The card's PCI ids: audio functions A and B, game-port functions C and D.
const USHORT kVendor = 0x7A1E;
const USHORT kAudioA = 0x0B71, kAudioB = 0x0B72, kGameC = 0x0B73, kGameD = 0x0B74;

// One PCI function of a card at bus/slot/function with its properties written.
struct Function {
    Function(USHORT deviceId, UCHAR bus, UCHAR slot, UCHAR function);
    Function(const Function&) = delete;
    Function& operator=(const Function&) = delete;
    void* Handle() { return &card->fdo; }
    std::unique_ptr<tvtest::EmulatedCard> card;
};

// Starts the OS services on a fresh registry (once per process); Stop ends them.
IasOSSrv* StartOsServices();
void StopOsServices();

// Set: the driver allocation right after the next device object is set up
// (its high-DPC mode, the last step before its adapter) fails.
extern bool gFailAfterDevice;

// Outstanding driver-object pool blocks ('PcNw').
ULONG DriverBlocks();

// A table of the five class servers' ids, in registration order.
extern const GUID* const kServerIds[5];

}  // namespace dctest
