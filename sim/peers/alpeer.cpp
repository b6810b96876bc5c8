// The OpenAL application (alpeer.h).
#include "alpeer.h"

#include <cmath>
#include <cstring>

namespace tvopenal {

// Plays two tones through an OpenAL driver by packing call arguments into requests on a channel
// and reading the result and out values from the replies. FindDevice comes first, since it stores
// the device that the alc calls go to, and MakeContextCurrent stores the context that the reverb
// and extension calls go to. PlayBoth puts the calls in their working order: find, open, make a
// context, fill buffers, queue and play, poll until both sources stop, then delete, release and
// close.
const ULONG kFormats[12] = {AL_FORMAT_MONO8,
                            AL_FORMAT_MONO16,
                            AL_FORMAT_STEREO8,
                            AL_FORMAT_STEREO16,
                            0x1200,
                            0x1201,
                            0x1202,
                            0x1203,
                            0x1204,
                            0x1205,
                            0x1206,
                            0x1207};

ULONG ALPeer::Bits(float value)
{
    ULONG bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

HRESULT ALPeer::Call(ULONG kind, ULONG method, ULONG object, const std::vector<ULONG>& args, ULONG outBytes,
                     tvpanel::Reply* reply)
{
    tvpanel::Request request(kind, method, object);
    for (ULONG word : args) request.Word(word);
    tvpanel::Reply local;
    // A caller that wants no out values passes no reply, but the result still has to be read from
    // one.
    tvpanel::Reply* r = reply != nullptr ? reply : &local;
    if (!m_channel.Call(request, PROXYREPLY_OUT + outBytes, r) || r->Bytes_.size() < PROXYREPLY_OUT) return E_FAIL;
    return r->Result();
}

// Takes the first device that hands out a non-zero IDrvALDevice interface. m_device changes on a
// match and otherwise keeps its old value.
HRESULT ALPeer::FindDevice(ULONG* device)
{
    *device = 0;
    std::vector<tvpanel::DeviceInfo> devices;
    HRESULT hr = m_panel.Walk(&devices);
    if (FAILED(hr)) {
        // A walk that fails midway may already have listed objects, so the list is given back on
        // this path too.
        m_panel.ReleaseWalk(devices);
        return hr;
    }
    // The answer that stands when the list is empty or no device in it has the interface.
    hr = E_NOINTERFACE;
    for (const tvpanel::DeviceInfo& d : devices) {
        // IDrvDevice::QueryDeviceInterface: the interface id, an out word.
        tvpanel::Request request(IFACE_DRVDEVICE, 0, d.Device);
        request.Guid(IID_IDrvALDevice).Word(0);
        tvpanel::Reply reply;
        // The eight bytes are the result and, at offset 4, the interface. A device that refuses is
        // passed over and the search goes on.
        if (!m_channel.Call(request, 8, &reply) || FAILED(reply.Result()) || reply.Word(4) == 0) continue;
        *device = m_device = reply.Word(4);
        hr = S_OK;
        break;
    }
    // Only the OpenAL device is kept: the walk's objects go back.
    m_panel.ReleaseWalk(devices);
    return hr;
}

HRESULT ALPeer::OpenDevice(const char* name, ULONG* handle)
{
    // The name with its zero, the out word right after it.
    tvpanel::Request request(IFACE_DRVALDEVICE, 0, m_device);
    // The name goes as raw bytes, so this call can't use Call, which sends words. "ToneHarbor
    // Vantor" takes 18 bytes with its zero.
    request.Raw(name, strlen(name) + 1).Word(0);
    tvpanel::Reply reply;
    *handle = 0;
    if (!m_channel.Call(request, 8, &reply)) return E_FAIL;
    *handle = reply.Word(4);
    return reply.Result();
}

HRESULT ALPeer::CloseDevice(ULONG handle) { return Call(IFACE_DRVALDEVICE, 1, m_device, {handle}, 0); }

HRESULT ALPeer::CreateContext(ULONG handle, ULONG* context)
{
    tvpanel::Reply reply;
    HRESULT hr = Call(IFACE_DRVALDEVICE, 2, m_device, {handle, 0, 0}, 4, &reply);
    *context = reply.Word(4);
    return hr;
}

HRESULT ALPeer::MakeContextCurrent(ULONG context)
{
    // A refused switch leaves m_context alone, so later calls still go to the context that was
    // current before.
    HRESULT hr = Call(IFACE_DRVALDEVICE, 3, m_device, {context}, 0);
    // The current context is the library's to hold.
    if (SUCCEEDED(hr)) m_context = context;
    return hr;
}

ULONG ALPeer::AlcGetError(ULONG handle)
{
    tvpanel::Reply reply;
    Call(IFACE_DRVALDEVICE, 10, m_device, {handle, 0}, 4, &reply);
    return reply.Word(4);
}

// The reverb calls' record: the set's GUID, id, source and size, then the
// value (a get's too, which the reply carries back).
HRESULT ALPeer::RVBSet(const GUID& set, ULONG id, ULONG source, const void* value, ULONG size)
{
    tvpanel::Request request(IFACE_DRVALCONTEXT, 50, m_context);
    request.Guid(set).Word(id).Word(source).Word(size).Raw(value, size);
    tvpanel::Reply reply;
    if (!m_channel.Call(request, PROXYREPLY_OUT, &reply)) return E_FAIL;
    return reply.Result();
}

HRESULT ALPeer::RVBGet(const GUID& set, ULONG id, ULONG source, void* value, ULONG size)
{
    tvpanel::Request request(IFACE_DRVALCONTEXT, 49, m_context);
    // The value's present bytes are sent as well, so the caller must pass size readable bytes even
    // for a get.
    request.Guid(set).Word(id).Word(source).Word(size).Raw(value, size);
    tvpanel::Reply reply;
    if (!m_channel.Call(request, PROXYREPLY_OUT + size, &reply)) return E_FAIL;
    // Checked before the copy, which would otherwise read past the end of a short reply. A full
    // reply is copied out even when its result is a failure.
    if (reply.Bytes_.size() < PROXYREPLY_OUT + size) return E_FAIL;
    memcpy(value, reply.Bytes_.data() + PROXYREPLY_OUT, size);
    return reply.Result();
}

HRESULT ALPeer::IsExtensionPresent(const char* name, BYTE* present)
{
    // The name in its fixed field, the out byte's word after it.
    char field[ALDRV_TEXT_BYTES] = {};
    // Copying one byte less than the field keeps its last zero, so a longer name is cut but still
    // ends.
    strncpy(field, name, sizeof(field) - 1);
    tvpanel::Request request(IFACE_DRVALCONTEXT, 48, m_context);
    request.Raw(field, sizeof(field)).Word(0);
    tvpanel::Reply reply;
    *present = 0;
    if (!m_channel.Call(request, PROXYREPLY_OUT + 1, &reply) || reply.Bytes_.size() < PROXYREPLY_OUT + 1) return E_FAIL;
    *present = reply.Bytes_[PROXYREPLY_OUT];
    return reply.Result();
}

// Sends n and then n zero words that hold the places of the names. For n = 2 the words are 2, 0, 0
// and the names come back at offsets 4 and 8. The list gets n entries whatever the result, so its
// size doesn't show success.
HRESULT ALPeer::Generate(ULONG method, ULONG n, std::vector<ULONG>* names)
{
    std::vector<ULONG> args(n + 1, 0);
    args[0] = n;
    tvpanel::Reply reply;
    HRESULT hr = Al(method, args, 4 * n, &reply);
    names->clear();
    for (ULONG i = 0; i < n; ++i) names->push_back(reply.Word(4 + 4 * i));
    return hr;
}

HRESULT ALPeer::Names(ULONG method, const std::vector<ULONG>& names)
{
    std::vector<ULONG> args = {ULONG(names.size())};
    args.insert(args.end(), names.begin(), names.end());
    return Al(method, args);
}

HRESULT ALPeer::GetWord(ULONG method, std::vector<ULONG> args, LONG* value)
{
    // The zero holds the out word's place. args is a copy, so the caller's list doesn't grow.
    args.push_back(0);
    tvpanel::Reply reply;
    HRESULT hr = Al(method, args, 4, &reply);
    *value = LONG(reply.Word(4));
    return hr;
}

// The address comes back as one 32-bit word and is widened without sign extension. The caller
// writes its samples straight to it.
HRESULT ALPeer::AllocBuffer(ULONG buffer, ULONG format, ULONG size, ULONG frequency, void** address)
{
    tvpanel::Reply reply;
    HRESULT hr = Al(30, {buffer, format, size, frequency, 0}, 4, &reply);
    *address = reinterpret_cast<void*>(ULONG_PTR(reply.Word(4)));
    return hr;
}

HRESULT ALPeer::QueueBuffers(ULONG source, const std::vector<ULONG>& names)
{
    std::vector<ULONG> args = {source, ULONG(names.size())};
    args.insert(args.end(), names.begin(), names.end());
    return Al(33, args);
}

// Unlike Generate, this fills the list on success alone; after a failure it is empty.
HRESULT ALPeer::UnqueueBuffers(ULONG source, ULONG n, std::vector<ULONG>* names)
{
    std::vector<ULONG> args(n + 2, 0);
    args[0] = source;
    args[1] = n;
    tvpanel::Reply reply;
    HRESULT hr = Al(34, args, 4 * n, &reply);
    names->clear();
    for (ULONG i = 0; SUCCEEDED(hr) && i < n; ++i) names->push_back(reply.Word(4 + 4 * i));
    return hr;
}

ULONG ALPeer::GetError()
{
    tvpanel::Reply reply;
    Al(38, {0}, 4, &reply);
    return reply.Word(4);
}

// ------------------------------------------------------------ the run

namespace {

const ULONG kRate = 22050;
// Two tones at this peak add up to 16000 at most, well inside a 16-bit sample.
const double kAmplitude = 8000.0;

// first is the tone's sample number at the start of the buffer, which lets consecutive buffers
// carry on one unbroken wave.
void WriteTone(void* at, ULONG frames, double frequency, ULONG first)
{
    auto* samples = static_cast<SHORT*>(at);
    const double kPi = 3.14159265358979323846;
    for (ULONG n = 0; n < frames; ++n)
        samples[n] = SHORT(std::lrint(kAmplitude * std::sin(2 * kPi * frequency * double(first + n) / kRate)));
}

}  // namespace

bool PlayBoth(ALPeer& al, ULONG frames, const std::function<void(ULONG poll)>& step, RunReport* report)
{
    RunReport& r = *report;
    // Returns true on failure, so calls chain with && and stop at the first that fails. Later
    // failures, those of the cleanup included, don't replace the recorded name.
    auto failed = [&](HRESULT hr, const char* call) {
        if (SUCCEEDED(hr)) return false;
        if (r.Failure.empty()) r.Failure = call;
        return true;
    };
    ULONG device = 0, handle = 0, context = 0;
    if (failed(al.FindDevice(&device), "QueryDeviceInterface(IDrvALDevice)")) return false;
    if (failed(al.OpenDevice("ToneHarbor Vantor", &handle), "alcOpenDevice")) return false;
    // From here on a failure clears ok instead of returning, so that the cleanup at the end is
    // still reached.
    bool ok = !failed(al.CreateContext(handle, &context), "alcCreateContext") &&
              !failed(al.MakeContextCurrent(context), "alcMakeContextCurrent");
    std::vector<ULONG> sources, buffers;
    // Buffers 0 to 11 take one format each, 12 the static tone and 13 to 15 the queued one.
    ok = ok && !failed(al.GenSources(2, &sources), "alGenSources") &&
         !failed(al.GenBuffers(12 + 4, &buffers), "alGenBuffers");
    // A buffer in every format, read back.
    for (ULONG i = 0; ok && i < 12; ++i) {
        void* at = nullptr;
        ok = !failed(al.AllocBuffer(buffers[i], kFormats[i], 4096, kRate, &at), "alAllocBuffer");
        RunReport::Format f = {kFormats[i], 0, 0, 0};
        ok = ok && !failed(al.GetBufferi(buffers[i], AL_BITS, &f.Bits), "alGetBufferi") &&
             !failed(al.GetBufferi(buffers[i], AL_CHANNELS, &f.Channels), "alGetBufferi") &&
             !failed(al.GetBufferi(buffers[i], AL_FREQUENCY, &f.Frequency), "alGetBufferi");
        r.Formats.push_back(f);
    }
    // Source 1: one static buffer of the 440 Hz tone; source 2: the 660 Hz
    // tone in three queued buffers.
    const ULONG statik = sources.size() == 2 ? sources[0] : 0, streamed = sources.size() == 2 ? sources[1] : 0;
    void* at = nullptr;
    // A mono 16-bit frame is two bytes.
    ok = ok && !failed(al.AllocBuffer(buffers[12], AL_FORMAT_MONO16, 2 * frames, kRate, &at), "alAllocBuffer");
    if (ok) WriteTone(at, frames, 440.0, 0);
    ok = ok && !failed(al.Sourcei(statik, AL_BUFFER, LONG(buffers[12])), "alSourcei(AL_BUFFER)");
    // Whole division drops the remainder: 1000 frames give three parts of 333, one frame less than
    // the static tone.
    const ULONG part = frames / 3;
    for (ULONG k = 0; ok && k < 3; ++k) {
        ok = !failed(al.AllocBuffer(buffers[13 + k], AL_FORMAT_MONO16, 2 * part, kRate, &at), "alAllocBuffer");
        // With parts of 333 the buffers start at samples 0, 333 and 666; restarting at 0 would
        // break the wave at each join.
        if (ok) WriteTone(at, part, 660.0, k * part);
    }
    ok = ok && !failed(al.QueueBuffers(streamed, {buffers[13], buffers[14], buffers[15]}), "alSourceQueueBuffers");
    ok = ok && !failed(al.Source3f(statik, AL_POSITION, 1.0f, 0.0f, -1.0f), "alSource3f") &&
         !failed(al.Source3f(streamed, AL_POSITION, -1.0f, 0.0f, -1.0f), "alSource3f") &&
         !failed(al.SourcePlay(statik), "alSourcePlay") && !failed(al.SourcePlay(streamed), "alSourcePlay");
    // Poll until both stopped, moving source 1 and the listener.
    for (ULONG poll = 0; ok; ++poll) {
        // Bounds the wait at 3000 polls. No call failed here, so the reason is written directly.
        if (poll == 3000) {
            r.Failure = "the sources never stopped";
            ok = false;
            break;
        }
        step(poll);
        // Sweeps x from -2.0 to 1.9 in steps of 0.1 and then jumps back; poll 25 gives 0.5, and
        // the listener moves a tenth of that.
        const float x = float(poll % 40) * 0.1f - 2.0f;
        ok = !failed(al.Source3f(statik, AL_POSITION, x, 0.0f, -1.0f), "alSource3f") &&
             !failed(al.Listener3f(AL_POSITION, 0.0f, 0.0f, x * 0.1f), "alListener3f");
        LONG s1 = 0, s2 = 0;
        ok = ok && !failed(al.GetSourcei(statik, AL_SOURCE_STATE, &s1), "alGetSourcei(AL_SOURCE_STATE)") &&
             !failed(al.GetSourcei(streamed, AL_SOURCE_STATE, &s2), "alGetSourcei(AL_SOURCE_STATE)");
        r.Polls = poll + 1;
        if (s1 == LONG(AL_STOPPED) && s2 == LONG(AL_STOPPED)) break;
    }
    LONG processed = 0;
    // OpenAL counts all buffers of a stopped source as processed, so a normal run finds three to
    // unqueue.
    ok = ok && !failed(al.GetSourcei(streamed, AL_BUFFERS_PROCESSED, &processed), "alGetSourcei");
    r.Processed = ULONG(processed);
    ok = ok && !failed(al.UnqueueBuffers(streamed, ULONG(processed), &r.Unqueued), "alSourceUnqueueBuffers");
    // The call stands left of ok so that it runs after an earlier failure too. Sources go first
    // because OpenAL refuses to delete a buffer still attached to one.
    if (!sources.empty()) ok = !failed(al.DeleteSources(sources), "alDeleteSources") && ok;
    if (!buffers.empty()) ok = !failed(al.DeleteBuffers(buffers), "alDeleteBuffers") && ok;
    // OpenAL holds an error until it is read, so one check here covers the calls before it. The
    // E_FAIL serves to record the step's name.
    if (ok && al.GetError() != AL_NO_ERROR) ok = !failed(E_FAIL, "alGetError");
    // The context goes before the device it was made on is closed.
    if (context != 0) al.Release(context);
    ok = !failed(al.CloseDevice(handle), "alcCloseDevice") && ok;
    al.Release(handle);
    return ok;
}

}  // namespace tvopenal
