// The VxD TvTH16 on the VMM stand-in with the real OS services and the 9x
// audio driver's device: starts and stops of emulation devnodes (HARBOR,
// TVSYN.INI, refused devnodes that leave nothing behind), the platform
// layer's registries, DOS sessions owning the card, the virtual 8237.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "buildpaths.h"
#include "dosmgr.h"
#include "dospeers.h"
#include "hostmem.h"
#include "shell.h"
#include "th16vxd.h"
#include "vmmfile.h"
#include "vmmport.h"
#include "vmmreg.h"
#include "vmmtime.h"
#include "vxdclass.h"

namespace {

const VXD_DDB kDdb = {WORD(kTH16DeviceId), 4, 0, {'T', 'v', 'T', 'H', '1', '6', ' ', ' '}, 0x80000000UL, TH16_Control,
                      kTH16Services,       1};

const char kCardId[] = "PCI\\VEN_7A1E&DEV_0B72&SUBSYS_00217A1E&REV_01\\BUS_00&DEV_0A&FUNC_00";

class VxdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Tv9xResetVM();
        Tv9xResetRegistry();
        Tv9xResetDevNodes();
        Tv9xSetManualClock(TRUE);
        Tv9xSetEnvironmentString("windir", "C:\\WINDOWS");
        Tv9xSetEnvironmentString("HARBOR", nullptr);
        HKEY key = 0;
        RegCreateKey(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Tavrel Tech", &key);
        RegCloseKey(key);
        char pattern[] = "/tmp/tvth16XXXXXX";
        dir = mkdtemp(pattern);
        std::filesystem::create_directories(dir + "/WINDOWS/SYSTEM");
        ASSERT_TRUE(Tv9xSetDiskRoot(dir.c_str()));
        Tv9xSetSystemInitState(SYSSTATE_INIT_COMPLETE);
        Tv9xSetAppyTime(TRUE);
        std::string error;
        Tv9xSetVxdDirectory(tvsim::kImagesDir);
        ASSERT_TRUE(tvdos::InstallOsServicesDevice(&error)) << error;
        ASSERT_TRUE(tvdos::LegacyAudio::Publish(dir, &error)) << error;
        // The VxD as the loader has it, so that it hears of VMs that go.
        ASSERT_EQ(Tv9xRegisterDevice("tvth16.vxd", &kDdb, nullptr), 0u);
        card = Tv9xCreateDevNode(kCardId, 0);
        CMCONFIG c{};
        c.wNumIOPorts = 1;
        c.wIOPort_Base[0] = 0xE000;
        c.wIOPort_Length[0] = 0x40;
        c.wNumIRQs = 1;
        c.bIRQRegisters[0] = 11;
        Tv9xSetDevNodeConfig(card, &c);
    }
    void TearDown() override
    {
        if (!closed) Close();
        tvdos::UninstallOsServicesDevice();
        Tv9xSetDiskRoot(nullptr);
        Tv9xSetManualClock(FALSE);
        std::filesystem::remove_all(dir);
    }

    // The sessions end and the VxD unloads, then the legacy-audio device is
    // taken back: what it recorded.
    tvdos::Recordings Close()
    {
        closed = true;
        sessions.clear();
        EXPECT_EQ(VXDLDR_UnloadDevice(kTH16DeviceId, "tvth16.vxd"), 0u);
        EXPECT_EQ(LegacyDeviceUsers(), 0u);
        EXPECT_EQ(Tv9xVirtualizedDmaChannels(), 0u);
        EXPECT_EQ(Tv9xVirtualizedIrqs(), 0u);
        EXPECT_EQ(Tv9xLocalHeapBlocks(), 0u);
        tvdos::Recordings recorded;
        tvdos::LegacyAudio::Unpublish(&recorded);
        return recorded;
    }

    // An emulation devnode below the card with "io=BASE:LENGTH" ranges, IRQs
    // and DMA channels, handed to the VxD as the configuration manager would.
    DEVNODE Devnode(const char* id, std::vector<std::pair<WORD, WORD>> io, std::vector<BYTE> irqs,
                    std::vector<BYTE> dmas, DEVNODE parent = 0)
    {
        const DEVNODE dn = Tv9xCreateDevNode(id, parent ? parent : card);
        CMCONFIG c{};
        for (auto [base, length] : io) {
            c.wIOPort_Base[c.wNumIOPorts] = base;
            c.wIOPort_Length[c.wNumIOPorts++] = length;
        }
        for (BYTE i : irqs) c.bIRQRegisters[c.wNumIRQs++] = i;
        for (BYTE d : dmas) c.bDMALst[c.wNumDMAs++] = d;
        Tv9xSetDevNodeConfig(dn, &c);
        VXD_REGS regs{};
        regs.EBX = dn;
        TH16_Control(PNP_NEW_DEVNODE, &regs);
        return dn;
    }
    DEVNODE Standard(std::vector<BYTE> irqs = {5}, std::vector<BYTE> dmas = {1, 5})
    {
        return Devnode("VIRTUAL\\ORVOQ7X_TH16EMULATION", {{0x220, 16}, {0x388, 4}, {0x330, 2}}, irqs, dmas);
    }
    std::map<std::string, std::string> Ini()
    {
        std::map<std::string, std::string> keys;
        std::ifstream in(dir + "/WINDOWS/TVSYN.INI");
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const size_t eq = line.find('=');
            if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return keys;
    }
    std::string Harbor()
    {
        const char* h = MMDEVLDR_GetEnvironmentString("HARBOR");
        return h ? h : "";
    }
    tvdos::DosSession& Session()
    {
        sessions.push_back(std::make_unique<tvdos::DosSession>());
        return *sessions.back();
    }
    static DWORD In(VMHANDLE vm, DWORD port) { return Tv9xVMPortIo(vm, port, BYTE_INPUT, 0); }
    static void Out(VMHANDLE vm, DWORD port, DWORD v) { Tv9xVMPortIo(vm, port, BYTE_OUTPUT, v); }
    // DSP reset: 0xAA answers when the VM owns the card.
    static DWORD Reset(VMHANDLE vm)
    {
        Out(vm, 0x226, 1);
        Out(vm, 0x226, 0);
        return In(vm, 0x22A);
    }

