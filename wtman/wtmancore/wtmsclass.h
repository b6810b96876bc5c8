// The bank registry (WTMSClass, one per driver, g_pWTMSClass): every
// registered synth device, every MIDI space created on one with the banks
// loaded into it, every navigator bound to a space, the open-file cache of
// the sample reads, the global bank path, the driver-wide cache mode and the
// counter that numbers MIDI spaces.
//
// Locking. The registry's lists (devices, spaces, navigators, file cache)
// change and are walked under one registry mutex (passive level). The
// loaded content of a space (bank slots, groups, records) is walked at note
// time: it changes only under its device's preset spin lock, and what leaves
// it is freed after the lock is dropped. A device's own operations are
// ordered by its mutex (wtdevice.h), always taken before the registry
// mutex.
#pragma once

#include "dataparser.h"
#include "iassystem.h"
#include "iwtmdevreg.h"
#include "smplmgr.h"

#define WTMS_SLOT_EDITOR 0x3F00  // the bank editor's slot number
#define WTMS_LOADING_IDLE 4UL    // loading modes 0-3 while a load is prepared
#define WTMS_DEFAULT_CACHE 0xC00000UL
#define WTMS_NAV_UNASKED (~ULONG_PTR(0))  // a channel that asked for no preset yet
// Buffers of a property query by location: the path (characters) and the
// name (bytes) the answer is written to.
#define WTMS_PATH_CHARS 260UL
#define WTMS_NAME_BYTES 260UL

// A preset attached to a space at a MIDI location.
struct wtmanMIDIPresetObject {
    ULONG bank;
    ULONG program;
    ULONG committed;
    ULONG bankHandle;  // the slot that owns it
    ASPRESETOBJECT* preset;
};

struct WTAttachNode {
    wtmanMIDIPresetObject* record;
    WTAttachNode* next;
};

// Records of one MIDI bank inside a slot, the most recent first.
struct WTPresetGroup {
    WTAttachNode* records;
    WTPresetGroup* next;
};

// One load: the bank number the user loaded it under, its handle (the
// slot's address) and its groups.
struct WTBankSlot {
    USHORT index;
    ULONG handle;
    WTPresetGroup* groups;
    WTBankSlot* next;
};

// A registered synth device.
struct _wtdevlist_tag {
    ULONG instance;  // earlier devices of the type sharing an identity word
    _stHardwareInfo hardware;
    OSENGDEVHEADER* header;  // copy of the six header words
    ULONG type;              // OSSP_INTERFACE_*
    void* payload;           // 128 bytes (types 0, 2) or 16 (type 1)
    ULONG cacheMode;
    ULONG cacheSize;
    PVOID callbackContext;
    WTPSMCALLBACK callback;
    ULONG reserved[2];
    ULONG messageData;
    IasWTPresetSampleMgmt* device;
    void* presetLock;  // the device's preset spin lock
    _wtdevlist_tag* next;
};

// A MIDI space of a device and what is loaded into it.
struct _wtmidiinstancelist_tag {
    _wtdevlist_tag* device;
    ULONG synthMode;  // WTMS_SYNTH_*
    ULONG orderFlag;  // set: the next committed slot moves to the end
    WTAttachNode* pending;
    PARSERPATHLIST paths;
    WTBankSlot* slots;
    ULONG reserved;
    WTAttachNode* presetIterator;
    ULONG loadingMode;
    USHORT bankIndex;
    ULONG loadHandle1;
    ULONG loadHandle2;
    ULONG loadHandle0;
    IasWTNavigate* clientNavigator;  // the bank editor's, between open and close
    IasMIDISpaceInstance* space;
    ULONG handle;  // the space's handle
    _wtmidiinstancelist_tag* next;
    // Counts the changes that unlink or free records of the slots (a
    // detach, a slot removed). The preset walk's position (presetIterator,
    // in this slot and group) stands while the count is the one it was
    // taken at; otherwise the walk finds it again by identity.
    ULONG slotChanges;
    ULONG presetIteratorSlot;
    WTPresetGroup* presetIteratorGroup;
    ULONG presetIteratorChanges;
    // Set when memory was refused as the space was restored from its
    // settings: it may lack banks they list, which a save would drop, so it
    // is not saved over them.
    ULONG restoredInPart;
};

