// The DMA transfer engine: each DSP transfer becomes an outside stream that
// reads the guest's DMA buffer in place. The DMA position and count that the
// guest reads back follow what has been played, block ends raise the card's
// virtual interrupt, and an interrupt the guest has not acknowledged by the
// next block end mutes the stream and holds its position.
#include "th16card.h"

namespace {

// Eight-bit samples are unsigned with their middle at 0x80; 16-bit samples are signed around 0.
UCHAR SilenceByte(const TH16Stream* s) { return s->bits == 8 ? 0x80 : 0x00; }

ULONG FrameBytes(const TH16Stream* s) { return (s->bits / 8) * s->channels; }

// Fills [from, to) of the guest buffer with silence.
void FillSilence(TH16Card* card, TH16Stream* s, ULONG from, ULONG to)
{
    // An empty or reversed range writes nothing, so callers need not check for one.
    if (to > s->bufferSize) to = s->bufferSize;
    if (from < to) card->platform->GuestFill(card->ownerVm, s->buffer + from, SilenceByte(s), to - from);
}

// Where the stream plays in the guest buffer.
ULONG PlayPosition(TH16Stream* s)
{
    ULONG p = s->stream ? s->stream->GetPosition() : 0;
    // The modulus is one more than the size, so a position exactly at the end reads as the end and
    // not as 0: with 4096 bytes, 4096 stays 4096 and 4097 becomes 0.
    if (s->loop) return (p + s->positionRemainder) % (s->bufferSize + 1);
    p += s->startOffset;
    return p > s->bufferSize ? s->bufferSize : p;
}

// bit: the record's interrupt-pending bit, taken before a stop clears the
// flags it depends on.
void RaiseBlockInterrupt(TH16Card* card, TH16Stream* s, UCHAR bit)
{
    if (card->irqFlags & bit) {
        // The previous interrupt is still unacknowledged: hold here, unheard.
        s->flags |= kTH16Held;
        if (s->stream) s->stream->SetVolume(0);
        // Rounded down to a notification step: with steps of 1024, position 2500 is held at 2048.
        // A stream that has already stopped uses its saved DMA position.
        ULONG pos = (s->flags & kTH16Running) ? PlayPosition(s) : s->dmaPosition;
        s->heldPosition = LONG(s->notifySize ? pos - pos % s->notifySize : pos);
    }
    card->irqFlags |= bit;
    card->platform->RaiseVirtualIrq(card);
}

void StopForGood(TH16Card* card, TH16Stream* s)
{
    // This flag makes DmaStopTransfer close the stream, and lets it run even when the transfer is
    // no longer marked as running.
    s->flags |= kTH16FinalStop;
    DmaStopTransfer(card, s);
}

ULONG NotificationSize(const TH16Stream* s)
{
    // Auto-init notifies once per block if whole blocks fill the buffer, once per buffer if the
    // block is larger. Otherwise the count is halved until it is below 512: 3000 in a 4096-byte
    // buffer gives 1500, 750, 375. The count must not be 0 here, which DmaProgramTransfer ensures.
    if (s->autoInit) {
        if (s->bufferSize < s->count) return s->bufferSize;
        if (s->bufferSize % s->count == 0) return s->count;
        ULONG n = s->count;
        while (n >= 512) n /= 2;
        return n;
    }
    ULONG left = s->dmaPosition < s->bufferSize ? s->bufferSize - s->dmaPosition : 0;
    return s->count < left ? s->count : left;
}

}  // namespace