    std::string dir;
    bool closed = false;
    DEVNODE card = 0;
    std::vector<std::unique_ptr<tvdos::DosSession>> sessions;
};

TEST_F(VxdTest, StartsPublishTheResourcesOrLeaveNothing)
{
    struct Row {
        const char* what;
        const char* id;
        std::vector<std::pair<WORD, WORD>> io;
        std::vector<BYTE> irqs, dmas;
        CONFIGRET result;
        const char* harbor;
        const char* dmaHigh;
    };
    // clang-format off
    const Row rows[] = {
        {"standard", "VIRTUAL\\ORVOQ7X_TH16EMULATION", {{0x220, 16}, {0x330, 2}, {0x388, 4}}, {5}, {1, 5}, 0, "A220 I5 D1 H5 P330 T6", "5"},
        {"IRQ 9 shows as 2", "VIRTUAL\\ORVOQ7X_TH16EMULATION", {{0x220, 16}, {0x330, 2}}, {9}, {1, 5}, 0, "A220 I2 D1 H5 P330 T6", "5"},
        {"one DMA channel", "VIRTUAL\\ORVOQ7X_TH16EMULATION", {{0x240, 16}, {0x300, 2}}, {7}, {1}, 0, "A240 I7 D1 H1 P300 T6", "1"},
        {"no MPU range", "VIRTUAL\\ORVOQ7X_TH16EMULATION", {{0x220, 16}}, {5}, {1, 5}, 0, "A220 I5 D1 H5 T6", "5"},
        {"joystick", "VIRTUAL\\ORVOQ7X_JOYSTICKEMULATION", {{0x200, 8}}, {}, {}, 36, "", nullptr},
        {"card range too short", "VIRTUAL\\ORVOQ7X_TH16EMULATION", {{0x220, 8}, {0x330, 2}}, {5}, {1}, 36, "", nullptr},
        {"range past the last port", "VIRTUAL\\ORVOQ7X_TH16EMULATION", {{0xF220, 0x1000}}, {5}, {1}, 36, "", nullptr},
        {"no DMA channel", "VIRTUAL\\ORVOQ7X_TH16EMULATION", {{0x220, 16}}, {5}, {}, 36, "", nullptr},
        {"the cascade channel", "VIRTUAL\\ORVOQ7X_TH16EMULATION", {{0x220, 16}}, {5}, {1, 4}, 36, "", nullptr},
        {"ports already taken", "VIRTUAL\\ORVOQ7X_TH16EMULATION", {{0x2F0, 16}}, {5}, {1}, 36, "", nullptr},
    };
    // clang-format on
    auto taken = [](VMHANDLE, DWORD, DWORD, DWORD* data, PVOID) { *data = 0x42; };
    ASSERT_TRUE(Install_IO_Handler(0x2F8, taken, nullptr));  // a serial port's
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Tv9xSetEnvironmentString("HARBOR", nullptr);
        std::filesystem::remove(dir + "/WINDOWS/TVSYN.INI");
        const std::string id = std::string(r.id) + "\\" + std::to_string(&r - rows);  // instance part
        const DEVNODE dn = Devnode(id.c_str(), r.io, r.irqs, r.dmas);
        EXPECT_EQ(Tv9xSendConfigEventEx(dn, CONFIG_START, 0), r.result);
        EXPECT_EQ(Harbor(), r.harbor);
        auto ini = Ini();
        if (r.dmaHigh) {
            EXPECT_EQ(ini["THDMAHI"], r.dmaHigh);
            EXPECT_EQ(ini["THEnable"], "true");
            EXPECT_EQ(ini["PCIPort"], "e000");
            EXPECT_EQ(ini["PCIIRQ"], "11");
            EXPECT_EQ(LegacyDeviceUsers(), 1u);
            // A stop writes THEnable=false while the instance still holds the
            // OS services, then removes it.
            EXPECT_EQ(Tv9xSendConfigEventEx(dn, CONFIG_STOP, 0), 0u);
            EXPECT_EQ(Ini()["THEnable"], "false");
        } else {
            EXPECT_TRUE(ini.empty()) << "no settings are written";
        }
        EXPECT_EQ(LegacyDeviceUsers(), 0u);
        EXPECT_EQ(Tv9xVirtualizedDmaChannels(), 0u);
        EXPECT_EQ(Tv9xVirtualizedIrqs(), 0u);
        EXPECT_EQ(Tv9xPortIn(0x22E, 1), 0xFFu) << "no trap stays";
    }
    EXPECT_EQ(Tv9xPortIn(0x2F8, 1), 0x42u) << "the other driver's port is untouched";
    Remove_IO_Handler(0x2F8);
}

