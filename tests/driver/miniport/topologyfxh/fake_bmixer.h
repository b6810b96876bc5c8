// A hardware-abstraction mixer for tests: lines described by a table, their
// parameter values kept in memory, every write recorded, advised sinks kept
// so that a test can report changes as the hardware would.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "ihamixer.h"

namespace topotest {

// The two classes here stand in for a card's mixer. FakeMixer owns the lines that Add creates and
// hands them out through GetLine and GetRecordLine; each FakeLine answers reads and writes from
// its own map and can call back the sink left by AdviseSink. The lines of a mixer share its one
// CallOverlap, so simultaneous calls on two different lines count as an overlap too. Routing
// belongs to the mixer, keyed by destination line. Tests inspect the public logs and counters
// directly.
class FakeMixer;

// Counts calls into the hardware that overlap: the descriptor makes one at
// a time, whatever thread its property calls and events come from. With
// widen set each call yields midway, so an overlap has room to happen.
struct CallOverlap {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    bool widen = false;
};

class CallScope {
public:
    explicit CallScope(CallOverlap* o) : o_(o)
    {
        // The increment and the test are one atomic step, so two threads can't both see 1: the
        // first gets 1, a second entering before it leaves gets 2 and adds one overlap.
        if (++o_->inside > 1) ++o_->overlaps;
        if (o_->widen) std::this_thread::yield();
    }
    ~CallScope() { --o_->inside; }

private:
    CallOverlap* o_;
};

class FakeLine : public IhaBMixerLine {
public:
    FakeLine(FakeMixer* mixer, const BMIXLINEINFO& info, ULONG id, CallOverlap* overlap)
        : info(info),
          id(id),
          mixer_(mixer),
          overlap_(overlap)
    {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_FAIL;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Reaching zero deletes nothing, because the mixer's unique_ptr owns the line; balanced
    // callers bring refs back to its starting 1.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetLineInfo(BMIXLINEINFO* out) override
    {
        CallScope scope(overlap_);
        *out = info;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetParam(ULONG param, BMIXPARAMVALUE* value) override
    {
        CallScope scope(overlap_);
        // A supported parameter that was never set still succeeds: the map lookup below inserts a
        // value-initialised entry, so even a read can change the map.
        if (failReads || (info.Supported & param) == 0) return E_FAIL;
        *value = values[param];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetParam(ULONG param, BMIXPARAMVALUE value) override
    {
        {
            // The inner block ends this scope before the echo. A sink that reads the line from its
            // callback would otherwise be counted as overlapping its own write.
            CallScope scope(overlap_);
            writes.push_back({param, value});
            values[param] = value;
        }
        // The hardware echoes a write as a change of the parameter.
        if (echoWrites && sink != nullptr) sink->OnEvent(BMIXEVENT_PARAM_CHANGED, param, context);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetParamDesc(ULONG param, BMIXPARAMDESC* desc) override
    {
        if ((info.Supported & param) == 0) return E_FAIL;
        *desc = {};
        desc->LongName = NameOf(param, 0);
        desc->ShortName = NameOf(param, 1);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AdviseSink(IDrvBMixerNotifySink* s, ULONG mask, void* ctx, ULONG* cookie) override
    {
        // There is one slot, so a second advise replaces the first sink, mask and context.
        sink = s;
        filterMask = mask;
        context = ctx;
        *cookie = 0x100 + id;
        ++advises;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnadviseSink(ULONG cookie) override
    {
        if (cookie == 0x100 + id) sink = nullptr;
        ++unadvises;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SelectLine() override
    {
        CallScope scope(overlap_);
        ++selects;
        return S_OK;
    }

    // The names a line gives a parameter: derived from the line and the bit.
    GUID NameOf(ULONG param, ULONG kind) const
    {
        return {param, USHORT(id), USHORT(kind), {0xAB, 0xCD, 0, 0, 0, 0, 0, 1}};
    }
    // Reports a change as the hardware does.
    void Notify(ULONG event, ULONG value)
    {
        // The mask given to AdviseSink is stored but not applied here, so the sink gets any event
        // a test sends.
        if (sink != nullptr) sink->OnEvent(event, value, context);
    }
    void Set(ULONG param, LONG word0, LONG word1 = 0)
    {
        BMIXPARAMVALUE v = {};
        v.Value[0] = word0;
        v.Value[1] = word1;
        // This bypasses both the write log and the echo, so a test can change the stored value
        // without it looking like a driver write.
        values[param] = v;
    }

    struct Write {
        ULONG param;
        BMIXPARAMVALUE value;
    };

    BMIXLINEINFO info;
    ULONG id;
    LONG refs = 1;
    std::map<ULONG, BMIXPARAMVALUE> values;
    std::vector<Write> writes;
    IDrvBMixerNotifySink* sink = nullptr;
    ULONG filterMask = 0;
    void* context = nullptr;
    int advises = 0, unadvises = 0, selects = 0;
    bool failReads = false;
    bool echoWrites = false;

private:
    FakeMixer* mixer_;
    CallOverlap* overlap_;
};

class FakeMixer : public IhaBMixer {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_FAIL;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetInfo(void*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE GetLine(ULONG index, IhaBMixerLine** line) override
    {
        if (index >= lines.size()) return E_FAIL;
        // The caller receives its own reference and must release it; on a bad index the out
        // pointer is left untouched.
        lines[index]->AddRef();
        *line = lines[index].get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RecordLine(IhaBMixerLine* source, IhaBMixerLine* destination) override
    {
        recordCalls.push_back(static_cast<FakeLine*>(source));
        // A later call for the same destination replaces its source, while recordCalls keeps both
        // calls in order.
        recorded[destination] = static_cast<FakeLine*>(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRecordLine(IhaBMixerLine* destination, IhaBMixerLine** source) override
    {
        // Checking count first keeps the lookup from inserting an entry. An unrouted destination
        // yields a null source with S_OK.
        FakeLine* line = recorded.count(destination) ? recorded[destination] : nullptr;
        if (line != nullptr) line->AddRef();
        *source = line;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RecordLineAndSetParam(IhaBMixerLine*, IhaBMixerLine*, ULONG, BMIXPARAMVALUE*) override
    {
        return E_FAIL;
    }

    // Adds a line; name of GUID_NULL leaves the default names.
    FakeLine* Add(ULONG strip, bool source, ULONG supported, ULONG channels = 2, ULONG destStrip = 17,
                  bool recordable = false, ULONG mode = 0, GUID name = GUID_NULL, ULONG linkId = 0)
    {
        BMIXLINEINFO info = {};
        // The id equals the line's index, taken before the push: the third line gets id 2 and
        // default name 0xDEF00002.
        ULONG id = ULONG(lines.size());
        info.DefaultName = {0xDEF00000 + id, 0, 0, {0}};
        info.DefaultShortName = {0xDEF10000 + id, 0, 0, {0}};
        info.Supported = supported;
        info.Mode = mode;
        info.IsSource = source ? 1 : 0;
        info.StripType = strip;
        info.Channels = channels;
        info.DestStrip = source ? destStrip : 0;
        info.Name = name;
        info.Recordable = recordable ? 1 : 0;
        info.LinkId = linkId;
        // Holding lines by unique_ptr keeps earlier returned pointers valid when the vector grows.
        lines.push_back(std::make_unique<FakeLine>(this, info, id, &overlap));
        return lines.back().get();
    }

    LONG refs = 1;
    std::vector<std::unique_ptr<FakeLine>> lines;
    std::map<IhaBMixerLine*, FakeLine*> recorded;
    std::vector<FakeLine*> recordCalls;
    CallOverlap overlap;
};

}  // namespace topotest
