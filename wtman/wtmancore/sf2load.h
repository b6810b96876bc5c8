// Work records of one SF2 load: zones after generator processing (ranges),
// their holders per preset and instrument, and the sample slots.
#pragma once

#include "sf2reader.h"

#define SF2_GENERATORS 61
#define SF2_ABSENT 0xDEADBEEFUL
#define SF2_GEN_INSTRUMENT 41
#define SF2_GEN_KEYRANGE 43
#define SF2_GEN_VELRANGE 44
#define SF2_GEN_ATTENUATION 48
#define SF2_GEN_SAMPLEID 53
#define SF2_MOD_BYTES 10
// A name field: 20 characters, with no terminator when all are used.
#define SF2_NAME_CHARS 20

// The name of a record as text: every character of its field, terminated.
inline void SF2CopyName(char (&text)[SF2_NAME_CHARS + 1], const UCHAR* field)
{
    ULONG n = 0;
    while (n < SF2_NAME_CHARS && field[n] != 0) {
        text[n] = char(field[n]);
        ++n;
    }
    text[n] = 0;
}

struct SF2Range {
    SF2Range* next;
    UCHAR keyLo, keyHi, velLo, velHi;
    USHORT genCount;
    USHORT genOp[SF2_GENERATORS];
    USHORT genAmount[SF2_GENERATORS];
    USHORT modCount;
    UCHAR* mods;  // modCount records in the file layout
    USHORT link;
    ULONG stereo;
};

struct SF2Holder {
    SF2Range* first;
    SF2Range* last;
    ULONG useCount;
    char name[SF2_NAME_CHARS + 1];
    USHORT wPreset, wBank;
};

struct SF2SampleSlot {
    HASAMPLEPARAMS params;  // its name is the slot's
    char name[SF2_NAME_CHARS + 1];
    ASSAMPLEOBJECT* object;
    bool own;       // object made by this load (not yet the manager's)
    bool bad;       // outside the sample data: its zones are skipped
    bool handed;    // given to the sample manager with its region count
    ULONG regions;  // regions that refer to it
};
