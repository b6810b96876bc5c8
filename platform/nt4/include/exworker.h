// System work items: a routine queued from any IRQL up to DISPATCH_LEVEL
// runs later at PASSIVE_LEVEL in a system worker thread.
//
// Threaded clock: one worker thread of the kernel runs the items in the
// order queued. Manual clock: nothing runs on its own; TvExRunWorkItems runs
// the queued items (and those they queue) in the calling thread, which must
// be at PASSIVE_LEVEL. The kernel does not touch an item once its routine
// has been called, so the routine may free it.
#pragma once

#include "ntlist.h"

typedef VOID(NTAPI* PWORKER_THREAD_ROUTINE)(PVOID Parameter);

typedef struct _WORK_QUEUE_ITEM {
    LIST_ENTRY List;
    PWORKER_THREAD_ROUTINE WorkerRoutine;
    PVOID Parameter;
} WORK_QUEUE_ITEM, *PWORK_QUEUE_ITEM;
TV_I386_ASSERT(sizeof(WORK_QUEUE_ITEM) == 16, "WORK_QUEUE_ITEM");

typedef enum _WORK_QUEUE_TYPE {
    CriticalWorkQueue = 0,
    DelayedWorkQueue = 1,
    HyperCriticalWorkQueue = 2
} WORK_QUEUE_TYPE;

#define ExInitializeWorkItem(Item, Routine, Context) \
    ((Item)->WorkerRoutine = (Routine), (Item)->Parameter = (Context), (Item)->List.Flink = nullptr)

extern "C" {

// Queues the item; queuing an item that is already queued stops the machine.
NTKERNELAPI VOID NTAPI ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType);
// Stand-in only: runs the queued items now (manual clock); their number.
NTKERNELAPI ULONG TvExRunWorkItems(void);
// Stand-in only: items queued and not yet started.
NTKERNELAPI ULONG TvExQueuedWorkItems(void);

}  // extern "C"
