// ASIO from user mode on the booted default machine: the ASIO-style peer
// (sim/peers/asiopeer.*) reaches the shipped audio driver's ASIO component
// through the proxy driver, over the software card's image. The machine
// runs on the kernel's manual clock, moved here one card tick (480 frames)
// at a time; after every tick the test waits until the peer has served
// every switch the driver made so far, so each run is the same.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "asiopeer.h"
#include "booted.h"
#include "drvlinks.h"
#include "exworker.h"
#include "idrivercore.h"
#include "ketimer.h"
#include "mm.h"
#include "ps.h"
#include "tvhwsim.h"

using namespace booted;
using tvasio::AsioPeer;
using tvasio::Reply;
using tvasio::Tone;

namespace {

const ULONG kTickFrames = 480;
const ULONGLONG kTick = 100000;  // 10 ms in 100 ns units
const Tone kTones[2] = {{440.0, 8000.0}, {660.0, 6000.0}};

void Tick()
{
    TvKeAdvanceClock(kTick);
    TvExRunWorkItems();
}

// Counts the switches the peer served; the test waits for a count.
class Served {
public:
    void Add(ULONG n)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_count = n;
        m_changed.notify_all();
    }
    // False when the count did not come (a hang guard, not a measure).
    bool WaitFor(ULONG n)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(60), [&] { return m_count >= n; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    ULONG m_count = 0;
};

// The card's hardware manager of the audio device, referenced.
IhaAudioHwMgr* CardManager()
{
    IasOSSrv* os = nullptr;
    if (!NT_SUCCESS(OsSrv_SYS_Connect(&os, {4, 0, 0}))) return nullptr;
    IhaAudioHwMgr* hw = nullptr;
    IAdapterMgr* manager = nullptr;
    if (SUCCEEDED(os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager))) && manager != nullptr) {
        ITvDevice* device = nullptr;
        if (SUCCEEDED(manager->Enum(0, &device)) && device != nullptr) {
            ITvAudioDevice* audio = nullptr;
            if (SUCCEEDED(device->QueryInterface(IID_ITvAudioDevice, reinterpret_cast<void**>(&audio)))) {
                if (FAILED(audio->GetAudioHwMgr(&hw))) hw = nullptr;
                audio->Release();
            }
            device->Release();
        }
        manager->Release();
    }
    os->Release();
    OsSrv_SYS_Disconnect();
    return hw;
}

const ULONG kProcess = 0x600;
void EnterProcess(ULONG id = kProcess) { TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(id))); }

// The switches the driver made for a connection: its sample position is
// half × flips.
ULONG Flips(AsioPeer& probe, ULONG client, ULONG half)
{
    Reply reply;
    if (client == 0 || probe.Command(ASIO_CMD_GETSAMPLEPOSITION, client, 0, 0, &reply) != ASE_OK) return 0;
    return reply.Word(ASIOREPLY_DATA + 4) / half;
}

class Asio : public Booted {
protected:
    void SetUp() override
    {
        Booted::SetUp();
        TvKeSetManualClock(TRUE);
        EnterProcess();
    }
    void TearDown() override
    {
        EnterProcess(0);
        TvKeSetManualClock(FALSE);
    }

    // Runs the peer's loop while the clock moves tick by tick; the tick of
    // each switch (counted from the first tick after START) in *ticks.
    void RunLoop(ULONG half, ULONG switches, tvasio::LoopReport* report, std::vector<ULONG>* ticks, bool insert = false)
    {
        Served served;
        std::atomic<bool> done{false}, started{false};
        AsioPeer asio;
        ASSERT_TRUE(asio.Open());
        std::thread peer([&] {
            EnterProcess();
            auto each = [&](ULONG n) {
                if (n == 0)
                    started = true;
                else
                    served.Add(n);
            };
            EXPECT_TRUE(asio.RunLoop(0, half, kTones, switches, each, report, insert))
                << report->FailedStep << " " << report->Failure;
            done = true;
            served.Add(switches);
        });
        AsioPeer probe;
        ASSERT_TRUE(probe.Open());
        // Until the peer has started, the clock stands.
        while (!done && !started) std::this_thread::yield();
        ULONG seen = 0;
        for (ULONG tick = 1; !done && seen < switches && tick < 100000; ++tick) {
            Tick();
            const ULONG fired = Flips(probe, asio.Client(), half);
            if (fired <= seen) continue;
            for (ULONG k = seen; k < fired; ++k) ticks->push_back(tick);
            seen = fired;
            ASSERT_TRUE(served.WaitFor(seen < switches ? seen : switches));
        }
        peer.join();
    }
};

}  // namespace

TEST_F(Asio, PeerLoopsATonePlayedWithoutGaps)
{
    const ULONG half = 4800, switches = 12;
    tvasio::LoopReport report;
    std::vector<ULONG> ticks;
    RunLoop(half, switches, &report, &ticks);
    EXPECT_EQ(report.DriverName.rfind("Q7x ASIO ", 0), 0u) << report.DriverName;
    EXPECT_EQ(report.Version, 2u);
    EXPECT_EQ(report.Inputs, 2);
    EXPECT_EQ(report.Outputs, 8);
    EXPECT_EQ(report.InputLatency, 4196);
    EXPECT_EQ(report.OutputLatency, 4096);
    EXPECT_EQ(report.MinSize, 48);
    EXPECT_EQ(report.MaxSize, 65536);
    EXPECT_EQ(report.Preferred, 4096);
    EXPECT_EQ(report.Granularity, 4);
    ASSERT_EQ(report.InputInfos.size(), 2u);
    ASSERT_EQ(report.OutputInfos.size(), 8u);
    EXPECT_STREQ(report.InputInfos[1].name, "Q7x In Right");
    EXPECT_STREQ(report.OutputInfos[0].name, "Q7x Out Left");
    EXPECT_STREQ(report.OutputInfos[2].name, "ASIO Out 3");
    EXPECT_EQ(report.OutputInfos[0].type, ASIOSTInt16LSB);
    EXPECT_EQ(report.OutputInfos[0].isActive, 0);
    ASSERT_EQ(report.Indices.size(), switches);
    ASSERT_EQ(ticks.size(), switches);
    // The re-arm points: the card plays from START's frame, a switch at
    // frame T finds the buffers at p = T mod (2 half) and arms the timeout
    // for half - p mod half + 1 frames, which fires at the first tick at or
    // past it.
    ULONG due = half;
    for (ULONG n = 0; n < switches; ++n) {
        const ULONG tick = (due + kTickFrames - 1) / kTickFrames;
        EXPECT_EQ(ticks[n], tick) << "switch " << n;
        const ULONG frame = tick * kTickFrames;
        const ULONG p = frame % (2 * half);
        EXPECT_EQ(report.Indices[n], p < half ? 1u : 0u) << "switch " << n;
        EXPECT_EQ(report.Positions[n], half * (n + 1)) << "switch " << n;
        due = frame + half - p % half + 1;
    }
    Card()->Flush();
    std::string out;
    char args[256];
    std::snprintf(args, sizeof args, "%s %g %g %g %g %lu", (OutputDir() + "/card-sink.wav").c_str(),
                  kTones[0].Frequency, kTones[0].Amplitude, kTones[1].Frequency, kTones[1].Amplitude,
                  (unsigned long)(half * (switches + 2)));
    EXPECT_EQ(Python("tests/booted/check_asio_sink.py", args, &out), 0) << out;
}