// A navigator's state; the navigator owns it, the registry links it while
// the navigator is bound.
struct _wtnavigatelist_tag {
    _wtmidiinstancelist_tag* space;  // null until bound
    ULONG_PTR current[WTNAV_CHANNELS];
    ASMIDIINDEX location[WTNAV_CHANNELS];
    PVOID context;
    WTNAVCALLBACK callback;
    WTNAVPRESETCHANGE change;
    ULONG changeChannel;
    WTNAVCONTROLDATA control;
    IasWTNavigate* navigator;
    _wtnavigatelist_tag* next;
};

struct WTFileCacheNode {
    TVCHAR* path;
    void* file;
    WTFileCacheNode* next;
};

class WTMSClass {
public:
    explicit WTMSClass(IasOSSrv* os);
    virtual ~WTMSClass();
    WTMSClass(const WTMSClass&) = delete;
    WTMSClass& operator=(const WTMSClass&) = delete;
    // Whether construction got its interfaces and its locks.
    bool Ready() const { return m_system != nullptr && m_mutex != nullptr; }

    // The registry mutex (recursive).
    void Lock() { m_os->WaitMutex(m_mutex); }
    void Unlock() { m_os->ReleaseMutex(m_mutex); }
    IasOSSrv* Os() const { return m_os; }
    IasSystem* System() const { return m_system; }

    // Devices.
    int AddWTDev(IasWTPresetSampleMgmt* device, OSENGDEVCAPS* caps, void* presetLock);
    int RemoveWTDev(IasWTPresetSampleMgmt* device);
    int SetWTDevCacheMode(IasWTPresetSampleMgmt* device, ULONG mode);
    int SetWTDevCacheSize(IasWTPresetSampleMgmt* device, ULONG size);
    int GetWTDevInterfaceType(IasWTPresetSampleMgmt* device, ULONG* type);
    // The record of a registered device, or null (the registry mutex held).
    _wtdevlist_tag* FindDevLocked(IasWTPresetSampleMgmt* device);
    // The index-th device of the bank-manager types (type 1 skipped).
    _wtdevlist_tag* DeviceAtLocked(ULONG index);
    ULONG CountDevices();
    // The header and payload of the index-th bank-manager device, copied.
    bool CopyDevice(ULONG index, OSENGDEVHEADER* header, OSENGDEVPAYLOAD* payload);
    int SetCallback(IasWTPresetSampleMgmt* device, WTPSMCALLBACK callback, PVOID context);
    int NotifyPSMOpenClient(_wtdevlist_tag* record, ULONG message, ULONG data);
    ULONG DriverCacheMode() const { return m_cacheMode; }

    // MIDI spaces.
    int AddMidiInstance(IasWTPresetSampleMgmt* device, IasMIDISpaceInstance* space, ULONG handle,
                        _wtmidiinstancelist_tag** node);
    int QueryWTMidi(ULONG handle, _wtmidiinstancelist_tag** node);
    int QueryMidiWTDev(ULONG handle, _wtdevlist_tag** record);
    int RemoveMidiInstance(IasMIDISpaceInstance* space);
    // The handle of the first space (from the head) of a device, or 0.
    ULONG FirstSpaceOf(IasWTPresetSampleMgmt* device);
    int SetMidiGMOffSynthMode(_wtmidiinstancelist_tag* node);
    int ResetMidiGMOffSynthMode(_wtmidiinstancelist_tag* node);
    int SetReplaceBankMode(_wtmidiinstancelist_tag* node, ULONG handle);
    int ClearReplaceBankMode(_wtmidiinstancelist_tag* node);
    int SetBankMode(_wtmidiinstancelist_tag* node, ULONG mode);
    int ClearBankMode(_wtmidiinstancelist_tag* node, ULONG mode);
    int SetLoadHandle(_wtmidiinstancelist_tag* node, ULONG handle);
    int SetBankIdx(_wtmidiinstancelist_tag* node, USHORT index);
    int AddBankInfo(_wtmidiinstancelist_tag* node, USHORT index, ULONG* handle);
    // 1 when the slot was there: removed when empty, else left in place.
    int RemoveBankInfo(_wtmidiinstancelist_tag* node, ULONG handle);
    int RemoveAllBankInfo(_wtmidiinstancelist_tag* node);
    // Whether handle names a slot of the node.
    int IsBankHandle(_wtmidiinstancelist_tag* node, ULONG handle);
    // Every slot's index and handle, oldest first: up to capacity, the
    // count written (the registry mutex held by the caller or not).
    ULONG SlotsOldestFirst(_wtmidiinstancelist_tag* node, WTBankSlot** slots, ULONG capacity);

