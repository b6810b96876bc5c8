// The server stubs of the OpenAL kinds: kind 15 calls IDrvALDevice, kind 14
// IDrvALContext. Each method's record is read by a layout row: the words it
// takes, where its inline data lies and how long the output area is. Every
// count, name length and size is checked against both records before a
// byte is read or written; device handles and contexts travel as ids of the
// hand-out table, looked up for the requesting process.
#include <string.h>

#include "openal.h"

namespace {

const ULONG kArgs = PROXYREQ_ARGS;

// One request on its way through a stub. The arguments are copied into an
// aligned work area whose tail is the output area the call writes.
struct ALCall {
    HandOutTable* Table;
    ULONG Owner;
    const BYTE* In;
    ULONG InLength;
    BYTE* Out;
    ULONG OutLength;

    ULONG Method() const { return ALGetWord(In + PROXYREQ_METHOD); }
    ULONG Object() const { return ALGetWord(In + PROXYREQ_OBJECT); }
    // Word k of the arguments (the caller checked it is there).
    ULONG Arg(ULONG k) const { return ALGetWord(In + kArgs + 4 * k); }
    float ArgF(ULONG k) const { return ALGetFloat(In + kArgs + 4 * k); }
    // Whether `words` argument words and `inline` more bytes are in the
    // request, and `reply` bytes after the result in the reply.
    bool Fits(ULONG words, ULONGLONG extra, ULONGLONG reply) const
    {
        return ULONGLONG(kArgs) + 4ULL * words + extra <= InLength && 4ULL + reply <= OutLength;
    }
    void Result(HRESULT hr) { ALPutWord(Out + PROXYREPLY_RESULT, ULONG(hr)); }
    void Reply(ULONG offset, const void* data, ULONG bytes) { memcpy(Out + PROXYREPLY_OUT + offset, data, bytes); }
    void ReplyWord(ULONG offset, ULONG v) { ALPutWord(Out + PROXYREPLY_OUT + offset, v); }
};

// ---------------------------------------------------------- kind 15

// A device-handle word: 0 stays null; an id the caller was not handed
// becomes null too, which the device answers with ALC_INVALID_DEVICE.
void* DeviceWord(ALCall& c, ULONG id)
{
    if (id == 0) return nullptr;
    HandOutEntry entry;
    if (FAILED(c.Table->Lookup(id, HANDOUT_KIND_ALDEVICE, c.Owner, &entry))) return nullptr;
    return reinterpret_cast<void*>(ULONG_PTR(entry.Word));
}

// A context word: the context referenced, or null (ALC_INVALID_CONTEXT).
IDrvALContext* ContextWord(ALCall& c, ULONG id)
{
    if (id == 0) return nullptr;
    HandOutEntry entry;
    if (FAILED(c.Table->Lookup(id, IFACE_DRVALCONTEXT, c.Owner, &entry)) || entry.Object == nullptr) return nullptr;
    return reinterpret_cast<IDrvALContext*>(entry.Object);
}

// The id of a device handle for the caller (0 for none).
ULONG DeviceId(ALCall& c, void* handle, HRESULT* hr)
{
    if (handle == nullptr) return 0;
    ULONG id = 0;
    HRESULT given = c.Table->HandOutWord(ULONG(reinterpret_cast<ULONG_PTR>(handle)), HANDOUT_KIND_ALDEVICE, c.Owner,
                                         c.Object(), 0, &id);
    if (FAILED(given)) *hr = given;
    return id;
}

void ServeDevice(ALCall& c, IDrvALDevice* device)
{
    const ULONG method = c.Method();
    HRESULT hr = E_INVALIDARG;
    switch (method) {
    case 0: {
        // The name ends inside the request; the out word follows its zero.
        const BYTE* name = c.In + kArgs;
        const ULONG room = c.InLength > kArgs ? c.InLength - kArgs : 0;
        const void* end = memchr(name, 0, room);
        if (end == nullptr || !c.Fits(0, ULONG(static_cast<const BYTE*>(end) - name) + 1, 4)) break;
        void* handle = nullptr;
        hr = device->alcOpenDevice(reinterpret_cast<const char*>(name), &handle);
        c.ReplyWord(0, SUCCEEDED(hr) ? DeviceId(c, handle, &hr) : 0);
        break;
    }
    case 1:
    case 10: {
        if (!c.Fits(method == 1 ? 1 : 2, 0, method == 1 ? 0 : 4)) break;
        // These two receive the address of their device word, not a handle:
        // they use the device only to tell it from none, so no word names
        // an object here and none, 0 included, reaches them as no device.
        ULONG word = c.Arg(0);
        if (method == 1) {
            hr = device->alcCloseDevice(&word);
        } else {
            ULONG code = c.Arg(1);
            hr = device->alcGetError(&word, &code);
            c.ReplyWord(0, code);
        }
        break;
    }
    case 2: {
        if (!c.Fits(3, 0, 4)) break;
        const LONG attribute = LONG(c.Arg(1));
        IDrvALContext* context = nullptr;
        hr = device->alcCreateContext(DeviceWord(c, c.Arg(0)), &attribute, &context);
        ULONG id = 0;
        if (SUCCEEDED(hr) && context != nullptr) {
            HRESULT given = c.Table->HandOut(context, IFACE_DRVALCONTEXT, c.Owner, &id);
            if (FAILED(given)) hr = given;
        }
        c.ReplyWord(0, id);
        break;
    }
    case 4: {
        if (!c.Fits(1, 0, 4)) break;
        IDrvALContext* carried = reinterpret_cast<IDrvALContext*>(ULONG_PTR(c.Arg(0)));
        IDrvALContext* current = carried;
        hr = device->alcGetCurrentContext(&current);
        c.ReplyWord(0, c.Arg(0));  // the call writes nothing
        break;
    }
    case 3:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9: {
        if (!c.Fits(method == 5 ? 2 : 1, 0, method == 5 ? 4 : 0)) break;
        IDrvALContext* context = ContextWord(c, c.Arg(0));
        switch (method) {
        case 3:
            hr = device->alcMakeContextCurrent(context);
            break;
        case 5: {
            void* handle = nullptr;
            hr = device->alcGetContextsDevice(context, &handle);
            c.ReplyWord(0, SUCCEEDED(hr) ? DeviceId(c, handle, &hr) : c.Arg(1));
            break;
        }
        case 6:
            hr = device->alcDestroyContext(context);
            break;
        case 7:
            hr = device->alcProcessContext(context);
            break;
        case 8:
            hr = device->alcSuspendContext(context);
            break;
        default:
            hr = device->alcUpdateContext(context);
            break;
        }
        if (context != nullptr) context->Release();
        break;
    }
    case 11: {
        if (!c.Fits(2, ALDRV_TEXT_BYTES, ALDRV_TEXT_BYTES)) break;
        char text[ALDRV_TEXT_BYTES];
        memcpy(text, c.In + kArgs + 8, sizeof(text));
        hr = device->alcGetString(DeviceWord(c, c.Arg(0)), c.Arg(1), text);
        c.Reply(0, text, sizeof(text));
        break;
    }
    case 12: {
        if (!c.Fits(3, 0, 0)) break;
        const ULONG size = c.Arg(2);
        // The values area, in the request and in the reply.
        if (size > (c.InLength - kArgs - 12) / 4 || size > (c.OutLength - 4) / 4) break;
        LONG values[7];
        const ULONG kept = size < 7 ? size : 7;
        memcpy(values, c.In + kArgs + 12, kept * 4);
        hr = device->alcGetIntegerv(DeviceWord(c, c.Arg(0)), c.Arg(1), size, values);
        c.Reply(0, c.In + kArgs + 12, size * 4);
        c.Reply(0, values, kept * 4);
        break;
    }
    default:
        hr = E_NOTIMPL;
        break;
    }
    c.Result(hr);
}

// ---------------------------------------------------------- kind 14

// The out area of a call: at most the largest fixed one (text, GUID-sized
// values) or the counted ones below.
struct Work {
    alignas(8) BYTE Bytes[ALDRV_TEXT_BYTES];
};

// Counts of the generate, delete, play, queue and unqueue calls: the names
// lie at argument word `at`, and `out` tells whether they are written back.
bool CountedFits(ALCall& c, ULONG at, ULONG n, bool out)
{
    if (n > ALDRV_BUFFERS) return false;
    return c.Fits(at, 4ULL * n, out ? 4ULL * n : 0);
}

HRESULT ServeNames(ALCall& c, IDrvALContext* al, ULONG method)
{
    // Methods with a count and a names array (in or out).
    ULONG at = 1, n = 0;
    bool out = false;
    switch (method) {
    case 8:
    case 27:
        out = true;
        break;
    case 34:
        at = 2;
        out = true;
        break;
    case 33:
        at = 2;
        break;
    default:
        break;
    }
    if (!c.Fits(at, 0, 0)) return E_INVALIDARG;
    n = c.Arg(at - 1);
    if (!CountedFits(c, at, n, out)) {
        al->alSetError(AL_INVALID_VALUE);
        return E_INVALIDARG;
    }
    ULONG* names = static_cast<ULONG*>(TvDriverNew(n != 0 ? 4 * n : 4));
    if (names == nullptr) return E_OUTOFMEMORY;
    memcpy(names, c.In + kArgs + 4 * at, 4 * n);
    HRESULT hr;
    switch (method) {
    case 8:
        hr = al->alGenSources(n, names);
        break;
    case 9:
        hr = al->alDeleteSources(n, names);
        break;
    case 19:
        hr = al->alSourcePlayv(n, names);
        break;
    case 20:
        hr = al->alSourcePausev(n, names);
        break;
    case 21:
        hr = al->alSourceStopv(n, names);
        break;
    case 22:
        hr = al->alSourceRewindv(n, names);
        break;
    case 27:
        hr = al->alGenBuffers(n, names);
        break;
    case 28:
        hr = al->alDeleteBuffers(n, names);
        break;
    case 33:
        hr = al->alSourceQueueBuffers(c.Arg(0), n, names);
        break;
    default:
        hr = al->alSourceUnqueueBuffers(c.Arg(0), n, names);
        break;
    }
    if (out) c.Reply(0, names, 4 * n);
    TvDriverDelete(names);
    return hr;
}

// Words of each method's fixed arguments (inputs and output areas), and the
// bytes the reply carries after the result; 0xFF marks the counted and
// variable methods served apart.
struct Shape {
    BYTE inWords, outBytes;
};
// clang-format off
const Shape kShapes[51] = {
    {2, 0}, {2, 0}, {4, 0}, {1, 0}, {2, 4}, {2, 4}, {4, 12}, {7, 24},   // 0-7
    {0xFF, 0}, {0xFF, 0}, {2, 1}, {3, 0}, {3, 0}, {5, 0}, {5, 0},       // 8-14
    {3, 4}, {3, 4}, {5, 12}, {8, 24},                                   // 15-18
    {0xFF, 0}, {0xFF, 0}, {0xFF, 0}, {0xFF, 0},                         // 19-22
    {1, 0}, {1, 0}, {1, 0}, {1, 0}, {0xFF, 0}, {0xFF, 0}, {2, 1},       // 23-29
    {5, 4}, {3, 4}, {3, 4}, {0xFF, 0}, {0xFF, 0},                       // 30-34
    {1, 0}, {1, 0}, {1, 0}, {1, 4}, {1, 0}, {2, 1}, {2, 4}, {2, 4},     // 35-42
    {3, 8}, {33, 128}, {1, 0}, {1, 0}, {2, 1}, {33, 1},                 // 43-48
    {0xFF, 0}, {0xFF, 0},                                               // 49-50
};
// clang-format on

HRESULT ServeReverb(ALCall& c, IDrvALContext* al, bool set)
{
    // GUID (4 words), id, source, size, then the data.
    if (!c.Fits(7, 0, 0)) return E_INVALIDARG;
    const ULONG size = c.Arg(6);
    if (!c.Fits(7, size, set ? 0 : size)) {
        al->alSetError(AL_INVALID_VALUE);
        return E_INVALIDARG;
    }
    GUID set_id;
    memcpy(&set_id, c.In + kArgs, sizeof(set_id));
    void* data = TvDriverNew(size != 0 ? size : 4);
    if (data == nullptr) return E_OUTOFMEMORY;
    memcpy(data, c.In + kArgs + 28, size);
    HRESULT hr = set ? al->alRVBSet(&set_id, c.Arg(4), c.Arg(5), data, size)
                     : al->alRVBGet(&set_id, c.Arg(4), c.Arg(5), data, size);
    if (!set) c.Reply(0, data, size);
    TvDriverDelete(data);
    return hr;
}

HRESULT ServeContext(ALCall& c, IDrvALContext* al)
{
    const ULONG method = c.Method();
    const Shape shape = kShapes[method];
    if (method == 49 || method == 50) return ServeReverb(c, al, method == 50);
    if (shape.inWords == 0xFF) return ServeNames(c, al, method);
    if (!c.Fits(shape.inWords, 0, shape.outBytes)) return E_INVALIDARG;
    // The output area as the request carried it, aligned.
    Work w;
    memset(&w, 0, sizeof(w));
    const ULONG outWords = (shape.outBytes + 3) / 4;
    memcpy(w.Bytes, c.In + kArgs + 4 * (shape.inWords - outWords), shape.outBytes);
    auto* f = reinterpret_cast<float*>(w.Bytes);
    auto* l = reinterpret_cast<LONG*>(w.Bytes);
    HRESULT hr;
    switch (method) {
    case 0:
        hr = al->alListeneri(c.Arg(0), LONG(c.Arg(1)));
        break;
    case 1:
        hr = al->alListenerf(c.Arg(0), c.ArgF(1));
        break;
    case 2:
        hr = al->alListener3f(c.Arg(0), c.ArgF(1), c.ArgF(2), c.ArgF(3));
        break;
    case 3: {
        // Six values for the orientation, three for the vectors.
        const ULONG count = c.Arg(0) == AL_ORIENTATION ? 6 : 3;
        if (!c.Fits(1 + count, 0, 0)) return E_INVALIDARG;
        float v[6];
        for (ULONG k = 0; k < count; ++k) v[k] = c.ArgF(1 + k);
        hr = al->alListenerfv(c.Arg(0), v);
        break;
    }
    case 4:
        hr = al->alGetListeneri(c.Arg(0), l);
        break;
    case 5:
        hr = al->alGetListenerf(c.Arg(0), f);
        break;
    case 6:
        hr = al->alGetListener3f(c.Arg(0), &f[0], &f[1], &f[2]);
        break;
    case 7:
        hr = al->alGetListenerfv(c.Arg(0), f);
        break;
    case 10:
        hr = al->alIsSource(c.Arg(0), w.Bytes);
        break;
    case 11:
        hr = al->alSourcei(c.Arg(0), c.Arg(1), LONG(c.Arg(2)));
        break;
    case 12:
        hr = al->alSourcef(c.Arg(0), c.Arg(1), c.ArgF(2));
        break;
    case 13:
        hr = al->alSource3f(c.Arg(0), c.Arg(1), c.ArgF(2), c.ArgF(3), c.ArgF(4));
        break;
    case 14: {
        float v[3] = {c.ArgF(2), c.ArgF(3), c.ArgF(4)};
        hr = al->alSourcefv(c.Arg(0), c.Arg(1), v);
        break;
    }
    case 15:
        hr = al->alGetSourcei(c.Arg(0), c.Arg(1), l);
        break;
    case 16:
        hr = al->alGetSourcef(c.Arg(0), c.Arg(1), f);
        break;
    case 17:
        hr = al->alGetSource3f(c.Arg(0), c.Arg(1), &f[0], &f[1], &f[2]);
        break;
    case 18:
        hr = al->alGetSourcefv(c.Arg(0), c.Arg(1), f);
        break;
    case 23:
        hr = al->alSourcePlay(c.Arg(0));
        break;
    case 24:
        hr = al->alSourcePause(c.Arg(0));
        break;
    case 25:
        hr = al->alSourceStop(c.Arg(0));
        break;
    case 26:
        hr = al->alSourceRewind(c.Arg(0));
        break;
    case 29:
        hr = al->alIsBuffer(c.Arg(0), w.Bytes);
        break;
    case 30: {
        void* address = nullptr;
        hr = al->alAllocBuffer(c.Arg(0), c.Arg(1), c.Arg(2), c.Arg(3), &address);
        ALPutWord(w.Bytes, ULONG(reinterpret_cast<ULONG_PTR>(address)));
        break;
    }
    case 31:
        hr = al->alGetBufferi(c.Arg(0), c.Arg(1), l);
        break;
    case 32:
        hr = al->alGetBufferf(c.Arg(0), c.Arg(1), f);
        break;
    case 35:
        hr = al->alDistanceModel(c.Arg(0));
        break;
    case 36:
        hr = al->alDopplerFactor(c.ArgF(0));
        break;
    case 37:
        hr = al->alDopplerVelocity(c.ArgF(0));
        break;
    case 38:
        hr = al->alGetError(reinterpret_cast<ULONG*>(l));
        break;
    case 39:
        hr = al->alSetError(c.Arg(0));
        break;
    case 40:
        hr = al->alGetBooleanv(c.Arg(0), w.Bytes);
        break;
    case 41:
        hr = al->alGetIntegerv(c.Arg(0), l);
        break;
    case 42:
        hr = al->alGetFloatv(c.Arg(0), f);
        break;
    case 43:
        hr = al->alGetDoublev(c.Arg(0), reinterpret_cast<double*>(w.Bytes));
        break;
    case 44:
        hr = al->alGetString(c.Arg(0), reinterpret_cast<char*>(w.Bytes));
        break;
    case 45:
        hr = al->alEnable(c.Arg(0));
        break;
    case 46:
        hr = al->alDisable(c.Arg(0));
        break;
    case 47:
        hr = al->alIsEnabled(c.Arg(0), w.Bytes);
        break;
    default: {
        // The name's fixed field, terminated within it.
        char name[ALDRV_TEXT_BYTES + 1];
        memcpy(name, c.In + kArgs, ALDRV_TEXT_BYTES);
        name[ALDRV_TEXT_BYTES] = 0;
        hr = al->alIsExtensionPresent(name, w.Bytes);
        break;
    }
    }
    c.Reply(0, w.Bytes, shape.outBytes);
    return hr;
}

}  // namespace

