// The DSP behind the card's reset, data, command and status ports: a
// command interpreter over a 256-row table, the answer FIFO, the rate and
// block-size registers and the commands that drive the DMA transfers.
#include "th16card.h"

namespace {

// Bits of the 0xBx and 0xCx transfer commands and of their mode byte.
constexpr UCHAR kCommandInput = 0x08;
constexpr UCHAR kCommandAutoInit = 0x04;
constexpr UCHAR kModeStereo = 0x20;

typedef void (*DspHandler)(TH16Card* card);

// The DSP keeps a command and its parameters in the four-byte command array, so a row may ask for
// at most three parameters. A null handler means the command is accepted without effect.
struct DspCommand {
    USHORT parameters;
    DspHandler handler;
};

// DspQueueBytes writes back how many bytes fitted, but here that lands in the local count, so
// answer bytes beyond a full FIFO are dropped silently.
void Answer(TH16Card* card, const UCHAR* bytes, ULONG count) { DspQueueBytes(card, bytes, &count); }

void Answer1(TH16Card* card, UCHAR byte) { Answer(card, &byte, 1); }

// Low byte first: 0xFF then 0x07 gives 0x07FF, 2047. The guest sends a length minus one, so
// callers add 1 and get 2048.
ULONG Count16(const TH16Card* card, int first) { return ULONG(card->command[first]) + 256u * card->command[first + 1]; }

void Transfer(TH16Card* card, ULONG autoInit, ULONG bits, ULONG channels, ULONG input, ULONG count)
{
    TH16Format format = {card->rate, bits, channels, input};
    DmaProgramTransfer(card, autoInit, &format, count);
}

// Takes its length from the block-size register, for single-cycle transfers too, as these commands
// carry no parameters. Mode 1 then makes DspWriteCommand ignore writes until a reset clears it.
void HighSpeed(TH16Card* card, ULONG autoInit, ULONG input)
{
    TH16Format format = {card->rate, 8, 1, input};
    // A refused transfer leaves the DSP accepting commands.
    if (DmaProgramTransfer(card, autoInit, &format, card->blockSize) == 0) card->mode = 1;
}

// The stream records that the 8-bit and the 16-bit pause, continue and end
// commands act on: 16-bit data through the 8-bit channel belongs to the
// 16-bit commands.
TH16Stream* Target16(TH16Card* card) { return (card->pcm8.flags & kTH16Via8Bit) ? &card->pcm8 : &card->pcm16; }

// Null while the 8-bit channel carries 16-bit data, so 8-bit commands cannot disturb that
// transfer. Callers must cope with the null.
TH16Stream* Target8(TH16Card* card) { return (card->pcm8.flags & kTH16Via8Bit) ? nullptr : &card->pcm8; }

void Pause(TH16Card* card, TH16Stream* s)
{
    if (!s || !(s->flags & kTH16Running) || (s->flags & kTH16Paused)) return;
    s->flags |= kTH16Paused;
    // A channel masked by the guest gets just the paused flag, unless the transfer is due to end
    // at its block; then it is stopped in spite of the mask.
    if (!(s->flags & kTH16Masked) || (s->flags & kTH16EndAtBlock)) DmaStopTransfer(card, s);
}

void Continue(TH16Card* card, TH16Stream* s)
{
    if (!s || !(s->flags & kTH16Running) || !(s->flags & kTH16Paused)) return;
    s->flags &= ~kTH16Paused;
    if (s->flags & kTH16Masked) return;  // the guest's unmask resumes it
    // The flag has to be set before the call so that DmaStartTransfer can tell a resumption from a
    // new transfer.
    s->flags |= kTH16Resume;
    DmaStartTransfer(card, s);
}

// The record must not be null: unlike Pause and Continue, this reads its flags at once.
// Single-cycle transfers are left alone.
void EndAutoInit(TH16Card* card, TH16Stream* s)
{
    if (!(s->flags & kTH16Running) || !s->autoInit) return;
    s->flags |= kTH16EndAtBlock;
    // kTH16StopAsked keeps a repeated end command from asking the outside stream to stop twice.
    if (!(s->flags & kTH16StopAsked) && s->stream) {
        s->stream->Stop(1);
        s->flags |= kTH16StopAsked;
    }
    // A paused or held transfer is stopped here instead of being left to reach its block end.
    if (s->flags & (kTH16Paused | kTH16Held)) DmaStopTransfer(card, s);
}

void CmdPauseByParameter(TH16Card* card)
{
    if (!(card->command[2] & 2)) return;
    if (card->command[1] == 8)
        Pause(card, Target8(card));
    else if (card->command[1] == 16)
        Pause(card, Target16(card));
}

void CmdPauseQuery(TH16Card* card)
{
    // A width other than 8 or 16, or 8 while the 8-bit channel carries 16-bit data, selects no
    // record and is answered with 0, the same as not paused.
    TH16Stream* s = card->command[1] == 8 ? Target8(card) : card->command[1] == 16 ? Target16(card) : nullptr;
    Answer1(card, (s && (s->flags & kTH16Paused)) ? 2 : 0);
}

void CmdSingle8Out(TH16Card* card) { Transfer(card, 0, 8, 1, 0, Count16(card, 1) + 1); }
void CmdSingle8In(TH16Card* card) { Transfer(card, 0, 8, 1, 1, Count16(card, 1) + 1); }
// The length comes from the last CmdBlockSize, so the guest has to send that command first.
void CmdAuto8Out(TH16Card* card) { Transfer(card, 1, 8, 1, 0, card->blockSize); }
void CmdAuto8In(TH16Card* card) { Transfer(card, 1, 8, 1, 1, card->blockSize); }
void CmdDspMidi(TH16Card* card) { card->mode = 2; }

// The divisor runs from 65536 down to 256 and so is never zero. A parameter of 166 gives 256000000
// / 23040 = 11111 Hz.
void CmdTimeConstant(TH16Card* card) { card->rate = 256000000u / (65536u - 256u * card->command[1]); }

// High byte first, the reverse of Count16: 0x56 then 0x22 gives 22050 Hz.
void CmdRate(TH16Card* card) { card->rate = ULONG(card->command[1]) * 256 + card->command[2]; }

void CmdBlockSize(TH16Card* card) { card->blockSize = Count16(card, 1) + 1; }

void CmdHsAuto8Out(TH16Card* card) { HighSpeed(card, 1, 0); }
void CmdHsSingle8Out(TH16Card* card) { HighSpeed(card, 0, 0); }
void CmdHsAuto8In(TH16Card* card) { HighSpeed(card, 1, 1); }
void CmdHsSingle8In(TH16Card* card) { HighSpeed(card, 0, 1); }

// 0xBx and 0xCx: mode byte, then a 16-bit count low byte first.
void CmdGeneric(TH16Card* card)
{
    UCHAR cmd = card->currentCommand;
    // The mode byte occupies command[1], so the count starts at command[2].
    ULONG count = Count16(card, 2);
    ULONG sixteen = (cmd & 0xF0) == 0xB0;
    // For 16-bit transfers the count is in samples, while Transfer wants bytes: a count of 0x0FFF
    // means 8192 bytes with 0xBx and 4096 with 0xCx. Stereo does not double it, as the count
    // already covers both channels.
    ULONG bytes = sixteen ? (count + 1) * 2 : count + 1;
    ULONG channels = (card->command[1] & kModeStereo) ? 2 : 1;
    Transfer(card, (cmd & kCommandAutoInit) ? 1 : 0, sixteen ? 16 : 8, channels, (cmd & kCommandInput) ? 1 : 0, bytes);
}

void CmdPause8(TH16Card* card) { Pause(card, Target8(card)); }
void CmdContinue8(TH16Card* card) { Continue(card, Target8(card)); }
void CmdPause16(TH16Card* card) { Pause(card, Target16(card)); }
void CmdContinue16(TH16Card* card) { Continue(card, Target16(card)); }
void CmdSpeakerStatus(TH16Card* card) { Answer1(card, 0xFF); }

void CmdEnd16(TH16Card* card) { EndAutoInit(card, Target16(card)); }

void CmdEnd8(TH16Card* card)
{
    // Target8 may return null, which EndAutoInit does not accept.
    if (TH16Stream* s = Target8(card)) EndAutoInit(card, s);
}

void CmdInvert(TH16Card* card) { Answer1(card, UCHAR(~card->command[1])); }

void CmdVersion(TH16Card* card)
{
    static const UCHAR kVersion[] = {4, 13};
    Answer(card, kVersion, sizeof(kVersion));
}

// The identification handshake: each answer mixes the parameter with a
// running two-byte state, and goes straight into the guest's 8-bit DMA
// buffer at the channel's position.
void CmdHandshake(TH16Card* card)
{
    // Arithmetic wraps at a byte. After a reset the state is 0xAA, 0x96, so parameter 0 gives 0xAA
    // + 0x96 = 0x40, and the state becomes 0x53, 0xD6.
    UCHAR answer = UCHAR((card->command[1] ^ card->handshakeState[0]) + card->handshakeState[1]);
    card->handshakeState[0] = UCHAR(card->handshakeState[0] * 5 + 1);
    card->handshakeState[1] = UCHAR(card->handshakeState[1] + answer);
    card->handshakeQueue[card->handshakeQueueWrite & 7] = answer;
    card->handshakeQueueWrite = USHORT((card->handshakeQueueWrite + 1) & 7);
    card->handshakePending = 1;

    TH16Stream* s = &card->pcm8;
    // Without a ready channel or room in the buffer, the answer stays in the queue with
    // handshakePending set. The same happens when the guest write fails.
    if (!(s->flags & kTH16ChannelReady) || s->dmaPosition >= s->bufferSize) return;
    if (!card->platform->GuestWrite(card->ownerVm, s->buffer + s->dmaPosition, &answer, 1)) return;
    card->handshakeQueueRead = USHORT((card->handshakeQueueRead + 1) & 7);
    card->handshakePending = 0;
    // Once the buffer is full the channel no longer counts as ready, so a further answer is queued
    // and not written past the end.
    if (++s->dmaPosition >= s->bufferSize) s->flags &= ~kTH16ChannelReady;
}

void CmdNotice(TH16Card* card)
{
    static const char kNotice[] = "Emulated DSP, version 4.13";
    // sizeof includes the terminating zero, so the guest reads that byte as the end of the text.
    Answer(card, reinterpret_cast<const UCHAR*>(kNotice), sizeof(kNotice));
}

void CmdTestWrite(TH16Card* card) { card->testRegister = card->command[1]; }
void CmdTestRead(TH16Card* card) { Answer1(card, card->testRegister); }

void CmdForceIrq(TH16Card* card)
{
    // The flag is what DspReadStatus checks before it lowers the interrupt, so it is set before
    // the interrupt is raised.
    card->irqFlags |= kTH16Irq8Bit;
    card->platform->RaiseVirtualIrq(card);
}

struct CommandTable {
    DspCommand rows[256];