    // Bank and preset queries of the legacy requests and the object API.
    int GetFirstBank(_wtmidiinstancelist_tag* node, USHORT bank, ULONG* exact, ULONG* handle, USHORT* index);
    int GetNextBank(_wtmidiinstancelist_tag* node, ULONG handle, USHORT bank, ULONG* next, ULONG* exact, USHORT* index);
    int QueryBankUsed(_wtmidiinstancelist_tag* node, USHORT bank, ULONG* handle);
    int QueryIsMIDIBankUsed(_wtmidiinstancelist_tag* node, USHORT bank, USHORT* index);
    // The record walk of one slot, group by group; *record is a copy.
    int GetFirstPreset(_wtmidiinstancelist_tag* node, ULONG handle, wtmanMIDIPresetObject* record);
    int GetNextPreset(_wtmidiinstancelist_tag* node, ULONG handle, wtmanMIDIPresetObject* record);
    int QueryPresetObjName(_wtmidiinstancelist_tag* node, ULONG handle, const ASMIDIINDEX* location, char* name,
                           ULONG capacity);
    int QueryPresetByObjProps(_wtmidiinstancelist_tag* node, ASSPOBJECTPROPERTIES* properties, ULONG* handle);
    int QueryBankByObjProps(_wtmidiinstancelist_tag* node, ASSPOBJECTPROPERTIES* properties);

    // Search paths of a space (forwarded to its device).
    int AddPathInfo(ULONG space, const TVCHAR* path, PVOID* pathHandle);
    int RemovePathInfo(ULONG space, PVOID pathHandle);
    int QueryPathInfo(ULONG space, PVOID pathHandle, TVCHAR* buffer, ULONG capacity);
    int QueryFirstPathInfo(ULONG space, PVOID* pathHandle);
    int QueryNextPathInfo(ULONG space, PVOID pathHandle, PVOID* next);
    int ModifyPathInfo(ULONG space, PVOID pathHandle, const TVCHAR* path);

    // File cache.
    int AddFileCache(const TVCHAR* path, void** file);
    int RemoveFileCache(void* file);
    int QueryFileCache(const TVCHAR* path, void** file);
    // Runs f(file) with the file cached for path, under the registry mutex
    // (so reads on one shared handle never interleave, and the entry stays
    // while f runs); false when nothing is cached for path.
    template <class F>
    bool WithCachedFile(const TVCHAR* path, F f)
    {
        Lock();
        void* file = nullptr;
        const bool cached = QueryFileCache(path, &file);
        if (cached) f(file);
        Unlock();
        return cached;
    }

    // Navigators.
    int AddWTNav(ULONG space, _wtnavigatelist_tag* node);
    int SetWTNavMidiSpace(_wtnavigatelist_tag* node, ULONG space);
    int QueryWTNavigate(IasWTNavigate* navigator, _wtnavigatelist_tag** node);
    // The record of a bound navigator, or null (the registry mutex held).
    _wtnavigatelist_tag* NavigatorOfLocked(IasWTNavigate* navigator);
    int QueryWTNavigate(_wtmidiinstancelist_tag* space, _wtnavigatelist_tag** node);
    int RemoveWTNav(_wtnavigatelist_tag* node);
    int NotifyWTNavOpenClient(IasWTNavigate* navigator);
    int NotifyWTNavCloseClient(IasWTNavigate* navigator);
    int NotifyWTNavControlData(ULONG value1, ULONG value2, IasWTNavigate* navigator);
    // Calls f(node) for every navigator bound to the space (the registry
    // mutex held across the walk).
    template <class F>
    void ForEachNavigatorOf(_wtmidiinstancelist_tag* space, F f)
    {
        Lock();
        for (_wtnavigatelist_tag* n = m_navigators; n != nullptr; n = n->next)
            if (n->space == space) f(n);
        Unlock();
    }

    // Other.
    int GetROMPathFileName(TVCHAR** path);
    int QueryLoadedSmplSize(ULONG* size);
    int QueryIsMemAvailable(ULONG size);
    int QueryBankFileSize(const TVCHAR* path, ULONG* size);
    int StreamLindorSmplData(ASSAMPLEOBJECT* sample, const UCHAR* data, ULONG length, ULONG position);
    HRESULT NavInit(ASSPOBJECTPROPERTIES* properties, QFObjectInfoList** list);
    HRESULT NavTerminate(QFObjectInfoList* list);
    HRESULT NavGetObject(QFObjectInfoList* list, ASSPOBJECTPROPERTIES* properties, ULONG nameCapacity);