TEST_F(VxdTest, SettingsWaitForApplicationTime)
{
    Tv9xSetAppyTime(FALSE);
    const DEVNODE dn = Standard();
    ASSERT_EQ(Tv9xSendConfigEventEx(dn, CONFIG_START, 0), 0u);
    // A second start before application time must not change what the first writes.
    const DEVNODE joystick = Devnode("VIRTUAL\\ORVOQ7X_JOYSTICKEMULATION", {{0x200, 8}}, {}, {});
    EXPECT_EQ(Tv9xSendConfigEventEx(joystick, CONFIG_START, 0), 36u);
    EXPECT_TRUE(Ini().empty());
    Tv9xSetAppyTime(TRUE);
    auto ini = Ini();
    EXPECT_EQ(ini["THPort"], "220");
    EXPECT_EQ(ini["OPLPort"], "388");
    EXPECT_EQ(ini["MPUPort"], "330");
    EXPECT_EQ(Tv9xSendConfigEventEx(dn, CONFIG_START, 2), 1u) << "other start subfunctions";
    EXPECT_EQ(Tv9xSendConfigEventEx(dn, CONFIG_TEST, 0), 0u);
    EXPECT_EQ(Tv9xSendConfigEventEx(dn, CONFIG_TEST, 5), 1u);
}

// A start short of memory, each allocation it makes refused in turn (the
// host's count), answers CR_OUT_OF_MEMORY and holds nothing: no instance,
// connection, trap, DMA channel, IRQ, heap block or page run, no HARBOR and
// no settings written at application time. The joystick's start, which
// gets no emulation, takes no memory and answers 36 however short it is.
TEST_F(VxdTest, AStartShortOfMemoryFailsWholeAndHoldsNothing)
{
    auto start = [&](unsigned long long n) {
        Tv9xSetEnvironmentString("HARBOR", nullptr);
        std::filesystem::remove(dir + "/WINDOWS/TVSYN.INI");
        Tv9xSetAppyTime(FALSE);
        const std::string id = "VIRTUAL\\ORVOQ7X_TH16EMULATION\\" + std::to_string(n);
        const DEVNODE dn = Devnode(id.c_str(), {{0x220, 16}, {0x388, 4}, {0x330, 2}}, {5}, {1, 5});
        EXPECT_TRUE(TvHostMemorySimulate(n ? std::to_string(n).c_str() : "count"));
        const CONFIGRET r = Tv9xSendConfigEventEx(dn, CONFIG_START, 0);
        Tv9xSetAppyTime(TRUE);  // the settings are written now
        return std::make_pair(dn, r);
    };
    const auto [dn, started] = start(0);
    const unsigned long long counted = TvHostMemoryCounted();
    TvHostMemorySimulate(nullptr);
    ASSERT_EQ(started, 0u);
    ASSERT_GT(counted, 0u);
    EXPECT_EQ(Ini()["THPort"], "220");
    ASSERT_EQ(Tv9xSendConfigEventEx(dn, CONFIG_STOP, 0), 0u);
    const DWORD blocks = Tv9xHeapBlocks(), runs = Tv9xPageRuns();
    for (unsigned long long n = 1; n <= counted; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(counted) + " refused");
        EXPECT_EQ(start(n).second, CONFIGRET(CR_OUT_OF_MEMORY));
        TvHostMemorySimulate(nullptr);
        EXPECT_EQ(Harbor(), "");
        EXPECT_TRUE(Ini().empty());
        EXPECT_EQ(LegacyDeviceUsers(), 0u);
        EXPECT_EQ(Tv9xVirtualizedDmaChannels(), 0u);
        EXPECT_EQ(Tv9xVirtualizedIrqs(), 0u);
        EXPECT_EQ(Tv9xPortIn(0x22E, 1), 0xFFu) << "no trap stays";
        EXPECT_EQ(Tv9xHeapBlocks(), blocks);
        EXPECT_EQ(Tv9xPageRuns(), runs);
    }
    const DEVNODE joystick = Devnode("VIRTUAL\\ORVOQ7X_JOYSTICKEMULATION", {{0x200, 8}}, {}, {});
    ASSERT_TRUE(TvHostMemorySimulate("1+"));
    EXPECT_EQ(Tv9xSendConfigEventEx(joystick, CONFIG_START, 0), 36u);
    TvHostMemorySimulate(nullptr);
}

TEST_F(VxdTest, BorrowedParallelPortIrqPassesRealInterruptsOn)
{
    // The emulation devnode has no IRQ; its parent has one; a parallel port uses 7.
    const DEVNODE lpt = Tv9xCreateDevNode("BIOS\\*PNP0400\\0D", 0);
    CMCONFIG c{};
    c.wNumIOPorts = 1;
    c.wIOPort_Base[0] = 0x378;
    c.wIOPort_Length[0] = 8;
    c.wNumIRQs = 1;
    c.bIRQRegisters[0] = 7;
    Tv9xSetDevNodeConfig(lpt, &c);
    const DEVNODE dn = Devnode("VIRTUAL\\ORVOQ7X_TH16EMULATION", {{0x220, 16}, {0x330, 2}}, {}, {1});
    ASSERT_EQ(Tv9xSendConfigEventEx(dn, CONFIG_START, 0), 0u);
    EXPECT_EQ(Harbor(), "A220 I7 D1 H1 P330 T6");
    // The port's own driver shares the line and gets its interrupts.
    static int claimed = 0;
    VPICD_IRQ_DESCRIPTOR d{};
    d.VID_IRQ_Number = 7;
    d.VID_Options = VPICD_OPT_CAN_SHARE;
    d.VID_Hw_Int_Proc = [](IRQHANDLE h, VMHANDLE, PVOID) {
        ++claimed;
        VPICD_Phys_EOI(h);
        return TRUE;
    };
    const IRQHANDLE port = VPICD_Virtualize_IRQ(&d);
    ASSERT_NE(port, 0u);
    VPICD_Physically_Unmask(port);
    for (DWORD i = 0; i < 16; ++i) VPICD_Physically_Unmask(i);
    EXPECT_TRUE(Tv9xAssertIrq(7));
    EXPECT_EQ(claimed, 1);
    VPICD_Force_Default_Behavior(port);
}

