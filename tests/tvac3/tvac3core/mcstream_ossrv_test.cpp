// The multichannel output stream on the real OS services (root object and
// platform layer over the NT kernel or the VMM stand-in): page runs really
// locked and mapped, the stream's spin lock taken from the played-buffer
// notification at the dispatch level, and every block given back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "contract_platform.h"
#include "fake_waveout.h"
#include "mcstream.h"
#include "ossrv.h"

namespace {

std::vector<ULONG> g_bytes;
std::vector<ULONG> g_levels;

void OnPlayed(MultiChannelPlayStream*, ULONG bytes)
{
    g_bytes.push_back(bytes);
    g_levels.push_back(contract::CurrentLevel());
}

TEST(McStreamOnOsServices, PlaysAtDispatchLevelAndGivesEverythingBack)
{
    std::string disk;
    contract::BootMachine(&disk);
    IasOSSrv* root = nullptr;
    ASSERT_EQ(OSSrvCreate(&root), S_OK);
    ASSERT_EQ(OSSrvInit(root), S_OK);
    contract::SystemUp(root);
    const ULONG blocksBefore = contract::OutstandingBlocks();

    tvtest::FakeWaveOutDevice device;
    auto* stream = new MultiChannelPlayStream(root, &device);
    ASSERT_EQ(stream->Init(), S_OK);
    EXPECT_GT(contract::OutstandingBlocks(), blocksBefore);
    ASSERT_EQ(stream->Start(&OnPlayed, 48000, 6, 0x3F), S_OK);

    // Every buffer is writable over its whole size and distinct.
    std::vector<tMCBUFFER*> buffers;
    for (int i = 0; i < 12; ++i) {
        tMCBUFFER* buffer = nullptr;
        PVOID address = nullptr;
        ULONG size = 0;
        ASSERT_EQ(stream->GetBuffer(&buffer, &address, &size), S_OK);
        ASSERT_EQ(size, 18432u);
        memset(address, i + 1, size);
        buffers.push_back(buffer);
    }
    for (int i = 0; i < 12; ++i) {
        const BYTE* data = buffers[i]->pData;
        EXPECT_EQ(data[0], i + 1);
        EXPECT_EQ(data[18431], i + 1);
        ASSERT_EQ(stream->QueueBuffer(buffers[i], 18432), S_OK);
    }

    // The hardware abstraction reports played buffers at the dispatch level.
    contract::AtDispatchLevel([&] { device.streams.back()->Complete(3); });
    EXPECT_EQ(g_bytes, std::vector<ULONG>{3 * 18432});
    EXPECT_EQ(g_levels, std::vector<ULONG>{contract::kDispatchLevel});
    EXPECT_EQ(stream->GetAvailableBufferCount(), 3u);
    EXPECT_EQ(stream->GetQueuedBufferCount(), 9u);

    delete stream;
    EXPECT_EQ(device.Refs(), 0);
    EXPECT_EQ(device.streams.back()->LiveDescriptors(), 0);
    EXPECT_EQ(contract::OutstandingBlocks(), blocksBefore) << "page runs or the lock not given back";
    EXPECT_EQ(OSSrvExit(root), S_OK);
    root->Release();
    EXPECT_EQ(contract::OutstandingBlocks(), 0u);
    contract::ShutdownMachine(disk);
}

}  // namespace
