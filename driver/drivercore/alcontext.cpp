// CALContext: the context object, its listener and its source parameters.
// Vectors enter and leave as (x, y, -z): OpenAL is right-handed, the engine
// left-handed. Gains are linear here and levels in dB in the engine.
#include "alcontext.h"

#include <string.h>

#include "rfmath.h"

using RFMATH::Amp2dB;
using RFMATH::dB2Amp;
using RFMATH::RF3DVECTOR;

namespace {

// The gap between 1 and the next larger float, used by Normalize as the length a vector must
// exceed.
const float kFltEpsilon = 1.1920929e-07f;

// Turns a vector from one handedness to the other. It is its own inverse: (1, 2, 3) becomes (1, 2,
// -3) and back.
RF3DVECTOR Flip(float x, float y, float z) { return {x, y, -z}; }

// The way out for vectors that came in through Flip. A null pointer skips its component, so a
// caller may ask for just one of them.
void Out3(const RF3DVECTOR& v, float* x, float* y, float* z)
{
    if (x != nullptr) *x = v.x;
    if (y != nullptr) *y = v.y;
    if (z != nullptr) *z = -v.z;
}

// Normalizes v; false for a vector too short to have a direction.
bool Normalize(RF3DVECTOR* v)
{
    // (3, 0, 4) has the length 5 and becomes (0.6, 0, 0.8). The comparison below is written as a
    // negation so that a NaN length is refused too, and a refused vector is left as it was.
    const float m = RFMATH::Magnitude(*v);
    if (!(m > kFltEpsilon)) return false;
    *v = {v->x / m, v->y / m, v->z / m};
    return true;
}

// An angle given as a float, truncated; false when it has no integer value.
bool Angle(float value, ULONG* out)
{
    // 90.7 gives 90. The upper bound is 2 to the 32nd, the first value that no longer fits. NaN
    // fails both comparisons and is refused, which matters because converting it would be
    // undefined.
    if (!(value >= 0.0f && value < 4294967296.0f)) return false;
    *out = ULONG(value);
    return true;
}

}  // namespace

// Saves the floating-point state on entry to a scope and restores it on leaving, so the engine's
// arithmetic does not disturb the thread that called. A state larger than m_area is not saved.
ALFpuBracket::ALFpuBracket(IasMath* math, ULONG size) : m_math(math)
{
    if (m_math != nullptr && size <= sizeof(m_area)) m_saved = m_math->SaveFPU(m_area) == S_OK;
}

ALFpuBracket::~ALFpuBracket()
{
    // Restores what was really saved and nothing else; otherwise m_area would hold no valid state
    // to load.
    if (m_saved) m_math->RestoreFPU(m_area);
}

// A constructor cannot return a failure, so it leaves a null m_lock or m_math, or a false
// m_partsMade. NewALContext asks Ready afterwards and destroys a context that did not come up.
CALContext::CALContext(CasEnvAudioDevice* engine, IDrvALDevice* device) : m_engine(engine), m_device(device)
{
    // A null entry means a free name, so both tables must be cleared before anything counts or
    // looks up names.
    for (ULONG i = 0; i < ALDRV_BUFFERS; ++i) m_buffers[i] = nullptr;
    for (ULONG i = 0; i < ALDRV_SOURCES; ++i) m_sources[i] = nullptr;
    m_device->AddRef();
    m_os = engine->OSSrv();
    m_os->AddRef();
    if (FAILED(m_os->CreateMutex(&m_lock))) m_lock = nullptr;
    if (m_lock == nullptr || FAILED(m_os->QueryInterface(IID_IasMath, reinterpret_cast<void**>(&m_math))) ||
        m_math == nullptr) {
        // A null m_math tells the destructor that none of the parts below were made, and it skips
        // them.
        m_math = nullptr;
        return;
    }
    if (FAILED(m_math->GetFPUBufSize(&m_fpuSize))) m_fpuSize = 0;
    // Nobody else reaches the context before it is handed out: no lock.
    ALFpuBracket fpu(m_math, m_fpuSize);
    bool started = true;
    m_listener = new CasRFListener;
    if (m_listener != nullptr) {
        started = SUCCEEDED(m_listener->Init(engine, nullptr));
        m_listener->m_position = {0, 0, 0};
        m_listener->m_velocity = {0, 0, 0};
        // In the engine's axes this looks along +z, which reads back through Out3 as (0, 0, -1)
        // with (0, 1, 0) up, the default orientation of OpenAL.
        m_listener->m_top = {0, 1, 0};
        m_listener->m_front = {0, 0, 1};
        m_listener->Commit();
    }
    m_primary = new CasRFEnvironment;
    // Init stands to the left of the && so that it runs even if an earlier part failed to start.
    // The destructor deletes the parts in either case.
    if (m_primary != nullptr) started = SUCCEEDED(m_primary->Init(engine, 1)) && started;
    m_environment = new CasRFEnvironment;
    if (m_environment != nullptr) started = SUCCEEDED(m_environment->Init(engine, 0)) && started;
    m_partsMade = started && m_listener != nullptr && m_primary != nullptr && m_environment != nullptr;
    // Buffer 0 stands for no buffer. Being all zeros it has no samples, so binding it just
    // detaches a source.
    m_buffers[0] = static_cast<ALBuffer*>(TvDriverNew(sizeof(ALBuffer)));
    if (m_buffers[0] != nullptr) {
        memset(m_buffers[0], 0, sizeof(ALBuffer));
        // A count that no source accounts for. It stays above zero, so the in-use tests of
        // alDeleteBuffers and alAllocBuffer would turn this buffer away.
        m_buffers[0]->RefCount = 1;
    }
}

