// The in-kernel OpenAL: the ALC device component, the context on an engine
// over the wave-out doubles, and the request stubs over a hand-out table.
// Expected values are the published OpenAL ones (typed in) and Python's
// (20*log10, struct) where a number is computed.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "alcontext.h"
#include "drivercore.h"
#include "kecpu.h"
#include "ketimer.h"
#include "roomfx/engine_fixture.h"
#include "rvbpresets.h"
#include "tvfeatures.h"

// The next plain new of this size (0: none) is refused, as the drivers'
// operator new refuses when the pool does (the driver core checks new's
// result).
std::atomic<std::size_t> g_refuseNewOfSize{0};

void* operator new(std::size_t size)
{
    std::size_t armed = size;
    if (size != 0 && g_refuseNewOfSize.compare_exchange_strong(armed, 0)) return nullptr;
    if (void* block = std::malloc(size != 0 ? size : 1)) return block;
    throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace {

// The device view a context keeps a reference on.
class DeviceView final : public IDrvALDevice {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE alcOpenDevice(const char*, void**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE alcCloseDevice(void*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE alcCreateContext(void*, const LONG*, IDrvALContext**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE alcMakeContextCurrent(IDrvALContext*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE alcGetCurrentContext(IDrvALContext**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE alcGetContextsDevice(IDrvALContext*, void**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE alcDestroyContext(IDrvALContext*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE alcProcessContext(IDrvALContext*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE alcSuspendContext(IDrvALContext*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE alcUpdateContext(IDrvALContext*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE alcGetError(void*, ULONG*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE alcGetString(void*, ULONG, char*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE alcGetIntegerv(void*, ULONG, ULONG, LONG*) override { return E_FAIL; }
    ULONG refs = 1;
};

// An audio device double that owns components: it answers ITvDevice.
class OwnerDouble : public AudioDeviceDouble {
public:
    using AudioDeviceDouble::AudioDeviceDouble;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_ITvDevice) {
            AddRef();
            *out = static_cast<ITvDevice*>(this);
            return S_OK;
        }
        return AudioDeviceDouble::QueryInterface(iid, out);
    }
};

class OpenAL : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        Start();
        al = NewALContext(engine.get(), &view);
        ASSERT_NE(al, nullptr);
    }
    void TearDown() override
    {
        if (al != nullptr) {
            EXPECT_EQ(al->Release(), 0u);
        }
        EXPECT_EQ(view.refs, 1u);
        EngineFixture::TearDown();
    }
    CALContext* Ctx() { return static_cast<CALContext*>(al); }
    ULONG Error()
    {
        ULONG code = 0xDEAD;
        EXPECT_EQ(al->alGetError(&code), S_OK);
        return code;
    }
    // A source bound to a mono 16-bit buffer of `bytes`.
    ULONG StaticSource(ULONG bytes = 4096)
    {
        ULONG s = 99, b = 99;
        void* at = nullptr;
        EXPECT_EQ(al->alGenSources(1, &s), S_OK);
        EXPECT_EQ(al->alGenBuffers(1, &b), S_OK);
        EXPECT_EQ(al->alAllocBuffer(b, AL_FORMAT_MONO16, bytes, 22050, &at), S_OK);
        EXPECT_EQ(al->alSourcei(s, AL_BUFFER, LONG(b)), S_OK);
        return s;
    }

    DeviceView view;
    IDrvALContext* al = nullptr;
};

TEST_F(OpenAL, ErrorWordIsReadOnceAndKeepsTheLastError)
{
    EXPECT_EQ(al->alEnable(1), S_OK);
    EXPECT_EQ(al->alSourcef(32, AL_GAIN, 1.0f), E_FAIL);
    EXPECT_EQ(Error(), AL_INVALID_NAME);
    EXPECT_EQ(Error(), AL_NO_ERROR);
    // Getters of a bad source name answer AL_INVALID_VALUE.
    float v = 0;
    EXPECT_EQ(al->alGetSourcef(32, AL_GAIN, &v), E_FAIL);
    EXPECT_EQ(Error(), AL_INVALID_VALUE);
}

TEST_F(OpenAL, StringsAndExtensions)
{
    struct Row {
        ULONG param;
        const char* text;
    };
    const Row rows[] = {
        {AL_NO_ERROR, "No error."},
        {AL_INVALID_NAME, "Invalid name passed as an argument to an AL call."},
        {AL_INVALID_ENUM, "Invalid enum parameter passed as an argument to an AL call."},
        {AL_INVALID_VALUE, "Invalid parameter value passed as an argument to an AL call."},
        {AL_INVALID_OPERATION, "Invalid operation attempted."},
        {AL_OUT_OF_MEMORY, "Out of memory."},
        {AL_VENDOR, "Tavrel Labs Inc."},
        {AL_VERSION, "OpenAL version 1.0"},
        {AL_RENDERER, "Tone Harbor Vantor"},
        {AL_EXTENSIONS, "RVB\nRVB1.0\nRVB2.0\nRVB3.0\nRVB-AC3\n"},
    };
    for (const Row& r : rows) {
        char text[128];
        std::memset(text, 'x', sizeof(text));
        EXPECT_EQ(al->alGetString(r.param, text), S_OK);
        EXPECT_STREQ(text, r.text) << std::hex << r.param;
    }
    char text[128] = "kept";
    EXPECT_EQ(al->alGetString(0x1234, text), S_OK);
    EXPECT_STREQ(text, "kept");
    EXPECT_EQ(Error(), AL_INVALID_ENUM);
    EXPECT_EQ(std::strlen(rows[9].text), 33u);
    // No reverb plug-in on this engine: no level is supported; the AC-3 name
    // never is.
    for (const char* name : {"RVB", "RVB1.0", "RVB2.0", "RVB3.0", "RVB-AC3", "rvb"}) {
        BYTE present = 7;
        EXPECT_EQ(al->alIsExtensionPresent(name, &present), S_OK);
        EXPECT_EQ(present, 0) << name;
    }
    EXPECT_EQ(al->alIsExtensionPresent(nullptr, nullptr), E_FAIL);
    EXPECT_EQ(Error(), AL_INVALID_OPERATION);
}

TEST_F(OpenAL, DistanceModelsAndState)
{
    struct Row {
        ULONG model;
        HRESULT hr;
        ULONG stored;
        float rolloff;
        ULONG error;
    };
    const Row rows[] = {
        {AL_NONE, S_OK, AL_NONE, 0.0f, AL_NO_ERROR},
        {AL_INVERSE_DISTANCE, S_OK, AL_INVERSE_DISTANCE, 1.0f, AL_NO_ERROR},
        {AL_INVERSE_DISTANCE_CLAMPED, S_OK, AL_INVERSE_DISTANCE_CLAMPED, 1.0f, AL_NO_ERROR},
        {0xD003, S_OK, AL_INVERSE_DISTANCE_CLAMPED, 1.0f, AL_INVALID_ENUM},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(al->alDistanceModel(r.model), r.hr);
        LONG model = 0;
        EXPECT_EQ(al->alGetIntegerv(AL_DISTANCE_MODEL, &model), S_OK);
        EXPECT_EQ(ULONG(model), r.stored);
        EXPECT_EQ(Ctx()->Listener()->m_rolloffFactor, r.rolloff);
        EXPECT_EQ(Error(), r.error);
    }
    EXPECT_EQ(al->alDopplerFactor(2.5f), S_OK);
    BYTE b = 0;
    LONG i = 0;
    float f = 0;
    double d = 0;
    EXPECT_EQ(al->alGetBooleanv(AL_DOPPLER_FACTOR, &b), S_OK);
    EXPECT_EQ(al->alGetIntegerv(AL_DOPPLER_FACTOR, &i), S_OK);
    EXPECT_EQ(al->alGetFloatv(AL_DOPPLER_FACTOR, &f), S_OK);
    EXPECT_EQ(al->alGetDoublev(AL_DOPPLER_FACTOR, &d), S_OK);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(i, 2);
    EXPECT_EQ(f, 2.5f);
    EXPECT_EQ(d, 2.5);
}

TEST_F(OpenAL, GenerationIsAllOrNothing)
{
    std::vector<ULONG> names(33, 77);
    EXPECT_EQ(al->alGenSources(33, names.data()), E_FAIL);
    EXPECT_EQ(Error(), AL_OUT_OF_MEMORY);
    EXPECT_EQ(names[0], 77u);
    for (ULONG n = 0; n < 32; ++n) EXPECT_EQ(Ctx()->Source(n), nullptr);
    EXPECT_EQ(al->alGenSources(32, names.data()), S_OK);
    for (ULONG n = 0; n < 32; ++n) EXPECT_EQ(names[n], n);
    EXPECT_EQ(al->alGenSources(0, nullptr), S_OK);
    EXPECT_EQ(al->alGenSources(1, nullptr), E_FAIL);
    EXPECT_EQ(Error(), AL_INVALID_OPERATION);
    EXPECT_EQ(al->alDeleteSources(1, nullptr), E_FAIL);
    EXPECT_EQ(Error(), AL_INVALID_VALUE);
    // Names that are not sources are skipped without an error.
    const ULONG gone[] = {3, 40, 3};
    EXPECT_EQ(al->alDeleteSources(3, gone), S_OK);
    EXPECT_EQ(Error(), AL_NO_ERROR);
    BYTE is = 9;
    EXPECT_EQ(al->alIsSource(3, &is), S_OK);
    EXPECT_EQ(is, 0);

    std::vector<ULONG> buffers(4096, 0);
    EXPECT_EQ(al->alGenBuffers(4096, buffers.data()), E_FAIL);
    EXPECT_EQ(Error(), AL_OUT_OF_MEMORY);
    EXPECT_EQ(al->alGenBuffers(4095, buffers.data()), S_OK);
    EXPECT_EQ(buffers[0], 1u);
    EXPECT_EQ(buffers[4094], 4095u);
    EXPECT_EQ(al->alIsBuffer(0, &is), S_OK);
    EXPECT_EQ(is, 0);
}

TEST_F(OpenAL, VectorsReadBackAsStoredAndEnterTheEngineLeftHanded)
{
    ULONG s = 0;
    ASSERT_EQ(al->alGenSources(1, &s), S_OK);
    EXPECT_EQ(al->alSource3f(s, AL_POSITION, 1, 2, 3), S_OK);
    float x = 0, y = 0, z = 0;
    EXPECT_EQ(al->alGetSource3f(s, AL_POSITION, &x, &y, &z), S_OK);
    EXPECT_EQ(x, 1.0f);
    EXPECT_EQ(y, 2.0f);
    EXPECT_EQ(z, 3.0f);
    EXPECT_EQ(Ctx()->Source(s)->Emitter->m_position.z, -3.0f);
    // A zero direction: omnidirectional, the earlier direction kept.
    EXPECT_EQ(al->alSource3f(s, AL_DIRECTION, 0, 0, 2), S_OK);
    const float zero[3] = {0, 0, 0};
    EXPECT_EQ(al->alSourcefv(s, AL_DIRECTION, zero), S_OK);
    float v[6] = {};
    EXPECT_EQ(al->alGetSourcefv(s, AL_DIRECTION, v), S_OK);
    EXPECT_EQ(v[2], 1.0f);
    float angle = 0;
    EXPECT_EQ(al->alGetSourcef(s, AL_CONE_INNER_ANGLE, &angle), S_OK);
    EXPECT_EQ(angle, 360.0f);
    EXPECT_EQ(al->alSourcef(s, AL_CONE_INNER_ANGLE, 90.7f), S_OK);
    EXPECT_EQ(al->alGetSourcef(s, AL_CONE_INNER_ANGLE, &angle), S_OK);
    EXPECT_EQ(angle, 90.0f);
    EXPECT_EQ(al->alSourcef(s, AL_CONE_INNER_ANGLE, NAN), E_FAIL);
    EXPECT_EQ(Error(), AL_INVALID_VALUE);
    // The listener: position and an orientation whose zero "at" keeps the front.
    EXPECT_EQ(al->alListener3f(AL_POSITION, 4, 5, 6), S_OK);
    const float orientation[6] = {0, 0, 0, 0, 2, 0};
    EXPECT_EQ(al->alListenerfv(AL_ORIENTATION, orientation), S_OK);
    EXPECT_EQ(al->alGetListenerfv(AL_ORIENTATION, v), S_OK);
    const float expected[6] = {0, 0, -1, 0, 1, 0};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(v[k], expected[k]) << k;
    EXPECT_EQ(al->alGetListener3f(AL_POSITION, &x, &y, &z), S_OK);
    EXPECT_EQ(z, 6.0f);
    EXPECT_EQ(Ctx()->Listener()->m_position.z, -6.0f);
    EXPECT_EQ(al->alListeneri(AL_GAIN, 1), S_OK);
    EXPECT_EQ(Error(), AL_INVALID_ENUM);
}

TEST_F(OpenAL, GainAndPitchReachTheEngineAsComputed)
{
    const ULONG s = StaticSource();
    EXPECT_EQ(al->alSourcef(s, AL_GAIN, 0.5f), S_OK);
    const CasRFEmitter* e = Ctx()->Source(s)->Emitter;
    // 20*log10(0.5) = -6.0206 (Python's math).
    EXPECT_NEAR(e->m_direct, -6.0206, 1e-4);
    EXPECT_NEAR(e->m_room, -6.0206, 1e-4);
    EXPECT_EQ(al->alSourcef(s, AL_GAIN, 0.0f), S_OK);
    EXPECT_NEAR(e->m_direct, -100.0, 1e-3);
    float g = 1;
    EXPECT_EQ(al->alGetSourcef(s, AL_GAIN, &g), S_OK);
    EXPECT_EQ(g, 0.0f);
    EXPECT_EQ(al->alSourcef(s, AL_PITCH, 1.5f), S_OK);
    EXPECT_EQ(Ctx()->Source(s)->Static->m_requestedRate, 33075u);
    EXPECT_EQ(al->alSourcei(s, AL_SOURCE_RELATIVE, 0x100), S_OK);
    LONG rel = 9;
    EXPECT_EQ(al->alGetSourcei(s, AL_SOURCE_RELATIVE, &rel), S_OK);
    EXPECT_EQ(rel, 0);
}

// A context whose listener or environment is refused memory is not made:
// one without it would play every source unplaced.
TEST_F(OpenAL, AContextShortOfMemoryIsNotMade)
{
    for (std::size_t size : {sizeof(CasRFListener), sizeof(CasRFEnvironment)}) {
        g_refuseNewOfSize = size;
        IDrvALContext* context = NewALContext(engine.get(), &view);
        const bool refused = g_refuseNewOfSize == 0;
        g_refuseNewOfSize = 0;
        EXPECT_TRUE(refused) << size;
        EXPECT_EQ(context, nullptr) << size;
        if (context != nullptr) context->Release();
    }
}

// A voice the engine could not have for want of memory (its sound source
// says so) fails the call that committed it with AL_OUT_OF_MEMORY, the play
// too, rather than leave the source playing without it.
TEST_F(OpenAL, AVoiceShortOfMemoryFailsTheCallThatCommitsIt)
{
    const ULONG s = StaticSource();
    Error();
    CasRFSoundSource* sound = Ctx()->Source(s)->Static;
    ASSERT_NE(sound, nullptr);
    sound->NoteNoMemory();
    EXPECT_EQ(al->alSourcef(s, AL_GAIN, 0.5f), E_FAIL);
    EXPECT_EQ(Error(), AL_OUT_OF_MEMORY);
    EXPECT_EQ(al->alSourcef(s, AL_GAIN, 0.5f), S_OK) << "told once";
    sound->NoteNoMemory();
    EXPECT_EQ(al->alSourcePlay(s), E_FAIL);
    EXPECT_EQ(Error(), AL_OUT_OF_MEMORY);
    LONG state = 0;
    EXPECT_EQ(al->alGetSourcei(s, AL_SOURCE_STATE, &state), S_OK);
    EXPECT_EQ(ULONG(state), AL_STOPPED);
    al->alDeleteSources(1, &s);
}

TEST_F(OpenAL, PlayStateMachine)
{
    // From each state, each call: the state after it and the result.
    enum { kNone, kInitial, kPlaying, kPaused, kStopped };
    const ULONG states[] = {0, AL_INITIAL, AL_PLAYING, AL_PAUSED, AL_STOPPED};
    struct Row {
        int call;  // 0 play, 1 pause, 2 stop, 3 rewind
        HRESULT hr[5];
        ULONG after[5];
    };
    // clang-format off
    const Row rows[] = {
        {0, {E_FAIL, S_OK, S_OK, S_OK, S_OK}, {0, AL_PLAYING, AL_PLAYING, AL_PLAYING, AL_PLAYING}},
        {1, {E_FAIL, S_OK, S_OK, S_OK, S_OK}, {0, AL_INITIAL, AL_PAUSED, AL_PAUSED, AL_STOPPED}},
        {2, {S_OK, S_OK, S_OK, S_OK, S_OK},   {0, AL_INITIAL, AL_STOPPED, AL_STOPPED, AL_STOPPED}},
        {3, {E_FAIL, S_OK, S_OK, S_OK, S_OK}, {0, AL_INITIAL, AL_INITIAL, AL_INITIAL, AL_INITIAL}},
    };
    // clang-format on
    for (const Row& r : rows) {
        for (int from = kNone; from <= kStopped; ++from) {
            ULONG s = 0;
            if (from == kNone) {
                ASSERT_EQ(al->alGenSources(1, &s), S_OK);
            } else {
                s = StaticSource();
                al->alSourcei(s, AL_LOOPING, 1);  // a looping sound never ends by itself
                if (from >= kPlaying) al->alSourcePlay(s);
                if (from == kPaused) al->alSourcePause(s);
                if (from == kStopped) al->alSourceStop(s);
            }
            Error();
            HRESULT(STDMETHODCALLTYPE IDrvALContext::*calls[])
            (ULONG) = {&IDrvALContext::alSourcePlay, &IDrvALContext::alSourcePause, &IDrvALContext::alSourceStop,
                       &IDrvALContext::alSourceRewind};
            EXPECT_EQ((al->*calls[r.call])(s), r.hr[from]) << r.call << " from " << from;
            LONG state = 0;
            EXPECT_EQ(al->alGetSourcei(s, AL_SOURCE_STATE, &state), S_OK);
            EXPECT_EQ(ULONG(state), from == kNone ? AL_INITIAL : r.after[from]) << r.call << " from " << from;
            EXPECT_EQ(Error(), r.hr[from] == E_FAIL ? AL_INVALID_OPERATION : AL_NO_ERROR);
            (void)states;
            al->alDeleteSources(1, &s);
        }
    }
    EXPECT_EQ(al->alSourcePlay(40), E_FAIL);
    EXPECT_EQ(Error(), AL_INVALID_NAME);
    // The array form answers with the first failure and plays the rest.
    const ULONG s = StaticSource();
    const ULONG names[] = {40, s};
    EXPECT_EQ(al->alSourcePlayv(2, names), E_FAIL);
    LONG state = 0;
    al->alGetSourcei(s, AL_SOURCE_STATE, &state);
    EXPECT_EQ(ULONG(state), AL_PLAYING);
}

TEST_F(OpenAL, BuffersInEveryFormat)
{
    struct Row {
        ULONG format, frequency, bits, channels;
    };
    const Row rows[] = {
        {AL_FORMAT_MONO8, 22050, 8, 1},
        {AL_FORMAT_MONO16, 22050, 16, 1},
        {AL_FORMAT_STEREO8, 22050, 8, 2},
        {AL_FORMAT_STEREO16, 22050, 16, 2},
        {0x1200, 48000, 16, 2},
        {0x1201, 22050, 16, 2},
        {0x1202, 22050, 8, 4},
        {0x1203, 22050, 16, 4},
        {0x1204, 22050, 8, 2},
        {0x1205, 22050, 16, 2},
        {0x1206, 22050, 8, 6},
        {0x1207, 22050, 16, 6},
    };
    ULONG b = 0;
    ASSERT_EQ(al->alGenBuffers(1, &b), S_OK);
    for (const Row& r : rows) {
        void* at = nullptr;
        ASSERT_EQ(al->alAllocBuffer(b, r.format, 8192, 22050, &at), S_OK) << std::hex << r.format;
        EXPECT_NE(at, nullptr);
        LONG v = 0;
        EXPECT_EQ(al->alGetBufferi(b, AL_FREQUENCY, &v), S_OK);
        EXPECT_EQ(ULONG(v), r.frequency);
        EXPECT_EQ(al->alGetBufferi(b, AL_BITS, &v), S_OK);
        EXPECT_EQ(ULONG(v), r.bits);
        EXPECT_EQ(al->alGetBufferi(b, AL_CHANNELS, &v), S_OK);
        EXPECT_EQ(ULONG(v), r.channels);
        EXPECT_EQ(al->alGetBufferi(b, AL_SIZE, &v), S_OK);
        EXPECT_EQ(v, 8192);
    }
    void* at = reinterpret_cast<void*>(1);
    EXPECT_EQ(al->alAllocBuffer(b, 0x1300, 4096, 22050, &at), E_FAIL);
    EXPECT_EQ(at, nullptr);
    EXPECT_EQ(Error(), AL_INVALID_ENUM);
    EXPECT_EQ(al->alAllocBuffer(b, AL_FORMAT_MONO8, ALDRV_MAX_BUFFER_BYTES + 1, 22050, &at), E_FAIL);
    EXPECT_EQ(Error(), AL_INVALID_VALUE);
    EXPECT_EQ(al->alAllocBuffer(0, AL_FORMAT_MONO8, 16, 22050, &at), E_FAIL);
    EXPECT_EQ(Error(), AL_INVALID_NAME);
}

TEST_F(OpenAL, QueuesRefuseMixedUnallocatedAndOversizeAndKeepQueuedBuffers)
{
    ULONG s = 0;
    ASSERT_EQ(al->alGenSources(1, &s), S_OK);
    std::vector<ULONG> b(3);
    ASSERT_EQ(al->alGenBuffers(3, b.data()), S_OK);
    void* at = nullptr;
    ASSERT_EQ(al->alAllocBuffer(b[0], AL_FORMAT_MONO16, 4096, 22050, &at), S_OK);
    ASSERT_EQ(al->alAllocBuffer(b[1], AL_FORMAT_MONO8, 4096, 22050, &at), S_OK);
    const ULONG mixed[] = {b[0], b[1]};
    EXPECT_EQ(al->alSourceQueueBuffers(s, 2, mixed), E_FAIL);
    EXPECT_EQ(Error(), AL_INVALID_OPERATION);
    const ULONG empty[] = {b[2]};
    EXPECT_EQ(al->alSourceQueueBuffers(s, 1, empty), E_FAIL);
    EXPECT_EQ(Error(), AL_INVALID_OPERATION);
    std::vector<ULONG> many(257, b[0]);
    EXPECT_EQ(al->alSourceQueueBuffers(s, 257, many.data()), E_FAIL);
    EXPECT_EQ(Error(), AL_INVALID_VALUE);
    LONG queued = 9;
    EXPECT_EQ(al->alGetSourcei(s, AL_BUFFERS_QUEUED, &queued), S_OK);
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(al->alSourceQueueBuffers(s, 2, many.data()), S_OK);
    // The card tells when it has played each entry (without the notice
    // a stream's entries never count as processed).
    for (ULONG q = 0; q < 2; ++q) EXPECT_EQ(Ctx()->Source(s)->Descriptors[q]->Word4, HAWOB_FLAG_NOTIFY);
    // Queued: not deleted, not reallocated; nothing processed to unqueue.
    EXPECT_EQ(al->alDeleteBuffers(1, &b[0]), S_OK);
    EXPECT_EQ(Error(), AL_INVALID_OPERATION);
    EXPECT_EQ(al->alAllocBuffer(b[0], AL_FORMAT_MONO16, 4096, 22050, &at), E_FAIL);
    EXPECT_EQ(Error(), AL_INVALID_OPERATION);
    ULONG out[2] = {};
    EXPECT_EQ(al->alSourceUnqueueBuffers(s, 1, out), E_FAIL);
    EXPECT_EQ(Error(), AL_INVALID_OPERATION);
    // After a stop every entry is processed and can be taken back.
    EXPECT_EQ(al->alSourcePlay(s), S_OK);
    EXPECT_EQ(al->alSourceStop(s), S_OK);
    EXPECT_EQ(al->alSourcePlay(s), S_OK);  // a restart after the stop
    EXPECT_EQ(al->alSourceStop(s), S_OK);
    EXPECT_EQ(al->alSourceUnqueueBuffers(s, 2, out), S_OK);
    EXPECT_EQ(out[0], b[0]);
    EXPECT_EQ(out[1], b[0]);
    EXPECT_EQ(al->alDeleteBuffers(1, &b[0]), S_OK);
    EXPECT_EQ(Error(), AL_NO_ERROR);
    // A static binding refuses the queue calls; buffer 0 unbinds.
    EXPECT_EQ(al->alSourcei(s, AL_BUFFER, LONG(b[1])), S_OK);
    EXPECT_EQ(al->alSourceQueueBuffers(s, 1, &b[1]), E_FAIL);
    EXPECT_EQ(Error(), AL_INVALID_OPERATION);
    EXPECT_EQ(al->alSourcei(s, AL_BUFFER, 0), S_OK);
    EXPECT_EQ(al->alGetSourcei(s, AL_BUFFERS_QUEUED, &queued), S_OK);
    EXPECT_EQ(queued, 0);
    // 256 in one call fill the queue; one more is refused, as 300 at once
    // would be, rather than skipped with a success.
    std::vector<ULONG> full(256, b[1]);
    EXPECT_EQ(al->alSourceQueueBuffers(s, 256, full.data()), S_OK);
    EXPECT_EQ(al->alSourceQueueBuffers(s, 1, full.data()), E_FAIL);
    EXPECT_EQ(Error(), AL_INVALID_VALUE);
    EXPECT_EQ(al->alGetSourcei(s, AL_BUFFERS_QUEUED, &queued), S_OK);
    EXPECT_EQ(queued, 256);
}

// ---------------------------------------------------------- reverb API

// The context's reverb-API calls with a reverb plug-in that answers every
// level (the fixture's engine has none). Expected values are Python's
// float32 arithmetic (struct) and 20*log10.
class OpenALReverb : public OpenAL {
protected:
    void SetUp() override
    {
        OpenAL::SetUp();
        Ctx()->SetRVBSupportHook([](LONG level) -> BOOL { return level <= 0x30; });
    }
    template <class T>
    HRESULT Set(const GUID& set, ULONG id, T value, ULONG source = 0)
    {
        return al->alRVBSet(&set, id, source, &value, sizeof(value));
    }
    template <class T>
    T Get(const GUID& set, ULONG id, ULONG source = 0)
    {
        std::remove_const_t<T> value{};
        EXPECT_EQ(al->alRVBGet(&set, id, source, &value, sizeof(value)), S_OK);
        return value;
    }
    const RFENVREVERBPARAM& Env() { return Ctx()->SourceEnvironment()->m_params; }
    CasRFEmitter* Emitter(ULONG name) { return Ctx()->Source(name)->Emitter; }
};

struct Listener20All {
    LONG room, roomHF;
    float roomRolloff, decay, decayHF;
    LONG reflections;
    float reflectionsDelay;
    LONG reverb;
    float reverbDelay;
    ULONG environment;
    float size, diffusion, airHF;
    ULONG flags;
};
static_assert(sizeof(Listener20All) == 56, "2.0 listener all");

TEST_F(OpenALReverb, ListenerBoundsAreExactFloat32Edges)
{
    const float nan = std::nanf("");
    const float above20 = std::nextafter(20.0f, 100.0f), below01 = std::nextafter(0.1f, 0.0f);
    struct Row {
        const GUID* set;
        ULONG id;
        float value;
        bool accepted;
    } rows[] = {
        {&TVDSPROPSETID_RVB20_Listener, 5, 20.0f, true},     // decay time
        {&TVDSPROPSETID_RVB20_Listener, 5, above20, false},  //
        {&TVDSPROPSETID_RVB20_Listener, 5, 0.1f, true},      //
        {&TVDSPROPSETID_RVB20_Listener, 5, below01, false},  //
        {&TVDSPROPSETID_RVB20_Listener, 5, nan, false},      //
        {&TVDSPROPSETID_RVB30_Listener, 8, above20, false},  // decay time
        {&TVDSPROPSETID_RVB30_Listener, 17, 0.075f, true},   // echo time
        {&TVDSPROPSETID_RVB30_Listener, 17, std::nextafter(0.075f, 0.0f), false},
        {&TVDSPROPSETID_RVB30_Listener, 22, 20000.0f, true},  // HF reference
        {&TVDSPROPSETID_RVB30_Listener, 22, std::nextafter(20000.0f, 1e9f), false},
        {&TVDSPROPSETID_RVB20_Listener, 14, -100.0f, true},  // air absorption HF
        {&TVDSPROPSETID_RVB20_Listener, 14, std::nextafter(0.0f, 1.0f), false},
        {&TVDSPROPSETID_RVB20_Listener, 4, 10.0f, true},  // room rolloff factor
        {&TVDSPROPSETID_RVB20_Listener, 4, nan, false},
        {&TVDSPROPSETID_RVB20_Listener, 12, std::nextafter(1.0f, 0.0f), false},  // size
        {&TVDSPROPSETID_RVB20_Listener, 10, 0.1f, true},  // reverb delay
        {&TVDSPROPSETID_RVB20_Listener, 10, std::nextafter(0.1f, 1.0f), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "id " << r.id << " value " << r.value);
        const RFENVREVERBPARAM before = Env();
        EXPECT_EQ(Set(*r.set, r.id, r.value), r.accepted ? S_OK : E_FAIL);
        if (!r.accepted) {
            EXPECT_EQ(std::memcmp(&before, &Env(), sizeof(before)), 0);
        }
    }
    EXPECT_EQ(Error(), AL_NO_ERROR);  // refused values store no AL error

    // Levels: mB in, dB stored, mB out as set (float32(-370 * 0.01) * 100 is
    // -369.99997); integers out of range refused without an error.
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Listener, 7, LONG(-370)), S_OK);
    EXPECT_EQ(Get<LONG>(TVDSPROPSETID_RVB20_Listener, 7), -370);
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Listener, 2, LONG(-1000)), S_OK);
    EXPECT_EQ(Env().room, -10.0f);
    EXPECT_EQ(Get<LONG>(TVDSPROPSETID_RVB20_Listener, 2), -1000);
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Listener, 2, LONG(1)), E_FAIL);
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Listener, 2, LONG(-10001)), E_FAIL);
    EXPECT_EQ(Env().room, -10.0f);
    // Air absorption HF: x0.01 in, x100 out as a float.
    EXPECT_EQ(Set(TVDSPROPSETID_RVB30_Listener, 21, -5.0f), S_OK);
    EXPECT_EQ(Get<float>(TVDSPROPSETID_RVB20_Listener, 14), -4.999999523162842f);
    EXPECT_EQ(Get<float>(TVDSPROPSETID_RVB30_Listener, 21), -4.999999523162842f);
    EXPECT_EQ(Get<Listener20All>(TVDSPROPSETID_RVB20_Listener, 1).airHF, -4.999999523162842f);
    // Room rolloff reaches the listener and reads back in both forms.
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Listener, 4, 2.5f), S_OK);
    EXPECT_EQ(Ctx()->Listener()->m_roomRolloffFactor, 2.5f);
    EXPECT_EQ(Get<float>(TVDSPROPSETID_RVB20_Listener, 4), 2.5f);
    EXPECT_EQ(Get<Listener20All>(TVDSPROPSETID_RVB20_Listener, 1).roomRolloff, 2.5f);
    // Reserved flag bits.
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Listener, 15, ULONG(0x40)), E_FAIL);
    EXPECT_EQ(Set(TVDSPROPSETID_RVB30_Listener, 25, ULONG(0x100)), E_FAIL);
    EXPECT_EQ(Set(TVDSPROPSETID_RVB30_Listener, 25, ULONG(0xFF)), S_OK);
    EXPECT_EQ(Get<ULONG>(TVDSPROPSETID_RVB30_Listener, 25), 0xFFu);
    EXPECT_EQ(Get<ULONG>(TVDSPROPSETID_RVB20_Listener, 15), 0x3Fu);
}

