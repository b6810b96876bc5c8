// ASIO from user mode on the booted default machine: the ASIO-style peer
// (sim/peers/asiopeer.*) reaches the shipped audio driver's ASIO component
// through the proxy driver, over the software card's image. The machine
// runs on the discrete-event clock: the peer's callback thread is known to
// it from its start, so every switch is served at the machine time the card
// made it and each run is the same.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "asiopeer.h"
#include "booted.h"
#include "drvlinks.h"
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

// Ten milliseconds of the machine's time (a card tick) pass.
void Tick() { Pass(kTick); }

// The card's hardware manager of the audio device, referenced.
IhaAudioHwMgr* CardManager() { return tvsim::Machine::CardHwMgr(); }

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
        EnterProcess();
    }
    void TearDown() override { EnterProcess(0); }

    // Runs the peer's loop; the tick of each switch, counted from START (the
    // first tick at or past the machine time it was served), in *ticks.
    void RunLoop(ULONG half, ULONG switches, tvasio::LoopReport* report, std::vector<ULONG>* ticks, bool insert = false)
    {
        AsioPeer asio;
        ASSERT_TRUE(asio.Open());
        ULONGLONG start = 0;
        auto each = [&](ULONG n) {
            const ULONGLONG now = KeQueryInterruptTime();
            if (n == 0)
                start = now;
            else
                ticks->push_back(ULONG((now - start + kTick - 1) / kTick));
        };
        EXPECT_TRUE(asio.RunLoop(0, half, kTones, switches, each, report, insert))
            << report->FailedStep << " " << report->Failure;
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
    // The card's timer counts from the tick after it is programmed, so
    // the first switch may come one tick past the half.
    ULONG due = half;
    for (ULONG n = 0; n < switches; ++n) {
        const ULONG tick = (due + kTickFrames - 1) / kTickFrames;
        if (n == 0)
            EXPECT_TRUE(ticks[n] == tick || ticks[n] == tick + 1) << ticks[n];
        else
            EXPECT_EQ(ticks[n], tick) << "switch " << n;
        const ULONG frame = ticks[n] * kTickFrames;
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
                  (unsigned long)(half * switches));
    EXPECT_EQ(Python("tests/booted/check_asio_sink.py", args, &out), 0) << out;
}

namespace {

// A connection of this process: OPEN of device 0.
ULONG OpenClient(AsioPeer& asio)
{
    Reply reply;
    EXPECT_EQ(asio.Command(ASIO_CMD_OPEN, 0, 0, 0, &reply), ASE_OK);
    return reply.Word(ASIOREPLY_VALUE1);
}

LONG CreateBuffers(AsioPeer& asio, ULONG client, std::vector<ASIOBufferInfo> infos, ULONG half, Reply* reply,
                   ULONG count = 0)
{
    if (!asio.Call(ASIO_CMD_CREATEBUFFERS, client, count != 0 ? count : ULONG(infos.size()), half, infos.data(),
                   infos.size() * sizeof(ASIOBufferInfo), reply))
        return ASE_HWMalfunction;
    return reply->Result();
}

}  // namespace

