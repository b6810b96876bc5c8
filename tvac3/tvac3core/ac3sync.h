// The AC-3 client's frame recognition, over plain bytes: the sync of a raw
// AC-3 frame (in either 16-bit byte order), an IEC 61937 burst preamble of
// AC-3 data, and the header fields the data path reads of a whole frame.
// Every read stays inside the count it is given.
#pragma once

#include "tvtypes.h"

namespace ac3sync {

// IEC 61937 preamble words Pa Pb, read as one 32-bit little-endian word.
const ULONG kBurstSync = 0x4E1FF872UL;
const ULONG kBurstHeaderBytes = 8;

// A raw syncframe (0B 77, or 77 0B when the 16-bit words are byte-swapped)
// starting at bytes[*start] within the first count bytes: its size in
// bytes from the A/52 frame-size table. The search begins at *start and
// leaves *start at the frame.
bool FindRawFrame(const BYTE* bytes, ULONG count, ULONG* start, ULONG* frameBytes);

// The 8 bytes at p as a burst preamble of AC-3 data: Pa Pb, Pc of data
// type 1 (its bits 8-12, the bit-stream mode, are not looked at; any other
// bit set refuses it) and a length Pd of at least one byte whose bytes fit
// the largest A/52 frame. The payload's size in bytes.
bool BurstHeader(const BYTE* p, ULONG* frameBytes);

// The n bytes at p (fewer than 8) begin a burst preamble: Pa Pb whole, or
// as many of their bytes as there are.
bool PreambleBegins(const BYTE* p, ULONG n);

// The sample rate of the frame's PCM: 48, 44.1 or 32 kHz by fscod, halved
// once or twice for a bsid of 9 or 10; 0 when the decoder does not take
// the frame's bsid (above 10) or the frame is too short.
ULONG SampleRate(const BYTE* frame, ULONG bytes);

// The frame's acmod (-1 when the frame is too short).
int Acmod(const BYTE* frame, ULONG bytes);

}  // namespace ac3sync
