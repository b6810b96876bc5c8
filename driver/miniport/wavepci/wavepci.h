// The wave scatter/gather miniport's creation routine, a row of the
// miniport installer's table: the miniport with one reference.
#pragma once

#include "iport.h"

NTSTATUS CreateMiniportWavePciQ7X(IUnknown** Unknown, REFCLSID ClassId, IUnknown* OuterUnknown, POOL_TYPE PoolType);
