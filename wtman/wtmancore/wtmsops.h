// What the core's user-facing parts share: the core and service objects,
// the object API (IWtmsMgr) and its change-notification list, the scope
// that holds a space's device while a request works on it, the caller's
// view of handles (ids for user mode), and the path conversions.
#pragma once

#include "wtdevice.h"
#include "wtmsapi.h"
#include "wtmscom.h"
#include "wtmscore.h"
#include "wtmsids.h"

// ---- Handles as a caller sees them -----------------------------------------------------------

// A request's caller: user mode names kernel objects by ids of its own;
// callers inside the kernel (owner 0, not user) by the words themselves.
struct WtmsCaller {
    ULONG owner;
    bool user;
    // The id of a word handed out (0 for a null word, or when the table is
    // full).
    ULONG Out(ULONG_PTR word, ULONG kind, WTIDRELEASE release = nullptr) const;
    // The word an id names; false for a bad, stale or foreign one.
    bool In(ULONG id, ULONG kind, ULONG_PTR* word) const;
};

// ---- The device behind a space ----------------------------------------------------------------

// Holds the device of a space (referenced, its mutex taken) while a request
// works on the space, so the space cannot go meanwhile.
class WtmsSpaceScope {
public:
    explicit WtmsSpaceScope(ULONG handle);
    ~WtmsSpaceScope();
    WtmsSpaceScope(const WtmsSpaceScope&) = delete;
    WtmsSpaceScope& operator=(const WtmsSpaceScope&) = delete;

    bool Ok() const { return m_node != nullptr; }
    _wtmidiinstancelist_tag* Node() const { return m_node; }
    _wtdevlist_tag* Record() const { return m_node->device; }
    WTPresetSampleMgmt* Device() const { return m_device; }
    MIDISpaceInstance* Space() const { return static_cast<MIDISpaceInstance*>(m_node->space); }

private:
    _wtmidiinstancelist_tag* m_node = nullptr;
    WTPresetSampleMgmt* m_device = nullptr;
};

// ---- Paths ------------------------------------------------------------------------------------

// An 8-bit path of a request (terminated within max bytes) in the platform
// form; false when unterminated or not convertible.
bool WtmsPathIn(const char* text, ULONG max, TVCHAR* out, ULONG outChars);
// A platform path as 8-bit text (terminated); false when it does not fit or
// does not narrow without loss.
bool WtmsPathOut(const TVCHAR* path, char* out, ULONG capacity);

// ---- Notifications ----------------------------------------------------------------------------

class IDrvWTMSNotifySink {
public:
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) = 0;            // 0
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;                                            // 1
    virtual ULONG STDMETHODCALLTYPE Release() = 0;                                           // 2
    virtual HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG value, void* context) = 0;  // 3
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;                       // 4
};

// Advised sinks, told of every change in list order.
class CWtmsCBNotifyMgr {
public:
    explicit CWtmsCBNotifyMgr(IasOSSrv* os) : m_os(os) {}
    ~CWtmsCBNotifyMgr();
    HRESULT WtmsCBAdvise(IDrvWTMSNotifySink* sink, ULONG flags, void* context, void** cookie);
    HRESULT WtmsCBUnadvise(void* cookie);
    HRESULT WtmsCBNotify(ULONG kind, ULONG* handle);

private:
    struct Node {
        Node* next;
        IDrvWTMSNotifySink* sink;
        ULONG flags;
        void* context;
        ULONG cookie;
    };
    IasOSSrv* m_os;
    ULONG m_counter = 0;
    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    void* m_mutex = nullptr;

public:
    bool Init() { return m_os->CreateMutex(&m_mutex) >= 0 && m_mutex != nullptr; }
};

extern CWtmsCBNotifyMgr* g_pCWtmsCBNotifyMgr;
HRESULT CBNotifyParamChange(ULONG kind, ULONG* handle);

// ---- The object API ---------------------------------------------------------------------------

class IWtmsMgr : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE WT_Open(ULONG index, void** handle) = 0;                                  // 3
    virtual HRESULT STDMETHODCALLTYPE WT_Close(void* handle) = 0;                                               // 4
    virtual HRESULT STDMETHODCALLTYPE WT_Load(void* handle, WTPROPERTIES* properties, WTRESULT* result) = 0;    // 5
    virtual HRESULT STDMETHODCALLTYPE WT_UnLoad(void* handle, WTPROPERTIES* properties, WTRESULT* result) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE WT_Query(void* handle, WTPROPERTIES* properties, WTRESULT* result) = 0;   // 7
    virtual HRESULT STDMETHODCALLTYPE WT_Advise(IDrvWTMSNotifySink* sink, ULONG flags, void* context,
                                                void** cookie) = 0;     // 8
    virtual HRESULT STDMETHODCALLTYPE WT_Unadvise(void* cookie) = 0;    // 9
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 10
};

class CWtmsMgr final : public WtmsComObject<CWtmsMgr, IWtmsMgr> {
public:
    explicit CWtmsMgr(IasOSSrv* os);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE WT_Open(ULONG index, void** handle) override;
    HRESULT STDMETHODCALLTYPE WT_Close(void* handle) override;
    HRESULT STDMETHODCALLTYPE WT_Load(void* handle, WTPROPERTIES* properties, WTRESULT* result) override;
    HRESULT STDMETHODCALLTYPE WT_UnLoad(void* handle, WTPROPERTIES* properties, WTRESULT* result) override;
    HRESULT STDMETHODCALLTYPE WT_Query(void* handle, WTPROPERTIES* properties, WTRESULT* result) override;
    HRESULT STDMETHODCALLTYPE WT_Advise(IDrvWTMSNotifySink* sink, ULONG flags, void* context, void** cookie) override;
    HRESULT STDMETHODCALLTYPE WT_Unadvise(void* cookie) override;
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override;

