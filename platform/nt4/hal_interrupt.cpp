// Interrupt lines of the simulated machine and the kernel's interrupt
// objects (see hal.h for how a line is served).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "hal.h"
#include "keinternal.h"
#include "keirql.h"
#include "kelocks.h"

struct _KINTERRUPT {
    PKSERVICE_ROUTINE routine;
    PVOID context;
    PKSPIN_LOCK lock;  // the caller's, or ownLock
    KSPIN_LOCK ownLock;
    ULONG irq;
    KIRQL irql;
    KIRQL synchronizeIrql;
    KINTERRUPT_MODE mode;
    BOOLEAN shared;
};

namespace {

constexpr ULONG kIrqs = 16;
constexpr ULONG kVectorBase = 0x30;
constexpr KIRQL kIrqlOfIrq0 = 27;  // PROFILE_LEVEL
// A line still asserted after this many claimed passes is left pending: a
// device that never releases it would otherwise hold the thread forever.
constexpr int kMaxPasses = 64;

struct Line {
    std::mutex lock;
    std::condition_variable idle;
    std::vector<PKINTERRUPT> connected;
    ULONG asserted = 0;  // one bit per device
    bool delivering = false;
    bool pending = false;
    ULONG claimed = 0;
    ULONG unclaimed = 0;
};

Line g_lines[kIrqs];
// The lines whose `pending` is set, one bit each, kept with it under the
// line's lock: ServePending, called on every change of a line, looks only
// at these instead of locking all sixteen.
std::atomic<ULONG> g_pendingLines{0};

void SetPendingLocked(Line& line, ULONG irq, bool pending)
{
    line.pending = pending;
    if (pending)
        g_pendingLines.fetch_or(1u << irq);
    else
        g_pendingLines.fetch_and(~(1u << irq));
}

KIRQL IrqlOf(ULONG irq) { return static_cast<KIRQL>(kIrqlOfIrq0 - irq); }

BOOLEAN CallLocked(PKINTERRUPT i, PKSYNCHRONIZE_ROUTINE routine, PVOID context)
{
    KIRQL old;
    KeRaiseIrql(i->synchronizeIrql, &old);
    KeAcquireSpinLockAtDpcLevel(i->lock);
    BOOLEAN result = routine != nullptr ? routine(context) : i->routine(i, i->context);
    KeReleaseSpinLockFromDpcLevel(i->lock);
    KeLowerIrql(old);
    return result;
}

// Serves a line until it is released, nobody claims it or the pass limit.
// Interrupts of a line at or below the thread's IRQL stay pending.
void Serve(ULONG irq)
{
    Line& line = g_lines[irq];
    std::unique_lock<std::mutex> lk(line.lock);
    SetPendingLocked(line, irq, true);
    if (line.delivering || KeGetCurrentIrql() >= IrqlOf(irq)) {
        return;
    }
    line.delivering = true;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        bool level = !line.connected.empty() && line.connected.front()->mode == LevelSensitive;
        // A level-sensitive line interrupts while it is asserted, a latched
        // one once per rising edge.
        if (level ? line.asserted == 0 : !line.pending) {
            break;
        }
        SetPendingLocked(line, irq, false);
        if (line.connected.empty()) {
            ++line.unclaimed;
            break;
        }
        std::vector<PKINTERRUPT> routines = line.connected;
        lk.unlock();
        bool claimed = false;
        for (PKINTERRUPT i : routines) {
            if (CallLocked(i, nullptr, nullptr)) {
                claimed = true;
                break;
            }
        }
        lk.lock();
        if (!claimed) {
            ++line.unclaimed;
            break;
        }
        ++line.claimed;
    }
    line.delivering = false;
    line.idle.notify_all();
}

// Serves the lines whose interrupts wait for the IRQL to drop.
void ServePending()
{
    for (ULONG irq = 0; irq < kIrqs; ++irq) {
        if ((g_pendingLines.load() & (1u << irq)) == 0) continue;
        bool wanted;
        {
            std::lock_guard<std::mutex> guard(g_lines[irq].lock);
            wanted = g_lines[irq].pending && !g_lines[irq].delivering && KeGetCurrentIrql() < IrqlOf(irq);
        }
        if (wanted) {
            Serve(irq);
        }
    }
}

}  // namespace

