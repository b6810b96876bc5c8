// The MME mixer records that cross between the NT4 user-mode mixer driver,
// the request translator and the topology port, laid out as the 32-bit
// multimedia API has them (UTF-16 forms), and the mixer result codes.
#pragma once

#include "tvtypes.h"

#define MIXER_SHORT_NAME_CHARS 16
#define MIXER_LONG_NAME_CHARS 64
#define MAXPNAMELEN 32

#pragma pack(push, 1)
typedef struct tagMIXERLINEW {
    ULONG cbStruct;
    ULONG dwDestination;
    ULONG dwSource;
    ULONG dwLineID;
    ULONG fdwLine;
    ULONG dwUser;
    ULONG dwComponentType;
    ULONG cChannels;
    ULONG cConnections;
    ULONG cControls;
    WCHAR szShortName[MIXER_SHORT_NAME_CHARS];
    WCHAR szName[MIXER_LONG_NAME_CHARS];
    struct {
        ULONG dwType;
        ULONG dwDeviceID;
        USHORT wMid;
        USHORT wPid;
        ULONG vDriverVersion;
        WCHAR szPname[MAXPNAMELEN];
    } Target;
} MIXERLINEW;

typedef struct tagMIXERCONTROLW {
    ULONG cbStruct;
    ULONG dwControlID;
    ULONG dwControlType;
    ULONG fdwControl;
    ULONG cMultipleItems;
    WCHAR szShortName[MIXER_SHORT_NAME_CHARS];
    WCHAR szName[MIXER_LONG_NAME_CHARS];
    union {
        struct {
            ULONG dwMinimum;
            ULONG dwMaximum;
        };
        ULONG dwReserved[6];
    } Bounds;
    union {
        ULONG cSteps;
        ULONG cbCustomData;
        ULONG dwReserved[6];
    } Metrics;
} MIXERCONTROLW;

typedef struct tagMIXERLINECONTROLSW {
    ULONG cbStruct;
    ULONG dwLineID;
    union {
        ULONG dwControlID;
        ULONG dwControlType;
    };
    ULONG cControls;
    ULONG cbmxctrl;
    ULONG pamxctrl;  // a 32-bit address of the caller's array of controls
} MIXERLINECONTROLSW;

typedef struct tMIXERCONTROLDETAILS {
    ULONG cbStruct;
    ULONG dwControlID;
    ULONG cChannels;
    union {
        ULONG hwndOwner;
        ULONG cMultipleItems;
    };
    ULONG cbDetails;
    ULONG paDetails;  // a 32-bit address of the caller's array of details
} MIXERCONTROLDETAILS;

typedef struct tagMIXERCONTROLDETAILS_LISTTEXTW {
    ULONG dwParam1;
    ULONG dwParam2;
    WCHAR szName[MIXER_LONG_NAME_CHARS];
} MIXERCONTROLDETAILS_LISTTEXTW;
#pragma pack(pop)

static_assert(sizeof(MIXERLINEW) == 280, "MIXERLINEW");
static_assert(sizeof(MIXERCONTROLW) == 228, "MIXERCONTROLW");
static_assert(sizeof(MIXERLINECONTROLSW) == 24, "MIXERLINECONTROLSW");
static_assert(sizeof(MIXERCONTROLDETAILS) == 24, "MIXERCONTROLDETAILS");
static_assert(sizeof(MIXERCONTROLDETAILS_LISTTEXTW) == 136, "MIXERCONTROLDETAILS_LISTTEXTW");

// Mixer failures as statuses: 0xE0000000 plus the MME error number.
#define STATUS_MIXER_INVALID_LINE ((NTSTATUS)0xE0000400L)
#define STATUS_MIXER_INVALID_CONTROL ((NTSTATUS)0xE0000401L)
#define STATUS_MIXER_INVALID_VALUE ((NTSTATUS)0xE0000402L)

// The control-change message of a mixer event record.
#define MM_MIXM_CONTROL_CHANGE 0x3D1UL
