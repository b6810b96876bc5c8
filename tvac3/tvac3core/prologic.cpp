/*
 * Derives the LFE samples of six-channel PCM from the two surround samples, steered by parameters
 * read from a plug-in. Init sets a default filter, looks for the plug-in through _HookOutputModule
 * and subscribes to its changes; after that OnEvent has _UpdateBassMgmtParams read the values
 * again and _adjustLPF turn them into coefficients. DoPrologicPatch copies that set under the lock
 * and filters without holding it. The filter history is not under the lock: it belongs to
 * DoPrologicPatch, whose calls must not overlap each other or Init.
 */
#include "prologic.h"

#include "ac3trace.h"

namespace {

const double kSamplePeriod = 1.0 / 48000.0;
// Below 10 Hz the formula's coefficients lose their precision: the set the
// formula gives for 12 Hz stands in.
const double kFixedB = 3.5099394618754253e-07;
const double kFixedA1 = -0.9988151051587799;
const double kFixedA2 = 0.9976316142933447;
const double kGainScale = -0.7952707287671164;
const double kDefaultGain = -0.316227766;
// Containers nest at most this deep in the search.
const ULONG kMaxNesting = 8;
// The bass-management extra information: six words; the parameter indices
// of the level (2), the enable switch (4) and the crossover frequency (5).
const ULONG kExtraInfoBytes = 24;

ULONG WordAt(const BYTE* buffer, ULONG index)
{
    // Assembled byte by byte, lowest first, so the buffer needs no alignment: the bytes 2C 01 00
    // 00 give 300.
    const BYTE* p = buffer + 4 * index;
    return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24;
}

}  // namespace

CPrologicPatch::CPrologicPatch(ITvDevice* device, IasOSSrv* os, IPluginEngine* engine)
    : m_device(device),
      m_os(os),
      m_math(nullptr),
      m_engine(engine),
      m_refs(1),
      m_plugin(nullptr),
      m_set(nullptr),
      m_advise(nullptr),
      m_enableIndex(0),
      m_frequencyIndex(0),
      m_levelIndex(0),
      m_active(0),
      m_gain(0),
      m_s1(0),
      m_s2(0),
      m_b0(0),
      m_b1(0),
      m_a1(0),
      m_b2(0),
      m_a2(0),
      m_lock(nullptr)
{
    m_device->AddRef();
    m_os->AddRef();
    if (m_engine != nullptr) m_engine->AddRef();
    if (FAILED(m_os->QueryInterface(IID_IasMath, reinterpret_cast<void**>(&m_math)))) m_math = nullptr;
    // The constructor cannot report a failure, so a missing lock or math interface is left null
    // for Init to find.
    if (FAILED(m_os->CreateSpinLock(&m_lock, nullptr))) m_lock = nullptr;
}

CPrologicPatch::~CPrologicPatch()
{
    _UnHookOutputModule();
    if (m_engine != nullptr) m_engine->Release();
    if (m_math != nullptr) m_math->Release();
    if (m_lock != nullptr) m_os->DestroySpinLock(m_lock);
    m_device->Release();
    m_os->Release();
}

HRESULT CPrologicPatch::Init()
{
    m_s1 = m_s2 = 0;
    // With b0 at 1 and the rest at 0 the filter passes its input through; _adjustLPF replaces this
    // below.
    m_b0 = 1;
    m_b1 = m_b2 = m_a1 = m_a2 = 0;
    m_gain = kDefaultGain;
    // Checked before hooking, so a non-null m_set implies that both the lock and the math
    // interface exist. _UpdateBassMgmtParams relies on that.
    if (m_lock == nullptr || m_math == nullptr) return E_FAIL;
    _adjustLPF(100, -8);
    HRESULT hr = _HookOutputModule();
    if (SUCCEEDED(hr)) _UpdateBassMgmtParams();
    return hr;
}

void CPrologicPatch::Destroy()
{
    // Unhooking clears its pointers, so the destructor's own call then finds nothing left to do.
    _UnHookOutputModule();
    Release();
}

