// The default machine with the audio driver's code linked into the test
// program and started as the image's entry starts it: the plug-and-play
// emulation's entry runs the adapter's entry, scans the PCI bus and starts
// the card. For a suite's SetUpTestSuite and TearDownTestSuite; programs
// that use it link audadapterentry and tvmachine.
#pragma once

#include "machine.h"
#include "pcdriver.h"
#include "pnpentry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tvtest {

class AudioMachine {
public:
    // Boots the machine and starts the driver; with manualClock, time moves
    // only when the test pumps it, else it runs on the discrete-event clock
    // (it moves when the machine waits). Failures are fatal test failures.
    void Start(bool manualClock)
    {
        machine_ = new tvsim::Machine(std::string(std::getenv("TV_SOURCE_DIR")) + "/machines/default",
                                      manualClock ? tvsim::Clock::RealTime : tvsim::Clock::DiscreteEvent);
        std::string error;
        ASSERT_TRUE(machine_->Boot(&error)) << error;
        if (manualClock) TvKeSetManualClock(TRUE);
        ASSERT_EQ(TvIoCreateDriver(u"\\Driver\\TVAUDNT", DriverEntry_,
                                   u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVAUDNT", &driver_),
                  STATUS_SUCCESS);
    }
    void Shutdown()
    {
        if (machine_ == nullptr) return;
        machine_->Shutdown();
        delete machine_;
        machine_ = nullptr;
    }

    tvsim::Machine* Machine() const { return machine_; }
    PDRIVER_OBJECT Driver() const { return driver_; }
    // The functional device of the card's audio function.
    PDEVICE_OBJECT Fdo() const
    {
        for (PDEVICE_OBJECT d = driver_ != nullptr ? driver_->DeviceObject : nullptr; d != nullptr; d = d->NextDevice)
            if (PcDeviceExtension(d)->SubdeviceTable != nullptr) return d;
        return nullptr;
    }

private:
    tvsim::Machine* machine_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
};

}  // namespace tvtest
