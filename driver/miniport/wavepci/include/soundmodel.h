// The sound model: reference-counted parameter objects over the room-effects
// engine's objects, and the managers that create, find and remove them by an
// opaque identifier. A setter converts the caller's units (millibels for
// levels) into the engine's (decibels) and marks the engine object changed;
// nothing is heard until the object's Commit. Setters never check ranges:
// the property handlers clamp before they call. The managers run at
// PASSIVE_LEVEL; the floating-point work of setters runs inside the
// caller's saved floating-point state.
#pragma once

#include "cunknown.h"
#include "ntkern.h"
#include "pcobject.h"
#include "roomfx.h"
#include "roomfxemitter.h"
#include "rvbpresets.h"
#include "wavefpu.h"

#pragma pack(push, 4)
typedef struct _DS3DVECTOR {
    float x, y, z;
} DS3DVECTOR;
#pragma pack(pop)
static_assert(sizeof(DS3DVECTOR) == 12, "three floats");

TV_DEFINE_GUID(IID_ISoundListenerParameters, 0xEE02C083, 0x04A0, 0x4841, 0x82, 0x37, 0xDA, 0x38, 0x12, 0x44, 0x41,
               0xD0);
TV_DEFINE_GUID(IID_ISoundEnvironmentParameters, 0xEE02C084, 0x04A0, 0x4841, 0x82, 0x37, 0xDA, 0x38, 0x12, 0x44, 0x41,
               0xD0);

// Millibels to the engine's decibels, in single precision.
inline float SoundMbToDb(LONG mB) { return float(mB) * 0.01f; }
// The engine's decibels to whole millibels: rounded away from zero unless
// within 0.005 mB of the integer nearer zero.
LONG SoundDbToMb(float dB);

// Vectors cross the interfaces as DS3DVECTOR and live in the engine as its
// vector of the same layout.
inline RFMATH::RF3DVECTOR SoundToEngine(DS3DVECTOR v) { return {v.x, v.y, v.z}; }
inline DS3DVECTOR SoundFromEngine(const RFMATH::RF3DVECTOR& v) { return {v.x, v.y, v.z}; }

// A getter's copy-out; a null out pointer is refused.
template <typename T>
NTSTATUS SoundOut(const T& value, T* out)
{
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    *out = value;
    return STATUS_SUCCESS;
}

// The environment's scale flags in the order the reverb sets write them.
enum : ULONG {
    RVB_SCALE_DECAY_TIME,
    RVB_SCALE_REFLECTIONS,
    RVB_SCALE_REFLECTIONS_DELAY,
    RVB_SCALE_REVERB,
    RVB_SCALE_REVERB_DELAY,
    RVB_DECAY_HF_LIMIT,
    RVB_SCALE_ECHO_TIME,
    RVB_SCALE_MODULATION_TIME,
    RVB_SCALE_COUNT
};

// Everything a reverb environment holds, with the listener's room rolloff
// factor, as a preset or a whole reverb-API record writes it.
typedef struct _RVB_VALUES {
    ULONG environment;
    float environmentSize, environmentDiffusion;
    LONG room, roomHF, roomLF;
    float decayTime, decayHFRatio, decayLFRatio;
    LONG reflections;
    float reflectionsDelay;
    DS3DVECTOR reflectionsPan;
    LONG reverb;
    float reverbDelay;
    DS3DVECTOR reverbPan;
    float echoTime, echoDepth, modulationTime, modulationDepth, airAbsorptionHF, hfReference, lfReference,
        roomRolloffFactor;
    int scale[RVB_SCALE_COUNT];
} RVB_VALUES;

// Preset n's values: no room LF, decay LF ratio 1, centred pans, LF
// reference 250 Hz, the echo and modulation time scales off.
RVB_VALUES RvbValuesOfPreset(const RVB_PRESET& preset, ULONG n);

