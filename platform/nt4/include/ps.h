// Processes, as far as drivers tell requesters apart: every thread belongs
// to one process, the system process (id 4) unless a user-mode program of
// the machine names its own. Threads a program starts name the program's
// process before their first request.
#pragma once

#include "ntbase.h"

#define TV_SYSTEM_PROCESS_ID ((HANDLE)(ULONG_PTR)4)

extern "C" {

// The id of the process the calling thread runs in.
NTKERNELAPI HANDLE NTAPI PsGetCurrentProcessId(void);
// Stand-in only: the calling thread runs in the process `id` from now on
// (null: the system process again).
NTKERNELAPI VOID NTAPI TvPsSetCurrentProcessId(HANDLE id);

}  // extern "C"
