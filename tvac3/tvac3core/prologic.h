// CPrologicPatch: the AC-3 client's bass management. It finds, among the
// plug-ins loaded on the client's plug-in engine, the one whose parameter
// set carries bass-management extra information, follows its enable,
// crossover-frequency and level parameters through change events, and for
// 2/0 programmes writes a low-frequency channel into the decoded PCM: the
// sum of the two surround channels through a second-order low-pass at the
// crossover frequency, at the configured level.
//
// The coefficients change as one set under the patch's lock; a frame is
// patched with one consistent set.
#pragma once

#include "iasmath.h"
#include "iasossrv.h"
#include "iplugin.h"
#include "itvdevice.h"

class CPrologicPatch final : public IPluginNotifySink {
public:
    // Takes references on the three (the engine only when present).
    CPrologicPatch(ITvDevice* device, IasOSSrv* os, IPluginEngine* engine);

    // Sets the default filter, hooks the plug-in and reads its parameters;
    // the hook's result (the owner goes on with an inert patch).
    HRESULT Init();
    // Unhooks and drops the owner's reference (the plug-in's goes with the
    // unhook).
    void Destroy();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG parameter, void* cookie) override;

    // Writes the LFE slot of 16-bit PCM of six interleaved channels
    // (L, R, C, LFE, Ls, Rs); the caller has saved the FPU state.
    void DoPrologicPatch(SHORT* pcm, ULONG bytes);

    // For the tests: the state as it stands.
    struct Coefficients {
        double b0, b1, b2, a1, a2, gain;
    };
    Coefficients GetCoefficients();
    bool Active();
    bool Hooked() const { return m_set != nullptr; }
    ULONG EnableIndex() const { return m_enableIndex; }
    ULONG FrequencyIndex() const { return m_frequencyIndex; }
    ULONG LevelIndex() const { return m_levelIndex; }

private:
    ~CPrologicPatch();
    HRESULT _HookOutputModule();
    void _UnHookOutputModule();
    bool _FindPluginWithParameterSetExtraInfo(IPlugin* plugin, REFGUID id, ULONG size, BYTE* buffer, ULONG depth);
    void _UpdateBassMgmtParams();
    void _adjustLPF(double frequency, double level);

    ITvDevice* m_device;
    IasOSSrv* m_os;
    IasMath* m_math;
    IPluginEngine* m_engine;
    ULONG m_refs;
    IPlugin* m_plugin;
    IPluginParameterSet* m_set;
    void* m_advise;
    ULONG m_enableIndex;
    ULONG m_frequencyIndex;
    ULONG m_levelIndex;
    ULONG m_active;
    double m_gain;
    double m_s1, m_s2;
    double m_b0, m_b1, m_a1, m_b2, m_a2;
    void* m_lock;  // the coefficient set and the active flag
};