    // Rows not filled in below keep zero parameters and a null handler, so an unknown command is
    // swallowed as a single byte.
    constexpr CommandTable() : rows{}
    {
        // These commands do nothing, but their parameters must still be counted, or the parameter
        // bytes would be taken for new commands.
        const UCHAR twoParameters[] = {0x01, 0x05, 0x16, 0x17, 0x4C, 0x4E, 0x4F, 0x74, 0x75, 0x76, 0x77, 0x80};
        const UCHAR oneParameter[] = {0x04, 0x0B, 0x0C, 0x10, 0x38, 0x4D};
        for (UCHAR c : twoParameters) rows[c] = {2, nullptr};
        for (UCHAR c : oneParameter) rows[c] = {1, nullptr};
        rows[0x0E] = {2, CmdPauseByParameter};
        rows[0x0F] = {1, CmdPauseQuery};
        rows[0x14] = {2, CmdSingle8Out};
        rows[0x24] = {2, CmdSingle8In};
        rows[0x1C] = {0, CmdAuto8Out};
        rows[0x2C] = {0, CmdAuto8In};
        for (int c = 0x34; c <= 0x37; ++c) rows[c] = {0, CmdDspMidi};
        rows[0x40] = {1, CmdTimeConstant};
        rows[0x41] = {2, CmdRate};
        rows[0x42] = {2, CmdRate};
        rows[0x48] = {2, CmdBlockSize};
        rows[0x90] = {0, CmdHsAuto8Out};
        rows[0x91] = {0, CmdHsSingle8Out};
        rows[0x98] = {0, CmdHsAuto8In};
        rows[0x99] = {0, CmdHsSingle8In};
        // Odd commands in this range have no handler, yet still consume their three parameters.
        for (int c = 0xB0; c <= 0xCF; ++c) rows[c] = {3, (c & 1) ? nullptr : CmdGeneric};
        rows[0xD0] = {0, CmdPause8};
        rows[0xD4] = {0, CmdContinue8};
        rows[0xD5] = {0, CmdPause16};
        rows[0xD6] = {0, CmdContinue16};
        rows[0xD8] = {0, CmdSpeakerStatus};
        rows[0xD9] = {0, CmdEnd16};
        rows[0xDA] = {0, CmdEnd8};
        rows[0xE0] = {1, CmdInvert};
        rows[0xE1] = {0, CmdVersion};
        rows[0xE2] = {1, CmdHandshake};
        rows[0xE3] = {0, CmdNotice};
        rows[0xE4] = {1, CmdTestWrite};
        rows[0xE8] = {0, CmdTestRead};
        rows[0xF2] = {0, CmdForceIrq};
    }
};

constexpr CommandTable kCommands;

}  // namespace

