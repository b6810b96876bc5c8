// An OpenAL application of the simulated machine, with the user-mode
// library's half of the in-kernel OpenAL built in: each ALC and AL call is
// one request of the proxy channel (kind 15 for the device, kind 14 for a
// context; include/idrvopenal.h), the device found through the first audio
// device that offers IDrvALDevice. Sample data never travels in requests:
// alAllocBuffer maps a buffer's pages into the process, which writes PCM
// there.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "idrvopenal.h"
#include "panel.h"

namespace tvopenal {

class ALPeer {
public:
    ALPeer() : m_panel(&m_channel) {}
    ~ALPeer() { Close(); }
    ALPeer(const ALPeer&) = delete;
    ALPeer& operator=(const ALPeer&) = delete;

    bool Open() { return m_channel.Open(); }
    void Close() { m_channel.Close(); }

    // The IDrvALDevice of the first audio device that has one (its id).
    HRESULT FindDevice(ULONG* device);

    // One request: kind, method, object, then the argument words; the reply
    // has `outBytes` after the result. E_FAIL when the proxy refuses it.
    HRESULT Call(ULONG kind, ULONG method, ULONG object, const std::vector<ULONG>& args, ULONG outBytes,
                 tvpanel::Reply* reply = nullptr);

    // ALC on the device found.
    HRESULT OpenDevice(const char* name, ULONG* handle);
    HRESULT CloseDevice(ULONG handle);
    HRESULT CreateContext(ULONG handle, ULONG* context);
    // Makes the context current: the AL calls below go to it.
    HRESULT MakeContextCurrent(ULONG context);
    ULONG AlcGetError(ULONG handle);
    // Gives back the reference user mode holds on an object (a context, a
    // device handle).
    HRESULT Release(ULONG object) { return m_panel.Release(object); }

    // AL on the current context.
    HRESULT Al(ULONG method, const std::vector<ULONG>& args, ULONG outBytes = 0, tvpanel::Reply* reply = nullptr)
    {
        return Call(IFACE_DRVALCONTEXT, method, m_context, args, outBytes, reply);
    }
    HRESULT GenSources(ULONG n, std::vector<ULONG>* names) { return Generate(8, n, names); }
    HRESULT GenBuffers(ULONG n, std::vector<ULONG>* names) { return Generate(27, n, names); }
    HRESULT DeleteSources(const std::vector<ULONG>& names) { return Names(9, names); }
    HRESULT DeleteBuffers(const std::vector<ULONG>& names) { return Names(28, names); }
    // Pages for the buffer mapped into this process: their address.
    HRESULT AllocBuffer(ULONG buffer, ULONG format, ULONG size, ULONG frequency, void** address);
    HRESULT GetBufferi(ULONG buffer, ULONG param, LONG* value) { return GetWord(31, {buffer, param}, value); }
    HRESULT Sourcei(ULONG source, ULONG param, LONG value) { return Al(11, {source, param, ULONG(value)}); }
    HRESULT Sourcef(ULONG source, ULONG param, float value) { return Al(12, {source, param, Bits(value)}); }
    HRESULT Source3f(ULONG source, ULONG param, float x, float y, float z)
    {
        return Al(13, {source, param, Bits(x), Bits(y), Bits(z)});
    }
    HRESULT GetSourcei(ULONG source, ULONG param, LONG* value) { return GetWord(15, {source, param}, value); }
    HRESULT Listener3f(ULONG param, float x, float y, float z) { return Al(2, {param, Bits(x), Bits(y), Bits(z)}); }
    HRESULT SourcePlay(ULONG source) { return Al(23, {source}); }
    HRESULT SourceStop(ULONG source) { return Al(25, {source}); }
    // The reverb-API properties (the set GUIDs of idrvopenal.h): a value
    // of `size` bytes set on, or read from, the current context; source
    // names the source of the buffer sets (0 for the listener sets).
    HRESULT RVBSet(const GUID& set, ULONG id, ULONG source, const void* value, ULONG size);
    HRESULT RVBGet(const GUID& set, ULONG id, ULONG source, void* value, ULONG size);
    // alIsExtensionPresent: *present is 1 when the context offers `name`.
    HRESULT IsExtensionPresent(const char* name, BYTE* present);
    HRESULT QueueBuffers(ULONG source, const std::vector<ULONG>& names);
    HRESULT UnqueueBuffers(ULONG source, ULONG n, std::vector<ULONG>* names);
    ULONG GetError();

    static ULONG Bits(float value);

private:
    HRESULT Generate(ULONG method, ULONG n, std::vector<ULONG>* names);
    HRESULT Names(ULONG method, const std::vector<ULONG>& names);
    HRESULT GetWord(ULONG method, std::vector<ULONG> args, LONG* value);

    tvpanel::ProxyChannel m_channel;
    tvpanel::ControlPanel m_panel;
    ULONG m_device = 0;
    ULONG m_context = 0;
};

// The application's run: what it saw, for its caller to check.
struct RunReport {
    std::string Failure;  // the first call that failed, empty when none
    // alGetBufferi's bits, channels and frequency of the buffer allocated
    // in each of the 12 formats, in the formats' order.
    struct Format {
        ULONG Format;
        LONG Bits, Channels, Frequency;
    };
    std::vector<Format> Formats;
    ULONG Polls = 0;              // state polls until both sources stopped
    ULONG Processed = 0;          // queue entries processed at the end
    std::vector<ULONG> Unqueued;  // buffers taken back from the queue
};

// The 12 formats alAllocBuffer knows, in table order.
extern const ULONG kFormats[12];

// The whole road: opens the device, creates and makes current a context,
// generates two sources and buffers, allocates a buffer in each of the 12
// formats, writes `frames` of a 440 Hz mono tone into one bound statically
// to source 1 and of a 660 Hz tone into three queued on source 2 (22,050
// Hz, amplitude 8000), places the sources and plays both; `step`(n) is
// called before each poll n (the caller moves the clock), which also moves
// source 1 and the listener, until both sources report AL_STOPPED; then
// unqueues, deletes everything and closes.
bool PlayBoth(ALPeer& al, ULONG frames, const std::function<void(ULONG poll)>& step, RunReport* report);

}  // namespace tvopenal
