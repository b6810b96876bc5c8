// Recording doubles of the hardware abstraction's components that the card
// does not build yet, for the tests of their callers: the digital (S/PDIF)
// input, the effects plug-in engine with its MIDI endpoints, the wavetable
// extension of a MIDI-out device and the insert source. Each records every
// call with its arguments, answers what the test set, and can call back the
// sinks and routines it was given. The test owns them: their counts are
// only recorded, never acted on.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "iha.h"

namespace hwdoubles {

// Arguments are pointer-sized words, so that pointers survive a native build.
struct Call {
    std::string slot;
    ULONG_PTR args[4];
};

template <class Face>
class Recorder : public Face {
public:
    explicit Recorder(const GUID& iid) : m_iid(iid) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = iid == IID_ITvUnknown || iid == m_iid ? static_cast<Face*>(this) : nullptr;
        if (*out == nullptr) return E_NOINTERFACE;
        ++refs;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }

    // The calls in order, and the name of the last one ("" none).
    std::vector<Call> calls;
    std::string Last() const { return calls.empty() ? std::string() : calls.back().slot; }
    ULONG refs = 1;
    HRESULT answer = S_OK;  // what each recorded slot returns

protected:
    HRESULT Record(const char* slot, ULONG_PTR a = 0, ULONG_PTR b = 0, ULONG_PTR c = 0, ULONG_PTR d = 0)
    {
        calls.push_back({slot, {a, b, c, d}});
        return answer;
    }
    static ULONG_PTR Word(const void* p) { return reinterpret_cast<ULONG_PTR>(p); }

private:
    GUID m_iid;
};

