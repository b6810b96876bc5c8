// Semaphores and mutexes of the VMM. Handles are checked: an unknown or
// destroyed handle is refused, never followed.
#pragma once

#include "vmm.h"

typedef DWORD HSEMAPHORE;
typedef DWORD HMUTEX;

// 0 when the count is negative.
VXDAPI HSEMAPHORE Create_Semaphore(LONG tokenCount);
// Blocks until a token is free, then takes it; FALSE for an unknown handle
// or when the semaphore is destroyed meanwhile. Flags are accepted.
VXDAPI BOOL Wait_Semaphore(HSEMAPHORE semaphore, DWORD flags);
VXDAPI BOOL Signal_Semaphore(HSEMAPHORE semaphore);
VXDAPI BOOL Destroy_Semaphore(HSEMAPHORE semaphore);

// Recursive mutexes owned by a thread. _LeaveMutex by a thread that does
// not own it is refused; destroying an owned mutex is refused.
VXDAPI HMUTEX _CreateMutex(LONG boost, DWORD flags);
VXDAPI BOOL _EnterMutex(HMUTEX mutex, DWORD flags);
VXDAPI BOOL _LeaveMutex(HMUTEX mutex);
VXDAPI BOOL _DestroyMutex(HMUTEX mutex);

// Live semaphores and mutexes (tests, leak accounting).
VXDAPI DWORD Tv9xSyncObjects(void);