void CIDrvALDeviceProxy_Dispatch(HandOutTable* table, ULONG owner, const BYTE* in, ULONG inLength, BYTE* out,
                                 ULONG outLength)
{
    ALCall c{table, owner, in, inLength, out, outLength};
    if (inLength < kArgs || outLength < 4) return;
    if (c.Method() > 12) return c.Result(E_NOTIMPL);
    HandOutEntry entry;
    if (FAILED(table->Lookup(c.Object(), IFACE_DRVALDEVICE, owner, &entry)) || entry.Object == nullptr)
        return c.Result(E_HANDLE);
    auto* device = reinterpret_cast<IDrvALDevice*>(entry.Object);
    ServeDevice(c, device);
    device->Release();
}

void CIDrvALContextProxy_Dispatch(HandOutTable* table, ULONG owner, const BYTE* in, ULONG inLength, BYTE* out,
                                  ULONG outLength)
{
    ALCall c{table, owner, in, inLength, out, outLength};
    if (inLength < kArgs || outLength < 4) return;
    if (c.Method() > 50) return c.Result(E_NOTIMPL);
    HandOutEntry entry;
    if (FAILED(table->Lookup(c.Object(), IFACE_DRVALCONTEXT, owner, &entry)) || entry.Object == nullptr)
        return c.Result(E_HANDLE);
    auto* context = reinterpret_cast<IDrvALContext*>(entry.Object);
    c.Result(ServeContext(c, context));
    context->Release();
}
