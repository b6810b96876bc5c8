// The scatter/gather wave port end to end: user buffers go through the port
// and its double miniport into the software card's device model, which the
// test programs through its registers as a miniport would (each mapping one
// descriptor of the card's ring, released when the card marks it done).
// Playback must come out of the card's sink sample for sample, and capture
// must fill the user buffers with the card's source; both are read back
// with Python's wave module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "card_slot.h"
#include "cardmodel.h"
#include "cardregs.h"
#include "hal.h"
#include "port_doubles.h"
#include "resources_fixture.h"

namespace {

using pctest::EventTap;
using pctest::Pcm;
using pctest::WaveMiniportDouble;

constexpr ULONG kFrames = 4800;  // ten of the card's periods
constexpr ULONG kTick = 100000;  // one period of 480 frames, in 100 ns

std::string SourceDir() { return std::getenv("TV_SOURCE_DIR"); }
int Python(const std::string& args) { return std::system((std::string(CARD_PYTHON3) + " " + args).c_str()); }

class WaveCardTest : public pctest::PoolCheckedTest {
protected:
    void SetUp() override
    {
        PoolCheckedTest::SetUp();
        TvKeSetManualClock(TRUE);

        fixture_ = pctest::CardOut("wave_card_fixture.wav");
        ASSERT_EQ(Python(SourceDir() + "/tests/data/card/make_wav.py " + fixture_ +
                         " --kind noise --seed 22 --frames " + std::to_string(kFrames)),
                  0);
        tvcard::CardDescription d;
        d.Sink = pctest::CardOut("wave_card_sink.wav");
        d.Source = fixture_;
        pctest::NewCard(d, &card_);
        ASSERT_NE(card_, nullptr);
        DEVICE_DESCRIPTION dma{};
        dma.Master = TRUE;
        dma.Dma32BitAddresses = TRUE;
        dma.InterfaceType = PCIBus;
        dma.MaximumLength = TVC_PAGE_BYTES;
        ULONG registers = 0;
        adapter_ = HalGetAdapter(&dma, &registers);
        page_ = static_cast<BYTE*>(HalAllocateCommonBuffer(adapter_, TVC_PAGE_BYTES, &pageBus_, FALSE));
        ASSERT_NE(page_, nullptr);
        std::memset(page_, 0, TVC_PAGE_BYTES);
        Reg(TVC_REG_PAGE, pageBus_.LowPart);
        Reg(TVC_REG_CTRL, TVC_CTRL_RUN);

        miniport_ = new WaveMiniportDouble;
        ASSERT_EQ(PcNewPort(&port_, CLSID_PortWavePci), STATUS_SUCCESS);
        ASSERT_EQ(port_->Init(nullptr, nullptr, miniport_, nullptr, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(port_->QueryInterface(IID_IPortExt, reinterpret_cast<void**>(&ext_)), STATUS_SUCCESS);
        IUnknown* unknown = nullptr;
        ASSERT_EQ(ext_->NewIrpTarget(&unknown), STATUS_SUCCESS);
        ASSERT_EQ(unknown->QueryInterface(IID_IPortWavePciStreamExt, reinterpret_cast<void**>(&stream_)),
                  STATUS_SUCCESS);
        unknown->Release();
        user_ = static_cast<PUCHAR>(TvUserAlloc(kUserBytes));
        ASSERT_NE(user_, nullptr);
    }
    void TearDown() override
    {
        if (stream_ != nullptr) {
            stream_->SetState(MMEXLAT_STATE_RESET);
            stream_->ReleaseStream();
            EXPECT_EQ(stream_->Release(), 0u);
        }
        if (ext_ != nullptr) ext_->Release();
        if (port_ != nullptr) {
            EXPECT_EQ(port_->Release(), 0u);
        }
        if (miniport_ != nullptr) miniport_->Release();
        if (user_ != nullptr) TvUserFree(user_);
        CloseCard();
        if (page_ != nullptr) HalFreeCommonBuffer(adapter_, TVC_PAGE_BYTES, pageBus_, page_, FALSE);
        TvKeSetManualClock(FALSE);
        PoolCheckedTest::TearDown();
    }

    void Reg(ULONG reg, ULONG value)
    {
        WRITE_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR(card_->BasePort() + reg)), value);
    }
    // Stops the card and closes its files.
    void CloseCard()
    {
        if (card_ == nullptr) return;
        Reg(TVC_REG_CTRL, TVC_CTRL_RESET);
        tvcard::Card::Destroy(card_);
        card_ = nullptr;
    }

