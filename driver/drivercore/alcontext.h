// CALContext: one OpenAL context on its device's room-effects engine: a
// listener, a source environment every 3D source feeds (and a primary one
// no call touches), 32 sources, each a 3D emitter playing one static buffer
// or a queue, and 4096 buffers whose sample memory the calling process
// writes in place. The proxy runs requests concurrently, so every call
// holds the context's lock for its whole length (a call that calls another
// through the interface takes it again), and so does the cleanup of a
// closing process; each brackets its floating-point work with the math
// facet inside the lock.
#pragma once

#include "openal.h"

// The primary view: slot 3 destroys.
class ITvUnknownDeleting : public ITvUnknown {
public:
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 3
};

class CALContext final : public ITvUnknownDeleting, public IDrvALContext {
public:
    static void* operator new(size_t size) noexcept { return TvDriverNew(size); }
    static void operator delete(void* block) { TvDriverDelete(block); }

    CALContext(CasEnvAudioDevice* engine, IDrvALDevice* device);
    // Whatever the construction could not make leaves the context unusable:
    // without its listener or an environment it would play every source
    // unplaced.
    bool Ready() const { return m_math != nullptr && m_lock != nullptr && m_buffers[0] != nullptr && m_partsMade; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return m_os->InterlockedIncrement(&m_refs); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG n = m_os->InterlockedDecrement(&m_refs);
        if (n == 0) DeletingDestructor(TV_DELETE_MEMORY);
        return n;
    }
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override
    {
        this->~CALContext();
        if (flags & TV_DELETE_MEMORY) TvDriverDelete(this);
    }

