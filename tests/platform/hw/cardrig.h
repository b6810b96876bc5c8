// The software card on the default machine, driven as the audio device
// drives it: the test plays the audio device's role. It loads the card's
// driver by the class id of its "HardwareID" key through the real OS
// services, creates the hardware manager with a device object of its own
// (the card's I/O base and a bus-master DMA adapter), hands over the memory
// the manager asks for, and runs the card's interrupt through the OS
// services and the port-class interrupt synchronizer on the card's line.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cardmodel.h"
#include "drvlinks.h"
#include "hal.h"
#include "iassystem.h"
#include "iha.h"
#include "machine.h"
#include "ntkern.h"
#include "portcls.h"
#include "stubtvdevice.h"
#include "tvhwsim.h"
#include "tvsync.h"

namespace cardtest {

inline std::string SourceDir() { return std::getenv("TV_SOURCE_DIR"); }
inline std::string BinaryDir() { return std::getenv("TV_BINARY_DIR"); }
// A file of this test process: each process (each shard of a test program)
// writes its sinks and fixtures into a folder of its own, removed at the
// end unless a test failed.
std::string Out(const std::string& name);

// The class id a value of the card's "HardwareID" key names: CLSID_00 its
// driver, HWCLSID its hardware manager.
GUID ReadClassId(const WCHAR* valueName);

// Runs a command; its exit status.
inline int Run(const std::string& command) { return std::system(command.c_str()); }

inline std::string MakeWav(const std::string& name, const std::string& args)
{
    std::string path = Out(name);
    EXPECT_EQ(Run(std::string(CARD_PYTHON3) + " " + SourceDir() + "/tests/data/card/make_wav.py " + path + " " + args),
              0);
    return path;
}

inline int Check(const std::string& args)
{
    return Run(std::string(CARD_PYTHON3) + " " + SourceDir() + "/tests/platform/hw/checkwav.py " + args);
}

// The WAV file's sample data (16-bit) or bytes (8-bit), read plainly.
std::vector<uint8_t> WavData(const std::string& path, unsigned* channels, unsigned* bits);

// A device object of the card as the audio device would be: the I/O base,
// a functional device object whose extension holds a bus-master adapter.
class FakeDevice : public StubTvDevice {
public:
    FakeDevice();
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    FEATURESCALE STDMETHODCALLTYPE GetFeatureScale() override { return FEATURESCALE_TYPICAL; }
    HRESULT STDMETHODCALLTYPE SetDMAResource(ULONG, ULONG, ULONG) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SetMemoryResource(ULONG, ULONG, ULONG, ULONG, ULONG) override { return E_FAIL; }
    void* STDMETHODCALLTYPE GetDeviceHandle() override { return &fdo; }
    HRESULT STDMETHODCALLTYPE GetDeviceKey(WCHAR**) override { return E_FAIL; }
    UCHAR STDMETHODCALLTYPE ReadPortByte(ULONG) override { return 0xFF; }
    USHORT STDMETHODCALLTYPE ReadPortWord(ULONG) override { return 0xFFFF; }
    ULONG STDMETHODCALLTYPE ReadPortDword(ULONG) override { return 0xFFFFFFFF; }
    ULONG STDMETHODCALLTYPE GetBaseIOAddr() override { return base; }

    ULONG base = 0xFFFFFFFF;
    DEVICE_OBJECT pdo{};
    DEVICE_OBJECT fdo{};
    _COMMON_DEVICE_EXTENSION extension{};
};

// One played or revoked chain as the notification routine saw it.
struct Notice {
    IhaWaveOutStream* stream;
    LONG message;
    std::vector<HAWAVEOUTSTREAMBUFFER*> buffers;
    KIRQL irql;
};

// The machine, the OS services and the card's manager with its memory and
// interrupt, for the whole test program.
class Rig {
public:
    // Boots the default machine (once), on the manual clock unless
    // threaded, with a card of this description.
    static Rig* Start(tvcard::CardDescription description, bool threaded = false);
    static void Finish();
    static Rig* Current();

    // Advances the manual clock by whole ticks of the card.
    void Ticks(unsigned count);
    // Runs a sync group for ten ticks, started half a tick before the first
    // (its members still start together on it) and stopped after the last;
    // the sink is written out. The sink frame where they began.
    uint64_t RunSynced(TvSync& group);
    // A wave-out stream at this format (and configuration flags) with the
    // rig's notification routine.
    IhaWaveOutStream* NewStream(ULONG rate, ULONG channels, ULONG bits, ULONG mask = 0, ULONG flags = 0);
    IhaWaveInStream* NewCaptureStream(ULONG rate, ULONG channels, ULONG bits, ULONG mask = 0);
    // Locked pages holding data, cut into descriptors of at most chunk bytes.
    std::vector<HAWAVEOUTSTREAMBUFFER*> Buffers(const std::vector<uint8_t>& data, ULONG chunk, ULONG flags);
    void FreeBuffers();

    tvcard::Card* card = nullptr;
    tvsim::Machine* machine = nullptr;
    IasOSSrv* os = nullptr;
    IasSystem* system = nullptr;
    FakeDevice device;
    IhaAudioHwMgr* mgr = nullptr;
    IInterruptSync* sync = nullptr;
    void* interrupt = nullptr;
    void* dpc = nullptr;
    IhaWaveOutDevice* waveOut = nullptr;
    IhaWaveInDevice* waveIn = nullptr;
    std::vector<Notice> notices;
    // Runs inside the notification routine, after the notice was recorded.
    std::function<void(const Notice&)> onNotice;
    std::vector<void*> pageRuns;
    std::vector<HAWAVEOUTSTREAMBUFFER*> descriptors;
    ULONG isrCalls = 0;
};

}  // namespace cardtest