class ISoundEnvironmentParameters : public IUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE SetRoom(LONG mB) = 0;                     // 3
    virtual NTSTATUS STDMETHODCALLTYPE GetRoom(LONG* mB) = 0;                    // 4
    virtual NTSTATUS STDMETHODCALLTYPE SetRoomHF(LONG mB) = 0;                   // 5
    virtual NTSTATUS STDMETHODCALLTYPE GetRoomHF(LONG* mB) = 0;                  // 6
    virtual NTSTATUS STDMETHODCALLTYPE SetRoomLF(LONG mB) = 0;                   // 7
    virtual NTSTATUS STDMETHODCALLTYPE GetRoomLF(LONG* mB) = 0;                  // 8
    virtual NTSTATUS STDMETHODCALLTYPE SetDecayTime(float s) = 0;                // 9
    virtual NTSTATUS STDMETHODCALLTYPE GetDecayTime(float* s) = 0;               // 10
    virtual NTSTATUS STDMETHODCALLTYPE SetDecayHFRatio(float r) = 0;             // 11
    virtual NTSTATUS STDMETHODCALLTYPE GetDecayHFRatio(float* r) = 0;            // 12
    virtual NTSTATUS STDMETHODCALLTYPE SetDecayLFRatio(float r) = 0;             // 13
    virtual NTSTATUS STDMETHODCALLTYPE GetDecayLFRatio(float* r) = 0;            // 14
    virtual NTSTATUS STDMETHODCALLTYPE SetReflections(LONG mB) = 0;              // 15
    virtual NTSTATUS STDMETHODCALLTYPE GetReflections(LONG* mB) = 0;             // 16
    virtual NTSTATUS STDMETHODCALLTYPE SetReflectionsDelay(float s) = 0;         // 17
    virtual NTSTATUS STDMETHODCALLTYPE GetReflectionsDelay(float* s) = 0;        // 18
    virtual NTSTATUS STDMETHODCALLTYPE SetReflectionsPan(DS3DVECTOR v) = 0;      // 19
    virtual NTSTATUS STDMETHODCALLTYPE GetReflectionsPan(DS3DVECTOR* v) = 0;     // 20
    virtual NTSTATUS STDMETHODCALLTYPE SetReverb(LONG mB) = 0;                   // 21
    virtual NTSTATUS STDMETHODCALLTYPE GetReverb(LONG* mB) = 0;                  // 22
    virtual NTSTATUS STDMETHODCALLTYPE SetReverbDelay(float s) = 0;              // 23
    virtual NTSTATUS STDMETHODCALLTYPE GetReverbDelay(float* s) = 0;             // 24
    virtual NTSTATUS STDMETHODCALLTYPE SetReverbPan(DS3DVECTOR v) = 0;           // 25
    virtual NTSTATUS STDMETHODCALLTYPE GetReverbPan(DS3DVECTOR* v) = 0;          // 26
    virtual NTSTATUS STDMETHODCALLTYPE SetEnvironmentPreset(ULONG preset) = 0;   // 27
    virtual NTSTATUS STDMETHODCALLTYPE GetEnvironmentPreset(ULONG* preset) = 0;  // 28
    virtual NTSTATUS STDMETHODCALLTYPE SetEnvironmentSize(float m) = 0;          // 29
    virtual NTSTATUS STDMETHODCALLTYPE GetEnvironmentSize(float* m) = 0;         // 30
    virtual NTSTATUS STDMETHODCALLTYPE SetEnvironmentDiffusion(float d) = 0;     // 31
    virtual NTSTATUS STDMETHODCALLTYPE GetEnvironmentDiffusion(float* d) = 0;    // 32
    virtual NTSTATUS STDMETHODCALLTYPE SetAirAbsorptionHF(float mB) = 0;         // 33
    virtual NTSTATUS STDMETHODCALLTYPE GetAirAbsorptionHF(float* mB) = 0;        // 34
    virtual NTSTATUS STDMETHODCALLTYPE SetHFReference(float hz) = 0;             // 35
    virtual NTSTATUS STDMETHODCALLTYPE GetHFReference(float* hz) = 0;            // 36
    virtual NTSTATUS STDMETHODCALLTYPE SetLFReference(float hz) = 0;             // 37
    virtual NTSTATUS STDMETHODCALLTYPE GetLFReference(float* hz) = 0;            // 38
    virtual NTSTATUS STDMETHODCALLTYPE SetEchoDepth(float d) = 0;                // 39
    virtual NTSTATUS STDMETHODCALLTYPE GetEchoDepth(float* d) = 0;               // 40
    virtual NTSTATUS STDMETHODCALLTYPE SetEchoTime(float s) = 0;                 // 41
    virtual NTSTATUS STDMETHODCALLTYPE GetEchoTime(float* s) = 0;                // 42
    virtual NTSTATUS STDMETHODCALLTYPE SetModulationDepth(float d) = 0;          // 43
    virtual NTSTATUS STDMETHODCALLTYPE GetModulationDepth(float* d) = 0;         // 44
    virtual NTSTATUS STDMETHODCALLTYPE SetModulationTime(float s) = 0;           // 45
    virtual NTSTATUS STDMETHODCALLTYPE GetModulationTime(float* s) = 0;          // 46
    virtual NTSTATUS STDMETHODCALLTYPE SetDecayTimeScale(int on) = 0;            // 47
    virtual NTSTATUS STDMETHODCALLTYPE GetDecayTimeScale(int* on) = 0;           // 48
    virtual NTSTATUS STDMETHODCALLTYPE SetReflectionsScale(int on) = 0;          // 49
    virtual NTSTATUS STDMETHODCALLTYPE GetReflectionsScale(int* on) = 0;         // 50
    virtual NTSTATUS STDMETHODCALLTYPE SetReflectionsDelayScale(int on) = 0;     // 51
    virtual NTSTATUS STDMETHODCALLTYPE GetReflectionsDelayScale(int* on) = 0;    // 52
    virtual NTSTATUS STDMETHODCALLTYPE SetReverbScale(int on) = 0;               // 53
    virtual NTSTATUS STDMETHODCALLTYPE GetReverbScale(int* on) = 0;              // 54
    virtual NTSTATUS STDMETHODCALLTYPE SetReverbDelayScale(int on) = 0;          // 55
    virtual NTSTATUS STDMETHODCALLTYPE GetReverbDelayScale(int* on) = 0;         // 56
    virtual NTSTATUS STDMETHODCALLTYPE SetDecayHFLimit(int on) = 0;              // 57
    virtual NTSTATUS STDMETHODCALLTYPE GetDecayHFLimit(int* on) = 0;             // 58
    virtual NTSTATUS STDMETHODCALLTYPE SetEchoTimeScale(int on) = 0;             // 59
    virtual NTSTATUS STDMETHODCALLTYPE GetEchoTimeScale(int* on) = 0;            // 60
    virtual NTSTATUS STDMETHODCALLTYPE SetModulationTimeScale(int on) = 0;       // 61
    virtual NTSTATUS STDMETHODCALLTYPE GetModulationTimeScale(int* on) = 0;      // 62
    virtual NTSTATUS STDMETHODCALLTYPE SetEmulationMode(int mode) = 0;           // 63
    virtual NTSTATUS STDMETHODCALLTYPE GetEmulationMode(int* mode) = 0;          // 64
    virtual NTSTATUS STDMETHODCALLTYPE Commit() = 0;                             // 65
};