TEST_F(Asio, BufferSizesLatenciesAndRates)
{
    AsioPeer asio;
    ASSERT_TRUE(asio.Open());
    const ULONG client = OpenClient(asio);
    ASSERT_NE(client, 0u);
    Reply reply;
    // SetLatency in milliseconds: 48 samples each, within the limits.
    struct Latency {
        ULONG Milliseconds, Preferred;
    } latencies[] = {{1, 48}, {2, 96}, {10, 480}, {1365, 65520}, {1366, 65536}, {10000, 65536}};
    for (const Latency& l : latencies) {
        EXPECT_EQ(asio.Command(ASIO_CMD_SETLATENCY, client, l.Milliseconds), ASE_OK);
        EXPECT_EQ(asio.Command(ASIO_CMD_GETBUFFERSIZE, client, 0, 0, &reply), ASE_OK);
        EXPECT_EQ(reply.Word(ASIOREPLY_VALUE3), l.Preferred) << l.Milliseconds << " ms";
    }
    // Every size from the reported minimum to the maximum in granularity
    // steps is taken; outside them, or odd, refused.
    struct Size {
        ULONG Samples;
        LONG Result;
    } sizes[] = {{44, ASE_InvalidParameter},
                 {46, ASE_InvalidParameter},
                 {47, ASE_InvalidParameter},
                 {48, ASE_OK},
                 {52, ASE_OK},
                 {49, ASE_InvalidParameter},
                 {65536, ASE_OK},
                 {65532, ASE_OK},
                 {65538, ASE_InvalidParameter},
                 {0, ASE_InvalidParameter}};
    const std::vector<ASIOBufferInfo> pair = {{1, 0, {0, 0}}, {0, 1, {0, 0}}};
    for (const Size& size : sizes) {
        EXPECT_EQ(CreateBuffers(asio, client, pair, size.Samples, &reply), size.Result) << size.Samples;
        if (size.Result != ASE_OK) continue;
        EXPECT_EQ(asio.Command(ASIO_CMD_GETLATENCIES, client, 0, 0, &reply), ASE_OK);
        EXPECT_EQ(reply.Word(ASIOREPLY_VALUE1), size.Samples + 100);
        EXPECT_EQ(reply.Word(ASIOREPLY_VALUE2), size.Samples);
        EXPECT_EQ(asio.Command(ASIO_CMD_DISPOSEBUFFERS, client), ASE_OK);
    }
    EXPECT_EQ(asio.Command(ASIO_CMD_GETLATENCIES, client, 0, 0, &reply), ASE_OK);
    EXPECT_EQ(reply.Word(ASIOREPLY_VALUE1), 4196u);
    EXPECT_EQ(reply.Word(ASIOREPLY_VALUE2), 4096u);
    // Buffer lists the client cannot take.
    struct Refused {
        const char* What;
        std::vector<ASIOBufferInfo> Infos;
        ULONG Count;
        LONG Result;
    } refused[] = {
        {"a channel twice", {{0, 1, {0, 0}}, {0, 1, {0, 0}}}, 0, ASE_InvalidParameter},
        {"input 2 of 2", {{1, 2, {0, 0}}}, 0, ASE_InvalidParameter},
        {"output -1", {{0, -1, {0, 0}}}, 0, ASE_InvalidParameter},
        {"36 channels", std::vector<ASIOBufferInfo>(36, ASIOBufferInfo{0, 0, {0, 0}}), 0, ASE_InvalidParameter},
        {"more than the request holds", {{0, 0, {0, 0}}}, 2, ASE_InvalidParameter},
    };
    for (const Refused& r : refused)
        EXPECT_EQ(CreateBuffers(asio, client, r.Infos, 480, &reply, r.Count), r.Result) << r.What;
    ASSERT_EQ(CreateBuffers(asio, client, pair, 480, &reply), ASE_OK);
    EXPECT_EQ(CreateBuffers(asio, client, pair, 480, &reply), ASE_InvalidMode) << "buffers exist";
    EXPECT_EQ(asio.Command(ASIO_CMD_DISPOSEBUFFERS, client), ASE_OK);
    EXPECT_EQ(asio.Command(ASIO_CMD_START, client), ASE_InvalidMode) << "no buffers";
    // Rates, clocks, positions before START.
    ULONG rate = 44100;
    ASSERT_TRUE(asio.Call(ASIO_CMD_SETSAMPLERATE, client, 0, 0, &rate, 4, &reply));
    EXPECT_EQ(reply.Result(), ASE_NoClock);
    EXPECT_EQ(asio.Command(ASIO_CMD_GETSAMPLERATE, client, 0, 0, &reply), ASE_OK);
    EXPECT_EQ(reply.Word(ASIOREPLY_VALUE1), 48000u);
    rate = 48000;
    ASSERT_TRUE(asio.Call(ASIO_CMD_CANSAMPLERATE, client, 0, 0, &rate, 4, &reply));
    EXPECT_EQ(reply.Result(), ASE_OK);
    // The one clock source, in the data area when the caller's capacity
    // holds it; its count whatever the capacity.
    for (ULONG capacity : {4UL, 1UL, 1000UL, 0UL, 0xFFFFFFFFUL}) {
        EXPECT_EQ(asio.Command(ASIO_CMD_GETCLOCKSOURCES, client, capacity, 0, &reply), ASE_OK) << capacity;
        EXPECT_EQ(reply.Word(ASIOREPLY_VALUE2), 1u) << capacity;
        ASIOClockSource source;
        memcpy(&source, reply.Bytes_.data() + ASIOREPLY_DATA, sizeof source);
        const bool room = LONG(capacity) >= 1;
        EXPECT_STREQ(source.name, room ? "Internal" : "") << capacity;
        EXPECT_EQ(source.isCurrentSource, room ? 1 : 0) << capacity;
    }
    EXPECT_EQ(asio.Command(ASIO_CMD_SETCLOCKSOURCE, client, 1), ASE_InvalidParameter);
    EXPECT_EQ(asio.Command(ASIO_CMD_SETCLOCKSOURCE, client, 0), ASE_OK);
    EXPECT_EQ(asio.Command(ASIO_CMD_GETSAMPLEPOSITION, client, 0, 0, &reply), ASE_OK);
    EXPECT_EQ(reply.Word(ASIOREPLY_DATA + 4), 0u);
    EXPECT_EQ(reply.Word(ASIOREPLY_VALUE2 + 4), 0u);
    EXPECT_EQ(asio.Command(ASIO_CMD_OUTPUTREADY, client), ASE_NotPresent);
    ASIOChannelInfo info = {2, 1, 0, 0, 0, {}};
    ASSERT_TRUE(asio.Call(ASIO_CMD_GETCHANNELINFO, client, 0, 0, &info, sizeof info, &reply));
    EXPECT_EQ(reply.Result(), ASE_NotPresent) << "input 2 of 2";
    EXPECT_EQ(asio.Command(ASIO_CMD_CLOSE, client), ASE_OK);
}

