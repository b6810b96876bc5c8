// The card's topology miniport: the mixer as a port-class topology filter.
// The audio driver's miniport installer creates it under
// DEVICE_MiniportTopology and binds it to the topology port.
#pragma once

#include "ntkern.h"
#include "tvunknown.h"

// Out: the miniport's IUnknown with one reference; the class id is not
// consulted. STATUS_INSUFFICIENT_RESOURCES when it cannot be allocated.
NTSTATUS CreateMiniportTopologyQ7X(IUnknown** unknown, REFCLSID classId, IUnknown* outer, POOL_TYPE poolType);

// Registry locations of the mixer's saved states and readable names.
#define TOPO_MAKER_KEY u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech"
#define TOPO_BMIX_KEY TOPO_MAKER_KEY u"\\OrvoQ7x\\BMix"
#define TOPO_MME_KEY TOPO_MAKER_KEY u"\\OrvoQ7x\\MME"
#define TOPO_MIXER_KEY TOPO_MME_KEY u"\\Mixer"
#define TOPO_NAMES_KEY TOPO_MAKER_KEY u"\\MixerName"
#define TOPO_NAMES_PCI_KEY TOPO_NAMES_KEY u"\\PCI"

// Names written under the card's name key besides those of its pins and
// nodes: the wave-out mix, and the alias of the last pin (the wave capture
// pin's name).
TV_DEFINE_GUID(TOPO_NAME_WAVE_OUT_MIX, 0x185FEE00, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
TV_DEFINE_GUID(TOPO_NAME_LAST_PIN, 0x132842CF, 0x6422, 0x4BC4, 0xAA, 0xE4, 0xA9, 0xCB, 0xE0, 0x25, 0xD2, 0xD6);

// The largest mixer state record kept.
#define TOPO_STATE_MAX 16384UL