class ISoundListenerParameters : public IUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE SetBatch(int on) = 0;                    // 3
    virtual NTSTATUS STDMETHODCALLTYPE GetBatch(int* on) = 0;                   // 4
    virtual NTSTATUS STDMETHODCALLTYPE SetDistanceFactor(float f) = 0;          // 5
    virtual NTSTATUS STDMETHODCALLTYPE GetDistanceFactor(float* f) = 0;         // 6
    virtual NTSTATUS STDMETHODCALLTYPE SetDopplerFactor(float f) = 0;           // 7
    virtual NTSTATUS STDMETHODCALLTYPE GetDopplerFactor(float* f) = 0;          // 8
    virtual NTSTATUS STDMETHODCALLTYPE SetDopplerVelocity(float v) = 0;         // 9
    virtual NTSTATUS STDMETHODCALLTYPE GetDopplerVelocity(float* v) = 0;        // 10
    virtual NTSTATUS STDMETHODCALLTYPE SetFrontOrientation(DS3DVECTOR v) = 0;   // 11
    virtual NTSTATUS STDMETHODCALLTYPE GetFrontOrientation(DS3DVECTOR* v) = 0;  // 12
    virtual NTSTATUS STDMETHODCALLTYPE SetTopOrientation(DS3DVECTOR v) = 0;     // 13
    virtual NTSTATUS STDMETHODCALLTYPE GetTopOrientation(DS3DVECTOR* v) = 0;    // 14
    virtual NTSTATUS STDMETHODCALLTYPE SetLevel(float level) = 0;               // 15
    virtual NTSTATUS STDMETHODCALLTYPE GetLevel(float* level) = 0;              // 16
    virtual NTSTATUS STDMETHODCALLTYPE SetPosition(DS3DVECTOR v) = 0;           // 17
    virtual NTSTATUS STDMETHODCALLTYPE GetPosition(DS3DVECTOR* v) = 0;          // 18
    virtual NTSTATUS STDMETHODCALLTYPE SetRolloffFactor(float f) = 0;           // 19
    virtual NTSTATUS STDMETHODCALLTYPE GetRolloffFactor(float* f) = 0;          // 20
    virtual NTSTATUS STDMETHODCALLTYPE SetVelocity(DS3DVECTOR v) = 0;           // 21
    virtual NTSTATUS STDMETHODCALLTYPE GetVelocity(DS3DVECTOR* v) = 0;          // 22
    virtual NTSTATUS STDMETHODCALLTYPE SetRoomRolloffFactor(float f) = 0;       // 23
    virtual NTSTATUS STDMETHODCALLTYPE GetRoomRolloffFactor(float* f) = 0;      // 24
    virtual NTSTATUS STDMETHODCALLTYPE Commit() = 0;                            // 25
};

