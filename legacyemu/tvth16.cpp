// The image of the emulation VxD: its declaration block, the only export.
#include "th16vxd.h"

extern "C" __attribute__((visibility("default"))) const VXD_DDB DDB = {
    WORD(kTH16DeviceId),
    4,
    0,
    {'T', 'v', 'T', 'H', '1', '6', ' ', ' '},
    0x80000000UL,  // initialisation order undefined
    TH16_Control,
    kTH16Services,
    1,
};
