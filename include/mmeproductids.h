// The manufacturer and product ids the driver reports in its MME records
// (mixer line targets, device capabilities). Placeholders of this project,
// shared by the topology port and the request translator.
#pragma once

#include "tvtypes.h"

#define TV_MM_MANUFACTURER_ID ((USHORT)0x00F0)
#define TV_MM_PRODUCT_MIXER ((USHORT)0x0001)
#define TV_MM_PRODUCT_WAVEOUT ((USHORT)0x0002)
#define TV_MM_PRODUCT_WAVEIN ((USHORT)0x0003)
#define TV_MM_PRODUCT_MIDIOUT ((USHORT)0x0004)
#define TV_MM_PRODUCT_MIDIIN ((USHORT)0x0005)
#define TV_MM_DRIVER_VERSION 0x0400UL
// The second wave-in product: the capture side of a cyclic wave filter.
#define TV_MM_PRODUCT_WAVEIN_B ((USHORT)0x0006)
