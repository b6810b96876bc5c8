// SettingRetMgr: the feature manager over the card's registry databases.
// The maker's control key names, under "DATABASE", the database files of
// six kinds, each by the card's PCI identity; the object finds them once
// when it is made, and Prepare opens one of them at the profile key of a
// feature scale for the audio device's configuration walk.
#pragma once

#include "iasdevreg.h"
#include "iassettings.h"
#include "iassystem.h"
#include "itvfeaturemgr.h"

// Characters of a location's path and card id.
#define FMGR_PATH_CHARS 256
// Database kinds (FEATUREMODE 0-5) and rows of the search table: kind 0 is
// searched twice, generic (vendor and device id) and specific.
#define FMGR_KINDS 6
#define FMGR_ROWS 7

// Where a database was found: its path and the card id whose value named
// it (empty when the registry key's default value did).
#pragma pack(push, 4)
struct FMgrLocation {
    ULONG reserved;
    WCHAR path[FMGR_PATH_CHARS];
    WCHAR cardId[FMGR_PATH_CHARS];
};
#pragma pack(pop)
static_assert(sizeof(FMgrLocation) == 1028, "a location record is 1028 bytes");

// Engine results (Win32 numbers) as HRESULTs: 0 is S_OK, anything else E_FAIL.
HRESULT _ToHRESULT(LONG result);

class SettingRetMgr final : public ITvFeatureMgr {
public:
    SettingRetMgr(IasOSSrv* os, void* device, ULONG language);
    ~SettingRetMgr();
    SettingRetMgr(const SettingRetMgr&) = delete;
    SettingRetMgr& operator=(const SettingRetMgr&) = delete;

    // ITvUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // ITvFeatureMgr
    enFMgrInitialState STDMETHODCALLTYPE GetInitCount() override;
    HRESULT STDMETHODCALLTYPE Prepare(FEATUREMODE mode, FEATURESCALE scale) override;
    HRESULT STDMETHODCALLTYPE Unprepare() override;
    HRESULT STDMETHODCALLTYPE Open(void* parent, const WCHAR* name, void** out) override;
    HRESULT STDMETHODCALLTYPE Close(void* key) override;
    HRESULT STDMETHODCALLTYPE GetFeature(void* key, REFGUID feature, Property_Value_Format* value) override;
    HRESULT STDMETHODCALLTYPE EnumRenderer(void* key, ULONG index, WCHAR* name, GUID* renderer, WCHAR* configName,
                                           ULONG* flags) override;
    HRESULT STDMETHODCALLTYPE EnumComponent(void* key, ULONG index, WCHAR* name, GUID* component, GUID* classId,
                                            GUID* connections, ULONG* count, ULONG* reserved) override;
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override;

    // Where row `row` (0-6, in search order) found its database.
    const FMgrLocation& Location(ULONG row) const { return m_locations[row]; }

private:
    struct Facet {
        ITvUnknown* object;  // the created facet's own head
        IasDevReg* reg;
    };
    void _CheckDataBase();
    bool _TryDataBase(IasDevReg* reg, void* key, const WCHAR* valueName, FMgrLocation* location);
    bool _BuildProfilePath(WCHAR* out, ULONG chars) const;
    DEVREG_HKEY _OpenSubKey(void* key, ULONG index, WCHAR* name);
    void _CloseDataBase();
    void _ClearCurrent();

    ULONG m_refs;
    IasSettings* m_settings;
    IasSystem* m_system;
    IasOSSrv* m_os;
    IasDevReg* m_devReg;                  // the OS services' own database facet: held, not used
    Facet m_facets[FMGR_KINDS];           // by FEATUREMODE
    FMgrLocation m_locations[FMGR_ROWS];  // by search row
    FMgrLocation m_current;
    FEATUREMODE m_mode;
    FEATURESCALE m_scale;
    IasDevReg* m_currentReg;  // the prepared database's facet, or null
    DEVREG_HKEY m_profileKey;
    ULONG m_prepared;
    enFMgrInitialState m_initialState;
    void* m_device;
    _stHardwareInfo m_hardware;
};

// Makes the feature manager of a card's functional device object. S_OK,
// E_POINTER without OS services or out, E_OUTOFMEMORY.
HRESULT NewSettingRetMgr(SettingRetMgr** out, IasOSSrv* os, void* device, ULONG language);
