// The software AC-3 device's clients on the real OS services: raw frames
// (mode 0), IEC 61937 buffers (mode 1) and a cyclic IEC 61937 buffer
// (mode 2) of the same programme play the PCM the command line's decoder
// (tvsim decode-ac3) makes of its AC-3 file, sample for sample; the data
// path's edge cases; the device's features and configuration.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "ac3sync.h"
#include "clientrig.h"
#include "ntkern.h"

#if defined(__SANITIZE_ADDRESS__)
// OpeningCleansUpAfterEveryAllocationThatFails opens a client once for
// every allocation it can fail (some 150 opens of up to 128 page runs):
// with ASan's default quarantine (256 MB) the freed blocks it holds, each
// padded for page alignment, fill the 32-bit process's address space under
// emulation. 64 MB still holds the frees of the last several opens.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    return "quarantine_size_mb=64";
}
#endif

namespace {

using ac3rig::Rig;
using ac3rig::Timeout;

const ULONG kPcmBytes = 18432;  // one frame of six 16-bit channels
const ULONG kFrameSamples = kPcmBytes / 2;

// The client's frames (L, R, C, LFE, Ls, Rs) against the reference decode:
// six channels alike, or two (a 2/0 programme) in the client's L and R with
// its other four channels silent.
void ExpectSamePcm(const std::vector<SHORT>& pcm, const std::vector<SHORT>& reference, unsigned channels,
                   const std::string& what)
{
    const size_t frames = reference.size() / channels;
    ASSERT_EQ(pcm.size(), frames * 6) << what;
    size_t differing = 0;
    for (size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < 6; ++c) {
            const SHORT expected = channels == 6 ? reference[f * 6 + c] : c < 2 ? reference[f * 2 + c] : 0;
            if (pcm[f * 6 + c] != expected && differing++ < 5)
                ADD_FAILURE() << what << ": frame " << f << " channel " << c << ": " << pcm[f * 6 + c] << " for "
                              << expected;
        }
    EXPECT_EQ(differing, 0u) << what;
}

class ClientTest : public Rig {};

// Mode 1 cuts the bursts into buffers of these sizes (the last one is what
// is left); a size of 0 repeats the one before.
struct Cutting {
    const char* name;
    std::vector<ULONG> sizes;
};
const Cutting kCuttings[] = {
    {"one buffer", {}},
    {"page-sized buffers", {4096, 0}},
    {"a preamble cut after five bytes", {6144 + 5, 0}},
    {"a preamble cut after two bytes", {6144 + 2, 0}},
    {"a payload cut into many buffers", {1000, 0}},
};

TEST_F(ClientTest, EveryModePlaysWhatTheCommandLineDecoderMakesOfTheFile)
{
    for (const char* programme : {"3f2r-lfe-48k-448k", "stereo-48k-192k-karaoke"}) {
        unsigned channels = 0;
        const std::vector<SHORT> reference = Reference(std::string(programme) + ".ac3", &channels);
        const std::vector<BYTE> frames = Fixture(std::string(programme) + ".ac3");
        const std::vector<BYTE> bursts = Fixture(std::string(programme) + ".spdif");
        ASSERT_FALSE(reference.empty());

        // Mode 0: the raw frames through DataFrames.
        {
            pcm.clear();
            CasSoftAC3Client* client = NewApiClient();
            ULONG taken = 0;
            ASSERT_EQ(client->DataFrames(const_cast<BYTE*>(frames.data()), ULONG(frames.size()), &taken), S_OK);
            EXPECT_EQ(taken, frames.size());
            ASSERT_EQ(client->Start(), S_OK);
            PlayAll();
            ExpectSamePcm(pcm, reference, channels, std::string(programme) + ", raw frames");
            client->Release();
        }
        // Mode 1: the bursts in buffers of the caller.
        for (const Cutting& cut : kCuttings) {
            pcm.clear();
            CasSoftAC3Client* client = NewStreamClient();
            void* run = NewRun(bursts);
            ULONG at = 0, size = 0;
            for (size_t i = 0; at < bursts.size(); ++i) {
                if (i < cut.sizes.size() && cut.sizes[i] != 0) size = cut.sizes[i];
                const ULONG n = size == 0 || at + size > bursts.size() ? ULONG(bursts.size()) - at : size;
                ASSERT_EQ(client->AddBuffer(Describe(client, run, at, n)), S_OK);
                at += n;
            }
            ASSERT_EQ(client->Play(), S_OK);
            PlayAll();
            ExpectSamePcm(pcm, reference, channels, std::string(programme) + ", bursts, " + cut.name);
            client->Release();
        }
        // Mode 2: the bursts written round a cyclic buffer and told to the
        // client a piece at a time.
        {
            pcm.clear();
            std::vector<BYTE> cyclic(3 * 6144);
            CasSoftAC3Client* client = NewBufferClient(&cyclic);
            ASSERT_EQ(client->Play(), S_OK);
            for (ULONG at = 0; at < bursts.size();) {
                const ULONG offset = at % cyclic.size();
                ULONG n = ULONG(cyclic.size()) - offset;
                if (n > 5000) n = 5000;
                if (n > bursts.size() - at) n = ULONG(bursts.size()) - at;
                std::memcpy(&cyclic[offset], &bursts[at], n);
                ASSERT_EQ(client->UpdateBuffer(offset, n), S_OK);
                at += n;
                PlayAll(1);
            }
            PlayAll();
            ExpectSamePcm(pcm, reference, channels, std::string(programme) + ", cyclic buffer");
            client->Release();
        }
    }
}

}  // namespace