TEST_F(VxdTest, TheFirstSessionToTouchThePortsOwnsTheCard)
{
    const DEVNODE dn = Standard();
    ASSERT_EQ(Tv9xSendConfigEventEx(dn, CONFIG_START, 0), 0u);
    tvdos::DosSession& first = Session();
    tvdos::DosSession& second = Session();
    first.BeginProgram();
    second.BeginProgram();
    EXPECT_EQ(Reset(first.Vm()), 0xAAu);
    EXPECT_EQ(Reset(second.Vm()), 0xFFu) << "the second session reads 0xFF";
    EXPECT_EQ(In(second.Vm(), 0x330), 0xFFu);
    first.EndProgram();
    EXPECT_EQ(Reset(second.Vm()), 0xAAu) << "the first program's end freed the card";
    EXPECT_EQ(Reset(first.Vm()), 0xFFu);
    // Closing the owner's session while its program runs frees the card.
    sessions.pop_back();
    first.BeginProgram();
    EXPECT_EQ(Reset(first.Vm()), 0xAAu);
    // Only the shell left: the program's end releases, not the shell's count.
    EXPECT_EQ(ApplicationCount(first.Vm()), 2u);
}

// The programs are counted once for the VxD, not per instance: a second
// emulation devnode started while a program runs leaves the counts, so the
// end of a program that the running one started (the count back to 2) does
// not give the card away; the running program's end does.
TEST_F(VxdTest, ProgramCountsOutliveAnotherInstancesStart)
{
    ASSERT_EQ(Tv9xSendConfigEventEx(Standard(), CONFIG_START, 0), 0u);
    tvdos::DosSession& owner = Session();
    tvdos::DosSession& other = Session();
    owner.BeginProgram();
    EXPECT_EQ(Reset(owner.Vm()), 0xAAu);
    const DEVNODE second = Devnode("VIRTUAL\\ORVOQ7X_TH16EMULATION\\B", {{0x240, 16}}, {7}, {3});
    ASSERT_EQ(Tv9xSendConfigEventEx(second, CONFIG_START, 0), 0u);
    EXPECT_EQ(ApplicationCount(owner.Vm()), 2u);
    DOSMGR_Begin_V86_App(owner.Vm(), 0x2000);
    DOSMGR_End_V86_App(owner.Vm());
    EXPECT_EQ(Reset(other.Vm()), 0xFFu) << "the program that took the card still runs";
    owner.EndProgram();
    EXPECT_EQ(Reset(other.Vm()), 0xAAu);
}

// The application table holds 50 VMs. A VM it could not count gives the
// card back at the end of its program, as a counted one does when its count
// falls to the shell's: kept, the card would stay with that VM, out of every
// other session's reach, until the VM closed.
TEST_F(VxdTest, AVmTheFullTableDoesNotCountReleasesTheCardAtItsProgramsEnd)
{
    ASSERT_EQ(Tv9xSendConfigEventEx(Standard(), CONFIG_START, 0), 0u);
    for (int i = 0; i < 50; ++i) Session();  // each shell takes an entry
    tvdos::DosSession& counted = *sessions.front();
    tvdos::DosSession& late = Session();
    late.BeginProgram();
    EXPECT_EQ(ApplicationCount(late.Vm()), 0u) << "the table is full";
    EXPECT_EQ(Reset(late.Vm()), 0xAAu);
    EXPECT_EQ(Reset(counted.Vm()), 0xFFu);
    late.EndProgram();
    EXPECT_EQ(Reset(counted.Vm()), 0xAAu) << "the uncounted program's end freed the card";
}

TEST_F(VxdTest, GuestDmaBuffersOutsideTheSessionPlayNothing)
{
    const DEVNODE dn = Standard();
    ASSERT_EQ(Tv9xSendConfigEventEx(dn, CONFIG_START, 0), 0u);
    tvdos::DosSession& s = Session();
    const ULONG opened = tvdos::LegacyAudio::StreamsOpened();
    std::string error;
    // Page 0x10, address 0xFF00, 4,096 bytes: past the end of the session's memory.
    const std::string reset = "harbor\nout A+6 1\nout A+6 0\nin A+0xA 0xAA\n";
    ASSERT_TRUE(s.RunScript(reset + "dma D 0x10FF00 4096 0x48\nout A+0xC 0x14\nout A+0xC 0xFF\nout A+0xC 0x0F\n"
                                    "delay 500\n",
                            &error))
        << error;
    EXPECT_EQ(tvdos::LegacyAudio::StreamsOpened(), opened);
    EXPECT_FALSE(Tv9xVirtualIntRequested(s.Vm(), 5));
    // A good buffer then plays, and the count reads back terminal count.
    ASSERT_TRUE(s.RunScript(reset + "fill 0x20000 512 0x80\ndma D 0x20000 512 0x48\nout A+0xC 0x40\nout A+0xC 0xD3\n"
                                    "out A+0xC 0x14\nout A+0xC 0xFF\nout A+0xC 0x01\nwaitirq\nin A+0xE\n"
                                    "out 0x0C 0\nin 0x03 0xFF\nin 0x03 0xFF\n",
                            &error))
        << error;
    EXPECT_EQ(tvdos::LegacyAudio::StreamsOpened(), opened + 1);
}

