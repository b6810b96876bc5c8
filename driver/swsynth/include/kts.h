// The wavetable set of the software synthesizer: the file "DEFAULT.KTS"
// (magic "KTSB"), its table records, and the reader `KTS` that loads every
// table into its own page run where the engine uses it in place.
#pragma once

#include "tvstatus.h"
#include "tvtypes.h"

typedef signed char SCHAR;

// ---------------------------------------------------------------------------
// Records of the set file (little-endian, byte-packed).

#pragma pack(push, 1)

struct KTS_HEADER {
    char magic[4];  // "KTSB"
    ULONG reserved;
    ULONG directoryOffset;  // 140-byte directory
    ULONG infoOffset;       // 1,776-byte information block
};
static_assert(sizeof(KTS_HEADER) == 16, "KTS header");

enum : ULONG {
    KTS_DIRECTORY_SIZE = 140,
    KTS_INFO_SIZE = 1776,
    KTS_INFO_RATE_OFFSET = 1520,
};

// One layer of a program: which articulation plays and how it is offset.
struct tagEGS_LAYER {
    USHORT articulation;
    SCHAR volume;  // 1 dB steps
    SCHAR pan;
    SCHAR transpose;  // semitones
    SCHAR fineTune;   // 1/256 semitone
    UCHAR delayHigh;
    UCHAR delayLow;
    UCHAR reserved;
    SCHAR exclusiveClass;  // drums
};
static_assert(sizeof(tagEGS_LAYER) == 10, "EGS layer");

struct EGS_SPLIT_ENTRY {
    USHORT program;
    UCHAR upperBound;
};
static_assert(sizeof(EGS_SPLIT_ENTRY) == 3, "EGS split entry");

enum : UCHAR { EGS_SPLIT_PROGRAM = 0xFF };

// A program: two layers, or (kind 0xFF) a split over seven programs.
struct EGS_PROGRAM {
    UCHAR kind;
    union {
        struct {
            UCHAR layerMode;
            UCHAR splitPoint;
            tagEGS_LAYER layer[2];
        };
        struct {
            UCHAR splitByVelocity;  // 0: the key selects
            EGS_SPLIT_ENTRY split[7];
        };
    };
};
static_assert(sizeof(EGS_PROGRAM) == 23, "EGS program");

struct tagEGS_ENV {
    SCHAR velocityToRelease;
    UCHAR attackTime, attackLevel;
    UCHAR time1, level1;
    UCHAR time2, level2;
    UCHAR time3, level3;
    UCHAR releaseTime;
    UCHAR velocityToLevel;
    UCHAR velocityToAttack;
    SCHAR keyToTime;
    UCHAR endMode;  // 0 sustain, 1 one-shot, 2 loop
    UCHAR reserved;
};
static_assert(sizeof(tagEGS_ENV) == 15, "EGS envelope");

struct tagEGS_LFO {
    UCHAR depth;
    UCHAR rate;  // 0 to 99
    UCHAR fadeTime;
    UCHAR startPhase;
};
static_assert(sizeof(tagEGS_LFO) == 4, "EGS LFO");

// An articulation: one layer's sound.
struct tagEGS_WS {
    SCHAR env1ToPitch;
    SCHAR lfoToPitch;
    UCHAR keyTracking;  // 0 normal, 1 fixed at the root, 2 half
    SCHAR keyScaleSlope;
    UCHAR keyScaleBreak;
    UCHAR keyScaleSide;  // 1 below the break key, 2 above
    UCHAR reserved6[5];
    USHORT waveId;
    USHORT variation;
    UCHAR reserved15;
    SCHAR zoneKeyOffset;
    UCHAR reserved17[10];
    tagEGS_ENV env[3];  // pitch, wave switching, amplitude
    tagEGS_LFO lfo;
};
static_assert(sizeof(tagEGS_WS) == 76, "EGS articulation");
static_assert(offsetof(tagEGS_WS, waveId) == 11 && offsetof(tagEGS_WS, zoneKeyOffset) == 16, "EGS articulation");
static_assert(offsetof(tagEGS_WS, env) == 27 && offsetof(tagEGS_WS, lfo) == 72, "EGS articulation");

// One key zone of a wave variation. Positions are in 1/16-sample units
// from the start of the wave data.
struct WAVE_DESCRIPTOR {
    UCHAR highKey;
    UCHAR flags;           // WAVE_FLAG_SWITCHING, WAVE_SWITCH_STEPS or WAVE_LOOP_MODE
    SHORT rootCorrection;  // 1/256 semitone
    ULONG start;
    ULONG loopStart;
    ULONG end;
};
static_assert(sizeof(WAVE_DESCRIPTOR) == 16, "wave descriptor");