namespace {

// The PCM of reference frames [first, last) followed by n silent frames.
std::vector<SHORT> Frames(const std::vector<SHORT>& reference, size_t first, size_t last)
{
    return std::vector<SHORT>(reference.begin() + first * kFrameSamples, reference.begin() + last * kFrameSamples);
}

TEST_F(ClientTest, StreamInputWithoutBurstsPlaysOneSilentBufferPer6144Bytes)
{
    unsigned channels = 0;
    const std::vector<SHORT> reference = Reference("3f2r-lfe-48k-448k.ac3", &channels);
    const std::vector<BYTE> bursts = Fixture("3f2r-lfe-48k-448k.spdif");
    ASSERT_EQ(channels, 6u);
    struct Case {
        const char* name;
        ULONG burstsBefore, zeroBytes;
    } const cases[] = {
        {"zeros only", 0, 5 * 6144},
        {"a run of zeros between bursts", 3, 3 * 6144},
    };
    for (const Case& c : cases) {
        pcm.clear();
        std::vector<BYTE> data(bursts.begin(), bursts.begin() + c.burstsBefore * 6144);
        data.resize(data.size() + c.zeroBytes, 0);
        if (c.burstsBefore != 0) data.insert(data.end(), bursts.begin() + c.burstsBefore * 6144, bursts.end());
        CasSoftAC3Client* client = NewStreamClient();
        void* run = NewRun(data);
        // The caller's page-sized buffers: a buffer without a burst moves the
        // distance from the last one on.
        for (ULONG at = 0; at < data.size(); at += 4096) {
            const ULONG n = ULONG(data.size()) - at < 4096 ? ULONG(data.size()) - at : 4096;
            ASSERT_EQ(client->AddBuffer(Describe(client, run, at, n)), S_OK);
        }
        ASSERT_EQ(client->Play(), S_OK);
        PlayAll();
        std::vector<SHORT> expected = Frames(reference, 0, c.burstsBefore);
        expected.resize(expected.size() + c.zeroBytes / 6144 * kFrameSamples, 0);
        if (c.burstsBefore != 0) {
            const std::vector<SHORT> rest = Frames(reference, c.burstsBefore, reference.size() / kFrameSamples);
            expected.insert(expected.end(), rest.begin(), rest.end());
        }
        ExpectSamePcm(pcm, expected, 6, c.name);
        client->Release();
    }
}

// Frames of 44.1 and 32 kHz play decoded at their own rate (the card
// converts them), and a 48 kHz stream after them at 48 kHz again; frames
// of a bit-stream id the decoder does not take play as silence. Positions
// reach the end of the data either way.
TEST_F(ClientTest, FramesPlayAtTheirOwnRate)
{
    struct Case {
        const char* file;
        ULONG rate;
        bool refused;  // every frame's bsid set to 11
    } const cases[] = {
        {"stereo-44k-160k.ac3", 44100, false},        {"3f2r-lfe-32k-320k.ac3", 32000, false},
        {"stereo-32k-128k.ac3", 32000, false},        {"3f2r-lfe-48k-448k.ac3", 48000, false},
        {"stereo-48k-192k-karaoke.ac3", 48000, true},
    };
    for (const Case& c : cases) {
        pcm.clear();
        std::vector<BYTE> frames = Fixture(c.file);
        unsigned channels = 0;
        std::vector<SHORT> reference = Reference(c.file, &channels);
        if (c.refused) {
            for (ULONG at = 0, size = 0; at < frames.size(); at += size) {
                ULONG start = at;
                ASSERT_TRUE(ac3sync::FindRawFrame(frames.data(), ULONG(frames.size()), &start, &size));
                frames[at + 5] = BYTE((11 << 3) | (frames[at + 5] & 7));
            }
            reference.assign(reference.size(), 0);
        }
        rates.clear();
        CasSoftAC3Client* client = NewApiClient();
        ULONG taken = 0;
        ASSERT_EQ(client->DataFrames(frames.data(), ULONG(frames.size()), &taken), S_OK);
        ASSERT_EQ(client->Start(), S_OK);
        PlayAll();
        ExpectSamePcm(pcm, reference, channels, c.file);
        // Every buffer went out at the frames' rate; 48 kHz as opened.
        EXPECT_EQ(rates, std::vector<ULONG>(pcm.size() / kFrameSamples, c.refused ? 48000 : c.rate)) << c.file;
        ULONG position = 0;
        EXPECT_EQ(client->ByteCount(&position), S_OK);
        EXPECT_EQ(position, frames.size()) << c.file;
        client->Release();
    }
}

// Streams of three rates one after another: a frame of a new rate waits
// until the buffers of the old rate have played, so that none plays at
// another rate than its own (the card takes a new rate from its next period
// on), and every frame plays.
TEST_F(ClientTest, ARateChangeWaitsForTheBuffersOfTheOldRate)
{
    const struct {
        const char* file;
        ULONG rate;
    } parts[] = {
        {"stereo-44k-160k.ac3", 44100}, {"stereo-48k-192k-karaoke.ac3", 48000}, {"stereo-32k-128k.ac3", 32000}};
    std::vector<BYTE> frames;
    std::vector<ULONG> expectedRates;
    for (const auto& part : parts) {
        const std::vector<BYTE> bytes = Fixture(part.file);
        frames.insert(frames.end(), bytes.begin(), bytes.end());
        unsigned channels = 0;
        expectedRates.insert(expectedRates.end(), Reference(part.file, &channels).size() / (2 * 1536), part.rate);
    }
    // The reference decodes the three as one stream, as the client does.
    const std::string joined = disk + "/three-rates.ac3";
    std::ofstream(joined, std::ios::binary).write(reinterpret_cast<const char*>(frames.data()), long(frames.size()));
    unsigned channels = 0;
    const std::vector<SHORT> reference = Reference(joined, &channels);
    ASSERT_EQ(channels, 2u);
    CasSoftAC3Client* client = NewApiClient();
    ULONG taken = 0;
    ASSERT_EQ(client->DataFrames(frames.data(), ULONG(frames.size()), &taken), S_OK);
    ASSERT_EQ(client->Start(), S_OK);
    PlayAll();
    ExpectSamePcm(pcm, reference, 2, "three rates");
    EXPECT_EQ(rates, expectedRates);
    EXPECT_EQ(queuedAtRateChange, std::vector<ULONG>(2, 0u));
    client->Release();
}

TEST_F(ClientTest, RawInputIsCutIntoChunksOfTheFrameSizeOnceOneIsFound)
{
    // 10,000 bytes without a sync, then 1,536-byte frames: 3,072-byte
    // chunks until the chunk that holds the first sync, 1,536 after it.
    const std::vector<BYTE> frames = Fixture("3f2r-48k-384k.ac3");
    std::vector<BYTE> data(10000, 0x55);
    data.insert(data.end(), frames.begin(), frames.end());
    CasSoftAC3Client* client = NewApiClient();
    ULONG taken = 0;
    ASSERT_EQ(client->DataFrames(data.data(), ULONG(data.size()), &taken), S_OK);
    EXPECT_EQ(taken, data.size());
    const ULONG chunks = 4 + (ULONG(data.size()) - 4 * 3072 + 1535) / 1536;
    EXPECT_EQ(client->Snapshot().filledFrames, chunks);
    EXPECT_EQ(client->Snapshot().frameSize, 1536u);
    client->Release();
}

TEST_F(ClientTest, RawInputComesBackInBatchesOf6144Bytes)
{
    const std::vector<BYTE> frames = Fixture("3f2r-48k-384k.ac3");
    CasSoftAC3Client* client = NewApiClient();
    ULONG taken = 0;
    ASSERT_EQ(client->DataFrames(const_cast<BYTE*>(frames.data()), ULONG(frames.size()), &taken), S_OK);
    ASSERT_EQ(client->Start(), S_OK);
    // The nodes come back when a descriptor that ends a run of 6,144 bytes
    // given has played: 3,072 + 1,536 + 1,536 first, then four 1,536s.
    std::vector<ULONG> batches;
    ULONG free = client->Snapshot().freeFrames;
    while (PlayAll(1) != 0) {
        const ULONG now = client->Snapshot().freeFrames;
        if (now != free) batches.push_back(now - free);
        free = now;
    }
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(batches[0], 3u);
    for (size_t i = 1; i < batches.size(); ++i) EXPECT_EQ(batches[i], 4u) << "batch " << i;
    client->Release();
}

// Raw frames given in calls of any size, after any lead-in, in either byte
// order, with a call ending at every byte of a frame's header: every frame
// plays, as the command line's decoder makes it of the file.
TEST_F(ClientTest, RawInputOfAnyFeedPlaysEveryFrame)
{
    unsigned channels = 0;
    const std::vector<SHORT> reference = Reference("stereo-48k-192k-karaoke.ac3", &channels);
    const std::vector<BYTE> normal = Fixture("stereo-48k-192k-karaoke.ac3");
    std::vector<BYTE> swapped = normal;
    for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    const ULONG frameBytes = 768;  // 192 kbit/s at 48 kHz
    ASSERT_EQ(normal.size() % frameBytes, 0u);
    struct Case {
        std::string name;
        ULONG leadIn;
        // Sizes of the calls in turn; the last one repeats.
        std::vector<ULONG> calls;
    };
    std::vector<Case> cases;
    for (ULONG lead : {0u, 766u})
        for (ULONG size : {1u, 5u, 766u, 1000u, 3072u, 100000u})
            cases.push_back({"lead-in " + std::to_string(lead) + ", calls of " + std::to_string(size), lead, {size}});
    // A call that ends k bytes into the header of the second frame, and
    // one that ends k bytes into the third frame after a 766-byte lead-in.
    for (ULONG k = 1; k <= 7; ++k) {
        cases.push_back({"a call ending " + std::to_string(k) + " bytes into a frame", 0, {frameBytes + k, 100000}});
        cases.push_back(
            {"after a lead-in, " + std::to_string(k) + " bytes into a frame", 766, {766 + 2 * frameBytes + k, 100000}});
    }
    for (const std::vector<BYTE>* frames : {&normal, static_cast<const std::vector<BYTE>*>(&swapped)}) {
        for (const Case& c : cases) {
            const std::string what = c.name + (frames == &swapped ? ", byte-swapped" : "");
            std::vector<BYTE> data(c.leadIn, 0);
            data.insert(data.end(), frames->begin(), frames->end());
            pcm.clear();
            CasSoftAC3Client* client = NewApiClient();
            ULONG at = 0;
            for (size_t i = 0; at < data.size(); ++i) {
                const ULONG want = c.calls[i < c.calls.size() ? i : c.calls.size() - 1];
                const ULONG n = want < data.size() - at ? want : ULONG(data.size()) - at;
                ULONG taken = 0;
                ASSERT_EQ(client->DataFrames(data.data() + at, n, &taken), S_OK) << what;
                ASSERT_EQ(taken, n) << what << ": call " << i;
                at += n;
            }
            ASSERT_EQ(client->Start(), S_OK);
            PlayAll();
            ExpectSamePcm(pcm, reference, channels, what);
            client->Release();
        }
    }
}

TEST_F(ClientTest, TheOutputStartsOnlyOnceMoreThanFourBuffersAreQueued)
{
    const std::vector<BYTE> bursts = Fixture("3f2r-lfe-48k-448k.spdif");
    CasSoftAC3Client* client = NewStreamClient();
    void* run = NewRun(bursts);
    ASSERT_EQ(client->AddBuffer(Describe(client, run, 0, 2 * 6144)), S_OK);
    ASSERT_EQ(client->Play(), S_OK);
    EXPECT_EQ(client->GetState() & (AC3STATE_RUNNING | AC3STATE_STARTPENDING),
              AC3STATE_RUNNING | AC3STATE_STARTPENDING);
    auto plays = [&] { return std::count(Out().calls.begin(), Out().calls.end(), "Play"); };
    for (ULONG burst = 2; burst < 5; ++burst) {
        ASSERT_EQ(client->AddBuffer(Describe(client, run, burst * 6144, 6144)), S_OK);
        EXPECT_EQ(plays(), burst < 4 ? 0 : 1) << "with " << burst + 1 << " frames queued";
    }
    EXPECT_EQ(client->GetState() & AC3STATE_STARTPENDING, 0u);
    client->Release();
}

// The end of a stream: once the input has run out, the output plays every
// buffer decoded, the last one too, and only then waits (paused, start
// pending) for more; the position reaches the end of the data, so a stop
// after the last frame loses nothing. Mid-stream the output waits the same
// way, for more than four buffers, and resumes.
TEST_F(ClientTest, TheLastBufferOfAStreamPlaysBeforeTheOutputWaitsForMore)
{
    const std::vector<BYTE> frames = Fixture("3f2r-lfe-48k-448k.ac3");
    CasSoftAC3Client* client = NewApiClient();
    // A paused output plays nothing.
    auto lastTransport = [&] {
        for (auto call = Out().calls.rbegin(); call != Out().calls.rend(); ++call)
            if (*call == "Play" || *call == "Pause" || *call == "Stop") return *call;
        return std::string();
    };
    auto playWhileRunning = [&] {
        ULONG played = 0;
        while (lastTransport() == "Play" && PlayAll(1) == 1) ++played;
        return played;
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the stream" : "more after a wait");
        pcm.clear();
        ULONG taken = 0;
        ASSERT_EQ(client->DataFrames(const_cast<BYTE*>(frames.data()), ULONG(frames.size()), &taken), S_OK);
        ASSERT_EQ(taken, frames.size());
        if (round == 0) {
            ASSERT_EQ(client->Start(), S_OK);
        }
        const ULONG decoded = ULONG(pcm.size() / kFrameSamples);
        ASSERT_GT(decoded, 4u);
        EXPECT_EQ(playWhileRunning(), decoded) << "every decoded buffer played";
        EXPECT_TRUE(Out().pending.empty());
        EXPECT_EQ(lastTransport(), "Pause") << "the output waits for more";
        EXPECT_EQ(client->GetState() & (AC3STATE_RUNNING | AC3STATE_STARTPENDING),
                  AC3STATE_RUNNING | AC3STATE_STARTPENDING);
        ULONG position = 0;
        EXPECT_EQ(client->ByteCount(&position), S_OK);
        EXPECT_EQ(position, (round + 1) * frames.size()) << "the position reached the end";
    }
    ASSERT_EQ(client->StopA(), S_OK);
    client->Release();
}

// An output buffer the card has no descriptor for loses its frame: the
// client decodes no more, and its caller hears of it as out of memory at
// once and at each call after, until a stop starts the stream afresh.
TEST_F(ClientTest, AnOutputBufferTheCardRefusesFailsTheCallerAsOutOfMemory)
{
    const std::vector<BYTE> frames = Fixture("3f2r-lfe-48k-448k.ac3");
    const std::vector<BYTE> bursts = Fixture("3f2r-lfe-48k-448k.spdif");
    // Raw frames: the call whose frame is lost says so, and so does each
    // call after it, taking nothing.
    {
        pcm.clear();
        CasSoftAC3Client* client = NewApiClient();
        Out().acquireFails = true;
        ULONG taken = 0;
        EXPECT_EQ(client->DataFrames(const_cast<BYTE*>(frames.data()), ULONG(frames.size()), &taken), E_OUTOFMEMORY);
        EXPECT_GT(taken, 0u);
        EXPECT_EQ(client->DataFrames(const_cast<BYTE*>(frames.data()), ULONG(frames.size()), &taken), E_OUTOFMEMORY);
        EXPECT_EQ(taken, 0u);
        ULONG position = 0, samples = 0;
        EXPECT_EQ(client->ByteCount(&position), E_OUTOFMEMORY);
        EXPECT_EQ(client->SampleCount(&samples), E_OUTOFMEMORY);
        Out().acquireFails = false;
        EXPECT_EQ(client->Start(), S_OK);
        PlayAll();
        EXPECT_TRUE(pcm.empty()) << "nothing decoded after the loss";
        // A stop starts afresh.
        EXPECT_EQ(client->Stop(), S_OK);
        EXPECT_EQ(client->DataFrames(const_cast<BYTE*>(frames.data()), ULONG(frames.size()), &taken), S_OK);
        EXPECT_EQ(taken, frames.size());
        EXPECT_EQ(client->ByteCount(&position), S_OK);
        client->Release();
    }
    // Bursts: the buffer that was taken stays taken; the next is refused
    // and stays its caller's.
    {
        pcm.clear();
        CasSoftAC3Client* client = NewStreamClient();
        void* run = NewRun(bursts);
        Out().acquireFails = true;
        const ULONG half = ULONG(bursts.size() / 2);
        ASSERT_EQ(client->AddBuffer(Describe(client, run, 0, half)), S_OK);
        HAWAVEOUTSTREAMBUFFER* refused = Describe(client, run, half, ULONG(bursts.size()) - half);
        EXPECT_EQ(client->AddBuffer(refused), E_OUTOFMEMORY);
        EXPECT_EQ(client->StreamFace()->ReleaseBuffer(refused), S_OK);
        Out().acquireFails = false;
        EXPECT_EQ(client->Play(), S_OK);
        PlayAll();
        EXPECT_TRUE(pcm.empty());
        client->Release();
    }
}

// A client closed straight after its last frame, before the output played
// it (or stopped first, as a player ends a stream), leaves the output to
// play every decoded buffer to the end; the output goes once played out,
// when the device next makes a client. A reset before the close takes the
// stream back, and nothing more plays.
TEST_F(ClientTest, ClosingAfterTheLastFrameLetsTheOutputPlayToTheEnd)
{
    const std::vector<BYTE> frames = Fixture("3f2r-lfe-48k-448k.ac3");
    const ULONG frameCount = ULONG(frames.size() / 1792);  // 448 kbit/s at 48 kHz
    struct Case {
        const char* name;
        const char* before;  // the call before the close
        bool plays;
    } const cases[] = {
        {"closed", "", true},
        {"stopped, then closed", "StopA", true},
        {"reset, then closed", "Reset", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CasSoftAC3Client* client = NewApiClient();
        tvtest::FakeWaveOutStream& out = Out();
        ULONG taken = 0;
        ASSERT_EQ(client->DataFrames(const_cast<BYTE*>(frames.data()), ULONG(frames.size()), &taken), S_OK);
        ASSERT_EQ(client->Start(), S_OK);
        ASSERT_EQ(out.pending.size(), frameCount);
        ASSERT_EQ(PlayAll(2), 2u);
        if (std::string(c.before) == "StopA") {
            ASSERT_EQ(client->StopA(), S_OK);
        } else if (std::string(c.before) == "Reset") {
            ASSERT_EQ(client->Reset(), S_OK);
        }
        const size_t callsAtClose = out.calls.size();
        client->Release();
        ULONG played = 0;
        while (!out.pending.empty() && out.calls.back() == "Play") {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            out.Complete(1);
            KeLowerIrql(old);
            ++played;
        }
        EXPECT_EQ(played, c.plays ? frameCount - 2 : 0u);
        EXPECT_TRUE(out.pending.empty());
        EXPECT_EQ(out.Refs(), c.plays ? 1 : 0) << "kept until played out";
        // The next client of the device: the played-out output goes.
        CasSoftAC3Client* next = NewApiClient();
        EXPECT_EQ(out.Refs(), 0);
        EXPECT_NE(std::find(out.calls.begin() + long(callsAtClose), out.calls.end(), "Stop"), out.calls.end());
        next->Release();
    }
    // With every card stream taken, one by an end still playing: that end
    // gives way to a new client.
    waveOut.streamLimit = 1;
    CasSoftAC3Client* client = NewApiClient();
    ULONG taken = 0;
    ASSERT_EQ(client->DataFrames(const_cast<BYTE*>(frames.data()), ULONG(frames.size()), &taken), S_OK);
    ASSERT_EQ(client->Start(), S_OK);
    tvtest::FakeWaveOutStream& playing = Out();
    client->Release();
    ASSERT_EQ(playing.Refs(), 1);
    ITvUnknown* api = nullptr;
    ASSERT_EQ(devices.back()->CreateAC3API(nullptr, nullptr, &api), S_OK);
    EXPECT_EQ(playing.Refs(), 0);
    api->Release();
}

TEST_F(ClientTest, ByteCountNeverGoesBackAndCreepsOnWhilePlaybackStalls)
{
    const std::vector<BYTE> frames = Fixture("3f2r-48k-384k.ac3");
    CasSoftAC3Client* client = NewApiClient();
    ULONG position = 0;
    EXPECT_EQ(client->ByteCount(&position), S_OK);
    EXPECT_EQ(position, 0u) << "not running";
    ULONG taken = 0;
    ASSERT_EQ(client->DataFrames(const_cast<BYTE*>(frames.data()), ULONG(frames.size()), &taken), S_OK);
    ASSERT_EQ(client->Start(), S_OK);
    ASSERT_EQ(client->GetState() & AC3STATE_STARTPENDING, 0u);
    // Frames in flight and nothing played: 4 more a call.
    ULONG a = 0, b = 0;
    client->ByteCount(&a);
    client->ByteCount(&b);
    EXPECT_EQ(b, a + 4);
    ULONG last = b;
    do {
        EXPECT_EQ(client->ByteCount(&position), S_OK);
        EXPECT_GE(position, last);
        last = position;
    } while (PlayAll(1) != 0);
    EXPECT_EQ(last, frames.size());
    // Paused: it stands.
    ASSERT_EQ(client->StopA(), S_OK);
    client->ByteCount(&a);
    client->ByteCount(&b);
    EXPECT_EQ(b, a);
    ULONG samples = 0;
    EXPECT_EQ(client->SampleCount(&samples), S_OK);
    EXPECT_EQ(samples, b / 4);
    client->Release();
}

TEST_F(ClientTest, InputStarvedFor32CompletionsGoesBackToItsOwner)
{
    const std::vector<BYTE> bursts = Fixture("3f2r-lfe-48k-448k.spdif");
    CasSoftAC3Client* client = NewStreamClient();
    void* run = NewRun(bursts);
    // A burst header and part of its frame: never a whole frame.
    ASSERT_EQ(client->AddBuffer(Describe(client, run, 0, 600)), S_OK);
    ASSERT_EQ(client->Play(), S_OK);
    Timeout* timeout = timerMgr.timeouts.back();
    EXPECT_EQ(timeout->frames, 6144u);
    EXPECT_TRUE(timeout->running);
    // The timer stands in for played output while the output waits.
    for (int i = 0; i < 32; ++i) timeout->Fire();
    EXPECT_TRUE(handed.empty()) << "32 completions without a frame";
    timeout->Fire();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].message, HAWOD_BUFFERSDONE);
    ASSERT_EQ(handed[0].chain.size(), 1u);
    EXPECT_EQ(handed[0].chain[0].State, AC3BUF_DONE);
    client->Release();
}

