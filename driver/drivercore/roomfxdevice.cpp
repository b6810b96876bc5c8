// CasEnvAudioDevice: the root of the room-effects engine.
#include <string.h>
#include <x86intrin.h>

#include "iasmath.h"
#include "idrivercore.h"
#include "roomfx.h"
#include "roomfxtap.h"

namespace {

// A full send ramp is 16 steps of 0.25 ms.
const ULONG kStepsPerSecond = 4000;
const ULONG kRampSteps = 16;
// Hardware ticks between the two calibration samples, at least.
const ULONG kCalibrationTicks = 100;
// Engines holding a reference through RFMATH::CasRFMath::m_gpMath.
ULONG s_mathUsers = 0;

// Takes the pointer by reference so that the member itself is cleared and cannot be released
// twice.
template <class T>
void ReleaseAndClear(T*& p)
{
    if (p != nullptr) p->Release();
    p = nullptr;
}

}  // namespace

// Share of the way from the old send level to the new one after each step. The last entry stays
// below 1; EstimateSendLevel returns the target itself once the threshold is reached.
const float CasEnvAudioDevice::m_saflSendLevelRampTable[16] = {
    0.0f, 0.17f, 0.31f, 0.43f, 0.53f, 0.61f, 0.68f, 0.73f, 0.78f, 0.82f, 0.85f, 0.88f, 0.90f, 0.91f, 0.93f, 0.94f,
};

CasEnvAudioDevice::CasEnvAudioDevice() = default;

// Also cleans up after an Init that stopped halfway, so each member is tested or may be null. The
// lock goes first because destroying it needs m_ossrv.
CasEnvAudioDevice::~CasEnvAudioDevice()
{
    if (m_lock != nullptr) m_ossrv->DestroySpinLock(m_lock);
    m_lock = nullptr;
    delete m_finder;  // before the interfaces its attachment still calls
    m_finder = nullptr;
    ReleaseAndClear(m_ossrv);
    ReleaseAndClear(m_waveOut);
    ReleaseAndClear(m_ac3);
    ReleaseAndClear(m_pluginEngine);
    ReleaseAndClear(m_timerMgr);
    ReleaseAndClear(m_mixer);
    ReleaseAndClear(m_device);
    ReleaseAndClear(m_math);
    delete[] m_envs;
    m_envs = nullptr;
    m_envCount = m_envCapacity = 0;
    for (ULONG kind = 0; kind < 2; ++kind) {
        // Taps on the free lists belong to the engine. The link is read before the tap holding it
        // is deleted.
        while (m_freeBufferTaps[kind] != nullptr) {
            BufferTap* tap = m_freeBufferTaps[kind];
            m_freeBufferTaps[kind] = tap->m_freeLink;
            delete tap;
        }
        while (m_freeStreamTaps[kind] != nullptr) {
            StreamTap* tap = m_freeStreamTaps[kind];
            m_freeStreamTaps[kind] = tap->m_freeLink;
            delete tap;
        }
    }
    if (m_mathShared != 0) {
        RFMATH::CasRFMath::m_gpMath->Release();
        if (--s_mathUsers == 0) RFMATH::CasRFMath::m_gpMath = nullptr;
    }
}