// IRQ 2 in the resources is the cascaded line, which interrupts as IRQ 9:
// HARBOR reads I2 either way, and a DOS program waits on 9 for it (as the
// script's waitirq does), so the card's forced interrupt must come on 9.
TEST_F(VxdTest, Irq2InTheResourcesInterruptsOn9)
{
    const DEVNODE dn = Standard({2});
    ASSERT_EQ(Tv9xSendConfigEventEx(dn, CONFIG_START, 0), 0u);
    EXPECT_EQ(Harbor(), "A220 I2 D1 H5 P330 T6");
    tvdos::DosSession& s = Session();
    std::string error;
    EXPECT_TRUE(s.RunScript("harbor\nout A+6 1\nout A+6 0\nin A+0xA 0xAA\nout A+0xC 0xF2\nwaitirq\n", &error)) << error;
}

// A 16-bit auto-init transfer left running: its recording grows on disk
// during each delay (nothing of it held in memory), stops at the most a
// recording holds (cut to whole frames: the limit here is not a number of
// them), and the line that passes that fails, naming the file; the file is
// a whole WAV file of that length.
TEST_F(VxdTest, RecordingsGrowOnDiskUpToTheirLimit)
{
    const DEVNODE dn = Standard();
    ASSERT_EQ(Tv9xSendConfigEventEx(dn, CONFIG_START, 0), 0u);
    tvdos::DosSession& s = Session();
    // 22,050 Hz, 16-bit stereo: 88,200 bytes a second.
    const std::string script =
        "harbor\nout A+6 1\nout A+6 0\nin A+0xA 0xAA\nfill 0x40000 8192 0x11\ndma H 0x40000 8192 0x58\n"
        "out A+0xC 0x41\nout A+0xC 0x56\nout A+0xC 0x22\nout A+0xC 0xb6\nout A+0xC 0x30\nout A+0xC 0xff\n"
        "out A+0xC 0x7\ndelay 1000\ndelay 1000\ndelay 1000\ndelay 1000\n";
    const std::string wav = dir + "/pcm-22050Hz-16bit-stereo.wav";
    tvdos::LegacyAudio::LimitRecordings(200002);  // 4-byte frames
    std::error_code ec;
    uintmax_t afterFirst = 0;
    std::string error;
    int line = 0;
    EXPECT_FALSE(s.RunScript(script, &error, &line, [&](int done) {
        if (done == 14) afterFirst = std::filesystem::file_size(wav, ec);
    }));
    tvdos::LegacyAudio::LimitRecordings(~0ULL);
    EXPECT_GE(afterFirst + BUFSIZ, 44u + 88200u);  // less what the writer still buffers
    EXPECT_EQ(line, 16);
    EXPECT_EQ(error,
              "line 16: pcm-22050Hz-16bit-stereo.wav has reached 200000 bytes, the most a WAV file holds "
              "(2 s at its rate): the transfer ran too long");
    const tvdos::Recordings recorded = Close();
    EXPECT_EQ(recorded.Fault, "");
    EXPECT_EQ(recorded.Files, std::vector<std::string>{wav});
    std::ifstream in(wav, std::ios::binary);
    std::vector<unsigned char> header(44);
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(header.data()), 44));
    auto le32 = [&](size_t at) {
        return ULONG(header[at]) | ULONG(header[at + 1]) << 8 | ULONG(header[at + 2]) << 16 |
               ULONG(header[at + 3]) << 24;
    };
    EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "RIFF");
    EXPECT_EQ(le32(4), 36u + 200000u);
    EXPECT_EQ(std::string(header.begin() + 36, header.begin() + 40), "data");
    EXPECT_EQ(le32(40), 200000u);
    EXPECT_EQ(std::filesystem::file_size(wav, ec), 44u + 200000u);
}

// A stream started and stopped before any time passed played nothing: it
// leaves no file, and is named among the empty recordings.
TEST_F(VxdTest, AStreamThatPlayedNothingLeavesNoFile)
{
    const DEVNODE dn = Standard();
    ASSERT_EQ(Tv9xSendConfigEventEx(dn, CONFIG_START, 0), 0u);
    tvdos::DosSession& s = Session();
    std::string error;
    ASSERT_TRUE(
        s.RunScript("harbor\nout A+6 1\nout A+6 0\nin A+0xA 0xAA\nfill 0x20000 512 0x80\n"
                    "dma D 0x20000 512 0x48\nout A+0xC 0x40\nout A+0xC 0xD3\nout A+0xC 0x14\n"
                    "out A+0xC 0xFF\nout A+0xC 0x01\nout A+6 1\nout A+6 0\n",
                    &error))
        << error;
    const tvdos::Recordings recorded = Close();
    EXPECT_EQ(recorded.Files, std::vector<std::string>{});
    ASSERT_EQ(recorded.Empty.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(recorded.Empty[0])) << recorded.Empty[0];
}

