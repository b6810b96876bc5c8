// The synth-device register (WTManDeviceRegister, one per driver) and the
// per-device preset and sample management (WTPresetSampleMgmt) it makes for
// every synthesizer that registers: MIDI spaces restored from and saved to
// the settings files, navigators, downloads and unloads of banks, presets
// and waveforms, property queries and search paths.
//
// Every operation of a device runs under the device's mutex (recursive),
// held across the calls into the data parser and the space; the registry
// mutex is taken inside it, never around it. The device's preset spin lock
// guards its preset list and its spaces' slots against the note-time calls.
#pragma once

#include "iassettings.h"
#include "midispace.h"
#include "wtsettings.h"

// Result of a settings read when the file was written by a newer version.
#define WTMS_E_NEWER_SETTINGS HRESULT(0x80040201L)

class WTPresetSampleMgmt final : public WtmsComObject<WTPresetSampleMgmt, IasWTPresetSampleMgmt> {
public:
    // Null when short of memory or of a lock.
    static WTPresetSampleMgmt* Create(IasOSSrv* os, IhaInitTransSynthParamsFactory* factory);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE SetCallbackFunction(WTPSMCALLBACK callback, PVOID context) override;
    HRESULT STDMETHODCALLTYPE SetCacheMode(ULONG mode) override;
    HRESULT STDMETHODCALLTYPE SetMIDISynthMode(ULONG space, ULONG mode) override;
    HRESULT STDMETHODCALLTYPE CreateMIDISpaceInstance(ULONG* space) override;
    HRESULT STDMETHODCALLTYPE DestroyMIDISpaceInstance(ULONG space) override;
    HRESULT STDMETHODCALLTYPE SaveMIDISpaceInstance(ULONG space) override;
    // S_FALSE: bound, but the samples of some presets could not be locked.
    HRESULT STDMETHODCALLTYPE Bind(ULONG space, IasWTNavigate** navigator) override;
    HRESULT STDMETHODCALLTYPE ReBind(IasWTNavigate* navigator, ULONG space, ULONG newSpace) override;
    HRESULT STDMETHODCALLTYPE UnBind(IasWTNavigate* navigator) override;
    HRESULT STDMETHODCALLTYPE DownloadWaveform(ASSPOBJECTPROPERTIES* data, ULONG size, ULONG space, PVOID parameter,
                                               ULONG* object) override;
    HRESULT STDMETHODCALLTYPE DownloadPreset(ASSPOBJECTPROPERTIES* data, ULONG size, ULONG space,
                                             ULONG* object) override;
    HRESULT STDMETHODCALLTYPE ParseAndDownloadObject(ASSPOBJECTPROPERTIES* properties, ULONG space,
                                                     ULONG* object) override;
    HRESULT STDMETHODCALLTYPE UnloadObject(ULONG space, ULONG object) override;
    HRESULT STDMETHODCALLTYPE UnloadMIDISpaceLocation(ULONG space, ASMIDIINDEX* location) override;
    // Source kind 0: the file's own answer; kind 2: what the space holds
    // (the name buffer WTMS_NAME_BYTES, the path buffer WTMS_PATH_CHARS).
    HRESULT STDMETHODCALLTYPE GetObjectProperties(ASSPOBJECTPROPERTIES* properties, ULONG space) override;
    HRESULT STDMETHODCALLTYPE SendControlData(ULONG value1, ULONG value2, IasWTNavigate* navigator) override;
    HRESULT STDMETHODCALLTYPE AddWTPathInfo(ULONG space, const TVCHAR* path, PVOID* pathHandle) override;
    HRESULT STDMETHODCALLTYPE DeleteWTPathInfo(ULONG space, PVOID pathHandle) override;
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override;

    // The device mutex, for callers that work on the device's spaces.
    void Lock() { m_os->WaitMutex(m_mutex); }
    void Unlock() { m_os->ReleaseMutex(m_mutex); }
    void* PresetLock() const { return m_presetLock; }
    ULONG CacheMode() const { return m_cacheMode; }
    ULONG BoundNavigators() const { return m_bound; }
    // Drops the download record of a bank slot of a space (the slot is
    // gone, by whatever request emptied it).
    void ForgetSlot(ULONG space, ULONG slot);
    // Download records held (for tests).
    ULONG Downloads();
    // The space object of a handle of this device (referenced), or null.
    MIDISpaceInstance* SpaceOf(ULONG handle, _wtmidiinstancelist_tag** node = nullptr);

    // Test hook: the settings reader's view of a file's bytes.
    static HRESULT ParseSettings(const UCHAR* bytes, ULONG size, bool legacyReader, WtmsSettings* context);

private:
    friend class WtmsComObject<WTPresetSampleMgmt, IasWTPresetSampleMgmt>;
    WTPresetSampleMgmt(IasOSSrv* os, IhaInitTransSynthParamsFactory* factory);
    ~WTPresetSampleMgmt();