    enum Op { kLoad, kUnLoad, kQuery };
    // One load, unload or query with its data record of dataLength bytes
    // (the result's size is the room at its data on entry).
    HRESULT Run(Op op, ULONG handle, const WTPROPERTIES& properties, const UCHAR* data, ULONG dataLength,
                WTRESULT* result, const WtmsCaller& caller);
    bool Ready() const { return m_system != nullptr; }

private:
    friend class WtmsComObject<CWtmsMgr, IWtmsMgr>;
    ~CWtmsMgr();
    void ParamChange(ULONG kind, ULONG handle);

    IasSystem* m_system = nullptr;
    ULONG m_changes = 0;
    ULONG m_lastHandle = 0;
};

// ---- The core ---------------------------------------------------------------------------------

class IWtmsCore : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Dispatch(ULONG code, void* input, void* output, ULONG inLength, ULONG outLength,
                                               ULONG* returned) = 0;    // 3
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE LegacyDispatch(ULONG code, void* input, void* output, ULONG inLength,
                                                     ULONG outLength, ULONG* returned) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE HLXDispatch(void* input, void* output, ULONG inLength, ULONG outLength,
                                                  ULONG* returned) = 0;  // 6
};

class WtmsCore final : public WtmsComObject<WtmsCore, IWtmsCore> {
public:
    explicit WtmsCore(IasOSSrv* os);
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE Dispatch(ULONG code, void* input, void* output, ULONG inLength, ULONG outLength,
                                       ULONG* returned) override;
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override;
    HRESULT STDMETHODCALLTYPE LegacyDispatch(ULONG code, void* input, void* output, ULONG inLength, ULONG outLength,
                                             ULONG* returned) override;
    HRESULT STDMETHODCALLTYPE HLXDispatch(void* input, void* output, ULONG inLength, ULONG outLength,
                                          ULONG* returned) override;
    HRESULT RegisterInterfaceAtOSSrv();
    HRESULT UnregisterInterfaceAtOSSrv();
    IasSystem* System() const { return m_system; }

    // The requests of one caller (the legacy table in wtmslegacy.cpp, the
    // proxy services in wtmsproxy.cpp).
    HRESULT Legacy(ULONG code, const WtmsCaller& caller, void* input, void* output, ULONG inLength, ULONG outLength,
                   ULONG* returned);
    HRESULT Proxy(const WtmsCaller& caller, void* input, void* output, ULONG inLength, ULONG outLength,
                  ULONG* returned);

private:
    friend class WtmsComObject<WtmsCore, IWtmsCore>;
    ~WtmsCore();
    IasSystem* m_system = nullptr;
};

class IWtmsSrv : public ITvUnknown {
public:
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 3
};

class WtmsSrv final : public WtmsComObject<WtmsSrv, IWtmsSrv> {
public:
    explicit WtmsSrv(IasOSSrv* os) : WtmsComObject(os, 0) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override { Delete(this, flags); }

private:
    friend class WtmsComObject<WtmsSrv, IWtmsSrv>;
    ~WtmsSrv() = default;
};

extern WtmsCore* g_pWtmsCore;
extern WtmsSrv* g_pWtmsSrv;
extern WTManDeviceRegister* g_pWTManReg;
WtmsSrv* GetWtmsSrv();
// The shell's user-memory copy, or null.
extern WTMSUSERCOPY g_pWtmsUserCopy;

// The event sink of the callback manager's clients (wtmsnotify.cpp).
HRESULT InitDriverCallbacks(IasOSSrv* os);
void ExitDriverCallbacks();

// The 92-byte in-memory SF2 header of the editor's preset loads, with its
// RIFF size for a chunk of chunkBytes (its own 8-byte header included).
#define WTMS_LINDOR_HEADER 92UL
#define WTMS_LINDOR_BANK "LINDOR INTERNAL BANK"
#define WTMS_LINDOR_SAMPLE "LINDOR SAMPLE NAME"
void WtmsSetupLindorChunk(UCHAR* header, ULONG chunkBytes);
// Loads presets of an SF2 chunk (in kernel memory) into the memory bank
// handle of a space: 0 or the failing HRESULT; *object the new object.
// The chunk is the caller's kernel copy: its sample headers' start words,
// the caller's sample ids, are put back to the samples they name.
HRESULT WtmsLoadLindorPresets(WtmsSpaceScope& scope, ULONG handle, ULONG bankHandle, UCHAR* chunk, ULONG chunkBytes,
                              ULONG* object, const WtmsCaller& caller);
// Makes (or finds) an editor sample; S_OK with *sample, *made when new.
HRESULT WtmsLindorSample(ULONG id, ULONG frames, ULONG rate, ULONG bits, UCHAR channel, ASSAMPLEOBJECT** sample,
                         bool* made);
// A failing core result as a legacy status (0x10000000 for success).
ULONG WtmsTranslateComErr(HRESULT hr);
// An editor sample its owner did not free: given back when the owner closes.
void WtmsFreeEditorSample(ULONG_PTR sample);
// The emulation names, five 32-byte fields.
extern const char kWtmsEmulationNames[5][32];
