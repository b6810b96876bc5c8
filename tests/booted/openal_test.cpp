// OpenAL from user mode on the booted default machine: the OpenAL
// application (sim/peers/alpeer.*) reaches the shipped audio driver's
// OpenAL component through the proxy driver; its PCM, written into pages
// the driver mapped into the process, plays through the room-effects
// engine on the software card's image into the card's sink, where numpy
// finds both tones. The clock is the kernel's manual one, moved one card
// tick (10 ms) before each state poll.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "alpeer.h"
#include "booted.h"
#include "exworker.h"
#include "ketimer.h"
#include "mm.h"
#include "ps.h"

using namespace booted;
using tvopenal::ALPeer;

namespace {

const ULONG kProcess = 0x640;
// More hand-outs than any process is given (the table has 4,096 entries).
const ULONG HandOutCeiling = 5000;

class OpenAL : public Booted {
protected:
    void SetUp() override
    {
        Booted::SetUp();
        TvKeSetManualClock(TRUE);
        TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(kProcess)));
    }
    void TearDown() override
    {
        TvPsSetCurrentProcessId(nullptr);
        TvKeSetManualClock(FALSE);
    }
};

TEST_F(OpenAL, ApplicationPlaysAStaticAndAQueuedSourceIntoTheSink)
{
    ALPeer al;
    ASSERT_TRUE(al.Open());
    tvopenal::RunReport report;
    const ULONG frames = 11025;  // half a second at 22,050 Hz
    const bool ok = tvopenal::PlayBoth(
        al, frames,
        [](ULONG) {
            TvKeAdvanceClock(100000);
            TvExRunWorkItems();
        },
        &report);
    ASSERT_TRUE(ok) << report.Failure;
    // Bits, channels and rates of the 12 formats, as the driver's table
    // gives them (the first driver format always plays at 48 kHz).
    const struct {
        LONG Bits, Channels, Frequency;
    } want[12] = {{8, 1, 22050}, {16, 1, 22050}, {8, 2, 22050}, {16, 2, 22050}, {16, 2, 48000}, {16, 2, 22050},
                  {8, 4, 22050}, {16, 4, 22050}, {8, 2, 22050}, {16, 2, 22050}, {8, 6, 22050},  {16, 6, 22050}};
    ASSERT_EQ(report.Formats.size(), 12u);
    for (ULONG i = 0; i < 12; ++i) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << report.Formats[i].Format);
        EXPECT_EQ(report.Formats[i].Bits, want[i].Bits);
        EXPECT_EQ(report.Formats[i].Channels, want[i].Channels);
        EXPECT_EQ(report.Formats[i].Frequency, want[i].Frequency);
    }
    // The sources played for a while (the card's transfers run ahead of
    // the clock); every queued buffer was processed and came back.
    EXPECT_GE(report.Polls, 20u);
    EXPECT_EQ(report.Processed, 3u);
    EXPECT_EQ(report.Unqueued.size(), 3u);
    // Both tones in their written ratio: both sources sit at the listener,
    // so the card plays their voices at the same levels and sends (delay
    // voices: both two-channel routes at half level). The queued one as
    // written, the static one through its delay voices' copy, which holds
    // the differences of half its 16-bit samples and which the card sums
    // again; so half as loud (-6.02 dB), not its first differences (-24 dB
    // at 440 Hz).
    Card()->Flush();
    std::string out;
    EXPECT_EQ(Python("tests/booted/check_openal_sink.py", OutputDir() + "/card-sink.wav 660=1 440=0.5", &out), 0)
        << out;
}