// Rate, block size and the test register are not touched, so they outlive this call.
void DspClearState(TH16Card* card)
{
    card->handshakePending = 0;
    card->mode = 0;
    card->currentCommand = 0;
    card->received = card->expected = 0;
    card->fifoRead = card->fifoWrite = 0;
    card->handshakeQueueRead = card->handshakeQueueWrite = 0;
    card->handshakeState[0] = 0xAA;
    card->handshakeState[1] = 0x96;
}

void DspQueueBytes(TH16Card* card, const UCHAR* bytes, ULONG* count)
{
    ULONG fitted = 0;
    while (fitted < *count) {
        // Both indices name the last byte written or read, so they advance before use. Equal
        // indices mean empty, which leaves room for 255 bytes in the 256-byte array.
        USHORT next = USHORT((card->fifoWrite + 1) & 0xFF);
        if (next == (card->fifoRead & 0xFF)) break;
        card->fifoWrite = next;
        card->fifo[next] = bytes[fitted++];
    }
    *count = fitted;
}

UCHAR DspReadData(TH16Card* card)
{
    // An empty FIFO does not advance, so the guest reads the previous byte again.
    if ((card->fifoRead & 0xFF) != (card->fifoWrite & 0xFF)) card->fifoRead = USHORT((card->fifoRead + 1) & 0xFF);
    return card->fifo[card->fifoRead & 0xFF];
}

