// Test doubles of what the card core runs on: guest memory with a
// bounds-checked accessor, the platform adapter (virtual IRQ, the DMA
// controller's default handler, global events, the emulation lock) and the
// outside legacy-audio device with streams on a manual play clock and a
// recording MIDI out.
#pragma once

#include <string.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "th16card.h"

namespace tvtest {

// Regions of linear memory, each owned by a VM (0: system memory that any
// VM may reach, such as the FM buffer).
class GuestMemory {
public:
    // Returns the host address of the new region's zero-filled bytes, so a test can set up or
    // inspect guest memory directly. The address survives later AddRegion calls, because a growing
    // regions_ moves each byte vector without moving its heap block. Overlaps are not checked;
    // Find() picks the region added first.
    UCHAR* AddRegion(ULONG vm, ULONG linear, ULONG bytes)
    {
        regions_.push_back({vm, linear, std::vector<UCHAR>(bytes)});
        return regions_.back().bytes.data();
    }

    // The host bytes of [linear, linear + bytes) when all of it lies in one
    // region that the VM may reach; nullptr otherwise.
    UCHAR* Find(ULONG vm, ULONG linear, ULONG bytes)
    {
        for (auto& r : regions_) {
            if (r.vm != 0 && r.vm != vm) continue;
            // Summed in 64 bits so that a range near the top of the address space cannot wrap:
            // 0xFFFFF000 + 0x2000 gives 0x100001000, where a 32-bit sum would give 0x1000 and pass
            // the end test.
            ULONGLONG end = ULONGLONG(linear) + bytes;
            // A region of 0x100 bytes at 0x1000 accepts 0x10 bytes at 0x10F0 (end 0x1100) and
            // refuses 0x11. A range that runs from one region into an adjacent one is refused too.
            if (linear >= r.linear && end <= ULONGLONG(r.linear) + r.bytes.size())
                return r.bytes.data() + (linear - r.linear);
        }
        return nullptr;
    }

private:
    struct Region {
        ULONG vm;
        ULONG linear;
        std::vector<UCHAR> bytes;
    };
    std::vector<Region> regions_;
};

class PlatformDouble : public TH16Platform {
public:
    explicit PlatformDouble(GuestMemory& memory) : memory_(memory) {}

    // The line is a level and the counters count calls: two raises leave raised at 2, and one
    // lower still clears the line.
    void RaiseVirtualIrq(TH16Card*) override
    {
        raised++;
        line = true;
    }
    void LowerVirtualIrq(TH16Card*) override
    {
        lowered++;
        line = false;
    }
    void DmaDefaultHandler(TH16Card*, ULONG channel, ULONG vm) override { defaultHandled.push_back({channel, vm}); }
    void DmaDisableTranslation(TH16Card*, ULONG channel, ULONG vm) override { untranslated.push_back({channel, vm}); }
    // Only queues the event; nothing runs until the test calls RunEvents().
    void ScheduleGlobalEvent(TH16EventProc proc, PVOID context) override
    {
        std::lock_guard<std::mutex> g(eventsMutex_);
        events_.push_back({proc, context});
    }
    // Runs the scheduled events as the VMM would, later and outside any
    // callback; returns how many ran.
    int RunEvents()
    {
        std::vector<std::pair<TH16EventProc, PVOID>> run;
        {
            std::lock_guard<std::mutex> g(eventsMutex_);
            // Taking the whole list first lets the procedures run with eventsMutex_ free, so one
            // of them may schedule again without deadlocking. Such a new event waits for the next
            // RunEvents() and is not in this call's count.
            run.swap(events_);
        }
        for (auto& e : run) e.first(e.second);
        return int(run.size());
    }

    // std::mutex is not recursive, so a thread that already holds the emulation lock must not take
    // it again.
    void Lock() override { lock_.lock(); }
    void Unlock() override { lock_.unlock(); }

    BOOL GuestRangeValid(ULONG vm, ULONG linear, ULONG bytes) override
    {
        return memory_.Find(vm, linear, bytes) != nullptr;
    }
    // All or nothing: when the range is not reachable, FALSE comes back and dest keeps its old
    // contents.
    BOOL GuestRead(ULONG vm, ULONG linear, PVOID dest, ULONG bytes) override
    {
        UCHAR* p = memory_.Find(vm, linear, bytes);
        if (p) memcpy(dest, p, bytes);
        return p != nullptr;
    }
    BOOL GuestWrite(ULONG vm, ULONG linear, const void* src, ULONG bytes) override
    {
        UCHAR* p = memory_.Find(vm, linear, bytes);
        if (p) memcpy(p, src, bytes);
        return p != nullptr;
    }
    BOOL GuestFill(ULONG vm, ULONG linear, UCHAR value, ULONG bytes) override
    {
        UCHAR* p = memory_.Find(vm, linear, bytes);
        if (p) memset(p, value, bytes);
        return p != nullptr;
    }