TEST_F(ClientTest, RevokingFlushesTheOutputWithoutItsCompletionsComingBack)
{
    const std::vector<BYTE> bursts = Fixture("3f2r-lfe-48k-448k.spdif");
    CasSoftAC3Client* client = NewStreamClient();
    void* run = NewRun(bursts);
    std::vector<HAWAVEOUTSTREAMBUFFER*> added;
    for (ULONG burst = 0; burst < 3; ++burst) {
        added.push_back(Describe(client, run, burst * 6144, 6144));
        ASSERT_EQ(client->AddBuffer(added.back()), S_OK);
    }
    ASSERT_EQ(Out().pending.size(), 3u);
    // The output's stream hands its buffers back as played when it stops:
    // while the output is flushed they only give their descriptors back.
    Out().stopMessage = HAWOD_BUFFERSDONE;
    ULONG count = 0;
    ASSERT_EQ(client->RevokeBuffers(added[1], added[1], &count), S_OK);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].message, HAWOD_BUFFERSREVOKED);
    EXPECT_TRUE(Out().pending.empty());
    EXPECT_EQ(client->Output()->GetAvailableBufferCount(), MCSTREAM_BUFFERS);
    EXPECT_EQ(client->Snapshot().inputBytes, 2 * 6144u) << "the revoked buffer's bytes no longer count";
    client->Release();
}