void DspWriteCommand(TH16Card* card, UCHAR value)
{
    if (card->mode != 0) return;
    // Zero expected means this byte starts a command. With 0x40, the first write sets expected to
    // 1 and the second stores command[1] and runs CmdTimeConstant.
    if (card->expected == 0) {
        card->currentCommand = value;
        card->command[0] = value;
        card->expected = kCommands.rows[value].parameters;
        card->received = 0;
    } else {
        card->received++;
        card->command[card->received] = value;
    }
    // Commands without parameters meet this at once, with both counts at 0.
    if (card->received == card->expected) {
        card->expected = 0;
        if (DspHandler handler = kCommands.rows[card->currentCommand].handler) handler(card);
    }
}

UCHAR DspWriteStatus(TH16Card* card)
{
    if (card->mode != 0) return 0xFF;
    // Bit 7 flips after every four reads, so a guest polling the port sees the DSP turn busy and
    // ready again. In the other modes it reads as busy until a reset.
    card->writeStatus = UCHAR(card->writeStatus + 0x20);
    return UCHAR(card->writeStatus | 0x7F);
}

UCHAR DspIrqBit(TH16Card* card, TH16Stream* s)
{
    return (s == &card->pcm8 && !(s->flags & kTH16Via8Bit)) ? kTH16Irq8Bit : kTH16Irq16Bit;
}

void DspClearHold(TH16Card* card, TH16Stream* s)
{
    if (!(s->flags & kTH16Held)) return;
    s->heldPosition = -1;
    // The flag is cleared before the volume is applied, because a held stream is muted.
    s->flags &= ~kTH16Held;
    MixerApplyPcmVolume(card);
}

UCHAR DspReadStatus(TH16Card* card)
{
    if (card->irqFlags & kTH16Irq8Bit) {
        card->irqFlags &= ~kTH16Irq8Bit;
        card->platform->LowerVirtualIrq(card);
        // 16-bit data through the 8-bit channel waits for the 16-bit acknowledge.
        if (!(card->pcm8.flags & kTH16Via8Bit)) DspClearHold(card, &card->pcm8);
    }
    // Bit 7 tells the guest that an answer byte is waiting.
    return (card->fifoRead & 0xFF) != (card->fifoWrite & 0xFF) ? 0xFF : 0x7F;
}

UCHAR DspAck16(TH16Card* card)
{
    if (card->irqFlags & kTH16Irq16Bit) {
        card->irqFlags &= ~kTH16Irq16Bit;
        // If the 16-bit record is not running, the interrupt is taken to come from 16-bit data on
        // the 8-bit channel.
        TH16Stream* s = (card->pcm16.flags & kTH16Running) ? &card->pcm16 : &card->pcm8;
        card->platform->LowerVirtualIrq(card);
        DspClearHold(card, s);
    }
    return 0xFF;
}

void DspReset(TH16Card* card, UCHAR value)
{
    UCHAR last = card->lastReset;
    card->lastReset = value;
    // Only a change of bit 0 from 0 to 1 resets. Writing 1, 1, 0 after a 0 resets once, at the
    // first 1, and the 0 arms the next reset.
    if (!(value & 1) || (last & 1)) return;

    TH16Stream* records[] = {&card->pcm8, &card->pcm16};
    for (TH16Stream* s : records) {
        if (s->flags & kTH16Running) {
            // Set before the call so that DmaStopTransfer sees it.
            s->flags |= kTH16FinalStop;
            DmaStopTransfer(card, s);
        }
        // A transfer still waiting for its channel is cancelled with the
        // mode it put the DSP in.
        s->flags &= ~kTH16Commanded;
    }
    // The reset ends high-speed and DSP-MIDI modes, as the card does.
    if (card->irqFlags) card->platform->LowerVirtualIrq(card);
    card->irqFlags = 0;
    // This empties the FIFO, so it has to come before the 0xAA answer that tells the guest the
    // reset is complete.
    DspClearState(card);
    Answer1(card, 0xAA);
}
