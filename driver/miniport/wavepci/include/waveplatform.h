// What the wave miniports call beyond the adapter's faces
// (include/iadaptercommon.h): the hardware abstraction's interfaces
// (include/iha.h, the AC-3 device and the product control among them).
#pragma once

#include "iadaptercommon.h"
#include "iha.h"
#include "iresourcelist.h"
#include "itvdevice.h"
#include "tvfeatures.h"
#include "tvids.h"
#include "tvunknown.h"