ULONG DmaProgramTransfer(TH16Card* card, ULONG autoInit, const TH16Format* format, ULONG count)
{
    // Nothing is ever opened at rate 0 or for empty blocks.
    if (format->rate == 0 || count == 0) return 1;
    // A 16-bit transfer uses the 8-bit channel when no other channel is selected: with dma8 = 1, a
    // dmaSelect of 0x02 sends it to pcm8, 0x22 to pcm16.
    bool via8 = format->bits == 16 && !(card->dmaSelect & ~(1u << (card->dma8 & 7)) & 0xFF);
    TH16Stream* s = (format->bits == 16 && !via8) ? &card->pcm16 : &card->pcm8;

    if (s->flags & kTH16Running) {
        // A single transfer commanded during auto-init does not cut the sound off. It is noted
        // here, and DmaAutoInitBlockEnd switches over at the next block end.
        if (s->autoInit && !autoInit) {
            s->pendingCount = count;
            s->flags |= kTH16SinglePending;
            return 0;
        }
        StopForGood(card, s);
        s->flags &= ~(kTH16EndAtBlock | kTH16Spare | kTH16SinglePending | kTH16FinalStop);
    }
    s->autoInit = autoInit;
    s->count = count;
    s->rate = format->rate;
    s->bits = format->bits;
    s->channels = format->channels;
    s->input = format->input;
    s->heldPosition = -1;
    s->flags &= ~(kTH16Running | kTH16Paused | kTH16Resume | kTH16Held | kTH16StopAsked | kTH16Via8Bit);
    s->flags |= kTH16Commanded;
    if (via8) s->flags |= kTH16Via8Bit;
    // The command and the channel set-up may come in either order. If the channel is not ready
    // yet, kTH16Commanded stays set and DmaChannelStateChanged starts the transfer.
    if (s->flags & kTH16ChannelReady) DmaStartTransfer(card, s);
    return 0;
}

ULONG DmaStartTransfer(TH16Card* card, TH16Stream* s)
{
    if (s->flags & kTH16Running) {
        if (!(s->flags & kTH16Resume)) return 1;
        s->flags &= ~kTH16Resume;
        // The stop that preceded a resume set the volume to 0, so it has to be restored.
        MixerApplyPcmVolume(card);
        s->stream->Start(s->loop);
        return 0;
    }
    // The whole guest buffer must lie in the owner's memory.
    if (s->bufferSize == 0 || !card->platform->GuestRangeValid(card->ownerVm, s->buffer, s->bufferSize)) return 1;
    // Input runs as an output stream at volume 0, which supplies the timing for positions and
    // interrupts. The guest gets one silent sample at the start of its buffer.
    if (s->input) {
        s->input = 0;
        static const UCHAR kSilent[2] = {0x80, 0x00};
        static const UCHAR kSilent16[2] = {0x00, 0x00};
        card->platform->GuestWrite(card->ownerVm, s->buffer, s->bits == 8 ? kSilent : kSilent16, s->bits / 8);
        s->recording = 1;
    } else {
        s->recording = 0;
    }

    // Blocks this short open no stream: the position moves and the interrupt is raised at once.
    if (s->count < 32) {
        // The DMA position advances by the count. An auto-initialising
        // channel wraps at its end; any other stops there at terminal
        // count, as a whole transfer would leave it.
        s->flags &= ~kTH16Commanded;
        s->dmaPosition += s->count;
        if (s->dmaSize && s->dmaPosition >= s->dmaSize) {
            if (s->dmaMode & kTH16DmaAutoInit) {
                s->dmaPosition %= s->dmaSize;
            } else {
                s->dmaPosition = s->dmaSize;
                s->flags &= ~kTH16ChannelReady;
            }
        }
        card->irqFlags |= DspIrqBit(card, s);
        card->platform->RaiseVirtualIrq(card);
        return 0;
    }

    ULONG n = NotificationSize(s);
    ULONG frame = FrameBytes(s);
    // Notifications fall on whole frames. For 16-bit stereo, 375 bytes become 372 with a remainder
    // of 3, which PlayPosition and the callback add back. A size below one frame leaves 0, and
    // nothing starts.
    s->positionRemainder = frame > 1 ? n % frame : 0;
    n -= s->positionRemainder;
    if (n == 0) return 1;
    s->notifySize = n;

    // A single transfer also loops if its channel auto-initialises and it runs past the buffer's
    // end, as 2048 bytes from position 3072 of 4096 do.
    s->loop = s->autoInit || ((s->dmaMode & kTH16DmaAutoInit) && s->dmaPosition + s->count > s->bufferSize);
    LEGACYSTREAMFORMAT format;
    format.SampleRate = s->rate;
    format.Stereo = s->channels == 2;
    format.Bits16 = s->bits == 16;
    if (s->loop) {
        s->startOffset = 0;
        format.BufferLinear = s->buffer;
        format.BufferBytes = s->bufferSize;
    } else {
        s->startOffset = s->dmaPosition;
        format.BufferLinear = s->buffer + s->dmaPosition;
        format.BufferBytes = n;
    }
    ILegacyAudioStream* stream = nullptr;
    if (!card->device || card->device->OpenStream(&format, PcmStreamCallback, s, n, &stream) != 0 || !stream) return 1;
    s->stream = stream;

    s->position = 0;
    s->bytesInBlock = 0;
    s->total = 0;
    // A bit left over from before would make the first block end look unacknowledged and mute the
    // new stream.
    card->irqFlags &= ~DspIrqBit(card, s);
    // The callback turns away a stream unless this flag is set and s->stream points to it, so both
    // are in place before Start.
    s->flags |= kTH16Running;
    s->flags &= ~kTH16Held;
    s->heldPosition = -1;
    if (s->recording)
        s->stream->SetVolume(0);
    else
        MixerApplyPcmVolume(card);
    s->stream->Start(s->loop);
    return 0;
}