TEST_F(OpenALReverb, PresetsAndAllSets)
{
    // Every preset through both versions reads back its number; 26 is
    // refused.
    for (ULONG n = 0; n < 26; ++n) {
        ASSERT_EQ(Set(TVDSPROPSETID_RVB20_Listener, 11, n), S_OK);
        EXPECT_EQ(Get<ULONG>(TVDSPROPSETID_RVB20_Listener, 11), n);
        ASSERT_EQ(Set(TVDSPROPSETID_RVB30_Listener, 2, n), S_OK);
        EXPECT_EQ(Get<ULONG>(TVDSPROPSETID_RVB30_Listener, 2), n);
    }
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Listener, 11, ULONG(26)), E_FAIL);
    // 2.0 preset 3 (room HF -1200, decay HF ratio 0.54, reverb 1030) leaves
    // the echo time alone; its size does not rescale what it just wrote.
    EXPECT_EQ(Set(TVDSPROPSETID_RVB30_Listener, 17, 0.1f), S_OK);
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Listener, 11, ULONG(3)), S_OK);
    EXPECT_EQ(Env().roomHF, -12.0f);
    EXPECT_EQ(Env().decayHFRatio, 0.54f);
    EXPECT_EQ(Env().reverb, 10.300000190734863f);
    EXPECT_EQ(Env().decayTime, 1.49f);
    EXPECT_EQ(Env().environmentSize, 1.4f);
    EXPECT_EQ(Env().echoTime, 0.1f);
    EXPECT_EQ(Get<ULONG>(TVDSPROPSETID_RVB20_Listener, 15), 0x3Fu);  // preset 3: five scales and HF limit
    // With the scales on, a size change rescales: 1.4 -> 2.8 doubles the
    // decay time and the delays.
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Listener, 12, 2.8f), S_OK);
    EXPECT_NEAR(Env().decayTime, 2.98, 1e-5);
    EXPECT_NEAR(Env().reverbDelay, 0.022, 1e-6);
    // An "all" get fed back as a set changes nothing it reads.
    Listener20All all = Get<Listener20All>(TVDSPROPSETID_RVB20_Listener, 1);
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Listener, 1, all), S_OK);
    Listener20All again = Get<Listener20All>(TVDSPROPSETID_RVB20_Listener, 1);
    EXPECT_EQ(std::memcmp(&all, &again, sizeof(all)), 0);
    // The "all" sets check their fields as the single sets do.
    Listener20All loud = all;
    loud.room = 5000;
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Listener, 1, loud), E_FAIL);
    Listener20All reserved = all;
    reserved.flags = 0x80;
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Listener, 1, reserved), E_FAIL);
    EXPECT_EQ(Get<Listener20All>(TVDSPROPSETID_RVB20_Listener, 1).room, all.room);
    // 3.0 pans read back as set; the engine holds them left-handed.
    const float pan[3] = {0.3f, 0.0f, 0.4f};
    EXPECT_EQ(al->alRVBSet(&TVDSPROPSETID_RVB30_Listener, 13, 0, const_cast<float*>(pan), 12), S_OK);
    EXPECT_EQ(Ctx()->SourceEnvironment()->m_reflectionsPan.z, -0.4f);
    float back[3] = {};
    EXPECT_EQ(al->alRVBGet(&TVDSPROPSETID_RVB30_Listener, 13, 0, back, 12), S_OK);
    EXPECT_EQ(std::memcmp(back, pan, 12), 0);
    const float nanPan[3] = {0.0f, std::nanf(""), 0.0f};
    EXPECT_EQ(al->alRVBSet(&TVDSPROPSETID_RVB30_Listener, 16, 0, const_cast<float*>(nanPan), 12), E_FAIL);
}

