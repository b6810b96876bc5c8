// The request translator's own copies of the music technologies, compiled
// apart from the port-class headers that define the same names. Values, not
// addresses: the linker keeps one object per name.
#include "ks_layout_xlat.h"

#include "xlat.h"

const XlatGuid kXlatGuids[] = {
    {"KSMUSIC_TECHNOLOGY_PORT", KSMUSIC_TECHNOLOGY_PORT},
    {"KSMUSIC_TECHNOLOGY_WAVETABLE", KSMUSIC_TECHNOLOGY_WAVETABLE},
    {"KSMUSIC_TECHNOLOGY_SWSYNTH", KSMUSIC_TECHNOLOGY_SWSYNTH},
};
const unsigned kXlatGuidCount = sizeof kXlatGuids / sizeof kXlatGuids[0];
