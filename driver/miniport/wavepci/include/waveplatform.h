// What the wave miniports call beyond the adapter's faces
// (include/iadaptercommon.h) and the hardware abstraction's interfaces
// (include/iha.h): the ids of the AC-3 device and the product control, the
// product control itself, in the slot order of its table.
#pragma once

#include "iadaptercommon.h"
#include "iha.h"
#include "iresourcelist.h"
#include "itvdevice.h"
#include "tvfeatures.h"
#include "tvids.h"
#include "tvunknown.h"

// The product control: control calls by code with an input and an output.
class IhaProductTHVivo : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Control(ULONG code, ULONG inputSize, PVOID input, PVOID output,
                                              ULONG outputSize) = 0;  // 3
};