// The program runs as two shards, two processes whose machines write their
// card's sink under one name: each writes it into a folder of its own (a
// shard whose card opened the sink while the other's check read it made
// that check fail). This program run again, as another shard would be,
// names another folder than this one.
TEST(OpenALOutput, EachProcessWritesIntoAFolderOfItsOwn)
{
    if (std::getenv("OPENAL_PRINT_OUTPUT_DIR") != nullptr) {
        std::printf("output folder: %s\n", OutputDir().c_str());
        return;
    }
    std::string out;
    ASSERT_EQ(booted::Run("env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX OPENAL_PRINT_OUTPUT_DIR=1 " +
                              booted::SelfCommand() + " --gtest_filter=OpenALOutput.* 2>&1",
                          &out),
              0)
        << out;
    const size_t at = out.find("output folder: ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string other = out.substr(at + 15, out.find('\n', at) - at - 15);
    EXPECT_NE(other, OutputDir());
}

TEST_F(OpenAL, ClosingTheProxyHandleReleasesTheContextAndUnmapsItsBuffers)
{
    ULONG context = 0, handle = 0;
    void* at = nullptr;
    const ULONG bytes = 3 * 4096;
    {
        ALPeer al;
        ASSERT_TRUE(al.Open());
        ULONG device = 0;
        ASSERT_EQ(al.FindDevice(&device), S_OK);
        ASSERT_EQ(al.OpenDevice("ToneHarbor Vantor", &handle), S_OK);
        ASSERT_EQ(al.CreateContext(handle, &context), S_OK);
        ASSERT_EQ(al.MakeContextCurrent(context), S_OK);
        std::vector<ULONG> source, buffer;
        ASSERT_EQ(al.GenSources(1, &source), S_OK);
        ASSERT_EQ(al.GenBuffers(1, &buffer), S_OK);
        ASSERT_EQ(al.AllocBuffer(buffer[0], AL_FORMAT_MONO16, bytes, 22050, &at), S_OK);
        EXPECT_TRUE(TvIsUserRange(at, bytes, TRUE));
        ASSERT_EQ(al.Sourcei(source[0], AL_BUFFER, LONG(buffer[0])), S_OK);
        ASSERT_EQ(al.Sourcei(source[0], AL_LOOPING, 1), S_OK);
        ASSERT_EQ(al.SourcePlay(source[0]), S_OK);
        // Forged and stale words are refused before any call.
        EXPECT_EQ(al.Call(IFACE_DRVALCONTEXT, 38, context ^ 0x10000, {0}, 4), E_HANDLE);
        EXPECT_EQ(al.Call(IFACE_DRVALCONTEXT, 38, handle, {0}, 4), E_HANDLE);
        EXPECT_EQ(al.Call(IFACE_DRVALCONTEXT, 8, context, {4000, 0}, 4), E_INVALIDARG);
        for (int i = 0; i < 3; ++i) {
            TvKeAdvanceClock(100000);
            TvExRunWorkItems();
        }
        // The handle closes with the source playing and nothing deleted.
    }
    EXPECT_FALSE(TvIsUserRange(at, 1, FALSE));
    ALPeer again;
    ASSERT_TRUE(again.Open());
    EXPECT_EQ(again.Call(IFACE_DRVALCONTEXT, 38, context, {0}, 4), E_HANDLE);
    TvKeAdvanceClock(100000);
    TvExRunWorkItems();
}

// A program of process `process` that finds the OpenAL device and opens a
// context on it, as an OpenAL application starts; its first failing step
// in *failure.
std::unique_ptr<ALPeer> StartProgram(ULONG process, std::string* failure)
{
    TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(process)));
    auto al = std::make_unique<ALPeer>();
    ULONG device = 0, handle = 0, context = 0;
    HRESULT hr = S_OK;
    if (!al->Open())
        *failure = "open the proxy";
    else if ((hr = al->FindDevice(&device)) != S_OK)
        *failure = "find the device";
    else if ((hr = al->OpenDevice("ToneHarbor Vantor", &handle)) != S_OK)
        *failure = "open the device";
    else if ((hr = al->CreateContext(handle, &context)) != S_OK || (hr = al->MakeContextCurrent(context)) != S_OK)
        *failure = "open a context";
    if (!failure->empty()) *failure += " (" + std::to_string(ULONG(hr)) + ")";
    return al;
}

// A process that keeps asking the driver for hand-outs (callback client
// numbers, one entry each) until it is refused: the number it got.
ULONG TakeAll(ALPeer* al)
{
    ULONG iid[4];
    memcpy(iid, &IID_ICallbackManager, sizeof iid);
    ULONG given = 0;
    while (given < HandOutCeiling &&
           al->Call(IFACE_R0PROXYMGR, 0, PROXY_NEW_CLIENT_TAG << 16,
                    {iid[0], iid[1], iid[2], iid[3], 0, IFACE_CALLBACKMANAGER}, 4) == E_FAIL)
        ++given;  // a new number comes with E_FAIL
    return given;
}

// Five programs at their share of the driver's hand-outs, then a sixth:
// it finds the device and opens a context (it found the table full after
// four, which refused every further program).
TEST_F(OpenAL, ProgramsAtTheirShareLeaveRoomForANewOne)
{
    std::vector<std::unique_ptr<ALPeer>> greedy;
    for (ULONG i = 0; i < 5; ++i) {
        TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(0x700 + i)));
        greedy.push_back(std::make_unique<ALPeer>());
        ASSERT_TRUE(greedy.back()->Open());
        EXPECT_GT(TakeAll(greedy.back().get()), 0u) << "program " << i;
        EXPECT_LT(TakeAll(greedy.back().get()), 1u) << "program " << i << " is at its share";
    }
    std::string failure;
    auto newcomer = StartProgram(0x710, &failure);
    EXPECT_EQ(failure, "");
    std::vector<ULONG> source;
    EXPECT_EQ(newcomer->GenSources(1, &source), S_OK) << "its context works";
    newcomer.reset();
    greedy.clear();
    TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(kProcess)));
}

// 300 programs that each hold a context at once: a program keeps what it
// uses (the OpenAL device, its handle, the context), not what its device
// walk was handed, so they all fit.
TEST_F(OpenAL, ThreeHundredProgramsEachHoldAContext)
{
    std::vector<std::unique_ptr<ALPeer>> programs;
    for (ULONG i = 0; i < 300; ++i) {
        std::string failure;
        programs.push_back(StartProgram(0x1000 + i, &failure));
        ASSERT_EQ(failure, "") << "program " << i;
    }
    std::vector<ULONG> source;
    EXPECT_EQ(programs.back()->GenSources(1, &source), S_OK) << "the last one's context works";
    programs.clear();
    TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(kProcess)));
}

}  // namespace
