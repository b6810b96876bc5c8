// A rig for the software AC-3 device and its clients: the real OS services
// (root object and NT platform layer over the kernel stand-in, a registry
// text and a scratch disk), an audio device double whose hardware manager
// answers a timer manager of this rig (a sample counter the test moves, and
// timeouts the test fires), and the fake wave-out device of
// fake_waveout.h, whose stream keeps the output buffers until the test
// plays them. Every output buffer's PCM is collected as it is added.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ac3client.h"
#include "ac3device.h"
#include "devicedoubles.h"
#include "fake_waveout.h"

namespace ac3rig {

// The rig: boots the OS services at SetUp, takes everything back at
// TearDown and checks that nothing is left.
class Rig : public ::testing::Test {
protected:
    // The registry of the OS services: the maker's control key and the
    // extra text (values below it, such as the speaker configuration).
    void Boot(const std::string& extraRegistry = "");
    void SetUp() override { Boot(); }
    void TearDown() override;

    // The software AC-3 device on the rig's audio device with its wave-out
    // feature committed (or not).
    CasSoftAC3Device* NewDevice(bool withWaveOut = true);
    // A client of the device in each mode (one reference).
    CasSoftAC3Client* NewApiClient();
    CasSoftAC3Client* NewStreamClient();
    // A cyclic-buffer client over `cyclic` (its bytes are the test's).
    CasSoftAC3Client* NewBufferClient(std::vector<BYTE>* cyclic);

    tvtest::FakeWaveOutStream& Out() { return *waveOut.streams.back(); }
    // Plays output buffers one at a time until none is queued or `limit`
    // were played; each play moves the card's sample counter on by the
    // buffer's frames and runs the completion at DISPATCH_LEVEL.
    ULONG PlayAll(ULONG limit = 100000);
    // The collected PCM as 16-bit samples.
    const std::vector<SHORT>& Pcm() const { return pcm; }

    // An OS-services page run holding bytes, and a descriptor of the
    // stream face for a piece of it.
    void* NewRun(const std::vector<BYTE>& bytes);
    HAWAVEOUTSTREAMBUFFER* Describe(CasSoftAC3Client* client, void* run, ULONG offset, ULONG length);

    // The data's sample frames decoded by the command line's decoder
    // (tvsim decode-ac3) from an AC-3 file (a fixture's name, or a path
    // from the root), with its channel count.
    static std::vector<SHORT> Reference(const std::string& ac3File, unsigned* channels);
    static std::vector<BYTE> Fixture(const std::string& name);

    std::string disk;
    IasOSSrv* root = nullptr;
    TimerMgr timerMgr;
    HwMgr hwMgr{&timerMgr};
    AudioDevice device{&hwMgr};
    tvtest::FakeWaveOutDevice waveOut;
    std::vector<SHORT> pcm;
    // The stream's rate as each output buffer was added and, at each change
    // of rate, the buffers of the old rate still queued.
    std::vector<ULONG> rates, queuedAtRateChange;
    std::vector<void*> runs;
    std::vector<CasSoftAC3Device*> devices;
    ULONG blocksAtBoot = 0;
    // Callbacks the clients made to their owner (the rig).
    // The rig releases what comes back at once and keeps copies.
    struct Handed {
        HAWODMESSAGETYPE message;
        std::vector<HAWAVEOUTSTREAMBUFFER> chain;
    };
    static std::vector<Handed> handed;
    static void STDMETHODCALLTYPE OwnerRoutine(IhaWaveOutStream* stream, HAWODMESSAGETYPE message,
                                               HAWAVEOUTSTREAMBUFFER* chain);
    struct Event {
        NOTIFY_MSG message;
        ULONG event;
    };
    static std::vector<Event> events;
    static void STDMETHODCALLTYPE EventRoutine(NOTIFY_MSG message, void* context, ULONG event);
    static ULONG bufferTicks;
    static void STDMETHODCALLTYPE BufferRoutine(IhaWaveOutBuffer* buffer, HAWODMESSAGETYPE message);
};

}  // namespace ac3rig
