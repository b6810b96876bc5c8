// Base definitions of the NT4 kernel stand-in: IRQL levels, the bug check
// and the calling convention of exported kernel routines.
#pragma once

#include "nttypes.h"
#include "tvstatus.h"
#include "tvtypes.h"

#define NTKERNELAPI extern "C"

#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define PROFILE_LEVEL 27
#define CLOCK1_LEVEL 28
#define CLOCK2_LEVEL 28
#define IPI_LEVEL 29
#define POWER_LEVEL 30
#define HIGH_LEVEL 31

typedef CHAR KPROCESSOR_MODE;
#define KernelMode 0
#define UserMode 1

// Bug check codes the stand-in raises.
#define APC_INDEX_MISMATCH 0x00000001UL
#define IRQL_NOT_GREATER_OR_EQUAL 0x00000009UL
#define IRQL_NOT_LESS_OR_EQUAL 0x0000000AUL
#define NO_EXCEPTION_HANDLING_SUPPORT 0x0000000BUL
#define MAXIMUM_WAIT_OBJECTS_EXCEEDED 0x0000000CUL
#define MUTEX_LEVEL_NUMBER_VIOLATION 0x0000000DUL
#define SPIN_LOCK_ALREADY_OWNED 0x0000000FUL
#define SPIN_LOCK_NOT_OWNED 0x00000010UL
#define BAD_POOL_HEADER 0x00000019UL
#define INVALID_DATA_ACCESS_TRAP 0x00000004UL
#define MUST_SUCCEED_POOL_EMPTY 0x00000041UL
#define INVALID_AFFINITY_SET 0x00000003UL
#define THREAD_NOT_MUTEX_OWNER 0x00000011UL
#define DRIVER_IRQL_NOT_LESS_OR_EQUAL 0x000000D1UL
#define BAD_POOL_CALLER 0x000000C2UL
#define TIMER_OR_DPC_INVALID 0x000000C7UL
#define IRQL_UNEXPECTED_VALUE 0x000000C8UL
#define KMODE_EXCEPTION_NOT_HANDLED 0x0000001EUL
#define DRIVER_VERIFIER_DETECTED_VIOLATION 0x000000C4UL
#define DRIVER_VERIFIER_IOMANAGER_VIOLATION 0x000000C9UL
#define DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS 0x000000CEUL

// Stops the machine: prints the stop code and its four parameters to stderr
// and aborts the process. Tests catch misuse with death tests.
NTKERNELAPI __attribute__((noreturn)) VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2,
                                                              ULONG_PTR P3, ULONG_PTR P4);
NTKERNELAPI __attribute__((noreturn)) VOID NTAPI KeBugCheck(ULONG BugCheckCode);

// Raises a status as an exception. Driver code is built without exception
// handling, so a raise is never caught: it stops the machine with
// KMODE_EXCEPTION_NOT_HANDLED and the status as the first parameter.
NTKERNELAPI __attribute__((noreturn)) VOID NTAPI ExRaiseStatus(NTSTATUS Status);
