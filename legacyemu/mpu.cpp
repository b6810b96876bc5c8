// The MPU-401 in UART mode over the outside MIDI-out object: channel
// messages with running status are passed on as one word each; real-time,
// system-common and system-exclusive bytes are not.
#include "th16card.h"

constexpr UCHAR kMpuNoData = 0x80;  // status bit 7: nothing to read

// The latch is not cleared, so reading again without a new reply returns the same byte.
void MpuReadData(TH16Card* card, UCHAR* data)
{
    *data = card->mpuLatch;
    card->mpuStatus |= kMpuNoData;
}

void MpuReadStatus(TH16Card* card, UCHAR* data) { *data = card->mpuStatus; }

void MidiOutRelease(TH16Card* card)
{
    if (card->midiOut) {
        card->midiOut->Release();
        card->midiOut = nullptr;
    }
    card->mpuUart = 0;
}

// Replies go through the latch, with the status bit cleared to show a byte waiting. Reset (0xFF)
// is acknowledged in either mode; in UART mode other commands are dropped without a reply.
void MpuWriteCommand(TH16Card* card, UCHAR* data)
{
    UCHAR command = *data;
    if (command == 0xFF) {
        if (card->mpuUart && card->midiOut) {
            card->midiOut->Close();
            card->midiOut->Release();
            card->midiOut = nullptr;
        }
        card->mpuLatch = 0xFE;
        card->mpuStatus &= ~kMpuNoData;
        card->mpuUart = 0;
        return;
    }
    if (card->mpuUart) return;
    card->mpuLatch = 0xFE;
    card->mpuStatus &= ~kMpuNoData;
    // The acknowledge is already set, so the guest gets it even without a MIDI output. UART mode
    // then stays off and MpuWriteData drops the data.
    if (command != 0x3F || !card->device) return;
    ILegacyMidiOut* out = nullptr;
    if (card->device->GetMidiOut(&out) < 0 || !out) return;
    card->midiOut = out;
    out->Open(-1);
    card->mpuUart = 1;
}

void MpuWriteData(TH16Card* card, UCHAR* data)
{
    if (!card->mpuUart) return;
    UCHAR byte = *data;
    // Real-time bytes may arrive inside a message, so they leave its state untouched.
    if (byte >= 0xF8) return;
    if (byte >= 0xF0) {
        // Replaces the running status, so data bytes are dropped until the next channel status.
        card->midiMessage[0] = byte;
        return;
    }
    if (byte >= 0x80) {
        card->midiMessage[0] = byte;
        card->mpuReceived = 1;
        // 0xC0 to 0xDF take one data byte, the other channel messages two.
        card->mpuExpected = (byte & 0xE0) == 0xC0 ? 1 : 2;
        return;
    }
    if (card->midiMessage[0] >= 0xF0 || card->midiMessage[0] < 0x80) return;
    card->midiMessage[card->mpuReceived] = byte;
    if (card->mpuReceived < card->mpuExpected) {
        card->mpuReceived++;
        return;
    }
    // The status byte stays for running status. 0x90 0x3C 0x40 sends 0x00403C90, and a following
    // 0x3C 0x00 sends 0x00003C90.
    card->mpuReceived = 1;
    ULONG word = card->midiMessage[0] | (ULONG(card->midiMessage[1]) << 8);
    if (card->mpuExpected == 2) word |= ULONG(card->midiMessage[2]) << 16;
    if (card->midiOut) card->midiOut->SendShortMsg(word);
}