struct Listener30All {
    ULONG environment;
    float size, diffusion;
    LONG room, roomHF, roomLF;
    float decay, decayHF, decayLF;
    LONG reflections;
    float reflectionsDelay, reflectionsPan[3];
    LONG reverb;
    float reverbDelay, reverbPan[3];
    float echoTime, echoDepth, modulationTime, modulationDepth, airHF, hfReference, lfReference, roomRolloff;
    ULONG flags;
};
static_assert(sizeof(Listener30All) == 112, "3.0 listener all");

// Each environment preset reads back as the row of the preset table the
// wave filters' reverb sets use, with the fields that table leaves out at
// their fixed values.
TEST_F(OpenALReverb, EnvironmentPresetsAreTheWaveFiltersTable)
{
    using A = Listener30All;
    using P = RVB_PRESET;
    // clang-format off
    const std::pair<LONG A::*, LONG P::*> levels[] = {
        {&A::room, &P::room}, {&A::roomHF, &P::roomHF}, {&A::reflections, &P::reflections}, {&A::reverb, &P::reverb}};
    const std::pair<float A::*, float P::*> floats[] = {
        {&A::roomRolloff, &P::roomRolloffFactor}, {&A::decay, &P::decayTime}, {&A::decayHF, &P::decayHFRatio},
        {&A::reflectionsDelay, &P::reflectionsDelay}, {&A::reverbDelay, &P::reverbDelay}, {&A::size, &P::environmentSize},
        {&A::diffusion, &P::environmentDiffusion}, {&A::airHF, &P::airAbsorptionHF}, {&A::echoTime, &P::echoTime},
        {&A::echoDepth, &P::echoDepth}, {&A::modulationTime, &P::modulationTime},
        {&A::modulationDepth, &P::modulationDepth}, {&A::hfReference, &P::hfReference}};
    // clang-format on
    for (ULONG n = 0; n < RVB_PRESET_COUNT; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(Set(TVDSPROPSETID_RVB30_Listener, 2, n), S_OK);
        const A a = Get<A>(TVDSPROPSETID_RVB30_Listener, 1);
        const P& p = g_RvbPresets2[n];
        EXPECT_EQ(a.environment, n);
        for (size_t i = 0; i < std::size(levels); ++i) EXPECT_EQ(a.*levels[i].first, p.*levels[i].second) << i;
        for (size_t i = 0; i < std::size(floats); ++i) EXPECT_FLOAT_EQ(a.*floats[i].first, p.*floats[i].second) << i;
        // What the table leaves out: no room LF, decay LF ratio 1, centred
        // pans, LF reference 250 Hz, the echo and modulation scales off.
        EXPECT_EQ(a.roomLF, 0);
        EXPECT_EQ(a.decayLF, 1.0f);
        EXPECT_EQ(a.lfReference, 250.0f);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(a.reflectionsPan[i], 0.0f);
            EXPECT_EQ(a.reverbPan[i], 0.0f);
        }
        const ULONG flags = (p.decayTimeScale ? 0x01 : 0) | (p.reflectionsScale ? 0x02 : 0) |
                            (p.reflectionsDelayScale ? 0x04 : 0) | (p.reverbScale ? 0x08 : 0) |
                            (p.reverbDelayScale ? 0x10 : 0) | (p.decayHFLimit ? 0x20 : 0);
        EXPECT_EQ(a.flags, flags);
    }
}