TEST_F(Asio, ForgedStaleForeignHandlesAndShortRecords)
{
    AsioPeer asio;
    ASSERT_TRUE(asio.Open());
    Reply reply;
    EXPECT_EQ(asio.Command(ASIO_CMD_OPEN, 0, 7, 0, &reply), ASE_NotPresent) << "no eighth device";
    EXPECT_EQ(reply.Word(ASIOREPLY_VALUE1), 0u);
    EXPECT_EQ(asio.Command(ASIO_CMD_GETDEVICEINFO, 0, 7, 0, &reply), ASE_NotPresent);
    EXPECT_EQ(asio.Command(ASIO_CMD_GETDEVICEINFO, 0, 0, 0, &reply), ASE_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.Bytes_.data() + ASIOREPLY_DATA)).rfind("Q7x ASIO ", 0),
              0u);
    const ULONG client = OpenClient(asio);
    ASSERT_NE(client, 0u);
    // An open connection opened again: its client initialized again, the
    // same handle back.
    EXPECT_EQ(asio.Command(ASIO_CMD_OPEN, client, 0, 0, &reply), ASE_OK);
    EXPECT_EQ(reply.Word(ASIOREPLY_VALUE1), client);
    // Words that name no connection of this process.
    const ULONG forged[] = {1, 0x12345678, client ^ 0x10000, client + 1, 0xFFFFFFFF};
    for (ULONG word : forged) EXPECT_EQ(asio.Command(ASIO_CMD_GETCHANNELS, word), ASE_NotPresent) << word;
    {
        // Another process does not reach this one's connection.
        std::thread other([&] {
            EnterProcess(kProcess + 1);
            AsioPeer foreign;
            ASSERT_TRUE(foreign.Open());
            EXPECT_EQ(foreign.Command(ASIO_CMD_GETCHANNELS, client), ASE_NotPresent);
            EXPECT_EQ(foreign.Command(ASIO_CMD_CLOSE, client), ASE_NotPresent);
        });
        other.join();
    }
    // Nor does kind 3 take or give back references of it.
    tvpanel::ProxyChannel raw;
    ASSERT_TRUE(raw.Open());
    tvpanel::Reply r3;
    ASSERT_TRUE(raw.Call(tvpanel::Request(IFACE_R0PROXYMGR, 2, client).Word(0), 4, &r3));
    EXPECT_EQ(r3.Word(0), ULONG(E_HANDLE));
    // Records that are too short: a request without its words, a reply
    // shorter than the record (only its result word is written).
    ASSERT_TRUE(raw.Call(tvpanel::Request(IFACE_ASIO, ASIO_CMD_GETCHANNELS, client), ASIOREPLY_BYTES, &r3));
    EXPECT_EQ(LONG(r3.Word(0)), ASE_InvalidParameter);
    ASSERT_TRUE(asio.Call(ASIO_CMD_GETBUFFERSIZE, client, 0, 0, nullptr, 0, &reply, ASIOREPLY_BYTES - 1));
    ASSERT_EQ(reply.Bytes_.size(), ASIOREPLY_BYTES - 1);
    EXPECT_EQ(reply.Result(), ASE_InvalidParameter);
    for (size_t i = 4; i < reply.Bytes_.size(); ++i) ASSERT_EQ(reply.Bytes_[i], 0) << "byte " << i;
    ASSERT_TRUE(asio.Call(ASIO_CMD_CANSAMPLERATE, client, 0, 0, nullptr, 0, &reply));
    EXPECT_EQ(reply.Result(), ASE_InvalidParameter) << "no rate word";
    ASIOChannelInfo info = {};
    ASSERT_TRUE(asio.Call(ASIO_CMD_GETCHANNELINFO, client, 0, 0, &info, sizeof info - 1, &reply));
    EXPECT_EQ(reply.Result(), ASE_InvalidParameter) << "a short channel record";
    // Commands that do not exist.
    for (ULONG command : {0UL, 5UL, 18UL, 27UL, 0x80000001UL})
        EXPECT_EQ(asio.Command(command, client), ASE_InvalidParameter) << command;
    // A closed connection is gone for good.
    EXPECT_EQ(asio.Command(ASIO_CMD_CLOSE, client), ASE_OK);
    EXPECT_EQ(asio.Command(ASIO_CMD_GETCHANNELS, client), ASE_NotPresent);
    EXPECT_EQ(asio.Command(ASIO_CMD_CLOSE, client), ASE_NotPresent);
    EXPECT_EQ(asio.Command(ASIO_CMD_OPEN, client, 0, 0, &reply), ASE_NotPresent) << "not opened again";
    EXPECT_EQ(reply.Word(ASIOREPLY_VALUE1), 0u);
}