// Stores and references each interface as it goes, so that after an early return the destructor
// releases just what was taken. The device and wave-out are required; the AC3 device, mixer and
// plug-in engine may be null.
HRESULT CasEnvAudioDevice::Init(ITvDevice* device, IhaWaveOutDevice* waveOut, IhaAC3Device* ac3, IhaBMixer* mixer,
                                GUID* mixerLine, IPluginEngine* engine)
{
    if (device == nullptr) return E_FAIL;
    m_device = device;
    m_device->AddRef();
    if (waveOut == nullptr) return E_FAIL;
    m_waveOut = waveOut;
    m_waveOut->AddRef();
    m_ac3 = ac3;
    if (m_ac3 != nullptr) m_ac3->AddRef();
    m_pluginEngine = engine;
    if (m_pluginEngine != nullptr) m_pluginEngine->AddRef();

    memset(&m_caps, 0, sizeof(m_caps));
    // A failed query counts as a device with no capabilities, which gives zero sends per voice and
    // no calibration.
    if (FAILED(m_waveOut->GetDevCaps(&m_caps))) memset(&m_caps, 0, sizeof(m_caps));
    // The channel records have room for eight hardware sends.
    m_sendsPerVoice = m_caps.SendsPerVoice < RFTAP_HWSENDS ? m_caps.SendsPerVoice : RFTAP_HWSENDS;
    // Only devices with fast voices need the time-stamp calibration; for others it counts as done.
    m_calibrated = (m_caps.Flags & HAWAVECAPS_FASTVOICES) == 0 ? 1 : 0;

    m_mixer = mixer;
    if (m_mixer != nullptr) m_mixer->AddRef();

    if (FAILED(device->QueryInterface(IID_IasOSSrv, reinterpret_cast<void**>(&m_ossrv))) || m_ossrv == nullptr) {
        m_ossrv = nullptr;
        return E_FAIL;
    }
    if (FAILED(m_ossrv->QueryInterface(IID_IasMath, reinterpret_cast<void**>(&m_math))) || m_math == nullptr) {
        m_math = nullptr;
        return E_FAIL;
    }
    IasMath* shared = nullptr;
    if (FAILED(m_ossrv->QueryInterface(IID_IasMath, reinterpret_cast<void**>(&shared))) || shared == nullptr)
        return E_FAIL;
    // Every engine holds one reference through the shared pointer, which
    // the last one clears (the facet goes with the OS services).
    RFMATH::CasRFMath::m_gpMath = shared;
    ++s_mathUsers;
    m_mathShared = 1;

    ITvAudioDevice* audio = nullptr;
    if (FAILED(device->QueryInterface(IID_ITvAudioDevice, reinterpret_cast<void**>(&audio))) || audio == nullptr)
        return E_FAIL;
    IhaAudioHwMgr* hw = nullptr;
    HRESULT hr = audio->GetAudioHwMgr(&hw);
    // Released before the result is tested, so the failing path drops it as well.
    audio->Release();
    if (FAILED(hr) || hw == nullptr) return E_FAIL;
    hr = hw->QueryInterface(IID_IhaTimerMgr, reinterpret_cast<void**>(&m_timerMgr));
    hw->Release();
    if (FAILED(hr) || m_timerMgr == nullptr) {
        m_timerMgr = nullptr;
        return E_FAIL;
    }

    const HRESULT lockResult = m_ossrv->CreateSpinLock(&m_lock, device);
    if (FAILED(lockResult)) {
        m_lock = nullptr;
        return lockResult;
    }
    m_initialised = 1;

    m_finder = new CRFFXHMgr;
    if (m_finder == nullptr) return E_OUTOFMEMORY;
    hr = m_finder->Init(this, mixerLine);
    if (SUCCEEDED(hr)) hr = m_finder->CreateRFFX();
    if (FAILED(hr)) {
        // The engine runs without plug-ins: no reverb attachment, the
        // default speaker layout.
        delete m_finder;
        m_finder = nullptr;
    }
    // Takes the first of the two calibration samples; a later CRFPanner::Init supplies the second.
    if (m_calibrated == 0) _calibrateEstimateSendLevel();
    return lockResult;
}

BOOL CasEnvAudioDevice::IsRVBSupport(LONG level) { return m_finder != nullptr && m_finder->RVBSupport(level); }

CRFPanningTable* CasEnvAudioDevice::PanningTable() const
{
    return m_finder != nullptr ? m_finder->PanningTable() : nullptr;
}

// Stores the bare pointer without taking ownership. The array doubles when full: 4, 8, 16.
HRESULT CasEnvAudioDevice::AddEnvironment(CasRFEnvironment* env)
{
    if (m_envCount == m_envCapacity) {
        const ULONG capacity = m_envCapacity == 0 ? 4 : m_envCapacity * 2;
        CasRFEnvironment** grown = new CasRFEnvironment*[capacity];
        if (grown == nullptr) return E_OUTOFMEMORY;
        for (ULONG i = 0; i < m_envCount; ++i) grown[i] = m_envs[i];
        delete[] m_envs;
        m_envs = grown;
        m_envCapacity = capacity;
    }
    m_envs[m_envCount++] = env;
    return S_OK;
}

// Closes the gap so that the remaining order is kept. An unknown environment is ignored and still
// gives S_OK.
HRESULT CasEnvAudioDevice::RemoveEnvironment(CasRFEnvironment* env)
{
    for (ULONG i = 0; i < m_envCount; ++i) {
        if (m_envs[i] != env) continue;
        for (ULONG j = i + 1; j < m_envCount; ++j) m_envs[j - 1] = m_envs[j];
        --m_envCount;
        break;
    }
    if (m_envCount == 0) {
        delete[] m_envs;
        m_envs = nullptr;
        m_envCapacity = 0;
    }
    return S_OK;
}

// Pops the most recently returned tap of this kind, or gives null when the list is empty and the
// caller has to make one.
BufferTap* CasEnvAudioDevice::GetFreeBufferTap(ULONG kind)
{
    if (kind > 1 || m_lock == nullptr) return nullptr;
    m_ossrv->AcquireSpinLock(m_lock);
    BufferTap* tap = m_freeBufferTaps[kind];
    if (tap != nullptr) m_freeBufferTaps[kind] = tap->m_freeLink;
    m_ossrv->ReleaseSpinLock(m_lock);
    // The tap has left the list and belongs to the caller, so its link can be cleared outside the
    // lock.
    if (tap != nullptr) tap->m_freeLink = nullptr;
    return tap;
}