TEST_F(ClientTest, CyclicBufferRangesAndPositions)
{
    std::vector<BYTE> cyclic(4 * 6144);
    CasSoftAC3Client* client = NewBufferClient(&cyclic);
    EXPECT_EQ(client->UpdateBuffer(4 * 6144 - 100, 101), E_INVALIDARG) << "past the buffer's end";
    EXPECT_EQ(client->UpdateBuffer(4 * 6144 + 1, 0), E_INVALIDARG);
    EXPECT_EQ(client->UpdateBuffer(0, 4 * 6144), S_OK);
    EXPECT_EQ(client->SetNotificationFrequency(480), S_OK);
    Timeout* timeout = timerMgr.timeouts.back();
    EXPECT_EQ(timeout->frames, 480u);
    EXPECT_EQ(timeout->flag, 1u);
    ASSERT_EQ(client->Play(), S_OK);
    timerMgr.counter = timerMgr.counter + 1000;
    EXPECT_EQ(client->GetPlaybackPosition(), 4000u);
    timerMgr.counter = timerMgr.counter + 6 * 6144;
    EXPECT_EQ(client->GetPlaybackPosition(), (4000u + 24u * 6144u) % (4 * 6144));
    timeout->Fire();
    EXPECT_EQ(bufferTicks, 1u);
    client->Release();

    // A client without a mapping has no position.
    std::vector<BYTE> none;
    CasSoftAC3Client* stream = NewStreamClient();
    EXPECT_EQ(stream->GetPlaybackPosition(), 0u);
    stream->Release();
}

}  // namespace