#pragma pack(pop)

// Flag bits of a wave descriptor. A switching wave plays segments of its
// loop's length one after another from the loop start: bits 0 to 6 are
// their count minus one. Any other wave has a loop mode in bits 0 to 2.
enum : UCHAR {
    WAVE_FLAG_SWITCHING = 0x80,
    WAVE_SWITCH_STEPS = 0x7F,
    WAVE_LOOP_MODE = 0x07,
};
enum : ULONG { KTS_MAX_WAVE_ID = 400 };

// Loop mode of a wave descriptor's flag bits 0 to 2.
extern const UCHAR LOOP_MODE_TABLE[8];

// ---------------------------------------------------------------------------
// Tables as loaded.

enum KTS_TABLE : ULONG {
    KTS_WAVE_DATA = 0,
    KTS_WAVE_ID_INDEX,
    KTS_VARIATION_LIST,
    KTS_ZONE_INDEX,
    KTS_WAVE_DESCRIPTORS,
    KTS_BANK_MAP,
    KTS_MELODIC_MAP,
    KTS_DRUM_KIT_MAP,
    KTS_DRUM_MAP,
    KTS_PROGRAMS,
    KTS_ARTICULATIONS,
    KTS_ARTICULATION_IN_USE,
    KTS_TABLE_COUNT
};
enum : ULONG { KTS_FILE_TABLES = 11, KTS_PAGE_SIZE = 4096 };

// Each table's address and page count, and its exact size in bytes so that
// every lookup can be bounded.
struct tKTSTABLE {
    PVOID address;
    ULONG pages;
    ULONG bytes;
};
struct tKTSDATA {
    tKTSTABLE table[KTS_TABLE_COUNT];
};

// ---------------------------------------------------------------------------
// The file and page calls the reader needs, shaped like those of the OS
// services; the synthesizer device binds them to the OS services.

enum : ULONG { TVFILEIO_MODE_READ = 0 };
enum : ULONG { TVFILEIO_SEEK_SET = 0, TVFILEIO_SEEK_CUR = 1, TVFILEIO_SEEK_END = 2 };

class IKtsServices {
public:
    virtual HRESULT OpenFile(const WCHAR* path, ULONG mode, HANDLE* file) = 0;
    virtual void CloseFile(HANDLE file) = 0;
    // Item size x count bytes at the position; returns the whole items read.
    virtual ULONG ReadFile(HANDLE file, PVOID buffer, ULONG itemSize, ULONG count) = 0;
    virtual HRESULT SeekFile(HANDLE file, LONG offset, ULONG origin) = 0;
    virtual HRESULT GetFileSize(HANDLE file, ULONG* size) = 0;

    virtual HANDLE AllocPages(ULONG size, ULONG flags) = 0;
    virtual HRESULT LockPages(HANDLE run) = 0;
    virtual void UnlockPages(HANDLE run) = 0;
    virtual PVOID GetPageVirtAddr(HANDLE run) = 0;
    virtual void FreePages(HANDLE run) = 0;

protected:
    ~IKtsServices() = default;
};

// ---------------------------------------------------------------------------

class KTS {
public:
    explicit KTS(IKtsServices* services);
    ~KTS();
    KTS(const KTS&) = delete;
    KTS& operator=(const KTS&) = delete;

    HRESULT LoadKTS(const WCHAR* path);
    void UnloadKTS();
    BOOL IsKTSLoaded() const { return m_loaded; }
    HRESULT GetKTSData(tKTSDATA* data) const;
    HRESULT LockWaveData();
    HRESULT UnlockWaveData();

private:
    HRESULT SetupWaveRom(HANDLE file);
    HRESULT LoadTable(HANDLE file, ULONG index, ULONG offset, ULONG size, BOOL lock);
    HRESULT AllocTable(ULONG index, ULONG size, BOOL lock);
    BOOL TablesConsistent() const;

    IKtsServices* m_services;
    BOOL m_loaded;
    tKTSDATA m_data;
    HANDLE m_runs[KTS_TABLE_COUNT];
    BOOL m_locked[KTS_TABLE_COUNT];
};

// Checks every reference between the tables of a set: each index and
// position must lie inside the table it names. The engine relies on it.
BOOL KtsTablesConsistent(const tKTSDATA& data);
