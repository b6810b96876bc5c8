// The mixer registers and the volumes they give the outside streams and the
// CD input.
#include <string.h>

#include "th16card.h"

// Pairs of register and value; registers not listed here become 0 on reset.
static const UCHAR kMixerResetValues[][2] = {
    {0x30, 0xC0}, {0x31, 0xC0}, {0x32, 0xC0}, {0x33, 0xC0}, {0x34, 0xC0}, {0x35, 0xC0}, {0x3C, 0x1F},
};

// With apply at zero only the registers change and running streams keep their volume.
void MixerReset(TH16Card* card, ULONG apply)
{
    memset(card->mixer, 0, sizeof(card->mixer));
    for (const auto& r : kMixerResetValues) card->mixer[r[0]] = r[1];
    if (apply) MixerApplyVolumes(card);
}

// One side: the channel register scaled by the master register's percent,
// kept to 8 bits.
static ULONG ScaledSide(UCHAR master, UCHAR channel)
{
    // Both divisions round down. With master and channel at the reset value 0xC0, 192 * 100 / 255
    // gives 75 percent and 75 * 192 / 100 gives 144. The largest result is 255, for two full
    // registers.
    ULONG percent = ULONG(master) * 100 / 255;
    return (percent * channel / 100) & 0xFF;
}

// leftIndex is 0x32 (voice), 0x34 (MIDI) or 0x36 (CD); the right register
// follows it.
ULONG MixerVolumeWord(TH16Card* card, ULONG leftIndex)
{
    // Each side ends up as the high byte of a 16-bit half, left in the low half and right in the
    // high half. At the reset values both sides are 144 (0x90), so the word is 0x90009000.
    ULONG left = ScaledSide(card->mixer[0x30], card->mixer[leftIndex]);
    ULONG right = ScaledSide(card->mixer[0x31], card->mixer[leftIndex + 1]);
    return ((right << 16) + left) << 8;
}

// A stream that is not running is left alone; the registers keep the setting for a later call.
void MixerApplyFmVolume(TH16Card* card)
{
    if ((card->fm.flags & kTH16Running) && card->fm.stream) card->fm.stream->SetVolume(MixerVolumeWord(card, 0x34));
}

// The 8-bit and 16-bit streams share the voice registers, so both get the same word unless one has
// to be silent.
void MixerApplyPcmVolume(TH16Card* card)
{
    ULONG word = MixerVolumeWord(card, 0x32);
    TH16Stream* records[] = {&card->pcm8, &card->pcm16};
    for (TH16Stream* s : records) {
        if (!(s->flags & kTH16Running) || !s->stream) continue;
        // A recording is emulated by playing the guest's buffer unheard.
        bool silent = (s->flags & kTH16Held) || s->recording;
        s->stream->SetVolume(silent ? 0 : word);
    }
}

void MixerApplyVolumes(TH16Card* card)
{
    MixerApplyFmVolume(card);
    MixerApplyPcmVolume(card);
}

void MixerApplyCdVolume(TH16Card* card)
{
    if (!card->device) return;
    // Computed as in MixerVolumeWord, but the device takes the sides as two values, each 0 to
    // 65,280 in steps of 256.
    ULONG left = ScaledSide(card->mixer[0x30], card->mixer[0x36]);
    ULONG right = ScaledSide(card->mixer[0x31], card->mixer[0x37]);
    card->device->SetCdVolume(left * 256, right * 256);
}

void MixerApplyCdOutput(TH16Card* card)
{
    // Either of bits 1 and 2 turns the output on, so the reset value 0x1F means on.
    if (card->device) card->device->SetCdOutput((card->mixer[0x3C] & 0x06) ? 1 : 0);
}

void MixerWriteIndex(TH16Card* card, UCHAR value) { card->mixerIndex = value; }

// The 4-bit registers: the value's high nibble goes to the left register's
// high nibble, its low nibble to the right register's high nibble.
static void SplitNibbles(TH16Card* card, ULONG leftIndex, UCHAR value)
{
    // Writing 0xA5 for the voice pair at its reset value 0xC0 gives 0xA0 in 0x32 and 0x50 in 0x33.
    // The low nibbles set through the full registers survive.
    card->mixer[leftIndex] = UCHAR((value & 0xF0) | (card->mixer[leftIndex] & 0x0F));
    card->mixer[leftIndex + 1] = UCHAR(((value & 0x0F) << 4) | (card->mixer[leftIndex + 1] & 0x0F));
}