namespace {

TEST_F(ClientTest, DeviceFeaturesAndClientCreation)
{
    CasSoftAC3Device* d = NewDevice(false);
    GUID feature;
    ULONG size = 0;
    EXPECT_EQ(d->QuerySupport(0, feature, size), S_OK);
    EXPECT_EQ(feature, FEATUREUID_SWAC3WaveOutRndr);
    EXPECT_EQ(size, 96u);
    EXPECT_EQ(d->QuerySupport(1, feature, size), S_OK);
    EXPECT_EQ(feature, FEATUREUID_PluginEngineRndr);
    EXPECT_EQ(d->QuerySupport(2, feature, size), E_FAIL);
    TvRendererReference r = ac3rig::ReferenceTo(IID_IhaWaveOutDevice);
    Property_Value_Format value = {sizeof r, 3, &r, 1};
    EXPECT_EQ(d->SetFeature(FEATUREUID_WaveOutRndr, &value), E_FAIL) << "a feature of neither row";
    Property_Value_Format shortValue = {sizeof r - 1, 3, &r, 1};
    EXPECT_EQ(d->SetFeature(FEATUREUID_SWAC3WaveOutRndr, &shortValue), E_FAIL) << "a record short of the row";

    // Without its wave-out device the device makes no client.
    ITvUnknown* api = nullptr;
    EXPECT_EQ(d->CreateAC3API(nullptr, nullptr, &api), E_FAIL);
    EXPECT_EQ(api, nullptr);
    // The final commit binds nothing; a reference that answers other than
    // exactly S_OK binds nothing either.
    ASSERT_EQ(d->SetFeature(FEATUREUID_SWAC3WaveOutRndr, &value), S_OK);
    EXPECT_EQ(d->CommitFeature(FMGR_STATE_FINAL), S_OK);
    EXPECT_EQ(d->WaveOut(), nullptr);
    device.queryObjectAnswersSFalse = true;
    EXPECT_EQ(d->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    EXPECT_EQ(d->WaveOut(), nullptr);
    device.queryObjectAnswersSFalse = false;
    EXPECT_EQ(d->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    EXPECT_EQ(d->WaveOut(), &waveOut);

    // Streams and buffers: exactly one configuration with the AC-3 flag.
    HAWAVESTREAMCONFIG plain = {this, -1, 48000, 0x20, 2, 0, 3, this, 0};
    HAWAVESTREAMCONFIG ac3 = plain;
    ac3.Ac3 = 1;
    HAWAVESTREAMCONFIG* configs[2] = {&ac3, &ac3};
    HAWAVESTREAMCONFIG* plainConfigs[1] = {&plain};
    IhaWaveOutStream* stream = nullptr;
    EXPECT_EQ(d->CreateStreams(2, configs, &OwnerRoutine, 0, &stream), E_FAIL);
    EXPECT_EQ(d->CreateStreams(1, plainConfigs, &OwnerRoutine, 0, &stream), E_FAIL);
    EXPECT_EQ(stream, nullptr);
    ASSERT_EQ(d->CreateStreams(1, configs, &OwnerRoutine, 0, &stream), S_OK);
    EXPECT_EQ(stream->GetUserData(), ULONG_PTR(this));
    EXPECT_EQ(d->SetDestDevice(3), S_OK);
    auto* client = static_cast<CasSoftAC3Client*>(stream);
    EXPECT_EQ(client->Open(AC3_MODE_WAVESTREAM), E_FAIL) << "already open";
    EXPECT_EQ(client->SetXferMode(7), S_OK);
    ASSERT_EQ(client->Play(), S_OK);
    EXPECT_EQ(client->SetXferMode(9), S_OK) << "accepted while running, and changes nothing";
    stream->Release();
}

TEST_F(ClientTest, ASecondEventGivesTheFirstBackAndEventsComeEveryNNodes)
{
    // Seven 1,536-byte frames twice: a 3,072-byte chunk, then twelve of
    // 1,536, in thirteen frame nodes.
    std::vector<BYTE> frames = Fixture("3f2r-48k-384k.ac3");
    frames.insert(frames.end(), frames.begin(), frames.end());
    CasSoftAC3Client* client = NewApiClient();
    ASSERT_EQ(client->NotifyEvent(5, 1, 0), S_OK);
    ASSERT_EQ(client->NotifyEvent(7, 5, 0), S_OK);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, NOTIFY_MSG_RELEASE);
    EXPECT_EQ(events[0].event, 5u);
    events.clear();
    ULONG taken = 0;
    ASSERT_EQ(client->DataFrames(frames.data(), ULONG(frames.size()), &taken), S_OK);
    EXPECT_EQ(client->Snapshot().filledFrames, 13u);
    ASSERT_EQ(client->Start(), S_OK);
    PlayAll();
    // Batches of 6,144 bytes come back (nodes 1-3, 4-7, 8-11; the last two
    // wait for more input): the event is due at 5 and at 10 completed nodes,
    // and stays pending.
    EXPECT_EQ(client->Snapshot().completedNodes, 11u);
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.message, NOTIFY_MSG_SIGNAL);
        EXPECT_EQ(e.event, 7u);
    }
    // Closing hands the last two nodes back, which empties the filled
    // nodes to the low-water mark of 0 (the event is due), then gives the
    // pending event back.
    events.clear();
    client->Release();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, NOTIFY_MSG_SIGNAL);
    EXPECT_EQ(events[1].message, NOTIFY_MSG_RELEASE);
    EXPECT_EQ(events[1].event, 7u);
}