    HRESULT STDMETHODCALLTYPE alListeneri(ULONG param, LONG value) override;
    HRESULT STDMETHODCALLTYPE alListenerf(ULONG param, float value) override;
    HRESULT STDMETHODCALLTYPE alListener3f(ULONG param, float x, float y, float z) override;
    HRESULT STDMETHODCALLTYPE alListenerfv(ULONG param, const float* values) override;
    HRESULT STDMETHODCALLTYPE alGetListeneri(ULONG param, LONG* value) override;
    HRESULT STDMETHODCALLTYPE alGetListenerf(ULONG param, float* value) override;
    HRESULT STDMETHODCALLTYPE alGetListener3f(ULONG param, float* x, float* y, float* z) override;
    HRESULT STDMETHODCALLTYPE alGetListenerfv(ULONG param, float* values) override;
    HRESULT STDMETHODCALLTYPE alGenSources(ULONG n, ULONG* names) override;
    HRESULT STDMETHODCALLTYPE alDeleteSources(ULONG n, const ULONG* names) override;
    HRESULT STDMETHODCALLTYPE alIsSource(ULONG name, BYTE* out) override;
    HRESULT STDMETHODCALLTYPE alSourcei(ULONG name, ULONG param, LONG value) override;
    HRESULT STDMETHODCALLTYPE alSourcef(ULONG name, ULONG param, float value) override;
    HRESULT STDMETHODCALLTYPE alSource3f(ULONG name, ULONG param, float x, float y, float z) override;
    HRESULT STDMETHODCALLTYPE alSourcefv(ULONG name, ULONG param, const float* values) override;
    HRESULT STDMETHODCALLTYPE alGetSourcei(ULONG name, ULONG param, LONG* value) override;
    HRESULT STDMETHODCALLTYPE alGetSourcef(ULONG name, ULONG param, float* value) override;
    HRESULT STDMETHODCALLTYPE alGetSource3f(ULONG name, ULONG param, float* x, float* y, float* z) override;
    HRESULT STDMETHODCALLTYPE alGetSourcefv(ULONG name, ULONG param, float* values) override;
    HRESULT STDMETHODCALLTYPE alSourcePlayv(ULONG n, const ULONG* names) override;
    HRESULT STDMETHODCALLTYPE alSourcePausev(ULONG n, const ULONG* names) override;
    HRESULT STDMETHODCALLTYPE alSourceStopv(ULONG n, const ULONG* names) override;
    HRESULT STDMETHODCALLTYPE alSourceRewindv(ULONG n, const ULONG* names) override;
    HRESULT STDMETHODCALLTYPE alSourcePlay(ULONG name) override;
    HRESULT STDMETHODCALLTYPE alSourcePause(ULONG name) override;
    HRESULT STDMETHODCALLTYPE alSourceStop(ULONG name) override;
    HRESULT STDMETHODCALLTYPE alSourceRewind(ULONG name) override;
    HRESULT STDMETHODCALLTYPE alGenBuffers(ULONG n, ULONG* names) override;
    HRESULT STDMETHODCALLTYPE alDeleteBuffers(ULONG n, const ULONG* names) override;
    HRESULT STDMETHODCALLTYPE alIsBuffer(ULONG name, BYTE* out) override;
    HRESULT STDMETHODCALLTYPE alAllocBuffer(ULONG name, ULONG format, ULONG size, ULONG frequency,
                                            void** address) override;
    HRESULT STDMETHODCALLTYPE alGetBufferi(ULONG name, ULONG param, LONG* value) override;
    HRESULT STDMETHODCALLTYPE alGetBufferf(ULONG name, ULONG param, float* value) override;
    HRESULT STDMETHODCALLTYPE alSourceQueueBuffers(ULONG source, ULONG n, const ULONG* names) override;
    HRESULT STDMETHODCALLTYPE alSourceUnqueueBuffers(ULONG source, ULONG n, ULONG* names) override;
    HRESULT STDMETHODCALLTYPE alDistanceModel(ULONG model) override;
    HRESULT STDMETHODCALLTYPE alDopplerFactor(float value) override;
    HRESULT STDMETHODCALLTYPE alDopplerVelocity(float value) override;
    HRESULT STDMETHODCALLTYPE alGetError(ULONG* code) override;
    HRESULT STDMETHODCALLTYPE alSetError(ULONG code) override;
    HRESULT STDMETHODCALLTYPE alGetBooleanv(ULONG param, BYTE* value) override;
    HRESULT STDMETHODCALLTYPE alGetIntegerv(ULONG param, LONG* value) override;
    HRESULT STDMETHODCALLTYPE alGetFloatv(ULONG param, float* value) override;
    HRESULT STDMETHODCALLTYPE alGetDoublev(ULONG param, double* value) override;
    HRESULT STDMETHODCALLTYPE alGetString(ULONG param, char* text) override;
    HRESULT STDMETHODCALLTYPE alIsEnabled(ULONG capability, BYTE* out) override;
    HRESULT STDMETHODCALLTYPE alEnable(ULONG capability) override;
    HRESULT STDMETHODCALLTYPE alDisable(ULONG capability) override;
    HRESULT STDMETHODCALLTYPE alIsExtensionPresent(const char* name, BYTE* out) override;
    HRESULT STDMETHODCALLTYPE alRVBSet(const GUID* set, ULONG id, ULONG source, void* value, ULONG size) override;
    HRESULT STDMETHODCALLTYPE alRVBGet(const GUID* set, ULONG id, ULONG source, void* value, ULONG size) override;

    // The calling process is gone: every source stops and goes, every
    // buffer's pages (and so their view in that process) are given back,
    // once a call in flight on another thread has left.
    void ReleaseClient();

    // For tests: the reverb-API level support the source environment's
    // reverb plug-in would answer (null: ask the environment).
    typedef BOOL (*RVBSupportHook)(LONG level);
    void SetRVBSupportHook(RVBSupportHook hook) { m_rvbSupport = hook; }
    CasRFListener* Listener() const { return m_listener; }
    CasRFEnvironment* SourceEnvironment() const { return m_environment; }
    const ALSource* Source(ULONG name) const { return name < ALDRV_SOURCES ? m_sources[name] : nullptr; }
    const ALBuffer* Buffer(ULONG name) const { return name < ALDRV_BUFFERS ? m_buffers[name] : nullptr; }

private:
    ~CALContext();

