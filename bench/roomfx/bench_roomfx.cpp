// The room-effects engine's cost per moving voice beside OpenAL Soft's
// loopback device. Both sides run the same scene for one second in 10 ms
// updates: a listener walking and turning, and N sources circling it at
// different radii and speeds (so that distance, Doppler and panning change
// every update).
//
// Ours: per update, the listener commit and each emitter's commit (which
// recomputes distance, Doppler, cone and panning, commits the stream
// source when the pitch moved, and hands its two voices' 336-byte channel
// records to the hardware). The card mixes, so no audio is made here.
// OpenAL Soft: per update, the same listener and source properties set,
// then the loopback device renders: 1 frame (the property update of every
// voice with the least mixing) and 480 frames (the 10 ms of audio as well),
// stereo 16-bit at 48 kHz from a looping mono buffer.
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "alternate.h"
#include "roomfx.h"
#include "roomfxemitter.h"
#include "roomfxstream.h"
#include "stubs.h"

namespace {

// Both Run() loops take this many steps, main multiplies by it to get the expected record count,
// and the timing divides by it. The work text in main spells out "100 updates of 10 ms", so it has
// to change along with this.
const int kUpdates = 100;  // one second
// Seconds per update. 100 steps of 0.01 make the one second, and 480 frames at 48,000 Hz last the
// same 0.01 s, so the full render keeps pace with the scene.
const float kStep = 0.01f;

// ---------------------------------------------------------------------------
// What the engine asks of the OS services and the hardware, answered in
// memory on one thread.

class Math final : public IasMathStub {
public:
    // The counts stay at 1 and Release frees nothing, because the object is a plain member of
    // OSSrv and lives exactly as long as it does.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE NondelegatingAddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE NondelegatingRelease() override { return 1; }
    HRESULT STDMETHODCALLTYPE Init(ITvUnknown*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // Only the functions from here to ceil compute anything. asin, tan, fmod, isnan and the others
    // left to IasMathStub return 0, so engine code that starts to use one of them needs an
    // override here first.
    double STDMETHODCALLTYPE acos(double x) override { return std::acos(x); }
    double STDMETHODCALLTYPE atan(double x) override { return std::atan(x); }
    double STDMETHODCALLTYPE atan2(double y, double x) override { return std::atan2(y, x); }
    double STDMETHODCALLTYPE cos(double x) override { return std::cos(x); }
    double STDMETHODCALLTYPE sin(double x) override { return std::sin(x); }
    double STDMETHODCALLTYPE exp(double x) override { return std::exp(x); }
    double STDMETHODCALLTYPE log(double x) override { return std::log(x); }
    double STDMETHODCALLTYPE log10(double x) override { return std::log10(x); }
    double STDMETHODCALLTYPE pow(double x, double y) override { return std::pow(x, y); }
    double STDMETHODCALLTYPE sqrt(double x) override { return std::sqrt(x); }
    double STDMETHODCALLTYPE fabs(double x) override { return std::fabs(x); }
    double STDMETHODCALLTYPE floor(double x) override { return std::floor(x); }
    double STDMETHODCALLTYPE ceil(double x) override { return std::ceil(x); }
    // The size only matters to a caller that sets a buffer aside; SaveFPU and RestoreFPU below
    // never read or write it.
    HRESULT STDMETHODCALLTYPE GetFPUBufSize(ULONG* size) override
    {
        *size = 512;
        return S_OK;
    }
    // Nothing is saved, so our timed runs don't include the cost of storing and reloading the FPU
    // state.
    HRESULT STDMETHODCALLTYPE SaveFPU(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RestoreFPU(void*) override { return S_OK; }
};

// Answers three needs of the engine: the math interface, spin locks and heap blocks. Pages,
// mutexes, timers and files keep the failing answers of IasOSSrvStub.
class OSSrv final : public IasOSSrvStub {
public:
    // Hands out the address of the member without counting a reference, so the pointer is good
    // only while this object lives. Other interface ids get null and E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = iid == IID_IasMath ? static_cast<void*>(&math) : nullptr;
        return *out != nullptr ? S_OK : E_NOINTERFACE;
    }
    // A lock is a counter on the heap that starts at 0; the device argument has no use here.
    HRESULT STDMETHODCALLTYPE CreateSpinLock(void** lock, ITvDevice*) override
    {
        *lock = new ULONG(0);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DestroySpinLock(void* lock) override
    {
        // The cast gives delete the type that CreateSpinLock allocated; deleting through void*
        // would be undefined.
        delete static_cast<ULONG*>(lock);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AcquireSpinLock(void* lock) override
    {
        // Counts instead of waiting, which is enough on one thread: a second acquire takes the
        // counter to 2 rather than hanging, and matching releases bring it back to 0.
        ++*static_cast<ULONG*>(lock);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseSpinLock(void* lock) override
    {
        --*static_cast<ULONG*>(lock);
        return S_OK;
    }
    // Both kinds of heap come from malloc, so the contents are undefined until written, and null
    // on failure goes straight to the caller.
    void* STDMETHODCALLTYPE HeapAlloc(ULONG size) override { return std::malloc(size); }
    void* STDMETHODCALLTYPE LockedHeapAlloc(ULONG size) override { return std::malloc(size); }
    HRESULT STDMETHODCALLTYPE HeapFree(void* block) override
    {
        // Matches the malloc above; a null block is allowed and does nothing.
        std::free(block);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE LockedHeapFree(void* block) override
    {
        std::free(block);
        return S_OK;
    }
    // Held by value, so the pointer given out by QueryInterface needs no release.
    Math math;
};

// A voice that keeps the last channel record, as the card does.
class Stream final : public IhaWaveOutStreamStub {
public:
    // The transport calls succeed without recording a state, since nothing here plays.
    HRESULT STDMETHODCALLTYPE Play() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Pause() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Stop() override { return S_OK; }
    // Keeps just the latest rate, so a pitch change costs one store on this side.
    HRESULT STDMETHODCALLTYPE SetSampleRate(ULONG r) override
    {
        rate = r;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetPriority(ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetUserData(ULONG_PTR) override { return S_OK; }
    // No buffers are ever queued in this voice, so it reports that none were taken back.
    HRESULT STDMETHODCALLTYPE RevokeBuffers(PVOID, PVOID, ULONG* count) override
    {
        *count = 0;
        return S_OK;
    }
    // Reads a whole RFTAPCHANNEL from params, so the caller's block must be at least that long.
    // The copy keeps the cost of writing a record in the timing, and the count is what main
    // checks.
    HRESULT STDMETHODCALLTYPE SetSoundParams2(ULONG, PVOID params) override
    {
        std::memcpy(&record, params, sizeof(record));
        ++records;
        return S_OK;
    }
    // Zeroed until the first call, then overwritten by each new record.
    RFTAPCHANNEL record = {};
    // The record count only grows; main takes the difference of two readings instead of resetting
    // it.
    ULONG rate = 0, records = 0;
};

// Creates the voices and owns them. The engine holds bare pointers, so this object must outlive
// the engine.
class WaveOut final : public IhaWaveOutDeviceStub {
public:
    HRESULT STDMETHODCALLTYPE GetDevCaps(HAWAVEDEVCAPS* caps) override
    {
        *caps = {};
        // Well above the largest scene: 64 emitters with two voices each need 128.
        caps->Voices = 256;
        caps->SendsPerVoice = 8;
        return S_OK;
    }
    // Makes one voice per call, whatever the count and configurations say.
    HRESULT STDMETHODCALLTYPE CreateStreams(ULONG, _HAWAVESTREAMCONFIG**, HAWAVEOUTSTREAMCALLBACK, ULONG,
                                            IhaWaveOutStream** stream) override
    {
        // The vector holds pointers to streams, so when it grows only those pointers move and the
        // addresses already handed out stay valid.
        streams.push_back(std::make_unique<Stream>());
        *stream = streams.back().get();
        return S_OK;
    }
    // Total over all voices since they were created, including the warm-up run in Engine's
    // constructor.
    ULONG Records() const
    {
        ULONG n = 0;
        for (const auto& s : streams) n += s->records;
        return n;
    }
    // Nothing is removed before destruction, so the size is also the number of voices made, which
    // Engine::Voices() returns.
    std::vector<std::unique_ptr<Stream>> streams;
};

// The sample clock stands still at 0. Callers get the address of the counter, not a copy, so the
// object must outlive them.
class Timer final : public IhaTimerMgrStub {
public:
    volatile ULONGLONG* STDMETHODCALLTYPE GetSampleCounter() override { return &counter; }
    volatile ULONGLONG counter = 0;
};

// Exists to lead the engine to the timer; the other hardware manager calls keep the stub's
// answers.
class HwMgr final : public IhaAudioHwMgrStub {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = iid == IID_IhaTimerMgr ? static_cast<IhaTimerMgr*>(&timer) : nullptr;
        return *out != nullptr ? S_OK : E_NOINTERFACE;
    }
    Timer timer;
};

// The root from which the engine reaches the rest: the OS services through QueryInterface, the
// hardware manager through GetAudioHwMgr, and the timer through that.
class AudioDevice final : public ITvAudioDeviceStub {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        // Each pointer is cast to its interface before it becomes void*, because the caller will
        // read it back as that interface and void* allows no later adjustment.
        if (iid == IID_IasOSSrv) {
            *out = static_cast<IasOSSrv*>(&os);
            return S_OK;
        }
        *out = iid == IID_ITvAudioDevice ? static_cast<ITvAudioDevice*>(this) : nullptr;
        return *out != nullptr ? S_OK : E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE GetAudioHwMgr(IhaAudioHwMgr** out) override
    {
        *out = &hw;
        return S_OK;
    }
    // Held by value so that one device object carries the whole chain of fakes.
    OSSrv os;
    HwMgr hw;
};

// The scene: where everything is at update u.
struct Scene {
    // Depends on the update number alone, so both sides and every round see the same path.
    static void Listener(int u, float* position, float* velocity, float* front)
    {
        // At u = 50, t is 0.5 s: the listener is at x = 0.25 and faces (0.149, 0, 0.989), a unit
        // vector that stays level.
        const float t = u * kStep;
        position[0] = 0.5f * t;
        position[1] = 0.0f;
        position[2] = 0.0f;
        // The derivative of 0.5 * t above; change the two together, or the Doppler shift won't fit
        // the movement.
        velocity[0] = 0.5f;
        velocity[1] = velocity[2] = 0.0f;
        front[0] = std::sin(0.3f * t);
        front[1] = 0.0f;
        front[2] = std::cos(0.3f * t);
    }
    // Circles the origin in the x-z plane with a small bob in height. The index sets radius,
    // angular speed, starting angle and bob phase, so no two sources move alike.
    static void Source(int i, int u, float* position, float* velocity)
    {
        // For i = 10, r is 8.5 and w is 1.8, which gives a speed on the circle of 15.3 units a
        // second.
        const float t = u * kStep, r = 1.5f + 0.7f * i, w = 0.5f + 0.13f * i, phase = 0.7f * i;
        position[0] = r * std::cos(w * t + phase);
        position[1] = 0.3f * std::sin(0.5f * t + i);
        position[2] = r * std::sin(w * t + phase);
        // The three velocity terms are the time derivatives of the three positions: 0.3 * sin(0.5
        // * t + i), for instance, gives 0.15 * cos(0.5 * t + i).
        velocity[0] = -r * w * std::sin(w * t + phase);
        velocity[1] = 0.15f * std::cos(0.5f * t + i);
        velocity[2] = r * w * std::cos(w * t + phase);
    }
};

// ---------------------------------------------------------------------------
// Ours

class Engine {
public:
    // Builds the scene from the engine outward: the environment, listener, sources and emitters
    // are all initialised with a pointer to the engine, so it has to come first.
    explicit Engine(int voices)
    {
        engine.Init(&device, &waveOut, nullptr, nullptr, nullptr, nullptr);
        environment.Init(&engine, 0);
        listener.Init(&engine, nullptr);
        for (int i = 0; i < voices; ++i) {
            auto source = std::make_unique<CasRFStreamSoundSource>();
            HAWAVEFORMAT format = {48000, 32, 1, 0};
            source->Init(&engine, &format, 0, nullptr, nullptr);
            auto emitter = std::make_unique<CasRFEmitter>();
            emitter->Init(&engine, nullptr);
            // A borrowed pointer; the sources vector keeps ownership.
            emitter->m_source = source.get();
            emitter->m_channels = 1;
            emitter->m_select = 0x4;
            // The fields above are written directly, not through a setter, so the change is marked
            // by hand before Commit(). The OR keeps marks that are already set.
            emitter->m_changes |= CasRFEmitter::F_VOICES;
            emitter->SetListener(&listener);
            emitter->SetEnvironment(&environment);
            // The same factor that the OpenAL side sets with alDopplerFactor.
            emitter->m_dopplerFactor = 1.0f;
            emitter->Commit();
            source->Play();  // the voices report playing; the emitter switches them on
            // Moving the owner leaves the object where it is, so the emitter's m_source still
            // points to it.
            sources.push_back(std::move(source));
            emitters.push_back(std::move(emitter));
        }
        // An untimed pass, so that first-time work is done before main counts records or starts
        // timing.
        Run();
    }
    ~Engine()
    {
        // Emitters go first because they point into the sources. The listener, environment, engine
        // and voices are still alive at this point.
        emitters.clear();
        sources.clear();
    }
    // Every run starts again at u = 0, so its first update moves everything back from where the
    // previous run ended, and no update repeats the positions before it.
    void Run()
    {
        for (int u = 0; u < kUpdates; ++u) {
            float p[3], v[3], f[3];
            Scene::Listener(u, p, v, f);
            listener.m_position = {p[0], p[1], p[2]};
            listener.m_velocity = {v[0], v[1], v[2]};
            listener.m_front = {f[0], f[1], f[2]};
            // Committed ahead of the emitters, so that they work from this update's listener and
            // not the previous one.
            listener.Commit();
            for (size_t i = 0; i < emitters.size(); ++i) {
                // Reuses p and v, whose listener values have already been copied out.
                Scene::Source(int(i), u, p, v);
                emitters[i]->SetPosition({p[0], p[1], p[2]});
                emitters[i]->SetVelocity({v[0], v[1], v[2]});
                emitters[i]->Commit();
            }
        }
    }
    size_t Voices() const { return waveOut.streams.size(); }
    ULONG Records() const { return waveOut.Records(); }

private:
    // Declaration order matters: members are destroyed in reverse, so the device and the voices
    // outlast the engine and everything that was initialised with it.
    AudioDevice device;
    WaveOut waveOut;
    CasEnvAudioDevice engine;
    CasRFEnvironment environment;
    CasRFListener listener;
    std::vector<std::unique_ptr<CasRFStreamSoundSource>> sources;
    std::vector<std::unique_ptr<CasRFEmitter>> emitters;
};

// ---------------------------------------------------------------------------
// OpenAL Soft

class OpenAL {
public:
    // A failure returns early with m_ok still false, so the caller has to ask Ok() before using
    // the object. The buffer holds two samples a frame: 960 for 480 frames.
    OpenAL(int voices, int frames) : m_frames(frames), m_out(size_t(frames) * 2)
    {
        // The loopback calls are extensions, so they are looked up by name at run time; null means
        // the library lacks them.
        auto open =
            reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
        m_render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
        if (open == nullptr || m_render == nullptr) return;
        m_device = open(nullptr);
        // Key and value pairs, ended by the 0. A loopback device has no hardware format to fall
        // back on, so channels, sample type and rate are all given.
        const ALCint attributes[] = {ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT,
                                     ALC_SHORT_SOFT,           ALC_FREQUENCY,   48000,
                                     ALC_MONO_SOURCES,         voices,          0};
        m_context = m_device != nullptr ? alcCreateContext(m_device, attributes) : nullptr;
        if (m_context == nullptr) return;
        // The al* calls work on the current context, so none of them may come before this.
        alcMakeContextCurrent(m_context);
        std::vector<short> noise(48000);
        unsigned x = 1;
        // The unsigned product wraps and the upper 16 bits become the sample; from x = 1 the first
        // is 16838. With a fixed seed, every run mixes the same noise.
        for (auto& s : noise) s = short((x = x * 1103515245u + 12345u) >> 16);
        alGenBuffers(1, &m_buffer);
        // The size is in bytes: 48,000 samples make 96,000.
        alBufferData(m_buffer, AL_FORMAT_MONO16, noise.data(), ALsizei(noise.size() * 2), 48000);
        alDopplerFactor(1.0f);
        alSpeedOfSound(343.3f);
        // With the default reference distance and rolloff of 1, the gain is one over the distance:
        // source 0 starts 1.5 away and gets about 0.67.
        alDistanceModel(AL_INVERSE_DISTANCE_CLAMPED);
        m_sources.resize(size_t(voices));
        alGenSources(voices, m_sources.data());
        for (ALuint s : m_sources) {
            alSourcei(s, AL_BUFFER, ALint(m_buffer));
            // The buffer lasts one second but the runs are repeated many times; without looping
            // the sources would stop and later rounds would mix nothing.
            alSourcei(s, AL_LOOPING, AL_TRUE);
            alSourcePlay(s);
        }
        // OpenAL keeps the first error until it is asked for, so one test covers the al* calls
        // above.
        m_ok = alGetError() == AL_NO_ERROR;
        // Warms up the device and leaves audio in m_out for Rms().
        Run();
    }
    ~OpenAL()
    {
        if (m_context != nullptr) {
            alDeleteSources(ALsizei(m_sources.size()), m_sources.data());
            alDeleteBuffers(1, &m_buffer);
            // A context shouldn't be current when it is destroyed, and a device can't be closed
            // while it still has one; hence this order. The null tests cover a constructor that
            // stopped early.
            alcMakeContextCurrent(nullptr);
            alcDestroyContext(m_context);
        }
        if (m_device != nullptr) alcCloseDevice(m_device);
    }
    bool Ok() const { return m_ok; }
    // RMS of the last update's output.
    double Rms() const
    {
        // Sums in double over both channels, as the squares of 960 samples can exceed an int.
        double e = 0;
        for (short x : m_out) e += double(x) * x;
        return m_out.empty() ? 0.0 : std::sqrt(e / double(m_out.size()));
    }
    // Matches Engine::Run() step for step: the listener, then each source, then the work that
    // takes up the new values.
    void Run()
    {
        // main keeps two of these objects alive, each with its own context, so the right one must
        // be chosen again on every run.
        alcMakeContextCurrent(m_context);
        for (int u = 0; u < kUpdates; ++u) {
            float p[3], v[3], f[3];
            Scene::Listener(u, p, v, f);
            // The facing vector followed by the up vector; the facing is level, so the two are
            // always at right angles.
            const float orientation[6] = {f[0], f[1], f[2], 0.0f, 1.0f, 0.0f};
            alListenerfv(AL_POSITION, p);
            alListenerfv(AL_VELOCITY, v);
            alListenerfv(AL_ORIENTATION, orientation);
            for (size_t i = 0; i < m_sources.size(); ++i) {
                Scene::Source(int(i), u, p, v);
                alSourcefv(m_sources[i], AL_POSITION, p);
                alSourcefv(m_sources[i], AL_VELOCITY, v);
            }
            // With m_frames = 1 the audio advances 1/48000 s while the scene moves on 10 ms, which
            // leaves almost only the property work to be timed.
            m_render(m_device, m_out.data(), m_frames);
        }
        tvbench::Keep(m_out.data());
    }

private:
    int m_frames;
    std::vector<short> m_out;
    // The null defaults from here on tell the destructor how far the constructor got.
    LPALCRENDERSAMPLESSOFT m_render = nullptr;
    ALCdevice* m_device = nullptr;
    ALCcontext* m_context = nullptr;
    ALuint m_buffer = 0;
    std::vector<ALuint> m_sources;
    bool m_ok = false;
};

}  // namespace

// For each voice count, builds both sides, checks that they do real work, and only then times
// them.
int main(int argc, char** argv)
{
    const int rounds = tvbench::Rounds(argc, argv, 15);
    for (int voices : {8, 16, 32, 64}) {
        Engine ours(voices);
        // The same scene twice, differing only in how much is rendered per update.
        OpenAL update(voices, 1), render(voices, 480);
        if (!update.Ok() || !render.Ok()) {
            std::printf("bench_roomfx: OpenAL Soft's loopback device could not be opened\n");
            return 1;
        }
        const std::string n = std::to_string(voices);
        // The constructor's warm-up has already added records, so only the difference belongs to
        // the run below.
        const ULONG before = ours.Records();
        ours.Run();
        // With 8 emitters of two voices each, one run should make 16 * 100 = 1600.
        const ULONG made = ours.Records() - before;
        const std::string records = std::to_string(made);
        // Before timing: the engine makes no sound (the card mixes), so what
        // can be checked is that both sides did the work: ours a new channel
        // record for every voice in every update, OpenAL Soft sound.
        if (made != ULONG(ours.Voices()) * kUpdates || !(render.Rms() > 0.0)) {
            std::fprintf(stderr,
                         "bench_roomfx: %s voices: %lu channel records of %zu, OpenAL Soft RMS %.1f: not timed\n",
                         n.c_str(), (unsigned long)made, ours.Voices() * size_t(kUpdates), render.Rms());
            // Ends the whole bench at the first count that fails; results for smaller counts are
            // already printed.
            return 1;
        }
        // The lambdas hold references to ours, update and render, so the comparison must finish
        // within this pass of the loop.
        std::vector<tvbench::Side> sides = {
            {"room-effects engine",
             "listener + " + n + " emitter commits (+ source commits), " + records + " channel records to " +
                 std::to_string(ours.Voices()) + " voices, no audio",
             [&] { ours.Run(); },
             {}},
            {"OpenAL Soft, 1 frame",
             "properties of listener + " + n + " sources, render 1 stereo s16 frame",
             [&] { update.Run(); },
             {}},
            {"OpenAL Soft, 10 ms",
             "the same, render 480 stereo s16 frames (mixing " + n + " voices)",
             [&] { render.Run(); },
             {},
             "it also mixes 10 ms of audio, which ours leaves to the card; the 1-frame row is the like-for-like "
             "one"},
        };
        const std::string title = "room effects, " + n + " moving voices";
        const std::string work = "100 updates of 10 ms (one second), " + n + " voices";
        // Here a voice means an emitter, not a hardware voice: 8 voices give 800 units a run,
        // although the engine writes two records for each.
        tvbench::Compare(title.c_str(), work.c_str(), double(kUpdates) * voices, "voice-update", sides, rounds);
        std::printf("\n");
    }
    return 0;
}