// The channels (of L, R, C, LFE, Ls, Rs) that carry sound.
std::vector<bool> Carried(const std::vector<SHORT>& pcm)
{
    std::vector<bool> carried(6, false);
    for (size_t i = 0; i < pcm.size(); ++i) carried[i % 6] = carried[i % 6] || pcm[i] != 0;
    return carried;
}

class SpeakerTest : public ClientTest {
protected:
    void SetUp() override {}
};

TEST_F(SpeakerTest, TheSpeakerCountChoosesTheOutputLayout)
{
    const std::string key = "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\OrvoQ7x\\DevCon\\" +
                            std::string("PCI&VEN_7A1E&DEV_0B72") + "\\CurrentSpeakerInfo]\n";
    struct Case {
        const char* name;
        std::string registry;
        std::vector<bool> carried;
    } const cases[] = {
        {"no speaker record: six", "", {true, true, true, true, true, true}},
        {"2 speakers and no satellite: as six",
         key + "\"Num Speakers\"=dword:00000002\n\"Num Satellite\"=dword:00000000\n",
         {true, true, true, true, true, true}},
        {"2 speakers and a satellite: two channels",
         key + "\"Num Speakers\"=dword:00000002\n\"Num Satellite\"=dword:00000001\n",
         {true, true, false, false, false, false}},
        {"4 speakers: 2/2", key + "\"Num Speakers\"=dword:00000004\n", {true, true, false, false, true, true}},
        {"5 speakers: six", key + "\"Num Speakers\"=dword:00000005\n", {true, true, true, true, true, true}},
    };
    const std::vector<BYTE> frames = Fixture("3f2r-lfe-48k-448k.ac3");
    for (const Case& c : cases) {
        Boot(c.registry);
        pcm.clear();
        CasSoftAC3Client* client = NewApiClient();
        ULONG taken = 0;
        ASSERT_EQ(client->DataFrames(const_cast<BYTE*>(frames.data()), ULONG(frames.size()), &taken), S_OK);
        ASSERT_EQ(client->Start(), S_OK);
        PlayAll();
        EXPECT_EQ(Carried(pcm), c.carried) << c.name;
        client->Release();
        TearDown();
        root = nullptr;
        disk.clear();
    }
    // A device key too long for the path leaves the six-channel default.
    device.deviceKey = std::u16string(80, u'K');
    Boot(key);
    pcm.clear();
    CasSoftAC3Client* client = NewApiClient();
    EXPECT_EQ(client->GetState() & AC3STATE_OPEN, AC3STATE_OPEN);
    client->Release();
}