NTKERNELAPI ULONG NTAPI HalGetInterruptVector(INTERFACE_TYPE InterfaceType, ULONG BusNumber, ULONG BusInterruptLevel,
                                              ULONG BusInterruptVector, PKIRQL Irql, PKAFFINITY Affinity)
{
    bool known = InterfaceType == Internal || InterfaceType == Isa || InterfaceType == Eisa || InterfaceType == PCIBus;
    if (!known || BusInterruptLevel >= kIrqs || Irql == nullptr || Affinity == nullptr) {
        if (Irql != nullptr) *Irql = 0;
        if (Affinity != nullptr) *Affinity = 0;
        return 0;
    }
    *Irql = IrqlOf(BusInterruptLevel);
    *Affinity = 1;
    return kVectorBase + BusInterruptLevel;
}

NTKERNELAPI NTSTATUS NTAPI IoConnectInterrupt(PKINTERRUPT* InterruptObject, PKSERVICE_ROUTINE ServiceRoutine,
                                              PVOID ServiceContext, PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql,
                                              KIRQL SynchronizeIrql, KINTERRUPT_MODE InterruptMode, BOOLEAN ShareVector,
                                              KAFFINITY ProcessorEnableMask, BOOLEAN FloatingSave)
{
    if (InterruptObject == nullptr || ServiceRoutine == nullptr || Vector < kVectorBase ||
        Vector >= kVectorBase + kIrqs || Irql <= DISPATCH_LEVEL || SynchronizeIrql < Irql ||
        (ProcessorEnableMask & 1) == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG irq = Vector - kVectorBase;
    auto* i = tvke::NewPoolObject<KINTERRUPT>();
    if (i == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    i->routine = ServiceRoutine;
    i->context = ServiceContext;
    KeInitializeSpinLock(&i->ownLock);
    i->lock = SpinLock != nullptr ? SpinLock : &i->ownLock;
    i->irq = irq;
    i->irql = Irql;
    i->synchronizeIrql = SynchronizeIrql;
    i->mode = InterruptMode;
    i->shared = ShareVector;
    Line& line = g_lines[irq];
    std::lock_guard<std::mutex> guard(line.lock);
    for (PKINTERRUPT other : line.connected) {
        if (!ShareVector || !other->shared || other->mode != InterruptMode) {
            delete i;
            return STATUS_INVALID_PARAMETER;
        }
    }
    line.connected.push_back(i);
    *InterruptObject = i;
    return STATUS_SUCCESS;
}

NTKERNELAPI VOID NTAPI IoDisconnectInterrupt(PKINTERRUPT InterruptObject)
{
    if (InterruptObject == nullptr || InterruptObject->irq >= kIrqs) {
        return;
    }
    Line& line = g_lines[InterruptObject->irq];
    std::unique_lock<std::mutex> lk(line.lock);
    auto it = std::find(line.connected.begin(), line.connected.end(), InterruptObject);
    if (it == line.connected.end()) {
        return;  // not connected: nothing to free
    }
    line.connected.erase(it);
    line.idle.wait(lk, [&] { return !line.delivering; });
    lk.unlock();
    delete InterruptObject;
}

NTKERNELAPI BOOLEAN NTAPI KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                                                 PVOID SynchronizeContext)
{
    if (Interrupt == nullptr || SynchronizeRoutine == nullptr) {
        return FALSE;
    }
    BOOLEAN result = CallLocked(Interrupt, SynchronizeRoutine, SynchronizeContext);
    ServePending();
    return result;
}

NTKERNELAPI VOID TvHalSetInterruptLine(ULONG Irq, ULONG Source, BOOLEAN Asserted)
{
    if (Irq >= kIrqs || Source >= 32) {
        return;
    }
    Line& line = g_lines[Irq];
    bool raise;
    {
        std::lock_guard<std::mutex> guard(line.lock);
        ULONG bit = 1u << Source;
        raise = Asserted && (line.asserted & bit) == 0;
        line.asserted = Asserted ? line.asserted | bit : line.asserted & ~bit;
    }
    if (raise) {
        Serve(Irq);
    }
    ServePending();
}

NTKERNELAPI VOID TvHalInterruptCounts(ULONG Irq, PULONG Claimed, PULONG Unclaimed)
{
    ULONG c = 0, u = 0;
    if (Irq < kIrqs) {
        std::lock_guard<std::mutex> guard(g_lines[Irq].lock);
        c = g_lines[Irq].claimed;
        u = g_lines[Irq].unclaimed;
    }
    if (Claimed != nullptr) *Claimed = c;
    if (Unclaimed != nullptr) *Unclaimed = u;
}
