// RFTapList: a sound source's list of taps and its frontier tap (the first
// one playing on a voice, whose counter the source follows). Walks take
// the list as readers; a destroyed tap stays linked (skipped) until the
// last reader leaves, which hands it back to the engine's free list of its
// kind. Taps link through m_next and say IsFrontier() and IsDelayTap().
#pragma once

#include <new>
#include <type_traits>

#include "roomfx.h"
#include "roomfxtap.h"

// The engine's free lists by tap family.
inline void RFRecycleTap(CasEnvAudioDevice* engine, StreamTap* tap, ULONG kind)
{
    engine->EnqueueFreeStreamTap(tap, kind);
}
inline void RFRecycleTap(CasEnvAudioDevice* engine, BufferTap* tap, ULONG kind)
{
    engine->EnqueueFreeBufferTap(tap, kind);
}
inline StreamTap* RFFreeTap(CasEnvAudioDevice* engine, ULONG kind, StreamTap*)
{
    return engine->GetFreeStreamTap(kind);
}
inline BufferTap* RFFreeTap(CasEnvAudioDevice* engine, ULONG kind, BufferTap*)
{
    return engine->GetFreeBufferTap(kind);
}

template <class Tap>
class RFTapList {
public:
    // Both locks are taken at DISPATCH_LEVEL, where the hardware's
    // callbacks arrive; a failure is returned.
    HRESULT Init(CasEnvAudioDevice* engine)
    {
        m_engine = engine;
        void** const locks[] = {&m_lock, &m_frontierLock};
        for (void** lock : locks) {
            HRESULT hr = engine->OSSrv()->CreateSpinLock(lock, nullptr);
            if (FAILED(hr)) {
                *lock = nullptr;
                return hr;
            }
        }
        return S_OK;
    }

    // Destroyed taps go back to the engine, others are deleted; the locks
    // go.
    void Destroy()
    {
        while (m_head != nullptr) {
            Tap* tap = m_head;
            m_head = tap->m_next;
            if (tap->m_destroyed != 0) {
                RFRecycleTap(m_engine, tap, tap->IsDelayTap());
            } else {
                delete tap;
            }
        }
        if (m_engine == nullptr) return;
        if (m_lock != nullptr) m_engine->OSSrv()->DestroySpinLock(m_lock);
        if (m_frontierLock != nullptr) m_engine->OSSrv()->DestroySpinLock(m_frontierLock);
        m_lock = m_frontierLock = nullptr;
    }

    // A tap of the kind (fast or delay, built in recycled memory of that
    // kind when the engine has some) at the head of the list: the creation
    // of a tap for an emitter. A delay tap sends at fixed levels and is
    // counted in delayTaps; the tap's callback hears (5, 0) when it starts
    // monitoring.
    template <class Fast, class Delay, class Source>
    HRESULT Create(bool fast, ULONG* delayTaps, CRFTap** out, Source* source, ULONG channels, ULONG select,
                   ULONG priority, RFCALLBACK callback, void* context)
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        auto* recycled = RFFreeTap(m_engine, fast ? RFTAP_FAST : RFTAP_DELAY, static_cast<Tap*>(nullptr));
        using Family = std::remove_pointer_t<decltype(recycled)>;
        Tap* tap;
        if (recycled != nullptr) {
            recycled->~Family();
            tap = fast ? static_cast<Tap*>(new (recycled) Fast(source, channels, select, priority, callback, context))
                       : new (recycled) Delay(source, channels, select, priority, callback, context);
        } else {
            tap = fast ? static_cast<Tap*>(new Fast(source, channels, select, priority, callback, context))
                       : new Delay(source, channels, select, priority, callback, context);
        }
        if (tap == nullptr) {
            source->NoteNoMemory();
            return E_OUTOFMEMORY;
        }
        if (!fast) {
            tap->m_sendMode = RFTAP_SEND_FIXED;
            ++*delayTaps;
        }
        IasOSSrv* os = m_engine->OSSrv();
        os->AcquireSpinLock(m_lock);
        tap->m_next = m_head;
        m_head = tap;
        os->ReleaseSpinLock(m_lock);
        *out = tap;
        if (tap->m_voiceState > 0 && callback != nullptr) callback(RFCBK_TAP, 0, nullptr, context);
        return S_OK;
    }

    void AcquireRead()
    {
        IasOSSrv* os = m_engine->OSSrv();
        os->AcquireSpinLock(m_lock);
        ++m_readers;
        os->ReleaseSpinLock(m_lock);
    }

    void ReleaseRead()
    {
        IasOSSrv* os = m_engine->OSSrv();
        Tap* gone = nullptr;
        os->AcquireSpinLock(m_lock);
        if (--m_readers == 0) {
            for (Tap** at = &m_head; *at != nullptr;) {
                Tap* t = *at;
                if (t->m_destroyed == 0) {
                    at = &t->m_next;
                    continue;
                }
                *at = t->m_next;
                t->m_next = gone;
                gone = t;
            }
        }
        os->ReleaseSpinLock(m_lock);
        while (gone != nullptr) {
            Tap* next = gone->m_next;
            gone->m_next = nullptr;
            RFRecycleTap(m_engine, gone, gone->IsDelayTap());
            gone = next;
        }
    }

    // f(tap) for every tap in service, as a reader.
    template <class F>
    void ForEach(F f)
    {
        AcquireRead();
        for (Tap* t = m_head; t != nullptr; t = t->m_next)
            if (t->m_destroyed == 0) f(t);
        ReleaseRead();
    }

    void UpdateFrontier()
    {
        IasOSSrv* os = m_engine->OSSrv();
        os->AcquireSpinLock(m_frontierLock);
        m_frontier = nullptr;
        for (Tap* t = m_head; t != nullptr && m_frontier == nullptr; t = t->m_next)
            if (t->m_destroyed == 0 && t->IsFrontier()) m_frontier = t;
        os->ReleaseSpinLock(m_frontierLock);
    }
    // Under the frontier lock: the caller uses the tap while holding it
    // (LockFrontier/UnlockFrontier) or only compares it.
    Tap* LockFrontier()
    {
        m_engine->OSSrv()->AcquireSpinLock(m_frontierLock);
        return m_frontier;
    }
    void UnlockFrontier() { m_engine->OSSrv()->ReleaseSpinLock(m_frontierLock); }
    bool IsFrontier(const Tap* tap) const { return m_frontier == tap; }
    // The list itself, for walks that hold a reader already.
    Tap* Head() const { return m_head; }

private:
    CasEnvAudioDevice* m_engine = nullptr;
    void* m_lock = nullptr;
    void* m_frontierLock = nullptr;
    Tap* m_head = nullptr;
    Tap* m_frontier = nullptr;
    ULONG m_readers = 0;
};