TEST_F(OpenALReverb, DeferredSetsCommitOnceLater)
{
    const ULONG s = StaticSource();
    CasRFEnvironment* env = Ctx()->SourceEnvironment();
    const ULONG counter = env->m_changeCounter;
    // A deferred decay time (bits 0 and 1) is stored, not committed.
    EXPECT_EQ(Set(TVDSPROPSETID_RVB30_Listener, 8 | ALDRV_RVB_DEFERRED, 3.0f), S_OK);
    EXPECT_EQ(Env().decayTime, 3.0f);
    EXPECT_EQ(env->m_changeCounter, counter);
    EXPECT_NE(env->m_changes & RFENV_TELL_EMITTERS, 0u);
    // Id 0 without the bit commits listener, environment and the emitters.
    EXPECT_EQ(al->alRVBSet(&TVDSPROPSETID_RVB30_Listener, 0, 0, nullptr, 0), S_OK);
    EXPECT_EQ(env->m_changeCounter, counter + 1);
    EXPECT_EQ(env->m_changes & RFENV_TELL_EMITTERS, 0u);
    // A deferred buffer set stays pending in the emitter until id 0.
    EXPECT_EQ(Set(TVDSPROPSETID_RVB30_Buffer, 15 | ALDRV_RVB_DEFERRED, LONG(-500), s), S_OK);
    EXPECT_EQ(Emitter(s)->m_exclusion, -5.0f);
    EXPECT_NE(Emitter(s)->m_changes & CasRFEmitter::F_OCCLUSION, 0u);
    EXPECT_EQ(al->alRVBSet(&TVDSPROPSETID_RVB30_Buffer, 0, s, nullptr, 0), S_OK);
    EXPECT_EQ(Emitter(s)->m_changes & CasRFEmitter::F_OCCLUSION, 0u);
    // An unknown id is an enum error, and the set still commits.
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Listener, 16, 0.0f), S_OK);
    EXPECT_EQ(Error(), AL_INVALID_ENUM);
}