HRESULT CPrologicPatch::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IPluginNotifySink) {
        *out = static_cast<IPluginNotifySink*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CPrologicPatch::AddRef() { return m_os->InterlockedIncrement(&m_refs); }

ULONG CPrologicPatch::Release()
{
    ULONG left = m_os->InterlockedDecrement(&m_refs);
    if (left == 0) delete this;
    return left;
}

HRESULT CPrologicPatch::OnEvent(ULONG event, ULONG parameter, void*)
{
    // A change of any one of the three reads them all again, because frequency and level go into
    // one coefficient set.
    if (event == FXHEVENT_PARAM_CHANGED &&
        (parameter == m_enableIndex || parameter == m_frequencyIndex || parameter == m_levelIndex))
        _UpdateBassMgmtParams();
    return S_OK;
}

HRESULT CPrologicPatch::_HookOutputModule()
{
    if (m_engine == nullptr || (m_plugin != nullptr && m_set != nullptr)) return E_FAIL;
    ITvUnknown* published = nullptr;
    HRESULT hr = m_os->QueryExternalInterface(CLSID_FXH, &published);
    if (FAILED(hr) || published == nullptr) return FAILED(hr) ? hr : E_FAIL;
    IPluginManager* manager = nullptr;
    hr = published->QueryInterface(IID_IPluginManager, reinterpret_cast<void**>(&manager));
    published->Release();
    if (FAILED(hr) || manager == nullptr) return FAILED(hr) ? hr : E_FAIL;

    BYTE info[kExtraInfoBytes] = {};
    IPlugin* found = nullptr;
    for (ULONG i = 0; found == nullptr; ++i) {
        IPlugin* plugin = nullptr;
        hr = manager->EnumLoadedPlugins(i, &plugin);
        if (FAILED(hr) || plugin == nullptr) break;
        IPluginEngine* engine = nullptr;
        // Only the identity of the engine matters, so the reference is dropped right after the
        // comparison.
        const bool ours = SUCCEEDED(plugin->GetEngine(&engine)) && engine == m_engine;
        if (engine != nullptr) engine->Release();
        if (ours &&
            _FindPluginWithParameterSetExtraInfo(plugin, PARAMSET_EXINFOID_BassManagement, kExtraInfoBytes, info, 0))
            found = m_plugin;
        plugin->Release();
    }
    manager->Release();
    if (found == nullptr) return FAILED(hr) ? hr : E_FAIL;

    IPluginParameterSet* set = nullptr;
    hr = m_plugin->QueryInterface(IID_IPluginParameterSet, reinterpret_cast<void**>(&set));
    if (FAILED(hr) || set == nullptr) {
        m_plugin->Release();
        m_plugin = nullptr;
        return FAILED(hr) ? hr : E_FAIL;
    }
    m_levelIndex = WordAt(info, 2);
    m_enableIndex = WordAt(info, 4);
    m_frequencyIndex = WordAt(info, 5);
    m_set = set;
    hr = m_set->Advise(this, nullptr, &m_advise);
    // The set and plug-in stay held until the unhook even so, but Init then skips reading the
    // parameters and the patch stays inactive.
    if (FAILED(hr)) m_advise = nullptr;
    return hr;
}

// The plug-in, or one nested in it (depth first), whose parameter set gives
// the extra information; it is kept with a reference.
bool CPrologicPatch::_FindPluginWithParameterSetExtraInfo(IPlugin* plugin, REFGUID id, ULONG size, BYTE* buffer,
                                                          ULONG depth)
{
    IPluginParameterSet* set = nullptr;
    if (SUCCEEDED(plugin->QueryInterface(IID_IPluginParameterSet, reinterpret_cast<void**>(&set))) && set != nullptr) {
        const bool match = SUCCEEDED(set->GetParameterSetExtraInfo(id, size, buffer));
        set->Release();
        if (match) {
            plugin->AddRef();
            m_plugin = plugin;
            return true;
        }
    }
    // Bounds the recursion, also for containers that contain each other. The search starts at
    // depth 0, so plug-ins down to depth 8 are asked for the information but those at depth 8 are
    // not opened.
    if (depth >= kMaxNesting) return false;
    IPluginContainer* container = nullptr;
    if (FAILED(plugin->QueryInterface(IID_IPluginContainer, reinterpret_cast<void**>(&container))) ||
        container == nullptr)
        return false;
    bool found = false;
    for (ULONG i = 0; !found; ++i) {
        IPlugin* member = nullptr;
        if (FAILED(container->GetPlugins(i, &member)) || member == nullptr) break;
        found = _FindPluginWithParameterSetExtraInfo(member, id, size, buffer, depth + 1);
        member->Release();
    }
    container->Release();
    return found;
}

void CPrologicPatch::_UnHookOutputModule()
{
    if (m_set != nullptr) {
        // The subscription is ended while the set is still referenced.
        if (m_advise != nullptr) m_set->Unadvise(m_advise);
        m_advise = nullptr;
        m_set->Release();
        m_set = nullptr;
    }
    if (m_plugin != nullptr) m_plugin->Release();
    m_plugin = nullptr;
}

void CPrologicPatch::_UpdateBassMgmtParams()
{
    if (m_set == nullptr) return;
    PARAM_VALUE enable, frequency, level;
    // If one value cannot be read, the previous filter and active flag stay in force.
    if (FAILED(m_set->GetValue(m_enableIndex, &enable)) || FAILED(m_set->GetValue(m_frequencyIndex, &frequency)) ||
        FAILED(m_set->GetValue(m_levelIndex, &level)))
        return;
    if (enable.l != 0) {
        // The coefficients are stored before the flag is raised, so DoPrologicPatch never runs
        // active on the set from before the switch.
        _adjustLPF(frequency.f, level.f);
        m_os->AcquireSpinLock(m_lock);
        m_active = 1;
        m_os->ReleaseSpinLock(m_lock);
    } else {
        m_os->AcquireSpinLock(m_lock);
        m_active = 0;
        m_os->ReleaseSpinLock(m_lock);
    }
}

// Squares a first-order low-pass k(1 + 1/z) / (1 + c/z), which gives the numerator b(1, 2, 1) and
// the denominator (1, 2c, c * c). The factors of 2 are not stored; DoPrologicPatch applies them.
// As 1 + c = 2k, the gain at zero frequency is 1. A frequency of 100 gives k = 0.004916, c =
// -0.990169 and b = 0.0000242.
void CPrologicPatch::_adjustLPF(double frequency, double level)
{
    double b, a1, a2;
    if (frequency > 9) {
        const double tau = 1.0 / (frequency * 0.75 * 6.323185308);
        const double k = kSamplePeriod / (kSamplePeriod + 2 * tau);
        const double c = (kSamplePeriod - 2 * tau) / (kSamplePeriod + 2 * tau);
        b = k * k;
        a1 = c;
        a2 = c * c;
    } else {
        b = kFixedB;
        a1 = kFixedA1;
        a2 = kFixedA2;
    }
    // The level is in decibels: -8 gives 10^-0.4 = 0.398 and a gain of about -0.3166. The sign is
    // undone where the sample is written.
    const double gain = kGainScale * m_math->pow(10.0, level * 0.05);
    // One set: a frame is patched with all old or all new coefficients.
    m_os->AcquireSpinLock(m_lock);
    m_b0 = m_b1 = m_b2 = b;
    m_a1 = a1;
    m_a2 = a2;
    m_gain = gain;
    m_os->ReleaseSpinLock(m_lock);
}

void CPrologicPatch::DoPrologicPatch(SHORT* pcm, ULONG bytes)
{
    if (bytes == 0 || m_lock == nullptr) return;
    m_os->AcquireSpinLock(m_lock);
    const bool active = m_active != 0;
    const double gain = m_gain, b0 = m_b0, b1 = m_b1, b2 = m_b2, a1 = m_a1, a2 = m_a2;
    m_os->ReleaseSpinLock(m_lock);
    if (!active) return;
    double s1 = m_s1, s2 = m_s2;
    // Steps in bytes, 12 to a frame, so frame / 2 is the sample index. A partial frame at the end
    // is left alone: of 30 bytes, the last 6 are not touched.
    for (ULONG frame = 0; frame + 12 <= bytes; frame += 12) {
        SHORT* sample = pcm + frame / 2;
        const double x = (double(sample[4]) + double(sample[5])) * gain;
        const double y = b0 * x + s1;
        // b1 and a1 are stored at half their value, hence the 2. s1 and s2 carry the history to
        // the next frame.
        s1 = 2 * (b1 * x - a1 * y) + s2;
        s2 = b2 * x - a2 * y;
        // The synthesized channel is clipped to the 16-bit range.
        double lfe = -y;
        if (lfe > 32767.0) lfe = 32767.0;
        if (lfe < -32768.0) lfe = -32768.0;
        sample[3] = SHORT(LONG(lfe));
    }
    // Kept for the next call, so consecutive buffers are filtered as one continuous signal.
    m_s1 = s1;
    m_s2 = s2;
}

// b1 and a1 come back as stored, at half the value they have in the filter's equation.
CPrologicPatch::Coefficients CPrologicPatch::GetCoefficients()
{
    m_os->AcquireSpinLock(m_lock);
    Coefficients c = {m_b0, m_b1, m_b2, m_a1, m_a2, m_gain};
    m_os->ReleaseSpinLock(m_lock);
    return c;
}

bool CPrologicPatch::Active()
{
    m_os->AcquireSpinLock(m_lock);
    const bool active = m_active != 0;
    m_os->ReleaseSpinLock(m_lock);
    return active;
}
