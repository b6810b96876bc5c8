// The fixed tables of the mixer topology: which node each parameter bit
// becomes and in which order a chain places them, and which pin template
// each line's strip type gets.
#pragma once

#include "pcdescriptors.h"

struct TopoNodeChainRow {
    ULONG Param;  // _bmixlineparam bit
    ULONG Flag;   // 1 in the record-level row only
    const PCNODE_DESCRIPTOR* Template;
};
// Walked first to last for a source's chain, last to first for a
// destination's.
#define TOPO_NODE_CHAIN_ROWS 17
extern const TopoNodeChainRow g_TopoNodeChain[TOPO_NODE_CHAIN_ROWS];

struct TopoStripRow {
    ULONG Strip;
    const PCPIN_DESCRIPTOR* Template;
    BYTE IsSource;
};
#define TOPO_STRIP_ROWS 29
extern const TopoStripRow g_TopoStripTable[TOPO_STRIP_ROWS];

// The template of a line's strip type and kind, or null.
const PCPIN_DESCRIPTOR* TopoPinTemplate(ULONG strip, bool isSource);

// The source strip type whose category the configuration may replace.
#define TOPO_ANALOGMIX_STRIP 26UL

// Node templates that no chain row places.
extern const PCNODE_DESCRIPTOR g_TopoPeakmeterNode;
extern const PCNODE_DESCRIPTOR g_TopoSupermixNode;
