// The card context of one emulated legacy card: the DSP with its answer
// FIFO, the mixer, the 8-bit, 16-bit and FM stream records, the MPU-401
// UART and the FM synthesizer with its port state. Every piece of state
// lives here, so two emulation instances (two DOS sessions) never share a
// byte. Entry points (port traps, DMA channel events, stream callbacks,
// global events) take the platform's emulation lock; every other routine
// here expects it held.
#pragma once

#include "ilegacyaudio.h"
#include "opl.h"
#include "th16platform.h"

// TH16Stream flags.
constexpr ULONG kTH16Commanded = 0x1;     // transfer commanded, not yet started
constexpr ULONG kTH16ChannelReady = 0x2;  // guest channel unmasked, buffer known
constexpr ULONG kTH16Running = 0x4;
constexpr ULONG kTH16EndAtBlock = 0x8;      // end at the next block end
constexpr ULONG kTH16Spare = 0x10;          // never set; cleared with the transfer's flags
constexpr ULONG kTH16Paused = 0x20;         // paused by a DSP command
constexpr ULONG kTH16Masked = 0x40;         // guest masked the channel while running
constexpr ULONG kTH16SinglePending = 0x80;  // single-cycle count pending
constexpr ULONG kTH16Resume = 0x100;
constexpr ULONG kTH16Via8Bit = 0x200;  // 16-bit data through the 8-bit channel
constexpr ULONG kTH16FinalStop = 0x400;
constexpr ULONG kTH16Held = 0x2000;       // interrupt unacknowledged: muted, position held
constexpr ULONG kTH16StopAsked = 0x4000;  // outside stream asked to stop at its end

constexpr UCHAR kTH16Irq8Bit = 0x01;  // TH16Card::irqFlags, mixer register 0x82
constexpr UCHAR kTH16Irq16Bit = 0x02;
constexpr UCHAR kTH16DmaAutoInit = 0x10;  // DMA mode byte: channel auto-initialises

constexpr ULONG kTH16FmBufferBytes = 2048;
constexpr ULONG kTH16FmNotifyBytes = 1024;
constexpr USHORT kTH16FmIdleNotifications = 400;

struct TH16Card;

struct TH16Stream {
    ULONG flags;
    TH16Card* card;
    ULONG autoInit;  // 1: auto-initialised transfer
    ULONG rate;
    ULONG bits;       // 8 or 16
    ULONG channels;   // 1 or 2
    ULONG input;      // recording command, cleared at start
    ULONG recording;  // the running transfer is a recording (played at volume 0)
    ULONG count;      // bytes per block (single-cycle: the whole transfer)
    ULONG buffer;     // linear address of the guest's DMA buffer
    ULONG bufferSize;
    ULONG base;      // the channel's base address for address readback
    ULONG position;  // play offset of a looping stream
    ULONG positionRemainder;
    UCHAR dmaMode;
    ULONG dmaSize;
    ULONG dmaPosition;
    ILegacyAudioStream* stream;
    ULONG loop;         // the outside stream loops over the whole guest buffer
    ULONG startOffset;  // where a play-once stream starts in the guest buffer
    ULONG notifySize;
    LONG heldPosition;  // -1 when none
    ULONG bytesInBlock;
    ULONG pendingCount;
    ULONG total;
    ULONG endPoint;
    ULONG positionOffset;  // FM stream
};

// Which of the card's ranges a trapped port belongs to.
enum TH16PortRange : ULONG {
    TH16RangeCard,  // 16 ports at the card base
    TH16RangeMpu,   // 2 ports at the MPU-401 base
    TH16RangeFm,    // 4 ports at the FM base
};

// A trapped byte access.
struct TH16TrapRecord {
    ULONG vm;
    USHORT port;
    UCHAR* data;
    ULONG read;  // non-zero for a read
};

// A DMA channel event of the DMA controller's virtualization.
enum TH16DmaEventType : ULONG {
    TH16DmaStateChange = 0,
    TH16DmaCountQuery = 1,
    TH16DmaCountAddressQuery = 3,
};

struct TH16DmaEvent {
    ULONG vm;
    ULONG channel;
    ULONG linear;       // guest buffer's linear address
    ULONG count;        // state change: buffer bytes; queries: remaining bytes out
    ULONG* addressOut;  // count and address query
    UCHAR mode;         // DMA mode byte
    UCHAR masked;       // state change: 1 when the guest masked the channel
};

struct TH16Card {
    // Head: resources and outside references.
    TH16Platform* platform;
    ILegacyAudioDevice* device;
    ILegacyMidiOut* midiOut;
    USHORT cardBase, mpuBase, fmBase;
    ULONG haveMpu, haveFm;
    UCHAR irq, dma8, dma16;
    ULONG unowned;  // 1 until a VM takes the card
    ULONG ownerVm;

    // DSP.
    USHORT handshakePending;
    USHORT mode;  // 0 normal, 1 high-speed DMA, 2 DSP-MIDI
    UCHAR command[4];
    UCHAR currentCommand;
    USHORT expected, received;
    UCHAR handshakeState[2];
    USHORT fifoRead, fifoWrite;
    UCHAR fifo[256];
    USHORT handshakeQueueRead, handshakeQueueWrite;
    UCHAR handshakeQueue[8];
    UCHAR lastReset;
    UCHAR testRegister;
    UCHAR writeStatus;
    ULONG rate;
    ULONG blockSize;
    UCHAR irqFlags;  // kTH16Irq8Bit, kTH16Irq16Bit: interrupt pending

