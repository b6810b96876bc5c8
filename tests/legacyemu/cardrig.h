// One emulated card on the doubles, driven the way a DOS program drives it:
// byte accesses to trapped ports and DMA channel events of its VM.
#pragma once

#include <initializer_list>
#include <vector>

#include "legacydouble.h"

namespace tvtest {

constexpr ULONG kVm = 0x1000;  // the DOS session's VM handle
constexpr ULONG kOtherVm = 0x2000;
constexpr ULONG kGuestBase = 0x100000;
constexpr ULONG kGuestBytes = 0x20000;
constexpr ULONG kFmLinear = 0xC0000000;

struct CardRig {
    GuestMemory memory;
    PlatformDouble platform{memory};
    AudioDouble audio{platform, kVm};
    TH16Card card{};
    UCHAR* guest;
    USHORT base;

    explicit CardRig(USHORT cardBase = 0x220, USHORT mpuBase = 0x330, USHORT fmBase = 0x388, UCHAR irq = 5,
                     UCHAR dma8 = 1, UCHAR dma16 = 5)
        : base(cardBase)
    {
        guest = memory.AddRegion(kVm, kGuestBase, kGuestBytes);
        memory.AddRegion(kOtherVm, kGuestBase + kGuestBytes, 0x1000);
        SHORT* fm = reinterpret_cast<SHORT*>(memory.AddRegion(0, kFmLinear, kTH16FmBufferBytes));
        TH16InitCard(&card, &platform, &audio, cardBase, mpuBase, fmBase, irq, dma8, dma16, kFmLinear, fm);
    }

    void Out(USHORT port, UCHAR value, ULONG vm = kVm)
    {
        TH16TrapRecord trap = {vm, port, &value, 0};
        PortTrapHandler(&card, &trap);
    }
    UCHAR In(USHORT port, ULONG vm = kVm, UCHAR before = 0x5C)
    {
        UCHAR value = before;
        TH16TrapRecord trap = {vm, port, &value, 1};
        PortTrapHandler(&card, &trap);
        return value;
    }

    void Dsp(std::initializer_list<int> bytes)
    {
        for (int b : bytes) Out(USHORT(base + 0xC), UCHAR(b));
    }
    // Reads answer bytes while the read-status port says one waits.
    std::vector<UCHAR> Answers()
    {
        std::vector<UCHAR> out;
        while (out.size() < 512 && (In(USHORT(base + 0xE)) & 0x80)) out.push_back(In(USHORT(base + 0xA)));
        return out;
    }
    void ResetDsp()
    {
        Out(USHORT(base + 6), 1);
        Out(USHORT(base + 6), 0);
        Answers();
    }
    void Mixer(UCHAR index, UCHAR value)
    {
        Out(USHORT(base + 4), index);
        Out(USHORT(base + 5), value);
    }
    UCHAR MixerRead(UCHAR index)
    {
        Out(USHORT(base + 4), index);
        return In(USHORT(base + 5));
    }

    // The guest programs a DMA channel and unmasks it (or masks it).
    ULONG DmaState(ULONG channel, ULONG linear, ULONG bytes, UCHAR mode, bool masked = false, ULONG vm = kVm)
    {
        TH16DmaEvent e = {vm, channel, linear, bytes, nullptr, mode, UCHAR(masked)};
        return DmaVirtualizeHandler(TH16DmaStateChange, &card, &e);
    }
    ULONG DmaCount(ULONG channel, ULONG* address = nullptr)
    {
        TH16DmaEvent e = {kVm, channel, 0, 0, address, 0, 0};
        DmaVirtualizeHandler(address ? TH16DmaCountAddressQuery : TH16DmaCountQuery, &card, &e);
        return e.count;
    }
    void AckIrq8() { In(USHORT(base + 0xE)); }
    void AckIrq16() { In(USHORT(base + 0xF)); }
};

}  // namespace tvtest
