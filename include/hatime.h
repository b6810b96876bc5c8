// The hardware abstraction's 64-bit time value.
#pragma once

#include "tvtypes.h"

typedef struct _HATIME {
    ULONG Low;
    ULONG High;
} HATIME;
static_assert(sizeof(HATIME) == 8, "HATIME is 8 bytes");
