// The bank manager's settings files ("settings.wtm"): the input is a whole
// file, read by the device's reader and by the legacy user-bank reader,
// whose entries are then walked as a restore would walk them.
#include "fuzzharness.h"
#include "wtdevice.h"

void TvFuzzOne(const unsigned char* data, size_t size)
{
    for (bool legacy : {false, true}) {
        WtmsSettings context{};
        if (WTPresetSampleMgmt::ParseSettings(data, ULONG(size), legacy, &context) == S_OK)
            for (const WtmsDeviceEntry* e : context.entries) {
                if (e == nullptr) break;
                for (ULONG i = 0; i < e->bankCount; ++i)
                    for (bool second : {false, true}) tvtext::Length(WtmsBankPath(e->banks[i], second));
                for (ULONG i = 0; i < e->pathCount; ++i) tvtext::Length(reinterpret_cast<TVCHAR*>(e->paths[i].path));
            }
        WtmsFreeEntries(&context);
    }
}