TEST_F(OpenALReverb, BufferPropertiesRoundTrip)
{
    const ULONG s = StaticSource();
    ASSERT_EQ(al->alSourcef(s, AL_GAIN, 0.5f), S_OK);
    // Direct 0 mB on a gain of 0.5: the emitter plays at 20*log10(0.5).
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Buffer, 2, LONG(0), s), S_OK);
    EXPECT_NEAR(Emitter(s)->m_direct, -6.020599913279624, 1e-4);
    EXPECT_EQ(Get<LONG>(TVDSPROPSETID_RVB20_Buffer, 2, s), 0);
    EXPECT_EQ(Get<LONG>(TVDSPROPSETID_RVB30_Buffer, 5, s), 0);
    // Direct and room ranges, levels in and out.
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Buffer, 2, LONG(1000), s), S_OK);
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Buffer, 2, LONG(1001), s), E_FAIL);
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Buffer, 3, LONG(1), s), E_FAIL);
    EXPECT_EQ(Set(TVDSPROPSETID_RVB30_Buffer, 8, LONG(-2500), s), S_OK);
    EXPECT_EQ(Emitter(s)->m_roomHF, -25.0f);
    EXPECT_EQ(Get<LONG>(TVDSPROPSETID_RVB20_Buffer, 5, s), -2500);
    // Occlusion and exclusion: ratios stored + 1, capped at 10.
    struct Ratio {
        float set, stored, back;
    } ratios[] = {{9.5f, 10.0f, 9.0f}, {0.0f, 1.0f, 0.0f}, {2.0f, 3.0f, 2.0f}};
    for (const Ratio& r : ratios) {
        EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Buffer, 11, r.set, s), S_OK);
        EXPECT_EQ(Emitter(s)->m_occlusionRoomRatio, r.stored);
        EXPECT_EQ(Get<float>(TVDSPROPSETID_RVB20_Buffer, 11, s), r.back);
    }
    const struct {
        LONG level;
        float lf, room, direct;
    } occlusion = {-3000, 0.5f, 2.0f, 11.0f}, good = {-3000, 0.5f, 2.0f, 4.0f};
    EXPECT_EQ(Set(TVDSPROPSETID_RVB30_Buffer, 3, occlusion, s), E_FAIL);  // direct ratio above 10
    EXPECT_EQ(Emitter(s)->m_occlusion, 0.0f);
    EXPECT_EQ(Set(TVDSPROPSETID_RVB30_Buffer, 3, good, s), S_OK);
    EXPECT_EQ(Emitter(s)->m_occlusion, -30.0f);
    EXPECT_EQ(Emitter(s)->m_occlusionDirectRatio, 5.0f);
    auto readOcclusion = Get<decltype(good)>(TVDSPROPSETID_RVB30_Buffer, 3, s);
    EXPECT_EQ(std::memcmp(&readOcclusion, &good, sizeof(good)), 0);
    const struct {
        LONG level;
        float lf;
    } exclusion = {-1200, 0.25f};
    EXPECT_EQ(Set(TVDSPROPSETID_RVB30_Buffer, 4, exclusion, s), S_OK);
    EXPECT_EQ(Get<LONG>(TVDSPROPSETID_RVB30_Buffer, 15, s), -1200);
    EXPECT_EQ(Get<float>(TVDSPROPSETID_RVB30_Buffer, 16, s), 0.25f);
    // Ids 12 and 18 of 3.0 take a block of 4 bytes or more; others 4.
    const float wide[2] = {0.75f, 0.0f};
    EXPECT_EQ(al->alRVBSet(&TVDSPROPSETID_RVB30_Buffer, 12, s, const_cast<float*>(wide), 8), S_OK);
    EXPECT_EQ(Emitter(s)->m_occlusionLFRatio, 0.75f);
    EXPECT_EQ(al->alRVBSet(&TVDSPROPSETID_RVB30_Buffer, 10, s, const_cast<float*>(wide), 8), E_FAIL);
    // Flags: reserved bits refused; 0x5 sets the two HF autos.
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Buffer, 14, ULONG(0x8), s), E_FAIL);
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Buffer, 14, ULONG(0x5), s), S_OK);
    EXPECT_EQ(Emitter(s)->m_directHFAuto, 1u);
    EXPECT_EQ(Emitter(s)->m_roomAuto, 0u);
    EXPECT_EQ(Emitter(s)->m_roomHFAuto, 1u);
    EXPECT_EQ(Get<ULONG>(TVDSPROPSETID_RVB30_Buffer, 22, s), 0x5u);
    // 1.0 reverb mix passes unchanged.
    EXPECT_EQ(Set(TVDSPROPSETID_RVB10_Buffer, 0, 5.0f, s), S_OK);
    EXPECT_EQ(Emitter(s)->m_rvb1ReverbMix, 5.0f);
    // An "all" get fed back as a set keeps every field; an out-of-range
    // field refuses the whole value.
    BYTE all[72];
    ASSERT_EQ(al->alRVBGet(&TVDSPROPSETID_RVB30_Buffer, 1, s, all, 72), S_OK);
    EXPECT_EQ(al->alRVBSet(&TVDSPROPSETID_RVB30_Buffer, 1, s, all, 72), S_OK);
    BYTE again[72];
    ASSERT_EQ(al->alRVBGet(&TVDSPROPSETID_RVB30_Buffer, 1, s, again, 72), S_OK);
    EXPECT_EQ(std::memcmp(all, again, 72), 0);
    const LONG loud = 5000;
    std::memcpy(all + 8, &loud, 4);
    EXPECT_EQ(al->alRVBSet(&TVDSPROPSETID_RVB30_Buffer, 1, s, all, 72), E_FAIL);
}

