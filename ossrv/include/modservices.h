// Replacement table for the runtime and kernel-library routines that loaded
// modules import: they run on the platform layer's locked heap and
// interlocked operations instead of the libraries themselves.
#pragma once

#include "iasossrv.h"
#include "iassystem.h"

// Takes a reference on the layer and obtains the root object from it; called
// when the OS services start, before any module is loaded.
void dllservicesinit(IasSystem* system, ULONG reserved);
// Releases both; called when the OS services stop.
void dllservicesexit();
// The replacement routine (or data word) imported under that name, or null
// when the name is in no table.
void* DLLServices_GetAddress(const char* name);
