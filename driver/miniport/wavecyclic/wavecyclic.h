// The wave-cyclic miniport's creation routine, a row of the miniport
// installer's table (its streams' interface is the port-class library's).
#pragma once

#include "iport.h"
#include "wavedefs.h"

NTSTATUS CreateMiniportWaveCyclicQ7X(IUnknown** Unknown, REFCLSID ClassId, IUnknown* OuterUnknown, POOL_TYPE PoolType);