ULONG DmaStopTransfer(TH16Card* card, TH16Stream* s)
{
    if (!(s->flags & (kTH16Running | kTH16FinalStop))) return 1;
    if (s->stream) s->stream->SetVolume(0);
    // A final stop closes the stream and resets the transfer. Otherwise a paused or masked stream
    // is stopped but stays open, so that it can be resumed.
    if (s->flags & (kTH16FinalStop | kTH16EndAtBlock)) {
        if (s->stream) {
            s->stream->Stop(0);
            s->stream->Release();
            s->stream = nullptr;
        }
        // Reads kTH16SinglePending, so it has to run before the flags are cleared below.
        DmaClampPosition(s);
        UCHAR bit = DspIrqBit(card, s);
        if (card->irqFlags & bit) {
            card->irqFlags &= ~bit;
            // The line is lowered only once no other source in irqFlags is still pending.
            if (!card->irqFlags) card->platform->LowerVirtualIrq(card);
        }
        s->heldPosition = -1;
        s->flags &= ~(kTH16Commanded | kTH16Running | kTH16EndAtBlock | kTH16Paused | kTH16SinglePending | kTH16Resume |
                      kTH16Via8Bit | kTH16FinalStop | kTH16Held | kTH16StopAsked);
        card->mode = 0;
    } else if ((s->flags & (kTH16Paused | kTH16Masked)) && s->stream) {
        s->stream->Stop(0);
    }
    return 0;
}

void DmaClampPosition(TH16Stream* s)
{
    if (s->dmaMode & kTH16DmaAutoInit) {
        if (s->autoInit && (s->flags & kTH16SinglePending))
            s->dmaPosition = s->endPoint;
        else
            s->dmaPosition %= s->dmaSize + 1;
    } else if (s->dmaPosition > s->dmaSize) {
        s->dmaPosition = s->dmaSize;
    }
}