    // The global bank path (the media directory).
    HRESULT SetGlobalPath(const TVCHAR* path);
    const TVCHAR* GlobalPath() const { return m_globalPath; }

    ULONG NextMsiHandle();
    // The ceiling of a memory test: the largest cache size of any device.
    ULONG MemoryTestCeiling();

    // Calls f(node) for every space (the registry mutex held).
    template <class F>
    void ForEachSpace(F f)
    {
        Lock();
        for (_wtmidiinstancelist_tag* n = m_spaces; n != nullptr; n = n->next)
            if (!f(n)) break;
        Unlock();
    }
    // Whether f(preset) holds for a preset of any space of any device:
    // the spaces under the registry mutex, each one's slots under its
    // device's preset lock (f runs at DISPATCH_LEVEL).
    template <class F>
    bool AnyLoadedPreset(F f)
    {
        bool found = false;
        Lock();
        for (_wtmidiinstancelist_tag* n = m_spaces; n != nullptr && !found; n = n->next) {
            LockPresets(n);
            for (WTBankSlot* s = n->slots; s != nullptr && !found; s = s->next)
                for (WTPresetGroup* g = s->groups; g != nullptr && !found; g = g->next)
                    for (WTAttachNode* a = g->records; a != nullptr && !found; a = a->next) {
                        if (s_presetWalkHook != nullptr) s_presetWalkHook(n);
                        found = a->record->preset != nullptr && f(a->record->preset);
                    }
            UnlockPresets(n);
        }
        Unlock();
        return found;
    }
    // The node list in registry order and the one before a node (both
    // under the registry mutex).
    _wtmidiinstancelist_tag* Spaces() const { return m_spaces; }

    // Test hook: runs inside every preset-lock section of a slot change,
    // with the lock held.
    static void (*s_slotChangeHook)();
    // Test hook: runs between a navigator's lookup and its callback, outside
    // the registry mutex.
    static void (*s_navigatorCallHook)(IasWTNavigate* navigator);
    // Test hook: runs at each record AnyLoadedPreset visits.
    static void (*s_presetWalkHook)(_wtmidiinstancelist_tag* node);

private:
    WTPresetGroup* GroupOfBank(WTBankSlot* slot, ULONG bank);
    WTBankSlot* SlotOf(_wtmidiinstancelist_tag* node, ULONG handle);
    void LockPresets(_wtmidiinstancelist_tag* node);
    void UnlockPresets(_wtmidiinstancelist_tag* node);
    // Frees a slot unlinked from its space, with its id and its download
    // record.
    void SlotGone(_wtmidiinstancelist_tag* node, WTBankSlot* slot);
    _wtmidiinstancelist_tag* NodeOfLocked(ULONG handle);
    // A navigator leaving its space stops being the editor's client there.
    void ForgetClientLocked(_wtnavigatelist_tag* node);
    // The first record of a slot (its first group's first), or null.
    static wtmanMIDIPresetObject* FirstRecord(WTBankSlot* slot);
    IasWTPresetSampleMgmt* DeviceOfSpace(ULONG space);
    PARSERPATH* PathItem(_wtmidiinstancelist_tag* node, PVOID pathHandle, PARSERPATH** previous);
    int RemapGMOff(_wtmidiinstancelist_tag* node, bool off);

    ULONG m_handleCounter;
    IasOSSrv* m_os;
    IasSystem* m_system = nullptr;
    _wtdevlist_tag* m_devices = nullptr;
    _wtmidiinstancelist_tag* m_spaces = nullptr;
    _wtnavigatelist_tag* m_navigators = nullptr;
    WTFileCacheNode* m_files = nullptr;
    TVCHAR* m_globalPath = nullptr;
    ULONG m_cacheMode = ASSP_CACHE_UNSET;
    void* m_mutex = nullptr;
};

extern WTMSClass* g_pWTMSClass;

// The legacy 16-bit bank word widened to the ASMIDIINDEX form.
inline ULONG WtmsWidenBank(USHORT bank) { return ULONG(bank & 0x7FFF) | (bank & 0x8000 ? ASMIDI_PERCUSSION : 0); }
// Bounded text copies: at most capacity units with the terminator; false
// when the text did not fit (the copy is then cut and terminated).
bool WtmsCopyText(char* out, ULONG capacity, const char* text);
bool WtmsCopyPath(TVCHAR* out, ULONG capacity, const TVCHAR* path);
