// Requests of the machine's test driver image (tvtestdrv.sys), which the
// default scenario and the image-loading tests talk to from user mode.
#pragma once

#include "tvtypes.h"

#define FILE_DEVICE_TVTEST 0x8000

// Output: TVTEST_VERSION.
#define IOCTL_TVTEST_GET_VERSION 0x80002000UL  // CTL_CODE(0x8000, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Input: bytes; output: the same bytes in reverse order (at least as long).
#define IOCTL_TVTEST_REVERSE 0x80002004UL  // CTL_CODE(0x8000, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Input: one byte; output (locked behind an MDL): filled with that byte.
#define IOCTL_TVTEST_FILL 0x8000A00AUL  // CTL_CODE(0x8000, 0x802, METHOD_OUT_DIRECT, FILE_WRITE_ACCESS)
// Input: a ULONG byte count. Allocates that much nonpaged pool under
// TVTEST_LEAK_TAG and forgets it: the driver that leaks, for the kernel's
// check of pool left at unload.
#define IOCTL_TVTEST_LEAK_POOL 0x8000200CUL  // CTL_CODE(0x8000, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define TVTEST_LEAK_TAG 0x6B61654CUL         // 'Leak'

typedef struct _TVTEST_VERSION {
    ULONG Major;
    ULONG Minor;
    ULONG Opens;  // creates seen so far
} TVTEST_VERSION;
static_assert(sizeof(TVTEST_VERSION) == 12, "TVTEST_VERSION");

#define TVTEST_DEVICE_NAME u"\\Device\\TvTestDrv"
#define TVTEST_LINK_NAME u"\\DosDevices\\TVTESTDRV"
#define TVTEST_USER_NAME "\\\\.\\TVTESTDRV"
