// Processes: one id per thread, the system process unless set.
#include "ps.h"

namespace {

thread_local HANDLE currentProcess = TV_SYSTEM_PROCESS_ID;

}  // namespace

HANDLE NTAPI PsGetCurrentProcessId(void) { return currentProcess; }

VOID NTAPI TvPsSetCurrentProcessId(HANDLE id) { currentProcess = id != nullptr ? id : TV_SYSTEM_PROCESS_ID; }