TEST_F(OpenALReverb, EntryRefusesBadSetsSourcesSizesAndLevels)
{
    const ULONG s = StaticSource();
    const GUID unknown = IID_IDrvALContext;
    float v = 1.0f;
    struct Row {
        const GUID* set;
        ULONG id, source, size;
        bool get;
        HRESULT hr;
        ULONG error;
    } rows[] = {
        {nullptr, 5, 0, 4, false, E_FAIL, AL_INVALID_OPERATION},
        {&unknown, 5, 0, 4, false, E_NOTIMPL, AL_NO_ERROR},
        {&TVDSPROPSETID_RVB10_Listener, 1, 0, 4, true, E_NOTIMPL, AL_NO_ERROR},  // 1.0 has no gets
        {&TVDSPROPSETID_RVB20_Buffer, 13, 5, 4, false, E_FAIL, AL_INVALID_NAME},
        {&TVDSPROPSETID_RVB20_Buffer, 13, 32, 4, true, E_FAIL, AL_INVALID_NAME},
        {&TVDSPROPSETID_RVB20_Buffer, 13, s, 8, false, E_FAIL, AL_NO_ERROR},  // size mismatch
        {&TVDSPROPSETID_RVB20_Listener, 5, 0, 2, true, E_FAIL, AL_NO_ERROR},
        {&TVDSPROPSETID_RVB20_Listener, 99, 0, 4, true, S_OK, AL_INVALID_ENUM},
        {&TVDSPROPSETID_RVB10_Listener, 2, 0, 4, false, S_OK, AL_NO_ERROR},  // 1.0 values: accepted, unused
        {&TVDSPROPSETID_RVB10_Listener, 0, 0, 4, false, E_FAIL, AL_NO_ERROR},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "id " << r.id << " source " << r.source);
        HRESULT hr =
            r.get ? al->alRVBGet(r.set, r.id, r.source, &v, r.size) : al->alRVBSet(r.set, r.id, r.source, &v, r.size);
        EXPECT_EQ(hr, r.hr);
        EXPECT_EQ(Error(), r.error);
    }
    // A non-zero size without a value.
    EXPECT_EQ(al->alRVBSet(&TVDSPROPSETID_RVB20_Listener, 5, 0, nullptr, 4), E_FAIL);
    EXPECT_EQ(Error(), AL_INVALID_OPERATION);
    // Without a 3.0 reverb only the 3.0 sets are unsupported.
    Ctx()->SetRVBSupportHook([](LONG level) -> BOOL { return level < 0x30; });
    EXPECT_EQ(Set(TVDSPROPSETID_RVB30_Listener, 8, 1.0f), E_NOTIMPL);
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Listener, 5, 1.0f), S_OK);
    // The engine without a reverb plug-in supports no level.
    Ctx()->SetRVBSupportHook(nullptr);
    EXPECT_EQ(Set(TVDSPROPSETID_RVB20_Listener, 5, 1.0f), E_NOTIMPL);
}

// ---------------------------------------------------------- the stubs

class OpenALStubs : public OpenAL {
protected:
    void SetUp() override
    {
        OpenAL::SetUp();
        table = std::make_unique<HandOutTable>();
        ASSERT_TRUE(table->Init(root));
        al->AddRef();
        ASSERT_EQ(table->HandOut(al, IFACE_DRVALCONTEXT, kOwner, &id), S_OK);
    }
    void TearDown() override
    {
        table.reset();
        OpenAL::TearDown();
    }
    // Sends words; the reply has `replyBytes`.
    std::vector<BYTE> Send(std::vector<ULONG> words, ULONG replyBytes, ULONG owner = kOwner)
    {
        std::vector<BYTE> reply(replyBytes, 0xCC);
        CIDrvALContextProxy_Dispatch(table.get(), owner, reinterpret_cast<const BYTE*>(words.data()),
                                     ULONG(words.size() * 4), reply.data(), replyBytes);
        return reply;
    }
    static ULONG Word(const std::vector<BYTE>& r, size_t at)
    {
        ULONG v;
        std::memcpy(&v, r.data() + at, 4);
        return v;
    }
    static ULONG F(float f)
    {
        ULONG v;
        std::memcpy(&v, &f, 4);
        return v;
    }

    static const ULONG kOwner = 7;
    std::unique_ptr<HandOutTable> table;
    ULONG id = 0;
};

TEST_F(OpenALStubs, RecordsCarryCallsAndResults)
{
    // alGenSources(2): two names in the reply.
    auto r = Send({14, 8, id, 2, 0, 0}, 12);
    EXPECT_EQ(Word(r, 0), ULONG(S_OK));
    EXPECT_EQ(Word(r, 4), 0u);
    EXPECT_EQ(Word(r, 8), 1u);
    // alSource3f then alGetSourcefv: six words, three of them as carried.
    r = Send({14, 13, id, 1, AL_POSITION, F(1), F(2), F(3)}, 4);
    EXPECT_EQ(Word(r, 0), ULONG(S_OK));
    r = Send({14, 18, id, 1, AL_POSITION, 0, 0, 0, 0xA, 0xB, 0xC}, 28);
    EXPECT_EQ(Word(r, 4), F(1));
    EXPECT_EQ(Word(r, 12), F(3));
    EXPECT_EQ(Word(r, 16), 0xAu);
    EXPECT_EQ(Word(r, 24), 0xCu);
    // alGetString: 128 bytes.
    std::vector<ULONG> words = {14, 44, id, AL_VERSION};
    words.resize(4 + 32, 0);
    r = Send(words, 132);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 4), "OpenAL version 1.0");
}