    struct Download {
        ULONG kind;  // 0 or 1: a bank slot, 3: a sample
        ULONG space;
        ULONG object;
        Download* next;
    };
    class Guard {
    public:
        explicit Guard(WTPresetSampleMgmt* device) : m_device(device) { m_device->Lock(); }
        ~Guard() { m_device->Unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        WTPresetSampleMgmt* m_device;
    };
    // The node of a space of this device (the device mutex held).
    _wtmidiinstancelist_tag* QueryWTMidi(ULONG handle);
    CasWTDataParser* NewParser(_wtmidiinstancelist_tag* node);
    // Keeps the download record of an object loaded into a space: record,
    // made before the load (a load whose record could not then be had would
    // hold its objects with no record to unload them by), is filled and
    // listed; with no object it is freed.
    void AddDownload(Download* record, ULONG kind, ULONG space, ULONG object);
    // The link to the download record of an object loaded into a space, or
    // to the list's end.
    Download** FindDownload(ULONG space, ULONG object);
    // Calls f(preset) for every record of a slot with a file preset.
    template <class F>
    void ForEachFilePreset(_wtmidiinstancelist_tag* node, ULONG slotHandle, F f);
    template <class F>
    void ForEachDevicePreset(F f);
    HRESULT Unbind(_wtnavigatelist_tag* nav, WTNavigate* navigator);
    bool IsProtected(PVOID pathHandle) const;
    bool AddProtectedPath(ULONG space, const TVCHAR* path);
    void ForgetProtectedPaths(ULONG space);

    // Settings files (wtsettings.cpp).
    HRESULT SetupSaveFile();
    HRESULT SetupDefaultFileName();
    HRESULT SetupSettingFileName();
    HRESULT SetupSettingBkupFileName();
    HRESULT ReadSaveFile();
    HRESULT RecordSaveFile(_wtmidiinstancelist_tag* node);
    HRESULT ModifySaveFile();
    HRESULT WriteSaveFile();
    void CleanupSaveFile();
    HRESULT CreateSettingBkupSaveFile();
    // Fills a new space from the files or the default bank.
    HRESULT RestoreSpace(ULONG handle);
    // Marks a space whose restore met memory refused, so that it is not
    // saved over the settings, and says so.
    static void RestoredInPart(_wtmidiinstancelist_tag* node);
    HRESULT RestoreFromInit(ULONG handle, const WtmsSettings& file);
    // 1 restored, 0 no entry matched, -1 the table was full without a match.
    int RestoreFromEntries(ULONG handle, const WtmsSettings& file, bool* loaded);
    HRESULT LoadBankFile(ULONG handle, const TVCHAR* path, ULONG type, USHORT slot, const ASMIDIINDEX& location,
                         const ASMIDIINDEX* locator);
    // Tells the user of a bank the settings list that neither of its paths
    // loaded, and why at each (its file gone from the disk, or damaged
    // since).
    void WarnNotRestored(const WtmsBankRecord& record);
    void LoadGMBank(ULONG handle);
    // Reads the file the setup routine names; *unread (when given) is set
    // for a file that is there but does not read (not for a missing one, nor
    // for one of a newer version).
    bool ReadFileNamed(HRESULT (WTPresetSampleMgmt::*name)(), bool* unread = nullptr);
    // A load or a read of the restore that memory refused: the space is
    // restored in part (RestoreSpace marks its node).
    HRESULT Restoring(HRESULT hr);
    ULONG RegistryWord(const char* key, const char* value);

    IasSystem* m_system = nullptr;
    IasSettings* m_settings = nullptr;
    ULONG m_cacheMode = ASSP_CACHE_UNSET;
    bool m_restoreRefused = false;  // during RestoreSpace: memory was refused
    IhaInitTransSynthParamsFactory* m_factory;
    ASPRESETOBJECTLIST m_presets;
    Download* m_downloads = nullptr;
    WtmsSettings* m_context = nullptr;
    PVOID m_protected[5] = {};
    ULONG m_bound = 0;
    void* m_mutex = nullptr;
    void* m_presetLock = nullptr;
};

class WTManDeviceRegister final : public WtmsComObject<WTManDeviceRegister, IosWTManDeviceRegister> {
public:
    explicit WTManDeviceRegister(IasOSSrv* os) : WtmsComObject(os, 0) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(iid, {&IID_IosWTManDeviceRegister}, out);
    }
    HRESULT STDMETHODCALLTYPE Register(OSENGDEVCAPS* caps, IasWTPresetSampleMgmt** out) override;
    HRESULT STDMETHODCALLTYPE UnRegister(IasWTPresetSampleMgmt* management) override;
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override;

private:
    friend class WtmsComObject<WTManDeviceRegister, IosWTManDeviceRegister>;
    ~WTManDeviceRegister();
};

// A registered device's object (every registry record holds one of these).
inline WTPresetSampleMgmt* WtmsDevice(_wtdevlist_tag* record)
{
    return record != nullptr ? static_cast<WTPresetSampleMgmt*>(record->device) : nullptr;
}
