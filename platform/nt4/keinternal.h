// Shared state of the dispatcher: the one lock that guards every dispatcher
// object, the timer and DPC queues and the clock, the condition variables
// that waiting threads and the dispatcher thread sleep on.
#pragma once

#include "ketimer.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tvke {

struct Dispatcher {
    std::mutex Lock;
    std::condition_variable Signalled;  // a dispatcher object changed state
    std::condition_variable Wake;       // work for the dispatcher thread
    LIST_ENTRY Timers;                  // armed timers, in order of arming
    LIST_ENTRY Dpcs;                    // queued DPCs, in order of running
    ULONG TimerCount = 0;
    ULONG DpcCount = 0;
    bool Manual = false;
    LONGLONG ManualTime = 0;  // interrupt time of the manual clock
    LONGLONG RealOffset = 0;  // added to the steady clock's time since boot
    std::chrono::steady_clock::time_point Boot;
    LONGLONG BootSystemTime = 0;
    bool ThreadStarted = false;
    bool Stopping = false;
    std::thread Thread;
};

Dispatcher& D();

// Interrupt time (100 ns since boot) of the active clock; lock held.
LONGLONG InterruptTimeLocked(Dispatcher& d);

// Interrupt time of a due time or time-out: negative is relative to now,
// positive an absolute system time. Lock held.
LONGLONG DueTimeLocked(Dispatcher& d, LONGLONG time);

// Bug check when a timer or queued DPC lies in [Base, Base+Size), which is
// about to be freed.
void CheckFreedRange(const void* base, SIZE_T size);

}  // namespace tvke