    std::atomic<int> raised{0}, lowered{0};
    std::atomic<bool> line{false};
    std::vector<std::pair<ULONG, ULONG>> defaultHandled, untranslated;

private:
    // Held by reference, so the GuestMemory must outlive this object.
    GuestMemory& memory_;
    std::mutex lock_;
    std::mutex eventsMutex_;
    std::vector<std::pair<TH16EventProc, PVOID>> events_;
};

class AudioDouble;

// A stream over linear memory that plays when the test's clock advances it.
class StreamDouble : public ILegacyAudioStream {
public:
    // The notification interval n must be above zero, since Play() advances by at most the bytes
    // left until the next notification. The format is copied; owner is kept as a pointer and its
    // mutex guards the playing state.
    StreamDouble(AudioDouble* owner, const LEGACYSTREAMFORMAT& f, LEGACYSTREAMCALLBACK cb, PVOID ctx, ULONG n)
        : format(f),
          notify(n),
          owner_(owner),
          callback_(cb),
          context_(ctx)
    {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Start(ULONG loopFlag) override;
    HRESULT STDMETHODCALLTYPE Stop(ULONG atEnd) override;
    ULONG STDMETHODCALLTYPE GetPosition() override;
    HRESULT STDMETHODCALLTYPE Unused6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetVolume(ULONG volume) override;

    // Plays up to `bytes`, calling the callback at each notification
    // interval (without any lock of the double held); returns bytes played.
    ULONG Play(ULONG bytes);

    bool Playing();

    const LEGACYSTREAMFORMAT format;
    const ULONG notify;
    // The opener's reference. Reaching zero does not delete the object, which stays in
    // AudioDouble::streams so that tests can still read its records and late calls can be counted.
    int refs = 1;
    int misuse = 0;  // calls after the last Release
    bool playing = false, loop = false, stopAtEnd = false, started = false;
    // pos is the offset in the buffer and rests at BufferBytes only after a run that ended without
    // looping. sinceNotify counts bytes since the last notification and carries on across a loop.
    ULONG pos = 0, sinceNotify = 0;
    int notifications = 0;
    std::vector<ULONG> volumes;
    std::vector<UCHAR> played;
    // Grows in step with played, so the same index in both gives a byte and its volume.
    std::vector<ULONG> playedVolume;  // the volume word each played byte had
    std::vector<ULONG> positions;     // GetPosition answers

private:
    AudioDouble* owner_;
    LEGACYSTREAMCALLBACK callback_;
    PVOID context_;
};

class MidiOutDouble : public ILegacyMidiOut {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE Close() override
    {
        closes++;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SendShortMsg(ULONG message) override
    {
        // A late message is counted and still recorded in words.
        if (refs <= 0) misuse++;
        words.push_back(message);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Open(LONG device) override
    {
        opens.push_back(device);
        return S_OK;
    }

    // refs starts at zero because GetMidiOut() adds the reference for each caller. The object is a
    // member of AudioDouble, so Release() only counts.
    int refs = 0, closes = 0, misuse = 0;
    std::vector<LONG> opens;
    std::vector<ULONG> words;
};

class AudioDouble : public ILegacyAudioDevice {
public:
    AudioDouble(PlatformDouble& platform, ULONG vm) : platform_(platform), vm_(vm) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Constant answers: the test owns the device, and reference counting does not affect its
    // lifetime.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Unused3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetCdVolume(ULONG left, ULONG right) override
    {
        cdVolumes.push_back({left, right});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCdOutput(ULONG on) override
    {
        cdOutputs.push_back(on);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMidiOut(ILegacyMidiOut** out) override
    {
        if (!midiAvailable) return E_FAIL;
        midi.refs++;
        *out = &midi;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenStream(const LEGACYSTREAMFORMAT* format, LEGACYSTREAMCALLBACK callback, PVOID context,
                                         ULONG notifyBytes, ILegacyAudioStream** out) override
    {
        *out = nullptr;
        // Makes the next failOpens calls fail: with 2, two opens return E_FAIL and the third
        // succeeds.
        if (failOpens > 0) {
            failOpens--;
            return E_FAIL;
        }
        std::lock_guard<std::mutex> g(mutex);
        // Held by unique_ptr so that the addresses handed out stay valid while the vector grows.
        streams.push_back(std::make_unique<StreamDouble>(this, *format, callback, context, notifyBytes));
        *out = streams.back().get();
        return S_OK;
    }

    StreamDouble* Last()
    {
        std::lock_guard<std::mutex> g(mutex);
        return streams.empty() ? nullptr : streams.back().get();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(mutex);
        return streams.size();
    }
    // Advances the play clock of every playing stream by `bytes`.
    void PlayAll(ULONG bytes)
    {
        // The pointers are copied so the mutex is free before Play(), which takes it itself. A
        // stream opened by a callback during this round first plays in the next one.
        std::vector<StreamDouble*> list;
        {
            std::lock_guard<std::mutex> g(mutex);
            for (auto& s : streams) list.push_back(s.get());
        }
        for (StreamDouble* s : list) s->Play(bytes);
    }

    // Reads the stream's buffer as the real device would: through the
    // owner VM's bounds-checked accessor.
    bool ReadLinear(ULONG linear, UCHAR* dest, ULONG bytes) { return platform_.GuestRead(vm_, linear, dest, bytes); }

    // Guards the stream list and the streams' playing state. It is not recursive, so code holding
    // it must not call the StreamDouble methods that lock it.
    std::mutex mutex;
    std::vector<std::unique_ptr<StreamDouble>> streams;
    std::vector<std::pair<ULONG, ULONG>> cdVolumes;
    std::vector<ULONG> cdOutputs;
    MidiOutDouble midi;
    bool midiAvailable = true;
    int failOpens = 0;
    int readFailures = 0;

private:
    PlatformDouble& platform_;
    ULONG vm_;
};

inline ULONG StreamDouble::Release()
{
    std::lock_guard<std::mutex> g(owner_->mutex);
    if (refs <= 0) misuse++;
    refs--;
    if (refs == 0) playing = false;
    return ULONG(refs);
}

inline HRESULT StreamDouble::Start(ULONG loopFlag)
{
    std::lock_guard<std::mutex> g(owner_->mutex);
    if (refs <= 0) misuse++;
    loop = loopFlag != 0;
    stopAtEnd = false;
    // Start after an immediate Stop resumes at the old position; only a first start or one after
    // the buffer's end rewinds. The comma puts both resets under the condition.
    if (!started || pos >= format.BufferBytes) pos = 0, sinceNotify = 0;
    started = true;
    playing = true;
    return S_OK;
}

inline HRESULT StreamDouble::Stop(ULONG atEnd)
{
    std::lock_guard<std::mutex> g(owner_->mutex);
    if (refs <= 0) misuse++;
    // With atEnd set the stream keeps playing to the end of the buffer and stops there even if it
    // loops. Start() cancels the request.
    if (atEnd)
        stopAtEnd = true;
    else
        playing = false;
    return S_OK;
}

inline ULONG StreamDouble::GetPosition()
{
    std::lock_guard<std::mutex> g(owner_->mutex);
    if (refs <= 0) misuse++;
    positions.push_back(pos);
    return pos;
}

inline HRESULT StreamDouble::SetVolume(ULONG volume)
{
    std::lock_guard<std::mutex> g(owner_->mutex);
    if (refs <= 0) misuse++;
    volumes.push_back(volume);
    return S_OK;
}

inline bool StreamDouble::Playing()
{
    std::lock_guard<std::mutex> g(owner_->mutex);
    return playing;
}

inline ULONG StreamDouble::Play(ULONG bytes)
{
    ULONG done = 0;
    while (done < bytes) {
        bool notifyNow = false;
        {
            std::lock_guard<std::mutex> g(owner_->mutex);
            // Checked again on each turn because the callback may have stopped or released the
            // stream.
            if (!playing || refs <= 0) break;
            // Each step ends at the request, the next notification or the buffer's end, whichever
            // is nearest. Looping over 1000 bytes with notify 400, Play(1200) from the start steps
            // 400, 400, 200 (wraps), 200, and notifies after the first, second and fourth.
            ULONG step = std::min({bytes - done, notify - sinceNotify, format.BufferBytes - pos});
            std::vector<UCHAR> chunk(step);
            // A failed read leaves the chunk's zeros in place, so silence is recorded as zero
            // bytes and the clock still advances.
            if (!owner_->ReadLinear(format.BufferLinear + pos, chunk.data(), step)) owner_->readFailures++;
            played.insert(played.end(), chunk.begin(), chunk.end());
            playedVolume.insert(playedVolume.end(), step, volumes.empty() ? 0 : volumes.back());
            pos += step;
            sinceNotify += step;
            done += step;
            // Settled before the notification, so a callback at the buffer's end already sees
            // position 0 when looping, or a stream no longer playing.
            if (pos == format.BufferBytes) {
                if (loop && !stopAtEnd)
                    pos = 0;
                else
                    playing = false;
            }
            if (sinceNotify == notify) {
                sinceNotify = 0;
                notifications++;
                notifyNow = true;
            }
        }
        // Called after the lock's scope closes, since the callback may call GetPosition(), Stop()
        // or Release(), which take the same mutex.
        if (notifyNow) callback_(this, context_);
    }
    return done;
}

}  // namespace tvtest