// The engine owns the tap from here on, until GetFreeBufferTap hands it out or the destructor
// deletes it.
void CasEnvAudioDevice::EnqueueFreeBufferTap(BufferTap* tap, ULONG kind)
{
    if (tap == nullptr || kind > 1 || m_lock == nullptr) return;
    m_ossrv->AcquireSpinLock(m_lock);
    tap->m_freeLink = m_freeBufferTaps[kind];
    m_freeBufferTaps[kind] = tap;
    m_ossrv->ReleaseSpinLock(m_lock);
}

// Same scheme as the buffer taps, with separate lists under the same lock.
StreamTap* CasEnvAudioDevice::GetFreeStreamTap(ULONG kind)
{
    if (kind > 1 || m_lock == nullptr) return nullptr;
    m_ossrv->AcquireSpinLock(m_lock);
    StreamTap* tap = m_freeStreamTaps[kind];
    if (tap != nullptr) m_freeStreamTaps[kind] = tap->m_freeLink;
    m_ossrv->ReleaseSpinLock(m_lock);
    if (tap != nullptr) tap->m_freeLink = nullptr;
    return tap;
}

void CasEnvAudioDevice::EnqueueFreeStreamTap(StreamTap* tap, ULONG kind)
{
    if (tap == nullptr || kind > 1 || m_lock == nullptr) return;
    m_ossrv->AcquireSpinLock(m_lock);
    tap->m_freeLink = m_freeStreamTaps[kind];
    m_freeStreamTaps[kind] = tap;
    m_ossrv->ReleaseSpinLock(m_lock);
}

ULONGLONG CasEnvAudioDevice::TimeStamp() { return __rdtsc(); }

// The counter is read once through the volatile pointer, then split into halves. Without a timer
// or counter the time is zero.
HATIME CasEnvAudioDevice::HardwareTime() const
{
    ULONGLONG t = 0;
    if (m_timerMgr != nullptr) {
        volatile ULONGLONG* counter = m_timerMgr->GetSampleCounter();
        if (counter != nullptr) t = *counter;
    }
    return HATIME{ULONG(t), ULONG(t >> 32)};
}

// Measures the time-stamp rate against the hardware clock over two calls: the first stores a
// sample of both, a later one compares.
void CasEnvAudioDevice::_calibrateEstimateSendLevel()
{
    const HATIME now = HardwareTime();
    if (m_firstSampleTaken == 0) {
        m_firstSampleTaken = 1;
        m_firstHardwareTime = now;
        m_firstTimeStamp = TimeStamp();
        return;
    }
    auto value = [](const HATIME& t) { return (ULONGLONG(t.High) << 32) | t.Low; };
    const ULONGLONG hardware = value(now) - value(m_firstHardwareTime);
    // Too short an interval keeps the first sample and leaves the measurement to a later call.
    if (hardware < kCalibrationTicks) return;
    const ULONGLONG stamps = TimeStamp() - m_firstTimeStamp;
    CasTime hw(HATIME{ULONG(hardware), ULONG(hardware >> 32)});
    CasTime ts(HATIME{ULONG(stamps), ULONG(stamps >> 32)});
    // Halving both intervals keeps their ratio while the divisor shrinks to 32 bits.
    while (hw.Time().High != 0) {
        hw = hw / 2;
        ts = ts / 2;
    }
    // Time-stamp ticks per second, from the hardware's ticks per second.
    const CasTime perSecond = ts * kHardwareTicksPerSecond / 1 / hw.Time().Low;
    const CasTime step = perSecond / kStepsPerSecond;
    const CasTime threshold = step * kRampSteps;
    // The limit on step keeps 16 steps within 32 bits. At 3,000,000,000 stamps per second a step
    // is 750,000 and the threshold 12,000,000.
    if (step.Time().High == 0 && threshold.Time().High == 0 && step.Time().Low < 0x10000000UL) {
        m_step = step.Time().Low;
        m_threshold = threshold.Time().Low;
    }
    // Set even when the values were not stored, so the measurement is not repeated.
    m_calibrated = 1;
}

// Estimates where a running ramp stands. From 0 to 1000 after one and a half steps, k is 1 and the
// table's 0.17 gives 170.
ULONG CasEnvAudioDevice::EstimateSendLevel(const CasTime& elapsed, ULONG from, ULONG to) const
{
    const HATIME& t = elapsed.Time();
    if (t.High != 0 || t.Low >= m_threshold || m_step == 0) return to;
    if (t.Low < m_step) return from;
    ULONG k = t.Low / m_step;
    // Keeps the index inside the 16-entry table.
    if (k >= kRampSteps) k = kRampSteps - 1;
    const double level = double(from) + (double(to) - double(from)) * double(m_saflSendLevelRampTable[k]);
    return ULONG(level);
}

// The panning table is borrowed from the engine and is null when the engine runs without plug-ins.
void CRFPanner::Init(CasEnvAudioDevice* engine)
{
    m_table = engine->PanningTable();
    if (!engine->IsCalibrated()) engine->_calibrateEstimateSendLevel();
}
