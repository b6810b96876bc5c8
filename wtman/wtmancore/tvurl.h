// File URLs ("file:///C|/banks/gm.sf2") to system paths.
#pragma once

#include "tvchar.h"

class TvURL {
public:
    // The four letters "file" in any case followed by exactly ":///".
    static bool IsURLPath(const TVCHAR* text);
    // Converts into output (length characters with the terminator) with
    // every '/' turned into delimiter; false for bad arguments.
    static bool URLPathToSystemPath(const TVCHAR* url, TVCHAR* output, ULONG length, TVCHAR delimiter);
};