TEST_F(OpenALStubs, ForgedIdsShortRecordsAndOversizeCountsAreRefused)
{
    // A foreign owner, a forged id, a device id for a context: E_HANDLE.
    EXPECT_EQ(Word(Send({14, 38, id, 0}, 8, kOwner + 1), 0), ULONG(E_HANDLE));
    EXPECT_EQ(Word(Send({14, 38, id ^ 0x10000, 0}, 8), 0), ULONG(E_HANDLE));
    // A method past the table.
    EXPECT_EQ(Word(Send({14, 51, id}, 8), 0), ULONG(E_NOTIMPL));
    // A short reply for the out word, and a count beyond the record.
    EXPECT_EQ(Word(Send({14, 38, id, 0}, 4), 0), ULONG(E_INVALIDARG));
    auto r = Send({14, 8, id, 1000, 0}, 16);
    EXPECT_EQ(Word(r, 0), ULONG(E_INVALIDARG));
    EXPECT_EQ(Word(r, 4), 0xCCCCCCCCu);  // nothing written past the result
    EXPECT_EQ(Error(), AL_INVALID_VALUE);
    EXPECT_EQ(Ctx()->Source(0), nullptr);
    // A reverb get whose size runs past the reply.
    r = Send({14, 49, id, 1, 2, 3, 4, 5, 0, 64}, 16);
    EXPECT_EQ(Word(r, 0), ULONG(E_INVALIDARG));
}

// The OS services' math facet as the engine calls it, counting each math
// call made while the floating-point state is not saved. A thread starts
// with CR0.TS set, as an NT thread whose floating-point state is not loaded
// has it (a floating-point instruction would trap); a save clears it until
// the restore.
class SaveCheckingMath final : public IasMath {
public:
    explicit SaveCheckingMath(IasMath* real) : real(real) {}
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        return real->NonDelegatingQueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE NondelegatingAddRef() override { return real->NondelegatingAddRef(); }
    ULONG STDMETHODCALLTYPE NondelegatingRelease() override { return real->NondelegatingRelease(); }
    HRESULT STDMETHODCALLTYPE Init(ITvUnknown* outer) override { return real->Init(outer); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return real->QueryInterface(iid, out); }
    ULONG STDMETHODCALLTYPE AddRef() override { return real->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return real->Release(); }
#define CHECKED(name, params, args)                            \
    double STDMETHODCALLTYPE name params override              \
    {                                                          \
        ++((TvReadCr0() & TV_CR0_TS) != 0 ? outside : inside); \
        return real->name args;                                \
    }
    CHECKED(acos, (double x), (x))
    CHECKED(asin, (double x), (x))
    CHECKED(atan, (double x), (x))
    CHECKED(atan2, (double y, double x), (y, x))
    CHECKED(cos, (double x), (x))
    CHECKED(cosh, (double x), (x))
    CHECKED(exp, (double x), (x))
    CHECKED(fabs, (double x), (x))
    CHECKED(fmod, (double x, double y), (x, y))
    CHECKED(log, (double x), (x))
    CHECKED(log10, (double x), (x))
    CHECKED(pow, (double x, double y), (x, y))
    CHECKED(sin, (double x), (x))
    CHECKED(sinh, (double x), (x))
    CHECKED(tan, (double x), (x))
    CHECKED(tanh, (double x), (x))
    CHECKED(sqrt, (double x), (x))
    CHECKED(ceil, (double x), (x))
    CHECKED(floor, (double x), (x))
    CHECKED(frexp, (double x, int* exponent), (x, exponent))
    CHECKED(ldexp, (double x, int exponent), (x, exponent))
    CHECKED(modf, (double x, double* whole), (x, whole))
#undef CHECKED
    double STDMETHODCALLTYPE GetHugeNum() override { return real->GetHugeNum(); }
    int STDMETHODCALLTYPE finite(double x) override { return real->finite(x); }
    int STDMETHODCALLTYPE isnan(double x) override { return real->isnan(x); }
    HRESULT STDMETHODCALLTYPE GetFPUBufSize(ULONG* size) override { return real->GetFPUBufSize(size); }
    HRESULT STDMETHODCALLTYPE SaveFPU(void* area) override { return real->SaveFPU(area); }
    HRESULT STDMETHODCALLTYPE RestoreFPU(void* area) override { return real->RestoreFPU(area); }
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}

    IasMath* real;
    std::atomic<int> inside{0}, outside{0};
};

// The floating-point work of the OpenAL requests runs inside a save of the
// state, which the context makes around each of its calls: the stubs only
// move words. Each request comes on a thread whose state is not loaded, and
// leaves it so.
TEST_F(OpenALStubs, FloatingPointWorkRunsInsideASave)
{
    SaveCheckingMath math(RFMATH::CasRFMath::m_gpMath);
    RFMATH::CasRFMath::m_gpMath = &math;
    const ULONG cr0 = TvReadCr0();
    auto request = [&](const char* what, std::vector<ULONG> words, ULONG replyBytes) {
        SCOPED_TRACE(what);
        TvWriteCr0(cr0 | TV_CR0_TS);
        const int before = math.outside;
        auto r = Send(std::move(words), replyBytes);
        EXPECT_EQ(TvReadCr0(), cr0 | TV_CR0_TS) << "the state is left as it was";
        TvWriteCr0(cr0);
        EXPECT_EQ(Word(r, 0), ULONG(S_OK));
        EXPECT_EQ(math.outside, before) << "math outside a save";
        return Word(r, 4);
    };
    const ULONG source = request("alGenSources", {14, 8, id, 1, 0}, 8);
    const ULONG buffer = request("alGenBuffers", {14, 27, id, 1, 0}, 8);
    request("alAllocBuffer", {14, 30, id, buffer, AL_FORMAT_MONO16, 4096, 22050, 0}, 8);
    request("alSourcei", {14, 11, id, source, AL_BUFFER, buffer}, 4);
    request("alSourcePlay", {14, 23, id, source}, 4);
    request("alSourcef", {14, 12, id, source, AL_GAIN, F(0.5f)}, 4);
    request("alSource3f", {14, 13, id, source, AL_POSITION, F(1), F(2), F(3)}, 4);
    request("alListener3f", {14, 2, id, AL_POSITION, F(0), F(1), F(0)}, 4);
    request("alListenerf", {14, 1, id, AL_GAIN, F(0.25f)}, 4);
    request("alDeleteSources", {14, 9, id, 1, source}, 4);
    RFMATH::CasRFMath::m_gpMath = math.real;
    EXPECT_GT(math.inside, 0) << "the requests did floating-point work";
}

// Requests of two threads on one context: the first is held inside the
// context, in the middle of its source's commit (at the voice's hardware
// call), while the second deletes that source or the closing process's
// cleanup runs. The second must wait until the first has left; the hold
// ends once the second has returned or is blocked in a kernel wait.
class OpenALRace : public OpenALStubs {
protected:
    struct Racer {
        OpenALRace* test;
        bool cleanup;
        ULONG source;
        std::atomic<bool> done{false};
    };
    static void Run(void* context)
    {
        auto* r = static_cast<Racer*>(context);
        if (r->cleanup)
            r->test->table->ReleaseOwner(kOwner, CALContext_CloseObject);
        else
            EXPECT_EQ(Word(r->test->Send({14, 9, r->test->id, 1, r->source}, 4), 0), ULONG(S_OK));
        r->done = true;
    }
};

TEST_F(OpenALRace, ARequestInFlightHoldsOffDeletionAndCleanup)
{
    for (bool cleanup : {false, true}) {
        SCOPED_TRACE(cleanup ? "cleanup" : "delete");
        if (cleanup) {
            al->AddRef();
            ASSERT_EQ(table->HandOut(al, IFACE_DRVALCONTEXT, kOwner, &id), S_OK);
        }
        const ULONG s = StaticSource();
        ASSERT_EQ(al->alSourcePlay(s), S_OK);
        ASSERT_FALSE(waveOut.buffers.empty());
        BufferDouble* voice = waveOut.buffers.back().get();
        Racer racer{this, cleanup, s};
        bool armed = true, held = false, returnedWhileHeld = false;
        PVOID thread = nullptr;
        voice->onParams = [&] {
            if (!armed) return;
            armed = false;
            held = true;
            const ULONG running = TvKeRunningThreads();
            thread = TvKeStartThread("racer", &OpenALRace::Run, &racer);
            while (!racer.done && TvKeRunningThreads() != running) std::this_thread::yield();
            returnedWhileHeld = racer.done;
        };
        auto r = Send({14, 14, id, s, AL_POSITION, F(1), F(2), F(3)}, 4);
        voice->onParams = nullptr;
        ASSERT_TRUE(held) << "the position reached the voice";
        TvKeJoinThread(thread);
        EXPECT_FALSE(returnedWhileHeld) << "the second request waited for the first";
        EXPECT_EQ(Word(r, 0), ULONG(S_OK));
        EXPECT_EQ(Ctx()->Source(s), nullptr) << "then the source went";
        EXPECT_EQ(table->OwnerEntries(kOwner), cleanup ? 0u : 1u);
    }
}

