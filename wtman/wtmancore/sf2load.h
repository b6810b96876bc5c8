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
    const char* name;
    USHORT wPreset, wBank;
};

struct SF2SampleSlot {
    HASAMPLEPARAMS params;
    ASSAMPLEOBJECT* object;
    bool own;       // object made by this load (not yet the manager's)
    bool bad;       // outside the sample data: its zones are skipped
    bool handed;    // given to the sample manager with its region count
    ULONG regions;  // regions that refer to it
};
