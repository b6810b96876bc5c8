// The event record that a pending event request of the request translator
// completes with: four 32-bit words in the request's system buffer. Each
// posting port gives the meaning of the parameters for its messages.
#pragma once

#include "tvtypes.h"

#pragma pack(push, 1)
typedef struct _MMEXLAT_EVENT {
    ULONG Message;
    ULONG Param1;
    ULONG Param2;
    ULONG Param3;
} MMEXLAT_EVENT, *PMMEXLAT_EVENT;
#pragma pack(pop)
static_assert(sizeof(MMEXLAT_EVENT) == 16, "event record handed to user mode");

// A wave buffer was played or recorded: Param1 the buffer's context, Param2
// its length, Param3 0.
#define MMEXLAT_MSG_WAVE_BUFFER_DONE 1UL