// The common part of every parameter object after its interface pointer and
// CUnknown: the manager's two list links and the identifier. Only the
// manager touches the links.
class CSoundObject : public CUnknown {
public:
    explicit CSoundObject(IUnknown* outer) : CUnknown(outer) {}

    CSoundObject* m_older = nullptr;
    CSoundObject* m_newer = nullptr;
    void* m_identifier = nullptr;  // compared, never dereferenced

protected:
    ~CSoundObject() = default;
};

class CSoundEnvironment : public ISoundEnvironmentParameters, public CSoundObject {
public:
    explicit CSoundEnvironment(IUnknown* outer) : CSoundObject(outer) {}
    ~CSoundEnvironment() = default;

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    PC_POOL_DELETING_DESTRUCTOR(CSoundEnvironment)

    NTSTATUS STDMETHODCALLTYPE SetRoom(LONG mB) override;
    NTSTATUS STDMETHODCALLTYPE GetRoom(LONG* mB) override;
    NTSTATUS STDMETHODCALLTYPE SetRoomHF(LONG mB) override;
    NTSTATUS STDMETHODCALLTYPE GetRoomHF(LONG* mB) override;
    NTSTATUS STDMETHODCALLTYPE SetRoomLF(LONG mB) override;
    NTSTATUS STDMETHODCALLTYPE GetRoomLF(LONG* mB) override;
    NTSTATUS STDMETHODCALLTYPE SetDecayTime(float s) override;
    NTSTATUS STDMETHODCALLTYPE GetDecayTime(float* s) override;
    NTSTATUS STDMETHODCALLTYPE SetDecayHFRatio(float r) override;
    NTSTATUS STDMETHODCALLTYPE GetDecayHFRatio(float* r) override;
    NTSTATUS STDMETHODCALLTYPE SetDecayLFRatio(float r) override;
    NTSTATUS STDMETHODCALLTYPE GetDecayLFRatio(float* r) override;
    NTSTATUS STDMETHODCALLTYPE SetReflections(LONG mB) override;
    NTSTATUS STDMETHODCALLTYPE GetReflections(LONG* mB) override;
    NTSTATUS STDMETHODCALLTYPE SetReflectionsDelay(float s) override;
    NTSTATUS STDMETHODCALLTYPE GetReflectionsDelay(float* s) override;
    NTSTATUS STDMETHODCALLTYPE SetReflectionsPan(DS3DVECTOR v) override;
    NTSTATUS STDMETHODCALLTYPE GetReflectionsPan(DS3DVECTOR* v) override;
    NTSTATUS STDMETHODCALLTYPE SetReverb(LONG mB) override;
    NTSTATUS STDMETHODCALLTYPE GetReverb(LONG* mB) override;
    NTSTATUS STDMETHODCALLTYPE SetReverbDelay(float s) override;
    NTSTATUS STDMETHODCALLTYPE GetReverbDelay(float* s) override;
    NTSTATUS STDMETHODCALLTYPE SetReverbPan(DS3DVECTOR v) override;
    NTSTATUS STDMETHODCALLTYPE GetReverbPan(DS3DVECTOR* v) override;
    NTSTATUS STDMETHODCALLTYPE SetEnvironmentPreset(ULONG preset) override;
    NTSTATUS STDMETHODCALLTYPE GetEnvironmentPreset(ULONG* preset) override;
    NTSTATUS STDMETHODCALLTYPE SetEnvironmentSize(float m) override;
    NTSTATUS STDMETHODCALLTYPE GetEnvironmentSize(float* m) override;
    NTSTATUS STDMETHODCALLTYPE SetEnvironmentDiffusion(float d) override;
    NTSTATUS STDMETHODCALLTYPE GetEnvironmentDiffusion(float* d) override;
    NTSTATUS STDMETHODCALLTYPE SetAirAbsorptionHF(float mB) override;
    NTSTATUS STDMETHODCALLTYPE GetAirAbsorptionHF(float* mB) override;
    NTSTATUS STDMETHODCALLTYPE SetHFReference(float hz) override;
    NTSTATUS STDMETHODCALLTYPE GetHFReference(float* hz) override;
    NTSTATUS STDMETHODCALLTYPE SetLFReference(float hz) override;
    NTSTATUS STDMETHODCALLTYPE GetLFReference(float* hz) override;
    NTSTATUS STDMETHODCALLTYPE SetEchoDepth(float d) override;
    NTSTATUS STDMETHODCALLTYPE GetEchoDepth(float* d) override;
    NTSTATUS STDMETHODCALLTYPE SetEchoTime(float s) override;
    NTSTATUS STDMETHODCALLTYPE GetEchoTime(float* s) override;
    NTSTATUS STDMETHODCALLTYPE SetModulationDepth(float d) override;
    NTSTATUS STDMETHODCALLTYPE GetModulationDepth(float* d) override;
    NTSTATUS STDMETHODCALLTYPE SetModulationTime(float s) override;
    NTSTATUS STDMETHODCALLTYPE GetModulationTime(float* s) override;
    NTSTATUS STDMETHODCALLTYPE SetDecayTimeScale(int on) override;
    NTSTATUS STDMETHODCALLTYPE GetDecayTimeScale(int* on) override;
    NTSTATUS STDMETHODCALLTYPE SetReflectionsScale(int on) override;
    NTSTATUS STDMETHODCALLTYPE GetReflectionsScale(int* on) override;
    NTSTATUS STDMETHODCALLTYPE SetReflectionsDelayScale(int on) override;
    NTSTATUS STDMETHODCALLTYPE GetReflectionsDelayScale(int* on) override;
    NTSTATUS STDMETHODCALLTYPE SetReverbScale(int on) override;
    NTSTATUS STDMETHODCALLTYPE GetReverbScale(int* on) override;
    NTSTATUS STDMETHODCALLTYPE SetReverbDelayScale(int on) override;
    NTSTATUS STDMETHODCALLTYPE GetReverbDelayScale(int* on) override;
    NTSTATUS STDMETHODCALLTYPE SetDecayHFLimit(int on) override;
    NTSTATUS STDMETHODCALLTYPE GetDecayHFLimit(int* on) override;
    NTSTATUS STDMETHODCALLTYPE SetEchoTimeScale(int on) override;
    NTSTATUS STDMETHODCALLTYPE GetEchoTimeScale(int* on) override;
    NTSTATUS STDMETHODCALLTYPE SetModulationTimeScale(int on) override;
    NTSTATUS STDMETHODCALLTYPE GetModulationTimeScale(int* on) override;
    NTSTATUS STDMETHODCALLTYPE SetEmulationMode(int mode) override;
    NTSTATUS STDMETHODCALLTYPE GetEmulationMode(int* mode) override;
    NTSTATUS STDMETHODCALLTYPE Commit() override;

