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

// The largest mixer state record kept.
#define TOPO_STATE_MAX 16384UL
