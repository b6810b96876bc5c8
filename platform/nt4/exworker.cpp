// System work items on the threaded, discrete-event or manual clock
// (exworker.h).
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "keinternal.h"
#include "ntkern.h"

namespace {

// Bug check of an item queued twice.
const ULONG kWorkerInvalid = 0xE4;

struct Workers {
    std::mutex Lock;
    // Each item with the clock it was queued on: the manual clock's wait for
    // TvExRunWorkItems.
    std::deque<std::pair<PWORK_QUEUE_ITEM, bool>> Queue;
    // Set for the worker thread when an item comes: it waits in the kernel,
    // so that the clock knows it is idle only while it has nothing to do.
    KEVENT Ready;
    std::thread Thread;
    bool ThreadStarted = false;
    bool Stopping = false;
};

Workers& W()
{
    static Workers* w = [] {
        auto* created = new Workers;
        KeInitializeEvent(&created->Ready, SynchronizationEvent, FALSE);
        return created;
    }();
    return *w;
}

// Takes the oldest item; null when none is queued.
PWORK_QUEUE_ITEM TakeLocked(Workers& w)
{
    if (w.Queue.empty()) return nullptr;
    PWORK_QUEUE_ITEM item = w.Queue.front().first;
    w.Queue.pop_front();
    item->List.Flink = nullptr;
    return item;
}

// The routine may free the item: read it before the call, never after.
void Run(PWORK_QUEUE_ITEM item)
{
    const PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
    PVOID parameter = item->Parameter;
    routine(parameter);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), PASSIVE_LEVEL, 0,
                     reinterpret_cast<ULONG_PTR>(routine));
}

void WorkerThread()
{
    Workers& w = W();
    for (;;) {
        KeWaitForSingleObject(&w.Ready, Executive, KernelMode, FALSE, nullptr);
        for (;;) {
            PWORK_QUEUE_ITEM item = nullptr;
            {
                std::lock_guard<std::mutex> lock(w.Lock);
                if (w.Stopping) return;
                if (!w.Queue.empty() && !w.Queue.front().second) item = TakeLocked(w);
            }
            if (item == nullptr) break;
            Run(item);
        }
    }
}

void StopWorkerThread()
{
    Workers& w = W();
    {
        std::lock_guard<std::mutex> lock(w.Lock);
        w.Stopping = true;
    }
    KeSetEvent(&w.Ready, IO_NO_INCREMENT, FALSE);
    if (w.Thread.get_id() == std::this_thread::get_id())
        w.Thread.detach();
    else if (w.Thread.joinable())
        w.Thread.join();
}

}  // namespace

extern "C" {

VOID NTAPI ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), DISPATCH_LEVEL, 0, reinterpret_cast<ULONG_PTR>(item));
    const bool manual = TvKeIsManualClock() != FALSE;
    Workers& w = W();
    {
        std::lock_guard<std::mutex> lock(w.Lock);
        if (item->List.Flink != nullptr) KeBugCheckEx(kWorkerInvalid, 0, reinterpret_cast<ULONG_PTR>(item), 0, 0);
        item->List.Flink = &item->List;  // marks it queued
        w.Queue.push_back({item, manual});
        if (manual) return;
        if (!w.ThreadStarted) {
            w.ThreadStarted = true;
            w.Thread = tvke::StartSystemThread("worker", WorkerThread);
            std::atexit(StopWorkerThread);
        }
    }
    KeSetEvent(&w.Ready, IO_NO_INCREMENT, FALSE);
}

ULONG TvExRunWorkItems(void)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), PASSIVE_LEVEL, 0, 0);
    Workers& w = W();
    ULONG ran = 0;
    for (;;) {
        PWORK_QUEUE_ITEM item;
        {
            std::lock_guard<std::mutex> lock(w.Lock);
            item = TakeLocked(w);
        }
        if (item == nullptr) return ran;
        Run(item);
        ++ran;
    }
}

ULONG TvExQueuedWorkItems(void)
{
    Workers& w = W();
    std::lock_guard<std::mutex> lock(w.Lock);
    return ULONG(w.Queue.size());
}

}  // extern "C"
