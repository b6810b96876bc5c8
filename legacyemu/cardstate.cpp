// Card context set-up, reset, take-over by a VM and release.
#include <string.h>

#include "th16card.h"

// The memset also drops the stream pointer without releasing it, so an open stream has to be
// closed before its record is reset.
void StreamDefaults(TH16Card* card, TH16Stream* s)
{
    memset(s, 0, sizeof(*s));
    s->card = card;
    s->rate = 22050;
    s->bits = 8;
    s->channels = 1;
    s->bufferSize = 2048;
    s->notifySize = 128;
    // -1 means that nothing is held. 0 would be a valid held position, which DmaReadCount would
    // report in place of the play position.
    s->heldPosition = -1;
}

static UCHAR IrqSelectValue(UCHAR irq)
{
    switch (irq) {
    case 2:
    case 9:
        return 1;
    case 5:
        return 2;
    case 7:
        return 4;
    case 10:
        return 8;
    default:
        return 0;
    }
}

void ResetCardState(TH16Card* card)
{
    DspClearState(card);
    memset(card->command, 0, sizeof(card->command));
    card->lastReset = 0;
    card->writeStatus = 0;
    card->rate = 22050;
    card->blockSize = 0;
    card->irqFlags = 0;

    // One bit per channel: dma8 = 1 and dma16 = 5 give 0x22. A dma16 outside 5 to 7 adds no bit,
    // and DmaProgramTransfer then puts 16-bit transfers on the 8-bit record.
    card->dmaSelect = UCHAR(1u << (card->dma8 & 7));
    if (card->dma16 > 4 && card->dma16 < 8) card->dmaSelect |= UCHAR(1u << card->dma16);
    card->irqSelect = IrqSelectValue(card->irq);

    StreamDefaults(card, &card->pcm8);
    StreamDefaults(card, &card->pcm16);
    StreamDefaults(card, &card->fm);
    MixerReset(card, 0);
}

void TH16InitCard(TH16Card* card, TH16Platform* platform, ILegacyAudioDevice* device, USHORT cardBase, USHORT mpuBase,
                  USHORT fmBase, UCHAR irq, UCHAR dma8, UCHAR dma16, ULONG fmBufferLinear, SHORT* fmBufferPtr)
{
    memset(card, 0, sizeof(*card));
    card->platform = platform;
    card->device = device;
    card->cardBase = cardBase;
    card->mpuBase = mpuBase;
    card->fmBase = fmBase;
    card->haveMpu = mpuBase != 0;
    card->haveFm = fmBase != 0;
    // IRQ 2 is kept as 9, the line it arrives on in an AT; SetHarborEnvironment turns it back into
    // 2.
    card->irq = irq == 2 ? 9 : irq;
    card->dma8 = dma8;
    card->dma16 = dma16;
    card->unowned = 1;
    card->fmBufferLinear = fmBufferLinear;
    card->fmBufferPtr = fmBufferPtr;
    card->mpuLatch = 0xFE;
    card->mpuStatus = 0xBF;
    card->mpuExpected = 2;
    card->mpuReceived = 1;
    // Comes after the channel and IRQ fields are set, because the reset derives dmaSelect and
    // irqSelect from them.
    ResetCardState(card);
    OplReset(&card->opl);
}

void TakeOverCard(TH16Card* card, ULONG vm)
{
    card->unowned = 0;
    card->ownerVm = vm;
    ResetCardState(card);
    OplReset(&card->opl);
    card->platform->DmaDisableTranslation(card, card->dma8, vm);
    if (card->dma16 != card->dma8) card->platform->DmaDisableTranslation(card, card->dma16, vm);
}

void ReleaseCard(TH16Card* card)
{
    TH16Stream* records[] = {&card->pcm8, &card->pcm16};
    for (TH16Stream* s : records) {
        if (s->flags & kTH16Running) {
            // Without this flag DmaStopTransfer could merely mute the stream and leave it open.
            s->flags |= kTH16FinalStop;
            DmaStopTransfer(card, s);
        }
    }
    FmStreamStop(card);
    MidiOutRelease(card);
    // Cleared after the loop, which tests kTH16Running to find the streams to close.
    card->pcm8.flags = card->pcm16.flags = card->fm.flags = 0;
    card->irqFlags = 0;
    card->platform->LowerVirtualIrq(card);
    card->ownerVm = 0;
    card->unowned = 1;
}
