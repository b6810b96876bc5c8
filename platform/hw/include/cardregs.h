// The software card's programming model: what its driver image and its
// device model agree on, and nothing else. Both sides include this header;
// the image reaches the card only through these I/O registers (BAR0, 64
// bytes) and through bus-master DMA in host memory.
//
// Host memory the card reads and writes (the "card page"), handed to it as
// one contiguous common buffer by bus address (TVC_REG_PAGE):
//   0x000  64-bit sample-frame counter, written by the card every tick
//   0x008  32-bit write-back: last fault bus address
//   0x010  per stream n (4): 32-bit count of frames the stream consumed or
//          produced, at 0x010 + 4n
//   0x040  descriptor rings, stream n at 0x040 + n * TVC_RING_BYTES
//   0x840  per stream n: its gains, at 0x840 + n * TVC_GAINS_BYTES (below)
// A descriptor (16 bytes) names one piece of a buffer that lies inside one
// page; the card walks a stream's ring from its head to the tail the driver
// wrote, and marks each descriptor done (or faulted) when it is finished.
#pragma once

#include "tvtypes.h"

// Registers (32-bit, offsets from BAR0).
#define TVC_REG_CTRL 0x00                 // TVC_CTRL_*
#define TVC_REG_ISR 0x04                  // TVC_ISR_*, write ones to clear
#define TVC_REG_PAGE 0x08                 // bus address of the card page (page aligned)
#define TVC_REG_TIMER 0x0C                // timer period in frames (0: off), fires TVC_ISR_TIMER
#define TVC_REG_MIDI 0x10                 // MIDI: write sends one byte; read gives TVC_MIDI_*
#define TVC_REG_MIXER 0x14                // mixer: write selects a line register, see TVC_MIX_*
#define TVC_REG_MIXDATA 0x18              // mixer: value of the selected line register
#define TVC_REG_ID 0x1C                   // reads TVC_ID
#define TVC_REG_SYNC 0x1C                 // write: streams of bits 0-3 start, of bits 8-11 stop, on one frame
#define TVC_REG_SCTL(n) (0x20 + 8 * (n))  // stream control, TVC_SCTL_*
#define TVC_REG_SPTR(n) (0x24 + 8 * (n))  // write: tail count; read: head (low 16) and tail (high 16)

#define TVC_ID 0x0B727A1EUL
#define TVC_STREAMS 4
#define TVC_RING_ENTRIES 32
#define TVC_RING_BYTES (TVC_RING_ENTRIES * 16)
#define TVC_PAGE_COUNTER 0x000
#define TVC_PAGE_FAULT 0x008
#define TVC_PAGE_POSITION(n) (0x010 + 4 * (n))
#define TVC_PAGE_RING(n) (0x040 + (n)*TVC_RING_BYTES)
#define TVC_PAGE_BYTES 4096
// A playback stream's gains, read by the card every period: word 0 non-zero
// routes the stream by them instead of placing its channels by its speaker
// mask; word 1 + 8c + k is the gain of its channel c on output speaker k
// (speaker-mask bit k), unsigned 16.16 (0x10000 unity). The driver clears
// them when it gives a slot a new stream.
#define TVC_GAINS_CHANNELS 8
#define TVC_GAINS_SPEAKERS 8
#define TVC_GAINS_WORDS (1 + TVC_GAINS_CHANNELS * TVC_GAINS_SPEAKERS)
#define TVC_GAINS_BYTES (4 * TVC_GAINS_WORDS)
#define TVC_PAGE_GAINS(n) (TVC_PAGE_RING(TVC_STREAMS) + (n)*TVC_GAINS_BYTES)
#define TVC_GAIN_UNITY 0x10000UL
static_assert(TVC_PAGE_GAINS(TVC_STREAMS) <= TVC_PAGE_BYTES, "the gains fit in the card page");
#define TVC_RATE 48000UL

// TVC_REG_CTRL
#define TVC_CTRL_RUN 0x1UL    // the sample clock runs (D0); clear in D3
#define TVC_CTRL_IRQ 0x2UL    // the interrupt line may be asserted
#define TVC_CTRL_RESET 0x4UL  // write: stop every stream, clear counters and status