    // Runs stream 0 of the card as the miniport would: every mapping the
    // port gives becomes one descriptor, and each descriptor the card
    // finished is released in order. Ends when the port has nothing left.
    void Pump(bool capture)
    {
        auto* ring = reinterpret_cast<TVC_DESC*>(page_ + TVC_PAGE_RING(0));
        std::deque<PVOID> inflight;
        ULONG tail = 0, head = 0, nextTag = 1;
        for (int tick = 0; tick < 64; ++tick) {
            PHYSICAL_ADDRESS bus;
            PVOID va;
            ULONG bytes = 0, flags = 0;
            PVOID tag = reinterpret_cast<PVOID>(ULONG_PTR(nextTag));
            while (inflight.size() < TVC_RING_ENTRIES &&
                   NT_SUCCESS(miniport_->portStream->GetMapping(tag, &bus, &va, &bytes, &flags))) {
                ring[tail % TVC_RING_ENTRIES] = {bus.LowPart, bytes, TVC_DESC_IOC, 0};
                inflight.push_back(tag);
                ++tail;
                tag = reinterpret_cast<PVOID>(ULONG_PTR(++nextTag));
            }
            if (inflight.empty()) return;
            Reg(TVC_REG_SPTR(0), tail & 0xFFFF);
            if (tick == 0)
                Reg(TVC_REG_SCTL(0), TVC_SCTL_RUN | (capture ? TVC_SCTL_CAPTURE : 0) |
                                         (1UL << TVC_SCTL_CHANNELS_SHIFT) | (48000UL << TVC_SCTL_RATE_SHIFT));
            TvKeAdvanceClock(kTick);
            while (!inflight.empty() && (ring[head % TVC_RING_ENTRIES].Status & TVC_DESC_DONE) != 0) {
                ASSERT_EQ(ring[head % TVC_RING_ENTRIES].Status & TVC_DESC_FAULT, 0u);
                ASSERT_EQ(miniport_->portStream->ReleaseMapping(inflight.front()), STATUS_SUCCESS);
                inflight.pop_front();
                ++head;
            }
        }
        ADD_FAILURE() << "the card did not finish the buffers";
    }

    // Two user buffers back to back, the first at 0x800 into a page, so
    // both are cut at page boundaries the buffers do not share.
    void AddTwoBuffers(ULONG total)
    {
        first_ = user_ + 0x800;
        ASSERT_EQ(stream_->AddBuffer(first_, kSplit, reinterpret_cast<PVOID>(0xB1), tap_.Client()), STATUS_SUCCESS);
        ASSERT_EQ(stream_->AddBuffer(first_ + kSplit, total - kSplit, reinterpret_cast<PVOID>(0xB2), tap_.Client()),
                  STATUS_SUCCESS);
    }
    void ExpectBuffersDoneInOrder(ULONG total)
    {
        std::vector<MMEXLAT_EVENT> events = tap_.Take();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].Message, MMEXLAT_MSG_WAVE_BUFFER_DONE);
        EXPECT_EQ(events[0].Param1, 0xB1u);
        EXPECT_EQ(events[0].Param2, kSplit);
        EXPECT_EQ(events[1].Message, MMEXLAT_MSG_WAVE_BUFFER_DONE);
        EXPECT_EQ(events[1].Param1, 0xB2u);
        EXPECT_EQ(events[1].Param2, total - kSplit);
    }

    static constexpr ULONG kUserBytes = 8 * PAGE_SIZE;
    static constexpr ULONG kSplit = 10000;
    tvcard::Card* card_ = nullptr;
    PADAPTER_OBJECT adapter_ = nullptr;
    BYTE* page_ = nullptr;
    PHYSICAL_ADDRESS pageBus_{};
    WaveMiniportDouble* miniport_ = nullptr;
    IPort* port_ = nullptr;
    IPortExt* ext_ = nullptr;
    IPortWavePciStreamExt* stream_ = nullptr;
    PUCHAR user_ = nullptr;
    PUCHAR first_ = nullptr;
    std::string fixture_;
    EventTap tap_;
};

TEST_F(WaveCardTest, PlayedBuffersComeOutOfTheSinkUnchanged)
{
    WAVEFORMATEX format = Pcm(2, 16, 48000);
    ASSERT_EQ(stream_->AcquireStream(&format, FALSE), STATUS_SUCCESS);
    const ULONG total = kFrames * 4;
    // The fixture's sample data, read by Python's wave into the user buffers.
    const std::string raw = pctest::CardOut("wave_card_play.raw");
    ASSERT_EQ(Python("-c \"import sys,wave; w=wave.open(sys.argv[1]); "
                     "open(sys.argv[2],'wb').write(w.readframes(w.getnframes()))\" " +
                     fixture_ + " " + raw),
              0);
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(data.size(), total);
    std::memcpy(user_ + 0x800, data.data(), total);
    AddTwoBuffers(total);
    Pump(false);
    ExpectBuffersDoneInOrder(total);
    EXPECT_EQ(card_->GetAccount().DmaFaults, 0u);
    CloseCard();
    EXPECT_EQ(Python(SourceDir() + "/tests/platform/hw/checkwav.py equal " + pctest::CardOut("wave_card_sink.wav") +
                     " " + fixture_),
              0);
}

TEST_F(WaveCardTest, CaptureFillsUserBuffersFromTheSource)
{
    WAVEFORMATEX format = Pcm(2, 16, 48000);
    ASSERT_EQ(stream_->AcquireStream(&format, TRUE), STATUS_SUCCESS);
    const ULONG total = kFrames * 4;
    std::memset(user_, 0xAA, kUserBytes);
    AddTwoBuffers(total);
    Pump(true);
    ExpectBuffersDoneInOrder(total);
    EXPECT_EQ(card_->GetAccount().CaptureSilenceFrames, 0u);
    const std::string raw = pctest::CardOut("wave_card_capture.raw");
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(first_), total);
    EXPECT_EQ(Python("-c \"import sys,wave; w=wave.open(sys.argv[1]); "
                     "sys.exit(0 if open(sys.argv[2],'rb').read()==w.readframes(w.getnframes()) else 1)\" " +
                     fixture_ + " " + raw),
              0)
        << "the captured bytes are the source's";
    EXPECT_EQ(first_[total], 0xAA) << "nothing written past the buffers";
}

}  // namespace
