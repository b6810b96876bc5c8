// The wave miniports' bracket around floating-point work (the room-effects
// engine's calls): the FPU state is saved for the scope and restored after,
// at any IRQL up to DISPATCH_LEVEL.
#pragma once

#include "ospatches.h"

using WaveFpuBracket = FloatingPointScope;