TEST_F(ClientTest, OpeningCleansUpAfterEveryAllocationThatFails)
{
    // The device (with its lock) is made first: the failures are the client's.
    CasSoftAC3Device* d = NewDevice();
    const ULONG blocks = TvPoolTotalBlocks();
    ULONG failures = 0;
    for (ULONG pass = 0; pass < 1000; ++pass) {
        TvPoolFailAllocationAfter(0, pass);
        ITvUnknown* api = nullptr;
        const HRESULT hr = d->CreateAC3API(reinterpret_cast<PVOID>(&EventRoutine), this, &api);
        const bool failed = TvPoolPendingFailures() == 0;
        TvPoolFailNextAllocations(0);
        if (SUCCEEDED(hr)) {
            api->Release();
            if (!failed) break;
        } else {
            EXPECT_TRUE(hr == E_FAIL || hr == E_OUTOFMEMORY) << std::hex << hr;
            ++failures;
        }
        EXPECT_EQ(TvPoolTotalBlocks(), blocks) << "after failing allocation " << pass;
    }
    EXPECT_GT(failures, 100u) << "the frame nodes' page runs alone";
}

}  // namespace

namespace {

// A hook that holds the thread that first reaches a step until released.
struct Holder {
    std::mutex lock;
    std::condition_variable changed;
    std::string step;
    bool held = false, released = false, waited = false;
    std::thread::id holding;
    void Hold(const char* at)
    {
        std::unique_lock<std::mutex> guard(lock);
        if (step != at || held) return;
        held = true;
        holding = std::this_thread::get_id();
        changed.notify_all();
        changed.wait(guard, [this] { return released; });
    }
    // Waits (failing after a generous time, never passing by it) until cond.
    bool Await(const std::function<bool()>& cond)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(60), cond);
    }
    void Release()
    {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
} g_holder;

