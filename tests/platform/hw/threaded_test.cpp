// The software card on the threaded clock: periods paced in real time by
// the kernel's dispatcher thread, the test waiting as a client would.
#include "cardrig.h"

#include <atomic>
#include <chrono>
#include <thread>

using cardtest::Check;
using cardtest::MakeWav;
using cardtest::Rig;

namespace {

TEST(CardThreaded, PlaysFixtureWhenNoUnderrun)
{
    tvcard::CardDescription d;
    d.Sink = cardtest::Out("threaded_sink.wav");
    Rig* rig = Rig::Start(d, true);
    ASSERT_NE(rig->mgr, nullptr);
    std::string fixture = MakeWav("threaded.wav", "--channels 2 --frames 14400 --kind tone --seed 6");
    unsigned ch = 0, bits = 0;
    std::vector<uint8_t> data = cardtest::WavData(fixture, &ch, &bits);
    IhaWaveOutStream* stream = rig->NewStream(48000, 2, 16);
    std::vector<HAWAVEOUTSTREAMBUFFER*> buffers = rig->Buffers(data, 9600, HAWOB_FLAG_NOTIFY);
    for (auto* b : buffers) ASSERT_EQ(stream->AddBuffer(b), S_OK);
    // The notices are written by the dispatcher thread, the last of them
    // possibly after a stop: wait until every buffer was handed back (the
    // count published after each notice is recorded), then read them.
    std::atomic<size_t> handed{0};
    rig->onNotice = [&handed](const cardtest::Notice& n) { handed += n.buffers.size(); };
    ASSERT_EQ(stream->Play(), S_OK);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (handed < buffers.size() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stream->Stop();
    rig->onNotice = nullptr;
    ASSERT_EQ(stream->GetSampleFrameCounter(), 14400u);
    rig->card->Flush();
    tvcard::Account a = rig->card->GetAccount();
    size_t done = 0;
    for (const auto& n : rig->notices) {
        EXPECT_EQ(n.irql, DISPATCH_LEVEL);
        done += n.buffers.size();
    }
    EXPECT_EQ(done, buffers.size());
    // Underruns are counted, never silent: a late period shows in the
    // account, and only then may the sink differ before the fixture's end.
    if (a.FirstUnderrunSinkFrame < 0 || a.FirstUnderrunSinkFrame >= 14400)
        EXPECT_EQ(Check("equal " + d.Sink + " " + fixture + " 0"), 0);
    else
        std::printf("underrun at sink frame %lld: %llu frames\n", static_cast<long long>(a.FirstUnderrunSinkFrame),
                    static_cast<unsigned long long>(a.UnderrunFrames));
    stream->Release();
    Rig::Finish();
}

}  // namespace