// The digital input: its channel status and state words as set, one
// advised sink, told of a status change by RaiseStatusChange.
class DigitalDevice : public Recorder<IhaDigitalDevice> {
public:
    DigitalDevice() : Recorder(IID_IhaDigitalDevice) {}
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AdviseSink(ISpdifStatusChangeNotifySink* s, PVOID context, ULONG* cookie) override
    {
        HRESULT hr = Record("AdviseSink", Word(s), Word(context));
        if (hr >= 0) {
            sink = s;
            sinkContext = context;
            if (cookie != nullptr) *cookie = ++lastCookie;
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE UnadviseSink(ULONG cookie) override
    {
        if (cookie == lastCookie) sink = nullptr;
        return Record("UnadviseSink", cookie);
    }
    HRESULT STDMETHODCALLTYPE GetChannelStatus(ULONG input, ULONG* status) override
    {
        if (status != nullptr) *status = channelStatus;
        return Record("GetChannelStatus", input);
    }
    HRESULT STDMETHODCALLTYPE GetInputState(ULONG input, ULONG* state) override
    {
        if (state != nullptr) *state = inputState;
        return Record("GetInputState", input);
    }
    // Tells the advised sink, as the card does when an input changes.
    HRESULT RaiseStatusChange() { return sink != nullptr ? sink->OnEvent(0, 0, sinkContext) : S_FALSE; }

    ULONG channelStatus = 0;
    ULONG inputState = HASPDIF_STATE_DECODABLE;
    ISpdifStatusChangeNotifySink* sink = nullptr;
    PVOID sinkContext = nullptr;
    ULONG lastCookie = 0;
};

// A MIDI endpoint of the plug-in engine double.
class MidiEndpoint : public Recorder<IhaMidiEndpoint> {
public:
    MidiEndpoint() : Recorder(GUID{}) {}
    HRESULT STDMETHODCALLTYPE DescribePort(ULONG index, PVOID port, ULONG* word) override
    {
        ULONG first = 0;
        if (port != nullptr) std::memcpy(&first, port, sizeof first);
        if (word != nullptr) *word = 0;
        return Record("DescribePort", index, first);
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved11() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved12() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved13() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SendMessage(ULONG channel, ULONG message) override
    {
        return Record("SendMessage", channel, message);
    }
    HRESULT STDMETHODCALLTYPE AdviseInput(ULONG zero, ITvUnknown* sink, PVOID context, ULONG* cookie) override
    {
        if (cookie != nullptr) *cookie = ++lastCookie;
        return Record("AdviseInput", zero, Word(sink), Word(context));
    }
    HRESULT STDMETHODCALLTYPE Reserved16() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AdviseOutput(ITvUnknown* sink, PVOID context, ULONG* cookie) override
    {
        if (cookie != nullptr) *cookie = ++lastCookie;
        return Record("AdviseOutput", Word(sink), Word(context));
    }
    HRESULT STDMETHODCALLTYPE Unadvise(ULONG cookie) override { return Record("Unadvise", cookie); }

    ULONG lastCookie = 0;
};

// The effects plug-in engine: endpoints handed out are its two members
// (with a reference), one advised sink told of events by RaiseEvent.
class PluginEngine : public Recorder<IhaPluginEngine> {
public:
    PluginEngine() : Recorder(IID_IhaPluginEngine) {}
    HRESULT STDMETHODCALLTYPE CreateOutputEndpoint(PVOID, PVOID, ULONG ports, PVOID record,
                                                   IhaMidiEndpoint** endpoint) override
    {
        return Hand("CreateOutputEndpoint", &output, ports, record, endpoint);
    }
    HRESULT STDMETHODCALLTYPE CreateInputEndpoint(PVOID, PVOID, ULONG ports, PVOID record,
                                                  IhaMidiEndpoint** endpoint) override
    {
        return Hand("CreateInputEndpoint", &input, ports, record, endpoint);
    }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Advise(IhaPluginEngineNotifySink* s, PVOID context, ULONG* cookie) override
    {
        HRESULT hr = Record("Advise", Word(s), Word(context));
        if (hr >= 0) {
            sink = s;
            if (cookie != nullptr) *cookie = ++lastCookie;
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(ULONG cookie) override
    {
        if (cookie == lastCookie) sink = nullptr;
        return Record("Unadvise", cookie);
    }
    HRESULT RaiseEvent(ULONG event, ULONG parameter)
    {
        return sink != nullptr ? sink->OnEngineEvent(event, parameter, nullptr) : S_FALSE;
    }

    MidiEndpoint output, input;
    IhaPluginEngineNotifySink* sink = nullptr;
    ULONG lastCookie = 0;

private:
    HRESULT Hand(const char* slot, MidiEndpoint* e, ULONG ports, PVOID record, IhaMidiEndpoint** out)
    {
        HRESULT hr = Record(slot, ports, Word(record));
        if (out == nullptr) return E_INVALIDARG;
        *out = hr >= 0 ? e : nullptr;
        if (hr >= 0) e->AddRef();
        return hr;
    }
};

// The wavetable extension: the 24-byte device header it fills and the
// download context it answers are set by the test; the management face it
// is handed is kept (no reference) until it is handed null.
class WtExtensions : public Recorder<IhaMidiOutDeviceWTExtensions> {
public:
    WtExtensions() : Recorder(IID_IhaMidiOutDeviceWTExtensions) {}
    HRESULT STDMETHODCALLTYPE GetSynthDeviceInfo(PVOID out) override
    {
        if (out != nullptr) std::memcpy(out, header, sizeof header);
        return Record("GetSynthDeviceInfo");
    }
    HRESULT STDMETHODCALLTYPE SetPresetSampleMgmt(ITvUnknown* management, ULONG enable, ULONG deferred) override
    {
        kept = management;
        return Record("SetPresetSampleMgmt", Word(management), enable, deferred);
    }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetDownloadContext() override
    {
        Record("GetDownloadContext");
        return downloadContext;
    }

    BYTE header[24] = {};
    ULONG downloadContext = 0;
    ITvUnknown* kept = nullptr;
};

// The insert source: its format as set; Deliver hands a block to the data
// routine it was given, as the card would.
class InsertSource : public Recorder<IhaInsertSource> {
public:
    InsertSource() : Recorder(GUID{}) {}
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFormat(_HAWAVEFORMAT* out) override
    {
        if (out != nullptr) *out = format;
        return Record("GetFormat");
    }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved11() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved12() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved13() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved14() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved15() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved16() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDataCallback(HAINSERTCALLBACK r, PVOID c) override
    {
        routine = r;
        client = c;
        return Record("SetDataCallback", Word(reinterpret_cast<void*>(r)), Word(c));
    }
    HRESULT STDMETHODCALLTYPE Resynchronize() override { return Record("Resynchronize"); }
    // False when no routine is set.
    bool Deliver(SHORT* data, ULONG bytes)
    {
        if (routine == nullptr) return false;
        routine(client, data, bytes);
        return true;
    }

    HAWAVEFORMAT format = {48000, HAWAVE_FORMAT_PCM16, 1, 0};
    HAINSERTCALLBACK routine = nullptr;
    PVOID client = nullptr;
};

}  // namespace hwdoubles
