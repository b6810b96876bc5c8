// Semaphores and mutexes behind checked handles.
#include "vmmsync.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Provides semaphores and recursive mutexes that callers name by number. A call looks its handle
// up under one global lock and then tests, changes or waits on the object, and waiting releases
// that lock so other threads can proceed. Destroying an object marks it, wakes its waiters and
// removes the handle; shared ownership keeps the object alive until the last waiter has left.
struct SyncObject {
    bool IsMutex;
    bool Destroyed = false;
    LONG Count = 0;         // semaphore tokens, or mutex recursion
    std::thread::id Owner;  // mutex owner
    std::condition_variable Changed;
};

struct SyncState {
    std::mutex Lock;
    std::map<DWORD, std::shared_ptr<SyncObject>> Objects;
    DWORD NextHandle = 0x100;
};

SyncState& S()
{
    static SyncState s;
    return s;
}

DWORD Add(SyncState& s, std::shared_ptr<SyncObject> o)
{
    std::lock_guard<std::mutex> g(s.Lock);
    DWORD h = s.NextHandle++;
    // Zero is the failure result of the create calls, so the counter skips it on wrapping.
    if (s.NextHandle == 0) s.NextHandle = 0x100;
    s.Objects.emplace(h, std::move(o));
    return h;
}

// Call with the lock held. A handle of the other kind counts as unknown, so a semaphore call
// cannot touch a mutex.
std::shared_ptr<SyncObject> Find(SyncState& s, DWORD h, bool isMutex)
{
    auto it = s.Objects.find(h);
    if (it == s.Objects.end() || it->second->IsMutex != isMutex) return nullptr;
    return it->second;
}

}  // namespace

VXDAPI HSEMAPHORE Create_Semaphore(LONG tokenCount)
{
    if (tokenCount < 0) return 0;
    auto o = std::make_shared<SyncObject>();
    o->IsMutex = false;
    o->Count = tokenCount;
    return Add(S(), std::move(o));
}

VXDAPI BOOL Wait_Semaphore(HSEMAPHORE semaphore, DWORD /*flags*/)
{
    SyncState& s = S();
    std::unique_lock<std::mutex> g(s.Lock);
    auto o = Find(s, semaphore, false);
    if (!o) return FALSE;
    // The local shared pointer keeps the condition variable alive here even after the handle is
    // erased.
    o->Changed.wait(g, [&] { return o->Destroyed || o->Count > 0; });
    // Destruction wins over tokens: a waiter woken by it fails even if the count is above zero.
    if (o->Destroyed) return FALSE;
    --o->Count;
    return TRUE;
}

VXDAPI BOOL Signal_Semaphore(HSEMAPHORE semaphore)
{
    SyncState& s = S();
    std::lock_guard<std::mutex> g(s.Lock);
    auto o = Find(s, semaphore, false);
    if (!o) return FALSE;
    ++o->Count;
    // One token can satisfy one waiter, so waking one thread is enough.
    o->Changed.notify_one();
    return TRUE;
}

VXDAPI BOOL Destroy_Semaphore(HSEMAPHORE semaphore)
{
    SyncState& s = S();
    std::lock_guard<std::mutex> g(s.Lock);
    auto o = Find(s, semaphore, false);
    if (!o) return FALSE;
    o->Destroyed = true;
    // All waiters must wake, since none of them can get a token from this object any more.
    o->Changed.notify_all();
    s.Objects.erase(semaphore);
    return TRUE;
}

VXDAPI HMUTEX _CreateMutex(LONG /*boost*/, DWORD /*flags*/)
{
    auto o = std::make_shared<SyncObject>();
    o->IsMutex = true;
    return Add(S(), std::move(o));
}

VXDAPI BOOL _EnterMutex(HMUTEX mutex, DWORD /*flags*/)
{
    SyncState& s = S();
    std::unique_lock<std::mutex> g(s.Lock);
    auto o = Find(s, mutex, true);
    if (!o) return FALSE;
    const auto self = std::this_thread::get_id();
    // The owner passes at once, which makes the mutex recursive: entering twice gives a count of 2
    // and needs two leaves.
    o->Changed.wait(g, [&] { return o->Destroyed || o->Count == 0 || o->Owner == self; });
    if (o->Destroyed) return FALSE;
    o->Owner = self;
    ++o->Count;
    return TRUE;
}

VXDAPI BOOL _LeaveMutex(HMUTEX mutex)
{
    SyncState& s = S();
    std::lock_guard<std::mutex> g(s.Lock);
    auto o = Find(s, mutex, true);
    // Only the owning thread may leave, and a free mutex cannot be left.
    if (!o || o->Count == 0 || o->Owner != std::this_thread::get_id()) return FALSE;
    if (--o->Count == 0) {
        o->Owner = std::thread::id();
        o->Changed.notify_one();
    }
    return TRUE;
}

VXDAPI BOOL _DestroyMutex(HMUTEX mutex)
{
    SyncState& s = S();
    std::lock_guard<std::mutex> g(s.Lock);
    auto o = Find(s, mutex, true);
    // A held mutex is not destroyed, not even by its owner.
    if (!o || o->Count != 0) return FALSE;
    o->Destroyed = true;
    o->Changed.notify_all();
    s.Objects.erase(mutex);
    return TRUE;
}

VXDAPI DWORD Tv9xSyncObjects(void)
{
    SyncState& s = S();
    std::lock_guard<std::mutex> g(s.Lock);
    return static_cast<DWORD>(s.Objects.size());
}
