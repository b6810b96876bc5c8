// A renderer reference to a component of a renderer named "Wave", as the
// AC-3 components' tests set their renderer-reference features.
#pragma once

#include <cstring>

#include "tvfeatures.h"

namespace dctest {

inline TvRendererReference WaveReference(REFGUID renderer, REFGUID component)
{
    TvRendererReference r = {};
    r.rendererId = renderer;
    std::memcpy(r.rendererName, u"Wave", 8);
    r.componentId = component;
    return r;
}

}  // namespace dctest
