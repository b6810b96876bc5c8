// MIDI spaces and navigators. A space is one client's view of the loaded
// instruments: bank slots of presets at MIDI locations, kept in its registry
// node. The readers attach the presets of a load and commit them as one
// slot; at note time the synthesizer asks for the preset at a location (with
// the general-MIDI fallbacks) and for its zones. A navigator is what the
// synthesizer side holds: bound to one space, it forwards the note-time
// calls, remembers the preset of each of its 18 channels, and is told when a
// commit or a detach changes the preset behind one.
//
// Note-time calls (PreparePreset, GetPresetZones, ReleasePreset) may run at
// DISPATCH_LEVEL beside loads and unloads: they walk the slots under the
// device's preset spin lock, under which every slot change is made, and
// hand out zones only of presets still in the device's list. A navigator
// holds a reference on its space, taken under its own spin lock.
#pragma once

#include "wtmsclass.h"
#include "wtmscom.h"

class MIDISpaceInstance final : public WtmsComObject<MIDISpaceInstance, IasMIDISpaceInstance> {
public:
    // A space on the device's preset list, guarded by the device's preset
    // lock; it takes a reference on the driver-wide sample manager
    // (creating it for the first space). Null when short of memory.
    static MIDISpaceInstance* Create(IasOSSrv* os, ULONG handle, ASPRESETOBJECTLIST* presets, void* presetLock);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE SetCallbackFunction(void* callback, void* context) override;
    HRESULT STDMETHODCALLTYPE GetMIDISpaceInstanceHandle(ULONG* handle) override;
    HRESULT STDMETHODCALLTYPE PreparePreset(ASMIDIINDEX* location, ULONG channel, ASPRESETOBJECT** preset) override;
    HRESULT STDMETHODCALLTYPE GetPresetZones(ASPRESETOBJECT* preset, ULONG key, ULONG velocity, ASPRESETZONE** zones,
                                             ULONG* count) override;
    HRESULT STDMETHODCALLTYPE ReleasePreset(ASPRESETOBJECT* preset) override;
    HRESULT STDMETHODCALLTYPE ReleaseAllPresets() override;
    HRESULT STDMETHODCALLTYPE AttachPresets(ASPRESETOBJECT** presets, ASMIDIINDEX** locations, ULONG count,
                                            ULONG* bankHandle) override;
    HRESULT STDMETHODCALLTYPE CommitPresets(ULONG bankHandle) override;
    HRESULT STDMETHODCALLTYPE DetachPreset(ASPRESETOBJECT* preset) override;
    HRESULT STDMETHODCALLTYPE DetachPreset(ASMIDIINDEX* location) override;
    HRESULT STDMETHODCALLTYPE DetachPresets(ULONG bankHandle) override;
    HRESULT STDMETHODCALLTYPE DetachAllPresets() override;

    // The registry node, set once it is recorded and dropped before it goes.
    void SetNode(_wtmidiinstancelist_tag* node);
    void DetachNode();
    ULONG Handle() const { return m_handle; }
    // The preset a location finds with the fallbacks (the preset lock held).
    ASPRESETOBJECT* LookupLocked(const ASMIDIINDEX& location);
    void LockPresets() { m_os->AcquireSpinLock(m_presetLock); }
    void UnlockPresets() { m_os->ReleaseSpinLock(m_presetLock); }
    ULONG AuditCount();
    ULONG SynthMode();

private:
    friend class WtmsComObject<MIDISpaceInstance, IasMIDISpaceInstance>;
    MIDISpaceInstance(IasOSSrv* os, ULONG handle, ASPRESETOBJECTLIST* presets, void* presetLock);
    ~MIDISpaceInstance();

    enum DetachScope { kLocation, kSlot, kAll };
    // The record at exactly {bank, program} (the preset lock held).
    wtmanMIDIPresetObject* FindExactLocked(ULONG bank, ULONG program, WTPresetGroup** group, WTBankSlot** slot);
    HRESULT Detach(DetachScope scope, const ASMIDIINDEX* location, ULONG bankHandle);
    void TellNavigators();
    // Frees every pending record; releases presets no longer attached.
    void DropPending();
    // A preset no space holds any more: destroyed, or audited while zones
    // of it are in use (the preset lock held; destroyed ones are queued).
    void ReleasePresetLocked(ASPRESETOBJECT* preset, ASPRESETOBJECT** dead, ULONG* deadCount, ULONG capacity);
    void SweepAudit();

    ULONG m_handle;
    ASPRESETOBJECTLIST* m_presets;
    ASPRESETOBJECTLIST m_audit;
    _wtmidiinstancelist_tag* m_node = nullptr;
    void* m_presetLock;
    void* m_notifyLock = nullptr;
    WTSampleManager* m_samples = nullptr;
};

class WTNavigate final : public WtmsComObject<WTNavigate, IasWTNavigate> {
public:
    static WTNavigate* Create(IasOSSrv* os);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE SetCallbackFunction(WTNAVCALLBACK callback, PVOID context) override;
    HRESULT STDMETHODCALLTYPE GetMIDISpaceInstanceHandle(ULONG* handle) override;
    HRESULT STDMETHODCALLTYPE PreparePreset(ASMIDIINDEX* location, ULONG channel, ASPRESETOBJECT** preset) override;
    HRESULT STDMETHODCALLTYPE GetPresetZones(ASPRESETOBJECT* preset, ULONG key, ULONG velocity, ASPRESETZONE** zones,
                                             ULONG* count) override;
    HRESULT STDMETHODCALLTYPE ReleasePreset(ASPRESETOBJECT* preset) override;
    HRESULT STDMETHODCALLTYPE ReleaseAllPresets() override;
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override;

    _wtnavigatelist_tag* Node() { return &m_node; }
    // Binds to the space (a reference taken) or unbinds (null).
    void SetSpace(MIDISpaceInstance* space);
    bool Bound();

private:
    friend class WtmsComObject<WTNavigate, IasWTNavigate>;
    explicit WTNavigate(IasOSSrv* os);
    ~WTNavigate();
    // The bound space with a reference for the caller, or null.
    MIDISpaceInstance* Space();

    _wtnavigatelist_tag m_node{};
    MIDISpaceInstance* m_space = nullptr;
    void* m_lock = nullptr;
};
