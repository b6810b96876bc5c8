// The bank manager's settings files ("settings.wtm", its backup and the
// installation's default file): a RIFF-like layout of its own, magic
// "RWTM", form "WTMS", lists INFO, DDTA, BDTA and PDTA with little-endian
// sizes and no padding. One file holds the entries of up to eight devices;
// an entry keeps the device's identity, cache and synth settings, its
// search paths and the banks loaded into its space.
#pragma once

#include "iasossrv.h"
#include "tvchar.h"
#include "tvtypes.h"

#define WTMS_SETTINGS_VERSION 0x10003UL
#define WTMS_SETTINGS_ENTRIES 8UL
#define WTMS_ENTRY_WORDS 80UL
#define WTMS_IDENTITY_WORDS 72UL
#define WTMS_BANK_HEADER 28UL
// A settings file is read whole; a larger one is refused.
#define WTMS_SETTINGS_MAX_BYTES 0x100000UL

// Words of a device entry beyond the identity.
enum : ULONG {
    WTMS_W_INSTANCE = 72,
    WTMS_W_CACHEMODE = 73,
    WTMS_W_CACHESIZE = 74,
    WTMS_W_SYNTHMODE = 75,
    WTMS_W_BANKS = 76,
    WTMS_W_FIRSTBANK = 77,
    WTMS_W_PATHS = 78,
    WTMS_W_FIRSTPATH = 79,
};

// A bank record ("bhdr"): six words, then both forms of the path.
struct WtmsBankRecord {
    ULONG words[6];  // type, slot, source bank, source program, bank, program
    ULONG pathBytes;
    UCHAR* paths;  // owned: pathBytes bytes, each half a terminated path
};

// A search path record ("phdr").
struct WtmsPathRecord {
    ULONG bytes;
    UCHAR* path;  // owned: bytes bytes, terminated
};

struct WtmsDeviceEntry {
    ULONG words[WTMS_ENTRY_WORDS];
    WtmsBankRecord* banks;  // owned copies
    ULONG bankCount;
    WtmsPathRecord* paths;
    ULONG pathCount;
};

struct WtmsSettings {
    TVCHAR path[260];
    ULONG version;
    ULONG infoVersion;
    bool hasInit;
    ULONG init[4];       // cache mode, cache size, synth mode, not used
    char initName[260];  // a bank file of the driver data directory
    WtmsDeviceEntry* entries[WTMS_SETTINGS_ENTRIES];
    WtmsDeviceEntry* current;  // the entry being written
};

// Frees every entry (the context itself stays).
void WtmsFreeEntries(WtmsSettings* context);
void WtmsFreeEntry(WtmsDeviceEntry* entry);
// The path of a bank record: the first (false) or second (true) form.
const TVCHAR* WtmsBankPath(const WtmsBankRecord& record, bool second);
// Reads the file named in the context into its entries. The legacy user
// bank reader also takes version 0x10002.
HRESULT WtmsReadSettingsFile(IasOSSrv* os, WtmsSettings* context, bool legacyReader);
