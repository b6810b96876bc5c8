// The device model alone, programmed through its registers as a driver
// would: a six-channel sink written as WAVE_FORMAT_EXTENSIBLE, streams
// placed by speaker mask, and channels the sink lacks counted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cardmodel.h"
#include "cardregs.h"
#include "hal.h"
#include "ntkern.h"

namespace {

const char kFunction[] =
    "[0:12.0]\nvendor = 0x7A1E\ndevice = 0x0B72\ninterrupt_line = 10\ninterrupt_pin = 1\n"
    "bar0 = io 0xD000 0x40\n";

void Out(ULONG base, ULONG reg, ULONG value)
{
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR(base + reg)), value);
}

TEST(CardModel, SixChannelSinkPlacesStreamsByMask)
{
    std::string error;
    ASSERT_EQ(TvHalPciLoadText(kFunction, sizeof(kFunction) - 1, &error), STATUS_SUCCESS) << error;
    TvKeSetManualClock(TRUE);
    tvcard::CardDescription d;
    std::string sink = std::string(std::getenv("TV_BINARY_DIR")) + "/tests/platform/hw/model_sink.wav";
    d.Sink = sink;
    d.SinkChannels = 6;
    PCI_SLOT_NUMBER slot;
    slot.u.AsULONG = 0;
    slot.u.bits.DeviceNumber = 12;
    NTSTATUS status;
    tvcard::Card* card = tvcard::Card::Create(d, 0, slot.u.AsULONG, &status);
    ASSERT_NE(card, nullptr) << std::hex << status;
    const ULONG base = card->BasePort();
    EXPECT_EQ(READ_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR(base + TVC_REG_ID))), TVC_ID);

    DEVICE_DESCRIPTION dma{};
    dma.Master = TRUE;
    dma.Dma32BitAddresses = TRUE;
    dma.InterfaceType = PCIBus;
    dma.MaximumLength = 0x10000;
    ULONG registers = 0;
    PADAPTER_OBJECT adapter = HalGetAdapter(&dma, &registers);
    PHYSICAL_ADDRESS pageBus, dataBus;
    auto* page = static_cast<BYTE*>(HalAllocateCommonBuffer(adapter, TVC_PAGE_BYTES, &pageBus, FALSE));
    auto* data = static_cast<int16_t*>(HalAllocateCommonBuffer(adapter, 4096, &dataBus, FALSE));
    ASSERT_NE(page, nullptr);
    ASSERT_NE(data, nullptr);
    std::memset(page, 0, TVC_PAGE_BYTES);
    // 480 stereo frames: left 1000 + n, right -1000 - n.
    for (int n = 0; n < 480; ++n) {
        data[2 * n] = int16_t(1000 + n);
        data[2 * n + 1] = int16_t(-1000 - n);
    }
    // Stream 0 on the back speakers (mask 0x30), stream 1 on two speakers
    // the sink lacks (mask 0xC0); both read the same data.
    for (ULONG n = 0; n < 2; ++n) {
        auto* ring = reinterpret_cast<TVC_DESC*>(page + TVC_PAGE_RING(n));
        ring[0] = {ULONG(dataBus.LowPart), 480 * 4, TVC_DESC_IOC, 0};
    }
    Out(base, TVC_REG_PAGE, pageBus.LowPart);
    Out(base, TVC_REG_CTRL, TVC_CTRL_RUN);
    const ULONG common = TVC_SCTL_RUN | (1UL << TVC_SCTL_CHANNELS_SHIFT) | (48000UL << TVC_SCTL_RATE_SHIFT);
    Out(base, TVC_REG_SCTL(0), common | (0x30UL << TVC_SCTL_MASK_SHIFT));
    Out(base, TVC_REG_SCTL(1), common | (0xC0UL << TVC_SCTL_MASK_SHIFT));
    Out(base, TVC_REG_SPTR(0), 1);
    Out(base, TVC_REG_SPTR(1), 1);
    TvKeAdvanceClock(100000);  // one tick: 480 frames
    tvcard::Account a = card->GetAccount();
    EXPECT_EQ(a.SinkFrames, 480u);
    EXPECT_EQ(a.MissingChannelFrames, 960u) << "two channels of 480 frames had no speaker";
    EXPECT_EQ(reinterpret_cast<TVC_DESC*>(page + TVC_PAGE_RING(0))[0].Status, TVC_DESC_DONE | 1920);
    EXPECT_EQ(READ_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR(base + TVC_REG_ISR))),
              TVC_ISR_STREAM(0) | TVC_ISR_STREAM(1));
    Out(base, TVC_REG_CTRL, TVC_CTRL_RESET);
    tvcard::Card::Destroy(card);
    TvKeSetManualClock(FALSE);
    HalFreeCommonBuffer(adapter, TVC_PAGE_BYTES, pageBus, page, FALSE);
    HalFreeCommonBuffer(adapter, 4096, dataBus, data, FALSE);

    // Python's wave module refuses WAVE_FORMAT_EXTENSIBLE; struct reads it.
    std::string check = std::string(CARD_PYTHON3) +
                        " -c \"import struct,sys\n"
                        "b=open(sys.argv[1],'rb').read()\n"
                        "i=b.index(b'fmt ')\n"
                        "tag,ch,rate=struct.unpack('<HHI',b[i+8:i+16])\n"
                        "mask=struct.unpack('<I',b[i+28:i+32])[0]\n"
                        "j=b.index(b'data')\n"
                        "n=struct.unpack('<I',b[j+4:j+8])[0]\n"
                        "riff=struct.unpack('<I',b[4:8])[0]\n"
                        "s=struct.unpack('<%dh'%(n//2),b[j+8:j+8+n])\n"
                        "ok=tag==0xFFFE and ch==6 and rate==48000 and mask==0x3F and riff==len(b)-8 and n==480*12\n"
                        "ok=ok and all(s[6*k:6*k+6]==(0,0,0,0,1000+k,-1000-k) for k in range(480))\n"
                        "sys.exit(0 if ok else 1)\" " +
                        sink;
    EXPECT_EQ(std::system(check.c_str()), 0);
}

}  // namespace