// A program that polls the controller's status register after a transfer
// sees its channel's terminal count, without reading the count first; the
// read clears it.
TEST_F(VxdTest, StatusRegisterShowsTerminalCountAfterATransfer)
{
    const DEVNODE dn = Standard();
    ASSERT_EQ(Tv9xSendConfigEventEx(dn, CONFIG_START, 0), 0u);
    tvdos::DosSession& s = Session();
    std::string error;
    ASSERT_TRUE(
        s.RunScript("harbor\nout A+6 1\nout A+6 0\nin A+0xA 0xAA\nfill 0x20000 2 0x80\n"
                    "dma D 0x20000 2 0x48\nout A+0xC 0x40\nout A+0xC 0xD3\nout A+0xC 0x14\n"
                    "out A+0xC 0x01\nout A+0xC 0x00\nwaitirq\nin A+0xE\nin 0x08 0x02\nin 0x08 0x00\n",
                    &error))
        << error;
}

TEST_F(VxdTest, The8237KeepsEachSessionsRegisters)
{
    tvdos::DosSession& a = Session();
    tvdos::DosSession& b = Session();
    // A channel nobody virtualizes reads back what was programmed; the
    // flip-flop picks the low, then the high byte; word channels count words.
    ASSERT_EQ(VDMAD_Virtualize_Channel(3, [](DMAHANDLE, VMHANDLE, DWORD) {}) != 0, true);
    std::string error;
    ASSERT_TRUE(a.RunScript("dma 3 0x31234 0x100 0x48\ndma 6 0x41000 0x200 0x58\n", &error)) << error;
    struct Read {
        DWORD port, value;
    };
    const Read reads[] = {{0x0C, 0xFF}, {0x06, 0x34}, {0x06, 0x12}, {0x07, 0xFF}, {0x07, 0x00}, {0x82, 0x03},
                          {0xD8, 0xFF}, {0xC8, 0x00}, {0xC8, 0x08}, {0xCA, 0xFF}, {0xCA, 0x00}, {0x89, 0x04}};
    for (const Read& r : reads) {
        if (r.port == 0x0C || r.port == 0xD8) {
            Out(a.Vm(), r.port, 0);
            continue;
        }
        EXPECT_EQ(In(a.Vm(), r.port), r.value) << "port " << std::hex << r.port;
    }
    Out(b.Vm(), 0x0C, 0);
    EXPECT_EQ(In(b.Vm(), 0x06), 0x00u) << "the other session's controller is its own";
    DMAHANDLE h = 0;
    for (DMAHANDLE c = 0x100; c < 0x200 && !h; ++c) {
        DWORD linear = 0;
        if (VDMAD_Get_Virt_State(c, a.Vm(), &linear, nullptr, nullptr, nullptr) && linear == 0x31234) h = c;
    }
    ASSERT_NE(h, 0u);
    DWORD linear = 0, count = 0;
    BYTE mode = 0, status = 0;
    ASSERT_TRUE(VDMAD_Get_Virt_State(h, a.Vm(), &linear, &count, &mode, &status));
    EXPECT_EQ(count, 0x100u);
    EXPECT_EQ(mode, 0x4Bu);
    EXPECT_EQ(status & VDMAD_STATUS_MASKED, 0);
    VDMAD_Unvirtualize_Channel(h);
}

TEST_F(VxdTest, PlatformRegistriesAndInitialisation)
{
    // Loading twice initialises once.
    EXPECT_EQ(TH16_DynamicInit(), 0u);
    EXPECT_EQ(Tv9xServiceHooks(DOSMGR_Begin_V86_App_Service), 1u);
    EXPECT_EQ(Tv9xServiceHooks(DOSMGR_End_V86_App_Service), 1u);
    VXD_REGS regs{};
    TH16_Get_Version(&regs);
    EXPECT_EQ(regs.EDX, 0x10000u);

    // Four DMA hooks and four IRQs; the fifth fails.
    TH16DmaChannel dma[5];
    const ULONG channels[5] = {0, 1, 2, 3, 5};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(VirtualizeDmaChannel(&dma[i], channels[i], 0, nullptr), 0u);
        EXPECT_EQ(HookDmaChannel(&dma[i], nullptr, nullptr), i < 4 ? 0u : 1u) << i;
    }
    EXPECT_EQ(VirtualizeDmaChannel(&dma[4], 8, 0, nullptr), 9u);
    EXPECT_EQ(VirtualizeDmaChannel(&dma[4], 1, 0x10001, nullptr), 9u);
    for (auto& d : dma) UnhookDmaChannel(&d);
    TH16Irq irqs[5];
    for (int i = 0; i < 5; ++i) EXPECT_EQ(VirtualizeIrq(&irqs[i], 10 + i, nullptr, nullptr), i < 4 ? 0u : 1u);
    EXPECT_EQ(VirtualizeIrq(&irqs[4], 16, nullptr, nullptr), 1u);
    for (auto& i : irqs) ReleaseIrq(&i);

    // A word access reaches the trap handler as two byte accesses; a port
    // without a record is not answered.
    static std::vector<std::pair<USHORT, UCHAR>> seen;
    TH16IoTrap trap;
    ASSERT_EQ(TrapPortRange(
                  &trap, 0x300, 2,
                  [](ULONG, PVOID, TH16TrapRecord* t) {
                      seen.push_back({t->port, *t->data});
                      return 0UL;
                  },
                  nullptr),
              0u);
    Tv9xVMPortIo(Get_Sys_VM_Handle(), 0x300, WORD_OUTPUT, 0xBEEF);
    EXPECT_EQ(seen, (std::vector<std::pair<USHORT, UCHAR>>{{0x300, 0xEF}, {0x301, 0xBE}}));
    UCHAR data = 0x5A;
    EXPECT_EQ(DispatchTrap(Get_Sys_VM_Handle(), 0x302, &data, 1), 1u);
    EXPECT_EQ(data, 0x5A);
    UntrapPortRange(&trap);
}