    // flag non-zero: the device's primary environment, committed only by a
    // later Commit; zero: committed now with the engine's defaults.
    NTSTATUS Init(void* identifier, CasEnvAudioDevice* device, int flag);
    CasRFEnvironment* GetRFEnvironmentObject() { return &m_environment; }

private:
    NTSTATUS SetLevel(float* field, LONG mB, ULONG changes);
    NTSTATUS SetValue(float* field, float value, ULONG changes);
    // A scalable parameter (k as the engine numbers them) also records
    // its value and the current size as its size reference.
    NTSTATUS SetScaled(ULONG k, float* field, float value, ULONG changes);

    CasRFEnvironment m_environment;
    ULONG m_preset = 0;
};

class CSoundListener : public ISoundListenerParameters, public CSoundObject {
public:
    explicit CSoundListener(IUnknown* outer) : CSoundObject(outer) {}
    ~CSoundListener() = default;

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    PC_POOL_DELETING_DESTRUCTOR(CSoundListener)

    NTSTATUS STDMETHODCALLTYPE SetBatch(int on) override;
    NTSTATUS STDMETHODCALLTYPE GetBatch(int* on) override;
    NTSTATUS STDMETHODCALLTYPE SetDistanceFactor(float f) override;
    NTSTATUS STDMETHODCALLTYPE GetDistanceFactor(float* f) override;
    NTSTATUS STDMETHODCALLTYPE SetDopplerFactor(float f) override;
    NTSTATUS STDMETHODCALLTYPE GetDopplerFactor(float* f) override;
    NTSTATUS STDMETHODCALLTYPE SetDopplerVelocity(float v) override;
    NTSTATUS STDMETHODCALLTYPE GetDopplerVelocity(float* v) override;
    NTSTATUS STDMETHODCALLTYPE SetFrontOrientation(DS3DVECTOR v) override;
    NTSTATUS STDMETHODCALLTYPE GetFrontOrientation(DS3DVECTOR* v) override;
    NTSTATUS STDMETHODCALLTYPE SetTopOrientation(DS3DVECTOR v) override;
    NTSTATUS STDMETHODCALLTYPE GetTopOrientation(DS3DVECTOR* v) override;
    NTSTATUS STDMETHODCALLTYPE SetLevel(float level) override;
    NTSTATUS STDMETHODCALLTYPE GetLevel(float* level) override;
    NTSTATUS STDMETHODCALLTYPE SetPosition(DS3DVECTOR v) override;
    NTSTATUS STDMETHODCALLTYPE GetPosition(DS3DVECTOR* v) override;
    NTSTATUS STDMETHODCALLTYPE SetRolloffFactor(float f) override;
    NTSTATUS STDMETHODCALLTYPE GetRolloffFactor(float* f) override;
    NTSTATUS STDMETHODCALLTYPE SetVelocity(DS3DVECTOR v) override;
    NTSTATUS STDMETHODCALLTYPE GetVelocity(DS3DVECTOR* v) override;
    NTSTATUS STDMETHODCALLTYPE SetRoomRolloffFactor(float f) override;
    NTSTATUS STDMETHODCALLTYPE GetRoomRolloffFactor(float* f) override;
    NTSTATUS STDMETHODCALLTYPE Commit() override;