TEST_F(Asio, CallbackQueueWaitsStopsAndCloses)
{
    AsioPeer asio;
    ASSERT_TRUE(asio.Open());
    const ULONG client = OpenClient(asio);
    ASSERT_NE(client, 0u);
    const ULONG half = 960;
    Reply reply;
    ASSERT_EQ(CreateBuffers(asio, client, {{0, 0, {0, 0}}}, half, &reply), ASE_OK);
    ASSERT_EQ(asio.Command(ASIO_CMD_START, client), ASE_OK);
    // Six switches before anyone waits: one pending switch with the
    // latest index, and the next wait answers the next switch (a host
    // that falls behind is never told "not present").
    auto flipUntil = [&](ULONG want) {
        ULONG flips = 0;
        for (ULONG tick = 0; tick < 100 && flips < want; ++tick) {
            Tick();
            flips = Flips(asio, client, half);
        }
        return flips;
    };
    ASSERT_EQ(flipUntil(6), 6u);
    // The sixth switch asks for half 1 (the even flips come at the buffer's
    // start), the seventh for half 0.
    EXPECT_EQ(asio.Command(ASIO_CMD_GETNEXTCALLBACK, client, 0, 0, &reply), ASE_OK);
    EXPECT_EQ(reply.Word(ASIOREPLY_DATA), ASIO_CALLBACK_BUFFERSWITCH);
    EXPECT_EQ(reply.Word(ASIOREPLY_VALUE2), 1u);
    ASSERT_EQ(flipUntil(7), 7u);
    EXPECT_EQ(asio.Command(ASIO_CMD_GETNEXTCALLBACK, client, 0, 0, &reply), ASE_OK);
    EXPECT_EQ(reply.Word(ASIOREPLY_DATA), ASIO_CALLBACK_BUFFERSWITCH);
    EXPECT_EQ(reply.Word(ASIOREPLY_VALUE2), 0u);
    // STOPCALLBACKS lets a waiter go (before or after it waits).
    std::thread waiter([&] {
        EnterProcess();
        EXPECT_EQ(asio.Command(ASIO_CMD_GETNEXTCALLBACK, client), ASE_NotPresent);
    });
    EXPECT_EQ(asio.Command(ASIO_CMD_STOPCALLBACKS, client), ASE_OK);
    waiter.join();
    // CLOSE of a running connection with a waiter: the waiter leaves with
    // ASE_NotPresent, then the connection goes.
    std::thread closing([&] {
        EnterProcess();
        EXPECT_EQ(asio.Command(ASIO_CMD_GETNEXTCALLBACK, client), ASE_NotPresent);
    });
    EXPECT_EQ(asio.Command(ASIO_CMD_CLOSE, client), ASE_OK);
    closing.join();
    Tick();
    EXPECT_EQ(asio.Command(ASIO_CMD_GETNEXTCALLBACK, client), ASE_NotPresent);
}