void DmaAutoInitBlockEnd(TH16Stream* s)
{
    TH16Card* card = s->card;
    // An auto-init command on a channel that does not auto-initialise ends when the whole buffer
    // has been played. The guest then has to set the channel up again.
    if (!(s->dmaMode & kTH16DmaAutoInit)) {
        if (s->total >= s->bufferSize) {
            s->dmaPosition = s->bufferSize;
            StopForGood(card, s);
            s->flags &= ~kTH16ChannelReady;
        }
        return;
    }
    // The change to a single transfer takes two block ends: the first sets kTH16EndAtBlock and
    // works out the last block, the second stops the stream.
    if (!(s->flags & kTH16EndAtBlock)) {
        if (!(s->flags & kTH16SinglePending)) return;
        if (s->count >= s->pendingCount && !(s->flags & kTH16StopAsked)) {
            s->stream->Stop(1);
            s->flags |= kTH16StopAsked;
        }
        s->flags |= kTH16EndAtBlock;
        // Back to the start of the block: position 2100 with blocks of 1024 gives 2048.
        const ULONG rounded = s->dmaPosition - s->dmaPosition % s->count;
        s->dmaPosition = rounded;
        s->endPoint = (rounded + s->pendingCount) % (s->dmaSize + 1);
        if (rounded + s->pendingCount > s->bufferSize) {
            if (s->count == s->bufferSize || rounded < s->endPoint) {
                s->count = s->bufferSize - rounded;
            } else {
                // The last block wraps. The stretch between its end and its start is silenced so
                // that the looping stream does not replay old data there.
                FillSilence(card, s, s->endPoint, rounded);
                s->count = s->endPoint + (s->bufferSize - rounded);
            }
        } else {
            // From 2048 with 512 bytes pending, the block ends at 2560 and the rest of the buffer
            // is silenced.
            s->count = s->pendingCount;
            FillSilence(card, s, rounded + s->pendingCount, s->bufferSize);
        }
        return;
    }
    ULONG pos = s->dmaPosition;
    // A position below one block has just wrapped and counts as the end of the buffer. If a single
    // transfer was pending, the clamp during the stop replaces this value with endPoint.
    s->dmaPosition = pos < s->count ? s->dmaSize : pos - pos % s->count;
    StopForGood(card, s);
    s->flags &= ~(kTH16EndAtBlock | kTH16SinglePending);
}

ULONG STDMETHODCALLTYPE PcmStreamCallback(ILegacyAudioStream* stream, PVOID context)
{
    TH16Stream* s = static_cast<TH16Stream*>(context);
    TH16Card* card = s->card;
    TH16Locked lock(card->platform);
    // Tested under the lock, so a late call for a stream that has been closed or replaced changes
    // nothing.
    if (!(s->flags & kTH16Running) || s->stream != stream) return 1;

    ULONG advance;
    if (s->loop) {
        ULONG pos = stream->GetPosition() + s->positionRemainder;
        if (pos > s->bufferSize) pos = s->bufferSize;
        ULONG n = s->notifySize;
        if ((s->flags & kTH16SinglePending) && (s->flags & kTH16EndAtBlock) && !(s->flags & kTH16StopAsked) &&
            pos / n == s->endPoint / n) {
            stream->Stop(1);
            s->flags |= kTH16StopAsked;
        }
        // The stream wrapped since the last call: from 3072 to 1024 in 4096 bytes is an advance of
        // 2048.
        if (pos < s->position) {
            advance = pos + s->bufferSize - s->position;
        } else {
            advance = pos - s->position;
            bool check = s->bufferSize == s->count || s->bufferSize == 2 * s->count || s->bufferSize < s->count ||
                         s->bufferSize % s->count != 0;
            // Still in the same step means that a full lap has gone by, which the difference alone
            // would show as almost nothing.
            if (check && pos / n == s->position / n) advance += s->bufferSize;
        }
        s->position = pos;
    } else {
        advance = s->notifySize + s->positionRemainder;
    }

    s->total += advance;
    s->bytesInBlock += advance;
    s->dmaPosition += advance;
    if (s->dmaSize && s->dmaPosition >= s->dmaSize) {
        s->dmaPosition %= s->dmaSize;
        if (!(s->dmaMode & kTH16DmaAutoInit)) s->flags &= ~kTH16ChannelReady;
    }

    if (s->bytesInBlock >= s->count) {
        UCHAR bit = DspIrqBit(card, s);
        // The excess carries over into the next block. The subtraction comes before
        // DmaAutoInitBlockEnd, which may change the count.
        s->bytesInBlock -= s->count;
        if (s->autoInit) {
            DmaAutoInitBlockEnd(s);
        } else {
            // On a channel that does not auto-initialise, a position back at
            // 0 is the buffer's end.
            if (!(s->dmaMode & kTH16DmaAutoInit) && s->dmaPosition == 0) s->dmaPosition = s->dmaSize;
            StopForGood(card, s);
            s->flags &= ~kTH16Commanded;
        }
        // Raised after the stop, because DmaStopTransfer clears this same bit and could lower the
        // line again.
        RaiseBlockInterrupt(card, s, bit);
    }

    // Reached when the count is larger than the buffer: the channel runs out before the block
    // ends, so no block interrupt is raised.
    if ((s->flags & kTH16Running) && !(s->dmaMode & kTH16DmaAutoInit) && s->bytesInBlock >= s->bufferSize) {
        s->dmaPosition = s->bufferSize;
        StopForGood(card, s);
        s->flags &= ~kTH16ChannelReady;
    }
    return 0;
}