void HoldAt(CasSoftAC3Client*, const char* step) { g_holder.Hold(step); }
void WaitSeen(MultiChannelPlayStream*)
{
    std::lock_guard<std::mutex> guard(g_holder.lock);
    g_holder.waited = true;
    g_holder.changed.notify_all();
}

class ClientRaceTest : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        g_holder.step.clear();
        g_holder.held = g_holder.released = g_holder.waited = false;
        g_ac3ClientHook = &HoldAt;
        g_mcStreamWaitHook = &WaitSeen;
    }
    void TearDown() override
    {
        g_ac3ClientHook = nullptr;
        g_mcStreamWaitHook = nullptr;
        ClientTest::TearDown();
    }
};

TEST_F(ClientRaceTest, WorkAddedWhileTheDecodeLoopLetsGoIsDoneByThatLoop)
{
    const std::vector<BYTE> bursts = Fixture("3f2r-lfe-48k-448k.spdif");
    CasSoftAC3Client* client = NewStreamClient();
    void* run = NewRun(bursts);
    // The loop of the first buffer is held after its work, before it lets
    // go; the second buffer comes meanwhile.
    g_holder.step = "unguard";
    std::thread first([&] { client->AddBuffer(Describe(client, run, 0, 6144)); });
    ASSERT_TRUE(g_holder.Await([] { return g_holder.held; }));
    EXPECT_EQ(Out().pending.size(), 1u);
    ASSERT_EQ(client->AddBuffer(Describe(client, run, 6144, 6144)), S_OK);
    EXPECT_EQ(Out().pending.size(), 1u) << "a loop runs: the second caller leaves its work to it";
    g_holder.Release();
    first.join();
    EXPECT_EQ(Out().pending.size(), 2u) << "the running loop went round once more";
    client->Release();
}

TEST_F(ClientRaceTest, ClosingWaitsForAnOutputCompletionOnAnotherThread)
{
    const std::vector<BYTE> frames = Fixture("3f2r-48k-384k.ac3");
    CasSoftAC3Client* client = NewApiClient();
    ULONG taken = 0;
    ASSERT_EQ(client->DataFrames(const_cast<BYTE*>(frames.data()), ULONG(frames.size()), &taken), S_OK);
    ASSERT_EQ(client->Start(), S_OK);
    // A played buffer's completion runs the decode loop on another thread
    // and is held there.
    g_holder.step = "unguard";
    std::thread player([&] { PlayAll(1); });
    ASSERT_TRUE(g_holder.Await([] { return g_holder.held; }));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        client->Release();
        closed = true;
    });
    // The close reaches the output's wait for the completion under way.
    ASSERT_TRUE(g_holder.Await([] { return g_holder.waited; }));
    EXPECT_FALSE(closed);
    g_holder.Release();
    player.join();
    closer.join();
    EXPECT_TRUE(closed);
}

// The event found due is swapped out by the caller before the completion
// routine signals it: the old event goes back once, unsignalled, and
// neither it nor its successor (not due by its own terms) is signalled.
TEST_F(ClientRaceTest, AnEventSwappedBeforeItsSignalGoesBackOnceAndUnsignalled)
{
    struct Case {
        const char* name;
        ULONG next;
    };
    for (const Case& c : {Case{"another event", 9}, Case{"no event", 0}}) {
        SCOPED_TRACE(c.name);
        g_holder.held = g_holder.released = false;
        const std::vector<BYTE> frames = Fixture("3f2r-48k-384k.ac3");
        CasSoftAC3Client* client = NewApiClient();
        ASSERT_EQ(client->NotifyEvent(7, 1, 0), S_OK) << "due at every node";
        ULONG taken = 0;
        ASSERT_EQ(client->DataFrames(const_cast<BYTE*>(frames.data()), ULONG(frames.size()), &taken), S_OK);
        ASSERT_EQ(client->Start(), S_OK);
        // A played buffer's nodes come back on another thread, which is held
        // after finding the event due, before it signals.
        g_holder.step = "signal";
        events.clear();
        std::thread player([&] { PlayAll(); });
        ASSERT_TRUE(g_holder.Await([] { return g_holder.held; }));
        ASSERT_EQ(client->NotifyEvent(c.next, 0, 0), S_OK);
        g_holder.Release();
        player.join();
        const std::vector<Event> seen = events;
        client->Release();
        ASSERT_EQ(seen.size(), 1u) << "a signal after the swap";
        EXPECT_EQ(seen[0].message, NOTIFY_MSG_RELEASE);
        EXPECT_EQ(seen[0].event, 7u);
    }
}

}  // namespace