TEST_F(Asio, ClosingTheProxyHandleClosesTheConnectionsAndUnmapsTheBuffers)
{
    ULONG client = 0;
    ULONG buffers[2] = {};
    const ULONG half = 4096;
    {
        AsioPeer asio;
        ASSERT_TRUE(asio.Open());
        client = OpenClient(asio);
        Reply reply;
        ASSERT_EQ(CreateBuffers(asio, client, {{0, 0, {0, 0}}}, half, &reply), ASE_OK);
        ASIOBufferInfo info;
        memcpy(&info, reply.Bytes_.data() + ASIOREPLY_DATA, sizeof info);
        buffers[0] = info.buffers[0];
        buffers[1] = info.buffers[1];
        ASSERT_EQ(buffers[1], buffers[0] + 2 * half);
        EXPECT_TRUE(TvIsUserRange(reinterpret_cast<void*>(ULONG_PTR(buffers[0])), 4 * half, TRUE));
        ASSERT_EQ(asio.Command(ASIO_CMD_START, client), ASE_OK);
        for (int i = 0; i < 3; ++i) Tick();
        // The handle closes without CLOSE.
    }
    EXPECT_FALSE(TvIsUserRange(reinterpret_cast<void*>(ULONG_PTR(buffers[0])), 1, FALSE));
    AsioPeer again;
    ASSERT_TRUE(again.Open());
    EXPECT_EQ(again.Command(ASIO_CMD_GETCHANNELS, client), ASE_NotPresent);
    Tick();
}

TEST_F(Asio, InsertLoopsTheCardInputAtEachRate)
{
    IhaAudioHwMgr* hw = CardManager();
    ASSERT_NE(hw, nullptr);
    ITvHwSimInsert* insert = nullptr;
    ASSERT_EQ(hw->QueryInterface(IID_ITvHwSimInsert, reinterpret_cast<void**>(&insert)), S_OK);
    const ULONG half = 4800;
    // Rates that divide 48 kHz and whose ratio divides the half buffer.
    for (ULONG rate : {48000UL, 24000UL, 16000UL, 12000UL, 9600UL, 8000UL}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(insert->SetInsertRate(rate), S_OK);
        SHORT drain[4096];
        while (insert->TakeInsertReturn(drain, 4096) != 0) {}
        tvasio::LoopReport report;
        std::vector<ULONG> ticks;
        RunLoop(half, 6, &report, &ticks, true);
        EXPECT_EQ(report.Failure, ASE_OK) << report.FailedStep;
        // What came back: the blocks of the switches served, at the rate.
        ULONG returned = 0;
        for (ULONG n; (n = insert->TakeInsertReturn(drain, 4096)) != 0;) returned += n;
        EXPECT_GE(returned, half / (48000 / rate) * 4) << "returned samples";
    }
    // A rate that does not divide the card's: refused.
    for (ULONG rate : {44100UL, 7000UL}) {
        ASSERT_EQ(insert->SetInsertRate(rate), S_OK);
        tvasio::LoopReport report;
        std::vector<ULONG> ticks;
        AsioPeer asio;
        ASSERT_TRUE(asio.Open());
        EXPECT_FALSE(asio.RunLoop(0, half, kTones, 1, nullptr, &report, true));
        EXPECT_EQ(report.FailedStep, "FUTURE") << rate;
        EXPECT_EQ(report.Failure, ASE_InvalidMode) << rate;
    }
    insert->SetInsertRate(48000);
    insert->Release();
    hw->Release();
}