// The instances' key tables (their resources keyed by type) and the
// device manager's lookups by {key, value} across instances, all through
// the operations tables; a lookup past the last match answers 8 and zero.
TEST_F(VxdTest, InstancesAndTheManagerFindResourcesByKey)
{
    TH16DeviceManager* m = nullptr;
    ASSERT_EQ(CreateDeviceManager(&m), 0u);
    const DEVNODE a = Devnode("VIRTUAL\\ORVOQ7X_TH16EMULATION\\A", {{0x220, 16}, {0x388, 4}, {0x330, 2}}, {5}, {1, 5});
    const DEVNODE b = Devnode("VIRTUAL\\ORVOQ7X_TH16EMULATION\\B", {{0x240, 16}, {0x300, 2}}, {5}, {3});
    for (DEVNODE dn : {a, b}) {
        TH16RESOURCES record;
        ASSERT_EQ(TH16_IdentifyDevnode(dn, &record), 0u);
        ASSERT_EQ(m->ops->CreateDevice(m, dn, &record), 0u);
    }
    ULONG count = 0;
    TH16Instance* first = nullptr;
    TH16Instance* second = nullptr;
    TH16Instance* none = reinterpret_cast<TH16Instance*>(1);
    EXPECT_EQ(m->ops->GetDeviceCount(m, &count), 0u);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(m->ops->GetNthDevice(m, 0, &first), 0u);
    ASSERT_EQ(m->ops->GetNthDevice(m, 1, &second), 0u);
    EXPECT_EQ(m->ops->GetNthDevice(m, 2, &none), kTH16ErrNoEntry);
    EXPECT_EQ(none, nullptr);
    ASSERT_EQ(first->devnode, a);
    ASSERT_EQ(second->devnode, b);

    struct Key {
        const char* what;
        ULONG key;
        std::vector<ULONG> values;  // of the first instance, in record order
    };
    const Key keys[] = {
        {"I/O bases", kTH16KeyIo, {0x220, 0x388, 0x330}},
        {"IRQ", kTH16KeyIrq, {5}},
        {"DMA channels", kTH16KeyDma, {1, 5}},
        {"no memory window", kTH16KeyMemory, {}},
        {"unknown key", 99, {}},
    };
    for (const Key& k : keys) {
        SCOPED_TRACE(k.what);
        count = 77;
        EXPECT_EQ(first->ops->CountByKey(first, k.key, &count), 0u);
        EXPECT_EQ(count, k.values.size());
        ULONG value = 0;
        for (ULONG n = 0; n < k.values.size(); ++n) {
            EXPECT_EQ(first->ops->NthByKey(first, k.key, n, &value), 0u);
            EXPECT_EQ(value, k.values[n]) << n;
        }
        value = 0xDEAD;
        EXPECT_EQ(first->ops->NthByKey(first, k.key, ULONG(k.values.size()), &value), kTH16ErrNoEntry);
        EXPECT_EQ(value, 0u);
    }

    struct Lookup {
        const char* what;
        ULONG key, key2;
        std::vector<TH16Instance*> found;
    };
    const Lookup lookups[] = {
        {"a shared IRQ", kTH16KeyIrq, 5, {first, second}},   {"the second's card base", kTH16KeyIo, 0x240, {second}},
        {"the first's 16-bit DMA", kTH16KeyDma, 5, {first}}, {"a DMA channel nobody uses", kTH16KeyDma, 7, {}},
        {"a value under another key", kTH16KeyIo, 5, {}},
    };
    for (const Lookup& l : lookups) {
        SCOPED_TRACE(l.what);
        EXPECT_EQ(m->ops->CountByKey(m, l.key, l.key2, &count), 0u);
        EXPECT_EQ(count, l.found.size());
        TH16Instance* node = nullptr;
        for (ULONG n = 0; n < l.found.size(); ++n) {
            EXPECT_EQ(m->ops->NthByKey(m, l.key, n, l.key2, &node), 0u);
            EXPECT_EQ(node, l.found[n]) << n;
        }
        node = first;
        EXPECT_EQ(m->ops->NthByKey(m, l.key, ULONG(l.found.size()), l.key2, &node), kTH16ErrNoEntry);
        EXPECT_EQ(node, nullptr);
    }

    EXPECT_EQ(m->ops->SetDeviceValue(m, b, 0x1234), 0u);
    EXPECT_EQ(second->value, 0x1234u);
    EXPECT_EQ(m->ops->RemoveDevice(m, a), 0u);
    EXPECT_EQ(m->ops->RemoveDevice(m, a), 1u) << "gone";
    EXPECT_EQ(m->ops->CountByKey(m, kTH16KeyIrq, 5, &count), 0u);
    EXPECT_EQ(count, 1u);
    DestroyDeviceManager(m);
}