    NTSTATUS Init(void* identifier, CasEnvAudioDevice* device);
    CasRFListener* GetRFListenerObject() { return &m_listener; }
    // The engine's callback for the listener and its emitters: nothing to do.
    static void RFSoundListenerCallbackRoutine(ULONG type, ULONG value, void* pointer, void* context);

private:
    CasRFListener m_listener;
    int m_batch = 0;
};

// A manager of one kind of parameter object: a list, newest at the head,
// holding one reference on each object, guarded by a kernel mutex. Context
// is what every new object's Init receives after its identifier.
template <typename Object, typename Face, typename Context>
class CSoundObjectManager {
public:
    CSoundObjectManager() { KeInitializeMutex(&m_mutex, 0); }
    ~CSoundObjectManager() { ReleaseAll(); }
    CSoundObjectManager(const CSoundObjectManager&) = delete;
    CSoundObjectManager& operator=(const CSoundObjectManager&) = delete;

    NTSTATUS Init(Context context)
    {
        m_context = context;
        return STATUS_SUCCESS;
    }
    Context GetContext() const { return m_context; }

    // Creates and registers one object (an existing one under the same
    // identifier is not looked for); Init's status, or STATUS_NO_MEMORY.
    template <typename... Flags>
    NTSTATUS Add(void* identifier, Flags... flags)
    {
        PC_ASSERT_PASSIVE();
        Object* object = PcNewObject<Object>(NonPagedPool, nullptr);
        if (object == nullptr) return STATUS_NO_MEMORY;
        object->NonDelegatingAddRef();
        NTSTATUS status = object->Init(identifier, m_context, flags...);
        if (NT_SUCCESS(status)) {
            object->NonDelegatingAddRef();
            Lock();
            object->m_older = m_head;
            object->m_newer = nullptr;
            if (m_head != nullptr)
                m_head->m_newer = object;
            else
                m_tail = object;
            m_head = object;
            ++m_count;
            Unlock();
        }
        object->NonDelegatingRelease();
        return status;
    }