// The inverse of SplitNibbles: 0xA0 and 0x50 read back as 0xA5.
static UCHAR JoinNibbles(TH16Card* card, ULONG leftIndex)
{
    return UCHAR((card->mixer[leftIndex] & 0xF0) + (card->mixer[leftIndex + 1] >> 4));
}

// Acts on the register chosen by the last MixerWriteIndex. The paired 4-bit registers have no
// storage of their own: they change the full registers from 0x30 up, so both views agree. Volume
// changes reach the streams or the device at once, and unknown indexes are ignored.
void MixerWriteData(TH16Card* card, UCHAR value)
{
    UCHAR index = card->mixerIndex;
    switch (index) {
    // Any value written here resets the registers.
    case 0x00:
        MixerReset(card, 1);
        break;
    case 0x04:
        SplitNibbles(card, 0x32, value);
        MixerApplyPcmVolume(card);
        break;
    case 0x0A:
        // The three bits are kept at the top of 0x3A: 5 is stored as 0xA0, and the five bits below
        // stay as they were.
        card->mixer[0x3A] = UCHAR((card->mixer[0x3A] & 0x1F) | ((value & 7) << 5));
        break;
    case 0x22:
        SplitNibbles(card, 0x30, value);
        MixerApplyVolumes(card);
        break;
    case 0x26:
        SplitNibbles(card, 0x34, value);
        MixerApplyFmVolume(card);
        break;
    case 0x28:
        SplitNibbles(card, 0x36, value);
        MixerApplyCdVolume(card);
        break;
    case 0x2E:
        SplitNibbles(card, 0x38, value);
        break;
    case 0x30:
    case 0x31:
        card->mixer[index] = value;
        MixerApplyVolumes(card);
        break;
    case 0x32:
    case 0x33:
        card->mixer[index] = value;
        MixerApplyPcmVolume(card);
        break;
    case 0x34:
    case 0x35:
        card->mixer[index] = value;
        MixerApplyFmVolume(card);
        break;
    case 0x36:
    case 0x37:
        card->mixer[index] = value;
        MixerApplyCdVolume(card);
        break;
    case 0x38:
    case 0x39:
    case 0x3A:
    case 0x3B:
    case 0x3F:
    case 0x40:
    case 0x41:
    case 0x42:
        card->mixer[index] = value;
        break;
    case 0x3C:
        card->mixer[index] = value;
        MixerApplyCdOutput(card);
        break;
    default:
        break;
    }
}

// Returns some registers with their low bits masked off. The stored byte keeps them, and volumes
// are computed from all 8 bits: 0xC7 written to 0x32 reads back as 0xC0.
UCHAR MixerReadData(TH16Card* card)
{
    UCHAR index = card->mixerIndex;
    switch (index) {
    case 0x04:
        return JoinNibbles(card, 0x32);
    case 0x0A:
        return UCHAR((card->mixer[0x3A] >> 5) & 7);
    case 0x22:
        return JoinNibbles(card, 0x30);
    case 0x26:
        return JoinNibbles(card, 0x34);
    case 0x28:
        return JoinNibbles(card, 0x36);
    case 0x2E:
        return JoinNibbles(card, 0x38);
    case 0x3B:
    case 0x3F:
    case 0x40:
    case 0x41:
    case 0x42:
        return UCHAR(card->mixer[index] & 0xC0);
    case 0x3C:
        return UCHAR(card->mixer[index] & 0x1F);
    case 0x80:
        return card->irqSelect;
    case 0x81:
        return UCHAR(card->dmaSelect | 0x14);
    case 0x82:
        return UCHAR(card->irqFlags | 0x30);
    default:
        // Covers 0x30 to 0x3A; 0x3B and above were handled by the cases before. An index without a
        // register reads as 0xFF.
        if (index >= 0x30 && index <= 0x3A) return UCHAR(card->mixer[index] & 0xF8);
        return 0xFF;
    }
}
