// Identifiers the request translator defines for itself, by their published
// names.
#pragma once

#include "tvguid.h"

struct XlatGuid {
    const char* Name;
    GUID Value;
};
extern const XlatGuid kXlatGuids[];
extern const unsigned kXlatGuidCount;
