// The AC-3 client's frame recognition, over plain bytes: the sync of a raw
// AC-3 frame (in either 16-bit byte order), an IEC 61937 burst preamble of
// AC-3 data, and the header fields the data path reads of a whole frame.
// Every read stays inside the count it is given.
#pragma once

#include "iec61937.h"
#include "tvtypes.h"

namespace ac3sync {

// The burst preamble and the frame's sample rate, shared with the card's
// S/PDIF receiver (iec61937.h).
using iec61937::BurstHeader;
using iec61937::kBurstHeaderBytes;
using iec61937::kBurstSync;
using iec61937::PayloadBegins;
using iec61937::SampleRate;

// A raw syncframe (0B 77, or 77 0B when the 16-bit words are byte-swapped)
// starting at bytes[*start] within the first count bytes: its size in
// bytes from the A/52 frame-size table. The search begins at *start and
// leaves *start at the frame.
bool FindRawFrame(const BYTE* bytes, ULONG count, ULONG* start, ULONG* frameBytes);

// The n bytes at p (fewer than 8) begin a burst preamble: Pa Pb whole, or
// as many of their bytes as there are.
bool PreambleBegins(const BYTE* p, ULONG n);

// The frame's acmod (-1 when the frame is too short).
int Acmod(const BYTE* frame, ULONG bytes);

}  // namespace ac3sync