// Takes down in the reverse order of construction. The inner block ends the floating-point bracket
// before m_math is released, since the bracket's destructor still calls it.
CALContext::~CALContext()
{
    if (m_math != nullptr) {
        {
            // The last reference is gone: no call can be in flight.
            ALFpuBracket fpu(m_math, m_fpuSize);
            // Goes first because the emitters of the sources refer to the listener and the
            // environment deleted below.
            FreeClientObjects();
            // FreeClientObjects starts at entry 1, so buffer 0 is freed here.
            TvDriverDelete(m_buffers[0]);
            delete m_environment;
            delete m_primary;
            delete m_listener;
        }
        m_math->Release();
    }
    if (m_lock != nullptr) m_os->DeleteMutex(m_lock);
    // Comes after the mutex has been deleted, which needs m_os.
    m_os->Release();
    m_device->Release();
}

// Frees what the client made while the context itself lives on until its last reference goes. The
// destructor later runs over the emptied tables again and finds nothing to do.
void CALContext::ReleaseClient()
{
    AL_LOCK;
    FreeClientObjects();
}

void CALContext::FreeClientObjects()
{
    // Sources go first: destroying them stops the sounds and gives up their hold on the buffers.
    // The loop below then frees pages without looking at the reference counts.
    for (ULONG i = 0; i < ALDRV_SOURCES; ++i) DestroySource(i);
    for (ULONG i = 1; i < ALDRV_BUFFERS; ++i) {
        if (m_buffers[i] == nullptr) continue;
        FreePages(m_buffers[i]);
        TvDriverDelete(m_buffers[i]);
        m_buffers[i] = nullptr;
    }
}