    // Mixer.
    UCHAR mixerIndex;
    UCHAR dmaSelect, irqSelect;
    UCHAR mixer[0x43];  // registers 0x30 to 0x42 at their own index

    TH16Stream pcm8, pcm16, fm;

    // MPU-401.
    UCHAR mpuLatch, mpuStatus, mpuExpected, mpuReceived;
    ULONG mpuUart;
    UCHAR midiMessage[4];  // byte 0 is the running status

    // FM ports and stream.
    UCHAR fmRegister;
    UCHAR fmBank;
    ULONG fmRunning;
    USHORT fmIdle;
    ULONG fmGuard;
    ULONG fmStopScheduled;
    ULONG fmBufferLinear;  // 2,048 bytes of locked memory
    SHORT* fmBufferPtr;
    OplSynth opl;
};

// Card state. TH16InitCard fills the head and resets everything else; the
// caller keeps the FM buffer.
void TH16InitCard(TH16Card* card, TH16Platform* platform, ILegacyAudioDevice* device, USHORT cardBase, USHORT mpuBase,
                  USHORT fmBase, UCHAR irq, UCHAR dma8, UCHAR dma16, ULONG fmBufferLinear, SHORT* fmBufferPtr);
void ResetCardState(TH16Card* card);
void StreamDefaults(TH16Card* card, TH16Stream* s);
// A VM's first port access: full reset, and the guest's buffers reached by
// their linear addresses.
void TakeOverCard(TH16Card* card, ULONG vm);
// The owner's program ended: transfers, FM stream and MIDI out stopped,
// the card unowned again.
void ReleaseCard(TH16Card* card);

// DSP ports.
// Mode, command, FIFO and handshake back to their starting state.
void DspClearState(TH16Card* card);
void DspReset(TH16Card* card, UCHAR value);
UCHAR DspReadData(TH16Card* card);
void DspWriteCommand(TH16Card* card, UCHAR value);
UCHAR DspWriteStatus(TH16Card* card);
UCHAR DspReadStatus(TH16Card* card);
UCHAR DspAck16(TH16Card* card);
// Appends answer bytes; *count comes back as how many fitted.
void DspQueueBytes(TH16Card* card, const UCHAR* bytes, ULONG* count);
// The interrupt-pending bit of a stream record and clearing its hold.
UCHAR DspIrqBit(TH16Card* card, TH16Stream* s);
void DspClearHold(TH16Card* card, TH16Stream* s);

// DMA transfer engine.
struct TH16Format {
    ULONG rate, bits, channels, input;
};
// 0 when the transfer is programmed (started or waiting for the channel),
// 1 when it is refused.
ULONG DmaProgramTransfer(TH16Card* card, ULONG autoInit, const TH16Format* format, ULONG count);
ULONG DmaStartTransfer(TH16Card* card, TH16Stream* s);
ULONG DmaStopTransfer(TH16Card* card, TH16Stream* s);
ULONG STDMETHODCALLTYPE PcmStreamCallback(ILegacyAudioStream* stream, PVOID context);
void DmaAutoInitBlockEnd(TH16Stream* s);
void DmaClampPosition(TH16Stream* s);
void DmaChannelStateChanged(TH16Stream* s, ULONG linear, ULONG size, UCHAR mode, ULONG masked);
ULONG DmaReadCount(TH16Stream* s);
// 0 when handled, 1 when the event is not this card's owner's.
ULONG DmaVirtualizeHandler(TH16DmaEventType type, TH16Card* card, TH16DmaEvent* event);

// Mixer.
void MixerWriteIndex(TH16Card* card, UCHAR value);
void MixerWriteData(TH16Card* card, UCHAR value);
UCHAR MixerReadData(TH16Card* card);
void MixerReset(TH16Card* card, ULONG apply);
ULONG MixerVolumeWord(TH16Card* card, ULONG leftIndex);
void MixerApplyFmVolume(TH16Card* card);
void MixerApplyPcmVolume(TH16Card* card);
void MixerApplyVolumes(TH16Card* card);
void MixerApplyCdVolume(TH16Card* card);
void MixerApplyCdOutput(TH16Card* card);

// Port traps. Always reports the access handled (0).
ULONG PortTrapHandler(TH16Card* card, TH16TrapRecord* trap);
void PortDispatch(TH16Card* card, TH16PortRange range, ULONG offset, UCHAR* data, ULONG read);

// MPU-401 UART.
void MpuReadData(TH16Card* card, UCHAR* data);
void MpuReadStatus(TH16Card* card, UCHAR* data);
void MpuWriteData(TH16Card* card, UCHAR* data);
void MpuWriteCommand(TH16Card* card, UCHAR* data);
void MidiOutRelease(TH16Card* card);

// FM ports and output stream.
void FmReadStatus(TH16Card* card, UCHAR* data);
void FmWriteAddress(TH16Card* card, ULONG bank, UCHAR* data);
void FmWriteData(TH16Card* card, UCHAR* data);
HRESULT FmStreamStart(TH16Card* card);
void FmStreamStop(TH16Card* card);
ULONG STDMETHODCALLTYPE FmStreamCallback(ILegacyAudioStream* stream, PVOID context);
void FmStopEvent(PVOID context);