// Requests of two threads on one context running free, for ThreadSanitizer
// (make check-tsan): one moves a playing source while the other moves the
// listener, reads the source back and makes and deletes sources of its
// own. The context's lock keeps them apart: every request is served, and
// the source ends where the last move put it.
TEST_F(OpenALRace, RequestsOfTwoThreadsRunFreeOnOneContext)
{
    const ULONG s = StaticSource();
    ASSERT_EQ(al->alSourcePlay(s), S_OK);
    const int kRounds = 200;
    std::atomic<bool> go{false};
    std::atomic<int> refused{0};
    auto served = [&refused](const std::vector<BYTE>& r) {
        if (Word(r, 0) != ULONG(S_OK)) ++refused;
    };
    std::thread mover([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) served(Send({14, 13, id, s, AL_POSITION, F(float(i)), F(1), F(2)}, 4));
    });
    std::thread other([&] {
        go = true;
        for (int i = 0; i < kRounds; ++i) {
            served(Send({14, 2, id, AL_POSITION, F(0), F(float(i)), F(0)}, 4));
            served(Send({14, 18, id, s, AL_POSITION, 0, 0, 0, 0, 0, 0}, 28));
            auto made = Send({14, 8, id, 1, 0}, 8);
            served(made);
            served(Send({14, 9, id, 1, Word(made, 4)}, 4));
        }
    });
    mover.join();
    other.join();
    EXPECT_EQ(refused, 0);
    auto r = Send({14, 18, id, s, AL_POSITION, 0, 0, 0, 0, 0, 0}, 28);
    EXPECT_EQ(Word(r, 0), ULONG(S_OK));
    EXPECT_EQ(Word(r, 4), F(float(kRounds - 1)));
}

// ---------------------------------------------------------- the device

class OpenALDevice : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        owner = std::make_unique<OwnerDouble>(root);
        ITvClassFactory* factory = nullptr;
        ASSERT_EQ(CALGetClassObject(CLSID_TvOpenAL, 0, nullptr, IID_ITvClassFactory, owner.get(),
                                    reinterpret_cast<void**>(&factory)),
                  S_OK);
        ITvFeatureSet* features = nullptr;
        EXPECT_EQ(factory->CreateInstance(nullptr, DEVICE_MIDISwSynth, reinterpret_cast<void**>(&features)), E_FAIL);
        ASSERT_EQ(factory->CreateInstance(nullptr, DEVICE_OpenAL, reinterpret_cast<void**>(&features)), S_OK);
        factory->Release();
        ASSERT_EQ(features->QueryInterface(IID_IDrvALDevice, reinterpret_cast<void**>(&device)), S_OK);
        features->Release();
    }
    void TearDown() override
    {
        EXPECT_EQ(device->Release(), 0u);
        EXPECT_EQ(owner->refs, 1u);
        owner.reset();
        EngineFixture::TearDown();
    }
    ULONG Error()
    {
        ULONG code = 0xDEAD;
        EXPECT_EQ(device->alcGetError(handle, &code), S_OK);
        return code;
    }

    std::unique_ptr<OwnerDouble> owner;
    IDrvALDevice* device = nullptr;
    void* handle = reinterpret_cast<void*>(1);
};

TEST_F(OpenALDevice, AlcStringsIntegersAndErrors)
{
    ASSERT_EQ(device->alcOpenDevice("any", &handle), S_OK);
    ASSERT_NE(handle, nullptr);
    char text[128] = "";
    EXPECT_EQ(device->alcGetString(nullptr, ALC_DEFAULT_DEVICE_SPECIFIER, text), S_OK);
    EXPECT_STREQ(text, "ToneHarbor Vantor");
    EXPECT_EQ(device->alcGetString(nullptr, ALC_DEVICE_SPECIFIER, text), E_FAIL);
    EXPECT_EQ(Error(), ALC_INVALID_DEVICE);
    EXPECT_EQ(Error(), ALC_NO_ERROR);
    std::strcpy(text, "kept");
    EXPECT_EQ(device->alcGetString(handle, ALC_OUT_OF_MEMORY, text), S_OK);
    EXPECT_STREQ(text, "kept");
    EXPECT_EQ(Error(), ALC_INVALID_ENUM);
    struct Row {
        ULONG param, size;
        HRESULT hr;
        std::vector<LONG> values;
        ULONG error;
    };
    const std::vector<Row> rows = {
        {ALC_MAJOR_VERSION, 1, S_OK, {1, -1, -1, -1, -1, -1, -1, -1}, ALC_NO_ERROR},
        {ALC_MINOR_VERSION, 1, S_OK, {0, -1, -1, -1, -1, -1, -1, -1}, ALC_NO_ERROR},
        {ALC_ATTRIBUTES_SIZE, 1, S_OK, {7, -1, -1, -1, -1, -1, -1, -1}, ALC_NO_ERROR},
        {ALC_ALL_ATTRIBUTES, 4, E_FAIL, {-1, -1, -1, -1, -1, -1, -1, -1}, ALC_INVALID_VALUE},
        {ALC_ALL_ATTRIBUTES, 6, S_OK, {0x1007, 48000, 0x1009, 0, 0, 0, -1, -1}, ALC_NO_ERROR},
        {ALC_ALL_ATTRIBUTES, 8, S_OK, {0x1007, 48000, 0x1009, 0, 0, 0, 0, -1}, ALC_NO_ERROR},
        {0x1234, 8, S_OK, {-1, -1, -1, -1, -1, -1, -1, -1}, ALC_INVALID_ENUM},
    };
    for (const Row& r : rows) {
        std::vector<LONG> v(8, -1);
        EXPECT_EQ(device->alcGetIntegerv(handle, r.param, r.size, v.data()), r.hr) << std::hex << r.param;
        EXPECT_EQ(v, r.values) << std::hex << r.param;
        EXPECT_EQ(Error(), r.error);
    }
    IDrvALContext* current = reinterpret_cast<IDrvALContext*>(0x1234);
    EXPECT_EQ(device->alcGetCurrentContext(&current), S_OK);
    EXPECT_EQ(current, reinterpret_cast<IDrvALContext*>(0x1234));
    EXPECT_EQ(device->alcCloseDevice(nullptr), E_FAIL);
    EXPECT_EQ(Error(), ALC_INVALID_DEVICE);
    // The commit has bound nothing: no context on this engine.
    IDrvALContext* context = nullptr;
    EXPECT_EQ(device->alcCreateContext(handle, nullptr, &context), E_FAIL);
    EXPECT_EQ(Error(), ALC_INVALID_DEVICE);
    ITvFeatureSet* features = nullptr;
    ASSERT_EQ(device->QueryInterface(IID_ITvFeatureSet, reinterpret_cast<void**>(&features)), S_OK);
    EXPECT_EQ(features->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    GUID f{};
    ULONG size = 0;
    EXPECT_EQ(features->QuerySupport(3, f, size), S_OK);
    EXPECT_EQ(size, 96u);
    EXPECT_EQ(features->QuerySupport(4, f, size), E_FAIL);
    features->Release();
}

// alcCloseDevice and alcGetError through the channel receive the address of
// their device word, so whatever the word carries (0, the handle the open
// gave, a word never given) they see a device: the close succeeds and the
// error is read once and cleared.
TEST_F(OpenALDevice, CloseAndGetErrorThroughTheChannelTakeAnyDeviceWord)
{
    const ULONG kOwner = 7;
    HandOutTable table;
    ASSERT_TRUE(table.Init(root));
    ULONG id = 0;
    device->AddRef();
    ASSERT_EQ(table.HandOut(device, IFACE_DRVALDEVICE, kOwner, &id), S_OK);
    auto send = [&](std::vector<ULONG> words, ULONG replyBytes) {
        std::vector<ULONG> reply(replyBytes / 4, 0xCCCCCCCC);
        CIDrvALDeviceProxy_Dispatch(&table, kOwner, reinterpret_cast<const BYTE*>(words.data()),
                                    ULONG(words.size() * 4), reinterpret_cast<BYTE*>(reply.data()), replyBytes);
        return reply;
    };
    // alcOpenDevice("abc"): the name with its zero in one word, the out word after it.
    const auto opened = send({15, 0, id, 0x00636261, 0}, 8);
    ASSERT_EQ(opened[0], ULONG(S_OK));
    const ULONG handle = opened[1];
    ASSERT_NE(handle, 0u);
    for (ULONG word : {0UL, handle, handle ^ 0x10000UL, 0xFFFFFFFFUL}) {
        SCOPED_TRACE(word);
        char text[128] = "";
        EXPECT_EQ(device->alcGetString(nullptr, ALC_DEVICE_SPECIFIER, text), E_FAIL);
        auto r = send({15, 10, id, word, 0xAAAA}, 8);
        EXPECT_EQ(r[0], ULONG(S_OK));
        EXPECT_EQ(r[1], ULONG(ALC_INVALID_DEVICE));
        r = send({15, 10, id, word, 0xAAAA}, 8);
        EXPECT_EQ(r[0], ULONG(S_OK));
        EXPECT_EQ(r[1], ULONG(ALC_NO_ERROR));
        EXPECT_EQ(send({15, 1, id, word}, 4)[0], ULONG(S_OK));
        EXPECT_EQ(send({15, 10, id, word, 0xAAAA}, 8)[1], ULONG(ALC_NO_ERROR)) << "the close stored no error";
    }
}

}  // namespace