// The object has two interface views, which may lie at different addresses, so each cast picks the
// view that belongs to the asked interface. IUnknown gives the same pointer as IDrvALContext,
// which keeps the COM rule of one identity.
HRESULT STDMETHODCALLTYPE CALContext::QueryInterface(REFIID iid, void** out)
{
    if (iid == IID_IUnknown || iid == IID_IDrvALContext)
        *out = static_cast<IDrvALContext*>(this);
    else if (iid == IID_ITvUnknown)
        *out = static_cast<ITvUnknownDeleting*>(this);
    else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// Makes a context and hands it out with one reference, or returns null. Nothing of a failed
// attempt remains.
IDrvALContext* NewALContext(CasEnvAudioDevice* engine, IDrvALDevice* device)
{
    if (engine == nullptr || engine->OSSrv() == nullptr) return nullptr;
    CALContext* context = new CALContext(engine, device);
    if (context == nullptr) return nullptr;
    if (!context->Ready()) {
        // No reference has been counted yet, so Release cannot be used; the object is destroyed
        // and its memory freed directly.
        context->DeletingDestructor(TV_DELETE_MEMORY);
        return nullptr;
    }
    context->AddRef();
    return static_cast<IDrvALContext*>(context);
}

void CALContext_CloseObject(ITvUnknown* object, ULONG kind)
{
    // Entries of other kinds are no contexts and must not be cast to one.
    if (kind != IFACE_DRVALCONTEXT || object == nullptr) return;
    // A context entry's object is the IDrvALContext view.
    auto* context = static_cast<CALContext*>(reinterpret_cast<IDrvALContext*>(object));
    context->ReleaseClient();
}

// ---------------------------------------------------------- commits

HRESULT CALContext::CommitAll()
{
    m_listener->Commit();
    HRESULT hr = S_OK;
    for (ALSource* s : m_sources)
        if (s != nullptr) hr = CommitEmitter(s);
    return hr;
}

// ---------------------------------------------------------- listener

HRESULT STDMETHODCALLTYPE CALContext::alListeneri(ULONG, LONG)
{
    AL_ENTER;
    if (m_listener == nullptr) return E_FAIL;
    // The listener has no integer parameters, so this ends in AL_INVALID_ENUM for each one; the
    // commit is still done, as in the other setters.
    m_error = AL_INVALID_ENUM;
    return CommitAll();
}

// The gain is stored as a level in dB: 1 is 0 dB and 0.5 about -6 dB.
HRESULT STDMETHODCALLTYPE CALContext::alListenerf(ULONG param, float value)
{
    AL_ENTER;
    if (m_listener == nullptr) return E_FAIL;
    if (param == AL_GAIN)
        m_listener->m_level = Amp2dB(value);
    else
        m_error = AL_INVALID_ENUM;
    return CommitAll();
}

HRESULT STDMETHODCALLTYPE CALContext::alListener3f(ULONG param, float x, float y, float z)
{
    AL_ENTER;
    if (m_listener == nullptr) return E_FAIL;
    if (param == AL_POSITION)
        m_listener->m_position = Flip(x, y, z);
    else if (param == AL_VELOCITY)
        m_listener->m_velocity = Flip(x, y, z);
    else
        m_error = AL_INVALID_ENUM;
    return CommitAll();
}

HRESULT STDMETHODCALLTYPE CALContext::alListenerfv(ULONG param, const float* v)
{
    AL_ENTER;
    if (m_listener == nullptr) return E_FAIL;
    // Checked ahead of the parameter, so a null array is AL_INVALID_VALUE even when the parameter
    // is unknown as well.
    if (v == nullptr) return Fail(AL_INVALID_VALUE);
    if (param == AL_POSITION) {
        m_listener->m_position = Flip(v[0], v[1], v[2]);
    } else if (param == AL_VELOCITY) {
        m_listener->m_velocity = Flip(v[0], v[1], v[2]);
    } else if (param == AL_ORIENTATION) {
        // An orientation is six floats, first the direction looked at, then the one pointing up.
        RF3DVECTOR at = Flip(v[0], v[1], v[2]);
        RF3DVECTOR up = Flip(v[3], v[4], v[5]);
        // The two are taken separately: a zero vector leaves its old direction in force while the
        // other is still updated.
        if (Normalize(&at)) m_listener->m_front = at;
        if (Normalize(&up)) m_listener->m_top = up;
    } else {
        m_error = AL_INVALID_ENUM;
    }
    return CommitAll();
}

HRESULT STDMETHODCALLTYPE CALContext::alGetListeneri(ULONG, LONG*)
{
    AL_ENTER;
    if (m_listener == nullptr) return E_FAIL;
    m_error = AL_INVALID_ENUM;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alGetListenerf(ULONG param, float* value)
{
    AL_ENTER;
    if (m_listener == nullptr) return E_FAIL;
    // The value is converted back from dB, so it can differ from the one set by a rounding error.
    if (param != AL_GAIN)
        m_error = AL_INVALID_ENUM;
    else if (value != nullptr)
        *value = dB2Amp(m_listener->m_level);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alGetListener3f(ULONG param, float* x, float* y, float* z)
{
    AL_ENTER;
    if (m_listener == nullptr) return E_FAIL;
    if (param == AL_POSITION)
        Out3(m_listener->m_position, x, y, z);
    else if (param == AL_VELOCITY)
        Out3(m_listener->m_velocity, x, y, z);
    else
        m_error = AL_INVALID_ENUM;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alGetListenerfv(ULONG param, float* v)
{
    AL_ENTER;
    if (m_listener == nullptr) return E_FAIL;
    // Tested before the pointer, so an unknown parameter is recorded even when v is null. A known
    // one with a null v is quietly accepted.
    if (param != AL_POSITION && param != AL_VELOCITY && param != AL_ORIENTATION) {
        m_error = AL_INVALID_ENUM;
        return S_OK;
    }
    if (v == nullptr) return S_OK;
    if (param == AL_POSITION)
        Out3(m_listener->m_position, &v[0], &v[1], &v[2]);
    else if (param == AL_VELOCITY)
        Out3(m_listener->m_velocity, &v[0], &v[1], &v[2]);
    else {
        // These are the normalized vectors: an orientation set with (0, 0, -2) reads back as (0,
        // 0, -1).
        Out3(m_listener->m_front, &v[0], &v[1], &v[2]);
        Out3(m_listener->m_top, &v[3], &v[4], &v[5]);
    }
    return S_OK;
}

// ---------------------------------------------------------- sources

HRESULT STDMETHODCALLTYPE CALContext::alGenSources(ULONG n, ULONG* names)
{
    AL_ENTER;
    if (n == 0) return S_OK;
    if (names == nullptr) return Fail(AL_INVALID_OPERATION);
    // All or nothing: the free entries are counted first, and whatever
    // cannot be made takes back what was.
    ULONG free = 0;
    for (ALSource* s : m_sources) free += s == nullptr;
    if (n > free) return Fail(AL_OUT_OF_MEMORY);
    // The new names are collected here and copied to the caller at the end, so a failed call
    // leaves the caller's array untouched.
    ULONG made[ALDRV_SOURCES];
    ULONG count = 0;
    for (ULONG i = 0; i < ALDRV_SOURCES && count < n; ++i) {
        if (m_sources[i] != nullptr) continue;
        auto* s = static_cast<ALSource*>(TvDriverNew(sizeof(ALSource)));
        CasRFEmitter* emitter = s != nullptr ? new CasRFEmitter : nullptr;
        if (emitter == nullptr || FAILED(emitter->Init(m_engine, nullptr))) {
            // The unfinished source is not in the table yet and is freed by hand; the finished
            // ones go through DestroySource.
            delete emitter;
            TvDriverDelete(s);
            for (ULONG k = 0; k < count; ++k) DestroySource(made[k]);
            return Fail(AL_OUT_OF_MEMORY);
        }
        memset(s, 0, sizeof(*s));
        s->Emitter = emitter;
        // Zero would name buffer 0, so the empty slots get the mark that is no buffer's name.
        for (ULONG q = 0; q < ALDRV_QUEUE; ++q) s->Queue[q] = ALDRV_BUFFERS;
        // Neutral factors: the recorded rate and full level on both the direct and the room path.
        s->Pitch = s->Gain = s->DirectFactor = s->RoomFactor = 1.0f;
        s->State = AL_INITIAL;
        m_sources[i] = s;
        // A new source starts out as a point in space. BindEmitter takes these two away again if a
        // buffer with several channels is bound.
        emitter->SetListener(m_listener);
        emitter->SetEnvironment(m_environment);
        emitter->Commit();
        made[count++] = i;
    }
    for (ULONG k = 0; k < n; ++k) names[k] = made[k];
    return S_OK;
}

// Drops the queue's hold on its buffers. The descriptors are merely forgotten here, so a stream
// must have had them back before: DetachSoundSource and DestroySource do that first.
void CALContext::EmptyQueue(ALSource* s)
{
    // Decrementing inside the test lets the unsigned index reach 0 without wrapping, and an empty
    // queue skips the loop.
    for (ULONG q = s->QueueCount; q-- > 0;) {
        const ULONG b = s->Queue[q];
        if (b < ALDRV_BUFFERS && m_buffers[b] != nullptr) --m_buffers[b]->RefCount;
        s->Queue[q] = ALDRV_BUFFERS;
        s->Descriptors[q] = nullptr;
    }
    s->QueueCount = 0;
    s->Current = 0;
}

// Frees a source with everything it owns, whether it is playing or not. A name that is no source
// is ignored, which lets FreeClientObjects walk the whole table.
void CALContext::DestroySource(ULONG name)
{
    ALSource* s = Src(name);
    if (s == nullptr) return;
    // The emitter goes before the sound source it points at, so it cannot reach a deleted one.
    delete s->Emitter;
    if (s->Static != nullptr) {
        s->Static->Stop();
        delete s->Static;
    }
    if (s->Stream != nullptr) {
        s->Stream->Stop();
        for (ULONG q = 0; q < ALDRV_QUEUE; ++q)
            if (s->Descriptors[q] != nullptr) {
                s->Stream->ReleaseBuffer(s->Descriptors[q]);
                s->Descriptors[q] = nullptr;
            }
        delete s->Stream;
    }
    // The sound has stopped by now, so the buffers may be given up; one whose count falls to 0 can
    // be deleted.
    EmptyQueue(s);
    TvDriverDelete(s);
    m_sources[name] = nullptr;
}

HRESULT STDMETHODCALLTYPE CALContext::alDeleteSources(ULONG n, const ULONG* names)
{
    AL_ENTER;
    if (n != 0 && names == nullptr) return Fail(AL_INVALID_VALUE);
    // Names that are not sources are skipped.
    for (ULONG i = 0; i < n; ++i) DestroySource(names[i]);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alIsSource(ULONG name, BYTE* out)
{
    AL_LOCK;
    if (out != nullptr) *out = Src(name) != nullptr ? 1 : 0;
    return S_OK;
}

void CALContext::ApplyPitch(ALSource* s)
{
    CasRFSoundSource* source = SoundSource(s);
    // The pitch is already stored in the source, and BindStatic or alSourceQueueBuffers applies it
    // when a sound source is made.
    if (source == nullptr) return;
    // Without a buffer at the current entry the source keeps its rate.
    const ULONG entry = s->Current < s->QueueCount ? s->Queue[s->Current] : ALDRV_BUFFERS;
    const ALBuffer* b = entry < ALDRV_BUFFERS ? m_buffers[entry] : nullptr;
    ULONG rate = 0;
    // The rate is worked out from the buffer's own rate each time and not from the last requested
    // one, so repeated changes of pitch do not add up.
    if (b == nullptr || !RFEffectiveRate(b->Format.SampleRate, s->Pitch, &rate)) return;
    source->m_requestedRate = rate;
    source->Commit();
}

// Gain acts on both paths, and each path has a factor of its own. With Gain 0.5, DirectFactor 1
// and RoomFactor 0.5 the direct path gets 0.5 and the room 0.25, both then turned into dB.
void CALContext::ApplyGain(ALSource* s)
{
    CasRFEmitter* e = s->Emitter;
    e->SetDirect(Amp2dB(s->Gain * s->DirectFactor));
    const float room = Amp2dB(s->RoomFactor * s->Gain);
    // The room is flagged just when its level changes, which spares the commit that work
    // otherwise.
    if (room != e->m_room) {
        e->m_room = room;
        e->m_changes |= CasRFEmitter::F_ROOM;
    }
}

HRESULT STDMETHODCALLTYPE CALContext::alSourcei(ULONG name, ULONG param, LONG value)
{
    AL_ENTER;
    ALSource* s = Src(name);
    if (s == nullptr) return Fail(AL_INVALID_NAME);
    CasRFEmitter* e = s->Emitter;
    switch (param) {
    case AL_SOURCE_ABSOLUTE:
        // The opposite of AL_SOURCE_RELATIVE, kept in the same field: absolute 1 stores Relative
        // as 0.
        s->Relative = value == 0 ? 1 : 0;
        e->SetEgocentric(s->Relative);
        break;
    case AL_SOURCE_RELATIVE:
        s->Relative = BYTE(value);
        e->SetEgocentric(s->Relative != 0);
        break;
    case AL_CONE_INNER_ANGLE:
        e->m_insideAngle = ULONG(value);
        e->m_changes |= CasRFEmitter::F_CONESETUP;
        break;
    case AL_CONE_OUTER_ANGLE:
        e->m_outsideAngle = ULONG(value);
        e->m_changes |= CasRFEmitter::F_CONESETUP;
        break;
    case AL_LOOPING:
        // Stored even without a sound source; BindStatic passes it on when one is made.
        s->Looping = BYTE(value);
        // A queue plays once: the stream source has no loop of its own.
        if (s->Static != nullptr) {
            s->Static->SetLoopState(s->Looping != 0);
            s->Static->Commit();
        }
        break;
    case AL_BUFFER:
        // Returns directly because BindStatic does its own commit. A negative value turns into a
        // huge ULONG and fails the range test there: -1 ends as AL_INVALID_NAME.
        return BindStatic(s, ULONG(value));
    default:
        m_error = AL_INVALID_ENUM;
        break;
    }
    return CommitEmitter(s);
}

HRESULT STDMETHODCALLTYPE CALContext::alSourcef(ULONG name, ULONG param, float value)
{
    AL_ENTER;
    ALSource* s = Src(name);
    if (s == nullptr) return Fail(AL_INVALID_NAME);
    CasRFEmitter* e = s->Emitter;
    ULONG angle = 0;
    switch (param) {
    case AL_CONE_INNER_ANGLE:
    case AL_CONE_OUTER_ANGLE:
        // A value without an integer part (NaN, negative, huge) is refused.
        if (!Angle(value, &angle)) return Fail(AL_INVALID_VALUE);
        (param == AL_CONE_INNER_ANGLE ? e->m_insideAngle : e->m_outsideAngle) = angle;
        e->m_changes |= CasRFEmitter::F_CONESETUP;
        break;
    case AL_PITCH:
        // Stored before ApplyPitch, which reads it from the source.
        s->Pitch = value;
        ApplyPitch(s);
        break;
    case AL_GAIN:
        s->Gain = value;
        ApplyGain(s);
        break;
    case AL_MIN_GAIN:
        // Limits are kept in dB like the levels they bound, and alGetSourcef converts them back.
        e->m_minDirect = Amp2dB(value);
        e->m_changes |= CasRFEmitter::F_DIRECT;
        break;
    case AL_MAX_GAIN:
        e->m_maxDirect = Amp2dB(value);
        e->m_changes |= CasRFEmitter::F_DIRECT;
        break;
    case AL_CONE_OUTER_GAIN:
        e->m_coneOutsideLevel = Amp2dB(value);
        e->m_changes |= CasRFEmitter::F_CONESETUP;
        break;
    case AL_REFERENCE_DISTANCE:
        e->SetReferenceDistance(value);
        // Depends on the model in force now; BindEmitter works it out again at the next binding.
        e->m_minDistance = m_model == AL_INVERSE_DISTANCE_CLAMPED ? value : 0.0f;
        e->m_changes |= CasRFEmitter::F_POSITION;
        break;
    case AL_ROLLOFF_FACTOR:
        e->SetRolloffFactor(value);
        break;
    case AL_MAX_DISTANCE:
        e->m_maxDistance = value;
        e->m_changes |= CasRFEmitter::F_POSITION;
        break;
    default:
        m_error = AL_INVALID_ENUM;
        break;
    }
    return CommitEmitter(s);
}

HRESULT STDMETHODCALLTYPE CALContext::alSource3f(ULONG name, ULONG param, float x, float y, float z)
{
    // The lock is held over the inner call as well, which does the name check, the flip and the
    // commit.
    AL_LOCK;
    const float v[3] = {x, y, z};
    return alSourcefv(name, param, v);
}

HRESULT STDMETHODCALLTYPE CALContext::alSourcefv(ULONG name, ULONG param, const float* v)
{
    AL_ENTER;
    ALSource* s = Src(name);
    if (s == nullptr) return Fail(AL_INVALID_NAME);
    if (v == nullptr) return Fail(AL_INVALID_VALUE);
    CasRFEmitter* e = s->Emitter;
    // Flipped once for the three parameters, as they are all vectors in OpenAL's axes.
    RF3DVECTOR vector = Flip(v[0], v[1], v[2]);
    switch (param) {
    case AL_POSITION:
        e->SetPosition(vector);
        break;
    case AL_VELOCITY:
        e->SetVelocity(vector);
        break;
    case AL_DIRECTION:
        if (Normalize(&vector)) {
            e->SetConeOrientation(vector);
        } else {
            // No direction: omnidirectional, the orientation kept.
            e->m_insideAngle = e->m_outsideAngle = 360;
            e->m_changes |= CasRFEmitter::F_CONESETUP;
        }
        break;
    default:
        m_error = AL_INVALID_ENUM;
        break;
    }
    return CommitEmitter(s);
}

HRESULT STDMETHODCALLTYPE CALContext::alGetSourcei(ULONG name, ULONG param, LONG* value)
{
    AL_ENTER;
    ALSource* s = Src(name);
    if (s == nullptr) return Fail(AL_INVALID_NAME);
    LONG v = 0;
    switch (param) {
    case AL_SOURCE_ABSOLUTE:
        v = s->Relative == 0 ? 1 : 0;
        break;
    case AL_SOURCE_RELATIVE:
        // Read as signed, so that -1, stored as 0xFF, comes back as -1 and not 255.
        v = LONG(static_cast<signed char>(s->Relative));
        break;
    case AL_LOOPING:
        v = LONG(static_cast<signed char>(s->Looping));
        break;
    case AL_BUFFER:
        RefreshCurrent(s);
        // Past the end of the queue, or with nothing bound, the answer is ALDRV_BUFFERS, which
        // names no buffer.
        v = LONG(s->Current < s->QueueCount ? s->Queue[s->Current] : ALDRV_BUFFERS);
        break;
    case AL_BUFFERS_QUEUED:
        v = LONG(s->QueueCount);
        break;
    case AL_BUFFERS_PROCESSED:
        // Refreshed first, so a client that polls this sees each finished buffer and can unqueue
        // as many as it reports.
        RefreshCurrent(s);
        v = LONG(s->Current);
        break;
    case AL_SOURCE_STATE:
        // The end of a sound is noticed here: until somebody asks, a source that has played out
        // still has the state playing. The stop gives back the descriptors and sets AL_STOPPED,
        // which is read next. It enters the interface a second time in the same thread, so
        // AL_ENTER must allow nesting.
        if ((s->State == AL_PLAYING || s->State == AL_PAUSED) && Ended(s)) alSourceStop(name);
        v = LONG(s->State);
        break;
    default:
        m_error = AL_INVALID_ENUM;
        return S_OK;
    }
    if (value != nullptr) *value = v;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alGetSourcef(ULONG name, ULONG param, float* value)
{
    AL_ENTER;
    ALSource* s = Src(name);
    if (s == nullptr) return Fail(AL_INVALID_VALUE);
    const CasRFEmitter* e = s->Emitter;
    float v = 0.0f;
    switch (param) {
    case AL_CONE_INNER_ANGLE:
        v = float(e->m_insideAngle);
        break;
    case AL_CONE_OUTER_ANGLE:
        v = float(e->m_outsideAngle);
        break;
    case AL_PITCH:
        v = s->Pitch;
        break;
    case AL_GAIN:
        v = s->Gain;
        break;
    case AL_MIN_GAIN:
        // Stored in dB, so this is the set value apart from rounding; pitch and gain above come
        // back exactly, being kept as given.
        v = dB2Amp(e->m_minDirect);
        break;
    case AL_MAX_GAIN:
        v = dB2Amp(e->m_maxDirect);
        break;
    case AL_CONE_OUTER_GAIN:
        v = dB2Amp(e->m_coneOutsideLevel);
        break;
    case AL_REFERENCE_DISTANCE:
        v = e->m_referenceDistance;
        break;
    case AL_ROLLOFF_FACTOR:
        v = e->m_rolloffFactor;
        break;
    case AL_MAX_DISTANCE:
        v = e->m_maxDistance;
        break;
    default:
        m_error = AL_INVALID_ENUM;
        return S_OK;
    }
    if (value != nullptr) *value = v;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alGetSource3f(ULONG name, ULONG param, float* x, float* y, float* z)
{
    AL_ENTER;
    ALSource* s = Src(name);
    if (s == nullptr) return Fail(AL_INVALID_VALUE);
    const CasRFEmitter* e = s->Emitter;
    if (param == AL_POSITION)
        Out3(e->m_position, x, y, z);
    else if (param == AL_VELOCITY)
        Out3(e->m_velocity, x, y, z);
    else if (param == AL_DIRECTION)
        Out3(e->m_coneOrientation, x, y, z);
    else
        m_error = AL_INVALID_ENUM;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CALContext::alGetSourcefv(ULONG name, ULONG param, float* v)
{
    AL_LOCK;
    // Handled here because null cannot be split into three component pointers. The name and the
    // parameter are still checked, so a null array reports the same errors as a real one.
    if (v == nullptr) {
        ALFpuBracket fpu(m_math, m_fpuSize);
        if (Src(name) == nullptr) return Fail(AL_INVALID_VALUE);
        if (param != AL_POSITION && param != AL_VELOCITY && param != AL_DIRECTION) m_error = AL_INVALID_ENUM;
        return S_OK;
    }
    return alGetSource3f(name, param, &v[0], &v[1], &v[2]);
}
