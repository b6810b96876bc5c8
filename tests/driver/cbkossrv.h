// OS services for the callback manager's tests: the fake OS services with
// host spin locks (a lock taken twice by one thread aborts the test) and
// counting semaphores, both counted, so that tests see leaks. The kernel
// pool's outstanding 'PcNw' blocks count the driver's own memory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "fake_ossrv.h"
#include "ntkern.h"
#include "tvnew.h"

namespace cbktest {

// Hands out heap-allocated locks and semaphores as opaque handles, which the later calls cast back
// to their own types, so a handle must come from the matching create call and be destroyed once.
// Creating and destroying move the live counts up and down, while the signal count only grows. The
// counters are atomic because a test may block one thread in a wait while another signals.
class CbkOsSrv : public tvfake::FakeOsSrv {
public:
    long LiveLocks() const { return m_locks; }
    long LiveSemaphores() const { return m_semaphores; }
    long Signals() const { return m_signals; }
    ULONG References() const { return m_refs; }

    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    // Reaching zero deletes nothing; the count starts at 1, so balanced callers bring it back to
    // 1.
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }

    HRESULT STDMETHODCALLTYPE CreateSpinLock(void** lock, ITvDevice*) override
    {
        *lock = new Lock;
        ++m_locks;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DestroySpinLock(void* lock) override
    {
        delete static_cast<Lock*>(lock);
        --m_locks;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AcquireSpinLock(void* lock) override
    {
        auto* l = static_cast<Lock*>(lock);
        // Tested before locking, since relocking a std::mutex on the same thread is undefined and
        // could hang the test instead of failing it.
        if (l->owner == std::this_thread::get_id()) {
            ADD_FAILURE() << "spin lock taken twice by one thread";
            std::abort();
        }
        l->mutex.lock();
        l->owner = std::this_thread::get_id();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseSpinLock(void* lock) override
    {
        auto* l = static_cast<Lock*>(lock);
        // Cleared while the mutex is still held; after the unlock it could wipe out the next
        // holder's id.
        l->owner = std::thread::id();
        l->mutex.unlock();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateSemaphore(void** sem, ULONG initialCount) override
    {
        auto* s = new Semaphore;
        s->count = initialCount;
        *sem = s;
        ++m_semaphores;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE WaitSemaphore(void* sem) override
    {
        auto* s = static_cast<Semaphore*>(sem);
        std::unique_lock<std::mutex> hold(s->mutex);
        // The predicate absorbs spurious wakeups and lets earlier signals count: from 0, two
        // signals let two waits through and the third blocks.
        s->cv.wait(hold, [s] { return s->count > 0; });
        --s->count;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SignalSemaphore(void* sem) override
    {
        auto* s = static_cast<Semaphore*>(sem);
        // Counts calls, whether or not a thread was waiting.
        ++m_signals;
        {
            std::lock_guard<std::mutex> hold(s->mutex);
            ++s->count;
        }
        s->cv.notify_one();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DestroySemaphore(void* sem) override
    {
        delete static_cast<Semaphore*>(sem);
        --m_semaphores;
        return S_OK;
    }

private:
    struct Lock {
        std::mutex mutex;
        // Read without the mutex by contending threads, hence atomic; the default id matches no
        // running thread.
        std::atomic<std::thread::id> owner{};
    };
    struct Semaphore {
        std::mutex mutex;
        std::condition_variable cv;
        ULONG count = 0;
    };
    std::atomic<long> m_locks{0};
    std::atomic<long> m_semaphores{0};
    std::atomic<long> m_signals{0};
    std::atomic<ULONG> m_refs{1};
};

// The driver's outstanding memory blocks.
inline ULONG DriverBlocks() { return TvPoolOutstandingBlocks(TV_TAG_OBJECT); }

}  // namespace cbktest