// TVC_REG_ISR
#define TVC_ISR_STREAM(n) (1UL << (n))       // a descriptor with TVC_DESC_IOC finished
#define TVC_ISR_FAULT(n) (1UL << (8 + (n)))  // the stream stopped on a DMA fault
#define TVC_ISR_TIMER 0x10000UL
#define TVC_ISR_MIDI_IN 0x20000UL
#define TVC_ISR_SPDIF 0x40000UL  // the digital input's state or channel status changed

// TVC_REG_SCTL(n)
#define TVC_SCTL_RUN 0x1UL
#define TVC_SCTL_CAPTURE 0x2UL
#define TVC_SCTL_8BIT 0x4UL
#define TVC_SCTL_CHANNELS_SHIFT 3  // channels - 1 in bits 3-5 (1..8)
#define TVC_SCTL_MASK_SHIFT 6      // speaker mask in bits 6-13 (0: the sink's channels in order)
// A capture stream's mask picks the analog input channels it records, one
// bit per channel; a stereo stream whose mask is TVC_SCTL_DIGITAL_INPUT
// alone (one bit for two channels, which no analog capture has) records
// the S/PDIF input instead (opened at 48 kHz only; its 16-bit words as
// received, at the rate the receiver locked to).
#define TVC_SCTL_DIGITAL_INPUT 0x2UL
#define TVC_DIGITAL_CAPTURE(mask, channels) ((mask) == TVC_SCTL_DIGITAL_INPUT && (channels) == 2)
#define TVC_SCTL_RATE_SHIFT 14  // sample rate in Hz in bits 14-31 (4,000..192,000)
#define TVC_MIN_RATE 4000UL
#define TVC_MAX_RATE 192000UL

// TVC_REG_MIXER: line index in bits 8-15, register in bits 0-7; line
// TVC_MIX_CARD register 0 reads the number of lines, register
// TVC_MIX_SPEAKERS the speakers of the card's output (a speaker mask:
// 0x3 front pair, 0x3F front pair, centre, LFE and back pair), register
// TVC_MIX_OPTIONS how the card is built (TVC_OPTION_*).
#define TVC_MIX_LEVEL 0  // linear 0..65535
#define TVC_MIX_MUTE 1   // 0 or 1
#define TVC_MIX_STRIP 2  // read: strip type
#define TVC_MIX_INFO 3   // read: bit 0 source, bits 8-15 channels
#define TVC_MIX_CARD 0xFF
#define TVC_MIX_SPEAKERS 1
#define TVC_MIX_OPTIONS 2
// The card's wave output renders 3D sound (its driver offers the 3D wave
// filter), and its driver drives the wave output with the cyclic miniport
// rather than the scatter/gather one.
#define TVC_OPTION_WAVE3D 0x1UL
#define TVC_OPTION_WAVE_CYCLIC 0x2UL
// Line TVC_MIX_SPDIF: the S/PDIF input's registers (read only).
#define TVC_MIX_SPDIF 0xFE
#define TVC_SPDIF_STATE 0   // TVC_SPDIF_LOCKED while a signal is received
#define TVC_SPDIF_STATUS 1  // the received channel status word; all ones without a signal
#define TVC_SPDIF_LOCKED 0x01000000UL

// TVC_REG_MIDI read
#define TVC_MIDI_IN_READY 0x100UL  // a received byte is in bits 0-7 (taken by the read)

#pragma pack(push, 4)
struct TVC_DESC {
    ULONG Address;  // bus address of the data
    ULONG Length;   // bytes, inside one page
    ULONG Control;  // TVC_DESC_IOC
    ULONG Status;   // written by the card: TVC_DESC_DONE or TVC_DESC_FAULT
};
#pragma pack(pop)
static_assert(sizeof(TVC_DESC) == 16, "a descriptor is 16 bytes");

#define TVC_DESC_IOC 0x1UL
// The piece holds 16-bit first differences of a mono stream (the delay
// copy a room-effects engine keeps of a sound): the card plays their
// running sum, saturated to 16 bits, each frame sounding the sum of the
// differences before it. With TVC_DESC_SUM_SET the sum starts at this
// piece from the signed 16-bit value in bits 16-31; without, it goes on
// from the stream's last piece.
#define TVC_DESC_DELTA 0x2UL
#define TVC_DESC_SUM_SET 0x4UL
#define TVC_DESC_SUM_SHIFT 16
#define TVC_DESC_DONE 0x80000000UL
#define TVC_DESC_FAULT 0x40000000UL