// The platform adapters for the IRQ's physical mask and for trapping in one
// VM, and the list and text helpers (the text ones against the C library).
TEST_F(VxdTest, IrqMaskLocalTrappingAndHelpers)
{
    TH16Irq irq{};
    EXPECT_EQ(MaskIrq(&irq), 1u) << "no IRQ virtualized";
    ASSERT_EQ(VirtualizeIrq(&irq, 10, nullptr, nullptr), 0u);
    EXPECT_TRUE(Tv9xIrqMasked(irq.handle)) << "a virtualized IRQ starts masked";
    EXPECT_EQ(UnmaskIrq(&irq), 0u);
    EXPECT_FALSE(Tv9xIrqMasked(irq.handle));
    EXPECT_EQ(MaskIrq(&irq), 0u);
    EXPECT_TRUE(Tv9xIrqMasked(irq.handle));
    ReleaseIrq(&irq);
    EXPECT_EQ(UnmaskIrq(&irq), 1u);

    TH16IoTrap trap;
    ASSERT_EQ(TrapPortRange(
                  &trap, 0x300, 2,
                  [](ULONG, PVOID, TH16TrapRecord* t) {
                      if (t->read) *t->data = 0x42;
                      return 0UL;
                  },
                  nullptr),
              0u);
    tvdos::DosSession& one = Session();
    tvdos::DosSession& other = Session();
    EXPECT_EQ(In(one.Vm(), 0x301), 0x42u);
    EXPECT_EQ(DisableLocalTrapping(one.Vm(), 0x301), 0u);
    EXPECT_EQ(In(one.Vm(), 0x301), 0xFFu) << "the session reaches the port itself";
    EXPECT_EQ(In(other.Vm(), 0x301), 0x42u) << "other sessions stay trapped";
    EXPECT_EQ(EnableLocalTrapping(one.Vm(), 0x301), 0u);
    EXPECT_EQ(In(one.Vm(), 0x301), 0x42u);
    EXPECT_EQ(DisableLocalTrapping(one.Vm(), 0x310), 1u) << "a port nobody traps";
    UntrapPortRange(&trap);
    EXPECT_EQ(EnableLocalTrapping(one.Vm(), 0x301), 1u);

    struct Node {
        Node* next;
        int id;
    };
    Node nodes[3] = {{nullptr, 0}, {nullptr, 1}, {nullptr, 2}};
    Node* head = nullptr;
    for (Node& n : nodes) TH16ListAppend(&head, &n);
    auto ids = [&] {
        std::vector<int> out;
        for (Node* n = head; n; n = n->next) out.push_back(n->id);
        return out;
    };
    EXPECT_EQ(ids(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(TH16ListRemove(&head, &nodes[1]), 0u);
    EXPECT_EQ(nodes[1].next, nullptr);
    EXPECT_EQ(TH16ListRemove(&head, &nodes[1]), 1u) << "not on the list";
    EXPECT_EQ(TH16ListRemove(&head, &nodes[0]), 0u);
    TH16ListAppend(&head, &nodes[0]);
    EXPECT_EQ(ids(), (std::vector<int>{2, 0}));

    auto sign = [](int v) { return (v > 0) - (v < 0); };
    struct Text {
        const char *a, *b;
        ULONG n;
    };
    // clang-format off
    const Text texts[] = {
        {"TvTH16", "TvTH16", 8}, {"TvTH16", "TVTH16", 8}, {"abc", "abd", 2}, {"abc", "abd", 3},
        {"abc", "ab", 3}, {"ab", "abc", 3}, {"", "", 1}, {"*pnp0400\\x", "*PNP0400\\y", 9},
        {"*pnp0400\\x", "*PNP0400\\y", 10}, {"Z", "a", 1}, {"[", "a", 1}, {"`", "A", 1}, {"x", "y", 0},
    };
    // clang-format on
    for (const Text& t : texts) {
        EXPECT_EQ(sign(TH16StrCmp(t.a, t.b)), sign(strcmp(t.a, t.b))) << t.a << " " << t.b;
        // Equality only: the C library orders by lower case, ours by upper case.
        EXPECT_EQ(TH16StrNICmp(t.a, t.b, t.n) == 0, strncasecmp(t.a, t.b, t.n) == 0) << t.a << " " << t.b << t.n;
    }
    for (int c = 1; c < 256; ++c) EXPECT_EQ(UCHAR(TH16ToUpper(char(c))), toupper(c)) << c;
}

TEST(Th16Identity, CompressedPnpIds)
{
    // clang-format off
    const std::pair<const char*, ULONG> rows[] = {
        {"*PNP0400", 0x41D00400}, {"*PNP0401", 0x41D00401}, {"ISAPNP\\*PNP0B00", 0x41D00B00},
        {"*ABC1234", 0x04431234}, {"PCI\\VEN_7A1E&DEV_0B72", 0}, {"*pnp0400", 0}, {"*PN", 0},
    };
    // clang-format on
    for (auto [id, value] : rows) EXPECT_EQ(CompressPnpId(id), value) << id;
    char text[32];
    EXPECT_EQ(TH16Format(text, sizeof text, "A%x I%d %s%c", 0x220u, -5, "x", 'y'), 11);
    EXPECT_STREQ(text, "A220 I-5 xy");
    EXPECT_EQ(TH16Format(text, 4, "%d", 12345), -1) << "cut short";
    EXPECT_STREQ(text, "123");
}

}  // namespace
