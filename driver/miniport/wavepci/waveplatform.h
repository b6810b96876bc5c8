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

TV_DEFINE_GUID(IID_IhaAC3Device, 0x992105E2, 0xD72F, 0x11D4, 0xAD, 0x63, 0x00, 0xAA, 0x00, 0x4B, 0x80, 0x21);
TV_DEFINE_GUID(IID_IhaProductTHVivo, 0xD6928720, 0xB465, 0x11D3, 0xA6, 0x6E, 0x00, 0xA0, 0xC9, 0x8E, 0x7B, 0x97);

// The product control: control calls by code with an input and an output.
class IhaProductTHVivo : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Control(ULONG code, ULONG inputSize, PVOID input, PVOID output,
                                              ULONG outputSize) = 0;  // 3
};