    // The context's lock, held by one call (or the cleanup) at a time.
    class Held {
    public:
        explicit Held(const CALContext* c) : m_c(c) { m_c->m_os->WaitMutex(m_c->m_lock); }
        ~Held() { m_c->m_os->ReleaseMutex(m_c->m_lock); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        const CALContext* m_c;
    };

    HRESULT Fail(ULONG error)
    {
        m_error = error;
        return E_FAIL;
    }
    ALSource* Src(ULONG name) const { return name < ALDRV_SOURCES ? m_sources[name] : nullptr; }
    // A generated buffer (1 to 4095).
    ALBuffer* Gen(ULONG name) const { return name != 0 && name < ALDRV_BUFFERS ? m_buffers[name] : nullptr; }
    // Commits the listener, then every source's emitter: the last emitter's
    // result.
    HRESULT CommitAll();
    // Commits the source's emitter; a voice its sound source could not have
    // for want of memory fails the call with AL_OUT_OF_MEMORY.
    HRESULT CommitEmitter(ALSource* s)
    {
        if (!s->Emitter->Commit()) return E_FAIL;
        return ShortOfMemory(s) ? Fail(AL_OUT_OF_MEMORY) : S_OK;
    }
    bool ShortOfMemory(ALSource* s)
    {
        const bool stream = s->Stream != nullptr && s->Stream->TakeNoMemory();
        const bool fixed = s->Static != nullptr && s->Static->TakeNoMemory();
        return stream || fixed;
    }
    void DestroySource(ULONG name);
    // Every source and every generated buffer with its pages.
    void FreeClientObjects();
    void FreePages(ALBuffer* b);
    void EmptyQueue(ALSource* s);
    void BindEmitter(ALSource* s, CasRFSoundSource* source, const ALBuffer* b);
    HRESULT BindStatic(ALSource* s, ULONG buffer);
    void DetachSoundSource(ALSource* s);
    CasRFSoundSource* SoundSource(ALSource* s) const
    {
        return s->Stream != nullptr ? static_cast<CasRFSoundSource*>(s->Stream) : s->Static;
    }
    void RefreshCurrent(ALSource* s);
    bool Ended(ALSource* s);
    // Stop, restart and rewind of the play table.
    void StopSource(ALSource* s);
    void Requeue(ALSource* s);
    void ApplyPitch(ALSource* s);
    void ApplyGain(ALSource* s);
    // The reverb-API property sets (alreverb.cpp).
    HRESULT CommitRoom();
    HRESULT ListenerSet(ULONG version, ULONG id, const BYTE* value, ULONG size);
    HRESULT ListenerGet(ULONG version, ULONG id, BYTE* value, ULONG size);
    HRESULT ListenerAll(ULONG version, const BYTE* value);
    HRESULT Preset(ULONG version, ULONG number);
    HRESULT BufferSet(ULONG version, ALSource* s, ULONG id, const BYTE* value, ULONG size);
    HRESULT BufferGet(ULONG version, ALSource* s, ULONG id, BYTE* value, ULONG size);

    ULONG m_refs = 0;
    IasOSSrv* m_os = nullptr;
    void* m_lock = nullptr;
    IasMath* m_math = nullptr;
    ULONG m_fpuSize = 0;
    bool m_partsMade = false;  // the listener and both environments made and started
    ULONG m_error = AL_NO_ERROR;
    ULONG m_model = AL_INVERSE_DISTANCE_CLAMPED;
    CasEnvAudioDevice* m_engine;
    IDrvALDevice* m_device;
    CasRFListener* m_listener = nullptr;
    CasRFEnvironment* m_environment = nullptr;
    CasRFEnvironment* m_primary = nullptr;
    ALBuffer* m_buffers[ALDRV_BUFFERS];
    ALSource* m_sources[ALDRV_SOURCES];
    RVBSupportHook m_rvbSupport = nullptr;
};

// The entry of an AL call: the context's lock, then the floating-point
// state saved, both until the call returns.
#define AL_LOCK Held held(this)
#define AL_ENTER \
    AL_LOCK;     \
    ALFpuBracket fpu(m_math, m_fpuSize)