    // The oldest object registered under identifier, or null; no reference
    // is added: the caller uses it while the object stays registered.
    Face* Find(void* identifier)
    {
        PC_ASSERT_PASSIVE();
        Lock();
        Object* found = _Find(identifier);
        Unlock();
        return found;
    }

    // Unregisters the oldest object under identifier and drops the
    // manager's reference; STATUS_INVALID_DEVICE_REQUEST when none is.
    NTSTATUS Remove(void* identifier)
    {
        Object* found = Take(identifier, [](ULONG) {});
        if (found == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
        found->NonDelegatingRelease();
        return STATUS_SUCCESS;
    }

    // Unregisters the oldest object under identifier and hands the
    // manager's reference to the caller (null when none is); whileLocked
    // sees the count left, under the mutex. Found and unlinked under one
    // hold, so that two removals cannot both release the one reference.
    template <typename F>
    Object* Take(void* identifier, F whileLocked)
    {
        PC_ASSERT_PASSIVE();
        Lock();
        Object* found = _Find(identifier);
        if (found != nullptr) {
            _Unlink(found);
            whileLocked(m_count);
        }
        Unlock();
        return found;
    }

    // Calls f on every object from the oldest to the newest under the
    // mutex; f returns false to stop.
    template <typename F>
    void ForEachLocked(F f)
    {
        PC_ASSERT_PASSIVE();
        Lock();
        for (CSoundObject* e = m_tail; e != nullptr; e = e->m_newer)
            if (!f(static_cast<Object*>(e))) break;
        Unlock();
    }

    ULONG Count() const { return m_count; }
    // A walk from the oldest object to the newest that others may change
    // meanwhile: the oldest for null, else the object after current while
    // current is still registered (null once it is not). No reference is
    // added.
    Object* Next(const Object* current)
    {
        PC_ASSERT_PASSIVE();
        Lock();
        Object* next = m_tail;
        if (current != nullptr) {
            next = nullptr;
            for (CSoundObject* e = m_head; e != nullptr; e = e->m_older)
                if (e == current) next = static_cast<Object*>(e->m_newer);
        }
        Unlock();
        return next;
    }

    // Releases every object, newest first, each with its links cleared
    // before the release.
    void ReleaseAll()
    {
        WaveFpuBracket fpu;
        Lock();
        CSoundObject* object = m_head;
        m_head = m_tail = nullptr;
        m_count = 0;
        Unlock();
        while (object != nullptr) {
            CSoundObject* older = object->m_older;
            object->m_older = object->m_newer = nullptr;
            static_cast<Object*>(object)->NonDelegatingRelease();
            object = older;
        }
    }

protected:
    Context m_context = Context();

private:
    void Lock() { KeWaitForSingleObject(&m_mutex, Executive, KernelMode, FALSE, nullptr); }
    void Unlock() { KeReleaseMutex(&m_mutex, FALSE); }
    Object* _Find(void* identifier) const
    {
        for (CSoundObject* e = m_tail; e != nullptr; e = e->m_newer)
            if (e->m_identifier == identifier) return static_cast<Object*>(e);
        return nullptr;
    }
    void _Unlink(Object* o)
    {
        if (o->m_newer != nullptr)
            o->m_newer->m_older = o->m_older;
        else
            m_head = static_cast<Object*>(o->m_older);
        if (o->m_older != nullptr)
            o->m_older->m_newer = o->m_newer;
        else
            m_tail = static_cast<Object*>(o->m_newer);
        o->m_older = o->m_newer = nullptr;
        --m_count;
    }

    Object* m_head = nullptr;
    Object* m_tail = nullptr;
    ULONG m_count = 0;
    KMUTEX m_mutex;
};

class CSoundListenerManager : public CSoundObjectManager<CSoundListener, ISoundListenerParameters, CasEnvAudioDevice*> {
public:
    NTSTATUS AddListener(void* id) { return Add(id); }
    ISoundListenerParameters* FindListener(void* id) { return Find(id); }
    NTSTATUS RemoveListener(void* id) { return Remove(id); }
};

class CSoundEnvironmentManager
    : public CSoundObjectManager<CSoundEnvironment, ISoundEnvironmentParameters, CasEnvAudioDevice*> {
public:
    NTSTATUS AddEnvironment(void* id, int flag) { return Add(id, flag); }
    ISoundEnvironmentParameters* FindEnvironment(void* id) { return Find(id); }
    NTSTATUS RemoveEnvironment(void* id) { return Remove(id); }
};

// Writes v into the environment and the listener in the order that keeps
// a size change from rescaling what was just written (the scale flags go
// off before the size and take their values after); with setPreset the
// environment's preset number last. Stops at the first failure; nothing is
// committed.
NTSTATUS SoundWriteEnvironment(ISoundEnvironmentParameters* e, ISoundListenerParameters* l, const RVB_VALUES& v,
                               bool setPreset);

// One scale flag (RVB_SCALE_ order) written or read.
NTSTATUS SoundSetScale(ISoundEnvironmentParameters* e, ULONG flag, int on);
NTSTATUS SoundGetScale(ISoundEnvironmentParameters* e, ULONG flag, int* on);