void DmaChannelStateChanged(TH16Stream* s, ULONG linear, ULONG size, UCHAR mode, ULONG masked)
{
    TH16Card* card = s->card;
    if (masked) {
        if (s->flags & kTH16Running) {
            // Set before the stop, which checks it to halt the stream without closing it.
            s->flags |= kTH16Masked;
            if (!(s->flags & kTH16Paused)) DmaStopTransfer(card, s);
        }
        s->flags &= ~kTH16ChannelReady;
        return;
    }
    s->dmaMode = mode;
    s->flags |= kTH16ChannelReady;
    // A transfer that is still open carries on where it was; the new address and size are not
    // taken over.
    if (s->flags & kTH16Running) {
        if (s->flags & kTH16Masked) {
            s->flags &= ~kTH16Masked;
            if (!(s->flags & kTH16Paused)) {
                s->flags |= kTH16Resume;
                DmaStartTransfer(card, s);
            }
        }
        return;
    }
    s->buffer = s->base = linear;
    s->bufferSize = s->dmaSize = size;
    s->flags &= ~(kTH16Masked | kTH16Resume);
    s->dmaPosition = 0;
    if ((s->flags & kTH16Commanded) && !(s->flags & kTH16Paused)) DmaStartTransfer(card, s);
}

ULONG DmaReadCount(TH16Stream* s)
{
    ULONG pos;
    if (!(s->flags & kTH16Running) || (s->flags & (kTH16Paused | kTH16Masked)))
        pos = s->dmaPosition;
    else if (s->heldPosition != -1)
        pos = ULONG(s->heldPosition);
    else
        pos = PlayPosition(s);
    if (s->dmaSize == 0) return 0;
    // With 4096 bytes, position 1024 leaves 3072. At the end an auto-init channel reads as
    // reloaded, 4096, while any other reads 0.
    if (s->dmaMode & kTH16DmaAutoInit) return s->dmaSize - pos % s->dmaSize;
    return s->dmaSize - (pos > s->dmaSize ? s->dmaSize : pos);
}

ULONG DmaVirtualizeHandler(TH16DmaEventType type, TH16Card* card, TH16DmaEvent* event)
{
    TH16Locked lock(card->platform);
    if (card->unowned && card->ownerVm == 0)
        card->ownerVm = event->vm;  // owner recorded; the take-over waits for a port access
    // Events from a VM that does not own the card are left unhandled and do not touch its streams.
    if (event->vm != card->ownerVm) return 1;
    TH16Stream* s = event->channel < 4 ? &card->pcm8 : &card->pcm16;
    switch (type) {
    case TH16DmaStateChange:
        DmaChannelStateChanged(s, event->linear, event->count, event->mode, event->masked);
        card->platform->DmaDefaultHandler(card, event->channel, event->vm);
        return 0;
    case TH16DmaCountQuery:
        // Terminal count reads back as 0 remaining and is written back like
        // any other count.
        event->count = DmaReadCount(s);
        return 0;
    case TH16DmaCountAddressQuery: {
        event->count = DmaReadCount(s);
        ULONG done = s->dmaSize - event->count;
        // 16-bit channels move whole words, so the address is kept even.
        if (event->channel >= 4) done &= ~1u;
        if (event->addressOut) *event->addressOut = s->base + done;
        return 0;
    }
    }
    return 1;
}
