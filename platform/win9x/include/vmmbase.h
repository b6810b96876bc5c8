// Base of the VMM stand-in: the linkage of its services and the handles
// they hand out. Every service keeps its platform name; arguments that the
// platform passes in registers are ordinary parameters here.
#pragma once

#include "tvtypes.h"

#define VXDAPI extern "C" __attribute__((visibility("default")))

// A virtual machine: the system VM or a DOS VM.
typedef struct tagVM* VMHANDLE;

// Linear addresses of ring 0 are the process's own addresses.
typedef ULONG_PTR LINADDR;
