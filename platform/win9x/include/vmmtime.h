// System time, time-outs and events, on one of two clocks.
//
// Threaded clock (the default): time is real time; a dispatcher thread of
// the VMM fires time-outs when they fall due and then runs queued events.
//
// Manual clock (Tv9xSetManualClock(TRUE)), for deterministic tests: time
// stands still until Tv9xAdvanceClock moves it, firing the time-outs that
// fall due in order of due time (equal times in order of scheduling) and
// running the events they queue after each; Tv9xRunEvents runs queued
// events without moving time.
//
// Callbacks never run concurrently: the VMM is not preemptive in ring 0.
// Global time-outs and events run with interrupts enabled, async
// time-outs with the interrupt flag cleared, as at interrupt time. A cancel
// waits for a callback that is running, so that once it returns the
// callback has finished or will never run.
#pragma once

#include "vmm.h"

typedef DWORD HTIMEOUT;
typedef DWORD HEVENT;

// vm: the system VM; tardiness: milliseconds past the due time.
typedef VOID (*TIMEOUT_HANDLER)(VMHANDLE vm, DWORD tardiness, PVOID refData);
typedef VOID (*EVENT_HANDLER)(VMHANDLE vm, PVOID refData);

// Milliseconds since the VMM started.
VXDAPI DWORD Get_System_Time(void);

// Schedule a time-out `milliseconds` from now; 0 when handler is null.
VXDAPI HTIMEOUT Set_Global_Time_Out(TIMEOUT_HANDLER handler, DWORD milliseconds, PVOID refData);
VXDAPI HTIMEOUT Set_Async_Time_Out(TIMEOUT_HANDLER handler, DWORD milliseconds, PVOID refData);
// Takes a pending time-out off; 0, fired or cancelled handles do nothing.
VXDAPI VOID Cancel_Time_Out(HTIMEOUT timeout);

// Queue an event for a VM (priority boost, flags and time-out are accepted
// and have no effect on one simulated processor) or for the system.
// 0 when the handler is null or the VM is not valid.
VXDAPI HEVENT Call_Priority_VM_Event(DWORD priorityBoost, VMHANDLE vm, DWORD flags, PVOID refData,
                                     EVENT_HANDLER handler, DWORD timeout);
VXDAPI VOID Cancel_Priority_VM_Event(HEVENT event);
VXDAPI HEVENT Schedule_Global_Event(EVENT_HANDLER handler, PVOID refData);
VXDAPI VOID Cancel_Global_Event(HEVENT event);

VXDAPI VOID Tv9xSetManualClock(BOOL manual);
VXDAPI VOID Tv9xAdvanceClock(DWORD milliseconds);
VXDAPI VOID Tv9xRunEvents(void);
// Test hook: called, when set, by a cancel (of a time-out or an event) that
// finds a handler running on another thread, just before it waits for it
// to return.
VXDAPI VOID Tv9xSetCancelWaitHook(VOID (*hook)(void));
