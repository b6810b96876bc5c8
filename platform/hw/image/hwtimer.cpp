// The timer manager's timeouts (see CTimeout in hwsim.h). The card has one
// timer register; the manager programs it for the earliest armed timeout.
#include "hwsim.h"

namespace {

// The timeouts whose callbacks this thread is inside, innermost first.
struct FiringFrame {
    CTimeout* timeout;
    FiringFrame* outer;
};
thread_local FiringFrame* t_firing = nullptr;

// How many callbacks of the timeout this thread is inside.
ULONG OwnCallbacks(const CTimeout* timeout)
{
    ULONG own = 0;
    for (const FiringFrame* f = t_firing; f != nullptr; f = f->outer)
        if (f->timeout == timeout) ++own;
    return own;
}

}  // namespace

HRESULT CHwMgr::CreateTimeout(IhaTimeout** timeout)
{
    if (timeout == nullptr) return E_INVALIDARG;
    *timeout = nullptr;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    auto* t = new CTimeout(this);
    if (t == nullptr) return E_OUTOFMEMORY;
    *timeout = t;
    return S_OK;
}

void CHwMgr::ProgramTimerLocked()
{
    ULONGLONG now = Now(), next = 0;
    for (CTimeout* t = m_armed; t != nullptr; t = t->m_next) {
        ULONGLONG left = t->m_due > now ? t->m_due - now : 1;
        if (next == 0 || left < next) next = left;
    }
    WriteReg(TVC_REG_TIMER, ULONG(next > 0xFFFFFFFF ? 0xFFFFFFFF : next));
}

bool CHwMgr::Arm(CTimeout* timeout, bool arm)
{
    // A callback re-arming its timeout while a stop waits for it would
    // outlive the stop: refused.
    const bool fromCallback = arm && OwnCallbacks(timeout) != 0;
    KIRQL old;
    KeAcquireSpinLock(&m_slotLock, &old);
    if (fromCallback && timeout->m_stopping != 0) {
        KeReleaseSpinLock(&m_slotLock, old);
        return false;
    }
    CTimeout** link = &m_armed;
    while (*link != nullptr && *link != timeout) link = &(*link)->m_next;
    if (*link == timeout) *link = timeout->m_next;
    timeout->m_next = nullptr;
    timeout->m_armed = arm;
    if (arm) {
        timeout->m_due = Now() + timeout->m_period;
        timeout->m_next = m_armed;
        m_armed = timeout;
    }
    ProgramTimerLocked();
    KeReleaseSpinLock(&m_slotLock, old);
    return true;
}

void CHwMgr::FireTimeouts()
{
    const ULONG kMax = 16;
    CTimeout* due[kMax];
    ULONG count = 0;
    KIRQL old;
    KeAcquireSpinLock(&m_slotLock, &old);
    ULONGLONG now = Now();
    for (CTimeout* t = m_armed; t != nullptr && count < kMax; t = t->m_next) {
        if (t->m_due > now) continue;
        // Once for this period, however late: the next one counts from now.
        t->m_due += t->m_period;
        if (t->m_due <= now) t->m_due = now + t->m_period;
        ++t->m_firing;
        due[count++] = t;
    }
    ProgramTimerLocked();
    KeReleaseSpinLock(&m_slotLock, old);
    // The count of callbacks in flight, not a reference, keeps each
    // timeout: Stop and the last Release wait for it to drop.
    for (ULONG i = 0; i < count; ++i) {
        CTimeout* t = due[i];
        // A stop since the collection disarmed it: not called.
        KeAcquireSpinLock(&m_slotLock, &old);
        const bool call = t->m_routine != nullptr && t->m_armed;
        KeReleaseSpinLock(&m_slotLock, old);
        FiringFrame frame = {t, t_firing};
        t_firing = &frame;
        if (call) t->m_routine(t->m_context);
        t_firing = frame.outer;
        KeAcquireSpinLock(&m_slotLock, &old);
        const bool last = --t->m_firing == 0 && t->m_doomed;
        KeReleaseSpinLock(&m_slotLock, old);
        if (last) delete t;
    }
}

bool CHwMgr::Quiesce(CTimeout* timeout, bool doom)
{
    // Counted as stopping before it is disarmed, so that no callback can
    // arm it again until the wait below is over.
    KIRQL old;
    KeAcquireSpinLock(&m_slotLock, &old);
    ++timeout->m_stopping;
    KeReleaseSpinLock(&m_slotLock, old);
    Arm(timeout, false);
    const ULONG own = OwnCallbacks(timeout);
    for (bool told = false;; told = true) {
        KeAcquireSpinLock(&m_slotLock, &old);
        const ULONG running = timeout->m_firing;
        if (running <= own && doom && own > 0) timeout->m_doomed = true;
        if (running <= own) --timeout->m_stopping;
        const TVHWSIMWAITHOOK hook = told ? nullptr : m_timeoutWaitHook;
        void* const context = m_timeoutWaitContext;
        KeReleaseSpinLock(&m_slotLock, old);
        if (running <= own) return own > 0;
        if (hook != nullptr) hook(context);
    }
}

HRESULT CHwMgr::SetTimeoutWaitHook(TVHWSIMWAITHOOK hook, void* context)
{
    return SetWaitHook(&m_timeoutWaitHook, &m_timeoutWaitContext, hook, context);
}

CTimeout::CTimeout(CHwMgr* mgr) : m_mgr(mgr) { static_cast<IhaAudioHwMgr*>(mgr)->AddRef(); }

CTimeout::~CTimeout()
{
    m_mgr->Arm(this, false);
    static_cast<IhaAudioHwMgr*>(m_mgr)->Release();
}

ULONG CTimeout::Release()
{
    const LONG left = DropRef();
    if (left != 0) return ULONG(left);
    // From its own callback, the callback's end deletes it.
    if (!m_mgr->Quiesce(this, true)) delete this;
    return 0;
}

HRESULT CTimeout::QueryInterface(REFIID iid, void** out)
{
    return Answer(iid == IID_ITvUnknown ? static_cast<IhaTimeout*>(this) : nullptr, out);
}

HRESULT CTimeout::SetPeriod(ULONG frames, ULONG rate, ULONG)
{
    if (frames == 0 || rate < TVC_MIN_RATE || rate > TVC_MAX_RATE) return E_INVALIDARG;
    // In card frames, rounded up so that the period is never short.
    m_period = (ULONGLONG(frames) * TVC_RATE + rate - 1) / rate;
    return S_OK;
}

HRESULT CTimeout::SetCallback(PVOID routine, ULONG, PVOID context)
{
    m_routine = reinterpret_cast<HATIMEOUTCALLBACK>(routine);
    m_context = context;
    return S_OK;
}

HRESULT CTimeout::Start()
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    if (m_period == 0 || m_routine == nullptr) return E_FAIL;
    return m_mgr->Arm(this, true) ? S_OK : E_FAIL;
}

HRESULT CTimeout::Stop()
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    m_mgr->Quiesce(this, false);
    return S_OK;
}
